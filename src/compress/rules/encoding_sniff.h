#pragma once

// Which pages the line rules cannot read byte by byte: those stored as UTF-16 or UTF-32,
// where every character holds NUL bytes that the rules would take for blanks and trim.

#include <string_view>

namespace tarvik {

enum class PageEncoding {
  kBytes,  // UTF-8, ASCII or another encoding in which markup is one byte a character
  kUtf16,
  kUtf32,
};

// The encoding of `page` as a browser's sniffer reads its start. A byte-order mark decides
// first: FF FE 00 00 and 00 00 FE FF are UTF-32, FF FE and FE FF UTF-16, EF BB BF UTF-8.
// Without one, the first 1,024 bytes tell by where their NULs stand: UTF-32 when many
// characters are three NULs and a byte, UTF-16 when many are a NUL and a byte, the NULs
// standing at one parity of offsets. A <meta charset> naming UTF-16 counts for nothing:
// on bytes that read as ASCII, browsers take it for UTF-8.
//   SniffEncoding(std::string("<\0p\0>\0", 6)) == PageEncoding::kUtf16
//   SniffEncoding("<meta charset=utf-16>") == PageEncoding::kBytes
PageEncoding SniffEncoding(std::string_view page);

}  // namespace tarvik
