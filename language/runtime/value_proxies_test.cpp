// Working copies of arrays and BLOBs over bare cells and over sources that count or refuse writes.
#include "language/runtime/value_proxies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/value_text_forms.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_single.h"
#include "testing/support/core/value/test_cells.h"
#include "testing/support/data/source_test_support.h"

namespace {

using test_cells::Empty;

// Builds a cell holding an array of the kind with elements 0 to n and declared length 0; a failed
// creation is recorded by the EXPECT, but the cell is still returned.
ChampVar Array(uint8_t kind, int32_t n) {
  ChampVar cv = Empty();
  EXPECT_EQ(NewArray(cv, kind, 0, n), 0);
  return cv;
}

using source_tests::CountingSource;

// ValidIndex accepts 0 to n inclusive: with n = 3, indexes 0 and 3 pass and 4 and -1 fail. Typed
// calls on the wrong kind or index answer with the header's codes and reset their outputs.
TEST(ArrayWorkingCopy, IndexesAndTypedReadsByKind) {
  ChampVar longs = Array(kCV_LongintArray, 3);
  VDataSource_value source(&longs, kDSOption_Convert, false);
  {
    VDataSource_array array(&source);
    EXPECT_EQ(array.GetCount(), 3);
    EXPECT_TRUE(array.ValidIndex(0));
    EXPECT_TRUE(array.ValidIndex(3));
    EXPECT_FALSE(array.ValidIndex(4));
    EXPECT_FALSE(array.ValidIndex(-1));
    int32_t value = 99;
    // The direct view covers at most elements 0 to 3, so index 4 falls through to GetLongElement,
    // which answers -7 and overwrites the 99 with 0.
    EXPECT_EQ(array.GetLong(4, &value), kDS_IndexOutOfRange);
    EXPECT_EQ(value, 0);
    int32_t found = 0;
    EXPECT_EQ(array.FindString(kelp::VString("x"), 1, &found), kDS_KindMismatch);
    EXPECT_EQ(found, -1);
    EXPECT_EQ(array.SetBool(1, true), kDS_KindMismatch);
  }
  // The cell is disposed of only after the working copy's block has closed, so the destructor's
  // flush still reaches a live cell.
  effcv(longs);

  ChampVar reals = Array(kCV_RealArray, 2);
  VDataSource_value realSource(&reals, kDSOption_Convert, false);
  {
    VDataSource_array array(&realSource);
    ASSERT_EQ(array.SetReal(1, 2.7), kDS_OK);
    ASSERT_EQ(array.SetReal(2, -2.7), kDS_OK);
    int32_t a = 0, b = 0;
    // A real element read as a longint is truncated toward zero: 2.7 gives 2 and -2.7 gives -2,
    // not 3 and -3.
    EXPECT_EQ(array.GetLong(1, &a), kDS_OK);
    EXPECT_EQ(array.GetLong(2, &b), kDS_OK);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, -2);
  }
  effcv(reals);

  ChampVar shorts = Array(kCV_IntegerArray, 2);
  VDataSource_value shortSource(&shorts, kDSOption_Convert, false);
  {
    VDataSource_array array(&shortSource);
    // An integer array keeps the low 16 bits of a longint: 70000 - 65536 = 4464.
    ASSERT_EQ(array.SetLong(1, 70000), kDS_OK);
    int32_t value = 0;
    EXPECT_EQ(array.GetLong(1, &value), kDS_OK);
    EXPECT_EQ(value, 4464);
  }
  effcv(shorts);
}

