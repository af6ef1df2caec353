#pragma once

// The usage-snapshot state file <root>/conf/analytics.yaml: whether snapshots
// are sent, whether the long-term install id goes with them, the seed of the
// daily id, and whether the one-time notice is still to be shown.
//
// Every read and write of the file goes through Load and Mutate, which hold
// one process-wide state lock; no other lock is taken under it. The file
// holds the seed of the daily id: it is written 0600 (a file that exists
// keeps its owner, without group and other bits), atomically.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentrova::analytics {

struct State {
  bool enabled = false;
  bool long_term_enabled = false;
  std::string daily_random_id;  // 32 secure random bytes in standard Base64; never sent
  std::string install_id;       // 32 lower-case hex digits; only while long_term_enabled
  bool notice_pending = false;
  bool operator==(const State&) const = default;
};

// <root>/conf/analytics.yaml of the root folder `root`.
std::filesystem::path StatePath(const std::filesystem::path& root);

// The file form: schemaVersion 1, then the keys in record order, installId
// left out when empty.
std::string EncodeState(const State& state);

// The file's text as a State: keys missing read as false or empty, the
// stored schemaVersion is ignored. nullopt when the text is not YAML or a key
// has a value of the wrong kind.
std::optional<State> DecodeState(std::string_view text);

// A new random seed of the daily id (44 Base64 characters) and a new install
// id (32 hex digits).
Result<std::string> NewDailyRandomID();
Result<std::string> NewInstallID();

// Reads the state of the root folder `root`. A missing file starts a new one: sending on, long-term
// off, a new seed, the notice pending, so nothing is sent before the user
// has seen the notice. A file that does not decode is replaced by sending
// off and the notice pending: the user's choice it held is unknown, and is
// never turned back on by a damaged file. Both are saved at once (a failed
// save is the error). A state without a seed gets one, saved at once. Any
// other read failure is the error.
Result<State> Load(const std::filesystem::path& root);

// Load, `change`, save; returns the changed state, or the first error (a read
// error or a failed change saves nothing).
Result<State> Mutate(const std::filesystem::path& root,
                     const std::function<Status(State&)>& change);

}  // namespace zentrova::analytics
