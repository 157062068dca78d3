// UTF-8 to UTF-16 decoding: our strict decoder against ICU's, on mixed-script text and on text that is
// mostly ASCII (a non-ASCII letter every 200 bytes or so), both about 1 MB.
// Run: build/release/bench/utf8_bench  (the table at the end compares the two on the same input)
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/ratio_reporter.h"
#include "platform/basalt/utf.h"

namespace {

std::string Repeated(const std::string& unit) {
  std::string text;
  while (text.size() < (1 << 20)) text += unit;
  return text;
}

const std::string& MixedText() {
  static const std::string text = Repeated(
      "Plain ASCII words, caf\xC3\xA9 cr\xC3\xA8me, \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E, \xF0\x9F\x98\x80. ");
  return text;
}

const std::string& MostlyASCIIText() {
  static const std::string text = Repeated(
      "The quick brown fox jumps over the lazy dog while the committee reviews the quarterly figures, "
      "the invoices of the last month and the list of suppliers that the na\xC3\xAFve clerk filed. ");
  return text;
}

template <bool (*kDecode)(std::string_view, std::u16string&)>
void BM_OurDecoder(benchmark::State& state, const std::string& text) {
  std::u16string out;
  for (auto _ : state) {
    out.clear();
    kDecode(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_ICUDecoder(benchmark::State& state, const std::string& text) {
  std::u16string out(text.size(), u'\0');
  for (auto _ : state) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF8WithSub(out.data(), int32_t(out.size()), &n, text.data(), int32_t(text.size()), 0xFFFD, nullptr,
                         &status);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // The one-byte-at-a-time decoder is measured too: the faster path's gain over it.
  for (auto [name, text] : {std::pair{"mixed", &MixedText()}, std::pair{"mostly_ascii", &MostlyASCIIText()}}) {
    benchmark::RegisterBenchmark((std::string("ours_") + name).c_str(), BM_OurDecoder<kelp::AppendUTF8AsUTF16>, *text);
    benchmark::RegisterBenchmark((std::string("ours_scalar_") + name).c_str(),
                                 BM_OurDecoder<kelp::AppendUTF8AsUTF16Scalar>, *text);
    benchmark::RegisterBenchmark((std::string("icu_") + name).c_str(), BM_ICUDecoder, *text);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"mixed scripts", "ours_mixed", "icu_mixed"},
                          {"mostly ASCII", "ours_mostly_ascii", "icu_mostly_ascii"},
                          {"mixed, one at a time", "ours_scalar_mixed", "icu_mixed"},
                          {"mostly ASCII, one at a time", "ours_scalar_mostly_ascii", "icu_mostly_ascii"}},
                         "ours ns", "ICU ns");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
