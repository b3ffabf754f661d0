#include "backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <utility>

#include "attributes.h"
#include "budgets.h"
#include "crash_seams.h"
#include "durability.h"
#include "file_error.h"
#include "files.h"
#include "paths.h"
#include "staged_file.h"

namespace tarvik {

namespace {

constexpr std::size_t kNameMax = 255;

// `base` followed by `suffix`, with `base` cut so that the name fits in a folder.
std::string FitName(std::string_view base, std::string_view suffix) {
  if (base.size() + suffix.size() > kNameMax) base = base.substr(0, kNameMax - suffix.size());
  return std::string(base) + std::string(suffix);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Numbered(const std::string& folder, std::string_view base, std::uint64_t n) {
  return folder + "/" + FitName(base, ".bak." + std::to_string(n));
}

// One above the highest number in use, so that the highest is always the newest, also when
// one below it was removed by hand. Only the window numbers backups, one page at a time, so
// reading the folder for it costs little.
std::uint64_t NextNumber(const std::string& folder, std::string_view base) {
  std::uint64_t highest = 0;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be read gives no names to go by; taking a name never replaces one.
  if (dir == nullptr) return 1;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const std::size_t dot = name.rfind(".bak.");
    if (dot == std::string_view::npos) continue;
    const std::string_view digits = name.substr(dot + 5);
    if (digits.empty() || digits.size() > 18 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::uint64_t n = std::stoull(std::string(digits));
    if (n > highest && Numbered(folder, base, n) == folder + "/" + std::string(name)) highest = n;
  }
  ::closedir(dir);
  return highest + 1;
}

bool SameBytes(const std::string& path, std::string_view bytes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
    return false;
  }
  try {
    return ReadFile(path) == bytes;
  } catch (const FileError&) {
    return false;  // an unreadable older backup is kept under a number of its own
  }
}

// Gives the backup of `page`, whose bytes are `bytes`, the name `name` where nothing has it:
// by a hard link to the page's own file where `link` allows, otherwise as a copy no more
// readable than the page. Returns the backup's file, open, or -1 when the name is taken.
// Throws FileError.
int TakeBackupName(const std::string& page, std::string_view bytes, bool link,
                   const std::string& name) {
  if (link) {
    // The page's own file, opened before it gets the name, which another run may take on to
    // a number at once.
    const int page_fd = ::open(page.c_str(), O_RDONLY | O_CLOEXEC);
    if (::linkat(AT_FDCWD, page.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return page_fd >= 0 ? page_fd : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    }
    const int error = errno;
    if (page_fd >= 0) ::close(page_fd);
    if (error == EEXIST) return -1;
    // No hard links here (or not for this file): the bytes are copied instead.
  }
  // A copy, open only to its owner until it has the page's own permissions.
  StagedFile copy(FolderOf(name), "the backup", name);
  copy.Write(bytes);
  CopyAttributes(page, copy.fd(), "the backup", name);
  // On disk before it has the name: a crash would otherwise leave a backup's name on a file
  // that holds only part of the page, or nothing.
  if (seams::SkipsFlush("backup-copy")) {
    copy.StartWriteback();
  } else {
    copy.Flush();
  }
  return copy.LinkAt(name) ? ::dup(copy.fd()) : -1;
}

std::string Canonical(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path : canonical.string();
}

std::string UtcNow() { return UtcTime(static_cast<std::int64_t>(std::time(nullptr))); }

std::string Escape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::optional<std::string> Unescape(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      plain += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\':
        plain += '\\';
        break;
      case 't':
        plain += '\t';
        break;
      case 'n':
        plain += '\n';
        break;
      default:
        return std::nullopt;
    }
  }
  return plain;
}

// A file of the backup folder, at a path below it that cannot lead out of it.
bool IsBackupName(std::string_view name) {
  if (name.empty() || name.starts_with('/')) return false;
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t slash = std::min(name.find('/', at), name.size());
    const std::string_view part = name.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = slash + 1;
  }
  return true;
}

