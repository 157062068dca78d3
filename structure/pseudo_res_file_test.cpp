// Resource files of the program's own layout: files built here byte by byte in either order are
// opened and read (data, names, attributes, crypted entries, byte swaps); resources written, named and
// removed are read back after a reopening and compared with the file's bytes; places kept and moved;
// damaged files refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "platform/basalt/vfile.h"
#include "structure/pseudo_res_file.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

constexpr uint32_t kText = 0x54455854;  // 'TEXT'
constexpr uint32_t kWord = 0x57525453;  // 'WRTS': a type whose data are 16-bit numbers
constexpr uint32_t kForm = 0x424F4459;  // 'BODY'

// One resource as Build lays it out: attributes become the map entry's state word and time its
// stored stamp, which the reader reports back (1000 unless a test gives another).
struct Res {
  uint32_t type;
  int16_t id;
  std::string data;
  uint16_t attributes = 0;
  int32_t time = 1000;
};

// Numbers in the file's order.
struct Writer {
  bool native;
  std::string bytes;
  // Writes the low width bytes of v at offset at; with native the lowest byte comes first,
  // otherwise the highest. The string grows with zero bytes when at lies past its end, so fields
  // can be placed in any order.
  void At(size_t at, uint32_t v, int width) {
    if (bytes.size() < at + size_t(width)) bytes.resize(at + size_t(width), '\0');
    for (int b = 0; b < width; ++b) {
      const int shift = native ? 8 * b : 8 * (width - 1 - b);
      bytes[at + size_t(b)] = char(uint8_t(v >> shift));
    }
  }
};

// A resource file as the program writes it: header, page table at 64, the blocks, the map, one
// bitmap page marking every unit up to the data end used.
std::string Build(bool native, const std::vector<Res>& resources, uint32_t magic = kResFileMagicX) {
  Writer w{native, {}};
  // Blocks start at 4160, past the 64-byte header and the page table's home at 64; a test later
  // requires new places to stay at or after this offset too.
  size_t at = 4160;
  std::vector<size_t> offsets;
  for (const Res& r : resources) {
    offsets.push_back(at);
    // Each block opens with an 8-byte header (marker 0x4446, type, 16-bit id), which is why a map
    // entry's size is the data size plus 8.
    w.At(at, 0x4446, 2);
    w.At(at + 2, r.type, 4);
    w.At(at + 6, uint16_t(r.id), 2);
    // Cuts or pads to the end of the block header so the data follows it directly, whatever the
    // writes above left behind.
    w.bytes.resize(at + 8);
    w.bytes += r.data;
    // The next block starts on the next 64-byte unit: a block at 4160 holding 5 bytes ends at
    // 4173, so the next begins at 4224.
    at = (w.bytes.size() + 63) / 64 * 64;
  }
  // The map, type by type in order of first appearance.
  std::vector<uint32_t> types;
  for (const Res& r : resources)
    if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
  const size_t map = at;
  size_t m = map + 2;
  // The map opens with a 2-byte type count; each type then has a 6-byte head (2-byte entry count,
  // 4-byte type) and 20-byte entries: 4 zero bytes, block offset, block size, state word, id,
  // time.
  w.At(map, uint32_t(types.size()), 2);
  for (uint32_t type : types) {
    size_t count = 0;
    const size_t head = m;
    m += 6;
    for (size_t k = 0; k < resources.size(); ++k) {
      const Res& r = resources[k];
      if (r.type != type) continue;
      ++count;
      w.At(m, 0, 4);
      w.At(m + 4, uint32_t(offsets[k]), 4);
      w.At(m + 8, uint32_t(r.data.size() + 8), 4);
      w.At(m + 12, r.attributes, 2);
      w.At(m + 14, uint16_t(r.id), 2);
      w.At(m + 16, uint32_t(r.time), 4);
      m += 20;
    }
    // The head is filled in only after the type's entries are counted, which is why its place was
    // kept in head.
    w.At(head, uint32_t(count), 2);
    w.At(head + 2, type, 4);
  }
  const size_t mapLength = m - map;
  // The bitmap page goes on the first 512-byte boundary past 1024-byte room for the map. With no
  // resources the map sits at 4160 with length 2, so the page lands at 5632 and the data end at
  // 6144.
  const size_t page = (map + (mapLength + 1023) / 1024 * 1024 + 511) / 512 * 512;
  const size_t dataEnd = page + 512;
  w.bytes.resize(dataEnd, '\0');
  // Marks units 0 to dataEnd/64 - 1 used, unit k as bit k%8 of byte k/8. The header, page table,
  // map and the page itself are all counted as used.
  for (size_t unit = 0; unit < dataEnd / 64; ++unit) w.bytes[page + unit / 8] |= char(1 << (unit % 8));
  // Header fields: magic at 0, data end at 4, map offset at 8, page table offset at 12, map length
  // at 16. The page table's single entry at 64 holds the bitmap page's offset.
  w.At(0, magic, 4);
  w.At(4, uint32_t(dataEnd), 4);
  w.At(8, uint32_t(map), 4);
  w.At(12, 64, 4);
  w.At(16, uint32_t(mapLength), 4);
  w.At(64, uint32_t(page), 4);
  return w.bytes;
}

