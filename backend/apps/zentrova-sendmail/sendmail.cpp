/*
 * Carries one message from PHP's mail() to a local SMTP catcher and turns each failure into a
 * logged line and an exit status. Main runs the stages in order: ParseArguments, PrepareMessage,
 * Connect, ForeignCatcher, Deliver; the first that fails goes to Report and ends the run. The
 * order counts: the message is parsed before a socket exists, and the account behind the port is
 * checked after connecting but before the first byte is sent. Within Deliver, one Smtp object
 * keeps the bytes received but not yet consumed, on which both the reading of replies and the
 * out-of-step check depend.
 */
#include "zentrova-sendmail/sendmail.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <iostream>

#include "base/gcc12_string_copies.h"
#include "base/strings.h"
#include "platform/fd.h"
#include "platform/peer_account.h"

namespace zentrova::sendmail {
namespace {
using namespace std::chrono_literals;

// Set on the socket for receiving and for sending, so it bounds each blocking call and not the
// whole exchange: every recv starts a new wait of up to 30 s.
constexpr std::chrono::milliseconds kTimeout = 30s;
constexpr size_t kMaxAddress = 320;

bool IsFlagWithoutValue(std::string_view a) {
  // sendmail's flags that ask nothing of a delivery to one local catcher.
  return a == "-t" || a == "-i" || a == "-oi" || a == "-odi" || a == "-odb" || a == "-oem" ||
         a == "-oee" || a == "-v" || a == "-U" || a == "-Am" || a == "-Ac";
}

Result<int> ParsePort(std::string_view text) {
  int port = 0;
  // from_chars skips no blanks and takes no '+', so " 25" fails at once. "25x" yields 25 but stops
  // before the end of the text, which the test of `end` catches, and a number too big for an int
  // comes back in `ec`.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return Fail(ErrorKind::kBadInput,
                "--port takes a port from 1 to 65535, not \"" + std::string(text) + "\"");
  }
  return port;
}

// Splits a header's value into addresses (see PrepareMessage).
Status AddAddresses(std::string_view value, std::vector<std::string>& out) {
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false;
  // Depth of open '<': separators count only at 0, so a comma inside angle brackets does not
  // split.
  int angle = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      cur += c;
      // A backslash takes the next character with it, so \" inside a quoted name does not end the
      // quotes and a comma after it still belongs to the name.
      if (c == '\\' && i + 1 < value.size()) {
        cur += value[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '<') ++angle;
    // A stray '>' must not take the depth below 0: the tests for angle == 0 would then fail and
    // the rest of the list would no longer be split.
    if (c == '>' && angle > 0) --angle;
    if ((c == ',' || c == ';') && angle == 0) {
      // The quotes and brackets stay in the part, since the second loop looks for the '<' there.
      parts.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    // A group's display name: "team: a@b, c@d;".
    if (c == ':' && angle == 0 && cur.find('@') == std::string::npos) {
      // Drops what was collected and the colon too. "team: cat@x, ann@x;" loses "team" here, then
      // gives " cat@x", " ann@x" and an empty last part. Text that already holds an '@' is no
      // group name and is kept.
      cur.clear();
      continue;
    }
    cur += c;
  }
  parts.push_back(std::move(cur));
  for (std::string& part : parts) {
    std::string_view p = TrimSpace(part);
    // Empty parts are normal: a trailing comma, or the ';' that closes a group, leaves one behind.
    if (p.empty()) continue;
    std::string_view address = p;
    // The last '<' counts, so one inside a quoted display name does no harm: "a<b" <c@d> gives
    // c@d.
    if (const size_t open = p.rfind('<'); open != std::string_view::npos) {
      const size_t close = p.find('>', open);
      if (close == std::string_view::npos) {
        return Fail(ErrorKind::kBadInput, "unclosed '<' in address \"" + std::string(p) + "\"");
      }
      address = TrimSpace(p.substr(open + 1, close - open - 1));
    }
    if (address.empty()) continue;
    if (address.size() > kMaxAddress) {
      return Fail(ErrorKind::kBadInput, "an address longer than 320 bytes");
    }
    for (char c : address) {
      // The address is later put between '<' and '>' on an SMTP command line, where a CR or LF
      // would start a new command. The cast keeps bytes from 0x80 up, negative where char is
      // signed, from being taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '<' || c == '>') {
        return Fail(ErrorKind::kBadInput, "address \"" + std::string(p) + "\" is not one address");
      }
    }
    std::string a(address);
    // The comparison is exact, case included, and the first occurrence keeps its place, so an
    // address in both To and Cc gets one RCPT TO.
    if (std::ranges::find(out, a) == out.end()) out.push_back(std::move(a));
  }
  return {};
}