// Each case starts from an array of size elements with element 1 set to 41 and resizes it to n =
// 5. Growing from 2 and shrinking from 7 both keep the 41, while reset leaves five empty elements.
TEST(ArrayWorkingCopy, ResizeForKind) {
  struct Case {
    int32_t size;
    bool reset;
    int32_t count;
  };
  for (Case c : {Case{2, false, 5}, Case{7, false, 5}, Case{7, true, 5}}) {
    ChampVar cell = Array(kCV_LongintArray, c.size);
    VDataSource_value source(&cell, kDSOption_Convert, false);
    {
      VDataSource_array array(&source);
      ASSERT_EQ(array.SetLong(1, 41), kDS_OK);
      // kCV_Longint names the element kind; the array becomes or stays a kCV_LongintArray.
      ASSERT_EQ(array.ResizeForKind(5, kCV_Longint, 0, c.reset), kDS_OK);
      EXPECT_EQ(array.Flush(), kDS_OK);
    }
    EXPECT_EQ(cell.kind, kCV_LongintArray);
    EXPECT_EQ(GetArraySize(cell), c.count);
    EXPECT_EQ(GetLongFromArray(cell, 1), c.reset ? 0 : 41);
    effcv(cell);
  }

  // A fixed kind refuses a text array and keeps its value; a free one becomes one.
  for (bool free : {false, true}) {
    ChampVar cell = Array(kCV_LongintArray, 2);
    // The third argument lets the source change kind. ResizeForKind may replace an incompatible
    // array only when it is true; the refused case still flushes without error because nothing
    // changed.
    VDataSource_value source(&cell, kDSOption_Convert, free);
    {
      VDataSource_array array(&source);
      EXPECT_EQ(array.ResizeForKind(5, kCV_Text, 0, false), free ? kDS_OK : kDS_KindMismatch);
      EXPECT_EQ(array.Flush(), kDS_OK);
    }
    EXPECT_EQ(cell.kind, free ? kCV_TextArray : kCV_LongintArray);
    EXPECT_EQ(GetArraySize(cell), free ? 5 : 2);
    effcv(cell);
  }

  // Nothing held yet: a longint array of element 0 only.
  ChampVar none = Empty();
  // An undefined cell with kind change allowed: resizing to n = 0 creates the array, and the
  // destructor's flush writes it back without an explicit Flush.
  VDataSource_value source(&none, kDSOption_Convert, true);
  {
    VDataSource_array array(&source);
    EXPECT_EQ(array.ResizeForKind(0, kCV_Longint, 0, false), kDS_OK);
  }
  EXPECT_EQ(none.kind, kCV_LongintArray);
  EXPECT_EQ(GetArraySize(none), 0);
  effcv(none);
}

TEST(ArrayWorkingCopy, ElementWritesTouchAndHeaderChangesWriteBack) {
  ChampVar cell = Array(kCV_LongintArray, 2);
  // CountingSource counts write-backs in fWrites and stamp bumps in fTouches, which tells in-place
  // element writes apart from header changes.
  CountingSource source(&cell, false);
  {
    VDataSource_array array(&source);
    ASSERT_EQ(array.SetLong(2, 5), kDS_OK);
  }
  EXPECT_EQ(source.fWrites, 0);  // element written in place: only the stamp moves
  EXPECT_EQ(source.fTouches, 1);
  EXPECT_EQ(GetLongFromArray(cell, 2), 5);
  {
    VDataSource_array array(&source);
    // Appending changes the array's size, which is a header change, so the copy has to be written
    // back rather than only touched.
    ASSERT_EQ(array.AddLong(9), kDS_OK);
    ChampVar seen;
    ASSERT_EQ(array.GetValue(&seen), kDS_OK);  // flushes first
    EXPECT_EQ(GetArraySize(seen), 3);
  }
  // GetValue's flush already wrote the copy back and forgot it, so the destructor adds no second
  // write.
  EXPECT_EQ(source.fWrites, 1);
  EXPECT_EQ(GetArraySize(cell), 3);
  EXPECT_EQ(GetLongFromArray(cell, 3), 9);
  effcv(cell);
}

