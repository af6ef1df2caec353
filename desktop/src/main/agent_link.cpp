/*
 * Finds the agent's port, asks over loopback whether it answers, and starts, stops or restarts it
 * by what it learns. The port is read anew from the configuration file on each AgentPort call, so
 * nothing is cached between calls. LoopbackRequest and ProbeAgent first look in the kernel's
 * socket tables for a foreign listener and send nothing when there is one. ProbeAgent condenses
 * the answers into one AgentStatus, which the start path polls while it also watches the child
 * process. Stopping goes by whether the port still accepts connections, not by the reply.
 */
#include "main/agent_link.h"

#include <pwd.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "main/launch.h"

namespace zentrova::desktop {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Held from the start of an agent until it answers or the wait ends.
std::mutex g_start_mutex;

// ToJson inserts the accepted text unescaped, so an HTML error page or plain words must be turned
// away here. Surrounding whitespace is tolerated: an object followed by a newline passes.
bool LooksLikeJson(const std::string& text) {
  // The details are passed on as text; only their outer form is checked.
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  // For blank text both searches give npos, so this has to come before the indexing below.
  if (b == std::string::npos) return false;
  return (text[b] == '{' && text[e] == '}') || (text[b] == '[' && text[e] == ']');
}

// Returns the literal with its quotes. Bytes from 0x80 up pass through unchanged, so UTF-8 text
// stays as it is.
std::string JsonString(std::string_view s) {
  std::string out = "\"";
  // Unsigned matters: as a signed char, a UTF-8 byte would be negative, fall below 0x20 and be
  // escaped as a control character.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<fs::path> ExecutableDir() {
  std::error_code ec;
  // The kernel's link names the running binary whatever the working directory or argv[0]. With
  // `ec` passed, a failed read gives none instead of throwing.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

// From /opt/z/bin the walk tries /opt/z/bin, /opt/z, /opt and /, then stops early because the
// parent of / is / itself.
std::optional<fs::path> FindRootFrom(const fs::path& exe_dir) {
  fs::path dir = exe_dir;
  for (int i = 0; i < 5; ++i) {
    std::error_code ec;
    // symlink_status does not follow the last link, so an entry that is a dangling link still
    // marks the root.
    if (fs::exists(fs::symlink_status(dir / kConfigFileName, ec))) return dir;
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return std::nullopt;
}

std::optional<fs::path> FindRoot() {
  // An empty variable counts as unset. One that is set but names a folder without the file gives
  // none; the search from the program's folder is not tried as a fallback.
  if (const char* env = std::getenv("ZENTROVA_DESKTOP_ROOT"); env && *env) {
    std::error_code ec;
    if (fs::exists(fs::path(env) / kConfigFileName, ec)) return fs::path(env);
    return std::nullopt;
  }
  auto exe_dir = ExecutableDir();
  if (!exe_dir) return std::nullopt;
  return FindRootFrom(*exe_dir);
}

std::optional<int> ParseApiPort(const std::string& yaml_text) {
  try {
    // LoadAll rather than Load, so that a second document is noticed; empty text yields no
    // document and is refused by the same size check.
    auto docs = YAML::LoadAll(yaml_text);
    if (docs.size() != 1 || !docs[0].IsMap()) return std::nullopt;
    YAML::Node daemon = docs[0]["daemon"];
    if (!daemon || !daemon.IsMap()) return std::nullopt;
    YAML::Node port = daemon["apiPort"];
    if (!port || !port.IsScalar() || port.Tag() == "!") return std::nullopt;  // "!" = quoted
    const std::string& text = port.Scalar();
    // Digits only and at most five of them, so std::stoi cannot throw; its exceptions are not YAML
    // ones and would escape the handler below. 99999 gets through here and is refused by the range
    // check.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    int value = std::stoi(text);
    // The agent's own limits: it never listens below 1024.
    if (value < 1024 || value > 65535) return std::nullopt;
    return value;
  } catch (const YAML::Exception&) {
    return std::nullopt;  // bad YAML or a key given twice
  }
}

// A missing root, an unreadable file and a refused value all end in the default port, so callers
// always get a usable number.
int AgentPort() {
  auto root = FindRoot();
  if (!root) return kDefaultApiPort;
  std::ifstream in(*root / kConfigFileName, std::ios::binary);
  if (!in) return kDefaultApiPort;
  std::ostringstream text;
  text << in.rdbuf();
  return ParseApiPort(text.str()).value_or(kDefaultApiPort);
}

std::string AgentAddress() { return "127.0.0.1:" + std::to_string(AgentPort()); }

// `via` and `held_by` are escaped here, while `details_json` goes in as it is and must already be
// JSON. A default status gives {"running":false,"via":"none","details":null}.
std::string AgentStatus::ToJson() const {
  return std::string("{\"running\":") + (running ? "true" : "false") +
         ",\"via\":" + JsonString(via) +
         ",\"details\":" + (details_json.empty() ? "null" : details_json) +
         (held_by.empty() ? "" : ",\"heldBy\":" + JsonString(held_by)) + "}";
}

// For port 39055 a matching local_address is 0100007F:988F: the bytes 7F 00 00 01 read as a
// little-endian word, then 39055 in hex. Accounts come back in the order first seen.
std::vector<unsigned> ParseLoopbackListenerAccounts(const std::string& table, int port) {
  // Columns: sl local_address rem_address st tx_queue:rx_queue tr:tm->when
  // retrnsmt uid ...; addresses as the kernel prints them: each 32-bit word
  // in memory order, read as a hex number, then ":" and the port in hex.
  static const std::vector<std::string> kReached = {
      "0100007F",
      "00000000",                          // 127.0.0.1, 0.0.0.0
      "00000000000000000000000000000000",  // ::
      "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
      "0000000000000000FFFF000000000000",  // ::ffff:0.0.0.0
  };
  std::vector<unsigned> accounts;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid;
    // The uid is the eighth field because the pairs joined by a colon, such as tx_queue:rx_queue,
    // each read as one.
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    const size_t colon = local.find(':');
    // 0A is the kernel's code for a listening socket; established connections on the same port
    // have other codes and are passed over.
    if (state != "0A" || colon == std::string::npos) continue;
    char* end = nullptr;
    const unsigned long local_port = std::strtoul(local.c_str() + colon + 1, &end, 16);
    if (*end != '\0' || local_port != static_cast<unsigned long>(port)) continue;
    std::string address = local.substr(0, colon);
    std::transform(address.begin(), address.end(), address.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (std::find(kReached.begin(), kReached.end(), address) == kReached.end()) continue;
    const unsigned long id = std::strtoul(uid.c_str(), &end, 10);
    if (*end != '\0') continue;
    if (std::find(accounts.begin(), accounts.end(), id) == accounts.end()) {
      accounts.push_back(static_cast<unsigned>(id));
    }
  }
  return accounts;
}

// A table that cannot be opened is skipped, so none means that no foreign listener was seen, not
// that the port is free. The first foreign account found supplies the text.
std::optional<std::string> HeldByOther(int port) {
  const unsigned own = ::geteuid();
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    for (unsigned uid : ParseLoopbackListenerAccounts(text.str(), port)) {
      if (uid == 0 || uid == own) continue;
      std::string name = std::to_string(uid);
      // An account without a passwd entry is shown by its number.
      if (const passwd* entry = ::getpwuid(uid); entry != nullptr) name = entry->pw_name;
      return "Port " + std::to_string(port) + " is held by the account " + name +
             ", not by Zentrova's agent";
    }
  }
  return std::nullopt;
}

Result<HttpReply> LoopbackRequest(int port, const std::string& method, const std::string& target,
                                  const std::string& body,
                                  std::chrono::milliseconds connect_timeout,
                                  std::chrono::milliseconds total) {
  if (port <= 0 || port > 65535) return Fail("invalid port " + std::to_string(port));
  if (auto other = HeldByOther(port)) return Fail(*other);
  // A reply larger than this is not one of the agent's.
  constexpr qint64 kMaxReply = 32 << 20;
  QNetworkAccessManager manager;
  manager.setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request(
      QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QString::fromStdString(target))));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setRawHeader("User-Agent", "Zentrova-desktop");
  request.setRawHeader("Accept", "*/*");
  request.setRawHeader("Connection", "close");
  const QByteArray payload = QByteArray::fromStdString(body);
  // A POST gets the type even with an empty body, as the exit request has.
  if (method == "POST" || !body.empty()) {
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  }
  // The reply belongs to `manager` and is deleted with it on return, after the loop and timers,
  // which are declared later and so destroyed first.
  QNetworkReply* reply =
      method == "GET" && body.empty()
          ? manager.get(request)
          : manager.sendCustomRequest(request, QByteArray::fromStdString(method), payload);