// One line of DATA, dot-stuffed: every line that starts with '.', in the
// header as in the body (PHP's additional headers are the script's text), so
// that no line of the message ends it early and what follows is never read
// as SMTP commands. A bare CR, which some servers take for a line end, goes
// as a blank.
void AddStuffedLine(std::string_view line, std::string& data) {
  if (line.starts_with('.')) data += '.';
  // Marks where this line starts in `data`, so that the replacement below leaves the CRLF ends of
  // the earlier lines alone.
  const size_t at = data.size();
  data += line;
  std::replace(data.begin() + static_cast<std::ptrdiff_t>(at), data.end(), '\r', ' ');
  data += "\r\n";
}

std::string LowerName(std::string_view line) {
  const size_t colon = line.find(':');
  // Without a colon the name is empty and matches no field; blanks before the colon are trimmed,
  // so "BCC : x" still gives "bcc".
  std::string name(TrimSpace(line.substr(0, colon == std::string_view::npos ? 0 : colon)));
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

// The exchange's socket, read line by line.
class Smtp {
 public:
  // Only borrows the descriptor: the caller keeps it open during the exchange and closes it.
  explicit Smtp(int fd) : fd_(fd) {}

  Status Send(std::string_view text) {
    while (!text.empty()) {
      // MSG_NOSIGNAL turns a closed connection into an EPIPE error. Without it SIGPIPE would by
      // default end the process before Report could write anything. send may also take only part
      // of the text, hence the loop.
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("send", errno));
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // One reply (its lines up to the one whose code is followed by a space):
  // the code and the reply's text.
  Result<std::pair<int, std::string>> Reply() {
    std::string all;
    for (;;) {
      auto line = Line();
      if (!line) return Fail(std::move(line.error()));
      if (line->size() < 3) return Fail(ErrorKind::kInternal, "a short reply: " + *line);
      if (!all.empty()) all += " / ";
      all += *line;
      // "250-a" followed by "250 b" gives the code 250 and the text "250-a / 250 b". A line of the
      // three digits alone also ends the reply.
      if (line->size() == 3 || (*line)[3] == ' ') {
        int code = 0;
        // The result of from_chars is not looked at: text without leading digits leaves 0 and
        // "25x" gives 25, and the range test refuses both.
        std::from_chars(line->data(), line->data() + 3, code);
        if (code < 200 || code > 599) return Fail(ErrorKind::kInternal, "not SMTP: " + *line);
        return std::pair{code, all};
      }
      if ((*line)[3] != '-') return Fail(ErrorKind::kInternal, "not SMTP: " + *line);
    }
  }

  // Sends `command` (without CRLF; empty: only reads) and wants a reply of
  // the class `want` (2 or 3).
  Status Expect(std::string_view what, std::string_view command, int want) {
    if (!command.empty()) {
      if (auto s = Send(std::string(command) + "\r\n"); !s) return s;
    }
    auto reply = Reply();
    if (!reply) return Fail(std::move(reply.error()).Wrap(std::string(what)));
    if (reply->first / 100 != want) {
      // kConflict stands for a refusal by a working peer, as opposed to a broken or silent
      // connection; Deliver relies on that difference to choose between HELO and giving up.
      return Fail(ErrorKind::kConflict, std::string(what) + " refused: " + reply->second);
    }
    return {};
  }

  // As Expect, for one exact reply code.
  Status ExpectCode(std::string_view what, std::string_view command, int code) {
    if (auto s = Send(std::string(command) + "\r\n"); !s) {
      return Fail(std::move(s.error()).Wrap(std::string(what)));
    }
    auto reply = Reply();
    if (!reply) return Fail(std::move(reply.error()).Wrap(std::string(what)));
    // The class alone would not do for QUIT: a leftover 250 to some earlier line is also a 2xx and
    // would pass for the goodbye.
    if (reply->first != code) {
      return Fail(ErrorKind::kConflict, std::string(what) + " answered: " + reply->second);
    }
    return {};
  }

  // Whether bytes of the peer's came that no reply read yet: those already
  // read, and those waiting on the socket.
  bool Buffered() {
    if (!buf_.empty()) return true;
    char byte = 0;
    // MSG_PEEK leaves the byte in place and MSG_DONTWAIT returns at once, so this sees only what
    // has arrived by now. A closed connection or an error counts as nothing buffered and shows up
    // at the next command.
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0;
  }

 private:
  Result<std::string> Line() {
    for (;;) {
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        // One recv may bring several lines; what follows the newline stays in buf_ for the next
        // call.
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Reached only while buf_ holds no newline, so it limits one unfinished line and keeps a
      // peer that never ends its line from filling the memory.
      if (buf_.size() > 64 * 1024) return Fail(ErrorKind::kInternal, "a reply line too long");
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // This is how a blocking socket reports that SO_RCVTIMEO ran out.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          return Fail(ErrorKind::kTimeout, "no reply within the time allowed");
        }
        return Fail(ErrnoError("recv", errno));
      }
      if (n == 0) return Fail(ErrorKind::kInternal, "the connection was closed");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_;
  std::string buf_;
};

// Connects to 127.0.0.1:<port>; the socket.
Result<platform::UniqueFd> Connect(int port, std::chrono::milliseconds timeout) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(ErrnoError("socket", errno));
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 and 500000.
  timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
             .tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    // Saved at once, since building the message may change errno.
    const int err = errno;
    if (err == ECONNREFUSED) {
      return Fail(ErrorKind::kNotFound, "no mail catcher listens on 127.0.0.1:" +
                                            std::to_string(port) + " (is it stopped?)");
    }
    return Fail(ErrnoError("connect to 127.0.0.1:" + std::to_string(port), err));
  }
  return fd;
}