// The column fill's element write gives what the general one gives: the same answers, elements,
// conversions, cuts and touches, element 0 included, whatever the array's kind.
TEST(ArrayWorkingCopy, StoreVValueWritesWhatSetVValueWrites) {
  kelp::VLong nullLong(5);
  nullLong.SetNull(true);
  kelp::VStringValue nullText(kelp::VString("gone"));
  nullText.SetNull(true);
  // The values cover the conversions each kind must apply: -2000000000 fits a longint but not an
  // integer, 70000 overflows 16 bits, 2 to the 40th overflows 32 bits, the accented text is longer
  // than the string array's declared length 5, "42" is numeric text, and two values are null.
  const kelp::VLong big(-2000000000), small(70000);
  const kelp::VLong8 wide(int64_t(1) << 40);
  const kelp::VReal real(2.75);
  const kelp::VStringValue text(kelp::VString(u"\u00e9t\u00e9 long enough to be cut")), number(kelp::VString("42"));
  const std::vector<const kelp::VValueSingle*> values = {&big, &small, &nullLong, &wide, &real, &text, &number, &nullText};
  struct Kind {
    uint8_t kind;
    int16_t length;
  };
  for (Kind k : {Kind{kCV_LongintArray, 0}, Kind{kCV_UnicodeArray, 0}, Kind{kCV_TextArray, 0}, Kind{kCV_StringArray, 5},
                 Kind{kCV_RealArray, 0}, Kind{kCV_Long8Array, 0}, Kind{kCV_IntegerArray, 0}, Kind{kCV_DateArray, 0}}) {
    SCOPED_TRACE(int(k.kind));
    // Three equal arrays, each behind its own counting source, so that each path's answers,
    // elements and source traffic can be compared with those of the general SetVValue.
    ChampVar general = Empty(), direct = Empty(), taken = Empty();
    ASSERT_EQ(NewArray(general, k.kind, k.length, 3), 0);
    ASSERT_EQ(NewArray(direct, k.kind, k.length, 3), 0);
    ASSERT_EQ(NewArray(taken, k.kind, k.length, 3), 0);
    CountingSource generalSource(&general, false), directSource(&direct, false), takenSource(&taken, false);
    {
      // c takes the texts (TakeString, else StoreVValue as a column fill does).
      VDataSource_array a(&generalSource), b(&directSource), c(&takenSource);
      // Each value into every element, in turn, so that later writes meet an array already written.
      for (int32_t round = 0; round < 2; ++round)
        for (size_t v = 0; v < values.size(); ++v)
          for (int32_t i : {1, 0, 3, 4, -1, 2}) {
            // Indexes 4 and -1 lie outside 0 to 3 and check that the error answers match too;
            // element 0 is written as well.
            SCOPED_TRACE(testing::Message() << "value " << v << " element " << i);
            // The same flags go to all three paths, so only the path differs.
            const uint32_t flags = 20;
            const EDataSourceError expected = a.SetVValue(i, *values[v], flags, -1);
            EXPECT_EQ(b.StoreVValue(i, *values[v], flags), expected);
            // Only non-null string values can be given to TakeString, which takes bare text; every
            // other value goes to StoreVValue.
            const auto* string = dynamic_cast<const kelp::VStringValue*>(values[v]);
            if (string && !string->IsNull()) {
              kelp::VString text = string->Get();
              const bool done = c.TakeString(i, text);
              // TakeString succeeds only on the Unicode text array and indexes 0 to 3; by then c
              // has been loaded by the StoreVValue calls for the values that come earlier in the
              // list.
              EXPECT_EQ(done, k.kind == kCV_UnicodeArray && i >= 0 && i <= 3);
              // A successful take leaves the text empty; a refused one leaves it whole, and
              // StoreVValue then does the write, as a column fill would.
              EXPECT_EQ(text.ToUTF8(), done ? "" : string->Get().ToUTF8());
              if (!done) EXPECT_EQ(c.StoreVValue(i, *values[v], flags), expected);
            } else {
              EXPECT_EQ(c.StoreVValue(i, *values[v], flags), expected);
            }
            // Elements 0 to 3 are compared by their text forms after every single write, so a
            // mismatch shows at the write that caused it.
            for (int32_t e = 0; e <= 3; ++e) {
              kelp::VString x, y, z;
              wChampVarToString(a.GetWorkingCopy(), e, x, 0, nullptr);
              wChampVarToString(b.GetWorkingCopy(), e, y, 0, nullptr);
              wChampVarToString(c.GetWorkingCopy(), e, z, 0, nullptr);
              EXPECT_EQ(y.ToUTF8(), x.ToUTF8()) << "element " << e;
              EXPECT_EQ(z.ToUTF8(), x.ToUTF8()) << "element " << e;
            }
          }
    }
    // The counts are read after all three copies have been destroyed and flushed. No write resized
    // the arrays, so each still has n = 3.
    EXPECT_EQ(directSource.fTouches, generalSource.fTouches);
    EXPECT_EQ(directSource.fWrites, generalSource.fWrites);
    EXPECT_EQ(takenSource.fTouches, generalSource.fTouches);
    EXPECT_EQ(takenSource.fWrites, generalSource.fWrites);
    EXPECT_EQ(GetArraySize(direct), 3);
    EXPECT_EQ(GetArraySize(taken), 3);
    effcv(general);
    effcv(direct);
    effcv(taken);
  }
}

