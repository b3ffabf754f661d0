// FindBlocks: the elements whose content the rules treat apart, as the markup scanner sees
// them, for the tests that hold careful mode and the analysis to one view of the page.

#include <cstddef>
#include <utility>
#include <vector>

#include "html_testing.h"
#include "page_scanner.h"

namespace tarvik {

namespace {

using scan::Element;

class BlockCollector {
 public:
  void Text(const char*, const char*) {}
  void Tag(const char*, const char*) {}
  void Comment(const char*, const char*) {}
  void Raw(Element, const char*, const char*) {}
  void Open(Element element, std::size_t start, std::size_t body) {
    open_.push_back(blocks_.size());
    blocks_.push_back({Kind(element), start, body, 0});
  }
  void Close(Element element, std::size_t end) {
    // Elements close innermost first, so the last open one of this kind is the one.
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (blocks_[open_[i]].kind == Kind(element)) {
        blocks_[open_[i]].end = end;
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }
  std::vector<BlockSpan> Blocks() { return std::move(blocks_); }

 private:
  static BlockKind Kind(Element element) {
    switch (element) {
      case Element::kPre:
        return BlockKind::kPre;
      case Element::kXmp:
        return BlockKind::kXmp;
      case Element::kListing:
        return BlockKind::kListing;
      case Element::kPlaintext:
        return BlockKind::kPlaintext;
      case Element::kTextarea:
        return BlockKind::kTextarea;
      case Element::kScript:
        return BlockKind::kScript;
      default:
        return BlockKind::kStyle;
    }
  }
  std::vector<BlockSpan> blocks_;
  std::vector<std::size_t> open_;
};

}  // namespace

std::vector<BlockSpan> FindBlocks(std::string_view page) {
  BlockCollector collector;
  scan::Scanner<BlockCollector> scanner(collector);
  scanner.Scan(page.data(), page.size(), 0, true);
  return collector.Blocks();
}

}  // namespace tarvik