// A names resource of one group.
std::string Names(bool native, uint32_t type, const std::vector<std::pair<int16_t, std::string>>& names) {
  Writer w{native, {}};
  // One group: a 4-byte group count, the type and the name count, then 34-byte records (2-byte id,
  // a length byte, up to 31 letters padded with zeros).
  w.At(0, 1, 4);
  w.At(4, type, 4);
  w.At(8, uint32_t(names.size()), 4);
  size_t at = 12;
  for (const auto& [id, name] : names) {
    w.At(at, uint16_t(id), 2);
    w.bytes.resize(at + 34, '\0');
    w.bytes[at + 2] = char(name.size());
    std::memcpy(&w.bytes[at + 3], name.data(), name.size());
    at += 34;
  }
  return w.bytes;
}

// "<null>" keeps a missing handle apart from a handle with no data in comparisons.
std::string Bytes(char** handle) { return handle ? std::string(*handle, size_t(gethsize(handle))) : "<null>"; }

// Swaps the 16-bit numbers of 'WRTS' resources.
bool SwapWords(bool, uint32_t, int32_t size, void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  // Swaps each byte pair; an odd last byte is left alone. The swapper is called only for 'WRTS',
  // so its direction and type arguments are not needed.
  for (int32_t k = 0; k + 1 < size; k += 2) std::swap(bytes[k], bytes[k + 1]);
  return true;
}

class ResourceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fPath = strata_test::MakeFolder("q7-resfile") + "/old.rsr";
    fFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(fPath))));
    // With this swapper registered, 'WRTS' data of a file in the other order reach the tests in
    // host order and go back to file order when written. TearDown removes it so other tests do not
    // see it.
    RegisterResourceSwapper(kWord, &SwapWords);
  }
  void TearDown() override { RegisterResourceSwapper(kWord, nullptr); }

  // Truncates the file and replaces its whole contents, so each case starts from exactly the built
  // bytes.
  void Write(const std::string& bytes) { std::ofstream(fPath, std::ios::binary) << bytes; }
  std::string Read() {
    std::ifstream in(fPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Opens the file; the container is closed when the test ends unless the test closes it.
  CPseudoResFile* Open(bool readOnly, int16_t expected = 0) {
    auto* file = new CPseudoResFile(fFile.Get(), readOnly, &fManager);
    EXPECT_EQ(file->Init(true, false), expected);
    // A refused opening is closed at once and yields null, so callers can ASSERT_NE on the result.
    if (expected != 0) {
      file->Close(false);
      return nullptr;
    }
    return file;
  }

  std::string fPath;
  VRefPtr<kelp::VFile> fFile;
  CPseudoResManager fManager;
};

TEST_F(ResourceFiles, EitherByteOrderIsRead) {
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "foreign");
    Writer words{native, {}};
    words.At(0, 0x1234, 2);
    words.At(2, 0xABCD, 2);
    // Four resources: 'TEXT' 7, a 'WRTS' one with time -1, 'TEXT' 9 stored with state bits 0x8000,
    // 0x4000 and 0x0100, and the names resource, which itself counts as a type and a resource
    // below.
    Write(Build(native, {{kText, 7, "seven"},
                         {kWord, 1, words.bytes, 0, -1},
                         {kText, 9, "nine", 0x8000 | 0x4000 | 0x0100},
                         {kResFileNamesType, 128, Names(native, kText, {{9, "Nine"}, {7, "Seven"}})}}));
    int16_t error = 1;
    CPseudoResContainer* opened = fManager.OpenLegacyFile(fFile.Get(), &error);
    ASSERT_EQ(error, 0);
    auto* file = static_cast<CPseudoResFile*>(opened);
    EXPECT_EQ(file->IsNativeOrder(), native);
    EXPECT_EQ(fManager.GetCurFile(), file);
    EXPECT_EQ(file->CompteTypes(), 3);
    // GetIndTyp is 1-based in order of first appearance; 0 and 4 lie outside the three types.
    EXPECT_EQ(file->GetIndTyp(1), kText);
    EXPECT_EQ(file->GetIndTyp(0), kResNoType);
    EXPECT_EQ(file->GetIndTyp(4), kResNoType);
    EXPECT_EQ(file->FindType(kWord), 2);
    std::vector<int32_t> ids;
    EXPECT_EQ(file->GetResIDList(kText, ids), 0);
    EXPECT_EQ(ids, (std::vector<int32_t>{7, 9}));
    EXPECT_EQ(file->CountRes(kText), 2);
    EXPECT_EQ(file->CountRes(), 4);
    // The size reported is the data alone: block size 12 less the 8-byte header gives 4.
    EXPECT_EQ(file->GetResSize(kText, 9), 4);
    EXPECT_EQ(file->GetResSize(kText, 8), -1);
    EXPECT_EQ(file->GetLastError(), kResErrNotFound);

    // Only the stored attributes are kept; the first access sets the counter and the was-purgeable bit.
    EXPECT_EQ(file->GetState(kText, 9), 0);
    char** nine = file->GetRes(kText, 9, &error);
    EXPECT_EQ(Bytes(nine), "nine");
    // The first load leaves 0x10FF: the was-purgeable bit 0x1000 and 0xFF in the low byte. A
    // second GetRes hands back the same handle and leaves 0 again.
    EXPECT_EQ(file->GetState(kText, 9), 0x10FF);
    EXPECT_TRUE(file->WasPurgeable(nine));
    EXPECT_EQ(file->GetRes(kText, 9, &error), nine);
    EXPECT_EQ(file->GetState(kText, 9), 0);
    EXPECT_FALSE(file->WasPurgeable(nine));
    // Entry 7 has not been loaded yet, and GetResConnect gives no handle for it.
    EXPECT_EQ(file->GetResConnect(kText, 7), nullptr);
    EXPECT_EQ(file->GetRes(kText, 8, &error), nullptr);
    EXPECT_EQ(error, kResErrNotFound);

    // Numbers arrive in host order; a time of -1 is the moment of opening.
    char** word = file->GetRes(kWord, 1, &error);
    ASSERT_NE(word, nullptr);
    uint16_t first;
    // The copy reads host order, so 0x1234 holds in both passes only because the foreign file's
    // words went through SwapWords.
    std::memcpy(&first, *word, 2);
    EXPECT_EQ(first, 0x1234);
    uint32_t stamp = 0;
    EXPECT_EQ(file->GetResStamp(kWord, 1, stamp), 0);
    kelp::VTime when;
    ASSERT_TRUE(file->GetResModificationTime(kWord, 1, when));
    // The stored time -1 reads back as the opening time, so it must be within 100 seconds of now.
    EXPECT_LT(std::abs((when.GetMilliseconds() - kelp::VTime::Now().GetMilliseconds()) / 1000), 100);
    EXPECT_EQ(file->GetResStamp(kText, 7, stamp), 0);
    EXPECT_EQ(stamp, 1000u);

    VString name;
    EXPECT_EQ(file->GetResName(kText, 7, name), 0);
    EXPECT_EQ(name, VString("Seven"));
    EXPECT_EQ(file->GetResID(kText, VString("nine")), 9);  // letter case does not count
    EXPECT_EQ(file->GetResID(kText, VString("Eight")), 0);
    EXPECT_EQ(file->GetLastError(), kResErrNotFound);
    EXPECT_EQ(file->GetResName(kWord, 1, name), 0);
    EXPECT_TRUE(name.IsEmpty());
    char** list = file->GetResNameList(kText);
    // Each record is a length byte followed by 31 bytes padded with zeros. They follow the type's
    // entries (7, then 9), not the names resource, which lists 9 first.
    EXPECT_EQ(Bytes(list), std::string("\x05Seven", 6) + std::string(26, '\0') + "\x04Nine" + std::string(27, '\0'));
    // The list belongs to the caller and is freed here.
    effhandle(list);

    int32_t id = 0;
    uint32_t type = 0;
    EXPECT_TRUE(file->GetResInfo(nine, &id, &type));
    EXPECT_EQ(id, 9);
    EXPECT_EQ(type, kText);
    char** foreign = nouvhandle(4);
    // A handle the container does not hold gets false, and the outputs are set to the foreign id
    // and type.
    EXPECT_FALSE(file->GetResInfo(foreign, &id, &type));
    EXPECT_EQ(id, kResForeignID);
    EXPECT_EQ(type, kResForeignType);
    EXPECT_FALSE(file->ActionRes(foreign, kResActionLock));
    EXPECT_EQ(file->GetLastError(), kResErrForeignHandle);
    effhandle(foreign);
    // A read-only file takes no change.
    EXPECT_EQ(file->AddResData("x", 1, kText, 3, nullptr, nullptr, false), kResErrNoCurrentFile);
    EXPECT_EQ(file->RemoveResource(kText, 7), kResErrNoCurrentFile);
    // Close(true) on a read-only container must not fail, even though nothing may be written.
    file->Close(true);
  }
}