std::string IndexLine(const BackupRecord& record) {
  return record.time + "\t" + Escape(record.page) + "\t" + Escape(record.file) + "\t" +
         std::to_string(record.size) + "\t" + record.sha256 + "\t" +
         std::string(ReasonWord(record.reason)) + "\n";
}

std::optional<BackupReason> ParseReason(std::string_view word) {
  for (BackupReason reason :
       {BackupReason::kCompress, BackupReason::kRestore, BackupReason::kReplace}) {
    if (word == ReasonWord(reason)) return reason;
  }
  return std::nullopt;
}

// A line of six fields, or of five as lines were before they said why.
std::optional<BackupRecord> ParseRecord(std::string_view line) {
  std::string_view fields[6];
  std::size_t count = 0;
  for (bool more = true; more; ++count) {
    if (count == 6) return std::nullopt;
    const std::size_t tab = line.find('\t');
    more = tab != std::string_view::npos;
    fields[count] = line.substr(0, tab);
    line = more ? line.substr(tab + 1) : std::string_view();
  }
  if (count < 5) return std::nullopt;
  BackupRecord record;
  if (count == 6) {
    const std::optional<BackupReason> reason = ParseReason(fields[5]);
    if (!reason) return std::nullopt;
    record.reason = *reason;
  }
  record.time = fields[0];
  if (record.time.size() != 20 || record.time[10] != 'T' || record.time.back() != 'Z') {
    return std::nullopt;
  }
  std::optional<std::string> page = Unescape(fields[1]), file = Unescape(fields[2]);
  if (!page || !page->starts_with('/') || !file || !IsBackupName(*file)) return std::nullopt;
  record.page = std::move(*page);
  record.file = std::move(*file);
  const std::string_view size = fields[3];
  const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), record.size);
  if (size.empty() || ec != std::errc() || end != size.data() + size.size()) return std::nullopt;
  record.sha256 = fields[4];
  if (record.sha256.size() != 64 ||
      record.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  return record;
}

// Holds the folder's lock across processes for one scope.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() { ::flock(fd_, LOCK_UN); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

}  // namespace

// Worked out here: the C library's conversion takes a lock that many threads keeping backups
// at once would queue on.
std::string UtcTime(std::int64_t time) {
  std::int64_t days = time / 86400, seconds = time % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date, in eras of 400 years.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

std::string_view ReasonWord(BackupReason reason) {
  switch (reason) {
    case BackupReason::kCompress:
      break;
    case BackupReason::kRestore:
      return "restore";
    case BackupReason::kReplace:
      return "replace";
  }
  return "compress";
}

std::string DefaultBackupFolder() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (data_home != nullptr && data_home[0] == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
      const passwd* user = ::getpwuid(::getuid());
      home = user != nullptr ? user->pw_dir : "/tmp";
    }
    base = std::string(home) + "/.local/share";
  }
  return base + "/tarvik/Backup";
}

std::string BackupBaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(name.substr(0, name.find('.')));
}

