#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tarvik {

// `text` as a JSON string, quotes included. Pages and paths are bytes, not always UTF-8:
// a byte that starts no valid UTF-8 sequence becomes U+FFFD, so that every line parses.
inline std::string JsonString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
      ++i;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
      ++i;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
    } else {
      // The length of the sequence `byte` starts, and the smallest code point it may carry,
      // so that overlong forms and surrogates count as invalid too.
      const std::size_t length = byte >= 0xc2 && byte < 0xe0   ? 2
                                 : byte >= 0xe0 && byte < 0xf0 ? 3
                                 : byte >= 0xf0 && byte < 0xf5 ? 4
                                                               : 0;
      char32_t code = length == 2 ? byte & 0x1f : length == 3 ? byte & 0x0f : byte & 0x07;
      bool valid = length != 0 && i + length <= text.size();
      for (std::size_t k = 1; valid && k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        valid = (next & 0xc0) == 0x80;
        code = (code << 6) | (next & 0x3f);
      }
      valid = valid &&
              code >= (length == 2   ? 0x80u
                       : length == 3 ? 0x800u
                                     : 0x10000u) &&
              code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
      if (valid) {
        out.append(text.substr(i, length));
        i += length;
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace tarvik
