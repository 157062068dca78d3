// Tests of the fast block coder: known streams, round trips, the stored form and the capacity bounds.
#include <gtest/gtest.h>

#include "testing/support/core/binary/coder_test_data.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/binary/block_coders.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Compresses with room to spare; the result is exactly the stream.
Bytes Compress(const Bytes& in) {
  Bytes out(in.size() + 32);
  int32_t n = compLZ3A(in.data(), out.data(), uint32_t(in.size()), 0, uint32_t(out.size()));
  EXPECT_GE(n, 0);
  out.resize(size_t(std::max(n, 0)));
  return out;
}

// Expands into a buffer of exactly capacity bytes (so that the sanitizer sees any overrun).
int32_t Expand(const Bytes& stream, uint32_t capacity, Bytes* out) {
  out->assign(capacity, 0xEE);
  int32_t n = decompLZ3A(stream.data(), out->data(), 0, uint32_t(stream.size()), capacity);
  if (n >= 0) out->resize(size_t(n));
  return n;
}

using coder_test::Mixed;
using coder_test::Random;

TEST(LZRW3ACoder, KnownStreams) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes stream;
  };
  Bytes abc = FromString("abcabcabcabcabcabcabcabcabcabcabcabc");  // 36 bytes
  const Case cases[] = {
      {"empty input: stored", {}, {1, 0, 0, 0}},
      {"short input: stored", FromString("12345"), {1, 0, 0, 0, '1', '2', '3', '4', '5'}},
      // One copy of 18 bytes from slot 1,920, where every slot starts.
      {"the start string", FromString("123456789012345678"), {0, 0, 0, 0, 0xFF, 0xFF, 0x7F, 0x80}},
      // Three literals, one copy of 18 from the slot that the first literal's position entered
      // (partition 1,512 of "abc", cycle 0), then 15 final-stretch literals over two groups.
      {"literals, a copy and a second group", abc,
       [&] {
         Bytes s = {0, 0, 0, 0, 0x08, 0x00, 'a', 'b', 'c', 0x5F, 0xE8};
         s.insert(s.end(), abc.begin() + 21, abc.begin() + 33);
         s.insert(s.end(), {0xF8, 0xFF, 'a', 'b', 'c'});
         return s;
       }()},
      // The copy at 3 inserts its two pending literals' positions oldest first (1 at cycle 1 of
      // partition 3,072, 2 at cycle 2 of partition 160), then its own; after the literal Q, "bca..."
      // copies from slot 3,073.
      {"pending literals inserted oldest first",
       FromString("abcabcabcabcabcabcabcQbcabcabcabcabcabca"),
       {0, 0, 0, 0, 0xE8, 0xFF, 'a', 'b', 'c', 0x5F, 0xE8, 'Q', 0xCF, 0x01}},
      // At the second "abcZ", slots 1,512 ("abcX") and 1,516 ("abcY") both match 3: the lower slot
      // wins. Then a copy of 18 and six final-stretch literals; the missing item's bit is 1.
      {"equally long matches: the lower slot", FromString("abcXabcYabcZabcXabcYabcZabcXabcYabcZ"),
       {0, 0, 0, 0, 0x50, 0x81, 'a', 'b', 'c', 'X', 0x50, 0xE8, 'Y', 0x50, 0xE8, 'Z', 0x5F, 0xE8, 'c',
        'Y', 'a', 'b', 'c', 'Z'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compress(c.input), c.stream);
    Bytes back;
    EXPECT_EQ(Expand(c.stream, uint32_t(c.input.size()), &back), int32_t(c.input.size()));
    EXPECT_EQ(back, c.input);
  }
}

// A 64-bit FNV-1a digest of a stream.
uint64_t Digest(const Bytes& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

// The short known streams above were derived by hand; this locks a long one, which stored data
// depends on: a change here changes the format.
TEST(LZRW3ACoder, LongStreamStaysTheSame) {
  Bytes stream = Compress(Mixed(300000, 1));
  EXPECT_EQ(stream.size(), 139743u);
  EXPECT_EQ(Digest(stream), 0x3E8B1E47863A1E75ull) << std::hex << Digest(stream);
}

TEST(LZRW3ACoder, RoundTrips) {
  struct Case {
    const char* name;
    Bytes input;
  };
  std::vector<Case> cases = {
      {"one repeated byte", Bytes(100000, 'x')},
      {"mixed, many groups", Mixed(300000, 1)},
      {"start string repeated", FromString(std::string(40, '1') + "123456789012345678123")},
  };
  // Every length around the ends of the 16-item passes and the final stretch.
  for (size_t n : {17, 18, 19, 20, 35, 36, 287, 288, 289, 290, 305, 306, 307, 600}) {
    cases.push_back({"mixed, short", Mixed(n, uint32_t(n))});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.input.size()) + " bytes");
    Bytes stream = Compress(c.input);
    ASSERT_LE(stream.size(), c.input.size() + 4);
    Bytes back;
    EXPECT_EQ(Expand(stream, uint32_t(c.input.size()), &back), int32_t(c.input.size()));
    EXPECT_EQ(back, c.input);
  }
  // Compressible data stays in the compressed form and shrinks.
  Bytes mixed = Mixed(300000, 1);
  Bytes stream = Compress(mixed);
  EXPECT_EQ(stream[0], 0);
  EXPECT_LT(stream.size(), mixed.size() / 2);
}