std::string Sha256Hex(std::string_view bytes) {
  // Fetched once and hashed with a context per thread: looking the digest up on every call
  // takes a lock that many threads hashing pages at once would queue on.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Context {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
  };
  thread_local Context context;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (sha256 == nullptr || context.context == nullptr ||
      EVP_DigestInit_ex(context.context, sha256, nullptr) != 1 ||
      EVP_DigestUpdate(context.context, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.context, digest, &length) != 1) {
    throw FileError("Cannot compute a SHA-256");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

NewBackup::NewBackup(NewBackup&& other) noexcept
    : folder_(other.folder_),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      generation_(other.generation_),
      device_(other.device_),
      inode_(other.inode_),
      record_(std::move(other.record_)),
      hash_(std::move(other.hash_)),
      recorded_(std::exchange(other.recorded_, true)) {}

void NewBackup::AwaitHash() {
  if (!hash_.valid()) return;
  record_.sha256 = hash_.get();
  hash_ = {};
}

void NewBackup::Record() {
  if (recorded_) return;
  AwaitHash();
  recorded_ = true;
  folder_->Append(record_);
}

void NewBackup::Discard() {
  // Before the bytes were checked nothing wrote the line, so it goes with them.
  if (recorded_) folder_->Unappend(record_);
  recorded_ = true;
  hash_ = {};
  if (fd_ >= 0) folder_->RemoveIfSame(path_, device_, inode_);
}

NewBackup::~NewBackup() {
  if (fd_ >= 0) ::close(fd_);
}

DurableBackup NewBackup::Flush() && {
  Record();
  if (fd_ >= 0) {
    if (!seams::SkipsFlush("backup-file") && ::fsync(fd_) != 0) {
      ThrowFileError("write", "the backup", path_, errno);
    }
    ::close(std::exchange(fd_, -1));
  }
  folder_->FlushNames(generation_);
  return DurableBackup(folder_, path_, device_, inode_, record_.page);
}

DurableBackup NewBackup::Synced(const SyncedFileSystems&) && {
  // Its index line was written before the sync.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  return DurableBackup(folder_, path_, device_, inode_, record_.page);
}

void NewBackup::Withdraw() {
  struct stat page;
  const bool live = fd_ >= 0 && ::stat(record_.page.c_str(), &page) == 0 &&
                    page.st_dev == device_ && page.st_ino == inode_;
  if (fd_ < 0 || live) {
    // The line goes unless it is written already; a restore then finds the page as that
    // line tells, since it was never replaced.
    if (recorded_) folder_->Unappend(record_);
    recorded_ = true;
    hash_ = {};
    if (live) folder_->RemoveIfLive(path_, device_, inode_, record_.page);
    return;
  }
  Record();
  folder_->WriteIndex();
}

void DurableBackup::Withdraw() {
  if (folder_ != nullptr) folder_->RemoveIfLive(path_, device_, inode_, page_);
}

BackupFolder::BackupFolder(std::string path, Naming naming)
    : path_(std::move(path)), naming_(naming) {}

BackupFolder::~BackupFolder() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (index_fd_ >= 0) ::close(index_fd_);
}

struct stat BackupFolder::Open() {
  struct stat st;
  const bool there = ::stat(path_.c_str(), &st) == 0;
  // Once open, a page costs no lock here; a folder removed while the program runs is made
  // again.
  if (there && opened_.load(std::memory_order_acquire) && st.st_dev == folder_dev_.load() &&
      st.st_ino == folder_ino_.load()) {
    return st;
  }
  const std::lock_guard opening(open_mutex_);
  if (path_.empty()) ThrowFileError("make", "the backup folder", path_, ENOENT);
  MakeBackupFolder(path_);
  if (::stat(path_.c_str(), &st) != 0) ThrowFileError("make", "the backup folder", path_, errno);
  if (opened_ && st.st_dev == folder_dev_.load() && st.st_ino == folder_ino_.load()) return st;
  const std::lock_guard writing(index_mutex_);
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
  if (index_fd_ >= 0) ::close(std::exchange(index_fd_, -1));
  const std::string lock = path_ + "/.lock";
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) ThrowFileError("write", "the backup", lock, errno);
  const std::string index = path_ + "/" + std::string(kBackupIndexName);
  index_fd_ = ::open(index.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (index_fd_ < 0) ThrowFileError("write", "the backup index", index, errno);
  folder_dev_ = st.st_dev;
  folder_ino_ = st.st_ino;
  opened_.store(true, std::memory_order_release);
  return st;
}

