/*
 * Answers the three update routes. Register puts one shared Routes object behind the handlers, so
 * they work with the same options, downloader and started flag. The check reads the feed, compares
 * it with the running build and adds what the downloads folder and the changelog tell. The
 * download hands the work to the Downloader and answers from the job table. The install reads the
 * feed again, holds the file on disk against its digest, starts it and leaves the end of the
 * process to a delayed thread.
 */
#include "updates/routes.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <memory>
#include <thread>
#include <tuple>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "httpx/reply.h"
#include "platform/process_table.h"
#include "updates/feed.h"
#include "updates/semver.h"

namespace zentrova::updates {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// The installer's command line after its program: each one argument, so a
// root folder with blanks needs no quotes.
std::vector<std::string> InstallerArgs(const fs::path& install_dir) {
  return {"/UPDATE=1", "/DIR=" + install_dir.string(), "/NORESTART"};
}

// The root folder, cleaned lexically, without a trailing separator.
fs::path InstallDir(const fs::path& root) {
  // Normalizing keeps a trailing separator, which leaves the path without a file name; parent_path
  // then drops it, so "/opt/app/" becomes "/opt/app". A bare "/" has no relative part and is kept
  // as it is.
  fs::path dir = root.lexically_normal();
  if (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
  return dir;
}

const char* LaunchName(platform::InstallerLaunch launch) {
  return launch == platform::InstallerLaunch::kDirect ? "direct" : "elevated";
}

// One diagnostic line about the agent around the installer's start: who
// starts it and under which parent.
void LogLaunchContext(std::string_view stage, platform::InstallerLaunch launch) {
  const int pid = platform::CurrentProcessID();
  int ppid = 0;
  std::string parent;
  if (auto self = platform::ReadProcess(pid)) {
    ppid = self->ppid;
    parent = platform::ProcessImageName(ppid);
  }
  log::Printf("[{}] pid={} parentPID={} parent={} launch={}", stage, pid, ppid, parent,
              LaunchName(launch));
}

// The check's reply, with the content type the pages expect of it.
void WriteCheckReply(httpx::Response& w, const bj::object& value) {
  auto body = json::Encode(value);
  if (!body) {
    httpx::Error(w, 500, "failed to encode JSON");
    return;
  }
  w.status = 200;
  w.headers.Set("Content-Type", "application/json; charset=utf-8");
  w.body = std::move(*body);
}

bj::object JobsReply(jobs::Table& table) {
  bj::array list;
  for (const auto& job : table.List()) list.emplace_back(jobs::ToJson(job));
  bj::object o;
  o["ok"] = true;
  o["jobs"] = std::move(list);
  return o;
}

// The install body: the version to start, when the caller names one. A body
// that does not decode so names none.
struct InstallReq {
  std::string version;
  static constexpr auto Members() {
    return std::tuple{json::Member{"version", &InstallReq::version}};
  }
};

struct Routes {
  RouteOptions options;
  std::shared_ptr<Downloader> downloader;
  // Set by the install that goes ahead and cleared only when its installer fails to start. Atomic,
  // since it has to settle between requests served at the same time.
  std::atomic<bool> installer_started{false};

  jobs::Table& table() const { return *options.table; }

  void Check(const httpx::Request&, httpx::Response& w) const {
    w.headers.Set("Content-Type", "application/json; charset=utf-8");
    const buildinfo::Info info = options.build_info ? options.build_info() : buildinfo::Get();
    auto feed = ReadLatest(LatestClient(options.root, options.own_api));
    if (!feed) {
      httpx::Error(w, 500, feed.error().message());
      return;
    }
    const LatestRelease& latest = feed->doc.latest;
    // The trimmed copy only decides whether the feed names a version at all; a blank one gives a
    // reply without "downloaded" and "rangeChanges".
    const std::string latest_version(TrimSpace(latest.version));

    bj::object reply;
    bj::object current;
    current["buildDate"] = info.build_date;
    current["commit"] = info.commit;
    current["version"] = info.version;
    reply["current"] = std::move(current);
    reply["latest"] = ToJson(feed->doc);
    // A negative result means the running version is the older one: 1.8.2 against 1.9.0 offers an
    // update, 1.8.2 against 1.8.2 does not.
    reply["updateAvailable"] = CompareSemver(info.version, latest.version) < 0;
    reply["fromCache"] = feed->from_cache;
    if (!latest_version.empty()) {
      // Reported only when its digest is the feed's: an unverified file is
      // never offered for starting.
      if (auto ref = InstallerOf(latest)) {
        if (auto found = FindVerifiedInstaller(DownloadsDir(options.root), *ref)) {
          bj::object d;
          d["version"] = latest.version;
          d["localPath"] = found->path.string();
          d["sizeBytes"] = found->size;
          reply["downloaded"] = std::move(d);
        }
      }
      auto range = ReadChangelogRange(ChangelogClient(options.root, options.own_api), info.version,
                                      latest.version);
      // Failing to read the notes does not fail the check: the reply then has no "rangeChanges" at
      // all, whereas a range that was read but matched nothing gives an empty array.
      if (!range) {
        log::Printf("updates: failed to fetch changelog range: {}", range.error().message());
      } else {
        bj::array entries;
        for (const auto& e : range->entries) entries.emplace_back(ToJson(e));
        reply["rangeChanges"] = std::move(entries);
        if (range->truncated) reply["rangeTruncated"] = true;
      }
    }
    reply["changelogUrl"] = ChangelogPageURL();
    WriteCheckReply(w, reply);
  }

  void Download(const httpx::Request&, httpx::Response& w) {
    w.headers.Set("Content-Type", "application/json");
    try {
      // Only a failure to start is answered here. How the download itself ends is told by its job,
      // so a 200 does not mean the installer has arrived.
      downloader->Start();
    } catch (const std::system_error& e) {
      httpx::Error(w, 500, std::string("failed to start download: ") + e.what());
      return;
    }
    httpx::Json(w, 200, JobsReply(table()));
  }

  void Install(const httpx::Request& r, httpx::Response& w) {
    w.headers.Set("Content-Type", "application/json");
    std::string asked;
    if (auto req = json::DecodeBody<InstallReq>(r.body)) {
      asked = std::string(TrimSpace(req->version));
    }
    // The feed is read even when the body names the version: its digest is
    // what the file must match before it is started.
    auto feed = ReadLatest(LatestClient(options.root, options.own_api));
    if (!feed) {
      httpx::Error(w, 400, feed.error().message());
      return;
    }
    auto ref = InstallerOf(feed->doc.latest);
    if (!ref) {
      httpx::Error(w, 400, ref.error().message());
      return;
    }
    const std::string version = asked.empty() ? ref->version : asked;
    auto found = FindDownloadedInstaller(DownloadsDir(options.root), version);
    if (!found) {
      httpx::Error(w, 400, "installer not downloaded");
      return;
    }
    // The feed has a digest for its own version only, so a file of version 1.8.9 cannot be judged
    // while the feed names 1.9.0, whatever its bytes.
    if (version != ref->version) {
      httpx::Error(w, 400,
                   fmt::format("installer {} cannot be verified: the update feed names {}", version,
                               ref->version));
      return;
    }
    auto matches = MatchesDigest(found->path, ref->sha256);
    // A digest that could not be computed counts as a mismatch; both get the same reply.
    if (!matches || !*matches) {
      httpx::Error(w, 400, "installer does not match the update feed's SHA-256 digest");
      return;
    }

    const fs::path install_dir = InstallDir(options.root);
    const platform::InstallerLaunch launch = options.launch_for
                                                 ? options.launch_for(install_dir)
                                                 : platform::UpdateInstallerLaunchFor(install_dir);
    // The exchange sets the flag and reads its old value in one step, so of two simultaneous
    // requests just one goes on. It comes after the checks, so a refused request does not use up
    // the single start.
    if (installer_started.exchange(true)) {
      httpx::Error(w, 409, "an update installer has already been started");
      return;
    }
    LogLaunchContext("before-startInstaller", launch);
    if (auto s = platform::StartUpdateInstaller(found->path, InstallerArgs(install_dir), launch);
        !s) {
      // Nothing was started, so a later request may try again. After a successful start the flag
      // stays set and further requests get 409.
      installer_started = false;
      httpx::Error(w, 500, s.error().message());
      return;
    }
    LogLaunchContext("after-startInstaller", launch);
    httpx::Json(
        w, 200,
        bj::object{{"ok", true}, {"message", "Installer started. Zentrova will now close."}});

    // Detached, as the exit route's delayed exit: it ends the process, so
    // nothing could join it. What it uses is copied into it.
    std::thread([delay = options.exit_delay, clean_up = options.clean_up,
                 exit_process = options.exit_process] {
      // The delay runs from here, not from the moment the reply has been sent, so it has to cover
      // the sending too.
      std::this_thread::sleep_for(delay);
      // The clean-up has to be finished before the process ends. Either hook may be unset; without
      // exit_process the agent runs on.
      if (clean_up) clean_up();
      if (exit_process) exit_process(0);
    }).detach();
  }
};

}  // namespace

void Register(httpx::Mux& mux, RouteOptions options) {
  using httpx::Method;
  using httpx::WrongMethod;
  auto routes = std::make_shared<Routes>();
  routes->options = std::move(options);
  // Has to precede the Downloader, which is given these limits; it overwrites the caller's value
  // even when options.own_api is null.
  routes->options.download_limits.own_api = routes->options.own_api;
  // table() dereferences options.table, so a null table already breaks here, before a request
  // arrives.
  routes->downloader = std::make_shared<Downloader>(routes->table(), routes->options.root,
                                                    routes->options.download_limits);

  mux.Handle({"/v1/updates/check", Method::kGet, WrongMethod::kNotAllowed},
             [routes](const httpx::Request& r, httpx::Response& w) { routes->Check(r, w); });
  mux.Handle({"/v1/updates/download", Method::kPost, WrongMethod::kNotAllowed},
             [routes](const httpx::Request& r, httpx::Response& w) { routes->Download(r, w); });
  mux.Handle({"/v1/updates/install", Method::kPost, WrongMethod::kNotAllowed},
             [routes](const httpx::Request& r, httpx::Response& w) { routes->Install(r, w); });
}

}  // namespace zentrova::updates
