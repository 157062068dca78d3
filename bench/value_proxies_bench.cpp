// Working copies: every element of a 10,000,000-element longint array variable set then summed with
// GetLong through a VDataSource_array, against a std::vector<int32_t>; and 1 MB appended to a BLOB
// variable in 100-byte AppendBytes calls, against std::string::append. Goal for the array: ratio <= 2.
// Run: build/release/bench/value_proxies_bench  (the ratio lines compare each with its peer)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/value/champvar.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/vstring.h"
#include "testing/harness/language_harness.h"

namespace {

// Number of elements in the array. Indexes run from 1 to kCount, so the vector peer holds kCount +
// 1 slots and never uses slot 0.
constexpr int32_t kCount = 10000000;
// 1 << 20 is 1,048,576. In 100-byte chunks the loops run 10,486 times (done = 0, 100, ...,
// 1,048,500) and append 1,048,600 bytes in all.
constexpr int32_t kBlobBytes = 1 << 20;
constexpr int32_t kChunk = 100;

// The harness is built on the first call and never freed. Both harness benchmarks share it, along
// with the longint array "aBench" of kCount elements defined in it.
VLanguageHarness& Harness() {
  static VLanguageHarness* harness = [] {
    auto* h = new VLanguageHarness();
    h->DefineArray("aBench", kCV_LongintArray, kCount);
    return h;
  }();
  return *harness;
}

void ArrayThroughWorkingCopy(benchmark::State& state) {
  VLanguageHarness& harness = Harness();
  for (auto _ : state) {
    // A new working copy is made in each iteration, so its setup and the Flush at the end are
    // timed along with the two passes.
    VDataSource_array array(harness.GetContext(), 1, kelp::VString("aBench"));
    int32_t n = array.GetCount();
    // Each element is set to its own index, so the sum is n(n+1)/2. For n = 10,000,000 that is
    // 50,000,005,000,000, which needs the int64_t accumulator.
    for (int32_t i = 1; i <= n; ++i) array.SetLong(i, i);
    int64_t sum = 0;
    int32_t value = 0;
    for (int32_t i = 1; i <= n; ++i) {
      array.GetLong(i, &value);
      sum += value;
    }
    benchmark::DoNotOptimize(sum);
    array.Flush();
  }
}

void ArrayInVector(benchmark::State& state) {
  std::vector<int32_t> array(kCount + 1);
  for (auto _ : state) {
    int32_t n = int32_t(array.size()) - 1;
    for (int32_t i = 1; i <= n; ++i) array[size_t(i)] = i;
    // Keeps the compiler from folding the store loop into the sum loop, so the vector does both
    // passes like the working copy.
    benchmark::ClobberMemory();
    int64_t sum = 0;
    for (int32_t i = 1; i <= n; ++i) sum += array[size_t(i)];
    benchmark::DoNotOptimize(sum);
  }
}

void BlobAppendBytes(benchmark::State& state) {
  VLanguageHarness& harness = Harness();
  char chunk[kChunk] = {};
  for (auto _ : state) {
    // The variable is reset to an empty BLOB in every iteration, inside the timed region. Each run
    // then appends to an empty BLOB instead of growing the previous megabyte.
    ChampVar empty;
    BuildEmptyCV(kCV_Blob, 0, empty);
    harness.SetVar("vBenchBlob", empty);
    VDataSource_blob blob(harness.GetContext(), 1, kelp::VString("vBenchBlob"));
    for (int32_t done = 0; done < kBlobBytes; done += kChunk) blob.AppendBytes(chunk, kChunk);
    blob.Flush();
  }
}

void BlobInString(benchmark::State& state) {
  char chunk[kChunk] = {};
  for (auto _ : state) {
    std::string blob;
    for (int32_t done = 0; done < kBlobBytes; done += kChunk) blob.append(chunk, kChunk);
    // Marks the buffer as used so the appends are not optimized away.
    benchmark::DoNotOptimize(blob.data());
  }
}

BENCHMARK(ArrayThroughWorkingCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(ArrayInVector)->Unit(benchmark::kMillisecond);
BENCHMARK(BlobAppendBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlobInString)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Each row pairs a label with the measured benchmark and its peer. The last two arguments name
  // the two columns.
  RatioReporter reporter({{"longint array set and sum", "ArrayThroughWorkingCopy", "ArrayInVector"},
                          {"BLOB 1 MB in 100-byte parts", "BlobAppendBytes", "BlobInString"}},
                         "working copy", "std");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
