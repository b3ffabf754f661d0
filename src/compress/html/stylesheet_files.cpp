/*
 * Turns a link's URL into a local path and keeps one parsed sheet per path. The path that
 * LocalSheetPath normalizes is the key Read looks up: it finds or makes the entry under the mutex,
 * then loads and parses outside it, so threads after different sheets do not wait for each other's
 * files. Unless a loader is given, sheets come from regular files within the size bound.
 */
#include "stylesheet_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "file_io.h"

namespace tarvik {

namespace {

std::optional<std::string> LoadFile(const std::string& path) {
  // O_NONBLOCK: a FIFO opened to read would wait for a writer otherwise.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  // Asked of the open descriptor, so the file judged is the file read.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > StylesheetFiles::kMostBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  try {
    text = ReadAll(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  // A sheet that grew past the bound since fstat is no sheet either.
  if (text.size() > StylesheetFiles::kMostBytes) return std::nullopt;
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

}  // namespace

StylesheetFiles::StylesheetFiles() : load_(LoadFile) {}

StylesheetFiles::StylesheetFiles(Loader load) : load_(std::move(load)) {}

std::shared_ptr<const css::Sheet> StylesheetFiles::Read(const std::string& path) {
  std::shared_ptr<Entry> entry;
  {
    const std::lock_guard lock(mutex_);
    std::shared_ptr<Entry>& slot = sheets_[path];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  // Another page's thread that asks for the same sheet meanwhile waits for this read.
  std::call_once(entry->once, [&] {
    // A load that yields nothing is final too: the sheet stays null and is not tried again. An
    // exception leaves the flag unset, so the next caller loads anew.
    if (std::optional<std::string> text = load_(path)) {
      entry->sheet = std::make_shared<const css::Sheet>(css::ReadSheet(*text));
    }
  });
  return entry->sheet;
}

std::optional<std::string> LocalSheetPath(const std::string& folder, std::string_view href) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  while (!href.empty() && blank(href.front())) href.remove_prefix(1);
  while (!href.empty() && blank(href.back())) href.remove_suffix(1);
  // Cut before decoding, so an escaped mark stays in the name: "a%3Fb.css" names "a?b.css".
  href = href.substr(0, href.find_first_of("?#"));
  if (href.empty() || href.front() == '/' || href.front() == '\\') return std::nullopt;
  // A scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  for (std::size_t i = 0; i < href.size(); ++i) {
    const char c = href[i];
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (c == ':' && i > 0) return std::nullopt;
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      break;
    }
  }
  std::string decoded;
  for (std::size_t i = 0; i < href.size(); ++i) {
    if (href[i] == '%' && i + 2 < href.size() && HexValue(href[i + 1]) >= 0 &&
        HexValue(href[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(href[i + 1]) * 16 + HexValue(href[i + 2]));
      i += 2;
    } else {
      decoded += href[i];
    }
  }
  const std::filesystem::path path =
      folder.empty() ? std::filesystem::path(decoded) : std::filesystem::path(folder) / decoded;
  // With folder "docs", "../a.css" becomes "a.css", so different spellings of a path share one
  // entry in Read.
  return path.lexically_normal().string();
}

}  // namespace tarvik
