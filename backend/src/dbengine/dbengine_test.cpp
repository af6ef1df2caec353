// The database engine's routes served in process, with small stand-in
// programs for the server: request checks, who is taken for the instance's
// server or ended on its port, the port change's my.ini and configuration,
// starts that fail, the restore's start.

#include "dbengine/dbengine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>
#include <tuple>

#include "config/store.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "proc/job_object.h"
#include "testing/route_fixture.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova::dbengine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::WriteText;

std::string Str(int64_t n) { return std::to_string(n); }

// A stand-in server: a process named after its file ("mysqld"), which writes
// its working folder and arguments, one a line, to "args" beside it and
// listens on 127.0.0.1 at the port of its --port argument.
constexpr char kListening[] = R"(#!/usr/bin/python3
import os, socket, sys
port = int([a for a in sys.argv if a.startswith('--port=')][0][len('--port='):])
with open(os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), 'args'), 'w') as f:
    f.write('\n'.join([os.getcwd()] + sys.argv[1:]) + '\n')
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port))
s.listen(8)
while True:
    s.accept()[0].close()
)";

// One that reports on standard error and exits 1.
constexpr char kCrashing[] =
    "#!/bin/sh\necho \"[ERROR] Could not open mysql.plugin table\" >&2\nexit 1\n";

// One that never listens; its pid in "pid" beside it.
constexpr char kSilent[] = "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 120\n";

// `n` different ports that were free a moment ago.
std::vector<int> FreePorts(size_t n) {
  // FreePort may hand out the same number twice; the set drops the repeat and the loop asks again,
  // so the ports are distinct even when one call repeats another's answer.
  std::set<int> ports;
  while (ports.size() < n) ports.insert(testing::FreePort());
  // The set hands the ports over in ascending order, so p[0] is the lowest; the tests rely only on
  // the ports being different.
  return {ports.begin(), ports.end()};
}

class DbEngineTest : public testing::RouteFixture {
 protected:
  // The engine's state, as its registry entry holds it.
  serverctl::EngineState state_{kKind};
  // The registered lambda keeps `this` and not the hook itself, so SetPortChangedHook works after
  // registration. state_ must stay a member: the routes go on using it for as long as the mux
  // serves them.
  DbEngineTest() {
    Register(mux_, store(), state_,
             [this](const std::string& id, int64_t port, const std::string& name) {
               // Calling an empty std::function throws std::bad_function_call, so tests that set
               // no hook depend on this check.
               if (port_changed_) port_changed_(id, port, name);
             });
  }

  // What the port route calls once a move is recorded, for this test.
  void SetPortChangedHook(PortChangedHook hook) { port_changed_ = std::move(hook); }
  // Empty until a test sets it, and emptied again in TearDown.
  PortChangedHook port_changed_;

  void SetUp() override {
    RouteFixture::SetUp();
    // Whatever a test starts ends with the test program.
    ASSERT_TRUE(proc::InitJobObject());
  }

  // Ends every server a test left running (a failed assertion halfway).
  void TearDown() override {
    // The hooks set here capture locals of the test body by reference. Those locals are gone once
    // the body has returned, so the hook is dropped before more requests are sent.
    SetPortChangedHook(nullptr);
    // Answers are ignored, since a stop may rightly be refused, for example with 409 when another
    // program holds the port. Only databases still in the configuration are reached; what an
    // earlier Put listed and a later one dropped is left to the job object set up in SetUp.
    for (const auto& db : store().Snapshot().databases) {
      (void)Call("/v1/dbengine/stop?dbId=" + db.id);
    }
  }

  // An executable named `name` in <root>/bin/<folder>/bin.
  static fs::path Program(const std::string& folder, const std::string& name,
                          const std::string& text) {
    const fs::path program = root() / "bin" / folder / "bin" / name;
    fs::create_directories(program.parent_path());
    WriteText(program, text);
    fs::permissions(program, fs::perms(0755));
    return program;
  }

