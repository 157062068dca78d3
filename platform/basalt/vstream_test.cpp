/*
 * Exercises VStream's base rules through VMemoryStream, VConstPtrStream and a test subclass whose
 * data hook fails on demand. Values are written in both byte orders and read back. Sticky errors
 * are checked as they arise from short reads, wrong modes and failing hooks. The tests also cover
 * positions past the end, resizing, forged string counts, and values written with and without
 * their kind. Most tests install an error context so the errors pushed on the task's stack can be
 * counted and inspected. Write sessions are closed and the same stream is reopened for reading,
 * which shows that both modes share one block.
 */
#include "platform/basalt/vstream.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

// Copies the current logical content, so a test can inspect it while the stream is still open for
// writing.
std::vector<uBYTE> Bytes(const VMemoryStream& s) { return {s.GetDataPtr(), s.GetDataPtr() + s.GetDataSize()}; }

}  // namespace

TEST(StreamByteOrder, TypedValuesLandInTheChosenOrderAndReadBack) {
  struct Case {
    const char* name;
    bool bigEndian;
    // The exact bytes PutLong must leave at the start of the block for this case's order.
    std::vector<uBYTE> longBytes;  // PutLong(0x01020304)
  } cases[] = {
      {"little-endian", false, {0x04, 0x03, 0x02, 0x01}},
      {"big-endian", true, {0x01, 0x02, 0x03, 0x04}},
  };
  const sWORD words[] = {1, -2, 0x1234};
  const sLONG longs[] = {7, -8, 0x0A0B0C0D};
  // The last character lies outside the BMP and takes two UTF-16 units, so the byte count below
  // relies on GetLength counting units.
  const VString text(u"h\u00E9llo \U0001F600");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VMemoryStream s;
    c.bigEndian ? s.SetBigEndian() : s.SetLittleEndian();
    // Only the big-endian case needs swapping on this machine, so NeedSwap mirrors the case flag.
    EXPECT_EQ(s.NeedSwap(), c.bigEndian);  // this machine is little-endian
    ASSERT_EQ(s.OpenWriting(), VE_OK);
    s.PutLong(0x01020304);
    s.PutByte(0xAB);
    s.PutWord(-12345);
    s.PutLong8(-0x0102030405060708LL);
    s.PutReal(-1.5e-300);
    s.PutWords(words, 3);
    s.PutLongs(longs, 3);
    s.PutString(text);
    ASSERT_EQ(s.CloseWriting(), VE_OK);

    std::vector<uBYTE> bytes = Bytes(s);
    // Long 4, byte 1, word 2, Long8 8 and Real 8 bytes, then three words (6) and three longs (12),
    // then the string's 32-bit count (4) and 2 bytes per unit.
    ASSERT_EQ(bytes.size(), 4 + 1 + 2 + 8 + 8 + 6 + 12 + 4 + 2 * size_t(text.GetLength()));
    EXPECT_EQ(std::vector<uBYTE>(bytes.begin(), bytes.begin() + 4), c.longBytes);
    // A Real is swapped as a whole 8-byte word.
    uint64_t realBits;
    // The Real starts at offset 15, after the 4 + 1 + 2 + 8 bytes written before it.
    std::memcpy(&realBits, bytes.data() + 15, 8);
    uint64_t expectedBits = std::bit_cast<uint64_t>(-1.5e-300);
    EXPECT_EQ(realBits, c.bigEndian ? __builtin_bswap64(expectedBits) : expectedBits);

    // Reopening moves the position back to 0 over the bytes the write session left in the block.
    ASSERT_EQ(s.OpenReading(), VE_OK);
    EXPECT_EQ(s.GetLong(), 0x01020304);
    EXPECT_EQ(s.GetByte(), 0xAB);
    EXPECT_EQ(s.GetWord(), -12345);
    EXPECT_EQ(s.GetLong8(), -0x0102030405060708LL);
    EXPECT_EQ(s.GetReal(), -1.5e-300);
    sWORD w[3];
    sLONG l[3];
    VSize got = 0;
    EXPECT_EQ(s.GetWords(w, 3, &got), VE_OK);
    // got counts whole words delivered, not bytes.
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(s.GetLongs(l, 3), VE_OK);
    EXPECT_TRUE(std::equal(w, w + 3, words));
    EXPECT_TRUE(std::equal(l, l + 3, longs));
    VString back;
    EXPECT_EQ(s.GetString(back), VE_OK);
    EXPECT_EQ(back, text);
    // The reads consumed the block exactly, ending at the logical size.
    EXPECT_EQ(s.GetPos(), s.GetSize());
    EXPECT_EQ(s.CloseReading(), VE_OK);
  }
  // The caller's arrays are not swapped in place.
  EXPECT_EQ(words[2], 0x1234);
}

