// Speed of the page analysis and careful mode, each beside the default compression of the
// same bytes as a yardstick. Real pages are the HTML files under $TARVIK_DOC_PAGES
// (default /usr/share/doc), every one of a package's first 400 and then every tenth.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "careful.h"
#include "line_buffer.h"
#include "line_compressor.h"
#include "page_analysis.h"
#include "pages.h"
#include "testing.h"
#include "worker_pool.h"

namespace {

using tarvik::bench::kPageSize;

// The walk and the reads happen once, on the first call, and later callers get the same vector.
// The benchmarks call this before their timed loop, so disk time stays out of the results.
const std::vector<std::string>& DocPages() {
  static const std::vector<std::string> pages = [] {
    const char* root = std::getenv("TARVIK_DOC_PAGES");
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    // The error_code overloads don't throw. A root that can't be opened gives the end iterator, so
    // the list is empty, and a failed increment ends the walk with the paths found so far.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root != nullptr ? root : "/usr/share/doc",
             std::filesystem::directory_options::skip_permission_denied, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      const auto& path = it->path();
      // The extension match is case-sensitive. A failed status query, as on a dangling link,
      // counts as not a regular file.
      if (it->is_regular_file(error) && (path.extension() == ".html" || path.extension() == ".htm"))
        paths.push_back(path);
    }
    // Directory order is unspecified. Since the sampling below goes by position within a package,
    // sorting is what makes it pick the same pages on each run over the same tree.
    std::sort(paths.begin(), paths.end());
    std::map<std::string, int> per_package;
    std::vector<std::string> loaded;
    for (const auto& path : paths) {
      const std::string package =
          path.lexically_relative(root != nullptr ? root : "/usr/share/doc").begin()->string();
      const int seen = per_package[package]++;
      // seen counts from 0, so 0 to 399 are kept, then 400, 410, 420 and so on. A package of 1000
      // pages contributes 400 + 60 = 460.
      if (seen >= 400 && seen % 10 != 0) continue;
      std::ifstream in(path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      loaded.push_back(bytes.str());
    }
    return loaded;
  }();
  return pages;
}

std::int64_t TotalSize(const std::vector<std::string>& pages) {
  std::int64_t size = 0;
  for (const std::string& page : pages) size += static_cast<std::int64_t>(page.size());
  return size;
}

void Analyse(benchmark::State& state, const std::vector<std::string>& pages, unsigned threads = 1) {
  std::size_t warnings = 0;
  // Built before the timed loop, so starting the workers is not measured.
  tarvik::WorkerPool pool(threads);
  for (auto _ : state) {
    for (const std::string& page : pages) warnings += tarvik::AnalysePage(page, pool).size();
  }
  // Using the sum keeps the optimiser from dropping the analysis whose results feed it.
  benchmark::DoNotOptimize(warnings);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * TotalSize(pages));
  state.counters["pages"] = static_cast<double>(pages.size());
}

// Times `compress` on each page, held in the line buffer as the run holds it.
template <typename Compress>
void TimeOnPages(benchmark::State& state, const std::vector<std::string>& pages,
                 Compress&& compress) {
  tarvik::LineBuffer lines;
  for (auto _ : state) {
    for (const std::string& page : pages) {
      // Filling the buffer is kept off the clock, page by page, so that only compress is measured.
      state.PauseTiming();
      Load(lines, page);
      state.ResumeTiming();
      compress(lines);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * TotalSize(pages));
}

void Compress(benchmark::State& state, const std::vector<std::string>& pages) {
  TimeOnPages(state, pages, [](const tarvik::LineBuffer& lines) {
    // CompressLines returns the whole text as one string, so building that string is part of the
    // yardstick's time.
    benchmark::DoNotOptimize(tarvik::CompressLines(lines));
  });
}

void CompressCarefully(benchmark::State& state, const std::vector<std::string>& pages) {
  TimeOnPages(state, pages, [](const tarvik::LineBuffer& lines) {
    std::uint64_t size = 0;
    // The sink only adds up sizes, so no output string is built here, unlike in Compress.
    tarvik::CompressCarefully(lines.Text(), [&](std::string_view bytes) { size += bytes.size(); });
    benchmark::DoNotOptimize(size);
  });
}

// A list of one page, so that generated and real pages go through the same timing functions. It is
// built once and shared by the benchmarks that use it.
const std::vector<std::string>& GeneratedPage() {
  static const std::vector<std::string> page = {tarvik::bench::MakePage(kPageSize)};
  return page;
}
const std::vector<std::string>& OneLine() {
  static const std::vector<std::string> line = {tarvik::bench::MakeOneLine(kPageSize)};
  return line;
}

void BM_AnalysePage(benchmark::State& state) { Analyse(state, GeneratedPage()); }
void BM_AnalysePageOnAllCores(benchmark::State& state) {
  // Same page as BM_AnalysePage, so the two differ only in the number of threads.
  Analyse(state, GeneratedPage(), tarvik::CoreCount());
}
void BM_AnalyseOneLine(benchmark::State& state) { Analyse(state, OneLine()); }
void BM_AnalyseDocPages(benchmark::State& state) { Analyse(state, DocPages()); }
void BM_CompressLinesPage(benchmark::State& state) { Compress(state, GeneratedPage()); }
void BM_CompressLinesDocPages(benchmark::State& state) { Compress(state, DocPages()); }
void BM_CarefulPage(benchmark::State& state) { CompressCarefully(state, GeneratedPage()); }
void BM_CarefulDocPages(benchmark::State& state) { CompressCarefully(state, DocPages()); }

// Wall-clock time is used because the default CPU time covers the benchmark's main thread and
// would miss work done on pool threads.
BENCHMARK(BM_AnalysePage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnalysePageOnAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompressLinesPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CarefulPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnalyseOneLine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnalyseDocPages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompressLinesDocPages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CarefulDocPages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
