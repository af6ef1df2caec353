#pragma once

// zentrova-sendmail: the program PHP's mail() hands a message to (its
// sendmail_path). It delivers the message to the mail catcher Zentrova
// started for the web server, and to nothing else: it connects to
// 127.0.0.1:<port> and, before it sends a byte, checks that the socket that
// took the connection belongs to the catcher's account (or root); any other
// account could listen on an unprivileged port while the catcher is down.
// Then it speaks SMTP itself, as "sendmail -t" would: the recipients from
// To, Cc and Bcc, the Bcc lines removed, lines ended CRLF, every line
// dot-stuffed (the header's too: PHP's additional headers are the script's).
//
//   zentrova-sendmail --port <port> --account <uid> [--error-log <file>] [-t] [-i]
//                     [-f <sender>] [-oi] ...
//   zentrova-sendmail --no-catcher [--error-log <file>] ...
//
// The second form is a web server's with no mail catcher connected: every
// message fails with a text saying so. A failure is written to standard
// error and, with --error-log, appended to that file (PHP's error log of the
// web server, where mail() itself says nothing) as a line of PHP's form.
// Exit status: 0 delivered; 64 a wrong command line; 65 a message without
// recipients; 69 no catcher, or another account on the port; 70 the
// catcher refused or broke off. (PHP's mail() reads 75 as success: never
// used.)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentrova::sendmail {

inline constexpr int kExitUsage = 64;
inline constexpr int kExitNoRecipients = 65;
inline constexpr int kExitUnavailable = 69;
inline constexpr int kExitFailed = 70;

// The text a web server with no catcher gets.
inline constexpr std::string_view kNoCatcherText =
    "no mail server is connected to this web server: connect one under Mail Inboxes "
    "(Manage web servers), or send through SMTP to a server of your own";

struct Options {
  bool no_catcher = false;
  int port = 0;
  std::optional<unsigned> account;  // the catcher's account
  std::string error_log;
  std::string sender;  // -f; "" for php@localhost
};

// The command line (without the program's name). Flags sendmail takes and
// that change nothing here (-t, -i, -oi, -odi, ...) are accepted; an
// unknown option or a missing value: kBadInput with the reason.
Result<Options> ParseArguments(const std::vector<std::string>& args);

// A message made ready for SMTP's DATA.
struct Prepared {
  std::vector<std::string> recipients;  // bare addresses, in header order, each once
  // CRLF lines, Bcc removed, every line dot-stuffed, a bare CR sent as a
  // blank; without the final ".".
  std::string data;
};

// Reads the header (up to the first empty line; folded lines joined) for
// To, Cc and Bcc: each a list of addresses, "Name <a@b>" or "a@b", split
// at commas outside quotes and angle brackets; a group's "name:" and ";"
// are dropped. An address of more than 320 bytes, or one holding a
// control character, CR, LF, '<' or '>' is refused (kBadInput).
Result<Prepared> PrepareMessage(std::string_view message);

// The SMTP exchange over a connected socket `fd`: the greeting, EHLO (HELO
// when EHLO is refused), MAIL FROM, RCPT TO for each recipient, DATA, QUIT.
// Each reply is waited for as long as the socket's receive time-out allows
// (Main connects with 30 s), else kTimeout. A refusal: kConflict "<command>
// refused: <reply>"; QUIT answered other than 221: kConflict "QUIT answered:
// <reply>"; a broken exchange kInternal, also one that went out of step
// (a reply no command asked for: the peer read part of the message as
// commands). Any of these is a message not delivered as sent.
Status Deliver(int fd, const Prepared& message, std::string_view sender);

// The whole run: returns the exit status and writes failures as the header
// says.
int Main(const std::vector<std::string>& args, std::string_view message);

}  // namespace zentrova::sendmail