// The direct element writes of TakeString end with any change of the array's shape.
TEST(ArrayWorkingCopy, TakeStringRefusesElementsTheArrayLost) {
  ChampVar cell = Array(kCV_UnicodeArray, 3);
  VDataSource_value source(&cell, kDSOption_Convert, false);
  {
    VDataSource_array array(&source);
    kelp::VString first("first"), second("second"), third("third");
    EXPECT_FALSE(array.TakeString(3, first));  // nothing loaded yet: StoreVValue loads
    // GetCount loads the copy; after that the Unicode array accepts takes.
    ASSERT_EQ(array.GetCount(), 3);
    ASSERT_TRUE(array.TakeString(3, first));
    ASSERT_TRUE(array.TakeString(2, third));  // through the direct view
    EXPECT_TRUE(first.IsEmpty());
    // kCV_Undefined keeps the array Unicode, as the later takes show, and shrinking to n = 1 drops
    // elements 2 and 3. Cell() forgets the direct view, so the take of element 2 below is refused
    // and leaves second whole.
    ASSERT_EQ(array.ResizeForKind(1, kCV_Undefined, 0, false), kDS_OK);
    EXPECT_FALSE(array.TakeString(2, second));
    EXPECT_EQ(second.ToUTF8(), "second");
    EXPECT_TRUE(array.TakeString(1, second));
    // Growing to n = 4 adds empty elements 2 to 4, and element 4 can be taken.
    ASSERT_EQ(array.ResizeForKind(4, kCV_Undefined, 0, false), kDS_OK);
    kelp::VString fourth("fourth");
    EXPECT_TRUE(array.TakeString(4, fourth));
    EXPECT_EQ(array.Flush(), kDS_OK);
  }
  ASSERT_EQ(GetArraySize(cell), 4);
  // Element 0 was never written. third (at 2) and first (at 3) were lost with the shrink, so
  // elements 2 and 3 come back empty.
  const char* expected[] = {"", "second", "", "", "fourth"};
  for (int32_t i = 0; i <= 4; ++i) {
    kelp::VString text;
    GetStringFromArray(cell, i, text);
    EXPECT_EQ(text.ToUTF8(), expected[i]) << i;
  }
  effcv(cell);
}

TEST(ArrayWorkingCopy, ApplySetLongsAndBools) {
  ChampVar cell = Empty();
  // An undefined cell whose kind may change: SetLongs resizes it with reset to a longint array of
  // n = 3, then stores 4, 5 and 6 in elements 1 to 3.
  VDataSource_value source(&cell, kDSOption_Convert, true);
  {
    VDataSource_array array(&source);
    const int32_t values[] = {4, 5, 6};
    ASSERT_EQ(array.SetLongs(values, 3, 1, true), kDS_OK);
    int16_t result = 0;
    // The callback sums the elements it is given and reports their count through userData; its
    // return value arrives in result.
    auto sum = [](int32_t* elements, int32_t count, void* data) -> int16_t {
      int32_t total = 0;
      for (int32_t i = 0; i < count; ++i) total += elements[i];
      *static_cast<int32_t*>(data) = count;
      return int16_t(total);
    };
    int32_t count = 0;
    ASSERT_EQ(array.ApplyOnLongs(sum, &count, &result), kDS_OK);
    // 15 = 0 + 4 + 5 + 6, since element 0 is zero after the reset.
    EXPECT_EQ(result, 15);
    EXPECT_EQ(count, 4);  // element 0 included
    // SetAllBools serves boolean arrays only. ClearElement sets element 2 to 0 and answers -7 for
    // 4, which is past n = 3.
    EXPECT_EQ(array.SetAllBools(true), kDS_KindMismatch);
    EXPECT_EQ(array.ClearElement(2), kDS_OK);
    EXPECT_EQ(array.ClearElement(4), kDS_IndexOutOfRange);
  }
  EXPECT_EQ(GetArraySize(cell), 3);
  EXPECT_EQ(GetLongFromArray(cell, 1), 4);
  EXPECT_EQ(GetLongFromArray(cell, 2), 0);
  EXPECT_EQ(GetLongFromArray(cell, 3), 6);
  effcv(cell);

  // A boolean array of n = 10: SetAllBools reaches the last element, 10.
  ChampVar bools = Array(kCV_BooleanArray, 10);
  VDataSource_value boolSource(&bools, kDSOption_Convert, false);
  {
    VDataSource_array array(&boolSource);
    ASSERT_EQ(array.SetAllBools(true), kDS_OK);
    bool value = false;
    EXPECT_EQ(array.GetBool(10, &value), kDS_OK);
    EXPECT_TRUE(value);
  }
  effcv(bools);
}

