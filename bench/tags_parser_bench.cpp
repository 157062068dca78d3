// The tag processor against a plain replace loop in the same run: a page of about 200 KB with 5,000
// value tags and 500 evaluation tags, and a 10 MB page with 100,000 value tags, rendered by the
// processor in a process of the language harness; the peer produces the same output from the same
// values (each tag's text looked up in a table made before the timing, then escaped) with one scan of
// the page. Both outputs are compared once before the timing.
// Run: build/release/bench/tags_parser_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "bench/ratio_reporter.h"
#include "platform/basalt/vstring.h"
#include "testing/harness/language_harness.h"
#include "web/tags_parser.h"

namespace {

constexpr int kVariables = 50;

struct Page {
  std::string text;
  // What each tag's content gives, before escaping (values of the variables, results of the sums).
  std::unordered_map<std::string, std::string> values;
};

VLanguageHarness* Harness() {
  static VLanguageHarness* harness = [] {
    auto* made = new VLanguageHarness();
    std::string setup;
    for (int i = 0; i < kVariables; ++i)
      setup += "v" + std::to_string(i) + ":=\"<item " + std::to_string(i) + " & more>\"\r";
    setup += "vA:=20\rvB:=22\r";
    if (!made->AddMethod("Setup", setup) || made->Run("Setup") != 0) std::abort();
    return made;
  }();
  return harness;
}

// valueTags value tags and evalTags evaluation tags among filler text, about size bytes in all.
Page MakePage(int valueTags, int evalTags, size_t size) {
  Page page;
  int tags = valueTags + evalTags;
  size_t filler = size / size_t(tags);
  std::string text(filler > 40 ? filler - 30 : 10, 'x');
  for (int i = 0; i < kVariables; ++i)
    page.values["v" + std::to_string(i)] = "<item " + std::to_string(i) + " & more>";
  page.values["vA+vB"] = "42";
  for (int i = 0, evals = 0; i < tags; ++i) {
    page.text += "<p>" + text + "</p>";
    if (evals < evalTags && i % (tags / evalTags) == 0) {
      page.text += "<!--#Q7EVAL vA+vB-->";
      ++evals;
    } else {
      page.text += "<!--#Q7VAR v" + std::to_string(i % kVariables) + "-->";
    }
  }
  return page;
}

std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '%': out += "&#37;"; break;
      case '=': out += "&#61;"; break;
      default: out += c;
    }
  }
  return out;
}

// The peer: one scan, each tag replaced by its value from the table.
std::string ReplaceLoop(const Page& page) {
  std::string out;
  out.reserve(page.text.size() * 2);
  size_t at = 0;
  for (;;) {
    size_t open = page.text.find("<!--#Q7", at);
    if (open == std::string::npos) break;
    out.append(page.text, at, open - at);
    size_t space = page.text.find(' ', open);
    size_t close = page.text.find("-->", space);
    std::string name = page.text.substr(open + 5, space - open - 5);
    const std::string& value = page.values.at(page.text.substr(space + 1, close - space - 1));
    out += name == "Q7EVAL" ? value : Escape(value);
    at = close + 3;
  }
  out.append(page.text, at, std::string::npos);
  return out;
}

std::string Render(const kelp::VString& input) {
  VQ7TagsParser parser(Harness()->GetContext(), nullptr, false, nullptr);
  kelp::VString output;
  if (parser.Parse(input, output) != kelp::VE_OK) return std::string();
  return output.ToUTF8();
}

const Page& SmallPage() {
  static Page page = MakePage(5000, 500, 200 * 1024);
  return page;
}
const Page& LargePage() {
  static Page page = MakePage(100000, 0, 10 * 1024 * 1024);
  return page;
}

void CheckSame(benchmark::State& state, const Page& page) {
  if (Render(kelp::VString(page.text)) != ReplaceLoop(page)) state.SkipWithError("the outputs differ");
}

void Processor_200KB(benchmark::State& state) {
  CheckSame(state, SmallPage());
  kelp::VString input(SmallPage().text);
  for (auto _ : state) benchmark::DoNotOptimize(Render(input));
}
void ReplaceLoop_200KB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReplaceLoop(SmallPage()));
}
void Processor_10MB(benchmark::State& state) {
  CheckSame(state, LargePage());
  kelp::VString input(LargePage().text);
  for (auto _ : state) benchmark::DoNotOptimize(Render(input));
}
void ReplaceLoop_10MB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReplaceLoop(LargePage()));
}

BENCHMARK(Processor_200KB)->Unit(benchmark::kMillisecond);
BENCHMARK(ReplaceLoop_200KB)->Unit(benchmark::kMillisecond);
BENCHMARK(Processor_10MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ReplaceLoop_10MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"200 KB, 5,000 + 500 tags", "Processor_200KB", "ReplaceLoop_200KB"},
                          {"10 MB, 100,000 tags", "Processor_10MB", "ReplaceLoop_10MB"}},
                         "processor", "replace");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
