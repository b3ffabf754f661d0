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

TEST(UiSupportTest, RunsTheCompressCommandOnlyOnAPageToRead) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "site");
  const std::string page = dir / "site/a.htm";
  WriteBytes(page, "x");
  const std::string fifo = dir / "site/fifo.htm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(page, dir / "site/link.htm");
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"a page", page, page, true},
      {"a link to a page", dir / "site/link.htm", page, true},
      {"no input", "", page, false},
      {"no output", page, "", false},
      {"missing file", dir / "site/none.htm", page, false},
      {"folder", dir / "site", page, false},
      {"FIFO", fifo, page, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarvik::CompressCommandRuns(QString::fromStdString(c.input),
                                          QString::fromStdString(c.output)),
              c.runs)
        << c.name;
  }
}

TEST(UiSupportTest, AsksOnlyWhenAnotherFileWouldBeReplaced) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "site");
  WriteBytes(dir / "site/page.htm", "page\n");
  WriteBytes(dir / "site/other.htm", "other\n");
  std::filesystem::create_symlink(dir / "site/page.htm", dir / "site/link.htm");
  std::filesystem::create_hard_link(dir / "site/page.htm", dir / "site/hard.htm");
  const QString start = QDir::currentPath();
  QDir::setCurrent(QString::fromStdString(dir / "site"));

  struct Case {
    const char* name;
    std::string input;
    std::string output;
    bool asks;
  };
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

TEST(UiSupportTest, TakesTheFirstDroppedLocalFile) {
  TempFolder dir;
  WriteBytes(dir / "page.htm", "x\n");
  const QUrl page = QUrl::fromLocalFile(QString::fromStdString(dir / "page.htm"));
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path().string()));
  struct Case {
    const char* name;
    QList<QUrl> urls;
    QString page;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"a page", {page}, page.toLocalFile()},
      {"a folder, then a page", {folder, page}, page.toLocalFile()},
      {"a web page", {QUrl("https://example.org/a.htm")}, ""},
      {"a folder", {folder}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tarvik::DroppedPage(c.urls), c.page) << c.name;
}

TEST(UiSupportTest, PlacesALabelWhereItShowsWhole) {
  struct Case {
    int wanted, height, box_top, top;
  };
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
