/*
 * Confines the web views to the embedded UI at three points. CreateAppProfile ties the first two
 * to one profile: OriginFilter decides which requests may go out, and AppSchemeHandler answers
 * those for the app scheme from the asset table. GuardedPage is the third and decides where a page
 * may navigate, passing new windows to ExternalWindowPage, which only hands an address on.
 * IsAppUrl is the test for our own addresses that all three share.
 */
#include "main/web_security.h"

#include <QBuffer>
#include <QStandardPaths>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "commands/grants.h"
#include "main/agent_link.h"
#include "main/launch.h"

namespace zentrova::desktop {

void RegisterAppScheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // SecureScheme makes the pages a secure context, as https would; some web features exist only
  // there.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

bool IsAppUrl(const QUrl& url) {
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kAppHost) &&
         url.port() == -1 && url.userInfo().isEmpty();
}

AppSchemeHandler::AppSchemeHandler(std::span<const EmbeddedAsset> table, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), table_(table) {}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!IsAppUrl(url) || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // Percent escapes are resolved before the lookup: a request for /a%20b looks for "/a b".
  auto asset = LookupAsset(table_, url.path(QUrl::FullyDecoded).toStdString());
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The reply is read after this method returns, so the buffer cannot live on the stack; as the
  // job's child it is deleted with it.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray::fromStdString(asset->bytes));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(asset->mime), buffer);
}

void OriginFilter::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const QUrl url = info.requestUrl();
  const QString scheme = url.scheme();
  bool allowed = IsAppUrl(url) || scheme == "data" || scheme == "blob" || scheme == "devtools" ||
                 scheme == "chrome" || (scheme == "http" && url.host() == "127.0.0.1");
  // The agent's port held by another account: the page's requests (with
  // the agent's token) must not reach it.
  if (allowed && scheme == "http" && url.port() == AgentPort() && HeldByOther(AgentPort())) {
    allowed = false;
  }
  if (!allowed) info.block(true);
}

// The returned function tests the address itself, so it does not depend on its callers having done
// so.
ExternalOpener SystemBrowserOpener() {
  return [](const QUrl& url) {
    // A failure leaves the page as it is; there is no one to tell.
    if (IsOpenableUrl(url.toString().toStdString()))
      OpenWithDesktop(url.toString(), [](const Status&) {});
  };
}

GuardedPage::GuardedPage(QWebEngineProfile* profile, ExternalOpener opener, QObject* parent)
    : QWebEnginePage(profile, parent), opener_(std::move(opener)) {
  settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
}

bool GuardedPage::acceptNavigationRequest(const QUrl& url, NavigationType type,
                                          bool is_main_frame) {
  if (IsAppUrl(url)) return true;
  // Frames inside a page may show about: and data: content; the main frame may not, as it would
  // replace the UI.
  if (!is_main_frame && (url.scheme() == "about" || url.scheme() == "data")) return true;
  // Only what the user asked for (a link click) goes to the browser; a
  // redirect or script navigation is just refused.
  if (type == NavigationTypeLinkClicked && opener_ && IsOpenableUrl(url.toString().toStdString())) {
    opener_(url);
  }
  return false;
}

namespace {

// The target of a window.open or target=_blank link: its first navigation
// goes to the opener and the page goes away; it never renders anything.
class ExternalWindowPage : public QWebEnginePage {
 public:
  ExternalWindowPage(QWebEngineProfile* profile, ExternalOpener opener, QObject* parent)
      : QWebEnginePage(profile, parent), opener_(std::move(opener)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    // An empty or about: address is refused without using up the single hand-over, so a window
    // that starts at about:blank still gets its real address opened.
    if (!handled_ && opener_ && !url.isEmpty() && url.scheme() != "about") {
      // deleteLater waits for the event loop, and another navigation may come before that; the
      // flag keeps it from opening a second time.
      handled_ = true;
      if (IsOpenableUrl(url.toString().toStdString())) opener_(url);
      deleteLater();
    }
    return false;
  }

 private:
  ExternalOpener opener_;
  bool handled_ = false;
};

}  // namespace

QWebEnginePage* GuardedPage::createWindow(WebWindowType) {
  // With this page as parent, a window that never navigates is still deleted along with it.
  return new ExternalWindowPage(profile(), opener_, this);
}

// The profile's name gives it storage on disk, while the HTTP cache stays in memory and cookies
// are not saved. Handler and filter are children of the profile and live as long as it does; the
// handler keeps only a span, so the table must outlive the profile.
QWebEngineProfile* CreateAppProfile(std::span<const EmbeddedAsset> table, QObject* parent) {
  auto* profile = new QWebEngineProfile(QStringLiteral("Zentrova"), parent);
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile->installUrlSchemeHandler(kScheme, new AppSchemeHandler(table, profile));
  profile->setUrlRequestInterceptor(new OriginFilter(profile));
  return profile;
}

}  // namespace zentrova::desktop
