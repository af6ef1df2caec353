#pragma once

// What keeps the privileged web views to our own pages: the zentrova://app
// scheme that serves the embedded UI, a page that opens every other address
// in the system browser instead of navigating to it, and a request filter
// that lets pages load nothing from other origins but the agent's API.

#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>
#include <functional>
#include <span>

#include "main/asset_table.h"

namespace zentrova::desktop {

inline constexpr char kScheme[] = "zentrova";
inline constexpr char kAppHost[] = "app";

// Registers the zentrova scheme; must run before the QApplication exists.
void RegisterAppScheme();

// Whether `url` is one of our pages' addresses (zentrova://app/...).
bool IsAppUrl(const QUrl& url);

// Serves zentrova://app/<path> from an asset table; anything else fails
// with "not found". The table must outlive the handler.
class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  AppSchemeHandler(std::span<const EmbeddedAsset> table, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  std::span<const EmbeddedAsset> table_;
};

// Lets requests reach only zentrova://app, the agent on 127.0.0.1, data:
// and blob: addresses, and Chromium's internal pages; everything else is
// blocked.
class OriginFilter : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT

 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

// Opens an address outside our pages: the system browser for http, https,
// mailto and tel; anything else is dropped. The default uses QDesktopServices.
using ExternalOpener = std::function<void(const QUrl&)>;
ExternalOpener SystemBrowserOpener();

// A page that stays on zentrova://app: a navigation elsewhere (a link, a
// redirect, a script) is refused and, when it is an address the system
// browser may open, handed to `opener`; a new window (target=_blank,
// window.open) never opens inside the program. Being only ever our own
// page, it may write to the clipboard from script (reading stays off).
class GuardedPage : public QWebEnginePage {
  Q_OBJECT

 public:
  GuardedPage(QWebEngineProfile* profile, ExternalOpener opener, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  ExternalOpener opener_;
};

// The profile both windows share: persistent storage (local storage
// survives a restart), the scheme handler and the filter installed.
QWebEngineProfile* CreateAppProfile(std::span<const EmbeddedAsset> table, QObject* parent);

}  // namespace zentrova::desktop