bool BackupFolder::IsTarget(const std::string& page, const std::string& name,
                            const struct stat& folder) const {
  struct stat st;
  if (::lstat(page.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return Canonical(page) == Canonical(path_) + "/" + name;
  if (NameOf(page) != name) return false;
  return ::stat(FolderOf(page).c_str(), &st) == 0 && st.st_dev == folder.st_dev &&
         st.st_ino == folder.st_ino;
}

void BackupFolder::Append(const BackupRecord& record) {
  const std::string line = IndexLine(record);
  const std::lock_guard lock(pending_mutex_);
  pending_ += line;
}

bool BackupFolder::Unappend(const BackupRecord& record) {
  const std::string line = IndexLine(record);
  const std::lock_guard lock(pending_mutex_);
  for (std::size_t at = 0; (at = pending_.find(line, at)) != std::string::npos; at += 1) {
    if (at == 0 || pending_[at - 1] == '\n') {
      pending_.erase(at, line.size());
      return true;
    }
  }
  return false;
}

void BackupFolder::WriteIndex() {
  std::string lines;
  {
    const std::lock_guard lock(pending_mutex_);
    lines.swap(pending_);
  }
  if (lines.empty()) return;
  // Lines of many backups in one write, so that the lock is taken once for them all.
  const std::lock_guard in_process(index_mutex_);
  const FolderLock across_processes(lock_fd_);
  ReopenIndexIfReplaced();
  // A write cut short (a full disk, a limit on file sizes) may have left half a line; the
  // next one starts on a line of its own rather than glued to it.
  struct stat st;
  char last = '\n';
  if (::fstat(index_fd_, &st) == 0 && st.st_size > 0 &&
      ::pread(index_fd_, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    lines.insert(0, 1, '\n');
  }
  WriteDescriptor(index_fd_, lines, path_ + "/" + std::string(kBackupIndexName));
}

SyncedFileSystems BackupFolder::Sync(std::vector<std::string> folders) {
  WriteIndex();
  {
    // The sync puts every folder's names on disk.
    const std::lock_guard lock(touched_mutex_);
    touched_.clear();
  }
  folders.push_back(path_);
  return SyncFileSystems(folders);
}

NewBackup BackupFolder::Keep(const std::string& page, std::string_view bytes, BackupReason reason,
                             bool may_link, const FileStamp* read, WorkerPool* pool) {
  const std::string base = BackupBaseName(page);
  const std::string name = FitName(base, ".bak");
  std::shared_future<std::string> hash;
  // A large page is hashed on an idle thread of the run's pool while the run compresses it;
  // its index line waits for the hash (see NewBackup::Record).
  if (pool != nullptr && bytes.size() >= kShareFrom) {
    // The last copy of the future lets go of the work, which waits for its thread to stop.
    const auto aside =
        std::make_shared<Beside<std::string>>(*pool, [bytes] { return Sha256Hex(bytes); });
    hash = std::async(std::launch::deferred, [aside] { return aside->Get(); }).share();
  } else {
    hash = std::async(std::launch::deferred, [bytes] { return Sha256Hex(bytes); }).share();
  }
  struct stat page_stat;
  if (read != nullptr) {
    page_stat.st_dev = read->device;
  } else if (::stat(page.c_str(), &page_stat) != 0) {
    ThrowFileError("read", "", page, errno);
  }
  const struct stat folder_stat = Open();
  if (naming_ == Naming::kRunFolder) {
    int fd = -1;
    const std::string kept =
        KeepInRun(page, bytes, may_link, folder_stat.st_dev == page_stat.st_dev, fd);
    return Made(kept, fd, page, bytes, reason, std::move(hash));
  }
  const std::string target = path_ + "/" + name;
  const bool page_is_target = IsTarget(page, name, folder_stat);
  const bool same_file_system = folder_stat.st_dev == page_stat.st_dev;

  // No lock is held while names are taken: every name is taken by a link or a rename that
  // fails rather than replace, and a run that loses a race tries again.
  std::string kept;  // the name the new backup got
  int fd = -1;
  while (kept.empty()) {
    if (!page_is_target && !Exists(target)) {
      fd = TakeBackupName(page, bytes, may_link && same_file_system, target);
      if (fd >= 0) kept = target;
      continue;
    }
    if (!page_is_target && SameBytes(target, bytes)) {
      kept = target;  // flushed when it was made
      break;
    }
    // The older backup takes the next number; a page that is that backup keeps its name and
    // is linked under the number, which is then its backup.
    std::uint64_t number = NextNumber(path_, base);
    for (;; ++number) {
      const std::string numbered = Numbered(path_, base, number);
      const int moved = page_is_target ? ::link(target.c_str(), numbered.c_str())
                                       : ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD,
                                                     numbered.c_str(), RENAME_NOREPLACE);
      if (moved == 0) {
        if (page_is_target) {
          fd = ::open(numbered.c_str(), O_RDONLY | O_CLOEXEC);
          kept = numbered;
        }
        break;
      }
      if (errno == EEXIST) continue;
      if (errno == ENOENT) break;  // renumbered meanwhile by a run outside the lock
      ThrowFileError("rename", "the backup", target, errno);
    }
  }
  Touched(path_);
  return Made(kept, fd, page, bytes, reason, std::move(hash));
}

NewBackup BackupFolder::Made(const std::string& kept, int fd, const std::string& page,
                             std::string_view bytes, BackupReason reason,
                             std::shared_future<std::string> hash) {
  NewBackup backup(*this, kept, fd, generation_.fetch_add(1) + 1);
  if (struct stat st; fd >= 0 && ::fstat(fd, &st) == 0) {
    backup.device_ = st.st_dev;
    backup.inode_ = st.st_ino;
  }
  backup.record_ =
      BackupRecord{UtcNow(), page, kept.substr(path_.size() + 1), bytes.size(), "", reason};
  backup.hash_ = std::move(hash);
  return backup;
}

void BackupFolder::Touched(const std::string& folder) {
  const std::lock_guard lock(touched_mutex_);
  touched_.insert(folder);
}

void BackupFolder::MakeRunFolder(const std::string& folder) {
  {
    const std::lock_guard lock(run_mutex_);
    if (run_folders_.count(folder) != 0) return;
  }
  const std::string parent = FolderOf(folder);
  if (parent != path_ + "/" + run_) MakeRunFolder(parent);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    ThrowFileError("make", "the backup folder", folder, errno);
  }
  Touched(parent);
  const std::lock_guard lock(run_mutex_);
  run_folders_.insert(folder);
}

std::string BackupFolder::KeepInRun(const std::string& page, std::string_view bytes, bool may_link,
                                    bool same_file_system, int& fd) {
  {
    const std::lock_guard lock(run_mutex_);
    if (run_.empty()) {
      const std::string runs = path_ + "/runs";
      if (::mkdir(runs.c_str(), 0700) != 0 && errno != EEXIST) {
        ThrowFileError("make", "the backup folder", runs, errno);
      }
      // Time and process tell runs apart; a process that makes two runs in one second
      // numbers the second.
      std::string time = UtcNow();
      std::replace(time.begin(), time.end(), ':', '-');
      const std::string name = "runs/" + time + "-" + std::to_string(::getpid());
      for (int n = 0;; ++n) {
        const std::string run = n == 0 ? name : name + "." + std::to_string(n);
        if (::mkdir((path_ + "/" + run).c_str(), 0700) == 0) {
          run_ = run;
          break;
        }
        if (errno != EEXIST) ThrowFileError("make", "the backup folder", path_ + "/" + run, errno);
      }
      Touched(path_);
      Touched(runs);
    }
  }
  // Named as the page with ".bak" behind, so that nothing takes it for a page: neither a
  // run over a folder that holds the backups, nor a web server.
  const std::string folder = path_ + "/" + run_ + FolderOf(page);
  const std::string target = folder + "/" + FitName(NameOf(page), ".bak");
  MakeRunFolder(folder);
  Touched(folder);
  // The name is the run's own; only a page given twice in one run finds it taken.
  for (int n = 0;; ++n) {
    const std::string name = n == 0 ? target : target + "." + std::to_string(n);
    fd = TakeBackupName(page, bytes, may_link && same_file_system, name);
    if (fd >= 0 || SameBytes(name, bytes)) return name;
  }
}

void BackupFolder::RemoveIfLive(const std::string& path, dev_t device, ino_t inode,
                                const std::string& page) {
  struct stat st;
  if (::stat(page.c_str(), &st) != 0 || st.st_dev != device || st.st_ino != inode) return;
  RemoveIfSame(path, device, inode);
}

bool BackupFolder::RemoveIfSame(const std::string& path, dev_t device, ino_t inode) {
  // Another run may renumber the name at any moment and give it to its own backup, so the
  // name is first moved aside, and put back unless it held this file.
  const std::string aside = path_ + "/.withdrawn-" + std::to_string(::getpid()) + "-" +
                            std::to_string(inode) + "-" + std::to_string(generation_.load());
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == ENOENT) return false;
    ThrowFileError("remove", "the backup", path, errno);
  }
  struct stat st;
  if (::lstat(aside.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
    if (::unlink(aside.c_str()) != 0) ThrowFileError("remove", "the backup", aside, errno);
    return true;
  }
  // Some other backup: it goes back, or stays under the aside name, where a search of the
  // folder by its hash still finds it.
  static_cast<void>(::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE));
  return false;
}

