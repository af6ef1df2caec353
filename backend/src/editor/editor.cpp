#include "editor/editor.h"

#include <boost/json/object.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "apps/apps.h"
#include "base/gcc12_string_copies.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/store.h"
#include "httpx/reply.h"
#include "platform/account_scope.h"
#include "platform/file_io.h"
#include "platform/session.h"

namespace zentrova::editor {
namespace {
namespace fs = std::filesystem;

constexpr char kBadPath[] = "bad path";
constexpr char kOutsideRoot[] = "can only create files inside the Zentrova folder";
constexpr char kNotepadPPId[] = "notepadpp";
constexpr std::string_view kProjectMarkers[] = {"composer.json", "artisan", ".git", "package.json"};

// A program and its arguments, ready to start. The desktop's opener ends
// at once when it finds no program for the file (xdg-open's exit 3 or 4):
// its start is watched that long, so the failure reaches the caller.
struct Launch {
  fs::path exe;
  std::vector<std::string> args;
  std::chrono::milliseconds watch{0};
};

constexpr std::chrono::milliseconds kOpenerWatch{1500};

struct Body {
  std::string path;
  bool create = false;

  static constexpr auto Members() {
    return std::tuple{json::Member{"path", &Body::path}, json::Member{"create", &Body::create}};
  }
};

// The body's path, cleaned, and its create flag; nullopt for a body that is
// not a JSON object with a text path, or a blank path.
std::optional<Body> DecodeBody(std::string_view text) {
  auto decoded = json::DecodeBody<Body>(text);
  if (!decoded) return std::nullopt;
  Body body = std::move(*decoded);
  if (TrimSpace(body.path).empty()) return std::nullopt;
  // Only an absolute path: a relative one would be taken from the agent's
  // working folder, and one starting with '-' or '+' would reach the editor
  // as an option ("--extensions-dir=...", vi's "+!command").
  if (!body.path.starts_with('/')) return std::nullopt;
  body.path = CleanPath(body.path);
  return body;
}

void ReplyOk(httpx::Response& w) { httpx::Json(w, 200, boost::json::object{{"ok", true}}); }

// Stores where detection found the chosen editor; a failure only costs the
// next open another detection.
void StorePath(config::Store& config, config::AppChoice config::PreferredApps::*choice,
               const std::string& path) {
  auto saved = config.Mutate([&](config::Config& doc) -> Status {
    (doc.preferences.preferred_apps.*choice).path = path;
    return {};
  });
  if (!saved) log::Printf("warn: store editor path {}: {}", path, saved.error().message());
}

Launch EditorLaunch(const apps::AppInfo& app, const std::string& file) {
  if (app.id == kNotepadPPId) return {app.exe, {"-multiInst", "-nosession", file}};
  return {app.exe, {file}};
}

// The chosen logs editor; else the first logs editor installed; else the
// desktop's opener for the file's type.
Result<Launch> ResolveEditorAndArgs(config::Store& config, const std::string& file) {
  const config::AppChoice choice = config.Snapshot().preferences.preferred_apps.logs_editor;
  if (!choice.id.empty()) {
    apps::Resolution found =
        apps::Resolve(choice.id, choice.name, choice.path, apps::DetectLogsEditors);
    if (found.app.available) {
      if (!found.path_to_store.empty()) {
        StorePath(config, &config::PreferredApps::logs_editor, found.path_to_store);
      }
      return EditorLaunch(found.app, file);
    }
  }
  for (const apps::AppInfo& app : apps::DetectLogsEditors()) {
    if (app.available && !app.exe.empty()) return EditorLaunch(app, file);
  }
  if (auto opener = apps::HostDetector().LookPath("xdg-open")) {
    return Launch{*opener, {file}, kOpenerWatch};
  }
  return Fail(ErrorKind::kNotFound,
              "no editor found: pick a logs editor in Preferences or install xdg-open");
}

Status OpenWithFocus(const fs::path& root, const Launch& launch) {
  return platform::StartInSession(
      {.program = launch.exe, .args = launch.args, .watch = launch.watch}, root);
}

// A start refused because another account could change the program is the
// caller's choice to fix (400); any other failure to start is ours (500).
void ReplyStartFailure(httpx::Response& w, const Error& error) {
  httpx::Error(w, error.kind() == ErrorKind::kDenied ? 400 : 500, error.message());
}

bool Inside(const fs::path& path, const fs::path& folder) {
  const std::string p = path.string();
  const std::string f = folder.string();
  if (p == f) return true;
  const std::string prefix = f.ends_with('/') ? f : f + "/";
  return p.starts_with(prefix);
}

// Makes the missing folders above `file` and the empty file itself, below
// the nearest folder that exists, which must lie inside the root folder once
// links are resolved. Every step goes through a folder handle that never
// follows a link, so a link planted on the way cannot lead outside either;
// and it is done with the session account's rights, whose file it becomes.
// The error is the reply's: kBadInput outside the root, else the texts of
// the failing step.
Status CreateInsideRoot(const fs::path& app_root, const fs::path& file) {
  auto account = platform::SessionAccountFor(app_root);
  if (!account) return Fail(account.error().Wrap("create file failed"));
  auto scope = platform::ActAsAccount::Begin(*account);
  if (!scope) return Fail(scope.error().Wrap("create file failed"));
  std::error_code ec;
  const fs::path root = fs::canonical(app_root, ec);
  if (ec) return Fail(ErrnoError("mkdir failed: resolve the Zentrova folder", ec.value()));
  const fs::path target = fs::absolute(file, ec).lexically_normal();
  if (ec) return Fail(ErrnoError("mkdir failed: " + file.string(), ec.value()));

  fs::path existing = target;
  std::deque<std::string> missing;
  for (;;) {
    const bool found = fs::exists(existing, ec);
    if (ec) return Fail(ErrnoError("mkdir failed: stat " + existing.string(), ec.value()));
    if (found || existing == existing.root_path()) break;
    missing.push_front(existing.filename().string());
    existing = existing.parent_path();
  }
  const fs::path base = fs::canonical(existing, ec);
  if (ec || !Inside(base, root)) return Fail(ErrorKind::kBadInput, kOutsideRoot);
  if (missing.empty()) return {};

  auto folder = platform::Folder::Open(base);
  if (!folder) return Fail(folder.error().Wrap("mkdir failed"));
  fs::path shown = existing;
  const std::string name = missing.back();
  missing.pop_back();
  for (const std::string& step : missing) {
    shown /= step;
    auto next = folder->MakeFolder(step, shown);
    if (!next) {
      if (next.error().kind() == ErrorKind::kBadInput) {
        return Fail(ErrorKind::kBadInput, kOutsideRoot);
      }
      return Fail(next.error().Wrap("mkdir failed"));
    }
    folder = std::move(next);
  }
  shown /= name;
  auto out = folder->ReplaceFile(name, 0644, shown.string());
  if (!out) return Fail(out.error().Wrap("create file failed"));
  if (auto closed = out->Close(); !closed) return Fail(closed.error().Wrap("create file failed"));
  return {};
}

}  // namespace

ZENTROVA_GCC12_STRING_COPIES_BEGIN
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  for (std::string& element : Split(path, '/')) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
      continue;
    }
    parts.push_back(std::move(element));
  }
  std::string out = (rooted ? "/" : "") + Join(parts, "/");
  return out.empty() ? "." : out;
}
ZENTROVA_GCC12_STRING_COPIES_END

