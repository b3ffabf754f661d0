/*
 * Splits text at its breaks with memchr and memrchr, and cuts comments out of a line with plain
 * string searches. Line positions are offsets into the whole text, and a failed search yields the
 * end of its range, so a result can serve directly as the next bound. LineEnds keeps the last LF
 * and CR found between calls, which is why its callers must move forward.
 */
#include "line_rules.h"

#include <cstring>

namespace tarvik {

namespace {

std::size_t Offset(std::string_view text, const void* found, std::size_t none) {
  return found == nullptr ? none
                          : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

}  // namespace

std::size_t FindLineEnd(std::string_view text, std::size_t from) {
  if (from >= text.size()) return text.size();
  // The CR is looked for only before the first LF, so a line is read once for both.
  const std::size_t lf =
      Offset(text, std::memchr(text.data() + from, '\n', text.size() - from), text.size());
  // With the LF at `from` itself the length is zero, memchr finds nothing and `lf` is returned.
  return Offset(text, std::memchr(text.data() + from, '\r', lf - from), lf);
}

std::size_t FindLastLineEnd(std::string_view text, std::size_t from, std::size_t to) {
  if (from >= to) return to;
  const std::size_t lf = Offset(text, ::memrchr(text.data() + from, '\n', to - from), to);
  // Only a CR behind the last LF can lie later than it, so the second search stops there.
  const std::size_t after = lf == to ? from : lf + 1;
  const std::size_t cr = Offset(text, ::memrchr(text.data() + after, '\r', to - after), to);
  return cr != to ? cr : lf;
}

std::size_t LineEnds::Find(std::size_t from, char c) const {
  return Offset(text_, std::memchr(text_.data() + from, c, text_.size() - from), text_.size());
}

std::size_t LineEnds::After(std::size_t from) {
  // A cached text size means no LF is left, so it is not searched for again.
  if (lf_ == kUnknown || (lf_ < from && lf_ != text_.size())) lf_ = Find(from, '\n');
  if (cr_ == kUnknown || (cr_ < from && cr_ != text_.size())) cr_ = Find(from, '\r');
  return std::min(lf_, cr_);
}

std::size_t CountLineEnds(std::string_view text, std::size_t from, std::size_t to) {
  const char* const end = text.data() + to;
  std::size_t ends = 0;
  for (const char* p = text.data() + from;
       p < end && (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p) {
    ++ends;
  }
  const char* const text_end = text.data() + text.size();
  for (const char* p = text.data() + from;
       p < end && (p = static_cast<const char*>(std::memchr(p, '\r', end - p))) != nullptr; ++p) {
    // Looks past `to` on purpose: "a\r\nb" split at 2 counts 0 ends, then 1, so the parts add up.
    if (p + 1 == text_end || p[1] != '\n') ++ends;
  }
  return ends;
}

std::size_t CountLines(std::string_view text) {
  // A text that does not end in a break has one line more than it has breaks.
  const bool open_end = !text.empty() && !IsLineBreak(text.back());
  return CountLineEnds(text, 0, text.size()) + (open_end ? 1 : 0);
}

std::optional<CommentSpan> NextComment(std::string_view line, std::size_t from) {
  const std::size_t open = line.find(kCommentOpen, from);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = line.find(kCommentClose, open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return CommentSpan{open, close + kCommentClose.size()};
}

std::string RemoveComments(std::string_view line) {
  std::string text(line);
  // Before the comment just removed no "<!--" stood; one may now begin in its last three
  // bytes.
  for (std::size_t from = 0; const std::optional<CommentSpan> comment = NextComment(text, from);) {
    text.erase(comment->open, comment->end - comment->open);
    // In "<!<!--x-->--y-->z" the cut at 2 leaves "<!--y-->z"; 2 is below 3, so the search restarts
    // at 0 and finds the new open.
    from = comment->open >= kCommentOpen.size() - 1 ? comment->open - (kCommentOpen.size() - 1) : 0;
  }
  return text;
}

}  // namespace tarvik
