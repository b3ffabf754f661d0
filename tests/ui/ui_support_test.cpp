/*
 * Checks the decisions behind the main window without opening it: whether an output would replace
 * another file, whether it moves along with a new page, which dropped item is taken, and how
 * refusals, tooltips and label positions come out. Each test runs a table of cases through one
 * function, against real files in a TempFolder where the answer depends on the disk. Tests with
 * relative paths change the process's current folder and put it back before the TempFolder goes.
 * Refusals are compared as whole texts, so a change of wording in the program must be made here
 * too.
 */
#include "ui_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace {

using tarvik::testing::TempFolder;
using tarvik::testing::WriteBytes;

TEST(UiSupportTest, AsksOnlyWhenAnotherFileWouldBeReplaced) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "site");
  WriteBytes(dir / "site/page.htm", "page\n");
  WriteBytes(dir / "site/other.htm", "other\n");
  // These two give the page a second and a third path: one through a symbolic link, one as a hard
  // link to the same file. Comparing paths as text would take both for other files.
  std::filesystem::create_symlink(dir / "site/page.htm", dir / "site/link.htm");
  std::filesystem::create_hard_link(dir / "site/page.htm", dir / "site/hard.htm");
  const QString start = QDir::currentPath();
  // Relative outputs such as "other.htm" are read from the current folder, so it has to be the
  // page's own folder while the cases run.
  QDir::setCurrent(QString::fromStdString(dir / "site"));

  struct Case {
    const char* name;
    std::string input;
    std::string output;
    bool asks;
  };
  // The question is asked just when both files exist and are different files. A new output, a
  // folder, an empty path or an input that is gone leaves nothing to ask about here.
  const std::vector<Case> cases = {
      {"another page", dir / "site/page.htm", dir / "site/other.htm", true},
      {"another page, relative", dir / "site/page.htm", "other.htm", true},
      {"the page itself", dir / "site/page.htm", dir / "site/page.htm", false},
      {"the page, relative", dir / "site/page.htm", "page.htm", false},
      {"the page, by a roundabout path", dir / "site/page.htm", "../site/./page.htm", false},
      {"a link to the page", dir / "site/page.htm", dir / "site/link.htm", false},
      {"another name of the page", dir / "site/page.htm", dir / "site/hard.htm", false},
      {"a new file", dir / "site/page.htm", dir / "site/new.htm", false},
      {"a folder", dir / "site/page.htm", dir / "site", false},
      {"no output", dir / "site/page.htm", "", false},
      {"no input", "", dir / "site/other.htm", false},
      {"an input that is gone", dir / "site/gone.htm", dir / "site/other.htm", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarvik::ReplacesAnotherFile(QString::fromStdString(c.input),
                                          QString::fromStdString(c.output)),
              c.asks)
        << c.name;
  }
  // The folder is left before the TempFolder removes it; otherwise later tests would run in a
  // folder that is no longer there.
  QDir::setCurrent(start);
}

TEST(UiSupportTest, MovesOnlyTheOutputTheWindowGaveThePage) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "site");
  WriteBytes(dir / "site/page.htm", "page\n");
  std::filesystem::create_symlink(dir / "site/page.htm", dir / "site/link.htm");
  const QString start = QDir::currentPath();
  QDir::setCurrent(QString::fromStdString(dir / "site"));

  struct Case {
    const char* name;
    std::string page;
    std::string output;
    bool follows;
  };
  // This is a question about what was typed and not about the file reached: a relative or
  // roundabout spelling of the page's path still follows it, but a link to the page does not,
  // although ReplacesAnotherFile treats that link as the same file. An empty output follows as
  // well, while one typed before there was a page stays.
  const std::vector<Case> cases = {
      {"no output yet", dir / "site/page.htm", "", true},
      {"no page nor output yet", "", "", true},
      {"the page's own path", dir / "site/page.htm", dir / "site/page.htm", true},
      {"the page's path, relative", dir / "site/page.htm", "page.htm", true},
      {"the page's path, roundabout", dir / "site/page.htm", "../site/./page.htm", true},
      {"another file", dir / "site/page.htm", dir / "site/other.htm", false},
      {"a typed link to the page", dir / "site/page.htm", dir / "site/link.htm", false},
      {"typed before any page", "", dir / "site/page.htm", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        tarvik::OutputFollowsPage(QString::fromStdString(c.page), QString::fromStdString(c.output)),
        c.follows)
        << c.name;
  }
  QDir::setCurrent(start);
}

TEST(UiSupportTest, TakesTheFirstDroppedLocalFileOrFolder) {
  TempFolder dir;
  WriteBytes(dir / "page.htm", "x\n");
  const QUrl page = QUrl::fromLocalFile(QString::fromStdString(dir / "page.htm"));
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path().string()));
  struct Case {
    const char* name;
    QList<QUrl> urls;
    QString page;
  };
  // The order of the drop decides between a folder and a page. An address that is not local is
  // passed over, so a page after it is still found; with nothing local left the result is empty.
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"a page", {page}, page.toLocalFile()},
      {"a folder, then a page", {folder, page}, folder.toLocalFile()},
      {"a web page, then a page", {QUrl("https://example.org/a.htm"), page}, page.toLocalFile()},
      {"a web page", {QUrl("https://example.org/a.htm")}, ""},
      {"a folder", {folder}, folder.toLocalFile()},
  };
  for (const Case& c : cases) EXPECT_EQ(tarvik::DroppedPage(c.urls), c.page) << c.name;
}

