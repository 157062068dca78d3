// A 100 MB BLOB compressed and expanded in gzip mode through the compression component, against zlib's
// compress2 / uncompress at the same level, and as an "LZ3a" container, against the fast coder called
// directly on the same 32,000-byte slices, in the same run (goal: each ratio <= 1.2: what the
// container adds is framing and checksums). Each side makes its output inside the timed span, as a BLOB
// command must.
// Run: build/<release>/bench/blob_container_bench  (the table at the end gives the ratios)
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "components/zip/zip_component.h"
#include "core/binary/blob_container.h"
#include "core/binary/block_coders.h"
#include "core/text/legacy_handles.h"
#include "platform/basalt/vstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kDataSize = 100u << 20;

// Text, tables of records and noise, as stored BLOBs hold.
const Bytes& Data() {
  // Built once on the first call with a fixed seed, so every benchmark and every run works on the
  // same bytes.
  static const Bytes data = [] {
    std::mt19937 rng(26110);
    static const char* kWords[] = {"customer ", "invoice ", "total ", "Paris ", "amount=", "record ",
                                   "2024-03-01 ", "\r\n", "<field>", "</field>"};
    Bytes out;
    out.reserve(kDataSize);
    while (out.size() < kDataSize) {
      // Two of the four cases pick words, so about half of the pieces are text, a quarter are
      // records and a quarter are noise. A word piece is 200 words, a record piece is 100 records
      // of 8 bytes (800 bytes), and a noise piece is 256 random bytes.
      switch (rng() % 4) {
        case 0:
        case 1:
          for (int i = 0; i < 200; ++i) {
            const char* w = kWords[rng() % 10];
            out.insert(out.end(), w, w + std::strlen(w));
          }
          break;
        case 2:
          for (int i = 0; i < 100; ++i) {
            uint32_t v = rng() % 5000;
            // Each record holds the low byte of its index, a value below 5000 stored low byte
            // first, then the fixed bytes 0, 1, 0, 0, 0.
            out.insert(out.end(), {uint8_t(i), uint8_t(v), uint8_t(v >> 8), 0, 1, 0, 0, 0});
          }
          break;
        default:
          for (int i = 0; i < 256; ++i) out.push_back(uint8_t(rng()));
          break;
      }
    }
    // The last piece overshoots the target, so the data is trimmed to exactly 100 << 20 =
    // 104,857,600 bytes.
    out.resize(kDataSize);
    return out;
  }();
  return data;
}

// Copies the bytes into a new handle of the same size. The caller must release it with effhandle.
char** HandleOf(const Bytes& bytes) {
  char** h = nouvhandle(int64_t(bytes.size()));
  std::memcpy(*h, bytes.data(), bytes.size());
  return h;
}

// Makes the gzip stream that Gzip_Expand_Ours expands, once and untimed, at the same level as the
// compression benchmark.
Bytes GzipMember() {
  kelp::VMemoryStream stream;
  stream.OpenWriting();
  GetBuiltInZipComponent()->CompressToStream(Data().data(), int64_t(Data().size()), CZipComponent::kFastestCompression, stream);
  stream.CloseWriting();
  return Bytes(stream.GetDataPtr(), stream.GetDataPtr() + stream.GetDataSize());
}

void Gzip_Compress_Ours(benchmark::State& state) {
  for (auto _ : state) {
    kelp::VMemoryStream stream;
    stream.OpenWriting();
    GetBuiltInZipComponent()->CompressToStream(Data().data(), int64_t(Data().size()), CZipComponent::kFastestCompression, stream);
    stream.CloseWriting(false);
    benchmark::DoNotOptimize(stream.GetDataSize());
  }
}

void Gzip_Compress_Zlib(benchmark::State& state) {
  for (auto _ : state) {
    // compressBound gives the worst-case size, so compress2 never runs out of room. It then
    // overwrites n with the size actually written. The buffer is allocated inside the loop, so its
    // cost is timed, as it is on the other side.
    uLongf n = compressBound(uLong(Data().size()));
    std::unique_ptr<Bytef[]> out(new Bytef[n]);
    compress2(out.get(), &n, Data().data(), uLong(Data().size()), Z_BEST_SPEED);
    benchmark::DoNotOptimize(n);
  }
}

void Gzip_Expand_Ours(benchmark::State& state) {
  Bytes member = GzipMember();
  for (auto _ : state) {
    kelp::VMemoryStream stream;
    stream.OpenWriting();
    GetBuiltInZipComponent()->ExpandToStream(member.data(), int64_t(member.size()), stream, int64_t(1) << 31);
    stream.CloseWriting(false);
    benchmark::DoNotOptimize(stream.GetDataSize());
  }
}