void BackupFolder::ReopenIndexIfReplaced() {
  const std::string index = path_ + "/" + std::string(kBackupIndexName);
  struct stat open_index, named;
  if (::fstat(index_fd_, &open_index) == 0 && ::stat(index.c_str(), &named) == 0 &&
      open_index.st_dev == named.st_dev && open_index.st_ino == named.st_ino) {
    return;
  }
  const int fd = ::open(index.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) ThrowFileError("write", "the backup index", index, errno);
  ::close(std::exchange(index_fd_, fd));
}

std::vector<bool> BackupFolder::Remove(const std::vector<Removal>& removals,
                                       std::vector<std::string>& errors) {
  std::vector<bool> removed(removals.size(), false);
  if (removals.empty()) return removed;
  Open();
  const std::string index = path_ + "/" + std::string(kBackupIndexName);
  // Lines are told apart as BackupIndex reads them, by the page's tidied path; a backup listed
  // twice loses one line for each removal of it.
  std::unordered_map<std::string, std::vector<std::size_t>> wanted;
  for (std::size_t i = 0; i < removals.size(); ++i) {
    wanted[IndexLine(removals[i].record)].push_back(i);
  }
  std::vector<bool> listed(removals.size(), false);
  const std::lock_guard in_process(index_mutex_);
  const FolderLock across_processes(lock_fd_);
  // Read again under the lock: lines that other runs added since the caller read it stay.
  const std::string text = ReadFile(index);
  std::string kept;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      kept.append(text, at);  // half a line, which the next write starts anew after
      break;
    }
    const std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    if (std::optional<BackupRecord> record = ParseRecord(line)) {
      record->page = TidyPath(record->page);
      if (const auto it = wanted.find(IndexLine(*record));
          it != wanted.end() && !it->second.empty()) {
        listed[it->second.back()] = true;
        it->second.pop_back();
        continue;
      }
    }
    kept.append(line);
    kept += '\n';
  }
  ReplaceFile(index, {kept}, "the backup index");
  ReopenIndexIfReplaced();

  std::vector<std::string> folders;
  std::unordered_set<std::string> gone;  // files that held more than one removal
  for (std::size_t i = 0; i < removals.size(); ++i) {
    if (!listed[i]) continue;
    const Removal& removal = removals[i];
    if (gone.count(removal.path) != 0) {
      removed[i] = true;
      continue;
    }
    try {
      if (!RemoveIfSame(removal.path, removal.device, removal.inode)) {
        errors.push_back("Cannot remove the backup \"" + removal.path +
                         "\": another file has its name now; its index line is gone");
        continue;
      }
    } catch (const FileError& error) {
      errors.push_back(std::string(error.what()) + "; its index line is gone");
      continue;
    }
    removed[i] = true;
    gone.insert(removal.path);
    folders.push_back(FolderOf(removal.path));
    // The folders of a run that has ended go with its last backup; a run still going may
    // be about to keep a backup in one of them.
    const std::string& file = removal.record.file;
    if (!file.starts_with("runs/")) continue;
    const std::string run = file.substr(0, file.find('/', 5));
    const std::size_t dash = run.rfind('-');
    const long pid =
        dash == std::string::npos ? 0 : std::strtol(run.c_str() + dash + 1, nullptr, 10);
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string top = path_ + "/" + run;
    for (std::string folder = FolderOf(removal.path);
         folder.size() >= top.size() && ::rmdir(folder.c_str()) == 0; folder = FolderOf(folder)) {
      folders.push_back(FolderOf(folder));
    }
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  // Folders removed meanwhile need no flush.
  folders.erase(std::remove_if(folders.begin(), folders.end(),
                               [](const std::string& folder) { return !Exists(folder); }),
                folders.end());
  FlushNewNames(folders, folders.size());
  return removed;
}

