/*
 * Checks that a restore puts a page's kept bytes back, and that it refuses when the page or its
 * path is not what it expects. CompressedPage leaves a page and its backup as a run would, and
 * Restore reads the index afresh and gathers one list of outcomes. Tests change the files between
 * these two steps, or during the restore through the after_found hook. Others check the parts a
 * restore rests on: one spelling for each page path, the reasons in the index, and the choice of
 * the original.
 */
#include "restore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backup.h"
#include "file_io.h"
#include "temp_folder.h"

namespace tarvik {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

class RestoreTest : public ::testing::Test {
 protected:
  // A page compressed after its backup was kept, as a run leaves it.
  std::string CompressedPage(const std::string& name, const std::string& original) {
    std::filesystem::create_directories(dir.path() / "site");
    const std::string page = PagePath(dir / ("site/" + name));
    WriteBytes(page, original);
    // The backup is flushed before the page is overwritten, so the index already names the
    // original bytes when Restore reads it.
    BackupFolder(backup_folder).Keep(page, original, BackupReason::kCompress, false).Flush();
    WriteBytes(page, "<!--QOR-->" + original);
    return page;
  }
  std::vector<RestoreOutcome> Restore(const std::vector<std::string>& pages,
                                      const RestoreOptions& options = {}) {
    BackupFolder folder(backup_folder);
    std::vector<std::string> warnings;
    const BackupIndex index(folder, warnings);
    std::vector<RestoreOutcome> outcomes;
    std::vector<PageToRestore> originals;
    // Just the page is given, which leaves the choice of backup to RestorePages; a second field
    // would name one.
    for (const std::string& page : pages) originals.push_back({page});
    RestorePages(
        folder, index, originals, 4,
        [&](const RestoreOutcome& outcome) { outcomes.push_back(outcome); }, options);
    return outcomes;
  }

  TempFolder dir;
  // Has to follow `dir`, since members are initialised in the order they are declared and this one
  // uses it.
  std::string backup_folder = dir / "Backup";
};

TEST_F(RestoreTest, PutsBackTheBytesItCheckedWhateverHappensMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& backup, const std::string& page)> meanwhile;
    RestoreStatus status;
    std::string page_after;  // "" for the original
  };
  // In the first two cases the backup's path leads to other bytes once the backup is found. A
  // restore that opened the path again would write those into the page, so success here means it
  // used what it had already read. In the third the page itself changes, and overwriting it would
  // lose the user's edit, so the restore has to fail.
  const std::vector<Case> cases = {
      {"another backup renamed over it",
       [](const std::string& backup, const std::string&) {
         WriteBytes(backup + ".other", "another page's original");
         std::filesystem::rename(backup + ".other", backup);
       },
       RestoreStatus::kRestored, ""},
      {"a link to a private file put in its place",
       [this](const std::string& backup, const std::string&) {
         WriteBytes(dir / "secret", "private");
         std::filesystem::remove(backup);
         std::filesystem::create_symlink(dir / "secret", backup);
       },
       RestoreStatus::kRestored, ""},
      {"the page edited by its user",
       [](const std::string&, const std::string& page) {
         std::ofstream(page, std::ios::app) << "an edit";
       },
       RestoreStatus::kFailed, "<!--QOR-->original page\nan edit"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(backup_folder);
    const std::string page = CompressedPage("index.htm", "original page\n");
    const std::string compressed = ReadBytes(page);
    RestoreOptions options;
    // Runs inside Restore, after the backup is found and before the page is replaced. Capturing by
    // reference works because `c` and `page` outlive that call.
    options.after_found = [&](const std::string& backup) { c.meanwhile(backup, page); };
    const std::vector<RestoreOutcome> outcomes = Restore({page}, options);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].status, c.status) << c.name << ": " << outcomes[0].message;
    EXPECT_EQ(ReadBytes(page), c.page_after.empty() ? "original page\n" : c.page_after) << c.name;
    if (c.status == RestoreStatus::kFailed) {
      EXPECT_EQ(outcomes[0].message,
                "Cannot restore \"" + page +
                    "\": It was changed while it was restored, and is left as it is")
          << c.name;
    }
  }
}

