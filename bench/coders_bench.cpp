// The two block coders compressing and expanding 64 MB of mixed text and binary data, with zlib at
// levels 1 and 6 as peers in the same run.
// Run: build/coders-rel/bench/coders_bench  (the table at the end gives throughput and ratio of each)
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/binary/block_coders.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kDataSize = 64u << 20;

// Runs of invoice-like text, tables of little-endian records, short byte runs and noise, in pieces
// of a few hundred bytes to a few kilobytes: what stored BLOBs and records hold.
Bytes MakeData() {
  std::mt19937 rng(20240301);
  static const char* kWords[] = {"customer", "invoice", "total", "Paris", "amount", "record", "the",
                                 "of", "delivery", "status", "pending", "shipped", "<field>", "</field>",
                                 "Lyon", "order", "note:", "2024-03-01", "\r\n", "unit price"};
  Bytes out;
  out.reserve(kDataSize);
  while (out.size() < kDataSize) {
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
      case 3:  // text
        for (int i = 0, n = 50 + int(rng() % 400); i < n; ++i) {
          const char* w = kWords[rng() % 20];
          out.insert(out.end(), w, w + std::char_traits<char>::length(w));
          out.push_back(rng() % 7 == 0 ? ',' : ' ');
          if (rng() % 9 == 0) {
            std::string number = std::to_string(rng() % 100000);
            out.insert(out.end(), number.begin(), number.end());
            out.push_back(' ');
          }
        }
        break;
      case 4:
      case 5: {  // records: an id that counts, a small amount, a flag and padding
        uint32_t id = rng() % 1000000;
        for (int i = 0, n = 20 + int(rng() % 200); i < n; ++i, ++id) {
          uint32_t amount = rng() % 5000;
          out.insert(out.end(), {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), 0, uint8_t(amount),
                                 uint8_t(amount >> 8), 0, 0, uint8_t(rng() % 3), 0, 0, 0});
        }
        break;
      }
      case 6:  // a run
        out.insert(out.end(), 16 + rng() % 600, uint8_t(rng() % 4 == 0 ? 0xFF : 0));
        break;
      default:  // noise, such as a compressed picture
        for (int i = 0, n = 256 + int(rng() % 2048); i < n; ++i) out.push_back(uint8_t(rng()));
        break;
    }
  }
  out.resize(kDataSize);
  return out;
}

const Bytes& Data() {
  static const Bytes data = MakeData();
  return data;
}

// One coder as the benchmarks see it: compress into room of a given size, expand to a known length.
struct Coder {
  const char* name;
  size_t (*compress)(const Bytes& in, Bytes& out);  // returns the stream size (0 on failure)
  bool (*expand)(const Bytes& stream, Bytes& out);  // out is sized to the expanded length
};

size_t LH5Compress(const Bytes& in, Bytes& out) {
  out.resize(in.size() + in.size() / 2 + 4096);
  int32_t n = ARCOMPACTE(in.data(), out.data(), uint32_t(in.size()), 0, uint32_t(out.size()));
  return n < 0 ? 0 : size_t(n);
}
bool LH5Expand(const Bytes& stream, Bytes& out) {
  return ARDECOMPACTE(stream.data(), out.data(), uint32_t(out.size()), uint32_t(stream.size()),
                      uint32_t(out.size())) == int32_t(out.size());
}

size_t LZRWCompress(const Bytes& in, Bytes& out) {
  out.resize(in.size() + 32);
  int32_t n = compLZ3A(in.data(), out.data(), uint32_t(in.size()), 0, uint32_t(out.size()));
  return n < 0 ? 0 : size_t(n);
}
bool LZRWExpand(const Bytes& stream, Bytes& out) {
  return decompLZ3A(stream.data(), out.data(), 0, uint32_t(stream.size()), uint32_t(out.size())) ==
         int32_t(out.size());
}

template <int Level>
size_t ZlibCompress(const Bytes& in, Bytes& out) {
  uLongf size = compressBound(uLong(in.size()));
  out.resize(size);
  return compress2(out.data(), &size, in.data(), uLong(in.size()), Level) == Z_OK ? size_t(size) : 0;
}
bool ZlibExpand(const Bytes& stream, Bytes& out) {
  uLongf size = uLongf(out.size());
  return uncompress(out.data(), &size, stream.data(), uLong(stream.size())) == Z_OK && size == out.size();
}

const Coder kCoders[] = {
    {"lh5", LH5Compress, LH5Expand},
    {"lzrw3a", LZRWCompress, LZRWExpand},
    {"zlib-1", ZlibCompress<1>, ZlibExpand},
    {"zlib-6", ZlibCompress<6>, ZlibExpand},
};

// The stream of each coder, made once for the expansion benchmarks.
const Bytes& Stream(const Coder& coder) {
  static std::map<std::string, Bytes> streams;
  Bytes& stream = streams[coder.name];
  if (stream.empty()) stream.resize(coder.compress(Data(), stream));
  return stream;
}

void BM_Compress(benchmark::State& state, const Coder* coder) {
  Bytes out;
  size_t size = 0;
  for (auto _ : state) {
    size = coder->compress(Data(), out);
    benchmark::DoNotOptimize(out.data());
  }
  if (size == 0) state.SkipWithError("compression failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Data().size()));
  state.counters["ratio"] = double(size) / double(Data().size());
}

void BM_Expand(benchmark::State& state, const Coder* coder) {
  const Bytes& stream = Stream(*coder);
  Bytes out(Data().size());
  bool ok = true;
  for (auto _ : state) {
    ok = coder->expand(stream, out) && ok;
    benchmark::DoNotOptimize(out.data());
  }
  if (!ok || out != Data()) state.SkipWithError("expansion failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Data().size()));
}

// Prints the usual lines, then one table of throughput and ratio per coder.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.benchmark_name();  // "compress/lh5/..." or "expand/lh5/..."
      size_t slash = name.find('/');
      std::string what = name.substr(0, slash);
      std::string coder = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      Row& row = fRows[coder];
      double mbps = run.counters.at("bytes_per_second").value / double(1 << 20);
      if (what == "compress") {
        row.compress = mbps;
        row.ratio = run.counters.at("ratio").value;
      } else {
        row.expand = mbps;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-8s %14s %14s %8s   (64 MB of mixed text and binary data)\n", "coder",
                "compress MB/s", "expand MB/s", "ratio");
    for (const Coder& coder : kCoders) {
      const Row& r = fRows[coder.name];
      std::printf("%-8s %14.1f %14.1f %8.3f\n", coder.name, r.compress, r.expand, r.ratio);
    }
  }

 private:
  struct Row {
    double compress = 0, expand = 0, ratio = 0;
  };
  std::map<std::string, Row> fRows;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Coder& coder : kCoders) {
    benchmark::RegisterBenchmark((std::string("compress/") + coder.name).c_str(), BM_Compress, &coder)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("expand/") + coder.name).c_str(), BM_Expand, &coder)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
