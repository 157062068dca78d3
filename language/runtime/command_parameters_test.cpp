// The command parameter API on hand-built parameter blocks: values read as each reader wants them,
// writes to assignable and unassignable parameters, results of every kind, and the mapping of
// source failures to language errors.
#include "language/runtime/command_parameters.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/conversions.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"
#include "testing/support/core/value/localized_cell_test_fixture.h"

using namespace kelp;

namespace {

// Each test builds one block with Link; the cells, their slot words and the result live in the
// fixture so that the block's pointers stay valid until TearDown disposes them.
class CommandParametersTest : public LocalizedCellTest {
 protected:
  // Disposes the cells Link took over and the last result before the base fixture tears down.
  void TearDown() override {
    for (ChampVar& cell : fCells) effcv(cell);
    effcv(fResult);
    LocalizedCellTest::TearDown();
  }
  // A block over the given cells (taken over) with an undefined result.
  runtimeq7Link& Link(std::vector<ChampVar> cells) {
    // The slots point into fCells, so they are taken after the move, and fCells must not grow or
    // be replaced while the block is in use.
    fCells = std::move(cells);
    fSlots.clear();
    // Each slot holds a cell's address as a 64-bit word; the parameter readers cast fParameters[n
    // - 1] back to a ChampVar pointer.
    for (ChampVar& cell : fCells) fSlots.push_back(uint64_t(reinterpret_cast<uintptr_t>(&cell)));
    fResult = Of(kCV_Undefined);
    // The block is rebuilt on every call, so a test must use only the link returned by its latest
    // Link.
    fLink = runtimeq7Link{&fResult, nullptr, fSlots.data(), int32_t(fSlots.size()), 1, 0};
    return fLink;
  }
  // The numbers of the errors raised so far.
  std::vector<int16_t> Raised() {
    std::vector<int16_t> numbers;
    // The errors come back in the order they were raised, so tests compare whole sequences, such
    // as {7, 53} for two failed reads.
    for (const auto& error : fErrors.GetContext().GetErrors()) numbers.push_back(ErrorQ7Number(error->GetError()));
    return numbers;
  }
  // The cell starts undefined, and VStringToCV gives it its text kind.
  static ChampVar Unicode(const char* text) {
    ChampVar cv = Of(kCV_Undefined);
    VStringToCV(VString(text), cv);
    return cv;
  }

