// The read-only resource service over files the test lays out in the classic resource-map layout, and
// one fixture made with xxd (test_data/two_strings.xxd, `xxd -r` gives the .bin).
#include "platform/os/resource_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/byte_order_flippers.h"
#include "testing/support/platform/os/resource_file_test_support.h"

namespace {

using namespace os;
using namespace os::test;

// Tests the read-only resource service against files written to the temporary directory from
// Layout entries (type, id, name, data and optional attributes), and against the xxd fixture. The
// fixture writes each file, opens it through Open and records both the path and any reference
// number, so TearDown can close every file, turn loading back on and delete every file, whatever a
// test left behind. A test that closes a file itself takes it off fOpen first. Byte offsets into a
// layout are counted from the map's 28-byte header, the 2-byte type count, 8-byte type entries and
// 12-byte reference entries.
class ResourceFilesTest : public ::testing::Test {
 protected:
  // Files are closed before they are deleted. Loading is switched back on because SetResLoad is
  // process-wide: a test that stopped between SetResLoad(false) and SetResLoad(true) would
  // otherwise leave later tests reading empty handles.
  void TearDown() override {
    for (int16_t ref : fOpen) CloseResFile(ref);
    SetResLoad(true);
    for (const std::string& path : fPaths) std::filesystem::remove(path);
  }

  // The name joins the process id and the count of files written so far, so each file in a run
  // gets its own, e.g. q7_resfile_4242_0 and then q7_resfile_4242_1. The temporary ofstream closes
  // at the end of its statement, so the bytes are on disk before the path is returned.
  std::string Write(const std::string& bytes) {
    std::string path = std::filesystem::temp_directory_path() /
                       ("q7_resfile_" + std::to_string(getpid()) + "_" + std::to_string(fPaths.size()));
    std::ofstream(path, std::ios::binary) << bytes;
    fPaths.push_back(path);
    return path;
  }
  // Only a positive reference number is recorded for TearDown; a refused file still has its path
  // in fPaths and is deleted.
  int16_t Open(const std::string& bytes) {
    int16_t ref = OpenResFile(Write(bytes));
    if (ref > 0) fOpen.push_back(ref);
    return ref;
  }
  // The handle's bytes, sized by GetHandleSize, so an empty handle gives "".
  std::string Bytes(Handle h) { return std::string(*h, size_t(GetHandleSize(h))); }

  std::vector<std::string> fPaths;
  std::vector<int16_t> fOpen;
};

TEST_F(ResourceFilesTest, LooksUpByIdNameAndIndexInTheCurrentFile) {
  // Two of the three entries are TEXT. Types are counted in order of first appearance, so LONG is
  // type 2. The second TEXT has id -3 and no data.
  int16_t ref = Open(Layout({{kTEXT, 128, "first", "hello", resPurgeable},
                             {kLONG, 5, "", std::string("\x00\x00\x00\x07", 4)},
                             {kTEXT, -3, "second", ""}}));
  ASSERT_GT(ref, 0);
  EXPECT_EQ(CurResFile(), ref);
  EXPECT_EQ(Count1Types(), 2);
  EXPECT_EQ(Count1Resources(kTEXT), 2);
  EXPECT_EQ(Count1Resources(kSTRS), 0);
  // type starts at 1 so that the check below shows an out-of-range index writes 0 rather than
  // leaving it alone.
  ResType type = 1;
  Get1IndType(&type, 2);
  EXPECT_EQ(type, kLONG);
  Get1IndType(&type, 3);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(ResError(), resNotFound);

  Handle h = Get1Resource(kTEXT, 128);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Bytes(h), "hello");
  EXPECT_EQ(Get1Resource(kTEXT, 128), h);  // the same handle until released
  // The name is length-prefixed: 0x05, then the five letters.
  EXPECT_EQ(Get1NamedResource(kTEXT, reinterpret_cast<const uint8_t*>("\x05" "first")), h);
  EXPECT_EQ(Get1IndResource(kTEXT, 1), h);
  EXPECT_EQ(GetResAttrs(h), resPurgeable);
  int16_t id = 0;
  uint8_t name[256];
  GetResInfo(h, &id, &type, name);
  EXPECT_EQ(ResError(), noErr);
  EXPECT_EQ(id, 128);
  EXPECT_EQ(type, kTEXT);
  // Six bytes: the length byte and the five letters of the name.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), 6), Str("first"));

