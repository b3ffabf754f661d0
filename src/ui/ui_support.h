#pragma once

#include <QList>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <exception>
#include <functional>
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

// What a screen reader says of `control`: what it is, then what it is for.
void Describe(QWidget* control, const QString& name, const QString& description);

// The application's standard error box: a critical message titled with the application's
// title, showing `message`, with one OK button.
void ShowErrorBox(QWidget* owner, const QString& message);

// Whether compressing `input` into `output` would replace a file other than the page
// itself, so that a person must agree first. Relative paths are taken from the current
// folder, as the run takes them; a link to the page, or another name of it, is the page.
// No run starts without an input file, so without one nothing is replaced.
bool ReplacesAnotherFile(const QString& input, const QString& output);

// Whether the output box's `output` is still the one the window gave `page`, its own path,
// or is empty, so that it goes along when another page is taken. A relative path is taken
// from the current folder: OutputFollowsPage("/site/a.htm", "./a.htm") in /site is true.
bool OutputFollowsPage(const QString& page, const QString& output);

// The patterns of the names of HTML pages, as the run over a folder takes them.
inline constexpr char kPagePatterns[] = "*.htm *.html";

// Whether `path` is named as an HTML page: its name ends in ".htm" or ".html", in any case.
bool IsPageName(const QString& path);

// Why Compress cannot start on `input`, a page (a regular file, once links are followed) or
// a folder of pages, into `output`, as a message that names the file and the reason, or ""
// when it can start.
QString CompressRefusal(const QString& input, const QString& output);

// The page among dropped `urls`: the first local file or folder, or "".
QString DroppedPage(const QList<QUrl>& urls);

// Why the dropped `path` is not taken, as a message that names it and the reason, or ""
// when it is an HTML page or a folder that holds one. A person drops what was at hand, so
// a file not named as a page is taken for a slip; the input chooser takes any file.
QString DropRefusal(const QString& path);

// `text` as a tooltip: escaped, so that "Exit QOR! <HTML>" shows as written, and broken at
// blanks into lines no wider than `room` as `width` measures them. A word wider than
// `room` stands on a line of its own.
QString ToolTipText(const QString& text, const std::function<double(const QString&)>& width,
                    double room = 300);

// The page named on the command line (`arguments` includes the program's name), as an
// absolute path, or "" when none is named. A file: URL names its local file.
QString PageFromArguments(const QStringList& arguments);

// The top of a label that names the box below it: `wanted` when the label's `height`
// fits above `box_top`, otherwise high enough that its descenders clear the box.
int LabelTop(int wanted, int height, int box_top);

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
