/*
 * Exercises the layered archive streams. A VArchiveCutter sits at the bottom, and Stack::Build
 * pushes interlacing, redundancy and compression streams on top of it in that order. Write pushes
 * data through the top of a stack built from the chosen settings, closes it, drops the layers and
 * commits the cutter only if everything succeeded. Read rebuilds the same stack from the settings
 * the file header records, and checks that nothing follows the data. The other tests inspect bytes
 * on disk at fixed offsets and damage or hand-build files to check that damage is rebuilt or
 * reported.
 */
#include "tools/backup/archive_layers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vpassword_hash.h"

using namespace kelp;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Half random, half repeating text: both compressed and plain-stored blocks appear.
Bytes MakeData(size_t size, uint32_t seed = 7) {
  std::mt19937 random(seed);
  Bytes data(size);
  // Bytes switch kind every 40,000 positions: i = 40005 gives (40005 / 40000) % 2 = 1, so it takes
  // "abcdefgh"[40005 % 8] = 'f'; positions 0 to 39999 are random and fixed by the seed.
  for (size_t i = 0; i < size; ++i) data[i] = (i / 40000) % 2 == 0 ? uint8_t(random()) : uint8_t("abcdefgh"[i % 8]);
  return data;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

uint32_t At32(const Bytes& b, size_t pos) {
  // Reads a little-endian 32-bit word; b must hold pos + 3, since operator[] does no bounds check.
  return uint32_t(b[pos]) | uint32_t(b[pos + 1]) << 8 | uint32_t(b[pos + 2]) << 16 | uint32_t(b[pos + 3]) << 24;
}

// Owns the cutter and the layers above it; each new layer is built on whatever Top() returned, so
// every layer points at the one beneath it.
struct Stack {
  std::unique_ptr<VArchiveCutter> cutter;
  std::vector<std::unique_ptr<VStream>> layers;  // bottom first
  VStream* Top() { return layers.empty() ? cutter.get() : layers.back().get(); }
  // A zero argument skips that layer. Read passes the header's values here, so the order must stay
  // the same for Write and Read or the stacks would not mirror each other.
  void Build(int mode, uint32_t n, uint32_t f) {
    if (f) layers.push_back(std::make_unique<VInterlacingStream>(Top(), f));
    if (n) layers.push_back(std::make_unique<VRedundancyStream>(Top(), n));
    if (mode)
      layers.push_back(std::make_unique<VCompressStream>(Top(), false, VCompressStream::eCompressionMode(mode), true));
  }
  // Popping from the back destroys each layer before the one it sits on, and all of them before
  // the cutter member.
  ~Stack() {
    while (!layers.empty()) layers.pop_back();
  }
};

class ArchiveLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern then names the folder it created.
    char pattern[] = "/tmp/q7-layers-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fFolder = pattern;
  }
  void TearDown() override { fs::remove_all(fFolder); }

  VFilePath Folder() const { return VFilePath(VString(fFolder + "/")); }
  // Committed segments after the first one add ".1", ".2" and so on to this name.
  std::string Path() const { return fFolder + "/test.Q7BK"; }

  // The same settings go into the cutter, which records them in the header, and into Build. A
  // chunk of 7001 divides neither 2048 nor 32768, so the puts straddle block edges.
  VError Write(const Bytes& data, int mode, uint32_t n, uint32_t f, uint64_t segment = 0, size_t chunk = 7001) {
    Stack stack;
    stack.cutter = std::make_unique<VArchiveCutter>(Folder(), VString("test.Q7BK"));
    stack.cutter->SetCompressionMode(mode);
    stack.cutter->SetRedundancy(n);
    stack.cutter->SetInterlacing(f);
    stack.cutter->SetSegmentSize(segment);
    stack.Build(mode, n, f);
    VError err = stack.Top()->OpenWriting();
    for (size_t pos = 0; err == VE_OK && pos < data.size(); pos += chunk)
      err = stack.Top()->PutData(data.data() + pos, std::min(chunk, data.size() - pos));
    // Closing runs even after a failed put; the first error wins.
    VError closeErr = stack.Top()->CloseWriting();
    if (err == VE_OK) err = closeErr;
    // The layers are released before Commit, which is reached only when every put and the close
    // succeeded.
    stack.layers.clear();
    if (err == VE_OK) err = stack.cutter->Commit();
    return err;
  }

  VError Read(Bytes& out, size_t expected) {
    Stack stack;
    stack.cutter = std::make_unique<VArchiveCutter>(Folder(), VString("test.Q7BK"));
    // The header has to be read first: it supplies the mode, N and F that decide which layers to
    // stack.
    VError err = stack.cutter->ReadFileHeader();
    if (err != VE_OK) return err;
    stack.Build(stack.cutter->GetCompressionMode(), stack.cutter->GetRedundancy(), stack.cutter->GetInterlacing());
    err = stack.Top()->OpenReading();
    if (err != VE_OK) return err;
    out.assign(expected, 0);
    VSize got = 0;
    // A zero size skips GetData, leaving got at 0 and out empty.
    if (expected > 0) err = stack.Top()->GetData(out.data(), expected, &got);
    // Trimming to got lets a cut archive show how many bytes it still gave.
    out.resize(got);
    // Nothing may follow the data.
    uint8_t extra = 0;
    // A successful one-byte read past the expected size means the stream held more than was
    // written.
    if (err == VE_OK && stack.Top()->GetData(&extra, 1, &got) == VE_OK) return VE_INVALID_PARAMETER;
    return err;
  }

  std::string fFolder;
};