TEST_F(ResourceFiles, CryptedEntriesAreReadAndTheTransformIsItsOwnInverse) {
  // Twenty bytes, five 4-byte words.
  std::string secret = "a crypted form body!";  // five words
  for (bool variant : {false, true}) {
    std::string stored = secret;
    CPseudoResFile::Scramble(stored.data(), int32_t(stored.size()), 4242, variant);
    EXPECT_NE(stored, secret);
    std::string back = stored;
    CPseudoResFile::Scramble(back.data(), int32_t(back.size()), 4242, variant);
    EXPECT_EQ(back, secret);
    // The entry carries the crypted bit 0x0800, and 0x0400 for the variant, with the same time
    // 4242 used to scramble it. GetRes needs both to restore the plain bytes.
    Write(Build(true, {{kForm, 1, stored, uint16_t(0x0800 | (variant ? 0x0400 : 0)), 4242}}));
    CPseudoResFile* file = Open(true);
    int16_t error = 0;
    char** body = file->GetRes(kForm, 1, &error);
    EXPECT_EQ(Bytes(body), secret);
    EXPECT_TRUE(file->IsCrypted(body));
    file->Close(false);
  }
}

TEST_F(ResourceFiles, WritesAreReadBackAfterReopeningInEitherOrder) {
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "foreign");
    // Starts from a 'DDUW' file, which the opening upgrades to 'DDUX'.
    Write(Build(native, {{kText, 1, "one"}}, kResFileMagicW));
    CPseudoResFile* file = Open(false);
    uint32_t stamp = 0;
    ASSERT_EQ(file->AddResData("two!", 4, kText, 2, nullptr, &stamp, false), 0);
    EXPECT_NE(stamp, 0u);
    const uint16_t words[2] = {0x0102, 0x0304};
    ASSERT_EQ(file->AddResData(words, 4, kWord, 5, nullptr, nullptr, false), 0);
    // AddResData writes the block at once, so no to-write bit remains.
    EXPECT_EQ(file->GetState(kWord, 5), 0);  // written at once
    char** held = nouvhandle(3);
    std::memcpy(*held, "new", 3);
    // The container keeps held (it is not freed here) and only marks it to be written; its data
    // reach the file at Close(true).
    ASSERT_EQ(file->AddResHandle(held, kForm, 3, nullptr, true), 0);
    EXPECT_EQ(file->GetState(kForm, 3), kResStateToWrite);
    EXPECT_EQ(file->SetResName(kText, 2, VString("Second")), 0);
    EXPECT_EQ(file->SetResName(kText, 1, VString("First")), 0);
    EXPECT_EQ(file->SetResName(kForm, 3, VString("A form name longer than thirty-one letters")), 0);
    EXPECT_EQ(file->SetResName(kForm, 4, VString("none")), kResErrNotFound);
    // The first block as the file holds it now: marker, type, id, data.
    const int32_t offset = file->GetBlockOffset(kText, 2);
    Writer head{native, {}};
    head.At(0, 0x4446, 2);
    head.At(2, kText, 4);
    head.At(6, 2, 2);
    // The block is read straight from disk before Close, so AddResData's write must already be on
    // the file, with its header in the file's byte order.
    EXPECT_EQ(Read().substr(size_t(offset), 12), head.bytes + "two!");
    file->Close(true);

    CPseudoResFile* again = Open(false);
    int16_t error = 0;
    EXPECT_EQ(again->GetIndTyp(1), kText);  // the upgraded magic opens as current
    EXPECT_EQ(Bytes(again->GetRes(kText, 2, &error)), "two!");
    EXPECT_EQ(Bytes(again->GetRes(kForm, 3, &error)), "new");
    char** word = again->GetRes(kWord, 5, &error);
    EXPECT_EQ(Bytes(word), std::string(reinterpret_cast<const char*>(words), 4));
    Writer stored{native, {}};
    stored.At(0, 0x0102, 2);
    stored.At(2, 0x0304, 2);
    // On disk the words are in the file's order, so for the foreign file the swapper also ran on
    // writing.
    EXPECT_EQ(Read().substr(size_t(again->GetBlockOffset(kWord, 5)) + 8, 4), stored.bytes);
    VString name;
    again->GetResName(kText, 1, name);
    EXPECT_EQ(name, VString("First"));
    again->GetResName(kForm, 3, name);
    EXPECT_EQ(name, VString("A form name longer than thirty-"));
    EXPECT_EQ(again->GetResID(kText, VString("Second")), 2);

    // Removing the last entry of a type removes the type, and its name.
    EXPECT_EQ(again->RemoveResource(kForm, 3), 0);
    EXPECT_EQ(again->FindType(kForm), 0);
    // Once the type is gone, a second removal answers kResErrForeignHandle, not kResErrNotFound.
    EXPECT_EQ(again->RemoveResource(kForm, 3), kResErrForeignHandle);
    again->Close(true);
    CPseudoResFile* third = Open(true);
    std::unique_ptr<std::vector<uint32_t>> types(third->GetTypeList());
    // 'BODY' is gone; the names resource created by SetResName stays as the last type.
    EXPECT_EQ(*types, (std::vector<uint32_t>{kText, kWord, kResFileNamesType}));
    EXPECT_EQ(third->GetResID(kForm, VString("A form name longer than thirty-")), 0);
    EXPECT_EQ(third->GetResID(kText, VString("First")), 1);
    third->Close(false);
  }
}