  // A database in the agent's layout, its my.ini holding the port.
  static config::DatabaseInstance Db(const std::string& id, int64_t port, const fs::path& bin) {
    // Builds the record and its my.ini but does not touch the configuration; the routes know
    // nothing of the instance until Put stores it. A test can therefore change fields first, as
    // RequestChecks does.
    const fs::path dir = root() / "instances/db" / id;
    config::DatabaseInstance db;
    db.id = id;
    db.name = "DB " + id;
    db.type = "mariadb";
    db.port = port;
    db.instance_dir = dir.string();
    db.data_dir = (dir / "data").string();
    db.logs_dir = (dir / "logs").string();
    db.tmp_dir = (dir / "tmp").string();
    db.ini_path = (dir / "my.ini").string();
    db.bin_path = bin.string();
    // Only the instance folder is made. The logs folder is left to the start, which is what the
    // db-mkdir case of RequestChecks depends on.
    fs::create_directories(dir);
    // The smallest text a port change can work on: one section line and one port line, so the
    // result of a move can be compared as a whole.
    WriteText(dir / "my.ini", "[mysqld]\nport=" + Str(port) + "\n");
    return db;
  }

  // Replaces all three lists, so Put({db}) also removes web and cache servers stored before. The
  // assertion inside ends only this helper when it fails, and the calling test runs on.
  static void Put(const std::vector<config::DatabaseInstance>& dbs,
                  const std::vector<config::WebServerInstance>& web = {},
                  const std::vector<config::CacheServerInstance>& cache = {}) {
    ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
      doc.databases = dbs;
      doc.web_servers = web;
      doc.cache_servers = cache;
      return {};
    }));
  }

  // Reads the store anew, because the record a test got from Db does not follow later changes to
  // port or last_running.
  static config::DatabaseInstance Current(const std::string& id) {
    for (const auto& db : store().Snapshot().databases) {
      if (db.id == id) return db;
    }
    // The ASSERT macros need a function that returns void, so the failure is added by hand and an
    // empty record returned for the caller's comparisons to go on with.
    ADD_FAILURE() << "no database " << id;
    return {};
  }

  // Sets the flag without a start, for tests that check whether a refused request leaves it alone.
  // An unknown id changes nothing and is not reported.
  static void SetLastRunning(const std::string& id, bool running) {
    ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
      for (auto& db : doc.databases) {
        if (db.id == id) db.last_running = running;
      }
      return {};
    }));
  }

  // What the listening stand-in wrote about its start.
  static std::string Args(const config::DatabaseInstance& db) {
    return ReadText(fs::path(db.bin_path).parent_path() / "args");
  }

  // What it writes when started with MysqldCommand(db, port).
  static std::string WantArgs(const config::DatabaseInstance& db, int64_t port) {
    const serverctl::ServerCommand command = MysqldCommand(db, port);
    std::string text = command.work_dir.string() + "\n";
    for (const auto& arg : command.args) text += arg + "\n";
    return text;
  }

  // The id goes into the JSON unescaped, so it must hold no quotes or backslashes. Without a
  // restart the key is left out altogether, which tests the default too: PortChange("db-move",
  // 3307) sends {"dbId":"db-move","port":3307}.
  httpx::Response PortChange(const std::string& id, int64_t port, bool restart = false) const {
    return Call(
        "/v1/dbengine/port", "POST",
        "{\"dbId\":\"" + id + "\",\"port\":" + Str(port) + (restart ? ",\"restart\":true}" : "}"));
  }

  // The searched text is six characters long, so the digits begin at at + 6, and stoi stops at the
  // first character that is no digit: {"ok":true,"pid":4242,"port":3307} gives 4242. An answer
  // without a pid gives 0, which is no server's pid.
  static int ReplyPid(const std::string& body) {
    const auto at = body.find("\"pid\":");
    return at == std::string::npos ? 0 : std::stoi(body.substr(at + 6));
  }
};

// The account the connection dialogs show: the stored password as the
// database servers know it (trimmed), or a new one kept for the next call.
TEST_F(DbEngineTest, DatabaseAccount) {
  const fs::path file = root() / "conf/database-password";
  // Removed so that the first request has to make the password itself.
  fs::remove(file);
  auto first = Call("/v1/instances/database-account", "GET", "");
  ASSERT_EQ(first.status, 200);
  const std::string made = ReadText(file);
  // The 32 characters of the password and one more byte at the end, which the answer leaves out
  // because stored values are trimmed.
  ASSERT_EQ(made.size(), 33u);
  EXPECT_EQ(first.body, "{\"password\":\"" + made.substr(0, 32) + "\",\"user\":\"zentrova\"}\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  WriteText(file, " pa\"ss\\ \n");
  const auto stored = Call("/v1/instances/database-account", "GET", "");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, R"({"password":"pa\"ss\\","user":"zentrova"})"
                         "\n");
  EXPECT_EQ(stored.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Call("/v1/instances/database-account", "POST", "").status, 405);
}