  // A resource with no data still answers a handle, of size 0, not null.
  Handle empty = Get1IndResource(kTEXT, 2);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(GetHandleSize(empty), 0);
  GetResInfo(empty, &id, nullptr, name);
  EXPECT_EQ(id, -3);

  // Every lookup misses: id 129 is absent, indices run 1..2, "firs" is only a prefix of "first"
  // and names compare exactly, and the file has no STRS.
  for (Handle none : {Get1Resource(kTEXT, 129), Get1IndResource(kTEXT, 0), Get1IndResource(kTEXT, 3),
                      Get1NamedResource(kTEXT, reinterpret_cast<const uint8_t*>("\x04" "firs")),
                      Get1Resource(kSTRS, 128)}) {
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(ResError(), resNotFound);
  }

  // After the release h is freed, so only the new handle's bytes are checked, not its identity.
  ReleaseResource(h);
  EXPECT_EQ(ResError(), noErr);
  Handle again = Get1Resource(kTEXT, 128);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Bytes(again), "hello");
}

TEST_F(ResourceFilesTest, NothingIsEverWritten) {
  int16_t ref = Open(Layout({{kTEXT, 1, "", "x"}}));
  Handle h = Get1Resource(kTEXT, 1);
  RemoveResource(h);
  EXPECT_EQ(ResError(), wrPermErr);
  // The refused removal leaves the resource in place: Get answers the same handle.
  EXPECT_EQ(Get1Resource(kTEXT, 1), h);
  UpdateResFile(ref);
  EXPECT_EQ(ResError(), wrPermErr);
  // A plain handle is not a resource, so RemoveResource gives resNotFound. The test disposes of
  // this handle itself, since only resource handles stay the service's.
  Handle other = NewHandle(1);
  RemoveResource(other);
  EXPECT_EQ(ResError(), resNotFound);
  DisposeHandle(other);
}

TEST_F(ResourceFilesTest, TheCurrentFileAndReferenceNumbers) {
  int16_t a = Open(Layout({{kTEXT, 1, "", "a"}}));
  // b is opened last, so it becomes current. Both files hold TEXT 1 with different data, so a read
  // shows which file is current.
  int16_t b = Open(Layout({{kTEXT, 1, "", "b"}, {kTEXT, 2, "", "bb"}}));
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(CurResFile(), b);
  EXPECT_EQ(Bytes(Get1Resource(kTEXT, 1)), "b");
  UseResFile(a);
  EXPECT_EQ(Bytes(Get1Resource(kTEXT, 1)), "a");
  EXPECT_EQ(Get1Resource(kTEXT, 2), nullptr);  // one file only

  // 100 past the larger number is not a reference number in use, and -1 and 0 are never answered
  // by a successful open.
  int16_t notOpen = int16_t(std::max(a, b) + 100);
  for (int16_t bad : {notOpen, int16_t(-1), int16_t(0)}) {
    UseResFile(bad);
    EXPECT_EQ(ResError(), resFNotFound);
    // A refused UseResFile, CloseResFile or UpdateResFile leaves a current.
    EXPECT_EQ(CurResFile(), a);
    CloseResFile(bad);
    EXPECT_EQ(ResError(), resFNotFound);
    UpdateResFile(bad);
    EXPECT_EQ(ResError(), resFNotFound);
  }

  // Closing a file frees its handles and makes the file opened last current.
  UseResFile(b);
  Handle fromB = Get1Resource(kTEXT, 2);
  CloseResFile(b);
  // b is closed here, so it comes off fOpen; otherwise TearDown would close it a second time.
  fOpen.erase(std::find(fOpen.begin(), fOpen.end(), b));
  EXPECT_EQ(CurResFile(), a);
  EXPECT_EQ(GetResAttrs(fromB), 0);  // no longer a resource handle (nor an allocated one)
  EXPECT_EQ(ResError(), resNotFound);
  CloseResFile(a);
  fOpen.clear();
  // With no file open there is no current file: CurResFile answers 0, a Get answers resFNotFound,
  // and there are no types.
  EXPECT_EQ(CurResFile(), 0);
  EXPECT_EQ(Get1Resource(kTEXT, 1), nullptr);
  EXPECT_EQ(ResError(), resFNotFound);
  EXPECT_EQ(Count1Types(), 0);
}