TEST_F(ArchiveLayers, EveryCombinationOfLayersRoundTrips) {
  // The sizes sit on both sides of the 2024-byte data area of a secured block and the 32768-byte
  // compression block. With 3 modes, 2 redundancies and 3 interlacings this is 144 round trips.
  const size_t sizes[] = {0, 1, 2023, 2024, 32767, 32768, 32769, 5 * 1000 * 1000};
  for (int mode : {0, 1, 2}) {
    for (uint32_t n : {0u, 3u}) {
      for (uint32_t f : {0u, 1u, 3u}) {
        for (size_t size : sizes) {
          SCOPED_TRACE(testing::Message() << "mode " << mode << " N " << n << " F " << f << " size " << size);
          Bytes data = MakeData(size, uint32_t(size));
          ASSERT_EQ(Write(data, mode, n, f), VE_OK);
          Bytes back;
          ASSERT_EQ(Read(back, size), VE_OK);
          ASSERT_TRUE(back == data);
        }
      }
    }
  }
}

TEST_F(ArchiveLayers, EmptyStreamThroughTheFullStackIsOnlyTheHeader) {
  // Compression mode 2, N 8 and F 16 on no data must add nothing after the 20-byte header.
  ASSERT_EQ(Write({}, 2, 8, 16), VE_OK);
  Bytes file = ReadFile(Path());
  ASSERT_EQ(file.size(), 20u);
  // The header is five words: the tag, then mode, N and F in the order Write set them, then a word
  // holding 1.
  EXPECT_EQ(At32(file, 0), kTagBK07);
  EXPECT_EQ(At32(file, 4), 2u);
  EXPECT_EQ(At32(file, 8), 8u);
  EXPECT_EQ(At32(file, 12), 16u);
  EXPECT_EQ(At32(file, 16), 1u);
  // The tag's bytes on disk match this four-character literal.
  EXPECT_EQ(std::memcmp(file.data(), "70KB", 4), 0);
}

