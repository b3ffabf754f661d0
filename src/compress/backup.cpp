#include "backup.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <utility>

#include "file_io.h"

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

// One above the highest number in use, found by probing a few names rather than by reading
// the folder: numbers are given in order, so the used ones form a run from 1.
std::uint64_t NextNumber(const std::string& folder, std::string_view base) {
  if (!Exists(Numbered(folder, base, 1))) return 1;
  std::uint64_t low = 1, high = 2;  // low is used; high is probed
  while (Exists(Numbered(folder, base, high))) {
    low = high;
    high *= 2;
  }
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    (Exists(Numbered(folder, base, middle)) ? low : high) = middle;
  }
  return high;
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

std::string Canonical(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path : canonical.string();
}

// The time as "2026-12-22T08:00:00Z", worked out here: the C library's conversion takes a
// lock that many threads keeping backups at once would queue on.
std::string UtcNow() {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t days = now / 86400, seconds = now % 86400;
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

std::optional<BackupRecord> ParseRecord(std::string_view line) {
  std::string_view fields[5];
  for (int i = 0; i < 5; ++i) {
    const std::size_t tab = line.find('\t');
    if ((tab == std::string_view::npos) != (i == 4)) return std::nullopt;
    fields[i] = line.substr(0, tab);
    line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
  }
  BackupRecord record;
  record.time = fields[0];
  if (record.time.size() != 20 || record.time[10] != 'T' || record.time.back() != 'Z') {
    return std::nullopt;
  }
  std::optional<std::string> page = Unescape(fields[1]), file = Unescape(fields[2]);
  if (!page || !page->starts_with('/') || !file || file->empty() ||
      file->find('/') != std::string::npos) {
    return std::nullopt;
  }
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
      record_(std::move(other.record_)),
      hash_(std::move(other.hash_)) {}

void NewBackup::Record() {
  if (!hash_.valid()) return;
  record_.sha256 = hash_.get();
  hash_ = {};
  folder_->Append(record_);
}

NewBackup::~NewBackup() {
  if (fd_ >= 0) ::close(fd_);
}

DurableBackup NewBackup::Flush() && {
  Record();
  if (fd_ >= 0) {
    if (::fsync(fd_) != 0) ThrowFileError("write", "the backup", path_, errno);
    ::close(std::exchange(fd_, -1));
  }
  folder_->FlushNames(generation_);
  return DurableBackup(path_);
}

DurableBackup NewBackup::Synced(const SyncedFileSystems&) && {
  // Its index line was written before the sync.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  return DurableBackup(path_);
}

BackupFolder::BackupFolder(std::string path) : path_(std::move(path)) {}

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
  index_fd_ = ::open(index.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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
  std::string line = record.time + "\t" + Escape(record.page) + "\t" + Escape(record.file) + "\t" +
                     std::to_string(record.size) + "\t" + record.sha256 + "\n";
  const std::lock_guard lock(pending_mutex_);
  pending_ += line;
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
  WriteDescriptor(index_fd_, lines, path_ + "/" + std::string(kBackupIndexName));
}

SyncedFileSystems BackupFolder::Sync(std::vector<std::string> folders) {
  WriteIndex();
  folders.push_back(path_);
  return SyncFileSystems(folders);
}

NewBackup BackupFolder::Keep(const std::string& page, std::string_view bytes, bool may_link) {
  const std::string base = BackupBaseName(page);
  const std::string name = FitName(base, ".bak");
  // A large page is hashed on a thread of its own while the run compresses it; its index
  // line waits for the hash (see NewBackup::Record).
  constexpr std::size_t kHashAside = std::size_t{4} << 20;
  std::shared_future<std::string> hash =
      bytes.size() >= kHashAside
          ? std::async(std::launch::async, [bytes] { return Sha256Hex(bytes); }).share()
          : std::async(std::launch::deferred, [bytes] { return Sha256Hex(bytes); }).share();
  struct stat page_stat;
  if (::stat(page.c_str(), &page_stat) != 0) ThrowFileError("read", "", page, errno);
  const struct stat folder_stat = Open();
  const std::string target = path_ + "/" + name;
  const bool page_is_target = IsTarget(page, name, folder_stat);
  const bool same_file_system = folder_stat.st_dev == page_stat.st_dev;

  // No lock is held while names are taken: every name is taken by a link or a rename that
  // fails rather than replace, and a run that loses a race tries again.
  std::string kept;  // the name the new backup got
  int fd = -1;
  while (kept.empty()) {
    if (!page_is_target && !Exists(target)) {
      if (may_link && same_file_system) {
        // The page's own file, opened before it gets the name, which another run may take
        // on to a number at once.
        const int page_fd = ::open(page.c_str(), O_RDONLY | O_CLOEXEC);
        if (::linkat(AT_FDCWD, page.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          fd = page_fd >= 0 ? page_fd : ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
          kept = target;
          break;
        }
        const int error = errno;
        if (page_fd >= 0) ::close(page_fd);
        if (error == EEXIST) continue;
        // No hard links here (or not for this file): the bytes are copied instead.
      }
      // A copy, open only to its owner until it has the page's own permissions.
      StagedFile copy(path_, "the backup", target);
      copy.Write(bytes);
      CopyAttributes(page, copy.fd(), "the backup", target);
      if (copy.LinkAt(target)) {
        fd = ::dup(copy.fd());
        kept = target;
      }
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
  NewBackup backup(*this, kept, fd, generation_.fetch_add(1) + 1);
  backup.record_ = BackupRecord{UtcNow(), page, NameOf(kept), bytes.size(), ""};
  backup.hash_ = std::move(hash);
  if (bytes.size() < kHashAside) backup.Record();
  return backup;
}

void BackupFolder::FlushNames(std::uint64_t generation) {
  const std::lock_guard lock(flush_mutex_);
  if (flushed_ >= generation) return;
  const std::uint64_t made = generation_.load();
  WriteIndex();
  const std::lock_guard writing(index_mutex_);
  if (::fsync(index_fd_) != 0) {
    ThrowFileError("write", "the backup index", path_ + "/" + std::string(kBackupIndexName), errno);
  }
  FlushFolder(path_);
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
    std::optional<BackupRecord> record =
        complete ? ParseRecord(std::string_view(text).substr(at, end - at)) : std::nullopt;
    if (record) {
      records.push_back(std::move(*record));
    } else {
      warnings.push_back(index + ": line " + std::to_string(number) + " is damaged, skipped");
    }
    at = end + 1;
  }
  return records;
}

std::string BackupFolder::Locate(const BackupRecord& record) const {
  const auto holds = [&](const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != record.size) {
      return false;
    }
    try {
      return Sha256Hex(ReadFile(path)) == record.sha256;
    } catch (const FileError&) {
      return false;
    }
  };
  if (const std::string named = path_ + "/" + record.file; holds(named)) return named;
  // Renumbered since: its name grew by a number. Failing that, any file of the folder.
  const std::string base = BackupBaseName(record.page);
  for (std::uint64_t n = NextNumber(path_, base); n > 1; --n) {
    if (const std::string numbered = Numbered(path_, base, n - 1); holds(numbered)) return numbered;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
    if (holds(entry.path().string())) return entry.path().string();
  }
  return "";
}

const BackupRecord* NewestBackup(const std::vector<BackupRecord>& records,
                                 const std::string& page) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->page == page) return &*it;
  }
  return nullptr;
}

std::string RestorePage(BackupFolder& folder, const std::vector<BackupRecord>& records,
                        const std::string& page) {
  const BackupRecord* newest = NewestBackup(records, page);
  if (newest == nullptr) {
    ThrowFileError("restore", "", page, "No backup of it in \"" + folder.path() + "\"");
  }
  const std::string backup = folder.Locate(*newest);
  if (backup.empty()) {
    ThrowFileError("restore", "", page,
                   "Its backup " + newest->file + " is gone from \"" + folder.path() + "\"");
  }
  const std::string bytes = ReadFile(backup);
  const OutputTarget target = ResolveOutput(page);
  if (target.kind != OutputTarget::kRegular) {
    ThrowFileError("restore", "", page, std::string_view("Not a regular file"));
  }
  std::optional<DurableBackup> kept;
  if (target.exists) {
    const std::string current = ReadFile(target.path);
    kept.emplace(folder.Keep(page, current, true).Flush());
  }
  Replacement replacement(target, {bytes}, "", page);
  replacement.Flush();
  replacement.Commit();
  FlushFolder(replacement.folder());
  return backup;
}

}  // namespace tarvik