// One configuration holds an instance for each way a start can be refused, and the table runs
// against it without resets. That works because none of the requests may change anything, which
// the checks after the loop confirm.
TEST_F(DbEngineTest, RequestChecks) {
  const fs::path listening = Program("fake", "mysqld", kListening);
  // p[0] to p[7] go to the records below, with p[1], p[2] and p[3] given out twice to make the
  // clashes; p[8] stays free as the target of a move that fails for another reason.
  const auto p = FreePorts(9);
  // Our own listeners: one an instance is configured on, one no instance
  // names.
  auto held = testing::LoopbackSocket::Listening();
  auto stray = testing::LoopbackSocket::Listening();
  const ports::PortUser holder = ports::WhoUsesPort(held.port());
  // The expected texts below name this process, so they are of no use when the holder cannot be
  // found.
  ASSERT_GT(holder.pid, 0);
  // Becomes a plain file below. Making a folder under a plain file fails with "Not a directory"
  // even for root, whom a missing write permission would not stop.
  const fs::path not_a_folder = root() / "instances/file";

  // The order counts: the lines below change entries 1, 8, 9 and 10 by index, and the table reads
  // paths from 10 and 11.
  std::vector<config::DatabaseInstance> dbs = {
      Db("db-a", p[0], listening),
      Db("db-other", p[1], listening),
      Db("db-dbclash", p[1], listening),
      Db("db-webclash", p[2], listening),
      Db("db-cacheclash", p[3], listening),
      Db("db-held", held.port(), listening),
      Db("db-zero", 0, listening),
      Db("db-big", 70000, listening),
      Db("db-noini", p[4], listening),
      Db("db-nobin", p[5], ""),
      Db("db-mkdir", p[6], listening),
      Db("db-nospawn", p[7], listening.parent_path() / "absent"),
  };
  // The blanks must not show up in the clash messages, which expect "(Other DB)".
  dbs[1].name = " Other DB ";
  // A path of nothing but white space has to count as not configured, here and for the program
  // path on the next line, although Db did write a my.ini.
  dbs[8].ini_path = " ";
  dbs[9].bin_path = "\t";
  WriteText(not_a_folder, "");
  dbs[10].logs_dir = (not_a_folder / "logs").string();
  config::WebServerInstance web;
  web.id = "web-1";
  web.name = "Web One";
  web.ports.http = p[2];
  config::CacheServerInstance cache;
  cache.id = "cache-1";
  cache.name = "Cache One";
  cache.port = p[3];
  Put(dbs, {web}, {cache});
  int hook_calls = 0;
  SetPortChangedHook([&](const std::string&, int64_t, const std::string&) { ++hook_calls; });
  const auto before = store().Snapshot().databases;
  const testing::FileState ini_before = testing::StateOf(dbs[0].ini_path);

  // InUseText gives the bare message and the HTTP answer adds a line feed; the restore's test
  // compares the same text without it.
  const std::string in_use = serverctl::InUseText(held.port(), {holder.pid, holder.name}) + "\n";
  // Both listeners belong to this test process, so the pid and name found for the first hold for
  // the second.
  const std::string stray_in_use =
      serverctl::InUseText(stray.port(), {holder.pid, holder.name}) + "\n";
  // The port is passed as text so that the table can also send what is no whole number, such as
  // "3307" in quotes or 3307.5.
  auto port_body = [](const std::string& id, const std::string& port) {
    return "{\"dbId\":\"" + id + "\",\"port\":" + port + "}";
  };
  const std::string kRequired = "dbId and positive port required\n";
  const std::string kInvalid = "invalid json body\n";
  // Two cases are accepted without doing anything: a stop of an instance with port 0, and a move
  // of db-a to the port it already has. The latter also shows that the case of JSON keys is
  // ignored and the id trimmed. In the query, %20%09 decodes to a blank and a tab and so counts as
  // missing. The 405 text ends without a line feed, unlike the other refusals.
  const struct {
    std::string method, target, body;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "/v1/dbengine/start?dbId=db-a", "", 405, "use POST"},
      {"POST", "/v1/dbengine/start", "", 400, "missing dbId\n"},
      {"POST", "/v1/dbengine/start?dbId=%20%09", "", 400, "missing dbId\n"},
      {"POST", "/v1/dbengine/start?dbId=nope", "", 404, "database \"nope\" not found\n"},
      {"POST", "/v1/dbengine/start?dbId=db-zero", "", 400, "instance has no port\n"},
      {"POST", "/v1/dbengine/start?dbId=db-big", "", 400, "port 70000 is above 65535\n"},
      {"POST", "/v1/dbengine/start?dbId=db-dbclash", "", 409,
       "port " + Str(p[1]) + " is already assigned to database server db-other (Other DB)\n"},
      {"POST", "/v1/dbengine/start?dbId=db-webclash", "", 409,
       "port " + Str(p[2]) + " is already assigned to web server web-1 (Web One)\n"},
      {"POST", "/v1/dbengine/start?dbId=db-cacheclash", "", 409,
       "port " + Str(p[3]) + " is already assigned inside Zentrova\n"},
      {"POST", "/v1/dbengine/start?dbId=db-held", "", 409, in_use},
      {"POST", "/v1/dbengine/start?dbId=db-noini", "", 500, "no my.ini configured for instance\n"},
      {"POST", "/v1/dbengine/start?dbId=db-nobin", "", 500,
       "no mysqld BinPath configured for instance\n"},
      {"POST", "/v1/dbengine/start?dbId=db-mkdir", "", 500,
       "mkdir: mkdir " + dbs[10].logs_dir + ": Not a directory\n"},
      {"POST", "/v1/dbengine/start?dbId=db-nospawn", "", 500,
       "mysql start: fork/exec " + dbs[11].bin_path + ": no such file or directory\n"},

      {"GET", "/v1/dbengine/stop?dbId=db-a", "", 405, "use POST"},
      {"POST", "/v1/dbengine/stop?dbId=", "", 400, "missing dbId\n"},
      {"POST", "/v1/dbengine/stop?dbId=nope", "", 404, "database \"nope\" not found\n"},
      {"POST", "/v1/dbengine/stop?dbId=db-zero", "", 200,
       "{\"message\":\"instance has no port; nothing to stop\",\"ok\":true}\n"},
      {"POST", "/v1/dbengine/stop?dbId=db-big", "", 400, "port 70000 is above 65535\n"},
      {"POST", "/v1/dbengine/stop?dbId=db-held", "", 409,
       "port " + Str(held.port()) + " is held by " + holder.name + " (PID " + Str(holder.pid) +
           "), not by this database server\n"},

      {"GET", "/v1/dbengine/port", "", 405, "use POST"},
      {"POST", "/v1/dbengine/port", "", 400, kInvalid},
      {"POST", "/v1/dbengine/port", "[1]", 400, kInvalid},
      {"POST", "/v1/dbengine/port", "{\"dbId\":1,\"port\":3307}", 400, kInvalid},
      {"POST", "/v1/dbengine/port", port_body("db-a", "\"3307\""), 400, kInvalid},
      {"POST", "/v1/dbengine/port", port_body("db-a", "3307.5"), 400, kInvalid},
      {"POST", "/v1/dbengine/port", "{\"dbId\":\"db-a\",\"port\":3307,\"restart\":\"yes\"}", 400,
       kInvalid},
      {"POST", "/v1/dbengine/port", "{\"port\":3307}", 400, kRequired},
      {"POST", "/v1/dbengine/port", port_body(" ", "3307"), 400, kRequired},
      {"POST", "/v1/dbengine/port", port_body("db-a", "0"), 400, kRequired},
      {"POST", "/v1/dbengine/port", port_body("db-a", "-5"), 400, kRequired},
      {"POST", "/v1/dbengine/port", port_body("db-a", "70000"), 400,
       "port must be at most 65535\n"},
      {"POST", "/v1/dbengine/port", port_body("nope", "3307"), 404,
       "database \"nope\" not found\n"},
      {"POST", "/v1/dbengine/port", "{\"DBID\":\" db-a \",\"Port\":" + Str(p[0]) + "}", 200,
       "{\"ok\":true,\"port\":" + Str(p[0]) + ",\"restarted\":false}\n"},
      {"POST", "/v1/dbengine/port", port_body("db-a", Str(p[1])), 409,
       "port " + Str(p[1]) + " is already assigned to database server db-other (Other DB)\n"},
      {"POST", "/v1/dbengine/port", port_body("db-a", Str(p[2])), 409,
       "port " + Str(p[2]) + " is already assigned to web server web-1 (Web One)\n"},
      {"POST", "/v1/dbengine/port", port_body("db-a", Str(stray.port())), 409, stray_in_use},
      {"POST", "/v1/dbengine/port", port_body("db-noini", Str(p[8])), 500,
       "no my.ini configured for instance\n"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.target, c.method, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.body, c.want) << c.method << " " << c.target << " " << c.body;
  }

  // A refused request changes nothing: no configuration, no my.ini, no hook,
  // and the foreign listener stays.
  EXPECT_EQ(store().Snapshot().databases, before);
  EXPECT_EQ(testing::StateOf(dbs[0].ini_path), ini_before);
  // Stays 0 even though the move of db-a to its own port was answered with 200: with no new port
  // and no restart there is nothing for the hook to follow.
  EXPECT_EQ(hook_calls, 0);
  EXPECT_TRUE(ports::PortOpen(held.port()));
}

