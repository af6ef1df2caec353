#include "config/document_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/config_limits.h"
#include "config/schema.h"
#include "platform/fd.h"
#include "platform/files.h"

namespace zentrova::config {
namespace fs = std::filesystem;

namespace {

// A problem found in the decoded document, and where to look for its line:
// the daemon's apiPort, or the `index`th item of the
// list under `list_key` (`index` counts the items the decoder kept: null
// items are dropped).
struct Problem {
  enum class At { kApiPort, kItem };
  At at = At::kApiPort;
  std::string_view list_key;
  size_t index = 0;
  std::string text;
  // For a repeated id: the item that had it first, named in the text.
  std::optional<size_t> first_index;
};

bool IsNullNode(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return true;
  if (!n.IsScalar() || n.Tag() == "!") return false;
  const std::string& s = n.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

int LineOf(const YAML::Node& n) { return n.Mark().is_null() ? 1 : n.Mark().line + 1; }

// The value under `key` of a mapping, and the line of the key itself.
std::optional<std::pair<YAML::Node, int>> Member(const YAML::Node& map, std::string_view key) {
  if (!map.IsMap()) return std::nullopt;
  for (const auto& pair : map) {
    if (pair.first.IsScalar() && pair.first.Scalar() == key) {
      return std::pair{pair.second, LineOf(pair.first)};
    }
  }
  return std::nullopt;
}

int ItemLine(const YAML::Node& root, std::string_view list_key, size_t index) {
  auto list = Member(root, list_key);
  if (!list) return 1;
  if (!list->first.IsSequence()) return list->second;
  size_t kept = 0;
  for (const auto& item : list->first) {
    if (IsNullNode(item)) continue;
    if (kept++ == index) return LineOf(item);
  }
  return list->second;
}

// An apiPort of 0 is most often no apiPort at all, or no daemon section:
// the text says which.
void NameMissingApiPort(const YAML::Node& root, Problem& p) {
  auto daemon = Member(root, "daemon");
  if (!daemon || IsNullNode(daemon->first)) {
    p.text = fmt::format("no daemon section (daemon: apiPort: {}-65535)", kMinApiPort);
  } else if (auto port = Member(daemon->first, "apiPort"); !port || IsNullNode(port->first)) {
    p.text = fmt::format("daemon: no apiPort ({}-65535)", kMinApiPort);
  }
}

int LineOf(const YAML::Node& root, const Problem& p) {
  switch (p.at) {
    case Problem::At::kApiPort: {
      auto daemon = Member(root, "daemon");
      if (!daemon) return 1;
      auto port = Member(daemon->first, "apiPort");
      return port ? port->second : daemon->second;
    }
    case Problem::At::kItem:
      return ItemLine(root, p.list_key, p.index);
  }
  return 1;
}

bool PortInRange(int64_t port) { return port >= 1 && port <= 65535; }

// Every instance list: ids present and not repeated, ports in range.
template <InstanceRecord Instance>
void CheckInstances(std::string_view list_key, const std::vector<Instance>& list,
                    std::vector<Problem>& out) {
  const std::string_view noun = Schema<Instance>::kNoun;
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    const InstanceRef ref = Schema<Instance>::Ref(list[i]);
    auto problem = [&](std::string text) {
      out.push_back(
          {.at = Problem::At::kItem, .list_key = list_key, .index = i, .text = std::move(text)});
    };
    if (ref.id.empty()) {
      problem(fmt::format("a {} without an id", noun));
      continue;
    }
    if (auto [it, added] = seen.emplace(ref.id, i); !added) {
      problem(fmt::format("a second {} with the id {}", noun, ref.id));
      out.back().first_index = it->second;
    }
    for (int64_t port : ref.assigned_ports) {
      if (!PortInRange(port)) {
        problem(fmt::format("{} {} has no port in 1-65535 ({})", noun, ref.id, port));
      }
    }
    for (int64_t port : ref.listen_ports) {
      if (port != 0 && !PortInRange(port)) {
        problem(fmt::format("{} {} has a port outside 1-65535 ({})", noun, ref.id, port));
      }
    }
  }
}

// Each instance list of the document under its key in the file.
void CheckEveryInstanceList(const Config& doc, std::vector<Problem>& out) {
  ForEachField<Config>([&](const auto& field) {
    using Member = typename std::decay_t<decltype(field)>::Member;
    if constexpr (IsVector<Member>::value) {
      using Item = typename Member::value_type;
      if constexpr (InstanceRecord<Item>) CheckInstances(field.key, doc.*field.member, out);
    }
  });
}

// What the engines need to start a server, beyond an id and ports.
void CheckServerFields(const Config& doc, std::vector<Problem>& out) {
  for (size_t i = 0; i < doc.web_servers.size(); ++i) {
    const WebServerInstance& web = doc.web_servers[i];
    for (auto [key, value] :
         {std::pair{"configPath", &web.config_path}, std::pair{"binPath", &web.bin_path}}) {
      if (value->empty()) {
        out.push_back({.at = Problem::At::kItem,
                       .list_key = "webServers",
                       .index = i,
                       .text = fmt::format("web server {} has no {}", web.id, key)});
      }
    }
  }
  for (size_t i = 0; i < doc.databases.size(); ++i) {
    if (doc.databases[i].bin_path.empty()) {
      out.push_back({.at = Problem::At::kItem,
                     .list_key = "databases",
                     .index = i,
                     .text = fmt::format("database {} has no binPath", doc.databases[i].id)});
    }
  }
}

void CheckSites(const Config& doc, std::vector<Problem>& out) {
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < doc.sites.size(); ++i) {
    const Site& site = doc.sites[i];
    auto problem = [&](std::string text) {
      out.push_back(
          {.at = Problem::At::kItem, .list_key = "sites", .index = i, .text = std::move(text)});
    };
    if (site.id.empty()) {
      problem("a site without an id");
    } else if (auto [it, added] = seen.emplace(site.id, i); !added) {
      problem("a second site with the id " + site.id);
      out.back().first_index = it->second;
    }
    if (!site.web_server_id.empty() &&
        std::ranges::none_of(doc.web_servers, [&](const WebServerInstance& web) {
          return web.id == site.web_server_id;
        })) {
      problem(fmt::format("site {} names the web server {}, which the document does not have",
                          site.id, site.web_server_id));
    }
  }
}

std::vector<Problem> Problems(const Config& doc) {
  std::vector<Problem> out;
  if (doc.daemon.api_port < kMinApiPort || doc.daemon.api_port > 65535) {
    out.push_back({.at = Problem::At::kApiPort,
                   .text = fmt::format("daemon: apiPort {} is outside {}-65535",
                                       doc.daemon.api_port, kMinApiPort)});
  }
  CheckSites(doc, out);
  CheckEveryInstanceList(doc, out);
  CheckServerFields(doc, out);
  return out;
}

}  // namespace

