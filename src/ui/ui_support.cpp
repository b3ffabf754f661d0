#include "ui_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QSvgRenderer>
#include <QWidget>
#include <filesystem>
#include <system_error>

#include "file_io.h"

namespace tarvik {

std::string ToPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

QString FromPath(const std::string& path) {
  return QFile::decodeName(QByteArray::fromStdString(path));
}

bool CompressCommandRuns(const QString& html_name, const QString& output_filename) {
  return !html_name.isEmpty() && !output_filename.isEmpty() && IsRegularFile(ToPath(html_name));
}

QPixmap Picture(const QString& resource, QSize size) {
  const qreal ratio = qGuiApp->devicePixelRatio();
  QPixmap pixmap(size * ratio);
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(resource);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  painter.end();
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

void ShowErrorBox(QWidget* owner, const QString& message) {
  QMessageBox::critical(owner, QString::fromLatin1(kApplicationTitle), message, QMessageBox::Ok);
}

bool ReplacesAnotherFile(const QString& input, const QString& output) {
  if (input.isEmpty() || output.isEmpty()) return false;
  const QFileInfo page(input);
  const QFileInfo target(output);
  if (!page.isFile() || !target.exists() || target.isDir()) return false;
  std::error_code error;
  const bool same = std::filesystem::equivalent(ToPath(page.absoluteFilePath()),
                                                ToPath(target.absoluteFilePath()), error);
  return !same;
}

bool OutputFollowsPage(const QString& page, const QString& output) {
  if (output.isEmpty()) return true;
  if (page.isEmpty()) return false;
  return QDir::cleanPath(QFileInfo(output).absoluteFilePath()) ==
         QDir::cleanPath(QFileInfo(page).absoluteFilePath());
}

QString DroppedPage(const QList<QUrl>& urls) {
  for (const QUrl& url : urls) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (!path.isEmpty() && !QFileInfo(path).isDir()) return path;
  }
  return {};
}

QString PageFromArguments(const QStringList& arguments) {
  if (arguments.size() < 2 || arguments[1].isEmpty()) return {};
  const QString& argument = arguments[1];
  const QString path =
      argument.startsWith(QLatin1String("file:")) ? QUrl(argument).toLocalFile() : argument;
  if (path.isEmpty()) return {};
  return QFileInfo(path).absoluteFilePath();
}

int LabelTop(int wanted, int height, int box_top) {
  return wanted + height <= box_top ? wanted : box_top - height;
}

}  // namespace tarvik