TEST_F(ArchiveLayers, CompressionBlocksOfAnExactMultipleEndWithAFullBlock) {
  // Exactly two compression blocks' worth of bytes, with no partial block left over.
  Bytes data(2 * 32768, 'x');
  ASSERT_EQ(Write(data, 1, 0, 0), VE_OK);
  Bytes file = ReadFile(Path());
  // Each block has a 48-byte head (tag, method, stored size at +8, plain size at +12) followed by
  // its stored bytes. The walk starts after the header and must land exactly on the file's end.
  size_t pos = 20, blocks = 0;
  while (pos < file.size()) {
    ASSERT_EQ(At32(file, pos), kTagComp);
    EXPECT_EQ(At32(file, pos + 4), 1u);  // method 1, digests
    EXPECT_EQ(At32(file, pos + 12), 32768u);
    pos += 48 + At32(file, pos + 8);
    ++blocks;
  }
  EXPECT_EQ(pos, file.size());
  EXPECT_EQ(blocks, 2u);
}

TEST_F(ArchiveLayers, RandomBlocksAreStoredPlainUnderTheDigestMd5sumAgreesWith) {
  // MakeData with the default seed; at this size every byte is random.
  Bytes data = MakeData(32768);  // the first 40,000 bytes are random
  ASSERT_EQ(Write(data, 2, 0, 0), VE_OK);
  Bytes file = ReadFile(Path());
  // 20 header bytes, one 48-byte head, and the block stored at full size because it did not
  // shrink.
  ASSERT_EQ(file.size(), 20u + 48 + 32768);
  EXPECT_EQ(At32(file, 28), 32768u);  // stored size = plain size
  std::string blockPath = fFolder + "/block";
  // The stored bytes start at 20 + 48 = 68.
  std::ofstream(blockPath, std::ios::binary).write(reinterpret_cast<const char*>(file.data() + 68), 32768);
  // The system md5sum must be on the path; its first 32 characters are the hex digest.
  FILE* pipe = popen(("md5sum " + blockPath).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char hex[33] = {};
  ASSERT_EQ(fread(hex, 1, 32, pipe), 32u);
  pclose(pipe);
  std::string stored;
  // The 16 digest bytes sit at 20 + 16 = 36, inside the block head.
  for (int i = 0; i < 16; ++i) {
    char two[3];
    snprintf(two, sizeof two, "%02x", file[36 + i]);
    stored += two;
  }
  EXPECT_EQ(stored, hex);
}

TEST_F(ArchiveLayers, TheLastGroupIsCompletedWithEmptyBlocksAndParity) {
  // 10120 bytes are five full 2024-byte data areas. With N = 4, that fills one group and leaves
  // one block for a second group.
  Bytes data = MakeData(2024 * 5);
  ASSERT_EQ(Write(data, 0, 4, 0), VE_OK);
  Bytes file = ReadFile(Path());
  // A group is a 4-byte tag plus N data blocks and one parity block, each 2048 bytes.
  const size_t group = 4 + 5 * 2048;
  ASSERT_EQ(file.size(), 20 + 2 * group);
  EXPECT_EQ(At32(file, 20 + group), kTagRDCY);
  EXPECT_EQ(At32(file, 20 + group + 4), kTagSCB2);
  EXPECT_EQ(At32(file, 20 + group + 8), 2024u);          // the last data block
  EXPECT_EQ(At32(file, 20 + group + 4 + 2048 + 4), 0u);  // then empty ones
  EXPECT_EQ(At32(file, 20 + group + 4 + 4 * 2048 + 4), 2024u);  // the parity's XOR of the counts
}

TEST_F(ArchiveLayers, SlicesLandInTheirSlotsAndAShortFrameCountsItsSlices) {
  struct Case {
    uint32_t f;
    std::vector<uint32_t> slots;
  } cases[] = {{1, {0, 1, 2, 3}}, {3, {0, 3, 6, 9, 2, 5, 8, 1, 4, 7}}};
  for (const Case& c : cases) {
    // m = 3F + 1 slices of 2048 bytes each, and slice k is filled with the byte k + 1.
    uint32_t m = 3 * c.f + 1;
    Bytes data(size_t(m) * 2048);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 2048 + 1);
    ASSERT_EQ(Write(data, 0, 0, c.f), VE_OK);
    Bytes file = ReadFile(Path());
    ASSERT_EQ(file.size(), 20 + 12 + m * 2048);
    // A 12-byte frame head (tag, 1, byte count) comes before the slots, so slot s starts at 32 + s
    // * 2048.
    EXPECT_EQ(At32(file, 20), kTagINTR);
    EXPECT_EQ(At32(file, 24), 1u);
    EXPECT_EQ(At32(file, 28), m * 2048);
    // Slice k lands in slot F * k mod m: for F = 3 and m = 10, slice 4 goes to 12 mod 10 = 2.
    for (uint32_t k = 0; k < m; ++k) EXPECT_EQ(file[32 + c.slots[k] * 2048], k + 1) << "F " << c.f << " slice " << k;
  }
  // Two whole slices of a frame of four: the frame goes out whole, counting only them.
  Bytes two(2 * 2048, 'z');
  ASSERT_EQ(Write(two, 0, 0, 1), VE_OK);
  Bytes file = ReadFile(Path());
  // The frame is written at its full four slots, while its head counts only the 4096 bytes of real
  // slices.
  ASSERT_EQ(file.size(), 20u + 12 + 4 * 2048);
  EXPECT_EQ(At32(file, 28), 4096u);
}