TEST(StreamEOF, ShortReadDeliversWhatIsThereThenSticks) {
  std::vector<uBYTE> content(100);
  for (size_t i = 0; i < content.size(); ++i) content[i] = uBYTE(i);
  // Each byte equals its offset, so a byte read back tells where it came from.
  VMemoryStream s(content.data(), content.size());
  // Collects the errors pushed during the test so their number and codes can be checked.
  StErrorContextInstaller errors(false);
  ASSERT_EQ(s.OpenReading(), VE_OK);
  // Position 95 leaves 5 of the 100 bytes, so a 10-byte read comes up short.
  ASSERT_EQ(s.SetPos(95), VE_OK);

  uBYTE buffer[10] = {};
  VSize got = 0;
  // Bytes 95 to 99 land in buffer[0..4], the position moves past them to 100, and VE_STREAM_EOF
  // becomes sticky.
  EXPECT_EQ(s.GetData(buffer, 10, &got), VE_STREAM_EOF);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(buffer[0], 95);
  EXPECT_EQ(buffer[4], 99);
  EXPECT_EQ(s.GetPos(), 100);
  EXPECT_EQ(s.GetLastError(), VE_STREAM_EOF);
  EXPECT_EQ(errors.GetLastError(), VE_STREAM_EOF);

  // Further operations do nothing and return the sticky error, without piling up errors.
  EXPECT_EQ(s.SetPos(0), VE_STREAM_EOF);
  // SetPos(0) was refused by the sticky error, so the position stays at the end.
  EXPECT_EQ(s.GetPos(), 100);
  sLONG value = 1;
  EXPECT_EQ(s.GetLong(value), VE_STREAM_EOF);
  // The filling form of GetLong overwrote the caller's 1 with 0 after the error.
  EXPECT_EQ(value, 0);
  // Only the first error was pushed; the later refusals returned it without pushing again.
  EXPECT_EQ(errors.GetContext().GetCount(), 1u);

  // After the reset the same open session works again: back to 0, where the byte read is 0.
  s.ResetLastError();
  EXPECT_EQ(s.SetPos(0), VE_OK);
  EXPECT_EQ(s.GetByte(), 0);
  EXPECT_EQ(s.CloseReading(), VE_OK);
}

TEST(StreamStickyError, TheFirstErrorWinsUntilReset) {
  VMemoryStream s;
  StErrorContextInstaller errors(false);
  ASSERT_EQ(s.OpenReading(), VE_OK);
  // A write on a stream open for reading fails, and that first error becomes the session's sticky
  // error.
  EXPECT_EQ(s.PutLong(1), VE_STREAM_NOT_OPENED);  // not opened for writing
  // The empty stream would report EOF, but the sticky error turns GetLong into a no-op returning
  // 0.
  EXPECT_EQ(s.GetLong(), 0);
  // Reading past the end would be VE_STREAM_EOF, but the first error stays.
  EXPECT_EQ(s.GetLastError(), VE_STREAM_NOT_OPENED);
  EXPECT_EQ(errors.GetContext().GetCount(), 1u);
  // Closing reports the session's error; reopening starts clean.
  EXPECT_EQ(s.CloseReading(), VE_STREAM_NOT_OPENED);
  // This open succeeds because CloseReading closed the stream even though it returned an error.
  ASSERT_EQ(s.OpenWriting(), VE_OK);
  EXPECT_EQ(s.GetLastError(), VE_OK);
  EXPECT_EQ(s.PutLong(1), VE_OK);
  EXPECT_EQ(s.CloseWriting(), VE_OK);
}