  // Raised reads the errors that the API raises through this installed context.
  StErrorContextInstaller fErrors{false};
  std::vector<ChampVar> fCells;
  std::vector<uint64_t> fSlots;
  ChampVar fResult;
  runtimeq7Link fLink;
};

// Parameter numbers 0, -1 and one past the count all read as undefined, and reading an unpassed
// parameter as a long gives 0 without raising an error.
TEST_F(CommandParametersTest, KindOfParametersOutsideTheCountIsUndefined) {
  runtimeq7Link& link = Link({Scalar<int32_t>(kCV_Longint, 4)});
  EXPECT_EQ(GetParamKind(&link, 1), kCV_Longint);
  for (int32_t n : {0, -1, 2}) EXPECT_EQ(GetParamKind(&link, n), kCV_Undefined) << n;
  EXPECT_EQ(GetLongParam(&link, 2), 0);
  EXPECT_TRUE(Raised().empty());
}

TEST_F(CommandParametersTest, NumbersAreReadConvertedOrRefused) {
  runtimeq7Link& link = Link({Scalar<double>(kCV_Real, 2.5), Scalar<double>(kCV_Real, 3.5), Unicode("x"),
                              Scalar<int32_t>(kCV_Longint, 40000), Scalar<int32_t>(kCV_Longint, -32768),
                              Scalar<int32_t>(kCV_Longint, 7), Scalar<int32_t>(kCV_Time, 90)});
  // Reals read as longs round to the nearest integer, with ties going to the even one: 2.5 reads
  // as 2 and 3.5 as 4.
  EXPECT_EQ(GetLongParam(&link, 1), 2);
  EXPECT_EQ(GetLongParam(&link, 2), 4);
  // -32768 is the lowest value that fits a short, so it reads unchanged.
  EXPECT_EQ(GetShortParam(&link, 5), -32768);
  EXPECT_EQ(GetRealParam(&link, 6), 7.0);
  EXPECT_EQ(GetTimeParam(&link, 7), 90);
  EXPECT_TRUE(GetBoolParam(&link, 6));
  EXPECT_TRUE(Raised().empty());
  // A text that is not a number reads as 0 and raises 7; the longint 40000 does not fit a short,
  // so it reads as 0 and raises 53.
  EXPECT_EQ(GetLongParam(&link, 3), 0);
  EXPECT_EQ(GetShortParam(&link, 4), 0);
  EXPECT_EQ(Raised(), (std::vector<int16_t>{7, 53}));
}

TEST_F(CommandParametersTest, TextsAreReadFromAlphanumericValuesOnly) {
  runtimeq7Link& link = Link({Unicode("abc"), Scalar<int32_t>(kCV_Longint, 4)});
  VString text;
  EXPECT_TRUE(GetStringParam(&link, 1, text));
  EXPECT_EQ(text.ToUTF8(), "abc");
  // A longint is not read as text: the reader returns false and raises 8.
  EXPECT_FALSE(GetStringParam(&link, 2, text));
  EXPECT_EQ(Raised(), (std::vector<int16_t>{8}));
}

TEST_F(CommandParametersTest, OptionalReadersLeaveTheirOutputAloneWhenTheyDoNotRead) {
  runtimeq7Link& link = Link({Unicode("yes"), Scalar<uint8_t>(kCV_Boolean, 1), Scalar<double>(kCV_Real, 9.0)});
  bool flag = false;
  // The optional readers refuse a text read as a boolean and a parameter that was not passed, and
  // both refusals leave flag as it was.
  EXPECT_FALSE(GetBoolOptParam(&link, 1, &flag));
  EXPECT_FALSE(GetBoolOptParam(&link, 4, &flag));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(GetBoolOptParam(&link, 2, &flag));
  EXPECT_TRUE(flag);
  int32_t number = -1;
  EXPECT_FALSE(GetLongOptParam(&link, 1, &number));
  EXPECT_EQ(number, -1);
  // The real 9.0 reads as the long 9, but a real is not read as text; none of these refusals
  // raises an error.
  EXPECT_TRUE(GetLongOptParam(&link, 3, &number));
  EXPECT_EQ(number, 9);
  VString text;
  EXPECT_FALSE(GetStringOptParam(&link, 3, text));
  EXPECT_TRUE(GetStringOptParam(&link, 1, text));
  EXPECT_EQ(text.ToUTF8(), "yes");
  EXPECT_TRUE(Raised().empty());
}

TEST_F(CommandParametersTest, WritesNeedAnAssignableParameter) {
  ChampVar writable = Scalar<int32_t>(kCV_Longint, 0);
  writable.refmark = 4;
  runtimeq7Link& link = Link({Scalar<int32_t>(kCV_Longint, 0), writable});
  // Parameter 1 is a plain value and parameter 3 was not passed, so both writes are refused with
  // 45; only the cell marked 4 takes the write.
  EXPECT_FALSE(SetLongParam(&link, 1, 5));
  EXPECT_FALSE(SetLongParam(&link, 3, 5));
  EXPECT_EQ(Raised(), (std::vector<int16_t>{45, 45}));
  EXPECT_TRUE(SetLongParam(&link, 2, 12));
  // After the write the cell's mark reads 0, and the longint 12 sits in its payload.
  EXPECT_EQ(fCells[1].refmark, 0);
  EXPECT_EQ(CVGet<int32_t>(fCells[1], kCVOff_Payload), 12);
  EXPECT_EQ(CVGet<int32_t>(fCells[0], kCVOff_Payload), 0);
}

TEST_F(CommandParametersTest, ResultsTakeTheirKindOrConvertIntoAFixedOne) {
  runtimeq7Link& link = Link({});
  // An undefined result takes the kind of the value returned.
  returnLong(&link, 42);
  EXPECT_EQ(fResult.kind, kCV_Longint);
  EXPECT_EQ(CVGet<int32_t>(fResult, kCVOff_Payload), 42);
  effcv(fResult);
  returnString(&link, VString("hé"));
  VString text;
  ASSERT_TRUE(CVToString(fResult, text));
  EXPECT_EQ(text.ToUTF8(), "hé");
  // The text result keeps its kind and takes the number's text, which is StoreInCell's conversion
  // branch.
  returnLong(&link, 17);  // into a text result: converted
  ASSERT_TRUE(CVToString(fResult, text));
  EXPECT_EQ(text.ToUTF8(), "17");
  effcv(fResult);
  fResult = Of(kCV_Picture);
  // A picture result cannot take a number: it keeps its kind and raises 7.
  returnLong(&link, 1);
  EXPECT_EQ(fResult.kind, kCV_Picture);
  EXPECT_EQ(Raised(), (std::vector<int16_t>{7}));
  effcv(fResult);
  returnBool(&link, true);
  EXPECT_EQ(fResult.kind, kCV_Boolean);
  effcv(fResult);
  // A datum lists day, month and year in that order, the same order SetVTime uses.
  returnDate(&link, datum{3, 4, 2020});
  EXPECT_EQ(fResult.kind, kCV_Date);
  EXPECT_EQ(CVGet<datum>(fResult, kCVOff_Payload).year, 2020);
}

TEST_F(CommandParametersTest, SourceFailuresMapToLanguageErrors) {
  struct Case {
    EDataSourceError code;
    uint8_t kind;
    int16_t expected;
  };
  // The mapping to a language error depends on both the failure code and the kind: code -2 maps to
  // a different error for each kind here, while -3 and -4 with kind 9 both give -108.
  const Case cases[] = {
      {-1, 9, 48},  {-2, 33, 8},  {-2, 9, 7},   {-2, 10, 64}, {-2, 4, 32},  {-2, 6, 55},  {-2, 14, 73},
      {-2, 41, 72}, {-2, 21, 52}, {-2, 11, 54}, {-2, 25, 54}, {-2, 35, 54}, {-5, 30, 59}, {-6, 9, 45},
      {-7, 16, 53}, {-3, 9, -108}, {-4, 9, -108},
  };
  std::vector<int16_t> expected;
  for (const Case& c : cases) {
    // Every failure returns false and raises its error even with a null block; code 0 returns true
    // and raises nothing.
    EXPECT_FALSE(ReportDataSourceError(nullptr, c.code, c.kind, false, 0)) << c.code << " " << int(c.kind);
    expected.push_back(c.expected);
  }
  EXPECT_TRUE(ReportDataSourceError(nullptr, 0, 9, false, 0));
  EXPECT_EQ(Raised(), expected);
}

TEST_F(CommandParametersTest, ScriptTextsAreReadFromTextValuesAndCut) {
  runtimeq7Link& link = Link({Unicode("abcdefgh"), Scalar<int32_t>(kCV_Longint, 4)});
  uint8_t pstring[5];
  // A buffer of 5 bytes holds the length byte and 4 characters, so "abcdefgh" is cut to "abcd".
  EXPECT_TRUE(GetMacPStringParam(&link, 1, pstring, sizeof pstring));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pstring + 1), pstring[0]), "abcd");
  // The text handle is a new one that the caller disposes with effhandle.
  char** text = GetTextParam(&link, 1);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(*text, size_t(gethsize(text))), "abcdefgh");
  effhandle(text);
  // A refused read leaves a zero-length pstring; each of the two refusals raises 8.
  EXPECT_FALSE(GetMacPStringParam(&link, 2, pstring, sizeof pstring));
  EXPECT_EQ(pstring[0], 0);
  EXPECT_EQ(GetTextParam(&link, 2), nullptr);
  EXPECT_FALSE(GetMacPStringParam(&link, 3, pstring, sizeof pstring));  // not passed: no error
  EXPECT_EQ(Raised(), (std::vector<int16_t>{8, 8}));
}