void Gzip_Expand_Zlib(benchmark::State& state) {
  // The packed stream is made once before the loop. n keeps its compressed length for uncompress.
  Bytes packed(compressBound(uLong(Data().size())));
  uLongf n = uLongf(packed.size());
  compress2(packed.data(), &n, Data().data(), uLong(Data().size()), Z_BEST_SPEED);
  for (auto _ : state) {
    // m must be reset on every pass, because uncompress replaces it with the number of bytes it
    // wrote.
    uLongf m = uLongf(Data().size());
    std::unique_ptr<Bytef[]> out(new Bytef[m]);
    uncompress(out.get(), &m, packed.data(), n);
    benchmark::DoNotOptimize(m);
  }
}

void LZ3a_Compress_Ours(benchmark::State& state) {
  for (auto _ : state) {
    // CompacteHandle replaces the handle's contents; LZ3a_Expand_Ours reads the container back
    // from the same handle. Each pass therefore needs a fresh, untimed copy of the data.
    state.PauseTiming();
    char** h = HandleOf(Data());
    state.ResumeTiming();
    benchmark::DoNotOptimize(CompacteHandle(kBlobCompressedLZ3a, h));
    state.PauseTiming();
    effhandle(h);
    state.ResumeTiming();
  }
}

// The coder alone over the same slices, into one output buffer.
void LZ3a_Compress_Coder(benchmark::State& state) {
  // This allows about one byte of growth per 8,000 input bytes, plus 64. For 104,857,600 bytes
  // that is 104,857,600 + 13,107 + 64 = 104,870,771 bytes.
  const size_t capacity = Data().size() + Data().size() / 8000 + 64;
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
    size_t at = 0;
    // With 32,000-byte slices, the 104,857,600 bytes make 3,276 full slices and a last slice of
    // 25,600 bytes.
    for (size_t done = 0; done < Data().size(); done += kBlobContainerSlice) {
      uint32_t length = uint32_t(std::min<size_t>(kBlobContainerSlice, Data().size() - done));
      // Each call returns its compressed length. Adding it to at packs the slices back to back,
      // and each call is offered only the room still left.
      at += size_t(compLZ3A(Data().data() + done, out.get() + at, length, 0, uint32_t(capacity - at)));
    }
    benchmark::DoNotOptimize(at);
  }
}

void LZ3a_Expand_Ours(benchmark::State& state) {
  // The container is built once, outside the timed loop, and its bytes are kept in packed. Each
  // pass then expands its own fresh copy of them.
  char** container = HandleOf(Data());
  CompacteHandle(kBlobCompressedLZ3a, container);
  Bytes packed(*container, *container + gethsize(container));
  effhandle(container);
  for (auto _ : state) {
    state.PauseTiming();
    char** h = HandleOf(packed);
    state.ResumeTiming();
    benchmark::DoNotOptimize(DeCompacteHandle(h));
    state.PauseTiming();
    effhandle(h);
    state.ResumeTiming();
  }
}

void LZ3a_Expand_Coder(benchmark::State& state) {
  std::vector<Bytes> slices;
  for (size_t done = 0; done < Data().size(); done += kBlobContainerSlice) {
    uint32_t length = uint32_t(std::min<size_t>(kBlobContainerSlice, Data().size() - done));
    // Each slice gets its input length plus 32 bytes of room. It is then cut to the returned
    // length, so decompLZ3A later reads exactly the coded bytes.
    Bytes slice(length + 32);
    slice.resize(size_t(compLZ3A(Data().data() + done, slice.data(), length, 0, uint32_t(slice.size()))));
    slices.push_back(std::move(slice));
  }
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[Data().size()]);
    size_t at = 0;
    for (const Bytes& slice : slices)
      at += size_t(decompLZ3A(slice.data(), out.get() + at, 0, uint32_t(slice.size()), uint32_t(Data().size() - at)));
    benchmark::DoNotOptimize(at);
  }
}

}  // namespace

// Wall-clock time is measured, so the cost of allocating each output is counted as well.
BENCHMARK(Gzip_Compress_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Gzip_Compress_Zlib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Gzip_Expand_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Gzip_Expand_Zlib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LZ3a_Compress_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LZ3a_Compress_Coder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LZ3a_Expand_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LZ3a_Expand_Coder)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Generating the 100 MiB here keeps that work out of the first benchmark's timing.
  Data();  // made once, outside every measure
  // Each entry names a label, our benchmark and its peer. The last two strings title the columns
  // of times.
  RatioReporter reporter({{"gzip compress", "Gzip_Compress_Ours", "Gzip_Compress_Zlib"},
                          {"gzip expand", "Gzip_Expand_Ours", "Gzip_Expand_Zlib"},
                          {"LZ3a compress", "LZ3a_Compress_Ours", "LZ3a_Compress_Coder"},
                          {"LZ3a expand", "LZ3a_Expand_Ours", "LZ3a_Expand_Coder"}},
                         "ours ms", "peer ms");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
