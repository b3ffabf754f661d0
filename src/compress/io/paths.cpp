/*
 * Splits, completes and resolves paths, some by text alone and some by asking the file system.
 * PagePath joins these steps: it makes a path absolute, tidies it, then resolves links, through a
 * PathCache when one is given. The cache holds its mutex only around its own fields, not during
 * system calls, so two threads may repeat a lookup.
 */
#include "paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "file_error.h"

namespace tarvik {

// "a/b" gives "a", "b" gives ".", and "/b" gives "/" rather than an empty string.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) throw FileError("Cannot find the current folder: " + error.message());
  return absolute.string();
}

std::string TidyPath(const std::string& path) {
  // Works on the text alone, so "a/link/../b" becomes "a/b" wherever the link leads.
  std::string tidy = std::filesystem::path(path).lexically_normal().string();
  while (tidy.size() > 1 && tidy.ends_with('/')) tidy.pop_back();
  return tidy;
}

namespace {

std::optional<std::string> RealPathOf(const std::string& at) {
  char* resolved = ::realpath(at.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result = resolved;
  std::free(resolved);
  return result;
}

}  // namespace

// A current folder kept from an earlier call is used again, even after a chdir.
std::string PathCache::Absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::string current;
  {
    const std::lock_guard lock(mutex_);
    current = current_;
  }
  if (current.empty()) {
    current = AbsolutePath(".");
    // At the root, "/." shrinks to "", and the slash added below makes it "/" again.
    if (current.ends_with("/.")) current.resize(current.size() - 2);
    const std::lock_guard lock(mutex_);
    current_ = current;
  }
  // Built step by step: GCC 12 warns wrongly of an overlap in the one-line form.
  std::string absolute = current;
  if (!absolute.ends_with('/')) absolute += '/';
  absolute += path;
  return absolute;
}

std::optional<std::string> PathCache::RealFolder(const std::string& folder) {
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = known_.find(folder); it != known_.end()) return it->second;
  }
  std::optional<std::string> real = RealPathOf(folder);
  // A failure isn't kept, so a folder made later is still found.
  if (real) {
    const std::lock_guard lock(mutex_);
    known_.emplace(folder, *real);
  }
  return real;
}

std::string AbsolutePath(const std::string& path, PathCache* cache) {
  return cache != nullptr ? cache->Absolute(path) : AbsolutePath(path);
}

// With `may_be_link` false, a link in the last place keeps its own name and only its folder is
// resolved; the same goes for a link whose target is missing.
std::string PagePath(const std::string& path, bool may_be_link, PathCache* cache) {
  const std::string absolute = TidyPath(AbsolutePath(path, cache));
  struct stat st;
  if (may_be_link && ::lstat(absolute.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (std::optional<std::string> file = RealPathOf(absolute)) return *file;
  }
  if (absolute == "/") return absolute;
  const std::string folder = FolderOf(absolute);
  const std::optional<std::string> real =
      cache != nullptr ? cache->RealFolder(folder) : RealPathOf(folder);
  if (!real) return absolute;
  return (*real == "/" ? "" : *real) + "/" + NameOf(absolute);
}

std::string RealPath(const std::string& path) {
  std::error_code error;
  std::string real = std::filesystem::weakly_canonical(AbsolutePath(path), error).string();
  if (error) return "";
  while (real.size() > 1 && real.ends_with('/')) real.pop_back();
  return real;
}

bool LiesWithin(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  // The folder must end where a name ends: "/a/bc" does not lie within "/a/b", but "/a/b" itself
  // does.
  return path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/';
}

}  // namespace tarvik
