// The desktop bridge inside real web views: the embedded page served from
// zentrova://app reaches the commands over QWebChannel, each call checked
// against its window's grants; navigation away from our pages never happens
// inside the view. Beside it, the agent link's requests against a loopback
// peer, made from a thread of their own as the program makes them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QNativeGestureEvent>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWheelEvent>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "commands/bridge.h"
#include "main/agent_link.h"
#include "main/asset_table.h"
#include "main/view_setup.h"
#include "main/web_security.h"

namespace zentrova::desktop {
std::span<const EmbeddedAsset> TestUiAssets();
std::span<const EmbeddedAsset> RealUiAssets();

namespace {

class FakeHost : public DesktopHost {
 public:
  QWebEngineView* Window(std::string_view label) override {
    if (label == "main") return main;
    if (label == "tray-popup") return popup;
    return nullptr;
  }
  void ShowMainWindow() override { ++shown; }
  void Quit() override { ++quit; }
  QString ProgramPath() override { return "/opt/Zentrova"; }
  bool HasTray() const override { return has_tray; }

  QWebEngineView* main = nullptr;
  QWebEngineView* popup = nullptr;
  int shown = 0, quit = 0;
  bool has_tray = true;
};

bool WaitUntil(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

QVariant Eval(QWebEnginePage* page, const QString& script) {
  QVariant result;
  bool done = false;
  page->runJavaScript(script, [&](const QVariant& v) {
    result = v;
    done = true;
  });
  WaitUntil([&] { return done; });
  return result;
}

// Invokes `operation` from the page and returns "ok:<json>" or "err:<json>".
QString InvokeFromPage(QWebEnginePage* page, const QString& operation, const QString& args) {
  const QString key = "r" + QString::number(qHash(operation + args));
  Eval(page, QStringLiteral("window.__results = window.__results || {};"
                            "window.__ZENTROVA_DESKTOP__.invoke('%1', %2).then("
                            "v => window.__results['%3'] = 'ok:' + JSON.stringify(v),"
                            "e => window.__results['%3'] = 'err:' + JSON.stringify(e)); 0")
                 .arg(operation, args, key));
  QString out;
  WaitUntil([&] {
    out = Eval(page, QStringLiteral("(window.__results || {})['%1'] || ''").arg(key)).toString();
    return !out.isEmpty();
  });
  return out;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = CreateAppProfile(TestUiAssets(), nullptr);
    main_ = MakeView("main", &host_.main, &opened_main_);
    popup_ = MakeView("tray-popup", &host_.popup, &opened_popup_);
  }
  void TearDown() override {
    delete main_;
    delete popup_;
    delete profile_;
  }

  QWebEngineView* MakeView(const QString& label, QWebEngineView** slot, QList<QUrl>* opened) {
    auto* view = new QWebEngineView;
    auto* page = new GuardedPage(
        profile_, [opened](const QUrl& u) { opened->append(u); }, view);
    InstallBridge(page, new DesktopBridge(label, &host_, view));
    view->setPage(page);
    KeepZoomWithThePage(view);
    if (label == "main") SetStartupBackground(view, StartupBackground());
    *slot = view;
    bool loaded = false;
    QObject::connect(page, &QWebEnginePage::loadFinished, [&loaded](bool) { loaded = true; });
    view->setUrl(QUrl(label == "main" ? "zentrova://app/index.html" : "zentrova://app/tray.html"));
    view->resize(400, 300);
    view->show();
    EXPECT_TRUE(WaitUntil([&] { return loaded; }));
    return view;
  }

  FakeHost host_;
  QWebEngineProfile* profile_ = nullptr;
  QWebEngineView* main_ = nullptr;
  QWebEngineView* popup_ = nullptr;
  QList<QUrl> opened_main_, opened_popup_;
};

TEST_F(BridgeTest, EmbeddedPageReachesTheBridge) {
  // The placeholder page invokes agent_test at load and marks the body.
  ASSERT_TRUE(WaitUntil([&] {
    return Eval(main_->page(), "document.body.className").toString() == "desktop-ready";
  }));
  EXPECT_EQ(Eval(main_->page(), "document.getElementById('state').textContent").toString(),
            QString(kAgentTestGreeting));
  EXPECT_EQ(QString(kAgentTestGreeting).size(), 15);
}

TEST_F(BridgeTest, TrayPopupIsRefusedWhatItIsNotGranted) {
  EXPECT_EQ(InvokeFromPage(popup_->page(), "run_installer",
                           "{installerPath: '/bin/sh', installDir: '/tmp'}"),
            R"(err:"run_installer not allowed on window \"tray-popup\"")");
  EXPECT_EQ(InvokeFromPage(popup_->page(), "agent_test", "{}"),
            R"(err:"agent_test not allowed on window \"tray-popup\"")");
  EXPECT_EQ(InvokeFromPage(popup_->page(), "window:minimize", "{}"),
            R"(err:"window:minimize not allowed on window \"tray-popup\"")");
  EXPECT_EQ(host_.shown, 0);
  EXPECT_EQ(InvokeFromPage(popup_->page(), "open_main_window", "{}"), "ok:null");
  EXPECT_EQ(host_.shown, 1);
  EXPECT_EQ(InvokeFromPage(popup_->page(), "window:set-size", "{width: 240, height: 300}"),
            "ok:null");
  EXPECT_EQ(popup_->size(), QSize(240, 300));
}

TEST_F(BridgeTest, FrameOperationsOfTheMainWindowOnly) {
  // Moving and resizing belong to the window manager, which the offscreen
  // platform lacks: the answer says whether it took over, never an error.
  const QString granted[][3] = {
      {"window:start-drag", "{}", "ok:(true|false)"},
      {"window:start-resize", "{edge: 'top-left'}", "ok:(true|false)"},
      {"window:start-resize", "{edge: 'bottom'}", "ok:(true|false)"},
      {"window:start-resize", "{edge: 'middle'}",
       R"(err:"invalid args for command window:start-resize")"},
      {"window:start-resize", "{}", R"(err:"invalid args for command window:start-resize")"},
      {"window:set-min-size", "{width: 'wide', height: 10}",
       R"(err:"invalid args for command window:set-min-size")"},
      {"window:set-min-size", "{width: 640, height: 420}", "ok:null"},
  };
  for (const auto& c : granted) {
    SCOPED_TRACE((c[0] + " " + c[1]).toStdString());
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(c[2]))
                    .match(InvokeFromPage(main_->page(), c[0], c[1]))
                    .hasMatch());
    EXPECT_EQ(InvokeFromPage(popup_->page(), c[0], c[1]).toStdString(),
              QString(R"(err:"%1 not allowed on window \"tray-popup\"")").arg(c[0]).toStdString());
  }
  EXPECT_EQ(main_->minimumSize(), QSize(640, 420));
  // The page makes the window no smaller than its layout allows.
  main_->resize(300, 200);
  EXPECT_EQ(main_->size(), QSize(640, 420));
}

TEST_F(BridgeTest, HideWindowMinimisesWhereNoTrayCanBringItBack) {
  for (bool has_tray : {true, false}) {
    SCOPED_TRACE(has_tray ? "tray" : "no tray");
    host_.has_tray = has_tray;
    main_->showNormal();
    ASSERT_TRUE(main_->isVisible());
    EXPECT_EQ(InvokeFromPage(main_->page(), "hide_window", "{}"), "ok:null");
    EXPECT_EQ(main_->isVisible(), !has_tray);
    EXPECT_EQ(main_->isMinimized(), !has_tray);
  }
}

TEST_F(BridgeTest, CtrlWheelGoesToThePageNotToTheEngineZoom) {
  Eval(main_->page(),
       "window.__wheels = [];"
       "addEventListener('wheel', e => window.__wheels.push("
       "(e.ctrlKey ? 'ctrl ' : '') + Math.sign(e.deltaY) + (e.isTrusted ? '' : ' page')),"
       "{passive: true}); 0");
  QWidget* surface = main_->focusProxy();
  ASSERT_NE(surface, nullptr);
  auto wheel = [&](int notches, Qt::KeyboardModifiers modifiers) {
    const QPointF at(200, 150);
    QWheelEvent event(at, surface->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches),
                      Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(surface, &event);
  };
  auto wheels_seen = [&] { return Eval(main_->page(), "window.__wheels.join(',')").toString(); };

  EXPECT_EQ(InvokeFromPage(main_->page(), "webview:set-zoom", "{value: 1.25}"), "ok:null");
  wheel(3, Qt::ControlModifier);   // towards the user: zoom in
  wheel(-1, Qt::ControlModifier);  // away: zoom out
  {
    // A touchpad pinch apart: zoom in, as a browser gives it to pages.
    const QPointF at(200, 150);
    QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2,
                              at, at, surface->mapToGlobal(at), 0.2, QPointF());
    QCoreApplication::sendEvent(surface, &pinch);
  }
  auto made_for_page = [&] {
    QStringList made = wheels_seen().split(',', Qt::SkipEmptyParts).filter("ctrl");
    made.sort();
    return made.join(',').toStdString();
  };
  ASSERT_TRUE(WaitUntil([&] { return wheels_seen().count("ctrl") == 3; }, 10000))
      << wheels_seen().toStdString();
  // The Ctrl+wheel never reached the engine: the page got one made for it.
  EXPECT_EQ(made_for_page(), "ctrl -1 page,ctrl -1 page,ctrl 1 page");
  // A plain scroll passes as it is. The engine takes it another way, and a
  // busy renderer may let a lone notch go, so it is sent until one arrives.
  auto plain_seen = [&] { return wheels_seen().split(',').contains("-1"); };
  for (int i = 0; i < 5 && !plain_seen(); ++i) {
    wheel(1, Qt::NoModifier);
    (void)WaitUntil(plain_seen, 2000);
  }
  EXPECT_TRUE(plain_seen()) << wheels_seen().toStdString();
  EXPECT_EQ(Eval(main_->page(), "visualViewport.scale").toDouble(), 1.0);
  EXPECT_DOUBLE_EQ(main_->zoomFactor(), 1.25);
  // The popup, a page of the same origin, keeps its own zoom, so its page
  // still fits its window exactly (no scrollbar).
  EXPECT_DOUBLE_EQ(popup_->zoomFactor(), 1.0);
  EXPECT_EQ(Eval(popup_->page(), "innerWidth + 'x' + innerHeight").toString().toStdString(),
            "400x300");
}