// A server that has ended is told apart from one that is merely slow: the answer is 500 with the
// exit code and the error output, not the 504 of a start that ran out of time. The pid is not
// known beforehand, so the text is compared on both sides of it.
TEST_F(DbEngineTest, AServerThatEndsWhileStartingIsReportedWithItsStandardError) {
  const fs::path crashing = Program("crash", "mysqld", kCrashing);
  Put({Db("db-crash", testing::FreePort(), crashing)});
  auto r = Call("/v1/dbengine/start?dbId=db-crash");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("mysqld (pid=")) << r.body;
  EXPECT_TRUE(
      r.body.ends_with(") exited during startup: exit code 1\n--- mysqld stderr ---\n"
                       "[ERROR] Could not open mysql.plugin table\n"))
      << r.body;
  EXPECT_FALSE(Current("db-crash").last_running);
}

// The agent ends nothing on a port that is not the instance's server's, and
// takes no other program for it.
TEST_F(DbEngineTest, AForeignListenerIsNeitherTakenNorEnded) {
  const fs::path listening = Program("fake", "mysqld", kListening);
  const auto p = FreePorts(2);
  testing::ServerProcess foreign({.program = "/usr/bin/python3",
                                  .args = {"-m", "http.server", "--bind", "127.0.0.1", Str(p[0])}});
  ASSERT_TRUE(testing::WaitForPort(p[0], 10s));
  const auto db = Db("db-foreign", p[0], listening);
  Put({db});
  // Set to true so that the last check can tell whether the refused stop or move cleared it.
  SetLastRunning(db.id, true);
  const testing::FileState ini = testing::StateOf(db.ini_path);
  const std::string held_by = "port " + Str(p[0]) + " is held by python3 (PID " +
                              Str(foreign.pid()) + "), not by this database server\n";

  auto start = Call("/v1/dbengine/start?dbId=db-foreign");
  EXPECT_EQ(start.status, 409);
  EXPECT_EQ(start.body, "port " + Str(p[0]) + " is already in use by PID " + Str(foreign.pid()) +
                            " (python3)\n");
  auto stop = Call("/v1/dbengine/stop?dbId=db-foreign");
  EXPECT_EQ(stop.status, 409);
  EXPECT_EQ(stop.body, held_by);
  // The target port is free; the move is refused because the current port is held by another
  // program, with the same text as the stop. Nothing may be written before that is found out,
  // hence the checks of my.ini and the recorded port below.
  auto moved = PortChange(db.id, p[1]);
  EXPECT_EQ(moved.status, 409);
  EXPECT_EQ(moved.body, held_by);

  EXPECT_FALSE(foreign.Ended());
  EXPECT_TRUE(ports::PortOpen(p[0]));
  EXPECT_EQ(testing::StateOf(db.ini_path), ini);
  EXPECT_EQ(Current(db.id).port, p[0]);
  EXPECT_TRUE(Current(db.id).last_running);
}