// Why the connection `fd` to `port` must not carry the message: the socket
// that took it is another account's than the catcher's and root's; empty
// when it may. A connection not yet accepted has no socket of its own: the
// accounts listening on the port are asked then, and each must be allowed.
std::string ForeignCatcher(int fd, int port, unsigned catcher) {
  auto allowed = [catcher](unsigned account) { return account == 0 || account == catcher; };
  auto foreign = [port](unsigned account) {
    return "port " + std::to_string(port) + " is held by the account " +
           platform::AccountName(account) + ", not by the mail catcher Zentrova started";
  };
  auto owner = platform::LoopbackPeerAccount(fd);
  if (owner) return allowed(*owner) ? std::string() : foreign(*owner);
  // kNotFound means only that no socket has accepted the connection yet, and the listeners are
  // asked next. Any other error leaves the owner unknown, and that refuses the message.
  if (owner.error().kind() != ErrorKind::kNotFound) {
    return "cannot tell who holds port " + std::to_string(port) + ": " + owner.error().message();
  }
  auto holders = platform::LoopbackListenerAccounts(port);
  if (!holders) {
    return "cannot tell who holds port " + std::to_string(port) + ": " + holders.error().message();
  }
  // Needs its own answer: the loop below would pass over an empty list and return "", which means
  // allowed.
  if (holders->empty()) return "nothing listens on port " + std::to_string(port) + " any more";
  for (unsigned account : *holders) {
    if (!allowed(account)) return foreign(account);
  }
  return {};
}

// Writes the failure to standard error and, with a log, appends it there
// in the form of PHP's own lines.
void Report(const std::string& error_log, std::string_view text) {
  const std::string line = "zentrova-sendmail: mail() not delivered: " + std::string(text);
  std::cerr << line << "\n";
  if (error_log.empty()) return;
  const int fd =
      ::open(error_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char stamp[64] = {};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "[%d-%b-%Y %H:%M:%S UTC] ", &tm);
  // Stamp and text go out in one write on an O_APPEND descriptor, so the entry lands at the file's
  // end as a unit beside other writers' lines.
  const std::string out = stamp + line + "\n";
  (void)!::write(fd, out.data(), out.size());
  ::close(fd);
}

}  // namespace