// The program's own UI in the engine the program draws it with: form
// controls take the UI's font, as in the browser the UI's tests use (the
// engine's own default for a text input is a serif font).
TEST(RealUi, FormControlsDrawInTheUisFont) {
  if (!ZENTROVA_REAL_UI_EMBEDDED) GTEST_SKIP() << "built without desktop/ui/dist";
  QWebEngineProfile* profile = CreateAppProfile(RealUiAssets(), nullptr);
  {
    QWebEngineView view;
    auto* page = new QWebEnginePage(profile, &view);
    view.setPage(page);
    bool loaded = false;
    QObject::connect(page, &QWebEnginePage::loadFinished, [&loaded](bool) { loaded = true; });
    view.setUrl(QUrl("zentrova://app/index.html"));
    view.resize(900, 500);
    view.show();
    ASSERT_TRUE(WaitUntil([&] { return loaded; }));
    const QString fonts =
        Eval(page,
             "(() => { const out = [getComputedStyle(document.body).fontFamily];"
             "for (const tag of ['input', 'select', 'textarea', 'button']) {"
             "  const e = document.createElement(tag); document.body.append(e);"
             "  out.push(tag + ': ' + getComputedStyle(e).fontFamily); e.remove(); }"
             "return out.join('\\n'); })()")
            .toString();
    const QStringList lines = fonts.split('\n');
    ASSERT_EQ(lines.size(), 5) << fonts.toStdString();
    for (int i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].section(": ", 1).toStdString(), lines[0].toStdString())
          << lines[i].toStdString();
    }
  }
  delete profile;
}