TEST_F(RestoreTest, KeepsWhatItReplacesSoThatAnotherRestoreUndoesIt) {
  // What the page held before the restore is kept and indexed by its hash, a large page's
  // worked out aside and many pages' flushed by one sync; the bytes hashed must still be
  // the page's when the hash is taken.
  struct Case {
    const char* name;
    std::size_t size;
    int pages;
  };
  // The sizes are 100 bytes, 5 << 20 = 5242880 bytes and 200 << 10 = 204800 bytes. The last case
  // takes one page more than kSyncFrom, to be sure of reaching the shared sync.
  const std::vector<Case> cases = {
      {"a small page", 100, 1},
      {"a page hashed aside", std::size_t{5} << 20, 1},
      {"a batch flushed by one sync", 200 << 10, static_cast<int>(kSyncFrom) + 1},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(backup_folder);
    std::vector<std::string> pages;
    std::vector<std::string> compressed;
    for (int i = 0; i < c.pages; ++i) {
      // Neighbouring pages are filled with different letters, so bytes or hashes swapped between
      // them would show.
      pages.push_back(CompressedPage(std::to_string(i) + ".htm",
                                     std::string(c.size, static_cast<char>('a' + i))));
      compressed.push_back(ReadBytes(pages.back()));
    }
    for (const RestoreOutcome& outcome : Restore(pages)) {
      EXPECT_EQ(outcome.status, RestoreStatus::kRestored) << c.name << ": " << outcome.message;
    }
    // Undone by putting back, by name, the backup the restore kept.
    BackupFolder folder(backup_folder);
    std::vector<std::string> warnings;
    // Read after the restore, so that it includes the lines the restore added.
    const BackupIndex index(folder, warnings);
    std::vector<PageToRestore> kept;
    // The last record is the newest, here the compressed bytes the restore replaced; the one
    // before it holds the uncompressed page.
    for (const std::string& page : pages) kept.push_back({page, index.Of(PagePath(page)).back()});
    RestorePages(folder, index, kept, 4, [&](const RestoreOutcome& outcome) {
      EXPECT_EQ(outcome.status, RestoreStatus::kRestored) << c.name << ": " << outcome.message;
    });
    for (int i = 0; i < c.pages; ++i) {
      // Compared inside EXPECT_TRUE, as EXPECT_EQ would print megabytes when the pages differ.
      EXPECT_TRUE(ReadBytes(pages[i]) == compressed[i]) << c.name << ", page " << i;
    }
  }
}

TEST_F(RestoreTest, SaysWhatItFindsOfABackupThatIsGone) {
  const std::string page = CompressedPage("gone.htm", "first\n");
  // This second backup takes the name gone.bak and holds the compressed bytes, while the first
  // moves to gone.bak.1.
  BackupFolder(backup_folder).Keep(page, ReadBytes(page), BackupReason::kCompress, true).Flush();
  const std::string older = backup_folder + "/gone.bak.1";  // holds "first"
  WriteBytes(page, "second\n");
  std::filesystem::remove(backup_folder + "/gone.bak");
  std::vector<RestoreOutcome> outcomes = Restore({page});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].status, RestoreStatus::kFailed);
  // The backup's time comes from the clock, so it is cut out of the message: 5 skips ", of " and
  // 20 is the length of a time. Were ", of " absent, npos + 5 would wrap to 4 and the comparison
  // below would fail.
  const std::string time = outcomes[0].message.substr(outcomes[0].message.find(", of ") + 5, 20);
  EXPECT_EQ(outcomes[0].message, "Cannot restore \"" + page +
                                     "\": Its backup gone.bak is gone from \"" + backup_folder +
                                     "\"; an older one, of " + time + ", is there as " + older);
  EXPECT_EQ(ReadBytes(page), "second\n");

  // A page that its newest backup's bytes already hold needs nothing.
  WriteBytes(page, "<!--QOR-->first\n");
  outcomes = Restore({page});
  EXPECT_EQ(outcomes[0].status, RestoreStatus::kUnchanged) << outcomes[0].message;
}

TEST_F(RestoreTest, KnowsAPageByAnySpellingOfItsPath) {
  std::filesystem::create_directories(dir.path() / "site/sub");
  std::filesystem::create_directories(dir.path() / "other");
  std::filesystem::create_directory_symlink(dir.path() / "site", dir.path() / "link");
  // The expected paths start from PagePath too, as the temporary folder may itself lie behind a
  // link. The pages named below are never created, so PagePath has to work for a file that does
  // not exist.
  const std::string site = PagePath(dir / "site");
  for (const auto& [spelling, page] : std::vector<std::pair<std::string, std::string>>{
           {dir / "site/./a.htm", site + "/a.htm"},
           {dir / "site//sub/../a.htm", site + "/a.htm"},
           {dir / "link/a.htm", site + "/a.htm"},
           {dir / "site/sub/", site + "/sub"},
       }) {
    EXPECT_EQ(PagePath(spelling), page) << spelling;
  }
  // Older lines kept the path as typed.
  const BackupIndex index({
      {"2026-01-01T00:00:00Z", site + "/./sub//b.htm", "b.bak", 1, std::string(64, '0')},
      {"2026-01-01T00:00:00Z", site + "/../other/x.htm", "x.bak", 1, std::string(64, '0')},
      {"2026-01-01T00:00:00Z", site + "-2/y.htm", "y.bak", 1, std::string(64, '0')},
  });
  EXPECT_EQ(index.Of(site + "/sub/b.htm").size(), 1u);
  EXPECT_EQ(index.PagesBelow(site), std::vector<std::string>{site + "/sub/b.htm"})
      << "nor outside the folder, nor in one whose name only begins as it";
}