// A server on the port whose image is MySQL's or MariaDB's is taken for the
// instance's, even one started outside the agent, and a stop ends it with
// SIGTERM.
// A database server on the instance's port that the agent did not start,
// whatever its program's name, is another program: the start and the stop
// are refused naming it, and it runs on.
TEST_F(DbEngineTest, AServerStartedOutsideTheAgentIsLeftAlone) {
  for (const std::string image : {"mysqld", "mariadbd"}) {
    SCOPED_TRACE(image);
    const int port = testing::FreePort();
    const auto db = Db("db-" + image, port, Program(image, image, kListening));
    Put({db});
    // Started by hand with the very command the agent would use, so neither the program nor its
    // arguments set it apart from a server of the agent's own.
    testing::ServerProcess server(MysqldCommand(db, port).ToSpawnOptions());
    ASSERT_TRUE(testing::WaitForPort(port, 10s));

    auto start = Call("/v1/dbengine/start?dbId=" + db.id);
    EXPECT_EQ(start.status, 409);
    EXPECT_EQ(start.body, "port " + Str(port) + " is already in use by PID " + Str(server.pid()) +
                              " (" + image + ")\n");
    EXPECT_FALSE(Current(db.id).last_running);

    auto stop = Call("/v1/dbengine/stop?dbId=" + db.id);
    EXPECT_EQ(stop.status, 409) << stop.body;
    EXPECT_NE(stop.body.find("(PID " + Str(server.pid()) + "), not by this database server"),
              std::string::npos)
        << stop.body;
    EXPECT_TRUE(ports::PortOpen(port));
    EXPECT_FALSE(server.WaitEnded(100ms));
  }
}

