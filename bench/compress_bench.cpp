// Speed of the engine. `compress_bench` runs the benchmarks; `compress_bench --make-page
// FILE [--one-line]` writes the generated 100 MB page that the file-to-file runs of
// bench/file_runs.sh use.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "compress.h"

namespace {

constexpr std::size_t kPageSize = 100'000'000;

// A page as people write them: indented with tabs and blanks, tags, text, now and then a
// comment, LF line ends; about 50 bytes a line.
std::string MakePage(std::size_t size) {
  static const char* const kLines[] = {
      "\t\t<div class=\"item\">",
      "    <a href=\"/articles/2026/12/index.html\">Read the whole article</a>",
      "\t\t\t<p>Lorem ipsum dolor sit amet, consectetur adipiscing.</p>  ",
      "  <!-- navigation starts here -->",
      "",
      "\t<img src=\"pictures/photo.jpg\" alt=\"A photo\" width=\"320\">",
      "   <li><span>Item</span> <!-- todo --> <em>text</em></li>",
      "\t\t</div>",
  };
  std::string page;
  page.reserve(size + 128);
  for (std::size_t i = 0; page.size() < size; ++i) {
    page += kLines[i % (sizeof kLines / sizeof *kLines)];
    page += '\n';
  }
  page.resize(size);
  return page;
}

// One line of 100 MB: words, tags and comments with no line break.
std::string MakeOneLine(std::size_t size) {
  std::string line;
  line.reserve(size + 64);
  while (line.size() < size) line += "<span class=\"w\">word</span> <!-- c --> text\t";
  line.resize(size);
  return line;
}

// n comments on one line, each between two words.
std::string MakeComments(std::size_t n) {
  std::string line;
  for (std::size_t i = 0; i < n; ++i) line += "ab<!-- comment -->";
  return line;
}

void CompressPage(benchmark::State& state, const std::string& page) {
  tarvik::LineBuffer lines;
  for (auto _ : state) {
    state.PauseTiming();
    lines.Load(page);
    state.ResumeTiming();
    benchmark::DoNotOptimize(tarvik::CompressLines(lines));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void BM_CompressLinesPage(benchmark::State& state) {
  static const std::string page = MakePage(kPageSize);
  CompressPage(state, page);
}
BENCHMARK(BM_CompressLinesPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompressLinesOneLine(benchmark::State& state) {
  static const std::string line = MakeOneLine(kPageSize);
  CompressPage(state, line);
}
BENCHMARK(BM_CompressLinesOneLine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadPage(benchmark::State& state) {
  static const std::string page = MakePage(kPageSize);
  tarvik::LineBuffer lines;
  for (auto _ : state) {
    lines.Load(page);
    benchmark::DoNotOptimize(lines.Count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_LoadPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Time grows with the number of comments, not with its square.
void BM_CommentsOnOneLine(benchmark::State& state) {
  const std::string line = MakeComments(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tarvik::CleanLine(line));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_CommentsOnOneLine)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--make-page") == 0) {
    const bool one_line = argc >= 4 && std::strcmp(argv[3], "--one-line") == 0;
    const std::string page = one_line ? MakeOneLine(kPageSize) : MakePage(kPageSize);
    std::ofstream(argv[2], std::ios::binary) << page;
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