TEST_F(CommandParametersTest, ScriptStringResultsKeepADeclaredLength) {
  runtimeq7Link& link = Link({});
  // The leading byte 0x14 gives the Pascal string its length of 20, matching the 20 letters that
  // follow.
  const uint8_t twenty[] = "\x14" "abcdefghijklmnopqrst";
  fResult = Of(kCV_Undefined);
  BuildEmptyCV(kCV_FixedString, 10, fResult);
  // A fixed-length result declared with 10 characters cuts the 20 characters to 10.
  returnMacPString(&link, twenty);
  ASSERT_EQ(fResult.kind, kCV_FixedString);
  VString text;
  ASSERT_TRUE(CVToString(fResult, text));
  EXPECT_EQ(text.ToUTF8(), "abcdefghij");
  effcv(fResult);
  returnMacPString(&link, twenty);  // an undefined result without a Unicode language
  ASSERT_EQ(fResult.kind, kCV_FixedString);
  // An undefined result becomes a fixed string declared with 255 characters, the length
  // SetMacPString builds.
  EXPECT_EQ(CVGet<int16_t>(fResult, kCVOff_FixedLength), 255);
  ASSERT_TRUE(CVToString(fResult, text));
  EXPECT_EQ(text.ToUTF8(), "abcdefghijklmnopqrst");
  effcv(fResult);
  VStringToCV(VString("old"), fResult);  // a Unicode text result takes the text
  returnMacPString(&link, twenty);
  ASSERT_TRUE(CVToString(fResult, text));
  EXPECT_EQ(text.ToUTF8(), "abcdefghijklmnopqrst");
  effcv(fResult);
  char** bytes = nouvhandle(3);
  std::memcpy(*bytes, "xyz", 3);
  // The first call copies the handle, so the same handle can be passed again with true to be taken
  // over; the test does not dispose it afterwards.
  returnMacTextHandle(&link, bytes, false);  // copied: the caller keeps its handle
  ASSERT_TRUE(CVToString(fResult, text));
  EXPECT_EQ(text.ToUTF8(), "xyz");
  effcv(fResult);
  returnMacTextHandle(&link, bytes, true);
  ASSERT_TRUE(CVToString(fResult, text));
  EXPECT_EQ(text.ToUTF8(), "xyz");
  effcv(fResult);
  const UniChar chars[] = {u'h', u'\u00e9'};
  // The characters are counted by the given length, not by a terminator.
  returnString(&link, chars, 2);
  ASSERT_TRUE(CVToString(fResult, text));
  EXPECT_EQ(text.ToUTF8(), "hé");
  EXPECT_TRUE(Raised().empty());
}

