#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tarvik {

// `text` as a JSON string, quotes included: `"` and `\` escaped, control characters as
// \u00XX, and each byte that is no part of valid UTF-8 as \ufffd, so that any parser takes
// the line whatever bytes a file name holds. JsonString("a\"b\n") == R"("a\"b\u000a")"
inline std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = [&](std::size_t at) {
      return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
    };
    const unsigned first = byte(i);
    if (first < 0x80) {
      if (first == '"' || first == '\\') {
        json += '\\';
        json += static_cast<char>(first);
      } else if (first < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", first);
        json += escaped;
      } else {
        json += static_cast<char>(first);
      }
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must lie in, which rules out
    // overlong forms, surrogates and code points past U+10FFFF.
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xbf;
    if (first >= 0xc2 && first <= 0xdf) {
      length = 2;
    } else if (first >= 0xe0 && first <= 0xef) {
      length = 3;
      if (first == 0xe0) low = 0xa0;
      if (first == 0xed) high = 0x9f;
    } else if (first >= 0xf0 && first <= 0xf4) {
      length = 4;
      if (first == 0xf0) low = 0x90;
      if (first == 0xf4) high = 0x8f;
    }
    bool valid = length != 0 && byte(i + 1) >= low && byte(i + 1) <= high;
    for (std::size_t k = 2; valid && k < length; ++k) {
      valid = byte(i + k) >= 0x80 && byte(i + k) <= 0xbf;
    }
    if (!valid) {
      json += "\\ufffd";
      ++i;
      continue;
    }
    json.append(text, i, length);
    i += length;
  }
  return json + "\"";
}

}  // namespace tarvik