TEST_F(ResourceFiles, AWrittenHandleKeepsItsPlaceWhileItFitsItsUnits) {
  Write(Build(true, {}));
  CPseudoResFile* file = Open(false);
  const std::string hundred(100, 'a');
  // 100 data bytes plus the 8-byte header fill two 64-byte units (128 bytes).
  ASSERT_EQ(file->AddResData(hundred.data(), 100, kText, 1, nullptr, nullptr, false), 0);
  ASSERT_EQ(file->AddResData("after", 5, kText, 2, nullptr, nullptr, false), 0);
  int16_t error = 0;
  char** handle = file->GetRes(kText, 1, &error);
  const int32_t place = file->GetBlockOffset(kText, 1);
  // 120 + 8 = 128 still fits the two units, so the block is rewritten in place.
  ASSERT_EQ(sethsize(handle, 120), 0);
  EXPECT_EQ(file->WriteResource(handle), 0);
  EXPECT_EQ(file->GetBlockOffset(kText, 1), place);
  // 121 + 8 = 129 needs a third unit. 'after' occupies the next units, so the block must move.
  ASSERT_EQ(sethsize(handle, 121), 0);
  std::memset(*handle, 'b', 121);
  EXPECT_EQ(file->WriteResource(handle), 0);
  const int32_t moved = file->GetBlockOffset(kText, 1);
  EXPECT_NE(moved, place);
  // The freed place takes the next small resource.
  ASSERT_EQ(file->AddResData("small", 5, kText, 3, nullptr, nullptr, false), 0);
  // The two freed units at the old place take the 13-byte block of 'small'.
  EXPECT_EQ(file->GetBlockOffset(kText, 3), place);
  file->Close(true);
  CPseudoResFile* again = Open(true);
  EXPECT_EQ(Bytes(again->GetRes(kText, 1, &error)), std::string(121, 'b'));
  EXPECT_EQ(Bytes(again->GetRes(kText, 2, &error)), "after");
  EXPECT_EQ(Bytes(again->GetRes(kText, 3, &error)), "small");
  again->Close(false);
}

