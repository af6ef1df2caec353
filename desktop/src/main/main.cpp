// The desktop program Zentrova: the log first, then one instance per user,
// then the windows, the tray icon and the agent check.

#include <QApplication>
#include <QDir>
#include <cstdio>

#include "main/agent_link.h"
#include "main/asset_table.h"
#include "main/desktop_app.h"
#include "main/single_instance.h"
#include "main/ui_log.h"
#include "main/web_security.h"
#include "main/window_rules.h"

int main(int argc, char** argv) {
  using namespace zentrova::desktop;
  InitUiLog(UiLogPath(FindRoot(), ExecutableDir()));

  RegisterAppScheme();  // Qt requires it before the application exists
  QCoreApplication::setApplicationName(QString::fromLatin1(kProductName));
  QCoreApplication::setOrganizationName(QString::fromLatin1(kProductName));
  QCoreApplication::setApplicationVersion(QStringLiteral(ZENTROVA_DESKTOP_VERSION));
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  SingleInstance instance;
  const auto role = instance.Claim(QCoreApplication::arguments(), QDir::currentPath());
  if (!role) {
    std::fprintf(stderr, "Zentrova: %s\n", role.error().c_str());
    Fatal("single instance: " + role.error());
  }
  if (*role == SingleInstance::Role::kHandedOver) return 0;

  DesktopApp desktop(UiAssets());
  QObject::connect(&instance, &SingleInstance::SecondInstance, &desktop,
                   &DesktopApp::OnSecondInstance);
  desktop.Start();
  return QApplication::exec();
}