fs::path ResolveProjectRoot(const fs::path& folder) {
  if (!EqualFold(folder.filename().string(), "public")) return folder;
  fs::path parent = folder.parent_path();
  if (parent.empty()) parent = ".";
  if (parent == folder) return folder;
  for (std::string_view marker : kProjectMarkers) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(parent / marker, ec))) return parent;
  }
  return folder;
}

ZENTROVA_GCC12_STRING_COPIES_BEGIN
void OpenFile(config::Store& config, const httpx::Request& r, httpx::Response& w) {
  auto body = DecodeBody(r.body);
  if (!body) return httpx::Error(w, 400, kBadPath);

  std::error_code ec;
  const fs::file_status status = fs::status(body->path, ec);
  if (status.type() == fs::file_type::not_found) {
    if (!body->create) return httpx::Error(w, 404, "file not found");
    if (auto made = CreateInsideRoot(config.AppRoot(), body->path); !made) {
      return httpx::Error(w, made.error().kind() == ErrorKind::kBadInput ? 400 : 500,
                          made.error().message());
    }
  }
  // Any other failure to inspect the path is left to the editor to report.

  auto launch = ResolveEditorAndArgs(config, body->path);
  if (!launch) return httpx::Error(w, 500, launch.error().message());
  if (auto started = OpenWithFocus(config.AppRoot(), *launch); !started) {
    if (launch->watch.count() > 0) {
      return httpx::Error(w, 500,
                          "the desktop could not open " + body->path + " (" +
                              started.error().message() + "); pick a logs editor in Preferences");
    }
    return ReplyStartFailure(w, started.error());
  }
  ReplyOk(w);
}
ZENTROVA_GCC12_STRING_COPIES_END

void OpenProject(config::Store& config, const httpx::Request& r, httpx::Response& w) {
  auto body = DecodeBody(r.body);
  if (!body) return httpx::Error(w, 400, kBadPath);
  std::error_code ec;
  if (!fs::exists(body->path, ec) || ec) return httpx::Error(w, 404, "folder not found");

  const fs::path project = ResolveProjectRoot(body->path);
  const config::AppChoice choice = config.Snapshot().preferences.preferred_apps.code_editor;
  if (choice.id.empty()) {
    return httpx::Error(w, 400, "no code editor selected - pick one in Preferences");
  }
  apps::Resolution found =
      apps::Resolve(choice.id, choice.name, choice.path, apps::DetectCodeEditors);
  if (!found.app.available) {
    return httpx::Error(w, 400,
                        "your preferred code editor wasn't found - pick one in Preferences");
  }
  if (!found.path_to_store.empty()) {
    StorePath(config, &config::PreferredApps::code_editor, found.path_to_store);
  }
  if (auto started = OpenWithFocus(config.AppRoot(), {found.app.exe, {project.string()}});
      !started) {
    return ReplyStartFailure(w, started.error());
  }
  ReplyOk(w);
}

void Register(httpx::Mux& mux, config::Store& config) {
  using httpx::Method;
  using httpx::WrongMethod;
  mux.Handle({"/v1/openfile", Method::kPost, WrongMethod::kNotAllowed},
             [&config](const httpx::Request& r, httpx::Response& w) { OpenFile(config, r, w); });
  mux.Handle({"/v1/openproject", Method::kPost, WrongMethod::kNotAllowed},
             [&config](const httpx::Request& r, httpx::Response& w) { OpenProject(config, r, w); });
}

}  // namespace zentrova::editor
