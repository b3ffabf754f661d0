// A crash at any point of a qor run loses no page: qor runs under strace, and every state
// that the record leaves a crash to choose from (crash_model.h says which) is rebuilt and
// held against what the README promises. A page is its original or its compressed text,
// never anything between; a page that is not its original has the original's bytes in the
// backup folder, where the newest index line for it leads; no index line names bytes the
// page never had, or a file that does not hold what the line says; no backup's name holds
// anything but a whole version of its page; and once qor has ended, all it reported is on
// disk.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crash_model.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using tarvik::testing::ReadBytes;
using tarvik::testing::TempFolder;
using tarvik::testing::WriteBytes;

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::optional<std::string> ReadIfFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ReadBytes(path);
}

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t next = std::min(text.find(by, at), text.size());
    parts.push_back(text.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

// Pages with what the rules remove: comments, tabs, blank and indented lines.
std::string PageText(int n) {
  std::string text = "<html>\n  <!-- page " + std::to_string(n) + " -->\n<body>\n";
  for (int line = 0; line < 3 + n % 5; ++line) {
    text += "\t<p>line " + std::to_string(line) + " of page " + std::to_string(n) + "</p>\n\n";
  }
  return text + "</body>\n</html>\n";
}

struct Page {
  std::string path;  // as the run knows it, absolute and real
  std::string before, after;
  std::string output;  // where -d puts it; empty when in place
  std::optional<std::string> output_before;
};

class CrashTest : public ::testing::Test {
 protected:
  // A site of `count` pages below tree/site, some in folders, and a file that is no page.
  void MakeSite(int count) {
    fs::create_directories(tree() + "/site/docs/deep");
    for (int n = 0; n < count; ++n) {
      const std::string name = n % 3 == 0   ? "site/page" + std::to_string(n) + ".html"
                               : n % 3 == 1 ? "site/docs/p" + std::to_string(n) + ".htm"
                                            : "site/docs/deep/d" + std::to_string(n) + ".html";
      WriteBytes(tree() + "/" + name, PageText(n));
      names_.push_back(name);
    }
    WriteBytes(tree() + "/site/notes.txt", "not a page\n");
  }

  std::string tree() const { return fs::canonical(dir.path()).string() + "/tree"; }

  // The backup folder: below the tree (backups are hard links), or on another file system
  // (backups are copies) when `elsewhere`.
  void PlaceBackups(bool elsewhere) {
    if (elsewhere) {
      std::string pattern = "/dev/shm/tarvik-crash-XXXXXX";
      other_ = ::mkdtemp(pattern.data());
      struct stat a, b;
      if (::stat(other_.c_str(), &a) != 0 || ::stat(tree().c_str(), &b) != 0 ||
          a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system for the backup folder";
      }
      backup_ = other_ + "/data/Backup";
    } else {
      backup_ = tree() + "/data/Backup";
    }
  }

  void TearDown() override {
    std::error_code ignored;
    if (!other_.empty()) fs::remove_all(other_, ignored);
  }

  // Runs qor with `arguments` on a copy of the tree, unrecorded, and gives each page the
  // text it gets there; `output_dir` names -d's folder below the tree.
  void LearnResults(const std::vector<std::string>& arguments, const std::string& output_dir) {
    const std::string copy = dir / "expected";
    fs::remove_all(copy);
    fs::copy(tree(), copy, fs::copy_options::recursive);
    fs::remove_all(copy + "/data");
    std::vector<std::string> argv = {QOR_PATH, "-q", "--backup-dir", dir / "expected-backups"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(Run(argv, copy), 0);
    pages_.clear();
    for (const std::string& name : names_) {
      Page page;
      page.path = tree() + "/" + name;
      page.before = ReadBytes(page.path);
      if (output_dir.empty()) {
        page.after = ReadBytes(copy + "/" + name);
      } else {
        const std::string below = name.substr(std::string("site/").size());
        page.output = tree() + "/" + output_dir + "/" + below;
        page.after = ReadBytes(copy + "/" + output_dir + "/" + below);
        page.output_before = ReadIfFile(page.output);
      }
      ASSERT_NE(page.before, page.after) << name;
      pages_.push_back(page);
    }
  }

  static int Run(const std::vector<std::string>& argv, const std::string& cwd) {
    std::string command = "cd '" + cwd + "' &&";
    for (const std::string& arg : argv) command += " '" + arg + "'";
    command += " >/dev/null 2>&1";
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  // Records `program` with `arguments` in the tree and checks every crash state; the faults
  // of the first state that has any, with its name, or "" when none has.
  std::string CrashStates(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& skipped_flush = "") {
    std::vector<std::string> argv = {program, "-q", "--backup-dir", backup_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> roots = {tree()};
    if (!other_.empty()) roots.push_back(other_);
    std::vector<std::string> env;
    if (!skipped_flush.empty()) env.push_back("TARVIK_CRASH_TEST_SKIP_FLUSH=" + skipped_flush);
    int status = -1;
    // 32 pages to a batch, the fewest: a site of a few dozen pages takes two.
    const crash::Recording recording =
        crash::Record(argv, tree(), env, roots, 200, status, dir / "trace");
    EXPECT_EQ(status, 0) << "qor failed";
    for (const std::string& problem : recording.problems) ADD_FAILURE() << problem;
    for (const std::string& difference : crash::CompareWithDisk(recording)) {
      ADD_FAILURE() << "the record missed a change: " << difference;
    }
    // The states are many small trees: a folder in memory builds them faster where there is
    // one.
    std::string pattern = "/dev/shm/tarvik-crash-states-XXXXXX";
    const char* memory = ::mkdtemp(pattern.data());
    const std::string scratch = memory != nullptr ? memory : dir / "scratch";
    std::string first;
    const crash::StateCount count = crash::ForEachCrashState(
        recording, scratch,
        [&](const crash::CrashState& state, const std::vector<std::string>& rebuilt) {
          const std::vector<std::string> faults = Faults(state, roots, rebuilt);
          if (faults.empty()) return true;
          first = state.label;
          for (const std::string& fault : faults) first += "\n  " + fault;
          return false;
        });
    std::cout << "[ crashes  ] " << recording.ops.size() << " calls, " << count.crash_points
              << " crash points, " << count.variants << " states, " << count.unique
              << " distinct ones checked" << (first.empty() ? "" : " up to the first fault")
              << "\n";
    std::error_code ignored;
    if (memory != nullptr) fs::remove_all(scratch, ignored);
    return first;
  }

  std::vector<std::string> Faults(const crash::CrashState& state,
                                  const std::vector<std::string>& roots,
                                  const std::vector<std::string>& rebuilt) const {
    const auto at = [&](const std::string& path) {
      for (std::size_t i = 0; i < roots.size(); ++i) {
        if (path == roots[i] || path.starts_with(roots[i] + "/")) {
          return rebuilt[i] + path.substr(roots[i].size());
        }
      }
      return std::string("/nonexistent");
    };
    std::vector<std::string> faults;
    std::map<std::string, std::set<std::string>> versions;  // every text each page has had
    for (const Page& page : pages_) versions[page.path] = {page.before, page.after};
    for (const auto& [page, texts] : earlier_) versions[page].insert(texts.begin(), texts.end());

    // The index lines, as a restore reads them: whole lines, time, page, file, size and
    // SHA-256 first, any fields after them left alone.
    struct Line {
      std::string page, file, sha256;
      std::size_t size;
    };
    std::vector<Line> lines;
    const std::string backup = at(backup_);
    if (std::optional<std::string> index = ReadIfFile(backup + "/backups.index")) {
      std::vector<std::string> texts = Split(*index, '\n');
      texts.pop_back();  // after the last newline: a torn line, or nothing
      for (std::size_t n = 0; n < texts.size(); ++n) {
        const std::vector<std::string> fields = Split(texts[n], '\t');
        if (fields.size() < 5 || fields[3].empty() ||
            fields[3].find_first_not_of("0123456789") != std::string::npos ||
            fields[4].size() != 64) {
          continue;
        }
        const Line line{fields[1], fields[2], fields[4], std::stoul(fields[3])};
        const std::string name = "index line " + std::to_string(n + 1) + " (" + line.file + ")";
        if (const auto known = versions.find(line.page); known != versions.end()) {
          bool had = false;
          for (const std::string& text : known->second) {
            had = had || (text.size() == line.size && Sha256(text) == line.sha256);
          }
          if (!had) faults.push_back(name + " names bytes that its page never had");
        }
        if (const auto bytes = ReadIfFile(backup + "/" + line.file);
            bytes && (bytes->size() != line.size || Sha256(*bytes) != line.sha256)) {
          faults.push_back(name + " names a file that does not hold what the line says");
        }
        lines.push_back(line);
      }
    }

    for (const Page& page : pages_) {
      const std::optional<std::string> now = ReadIfFile(at(page.path));
      if (!page.output.empty()) {
        if (now != page.before) faults.push_back(page.path + " is not its original");
        const std::optional<std::string> output = ReadIfFile(at(page.output));
        if (output != page.after && (state.after_run || output != page.output_before)) {
          faults.push_back(page.output +
                           (output ? " holds neither its text nor what it held" : " is missing"));
        }
        continue;
      }
      if (!now) {
        faults.push_back(page.path + " is gone");
        continue;
      }
      if (*now != page.before && *now != page.after) {
        faults.push_back(page.path + " is half written (" + std::to_string(now->size()) +
                         " bytes)");
        continue;
      }
      if (state.after_run && *now != page.after) {
        faults.push_back(page.path + " is not compressed, though qor had ended");
      }
      if (*now == page.before) continue;
      const Line* newest = nullptr;
      for (const Line& line : lines) {
        if (line.page == page.path) newest = &line;
      }
      if (newest == nullptr) {
        faults.push_back(page.path + " is replaced, and the index has no line for it");
      } else if (ReadIfFile(backup + "/" + newest->file) != page.before) {
        faults.push_back(page.path + " is replaced, and its newest index line leads to " +
                         newest->file + ", which does not hold its original");
      }
    }

    // Every backup under its own name is a whole version of its page.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(backup, error);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (!it->is_regular_file() || name == "backups.index" || name == ".lock" ||
          name.starts_with(".tarvik-") || name.starts_with(".withdrawn-")) {
        continue;
      }
      const std::string relative = fs::relative(it->path(), backup).string();
      std::string page;  // runs/<run>/<page's path>.bak, perhaps numbered
      if (relative.starts_with("runs/") && relative.find('/', 5) != std::string::npos) {
        page = relative.substr(relative.find('/', 5));
        page = page.substr(0, page.rfind(".bak"));
      }
      const std::string bytes = ReadBytes(it->path().string());
      bool whole = false;
      for (const auto& [path, texts] : versions) {
        if (!page.empty() && path != page) continue;
        whole = whole || texts.count(bytes) != 0;
      }
      if (!whole) faults.push_back("the backup " + relative + " is no whole version of its page");
    }
    return faults;
  }

  TempFolder dir;
  std::string other_;   // a folder on another file system, when the backups are kept there
  std::string backup_;  // the backup folder as qor is told it
  std::vector<std::string> names_;
  std::vector<Page> pages_;
  // The texts that pages had before the recorded run, for index lines of earlier runs.
  std::map<std::string, std::set<std::string>> earlier_;
};

TEST_F(CrashTest, OnePageInPlace) {
  MakeSite(1);
  PlaceBackups(false);
  LearnResults({"site/page0.html"}, "");
  EXPECT_EQ(CrashStates(QOR_PATH, {"-j", "1", "site/page0.html"}), "");
}

TEST_F(CrashTest, OnePageWithItsBackupCopiedToAnotherFileSystem) {
  MakeSite(1);
  PlaceBackups(true);
  LearnResults({"site/page0.html"}, "");
  EXPECT_EQ(CrashStates(QOR_PATH, {"-j", "1", "site/page0.html"}), "");
}

// 37 pages: a batch that syncs its file systems, then one of 5 that flushes each file.
TEST_F(CrashTest, SiteInPlaceInTwoBatches) {
  MakeSite(37);
  PlaceBackups(false);
  LearnResults({"site"}, "");
  EXPECT_EQ(CrashStates(QOR_PATH, {"-j", "3", "site"}), "");
}

TEST_F(CrashTest, SiteIntoAnOutputFolder) {
  MakeSite(10);
  PlaceBackups(false);
  // One result is there from before, and is replaced.
  fs::create_directories(tree() + "/out");
  WriteBytes(tree() + "/out/page0.html", "an older result\n");
  LearnResults({"-d", "out", "site"}, "out");
  EXPECT_EQ(CrashStates(QOR_PATH, {"-j", "2", "-d", "out", "site"}), "");
}

TEST_F(CrashTest, RestoreOfASite) {
  MakeSite(12);
  PlaceBackups(false);
  for (const std::string& name : names_) {
    earlier_[tree() + "/" + name].insert(ReadBytes(tree() + "/" + name));
  }
  ASSERT_EQ(Run({QOR_PATH, "-q", "--backup-dir", backup_, "site"}, tree()), 0);
  // The compressed pages are now the originals, and the restore gives back the first ones.
  pages_.clear();
  for (const std::string& name : names_) {
    Page page;
    page.path = tree() + "/" + name;
    page.before = ReadBytes(page.path);
    page.after = *earlier_[page.path].begin();
    pages_.push_back(page);
  }
  EXPECT_EQ(CrashStates(QOR_PATH, {"-j", "2", "--restore", "site"}), "");
}

// Each main flush left out in turn, in a run where the test must then find a state that
// loses a page. One flush is not here: "backup-file", the flush of a backup's file before
// its page is replaced, which for a hard-linked backup puts the page's own bytes on disk.
// The model takes the tree as it was before the run to be on disk, so it cannot see what
// leaving it out loses; it is there for a page written just before the run.
struct Removal {
  const char* flush;
  int pages;
  bool backups_elsewhere;
};

void PrintTo(const Removal& removal, std::ostream* out) { *out << removal.flush; }

class FlushRemovalTest : public CrashTest, public ::testing::WithParamInterface<Removal> {};

TEST_P(FlushRemovalTest, IsCaught) {
  const Removal removal = GetParam();
  MakeSite(removal.pages);
  PlaceBackups(removal.backups_elsewhere);
  if (IsSkipped()) return;
  const std::vector<std::string> paths = removal.pages == 1
                                             ? std::vector<std::string>{"site/page0.html"}
                                             : std::vector<std::string>{"site"};
  LearnResults(paths, "");
  std::vector<std::string> arguments = {"-j", "2"};
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  const std::string found = CrashStates(QOR_CRASH_PATH, arguments, removal.flush);
  EXPECT_NE(found, "") << "no crash state shows the loss without " << removal.flush;
  std::cout << "[ without  ] " << removal.flush << ": " << found << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Flushes, FlushRemovalTest,
    ::testing::Values(Removal{"backup-copy", 1, true}, Removal{"backup-names", 1, false},
                      Removal{"made-folders", 1, false}, Removal{"index", 1, false},
                      Removal{"output-data", 1, false}, Removal{"new-names", 1, false},
                      Removal{"batch-sync", 10, false}),
    [](const auto& info) {
      std::string name = info.param.flush;
      std::erase(name, '-');
      return name;
    });

}  // namespace
