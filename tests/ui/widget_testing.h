#pragma once

#include <QApplication>
#include <QDesktopServices>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <ostream>

namespace tarvik::testing {

// Runs `action` on the first visible window of type T as soon as one is shown, so that a
// test can answer a modal dialog that the command under test opens.
template <typename T>
void WhenShown(std::function<void(T*)> action) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, action] {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (auto* wanted = qobject_cast<T*>(window); wanted != nullptr && wanted->isVisible()) {
        timer->stop();
        timer->deleteLater();
        action(wanted);
        return;
      }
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
