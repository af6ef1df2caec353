// Time from starting the agent to its first /v1/health answer.
//
//   agent_startup_bench <agent program> <api port> [runs]
//
// The agent must find a configuration with that apiPort. Prints the median
// and worst of the runs in milliseconds.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <agent program> <api port> [runs]\n", argv[0]);
    return 2;
  }
  std::string program = argv[1];
  int port = std::atoi(argv[2]);
  int runs = argc > 3 ? std::atoi(argv[3]) : 20;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    // Taken before the fork, so creating the process and loading the program count towards the
    // result.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      std::filesystem::current_path(std::filesystem::path(program).parent_path());
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(program.c_str(), program.c_str(), nullptr);
      // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
      // the stdio buffers copied from the parent.
      _exit(127);
    }
    bool ok = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      // Until the agent listens, the request fails with status 0 and the loop tries again after a
      // short pause.
      auto res = zentrova::testing::Http(port, "GET", "/v1/health");
      if (res.status == 200) {
        ok = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Read before the signal, so the agent's shutdown is not part of the time.
    auto elapsed = std::chrono::steady_clock::now() - start;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (!ok) {
      std::fprintf(stderr, "agent did not answer within 10s\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    // The next run uses the same port, so the old listener should be gone before its clock starts.
    zentrova::testing::WaitForPortClosed(port, std::chrono::seconds(5));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("start to first health answer: median %.1f ms, worst %.1f ms (%d runs)\n",
              ms[ms.size() / 2], ms.back(), runs);
  return 0;
}
