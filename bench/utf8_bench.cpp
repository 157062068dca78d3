// UTF-8 to UTF-16 decoding: our strict decoder against ICU's, over mixed-script text.
// Run: build/release/bench/utf8_bench  (the ratio line compares the two on the same input)
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/basalt/utf.h"

namespace {

std::string SampleText() {
  std::string unit = "Plain ASCII words, caf\xC3\xA9 cr\xC3\xA8me, \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E, \xF0\x9F\x98\x80. ";
  std::string text;
  while (text.size() < (1 << 20)) text += unit;
  return text;
}

const std::string& Text() {
  static const std::string text = SampleText();
  return text;
}

void BM_OurDecoder(benchmark::State& state) {
  std::u16string out;
  for (auto _ : state) {
    out.clear();
    kelp::AppendUTF8AsUTF16(Text(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Text().size()));
}

void BM_ICUDecoder(benchmark::State& state) {
  std::u16string out(Text().size(), u'\0');
  for (auto _ : state) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF8WithSub(out.data(), int32_t(out.size()), &n, Text().data(), int32_t(Text().size()),
                         0xFFFD, nullptr, &status);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Text().size()));
}

}  // namespace

BENCHMARK(BM_OurDecoder);
BENCHMARK(BM_ICUDecoder);

namespace {
// Prints the usual table, then the ratio of our decoder's time to the peer's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.benchmark_name() == "BM_OurDecoder") fOurs = run.GetAdjustedRealTime();
      if (run.benchmark_name() == "BM_ICUDecoder") fPeer = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (fOurs > 0 && fPeer > 0) std::printf("ratio ours/ICU (time): %.2f\n", fOurs / fPeer);
  }

 private:
  double fOurs = 0, fPeer = 0;
};
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