TEST_F(ResourceFiles, PlacesBeyondTheFirstPageGrowTheBitmapAndNoBlockOverlaps) {
  Write(Build(true, {}));
  CPseudoResFile* file = Open(false);
  const std::string big(100000, 'z');
  for (int16_t id = 1; id <= 6; ++id) {
    std::string data = big;
    data[0] = char('0' + id);
    // Six blocks of 100008 bytes, about 600000 bytes in all. One 512-byte bitmap page marks 4096
    // units, which is 262144 bytes, so more pages are needed.
    ASSERT_EQ(file->AddResData(data.data(), int32_t(data.size()), kText, id, nullptr, nullptr, false), 0);
  }
  EXPECT_GT(file->GetDataEnd(), 512 * 1024);
  file->Close(true);
  // After reopening, the bitmap read back keeps new places off the old blocks.
  CPseudoResFile* again = Open(false);
  ASSERT_EQ(again->AddResData(big.data(), int32_t(big.size()), kForm, 1, nullptr, nullptr, false), 0);
  std::vector<std::pair<int32_t, int32_t>> blocks;
  for (int16_t id = 1; id <= 6; ++id) blocks.push_back({again->GetBlockOffset(kText, id), int32_t(big.size()) + 8});
  blocks.push_back({again->GetBlockOffset(kForm, 1), int32_t(big.size()) + 8});
  std::sort(blocks.begin(), blocks.end());
  // After sorting by offset, each block must start at or after the end of the one before it.
  for (size_t k = 1; k < blocks.size(); ++k) EXPECT_GE(blocks[k].first, blocks[k - 1].first + blocks[k - 1].second);
  again->Close(true);
  CPseudoResFile* third = Open(true);
  int16_t error = 0;
  // The first byte written into each block tells the six blocks apart.
  for (int16_t id = 1; id <= 6; ++id) EXPECT_EQ((*third->GetRes(kText, id, &error))[0], char('0' + id));
  third->Close(false);
}

// Files whose data end says nothing is stored (no bitmap page) or stops before the map: new blocks
// and bitmap pages go past the header, the page table's home and the map, and the file opens again.
TEST_F(ResourceFiles, BlocksAddedToAFileWithoutBitmapStayOffItsBookkeeping) {
  const std::string good = Build(true, {});
  uint32_t map = 0;
  // Reads the map offset in host order, matching the native build.
  std::memcpy(&map, &good[8], 4);
  for (const uint32_t dataEnd : {0u, 64u, map - 64}) {
    SCOPED_TRACE(dataEnd);
    std::string bytes = good;
    std::memcpy(&bytes[4], &dataEnd, 4);
    Write(bytes);
    CPseudoResFile* file = Open(false);
    ASSERT_EQ(file->AddResData("added", 5, kText, 7, nullptr, nullptr, false), 0);
    const int32_t place = file->GetBlockOffset(kText, 7);
    EXPECT_GE(place, 4160);
    // The 13-byte block must end before the map or start past the 1024 bytes kept for it.
    EXPECT_TRUE(place + 13 <= int32_t(map) || place >= int32_t(map) + 1024) << place;
    file->Close(true);
    CPseudoResFile* again = Open(true);
    ASSERT_NE(again, nullptr);
    int16_t error = 0;
    EXPECT_EQ(Bytes(again->GetRes(kText, 7, &error)), "added");
    again->Close(false);
  }
}

