// Tests of the dictionary block coder: known streams, round trips, the capacity bounds, refusal of
// data no encoder writes, and the stream checked by an outside extractor of the archive format whose
// method it is.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "testing/support/core/binary/coder_test_data.h"
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/binary/block_coders.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Compresses with room to spare; the result is exactly the stream.
Bytes Compress(const Bytes& in) {
  Bytes out(in.size() + in.size() / 4 + 1024);
  int32_t n = ARCOMPACTE(in.data(), out.data(), uint32_t(in.size()), 0, uint32_t(out.size()));
  EXPECT_GE(n, 0);
  out.resize(size_t(std::max(n, 0)));
  return out;
}

// Expands into a buffer of exactly capacity bytes (so that the sanitizer sees any overrun).
int32_t Expand(const Bytes& stream, uint32_t length, uint32_t capacity, Bytes* out) {
  out->assign(capacity, 0xEE);
  int32_t n = ARDECOMPACTE(stream.data(), out->data(), length, uint32_t(stream.size()), capacity);
  if (n >= 0) out->resize(size_t(n));
  return n;
}

using coder_test::Mixed;
using coder_test::Random;

// Writes fields most significant bit first, as the stream does, to build streams by hand.
class BitWriter {
 public:
  BitWriter& Put(int width, uint32_t value) {
    for (int i = width - 1; i >= 0; --i) {
      if (fBits % 8 == 0) fBytes.push_back(0);
      if ((value >> i) & 1) fBytes.back() |= uint8_t(0x80 >> (fBits % 8));
      ++fBits;
    }
    return *this;
  }
  Bytes Done() const { return fBytes; }

 private:
  Bytes fBytes;
  int fBits = 0;
};

// ------------------------------------------------------------------------------------------------

TEST(LH5Coder, KnownStreams) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes stream;
  };
  const Case cases[] = {
      {"empty input: one empty block, 52 bits", {}, Bytes(7, 0)},
      {"one byte: single-symbol codes", {0x41}, {0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00}},
      // A literal, then one match of 256 at distance 0: two one-bit codes, the zero runs of the
      // literal/length lengths sent as symbol 2 with 9 bits, the code-length code with z = 0.
      {"a run of one byte", Bytes(257, 'a'),
       {0x00, 0x02, 0x20, 0x04, 0x3F, 0xE1, 0x36, 0xC3, 0xC0, 0x10}},
      // Items a b c d, match 3 at distance 2, e f g; then lazy matching: the match of 4 at "abcd"
      // gives way to a literal and the match of 6 at "bcdefg" (distance 6). Nine symbols of equal
      // count meet the heap's tie rule.
      {"lazy matching and Huffman ties", FromString("abcdbcdefgabcdefg"),
       {0x00, 0x0A, 0x3A, 0x0D, 0x69, 0x41, 0x31, 0x37, 0xCC, 0xAE, 0x42, 0x41, 0x20, 0x04, 0x98, 0xB7,
        0x87, 0x29, 0xF8}},
      // Of two equally long matches of "abc", the most recent one is taken (distance 3, not 7).
      {"the most recent match", FromString("abcXabcYabcZ"),
       {0x00, 0x08, 0x30, 0x69, 0x66, 0x03, 0x11, 0x06, 0x31, 0x22, 0x38, 0x15, 0xDD, 0x16, 0x60}},
      // At "abcde" the match of 4 is kept although the next position matches 4 too ("bcde"): only a
      // longer one defers it. Items a b c d X, match 3 at distance 3, e Y, match 4 at distance 9, e.
      {"a match not deferred for an equal one", FromString("abcdXbcdeYabcde"),
       {0x00, 0x0A, 0x38, 0x6A, 0x2E, 0x05, 0x11, 0x3B, 0x20, 0x24, 0x33, 0xA8, 0x04, 0x12, 0x9C, 0xEC,
        0xD1, 0xF3, 0x40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compress(c.input), c.stream);
    if (c.input.empty()) continue;
    Bytes back;
    EXPECT_EQ(Expand(c.stream, uint32_t(c.input.size()), uint32_t(c.input.size()), &back),
              int32_t(c.input.size()));
    EXPECT_EQ(back, c.input);
  }
}

