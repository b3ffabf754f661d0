#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvik {

// The folder part of `path` ("." for a bare name) and its last part.
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);

// `path` made absolute against the current folder, without touching the file system.
std::string AbsolutePath(const std::string& path);

// The path a page is known by in the backups: the real path of its folder (links, ".",
// ".." and doubled slashes resolved) and its own name, so that "./site//a.htm" and
// "site/../site/a.htm" are one page. A link named as the page is followed to its file.
// Where the folder is gone, the path is only tidied. `may_be_link` false saves the look at
// the page itself, when the caller knows that it is no link; `cache`, when given, keeps
// what it works out for the pages that follow. Throws FileError when the current
// folder cannot be found.
class PathCache;
// AbsolutePath through `cache` when one is given.
std::string AbsolutePath(const std::string& path, PathCache* cache);
std::string PagePath(const std::string& path, bool may_be_link = true, PathCache* cache = nullptr);

// The current folder and the real paths of folders, each worked out once for as long as it
// lives: the pages of a site's run share their folders, and nothing changes the current
// folder while it runs. Safe to use from many threads.
class PathCache {
 public:
  // `path` made absolute against the current folder as it was when first asked for. Throws
  // FileError when it cannot be found.
  std::string Absolute(const std::string& path);
  // The real path of `folder`, or nothing when it cannot be found.
  std::optional<std::string> RealFolder(const std::string& folder);

 private:
  std::mutex mutex_;
  std::string current_;  // "" until asked for
  std::unordered_map<std::string, std::string> known_;
};
// `path` with ".", ".." and doubled slashes resolved by its text alone.
std::string TidyPath(const std::string& path);

// The real path of `path`, which need not exist yet: the real path of its longest leading
// part that exists, then the rest with "." and ".." worked out, as the folders made for it
// will be; no slash at the end. "" when the parts that exist cannot be looked at. Throws
// FileError when the current folder cannot be found.
std::string RealPath(const std::string& path);

// Whether `path` is `folder` or lies below it, both absolute with no "." or ".." part and no
// slash at the end: LiesWithin("/a/b/c", "/a/b") and LiesWithin("/a/b", "/a/b") hold, while
// LiesWithin("/a/bc", "/a/b") does not.
bool LiesWithin(std::string_view path, std::string_view folder);

}  // namespace tarvik
