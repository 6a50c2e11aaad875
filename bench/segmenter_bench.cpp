// The word segmenter's and the Chinese tokenizer's throughput on Chinese
// descriptions mixed with names and numbers, with the built-in dictionary
// (parsed before the timing starts). Google Benchmark prints the rate as
// bytes_per_second (MB/s).
//
// Run:
//   scripts/build segmenter_bench && build/bench/segmenter_bench

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/storage/search_index/analyzers.h"
#include "core/storage/search_index/segmenter.h"

namespace {

// About 1 MB of photo descriptions and places, one call per description as
// the index makes them.
const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    const char* lines[] = {
        "我们一家人周末去海边拍照，今天天气很好，孩子们在沙滩上玩得很开心。",
        "南京市长江大桥的夜景，2023年5月6日拍摄于江苏省南京市。",
        "研究生命的起源需要耐心；IMG_2023-05.JPG 是用 iPhone15 Pro 拍的。",
        "北京清华大学的图书馆门口，秋天的银杏叶落满了小路！",
        "生日聚会：蛋糕、蜡烛和朋友们的笑脸，Happy birthday 2024。",
    };
    std::vector<std::string> t;
    for (size_t i = 0, size = 0; size < (1u << 20); ++i) {
      t.emplace_back(lines[i % std::size(lines)]);
      size += t.back().size();
    }
    return t;
  }();
  return texts;
}

int64_t Bytes() {
  int64_t n = 0;
  for (const auto& t : Texts()) n += static_cast<int64_t>(t.size());
  return n;
}

void BM_Cut(benchmark::State& state) {
  const auto& seg = search_index::Segmenter::Process();
  benchmark::DoNotOptimize(seg.Cut("预热"));
  for (auto _ : state) {
    for (const auto& t : Texts()) benchmark::DoNotOptimize(seg.Cut(t));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Bytes());
}
BENCHMARK(BM_Cut)->Unit(benchmark::kMillisecond);

void BM_CnTokenize(benchmark::State& state) {
  benchmark::DoNotOptimize(search_index::CnTokenize("预热"));
  for (auto _ : state) {
    for (const auto& t : Texts()) benchmark::DoNotOptimize(search_index::CnTokenize(t));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Bytes());
}
BENCHMARK(BM_CnTokenize)->Unit(benchmark::kMillisecond);

void BM_FileNameTokenize(benchmark::State& state) {
  const std::string name = "Beach_Party-2023.05.06 IMG_0001.HEIC";
  for (auto _ : state) benchmark::DoNotOptimize(search_index::FileNameTokenize(name));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(name.size()));
}
BENCHMARK(BM_FileNameTokenize);

}  // namespace

BENCHMARK_MAIN();
