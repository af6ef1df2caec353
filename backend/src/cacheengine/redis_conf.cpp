// redis.conf of a Redis instance: written whole once, when the instance is
// created; afterwards only its port line is ever rewritten.

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "cacheengine/cacheengine.h"
#include "cacheengine/internal.h"
#include "config/server_path.h"
#include "platform/files.h"
#include "ports/ports.h"

namespace zentrova::cacheengine {
namespace {
namespace fs = std::filesystem;

// Whether the line is the port directive: no comment, and "port" followed by
// a blank or a tab after any indentation, in any case (Redis reads both
// separators, and a tab-separated line left in place would override the one
// written in front).
bool IsPortLine(std::string_view line) {
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.starts_with("#")) return false;
  return trimmed.size() > 4 && StartsWithFold(trimmed, "port") &&
         (trimmed[4] == ' ' || trimmed[4] == '\t');
}

}  // namespace

Result<std::string> RedisConfText(const config::CacheServerInstance& inst, Reach reach) {
  if (!ports::IsValidPort(inst.port)) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("cache server instance {} has invalid port {}", inst.id, inst.port));
  }
  if (auto s = config::CheckServerPath(inst.logs_dir, config::Semicolon::kRefuse); !s) {
    return Fail(std::move(s.error()).Wrap("logsDir"));
  }
  std::string log_path = (fs::path(inst.logs_dir) / "redis.log").lexically_normal().string();
  std::replace(log_path.begin(), log_path.end(), '\\', '/');
  const std::string bind = BindAddress(reach);
  std::string text =
      "# Written once by Zentrova when this cache server was created.\n"
      "# Zentrova will never overwrite this file again - edit it freely (e.g. add\n"
      "# \"save\" lines below to enable RDB snapshotting) and restart the instance\n"
      "# from Zentrova for your changes to take effect.\n";
  text += fmt::format("port {}\nbind {}\n", inst.port, bind);
  // Bound to every address, Redis still refuses clients from other machines
  // while it has no password, unless protected mode is off: LAN access would
  // reach nothing. Written only then, so a loopback-only file stays as short
  // as it was.
  if (reach == Reach::kLan) text += "protected-mode no\n";
  text += fmt::format("daemonize no\nlogfile \"{}\"\nsave \"\"\n", log_path);
  return text;
}

Status PrepareRedisConf(const config::CacheServerInstance& inst, Reach reach) {
  if (inst.conf_path.empty()) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("cache server instance {} has no redis.conf path configured", inst.id));
  }
  auto text = RedisConfText(inst, reach);
  if (!text) return Fail(std::move(text.error()));
  return platform::EditFile(
      inst.conf_path, platform::MissingFile::kEditEmpty,
      [&](std::string_view) -> Result<std::optional<std::string>> { return *text; }, 0644);
}

std::string ReplaceRedisConfPortText(std::string_view text, int64_t port) {
  std::vector<std::string> lines = Split(text, '\n');
  const std::string directive = fmt::format("port {}", port);
  auto it = std::find_if(lines.begin(), lines.end(), IsPortLine);
  if (it != lines.end()) {
    *it = directive;
  } else {
    lines.insert(lines.begin(), directive);
  }
  return Join(lines, "\n");
}

}  // namespace zentrova::cacheengine