TEST_F(ArchiveLayers, SegmentsHoldTheSegmentSizeAndAreNamedInOrder) {
  const uint64_t segment = 1048576;
  Bytes data = MakeData(3 * segment + 1000);
  ASSERT_EQ(Write(data, 0, 0, 0, segment), VE_OK);
  // Every file but the last is exactly one segment. Continuations carry no header, so the last one
  // holds 20 + 3 * 1048576 + 1000 - 3 * 1048576 = 1020 bytes.
  EXPECT_EQ(fs::file_size(Path()), segment);
  EXPECT_EQ(fs::file_size(Path() + ".1"), segment);
  EXPECT_EQ(fs::file_size(Path() + ".2"), segment);
  EXPECT_EQ(fs::file_size(Path() + ".3"), 1000u + 20);
  EXPECT_FALSE(fs::exists(Path() + ".4"));
  // After Commit, no file keeps a .tmp extension.
  for (const auto& entry : fs::directory_iterator(fFolder)) EXPECT_NE(entry.path().extension(), ".tmp");
  Bytes first = ReadFile(Path());
  // The first file carries the header and then data from offset 20.
  EXPECT_TRUE(std::equal(first.begin() + 20, first.end(), data.begin()));
  Bytes back;
  ASSERT_EQ(Read(back, data.size()), VE_OK);
  EXPECT_TRUE(back == data);

  // A missing continuation cuts the archive short.
  fs::remove(Path() + ".2");
  Bytes cut;
  EXPECT_NE(Read(cut, data.size()), VE_OK);
  // Reading stops where ".2" is missing: two segments minus the 20 header bytes.
  EXPECT_EQ(cut.size(), 2 * segment - 20);
}

// Overwrites size bytes of the archive at offset with dd, as a damaged disk would.
void Damage(const std::string& path, size_t offset, size_t size) {
  // seek and count are in bytes because bs=1; conv=notrunc keeps the file's length.
  std::string command = "dd if=/dev/urandom of='" + path + "' bs=1 seek=" + std::to_string(offset) +
                        " count=" + std::to_string(size) + " conv=notrunc status=none";
  ASSERT_EQ(system(command.c_str()), 0);
}

