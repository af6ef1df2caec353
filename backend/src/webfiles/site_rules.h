#pragma once

// A site's own nginx rules file (<conf folder>/site-rules/<name>.conf), which
// its server block includes as Apache reads a site's .htaccess: what the
// generated block makes of it. The file may hold the block's `location /`,
// which then takes the place of the block's own; a file nginx refuses is left
// out of its own block alone, so the server's other sites are still served,
// and the vhosts file says so in a comment that the status reads back.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"

namespace zentrova::webfiles {

// Whether the text holds anything besides blank space and comments.
bool NginxRulesHaveDirectives(std::string_view text);

// Whether one of the text's top-level directives is the prefix location of
// "/" (`location / {` or `location ^~ / {`, the path bare or quoted), which
// nginx allows once a server block. Comments and quoted texts are skipped
// and braces counted; any other form counts as not owning "/" (nginx's test
// then tells).
bool NginxRulesOwnRoot(std::string_view text);

// The directives a site's rules file may not hold, because they change
// where or as whom the web server runs: `listen` (a port of its own, around
// the router, on any address), and the main-context ones that name the
// server's account, processes, pid file or modules (`user`, `pid`,
// `daemon`, `master_process`, `worker_processes`, `working_directory`,
// `env`, `load_module`, `lock_file`). nginx itself refuses the latter in a
// server block; they are named here so the refusal says why.
std::span<const std::string_view> NginxRulesRefusedDirectives();

// The first refused directive (above) in the rules file `file`, at any
// depth, or in a file it includes (`include`: a path or pattern, relative
// ones against `conf_dir` as nginx resolves them; followed 8 levels deep,
// at most 64 files): "\"<directive>\" is not allowed in a site's rules
// file: it changes where or as whom the web server runs (in <file>:<line>)".
// nullopt when there is none or the file cannot be read (nginx's test then
// tells).
std::optional<std::string> RefusedNginxRulesDirective(const std::filesystem::path& file,
                                                      const std::filesystem::path& conf_dir);

// nginx's own test (`nginx -t`, the instance's program, with the instance
// folder as its prefix) of one server block in an http block holding what
// the instance's main file gives every server block (the forwarded-scheme
// maps, the server names' hash size). The test is self-contained: its file
// is written beside the main file (relative includes resolve as in the main
// file), and its pid file, error log and temporary folders lie in a private
// folder of its own beside it (mode 0700), never the system's or the
// running server's; both are removed after. It runs as this process's
// account, the one that runs the instance's nginx. nullopt when nginx
// accepted it or could not be run (no program, no file); otherwise nginx's
// message: its first "[emerg]" line as "nginx: [emerg] <message>", else its
// first line.
std::optional<std::string> TestNginxServerBlock(const config::WebServerInstance& web,
                                                std::string_view block);

// The comment that stands in a server block for a rules file left out:
// `<indent># rules left out: "<file>": <message>`, the message on one line.
std::string LeftOutRulesLine(std::string_view indent, std::string_view file,
                             std::string_view message);

// The rules files a vhosts file leaves out, in its order: the site of each
// (the id in its block's "# --- Zentrova site: <domain> (<id>) ---" line,
// "localhost" for the custom localhost app), the file and nginx's message.
struct LeftOutRules {
  std::string site_id;
  std::string file;
  std::string message;
  bool operator==(const LeftOutRules&) const = default;
};
std::vector<LeftOutRules> LeftOutRulesOf(std::string_view vhosts_text);

}  // namespace zentrova::webfiles