// The start that comes second has to wait for the instance's lock, then find the first one's
// server and answer 200 with the same pid instead of starting another or reporting the port as in
// use.
TEST_F(DbEngineTest, ConcurrentStartsOfOneInstanceStartOneServer) {
  const int port = testing::FreePort();
  const auto db = Db("db-twice", port, Program("fake", "mysqld", kListening));
  Put({db});
  // Each thread writes only its own answer, and both are read after the joins, so no further
  // locking is needed.
  httpx::Response a, b;
  std::thread first([&] { a = Call("/v1/dbengine/start?dbId=db-twice"); });
  std::thread second([&] { b = Call("/v1/dbengine/start?dbId=db-twice"); });
  first.join();
  second.join();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  const int pid = ReplyPid(a.body);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ReplyPid(b.body), pid);
  // Exactly one of them started it.
  EXPECT_NE(a.body.starts_with("{\"already\":true"), b.body.starts_with("{\"already\":true"))
      << a.body << b.body;
  EXPECT_EQ(Args(db), WantArgs(db, port));
  // The start route sets this flag and the stop route clears it, unlike the port route and the
  // restore, which leave it alone.
  EXPECT_TRUE(Current(db.id).last_running);

  auto stop = Call("/v1/dbengine/stop?dbId=db-twice");
  EXPECT_EQ(stop.status, 200) << stop.body;
  EXPECT_TRUE(testing::WaitForProcessGone(pid, 5s));
  EXPECT_FALSE(ports::PortOpen(port));
  EXPECT_FALSE(Current(db.id).last_running);
}

