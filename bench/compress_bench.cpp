// Speed of the engine. `compress_bench` runs the benchmarks; `compress_bench --make-page
// FILE [--one-line]` writes the generated 100 MB page that the file-to-file runs of
// bench/file_runs.sh use.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "budgets.h"
#include "compress.h"
#include "pages.h"
#include "refusal_scan.h"
#include "testing.h"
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

// The page's lines cleaned and joined on one thread as a run does it, the text handed on
// chunk by chunk and dropped, as a run hands it to its file: CompressLines less the building of one
// string of the whole text.
void CompressPage(benchmark::State& state, const std::string& page) {
  tarvik::LineBuffer lines;
  Load(lines, page);
  for (auto _ : state) {
    std::uint64_t size = tarvik::CompressText(
        lines.Text(), 1, [](std::string_view bytes) { benchmark::DoNotOptimize(bytes.data()); });
    benchmark::DoNotOptimize(size);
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
  Load(lines, page);
  const char* const base = lines.Bytes().data();
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  tarvik::ForEachLine(lines.Text(), [&](std::string_view line) {
    spans.emplace_back(line.data() - base, line.size());
  });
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

// CleanAndJoinLines over the page cut into chunks after a line break, each
// joined into the same reused buffer, as a streaming run's workers would.
void JoinPage(benchmark::State& state, const std::string& page, tarvik::VectorLevel level) {
  if (tarvik::UseVectorLevel(level) != level) {
    state.SkipWithError("this processor lacks these instructions");
    return;
  }
  const std::string_view bytes(page);
  std::vector<std::string_view> chunks;
  for (std::size_t from = 0; from < bytes.size();) {
    std::size_t cut = bytes.find_first_of("\r\n", std::min(from + tarvik::kChunk, bytes.size()));
    cut = cut == std::string_view::npos ? bytes.size() : cut + 1;
    chunks.push_back(bytes.substr(from, cut - from));
    from = cut;
  }
  std::size_t largest = 0;
  for (std::string_view chunk : chunks) largest = std::max(largest, chunk.size());
  std::string out(tarvik::JoinedRoom(largest), '\0');
  for (auto _ : state) {
    bool joined = false;
    for (std::string_view chunk : chunks) {
      const std::size_t size = tarvik::CleanAndJoinLines(chunk, out.data(), joined);
      joined = joined || size != 0;
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  tarvik::UseVectorLevel(tarvik::VectorLevel::kAvx2);
}

// Both refusal literals over the whole page, which holds neither, so every search runs to
// the end. memchr for a byte the page lacks is the yardstick of a pass over the page.
template <typename Search>
void SearchPage(benchmark::State& state, const std::string& page, Search&& search) {
  for (auto _ : state) benchmark::DoNotOptimize(search(std::string_view(page)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void RefusalScan(benchmark::State& state, const std::string& page, tarvik::VectorLevel level) {
  if (tarvik::UseVectorLevel(level) != level) {
    state.SkipWithError("this processor lacks these instructions");
    return;
  }
  tarvik::WorkerPool pool(static_cast<unsigned>(state.range(0)));
  SearchPage(state, page,
             [&](std::string_view bytes) { return tarvik::ScanRefusalMarks(bytes, pool); });
  tarvik::UseVectorLevel(tarvik::VectorLevel::kAvx2);
}

// The benchmarks that run on the generated page and on a page given with --real-page.
void RegisterPageBenchmarks(const std::string& name, const std::string& (*page)()) {
  using tarvik::VectorLevel;
  auto add = [&](const std::string& what, auto&& run) {
    return benchmark::RegisterBenchmark((what + "/" + name).c_str(), run)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  add("BM_CompressLines", [page](benchmark::State& state) { CompressPage(state, page()); });
  for (VectorLevel level : {VectorLevel::kScalar, VectorLevel::kSse2, VectorLevel::kAvx2}) {
    const std::string kind = level == VectorLevel::kScalar ? "scalar"
                             : level == VectorLevel::kSse2 ? "sse2"
                                                           : "avx2";
    add("BM_CleanLines/" + kind,
        [page, level](benchmark::State& state) { CleanPage(state, page(), level); });
    add("BM_CleanAndJoinLines/" + kind,
        [page, level](benchmark::State& state) { JoinPage(state, page(), level); });
    add("BM_RefusalScan/" + kind, [page, level](benchmark::State& state) {
      RefusalScan(state, page(), level);
    })->Arg(1);
  }
  add("BM_RefusalScan/avx2",
      [page](benchmark::State& state) { RefusalScan(state, page(), VectorLevel::kAvx2); })
      ->Arg(4)
      ->Arg(8);
  add("BM_RefusalFind", [page](benchmark::State& state) {
    SearchPage(state, page(), [](std::string_view bytes) {
      return bytes.find(tarvik::kRavelcodeMark) != std::string_view::npos ||
             bytes.find(tarvik::kMarker) != std::string_view::npos;
    });
  });
  add("BM_RefusalMemmem", [page](benchmark::State& state) {
    SearchPage(state, page(), [](std::string_view bytes) {
      auto has = [&](std::string_view literal) {
        return memmem(bytes.data(), bytes.size(), literal.data(), literal.size()) != nullptr;
      };
      return has(tarvik::kRavelcodeMark) || has(tarvik::kMarker);
    });
  });
  add("BM_RefusalContains", [page](benchmark::State& state) {
    tarvik::LineBuffer lines;
    Load(lines, page());
    for (auto _ : state) {
      benchmark::DoNotOptimize(Contains(lines, tarvik::kRavelcodeMark) ||
                               Contains(lines, tarvik::kMarker));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
  });
  add("BM_Memchr", [page](benchmark::State& state) {
    SearchPage(state, page(), [](std::string_view bytes) {
      return std::memchr(bytes.data(), '\x01', bytes.size());
    });
  });
}

void BM_LoadPage(benchmark::State& state) {
  static const std::string page = MakePage(kPageSize);
  tarvik::LineBuffer lines;
  for (auto _ : state) {
    Load(lines, page);
    benchmark::DoNotOptimize(tarvik::CountLines(lines.Text()));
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

// A line of a million comments as the run takes it, against the generated page of as many
// bytes in the same sitting.
void BM_CompressLinesMillionComments(benchmark::State& state) {
  static const std::string line = MakeComments(1'000'000);
  CompressPage(state, line);
}
BENCHMARK(BM_CompressLinesMillionComments)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_CompressLinesPageOfThatSize(benchmark::State& state) {
  static const std::string page = MakePage(MakeComments(1'000'000).size());
  CompressPage(state, page);
}
BENCHMARK(BM_CompressLinesPageOfThatSize)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

const std::string& GeneratedPage() {
  static const std::string page = MakePage(kPageSize);
  return page;
}

std::string real_page_path;

const std::string& RealPage() {
  static const std::string page = [] {
    std::ifstream file(real_page_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }();
  return page;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--make-page") == 0) {
    const bool one_line = argc >= 4 && std::strcmp(argv[3], "--one-line") == 0;
    const std::string page = one_line ? MakeOneLine(kPageSize) : MakePage(kPageSize);
    std::ofstream(argv[2], std::ios::binary) << page;
    return 0;
  }
  // --real-page FILE runs the page benchmarks on FILE too, such as a concatenation of
  // documentation pages (bench/real_page.sh).
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--real-page") == 0) {
      real_page_path = argv[i + 1];
      for (int j = i; j + 2 < argc + 1; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  RegisterPageBenchmarks("page", GeneratedPage);
  if (!real_page_path.empty()) RegisterPageBenchmarks("real", RealPage);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