Result<Options> ParseArguments(const std::vector<std::string>& args) {
  Options o;
  bool have_port = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves `i` on to the value, so that the loop does not read it as an option of its own. The
    // value is taken as it is, even when it starts with '-'.
    auto value = [&](std::string_view name) -> Result<std::string> {
      if (i + 1 >= args.size()) {
        return Fail(ErrorKind::kBadInput, std::string(name) + " needs a value");
      }
      return args[++i];
    };
    if (a == "--no-catcher") {
      o.no_catcher = true;
    } else if (a == "--port") {
      auto v = value(a);
      if (!v) return Fail(std::move(v.error()));
      auto port = ParsePort(*v);
      if (!port) return Fail(std::move(port.error()));
      o.port = *port;
      have_port = true;
    } else if (a == "--account") {
      auto v = value(a);
      if (!v) return Fail(std::move(v.error()));
      unsigned uid = 0;
      // Parsed as unsigned, for which from_chars accepts no minus sign: "-1" is refused and does
      // not wrap to a huge account number.
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), uid);
      if (ec != std::errc() || end != v->data() + v->size() || v->empty()) {
        return Fail(ErrorKind::kBadInput, "--account takes an account number, not \"" + *v + "\"");
      }
      o.account = uid;
    } else if (a == "--error-log") {
      auto v = value(a);
      if (!v) return Fail(std::move(v.error()));
      o.error_log = *v;
    } else if (a == "-f" || a == "-r") {
      auto v = value(a);
      if (!v) return Fail(std::move(v.error()));
      o.sender = *v;
    } else if ((a.starts_with("-f") || a.starts_with("-r")) && a.size() > 2) {
      // The joined form: "-fa@b" gives "a@b". A bare "-f" was already handled by the branch
      // before.
      o.sender = a.substr(2);
    } else if (a == "-F") {
      if (auto v = value(a); !v) return Fail(std::move(v.error()));  // a full name: not used
    } else if (a.starts_with("-F") || IsFlagWithoutValue(a)) {
      continue;
    } else {
      return Fail(ErrorKind::kBadInput, "unknown option \"" + a + "\"");
    }
  }
  // Main dereferences `account` without a test and relies on this check. It comes after the loop
  // because the options may stand in any order.
  if (!o.no_catcher && (!have_port || !o.account)) {
    return Fail(ErrorKind::kBadInput, "--port and --account are required (or --no-catcher)");
  }
  // Stricter than for recipients, as a blank is refused too: the sender goes between the brackets
  // of MAIL FROM. An empty sender passes and is filled in by Deliver.
  for (char c : o.sender) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '<' || c == '>') {
      return Fail(ErrorKind::kBadInput, "-f takes one address");
    }
  }
  return o;
}

ZENTROVA_GCC12_STRING_COPIES_BEGIN
Result<Prepared> PrepareMessage(std::string_view message) {
  // The lines, without their ends.
  std::vector<std::string_view> lines;
  // A final newline adds no extra line: "a\n" gives one line, "a\n\n" gives two. A last line
  // without a newline is still taken.
  for (size_t at = 0; at < message.size();) {
    size_t nl = message.find('\n', at);
    if (nl == std::string_view::npos) nl = message.size();
    std::string_view line = message.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = nl + 1;
  }
  Prepared out;
  // Without an empty line the whole message is header, and the body loop at the end adds nothing.
  size_t body = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) {
      body = i;
      break;
    }
  }
  // The header's fields, each with its folded lines.
  bool in_bcc = false;
  std::string field;
  // Handles the field collected so far. It runs when the next unfolded line starts and once more
  // after the loop, because only then is it known that no folded line follows.
  auto flush = [&]() -> Status {
    if (field.empty()) return {};
    const std::string name = LowerName(field);
    Status s;
    if (name == "to" || name == "cc" || name == "bcc") {
      // The name matched, so a colon exists and find cannot return npos here.
      s = AddAddresses(std::string_view(field).substr(field.find(':') + 1), out.recipients);
    }
    field.clear();
    return s;
  };
  for (size_t i = 0; i < body; ++i) {
    const std::string_view line = lines[i];
    // front() is valid: the lines before `body` are all non-empty.
    const bool folded = line.front() == ' ' || line.front() == '\t';
    if (!folded) {
      if (auto s = flush(); !s) return Fail(std::move(s.error()));
      // Set only on unfolded lines, so the folded lines of a Bcc field inherit it and are left out
      // as well.
      in_bcc = LowerName(line) == "bcc";
    }
    field += folded ? std::string(" ") + std::string(TrimSpace(line)) : std::string(line);
    // Comes after the line was added to `field`: Bcc addresses become recipients, while the line
    // itself never reaches the data.
    if (in_bcc) continue;
    AddStuffedLine(line, out.data);
  }
  if (auto s = flush(); !s) return Fail(std::move(s.error()));
  // Starts at the empty line itself, which goes out as the CRLF between header and body.
  for (size_t i = body; i < lines.size(); ++i) AddStuffedLine(lines[i], out.data);
  return out;
}
ZENTROVA_GCC12_STRING_COPIES_END

