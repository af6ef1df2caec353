#include "webfiles/site_rules.h"

#include <fmt/format.h>
#include <glob.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/server_traits.h"
#include "webfiles/file_patches.h"

namespace zentrova::webfiles {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// nginx's test of one small file takes milliseconds.
constexpr auto kTestBound = 20s;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// nginx's syntax as far as the checks here need it: the words of each
// directive (a quoted word without its quotes), the character that ends it
// (';', '{' or '}') and the depth of braces it stands at. Comments run from
// '#' outside quotes to the line's end.
struct Directive {
  std::vector<std::string> words;
  char end = 0;
  int depth = 0;
  int line = 0;  // of its first word, from 1
};

template <class Visit>
void ForEachDirective(std::string_view text, Visit&& visit) {
  Directive current;
  std::string word;
  bool in_word = false;
  int depth = 0;
  int line = 1;
  auto end_word = [&] {
    if (in_word) current.words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  auto begin_word = [&] {
    if (!in_word && current.words.empty()) current.line = line;
    in_word = true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '#' && !in_word) {
      while (i < text.size() && text[i] != '\n') ++i;
      if (i < text.size()) ++line;
    } else if (c == '"' || c == '\'') {
      const char quote = c;
      begin_word();
      for (++i; i < text.size() && text[i] != quote; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        if (text[i] == '\n') ++line;
        word.push_back(text[i]);
      }
    } else if (IsBlank(c)) {
      if (c == '\n') ++line;
      end_word();
    } else if (c == ';' || c == '{' || c == '}') {
      end_word();
      current.end = c;
      current.depth = depth;
      if (!current.words.empty() || c != ';') visit(current);
      current = Directive{};
      if (c == '{') ++depth;
      if (c == '}' && depth > 0) --depth;
    } else {
      begin_word();
      word.push_back(c);
    }
  }
}

// What nginx printed, on one line: its first "[emerg]" line, else its first
// line that says anything, as "nginx: [emerg] <message>" whether nginx
// wrote it before its log was open or as a log line (a time, the level,
// "<pid>#<thread>: ").
std::string NginxMessage(std::string_view out) {
  static const RE2 kLogLine(R"re(^.*?\[emerg\] (?:\d+#\d+: )?(.*)$)re");
  std::string first;
  for (const std::string& line : Split(out, '\n')) {
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) continue;
    std::string message;
    if (RE2::FullMatch(trimmed, kLogLine, &message)) return "nginx: [emerg] " + message;
    if (first.empty()) first = trimmed;
  }
  return first.empty() ? "nginx refused the file" : first;
}

}  // namespace

bool NginxRulesHaveDirectives(std::string_view text) {
  bool found = false;
  ForEachDirective(text, [&](const Directive&) { found = true; });
  // A word without its ';' is something too.
  if (!found) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '#') {
        while (i < text.size() && text[i] != '\n') ++i;
      } else if (!IsBlank(text[i])) {
        return true;
      }
    }
  }
  return found;
}

bool NginxRulesOwnRoot(std::string_view text) {
  bool owns = false;
  ForEachDirective(text, [&](const Directive& d) {
    if (d.depth != 0 || d.end != '{' || d.words.empty() || d.words[0] != "location") return;
    const auto& w = d.words;
    if ((w.size() == 2 && w[1] == "/") || (w.size() == 3 && w[1] == "^~" && w[2] == "/")) {
      owns = true;
    }
  });
  return owns;
}

std::span<const std::string_view> NginxRulesRefusedDirectives() {
  static constexpr std::string_view kRefused[] = {"listen",
                                                  "user",
                                                  "pid",
                                                  "daemon",
                                                  "master_process",
                                                  "worker_processes",
                                                  "working_directory",
                                                  "env",
                                                  "load_module",
                                                  "lock_file"};
  return kRefused;
}

