#pragma once

// The style sheets that pages link, read from their files once and kept for every page that
// links them again: a site run shares one StylesheetFiles among its pages and threads, a
// run of one page reads them afresh.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "css_syntax.h"

namespace tarvik {

class StylesheetFiles {
 public:
  // A sheet's text, or nothing when there is none to read at `path`.
  using Loader = std::function<std::optional<std::string>(const std::string& path)>;

  // Sheets larger than this style nothing: no real sheet comes near it.
  static constexpr std::size_t kMostBytes = std::size_t{16} << 20;

  // From the files: a missing file, a folder, a FIFO or a device, one that cannot be opened,
  // or one above kMostBytes is no sheet; none is waited on.
  StylesheetFiles();
  // From `load`, which may be called from several threads at once: for tests.
  explicit StylesheetFiles(Loader load);

  // The sheet at `path` (as LocalSheetPath makes it), read the first time it is asked for;
  // null when there is none. Safe from several threads. Throws FileError when a regular
  // file fails while it is read.
  std::shared_ptr<const css::Sheet> Read(const std::string& path);

 private:
  struct Entry {
    std::once_flag once;
    std::shared_ptr<const css::Sheet> sheet;
  };
  Loader load_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> sheets_;
};

// The local file that `href`, a link's or an @import's URL, names from `folder`: the URL
// with its query and fragment dropped, "%xx" undone, relative to `folder` ("" for the current
// one). Nothing for a URL with a scheme or a host, one from the root ("/x.css"), or an empty
// one.
//   LocalSheetPath("docs", "css/a.css?v=2#x") == "docs/css/a.css"
std::optional<std::string> LocalSheetPath(const std::string& folder, std::string_view href);

}  // namespace tarvik
