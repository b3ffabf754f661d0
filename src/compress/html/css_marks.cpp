#include "css_marks.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <utility>

#include "css_syntax.h"
#include "page_scanner.h"
#include "stylesheet_files.h"

namespace tarvik {

namespace {

using scan::Element;

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = scan::Lower(c);
  return lower;
}

// Types whose lines careful mode keeps anyway or that hold no text of their own.
bool IsKeptAnyway(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "pre",     "listing",  "xmp",  "plaintext", "textarea", "script", "style", "title", "iframe",
      "noembed", "noframes", "area", "base",      "br",       "col",    "embed", "hr",    "img",
      "input",   "link",     "meta", "source",    "track",    "wbr",    "param", "keygen"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// Whether ASCII `lower` stands at text[at] in any case.
bool HasNoCase(std::string_view text, std::size_t at, std::string_view lower) {
  return at + lower.size() <= text.size() &&
         scan::StartsWithNoCase(text.data() + at, text.size() - at, lower);
}

// Whether a <style>'s text may hold a declaration that keeps line breaks: it names
// white-space in some case, or holds an escape, which may spell it otherwise. Most blocks
// do neither and are not read.
bool MayKeepBreaks(std::string_view css) {
  if (css.find('\\') != std::string_view::npos) return true;
  for (std::size_t dash = css.find('-'); dash != std::string_view::npos;
       dash = css.find('-', dash + 1)) {
    if (dash >= 5 && HasNoCase(css, dash - 5, "white") && HasNoCase(css, dash + 1, "space")) {
      return true;
    }
  }
  return false;
}

class PageCss {
 public:
  PageCss(const LinkedSheets& linked) : linked_(linked) {}

  void AddSheet(const css::Sheet& sheet, std::size_t at, const std::string& folder,
                std::size_t depth) {
    for (const css::StyleRule& rule : sheet.rules) {
      if (!rule.keeps_breaks) continue;
      for (const css::Target& target : rule.targets) {
        switch (target.kind) {
          case css::Target::kClass:
            marks_.classes.insert(target.name);
            break;
          case css::Target::kId:
            marks_.ids.insert(target.name);
            break;
          case css::Target::kType:
            if (!IsKeptAnyway(target.name)) marks_.types.insert(target.name);
            break;
          case css::Target::kUnread:
            if (marks_.unread++ == 0) marks_.first_unread = at;
            break;
        }
      }
    }
    if (depth >= kMostImportDepth) return;
    for (const std::string& url : sheet.imports) {
      if (const std::optional<std::string> path = LocalSheetPath(folder, url)) {
        AddFile(*path, at, depth + 1);
      }
    }
  }

  // Whether a page's link may still bring a sheet: one that `href` has not brought already.
  bool MayLink(std::string_view href) {
    return linked_.files != nullptr && read_.size() < kMostSheets && hrefs_.insert(href).second;
  }

  // The sheet at `path`, once a page, `at` being the '<' of what brought it.
  void AddFile(const std::string& path, std::size_t at, std::size_t depth) {
    if (linked_.files == nullptr || read_.size() >= kMostSheets || !read_.insert(path).second) {
      return;
    }
    if (const std::shared_ptr<const css::Sheet> sheet = linked_.files->Read(path)) {
      AddSheet(*sheet, at, std::filesystem::path(path).parent_path().string(), depth);
    }
  }

  // A <style>'s text. Generated pages repeat the same block, and a page joined from them
  // holds thousands: each text is read once, and a repeat adds only its unread selectors.
  void AddBlock(std::string_view text, std::size_t at) {
    const auto [block, first] = blocks_.try_emplace(text, 0);
    if (!first) {
      if (block->second > 0 && marks_.unread == 0) marks_.first_unread = at;
      marks_.unread += block->second;
      return;
    }
    const std::size_t unread = marks_.unread;
    AddSheet(css::ReadSheet(text), at, linked_.folder, 0);
    block->second = marks_.unread - unread;
  }

  void AddStyled(std::size_t at) { marks_.styled.push_back(at); }

  CssMarks Take() { return std::move(marks_); }

 private:
  const LinkedSheets& linked_;
  CssMarks marks_;
  std::set<std::string, std::less<>> read_;
  // The links' URLs as the page writes them: a page joined from many links the same few
  // sheets thousands of times.
  std::set<std::string_view> hrefs_;
  std::unordered_map<std::string_view, std::size_t> blocks_;  // and their unread selectors
};

// The scan that finds the marked elements: every element's start and end tag, on a stack of
// those open. It runs only on a page whose CSS marks anything, and is the one cost such a
// page adds beyond its CSS, so a tag costs no allocation.
class MarkFinder {
 public:
  MarkFinder(std::string_view page, const CssMarks& marks) : page_(page), marks_(marks) {}

  void Text(const char*, const char*) {}
  void Comment(const char*, const char*) {}
  void Open(Element, std::size_t, std::size_t) {}
  void Close(Element, std::size_t) {}
  void Raw(Element, const char*, const char*) {}
  void Tag(const char* b, const char* e) {
    const bool closing = b[1] == '/';
    const char* name_begin = b + 1 + closing;
    if (!scan::IsAsciiLetter(*name_begin)) return;
    Name name;
    for (const char* p = name_begin;
         p < e && !IsAsciiSpace(*p) && *p != '/' && *p != '>' && name.size < sizeof name.bytes;
         ++p) {
      name.bytes[name.size++] = scan::Lower(*p);
    }
    const std::size_t at = static_cast<std::size_t>(b - page_.data());
    if (closing) {
      EndTag(name, at);
    } else if (!IsKeptAnyway(name.view())) {
      StartTag(name, std::string_view(b, static_cast<std::size_t>(e - b)), at,
               at + static_cast<std::size_t>(e - b));
    }
  }

  std::vector<MarkedElement> Finish() {
    for (const Opened& open : open_) {
      if (open.marked != kNotMarked) elements_[open.marked].end = page_.size();
    }
    return std::move(elements_);
  }

 private:
  static constexpr std::size_t kNotMarked = static_cast<std::size_t>(-1);
  // A name cut at 24 bytes, which no HTML element's name reaches.
  struct Name {
    char bytes[24];
    unsigned char size = 0;
    std::string_view view() const { return {bytes, size}; }
    // Which count of open elements it goes into.
    unsigned char Bucket() const {
      unsigned hash = size;
      for (unsigned char i = 0; i < size; ++i)
        hash = hash * 31 + static_cast<unsigned char>(bytes[i]);
      return static_cast<unsigned char>(hash);
    }
  };
  struct Opened {
    Name name;
    std::size_t marked;  // its index in elements_
  };

  bool HasMarkedClass(std::string_view value) const {
    char lower[64];
    for (std::size_t i = 0; i < value.size();) {
      while (i < value.size() && IsAsciiSpace(value[i])) ++i;
      const std::size_t from = i;
      while (i < value.size() && !IsAsciiSpace(value[i])) ++i;
      const std::size_t n = i - from;
      if (n == 0) continue;
      if (n > sizeof lower) {
        if (marks_.classes.count(LowerAscii(value.substr(from, n))) > 0) return true;
        continue;
      }
      for (std::size_t k = 0; k < n; ++k) lower[k] = scan::Lower(value[from + k]);
      if (marks_.classes.find(std::string_view(lower, n)) != marks_.classes.end()) return true;
    }
    return false;
  }

  bool Marked(std::string_view tag, std::string_view name, std::size_t at) {
    while (next_styled_ < marks_.styled.size() && marks_.styled[next_styled_] < at) {
      ++next_styled_;
    }
    if (next_styled_ < marks_.styled.size() && marks_.styled[next_styled_] == at) return true;
    if (!marks_.types.empty() && marks_.types.find(name) != marks_.types.end()) return true;
    std::string_view value;
    if (!marks_.ids.empty() && scan::FindAttribute(tag, "id", value) &&
        marks_.ids.find(LowerAscii(value)) != marks_.ids.end()) {
      return true;
    }
    return !marks_.classes.empty() && scan::FindAttribute(tag, "class", value) &&
           HasMarkedClass(value);
  }

  void StartTag(const Name& name, std::string_view tag, std::size_t at, std::size_t body) {
    std::size_t marked = kNotMarked;
    if (Marked(tag, name.view(), at)) {
      marked = elements_.size();
      elements_.push_back({at, body, page_.size()});
    }
    ++open_counts_[name.Bucket()];
    open_.push_back({name, marked});
  }

  // An end tag closes the innermost open element of its name and all inside it, whose end
  // tags were left out; one that closes nothing open is ignored, as browsers do. One whose
  // element lies deeper than kDeepest is ignored too, which only keeps more: a page of
  // thousands of elements left open cannot make the search quadratic.
  void EndTag(const Name& name, std::size_t at) {
    if (open_counts_[name.Bucket()] == 0) return;
    static constexpr std::size_t kDeepest = 4096;
    const std::size_t floor = open_.size() > kDeepest ? open_.size() - kDeepest : 0;
    std::size_t depth = open_.size();
    while (depth > floor && open_[depth - 1].name.view() != name.view()) --depth;
    if (depth == floor) return;
    while (open_.size() >= depth) {
      const Opened& open = open_.back();
      --open_counts_[open.name.Bucket()];
      if (open.marked != kNotMarked) elements_[open.marked].end = at;
      open_.pop_back();
    }
  }

  std::string_view page_;
  const CssMarks& marks_;
  std::vector<MarkedElement> elements_;
  std::vector<Opened> open_;
  std::size_t open_counts_[256] = {};  // of open elements, by their names' buckets
  std::size_t next_styled_ = 0;
};

class SourceFinder {
 public:
  void Text(const char*, const char*) {}
  void Tag(const char*, const char*) {}
  void Comment(const char*, const char*) {}
  void Raw(Element, const char*, const char*) {}
  explicit SourceFinder(std::string_view page) : page_(page) {}
  void Link(std::size_t start, std::size_t end) { Add({CssSource::kLink, start, end, end}); }
  void Styled(std::size_t start, std::size_t end) {
    Add({CssSource::kStyleAttribute, start, end, end});
  }
  void Open(Element element, std::size_t start, std::size_t body) {
    if (element != Element::kStyle) return;
    style_start_ = start;
    style_body_ = body;
  }
  void Close(Element element, std::size_t end) {
    if (element == Element::kStyle) Add({CssSource::kStyleBlock, style_start_, style_body_, end});
  }
  std::vector<CssSource> sources;

 private:
  void Add(const CssSource& source) {
    if (MayStyle(page_, source)) sources.push_back(source);
  }
  std::string_view page_;
  std::size_t style_start_ = 0;
  std::size_t style_body_ = 0;
};

}  // namespace

bool MayStyle(std::string_view page, const CssSource& source) {
  const std::string_view tag = page.substr(source.start, source.body - source.start);
  std::string_view value;
  switch (source.kind) {
    case CssSource::kStyleAttribute:
      return scan::FindAttribute(tag, "style", value) && MayKeepBreaks(value);
    case CssSource::kStyleBlock: {
      const std::string_view text = page.substr(source.body, source.end - source.body);
      return MayKeepBreaks(text) || text.find('@') != std::string_view::npos;
    }
    case CssSource::kLink:
      return IsStylesheetLink(tag) && scan::FindAttribute(tag, "href", value);
  }
  return false;
}

std::vector<CssSource> FindCssSources(std::string_view page) {
  SourceFinder finder(page);
  scan::Scanner<SourceFinder> scanner(finder);
  scanner.Scan(page.data(), page.size(), 0, true);
  return std::move(finder.sources);
}

bool IsStylesheetLink(std::string_view tag) {
  std::string_view rel;
  if (!scan::FindAttribute(tag, "rel", rel)) return false;
  for (std::size_t i = 0; i < rel.size();) {
    while (i < rel.size() && IsAsciiSpace(rel[i])) ++i;
    const std::size_t from = i;
    while (i < rel.size() && !IsAsciiSpace(rel[i])) ++i;
    if (i - from == 10 && scan::StartsWithNoCase(rel.data() + from, 10, "stylesheet")) return true;
  }
  return false;
}

CssMarks ReadPageCss(std::string_view page, const std::vector<CssSource>& sources,
                     const LinkedSheets& linked) {
  PageCss css(linked);
  for (const CssSource& source : sources) {
    const std::string_view tag = page.substr(source.start, source.body - source.start);
    std::string_view value;
    switch (source.kind) {
      case CssSource::kStyleAttribute:
        if (scan::FindAttribute(tag, "style", value) && MayKeepBreaks(value) &&
            css::DeclarationsKeepBreaks(value)) {
          css.AddStyled(source.start);
        }
        break;
      case CssSource::kStyleBlock: {
        const std::string_view text = page.substr(source.body, source.end - source.body);
        if (MayKeepBreaks(text) ||
            (linked.files != nullptr && text.find('@') != std::string_view::npos)) {
          css.AddBlock(text, source.start);
        }
        break;
      }
      case CssSource::kLink:
        if (IsStylesheetLink(tag) && scan::FindAttribute(tag, "href", value) &&
            css.MayLink(value)) {
          if (const std::optional<std::string> path = LocalSheetPath(linked.folder, value)) {
            css.AddFile(*path, source.start, 0);
          }
        }
        break;
    }
  }
  return css.Take();
}

std::vector<MarkedElement> FindMarkedElements(std::string_view page, const CssMarks& marks) {
  if (!marks.MarksAny()) return {};
  MarkFinder finder(page, marks);
  scan::Scanner<MarkFinder> scanner(finder);
  scanner.Scan(page.data(), page.size(), 0, true);
  return finder.Finish();
}

std::size_t CountLosingElements(std::string_view page, const std::vector<MarkedElement>& elements,
                                std::size_t& first) {
  std::size_t count = 0;
  std::size_t outer_end = 0;
  bool any = false;
  for (const MarkedElement& element : elements) {
    if (any && element.start < outer_end) continue;
    any = true;
    outer_end = element.end;
    const std::string_view content = page.substr(element.body, element.end - element.body);
    const std::size_t brk = content.find_first_of("\n\r\t");
    if (brk == std::string_view::npos) continue;
    const auto rest = content.substr(brk);
    if (std::find_if(rest.begin(), rest.end(), [](char c) { return !scan::IsSpace(c); }) ==
        rest.end()) {
      continue;
    }
    if (count++ == 0) first = element.start;
  }
  return count;
}

}  // namespace tarvik
