// Parsing a 10 MB JSON document into VJSONValue objects and writing it back as text, with simdjson
// alone (its DOM parse, and its own serialiser of that DOM) as the peer in the same run.
// Run: build/release/bench/json_bench  (the table at the end gives throughput, the ratios and the
// memory each parse takes)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"

// ---------------------------------------------------------------------------------------------
// Heap accounting: this program's malloc family forwards to the C library's and, while gCounting is
// set, keeps the bytes in use and their peak. Timed runs leave it off (one untaken branch).

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long long> gInUse{0}, gPeak{0};

void Count(long long delta) {
  long long now = gInUse.fetch_add(delta, std::memory_order_relaxed) + delta;
  long long peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* Counted(void* p) {
  if (p && gCounting.load(std::memory_order_relaxed)) Count((long long)malloc_usable_size(p));
  return p;
}

}  // namespace

extern "C" {
void* malloc(size_t size) { return Counted(__libc_malloc(size)); }
void* calloc(size_t count, size_t size) { return Counted(__libc_calloc(count, size)); }
void free(void* p) {
  if (p && gCounting.load(std::memory_order_relaxed)) Count(-(long long)malloc_usable_size(p));
  __libc_free(p);
}
void* realloc(void* p, size_t size) {
  if (!p) return malloc(size);
  long long before = gCounting.load(std::memory_order_relaxed) ? (long long)malloc_usable_size(p) : 0;
  void* q = __libc_realloc(p, size);
  if (q && gCounting.load(std::memory_order_relaxed)) Count((long long)malloc_usable_size(q) - before);
  return q;
}
void* memalign(size_t alignment, size_t size) { return Counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

using namespace kelp;

constexpr size_t kDocumentSize = 10u << 20;

// An array of customer records as web services and stored objects hold them: short names and
// texts (some with escapes and accents), integers, reals, booleans, nulls, a nested object and a
// small array each.
std::string MakeDocument() {
  std::mt19937 rng(20240301);
  static const char* kCities[] = {"Paris", "Lyon", "Zürich", "København", "New York", "São Paulo"};
  static const char* kTags[] = {"gold", "new", "late payer", "vip", "export", "b2b"};
  std::string out = "[";
  char buffer[512];
  for (unsigned id = 1; out.size() < kDocumentSize; ++id) {
    std::snprintf(buffer, sizeof buffer,
                  "%s{\"id\":%u,\"name\":\"customer %u\",\"email\":\"c%u@example.com\",\"balance\":%.2f,"
                  "\"ratio\":%.17g,\"active\":%s,\"manager\":null,\"address\":{\"city\":\"%s\",\"zip\":\"%05u\"},"
                  "\"tags\":[\"%s\",\"%s\"],\"note\":\"said \\\"call back\\\" on line %u\\n\"}",
                  id == 1 ? "" : ",", id, id, id, double(rng() % 1000000) / 100, double(rng()) / 3.0,
                  rng() % 2 ? "true" : "false", kCities[rng() % 6], unsigned(rng() % 99999), kTags[rng() % 6],
                  kTags[rng() % 6], unsigned(rng() % 10));
    out += buffer;
  }
  out += "]";
  return out;
}

const std::string& Document() {
  static const std::string document = MakeDocument();
  return document;
}

const simdjson::padded_string& PaddedDocument() {
  static const simdjson::padded_string padded(Document());
  return padded;
}

const VJSONValue& ParsedDocument() {
  static const VJSONValue value = [] {
    VJSONValue v;
    VJSONImporter::ParseUTF8(Document(), v);
    return v;
  }();
  return value;
}

void BM_SimdjsonParse(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(PaddedDocument()).get(root)) state.SkipWithError("simdjson refused the document");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Document().size()));
}

void BM_ImporterParse(benchmark::State& state) {
  for (auto _ : state) {
    VJSONValue value;
    if (VJSONImporter::ParseUTF8(Document(), value) != VE_OK) state.SkipWithError("the importer refused it");
    benchmark::DoNotOptimize(value);
    value.SetUndefined();  // freeing the tree is part of the work, as simdjson's reuse of its own is
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Document().size()));
}

void BM_SimdjsonSerialize(benchmark::State& state) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(PaddedDocument()).get(root)) state.SkipWithError("simdjson refused the document");
  for (auto _ : state) {
    std::string text = simdjson::to_string(root);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Document().size()));
}

void BM_WriterStringify(benchmark::State& state) {
  const VJSONValue& value = ParsedDocument();
  for (auto _ : state) {
    VString text;
    if (VJSONWriter().StringifyValue(value, text) != VE_OK) state.SkipWithError("the writer failed");
    benchmark::DoNotOptimize(text.GetCPointer());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Document().size()));
}