// The folder picker sits over the main window, modal to it; while it is up
// a second request does not open another, and is answered null.
TEST_F(BridgeTest, OnePickerAtATimeOverTheMainWindow) {
  Eval(main_->page(),
       "window.__picks = [];"
       "for (let i = 0; i < 2; ++i) window.__ZENTROVA_DESKTOP__.invoke('pick_site_root_folder', {})"
       ".then(v => window.__picks.push(JSON.stringify(v)), e => window.__picks.push('err')); 0");
  QFileDialog* picker = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) picker = d;
    }
    return picker != nullptr;
  }));
  EXPECT_EQ(picker->parentWidget(), main_);
  EXPECT_EQ(picker->windowModality(), Qt::WindowModal);
  ASSERT_TRUE(WaitUntil([&] { return Eval(main_->page(), "window.__picks.length").toInt() == 1; }));
  EXPECT_EQ(Eval(main_->page(), "window.__picks[0]").toString().toStdString(), "null")
      << "the second request is answered at once";
  int pickers = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) ++pickers;
  }
  EXPECT_EQ(pickers, 1);
  picker->reject();
  ASSERT_TRUE(WaitUntil([&] { return Eval(main_->page(), "window.__picks.length").toInt() == 2; }));
}

TEST_F(BridgeTest, MainWindowStartsWithTheDarkBackground) {
  EXPECT_EQ(main_->page()->backgroundColor(), QColor(0x16, 0x18, 0x1d));
  EXPECT_EQ(main_->palette().color(QPalette::Window), QColor(0x16, 0x18, 0x1d));
  EXPECT_TRUE(main_->autoFillBackground());
}