// A 64-bit FNV-1a digest of a stream.
uint64_t Digest(const Bytes& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

// Streams of inputs long enough for window slides, node deletions with their percolated positions,
// and several blocks. The short known streams above were derived by hand; these lock the long ones,
// which stored data depends on: a change here changes the format.
TEST(LH5Coder, LongStreamsStayTheSame) {
  struct Case {
    const char* name;
    Bytes input;
    size_t size;
    uint64_t digest;
  };
  const Case cases[] = {
      {"mixed, 300,000 bytes", Mixed(300000, 1), 112705, 0x1F0A4E716695BB58ull},
      {"text repeated past the window", [] {
         Bytes unit = Mixed(9000, 21);
         Bytes all;
         for (int i = 0; i < 4; ++i) {
           all.insert(all.end(), unit.begin(), unit.end());
           all[all.size() - 1000 * size_t(i + 1)] ^= 0x55;
         }
         return all;
       }(), 12896, 0xB7FFAD9C97FB37EEull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = Compress(c.input);
    EXPECT_EQ(stream.size(), c.size);
    EXPECT_EQ(Digest(stream), c.digest) << std::hex << Digest(stream);
  }
}

TEST(LH5Coder, RoundTrips) {
  struct Case {
    const char* name;
    Bytes input;
  };
  std::vector<Case> cases = {
      {"one byte", {0}},
      {"one repeated byte", Bytes(100000, 'x')},
      {"mixed, many blocks and window slides", Mixed(400000, 1)},
      {"incompressible", Random(70000, 2)},
      {"text repeated at the window's distance", [] {
         Bytes unit = Mixed(8191, 9);
         Bytes all;
         for (int i = 0; i < 5; ++i) all.insert(all.end(), unit.begin(), unit.end());
         return all;
       }()},
  };
  // Lengths around the first read (8,448 bytes) and the slides of 8,192.
  for (size_t n : {2, 3, 4, 255, 256, 257, 258, 8447, 8448, 8449, 16640, 16641, 24832, 24833}) {
    cases.push_back({"mixed", Mixed(n, uint32_t(n))});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.input.size()) + " bytes");
    Bytes stream = Compress(c.input);
    Bytes back;
    ASSERT_EQ(Expand(stream, uint32_t(c.input.size()), uint32_t(c.input.size()), &back),
              int32_t(c.input.size()));
    ASSERT_EQ(back, c.input);
  }
  // Equal input gives equal output, and incompressible input grows: nothing stops the encoder.
  Bytes noise = Random(70000, 2);
  EXPECT_EQ(Compress(noise), Compress(noise));
  EXPECT_GT(Compress(noise).size(), noise.size());
  EXPECT_LT(Compress(Mixed(400000, 1)).size(), 400000u / 2);
}

// For every capacity, the encoder either writes exactly the stream it writes with room to spare or
// answers kCoderNoRoom, and it answers kCoderNoRoom exactly when that stream would not fit.
TEST(LH5Coder, EncoderKeepsToTheCapacity) {
  for (const Bytes& input : {Mixed(3000, 3), Random(200, 4), Bytes{}}) {
    const Bytes reference = Compress(input);
    SCOPED_TRACE(std::to_string(input.size()) + " bytes, stream of " + std::to_string(reference.size()));
    for (uint32_t capacity = 0; capacity <= reference.size() + 2; ++capacity) {
      Bytes out(capacity);
      int32_t n = ARCOMPACTE(input.data(), out.data(), uint32_t(input.size()), 0, capacity);
      if (capacity < reference.size()) {
        ASSERT_EQ(n, kCoderNoRoom) << "capacity " << capacity;
      } else {
        ASSERT_EQ(n, int32_t(reference.size())) << "capacity " << capacity;
        ASSERT_EQ(Bytes(out.begin(), out.begin() + n), reference) << "capacity " << capacity;
      }
    }
  }
}

