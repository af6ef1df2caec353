// Stands in for the agent in the test that kills it: creates the job object
// (unless told "no-job"), starts a server whose shell leaves a background
// sleep in the server's process group, writes "<server pid> <background
// pid>\n" to <folder>/pids and waits to be killed.
//
//   job_test_agent <folder> [no-job]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "proc/job_object.h"
#include "procwatch/procwatch.h"
#include "testing/test_support.h"

namespace fs = std::filesystem;
using namespace zentrova;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: job_test_agent <folder> [no-job]\n");
    return 2;
  }
  fs::path dir = argv[1];
  bool with_job = !(argc > 2 && std::string(argv[2]) == "no-job");
  if (with_job) {
    if (auto status = proc::InitJobObject(); !status) {
      std::fprintf(stderr, "%s\n", status.error().message().c_str());
      return 1;
    }
  }
  fs::path background_file = dir / "background.pid";
  auto started = procwatch::StartDetached(
      "/bin/sh", {"-c", "sleep 300 & echo $! > \"$0\"; exec sleep 300", background_file.string()},
      {}, std::nullopt, procwatch::Console::kNoWindow);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  std::string background = testing::WaitForFirstLine(background_file, std::chrono::seconds(10));
  if (background.empty()) return 1;
  {
    std::ofstream out(dir / "pids.tmp");
    out << started->pid << " " << background << "\n";
  }
  fs::rename(dir / "pids.tmp", dir / "pids");
  for (;;) pause();
}
