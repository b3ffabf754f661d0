#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "durability.h"
#include "files.h"
#include "worker_pool.h"

namespace tarvik {

// Where backups live: `$XDG_DATA_HOME/tarvik/Backup`, by default
// `~/.local/share/tarvik/Backup`.
std::string DefaultBackupFolder();

// The name a page's backups are kept under: its file name cut at the first ".", or the
// whole name when it holds none. "/site/my.page.html" gives "my", "/site/index" "index".
std::string BackupBaseName(std::string_view path);

// The SHA-256 of `bytes`, as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

// `seconds` since 1970 as the index writes a time, in UTC: "2026-12-22T08:00:00Z". Such times
// sort as text in the order they happened.
std::string UtcTime(std::int64_t seconds);

// Why a backup was kept, which tells a restore which backup holds the page as its user had it.
enum class BackupReason {
  kCompress,  // the page, before it was compressed
  kRestore,   // what a restore replaced, so that the restore can be undone
  kReplace,   // another file that the window's output replaced (FileOutput::keep_replaced)
};

// The reason's word in the index and in qor's JSON: "compress", "restore", "replace".
std::string_view ReasonWord(BackupReason reason);

// One line of a backup folder's index: a backup made at `time` (UTC, "2026-12-22T08:00:00Z")
// of the page at the absolute path `page`, kept as the file `file` of the folder when it was
// made, with `size` bytes whose SHA-256 is `sha256`, for `reason`. Lines written before
// reasons were kept have none, and were all kept before compressing.
struct BackupRecord {
  std::string time;
  std::string page;
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
  BackupReason reason = BackupReason::kCompress;
  bool operator==(const BackupRecord&) const = default;
};

class BackupFolder;

// Proof that a page's backup is on disk, name and index line included. Only a NewBackup
// gives one, so a page cannot be replaced before its backup is durable.
class DurableBackup {
 public:
  const std::string& path() const { return path_; }

  // Takes the backup back when its page was not replaced after all, as NewBackup::Withdraw.
  void Withdraw();

 private:
  friend class NewBackup;
  DurableBackup(BackupFolder* folder, std::string path, dev_t device, ino_t inode, std::string page)
      : folder_(folder),
        path_(std::move(path)),
        device_(device),
        inode_(inode),
        page_(std::move(page)) {}
  BackupFolder* folder_;
  std::string path_;
  dev_t device_;
  ino_t inode_;
  std::string page_;
};

// A backup that has its name but may not have its index line yet, nor be on disk.
class NewBackup {
 public:
  NewBackup(NewBackup&&) noexcept;
  NewBackup& operator=(NewBackup&&) = delete;
  ~NewBackup();

  const std::string& path() const { return path_; }

  // Works out the backup's hash, waiting for it when it is worked out aside; the bytes it
  // was kept with must last until then. Reading them all, it finds a page mapped from a
  // file that was cut short meanwhile (LineBuffer::CheckWhole tells), before its line is
  // recorded. Throws FileError.
  void AwaitHash();
  // Adds the backup's line to the index, once AwaitHash; a page's bytes are checked whole
  // in between. Flush does it too. Throws FileError.
  void Record();
  // Takes back a backup whose bytes are not the page's, as those of a page cut short while
  // it was read: its line goes, and its file goes whatever it is, a copy or a link, if its
  // name still holds it. An older backup that stands for it stays. Throws FileError.
  void Discard();

  // Flushes the backup's bytes, then its folder and the index, unless another backup's flush
  // has done that for it already; many pages' flushes thus share one of the folder. Throws
  // FileError.
  DurableBackup Flush() &&;
  // The backup after a syncfs of its file system made since it was kept, which has flushed
  // it along with everything else.
  DurableBackup Synced(const SyncedFileSystems& synced) &&;

  // Takes the backup back when its page is not replaced after all: a name that is still the
  // live page's own file goes, with its index line unless that is written already, for an
  // edit of the page would change it too; a copy stays, with its line. Throws FileError.
  void Withdraw();

 private:
  friend class BackupFolder;
  NewBackup(BackupFolder& folder, std::string path, int fd, std::uint64_t generation)
      : folder_(&folder), path_(std::move(path)), fd_(fd), generation_(generation) {}
  BackupFolder* folder_;
  std::string path_;
  int fd_;  // the backup's file, or -1 when an older backup with the same bytes stands for it
  std::uint64_t generation_;
  // The backup's file, for telling whether its name still holds it.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  BackupRecord record_;
  std::shared_future<std::string> hash_;
  bool recorded_ = false;  // its line added to those the index gets
};

// The folder that keeps the backups of pages: `<base>.bak` is the newest backup of each base
// name, older ones are `<base>.bak.N` (N from 1, the highest the most recent), and
// `backups.index` lists every backup ever made, one line each. Any number of runs, threads or
// processes, may keep backups in one folder at once: names are taken only by links and
// renames that never replace, and the index is appended under a lock.
class BackupFolder {
 public:
  // How the backups a BackupFolder keeps are named.
  enum class Naming {
    // `<base>.bak`, the newest, and `<base>.bak.N`, as above: one page's backups side by
    // side, as the window keeps them.
    kByBaseName,
    // In a folder of the run's own, `runs/<time>-<process id>`, under the page's whole
    // path and ".bak": `runs/2026-12-22T08-00-00Z-4242/home/me/site/index.html.bak`. No two pages
    // of a
    // run, nor two runs, ever compete for a name, and a run's backups go together.
    kRunFolder,
  };

  // The folder is made with its parents when a backup is first kept.
  explicit BackupFolder(std::string path, Naming naming = Naming::kByBaseName);
  ~BackupFolder();
  BackupFolder(const BackupFolder&) = delete;
  BackupFolder& operator=(const BackupFolder&) = delete;

