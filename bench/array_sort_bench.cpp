// Array sorts: a 1,000,000-element Unicode text array by the language's collation, a real array, and
// two arrays by two keys, each against std::stable_sort of the same data with the same comparator.
// Run: build/arrays-rel/bench/array_sort_bench  (the ratio lines compare each sort with its peer)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/array_sort.h"
#include "core/value/champvar.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vstring.h"

namespace {

constexpr int32_t kCount = 1000000;

kelp::VCollator* Collator() {
  static kelp::VCollator* collator = kelp::VCollator::Create("en");
  return collator;
}

// Words of 3 to 12 letters, some accented, with repeats.
const std::vector<kelp::VString>& Words() {
  static const std::vector<kelp::VString> words = [] {
    std::mt19937 random(1);
    const char16_t letters[] = u"abcdefghijklmnopqrstuvwxyzéèàüçABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::vector<kelp::VString> out;
    out.reserve(kCount);
    for (int32_t i = 0; i < kCount; ++i) {
      std::u16string w(3 + random() % 10, u' ');
      for (char16_t& c : w) c = letters[random() % (sizeof letters / 2 - 1)];
      out.emplace_back(std::u16string_view(w));
    }
    return out;
  }();
  return words;
}

const std::vector<double>& RealValues() {
  static const std::vector<double> values = [] {
    std::mt19937_64 random(2);
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    std::vector<double> out(kCount);
    for (double& v : out) v = d(random);
    return out;
  }();
  return values;
}

const std::vector<int32_t>& GroupValues() {
  static const std::vector<int32_t> values = [] {
    std::mt19937 random(3);
    std::vector<int32_t> out(kCount);
    for (int32_t& v : out) v = int32_t(random() % 1000);
    return out;
  }();
  return values;
}

// The language's ordinary text order: the collator's comparison with accents significant.
bool TextBefore(const kelp::VString& a, const kelp::VString& b) { return Collator()->CompareString(a, b, true) < 0; }

void BuildTextArray(ChampVar& cv) {
  NewStrUnicodeArray(cv, 0);
  for (const kelp::VString& w : Words()) AddStringToArray(cv, w);
}
void BuildRealArray(ChampVar& cv) {
  NewRealArray(cv, 0);
  for (double v : RealValues()) AddRealToArray(cv, v);
}
void BuildGroupArray(ChampVar& cv) {
  NewLongArray(cv, 0);
  for (int32_t v : GroupValues()) AddLongToArray(cv, v);
}

void BM_SortTextArray(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ChampVar cv;
    BuildTextArray(cv);
    state.ResumeTiming();
    SortOneArrayCV(cv, true, Collator());
    state.PauseTiming();
    effcv(cv);
    state.ResumeTiming();
  }
}

void BM_StdStableSortText(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<kelp::VString> words = Words();
    state.ResumeTiming();
    std::stable_sort(words.begin(), words.end(), TextBefore);
    benchmark::DoNotOptimize(words.data());
  }
}

void BM_SortRealArray(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ChampVar cv;
    BuildRealArray(cv);
    state.ResumeTiming();
    SortOneArrayCV(cv, true, nullptr);
    state.PauseTiming();
    effcv(cv);
    state.ResumeTiming();
  }
}

void BM_StdStableSortReal(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<double> values = RealValues();
    state.ResumeTiming();
    std::stable_sort(values.begin(), values.end(), [](double a, double b) { return a < b; });
    benchmark::DoNotOptimize(values.data());
  }
}

// Two arrays, two keys: the group ascending, then the real descending.
void BM_SortTwoKeys(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ChampVar groups, reals;
    BuildGroupArray(groups);
    BuildRealArray(reals);
    char** heads = nouvhandle(2 * kCVRowSize);
    std::memcpy(*heads, &groups, kCVRowSize);
    std::memcpy(*heads + kCVRowSize, &reals, kCVRowSize);
    const sortarraysKey keys[] = {{0, true}, {1, false}};
    sortarraysLink block;
    block.arrayCount = 2;
    block.arrays = heads;
    block.keyCount = 2;
    block.keys = keys;
    state.ResumeTiming();
    QuickSortArrayCV(&block);
    state.PauseTiming();
    effhandle(heads);
    effcv(groups);
    effcv(reals);
    state.ResumeTiming();
  }
}

void BM_StdStableSortTwoKeys(benchmark::State& state) {
  struct Row {
    int32_t group;
    double real;
  };
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Row> rows(kCount);
    for (int32_t i = 0; i < kCount; ++i) rows[size_t(i)] = {GroupValues()[size_t(i)], RealValues()[size_t(i)]};
    state.ResumeTiming();
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      if (a.group != b.group) return a.group < b.group;
      return a.real > b.real;
    });
    benchmark::DoNotOptimize(rows.data());
  }
}

}  // namespace

BENCHMARK(BM_SortTextArray)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StdStableSortText)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SortRealArray)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StdStableSortReal)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SortTwoKeys)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StdStableSortTwoKeys)->Unit(benchmark::kMillisecond)->Iterations(5);

namespace {
// Prints the usual table, then each sort's time against std::stable_sort on the same data.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) fTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* pairs[][3] = {{"text", "BM_SortTextArray/iterations:3", "BM_StdStableSortText/iterations:3"},
                              {"real", "BM_SortRealArray/iterations:5", "BM_StdStableSortReal/iterations:5"},
                              {"two keys", "BM_SortTwoKeys/iterations:5", "BM_StdStableSortTwoKeys/iterations:5"}};
    for (auto& p : pairs) {
      double ours = fTimes[p[1]], peer = fTimes[p[2]];
      if (ours > 0 && peer > 0) std::printf("ratio ours/std::stable_sort (time), %s: %.2f\n", p[0], ours / peer);
    }
  }

 private:
  std::map<std::string, double> fTimes;
};
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