  // The request goes out only once connected: until then, the connect bound holds.
  std::string failure;
  // Once this is set, the connect timer's expiry does nothing and only `total` still bounds the
  // exchange.
  bool sent = false;
  QEventLoop loop;
  QTimer connect_timer, total_timer;
  connect_timer.setSingleShot(true);
  total_timer.setSingleShot(true);
  // Each connection ends with `loop`, before what it refers to.
  QObject::connect(reply, &QNetworkReply::requestSent, &loop, [&] { sent = true; });
  QObject::connect(&connect_timer, &QTimer::timeout, &loop, [&] {
    if (sent || reply->isFinished()) return;
    failure = "connect timed out";
    reply->abort();
  });
  QObject::connect(&total_timer, &QTimer::timeout, &loop, [&] {
    if (reply->isFinished()) return;
    failure = "timed out";
    reply->abort();
  });
  // Nothing is read before the end, so bytesAvailable is the whole body so far: 33554432 bytes are
  // still accepted, one more aborts.
  QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
    if (reply->bytesAvailable() <= kMaxReply) return;
    failure = "reply too large";
    reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  connect_timer.start(std::min(connect_timeout, total));
  total_timer.start(total);
  // A reply that has already finished will not signal again, and both timer handlers return early
  // for it, so entering the loop then would never end.
  if (!reply->isFinished()) loop.exec();