TEST_F(RestoreTest, ReadsWhyEachBackupWasKeptAndFindsTheOriginal) {
  const std::string line = "2026-01-01T00:00:00Z\t/site/a.htm\ta.bak\t1\t" + std::string(64, '0');
  std::filesystem::create_directories(backup_folder);
  WriteBytes(backup_folder + "/backups.index", line + "\n" +                // before reasons
                                                   line + "\trestore\n" +   //
                                                   line + "\treplace\n" +   //
                                                   line + "\tcompress\n" +  //
                                                   line + "\tlater\n" +     // unknown
                                                   line + "\trestore\tx\n"  // a field too many
  );
  std::vector<std::string> warnings;
  std::vector<BackupReason> reasons;
  for (const BackupRecord& record : BackupFolder(backup_folder).Records(warnings)) {
    reasons.push_back(record.reason);
  }
  using enum BackupReason;
  // A line without a reason reads as kCompress. The last two lines are skipped with a warning
  // each, and the identical lines are not merged, so six lines give four records.
  EXPECT_EQ(reasons, (std::vector<BackupReason>{kCompress, kRestore, kReplace, kCompress}));
  EXPECT_EQ(warnings.size(), 2u);

  struct Case {
    std::vector<BackupReason> kept;  // oldest first
    int original;                    // its place, -1 for none
  };
  // A kCompress backup wins even over a later kReplace. Without one, the newest kReplace is taken,
  // so {kReplace, kRestore, kReplace} gives place 2. A kRestore backup is never chosen, so a page
  // with nothing else has no original.
  for (const Case& c : std::vector<Case>{{{kCompress, kRestore}, 0},
                                         {{kCompress, kReplace, kRestore}, 0},
                                         {{kReplace, kRestore, kReplace}, 2},
                                         {{kRestore}, -1}}) {
    // Sized up front, because `of` points into this vector and growing it would leave those
    // pointers dangling.
    std::vector<BackupRecord> records(c.kept.size());
    std::vector<const BackupRecord*> of;
    for (std::size_t i = 0; i < records.size(); ++i) {
      records[i].reason = c.kept[i];
      of.push_back(&records[i]);
    }
    EXPECT_EQ(Original(of), c.original < 0 ? nullptr : of[static_cast<std::size_t>(c.original)])
        << ::testing::PrintToString(c.kept);
  }
}

TEST_F(RestoreTest, WritesNoPageThroughALink) {
  const std::string page = CompressedPage("index.htm", "original\n");
  const std::string other = dir / "elsewhere";
  std::filesystem::create_directories(other);
  WriteBytes(other + "/index.htm", "someone else's");
  WriteBytes(dir / "victim", "someone else's");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  };
  // The cases run in this order on one page, with no reset between them. The second moves the
  // whole folder away, along with the link the first planted, and then the page's path leads to a
  // regular file, so just its folder is a link.
  const std::vector<Case> cases = {
      {"the page",
       [&] {
         std::filesystem::remove(page);
         std::filesystem::create_symlink(dir / "victim", page);
       },
       "It is a link now, and a restore writes through none"},
      {"its folder",
       [&] {
         std::filesystem::rename(dir / "site", dir / "site.old");
         std::filesystem::create_directory_symlink(other, dir / "site");
       },
       "A folder on its path is a link now, and a restore writes through none"},
  };
  for (const Case& c : cases) {
    c.plant();
    // `page` is the path from before the links were planted. Passing it through PagePath again
    // would resolve them, and the restore would be asked for another page.
    const std::vector<RestoreOutcome> outcomes = Restore({page});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].message, "Cannot restore \"" + page + "\": " + c.reason) << c.name;
    EXPECT_EQ(ReadBytes(dir / "victim"), "someone else's") << c.name;
    EXPECT_EQ(ReadBytes(other + "/index.htm"), "someone else's") << c.name;
  }
}

}  // namespace
}  // namespace tarvik
