// Array sorts: a 1,000,000-element Unicode text array by the language's collation, a real array, and
// two arrays by two keys, each against std::stable_sort of the same data with the same comparator.
// Run: build/release/bench/array_sort_bench  (the ratio lines compare each sort with its peer)
//
// The machine may be busy with other work: each benchmark runs several repetitions, interleaved at
// random with those of the others, and the ratios compare the fastest repetition of each sort with
// the fastest of its peer. The table shows the mean, median, spread and minimum of the repetitions.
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

double Fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

}  // namespace

#define SORT_BENCHMARK(name, iterations, repetitions)                                                  \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(iterations)->Repetitions(repetitions)->ComputeStatistics("min", Fastest)

SORT_BENCHMARK(BM_SortTextArray, 1, 5);
SORT_BENCHMARK(BM_StdStableSortText, 1, 5);
SORT_BENCHMARK(BM_SortRealArray, 3, 7);
SORT_BENCHMARK(BM_StdStableSortReal, 3, 7);
SORT_BENCHMARK(BM_SortTwoKeys, 3, 7);
SORT_BENCHMARK(BM_StdStableSortTwoKeys, 3, 7);

namespace {
// Prints the table of aggregates, then each sort's fastest time against std::stable_sort's on the
// same data.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min")
        fFastest[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* pairs[][3] = {{"text", "BM_SortTextArray", "BM_StdStableSortText"},
                              {"real", "BM_SortRealArray", "BM_StdStableSortReal"},
                              {"two keys", "BM_SortTwoKeys", "BM_StdStableSortTwoKeys"}};
    for (auto& p : pairs) {
      double ours = fFastest[p[1]], peer = fFastest[p[2]];
      if (ours > 0 && peer > 0) std::printf("ratio ours/std::stable_sort (fastest time), %s: %.2f\n", p[0], ours / peer);
    }
  }

 private:
  std::map<std::string, double> fFastest;
};
}  // namespace

int main(int argc, char** argv) {
  // Repetitions interleaved, and only their aggregates shown, unless the command line says otherwise.
  std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_enable_random_interleaving=true"),
                          const_cast<char*>("--benchmark_display_aggregates_only=true")};
  args.insert(args.end(), argv + 1, argv + argc);
  argc = int(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