TEST(ArrayWorkingCopy, OwnedCopyAndRefusedWriteBack) {
  {
    // An owned copy has no outside source: its changes stay in its own cell until ForgetOwnedValue
    // moves them out.
    VDataSource_array owned(kCV_LongintArray, 0);
    ASSERT_EQ(owned.ResizeForKind(2, kCV_Longint, 0, false), kDS_OK);
    ASSERT_EQ(owned.SetLong(2, 8), kDS_OK);
    ASSERT_EQ(owned.ResizeForKind(3, kCV_Longint, 0, true), kDS_OK);  // the old storage is freed
    EXPECT_EQ(owned.GetCount(), 3);
    // The owned cell's source does not allow a change of kind, so a text array is refused.
    EXPECT_EQ(owned.ResizeForKind(3, kCV_Text, 0, false), kDS_KindMismatch);
    ASSERT_EQ(owned.SetLong(2, 8), kDS_OK);
    ChampVar out;
    // out now owns the array, hence the effcv(out) that follows.
    ASSERT_EQ(owned.ForgetOwnedValue(&out), kDS_OK);
    EXPECT_EQ(GetLongFromArray(out, 2), 8);
    effcv(out);
  }
  ChampVar constant = Array(kCV_LongintArray, 1);
  // A constant source refuses the write-back. The error context is emptied first so that only this
  // block's errors end up on it.
  VDataSource_const_value source(&constant, kDSOption_Convert);
  kelp::GetCurrentErrorContext().Clear();
  {
    VDataSource_array array(&source);
    // -5 (kDS_Invalid), since this copy is not owned.
    EXPECT_EQ(array.ForgetOwnedValue(nullptr), kDS_Invalid);
    // AddLong succeeds on the working copy; the refusal comes only when Flush writes it back.
    ASSERT_EQ(array.AddLong(1), kDS_OK);
    EXPECT_EQ(array.Flush(), kDS_NotAssignable);  // reported to the caller
    // Changing the copy again after the failed flush leaves the destructor a write-back that the
    // source also refuses.
    ASSERT_EQ(array.AddLong(1), kDS_OK);
  }
  // The destructor met the refusal too: it is on the task's error stack.
  EXPECT_FALSE(kelp::GetCurrentErrorContext().IsEmpty());
  kelp::GetCurrentErrorContext().Clear();
  // The constant cell keeps its single element.
  EXPECT_EQ(GetArraySize(constant), 1);
  effcv(constant);
}

// An empty string gives a null handle with size 0, the form of an empty BLOB.
ChampVar Blob(const std::string& bytes) {
  ChampVar cv = Empty(kCV_Blob);
  char** handle = bytes.empty() ? nullptr : nouvhandle(int64_t(bytes.size()));
  if (handle) std::memcpy(*handle, bytes.data(), bytes.size());
  CVSet<int32_t>(cv, kCVOff_BlobSize, int32_t(bytes.size()));
  CVSet<char**>(cv, kCVOff_BlobHandle, handle);
  return cv;
}

// Reads a BLOB cell's bytes after checking that the handle's own size agrees with the size field.
std::string Bytes(const ChampVar& blob) {
  char** handle = CVGet<char**>(blob, kCVOff_BlobHandle);
  int32_t size = CVGet<int32_t>(blob, kCVOff_BlobSize);
  EXPECT_EQ(gethsize(handle), size);
  return handle ? std::string(*handle, size_t(size)) : std::string();
}

