// A driver for the measurement scripts of bench/: runs one part of the engine on one page.
//   page_tool default FILE       the page compressed by the default rules, to stdout
//   page_tool careful FILE       the page compressed in careful mode, to stdout
//   page_tool warnings FILE      the page's warnings, one line each
//   page_tool scripts FILE DIR   each inline JavaScript of the page into DIR as
//                                HASH.js and, joined by the default rules, HASH.joined.js;
//                                prints "HASH 1" for those the analysis finds broken, else
//                                "HASH 0"

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "careful.h"
#include "line_buffer.h"
#include "line_compressor.h"
#include "page_analysis.h"
#include "script_joining.h"
#include "testing.h"

namespace {

std::string Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: page_tool default|careful|warnings|scripts FILE [DIR]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string page = Read(argv[2]);
  if (mode == "default") {
    tarvik::LineBuffer lines;
    Load(lines, page);
    std::cout << tarvik::CompressLines(lines);
  } else if (mode == "careful") {
    std::cout << tarvik::CompressCarefully(page);
  } else if (mode == "warnings") {
    for (const tarvik::PageWarning& warning : tarvik::AnalysePage(page)) {
      std::cout << tarvik::WarningText(warning) << '\n';
    }
  } else if (mode == "scripts" && argc == 4) {
    for (const tarvik::BlockSpan& block : tarvik::FindBlocks(page)) {
      if (block.kind != tarvik::BlockKind::kScript) continue;
      if (!tarvik::IsJavaScriptTag(
              std::string_view(page).substr(block.start, block.body - block.start)))
        continue;
      const std::string script = page.substr(block.body, block.end - block.body);
      if (script.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      char hash[32];
      std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(script));
      const std::string base = std::string(argv[3]) + "/" + hash;
      std::ofstream(base + ".js", std::ios::binary) << script;
      std::ofstream(base + ".joined.js", std::ios::binary) << tarvik::JoinedScript(script);
      std::cout << hash << ' ' << tarvik::ScriptBreaksWhenJoined(script) << '\n';
    }
  } else {
    std::fprintf(stderr, "page_tool: unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}
