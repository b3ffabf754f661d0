// Speed of the engine. `compress_bench` runs the benchmarks; `compress_bench --make-page
// FILE [--one-line]` writes the generated 100 MB page that the file-to-file runs of
// bench/file_runs.sh use.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "compress.h"
#include "pages.h"
#include "vector_level.h"

namespace {

using tarvik::bench::kPageSize;
using tarvik::bench::MakeOneLine;
using tarvik::bench::MakePage;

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

// The cleaner alone on every line of the page, as a run's workers call it: no joining.
void CleanPage(benchmark::State& state, const std::string& page, tarvik::VectorLevel level) {
  if (tarvik::UseVectorLevel(level) != level) {
    state.SkipWithError("this processor lacks these instructions");
    return;
  }
  tarvik::LineBuffer lines;
  lines.Load(page);
  const char* const base = lines.Bytes().data();
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(lines.Count());
  for (std::size_t i = 0; i < lines.Count(); ++i) {
    spans.emplace_back(lines.Line(i).data() - base, lines.Line(i).size());
  }
  lines.Clear();
  std::string bytes;
  for (auto _ : state) {
    state.PauseTiming();
    bytes = page;
    state.ResumeTiming();
    for (const auto& [start, length] : spans) {
      benchmark::DoNotOptimize(tarvik::CleanLineInPlace(bytes.data() + start, length));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  tarvik::UseVectorLevel(tarvik::VectorLevel::kAvx2);
}

void BM_CleanLinesPage(benchmark::State& state) {
  static const std::string page = MakePage(kPageSize);
  CleanPage(state, page, static_cast<tarvik::VectorLevel>(state.range(0)));
}
BENCHMARK(BM_CleanLinesPage)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CleanLinesOneLine(benchmark::State& state) {
  static const std::string line = MakeOneLine(kPageSize);
  CleanPage(state, line, static_cast<tarvik::VectorLevel>(state.range(0)));
}
BENCHMARK(BM_CleanLinesOneLine)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    ->Complexity(benchmark::oN);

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
