#pragma once

#include <QPixmap>
#include <QString>
#include <exception>
#include <string>

class QWidget;

namespace tarvik {

// The application's title: it captions every message box.
inline constexpr char kApplicationTitle[] = "QOR";

// Paths travel to the engine as the file system's bytes.
std::string ToPath(const QString& path);
QString FromPath(const std::string& path);

// A picture from the program's resources, drawn at `size` for the screen it is shown on.
QPixmap Picture(const QString& resource, QSize size);

// The application's standard error box: a critical message titled with the application's
// title, showing `message`, with one OK button.
void ShowErrorBox(QWidget* owner, const QString& message);

// Runs `command`; an exception that leaves it is shown in the standard error box, and the
// event loop goes on.
template <typename Command>
void RunGuarded(QWidget* owner, Command&& command) {
  try {
    command();
  } catch (const std::exception& error) {
    ShowErrorBox(owner, QString::fromLocal8Bit(error.what()));
  }
}

}  // namespace tarvik
