#pragma once

// The update routes:
//  - GET /v1/updates/check: the running build against the feed: whether an
//    update is available, whether its verified installer is already in the
//    downloads folder, the release notes in between (at most five);
//  - POST /v1/updates/download: starts the download job of the latest
//    installer (one at a time) and answers with the job list;
//  - POST /v1/updates/install: starts the downloaded, verified installer
//    ("/UPDATE=1", "/DIR=<root>", "/NORESTART"), answers, then runs the
//    agent's clean-up and ends the agent.
// Any other method is answered 405 "method not allowed".

#include <chrono>
#include <filesystem>
#include <functional>

#include "buildinfo/buildinfo.h"
#include "httpx/frame.h"
#include "jobs/jobs.h"
#include "platform/update_installer.h"
#include "updates/download.h"

namespace zentrova::updates {

struct RouteOptions {
  // The job table of the download (required; it must outlive the mux).
  jobs::Table* table = nullptr;
  // The root folder: the feed's cache, the downloads folder, the folder the
  // installer updates.
  std::filesystem::path root;
  DownloadLimits download_limits;
  // The agent's own API, which no request of these routes reaches (the feed,
  // the download: it replaces download_limits.own_api); none when null.
  const fetch::OwnApiPort* own_api = nullptr;
  // The running build; default buildinfo::Get.
  std::function<buildinfo::Info()> build_info;
  // How long after the install route's reply the agent ends, so the reply
  // reaches the client first.
  std::chrono::milliseconds exit_delay{150};
  // Runs the agent's clean-up (the entry passes its own).
  std::function<void()> clean_up;
  // Ends the process once the clean-up is done (the entry passes the agent's
  // exit).
  std::function<void(int code)> exit_process;
  // How the installer is started; default by platform::UpdateInstallerLaunchFor
  // of the root folder.
  std::function<platform::InstallerLaunch(const std::filesystem::path& root)> launch_for;
};

void Register(httpx::Mux& mux, RouteOptions options = {});

}  // namespace zentrova::updates