namespace {

// How deep and how many included files the check of a rules file follows.
constexpr int kIncludeDepth = 8;
constexpr size_t kIncludedFiles = 64;

bool HasGlobCharacter(std::string_view path) {
  return path.find_first_of("*?[") != std::string_view::npos;
}

// The files an `include` of `pattern` names, as nginx resolves it: a
// relative one against the conf folder, a pattern through glob(3).
std::vector<fs::path> IncludedFiles(const std::string& pattern, const fs::path& conf_dir) {
  fs::path path(pattern);
  if (path.is_relative()) path = conf_dir / path;
  if (!HasGlobCharacter(pattern)) return {path};
  std::vector<fs::path> out;
  glob_t found{};
  if (::glob(path.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) out.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  return out;
}

std::optional<std::string> RefusedIn(const fs::path& file, const fs::path& conf_dir, int depth,
                                     std::vector<fs::path>& seen) {
  if (depth > kIncludeDepth || seen.size() >= kIncludedFiles) return std::nullopt;
  if (std::ranges::find(seen, file) != seen.end()) return std::nullopt;
  seen.push_back(file);
  auto text = platform::ReadFile(file);
  if (!text) return std::nullopt;
  std::optional<std::string> refused;
  std::vector<std::string> includes;
  const auto names = NginxRulesRefusedDirectives();
  ForEachDirective(*text, [&](const Directive& d) {
    if (refused || d.words.empty()) return;
    const std::string& name = d.words[0];
    if (std::ranges::find(names, name) != names.end()) {
      refused = fmt::format(
          "\"{}\" is not allowed in a site's rules file: it changes where or as whom the web "
          "server runs (in {}:{})",
          name, platform::NativePath(file), d.line);
    } else if (name == "include" && d.end == ';' && d.words.size() == 2) {
      includes.push_back(d.words[1]);
    }
  });
  if (refused) return refused;
  for (const std::string& pattern : includes) {
    for (const fs::path& included : IncludedFiles(pattern, conf_dir)) {
      if (auto found = RefusedIn(included, conf_dir, depth + 1, seen)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RefusedNginxRulesDirective(const fs::path& file,
                                                      const fs::path& conf_dir) {
  std::vector<fs::path> seen;
  return RefusedIn(file, conf_dir, 0, seen);
}

std::optional<std::string> TestNginxServerBlock(const config::WebServerInstance& web,
                                                std::string_view block) {
  const fs::path program(std::string(TrimSpace(web.bin_path)));
  const fs::path main_file(web.config_path);
  std::error_code ec;
  if (program.empty() || main_file.empty() || !fs::is_regular_file(program, ec)) {
    return std::nullopt;
  }
  auto tag = platform::RandomHex(6);
  if (!tag) return std::nullopt;
  const fs::path conf = main_file.parent_path();
  const std::string name = ".site-rules-test-" + *tag;
  const fs::path file = conf / (name + ".conf");
  // What nginx writes during its test (the pid file it checks, its logs, the
  // temporary folders it makes) goes to a folder of the test's own, which
  // only this account may enter: not the system's /run or /var/log, which a
  // desktop account cannot write, nor the running server's own files.
  const fs::path own = conf / name;
  if (auto s = platform::MakeDirs(own); !s) {
    log::Printf("warn: nginx rules test of {}: {}", web.id, s.error().message());
    return std::nullopt;
  }
  fs::permissions(own, fs::perms::owner_all, ec);
  auto in_own = [&](std::string_view rest) {
    return "\"" + platform::NativePath(own / rest) + "\"";
  };
  std::string text = fmt::format(
      "# nginx's test of one site's server block, made and removed by Zentrova\n"
      "pid {};\n"
      "error_log {};\n"
      "events {{}}\n"
      "http {{\n"
      "    server_names_hash_bucket_size 128;\n"
      "    access_log {};\n"
      "    client_body_temp_path {};\n"
      "    proxy_temp_path {};\n"
      "    fastcgi_temp_path {};\n"
      "    uwsgi_temp_path {};\n"
      "    scgi_temp_path {};\n",
      in_own("nginx.pid"), in_own("error.log"), in_own("access.log"), in_own("client_body"),
      in_own("proxy"), in_own("fastcgi"), in_own("uwsgi"), in_own("scgi"));
  text += NginxForwardedMaps();
  text += "\n";
  text += block;
  text += "}\n";
  auto ran = [&]() -> Result<platform::CommandResult> {
    if (auto s = platform::WriteFileAtomic(file, text, 0600); !s) return Fail(std::move(s.error()));
    return platform::RunCommand({.program = program,
                                 .args = {"-p", platform::NativePath(conf.parent_path()), "-c",
                                          platform::NativePath(file), "-t", "-q"},
                                 .work_dir = conf.parent_path()},
                                kTestBound, platform::Capture::kCombined);
  }();
  fs::remove(file, ec);
  fs::remove_all(own, ec);
  if (!ran) {
    log::Printf("warn: nginx rules test of {}: {}", web.id, ran.error().message());
    return std::nullopt;
  }
  if (ran->status.code == 0 && !ran->status.signaled()) return std::nullopt;
  return NginxMessage(ran->out);
}

std::string LeftOutRulesLine(std::string_view indent, std::string_view file,
                             std::string_view message) {
  std::string one_line(message);
  for (char& c : one_line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return fmt::format("{}# rules left out: \"{}\": {}\n", indent, file, one_line);
}

std::vector<LeftOutRules> LeftOutRulesOf(std::string_view vhosts_text) {
  static const RE2 kSite(R"(^# --- Zentrova site: \S+ \(([^)]*)\) ---$)");
  static const RE2 kLeftOut(R"re(^\s*# rules left out: "([^"]*)": (.*)$)re");
  std::vector<LeftOutRules> out;
  std::string site;
  for (const std::string& line : Split(vhosts_text, '\n')) {
    std::string id, file, message;
    if (line == "# --- Zentrova custom localhost app ---") {
      site = "localhost";
    } else if (RE2::FullMatch(line, kSite, &id)) {
      site = id;
    } else if (RE2::FullMatch(line, kLeftOut, &file, &message)) {
      out.push_back({site, file, message});
    }
  }
  return out;
}

}  // namespace zentrova::webfiles