TEST(LZRW3ACoder, IncompressibleInputIsStored) {
  Bytes noise = Random(5000, 7);
  Bytes stream = Compress(noise);
  ASSERT_EQ(stream.size(), noise.size() + 4);
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 4), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(Bytes(stream.begin() + 4, stream.end()), noise);
  Bytes back;
  EXPECT_EQ(Expand(stream, uint32_t(noise.size()), &back), int32_t(noise.size()));
  EXPECT_EQ(back, noise);
}

// For every capacity, the encoder either writes exactly the stream it writes with room to spare or
// answers kCoderNoRoom, and it answers kCoderNoRoom exactly when that stream would not fit.
TEST(LZRW3ACoder, EncoderKeepsToTheCapacity) {
  for (const Bytes& input : {Mixed(700, 3), Random(300, 4), Bytes{}, FromString("123456789012345678")}) {
    const Bytes reference = Compress(input);
    SCOPED_TRACE(std::to_string(input.size()) + " bytes, stream of " + std::to_string(reference.size()));
    for (uint32_t capacity = 0; capacity <= input.size() + 40; ++capacity) {
      Bytes out(capacity);
      int32_t n = compLZ3A(input.data(), out.data(), uint32_t(input.size()), 0, capacity);
      if (capacity < reference.size()) {
        ASSERT_EQ(n, kCoderNoRoom) << "capacity " << capacity;
      } else {
        ASSERT_EQ(n, int32_t(reference.size())) << "capacity " << capacity;
        out.resize(size_t(n));
        ASSERT_EQ(out, reference) << "capacity " << capacity;
      }
    }
  }
}

TEST(LZRW3ACoder, DecoderRefusesWhatDoesNotFitOrIsCutOff) {
  Bytes input = Mixed(2000, 5);
  Bytes stream = Compress(input);
  ASSERT_EQ(stream[0], 0);
  Bytes out;
  EXPECT_EQ(Expand(stream, uint32_t(input.size()) - 1, &out), kCoderNoRoom);
  EXPECT_EQ(Expand(Bytes{1, 0, 0, 0, 'a', 'b'}, 1, &out), kCoderNoRoom);

  // Decoding stops exactly at the end of the bytes it is given, also inside a group.
  EXPECT_EQ(Expand(Bytes{0, 0, 0, 0, 0, 0, 'a', 'b'}, 10, &out), 2);
  EXPECT_EQ(out, FromString("ab"));
  EXPECT_EQ(Expand(Bytes{1, 0, 0, 0}, 0, &out), 0);
  EXPECT_EQ(Expand(Bytes{0, 0, 0, 0}, 0, &out), 0);

  struct Case {
    const char* name;
    Bytes stream;
  };
  const Case malformed[] = {
      {"shorter than the header", {0, 0, 0}},
      {"control word cut off", {0, 0, 0, 0, 0}},
      {"copy item cut off", {0, 0, 0, 0, 0x01, 0x00, 0x7F}},
      {"copy item cut off after literals", {0, 0, 0, 0, 0x04, 0x00, 'a', 'b', 0x7F}},
  };
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Expand(c.stream, 100, &out), kCoderMalformed);
  }

  // A stream cut anywhere either decodes a prefix of the data or is refused; it never overruns.
  for (size_t cut = 4; cut < stream.size(); cut += 7) {
    Bytes part(stream.begin(), stream.begin() + cut);
    int32_t n = Expand(part, uint32_t(input.size()), &out);
    ASSERT_TRUE(n == kCoderMalformed || n >= 0);
    if (n >= 0) {
      ASSERT_EQ(out, Bytes(input.begin(), input.begin() + n));
    }
  }
}

}  // namespace