TEST(LH5Coder, DecoderLengthsAndCapacity) {
  Bytes input = Mixed(20000, 5);
  Bytes stream = Compress(input);
  Bytes out;
  // A length of 0 reads nothing, not even the stream.
  EXPECT_EQ(ARDECOMPACTE(nullptr, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(Expand(stream, uint32_t(input.size()), uint32_t(input.size()) - 1, &out), kCoderNoRoom);
  // A shorter length gives the data's first bytes, a match cut at the end included.
  EXPECT_EQ(Expand(stream, 1000, 1000, &out), 1000);
  EXPECT_EQ(out, Bytes(input.begin(), input.begin() + 1000));
  EXPECT_EQ(Expand(Compress(Bytes(300, 'z')), 2, 2, &out), 2);
  EXPECT_EQ(out, FromString("zz"));
}

// A stream that ends early reads as if zero bits followed: the call still gives the whole length,
// and the bytes before the cut are right.
TEST(LH5Coder, TruncatedStreamReadsZeroBits) {
  Bytes input = Mixed(20000, 6);
  Bytes stream = Compress(input);
  Bytes part(stream.begin(), stream.begin() + stream.size() / 2);
  Bytes out;
  ASSERT_EQ(Expand(part, uint32_t(input.size()), uint32_t(input.size()), &out), int32_t(input.size()));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 1000), Bytes(input.begin(), input.begin() + 1000));
  // Nothing at all: empty blocks of zero-bit codes, all literal 0.
  ASSERT_EQ(Expand(Bytes{}, 70000, 70000, &out), 70000);
  EXPECT_EQ(out, Bytes(70000, 0));
}