TEST(BlobWorkingCopy, ByteOperations) {
  struct Case {
    const char* name;
    std::string before;
    std::function<EDataSourceError(VDataSource_blob&)> op;
    EDataSourceError code;
    std::string after;
  };
  // Offsets past the end grow the BLOB with zeros: writing 4 bytes at 10 into 6 bytes gives 14,
  // with zeros at 6 to 9, and inserting 5 at 20 into 10 bytes gives 25, 15 of them zeros. Removal
  // stops at the end: removing 100 bytes at 4 keeps 4, and removing at offset 10 of 10 removes
  // nothing. Filling 3 bytes at 1 into 2 bytes grows the BLOB to 4.
  const Case cases[] = {
      {"set past the end, zero gap", "abcdef", [](VDataSource_blob& b) { return b.SetBytes(10, "WXYZ", 4); }, 0,
       std::string("abcdef\0\0\0\0WXYZ", 14)},
      {"insert past the end", std::string(10, 'x'), [](VDataSource_blob& b) { return b.InsertSpaces(20, 5); }, 0,
       std::string(10, 'x') + std::string(15, '\0')},
      {"insert inside", "abcd", [](VDataSource_blob& b) { return b.InsertSpaces(1, 2); }, 0,
       std::string("a\0\0bcd", 6)},
      {"remove to the end", "0123456789", [](VDataSource_blob& b) { return b.RemoveBytes(4, 100); }, 0, "0123"},
      {"remove at the end", "0123456789", [](VDataSource_blob& b) { return b.RemoveBytes(10, 1); }, 0,
       "0123456789"},
      {"remove inside", "0123456789", [](VDataSource_blob& b) { return b.RemoveBytes(2, 3); }, 0, "0156789"},
      {"append", "ab", [](VDataSource_blob& b) { return b.AppendBytes("cd", 2); }, 0, "abcd"},
      {"fill", "ab", [](VDataSource_blob& b) { return b.FillBytes(1, '*', 3); }, 0, "a***"},
      {"grow without fill", "ab", [](VDataSource_blob& b) { return b.SetSize(4); }, 0, std::string("ab\0\0", 4)},
      {"clear", "ab", [](VDataSource_blob& b) { return b.Clear(); }, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChampVar cell = Blob(c.before);
    VDataSource_value source(&cell, kDSOption_Convert, false);
    {
      VDataSource_blob blob(&source);
      if (std::string(c.name) == "grow without fill") {
        EXPECT_EQ(blob.GetSize(), 2);  // loads nothing
        blob.GetBytes(0, nullptr, 0);
      }
      EXPECT_EQ(c.op(blob), c.code);
      // Every operation must leave a copy that flushes without error before the cell's bytes are
      // compared.
      EXPECT_EQ(blob.Flush(), kDS_OK);
    }
    EXPECT_EQ(Bytes(cell), c.after);
    effcv(cell);
  }
}

TEST(BlobWorkingCopy, ReadsHandleAndWrongKind) {
  ChampVar cell = Blob("0123456789");
  CountingSource source(&cell, false);
  {
    VDataSource_blob blob(&source);
    char buffer[4] = {};
    // 8 + 4 passes the 10-byte end, so the answer is -5; 6 + 4 ends exactly at the end and is
    // read.
    EXPECT_EQ(blob.GetBytes(8, buffer, 4), kDS_Invalid);
    EXPECT_EQ(blob.GetBytes(6, buffer, 4), kDS_OK);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    char** handle = nullptr;
    ASSERT_EQ(blob.GetBlob(&handle), kDS_OK);
    // GetBlob gives the very handle the cell holds, which is the borrowed view.
    EXPECT_EQ(handle, CVGet<char**>(cell, kCVOff_BlobHandle));
    // The caller grows the handle itself to 12 bytes, filled with '!', and then hands it back.
    sethsize(handle, 12, '!');
    EXPECT_EQ(blob.SetBlob(handle, true), kDS_OK);
    // The write-back happens inside SetBlob itself, not at destruction.
    EXPECT_EQ(source.fWrites, 1);
  }
  EXPECT_EQ(source.fWrites, 1);  // written back once
  EXPECT_EQ(Bytes(cell), "0123456789!!");
  effcv(cell);

  // A Unicode text cell: byte operations answer -2, and GetSize gives 0 for a kind other than
  // BLOB.
  ChampVar text = Empty(kCV_Unicode);
  VDataSource_value textSource(&text, kDSOption_Convert, false);
  VDataSource_blob blob(&textSource);
  EXPECT_EQ(blob.AppendBytes("a", 1), kDS_KindMismatch);
  EXPECT_EQ(blob.SetBytes(0, "a", 1), kDS_KindMismatch);
  EXPECT_EQ(blob.GetSize(), 0);
}

}  // namespace
