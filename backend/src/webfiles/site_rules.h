#pragma once

// A site's own nginx rules file (<conf folder>/site-rules/<name>.conf), which
// its server block includes as Apache reads a site's .htaccess: what the
// generated block makes of it. The file may hold the block's `location /`,
// which then takes the place of the block's own; a file nginx refuses is left
// out of its own block alone, so the server's other sites are still served,
// and the vhosts file says so in a comment that the status reads back.

#include <optional>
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

// nginx's own test (`nginx -t`, the instance's program, with the instance
// folder as its prefix) of one server block in an http block holding what
// the instance's main file gives every server block (the forwarded-scheme
// maps, the server names' hash size, the temporary folders). The test's
// file is written beside the main file (relative includes resolve as in the
// main file) and removed after. nullopt when nginx accepted it or could not
// be run (no program, no file); otherwise nginx's message: its first
// "[emerg]" line as "nginx: [emerg] <message>", else its first line.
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