TEST_F(ResourceFilesTest, DeferredLoadingFillsTheSameHandle) {
  Open(Layout({{kTEXT, 1, "", "data"}}));
  // With loading off, the Get below answers an empty handle without reading the data.
  SetResLoad(false);
  Handle h = Get1Resource(kTEXT, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetHandleSize(h), 0);
  SetResLoad(true);
  // Once loading is back on, the next Get fills that same handle with the file's data rather than
  // answering a new one.
  EXPECT_EQ(Get1Resource(kTEXT, 1), h);
  EXPECT_EQ(Bytes(h), "data");
}

// Data of a registered type arrive in this machine's order.
OSErr FlipLongs(uint32_t, uint32_t, int16_t, void* data, int32_t size, bool, void*) {
  // Reverses each whole 4-byte group in place and leaves a tail under 4 bytes alone: a size of 6
  // swaps bytes 0..3 only.
  auto* bytes = static_cast<uint8_t*>(data);
  for (int32_t at = 0; at + 4 <= size; at += 4) {
    std::swap(bytes[at], bytes[at + 3]);
    std::swap(bytes[at + 1], bytes[at + 2]);
  }
  return kFlipNoErr;
}

TEST_F(ResourceFilesTest, EachReadGoesThroughTheFlipperOfItsType) {
  // The flipper is installed before the file is opened and read.
  ASSERT_EQ(InstallByteOrderFlipper(kFlipDomainResources, kLONG, FlipLongs, nullptr), kFlipNoErr);
  Open(Layout({{kLONG, 1, "", std::string("\x00\x00\x01\x02\x00\x00\x00\x03", 8)}, {kTEXT, 1, "", "abcd"}}));
  Handle longs = Get1Resource(kLONG, 1);
  ASSERT_EQ(GetHandleSize(longs), 8);
  uint32_t values[2];
  std::memcpy(values, *longs, 8);
  // Removed as soon as the values are copied out.
  RemoveByteOrderFlipper(kFlipDomainResources, kLONG);
  // FlipLongs reverses every group whatever this machine's order, so the expected bytes are the
  // file's with each 4-byte group reversed: 00 00 01 02 becomes 02 01 00 00, and 00 00 00 03
  // becomes 03 00 00 00.
  std::string big(reinterpret_cast<const char*>(values), 8);
  std::string expected = std::string("\x00\x00\x01\x02\x00\x00\x00\x03", 8);
  std::reverse(expected.begin(), expected.begin() + 4);
  std::reverse(expected.begin() + 4, expected.end());
  EXPECT_EQ(big, expected);
  EXPECT_EQ(Bytes(Get1Resource(kTEXT, 1)), "abcd");  // no flipper: unchanged
}