TEST(LH5Coder, DecoderRefusesDataNoEncoderWrites) {
  // The code-length code used below: symbols 2 and 3 (zero run with 9 bits; length 1), one bit each.
  auto codeLengthCode = [](BitWriter& w) { w.Put(5, 4).Put(3, 0).Put(3, 0).Put(3, 1).Put(2, 0).Put(3, 1); };
  // A literal/length code of two one-bit codes: 'a' and 'b'.
  auto literalCode = [](BitWriter& w) { w.Put(9, 99).Put(1, 0).Put(9, 97 - 20).Put(1, 1).Put(1, 1); };
  struct Case {
    const char* name;
    Bytes stream;
  };
  const Case cases[] = {
      {"code-length count above 19", BitWriter().Put(16, 1).Put(5, 20).Done()},
      {"single code-length symbol outside the alphabet", BitWriter().Put(16, 1).Put(5, 0).Put(5, 19).Done()},
      {"code length above 16",
       BitWriter().Put(16, 1).Put(5, 1).Put(3, 7).Put(10, 0x3FF).Put(1, 0).Done()},
      {"code-length code that does not fill the code space",
       BitWriter().Put(16, 1).Put(5, 4).Put(3, 0).Put(3, 0).Put(3, 1).Put(2, 0).Put(3, 2).Done()},
      {"code-length code that overfills the code space",
       BitWriter().Put(16, 1).Put(5, 4).Put(3, 1).Put(3, 1).Put(3, 1).Put(2, 0).Put(3, 1).Done()},
      {"literal/length count above 510", [&] {
         BitWriter w;
         w.Put(16, 1);
         codeLengthCode(w);
         return w.Put(9, 511).Done();
       }()},
      {"single literal/length symbol outside the alphabet",
       BitWriter().Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 510).Done()},
      {"zero run past the count", [&] {
         BitWriter w;
         w.Put(16, 1);
         codeLengthCode(w);
         return w.Put(9, 30).Put(1, 0).Put(9, 20).Done();
       }()},
      {"literal/length lengths that do not fill the code space", [&] {
         BitWriter w;
         w.Put(16, 1);
         codeLengthCode(w);
         return w.Put(9, 98).Put(1, 0).Put(9, 97 - 20).Put(1, 1).Done();
       }()},
      {"position count above 14", [&] {
         BitWriter w;
         w.Put(16, 1);
         codeLengthCode(w);
         literalCode(w);
         return w.Put(4, 15).Done();
       }()},
      {"single position symbol outside the alphabet", [&] {
         BitWriter w;
         w.Put(16, 1);
         codeLengthCode(w);
         literalCode(w);
         return w.Put(4, 0).Put(4, 14).Done();
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(Expand(c.stream, 10, 10, &out), kCoderMalformed);
  }

  // The same pieces, well formed, decode: the fixtures above differ from a good stream only where
  // their names say.
  BitWriter good;
  good.Put(16, 2);
  codeLengthCode(good);
  literalCode(good);
  good.Put(4, 0).Put(4, 0).Put(1, 1).Put(1, 0);
  Bytes out;
  ASSERT_EQ(Expand(good.Done(), 2, 2, &out), 2);
  EXPECT_EQ(out, FromString("ba"));
}

// ------------------------------------------------------------------------------------------------
// The outside extractor as the peer

// The CRC-16 of the archive format (reflected polynomial 0xA001, start 0).
uint16_t ArchiveCRC16(const Bytes& data) {
  uint16_t crc = 0;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

void PutLE(Bytes& out, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// A one-member archive with a level-0 header around our stream, and the end mark.
Bytes Archive(const std::string& name, const Bytes& original, const Bytes& stream) {
  Bytes header;
  header.insert(header.end(), {'-', 'l', 'h', '5', '-'});
  PutLE(header, uint32_t(stream.size()), 4);
  PutLE(header, uint32_t(original.size()), 4);
  PutLE(header, 0x58210000, 4);  // an MS-DOS time stamp: 2024-01-01 00:00
  header.push_back(0x20);         // attribute
  header.push_back(0);            // header level
  header.push_back(uint8_t(name.size()));
  header.insert(header.end(), name.begin(), name.end());
  PutLE(header, ArchiveCRC16(original), 2);
  uint8_t sum = 0;
  for (uint8_t b : header) sum = uint8_t(sum + b);

  Bytes archive = {uint8_t(header.size()), sum};
  archive.insert(archive.end(), header.begin(), header.end());
  archive.insert(archive.end(), stream.begin(), stream.end());
  archive.push_back(0);
  return archive;
}

// The path of program on the PATH, or empty.
std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string candidate = all.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Runs argv (no shell) with its output thrown away; returns the exit status, -1 when it can't run.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LH5Coder, OutsideExtractorReadsOurStreams) {
  const std::string lha = FindOnPath("lha");
  if (lha.empty()) GTEST_SKIP() << "no lha on the PATH";

  std::string pattern = (std::filesystem::temp_directory_path() / "q7-lh5-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  // Removed however the test ends.
  struct RemoveFolder {
    std::filesystem::path path;
    ~RemoveFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } removeFolder{folder};

  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"one.bin", {0x41}},
      {"run.bin", Bytes(100000, 'a')},
      {"mixed.bin", Mixed(300000, 11)},
      {"noise.bin", Random(40000, 12)},
      {"window.bin", Mixed(8449, 13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path archive = folder / (std::string(c.name) + ".lzh");
    const std::filesystem::path into = folder / (std::string(c.name) + ".out");
    std::filesystem::create_directory(into);
    {
      Bytes bytes = Archive(c.name, c.input, Compress(c.input));
      std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     std::streamsize(bytes.size()));
    }
    EXPECT_EQ(RunProgram({lha, "t", archive.string()}), 0);  // checks the CRC
    ASSERT_EQ(RunProgram({lha, "xw=" + into.string(), archive.string()}), 0);
    EXPECT_EQ(ReadFile(into / c.name), c.input);
  }
}

}  // namespace
