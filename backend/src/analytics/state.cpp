/*
 * Keeps the analytics choices and identifiers in a small YAML file under the root's conf folder.
 * Load and Mutate hold one mutex across their whole read, change and write, and both go through
 * LoadLocked, which also repairs: it creates a missing file, replaces one it cannot decode and
 * adds a missing daily seed, saving before it returns. Nothing is cached, so each call sees what
 * is on disk. The mutex orders threads of this process only.
 */
#include "analytics/state.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <array>

#include "base/gcc12_string_copies.h"
#include "base/mutex.h"
#include "platform/files.h"
#include "platform/random.h"

namespace zentrova::analytics {
namespace fs = std::filesystem;

namespace {

// Guards the file rather than a variable, and is shared by all root folders.
Mutex g_state_mu;

// Texts are written double-quoted: Base64 and hex digits need no escapes.
ZENTROVA_GCC12_STRING_COPIES_BEGIN
std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }
ZENTROVA_GCC12_STRING_COPIES_END

const char* Bool(bool b) { return b ? "true" : "false"; }

Status Save(const fs::path& root, const State& state) REQUIRES(g_state_mu) {
  const fs::path path = StatePath(root);
  // A new root may have no conf folder yet.
  if (auto s = platform::MakeDirs(path.parent_path()); !s) return s;
  return platform::WriteFileAtomic(path, EncodeState(state), 0600,
                                   platform::FileAccess::kKeepOldPrivate);
}

Result<State> LoadLocked(const fs::path& root) REQUIRES(g_state_mu) {
  auto text = platform::ReadFile(StatePath(root));
  // Only a missing file may lead to a fresh state. Other read errors are returned, so that a file
  // which exists but cannot be read is not overwritten with defaults.
  if (!text && text.error().kind() != ErrorKind::kNotFound) return Fail(text.error());
  // Empty for both a missing and a damaged file; `text` still tells them apart below.
  std::optional<State> state = text ? DecodeState(*text) : std::nullopt;
  if (!state) {
    State fresh;
    fresh.enabled = !text.has_value();  // a damaged file's choice is unknown: off
    fresh.notice_pending = true;
    auto seed = NewDailyRandomID();
    if (!seed) return Fail(seed.error());
    fresh.daily_random_id = *seed;
    // Saved before use: otherwise the next call would draw a different seed.
    if (auto s = Save(root, fresh); !s) return Fail(s.error());
    return fresh;
  }
  // Reached by a valid file without a seed, such as an empty one; its other values are kept.
  if (state->daily_random_id.empty()) {
    auto seed = NewDailyRandomID();
    if (!seed) return Fail(seed.error());
    state->daily_random_id = *seed;
    if (auto s = Save(root, *state); !s) return Fail(s.error());
  }
  return *state;
}

}  // namespace

fs::path StatePath(const fs::path& root) { return root / "conf" / "analytics.yaml"; }

// The fixed order and format give equal states equal bytes.
std::string EncodeState(const State& state) {
  std::string out = "schemaVersion: 1\n";
  out += std::string("enabled: ") + Bool(state.enabled) + "\n";
  out += std::string("longTermEnabled: ") + Bool(state.long_term_enabled) + "\n";
  out += "dailyRandomId: " + Quoted(state.daily_random_id) + "\n";
  if (!state.install_id.empty()) out += "installId: " + Quoted(state.install_id) + "\n";
  out += std::string("noticePending: ") + Bool(state.notice_pending) + "\n";
  return out;
}

// Absent or null keys keep State's defaults, and unknown keys are ignored. A value of the wrong
// type spoils the whole file: "enabled: maybe" makes the conversion throw, and the result is
// nullopt.
std::optional<State> DecodeState(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    State state;
    if (root.IsNull()) return state;
    if (!root.IsMap()) return std::nullopt;
    auto flag = [&](const char* key, bool& out) {
      if (YAML::Node n = root[key]; n && !n.IsNull()) out = n.as<bool>();
    };
    auto scalar = [&](const char* key, std::string& out) {
      if (YAML::Node n = root[key]; n && !n.IsNull()) {
        if (!n.IsScalar()) throw YAML::TypedBadConversion<std::string>(n.Mark());
        out = n.as<std::string>();
      }
    };
    flag("enabled", state.enabled);
    flag("longTermEnabled", state.long_term_enabled);
    scalar("dailyRandomId", state.daily_random_id);
    scalar("installId", state.install_id);
    flag("noticePending", state.notice_pending);
    return state;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

Result<std::string> NewDailyRandomID() {
  std::array<unsigned char, 32> bytes{};
  if (auto s = platform::RandomBytes(bytes); !s) return Fail(s.error());
  std::array<unsigned char, 45> encoded{};  // 4 * ceil(32 / 3) + the terminating NUL
  // The return value leaves out the NUL: 32 bytes make 11 groups of four, so n is 44 and the text
  // ends in one "=".
  const int n = EVP_EncodeBlock(encoded.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(n));
}

Result<std::string> NewInstallID() { return platform::RandomHex(16); }

Result<State> Load(const fs::path& root) {
  MutexLock lock(g_state_mu);
  return LoadLocked(root);
}

// Saves even when `change` altered nothing, and returns the state as saved. If `change` fails, its
// edits are dropped with the local copy. It runs with the lock held, so it must not call Load or
// Mutate itself.
Result<State> Mutate(const fs::path& root, const std::function<Status(State&)>& change) {
  MutexLock lock(g_state_mu);
  auto state = LoadLocked(root);
  if (!state) return state;
  if (auto s = change(*state); !s) return Fail(s.error());
  if (auto s = Save(root, *state); !s) return Fail(s.error());
  return state;
}

}  // namespace zentrova::analytics
