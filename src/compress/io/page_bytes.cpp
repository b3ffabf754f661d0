#include "page_bytes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "file_error.h"
#include "large_memory.h"

namespace tarvik {

namespace {

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t RoundUp(std::size_t n) { return (n + PageSize() - 1) & ~(PageSize() - 1); }

// Mapped files, so that a SIGBUS from reading one that someone truncated meanwhile puts a
// page of zeros where its bytes were and marks it, instead of ending the program.
class Watched {
 public:
  int Add(const char* start, std::size_t length) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      bool expected = false;
      if (slots_[i].used.compare_exchange_strong(expected, true)) {
        slots_[i].start.store(reinterpret_cast<std::uintptr_t>(start));
        slots_[i].length.store(length);
        slots_[i].truncated.store(false);
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  void Remove(int slot) {
    if (slot < 0) return;
    slots_[static_cast<std::size_t>(slot)].length.store(0);
    slots_[static_cast<std::size_t>(slot)].used.store(false);
  }
  bool Truncated(int slot) const {
    return slot >= 0 && slots_[static_cast<std::size_t>(slot)].truncated.load();
  }
  // Async-signal-safe: whether `address` lies in a watched mapping, which then has a page
  // of zeros at that place.
  bool Patch(std::uintptr_t address) {
    for (Slot& slot : slots_) {
      const std::uintptr_t start = slot.start.load();
      if (!slot.used.load() || address < start || address >= start + slot.length.load()) continue;
      const std::uintptr_t page = address & ~(static_cast<std::uintptr_t>(PageSize()) - 1);
      slot.truncated.store(true);
      return ::mmap(reinterpret_cast<void*>(page), PageSize(), PROT_READ,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
    }
    return false;
  }

 private:
  static constexpr std::size_t kSlots = 256;
  struct Slot {
    std::atomic<bool> used{false};
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> length{0};
    std::atomic<bool> truncated{false};
  };
  std::array<Slot, kSlots> slots_;
};

Watched& Watches() {
  // Zero at start and nothing to destroy, so a late signal still finds it.
  static constinit Watched watched;
  return watched;
}

struct sigaction previous_bus_action;

void OnBusError(int signal_number, siginfo_t* info, void* context) {
  if (Watches().Patch(reinterpret_cast<std::uintptr_t>(info->si_addr))) return;
  // Not ours: as it would have been without us.
  ::sigaction(signal_number, &previous_bus_action, nullptr);
  if (!(previous_bus_action.sa_flags & SA_SIGINFO) && previous_bus_action.sa_handler != SIG_DFL &&
      previous_bus_action.sa_handler != SIG_IGN) {
    previous_bus_action.sa_handler(signal_number);
    return;
  }
  static_cast<void>(context);
}

void WatchBusErrors() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous_bus_action);
  });
}

// Address space for `size` bytes and a page of zeros behind them, or nullptr.
char* Reserve(std::size_t size, bool no_reserve) {
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | (no_reserve ? MAP_NORESERVE : 0), -1, 0);
  return memory == MAP_FAILED ? nullptr : static_cast<char*>(memory);
}

}  // namespace

PageBytes::PageBytes(PageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      watch_(std::exchange(other.watch_, -1)),
      cut_short_(std::exchange(other.cut_short_, false)),
      name_(std::move(other.name_)) {}

PageBytes& PageBytes::operator=(PageBytes&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    watch_ = std::exchange(other.watch_, -1);
    cut_short_ = std::exchange(other.cut_short_, false);
    name_ = std::move(other.name_);
  }
  return *this;
}

PageBytes::~PageBytes() { Release(); }

void PageBytes::Release() {
  Watches().Remove(std::exchange(watch_, -1));
  if (base_ != nullptr) ::munmap(base_, reserved_);
  data_ = base_ = nullptr;
  size_ = reserved_ = 0;
  cut_short_ = false;
}

