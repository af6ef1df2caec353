/*
 * Holds the table of known runtimes and finds a row in it, either by a folder name or by a
 * record's kind and engine. The rows are built on the first call and kept in one static vector,
 * which both lookups walk from the front; the pointers they return lead into it and stay valid
 * while the program runs. Name lookup is loose and depends on the order of the rows, record lookup
 * is exact and does not.
 */
#include "runtimes/rules.h"

#include "base/strings.h"
#include "runtimes/program_files.h"

namespace zentrova::runtimes {
namespace {

// Fields a row leaves out keep the defaults of RuntimeRule: php has port 0 and memcached no
// version arguments. Designated initialisers must follow the order in which the struct declares
// its members.
std::vector<RuntimeRule> Rules() {
  constexpr NameTest kContains = NameTest::kContains;
  constexpr NameTest kStartsWith = NameTest::kStartsWith;
  // Shared by both database rows. Each member pointer names the field of Binary that receives the
  // path found.
  const std::vector<RecordedPath> database_paths{{&Binary::data_dir, {"data"}},
                                                 {&Binary::logs_dir, {"logs"}},
                                                 {&Binary::tmp_dir, {"tmp"}},
                                                 {&Binary::ini_path, {"my.ini"}}};
  // The markers differ from the programs: sbin/nginx is not among them, so a folder with its
  // program only there is recognised by conf/nginx.conf.
  std::vector<std::string> nginx_markers = ProgramFiles({"nginx"});
  nginx_markers.push_back("conf/nginx.conf");
  // MySQL before MariaDB: a name with both words is MySQL.
  return {
      {.test = kContains,
       .words = {"mysql"},
       .kind = "database",
       .engine = "mysql",
       .default_port = 3306,
       .programs = ProgramFiles({"bin/mysqld"}),
       .version_args = {"--version"},
       .paths = database_paths},
      {.test = kContains,
       .words = {"mariadb"},
       .kind = "database",
       .engine = "mariadb",
       .default_port = 3306,
       .programs = ProgramFiles({"bin/mysqld"}),
       .version_args = {"--version"},
       .paths = database_paths},
      {.test = kContains,
       .words = {"apache", "httpd"},
       .kind = "webserver",
       .engine = "apache",
       .default_port = 80,
       .programs = ProgramFiles({"bin/httpd"}),
       .required = "conf/httpd.conf",
       .version_args = {"-v"},
       .paths = {{&Binary::logs_dir, {"logs"}}}},
      {.test = kContains,
       .words = {"nginx"},
       .kind = "webserver",
       .engine = "nginx",
       .default_port = 80,
       .programs = ProgramFiles({"nginx", "sbin/nginx"}),
       .markers = nginx_markers,
       .required = "conf/nginx.conf",
       .version_args = {"-v"},
       .paths = {{&Binary::logs_dir, {"logs"}}}},
      {.test = kStartsWith,
       .words = {"php"},
       .kind = "php",
       .engine = "php",
       .programs = ProgramFiles({"php", "bin/php"}),
       .version_args = {"-v"},
       .paths = {{&Binary::ini_path, {"php.ini", "conf/php.ini"}},
                 {&Binary::extensions_dir, {"ext"}}},
       .extra = ExtraStep::kPhpFallbackLog},
      {.test = kStartsWith,
       .words = {"node"},
       .kind = "node",
       .engine = "node",
       .programs = ProgramFiles({"node", "bin/node"}),
       .version_args = {"-v"},
       .extra = ExtraStep::kNpmVersion},
      {.test = kStartsWith,
       .words = {"mailpit"},
       .kind = "mailserver",
       .engine = "mailpit",
       .default_port = 8025,
       .programs = ProgramFiles({"mailpit"}),
       .version_args = {"version"}},
      {.test = kStartsWith,
       .words = {"redis"},
       .kind = "cacheServer",
       .engine = "redis",
       .default_port = 6379,
       .programs = RedisProgramFiles(),
       .version_args = {"--version"}},
      {.test = kStartsWith,
       .words = {"memcached"},
       .kind = "cacheServer",
       .engine = "memcached",
       .default_port = 11211,
       .programs = ProgramFiles({"memcached", "bin/memcached"})},
  };
}

// `lower` must already be in lower case, as the words are and the comparison is exact. "my-nginx"
// holds for nginx, which may stand anywhere, but "my-php" does not hold for php, which must come
// first.
bool NameHolds(const RuntimeRule& rule, std::string_view lower) {
  for (std::string_view word : rule.words) {
    bool holds = rule.test == NameTest::kContains ? lower.find(word) != std::string_view::npos
                                                  : lower.starts_with(word);
    if (holds) return true;
  }
  return false;
}

}  // namespace

const std::vector<RuntimeRule>& RuntimeRules() {
  // The language runs this initialisation once, even when several threads make the first call
  // together.
  static const std::vector<RuntimeRule> rules = Rules();
  return rules;
}

const RuntimeRule* RuleForName(std::string_view name) {
  const std::string lower = ToLower(name);
  for (const RuntimeRule& rule : RuntimeRules()) {
    // The first hit wins, so "php-apache" gives apache: its row comes before php and accepts the
    // word anywhere.
    if (NameHolds(rule, lower)) return &rule;
  }
  return nullptr;
}

const RuntimeRule* RuleForRecord(std::string_view kind, std::string_view engine) {
  const std::string want_kind = ToLower(TrimSpace(kind));
  const std::string want_engine = ToLower(TrimSpace(engine));
  for (const RuntimeRule& rule : RuntimeRules()) {
    // Both must match, so "database" with "redis" finds nothing. The rule's side is lowered too
    // because "cacheServer" has a capital, without which redis and memcached would never be found.
    if (ToLower(rule.kind) == want_kind && ToLower(rule.engine) == want_engine) return &rule;
  }
  return nullptr;
}

}  // namespace zentrova::runtimes