TEST_F(ArchiveLayers, OneDamagedBlockPerGroupIsRebuiltTwoAreDamage) {
  const uint32_t n = 4;
  // 4 + 5 * 2048 = 10244 bytes a group. 60000 bytes make 30 data blocks of 2024 bytes, so there
  // are 8 groups, the last one partial.
  const size_t group = 4 + (n + 1) * 2048;
  Bytes data = MakeData(60000);
  for (uint32_t f : {0u, 1u}) {
    SCOPED_TRACE(f);
    ASSERT_EQ(Write(data, 0, n, f), VE_OK);
    if (f == 0) {
      // The +8 skips the block's tag and count word, leaving only data damaged.
      Damage(Path(), 20 + 4 + 1 * 2048 + 8, 2024);              // group 0, block 1: its data area
      Damage(Path(), 20 + group + 4 + 3 * 2048, 2024);          // group 1, block 3: tag and data
      // Only the parity of group 2 is touched, so its data blocks stay readable as they are.
      Damage(Path(), 20 + 2 * group + 4 + 4 * 2048 + 100, 50);  // group 2: the parity only
    } else {
      // Past the 12-byte frame head, slot 2 runs from 4096 to 6143, so 100 to 1099 bytes into it
      // stays within one slot.
      Damage(Path(), 20 + 12 + 2 * 2048 + 100, 1000);  // inside one slot of the first frame: one block
    }
    Bytes back;
    ASSERT_EQ(Read(back, data.size()), VE_OK);
    EXPECT_TRUE(back == data);
  }
  ASSERT_EQ(Write(data, 0, n, 0), VE_OK);
  // Two damaged blocks in one group are more than one parity block can rebuild.
  Damage(Path(), 20 + group + 4 + 0 * 2048 + 8, 2024);
  Damage(Path(), 20 + group + 4 + 2 * 2048 + 8, 2024);
  Bytes back;
  // Collects the errors raised while it is installed, as GetContext shows further on.
  StErrorContextInstaller errors(false);
  EXPECT_EQ(Read(back, data.size()), kArchiveErrDamaged);
}

TEST_F(ArchiveLayers, AFlippedByteUnderCompressionIsDamageInEitherKindOfBlock) {
  // The first 32768-byte block is all random; the second starts with 7232 random bytes and then
  // the repeating text.
  Bytes data = MakeData(80000);  // a random (plain) block, then compressible ones
  ASSERT_EQ(Write(data, 1, 0, 0), VE_OK);
  Bytes file = ReadFile(Path());
  ASSERT_EQ(At32(file, 28), 32768u);
  size_t second = 20 + 48 + 32768;
  // The second block's stored size must be below its plain size, so it was really compressed.
  ASSERT_LT(At32(file, second + 8), At32(file, second + 12));
  // One offset is 1000 bytes into the plain block's data, the other 10 bytes into the compressed
  // block's stored bytes.
  for (size_t offset : {size_t(20 + 48 + 1000), second + 48 + 10}) {
    SCOPED_TRACE(offset);
    // Each flip starts from an intact copy, so only one block is damaged per read.
    Bytes flipped = file;
    flipped[offset] ^= 0x20;
    std::ofstream(Path(), std::ios::binary).write(reinterpret_cast<const char*>(flipped.data()), flipped.size());
    Bytes back;
    StErrorContextInstaller errors(false);
    EXPECT_EQ(Read(back, data.size()), kArchiveErrDamaged);
  }
}

