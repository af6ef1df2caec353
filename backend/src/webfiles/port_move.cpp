/*
 * Rewrites the port and the PHP address in a web server's configuration files, keeping the former
 * bytes so that a half-done change can be reversed. MovePortInFiles stores the main file's text in
 * a FileUndo before anything is written, then MoveFiles edits the sites-enabled files and the main
 * file last, adding to the same undo as it goes. A failure on the way writes the kept bytes back;
 * success hands the undo to the caller. The separate switch to the FastCGI socket shares the
 * folder listing but keeps no undo.
 */
#include "webfiles/port_move.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/files.h"
#include "webfiles/engine.h"
#include "webfiles/file_patches.h"

namespace zentrova::webfiles {
namespace fs = std::filesystem;

namespace {

// Takes the record by value, so the caller's own keeps its port.
config::WebServerInstance OnPort(config::WebServerInstance web, int64_t port) {
  web.ports.http = port;
  return web;
}

// Edits each sites-enabled file through its locked read-edit-write; a file
// whose text changed is kept in `undo` with its former bytes. A write that
// fails leaves its file whole, so there is nothing of it to put back.
Status MoveSitesEnabled(const fs::path& config_path,
                        const std::function<std::string(std::string_view)>& move, FileUndo& undo) {
  auto files = SitesEnabledFiles(config_path);
  if (!files) return Fail(std::move(files.error()));
  for (const fs::path& file : *files) {
    std::optional<std::string> former;
    auto s = platform::EditFile(file, platform::MissingFile::kFail,
                                [&](std::string_view old) -> Result<std::optional<std::string>> {
                                  std::string text = move(old);
                                  // No new text means no write, and `former` stays empty, so an
                                  // unchanged file never enters the undo.
                                  if (text == old) return std::nullopt;
                                  former = old;
                                  return text;
                                });
    if (!s) return s;
    if (former) undo.Keep(file, std::move(*former));
  }
  return {};
}

Status MoveFiles(const config::WebServerInstance& web, Engine engine, int64_t old_port,
                 int64_t port, Reach reach, FileUndo& undo) {
  const fs::path config_path = web.config_path;
  if (engine == Engine::kNginx) {
    // Worked out from the old port, whatever port the record itself carries by now, because that
    // is the port the files still name.
    const int64_t former = FastCgiPort(OnPort(web, old_port));
    const std::string socket = config::FastCgiSocket(web);
    auto move = [&](std::string_view text) {
      // Both changes happen in one edit, so each file is written once and its undo entry holds the
      // text from before either of them.
      return MoveNginxFastCgiToSocket(MoveNginxVhostPort(text, port, reach), former, socket);
    };
    if (auto s = MoveSitesEnabled(config_path, move, undo); !s)
      return Fail(ErrorKind::kInternal, "patch nginx vhosts: " + s.error().message());
    Status s = ApplyNginxBindAddress(config_path, port, reach);
    // Runs only if the listener was changed. Both steps edit the main file, whose bytes the caller
    // kept beforehand, so neither adds to the undo.
    if (s) s = ApplyNginxFastCgiSocket(config_path, former, socket);
    if (!s) return Fail(ErrorKind::kInternal, "update nginx conf: " + s.error().message());
    return {};
  }
  auto move = [&](std::string_view text) { return MoveApacheVhostPort(text, port); };
  if (auto s = MoveSitesEnabled(config_path, move, undo); !s)
    return Fail(ErrorKind::kInternal, "patch vhosts: " + s.error().message());
  if (auto s = ApplyApacheBindAddress(config_path, port, reach); !s)
    return Fail(ErrorKind::kInternal, "update conf: " + s.error().message());
  return {};
}

}  // namespace

void FileUndo::Keep(const fs::path& path, std::string bytes) {
  // emplace leaves an existing entry alone, so keeping a path again cannot replace its original
  // bytes with text already edited.
  files_.emplace(path, std::move(bytes));
}

void FileUndo::WriteBack() const {
  for (const auto& [path, bytes] : files_) {
    // Locks are taken one file at a time, and a failed write does not end the loop: the remaining
    // files are still put back.
    MutexLock lock(platform::FileMutex(path));
    if (auto s = platform::WriteFileAtomic(path, bytes); !s) {
      log::Printf("warn: web server {}: port change: write back {}: {}", id_, path.string(),
                  s.error().message());
    }
  }
}

Result<std::vector<fs::path>> SitesEnabledFiles(const fs::path& config_path) {
  const fs::path dir = config_path.parent_path() / "sites-enabled";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::path>{};
  std::vector<fs::path> files;
  // Errors other than a missing folder, from opening or from a later step, end the loop and are
  // reported below instead of returning a partial list.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = ToLower(it->path().filename().string());
    std::error_code type_ec;
    // "Site.CONF" is taken and "vhosts.conf.bak" is not. An entry whose type cannot be read counts
    // as no folder and stays in the list, so the trouble surfaces when it is edited.
    if (name.size() < 5 || !name.ends_with(".conf") || it->is_directory(type_ec)) continue;
    files.push_back(it->path());
  }
  if (ec) return Fail(ErrorKind::kInternal, "read " + dir.string() + ": " + ErrnoText(ec.value()));
  // Directory iteration has no defined order; sorting makes the order of edits, and so which
  // failure comes first, repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

Result<FileUndo> MovePortInFiles(const config::WebServerInstance& web, int64_t old_port,
                                 int64_t port, Reach reach) {
  const auto engine = EngineOf(web);
  if (!engine) {
    return Fail(ErrorKind::kBadInput, "unsupported web server engine: " + web.type);
  }
  FileUndo undo(web.id);
  auto main_text = platform::ReadFile(web.config_path);
  if (!main_text) return Fail(ErrorKind::kInternal, "read conf: " + main_text.error().message());
  // Kept before any edit, even if the main file is never reached; writing it back then restores
  // the same text.
  undo.Keep(web.config_path, std::move(*main_text));
  if (auto s = MoveFiles(web, *engine, old_port, port, reach, undo); !s) {
    undo.WriteBack();
    return Fail(std::move(s.error()));
  }
  return undo;
}

Status MoveNginxFilesToFastCgiSocket(const config::WebServerInstance& web) {
  // Here the record's own port is the one the files were written for, so it needs no replacing as
  // in MoveFiles.
  const int64_t former = FastCgiPort(web);
  const std::string socket = config::FastCgiSocket(web);
  if (auto s = ApplyNginxFastCgiSocket(web.config_path, former, socket); !s) return s;
  auto files = SitesEnabledFiles(web.config_path);
  if (!files) return Fail(std::move(files.error()));
  for (const fs::path& file : *files) {
    // Files edited before a failure keep the socket address, since nothing here puts them back.
    if (auto s = ApplyNginxFastCgiSocket(file, former, socket); !s) return s;
  }
  return {};
}

}  // namespace zentrova::webfiles