void BackupFolder::FlushNames(std::uint64_t generation) {
  const std::lock_guard lock(flush_mutex_);
  if (flushed_ >= generation) return;
  const std::uint64_t made = generation_.load();
  WriteIndex();
  std::unordered_set<std::string> touched;
  {
    const std::lock_guard lock(touched_mutex_);
    touched.swap(touched_);
  }
  touched.insert(path_);  // the index, when it is new
  const std::lock_guard writing(index_mutex_);
  if (!seams::SkipsFlush("index") && ::fsync(index_fd_) != 0) {
    ThrowFileError("write", "the backup index", path_ + "/" + std::string(kBackupIndexName), errno);
  }
  if (seams::SkipsFlush("backup-names")) touched.clear();
  for (const std::string& folder : touched) FlushFolder(folder);
  flushed_ = made;
}

std::vector<BackupRecord> BackupFolder::Records(std::vector<std::string>& warnings) const {
  const std::string index = path_ + "/" + std::string(kBackupIndexName);
  std::string text;
  try {
    text = ReadFile(index);
  } catch (const FileError&) {
    if (!Exists(index)) return {};
    throw;
  }
  std::vector<BackupRecord> records;
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    const bool complete = end != std::string::npos;
    if (!complete) end = text.size();
    ++number;
    const std::string_view line = std::string_view(text).substr(at, end - at);
    std::optional<BackupRecord> record = complete ? ParseRecord(line) : std::nullopt;
    if (record) {
      records.push_back(std::move(*record));
    } else {
      warnings.push_back(index + ": line " + std::to_string(number) + " is damaged, skipped");
      // A torn write glued the next run's line to its half: that line is whole at the end.
      for (std::size_t from = 1; complete && from + 21 < line.size(); ++from) {
        if (line[from + 10] != 'T' || line[from + 19] != 'Z' || line[from + 20] != '\t') continue;
        if ((record = ParseRecord(line.substr(from)))) {
          records.push_back(std::move(*record));
          break;
        }
      }
    }
    at = end + 1;
  }
  return records;
}

