/*
 * Turns the outcome of a refresh run into JSON text and puts that text on disk. EncodeStatus hands
 * the fields one by one to ObjectWriter, which appends them to a single string, so the order of
 * those calls is the order in the file. WriteStatus makes the folder, encodes once and uses the
 * same text for the atomic write and for the rewrite in place. The path functions only compute a
 * location and touch no disk.
 */
#include "zentrova-hosts/status.h"

#include <boost/json/value.hpp>

#include "base/json.h"
#include "platform/files.h"
#include "platform/runtime_files.h"

namespace zentrova::hosts {

namespace {

// A JSON string in the wire form (escapes included), without the line feed
// Encode ends with.
std::string Quoted(std::string_view s) {
  // Text that cannot be encoded becomes an empty JSON string, so the object around it stays well
  // formed.
  auto text = json::Encode(boost::json::value(boost::json::string_view(s.data(), s.size())));
  std::string out = text ? *text : "\"\"";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The text starts as "{", so a length above 1 means a member is already there; Member and Finish
// place commas and line breaks by that alone. Omitted texts and lists return before Member is
// called, since a key without a value would break the JSON.
class ObjectWriter {
 public:
  void Text(std::string_view key, std::string_view value, bool omit_empty) {
    if (omit_empty && value.empty()) return;
    Member(key) += Quoted(value);
  }
  void Bool(std::string_view key, bool value) { Member(key) += value ? "true" : "false"; }
  void Int(std::string_view key, int64_t value) { Member(key) += std::to_string(value); }
  void List(std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    std::string& out = Member(key);
    out += "[";
    for (size_t i = 0; i < values.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      out += Quoted(values[i]);
    }
    out += "\n  ]";
  }
  void Skipped(std::string_view key, const std::vector<SkippedDomain>& values) {
    if (values.empty()) return;
    std::string& out = Member(key);
    out += "[";
    for (size_t i = 0; i < values.size(); ++i) {
      out += i == 0 ? "\n    {\n" : ",\n    {\n";
      out += "      \"domain\": " + Quoted(values[i].domain) + ",\n";
      out += "      \"reason\": " + Quoted(values[i].reason) + "\n    }";
    }
    out += "\n  ]";
  }
  std::string Finish() && { return out_ + (out_.size() > 1 ? "\n}" : "}"); }

 private:
  // The reference is to the whole text, which now ends in "key: "; the caller must append exactly
  // one value before the next call.
  std::string& Member(std::string_view key) {
    out_ += out_.size() > 1 ? ",\n  " : "\n  ";
    out_ += Quoted(key);
    out_ += ": ";
    return out_;
  }
  std::string out_ = "{";
};

}  // namespace

std::string EncodeStatus(const RunStatus& s) {
  ObjectWriter w;
  w.Text("runId", s.run_id, true);
  // The mode, startedAt, ok and exitCode are written even when empty, false or zero, so a reader
  // can count on finding them.
  w.Text("mode", s.mode, false);
  w.Text("configPath", s.config_path, true);
  w.Text("startedAt", s.started_at, false);
  w.Text("finishedAt", s.finished_at, true);
  w.Bool("ok", s.ok);
  w.Text("error", s.error, true);
  w.List("warnings", s.warnings);
  w.List("browserTrust", s.browser_trust);
  w.List("domains", s.domains);
  w.Skipped("skipped", s.skipped);
  w.Text("hostsPath", s.hosts_path, true);
  w.Int("exitCode", s.exit_code);
  w.Text("environment", s.environment, true);
  return std::move(w).Finish();
}

std::string BuildEnvironment() {
  std::string os(platform::RuntimePlatformName());
#if defined(__x86_64__) || defined(_M_X64)
  const char* arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const char* arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  const char* arch = "386";
#else
  const char* arch = "unknown";
#endif
  return os + "/" + arch;
}

std::filesystem::path StatusPath(const Result<std::filesystem::path>& executable) {
  if (!executable) return kStatusFile;
  return executable->parent_path() / kStatusFile;
}

// For /srv/z/Zentrova.yaml this gives /srv/z/agent/hosts_last_run.json; a bare file name gives a
// path relative to the working directory.
std::filesystem::path StatusPathIn(const std::filesystem::path& config_path) {
  return config_path.parent_path() / "agent" / kStatusFile;
}

Status WriteStatus(const std::filesystem::path& path, const RunStatus& status) {
  // The bare name from StatusPath has no parent, so there is no folder to make.
  if (path.has_parent_path()) {
    if (auto s = platform::MakeDirs(path.parent_path()); !s) return s;
  }
  std::string text = EncodeStatus(status);
  auto atomic = platform::WriteFileAtomic(path, text, 0644);
  if (atomic) return {};
  // Left as it is, the file would still tell the previous run's outcome. A
  // link refused above stays refused here.
  if (!platform::RewriteFileInPlace(path, text)) return atomic;
  return {};
}

}  // namespace zentrova::hosts
