// The command line, the message made ready for SMTP, and the exchange with
// a scripted SMTP peer on loopback.

#include "zentrova-sendmail/sendmail.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/fd.h"

namespace zentrova::sendmail {
namespace {

TEST(ParseArgumentsTest, TakesWhatPhpPassesAndRefusesTheRest) {
  auto o = ParseArguments({"--port", "1025", "--account", "1000", "--error-log", "/l/php_error.log",
                           "-t", "-i", "-f", "me@example.test"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->port, 1025);
  EXPECT_EQ(o->account, 1000u);
  EXPECT_EQ(o->error_log, "/l/php_error.log");
  EXPECT_EQ(o->sender, "me@example.test");
  EXPECT_TRUE(ParseArguments({"--no-catcher", "-t", "-i"}));
  // The sender joined to its flag, with no separate value.
  EXPECT_EQ(ParseArguments({"--port", "1025", "--account", "1", "-fa@b"})->sender, "a@b");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{"--port", "1025"}, "--port and --account are required"},
      {{"--account", "1"}, "--port and --account are required"},
      {{"--port", "0", "--account", "1"}, "--port takes a port from 1 to 65535"},
      {{"--port", "1025", "--account", "x"}, "--account takes an account number"},
      {{"--port", "1025", "--account", "1", "-X"}, "unknown option \"-X\""},
      {{"--port", "1025", "--account", "1", "-f", "a@b>\r\nRCPT TO:<c@d"}, "-f takes one address"},
      {{"--port"}, "--port needs a value"},
  };
  for (const auto& c : bad) {
    auto r = ParseArguments(c.args);
    ASSERT_FALSE(r) << c.error;
    // Compares a part of the text only, since several messages go on to quote the value that was
    // refused.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

// One message covers the list rules together: a comma inside a quoted name, a group, an address in
// both To and Cc, and a Bcc field folded over two lines.
TEST(PrepareMessageTest, RecipientsFromToCcAndBccWithBccRemovedAndDotsStuffed) {
  auto p = PrepareMessage(
      "To: Ann <ann@example.test>, \"Doe, Bob\" <bob@example.test>\n"
      "Cc: team: cat@example.test, ann@example.test;\n"
      "Bcc: hidden@example.test,\n"
      " also-hidden@example.test\n"
      "Subject: Hi\n"
      "\n"
      "line one\n"
      ".dot line\n"
      "..two dots\r\n"
      "last");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->recipients,
            (std::vector<std::string>{"ann@example.test", "bob@example.test", "cat@example.test",
                                      "hidden@example.test", "also-hidden@example.test"}));
  // Both Bcc lines are missing, each leading dot is doubled once ("..two dots" becomes "...two
  // dots"), LF and CRLF ends come out alike, and "last" gains the end it lacked.
  EXPECT_EQ(p->data,
            "To: Ann <ann@example.test>, \"Doe, Bob\" <bob@example.test>\r\n"
            "Cc: team: cat@example.test, ann@example.test;\r\n"
            "Subject: Hi\r\n"
            "\r\n"
            "line one\r\n"
            "..dot line\r\n"
            "...two dots\r\n"
            "last\r\n");
  // Lines of the header starting with '.' (PHP's additional headers are the
  // script's text) are stuffed as the body's are: a lone "." ends nothing.
  auto headers = PrepareMessage(
      "To: a@example.test\n"
      "X-A: 1\n"
      ".\n"
      "MAIL FROM:<evil@example.test>\n"
      ".x\n"
      "Subject: s\n"
      "\n"
      "body\r.\n");
  ASSERT_TRUE(headers) << headers.error().message();
  // In the body the bare CR becomes a blank, so the dot after it stays inside the line and is not
  // doubled.
  EXPECT_EQ(headers->data,
            "To: a@example.test\r\n"
            "X-A: 1\r\n"
            "..\r\n"
            "MAIL FROM:<evil@example.test>\r\n"
            "..x\r\n"
            "Subject: s\r\n"
            "\r\n"
            "body .\r\n");
  // A recipient that would smuggle an SMTP command.
  EXPECT_FALSE(PrepareMessage("To: x <a@b\n\nbody"));
  // The 'z' also ends the escape: a hex digit in its place would be read as part of \x01.
  EXPECT_FALSE(PrepareMessage("To: a@b\x01z\n\nx"));
  // No recipient is no error at this level; Main is what turns the empty list into an exit status.
  auto none = PrepareMessage("Subject: x\n\nbody\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->recipients.empty());
}

// A scripted SMTP peer: answers each line with the next reply and records
// what it got.
TEST(DeliverTest, SpeaksSmtpAndStopsAtARefusal) {
  // The second case refuses EHLO and so needs one reply more, for HELO. The fifth runs out of
  // replies after "250 queued", so the peer closes and QUIT fails; the error starts with "QUIT: "
  // whether sending or reading broke, as ExpectCode names the step in both.
  const struct {
    std::vector<std::string> replies;  // after the greeting, one per command
    bool ok;
    std::string error;
  } cases[] = {
      {{"250 hi", "250 ok", "250 ok", "354 go", "250 queued", "221 bye"}, true, ""},
      {{"500 no EHLO", "250 hello", "250 ok", "250 ok", "354 go", "250 queued", "221 bye"},
       true,
       ""},
      {{"250 hi", "250 ok", "550 no such user"}, false, "RCPT TO <a@example.test> refused: 550"},
      // A catcher that read part of the message as commands: its replies
      // are more than were asked for.
      {{"250 hi", "250 ok", "250 ok", "354 go", "250 queued\r\n250 ok", "221 bye"},
       false,
       "the exchange went out of step"},
      // The goodbye never comes: the catcher broke off.
      {{"250 hi", "250 ok", "250 ok", "354 go", "250 queued"}, false, "QUIT: "},
      {{"250 hi", "250 ok", "250 ok", "354 go", "250 queued", "250 ok"},
       false,
       "QUIT answered: 250"},
  };
  for (const auto& c : cases) {
    // Each case gets a listener of its own. The port is left at 0, so the system picks a free one,
    // and getsockname below writes it into `addr` for the client's connect.
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the thread does, so the client can connect even if accept has not
    // been reached yet.
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    // Filled by the peer's thread and read here only after join, so it needs no lock.
    std::string got;
    std::thread peer([&] {
      platform::UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
      auto say = [&](const std::string& s) {
        const std::string line = s + "\r\n";
        (void)!::write(conn.get(), line.data(), line.size());
      };
      say("220 catcher");
      std::string buf;
      size_t next = 0;
      bool in_data = false;
      char chunk[512];
      while (next < c.replies.size()) {
        const ssize_t n = ::read(conn.get(), chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        // One read may bring several lines or part of one; the unfinished rest waits in `buf`.
        for (size_t nl; (nl = buf.find("\r\n")) != std::string::npos;) {
          const std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 2);
          got += line + "\n";
          // Between the 354 and the lone "." the lines are recorded but not answered, as a reply
          // to each would use up the script and put the exchange out of step.
          if (in_data && line != ".") continue;
          // Turned on by the reply about to be sent, if it is a 354, and off again by the reply to
          // the ".".
          in_data = c.replies[next].starts_with("354");
          say(c.replies[next++]);
          // Leaving the thread's function closes `conn`, which is how the peer breaks off once its
          // script is used up.
          if (next == c.replies.size()) return;
        }
      }
    });
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Already dot-stuffed, because Deliver sends the data as it stands: the peer must record "..x"
    // unchanged.
    Prepared message{.recipients = {"a@example.test"}, .data = "Subject: s\r\n\r\n..x\r\n"};
    Status s = Deliver(fd.get(), message, "");
    // Must come before join: in the out-of-step case Deliver gives up before QUIT, with "221 bye"
    // still unsent, and the peer waits in read until this close ends it.
    fd.reset();
    peer.join();
    if (c.ok) {
      EXPECT_TRUE(s) << s.error().message();
      // Starts at MAIL FROM so that one text fits both successful cases, with and without HELO.
      // The empty sender shows up as php@localhost.
      EXPECT_NE(got.find("MAIL FROM:<php@localhost>\nRCPT TO:<a@example.test>\nDATA\n"
                         "Subject: s\n\n..x\n.\nQUIT\n"),
                std::string::npos)
          << got;
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
      // True only for the case with the refused recipient, which has three replies: the client
      // must stop there and not send DATA.
      if (c.replies.size() < 4) {
        EXPECT_EQ(got.find("DATA"), std::string::npos) << got;
      }
    }
  }
}

}  // namespace
}  // namespace zentrova::sendmail
