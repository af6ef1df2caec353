/*
 * Sets up the folders and main configuration file of an Apache or nginx instance, starting from
 * the runtime's base file. PrepareWebServerInstanceFilesystem checks the input and hands over to
 * PrepareApache or PrepareNginx, which make the folders, copy the base file and then run a chain
 * of small patches, stopping at the first failure with the step's name in the error. The patches
 * share no state but the file: each one reads it, changes the text and writes it back through one
 * locked edit, and some rely on what earlier ones put in. The Patch functions here treat an empty
 * path as nothing to do. Two further functions walk all Apache instances of a Config and update
 * their existing files without a new copy.
 */
#include "webfiles/instance_files.h"

#include <re2/re2.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/regex_splice.h"
#include "base/strings.h"
#include "base/text.h"
#include "config/server_path.h"
#include "platform/files.h"
#include "platform/server_traits.h"
#include "webfiles/apache_main_file.h"
#include "webfiles/engine.h"
#include "webfiles/file_patches.h"
#include "webfiles/include_line.h"
#include "webfiles/php_config.h"

namespace zentrova::webfiles {
namespace fs = std::filesystem;

namespace {

// The folders nginx keeps request bodies and upstream replies in, under
// <instance>/temp (its compiled-in defaults lie outside the instance).
constexpr std::array<std::string_view, 5> kNginxTemps = {"client_body_temp", "proxy_temp",
                                                         "fastcgi_temp", "uwsgi_temp", "scgi_temp"};

// The files nginx.conf includes by a name relative to its own folder.
constexpr std::array<std::string_view, 5> kNginxCompanions = {
    "mime.types", "fastcgi_params", "fastcgi.conf", "scgi_params", "uwsgi_params"};

// The first content of a new vhosts file. Apache refuses to start when an Include names a file
// that does not exist, so the file is created even while there are no vhosts.
constexpr std::string_view kApacheVhostsHeader = "# Zentrova vhosts\n";
constexpr std::string_view kNginxVhostsHeader = "# Zentrova nginx vhosts\n";
// A fixed relative name, which nginx resolves against the folder of nginx.conf. It therefore
// reaches the instance's vhosts file only when that stands at sites-enabled/vhosts.conf below this
// folder.
constexpr std::string_view kNginxVhostsInclude = "    include sites-enabled/vhosts.conf;";

// ---------------------------------------------------------------------------
// Text helpers. Replacement text always goes in literally: RE2's own rewrite
// would read the backslashes of a path.

using regex::FirstMatch;
using regex::ReplaceAll;
using regex::ReplaceEach;

// `line` as a last line of its own.
void AppendLine(std::string& text, std::string_view line) {
  // Ends an unfinished last line first; otherwise the new directive would become part of it. An
  // empty text gets no blank line in front.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text.append(line);
  text += '\n';
}

// The position of the brace that closes the one at `open`; every brace
// counts, also in comments and quoted texts. npos when the text ends first.
size_t ClosingBrace(std::string_view text, size_t open) {
  // Starts at 1 for the brace at open itself. In "http { a { } }" with open at 5, the depth goes
  // to 2 at 9, back to 1 at 11 and to 0 at 13, which is the result.
  int depth = 1;
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Files and paths.

// A path as written into a server file; refused (kBadInput) when it could end
// its quotes or its directive, or be expanded by the server.
Result<std::string> ServerPath(const fs::path& path) {
  // The returned path carries no quotes; callers put them around it. Semicolons are refused for
  // Apache files as well, so one rule holds for both servers.
  if (auto s = config::CheckServerPath(path.string(), config::Semicolon::kRefuse); !s) {
    return Fail(std::move(s.error()));
  }
  return platform::NativePath(path);
}

// A change of a file's whole text.
using Change = std::function<Result<std::string>(std::string text)>;

// One locked read-change-write of an existing file. An unchanged text is not
// written; a missing file is the read error.
Status EditText(const fs::path& path, const Change& change) {
  return platform::EditFile(path, platform::MissingFile::kFail,
                            [&](std::string_view old) -> Result<std::optional<std::string>> {
                              // The change gets a copy it may edit in place, while old stays as it
                              // was for the comparison below.
                              auto next = change(std::string(old));
                              if (!next) return Fail(std::move(next.error()));
                              // No value tells EditFile that there is nothing to write, so running
                              // a patch again on a finished file leaves it alone.
                              if (*next == old) return std::nullopt;
                              return std::move(*next);
                            });
}

// Whether anything stands at the path (a link counts, even a dangling one).
Result<bool> Exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  // Tested before ec, because the library may set an error code for a missing path too, and
  // missing is an ordinary answer here, not a failure.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return Fail(ErrorKind::kInternal, "stat " + path.string() + ": " + ec.message());
  return true;
}

// Passes success through and otherwise adds the step to the error, so that a failure in a long
// preparation tells where it happened.
Status Wrapped(Status s, std::string_view step) {
  if (s) return s;
  return Fail(std::move(s.error()).Wrap(step));
}

// A folder the server's children write (temporary files): made, then handed
// to the server account. Never the logs folder, where the root master opens
// its logs: that one stays root's.
Status MakeServerDir(const fs::path& dir) {
  if (auto s = platform::MakeDirs(dir); !s) return s;
  return platform::HandToServerUser(dir);
}

// The vhosts folder and, when missing, the vhosts file with its header.
Status MakeVhostsFile(const config::WebServerInstance& inst, std::string_view header) {
  // An instance without a vhosts path needs neither the folder nor the file, which is no error.
  if (inst.vhosts_path.empty()) return {};
  const fs::path vhosts(inst.vhosts_path);
  if (auto s = platform::MakeDirs(vhosts.parent_path()); !s) {
    return Wrapped(std::move(s), "mkdir vhosts dir");
  }
  auto exists = Exists(vhosts);
  if (!exists) return Wrapped(Fail(std::move(exists.error())), "create vhosts.conf");
  // Whatever stands there is kept. The main file is copied anew on each preparation, but this one
  // may already hold vhosts that a header-only file would wipe out.
  if (*exists) return {};
  return Wrapped(platform::WriteFileAtomic(vhosts, header, 0644), "create vhosts.conf");
}

// Every path of the instance and its runtime that goes into its files.
Status CheckInstancePaths(const config::WebServerInstance& inst, const runtimes::Binary& web) {
  for (const std::string* path :
       {&inst.doc_root, &inst.config_path, &inst.vhosts_path, &inst.logs_dir, &web.root_dir}) {
    if (auto s = config::CheckServerPath(*path, config::Semicolon::kRefuse); !s) return s;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Apache patterns. They ignore case and match whole lines; their \s runs take
// line ends too, so a match may begin on a blank line above the directive.

const RE2& ApacheSrvRoot() {
  // The blank space at the front may include blank lines, and replacing the match removes them. A
  // blank line between "A" and the Define disappears, while the line feed before a following "B"
  // stays, because the match has to end at a line end.
  static const RE2 re(R"re((?im)^\s*Define\s+SRVROOT\s+"[^"]*"\s*$)re");
  return re;
}
// The value has to be in quotes. A line behind a "#" does not match, since only blank space may
// stand before the directive.
const RE2& ApacheDocumentRoot() {
  static const RE2 re(R"re((?im)^\s*DocumentRoot\s+"[^"]*"\s*$)re");
  return re;
}
// Matches the opening tag only when its path contains htdocs, so "${SRVROOT}/htdocs" is taken and
// "${SRVROOT}/cgi-bin" is left alone. The match ends at the bracket and leaves the section's rules
// untouched.
const RE2& ApacheHtdocsDirectory() {
  static const RE2 re(R"re((?im)^\s*<Directory\s+"[^"]*htdocs[^"]*"\s*>)re");
  return re;
}
const RE2& ApacheDirectoryIndex() {
  static const RE2 re(R"re((?im)^\s*DirectoryIndex\s+.*$)re");
  return re;
}
const RE2& ApacheErrorLog() {
  static const RE2 re(R"re((?im)^\s*ErrorLog\s+"[^"]*"\s*$)re");
  return re;
}
// Wants a quoted target followed by a format or its nickname. It serves twice: to replace the
// line, and to find the place before which the log formats must be defined.
const RE2& ApacheCustomLog() {
  static const RE2 re(R"re((?im)^\s*CustomLog\s+"[^"]*"\s+\S.*$)re");
  return re;
}
// An active LoadModule line; group 1 is the module's name.
const RE2& ApacheLoadModule() {
  // Uses blanks and tabs instead of \s on purpose. PatchApachePlatform puts "# " in front of the
  // match; if that could begin on a blank line above, the mark would land there and the directive
  // would stay active.
  static const RE2 re(R"re((?im)^[ \t]*LoadModule[ \t]+(\S+)[ \t].*$)re");
  return re;
}

// Apache tries the names from left to right, so index.php wins over index.html in a folder that
// has both.
constexpr std::string_view kDirectoryIndex = "DirectoryIndex index.php index.html index.htm";

// An active directive of that name on a line of its own (the platform edits
// keep to one line).
RE2 ActiveApacheDirective(std::string_view name) {
  // The blank demanded after the name keeps "User" from matching "UserDir". RE2 objects cannot be
  // copied; returning the freshly built one works because it is constructed directly in the
  // caller.
  return RE2("(?im)^[ \\t]*" + RE2::QuoteMeta(name) + "[ \\t].*$");
}

// Makes sure the module has an active LoadModule line: a commented one is
// uncommented, else the line is put right after the first ServerRoot line
// (module files are named relative to it), else at the top.
std::string EnsureModuleLoaded(std::string text, const platform::ApacheModule& module) {
  const std::string name = RE2::QuoteMeta(module.name);
  // Must come before the search for a commented line. In a file that has both, uncommenting would
  // load the module twice.
  if (FirstMatch(RE2("(?im)^[ \\t]*LoadModule[ \\t]+" + name + "[ \\t]"), text)) return text;

  const RE2 commented("(?im)^[ \\t]*#[ \\t]*(LoadModule[ \\t]+" + name + "[ \\t].*)$");
  re2::StringPiece found[2];
  if (commented.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                      found, 2)) {
    // Both pieces point into text, so the offset and the copy of the directive are taken before
    // replace changes that buffer. For "# LoadModule a_module x.so", found[0] is the whole line
    // and found[1] the part after the "#".
    const size_t begin = static_cast<size_t>(found[0].data() - text.data());
    text.replace(begin, found[0].size(), std::string(found[1].data(), found[1].size()));
    return text;
  }
  const std::string line = "LoadModule " + module.name + " " + module.file;
  // The match ends before the line feed of the ServerRoot line, so the new line brings its own in
  // front and the old one ends it.
  if (auto root = FirstMatch(ActiveApacheDirective("ServerRoot"), text)) {
    text.insert(root->end, "\n" + line);
    return text;
  }
  return line + "\n" + text;
}

// Sets a one-line directive: every active line of that name becomes `line`;
// without one, `line` is appended.
std::string SetApacheDirective(const std::string& text, std::string_view name,
                               std::string_view line) {
  // ReplaceAll yields a text only when something matched; no value leads to the append below.
  if (auto out = ReplaceAll(ActiveApacheDirective(name), text, line)) return *out;
  std::string out = text;
  AppendLine(out, line);
  return out;
}

// ---------------------------------------------------------------------------
// nginx patterns, case-sensitive.

const RE2& NginxRoot() {
  // The value runs to the first semicolon, and whatever follows on the line, such as a comment,
  // stays. The directive is matched at any depth, in server and location blocks alike.
  static const RE2 re(R"re((?m)^\s*root\s+[^;]+;)re");
  return re;
}
const RE2& NginxErrorLog() {
  static const RE2 re(R"re((?m)^\s*error_log\s+[^;]+;)re");
  return re;
}
const RE2& NginxAccessLog() {
  static const RE2 re(R"re((?m)^\s*access_log\s+[^;]+;)re");
  return re;
}
// A vhosts.conf include with its line end; case ignored.
const RE2& NginxVhostsIncludeLine() {
  // Takes the line's own end and the blank lines above it, so removing an include also removes the
  // line feed PatchNginxVhostsInclude had put before it. Without that, each run would add one more
  // blank line.
  static const RE2 re(R"re((?mi)^\s*include\s+.*vhosts\.conf\s*;.*\r?\n?)re");
  return re;
}
// The opening of the http block and of a server block, up to the brace.
const RE2& NginxHttpOpening() {
  // The match ends with the brace. Callers rely on this: end - 1 is the brace for ClosingBrace,
  // and end is the first place inside the block.
  static const RE2 re(R"re((?m)^\s*http\s*\{)re");
  return re;
}
// Only blank space may stand between the word and the brace, so server_name and an upstream's
// "server" lines do not match.
const RE2& NginxServerOpening() {
  static const RE2 re(R"re((?m)^\s*server\s*\{)re");
  return re;
}

// An active directive of that name anywhere in the file.
bool HasNginxDirective(std::string_view text, std::string_view name) {
  // Blank space has to follow the name, and a "#" in front rules the line out, so a commented-out
  // "#pid" example does not count as set.
  return FirstMatch(RE2("(?m)^\\s*" + RE2::QuoteMeta(name) + "\\s+[^;]*;"), text).has_value();
}

// Both arguments must have passed ServerPath already, since they go in as they are. The text
// begins and ends with an empty line, so it can be put in front of a closing brace's line.
std::string NginxPhpLocation(std::string_view doc_root, std::string_view socket) {
  std::string out = "\n";
  out += "    location ~ \\.php$ {\n";
  out += "        root           \"" + std::string(doc_root) + "\";\n";
  out += "        fastcgi_pass   " + NginxFastCgiAddress(socket) + ";\n";
  out += "        fastcgi_index  index.php;\n";
  out += "        fastcgi_param  SCRIPT_FILENAME  $document_root$fastcgi_script_name;\n";
  out += "        include        fastcgi_params;\n";
  // These two lines come after the include because fastcgi_params has a SERVER_PORT of its own,
  // and the later value is the one that counts. Their variables exist only once
  // EnsureNginxForwardedHTTPSMap has added its maps; nginx refuses a file that uses an unknown
  // variable.
  out += "        fastcgi_param  HTTPS            $zentrova_https;\n";
  out += "        fastcgi_param  SERVER_PORT      $zentrova_server_port;\n";
  out += "    }\n";
  out += "\n";
  return out;
}

// A line whose first word is "location" for "~ \.php" (not behind a "#").
const RE2& ActivePhpLocation() {
  // In this raw string the first two backslashes match one backslash and the next one makes the
  // dot literal, so the pattern finds the text "\.php" as nginx files write it.
  static const RE2 re(R"((?m)^[ \t]*location[ \t]+~[ \t]*\\\.php)");
  return re;
}

// Where text goes in front of a closing brace: the start of its line when
// only blanks stand before it there, so the brace keeps its indentation.
size_t BeforeClosingLine(std::string_view text, size_t brace) {
  // In "a;\n    }" the brace is at 7 and the walk stops at 3, just behind the line feed, so 3 is
  // returned. In "a; }" it stops behind the semicolon, which is no line start, so the brace's own
  // position 3 is returned.
  size_t at = brace;
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  return at == 0 || text[at - 1] == '\n' ? at : brace;
}

// ---------------------------------------------------------------------------
// The preparations.

Status PrepareApache(const config::Config& doc, const fs::path& app_root,
                     const config::WebServerInstance& inst, Reach reach,
                     const runtimes::Binary& web, const runtimes::Binary&) {
  const fs::path config_path(inst.config_path);
  if (auto s = platform::MakeDirs(config_path.parent_path()); !s) {
    return Wrapped(std::move(s), "mkdir conf dir");
  }
  if (!inst.logs_dir.empty()) {
    if (auto s = platform::MakeDirs(inst.logs_dir); !s) {
      return Wrapped(std::move(s), "mkdir logs dir");
    }
  }
  // Runs before the step that writes the Include line, so the file it names is already there.
  if (auto s = MakeVhostsFile(inst, kApacheVhostsHeader); !s) return s;
  // Copying replaces the instance's main file, so the patches below start from the base text each
  // time. Without a base file they work on the existing one, and if that is missing too, the next
  // step returns the read error.
  if (!web.config_path.empty()) {
    if (auto s = CopyFile(web.config_path, config_path); !s) {
      return Wrapped(std::move(s), "copy base httpd.conf");
    }
  }
  // The template's modules (rewrite, access_compat, ...), log formats and
  // the refusal of ".ht*" files, whatever the runtime's base file holds.
  if (auto s = BringApacheMainFileUpToDate(config_path); !s) {
    return Wrapped(std::move(s), "bring httpd.conf up to date");
  }
  if (auto s = PatchApacheServerRoot(config_path, web.root_dir); !s) {
    return Wrapped(std::move(s), "patch httpd.conf server root");
  }
  if (auto s = PatchApacheDocRoot(inst); !s)
    return Wrapped(std::move(s), "patch httpd.conf docroot");
  if (auto s = PatchApachePort(inst, reach); !s)
    return Wrapped(std::move(s), "patch httpd.conf port");
  if (auto s = EnsureApacheForwardedHTTPS(config_path); !s) {
    return Wrapped(std::move(s), "patch httpd.conf forwarded https");
  }
  if (auto s = PatchApacheDirectoryIndex(config_path); !s) {
    return Wrapped(std::move(s), "patch httpd.conf DirectoryIndex");
  }
  if (auto s = PatchInstanceVhostsInclude(inst); !s) {
    return Wrapped(std::move(s), "patch vhosts include");
  }
  // Only PHP running as an Apache module needs php.conf. It is written before the line that
  // includes it, so a failure in between leaves no Include of a file that was not made.
  if (inst.php.enabled && EqualFold(inst.php.mode, "module")) {
    if (auto s = WriteInstancePHPConfigFromYAML(doc, app_root, &inst); !s) {
      return Wrapped(std::move(s), "write php.conf");
    }
    if (auto s = PatchInstancePHPInclude(inst); !s) {
      return Wrapped(std::move(s), "patch php include");
    }
  }
  // The access log is written in the format named "common", which BringApacheMainFileUpToDate has
  // made sure is defined by now.
  if (auto s = PatchApacheLogs(config_path, inst.logs_dir); !s) {
    return Wrapped(std::move(s), "patch httpd.conf logs");
  }
  // Last, so that its check of modules also sees the LoadModule lines the steps above have put in.
  return Wrapped(PatchApachePlatform(config_path, inst.logs_dir), "patch httpd.conf platform");
}

Status PrepareNginx(const config::WebServerInstance& inst, Reach reach, const runtimes::Binary& web,
                    const runtimes::Binary& php) {
  const fs::path config_path(inst.config_path);
  const fs::path conf_dir = config_path.parent_path();
  if (auto s = platform::MakeDirs(conf_dir); !s) return Wrapped(std::move(s), "mkdir conf dir");
  if (!inst.logs_dir.empty()) {
    if (auto s = platform::MakeDirs(inst.logs_dir); !s) {
      return Wrapped(std::move(s), "mkdir logs dir");
    }
  }
  // These folders lie beside the conf folder. PatchNginxPlatform names them as temp/..., which
  // nginx resolves against its prefix, so the two agree when the prefix is the folder above conf.
  for (std::string_view temp : kNginxTemps) {
    if (auto s = MakeServerDir(conf_dir.parent_path() / "temp" / temp); !s) {
      return Wrapped(std::move(s), "mkdir temp dir " + std::string(temp));
    }
  }
  if (auto s = MakeVhostsFile(inst, kNginxVhostsHeader); !s) return s;

  // Unlike Apache, nginx has no fallback to an existing main file. The folders and the vhosts file
  // made above stay in place when this fails.
  if (web.config_path.empty()) {
    return Fail(ErrorKind::kBadInput, "nginx binary has no ConfigPath set");
  }
  if (auto s = CopyFile(web.config_path, config_path); !s) {
    return Wrapped(std::move(s), "copy base nginx.conf");
  }
  const fs::path base_dir = fs::path(web.config_path).parent_path();
  for (std::string_view name : kNginxCompanions) {
    const std::string step = "copy " + std::string(name);
    std::error_code ec;
    // Follows links, so a dangling link in the runtime's folder counts as missing. A companion the
    // runtime does not have is skipped, not reported.
    const fs::file_status st = fs::status(base_dir / name, ec);
    if (st.type() == fs::file_type::not_found) continue;
    if (ec) {
      return Fail(ErrorKind::kInternal,
                  step + ": stat " + (base_dir / name).string() + ": " + ec.message());
    }
    auto exists = Exists(conf_dir / name);
    if (!exists) return Wrapped(Fail(std::move(exists.error())), step);
    // An existing companion is kept, with any changes made to it, whereas nginx.conf itself has
    // just been replaced.
    if (*exists) continue;
    if (auto s = CopyFile(base_dir / name, conf_dir / name); !s) return Wrapped(std::move(s), step);
  }

  // Without a positive HTTP port the listen lines of the base file stay as they are.
  if (inst.ports.http > 0) {
    if (auto s = ApplyNginxBindAddress(config_path, inst.ports.http, reach); !s) {
      return Wrapped(std::move(s), "patch nginx listen port");
    }
  }
  if (auto s = PatchNginxDocRoot(config_path, inst.doc_root); !s) {
    return Wrapped(std::move(s), "patch nginx docroot");
  }
  if (auto s = PatchNginxLogs(config_path, inst.logs_dir); !s) {
    return Wrapped(std::move(s), "patch nginx logs");
  }
  if (auto s = PatchNginxVhostsInclude(inst); !s) {
    return Wrapped(std::move(s), "patch nginx vhosts include");
  }
  // Has to come before the PHP step, whose location block uses the variables these maps define.
  if (auto s = EnsureNginxForwardedHTTPSMap(config_path); !s) {
    return Wrapped(std::move(s), "patch nginx forwarded https map");
  }
  if (inst.php.enabled) {
    if (auto s = PatchNginxPHPFastCGI(inst, php); !s) {
      return Wrapped(std::move(s), "patch nginx PHP fastcgi");
    }
  }
  // Runs last and adds only directives that are still missing, so values from the base file are
  // kept.
  return Wrapped(PatchNginxPlatform(config_path), "patch nginx platform");
}

}  // namespace

// Checks a null instance, the engine and the paths, in that order, before anything is made on
// disk, so a refused instance leaves no half-built folder. The Reach is passed through to the step
// that writes the listen address.
Status PrepareWebServerInstanceFilesystem(const config::Config& doc, const fs::path& app_root,
                                          const config::WebServerInstance* inst, Reach reach,
                                          const runtimes::Binary& web_runtime,
                                          const runtimes::Binary& php_runtime) {
  if (!inst) return Fail(ErrorKind::kInternal, "nil web server instance");
  const auto engine = EngineOf(*inst);
  if (!engine) {
    return Fail(ErrorKind::kBadInput, "unsupported web server engine " + text::Quote(inst->type));
  }
  if (auto s = CheckInstancePaths(*inst, web_runtime); !s) return s;
  return *engine == Engine::kNginx
             ? PrepareNginx(*inst, reach, web_runtime, php_runtime)
             : PrepareApache(doc, app_root, *inst, reach, web_runtime, php_runtime);
}

Status ApplyAccessCompatToAllApacheWebServers(const config::Config* doc) {
  if (!doc) return Fail(ErrorKind::kInternal, "nil config passed to instances manager");
  for (const auto& web : doc->web_servers) {
    // EngineOf gives no value for an unknown type, which compares unequal to kApache, so such an
    // instance is skipped without an error. A failure ends the loop, and files already changed
    // stay changed.
    if (EngineOf(web) != Engine::kApache) continue;
    if (auto s = PatchApacheEnableModule(web.config_path, "access_compat_module"); !s) {
      return Wrapped(std::move(s), "enable mod_access_compat for " + web.id);
    }
  }
  return {};
}

// Brings an existing file up to the template without replacing it. Every part has a pattern that
// tells whether the file has it already, and only missing parts are added. All of them go in
// through one edit, so the file is written once or not at all.
Status BringApacheMainFileUpToDate(const fs::path& path) {
  // What a file from an earlier first run, or a runtime's older base file,
  // lacks beside the main file's template (RenderApacheHttpd).
  static const RE2 kCommonFormat(R"re((?im)^[ \t]*LogFormat[ \t]+.*[ \t]common[ \t]*$)re");
  // Accepts both spellings of the rule: Files with ".ht*" and FilesMatch with "^\.ht", because
  // anything but a quote may stand before ".ht".
  static const RE2 kHtFiles(R"re((?im)^[ \t]*<Files(Match)?[ \t]+"[^"]*\.ht)re");
  static const RE2 kUserIni(R"re((?im)^[ \t]*<Files(Match)?[ \t]+"[^"]*\.user)re");
  static const RE2 kForwardedPort(R"re((?im)^[ \t]*RequestHeader[ \t]+edit[ \t]+Host[ \t])re");
  static const RE2 kClientAddress(R"re((?im)^[ \t]*RemoteIPHeader[ \t])re");
  const platform::ApacheTraits traits = platform::Apache();
  return EditText(path, [&](std::string text) -> Result<std::string> {
    for (const auto& module : ApacheTemplateModules()) {
      // Modules the template leaves off are not forced on. Built-in ones are skipped because
      // PatchApachePlatform would only comment their lines out again.
      if (!module.active ||
          std::ranges::find(traits.builtin_modules, module.name) != traits.builtin_modules.end()) {
        continue;
      }
      text =
          EnsureModuleLoaded(std::move(text), {std::string(module.name), std::string(module.file)});
    }
    if (!FirstMatch(kCommonFormat, text)) {
      // Before the first log that names a format: the format is defined
      // by the time Apache reads it.
      const auto custom = FirstMatch(ApacheCustomLog(), text);
      // With no CustomLog in the file the formats go to the end; PatchApacheLogs then appends its
      // CustomLog after them.
      size_t at = text.size();
      if (custom) {
        at = custom->begin;
        while (at > 0 && text[at - 1] != '\n') --at;
      } else if (!text.empty() && text.back() != '\n') {
        text += '\n';
        // Moves the position past the line feed just added. With the old one the formats would be
        // inserted before it and run into the last line.
        at = text.size();
      }
      text.insert(at, kApacheLogFormats);
    }
    // This part and the three after it go to the end of the file: an unfinished last line is ended
    // first, then a blank line sets the part off.
    if (!FirstMatch(kHtFiles, text)) {
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += "\n";
      text += kApacheHtFilesDenied;
    }
    if (!FirstMatch(kUserIni, text)) {
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += "\n";
      text += kApacheUserIniDenied;
    }
    if (!FirstMatch(kForwardedPort, text)) {
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += "\n";
      text += kApacheForwardedPort;
    }
    if (!FirstMatch(kClientAddress, text)) {
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += "\n";
      text += kApacheClientAddress;
    }
    return text;
  });
}

// For instances that exist already: no base file is copied, so the user's own changes stay. An
// Apache instance without a path is skipped, but a path whose file is missing is an error and ends
// the loop.
Status BringApacheMainFilesUpToDate(const config::Config* doc) {
  if (!doc) return Fail(ErrorKind::kInternal, "nil config passed to instances manager");
  for (const auto& web : doc->web_servers) {
    if (EngineOf(web) != Engine::kApache || web.config_path.empty()) continue;
    if (auto s = BringApacheMainFileUpToDate(web.config_path); !s) {
      return Wrapped(std::move(s), "bring httpd.conf of " + web.id + " up to date");
    }
  }
  return {};
}

// Only uncomments. A file that does not mention the module at all stays unchanged and still counts
// as success, unlike with EnsureModuleLoaded, which adds a line.
Status PatchApacheEnableModule(const fs::path& path, std::string_view module) {
  if (path.empty()) return {};
  // The blank at the end keeps a module whose name merely begins with this one from counting as
  // active.
  const std::string active = "loadmodule " + ToLower(module) + " ";
  const RE2 commented("(?i)\\s*#\\s*(LoadModule\\s+" + RE2::QuoteMeta(module) + "\\s+.+)");
  return platform::EditFile(path, platform::MissingFile::kFail,
                            [&](std::string_view text) -> Result<std::optional<std::string>> {
                              // Splitting at the line feed leaves a carriage return at the end of
                              // its line. The pattern's last part takes it along, so a CRLF file
                              // keeps its line ends.
                              std::vector<std::string> lines = Split(text, '\n');
                              bool changed = false;
                              for (std::string& line : lines) {
                                if (ToLower(TrimSpace(line)).starts_with(active)) continue;
                                std::string directive;
                                if (RE2::FullMatch(line, commented, &directive)) {
                                  // Keeps the directive without the "#" and the blanks around it,
                                  // so an uncommented line loses its indentation.
                                  line = std::move(directive);
                                  changed = true;
                                }
                              }
                              if (!changed) return std::nullopt;
                              return Join(lines, "\n");
                            });
}

Status PatchApacheServerRoot(const fs::path& path, const fs::path& root_dir) {
  if (path.empty() || root_dir.empty()) return {};
  auto root = ServerPath(root_dir);
  if (!root) return Fail(std::move(root.error()));
  const std::string line = "Define SRVROOT \"" + *root + "\"";
  return EditText(path, [&](std::string text) -> Result<std::string> {
    if (auto out = ReplaceAll(ApacheSrvRoot(), text, line)) return *out;
    // At the top, because Apache reads the file from start to end and the definition must come
    // before the first ${SRVROOT}.
    return line + "\n" + text;
  });
}

Status PatchApacheDocRoot(const config::WebServerInstance& inst) {
  if (inst.config_path.empty() || inst.doc_root.empty()) return {};
  auto doc_root = ServerPath(inst.doc_root);
  if (!doc_root) return Fail(std::move(doc_root.error()));
  const std::string quoted = "\"" + *doc_root + "\"";
  return EditText(inst.config_path, [&](std::string text) -> Result<std::string> {
    const std::string line = "DocumentRoot " + quoted;
    // Replaces every quoted DocumentRoot in the file, including one inside a virtual host.
    if (auto out = ReplaceAll(ApacheDocumentRoot(), text, line)) {
      text = std::move(*out);
    } else {
      text = line + "\n" + text;
    }
    // The section that granted access to the default htdocs folder must follow the document root.
    // Left on the old path, its rules would not cover the new folder. Without such a section
    // nothing is added.
    if (auto out = ReplaceAll(ApacheHtdocsDirectory(), text, "<Directory " + quoted + ">")) {
      text = std::move(*out);
    }
    return text;
  });
}

Status PatchApachePort(const config::WebServerInstance& inst, Reach reach) {
  if (inst.config_path.empty()) return {};
  return ApplyApacheBindAddress(inst.config_path, HttpPort(inst), reach);
}

Status PatchApacheDirectoryIndex(const fs::path& path) {
  if (path.empty()) return {};
  return EditText(path, [](std::string text) -> Result<std::string> {
    if (auto out = ReplaceAll(ApacheDirectoryIndex(), text, kDirectoryIndex)) return *out;
    // The IfModule wrapper lets a server without mod_dir start, since it would otherwise stop at
    // an unknown directive.
    return text + "\n<IfModule dir_module>\n    " + std::string(kDirectoryIndex) +
           "\n</IfModule>\n";
  });
}

Status EnsureOwnInclude(const fs::path& config_path, const std::string& own_path,
                        std::string_view file_name, std::string_view comment) {
  const std::string own = "Include \"" + own_path + "\"";
  return EditText(config_path, [&](std::string text) -> Result<std::string> {
    std::vector<std::string> lines = Split(text, '\n');
    bool present = false;
    for (std::string& line : lines) {
      // Compared without the blanks around it, so an indented own line or one with a carriage
      // return is recognised and not added again.
      const std::string_view trimmed = TrimSpace(line);
      if (trimmed == own) {
        present = true;
      } else if (trimmed.starts_with("Include") &&
                 ToLower(line).find(file_name) != std::string::npos &&
                 line.find(own_path) == std::string::npos) {
        // Reached by "Include conf/extra/httpd-vhosts.conf" when file_name is "vhosts.conf",
        // because that text contains it. The line is lowered before the search, so callers must
        // pass file_name in lower case. The assignment invalidates trimmed, which is not read
        // again.
        line = "# " + line;
      }
    }
    // The own line becomes the last one with no line feed behind it. Later additions therefore
    // have to start with one, as PatchApacheLogs and AppendLine do.
    if (!present) lines.insert(lines.end(), {"", std::string(comment), own});
    return Join(lines, "\n");
  });
}

Status PatchInstanceVhostsInclude(const config::WebServerInstance& inst) {
  if (inst.config_path.empty() || inst.vhosts_path.empty()) return {};
  auto vhosts = ServerPath(inst.vhosts_path);
  if (!vhosts) return Fail(std::move(vhosts.error()));
  return EnsureOwnInclude(inst.config_path, *vhosts, "vhosts.conf", "# Zentrova instance vhosts");
}

Status PatchApacheLogs(const fs::path& path, const fs::path& logs_dir) {
  if (path.empty() || logs_dir.empty()) return {};
  // The check of this path covers the access log as well: it lies in the same folder and its file
  // name is fixed.
  auto error_log = ServerPath(logs_dir / "error.log");
  if (!error_log) return Fail(std::move(error_log.error()));
  const std::string error_line = "ErrorLog \"" + *error_log + "\"";
  const std::string access_line =
      "CustomLog \"" + platform::NativePath(logs_dir / "access.log") + "\" common";
  return EditText(path, [&](std::string text) -> Result<std::string> {
    // Pairs each pattern with its line. All existing logs of a kind end up with the same line, and
    // a kind the file lacks is appended.
    for (const auto& [re, line] :
         {std::pair{&ApacheErrorLog(), &error_line}, std::pair{&ApacheCustomLog(), &access_line}}) {
      if (auto out = ReplaceAll(*re, text, *line)) {
        text = std::move(*out);
      } else {
        text += "\n" + *line + "\n";
      }
    }
    return text;
  });
}

Status PatchApachePlatform(const fs::path& path, const fs::path& logs_dir) {
  if (path.empty()) return {};
  std::string logs;
  // Without a logs folder the name stays empty, and the runtime folder and PidFile lines below are
  // skipped.
  if (!logs_dir.empty()) {
    auto native = ServerPath(logs_dir);
    if (!native) return Fail(std::move(native.error()));
    logs = std::move(*native);
  }
  const platform::ApacheTraits traits = platform::Apache();
  return EditText(path, [&](std::string text) -> Result<std::string> {
    // Loading a built-in module, or a second MPM, stops the server at start:
    // such lines are commented out.
    const std::string mpm = ToLower(traits.mpm.name);
    // With an MPM named mpm_event_module, a line for mpm_prefork_module is refused and the one for
    // mpm_event_module passes. When the platform names no MPM, lines of this kind are refused only
    // if the module is built in.
    auto refused = [&](std::string_view name) {
      const std::string lower = ToLower(name);
      if (lower.starts_with("mpm_") && lower.ends_with("_module") && !mpm.empty() && lower != mpm) {
        return true;
      }
      for (const auto& builtin : traits.builtin_modules) {
        if (EqualFold(builtin, name)) return true;
      }
      return false;
    };
    if (auto out = ReplaceEach(ApacheLoadModule(), text, [&](std::string_view line) {
          std::string name;
          RE2::PartialMatch(line, ApacheLoadModule(), &name);
          return refused(name) ? "# " + std::string(line) : std::string(line);
        })) {
      text = std::move(*out);
    }

    // After the refusals above, so that other MPMs are already commented out when the chosen one
    // is uncommented or added.
    if (!traits.mpm.name.empty()) text = EnsureModuleLoaded(std::move(text), traits.mpm);
    for (const auto& module : traits.required_modules) {
      text = EnsureModuleLoaded(std::move(text), module);
    }
    if (!logs.empty()) {
      if (traits.runtime_dir_in_logs) {
        text = SetApacheDirective(text, "DefaultRuntimeDir", "DefaultRuntimeDir \"" + logs + "\"");
      }
      text = SetApacheDirective(text, "PidFile",
                                "PidFile \"" + platform::NativePath(logs_dir / "httpd.pid") + "\"");
    }
    // Set only where the file has no active line, so a value from the base file wins.
    if (!traits.types_config.empty() && !FirstMatch(ActiveApacheDirective("TypesConfig"), text)) {
      AppendLine(text, "TypesConfig " + traits.types_config);
    }
    // User alone decides for both: a file that has it keeps its Group as well, and the pair is
    // added together.
    if (!traits.user.empty() && !FirstMatch(ActiveApacheDirective("User"), text)) {
      AppendLine(text, "User " + traits.user);
      AppendLine(text, "Group " + traits.group);
    }
    return text;
  });
}

Status PatchNginxDocRoot(const fs::path& path, const fs::path& doc_root) {
  if (path.empty() || doc_root.empty()) return {};
  auto root = ServerPath(doc_root);
  if (!root) return Fail(std::move(root.error()));
  const std::string line = "    root \"" + *root + "\";";
  return EditText(path, [&](std::string text) -> Result<std::string> {
    if (auto out = ReplaceAll(NginxRoot(), text, line)) return *out;
    return text + "\n" + line + "\n";
  });
}

Status PatchNginxLogs(const fs::path& path, const fs::path& logs_dir) {
  if (path.empty() || logs_dir.empty()) return {};
  // Called for its check. The converted folder is not used further, since both lines below are
  // built from logs_dir and fixed names.
  auto logs = ServerPath(logs_dir);
  if (!logs) return Fail(std::move(logs.error()));
  // Quoted like the other paths: a blank, "#" or brace in the folder's name
  // would end the value otherwise.
  const std::string error_line =
      "    error_log \"" + platform::NativePath(logs_dir / "error.log") + "\";";
  const std::string access_line =
      "    access_log \"" + platform::NativePath(logs_dir / "access.log") + "\";";
  return EditText(path, [&](std::string text) -> Result<std::string> {
    // Only replaces. A file without such directives gets none, in contrast to PatchApacheLogs,
    // which appends them.
    if (auto out = ReplaceAll(NginxErrorLog(), text, error_line)) text = std::move(*out);
    if (auto out = ReplaceAll(NginxAccessLog(), text, access_line)) text = std::move(*out);
    return text;
  });
}

Status PatchNginxVhostsInclude(const config::WebServerInstance& inst) {
  if (inst.config_path.empty() || inst.vhosts_path.empty()) return {};
  const std::string& path = inst.config_path;
  return EditText(path, [&](std::string text) -> Result<std::string> {
    // Old includes go first, whatever path they name, so the one added below is not joined by a
    // second that would load the same vhosts twice.
    if (auto out = ReplaceAll(NginxVhostsIncludeLine(), text, "")) text = std::move(*out);
    // The first "http" wherever it stands, a comment included, and the first
    // brace after it.
    const size_t http = ToLower(text).find("http");
    // The position comes from a lower-cased copy but is used in text itself, which relies on
    // ToLower keeping the length.
    if (http == std::string::npos) {
      return Fail(ErrorKind::kInternal, "patchNginxVhostsInclude: no http block found in " + path);
    }
    const size_t open = text.find('{', http);
    if (open == std::string::npos) {
      return Fail(ErrorKind::kInternal, "patchNginxVhostsInclude: no '{' after http in " + path);
    }
    const size_t close = ClosingBrace(text, open);
    if (close == std::string::npos) {
      return Fail(ErrorKind::kInternal,
                  "patchNginxVhostsInclude: unbalanced http block in " + path);
    }
    if (std::string_view(text).substr(http, close - http).find("vhosts.conf") ==
        std::string_view::npos) {
      // At the end of the http block, behind the main file's own server blocks. nginx takes the
      // first server block for an address as its default unless one is marked default_server, so
      // the order matters.
      text.insert(close, "\n" + std::string(kNginxVhostsInclude) + "\n");
    }
    return text;
  });
}

Status PatchNginxPHPFastCGI(const config::WebServerInstance& inst, const runtimes::Binary&) {
  if (inst.config_path.empty() || inst.doc_root.empty()) return {};
  auto doc_root = ServerPath(inst.doc_root);
  if (!doc_root) return Fail(std::move(doc_root.error()));
  // The socket's path goes into the same file, so it passes the same check as the document root.
  auto socket = ServerPath(config::FastCgiSocket(inst));
  if (!socket) return Fail(std::move(socket.error()));
  const std::string& path = inst.config_path;
  const std::string block = NginxPhpLocation(*doc_root, *socket);
  return EditText(path, [&](std::string text) -> Result<std::string> {
    // An active PHP location means the file already says how PHP is
    // served. A commented-out example does not: without a location the
    // server would hand out the PHP sources under the document root.
    if (RE2::PartialMatch(text, ActivePhpLocation())) return text;
    const std::string none = "patchNginxPHPFastCGI: no server block found in " + path;
    auto http = FirstMatch(NginxHttpOpening(), text);
    if (!http) return Fail(ErrorKind::kInternal, none);
    // The pattern ends with the brace, so end - 1 is where the block opens.
    const size_t http_close = ClosingBrace(text, http->end - 1);
    if (http_close == std::string::npos) {
      return Fail(ErrorKind::kInternal, "patchNginxPHPFastCGI: unbalanced http block in " + path);
    }
    // Searches only between the http braces, so a server block elsewhere, such as in a stream
    // block, is not taken. The first one inside gets the location.
    auto server = FirstMatch(NginxServerOpening(), text, http->end, http_close);
    if (!server) return Fail(ErrorKind::kInternal, none);
    // Inside the http block, whose braces balance, the server block closes
    // before it.
    const size_t server_close = ClosingBrace(text, server->end - 1);
    // The block ends with a line feed, so the closing brace keeps its line and indentation.
    text.insert(BeforeClosingLine(text, server_close), block);
    return text;
  });
}

Status PatchNginxPlatform(const fs::path& path) {
  if (path.empty()) return {};
  return EditText(path, [&](std::string text) -> Result<std::string> {
    std::string top;
    // Keeps nginx in the foreground, so whatever started it holds the real process. An existing
    // daemon line is respected whatever its value.
    if (!HasNginxDirective(text, "daemon")) top += "daemon off;\n";
    if (!HasNginxDirective(text, "pid")) top += "pid logs/nginx.pid;\n";
    // These directives belong outside all blocks, so the top of the file fits. The insertion
    // shifts every position, which is why the http block is looked up only afterwards.
    text.insert(0, top);

    std::string temps;
    for (std::string_view temp : kNginxTemps) {
      // For example, proxy_temp gives "proxy_temp_path temp/proxy_temp;", the folder PrepareNginx
      // has made. Each name is checked on its own, so a file that sets some of them gets only the
      // rest.
      const std::string directive = std::string(temp) + "_path";
      if (!HasNginxDirective(text, directive)) {
        temps += "\n    " + directive + " temp/" + std::string(temp) + ";";
      }
    }
    // With nothing to add, no http block is needed, so a file without one is an error only when a
    // path is missing.
    if (temps.empty()) return text;
    auto http = FirstMatch(NginxHttpOpening(), text);
    if (!http) {
      return Fail(ErrorKind::kInternal,
                  "PatchNginxPlatform: no http block found in " + path.string());
    }
    // The lines start with a line feed and end without one, because whatever followed the brace,
    // usually its line end, now follows them.
    text.insert(http->end, temps);
    return text;
  });
}

// Reads the source first, so a missing one fails before any folder is made. An existing
// destination is replaced as a whole, and the result gets mode 0644 whatever the source had.
Status CopyFile(const fs::path& source, const fs::path& destination) {
  auto data = platform::ReadFile(source);
  if (!data) return Fail(std::move(data.error()));
  if (destination.has_parent_path()) {
    if (auto s = platform::MakeDirs(destination.parent_path()); !s) return s;
  }
  return platform::WriteFileAtomic(destination, *data, 0644);
}

}  // namespace zentrova::webfiles
