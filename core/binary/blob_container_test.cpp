// Tests of the compressed BLOB container: round trips at the slice boundaries in both methods, the
// field layout, the recognisers and forged containers.
#include <gtest/gtest.h>

#include "testing/support/core/binary/coder_test_data.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/binary/blob_container.h"
#include "core/text/legacy_handles.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coder_test::Mixed;
using coder_test::Random;

// A handle owned by the test.
struct Handle {
  char** h = nullptr;
  // The copy is skipped for empty input, so an empty vector's data pointer is never used.
  explicit Handle(const Bytes& bytes) {
    h = nouvhandle(int64_t(bytes.size()));
    if (!bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
  }
  ~Handle() { effhandle(h); }
  // The copy is taken at the handle's current size, so after expansion or a refusal it shows
  // exactly what the handle holds.
  Bytes bytes() const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*h);
    return Bytes(p, p + gethsize(h));
  }
};

uint32_t Big32(const Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

void PutBig32(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

// The record offsets of a container, walked by the stored sizes.
std::vector<size_t> Records(const Bytes& c) {
  std::vector<size_t> at;
  // Walks from the header by 16 plus each stored size, and stops when fewer than 16 bytes remain.
  // A 283-byte stored container yields one record at 12, and the next position, 283, ends the
  // walk.
  for (size_t pos = 12; pos + 16 <= c.size(); pos += 16 + Big32(c, pos)) at.push_back(pos);
  return at;
}

// Slices that code well and slices that don't, alternating, so that stored blocks follow coded ones
// and the other way round.
Bytes Alternating(size_t size, uint32_t seed) {
  // Odd-numbered slices become noise. For 70,000 bytes, slices 0 and 2 keep the mixed data and
  // slice 1, bytes 32,000 to 63,999, is random: coded, stored, coded.
  Bytes out = Mixed(size, seed);
  Bytes noise = Random(size, seed + 1);
  for (size_t i = 0; i < size; ++i)
    if ((i / 32000) % 2 == 1) out[i] = noise[i];
  return out;
}

Bytes Compressed(int32_t method, const Bytes& data) {
  Handle h(data);
  // The result must be a positive size that matches the handle's size.
  int32_t n = CompacteHandle(method, h.h);
  EXPECT_GT(n, 0);
  EXPECT_EQ(gethsize(h.h), n);
  return h.bytes();
}

TEST(BlobContainer, RoundTripsAtTheSliceBoundaries) {
  struct Case {
    size_t size;
    size_t records;
  } cases[] = {{255, 1}, {31999, 1}, {32000, 1}, {32001, 2}, {64000, 2}, {64001, 3}, {200000, 7}};
  for (int32_t method : {kBlobCompressedLZSS, kBlobCompressedLZ3a}) {
    for (const Case& c : cases) {
      // Each size is tried with data that codes well, data that does not, and the two alternating,
      // so both block kinds meet at the boundaries.
      for (const Bytes& data : {Mixed(c.size, 7), Random(c.size, 8), Alternating(c.size, 9)}) {
        SCOPED_TRACE(testing::Message() << "method " << method << " size " << c.size);
        Bytes container = Compressed(method, data);
        ASSERT_GE(container.size(), 28u);
        EXPECT_EQ(std::memcmp(container.data(), "JiVa", 4), 0);
        EXPECT_EQ(std::memcmp(container.data() + 4, method == 2 ? "LZ3a" : "LZSS", 4), 0);
        EXPECT_EQ(Big32(container, 8), c.size);
        EXPECT_EQ(Records(container).size(), c.records);
        int32_t m, current, expanded;
        Handle h(container);
        GetJivaroInfo(h.h, &m, &current, &expanded);
        EXPECT_EQ(m, method);
        EXPECT_EQ(current, int32_t(container.size()));
        EXPECT_EQ(expanded, int32_t(c.size));
        EXPECT_TRUE(isBlobCompressed(h.h));
        EXPECT_EQ(DeCompacteHandle(h.h), int32_t(c.size));
        EXPECT_EQ(h.bytes(), data);
      }
    }
  }
}

TEST(BlobContainer, SmallAndContainerInputsStayAsTheyAre) {
  // Sizes below 255 are refused with the handle left as it was, and are not taken for a container.
  for (size_t size : {0u, 1u, 254u}) {
    Bytes data = Mixed(size, 3);
    Handle h(data);
    EXPECT_EQ(CompacteHandle(1, h.h), kBlobContainerTooSmall);
    EXPECT_EQ(h.bytes(), data);
    EXPECT_FALSE(isBlobCompressed(h.h));
  }
  // A container fed in again is refused whatever method is asked for.
  Bytes container = Compressed(1, Mixed(1000, 4));
  Handle again(container);
  EXPECT_EQ(CompacteHandle(2, again.h), kBlobContainerAlready);
  EXPECT_EQ(again.bytes(), container);
  EXPECT_EQ(CompacteHandle(1, nullptr), 0);
  EXPECT_EQ(DeCompacteHandle(nullptr), 0);
}

TEST(BlobContainer, IncompressibleBlocksAreStoredWithTheirSliceChecksum) {
  Bytes data = Random(255, 11);
  Bytes container = Compressed(1, data);
  // Random bytes do not save 16 bytes when coded, so the single block is stored: 12 + 16 + 255 =
  // 283 bytes.
  ASSERT_EQ(container.size(), 12u + 16u + 255u);
  EXPECT_EQ(Big32(container, 12), 255u);  // stored size
  // Offset 24 is the fourth field of the record at 12: the block flag.
  EXPECT_EQ(Big32(container, 24), 0u);    // flag: stored
  EXPECT_EQ(Bytes(container.begin() + 28, container.end()), data);
  // The checksum of the slice: rotate-left-1 of (value xor big-endian word), then of each byte.
  uint32_t sum = 0;
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    sum ^= Big32(data, i);
    sum = (sum << 1) | (sum >> 31);
  }
  // The tail starts at the last whole word: for 255 bytes, at 252, which leaves three single
  // bytes.
  for (size_t i = data.size() / 4 * 4; i < data.size(); ++i) {
    sum ^= data[i];
    sum = (sum << 1) | (sum >> 31);
  }
  // Offset 16 is the record's second field, the slice checksum.
  EXPECT_EQ(Big32(container, 16), sum);
}

TEST(BlobContainer, AnotherMethodCodeExpandsWithTheDictionaryCoder) {
  Bytes container = Compressed(1, Mixed(5000, 5));
  // With an unknown code the recognisers say "not compressed", yet expansion still goes through
  // the dictionary coder.
  std::memcpy(container.data() + 4, "ABCD", 4);
  Handle h(container);
  int32_t m, current, expanded;
  GetJivaroInfo(h.h, &m, &current, &expanded);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(expanded, 5000);
  EXPECT_FALSE(isBlobCompressed(h.h));
  EXPECT_EQ(DeCompacteHandle(h.h), 5000);
  EXPECT_EQ(h.bytes(), Mixed(5000, 5));
}

TEST(BlobContainer, ForgedContainersAreRefusedAndLeftAsTheyWere) {
  const Bytes data = Alternating(70000, 21);
  const Bytes good = Compressed(1, data);
  std::vector<size_t> records = Records(good);
  // 70,000 bytes give three slices, so three records.
  ASSERT_EQ(records.size(), 3u);
  ASSERT_NE(Big32(good, records[0] + 12), 0u) << "first block coded";
  ASSERT_EQ(Big32(good, records[1] + 12), 0u) << "second block stored";
  ASSERT_NE(Big32(good, records[2] + 12), 0u) << "third block coded";

  // Each case changes one field of the good container. The expected result shows which check
  // catches it. For example, an expanded size of 69,999 still needs three records, but the last
  // slice becomes 5,999 bytes, and its coded block no longer decodes to that length, which gives
  // kBlobContainerBadBlock.
  struct Case {
    const char* what;
    void (*forge)(Bytes&, const std::vector<size_t>&);
    int32_t expected;
  } cases[] = {
      {"wrong magic", [](Bytes& c, const std::vector<size_t>&) { c[0] = 'j'; }, kBlobContainerNotContainer},
      {"shorter than a record", [](Bytes& c, const std::vector<size_t>&) { c.resize(27); },
       kBlobContainerNotContainer},
      {"stored size past the end",
       [](Bytes& c, const std::vector<size_t>& r) { PutBig32(c, r[2], uint32_t(c.size())); },
       kBlobContainerBadChecksum},
      {"stored size of 4 GB", [](Bytes& c, const std::vector<size_t>& r) { PutBig32(c, r[0], 0xFFFFFFFF); },
       kBlobContainerBadChecksum},
      {"truncated", [](Bytes& c, const std::vector<size_t>&) { c.pop_back(); },
       kBlobContainerBadChecksum},
      {"records missing", [](Bytes& c, const std::vector<size_t>& r) { c.resize(r[1]); },
       kBlobContainerBadChecksum},
      {"expanded size of 4 GB", [](Bytes& c, const std::vector<size_t>&) { PutBig32(c, 8, 0xFFFFFFFF); },
       kBlobContainerBadChecksum},
      {"coded payload byte flipped",
       [](Bytes& c, const std::vector<size_t>& r) { c[r[0] + 16 + 5] ^= 0x10; }, kBlobContainerBadChecksum},
      {"stored payload byte flipped",
       [](Bytes& c, const std::vector<size_t>& r) { c[r[1] + 16 + 5] ^= 0x10; }, kBlobContainerBadChecksum},
      {"stored block of another length",
       [](Bytes& c, const std::vector<size_t>& r) { PutBig32(c, r[1], Big32(c, r[1]) - 1); },
       kBlobContainerBadChecksum},
      {"slice checksum of a coded block",
       [](Bytes& c, const std::vector<size_t>& r) { c[r[0] + 4] ^= 1; }, kBlobContainerBadBlock},
      {"expanded size one byte short",
       [](Bytes& c, const std::vector<size_t>&) { PutBig32(c, 8, 69999); }, kBlobContainerBadBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes forged = good;
    c.forge(forged, records);
    Handle h(forged);
    EXPECT_EQ(DeCompacteHandle(h.h), c.expected);
    // After any refusal the handle must hold the forged bytes unchanged, never a partly expanded
    // result.
    EXPECT_EQ(h.bytes(), forged);
  }
}

TEST(BlobContainer, ExpandedSizesAboveTheLimitAreRefusedBeforeAllocation) {
  Bytes container = Compressed(2, Mixed(100000, 6));
  int64_t saved = GetBlobSizeLimit();
  // The limit is one byte below the expanded size. It is refused because the check is "greater
  // than"; the same container with the limit equal to its size expands.
  SetBlobSizeLimit(99999);
  Handle h(container);
  EXPECT_EQ(DeCompacteHandle(h.h), kBlobContainerMemory);
  EXPECT_EQ(h.bytes(), container);
  SetBlobSizeLimit(100000);
  EXPECT_EQ(DeCompacteHandle(h.h), 100000);
  // The limit is process-wide, so it is restored for the other tests.
  SetBlobSizeLimit(saved);
}

TEST(BlobContainer, GzipRecognisers) {
  // Three bytes are enough for both recognisers.
  Handle three(Bytes{0x1F, 0x8B, 0x08});
  EXPECT_TRUE(IsGZIPHeader(three.h));
  EXPECT_TRUE(isBlobCompressed(three.h));
  Handle two(Bytes{0x1F, 0x8B});
  EXPECT_FALSE(IsGZIPHeader(two.h));
  EXPECT_FALSE(IsGZIPHeader(nullptr));
  Bytes member(30, 0);
  member[0] = 0x1F, member[1] = 0x8B, member[2] = 8, member[8] = 4;
  // The trailer's size is in the last four bytes, 26 to 29: 10 27 00 00 little-endian gives
  // 10,000.
  member[26] = 0x10, member[27] = 0x27;  // 10,000, little-endian
  int32_t method;
  int64_t expanded;
  GetGzipInfo(member.data(), int64_t(member.size()), &method, &expanded);
  EXPECT_EQ(method, kBlobGzipFastest);
  EXPECT_EQ(expanded, 10000);
  member[8] = 0;
  GetGzipInfo(member.data(), int64_t(member.size()), &method, &expanded);
  EXPECT_EQ(method, 0);
  // At 17 bytes there is no room for the 10-byte header and 8-byte trailer, so the expanded size
  // is reported as the input's own size.
  GetGzipInfo(member.data(), 17, &method, &expanded);  // no room for header and trailer
  EXPECT_EQ(expanded, 17);
}

}  // namespace
