#include "ui_support.h"

#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QSvgRenderer>
#include <QWidget>

namespace tarvik {

std::string ToPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

QString FromPath(const std::string& path) {
  return QFile::decodeName(QByteArray::fromStdString(path));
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

}  // namespace tarvik
