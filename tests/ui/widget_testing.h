#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <ostream>

namespace tarvik::testing {

// Runs `action` on the first visible window of type T as soon as one is shown, so that a
// test can answer a modal dialog that the command under test opens. The poller belongs to
// `owner` and gives up after `deadline_ms`: one that outlives its test must not act on
// the next test's windows with the references of the last.
template <typename T>
void WhenShown(QObject* owner, std::function<void(T*)> action, int deadline_ms = 10000) {
  auto* timer = new QTimer(owner);
  timer->setInterval(5);
  auto* deadline = new QElapsedTimer;
  deadline->start();
  QObject::connect(timer, &QObject::destroyed, [deadline] { delete deadline; });
  QObject::connect(timer, &QTimer::timeout, [timer, action, deadline, deadline_ms] {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (auto* wanted = qobject_cast<T*>(window); wanted != nullptr && wanted->isVisible()) {
        timer->stop();
        timer->deleteLater();
        action(wanted);
        return;
      }
    }
    if (deadline->hasExpired(deadline_ms)) {
      timer->stop();
      timer->deleteLater();
      ADD_FAILURE() << "no " << T::staticMetaObject.className() << " was shown";
    }
  });
  timer->start();
}

// Takes the file URLs that the program asks the desktop to open.
class OpenedUrls : public QObject {
  Q_OBJECT

 public:
  OpenedUrls() { QDesktopServices::setUrlHandler("file", this, "open"); }
  ~OpenedUrls() override { QDesktopServices::unsetUrlHandler("file"); }

  QList<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

}  // namespace tarvik::testing

// GoogleTest prints Qt's strings as text.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