TEST_F(BridgeTest, CommandNamesAndArguments) {
  EXPECT_EQ(InvokeFromPage(main_->page(), "Agent_Test", "{}"),
            R"(err:"command Agent_Test not found")");
  EXPECT_EQ(InvokeFromPage(main_->page(), "agent_test", "{}"),
            QString("ok:\"%1\"").arg(kAgentTestGreeting));
  EXPECT_EQ(InvokeFromPage(main_->page(), "get_exe_icon", "{}"),
            R"(err:"invalid args `path` for command `get_exe_icon`: missing or not a text")");
  EXPECT_EQ(InvokeFromPage(main_->page(), "get_exe_icon", "{path: '/no/such/file'}"), "ok:null");
  EXPECT_EQ(
      InvokeFromPage(main_->page(), "run_installer", "{installerPath: 5, installDir: ''}"),
      R"(err:"invalid args `installerPath` for command `run_installer`: missing or not a text")");
  EXPECT_EQ(InvokeFromPage(main_->page(), "opener:open-url", "{url: 'file:///etc/passwd'}"),
            R"(err:"file:///etc/passwd is not allowed by the opener's scope")");
  EXPECT_EQ(InvokeFromPage(main_->page(), "app_close", "{}"), "ok:null");
  EXPECT_EQ(host_.quit, 1);
}

// Opening a path runs the desktop's opener (xdg-open, found on PATH) and
// answers with its failure: a stand-in opener that ends with an exit code and
// a reason on its error output, one that succeeds, none at all, and a path
// that does not exist.
TEST_F(BridgeTest, OpeningAPathReportsAFailingOpener) {
  QTemporaryDir bin;
  ASSERT_TRUE(bin.isValid());
  const QString opener = bin.path() + "/xdg-open";
  const QByteArray old_path = qgetenv("PATH");
  qputenv("PATH", bin.path().toUtf8());
  const QString file = bin.path() + "/php.ini";
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  auto write_opener = [&](const char* script) {
    QFile f(opener);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(script);
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  };
  const QString args = QStringLiteral("{path: '%1'}").arg(file);
  write_opener(
      "#!/bin/sh\necho 'xdg-open: looking' >&2\necho 'x-terminal-emulator: not found' >&2\nexit "
      "4\n");
  EXPECT_EQ(InvokeFromPage(main_->page(), "opener:open-path", args),
            QStringLiteral(
                R"(err:"cannot open %1: xdg-open exited with 4: x-terminal-emulator: not found")")
                .arg(file));
  write_opener("#!/bin/sh\nexit 0\n");
  // (Another path: the page keeps each call's first answer by its arguments.)
  EXPECT_EQ(InvokeFromPage(main_->page(), "opener:open-path",
                           QStringLiteral("{path: '%1'}").arg(bin.path())),
            "ok:null");
  EXPECT_EQ(InvokeFromPage(main_->page(), "opener:open-path",
                           QStringLiteral("{path: '%1/none'}").arg(bin.path())),
            QStringLiteral(R"(err:"cannot open %1/none: no such file or folder")").arg(bin.path()));
  QFile::remove(opener);
  EXPECT_EQ(
      InvokeFromPage(main_->page(), "opener:open-path",
                     QStringLiteral("{path: '%1', n: 2}").arg(file)),
      QStringLiteral(R"x(err:"cannot open %1: no opener (xdg-open is not installed)")x").arg(file));
  qputenv("PATH", old_path);
}

// What the opener starts (a file manager, a browser) may outlive the
// program: it gets standard input, output and error only, in a session of
// its own, for a path and for an address alike. The stand-in opener lists
// the descriptors a program it starts gets (ls reading /proc/self/fd adds
// its own 3); the program holds one without close-on-exec, as the web
// engine does.
TEST_F(BridgeTest, AnOpenedProgramGetsOnlyTheStandardStreams) {
  QTemporaryDir bin;
  ASSERT_TRUE(bin.isValid());
  const QByteArray old_path = qgetenv("PATH");
  qputenv("PATH", (bin.path() + ":/usr/bin:/bin").toUtf8());
  {
    QFile f(bin.path() + "/xdg-open");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        "#!/bin/sh\n"
        "case \"$1\" in http*) out=\"$(dirname \"$0\")/url\" ;; *) out=\"$(dirname \"$0\")/path\" "
        ";; esac\n"
        "ls /proc/self/fd | sort -n | tr '\\n' ' ' > \"$out.tmp\"\n"
        "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo own-session >> \"$out.tmp\"\n"
        "mv \"$out.tmp\" \"$out.fds\"\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  const int leaked = ::dup(2);
  ASSERT_GE(leaked, 3);
  struct Case {
    QString operation, args, list;
  } cases[] = {
      {"opener:open-path", QStringLiteral("{path: '%1'}").arg(bin.path()),
       bin.path() + "/path.fds"},
      {"opener:open-url", "{url: 'https://shop.test/'}", bin.path() + "/url.fds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation.toStdString());
    EXPECT_EQ(InvokeFromPage(main_->page(), c.operation, c.args), "ok:null");
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(c.list); }, 10000));
    QFile list(c.list);
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    EXPECT_EQ(list.readAll().toStdString(), "0 1 2 3 own-session\n");
  }
  ::close(leaked);
  qputenv("PATH", old_path);
}

