#pragma once

// Holds the page analysis to a real HTML parser: gumbo's element positions against
// FindBlocks. Used by the tests and the fuzz target.

#include <gumbo.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "page_analysis.h"
#include "testing.h"

namespace tarvik::testing {

// Whether `page` is one where a tokenizer that builds no tree must find the same elements
// as gumbo. Tree building moves or drops elements only in foreign content (SVG, MathML),
// select boxes, framesets, templates, head-only <noscript> and tables, and closes a <pre>
// early only at the scope boundaries tables and a few objects set: pages holding none of
// these names leave the elements where the tokenizer puts them.
inline bool MustAgreeWithGumbo(std::string_view page) {
  static constexpr std::string_view kNames[] = {
      "<svg",    "<math", "<select", "<frame",   "<template", "<noscript",
      "<table",  "<td",   "<th",     "<caption", "<marquee",  "<object",
      "<applet", "<col",  "<tr",     "<tbody",   "<thead",    "<tfoot"};
  std::string lower(page);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view name : kNames) {
    if (lower.find(name) != std::string::npos) return false;
  }
  return true;
}

inline bool BlockOf(GumboTag tag, BlockKind& kind) {
  switch (tag) {
    case GUMBO_TAG_PRE:
      kind = BlockKind::kPre;
      return true;
    case GUMBO_TAG_XMP:
      kind = BlockKind::kXmp;
      return true;
    case GUMBO_TAG_LISTING:
      kind = BlockKind::kListing;
      return true;
    case GUMBO_TAG_PLAINTEXT:
      kind = BlockKind::kPlaintext;
      return true;
    case GUMBO_TAG_TEXTAREA:
      kind = BlockKind::kTextarea;
      return true;
    case GUMBO_TAG_SCRIPT:
      kind = BlockKind::kScript;
      return true;
    case GUMBO_TAG_STYLE:
      kind = BlockKind::kStyle;
      return true;
    default:
      return false;
  }
}

struct GumboBlock {
  BlockKind kind;
  std::size_t start;
  std::size_t body;
  // Where its own end tag begins; kNoEnd when gumbo closed it otherwise (another end tag,
  // the page's end).
  std::size_t end;
};
inline constexpr std::size_t kNoEnd = static_cast<std::size_t>(-1);

inline void CollectBlocks(const GumboNode* node, std::string_view page,
                          std::vector<GumboBlock>& blocks) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE &&
      node->type != GUMBO_NODE_DOCUMENT) {
    return;
  }
  const GumboVector* children = &node->v.document.children;
  if (node->type != GUMBO_NODE_DOCUMENT) {
    const GumboElement& element = node->v.element;
    children = &element.children;
    BlockKind kind;
    if (element.tag_namespace == GUMBO_NAMESPACE_HTML && BlockOf(element.tag, kind) &&
        element.original_tag.length > 0) {
      std::size_t end = kNoEnd;
      const GumboStringPiece& end_tag = element.original_end_tag;
      if (end_tag.length > 2 && end_tag.data[1] == '/') {
        const std::string_view name(end_tag.data + 2, end_tag.length - 2);
        const char* own = gumbo_normalized_tagname(element.tag);
        bool same = name.size() > std::string_view(own).size();
        for (std::size_t i = 0; same && own[i] != '\0'; ++i) {
          same = (name[i] | 0x20) == own[i];
        }
        if (same) end = static_cast<std::size_t>(end_tag.data - page.data());
      }
      const std::size_t start = static_cast<std::size_t>(element.original_tag.data - page.data());
      blocks.push_back({kind, start, start + element.original_tag.length, end});
    }
  }
  for (unsigned i = 0; i < children->length; ++i) {
    CollectBlocks(static_cast<const GumboNode*>(children->data[i]), page, blocks);
  }
}

// "" when FindBlocks and gumbo find the same elements with their content at the same
// place, and each element that gumbo ends with its own end tag ends there for FindBlocks
// too; otherwise what differs. Gumbo's start tag may begin early, at markup it ignored
// just before, such as "</>".
inline std::string CompareWithGumbo(std::string_view page) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
  std::vector<GumboBlock> theirs;
  CollectBlocks(output->document, page, theirs);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  std::stable_sort(theirs.begin(), theirs.end(),
                   [](const GumboBlock& a, const GumboBlock& b) { return a.start < b.start; });
  const std::vector<BlockSpan> ours = FindBlocks(page);
  auto describe = [](BlockKind kind, std::size_t body, std::size_t end) {
    return "kind " + std::to_string(static_cast<int>(kind)) + " from " + std::to_string(body) +
           " to " + (end == kNoEnd ? std::string("?") : std::to_string(end));
  };
  if (ours.size() != theirs.size()) {
    std::string text = "scanner found " + std::to_string(ours.size()) + ", gumbo " +
                       std::to_string(theirs.size()) + ":";
    for (const BlockSpan& b : ours) text += " [" + describe(b.kind, b.body, b.end) + "]";
    text += " /";
    for (const GumboBlock& b : theirs) text += " [" + describe(b.kind, b.body, b.end) + "]";
    return text;
  }
  // Once a <pre> or <listing> stands inside another, the end tags of headings, lists and
  // the like may close the inner one early in a parser's tree, which moves the end of the
  // outer one as well; their ends are then the tree's business.
  auto preformatted = [](BlockKind kind) {
    return kind == BlockKind::kPre || kind == BlockKind::kListing;
  };
  bool nested = false;
  for (std::size_t i = 1; i < ours.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      nested = nested || (preformatted(ours[i].kind) && preformatted(ours[j].kind) &&
                          ours[i].start < ours[j].end);
    }
  }
  // Both lists are in the order of the start tags.
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const BlockSpan& a = ours[i];
    const GumboBlock& b = theirs[i];
    const bool compare_end = b.end != kNoEnd && !(nested && preformatted(a.kind));
    if (a.kind != b.kind || a.body != b.body || b.start > a.start ||
        (compare_end && a.end != b.end)) {
      return "scanner " + describe(a.kind, a.body, a.end) + ", gumbo " +
             describe(b.kind, b.body, b.end);
    }
  }
  return {};
}

}  // namespace tarvik::testing