TEST(UiSupportTest, SaysWhyCompressCannotStart) {
  TempFolder dir;
  WriteBytes(dir / "page.htm", "x\n");
  const QString page = QString::fromStdString(dir / "page.htm");
  const QString folder = QString::fromStdString(dir.path().string());
  const QString gone = QString::fromStdString(dir / "gone.htm");
  const QString fifo = QString::fromStdString(dir / "fifo.htm");
  // Without the FIFO the case below would report a missing file and not the wrong kind of file, so
  // the test stops here if it cannot be made.
  ASSERT_EQ(::mkfifo(tarvik::ToPath(fifo).c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "page.htm", dir / "link.htm");
  const QString link = QString::fromStdString(dir / "link.htm");
  struct Case {
    const char* name;
    QString input, output, refusal;
  };
  // The page is checked before the output: with both empty the text speaks of the page alone. A
  // link counts as the file it leads to, and a folder is accepted as a site, but it needs an
  // output just as a page does.
  const std::vector<Case> cases = {
      {"ready", page, page, ""},
      {"ready for another output", page, folder + "/out.htm", ""},
      {"a link to a page", link, page, ""},
      {"a folder, a site", folder, folder, ""},
      {"no page", "", page,
       "There is no page to compress.\nChoose one with \"...\" beside \"HTML to process:\", or "
       "drop it on the window."},
      {"no page and no output", "", "",
       "There is no page to compress.\nChoose one with \"...\" beside \"HTML to process:\", or "
       "drop it on the window."},
      {"a page gone", gone, gone,
       "Cannot compress \"" + gone + "\":\nthe file is not there any more."},
      {"a FIFO", fifo, page, "Cannot compress \"" + fifo + "\":\nit is not a regular file."},
      {"no output", page, "",
       "Cannot compress \"" + page + "\":\nno output is named under \"Output to file name:\"."},
      {"a folder and no output", folder, "",
       "Cannot compress \"" + folder + "\":\nno output is named under \"Output to file name:\"."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarvik::CompressRefusal(c.input, c.output), c.refusal) << c.name;
  }
}

TEST(UiSupportTest, RefusesADropThatIsNoPage) {
  TempFolder dir;
  std::filesystem::create_directories(dir / "site/sub");
  std::filesystem::create_directories(dir / "empty/sub");
  std::filesystem::create_directories(dir / "hidden/.git");
  // The suffix is matched without regard to case, and the page lies one folder further down, so
  // the search has to descend.
  WriteBytes(dir / "site/sub/INDEX.HTM", "x\n");
  WriteBytes(dir / "empty/notes.txt", "x\n");
  // A page inside a folder whose name starts with a dot does not count, so "hidden" is refused
  // like a folder with no pages.
  WriteBytes(dir / "hidden/.git/page.html", "x\n");
  WriteBytes(dir / "page.Html", "x\n");
  auto path = [&](const char* name) { return QString::fromStdString(dir / name); };
  struct Case {
    const char* name;
    QString path, refusal;
  };
  const std::vector<Case> cases = {
      {"a page", path("page.Html"), ""},
      {"a folder with a page below", path("site"), ""},
      {"a text file", path("empty/notes.txt"),
       "Cannot take \"" + path("empty/notes.txt") + "\":\nit is not an HTML page (*.htm *.html)."},
      {"a folder of no pages", path("empty"),
       "Cannot take \"" + path("empty") + "\":\nthe folder holds no HTML pages (*.htm *.html)."},
      {"a folder whose only page is hidden", path("hidden"),
       "Cannot take \"" + path("hidden") + "\":\nthe folder holds no HTML pages (*.htm *.html)."},
      {"a file gone", path("gone.htm"),
       "Cannot take \"" + path("gone.htm") + "\":\nthe file is not there any more."},
  };
  for (const Case& c : cases) EXPECT_EQ(tarvik::DropRefusal(c.path), c.refusal) << c.name;
}

TEST(UiSupportTest, WrapsAndEscapesTooltips) {
  // Each character 10 wide: 30 characters to a line of 300.
  const auto width = [](const QString& text) { return 10.0 * text.size(); };
  struct Case {
    const char* name;
    QString text;
    QStringList lines;
  };
  // Lines break at blanks and may fill the width exactly: "preformatted text, text areas," has 30
  // characters and stays on one line, while "Compress carefully: preformatted" would have 32 and
  // is broken. A word wider than the limit gets a line to itself and is not cut.
  const std::vector<Case> cases = {
      {"short", "Open the help page", {"Open the help page"}},
      {"markup kept as text", "Exit QOR! <HTML>", {"Exit QOR! &lt;HTML&gt;"}},
      {"wrapped at blanks",
       "Compress carefully: preformatted text, text areas, scripts and styles keep their lines",
       {"Compress carefully:", "preformatted text, text areas,", "scripts and styles keep their",
        "lines"}},
      {"a word too long for a line",
       "see /a/very/long/path/of/forty/characters here",
       {"see", "/a/very/long/path/of/forty/characters", "here"}},
  };
  for (const Case& c : cases) {
    // The paragraph is preformatted so that the line breaks chosen here are the ones shown.
    EXPECT_EQ(tarvik::ToolTipText(c.text, width, 300),
              "<p style=\"white-space:pre\">" + c.lines.join('\n') + "</p>")
        << c.name;
  }
}

TEST(UiSupportTest, PlacesALabelWhereItShowsWhole) {
  struct Case {
    int wanted, height, box_top, top;
  };
  // A label keeps its wanted top unless its foot would pass the top of the box. With height 15
  // above a box at 36 it moves from 24 up to 36 - 15 = 21; with height 11 it could stand at 25 but
  // stays at 24.
  const std::vector<Case> cases = {
      {24, 12, 36, 24},
      {24, 11, 36, 24},
      {24, 15, 36, 21},
      {96, 17, 108, 91},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarvik::LabelTop(c.wanted, c.height, c.box_top), c.top)
        << c.wanted << " " << c.height << " " << c.box_top;
  }
}

}  // namespace
