/*
 * Chooses what a new instance must not share with others: its identifier and its ports. Both
 * searches look at the configuration document and at the reservations of creations still running,
 * so a choice becomes visible to a parallel creation only through Add, and stays so until Drop or
 * the record. Choosing and adding take the list's lock separately; the caller has to keep other
 * creations out between the two.
 */
#include "serverctl/creation.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "platform/files.h"
#include "ports/ports.h"

namespace zentrova::serverctl {

std::string CreationInput::Text(std::string_view key) const {
  const auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

namespace fs = std::filesystem;

bool CreationReservations::HasId(std::string_view id) const {
  MutexLock lock(mu_);
  return std::any_of(list_.begin(), list_.end(), [&](const Reservation& r) { return r.id == id; });
}

std::vector<int64_t> CreationReservations::Ports() const {
  MutexLock lock(mu_);
  std::vector<int64_t> ports;
  for (const auto& r : list_) ports.insert(ports.end(), r.ports.begin(), r.ports.end());
  return ports;
}

void CreationReservations::Add(std::string id, std::vector<int64_t> ports) {
  MutexLock lock(mu_);
  list_.push_back({std::move(id), std::move(ports)});
}

void CreationReservations::Drop(std::string_view id) {
  MutexLock lock(mu_);
  // Takes out every entry with the id, and its ports become free to choose along with it.
  std::erase_if(list_, [&](const Reservation& r) { return r.id == id; });
}

// "8.2.27" becomes "8-2-27"; other characters inside the text stay as they are.
std::string SanitizeVersionForId(std::string_view version) {
  std::string v(TrimSpace(version));
  if (v.empty()) return "unknown";
  std::replace(v.begin(), v.end(), '.', '-');
  return v;
}

bool HasInstance(const config::InstanceList& list, const config::Config& doc, std::string_view id) {
  const auto refs = list.refs(doc);
  return std::any_of(refs.begin(), refs.end(),
                     [&](const config::InstanceRef& r) { return r.id == id; });
}

std::string NumberedId(const config::InstanceList& list, const config::Config& doc,
                       const CreationReservations& reserved, std::string_view base) {
  const std::string trimmed(TrimSpace(base));
  // With web-i1 and web-i3 taken the result is web-i2: a gap in the numbers is filled before the
  // count goes on.
  for (int n = 1;; ++n) {
    std::string id = fmt::format("{}-i{}", trimmed, n);
    if (!HasInstance(list, doc, id) && !reserved.HasId(id)) return id;
  }
}

Result<int64_t> FindNextFreePort(const config::Config& doc, const CreationReservations& reserved,
                                 int64_t first, int64_t last, std::optional<int64_t> extra) {
  // The ports instances of the document are configured on (a web server's
  // https port is not counted).
  std::set<int64_t> taken;
  for (const config::InstanceList& list : config::InstanceLists()) {
    for (const config::InstanceRef& inst : list.refs(doc)) {
      taken.insert(inst.assigned_ports.begin(), inst.assigned_ports.end());
    }
  }
  for (int64_t port : reserved.Ports()) taken.insert(port);
  if (extra) taken.insert(*extra);
  // The cap keeps the cast to int below in range; the error text then names the capped end, but
  // `first` as it was given.
  last = std::min(last, kHighestPort);
  for (int64_t port = std::max<int64_t>(first, 1); port <= last; ++port) {
    // A configured port is skipped even while its server is stopped; the system is asked only
    // about the rest.
    if (taken.contains(port)) continue;
    if (ports::WhoUsesPort(static_cast<int>(port)).pid != 0) continue;
    return port;
  }
  return Fail(ErrorKind::kConflict, fmt::format("no free port from {} to {}", first, last));
}

fs::path InstanceDir(const fs::path& root, std::string_view sub, std::string_view id) {
  return (root / "instances" / sub / id).lexically_normal();
}

Status MakeFolder(const fs::path& dir, std::string_view step) {
  if (auto made = platform::MakeDirs(dir); !made) return Fail(std::move(made.error()).Wrap(step));
  return {};
}

}  // namespace zentrova::serverctl