  // After an abort the reply itself reports only a cancelled operation, so the reason noted by the
  // handler is looked at first.
  if (!failure.empty()) return Fail(failure);
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // A 404 sets error 203 but has a status, so it is returned as a reply; a refused connection sets
  // error 1 and fails.
  const QNetworkReply::NetworkError error = reply->error();
  // Errors below 100 are the connection's, ProtocolFailure a reply that does
  // not parse; the rest stand for an HTTP status, which is a reply like any.
  if ((error > QNetworkReply::NoError && error < 100) || error == QNetworkReply::ProtocolFailure ||
      !status.isValid()) {
    return Fail(reply->errorString().toStdString());
  }
  return HttpReply{.status = status.toInt(), .body = reply->readAll().toStdString()};
}

bool TcpConnects(int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return false;
  QTcpSocket socket;
  socket.setProxy(QNetworkProxy::NoProxy);
  socket.connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port));
  const bool connected = socket.waitForConnected(static_cast<int>(timeout.count()));
  socket.abort();
  return connected;
}

AgentStatus ProbeAgent() {
  const int port = AgentPort();
  if (auto other = HeldByOther(port)) return AgentStatus{.held_by = *other};
  auto health = LoopbackRequest(port, "GET", "/v1/health", "", 200ms, 400ms);
  if (health && health->status >= 200 && health->status <= 299) {
    AgentStatus s{.running = true, .via = "http", .details_json = {}};
    // The health answer alone decides `running`; if this second request fails or its body is
    // refused, only the details stay empty.
    auto status = LoopbackRequest(port, "GET", "/v1/status", "", 200ms, 400ms);
    if (status && status->status < 400 && LooksLikeJson(status->body)) {
      s.details_json = status->body;
      while (!s.details_json.empty() &&
             std::isspace(static_cast<unsigned char>(s.details_json.back()))) {
        s.details_json.pop_back();
      }
    }
    return s;
  }
  // An agent that accepts connections but does not answer health in time still counts as running,
  // which keeps EnsureAgentRunning from starting another beside it.
  if (TcpConnects(AgentPort(), 150ms))
    return AgentStatus{.running = true, .via = "tcp", .details_json = {}};
  return AgentStatus{};
}

