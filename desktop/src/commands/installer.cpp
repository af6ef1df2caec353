/*
 * Decides whether an installer file may run, and starts it. RunInstaller finds the root folder,
 * asks the agent for its update check and passes the reply to CheckInstallerRequest, which
 * compares the page's paths with the root folder and the reported download. Only when that
 * succeeds is the installer started, directly or elevated. The request blocks, so the caller in
 * the operation table runs it on a thread of its own.
 */
#include "commands/installer.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>

#include "main/agent_link.h"
#include "main/launch.h"

namespace zentrova::desktop {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Resolves links and dot segments, so two spellings of one folder compare equal. A path that does
// not exist gives nullopt, which the callers treat as a refusal.
std::optional<fs::path> Canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The version becomes part of a file name, so a slash or space is refused, as are empty text and
// more than 64 characters.
bool IsPlainVersion(const std::string& v) {
  return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '+';
  });
}

}  // namespace

std::string InstallerFileName(const std::string& version) {
  return "Zentrova-" + version + "-linux-x86_64.run";
}

std::vector<std::string> InstallerArguments(const std::string& install_dir) {
  std::string dir = install_dir;
  std::erase(dir, '"');
  return {"/UPDATE=1", "/DIR=" + dir, "/NORESTART"};
}

Status CheckInstallerRequest(const fs::path& installer_path, const std::string& install_dir,
                             const fs::path& root, const std::string& check_reply) {
  // Quotes are dropped as in InstallerArguments, so the folder compared is the one that would be
  // passed on.
  std::string dir = install_dir;
  std::erase(dir, '"');
  auto root_c = Canonical(root);
  auto dir_c = Canonical(dir);
  if (!root_c || !dir_c || *root_c != *dir_c) {
    return Fail("installer refused: the install folder is not the root folder");
  }
  // Broken JSON or a missing key yields empty objects and strings here rather than an error; the
  // test below then refuses them.
  const QJsonObject downloaded = QJsonDocument::fromJson(QByteArray::fromStdString(check_reply))
                                     .object()
                                     .value("downloaded")
                                     .toObject();
  const std::string version = downloaded.value("version").toString().toStdString();
  const std::string reported = downloaded.value("localPath").toString().toStdString();
  if (!IsPlainVersion(version) || reported.empty()) {
    return Fail("installer refused: the agent reports no verified installer");
  }
  // For version 1.2.0 the last path component must be exactly Zentrova-1.2.0-linux-x86_64.run.
  if (!installer_path.is_absolute() || installer_path.filename() != InstallerFileName(version)) {
    return Fail("installer refused: not the verified installer");
  }
  // lstat does not follow a link, so a link is refused here; Canonical below would resolve it and
  // hide the difference.
  struct stat st {};
  if (::lstat(installer_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("installer refused: not a regular file");
  }
  // Both comparisons must hold: the file's folder is the downloads folder, and the file itself is
  // the one the agent reported. A path that cannot be resolved fails too.
  auto parent_c = Canonical(installer_path.parent_path());
  auto downloads_c = Canonical(*root_c / "downloads");
  auto reported_c = Canonical(reported);
  auto installer_c = Canonical(installer_path);
  if (!parent_c || !downloads_c || *parent_c != *downloads_c || !reported_c || !installer_c ||
      *reported_c != *installer_c) {
    return Fail("installer refused: not the verified installer");
  }
  return {};
}

Status RunInstaller(const std::string& installer_path, const std::string& install_dir) {
  auto root = FindRoot();
  if (!root) return Fail("Could not locate Zentrova root / agent exe");
  // The check fetches the update feed (bounded by the agent at 15 s).
  auto reply = LoopbackRequest(AgentPort(), "GET", "/v1/updates/check", "", 2s, 30s);
  if (!reply || reply->status != 200) return Fail("installer refused: the update check failed");
  if (auto allowed = CheckInstallerRequest(installer_path, install_dir, *root, reply->body);
      !allowed) {
    return allowed;
  }

  // Built from the root folder found here, not from the page's text, which the check has shown to
  // name the same folder.
  const auto args = InstallerArguments(root->string());
  const fs::path installer = installer_path;
  // Elevation is used only when this process is not root and cannot write the root folder.
  if (::geteuid() == 0 || ::access(root->c_str(), W_OK) == 0) {
    if (auto started = StartDetached(installer, installer.parent_path(), args); !started) {
      return Fail("Failed to start installer: " + started.error());
    }
    return {};
  }
  return StartElevatedDetached(installer, installer.parent_path(), args, "installer");
}

}  // namespace zentrova::desktop