TEST_F(BridgeTest, PageCopiesToTheSystemClipboard) {
  QGuiApplication::clipboard()->setText("before");
  // Both ways a page copies: the asynchronous clipboard and the copy command.
  const QString cases[][2] = {
      {"navigator.clipboard.writeText('copied-async').then(() => 'ok', e => String(e))",
       "copied-async"},
      {"(() => { const t = document.createElement('textarea'); t.value = 'copied-command';"
       "document.body.appendChild(t); t.select(); const ok = document.execCommand('copy');"
       "t.remove(); return ok ? 'ok' : 'refused'; })()",
       "copied-command"},
  };
  // The asynchronous clipboard answers only a page that has the focus.
  main_->activateWindow();
  main_->setFocus();
  ASSERT_TRUE(WaitUntil([&] { return Eval(main_->page(), "document.hasFocus()").toBool(); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c[1].toStdString());
    Eval(main_->page(), QStringLiteral("window.__copy = ''; Promise.resolve(%1).then(v => "
                                       "window.__copy = v); 0")
                            .arg(c[0]));
    QString outcome;
    WaitUntil([&] {
      outcome = Eval(main_->page(), "window.__copy").toString();
      return !outcome.isEmpty();
    });
    EXPECT_EQ(outcome.toStdString(), "ok");
    EXPECT_TRUE(WaitUntil([&] { return QGuiApplication::clipboard()->text() == c[1]; }, 5000))
        << QGuiApplication::clipboard()->text().toStdString();
  }
}

TEST_F(BridgeTest, NavigationAwayNeverHappensInsideTheView) {
  // A link click goes to the system browser; the view stays on our page.
  Eval(main_->page(),
       "const a = document.createElement('a'); a.href = 'https://example.com/docs';"
       "a.textContent = 'docs'; document.body.appendChild(a); a.click(); 0");
  ASSERT_TRUE(WaitUntil([&] { return !opened_main_.isEmpty(); }, 10000));
  EXPECT_EQ(opened_main_.first(), QUrl("https://example.com/docs"));
  // So does a script navigation (Chromium reports it as a link
  // navigation); a file address is refused and opened nowhere.
  Eval(main_->page(), "location.href = 'http://example.org/'; 0");
  Eval(main_->page(), "location.href = 'file:///etc/passwd'; 0");
  // A new window goes to the browser too, never into a view of ours.
  Eval(main_->page(), "window.open('https://example.net/x'); 0");
  ASSERT_TRUE(WaitUntil([&] { return opened_main_.size() >= 3; }, 10000));
  EXPECT_EQ(opened_main_.last(), QUrl("https://example.net/x"));
  WaitUntil([] { return false; }, 500);
  EXPECT_EQ(main_->url(), QUrl("zentrova://app/index.html"));
  EXPECT_EQ(
      QUrl::toStringList(opened_main_),
      QStringList({"https://example.com/docs", "http://example.org/", "https://example.net/x"}));
  // Content from another origin is blocked before it leaves.
  Eval(main_->page(),
       "fetch('https://example.com/').then(() => window.__f = 'loaded', () => window.__f = "
       "'blocked'); 0");
  QString fetched;
  ASSERT_TRUE(WaitUntil([&] {
    fetched = Eval(main_->page(), "window.__f || ''").toString();
    return !fetched.isEmpty();
  }));
  EXPECT_EQ(fetched, "blocked");
}

// A loopback peer that answers each connection with the canned reply for
// its request line's path, or with nothing for "/silent"; it keeps the
// last request it read.
class CannedPeer {
 public:
  explicit CannedPeer(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // The head, then as much body as Content-Length says.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const size_t head_end = request.find("\r\n\r\n");
      const size_t cl = request.find("Content-Length: ");
      if (head_end != std::string::npos && cl != std::string::npos && cl < head_end) {
        const size_t want = head_end + 4 + std::stoul(request.substr(cl + 16));
        while (request.size() < want) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
      }
      {
        std::lock_guard lock(mutex_);
        last_ = request;
      }
      const size_t sp = request.find(' ');
      const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      if (path == "/silent") {
        held_.push_back(c);  // open and unanswered until the peer ends
        continue;
      }
      const std::string reply = replies_.count(path) ? replies_.at(path) : "";
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
    for (int c : held_) ::close(c);
  }

  std::map<std::string, std::string> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
  std::mutex mutex_;
  std::string last_;
};

// A request as the program makes it: on a thread of its own.
// Bounds that a loaded machine meets; the silent peer's case shortens the
// whole exchange's.
Result<HttpReply> RequestFromThread(int port, const std::string& method, const std::string& target,
                                    const std::string& body = "",
                                    std::chrono::milliseconds whole = std::chrono::seconds(10)) {
  return std::async(std::launch::async,
                    [=] {
                      return LoopbackRequest(port, method, target, body, std::chrono::seconds(5),
                                             whole);
                    })
      .get();
}

TEST(AgentLinkHttp, RepliesFromALoopbackPeer) {
  CannedPeer peer({
      {"/v1/health", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"/chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n"},
      {"/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"},
      {"/moved", "HTTP/1.1 302 Found\r\nLocation: /v1/health\r\nContent-Length: 0\r\n\r\n"},
      {"/v1/agent/exit", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbye\n"},
      {"/garbage", "nonsense\r\n\r\n"},
  });
  struct Case {
    const char* target;
    int status;
    const char* body;
  } replies[] = {
      {"/v1/health", 200, "ok"},
      {"/chunked", 200, R"({"a":1})"},
      {"/missing", 404, "not found"},  // a status is a reply, not a failure
      {"/moved", 302, ""},             // redirects are not followed
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.target);
    auto reply = RequestFromThread(peer.port(), "GET", c.target);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
  EXPECT_NE(peer.last_request().find("GET /moved HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(peer.last_request().find("Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"),
            std::string::npos)
      << peer.last_request();

  auto exit = RequestFromThread(peer.port(), "POST", "/v1/agent/exit", "{}");
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_EQ(exit->body, "bye\n");
  const std::string post = peer.last_request();
  EXPECT_TRUE(post.starts_with("POST /v1/agent/exit HTTP/1.1\r\n")) << post;
  EXPECT_NE(post.find("Content-Type: application/json\r\n"), std::string::npos) << post;
  EXPECT_TRUE(post.ends_with("\r\n\r\n{}")) << post;

  EXPECT_FALSE(RequestFromThread(peer.port(), "GET", "/garbage"));
  // An unanswered request ends at the whole-exchange bound.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      RequestFromThread(peer.port(), "GET", "/silent", "", std::chrono::milliseconds(800)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(AgentLinkHttp, ClosedPort) {
  int port = 0;
  {
    CannedPeer peer({});
    port = peer.port();
    EXPECT_TRUE(std::async(std::launch::async, [port] {
                  return TcpConnects(port, std::chrono::milliseconds(500));
                }).get());
  }
  EXPECT_FALSE(std::async(std::launch::async, [port] {
                 return TcpConnects(port, std::chrono::milliseconds(500));
               }).get());
  EXPECT_FALSE(RequestFromThread(port, "GET", "/v1/health"));
}

}  // namespace
}  // namespace zentrova::desktop

int main(int argc, char** argv) {
  zentrova::desktop::RegisterAppScheme();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
