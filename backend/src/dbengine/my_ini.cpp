// An instance's my.ini: the whole text of a new one, and its port line.

#include <fmt/format.h>

#include <optional>

#include "base/strings.h"
#include "base/text.h"
#include "config/server_path.h"
#include "dbengine/db_bootstrap.h"
#include "dbengine/dbengine.h"
#include "dbengine/internal.h"
#include "platform/system.h"

namespace zentrova::dbengine {
namespace {
namespace fs = std::filesystem;
using text::Quote;

// Compared with the cleaned socket path, whose size leaves out the NUL: 107 bytes pass, 108 are
// refused.
constexpr size_t kMaxSocketPath = 107;  // sun_path holds 108 bytes with the NUL

// Looks at the first character only, so the caller trims first; text after a value, as in
// "port=3306 # main", does not make the line a comment.
bool IsComment(std::string_view trimmed) {
  return trimmed.starts_with('#') || trimmed.starts_with(';');
}

}  // namespace

Result<std::string> IniPath(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  // A trailing separator leaves an empty filename: "/z/bin/mariadb-11.4.2/" becomes
  // "/z/bin/mariadb-11.4.2". A bare root has no relative part and stays as it is.
  if (clean.has_relative_path() && clean.filename().empty()) clean = clean.parent_path();
  std::string value = clean.string();
  if (auto ok = config::CheckServerPath(value, config::Semicolon::kRefuse); !ok) {
    return Fail(std::move(ok.error()));
  }
  return value;
}

// Tries three things in order: overwrite the first active port line, else put one at the very top
// when "[mysqld]" occurs nowhere, else insert one below that header. Sections are not tracked in
// the first step, so a port line under [client] counts too, and later port lines stay as they are.
std::string ReplaceIniPortText(std::string_view text, int64_t port) {
  const std::string port_line = "port=" + std::to_string(port);
  std::vector<std::string> lines = Split(text, '\n');

  for (auto& line : lines) {
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || IsComment(trimmed)) continue;
    // "port = 3306" is not a port line here: only "port=" right away.
    if (StartsWithFold(trimmed, "port=")) {
      // The split is at LF only, so the overwritten line also loses its indentation, trailing
      // comment and CR. `trimmed` points into the old text and must not be used after this.
      line = port_line;
      return Join(lines, "\n");
    }
  }

  // Searches the raw text, comments included, while the loop below wants a line that begins with
  // the header. "[mysqld-10.11]" does not match, because the bracket has to close right after the
  // name.
  if (ToLower(text).find("[mysqld]") == std::string::npos) {
    lines.insert(lines.begin(), port_line);
    return Join(lines, "\n");
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (StartsWithFold(TrimSpace(lines[i]), "[mysqld]")) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, port_line);
      break;
    }
  }
  return Join(lines, "\n");
}

// Every path is cleaned and checked before the first line is put together, so a refused one yields
// an error and never a partial text.
Result<std::string> MyIniText(const config::DatabaseInstance& db, const fs::path& runtime_root) {
  auto basedir = IniPath(runtime_root);
  if (!basedir) return Fail(std::move(basedir.error()));
  auto datadir = IniPath(db.data_dir);
  if (!datadir) return Fail(std::move(datadir.error()));
  auto tmpdir = IniPath(db.tmp_dir);
  if (!tmpdir) return Fail(std::move(tmpdir.error()));
  auto log_error = IniPath(fs::path(db.logs_dir) / "mysql-error.log");
  if (!log_error) return Fail(std::move(log_error.error()));
  auto socket = IniPath(config::DatabaseSocket(db));
  if (!socket) return Fail(std::move(socket.error()));
  if (socket->size() > kMaxSocketPath) {
    return Fail(ErrorKind::kBadInput, fmt::format("socket path {} is longer than {} bytes",
                                                  Quote(*socket), kMaxSocketPath));
  }
  auto pid = IniPath(fs::path(db.tmp_dir) / "mysqld.pid");
  if (!pid) return Fail(std::move(pid.error()));
  const fs::path imports_dir = ImportsDir(db);
  if (imports_dir.empty()) {
    return Fail(ErrorKind::kBadInput, "no instance folder for the imports folder");
  }
  auto imports = IniPath(imports_dir);
  if (!imports) return Fail(std::move(imports.error()));

  // The section header comes first so that all lines below it, the tuning keys included, belong to
  // [mysqld]. "port=" is written without blanks, the form ReplaceIniPortText recognises.
  std::vector<std::string> lines = {
      "[mysqld]",
      fmt::format("port={}", db.port),
      "basedir=" + *basedir,
      "datadir=" + *datadir,
      "tmpdir=" + *tmpdir,
      "log-error=" + *log_error,
      "bind-address=127.0.0.1",
      "skip-name-resolve=1",
      "socket=" + *socket,
      "pid-file=" + *pid,
      // Server-side file reads and writes stay inside the instance's own
      // folder: any account that logs in with the FILE privilege could
      // otherwise read every file the server's account can.
      "secure_file_priv=" + *imports,
      "character-set-server=utf8mb4",
      "collation-server=utf8mb4_general_ci",
  };
  for (const auto& [key, value] : PerfTuningKeys()) lines.push_back(key + "=" + value);
  std::string out;
  for (const auto& line : lines) out += line + std::string(platform::TextLineEnd());
  return out;
}

}  // namespace zentrova::dbengine
