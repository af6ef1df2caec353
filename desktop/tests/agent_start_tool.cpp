// The desktop program's start of the agent, alone, for the unit tests to run
// under an account of their choosing:
//   agent_start_tool start [ms]
//                            EnsureAgentRunning for $ZENTROVA_DESKTOP_ROOT
//                            (with a wait of `ms`: StartAgentProgram of its
//                            agent); prints the error ("" when the agent
//                            answers), exits 0 on success, else 1;
//   agent_start_tool serve   a stand-in agent: answers every request on
//                            127.0.0.1:<AgentPort()> with 200 until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "main/agent_link.h"

namespace {

int Serve() {
  ::signal(SIGPIPE, SIG_IGN);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<uint16_t>(zentrova::desktop::AgentPort()));
  if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(s, 16) != 0) {
    std::cerr << "serve: " << std::strerror(errno) << "\n";
    return 1;
  }
  for (;;) {
    const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The request head, read until its blank line (bounded).
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      const ssize_t n = ::read(c, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    static const char kReply[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}";
    (void)!::write(c, kReply, sizeof kReply - 1);
    ::close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve();
  if (mode != "start") {
    std::cerr << "usage: agent_start_tool start|serve\n";
    return 2;
  }
  QCoreApplication app(argc, argv);
  using namespace zentrova::desktop;
  const auto root = FindRoot();
  const auto started = argc > 2 && root
                           ? StartAgentProgram(*root / "agent" / kAgentProgram,
                                               std::chrono::milliseconds(std::atoi(argv[2])))
                           : EnsureAgentRunning();
  std::cout << (started ? std::string() : started.error()) << std::flush;
  return started ? 0 : 1;
}
