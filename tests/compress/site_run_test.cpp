/*
 * Checks three parts of a site run: how ClashOfMirror tells a mirrored tree from its sources, what
 * RunPages reports when the flush of new names fails, and which paths WalkFilter leaves out. The
 * first and last are tables of path strings with the expected answer; the middle one replaces real
 * pages in a temporary folder, with a seam switched on just around the run. A failing row is named
 * by the text streamed into its expectation.
 */
#include "site_run.h"

#include <gtest/gtest.h>

#include "file_io_seams.h"
#include "temp_folder.h"

namespace tarvik {
namespace {

TEST(SiteRunTest, RefusesAMirroredTreeOverOrAmongItsSources) {
  struct Case {
    const char* name;
    const char* tree;
    MirrorSource source;
    MirrorClash clash;
  };
  // The root has a row of its own because it already ends in a slash: a test for the tree plus a
  // slash would look for // and miss /s.
  const Case cases[] = {
      {"the folder itself", "/s", {"/s", true, ""}, MirrorClash::kTreeIsSource},
      {"below the folder", "/s/out", {"/s", true, ""}, MirrorClash::kTreeInSource},
      {"around the folder", "/s", {"/s/sub", true, ""}, MirrorClash::kSourceInTree},
      {"the root around all", "/", {"/s", true, ""}, MirrorClash::kSourceInTree},
      {"a folder sharing the name's start", "/site2", {"/site", true, ""}, MirrorClash::kNone},
      {"beside the folder", "/out", {"/s", true, ""}, MirrorClash::kNone},
      {"a page over itself", "/s", {"/s/p.htm", false, "/s/p.htm"}, MirrorClash::kOutputIsSource},
      {"a page through a link",
       "/o",
       {"/s/p.htm", false, "/s/p.htm"},
       MirrorClash::kOutputIsSource},
      {"a page deeper in the tree", "/s", {"/s/sub/p.htm", false, "/s/p.htm"}, MirrorClash::kNone},
      {"a page elsewhere", "/o", {"/s/p.htm", false, "/o/p.htm"}, MirrorClash::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClashOfMirror(c.tree, c.source), c.clash) << c.name;
  }
}

TEST(SiteRunTest, TellsOfPagesReplacedWhenTheLastFlushFails) {
  testing::TempFolder dir;
  std::vector<std::string> pages;
  for (const char* name : {"a.htm", "b.htm", "c.htm"}) {
    pages.push_back(dir / name);
    testing::WriteBytes(pages.back(), " page \n");
  }
  BackupFolder backups(dir / "Backup", BackupFolder::Naming::kRunFolder);
  std::size_t next = 0;
  std::vector<RunOutcome> outcomes;
  seams::FailNewNames(true);
  RunPages(
      [&]() -> std::optional<SiteJob> {
        if (next == pages.size()) return std::nullopt;
        const std::string& page = pages[next++];
        return PageJob{FilePage{page}, FileOutput{page}};
      },
      backups, 2, [&](const SiteJob&, const RunOutcome& outcome) { outcomes.push_back(outcome); });
  seams::FailNewNames(false);
  ASSERT_EQ(outcomes.size(), pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(outcomes[i].status, RunStatus::kFailed);
    // Position 0 makes rfind a test of the start alone; the reason that follows the colon may
    // differ by system.
    EXPECT_EQ(outcomes[i].message.rfind(pages[i] + ": written, but a power cut may still undo "
                                                   "it: ",
                                        0),
              0u)
        << outcomes[i].message;
    // The run trims the blanks around the page and puts its mark in front, so these bytes show
    // that the new page is in place although the run reports failure.
    EXPECT_EQ(testing::ReadBytes(pages[i]), "<!--QOR-->page") << "it was replaced";
    EXPECT_EQ(testing::ReadBytes(outcomes[i].backup_path), " page \n") << "and its backup kept";
  }
}

TEST(SiteRunTest, SkipsHiddenAndExcludedPathsBelowTheFolder) {
  struct Case {
    const char* relative;
    bool hidden;
    std::vector<std::string> excludes;
    bool skipped;
  };
  const Case cases[] = {
      {"a.html", false, {}, false},
      {".git", false, {}, true},
      {"sub/.#a.html", false, {}, true},
      {"sub/.#a.html", true, {}, false},
      {"lib/node_modules", true, {"node_modules"}, true},
      {"node_modules_old", true, {"node_modules"}, false},
      {"drafts", true, {"drafts/*"}, false},
      {"drafts/a.html", true, {"drafts/*"}, true},
      {"lib/drafts/a.html", true, {"drafts/*"}, false},
      {"lib/b.HTM", true, {"*.css", "*.HTM"}, true},
  };
  for (const Case& c : cases) {
    // The second pair of parentheses keeps the macro from taking the comma inside the braces as
    // one between its arguments.
    EXPECT_EQ((WalkFilter{c.hidden, c.excludes}.Skips(c.relative)), c.skipped)
        << c.relative << (c.hidden ? " with hidden names" : "");
  }
}

}  // namespace
}  // namespace tarvik