PageBytes PageBytes::Map(int fd, std::string_view name, std::size_t size, std::size_t offset) {
  PageBytes page;
  page.name_ = name;
  page.size_ = size - offset;
  // The whole file is mapped, so that a start inside it needs no aligned offset.
  page.reserved_ = RoundUp(size) + PageSize();
  char* const base = static_cast<char*>(
      ::mmap(nullptr, page.reserved_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (base == MAP_FAILED) ThrowFileError("read", "", name, ENOMEM);
  page.data_ = base + offset;
  page.base_ = base;
  if (size > 0) {
    WatchBusErrors();
    page.watch_ = Watches().Add(base, RoundUp(size));
    if (page.watch_ < 0) {
      // Past the mappings the handler watches, a file cut short would end the program: it
      // is read into the memory instead, where a cut can only make it read short.
      page.ReadWhole(fd, size);
      return page;
    }
    if (::mmap(base, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
      ThrowFileError("read", "", name, errno);
    }
    ::madvise(base, size, MADV_SEQUENTIAL);
  }
  return page;
}

void PageBytes::ReadWhole(int fd, std::size_t size) {
  if (::mprotect(base_, RoundUp(size), PROT_READ | PROT_WRITE) != 0) {
    ThrowFileError("read", "", name_, errno);
  }
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::pread(fd, base_ + filled, std::min(size - filled, std::size_t{1} << 30),
                                static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("read", "", name_, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // The rest stays zeros, as a mapped file's lost bytes read.
  cut_short_ = filled < size;
  if (::mprotect(base_, RoundUp(size), PROT_READ) != 0) ThrowFileError("read", "", name_, errno);
}

PageBytes PageBytes::ReadDescriptor(int fd, std::string_view name, ReadObserver* observer) {
  struct stat st;
  if (::fstat(fd, &st) != 0) ThrowFileError("read", "", name, errno);
  if (S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t offset = at > 0 ? std::min(static_cast<std::size_t>(at), size) : 0;
    return Map(fd, name, size, offset);
  }
  PageBytes page;
  page.name_ = name;
  // As much address space as the system lends; only what is filled costs memory.
  for (std::size_t reserve : {std::size_t{1} << 40, std::size_t{1} << 36, std::size_t{1} << 32,
                              std::size_t{1} << 28, std::size_t{1} << 24}) {
    if ((page.data_ = page.base_ = Reserve(reserve, true)) != nullptr) {
      page.reserved_ = reserve;
      break;
    }
  }
  if (page.data_ == nullptr) ThrowFileError("read", "", name, ENOMEM);
  PreferHugePages(page.data_, page.reserved_);
  if (S_ISFIFO(st.st_mode)) {
    // A larger pipe lets the writer hand over more at a time and wakes this reader less
    // often; a pipe that stays small still works.
    for (int size = 16 << 20; size >= (1 << 20); size /= 2) {
      if (::fcntl(fd, F_SETPIPE_SZ, size) >= 0) break;
    }
  }
  const std::size_t room = page.reserved_ - PageSize();
  try {
    for (;;) {
      if (page.size_ == room) ThrowFileError("read", "", name, ENOMEM);
      const std::size_t want = std::min<std::size_t>(room - page.size_, std::size_t{1} << 24);
      const ssize_t got = ::read(fd, page.data_ + page.size_, want);
      if (got < 0) {
        if (errno == EINTR) continue;
        ThrowFileError("read", "", name, errno);
      }
      if (got == 0) break;
      page.size_ += static_cast<std::size_t>(got);
      if (observer != nullptr) observer->Grown(page.bytes());
    }
  } catch (...) {
    if (observer != nullptr) observer->Failed();
    throw;
  }
  return page;
}

PageBytes PageBytes::Copy(std::string_view bytes) {
  PageBytes page;
  page.reserved_ = RoundUp(bytes.size()) + PageSize();
  page.data_ = page.base_ = Reserve(page.reserved_, false);
  if (page.data_ == nullptr) ThrowFileError("read", "", "the page", ENOMEM);
  std::memcpy(page.data_, bytes.data(), bytes.size());
  page.size_ = bytes.size();
  return page;
}

void PageBytes::CheckWhole() const {
  if (cut_short_ || Watches().Truncated(watch_)) {
    ThrowFileError("read", "", name_, std::string_view("The file was cut short while it was read"));
  }
}

}  // namespace tarvik