TEST(StreamModes, OpenCloseAndPositionErrors) {
  struct Case {
    const char* name;
    // Each case's captureless lambda converts to this function pointer.
    VError (*run)(VStream&);
    VError expected;
  } cases[] = {
      {"get while closed", [](VStream& s) { uBYTE b; return s.GetData(&b, 1); }, VE_STREAM_NOT_OPENED},
      {"set pos while closed", [](VStream& s) { return s.SetPos(0); }, VE_STREAM_NOT_OPENED},
      {"close while closed", [](VStream& s) { return s.CloseWriting(); }, VE_STREAM_NOT_OPENED},
      {"open twice", [](VStream& s) { s.OpenReading(); return s.OpenWriting(); }, VE_STREAM_ALREADY_OPENED},
      {"close the other mode", [](VStream& s) { s.OpenReading(); return s.CloseWriting(); }, VE_STREAM_NOT_OPENED},
      {"negative position", [](VStream& s) { s.OpenReading(); return s.SetPos(-1); }, VE_STREAM_BAD_POSITION},
      {"set size while reading", [](VStream& s) { s.OpenReading(); return s.SetSize(0); }, VE_STREAM_NOT_OPENED},
  };
  // Each case gets a fresh stream and error context, so a mode left open by one case cannot affect
  // the next.
  for (const auto& c : cases) {
    StErrorContextInstaller errors(false);
    VMemoryStream s;
    EXPECT_EQ(c.run(s), c.expected) << c.name;
    // The failing call must also have pushed its code on the task's error stack.
    EXPECT_TRUE(errors.GetContext().Contains(c.expected)) << c.name;
  }
}

TEST(StreamMemory, WritingPastTheEndSizingAndStealing) {
  VMemoryStream s;
  ASSERT_EQ(s.OpenWriting(), VE_OK);
  // A position past the end is allowed while writing; the next PutByte fills offsets 0 to 3 with
  // zeros.
  ASSERT_EQ(s.SetPos(4), VE_OK);
  s.PutByte(9);
  EXPECT_EQ(Bytes(s), (std::vector<uBYTE>{0, 0, 0, 0, 9}));
  // Overwriting in the middle keeps the size.
  s.SetPos(1);
  s.PutByte(7);
  // Overwriting offset 1 inside the block keeps its size at 5.
  EXPECT_EQ(s.GetSize(), 5);
  // Shrinking below the position pulls it back; growing adds zeros.
  ASSERT_EQ(s.SetPos(5), VE_OK);
  // Truncating to 2 while at position 5 pulls the position back to 2.
  ASSERT_EQ(s.SetSize(2), VE_OK);
  EXPECT_EQ(s.GetPos(), 2);
  ASSERT_EQ(s.SetSize(3), VE_OK);
  // Growing from 2 to 3 adds one zero after the kept bytes 0 and 7.
  EXPECT_EQ(Bytes(s), (std::vector<uBYTE>{0, 7, 0}));
  EXPECT_EQ(s.CloseWriting(), VE_OK);

  // StealData moves the block out after closing, and the stream's size drops to 0.
  std::vector<uBYTE> stolen = s.StealData();
  EXPECT_EQ(stolen, (std::vector<uBYTE>{0, 7, 0}));
  EXPECT_EQ(s.GetSize(), 0);
}

