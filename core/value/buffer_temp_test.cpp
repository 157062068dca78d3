/*
 * Drives the serialisation buffer through write, grow, hand-over and read cycles in both byte
 * orders, checking exact bytes against hand-made ones and round trips against re-written bytes.
 * The fixture owns one write buffer per test, made in SetUp and freed in TearDown. Reread detaches
 * that buffer's handle and reopens the same struct for reading on it, and ReleaseRead frees the
 * handle and clears bufHandle so TearDown frees nothing twice. Item and ReadItem use throwaway
 * buffers for single value items. Two context subclasses override interpreter services: one serves
 * variable values, one reverses flattened names.
 */
#include "core/value/buffer_temp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/binary/byte_swap.h"
#include "core/text/legacy_handles.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "language/runtime/language_context.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "testing/support/core/value/cell_test_fixture.h"
#include "testing/support/core/value/sample_cells.h"

using kelp::VJSONValue;
using kelp::VRefPtr;
using kelp::VString;
using Bytes = std::vector<uint8_t>;
namespace inl = kelp::VInlineString;

namespace {

// A context that holds a few process variables, as the interpreter's will.
class VariablesContext : public VDBLanguageContext {
 public:
  // Maps UTF-8 variable names to the longint values CopyVariableValue serves; fCopies counts its
  // calls, so a test can prove a variable's value is fetched only once.
  std::map<std::string, int32_t> fLongints;
  int fCopies = 0;

  // An unknown name gives an undefined cell rather than a failure; a known one gives a longint
  // cell carrying the mapped value.
  void CopyVariableValue(uint8_t, const VString& name, int32_t, int32_t, ChampVar& out) override {
    ++fCopies;
    auto found = fLongints.find(name.ToUTF8());
    if (found == fLongints.end()) {
      BuildEmptyCV(kCV_Undefined, 0, out);
      return;
    }
    BuildEmptyCV(kCV_Longint, 0, out);
    CVSet<int32_t>(out, kCVOff_Payload, found->second);
  }
};

// A context whose flattened names are its own: the scope, then the name backwards.
class ReversingContext : public VDBLanguageContext {
 public:
  // The base form starts with the scope byte and the name's length byte (as {1, 2, 'v', 'X'} in
  // the Pointers test), so reversing from out + 2 keeps both and turns only the characters around.
  int32_t FlattenVariableName(uint8_t scope, const unsigned char* name, bool, unsigned char* out, int32_t capacity,
                              int32_t& length) override {
    int32_t result = FlattenVariableNameBase(scope, name, out, capacity, length);
    std::reverse(out + 2, out + length);
    return result;
  }
  bool UnflattenVariableName(const unsigned char* in, int32_t length, int32_t& used, uint8_t& scope,
                             unsigned char* name, int32_t capacity, bool) override {
    if (!UnflattenVariableNameBase(in, length, used, scope, name, capacity)) return false;
    // Undoes the reversal on the Pascal name (length in name[0]), so a pointer written and read
    // through this context compares equal to the original.
    std::reverse(name + 1, name + 1 + name[0]);
    return true;
  }
};

class BufferTemp : public CellTest {
 protected:
  // The byte-swap layouts are loaded once for the process (their table outlives every test).
  static void SetUpTestSuite() {
    // setenv with overwrite 1 replaces any existing Q7_RESOURCES; without Q7_SOURCE_DIR the
    // environment is left as it is.
    if (const char* source = std::getenv("Q7_SOURCE_DIR"))
      setenv("Q7_RESOURCES", (std::string(source) + "/resources").c_str(), 1);
    InitTokens();
  }
  void SetUp() override {
    CellTest::SetUp();
    // Every test starts from a non-swapping, regular-memory buffer of capacity 4096; ASSERT stops
    // the test when the allocation failed.
    ASSERT_EQ(InitBufTempForWrite(fBuffer, false, true), 0);
  }
  void TearDown() override {
    // KillBuff frees whatever bufHandle holds, even a borrowed read handle, which is why tests
    // that read a handle they freed themselves clear bufHandle first.
    KillBuff(fBuffer);
    CellTest::TearDown();
  }