Result<std::string> ReadConfigText(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return platform::ReadFile(path);  // the error as ReadFile words it
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kMaxConfigFileBytes) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("{} is {} bytes, more than the {} a configuration file may have",
                            path.string(), st.st_size, kMaxConfigFileBytes));
  }
  fd.reset();
  auto text = platform::ReadFile(path);
  // Grown since it was looked at.
  if (text && text->size() > kMaxConfigFileBytes) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("{} is {} bytes, more than the {} a configuration file may have",
                            path.string(), text->size(), kMaxConfigFileBytes));
  }
  return text;
}

Status CheckDocument(std::string_view text, const Config& doc) {
  std::vector<Problem> problems = Problems(doc);
  if (problems.empty()) return {};
  // Lines are looked for only now: a sound document is not parsed again.
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception&) {
    // The decoder parsed it already; keep the problems without their lines.
  }
  // Nothing but comments and blank lines (or nothing at all).
  if (IsNullNode(root)) return Fail(ErrorKind::kBadInput, "line 1: the document is empty");
  const Problem* first = nullptr;
  int first_line = 0;
  for (Problem& p : problems) {
    if (p.at == Problem::At::kApiPort && doc.daemon.api_port == 0) NameMissingApiPort(root, p);
    int line = LineOf(root, p);
    if (first == nullptr || line < first_line) {
      first = &p;
      first_line = line;
    }
  }
  std::string message = fmt::format("line {}: {}", first_line, first->text);
  if (first->first_index) {
    message += fmt::format(" (the first at line {})",
                           ItemLine(root, first->list_key, *first->first_index));
  }
  return Fail(ErrorKind::kBadInput, std::move(message));
}

}  // namespace zentrova::config