std::optional<BackupFolder::Found> BackupFolder::Find(const BackupRecord& record,
                                                      std::uint64_t number) const {
  const auto holds = [&](const std::string& path) -> std::optional<Found> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<Found> found;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) == record.size) {
      try {
        std::string bytes = ReadAll(fd, path);
        if (Sha256Hex(bytes) == record.sha256) {
          found = Found{path, std::move(bytes), st.st_dev, st.st_ino};
        }
      } catch (const FileError&) {
        // An unreadable file is no backup that can be put back; the search goes on.
      }
    }
    ::close(fd);
    return found;
  };
  if (auto found = holds(path_ + "/" + record.file)) return found;
  // A backup in a run's folder is never renumbered.
  if (record.file.find('/') != std::string::npos) return std::nullopt;
  // Renumbered since: its name grew by a number, most likely the one given, else one near
  // it. Failing that, any file of the folder.
  const std::string base = BackupBaseName(record.page);
  const std::uint64_t next = NextNumber(path_, base);
  constexpr std::uint64_t kNear = 4;
  const auto near = [&](std::uint64_t n) {
    return number != 0 && n + kNear >= number && n <= number + kNear;
  };
  for (std::uint64_t step = 0; number != 0 && step <= 2 * kNear; ++step) {
    const std::uint64_t n = step % 2 == 0 ? number + step / 2 : number - (step + 1) / 2;
    if (n == 0 || n >= next || !near(n)) continue;
    if (auto found = holds(Numbered(path_, base, n))) return found;
  }
  for (std::uint64_t n = next; n > 1; --n) {
    if (near(n - 1)) continue;
    if (auto found = holds(Numbered(path_, base, n - 1))) return found;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
    if (auto found = holds(entry.path().string())) return found;
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    ThrowFileError("read the folder", "", path_, error.value());
  }
  return std::nullopt;
}

}  // namespace tarvik
