/*
 * Checks on real files, in a temporary folder, which backups PruneBackups removes and which it
 * spares. The tests give backups chosen ages through Kept, prune, then read the folder and its
 * index again through Left, so what counts is what is left on disk and not just what the prune
 * reports. Kept dates the last line of the index, so a test has to add its backups oldest first.
 * The rules checked are that a page does not lose its last usable original, that a file another
 * page needs stays, and that lines added by others survive.
 */
#include "prune.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "backup.h"
#include "file_io.h"
#include "restore.h"
#include "temp_folder.h"

namespace tarvik {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

class PruneTest : public ::testing::Test {
 protected:
  std::string Page(const std::string& name) {
    std::filesystem::create_directories(dir.path() / "site");
    return PagePath(dir / ("site/" + name));
  }
  // Keeps `bytes` as a backup of `page`, made at `time`: the index line's time is set after.
  void Kept(BackupFolder& folder, const std::string& page, const std::string& bytes,
            BackupReason reason, const std::string& time) {
    WriteBytes(page, bytes);
    // Flush comes before the read below, which takes the last line of the index to be this
    // backup's.
    folder.Keep(page, bytes, reason, false).Flush();
    std::string index = ReadBytes(folder.path() + "/backups.index");
    // The search starts at size - 2 to step over the newline that ends the file, and so finds the
    // one before the last line. With a single line rfind gives npos, and npos + 1 wraps to 0,
    // where that line starts. A time such as 2021-01-01T00:00:00Z has 20 characters, so the rest
    // of the line is untouched.
    index.replace(index.rfind('\n', index.size() - 2) + 1, 20, time);
    WriteBytes(folder.path() + "/backups.index", index);
  }
  // What each page's backups hold, as "bytes@time", oldest first; "gone" where a file is.
  std::map<std::string, std::vector<std::string>> Left(const BackupFolder& folder) {
    std::vector<std::string> warnings;
    const BackupIndex index(folder, warnings);
    std::map<std::string, std::vector<std::string>> left;
    for (const BackupRecord& record : index.records()) {
      const std::optional<BackupFolder::Found> found = folder.Find(record);
      // The key is the name without its folder, so two pages called index.htm share one list, in
      // index order.
      left[NameOf(record.page)].push_back((found ? found->bytes : "gone") + "@" +
                                          record.time.substr(0, 4));
    }
    return left;
  }
  std::vector<PrunedBackup> Prune(BackupFolder& folder, const std::vector<std::string>& pages,
                                  const PruneOptions& options) {
    std::vector<std::string> warnings, errors;
    const BackupIndex index(folder, warnings);
    std::vector<PrunedBackup> pruned = PruneBackups(folder, index, pages, options, errors);
    EXPECT_TRUE(errors.empty()) << errors.front();
    return pruned;
  }