  const std::string& path() const { return path_; }

  // Keeps the page at `page` (absolute), whose bytes as read are `bytes`: in the run's folder
  // (Naming::kRunFolder), or as the newest backup of its base name. An older `<base>.bak` with
  // other bytes is renumbered first; one with the same bytes stands for the new one. With
  // `may_link`, the page's own file is linked under the backup's name when the folder is on its
  // file system, so no byte is copied and owner, mode, attributes and times stay; otherwise the
  // bytes are copied into a file no more readable than the page. A page that is itself a backup's
  // path is kept under the next number instead. The index line says `reason`. Throws FileError.
  // `read`, when given, is the stamp of the page as its bytes were read, which saves a look
  // at it. A large page is hashed on an idle thread of `pool`, when given, meanwhile.
  NewBackup Keep(const std::string& page, std::string_view bytes, BackupReason reason,
                 bool may_link, const FileStamp* read = nullptr, WorkerPool* pool = nullptr);

  // Every readable line of the index, oldest first. A damaged line is skipped, and a
  // warning naming it is added to `warnings`; a line that a torn write left glued in front
  // of a whole one gives up that whole one.
  std::vector<BackupRecord> Records(std::vector<std::string>& warnings) const;

  // Writes the index lines of the backups kept so far, then syncs the file systems of this
  // folder and of `folders` (see SyncFileSystems). Throws FileError.
  SyncedFileSystems Sync(std::vector<std::string> folders);

  // The file that holds the backup of `record` now, found by its size and hash among its
  // name, the names it may have been renumbered to and the rest of the folder; nothing when
  // it is gone. `number`, when known, is the number it most likely has now: the backups of
  // one base name take their numbers in the order they were made. Each candidate is opened
  // once, never through a link, and the bytes returned are the ones that were hashed.
  // Throws FileError when the folder cannot be read.
  struct Found {
    std::string path;
    std::string bytes;
    // The file, for telling whether a name still holds it.
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::optional<Found> Find(const BackupRecord& record, std::uint64_t number = 0) const;

  // A backup to remove: its index line, with the page's path tidied as BackupIndex reads
  // it, and the file that holds it now, as Find gave it.
  struct Removal {
    BackupRecord record;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
  };
  // Removes backups under the index lock, lines first and then files, so that no line is
  // left naming a file that is gone: the index is written anew without one line for each
  // removal (flushed, renamed over the old one, the folder flushed), every other line,
  // damaged ones too, staying byte for byte; then each file whose line was there goes, if
  // its name still holds it, and so does each folder of a run that this leaves empty unless
  // the run's process is still there. Returns, for each removal, whether it was removed;
  // `errors` gets a line for each file that stays. Throws FileError when the index cannot be
  // written; nothing is removed then.
  std::vector<bool> Remove(const std::vector<Removal>& removals, std::vector<std::string>& errors);

 private:
  friend class NewBackup;
  friend class DurableBackup;
  // Makes the folder and opens its index, once; returns the folder's status.
  struct stat Open();
  // Keep in the run's folder: the backup's path, its file open as `fd`.
  std::string KeepInRun(const std::string& page, std::string_view bytes, bool may_link,
                        bool same_file_system, int& fd);
  // Makes `folder`, in the run's folder, with what lies between; once a run.
  void MakeRunFolder(const std::string& folder);
  // The NewBackup of a backup kept as `kept`, open as `fd` (or -1 for a stand-in).
  NewBackup Made(const std::string& kept, int fd, const std::string& page, std::string_view bytes,
                 BackupReason reason, std::shared_future<std::string> hash);
  // Marks the folder `folder` as holding a name that the next flush must put on disk.
  void Touched(const std::string& folder);
  // Whether the page at `page` is the folder's file `name`.
  bool IsTarget(const std::string& page, const std::string& name, const struct stat& folder) const;
  void FlushNames(std::uint64_t generation);
  // Adds the record's line to those the next WriteIndex writes.
  void Append(const BackupRecord& record);
  // Takes the record's line back if WriteIndex has not written it; whether it did.
  bool Unappend(const BackupRecord& record);
  void WriteIndex();
  // Removes the name `path` if it is still the file (`device`, `inode`), and that file is
  // the one at `page`. Throws FileError.
  void RemoveIfLive(const std::string& path, dev_t device, ino_t inode, const std::string& page);
  // Removes the name `path` if it is still the file (`device`, `inode`); whether it did.
  // Throws FileError.
  bool RemoveIfSame(const std::string& path, dev_t device, ino_t inode);
  // Opens the index again when another process has renamed a new one over it.
  void ReopenIndexIfReplaced();

  std::string path_;
  Naming naming_;
  std::mutex run_mutex_;
  std::string run_;  // the run's folder, relative to path_; "" until it is made
  std::unordered_set<std::string> run_folders_;  // made so far, below it
  std::mutex touched_mutex_;
  std::unordered_set<std::string> touched_;  // folders whose new names are not flushed yet
  std::mutex open_mutex_;
  std::atomic<bool> opened_{false};
  std::atomic<dev_t> folder_dev_{0};
  std::atomic<ino_t> folder_ino_{0};
  std::mutex pending_mutex_;
  std::string pending_;     // index lines not yet written
  std::mutex index_mutex_;  // the index, within this process
  int lock_fd_ = -1;        // flock(2) on it: the index, across processes
  int index_fd_ = -1;
  std::atomic<std::uint64_t> generation_{0};  // names made so far
  std::mutex flush_mutex_;
  std::uint64_t flushed_ = 0;  // names known to be on disk
};

inline constexpr std::string_view kBackupIndexName = "backups.index";

}  // namespace tarvik