Status Deliver(int fd, const Prepared& message, std::string_view sender) {
  Smtp smtp(fd);
  if (auto s = smtp.Expect("the greeting", "", 2); !s) return s;
  if (auto s = smtp.Expect("EHLO", "EHLO localhost", 2); !s) {
    // Only a refusal leads to HELO; after a time-out or a broken connection there is nobody to ask
    // again.
    if (s.error().kind() != ErrorKind::kConflict) return s;
    if (auto h = smtp.Expect("HELO", "HELO localhost", 2); !h) return h;
  }
  const std::string from = sender.empty() ? "php@localhost" : std::string(sender);
  if (auto s = smtp.Expect("MAIL FROM", "MAIL FROM:<" + from + ">", 2); !s) return s;
  for (const std::string& to : message.recipients) {
    // One refused recipient ends the delivery for all of them, before DATA, so no part of the
    // message has been sent.
    if (auto s = smtp.Expect("RCPT TO <" + to + ">", "RCPT TO:<" + to + ">", 2); !s) return s;
  }
  if (auto s = smtp.Expect("DATA", "DATA", 3); !s) return s;
  if (auto s = smtp.Send(message.data); !s) return s;
  // Every line of the data ends in CRLF, so this "." stands alone on its line and ends the
  // message.
  if (auto s = smtp.Expect("the message", ".", 2); !s) return s;
  // Every reply so far answered a command of ours: a reply left waiting, or
  // anything but the goodbye to QUIT, means the catcher read lines of the
  // message as commands, and the message it queued is not the one sent.
  if (smtp.Buffered()) {
    return Fail(ErrorKind::kInternal,
                "the catcher answered more than was asked: the exchange "
                "went out of step and the message may be cut short");
  }
  // Also catches what Buffered was too early to see: a surplus reply that arrives later is read
  // here in place of the goodbye, and its code is not 221.
  if (auto s = smtp.ExpectCode("QUIT", "QUIT", 221); !s) return s;
  return {};
}

int Main(const std::vector<std::string>& args, std::string_view message) {
  auto options = ParseArguments(args);
  if (!options) {
    // The log's path may be among what was given.
    std::string log;
    // Parsing failed and returned no options, so the raw arguments are searched; the last
    // --error-log with a value wins.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--error-log") log = args[i + 1];
    }
    Report(log, options.error().message());
    return kExitUsage;
  }
  if (options->no_catcher) {
    Report(options->error_log, kNoCatcherText);
    return kExitUnavailable;
  }
  auto prepared = PrepareMessage(message);
  if (!prepared) {
    Report(options->error_log, prepared.error().message());
    // An address that PrepareMessage refuses ends with the same status as a message without
    // recipients; only the reported text tells them apart.
    return kExitNoRecipients;
  }
  if (prepared->recipients.empty()) {
    Report(options->error_log, "the message names no recipient (To, Cc or Bcc)");
    return kExitNoRecipients;
  }
  auto fd = Connect(options->port, kTimeout);
  if (!fd) {
    Report(options->error_log, fd.error().message());
    return kExitUnavailable;
  }
  // Must stay between Connect and Deliver: it asks about this very connection, and Deliver starts
  // sending as soon as it has the greeting.
  if (std::string foreign = ForeignCatcher(fd->get(), options->port, *options->account);
      !foreign.empty()) {
    Report(options->error_log, foreign);
    return kExitUnavailable;
  }
  if (auto s = Deliver(fd->get(), *prepared, options->sender); !s) {
    Report(options->error_log,
           "mail catcher on port " + std::to_string(options->port) + ": " + s.error().message());
    return kExitFailed;
  }
  return 0;
}

}  // namespace zentrova::sendmail