  TempFolder dir;
};

TEST_F(PruneTest, KeepsEachPagesOriginalAndWhatItIsAskedTo) {
  using enum BackupReason;
  struct Case {
    const char* name;
    std::size_t keep;
    std::string before;
    std::vector<std::string> a_left;
  };
  // With a keep of 1, q2 stays as the newest and a2 as the newest kCompress backup, so a1 and q1
  // go. With the date, a1 and q1 are old enough to go; a2 is too, but is spared as the original,
  // and q2 is later than the date.
  const std::vector<Case> cases = {
      {"by default only the newest original", 0, "", {"a2@2023"}},
      {"the newest three", 3, "", {"q1@2022", "a2@2023", "q2@2024"}},
      // A restore's backup is never the original.
      {"the newest one and the original", 1, "", {"a2@2023", "q2@2024"}},
      {"only the older ones", 0, "2023-06-01T00:00:00Z", {"a2@2023", "q2@2024"}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir / "Backup");
    BackupFolder folder(dir / "Backup", BackupFolder::Naming::kRunFolder);
    const std::string a = Page("a.htm"), only = Page("only.htm");
    Kept(folder, a, "a1", kCompress, "2021-01-01T00:00:00Z");
    Kept(folder, a, "q1", kRestore, "2022-09-01T00:00:00Z");
    Kept(folder, a, "a2", kCompress, "2023-01-01T00:00:00Z");
    Kept(folder, a, "q2", kRestore, "2024-01-01T00:00:00Z");
    Kept(folder, only, "o1", kRestore, "2020-01-01T00:00:00Z");
    Kept(folder, only, "o2", kRestore, "2021-01-01T00:00:00Z");
    // A damaged line stays as it is.
    std::ofstream(dir / "Backup/backups.index", std::ios::app) << "damaged\n";
    PruneOptions options;
    options.keep = c.keep;
    options.before = c.before;
    options.threads = 3;
    Prune(folder, {a, only}, options);
    std::map<std::string, std::vector<std::string>> left = Left(folder);
    EXPECT_EQ(left["a.htm"], c.a_left) << c.name;
    // Both backups come from restores, so there is no original to spare, yet the newest stays.
    // Just the last entry is compared, as a keep of 3 has room for o1 as well.
    EXPECT_EQ(left["only.htm"].back(), "o2@2021") << c.name << ": a page keeps a backup";
    EXPECT_TRUE(ReadBytes(dir / "Backup/backups.index").ends_with("\ndamaged\n")) << c.name;
  }
}

TEST_F(PruneTest, KeepsAnOlderOriginalWhenTheNewestIsGone) {
  BackupFolder folder(dir / "Backup", BackupFolder::Naming::kRunFolder);
  const std::string a = Page("a.htm");
  Kept(folder, a, "a1", BackupReason::kCompress, "2021-01-01T00:00:00Z");
  Kept(folder, a, "a2", BackupReason::kCompress, "2022-01-01T00:00:00Z");
  std::vector<std::string> warnings;
  std::filesystem::remove(folder.Find(BackupIndex(folder, warnings).records().back())->path);
  // With a2's file gone, a1 is the newest original that can still be put back, so it is spared
  // although a2's line is newer.
  EXPECT_TRUE(Prune(folder, {a}, {}).empty());
  EXPECT_EQ(Left(folder)["a.htm"], (std::vector<std::string>{"a1@2021", "gone@2022"}));
}

TEST_F(PruneTest, LeavesAFileThatAnotherPagesBackupHolds) {
  // The window's naming gives two same-named pages with the same bytes one file.
  BackupFolder folder(dir / "Backup");
  std::filesystem::create_directories(dir.path() / "other");
  const std::string a = Page("index.htm"), b = PagePath(dir / "other/index.htm");
  Kept(folder, a, "same", BackupReason::kCompress, "2021-01-01T00:00:00Z");
  Kept(folder, b, "same", BackupReason::kCompress, "2021-01-01T00:00:00Z");
  Kept(folder, a, "newer", BackupReason::kCompress, "2022-01-01T00:00:00Z");
  // The 2021 backup of a has a newer one after it and would go, but b's line names the same file.
  EXPECT_TRUE(Prune(folder, {a}, {}).empty());
  std::map<std::string, std::vector<std::string>> left = Left(folder);
  EXPECT_EQ(left["index.htm"], (std::vector<std::string>{"same@2021", "same@2021", "newer@2022"}));
}

TEST_F(PruneTest, LosesNoLineThatAnotherWriterAddsMeanwhile) {
  BackupFolder folder(dir / "Backup", BackupFolder::Naming::kRunFolder);
  const std::string a = Page("a.htm"), b = Page("b.htm"), c = Page("c.htm");
  WriteBytes(b, "b");
  WriteBytes(c, "c");
  Kept(folder, a, "a1", BackupReason::kCompress, "2021-01-01T00:00:00Z");
  Kept(folder, a, "a2", BackupReason::kCompress, "2022-01-01T00:00:00Z");
  // Another writer holds the index open; the prune renames a new one over it.
  BackupFolder writer(dir / "Backup", BackupFolder::Naming::kRunFolder);
  writer.Keep(b, "b1", BackupReason::kCompress, false).Flush();
  std::vector<std::string> warnings, errors;
  const BackupIndex before(folder, warnings);
  writer.Keep(c, "c1", BackupReason::kCompress, false).Flush();  // after the prune's read
  // The one backup removed is a1. `before` was read ahead of c1, so an index written from it alone
  // would lose c's line.
  ASSERT_EQ(PruneBackups(folder, before, {a}, {}, errors).size(), 1u);
  writer.Keep(b, "b2", BackupReason::kCompress, false).Flush();
  std::map<std::string, std::vector<std::string>> left = Left(folder);
  EXPECT_EQ(left["a.htm"], std::vector<std::string>{"a2@2022"});
  // The writer's lines carry the current time, so counts are compared. There are two if b2 reached
  // the new index and not the file it replaced.
  EXPECT_EQ(left["b.htm"].size(), 2u);
  EXPECT_EQ(left["c.htm"].size(), 1u);
}

}  // namespace
}  // namespace tarvik