  static Bytes Contents(const buffertemp& buffer) {
    // GetBuffPtr is null once the handle has been grabbed, which gives an empty result here.
    const char* p = GetBuffPtr(buffer);
    return p ? Bytes(p, p + GetBuffLen(buffer)) : Bytes();
  }
  // The bytes of one item written to a new buffer.
  static Bytes Item(const ChampVar& cv, bool swap, int16_t* result = nullptr, VDBLanguageContext* context = nullptr) {
    // A fresh buffer per call keeps fBuffer's bytes out of the result; the bytes are returned even
    // when the write failed, so kinds without a form can still be checked for their kind byte.
    buffertemp b;
    InitBufTempForWrite(b, swap, true);
    int16_t err = AddChampVarToBuff(b, cv, context);
    if (result) *result = err;
    Bytes bytes = Contents(b);
    KillBuff(b);
    return bytes;
  }
  // Reads one item from bytes; the cell holds it afterwards.
  static int16_t ReadItem(const Bytes& bytes, bool swap, ChampVar& cv, VDBLanguageContext* context = nullptr,
                          int32_t* position = nullptr) {
    // A handle of exactly the bytes' size makes any read beyond them fail; for a cut of 0 the
    // handle is empty and nothing is copied.
    char** h = nouvhandle(int64_t(bytes.size()));
    if (!bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
    buffertemp b;
    InitBufTempForRead(b, swap, h);
    int16_t err = GetChampVarFromBuff(b, cv, context);
    // Reported so a caller can check that an item consumed exactly its own bytes.
    if (position) *position = GetBuffPos(b);
    effhandle(h);
    return err;
  }
  // Writes the bytes, then starts reading them with the same byte order.
  void Reread() {
    // GrabHandle shrinks the handle to the length and detaches it; reinitialising resets position
    // and error but keeps the byte order the writes used.
    char** h = GrabHandle(fBuffer);
    InitBufTempForRead(fBuffer, fBuffer.swapBytes != 0, h);
    fReadHandle = h;
  }
  void ReleaseRead() {
    // bufHandle still names the freed handle, so it is cleared to keep TearDown's KillBuff from
    // freeing it again.
    effhandle(&fReadHandle);
    fBuffer.bufHandle = nullptr;
  }

  buffertemp fBuffer{};
  char** fReadHandle = nullptr;
};

}  // namespace

TEST_F(BufferTemp, GrowsInStepsOf4096) {
  EXPECT_EQ(fBuffer.bufCapacity, 4096);
  std::string bytes(5000, 'x');
  EXPECT_EQ(AddToBuff(fBuffer, bytes.data(), 4096), 0);
  EXPECT_EQ(fBuffer.bufCapacity, 4096);
  // 4096 bytes exactly fill the first handle; one more makes the length 4097, over the capacity,
  // so it grows to 4096 + 1 rounded up to 8192.
  EXPECT_EQ(AddToBuff(fBuffer, bytes.data(), 1), 0);
  EXPECT_EQ(fBuffer.bufCapacity, 8192);
  EXPECT_EQ(gethsize(fBuffer.bufHandle), 8192);

  for (bool regular : {true, false}) {
    buffertemp b;
    ASSERT_EQ(InitBufTempForWrite(b, false, regular), 0);
    EXPECT_EQ(AddToBuff(b, bytes.data(), 5000), 0);
    // 4096 + 5000 = 9096, rounded up to the next multiple of 4096, 12288.
    EXPECT_EQ(b.bufCapacity, 12288);  // 4096 + 5000, rounded up
    EXPECT_EQ(GetBuffLen(b), 5000);
    // Handing the handle over shrinks it to the data.
    char** h = GrabHandle(b);
    EXPECT_EQ(gethsize(h), 5000);
    EXPECT_EQ(b.bufHandle, nullptr);
    // With bufHandle null there is nothing to free; h is released by effhandle below.
    KillBuff(b);  // nothing left to free
    effhandle(h);
  }
}

TEST_F(BufferTemp, WriteErrorsAreSticky) {
  // A buffer that would outgrow its 32-bit length refuses, and every later write returns the error.
  EXPECT_FALSE(BuffPrepareEnoughRoom(fBuffer, INT32_MAX));
  EXPECT_EQ(fBuffer.bufError, kBuffErr_Memory);
  EXPECT_EQ(AddLongToBuff(fBuffer, 1), kBuffErr_Memory);
  EXPECT_EQ(AddChampVarToBuff(fBuffer, Scalar<int32_t>(kCV_Longint, 7), nullptr), kBuffErr_Memory);
  // Neither write added a byte once the error was set.
  EXPECT_EQ(GetBuffLen(fBuffer), 0);
  KillBuff(fBuffer);
  EXPECT_EQ(fBuffer.bufError, kBuffErr_Memory);  // the error outlives the bytes
}

TEST_F(BufferTemp, IntegersInBothByteOrders) {
  struct Case {
    bool swap;
    Bytes expected;
  } cases[] = {
      {false, {0x34, 0x12, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {true, {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    buffertemp b;
    InitBufTempForWrite(b, c.swap, true);
    AddShortToBuff(b, 0x1234);
    AddLongToBuff(b, 1);
    AddLong8ToBuff(b, 1);
    EXPECT_EQ(Contents(b), c.expected);
    char** h = GrabHandle(b);
    InitBufTempForRead(b, c.swap, h);
    // Starts nonzero so the final check proves the readers stored 0.
    int16_t err = 1;
    EXPECT_EQ(GetShortFromBuf(b, &err), 0x1234);
    EXPECT_EQ(GetLongFromBuf(b, &err), 1);
    EXPECT_EQ(GetLong8FromBuf(b, &err), 1);
    EXPECT_EQ(err, 0);
    effhandle(h);
  }
}

TEST_F(BufferTemp, ReadingPastTheDataIsSticky) {
  AddCStrToBuff(fBuffer, "abcdefg");
  Reread();
  int16_t err = 1;
  // The first four of the 7 bytes "abcd", read little-endian, give 0x64636261.
  EXPECT_EQ(GetLongFromBuf(fBuffer, &err), 0x64636261);
  // Only 3 bytes remain, fewer than 4, so the read fails without moving the position, which stays
  // at 4.
  EXPECT_EQ(GetLongFromBuf(fBuffer, &err), 0);  // 3 bytes left
  EXPECT_EQ(err, kBuffErr_ReadPast);
  EXPECT_EQ(GetShortFromBuf(fBuffer, &err), 0);  // would fit, but the error sticks
  EXPECT_EQ(err, kBuffErr_ReadPast);
  EXPECT_EQ(GetBuffPos(fBuffer), 4);
  ChampVar cv;
  EXPECT_EQ(GetChampVarFromBuff(fBuffer, cv, nullptr), kBuffErr_ReadPast);
  // A failed item read leaves the cell undefined.
  EXPECT_EQ(cv.kind, kCV_Undefined);
  ReleaseRead();

  // A start outside the data is refused the same way.
  char** h = nouvhandle(2);
  // The handle holds 2 bytes: a start at 3 lies outside the data, while a start at 2 is the end
  // and leaves nothing to read.
  InitBufTempForReadFrom(fBuffer, false, h, 3);
  EXPECT_EQ(fBuffer.bufError, kBuffErr_ReadPast);
  InitBufTempForReadFrom(fBuffer, false, h, 2);
  EXPECT_EQ(fBuffer.bufError, 0);
  // A zero-byte read succeeds even with a null destination.
  EXPECT_EQ(GetFromBuf(fBuffer, nullptr, 0), 0);
  effhandle(h);
  // The handle was freed just above; clearing bufHandle keeps TearDown from freeing it again.
  fBuffer.bufHandle = nullptr;
}

TEST_F(BufferTemp, Strings) {
  unsigned char pascal[256];
  // A Pascal string: length byte 3, then "abc".
  std::memcpy(pascal, "\003abc", 4);
  AddToBuff(fBuffer, pascal, 4);
  // "été" in UTF-8 is 5 bytes (é is C3 A9), with no length before them.
  AddVStringToBuff(fBuffer, VString("\u00e9t\u00e9"));
  alignas(8) char inlineText[kCVInlineStringSize];
  inl::InitFromString(inlineText, VString("h\u00e9\U0001F600"));
  // Switching the byte order mid-buffer affects only later integers; the bytes already written
  // stay as they are.
  fBuffer.swapBytes = 1;
  // "hé😀" is 4 UTF-16 units, the emoji being the pair D83D DE00, so count 4 then each unit high
  // byte first.
  AddVStringToBuff_unicode(fBuffer, inlineText);
  AddLongToBuff(fBuffer, 0);  // an empty string
  // A count of 3 needs 6 bytes, but only the 2 bytes of 'x' follow, so the last string read below
  // fails.
  AddLongToBuff(fBuffer, 3);  // a count the data cannot hold
  AddShortToBuff(fBuffer, 'x');
  EXPECT_EQ(Contents(fBuffer), (Bytes{3, 'a', 'b', 'c', 0xC3, 0xA9, 't', 0xC3, 0xA9, 0, 0, 0, 4, 0, 'h', 0, 0xE9,
                                      0xD8, 0x3D, 0xDE, 0x00, 0, 0, 0, 0, 0, 0, 0, 3, 0, 'x'}));
  // The read keeps swapBytes 1, which affects only the counts and units; the Pascal and UTF-8
  // bytes are copied as they are.
  Reread();
  unsigned char back[256];
  EXPECT_EQ(GetStrFromBuf(fBuffer, back), 0);
  EXPECT_EQ(std::memcmp(back, pascal, 4), 0);
  char utf8[5];
  // The UTF-8 form has no length prefix, so the reader must know its 5 bytes.
  EXPECT_EQ(GetFromBuf(fBuffer, utf8, 5), 0);
  int16_t err = 1;
  GetVStringFromBuff_unicode(fBuffer, inlineText, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(inl::ToString(inlineText).ToUTF8(), "h\u00e9\U0001F600");
  GetVStringFromBuff_unicode(fBuffer, inlineText, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(inl::GetLength(inlineText), 0);
  GetVStringFromBuff_unicode(fBuffer, inlineText, &err);
  // The sticky error from the lying count leaves the string empty.
  EXPECT_EQ(err, kBuffErr_ReadPast);
  EXPECT_EQ(inl::GetLength(inlineText), 0);
  inl::Dispose(inlineText);
  ReleaseRead();
}

// Compares the re-written bytes rather than the cells, so every kind, Null included, is checked
// the same way.
TEST_F(BufferTemp, EveryKindRoundTripsInBothByteOrders) {
  std::vector<ChampVar> cells = SampleCells();
  cells.push_back(Of(kCV_Null));
  for (bool swap : {false, true}) {
    for (const ChampVar& cv : cells) {
      int16_t err = 1;
      Bytes first = Item(cv, swap, &err);
      ASSERT_EQ(err, 0) << int(cv.kind);
      ChampVar back;
      int32_t position = 0;
      ASSERT_EQ(ReadItem(first, swap, back, nullptr, &position), 0) << int(cv.kind);
      // The read consumed the whole item, no more and no less.
      EXPECT_EQ(position, int32_t(first.size()));
      EXPECT_EQ(back.kind, cv.kind);
      EXPECT_EQ(Item(back, swap), first) << "kind " << int(cv.kind) << (swap ? " swapped" : "");
      // Pointer payloads are also compared as objects, since equal bytes alone would not show the
      // pointer was rebuilt.
      if (cv.kind == kCV_Pointer && CVPointer(cv)) {
        EXPECT_TRUE(Q7PointersEqual(nullptr, CVPointer(cv), CVPointer(back)));
      }
      effcv(back);
    }
  }
  for (ChampVar& cv : cells) effcv(cv);
}

TEST_F(BufferTemp, ItemsMatchHandMadeBigEndianBytes) {
  ChampVar text = Text("ab");
  ChampVar uni;
  VStringToCV(VString("\u00e9"), uni);
  ChampVar longs = Array(kCV_LongintArray, 0);
  AddLongToArray(longs, 0x01020304);
  ChampVar shorts = Array(kCV_IntegerArray, 0);
  AddShortToArray(shorts, 0x0102);
  ChampVar blob = Of(kCV_Blob);
  char** h = nouvhandle(2);
  std::memcpy(*h, "\xAA\xBB", 2);
  CVSet<int32_t>(blob, kCVOff_BlobSize, 2);
  CVSet<char**>(blob, kCVOff_BlobHandle, h);
  struct Case {
    ChampVar cv;
    Bytes expected;
  } cases[] = {
      {Scalar<int32_t>(kCV_Longint, 0x01020304), {9, 1, 2, 3, 4}},
      {Scalar<int16_t>(kCV_Integer, -2), {8, 0xFF, 0xFE}},
      {Scalar<int64_t>(kCV_Long8, 1), {25, 0, 0, 0, 0, 0, 0, 0, 1}},
      {Scalar<datum>(kCV_Date, {2, 3, 2004}), {4, 0, 2, 0, 3, 0x07, 0xD4}},
      {Scalar<double>(kCV_Real, 1.0), {1, 0xFF, 0x3F, 0, 0x80, 0, 0, 0, 0, 0, 0}},  // never swapped
      {text, {2, 0, 2, 'a', 'b'}},
      {uni, {33, 0, 0, 0, 1, 0, 0xE9}},
      {blob, {30, 0, 0, 0, 2, 0xAA, 0xBB}},
      {longs, {16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {shorts, {15, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 2}},
      {Of(kCV_Null), {255}},
      {Of(kCV_Undefined), {5}},
  };
  for (Case& c : cases) {
    EXPECT_EQ(Item(c.cv, true), c.expected) << int(c.cv.kind);
    ChampVar back;
    EXPECT_EQ(ReadItem(c.expected, true, back), 0) << int(c.cv.kind);
    EXPECT_EQ(Item(back, true), c.expected) << int(c.cv.kind);
    effcv(back);
  }
  // The source arrays are unchanged by the swapped write.
  EXPECT_EQ(GetLongFromArray(longs, 1), 0x01020304);
  EXPECT_EQ(GetLongFromArray(shorts, 1), 0x0102);
  for (Case& c : cases) effcv(c.cv);
}

TEST_F(BufferTemp, KindsWithoutAFormGive59AfterTheKindByte) {
  // One kind from each run of kinds the header lists as having no form.
  for (uint8_t kind : {uint8_t(0), uint8_t(7), uint8_t(12), uint8_t(20), uint8_t(27), uint8_t(36), uint8_t(41),
                       uint8_t(43)}) {
    ChampVar cv;
    // An all-zero cell, so only the kind byte set below differs between cases.
    std::memset(&cv, 0, sizeof cv);
    cv.kind = kind;
    int16_t err = 0;
    EXPECT_EQ(Item(cv, false, &err), Bytes{kind});
    EXPECT_EQ(err, kBuffErr_NoForm) << int(kind);
    // Such a kind byte reads back as an undefined value, without error.
    ChampVar back;
    // The reader accepts such a kind byte and leaves the trailing bytes 1 and 2 unread, unlike the
    // writer, which reports 59.
    EXPECT_EQ(ReadItem(Bytes{kind, 1, 2}, false, back), 0);
    EXPECT_EQ(back.kind, kCV_Undefined);
  }
  // The error is not sticky.
  ChampVar shortString;
  std::memset(&shortString, 0, sizeof shortString);
  // An all-zero cell is kind 0, which has no form.
  EXPECT_EQ(AddChampVarToBuff(fBuffer, shortString, nullptr), kBuffErr_NoForm);
  EXPECT_EQ(AddLongToBuff(fBuffer, 1), 0);
}

TEST_F(BufferTemp, TruncatedAndLyingItemsAreRefused) {
  std::vector<ChampVar> cells = SampleCells();
  for (bool swap : {false, true}) {
    for (const ChampVar& cv : cells) {
      Bytes bytes = Item(cv, swap);
      // Every proper prefix, from the empty one up to one byte short, must fail and leave the cell
      // undefined.
      for (size_t cut = 0; cut < bytes.size(); ++cut) {
        ChampVar back;
        int16_t err = ReadItem(Bytes(bytes.begin(), bytes.begin() + cut), swap, back);
        ASSERT_EQ(err, kBuffErr_ReadPast) << "kind " << int(cv.kind) << " cut at " << cut;
        ASSERT_EQ(back.kind, kCV_Undefined);
      }
    }
  }
  for (ChampVar& cv : cells) effcv(cv);

  // Counts and sizes the data cannot hold are refused before anything is allocated.
  const Bytes lies[] = {
      {16, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},  // a longint array of 2^31 - 1 elements
      {16, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0},  // a negative count
      {30, 0x7F, 0, 0, 0, 1},                    // a BLOB larger than the data
      {33, 0x40, 0, 0, 0, 0, 'a'},               // a Unicode text larger than the data
      {21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3},        // a fixed-length string array of odd element size
      {40, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0},  // a variable name of 512 bytes
      {38, 0, 0, 0, 5, '"', 'b', 'i', 'n', '"', 0x7F, 0, 0, 0, 0, 0, 0, 0},  // binary JSON larger than the data
  };
  for (const Bytes& lie : lies) {
    ChampVar back;
    // Read big-endian, so the counts are as written: 0x7FFFFFFF, a negative count, and so on.
    EXPECT_EQ(ReadItem(lie, true, back), kBuffErr_ReadPast) << int(lie[0]);
    EXPECT_EQ(back.kind, kCV_Undefined);
  }
}

TEST_F(BufferTemp, Pointers) {
  // A field pointer without a context: tag 0, table, field.
  ChampVar field = Of(kCV_Pointer);
  CVSet<kelp::IRefCountable*>(field, kCVOff_Payload, VQ7Pointer::CreateFieldPointer(2, 5));
  // Kind 40, tag 0, then table 2 and field 5 as big-endian int16s.
  EXPECT_EQ(Item(field, true), (Bytes{40, 0, 0, 2, 0, 5}));

  // A variable pointer is flattened through the context, and read back without one from the
  // interpreter's form.
  VRefPtr<VDBLanguageContext> context = VRefPtr<VDBLanguageContext>::Adopt(new VDBLanguageContext);
  ChampVar variable = Of(kCV_Pointer);
  CVSet<kelp::IRefCountable*>(variable, kCVOff_Payload, VQ7Pointer::CreateVariablePointer(1, VString("vX"), 3, -1));
  Bytes bytes = Item(variable, true, nullptr, context.Get());
  // Kind 40, tag 1, int32 3 and -1, an int32 length of 4, then the flattened name: scope 1, length
  // 2, "vX".
  EXPECT_EQ(bytes, (Bytes{40, 1, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 4, 1, 2, 'v', 'X'}));
  // The null reader rebuilds the pointer from the interpreter's flattened form; the context reads
  // the same bytes the same way.
  for (VDBLanguageContext* reader : {static_cast<VDBLanguageContext*>(nullptr), context.Get()}) {
    ChampVar back;
    ASSERT_EQ(ReadItem(bytes, true, back, reader), 0);
    EXPECT_TRUE(Q7PointersEqual(nullptr, CVPointer(variable), CVPointer(back)));
    effcv(back);
  }

  // A context with its own flattening is used both ways.
  VRefPtr<VDBLanguageContext> reversing = VRefPtr<VDBLanguageContext>::Adopt(new ReversingContext);
  bytes = Item(variable, false, nullptr, reversing.Get());
  // The last four bytes are the flattened name with its characters reversed by ReversingContext.
  EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{1, 2, 'X', 'v'}));
  ChampVar back;
  ASSERT_EQ(ReadItem(bytes, false, back, reversing.Get()), 0);
  EXPECT_TRUE(Q7PointersEqual(nullptr, CVPointer(variable), CVPointer(back)));
  effcv(back);

  // Without a context a variable pointer cannot be written: the zero block and 59.
  int16_t err = 0;
  // Tag 0 and two zero int16s, the same size as a field pointer, so the bytes stay aligned even
  // though the buffer must be discarded.
  EXPECT_EQ(Item(variable, false, &err), (Bytes{40, 0, 0, 0, 0, 0}));
  EXPECT_EQ(err, kBuffErr_NoForm);
  effcv(field);
  effcv(variable);
}

TEST_F(BufferTemp, ParameterListsResolvePointersToVariables) {
  VRefPtr<VariablesContext> context = VRefPtr<VariablesContext>::Adopt(new VariablesContext);
  context->fLongints["vCount"] = 0x0A0B0C0D;
  auto pointerTo = [](const char* name) {
    ChampVar cv;
    BuildEmptyCV(kCV_Pointer, 0, cv);
    CVSet<kelp::IRefCountable*>(cv, kCVOff_Payload, VQ7Pointer::CreateVariablePointer(1, VString(name), -1, -1));
    return cv;
  };
  ChampVar first = pointerTo("vCount");
  ChampVar again = pointerTo("vCount");
  ChampVar field = Of(kCV_Pointer);
  CVSet<kelp::IRefCountable*>(field, kCVOff_Payload, VQ7Pointer::CreateFieldPointer(1, 2));
  // The same variable through a legacy pointer record.
  pointeurrec record;
  GetNullPointer(record);
  record.kind = 1;
  record.scope = 1;
  std::memcpy(record.name, "\006vCount", 7);
  std::memcpy(&record.index, "\xFF\xFF\xFF\xFF", 4);
  record.stackFrame = 0;
  ChampVar legacy = Of(kCV_LegacyPointer);
  char** h = nouvhandle(sizeof record);
  std::memcpy(*h, &record, sizeof record);
  CVSet<char**>(legacy, kCVOff_Payload, h);

  // Big-endian, so the expected bytes below read in natural order.
  fBuffer.swapBytes = 1;
  std::vector<kelp::VRefPtr<kelp::IRefCountable>> list;
  ChampVar number = Scalar<int16_t>(kCV_Integer, 7);
  for (const ChampVar* cv : {&number, &first, &field, &again, &legacy})
    ASSERT_EQ(AddChampVarToBuff_WithResolvedPointer(fBuffer, *cv, context.Get(), list), 0);
  // The substitute is "p2" because the first pointer to vCount is the second entry of the list,
  // after the integer; the block is tag 1, -1, -1, length 4, scope 0, length 2, "p2".
  const Bytes p2 = {40, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 4, 0, 2, 'p', '2'};
  Bytes expected = {8, 0, 7};
  expected.insert(expected.end(), p2.begin(), p2.end());
  expected.insert(expected.end(), {9, 0x0A, 0x0B, 0x0C, 0x0D});  // its value, once
  expected.insert(expected.end(), {40, 0, 0, 1, 0, 2, 5});       // a field pointer and the kind byte 5
  expected.insert(expected.end(), p2.begin(), p2.end());
  // The repeated pointer to vCount gives p2 again and only the kind byte 5, with no second copy of
  // the value.
  expected.push_back(5);
  // The legacy record names the same scope and variable, so it too becomes p2 followed by 5.
  expected.insert(expected.end(), p2.begin(), p2.end());
  expected.push_back(5);
  EXPECT_EQ(Contents(fBuffer), expected);
  // Only the first occurrence fetched the value.
  EXPECT_EQ(context->fCopies, 1);
  ASSERT_EQ(list.size(), 5u);
  // Only the first occurrence's entry holds the pointer; the integer, the field pointer and both
  // repeats give null entries.
  EXPECT_EQ(list[1].Get(), CVPointer(first));
  for (size_t i : {0u, 2u, 3u, 4u}) EXPECT_EQ(list[i].Get(), nullptr) << i;

  // The receiver reads pointers to the substitute variables and the values.
  Reread();
  ChampVar cv;
  EXPECT_EQ(GetChampVarFromBuff(fBuffer, cv, nullptr), 0);
  // The leading integer is not needed.
  effcv(cv);
  EXPECT_EQ(GetChampVarFromBuff(fBuffer, cv, nullptr), 0);
  // Starts at 9 so the check proves the call stored scope 0.
  uint8_t scope = 9;
  VString name;
  int32_t index = 0, index2 = 0, frame = 0;
  ASSERT_TRUE(static_cast<VQ7Pointer*>(CVPointer(cv))->ResolveVariablePointer(scope, name, index, index2, frame));
  EXPECT_EQ(scope, 0);
  EXPECT_EQ(name.ToUTF8(), "p2");
  effcv(cv);
  EXPECT_EQ(GetChampVarFromBuff(fBuffer, cv, nullptr), 0);
  // The third item is vCount's value, which followed the first p2.
  EXPECT_EQ(CVGet<int32_t>(cv, kCVOff_Payload), 0x0A0B0C0D);
  ReleaseRead();
  for (ChampVar* c : {&first, &again, &field, &legacy}) effcv(*c);
}

TEST_F(BufferTemp, VariableRecords) {
  vardef def{};
  def.index = 4;
  def.index2 = -1;
  def.scope = 2;
  def.flags = 0x81;
  // A Pascal name of length 4, "<>vA".
  std::memcpy(def.name, "\004<>vA", 5);
  ChampVar value = Text("hello");
  fBuffer.swapBytes = 1;
  ASSERT_EQ(AddVarToBuff(fBuffer, def, &value, nullptr), 0);
  ASSERT_EQ(AddVarToBuff(fBuffer, def, nullptr, nullptr), 0);
  // The flattened name (scope 2, length 4, "<>vA"), the flags 0x81, then index 4 and index2 -1 as
  // big-endian int32s.
  Bytes head = {2, 4, '<', '>', 'v', 'A', 0x81, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes expected = head;
  // The value item follows only the first record: kind 2, int16 length 5, "hello".
  expected.insert(expected.end(), {2, 0, 5, 'h', 'e', 'l', 'l', 'o'});
  expected.insert(expected.end(), head.begin(), head.end());
  EXPECT_EQ(Contents(fBuffer), expected);

  Reread();
  vardef back{};
  ChampVar cv;
  ASSERT_EQ(GetVarFromBuff(fBuffer, back, &cv, nullptr), 0);
  EXPECT_EQ(std::memcmp(back.name, def.name, 5), 0);
  EXPECT_EQ(back.scope, 2);
  EXPECT_EQ(back.flags, 0x81);
  EXPECT_EQ(back.index, 4);
  EXPECT_EQ(back.index2, -1);
  // Compared as re-written bytes, since the cell holds a text handle.
  EXPECT_EQ(Item(cv, false), Item(value, false));
  effcv(cv);
  ASSERT_EQ(GetVarFromBuff(fBuffer, back, nullptr, nullptr), 0);
  // Both records, the second without a value, consumed every byte.
  EXPECT_EQ(GetBuffPos(fBuffer), GetBuffLen(fBuffer));
  // Nothing left: the name cannot be read back, the error sticks and the cell is undefined.
  EXPECT_EQ(GetVarFromBuff(fBuffer, back, &cv, nullptr), kBuffErr_ReadPast);
  EXPECT_EQ(cv.kind, kCV_Undefined);
  ReleaseRead();

  // A scope the form does not allow, or a name running past the data.
  for (Bytes bad : {Bytes{4, 1, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{1, 9, 'a', 'b'}}) {
    char** h = nouvhandle(int64_t(bad.size()));
    std::memcpy(*h, bad.data(), bad.size());
    buffertemp b;
    InitBufTempForRead(b, false, h);
    EXPECT_EQ(GetVarFromBuff(b, back, nullptr, nullptr), kBuffErr_ReadPast);
    // A refused name leaves the position where it was.
    EXPECT_EQ(GetBuffPos(b), 0);
    effhandle(h);
  }
  effcv(value);
}

TEST_F(BufferTemp, JSONValues) {
  auto* object = new kelp::VJSONObject;
  object->SetProperty("k", VJSONValue(2.5));
  VJSONValue value(object);
  // The JSON value holds its own reference to the object, so the one from new is released here.
  object->Release();
  AddJSONValueToBuff(fBuffer, value, nullptr);
  VJSONValue null;
  null.SetNull();
  AddJSONValueToBuff(fBuffer, null, nullptr);
  // A text that the parser refuses reads as whatever the parser left, without error.
  AddLongToBuff(fBuffer, 3);
  AddCStrToBuff(fBuffer, "{x!");
  AddLongToBuff(fBuffer, 1);
  AddCStrToBuff(fBuffer, "7");
  Bytes all = Contents(fBuffer);
  // The first block starts with its int32 text length, 9, least significant byte first.
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 4), (Bytes{9, 0, 0, 0}));
  Reread();
  VJSONValue back;
  ASSERT_EQ(GetJSONValueFromBuff(fBuffer, back), 0);
  EXPECT_TRUE(back == value);
  ASSERT_EQ(GetJSONValueFromBuff(fBuffer, back), 0);
  EXPECT_TRUE(back.IsNull());
  // The refused text still reads with 0; what the parser left is not checked.
  EXPECT_EQ(GetJSONValueFromBuff(fBuffer, back), 0);
  ASSERT_EQ(GetJSONValueFromBuff(fBuffer, back), 0);
  // The length prefix let the refused block's 3 bytes be skipped exactly, so the next block reads
  // normally.
  EXPECT_TRUE(back == VJSONValue(7.0));
  ReleaseRead();
}

TEST_F(BufferTemp, RecordsAreSwappedByTheirLayout) {
  // Calling it again checks the loading succeeded, which SetUpTestSuite does not.
  ASSERT_EQ(InitTokens(), 0);
  // Layout 4: LONG size, WORD count, WORD flags.
  Bytes big = {0, 0, 1, 0, 0, 2, 0, 3};
  AddToBuff(fBuffer, big.data(), 8);
  AddToBuff(fBuffer, big.data(), 8);
  Reread();
  struct {
    int32_t size;
    int16_t count, flags;
  } header;
  // Set after Reread, so only the conversion of the records read from here on is affected.
  fBuffer.swapBytes = 1;
  ASSERT_EQ(GetStructFromBuf(fBuffer, &header, 8, 4), 0);
  EXPECT_EQ(header.size, 256);
  EXPECT_EQ(header.count, 2);
  EXPECT_EQ(header.flags, 3);
  fBuffer.swapBytes = 0;  // in the machine's order nothing is converted
  ASSERT_EQ(GetStructFromBuf(fBuffer, &header, 8, 4), 0);
  // Unconverted, the count bytes 0, 2 give 0x0200 on a little-endian machine.
  EXPECT_EQ(header.count, 0x0200);
  // Two records consumed all 16 bytes.
  EXPECT_EQ(GetStructFromBuf(fBuffer, &header, 8, 4), kBuffErr_ReadPast);
  ReleaseRead();
}

TEST_F(BufferTemp, Classes) {
  char** h;
  {
    // A swapping buffer in temporary memory, so the long below is 01 02 03 04.
    CBufferTemp owned(true, false);
    AddLongToBuff(owned.GetBuffer(), 0x01020304);
    // The output stream appends in the buffer's order; its size is unbounded.
    BufferTempOutputStream stream(owned.GetBuffer());
    ASSERT_EQ(stream.OpenWriting(), kelp::VE_OK);
    EXPECT_EQ(stream.GetSize(), INT64_MAX);
    // Starting in the buffer's big-endian order, the word is 05 06.
    stream.PutWord(0x0506);
    // SetSize does nothing, so the buffer keeps its 6 bytes and "z" becomes the seventh.
    EXPECT_EQ(stream.SetSize(3), kelp::VE_OK);
    stream.PutData("z", 1);
    EXPECT_EQ(stream.CloseWriting(), kelp::VE_OK);
    // Grabbed before the destructor runs, which then has no handle to free.
    h = owned.GrabHandle();
  }
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(gethsize(h), 7);
  CReadBufferHandle reader(h, true);
  EXPECT_EQ(reader.ReadLong(), 0x01020304);
  // The same bytes 05 06 read little-endian give 0x0605.
  reader.Swap(false);
  EXPECT_EQ(reader.ReadShort(), 0x0605);
  char z = 0;
  // Two bytes are asked for with one left, so Read gives 0 and the read error sticks.
  EXPECT_EQ(reader.Read(&z, 2), 0);  // one byte left
  // The error set above now makes every read return 0.
  EXPECT_EQ(reader.ReadShort(), 0);
  effhandle(h);

  // A failed append is the stream's error.
  buffertemp failed;
  InitBufTempForWrite(failed, false, true);
  // A sticky error that makes every append fail.
  failed.bufError = kBuffErr_Memory;
  {
    kelp::StErrorContextInstaller errors(false);
    BufferTempOutputStream stream(failed);
    stream.OpenWriting();
    EXPECT_EQ(stream.PutByte(1), kVE_BufferAppendFailed);
  }
  // Frees the handle InitBufTempForWrite allocated; the forced error stays in the struct.
  KillBuff(failed);
}