TEST(StreamConstPtr, ReadsTheCallersBytesAndRefusesWriting) {
  // Read big-endian, the first four bytes give 42 and leave one byte for the word read.
  const uBYTE data[] = {0x00, 0x00, 0x00, 0x2A, 0xFF};
  VConstPtrStream s(data, sizeof data);
  StErrorContextInstaller errors(false);
  // The subclass hook refuses writing, so the stream stays closed and can still be opened for
  // reading.
  EXPECT_EQ(s.OpenWriting(), VE_STREAM_CANNOT_WRITE);
  EXPECT_FALSE(s.IsWriting());
  ASSERT_EQ(s.OpenReading(), VE_OK);
  s.SetBigEndian();
  EXPECT_EQ(s.GetLong(), 42);
  // Two bytes wanted, one there: GetWord returns 0 and sets VE_STREAM_EOF, yet the position still
  // advances past the delivered byte to 5.
  EXPECT_EQ(s.GetWord(), 0);  // one byte left
  EXPECT_EQ(s.GetLastError(), VE_STREAM_EOF);
  EXPECT_EQ(s.GetPos(), 5);
}

TEST(StreamString, ForgedCountsFailWithoutTouchingTheText) {
  struct Case {
    const char* name;
    std::vector<uBYTE> bytes;
    VError expected;
  } cases[] = {
      // Claims two billion units but carries one: no two-billion allocation, just the end of data.
      {"count larger than the data", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}, VE_STREAM_EOF},
      {"negative count", {0xFF, 0xFF, 0xFF, 0xFF}, VE_STREAM_BAD_DATA},
      {"odd byte", {0x01, 0, 0, 0, 'a'}, VE_STREAM_EOF},
      {"no count", {0x01, 0}, VE_STREAM_EOF},
  };
  for (const auto& c : cases) {
    StErrorContextInstaller errors(false);
    // The case's bytes are read in place, in the default order with no swap.
    VConstPtrStream s(c.bytes.data(), c.bytes.size());
    s.OpenReading();
    VString text("kept");
    // However GetString fails, the text keeps its previous content.
    EXPECT_EQ(s.GetString(text), c.expected) << c.name;
    EXPECT_EQ(text, VString("kept")) << c.name;
  }
}

namespace {

// A stream whose hooks fail on demand, to check what the base does with their results.
class FailingStream : public VStream {
 public:
  // kReturn returns a code without pushing; kPushWithParameter pushes its own error with a
  // parameter and returns the same code; kThrowBadAlloc lets an exception escape the hook.
  enum class Failure { kNone, kReturn, kPushWithParameter, kThrowBadAlloc };
  Failure fFailure = Failure::kNone;

 protected:
  VError DoPutData(const void*, VSize) override {
    switch (fFailure) {
      case Failure::kNone:
        return VE_OK;
      case Failure::kReturn:
        return VE_FILE_IO;
      // Pushes VE_FILE_IO with a parameter and returns the same code, so the base must not push it
      // a second time.
      case Failure::kPushWithParameter: {
        StThrowError err(VE_FILE_IO);
        err.SetParameter("path", "/tmp/x");
        return err.GetError();
      }
      case Failure::kThrowBadAlloc:
        throw std::bad_alloc();
    }
    return VE_OK;
  }
  // Delivers nothing; reads are not exercised through this stream.
  VError DoGetData(void*, VSize& size) override {
    size = 0;
    return VE_OK;
  }
  sLONG8 DoGetSize() override { return 0; }
};

}  // namespace

