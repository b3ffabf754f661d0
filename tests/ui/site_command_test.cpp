/*
 * Checks the texts with which the window talks about a whole site: why an output folder is
 * refused, what the question before a run says, and what is reported after a stop. The folder
 * checks use real folders and a symbolic link, because the answer depends on where a path leads.
 * The question is built from a hand-made search result, so its counts can be checked without
 * scanning a site.
 */
#include "site_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_folder.h"

namespace {

using tarvik::testing::TempFolder;

TEST(SiteCommandTest, RefusesAnOutputFolderThatWouldMeetTheSitesPages) {
  TempFolder dir;
  std::filesystem::create_directories(dir.path() / "site/sub");
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::filesystem::create_symlink(dir.path() / "site", dir.path() / "link");
  const std::string site = dir / "site";
  struct Case {
    const char* name;
    std::string output;
    const char* said;  // the start of the reason, "" for none
  };
  // Two of these outputs do not exist yet, so a folder has to be placed by its path alone;
  // "site/new/out" must still count as inside the site.
  const Case cases[] = {
      {"beside it", dir / "elsewhere", ""},
      {"a new folder beside it", dir / "new", ""},
      {"the site itself", site, "The output folder"},
      {"the site through a link", dir / "link", "The output folder"},
      {"inside it", dir / "site/sub", "The output folder"},
      {"a new folder inside it", dir / "site/new/out", "The output folder"},
      {"around it", dir.path().string(), "The output folder"},
  };
  for (const Case& c : cases) {
    const std::string problem = tarvik::OutputFolderProblem(site, c.output);
    // Any text starts with "", so the second half is what makes an empty `said` mean no problem at
    // all.
    EXPECT_TRUE(problem.starts_with(c.said) && (*c.said != '\0') == !problem.empty())
        << c.name << ": " << problem;
  }
  EXPECT_NE(tarvik::OutputFolderProblem(site, dir / "site/sub").find("lies inside"),
            std::string::npos);
  EXPECT_NE(tarvik::OutputFolderProblem(site, dir.path().string()).find("holds the folder"),
            std::string::npos);
}

TEST(SiteCommandTest, AsksOnceWithThePagesOfEachKind) {
  tarvik::SiteSearch search;
  search.pages = 12;
  search.warned.resize(5);
  // Two kinds share one line of the question: 2 pages of kPre and 1 of kXmp give "3 pages". The
  // lines add up to 7 for 5 pages, as a page may count under several kinds.
  search.kinds = {{tarvik::WarningKind::kPre, 2},
                  {tarvik::WarningKind::kXmp, 1},
                  {tarvik::WarningKind::kTab, 1},
                  {tarvik::WarningKind::kScript, 3}};
  EXPECT_EQ(tarvik::SiteQuestion(search),
            "Joining the lines of 5 of the 12 pages in this folder would change what they show:\n\n"
            "\u2022 3 pages: preformatted blocks would show as one line\n"
            "\u2022 1 page: tabs between two characters would run them together\n"
            "\u2022 3 pages: scripts would stop working once their lines are joined\n\n"
            "Compress them anyway, keep these parts as they are, or cancel?");
  // The noun follows the total and not the number done, hence "1 page" and "2,000 pages".
  EXPECT_EQ(tarvik::CancelledText(1, 1),
            "Cancelled: 1 of the 1 page compressed; every other page is as it was.");
  EXPECT_EQ(tarvik::CancelledText(1200, 2000),
            "Cancelled: 1,200 of the 2,000 pages compressed; every other page is as it was.");
}

}  // namespace