TEST_F(CommandParametersTest, BlobsPicturesAndPointers) {
  ChampVar blob = Of(kCV_Blob);
  // The BLOB's bytes are set through a value source over the cell before the cell is handed to
  // Link.
  ASSERT_TRUE(VDataSource_value(&blob, kCVAdjust_Convert, true).SetBlobData("abc", 3) == kDS_OK);
  ChampVar picture = Of(kCV_Picture);
  CVSet<VPicture*>(picture, kCVOff_Payload, new VPicture("png!"));
  ChampVar writable = Of(kCV_Undefined);
  writable.refmark = 4;
  runtimeq7Link& link = Link({blob, picture, writable, Scalar<int32_t>(kCV_Longint, 1)});
  VMemoryBuffer buffer;
  EXPECT_TRUE(GetBlobParam(&link, 1, buffer));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetDataPtr()), buffer.GetDataSize()), "abc");
  // Reading parameter 1 as a BLOB reference returns null and raises 54, although its bytes can be
  // read as a buffer.
  EXPECT_EQ(GetBlobParam(&link, 1), nullptr);  // a BLOB passed as a value is not a BLOB reference
  EXPECT_EQ(Raised(), (std::vector<int16_t>{54}));
  VPicture read;
  EXPECT_TRUE(GetVPictureParam(&link, 2, read));
  EXPECT_EQ(read.GetBytes(), "png!");
  // A longint is not read as a picture: the output is emptied and 64 is raised.
  EXPECT_FALSE(GetVPictureParam(&link, 4, read));
  EXPECT_TRUE(read.IsEmpty());
  EXPECT_EQ(Raised(), (std::vector<int16_t>{54, 64}));
  char** bytes = nouvhandle(2);
  std::memcpy(*bytes, "hi", 2);
  // The handle is taken over by the writable cell, which becomes a BLOB of size 2.
  ASSERT_TRUE(SetBlobParam(&link, 3, bytes));
  ASSERT_EQ(fCells[2].kind, kCV_Blob);
  EXPECT_EQ(CVGet<int32_t>(fCells[2], kCVOff_BlobSize), 2);
  EXPECT_FALSE(SetBlobParam(&link, 4, "x", 1));
  EXPECT_FALSE(SetVPictureParam(&link, 2, read));
  // Writes to the value parameters are refused, and each refusal adds a 45 after the earlier
  // errors.
  EXPECT_EQ(Raised(), (std::vector<int16_t>{54, 64, 45, 45}));
}