// The memory a parse takes, in bytes per byte of input: the peak of the heap in use while it runs,
// and the resident memory the process grew by (peak resident size, from /proc/self/status).
struct Footprint {
  double fHeapPeak = 0;  // heap in use at the peak, per byte of input
  double fResident = 0;  // growth of the peak resident size, per byte of input
  double fKept = 0;      // heap still held once the parse is over (the tree), per byte of input
};

long long StatusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  return 0;
}

template <class Parse>
Footprint Measure(Parse parse) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak resident size starts again from now
  long long residentBefore = StatusKilobytes("VmRSS:");
  gInUse = 0;
  gPeak = 0;
  gCounting = true;
  long long kept = parse();
  gCounting = false;
  double size = double(Document().size());
  Footprint f;
  f.fHeapPeak = double(gPeak.load()) / size;
  f.fResident = double(StatusKilobytes("VmHWM:") - residentBefore) * 1024 / size;
  f.fKept = double(kept) / size;
  return f;
}

// Measured once, before the timed runs, so that neither parse finds memory that the other freed.
Footprint gSimdjsonFootprint, gImporterFootprint;

void MeasureFootprints() {
  Document();
  PaddedDocument();
  gSimdjsonFootprint = Measure([] {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(PaddedDocument()).get(root)) std::fprintf(stderr, "simdjson refused the document\n");
    return gInUse.load();  // the parser holds the document
  });
  gImporterFootprint = Measure([] {
    VJSONValue value;
    if (VJSONImporter::ParseUTF8(Document(), value) != VE_OK) std::fprintf(stderr, "the importer refused it\n");
    long long withTree = gInUse.load();
    size_t cached = VJSONNodeArena::GetBlocksCached();
    value.SetUndefined();
    // The tree alone: what its release gave back, to the C library or to the arena's block cache.
    long long toCache = (long long)(VJSONNodeArena::GetBlocksCached() - cached) * (long long)VJSONNodeArena::kBlockSize;
    return withTree - gInUse.load() + toCache;
  });
}

// Prints the usual lines, then each operation's throughput and the ratio of ours to simdjson's time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the runs; the other aggregates (mean,
    // deviation, variation) are not times.
    for (const Run& run : runs)
      if (!run.error_occurred && (run.run_type != Run::RT_Aggregate || run.aggregate_name == "median"))
        fSeconds[run.run_name.function_name] = run.GetAdjustedRealTime() / 1e3;  // ms → s
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double mb = double(Document().size()) / double(1 << 20);
    std::printf("\n%-12s %16s %16s %10s   (%.1f MB document)\n", "operation", "ours MB/s", "simdjson MB/s",
                "ours/simd", mb);
    Row("parse", "importer_parse", "simdjson_parse", mb);
    Row("stringify", "writer_stringify", "simdjson_serialize", mb);
    std::printf("\n%-22s %14s %14s %14s\n", "memory per MB of input", "heap peak", "resident", "kept after");
    Memory("importer (tree)", gImporterFootprint);
    Memory("simdjson (DOM)", gSimdjsonFootprint);
  }

 private:
  void Row(const char* what, const std::string& ours, const std::string& peer, double mb) {
    double a = fSeconds.count(ours) ? fSeconds[ours] : 0, b = fSeconds.count(peer) ? fSeconds[peer] : 0;
    if (a <= 0 || b <= 0) {
      std::printf("%-12s %16s\n", what, "(not run)");
      return;
    }
    std::printf("%-12s %16.1f %16.1f %9.2fx\n", what, mb / a, mb / b, a / b);
  }

  static void Memory(const char* what, const Footprint& f) {
    std::printf("%-22s %11.2f MB %11.2f MB %11.2f MB\n", what, f.fHeapPeak, f.fResident, f.fKept);
  }

  std::map<std::string, double> fSeconds;  // benchmark name → seconds per iteration
};

}  // namespace

int main(int argc, char** argv) {
  MeasureFootprints();
  // Each runs a second first without being timed: the first parses grow the heap, which a program
  // that parses documents every day has long done.
  struct Entry {
    const char* name;
    void (*function)(benchmark::State&);
  };
  for (const Entry& entry : {Entry{"simdjson_parse", BM_SimdjsonParse}, Entry{"importer_parse", BM_ImporterParse},
                             Entry{"simdjson_serialize", BM_SimdjsonSerialize},
                             Entry{"writer_stringify", BM_WriterStringify}})
    benchmark::RegisterBenchmark(entry.name, entry.function)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinWarmUpTime(1.0)
        ->MinTime(2.0);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