// Follows one instance through three requests that build on each other: p[0] to p[1] while
// stopped, p[1] again with a restart, then p[1] to p[2] while running.
TEST_F(DbEngineTest, PortChangesRewriteMyIniAndRestartWhatRan) {
  const auto p = FreePorts(3);
  const auto db = Db("db-move", p[0], Program("fake", "mysqld", kListening));
  Put({db});
  std::vector<std::tuple<std::string, int64_t, std::string>> hooked;
  SetPortChangedHook([&](const std::string& id, int64_t port, const std::string& name) {
    hooked.emplace_back(id, port, name);
  });

  // Stopped, no restart asked: files and configuration only.
  auto moved = PortChange(db.id, p[1]);
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, "{\"ok\":true,\"port\":" + Str(p[1]) + ",\"restarted\":false}\n");
  EXPECT_EQ(ReadText(db.ini_path), "[mysqld]\nport=" + Str(p[1]) + "\n");
  EXPECT_EQ(Current(db.id).port, p[1]);
  EXPECT_FALSE(ports::PortOpen(p[1]));
  EXPECT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked.back(), std::make_tuple(db.id, int64_t{p[1]}, db.name));

  // The same port with a restart: started there.
  auto restarted = PortChange(db.id, p[1], true);
  EXPECT_EQ(restarted.status, 200) << restarted.body;
  // The pid cannot be foreseen, so it is taken from the answer and put into the expected text,
  // which still lets the rest be compared in full.
  const int first = ReplyPid(restarted.body);
  EXPECT_EQ(restarted.body, "{\"ok\":true,\"pid\":" + Str(first) + ",\"port\":" + Str(p[1]) +
                                ",\"restarted\":true}\n");
  // The local record still holds p[0], which does no harm because the command gets its port as a
  // separate argument.
  EXPECT_EQ(Args(db), WantArgs(db, p[1]));
  EXPECT_FALSE(Current(db.id).last_running) << "the port change leaves lastRunning";

  // Running, no restart asked: stopped and started on the new port.
  auto again = PortChange(db.id, p[2]);
  EXPECT_EQ(again.status, 200) << again.body;
  const int second = ReplyPid(again.body);
  EXPECT_NE(second, first);
  EXPECT_TRUE(again.body.ends_with(",\"port\":" + Str(p[2]) + ",\"restarted\":true}\n"))
      << again.body;
  EXPECT_TRUE(testing::WaitForProcessGone(first, 5s));
  EXPECT_FALSE(ports::PortOpen(p[1]));
  EXPECT_TRUE(ports::PortOpen(p[2]));
  EXPECT_EQ(Args(db), WantArgs(db, p[2]));
  EXPECT_EQ(ReadText(db.ini_path), "[mysqld]\nport=" + Str(p[2]) + "\n");
  // One call for each of the three requests: the second kept its port but asked for a restart, and
  // it counts as well.
  EXPECT_EQ(hooked.size(), 3u);
}

// When the configuration cannot take the new port, my.ini goes back to what
// it held, so the two still agree.
TEST_F(DbEngineTest, APortTheConfigurationCannotTakeLeavesMyIniAsItWas) {
  const auto p = FreePorts(2);
  const auto db = Db("db-unsaved", p[0], Program("fake", "mysqld", kListening));
  Put({db});
  // The comment and the carriage returns make a true restore visible. A port change drops the
  // carriage return of the port line, so merely changing the port back would not give this text
  // again.
  WriteText(db.ini_path, "# main\r\n[mysqld]\r\nport=" + Str(p[0]) + "\r\n");
  const std::string ini = ReadText(db.ini_path);
  bool hooked = false;
  SetPortChangedHook([&](const std::string&, int64_t, const std::string&) { hooked = true; });
  // The open bracket leaves a file that does not parse, so recording the port fails. The instance
  // itself is still found, as the answer is the save error and not 404.
  WriteText(store().Path(), "databases: [unclosed\n");

  auto moved = PortChange(db.id, p[1]);
  EXPECT_EQ(moved.status, 500);
  // The reason between these two ends comes from the failed save and is not pinned down.
  EXPECT_TRUE(moved.body.starts_with("save port: ")) << moved.body;
  EXPECT_TRUE(moved.body.ends_with("; my.ini restored to port " + Str(p[0]) + "\n")) << moved.body;
  EXPECT_EQ(ReadText(db.ini_path), ini);
  EXPECT_FALSE(hooked);
  EXPECT_EQ(Current(db.id).port, p[0]);
}