TEST_F(CommandParametersTest, ArraysAreWrittenWhole) {
  ChampVar writable = Of(kCV_Undefined);
  writable.refmark = 4;
  ChampVar texts = Of(kCV_Undefined);
  NewArray(texts, kCV_TextArray, 0, 2);
  texts.refmark = 4;
  runtimeq7Link& link = Link({writable, texts, Scalar<int32_t>(kCV_Longint, 1)});
  EXPECT_TRUE(SetParam_ArrayLong(&link, 1, {7, 8, 9}));
  ASSERT_EQ(fCells[0].kind, kCV_LongintArray);
  // The array holds 3 elements, numbered from 1, so element 3 is 9.
  EXPECT_EQ(GetArraySize(fCells[0]), 3);
  EXPECT_EQ(GetLongFromArray(fCells[0], 3), 9);
  // A writable cell may change kind: its text array becomes a longint array.
  EXPECT_TRUE(SetParam_ArrayLong(&link, 2, {1}));
  ASSERT_EQ(fCells[1].kind, kCV_LongintArray);
  EXPECT_EQ(GetLongFromArray(fCells[1], 1), 1);
  // Parameter 3 is a value, so the whole-array write is refused with 45.
  EXPECT_FALSE(SetParam_ArrayLong(&link, 3, {1}));  // a value
  EXPECT_EQ(Raised(), (std::vector<int16_t>{45}));
}

TEST_F(CommandParametersTest, ChecksOutsideAnyProcessAllowTheCommand) {
  runtimeq7Link& link = Link({});
  // With a null block there is no process to consult, so each check allows the command, each
  // lookup gives null, and no error is raised.
  EXPECT_TRUE(IsModalDialogOK(&link));
  EXPECT_TRUE(CheckForbiddenCommandFromComponent(&link));
  EXPECT_TRUE(CheckForbiddenCommandFromRemote(&link));
  SyncThingsToForget(&link);
  EXPECT_EQ(link.GetTableContext(int16_t(1)), nullptr);
  EXPECT_EQ(link.GetHostDatabase(), nullptr);
  EXPECT_FALSE(link.HostDatabaseClientNeedsByteSwap());
  EXPECT_TRUE(Raised().empty());
}

}  // namespace
