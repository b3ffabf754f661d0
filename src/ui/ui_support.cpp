/*
 * Turns what a person types, chooses or drops into paths for the engine, or into the reason why a
 * path is refused. The checks keep no state: they look at the file system afresh, and a refusal is
 * a message, with an empty string for going on. ToPath and FromPath are the border between Qt's
 * text and the engine's bytes, and the checks that hand a path to the engine go through ToPath.
 * ShowErrorBox is also where RunGuarded ends up with an exception. The remaining helpers draw
 * pictures and fit text to the room it has.
 */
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
#include "site_run.h"

namespace tarvik {

std::string ToPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

QString FromPath(const std::string& path) {
  return QFile::decodeName(QByteArray::fromStdString(path));
}

QPixmap Picture(const QString& resource, QSize size) {
  const qreal ratio = qGuiApp->devicePixelRatio();
  // The pixmap is made in device pixels and told its ratio after painting: a size of 16 by 16 at a
  // ratio of 2 is drawn as 32 by 32 and shown as 16 by 16.
  QPixmap pixmap(size * ratio);
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(resource);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  painter.end();
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

void Describe(QWidget* control, const QString& name, const QString& description) {
  control->setAccessibleName(name);
  control->setAccessibleDescription(description);
}

void ShowErrorBox(QWidget* owner, const QString& message) {
  QMessageBox::critical(owner, QString::fromLatin1(kApplicationTitle), message, QMessageBox::Ok);
}

bool ReplacesAnotherFile(const QString& input, const QString& output) {
  if (input.isEmpty() || output.isEmpty()) return false;
  const QFileInfo page(input);
  const QFileInfo target(output);
  if (!page.isFile() || !target.exists() || target.isDir()) return false;
  // With an error code the comparison does not throw. If it fails it gives false, the files count
  // as different, and the person is asked.
  std::error_code error;
  const bool same = std::filesystem::equivalent(ToPath(page.absoluteFilePath()),
                                                ToPath(target.absoluteFilePath()), error);
  return !same;
}

bool OutputFollowsPage(const QString& page, const QString& output) {
  if (output.isEmpty()) return true;
  if (page.isEmpty()) return false;
  // Compares the paths as text with "." and ".." resolved. Links are not followed here, unlike in
  // ReplacesAnotherFile.
  return QDir::cleanPath(QFileInfo(output).absoluteFilePath()) ==
         QDir::cleanPath(QFileInfo(page).absoluteFilePath());
}

bool IsPageName(const QString& path) {
  return path.endsWith(QLatin1String(".htm"), Qt::CaseInsensitive) ||
         path.endsWith(QLatin1String(".html"), Qt::CaseInsensitive);
}

QString CompressRefusal(const QString& input, const QString& output) {
  if (input.isEmpty()) {
    return QStringLiteral(
        "There is no page to compress.\nChoose one with \"...\" beside \"HTML to process:\", "
        "or drop it on the window.");
  }
  const QFileInfo page(input);
  const QString named = QStringLiteral("Cannot compress \"%1\":\n").arg(page.absoluteFilePath());
  // Asked before the kind of file, so that a page that is gone is reported as gone and not as
  // irregular.
  if (!page.exists()) return named + QStringLiteral("the file is not there any more.");
  // A folder is a site, its pages below it.
  if (!page.isDir() && !IsRegularFile(ToPath(input))) {
    return named + QStringLiteral("it is not a regular file.");
  }
  if (output.isEmpty()) {
    return named + QStringLiteral("no output is named under \"Output to file name:\".");
  }
  return {};
}

QString DroppedPage(const QList<QUrl>& urls) {
  for (const QUrl& url : urls) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (!path.isEmpty()) return path;
  }
  return {};
}

QString DropRefusal(const QString& path) {
  const QFileInfo dropped(path);
  const QString named = QStringLiteral("Cannot take \"%1\":\n").arg(dropped.absoluteFilePath());
  if (dropped.isDir()) {
    try {
      // The pages a run over the folder would take, the first of them found being enough.
      if (SiteWalker(ToPath(path)).Next()) return {};
    } catch (const FileError& error) {
      // The folder that could not be read may be one below the folder dropped.
      return QString::fromLocal8Bit(error.what()) + '.';
    }
    return named + QStringLiteral("the folder holds no HTML pages (%1).").arg(kPagePatterns);
  }
  if (!dropped.exists()) return named + QStringLiteral("the file is not there any more.");
  if (!IsPageName(path)) {
    return named + QStringLiteral("it is not an HTML page (%1).").arg(kPagePatterns);
  }
  return {};
}

QString ToolTipText(const QString& text, const std::function<double(const QString&)>& width,
                    double room) {
  QStringList lines;
  for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
    // Fills each line as far as it goes. At a width of 1 per character and a room of 10, "aaaa
    // bbbb cc" becomes "aaaa bbbb", which is 9 wide, and "cc", since all three would need 12.
    if (!lines.isEmpty() && width(lines.back() + ' ' + word) <= room) {
      lines.back() += ' ' + word;
    } else {
      lines << word;
    }
  }
  // Escaped after the lines are measured, so that "<" counts with its own width and not with that
  // of "&lt;".
  for (QString& line : lines) line = line.toHtmlEscaped();
  // Rich text, so that the tooltip keeps these lines rather than one as wide as the text.
  return QStringLiteral("<p style=\"white-space:pre\">") + lines.join('\n') +
         QStringLiteral("</p>");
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
  // With `wanted` 10, `height` 16 and `box_top` 24 the label would end at 26, so it moves up to 8.
  return wanted + height <= box_top ? wanted : box_top - height;
}

}  // namespace tarvik