TEST_F(ResourceFilesTest, RefusesWhatIsNotAResourceFile) {
  std::string good = Layout({{kTEXT, 1, "name", "data"}});
  const size_t map = 256 + 4 + 4;  // after the one resource
  // The file ends with the map: its 28-byte header, the 2-byte type count, one 8-byte type entry,
  // one 12-byte reference and the name "name" with its length byte (5 bytes).
  ASSERT_EQ(good.size(), map + 28 + 2 + 8 + 12 + 5);
  std::string nameOffPastList = good;
  // The reference list starts 10 bytes into the type list (the count plus one type entry), and its
  // name offset is at +2. 0x7F in the high byte puts the name about 32 KB past the list.
  nameOffPastList[map + 28 + 10 + 2] = char(0x7F);  // name offset far past the name list
  std::string nameLengthPastList = good;
  // The name list follows the single 12-byte reference. Its first byte is the name's length, set
  // to 200 where only 4 bytes follow.
  nameLengthPastList[map + 28 + 10 + 12] = char(200);  // the name's length runs past the map
  std::string refListOutside = good;
  // The reference list offset is bytes 6–7 of the type entry. 0xFF in its high byte points at
  // least 65280 bytes past the type list.
  refListOutside[map + 28 + 2 + 6] = char(0xFF);
  std::string typeCountOutside = good;
  // The low byte of the type count minus one: 40 claims 41 types, 328 bytes of entries, with only
  // 25 bytes left after the count.
  typeCountOutside[map + 28 + 1] = char(40);
  std::string mapOutside = good;
  // A map offset equal to the file size starts the map at the end of the file.
  Set32(mapOutside, 4, uint32_t(good.size()));
  std::string mapLengthOverflow = good;
  // Added to the map offset of 264, this length passes 2^32. A 32-bit sum would wrap to 248 and
  // seem to lie inside the file.
  Set32(mapLengthOverflow, 12, 0xFFFFFFF0);
  std::string dataOutside = good;
  Set32(dataOutside, 8, 0x7FFFFFFF);
  std::string typeListOffset = good;
  // The type list offset sits 24 bytes into the map. 0xFF in its high byte points past the file.
  typeListOffset[map + 24] = char(0xFF);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {{"empty", ""},
               {"text", "this is not a resource file at all, only words"},
               {"header only", good.substr(0, 16)},
               {"cut in the map", good.substr(0, good.size() - 3)},
               {"name offset", nameOffPastList},
               {"name length", nameLengthPastList},
               {"reference list", refListOutside},
               {"type count", typeCountOutside},
               {"map offset", mapOutside},
               {"map length", mapLengthOverflow},
               {"data length", dataOutside},
               {"type list offset", typeListOffset}};
  // A good file is made current first, so each refusal can be shown to leave it current.
  int16_t current = Open(Layout({{kTEXT, 9, "", "kept"}}));
  for (const Case& c : cases) {
    // Write records the path even of a refused file, so TearDown deletes it. -1 never reaches
    // fOpen.
    EXPECT_EQ(OpenResFile(Write(c.bytes)), -1) << c.what;
    EXPECT_EQ(ResError(), mapReadErr) << c.what;
    EXPECT_EQ(CurResFile(), current) << c.what;
  }
  // A missing file gives fnfErr, not mapReadErr.
  EXPECT_EQ(OpenResFile("/nonexistent/q7/file"), -1);
  EXPECT_EQ(ResError(), fnfErr);
}

TEST_F(ResourceFilesTest, DataOutsideTheDataAreaReadAsNone) {
  std::string bytes = Layout({{kTEXT, 1, "", "abc"}, {kTEXT, 2, "", "defg"}});
  // The data start at 256, and the first resource takes 4 + 3 bytes, so 256 + 7 is the second
  // resource's length field. It is set to 1 MiB.
  Set32(bytes, 256 + 7, 0x00100000);  // the second resource's length runs past the data
  Open(bytes);
  // The resource before the bad one still reads.
  EXPECT_EQ(Bytes(Get1Resource(kTEXT, 1)), "abc");
  EXPECT_EQ(Get1Resource(kTEXT, 2), nullptr);
  // Data outside the data area give mapReadErr, not resNotFound.
  EXPECT_EQ(ResError(), mapReadErr);
}

TEST_F(ResourceFilesTest, ReadsTheXxdFixture) {
  const char* root = std::getenv("Q7_SOURCE_DIR");
  // Q7_SOURCE_DIR gives the source root when it is set and not empty; otherwise the path is taken
  // two folders above the working directory.
  std::string path = std::string(root && *root ? root : "../..") + "/platform/os/test_data/two_strings.bin";
  int16_t ref = OpenResFile(path);
  ASSERT_GT(ref, 0) << ResError();
  // Recorded by hand, since this file was opened with OpenResFile directly and not through Open.
  fOpen.push_back(ref);
  EXPECT_EQ(Count1Types(), 1);
  Handle list = Get1NamedResource(kSTRS, reinterpret_cast<const uint8_t*>("\x05" "Greet"));
  ASSERT_NE(list, nullptr);
  // The host's own flipper has put the list's count into this machine's order.
  int16_t count = 0;
  std::memcpy(&count, *list, 2);
  EXPECT_EQ(count, 2);
  // After the 2-byte count come the two strings as stored, each a length byte of 5 and five
  // letters: 12 bytes.
  EXPECT_EQ(Bytes(list).substr(2), std::string("\x05Hello\x05World", 12));
  int16_t id = 0;
  GetResInfo(list, &id, nullptr, nullptr);
  EXPECT_EQ(id, 128);
  EXPECT_EQ(GetResAttrs(list), resPurgeable);
}

}  // namespace