TEST_F(ArchiveLayers, BadHeadersAndCutArchivesAreErrorsNotCrashes) {
  Bytes data = MakeData(100000);
  ASSERT_EQ(Write(data, 1, 4, 1), VE_OK);
  Bytes good = ReadFile(Path());
  auto put = [&](const Bytes& bytes) {
    std::ofstream(Path(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  StErrorContextInstaller errors(false);
  Bytes back;
  put({});
  // An empty file has no header to read.
  EXPECT_EQ(Read(back, 10), kArchiveErrDamaged);
  Bytes notBk = good;
  notBk[0] = 'X';
  put(notBk);
  EXPECT_EQ(Read(back, 10), kArchiveErrDamaged);
  Bytes hugeN = good;
  // Byte 10 is the third byte of the N word, so N becomes at least 0x7F << 16.
  hugeN[10] = 0x7F;  // N far above the limit
  put(hugeN);
  EXPECT_EQ(Read(back, 10), kArchiveErrDamaged);
  // The cuts fall just past the header, inside the first frame, halfway, and one byte short of the
  // end.
  for (size_t cut : {size_t(21), size_t(20 + 12 + 100), good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(cut);
    put(Bytes(good.begin(), good.begin() + long(cut)));
    EXPECT_NE(Read(back, data.size()), VE_OK);
    // A cut archive may still give its leading bytes, but never all of them.
    EXPECT_LT(back.size(), data.size());
  }
  EXPECT_TRUE(errors.GetContext().Contains(kArchiveErrDamaged));
}

TEST_F(ArchiveLayers, OlderSecuredBlocksAreRead) {
  // One group of N = 2 in the older form: 16-bit sequence and used count under the digest.
  Bytes file(20, 0);
  // Mode 0, N 2, F 0, and the last word 1.
  const uint32_t header[] = {kTagBK07, 0, 2, 0, 1};
  std::memcpy(file.data(), header, sizeof header);
  auto put32 = [&](uint32_t v) { file.insert(file.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
  put32(kTagRDCY);
  Bytes parity(2024, 0);
  uint16_t usedXor = 0;
  // Two data blocks holding 5 and 3 bytes; the parity block's count is their XOR, 5 ^ 3 = 6.
  const uint16_t used[] = {5, 3};
  for (uint16_t b = 0; b < 3; ++b) {
    Bytes area(2024, 0);
    uint16_t count = b < 2 ? used[b] : usedXor;
    if (b < 2) {
      for (uint16_t i = 0; i < count; ++i) area[i] = uint8_t('a' + b);
      for (size_t i = 0; i < 2024; ++i) parity[i] ^= area[i];
      usedXor ^= count;
    } else {
      area = parity;
    }
    put32(kTagSCBK);
    // The older form packs the sequence b + 1 and the used count as two 16-bit values where the
    // newer form keeps one count word.
    file.insert(file.end(), {uint8_t(b + 1), 0, uint8_t(count), uint8_t(count >> 8)});
    file.insert(file.end(), area.begin(), area.end());
    uint8_t digest[16];
    // The digest covers only the first count bytes together with the sequence and the tag, so each
    // block is 4 + 4 + 2024 + 16 = 2048 bytes.
    VSecuredBlock::ComputeChecksum(area.data(), count, uint16_t(b + 1), kTagSCBK, digest);
    file.insert(file.end(), digest, digest + 16);
  }
  // Damage the first block: the parity in the older form rebuilds it.
  file[20 + 4 + 8 + 1] ^= 1;
  std::ofstream(Path(), std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  Bytes back;
  ASSERT_EQ(Read(back, 8), VE_OK);
  EXPECT_EQ(std::string(back.begin(), back.end()), "aaaaabbb");
}

TEST_F(ArchiveLayers, AnUnfinishedWriteLeavesNoFileUnderTheArchiveName) {
  {
    VArchiveCutter cutter(Folder(), VString("test.Q7BK"));
    // 10000 bytes plus the 20-byte header make three 4096-byte pieces, the third one partial.
    cutter.SetSegmentSize(4096);
    ASSERT_EQ(cutter.OpenWriting(), VE_OK);
    Bytes data = MakeData(10000);
    ASSERT_EQ(cutter.PutData(data.data(), data.size()), VE_OK);
    ASSERT_EQ(cutter.CloseWriting(), VE_OK);
    EXPECT_TRUE(fs::exists(Path() + ".tmp"));
    EXPECT_TRUE(fs::exists(Path() + ".2.tmp"));
    EXPECT_FALSE(fs::exists(Path()));
    // Destroyed without Commit.
  }
  // Destroying the cutter without Commit removes every .tmp piece it wrote.
  EXPECT_TRUE(fs::is_empty(fFolder));
}

}  // namespace