// A server that never opens its port is ended before the failure is answered.
// Takes the 15 s the server is given.
TEST_F(DbEngineTest, AServerThatNeverListensIsEndedAndReported) {
  const auto p = FreePorts(2);
  const auto route = Db("db-slow-route", p[0], Program("slow-route", "mysqld", kSilent));
  const auto restore = Db("db-slow-restore", p[1], Program("slow-restore", "mysqld", kSilent));
  Put({route, restore});
  // Bound, not listening: no other program takes the ports during the wait.
  const auto reserved_route = testing::LoopbackSocket::BoundOnly(p[0]);
  // A socket that is bound but not listening refuses connections, so the start does not take the
  // port for one in use.
  const auto reserved_restore = testing::LoopbackSocket::BoundOnly(p[1]);
  httpx::Response answer;
  Status restored;
  // The two instances have separate locks, so their starts wait side by side and the test takes
  // about 15 s instead of 30.
  std::thread by_route([&] { answer = Call("/v1/dbengine/start?dbId=db-slow-route"); });
  std::thread by_restore([&] { restored = StartForRestore(store(), state_, "db-slow-restore"); });
  by_route.join();
  by_restore.join();

  EXPECT_EQ(answer.status, 504);
  EXPECT_EQ(answer.body, "mysql did not come up: port " + Str(p[0]) + " not open after 15s\n");
  // The script replaces itself with sleep through exec, which keeps the pid, so the number it
  // wrote is that of the process the agent started.
  const auto pid_of = [](const config::DatabaseInstance& db) {
    return std::stoi(ReadText(fs::path(db.bin_path).parent_path() / "pid"));
  };
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(restored.error().message(), "mysql did not come up pid=" + Str(pid_of(restore)) +
                                            " port=" + Str(p[1]) + ": port " + Str(p[1]) +
                                            " not open after 15s");
  // Checked without waiting: the process must already be gone when the answer arrives.
  EXPECT_FALSE(testing::ProcessAlive(pid_of(route)));
  EXPECT_FALSE(testing::ProcessAlive(pid_of(restore)));
  EXPECT_FALSE(Current(route.id).last_running);
}

// Calls the function directly instead of a route. The messages match those of the start route
// without the closing line feed, and a server found running on the port is a plain success.
TEST_F(DbEngineTest, StartForRestore) {
  const fs::path listening = Program("fake", "mysqld", kListening);
  const auto p = FreePorts(3);
  auto held = testing::LoopbackSocket::Listening();
  const ports::PortUser holder = ports::WhoUsesPort(held.port());
  // The order counts: dbs[0] is the instance that starts and dbs[4] the one whose program does not
  // exist.
  auto dbs = std::vector{Db("db-r", p[0], listening), Db("db-r-zero", 0, listening),
                         Db("db-r-held", held.port(), listening),
                         Db("db-r-crash", p[1], Program("crash", "mysqld", kCrashing)),
                         Db("db-r-nospawn", p[2], listening.parent_path() / "absent")};
  Put(dbs);

  const struct {
    std::string id, want;
  } failures[] = {
      {" ", "missing dbId"},
      {"nope", "database \"nope\" not found"},
      {"db-r-zero", "instance has no port"},
      {"db-r-held", serverctl::InUseText(held.port(), {holder.pid, holder.name})},
      {"db-r-nospawn", "mysql start: fork/exec " + dbs[4].bin_path + ": no such file or directory"},
  };
  for (const auto& f : failures) {
    auto s = StartForRestore(store(), state_, f.id);
    ASSERT_FALSE(s) << f.id;
    EXPECT_EQ(s.error().message(), f.want) << f.id;
  }
  // Kept out of the table because the message holds a pid that is not known beforehand.
  auto crashed = StartForRestore(store(), state_, "db-r-crash");
  ASSERT_FALSE(crashed);
  EXPECT_TRUE(crashed.error().message().starts_with("mysqld (pid=")) << crashed.error().message();

  // The id is trimmed; a server already on the port counts as started.
  ASSERT_TRUE(StartForRestore(store(), state_, " db-r "));
  // The restore returns only success or failure, so the pid is looked up through the port; the
  // same pid after the second call shows that no other server was started.
  const int pid = ports::PidByPort(p[0]);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(Args(dbs[0]), WantArgs(dbs[0], p[0]));
  ASSERT_TRUE(StartForRestore(store(), state_, "db-r"));
  EXPECT_EQ(ports::PidByPort(p[0]), pid);
  EXPECT_FALSE(Current("db-r").last_running) << "the restore leaves lastRunning";
}

}  // namespace
}  // namespace zentrova::dbengine