TEST(StreamHooks, HookErrorsArePushedOnceAndAllocationFailuresBecomeMemoryFull) {
  struct Case {
    FailingStream::Failure failure;
    VError expected;
    bool withParameter;
  } cases[] = {
      {FailingStream::Failure::kReturn, VE_FILE_IO, false},
      {FailingStream::Failure::kPushWithParameter, VE_FILE_IO, true},
      {FailingStream::Failure::kThrowBadAlloc, VE_MEMORY_FULL, false},
  };
  for (const auto& c : cases) {
    StErrorContextInstaller errors(false);
    FailingStream s;
    // The failure is chosen after opening, so opening uses the default hook and succeeds.
    s.OpenWriting();
    s.fFailure = c.failure;
    EXPECT_EQ(s.PutLong(1), c.expected);
    EXPECT_EQ(s.GetPos(), 0);  // a failed write does not advance
    // The second PutLong never reaches the hook and just returns the sticky error.
    EXPECT_EQ(s.PutLong(2), c.expected);
    // Exactly one error is pushed in each case: by the hook itself, by the base for a returned
    // code, or by the base as VE_MEMORY_FULL for bad_alloc.
    ASSERT_EQ(errors.GetContext().GetCount(), 1u);
    // The parameter is present only when the hook pushed its own error.
    EXPECT_EQ(errors.GetContext().GetLast()->GetParameter("path") == VString("/tmp/x"), c.withParameter);
    // Closing reports the session's sticky error.
    EXPECT_EQ(s.CloseWriting(), c.expected);
  }
}

TEST(VStreamValues, WithAndWithoutKind) {
  VMemoryStream s;
  ASSERT_EQ(s.OpenWriting(), VE_OK);
  // Written big-endian; the reading session sets the same order so the kind and number fields come
  // back intact.
  s.SetBigEndian();
  VTime time;
  ASSERT_TRUE(time.FromUTCTime(1999, 12, 31, 23, 59, 59));
  VStringValue empty;
  // A null string value is stored as its kind and a null flag of 1, with no content after it.
  empty.SetNull(true);
  EXPECT_EQ(s.PutValue(VStringValue(VString("name")), true), VE_OK);
  EXPECT_EQ(s.PutValue(time, true), VE_OK);
  EXPECT_EQ(s.PutValue(empty, true), VE_OK);
  // Without kind, only the null flag and the long itself are written, so it must be read into a
  // value of the right kind.
  EXPECT_EQ(s.PutValue(VLong(-7), false), VE_OK);
  ASSERT_EQ(s.CloseWriting(), VE_OK);

  ASSERT_EQ(s.OpenReading(), VE_OK);
  s.SetBigEndian();
  // GetValue() allocates from the kind read; unique_ptr deletes it as the caller must.
  std::unique_ptr<VValueSingle> name(s.GetValue());
  ASSERT_TRUE(name);
  EXPECT_EQ(name->GetValueKind(), VK_STRING);
  VString text;
  name->GetString(text);
  EXPECT_EQ(text, VString("name"));
  std::unique_ptr<VValueSingle> read(s.GetValue());
  ASSERT_TRUE(read && read->GetValueKind() == VK_TIME);
  EXPECT_EQ(static_cast<const VTime&>(*read), time);
  std::unique_ptr<VValueSingle> null(s.GetValue());
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->IsNull());
  VLong number(3);
  // Reads the kindless value into the existing VLong, replacing 3 with -7.
  EXPECT_EQ(s.GetValue(number), VE_OK);
  EXPECT_EQ(number.GetLong(), -7);
  // Past the end: the value stays as it was.
  EXPECT_NE(s.GetValue(number), VE_OK);
  EXPECT_EQ(number.GetLong(), -7);
  s.CloseReading();

  // A kind without a stream form, and a null flag that is neither 0 nor 1, are refused.
  const uint8_t bad[][4] = {{0, 12, 0, 0}, {0, 4, 2, 0}};
  for (const auto& bytes : bad) {
    // Each row is read as a kind-prefixed value from a copy of its four bytes.
    VMemoryStream in(bytes, sizeof bytes);
    in.OpenReading();
    in.SetBigEndian();
    StErrorContextInstaller errors(false);
    EXPECT_EQ(std::unique_ptr<VValueSingle>(in.GetValue()), nullptr);
    EXPECT_EQ(in.GetLastError(), VE_STREAM_BAD_DATA);
  }
}

