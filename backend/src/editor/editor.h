#pragma once

// Opening files and project folders in the user's own editors: a log or a
// configuration file in the preferred logs editor, a project in the
// preferred code editor. The editors start in the user's desktop session
// (platform/session.h) and are not awaited.
//
// The agent's entry adds the two routes (Register) after /v1/status. Both
// handlers read a copy of the configuration and write it only to store an
// editor's path that detection found in a new place (Store::Mutate, a
// failure logged); any number may run at once.

#include <filesystem>
#include <string>
#include <string_view>

#include "config/store.h"
#include "httpx/frame.h"
#include "httpx/message.h"

namespace zentrova::editor {

// POST /v1/openfile, body {"path", "create"}: opens the file in the logs
// editor. 400 "bad path" (no JSON object, a blank path, or one that is not
// absolute: the editor gets the path as an argument, which must never read
// as an option); 404 "file not found" (missing, without create); with
// create, the missing folders (0755) and an empty file (0644) are made with
// the session account's rights (platform::ActAsAccount), only inside the root
// folder: elsewhere 400 "can only create files inside the Zentrova folder";
// 500 "mkdir failed: ...", "create file failed: ..."; 400 the launch's error
// text for a program another account could change
// (platform::CheckSessionProgram), 500 for another failure to start.
// 200 {"ok":true}.
void OpenFile(config::Store& config, const httpx::Request& r, httpx::Response& w);

// POST /v1/openproject, body {"path"}: opens the project of the folder in
// the code editor. 400 "bad path" (as above); 404 "folder not found"; 400 "no
// code editor selected - pick one in Preferences"; 400 "your preferred code
// editor wasn't found - pick one in Preferences"; the launch's error text as
// above. 200 {"ok":true}.
void OpenProject(config::Store& config, const httpx::Request& r, httpx::Response& w);

// Adds POST /v1/openfile and POST /v1/openproject (another method: 405
// "method not allowed") over `config`, which must outlive the mux.
void Register(httpx::Mux& mux, config::Store& config);

// The path cleaned lexically: repeated separators collapse, "." elements go,
// ".." removes the element before it (above the root it goes), a trailing
// separator goes; "/" stays "/", an empty path becomes ".".
std::string CleanPath(std::string_view path);

// The folder to open for `folder` (a cleaned path): the parent of a last
// element "public" (in any case) when that parent holds composer.json,
// artisan, .git or package.json; else the folder itself.
std::filesystem::path ResolveProjectRoot(const std::filesystem::path& folder);

}  // namespace zentrova::editor