TEST_F(ResourceFiles, UniqueIdsArePositiveAndFree) {
  Write(Build(true, {{kText, 1, "x"}}));
  CPseudoResFile* file = Open(true);
  std::set<int16_t> seen;
  for (int k = 0; k < 2000; ++k) {
    int16_t error = 1;
    const int16_t id = file->UniqueID(kText, &error);
    EXPECT_EQ(error, 0);
    // Id 1 is taken, so every answer must be 2 or more; the loop checks this over 2000 calls.
    EXPECT_GE(id, 2);
  }
  file->Close(false);
}

TEST_F(ResourceFiles, DamagedFilesAreRefused) {
  const std::string good = Build(true, {{kText, 1, "one"}});
  // Overwrites a 32-bit header or map field, in host order, in a copy of the good file.
  auto with32 = [&](size_t at, uint32_t value) {
    std::string bytes = good;
    std::memcpy(&bytes[at], &value, 4);
    return bytes;
  };
  const uint32_t map = [&] {
    uint32_t v;
    std::memcpy(&v, &good[8], 4);
    return v;
  }();
  struct Case {
    const char* what;
    std::string bytes;
    int16_t error;
  } cases[] = {
      {"too old", with32(0, kResFileMagicTooOld), kResErrFileTooOld},
      {"not a resource file", with32(0, 0x12345678), kResErrFailed},
      {"shorter than a header", good.substr(0, 20), kResErrIO},
      {"map outside the file", with32(8, uint32_t(good.size())), kResErrMapUnreadable},
      {"map length beyond the file", with32(16, 1 << 20), kResErrMapUnreadable},
      {"a type list longer than the map", [&] {
         std::string bytes = good;
         // In the native build this is the low byte of the first type's entry count: 127 entries
         // need 2540 bytes, while the map holds 28.
         bytes[map + 2] = char(0x7F);  // 127 entries in a map of one
         return bytes;
       }(), kResErrMapUnreadable},
      {"a negative type count", [&] {
         std::string bytes = good;
         // The high byte of the type count, which makes the 16-bit count negative.
         bytes[map + 1] = char(0xFF);
         return bytes;
       }(), kResErrMapUnreadable},
      {"page table outside the file", with32(12, uint32_t(good.size())), kResErrIO},
      {"a page table over the header", with32(12, 0), kResErrIO},
      {"a bitmap page over the header", with32(64, 0), kResErrIO},
      {"a bitmap page inside the map's place", with32(64, map + 512), kResErrIO},
      {"a page table longer than the file", with32(4, 0x7FFFFFC0), kResErrIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(c.bytes);
    int16_t error = 0;
    EXPECT_EQ(fManager.OpenLegacyFile(fFile.Get(), &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  // A block outside the file, or whose size is less than its header (down to the lowest number), is
  // not read.
  for (const auto& [at, value] : {std::pair<size_t, uint32_t>{map + 2 + 6 + 4, uint32_t(good.size()) - 4},
                                  {map + 2 + 6 + 8, 0x80000000u},
                                  {map + 2 + 6 + 8, 7u}}) {
    SCOPED_TRACE(value);
    Write(with32(at, value));
    CPseudoResFile* file = Open(true);
    int16_t error = 0;
    EXPECT_EQ(file->GetRes(kText, 1, &error), nullptr);
    EXPECT_EQ(error, kResErrIO);
    // For the damaged sizes GetResSize reports 0 rather than a negative number; the bad offset
    // leaves the size intact, so it is not checked.
    if (value != uint32_t(good.size()) - 4) EXPECT_EQ(file->GetResSize(kText, 1), 0);
    file->Close(false);
  }
}

}  // namespace
