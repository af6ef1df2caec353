#pragma once

// A web server's files moved to another HTTP port, with what it takes to put
// them back: the one call the port change makes for its files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/reach.h"
#include "config/records.h"

namespace zentrova::webfiles {

// The bytes files held before a change, written back on request.
class FileUndo {
 public:
  // `id` names the instance in the log lines of WriteBack.
  explicit FileUndo(std::string id) : id_(std::move(id)) {}

  // The first bytes kept for a path are the ones written back.
  void Keep(const std::filesystem::path& path, std::string bytes);

  // Puts every kept file back as it was, atomically and under its lock,
  // keeping the owner and mode it has. A file that cannot be written is
  // logged ("warn: web server <id>: port change: write back <path>:
  // <error>"): the caller answers with the failure that led here.
  void WriteBack() const;

 private:
  std::string id_;
  std::map<std::filesystem::path, std::string> files_;
};

// The entries directly inside the sites-enabled folder beside the main file
// that are no folder and whose name ends in ".conf" (case ignored), in name
// order. A missing folder has none.
Result<std::vector<std::filesystem::path>> SitesEnabledFiles(
    const std::filesystem::path& config_path);

// Moves the instance's files from `old_port` (the port they hold now) to
// `port`, listening on BindAddress(reach): the port in every sites-enabled
// file (MoveApacheVhostPort, MoveNginxVhostPort), then the main file's
// listener (ApplyApacheBindAddress, ApplyNginxBindAddress). For nginx a PHP
// location still passing to php-cgi's former TCP port (FastCgiPort of
// `old_port`) is pointed at the socket in the same edits, since that port
// would name nobody after the change. The instance's type must name an
// engine and its configPath a main file.
//
// On success, the undo holds the main file's former bytes and those of each
// sites-enabled file the move changed. On failure the files already written
// are put back and the error is kInternal: "read conf: <error>", "patch
// vhosts: <error>" / "update conf: <error>" (Apache), "patch nginx vhosts:
// <error>" / "update nginx conf: <error>" (nginx).
Result<FileUndo> MovePortInFiles(const config::WebServerInstance& web, int64_t old_port,
                                 int64_t port, Reach reach);

// Files written when php-cgi listened on TCP name it as
// "fastcgi_pass 127.0.0.1:<FastCgiPort>;": the main file and the
// sites-enabled files get the socket's address instead
// (ApplyNginxFastCgiSocket), so an instance set up then serves PHP again.
// What the patch does not recognise is left as it is. The first failing
// file's error is returned.
Status MoveNginxFilesToFastCgiSocket(const config::WebServerInstance& web);

}  // namespace zentrova::webfiles