AgentStatus WaitForAgent(std::chrono::milliseconds wait) {
  // The deadline is checked only between probes, so the call can outlast `wait` by the time of a
  // probe or two; a zero `wait` still probes once.
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    AgentStatus s = ProbeAgent();
    if (s.running) return s;
    std::this_thread::sleep_for(150ms);
  }
  return ProbeAgent();
}

Status EnsureAgentRunning() {
  auto root = FindRoot();
  if (!root) return Fail("Could not locate Zentrova root / agent exe");
  const fs::path exe = *root / "agent" / kAgentProgram;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(exe, ec))) return Fail("Agent not found at " + exe.string());
  // Probed without the lock first, so callers do not queue up when the agent is already there.
  if (AgentStatus s = ProbeAgent(); s.running) {
    return {};
  } else if (!s.held_by.empty()) {
    return Fail(s.held_by);  // an agent started now could not listen
  }
  // Whoever holds the lock is starting the agent and waiting for it; the
  // next holder probes again and finds it up instead of starting another.
  std::lock_guard lock(g_start_mutex);
  // Only `running` is looked at; a port taken by another account since the first probe is reported
  // by StartAgentProgram's own loop.
  if (ProbeAgent().running) return {};
  return StartAgentProgram(exe, kAgentStartWait);
}

Status StartAgentProgram(const fs::path& exe, std::chrono::milliseconds wait) {
  auto started = WatchedProgram::Start(exe, exe.parent_path(), {});
  if (!started) return Fail("Failed to start agent: " + started.error());
  WatchedProgram& agent = *started;
  // What it wrote last says why it ended or hangs: the agent logs every
  // line to standard error, also those from before its log file is open
  // (an unusable Zentrova.yaml, another agent on the root).
  const auto last_output = [&agent] {
    std::string text;
    for (const std::string& line : agent.LastLines(kAgentLinesShown)) text += "\n" + line;
    return text.empty() ? text : ". Its last output:" + text;
  };
  const auto deadline = Clock::now() + wait;
  for (;;) {
    // The probe comes before the checks for an ended program and a passed deadline, so an agent
    // that answers on the last round is a success.
    const AgentStatus s = ProbeAgent();
    if (s.running) return {};
    if (!s.held_by.empty()) return Fail(s.held_by);
    if (auto ended = agent.Ended()) {
      // The agent ends when its port is taken; who took it is the reason.
      if (auto other = HeldByOther(AgentPort())) return Fail(*other);
      return Fail("Failed to start agent: it ended with " + *ended + last_output());
    }
    if (Clock::now() >= deadline) {
      // Whole seconds, rounded down: 15000 ms is shown as 15, 1500 ms as 1.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
      return Fail("Failed to start agent: no answer at " + AgentAddress() + " within " +
                  std::to_string(seconds) + " s" + last_output());
    }
    std::this_thread::sleep_for(150ms);
  }
}

Status StopAgent() {
  // Read once, so the checks below watch the port that was asked to close even if the
  // configuration changes meanwhile.
  const int port = AgentPort();
  // The reply and any failure are ignored; the port check below decides.
  (void)LoopbackRequest(port, "POST", "/v1/agent/exit", "", 5s, 10s);
  // The pauses alone add up to 9 s; with each check using its full 500 ms the loop takes at most
  // about 39 s.
  for (int i = 0; i < 60; ++i) {
    // Any failed connection counts as stopped, so stopping an agent that was not running succeeds
    // at once.
    if (!TcpConnects(port, 500ms)) return {};
    std::this_thread::sleep_for(150ms);
  }
  return Fail("Agent did not stop within timeout");
}

Status StartAgent() { return EnsureAgentRunning(); }

Status RestartAgent() {
  // Starting after a failed stop would find the old agent still answering and report success
  // without any restart.
  if (auto stopped = StopAgent(); !stopped) return stopped;
  return StartAgent();
}

}  // namespace zentrova::desktop
