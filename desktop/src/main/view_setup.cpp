#include "main/view_setup.h"

#include <QEvent>
#include <QGuiApplication>
#include <QNativeGestureEvent>
#include <QPalette>
#include <QStyleHints>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWheelEvent>
#include <QWidget>
#include <cmath>

namespace zentrova::desktop {
namespace {

// Chromium turns one wheel notch (120 eighths of a degree) into 100 pixels.
constexpr double kPixelsPerNotch = 100.0;

class CtrlWheelFilter : public QObject {
 public:
  explicit CtrlWheelFilter(QWebEngineView* view) : QObject(view), view_(view) {
    view->installEventFilter(this);
    // The surface the engine draws on is a child, made (and remade after a
    // renderer crash) by the view: watch each one that appears.
    for (QWidget* child : view->findChildren<QWidget*>()) child->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded) {
      auto* added = static_cast<QChildEvent*>(event)->child();
      if (added->isWidgetType()) added->installEventFilter(this);
      return false;
    }
    if (event->type() == QEvent::NativeGesture) {
      // A touchpad pinch would scale the page on the engine's side; pages
      // get it as browsers give it, a Ctrl+wheel whose deltaY is
      // -100 * ln(scale change).
      auto* gesture = static_cast<QNativeGestureEvent*>(event);
      if (gesture->gestureType() != Qt::ZoomNativeGesture &&
          gesture->gestureType() != Qt::SmartZoomNativeGesture) {
        return false;
      }
      // Accepted, or it would go on to the parent widgets.
      gesture->accept();
      if (gesture->gestureType() == Qt::SmartZoomNativeGesture) return true;
      if (gesture->value() > -1) {
        ForwardToPage(watched, gesture->position(), 0, -100.0 * std::log1p(gesture->value()),
                      gesture->modifiers());
      }
      return true;
    }
    if (event->type() != QEvent::Wheel) return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    if (!(wheel->modifiers() & Qt::ControlModifier)) return false;
    wheel->accept();
    auto delta = [&](int angle, int pixels) {
      return angle != 0 ? -angle * kPixelsPerNotch / 120.0 : -static_cast<double>(pixels);
    };
    ForwardToPage(watched, wheel->position(),
                  delta(wheel->angleDelta().x(), wheel->pixelDelta().x()),
                  delta(wheel->angleDelta().y(), wheel->pixelDelta().y()), wheel->modifiers());
    return true;
  }

 private:
  void ForwardToPage(QObject* watched, QPointF at, double dx, double dy,
                     Qt::KeyboardModifiers modifiers) {
    QWebEnginePage* page = view_->page();
    if (!page) return;
    if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget != view_) {
      at = widget->mapTo(view_, at);
    }
    const double zoom = page->zoomFactor() > 0 ? page->zoomFactor() : 1.0;
    page->runJavaScript(
        QStringLiteral(
            "(function (x, y, dx, dy, shift, alt, meta) {"
            "  const target = document.elementFromPoint(x, y) || document.documentElement;"
            "  if (!target) return;"
            "  target.dispatchEvent(new WheelEvent('wheel', {bubbles: true,"
            "    cancelable: true, composed: true, clientX: x, clientY: y,"
            "    deltaX: dx, deltaY: dy, deltaMode: 0, ctrlKey: true,"
            "    shiftKey: shift, altKey: alt, metaKey: meta}));"
            "})(%1, %2, %3, %4, %5, %6, %7)")
            .arg(at.x() / zoom)
            .arg(at.y() / zoom)
            .arg(dx)
            .arg(dy)
            .arg(modifiers & Qt::ShiftModifier ? "true" : "false")
            .arg(modifiers & Qt::AltModifier ? "true" : "false")
            .arg(modifiers & Qt::MetaModifier ? "true" : "false"));
  }

  QWebEngineView* view_;
};

}  // namespace

QColor StartupBackground() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  if (QGuiApplication::styleHints()->colorScheme() == Qt::ColorScheme::Light) {
    return QColor::fromRgb(kLightBackground);
  }
#endif
  return QColor::fromRgb(kDarkBackground);
}

void SetStartupBackground(QWebEngineView* view, const QColor& background) {
  QPalette palette = view->palette();
  palette.setColor(QPalette::Window, background);
  palette.setColor(QPalette::Base, background);
  view->setPalette(palette);
  view->setAutoFillBackground(true);
  // The page's colour is also the clear colour of the surface it draws on.
  if (view->page()) view->page()->setBackgroundColor(background);
}

void KeepZoomWithThePage(QWebEngineView* view) { new CtrlWheelFilter(view); }

}  // namespace zentrova::desktop
