// The value-source contract over bare value cells: every typed accessor on every kind, the option
// bits, the error rules of reads, the hand-over of payloads, JSON writes, clearing, and the null,
// value and constant sources.
#include "language/runtime/data_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"
#include "testing/support/core/value/test_cells.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

using test_cells::Empty;
using test_cells::Text;
template <class T>
ChampVar Cell(uint8_t kind, T value) {
  return test_cells::Scalar(kind, value);
}

// A cell the test owns, released at the end of its scope.
struct OwnedCell {
  ChampVar cell;
  explicit OwnedCell(const ChampVar& cv) : cell(cv) {}
  ~OwnedCell() { effcv(cell); }
  OwnedCell(const OwnedCell&) = delete;
  OwnedCell& operator=(const OwnedCell&) = delete;
};

VRefPtr<VDataSource> ValueSource(ChampVar* cell, uint32_t options = kDSOption_Convert, bool mayChangeKind = false) {
  return VRefPtr<VDataSource>::Adopt(new VDataSource_value(cell, options, mayChangeKind));
}

TEST(DataSourceContract, TheBaseAloneAndTheNullSource) {
  VRefPtr<VDataSource> null = VRefPtr<VDataSource>::Adopt(new VDataSource_null());
  EXPECT_EQ(null->GetOptions(), 4u);
  ChampVar value = Cell<int32_t>(kCV_Longint, 9);
  EXPECT_EQ(null->GetValue(&value), kDS_NoValue);
  EXPECT_EQ(value.kind, kCV_Undefined);
  int32_t number = 5;
  EXPECT_EQ(null->GetLong(&number), kDS_NoValue);
  EXPECT_EQ(number, 0);
  int16_t length = 3;
  EXPECT_EQ(null->GetValueKind(&length), kCV_Undefined);
  EXPECT_EQ(length, 0);
  // Dates, times, pictures and BLOBs answer the kind error whatever made the read fail.
  datum date{1, 1, 2000};
  EXPECT_EQ(null->GetDate(&date), kDS_KindMismatch);
  EXPECT_EQ(date.year, 0);
  char** blob = reinterpret_cast<char**>(1);
  EXPECT_EQ(null->GetBlob(&blob), kDS_KindMismatch);
  EXPECT_EQ(blob, nullptr);
  // Every write is refused; a handed-over payload is freed (the sanitizers see a leak otherwise).
  EXPECT_EQ(null->SetLong(1), kDS_NotAssignable);
  EXPECT_EQ(null->SetString(VString("freed by the source")), kDS_NotAssignable);
  EXPECT_EQ(null->SetBlobData("abc", 3), kDS_NotAssignable);
  EXPECT_EQ(null->SetVPicture(kelp::VPicture("png")), kDS_NotAssignable);
  EXPECT_EQ(null->Clear(), kDS_NotAssignable);
  EXPECT_FALSE(null->CanChangeKind());
  EXPECT_TRUE(null->CanChangeValue());
  EXPECT_EQ(null->GetStamp(), 0u);
  EXPECT_EQ(null->RetainSourcePointer(), nullptr);
  EXPECT_EQ(null->CreateFormula(), nullptr);
  EXPECT_EQ(null->RetainParentSource(), nullptr);
  VRefPtr<VDataSource> clone = VRefPtr<VDataSource>::Adopt(null->Clone());
  EXPECT_NE(clone.Get(), null.Get());
  EXPECT_NE(dynamic_cast<VDataSource_null*>(clone.Get()), nullptr);
  EXPECT_EQ(clone->GetRefCount(), 1);
}

// Every typed read over a value source of each kind: the result of each accessor, in the order
// GetLong GetWord GetReal GetBool GetString GetDate GetTime GetBlobSize GetVPicture GetJSONValue
// GetStringLength.
TEST(DataSourceContract, EveryTypedReadOnEveryKind) {
  char** blobHandle = nouvhandle(3);
  std::memcpy(*blobHandle, "xyz", 3);
  ChampVar blob = Empty(kCV_Blob);
  CVSet<int32_t>(blob, kCVOff_BlobSize, 3);
  CVSet<char**>(blob, kCVOff_BlobHandle, blobHandle);
  ChampVar picture = Empty(kCV_Picture);
  CVSet<kelp::VPicture*>(picture, kCVOff_Payload, new kelp::VPicture("pic"));
  struct Case {
    const char* name;
    ChampVar cell;
    std::vector<EDataSourceError> codes;
  } cases[] = {
      {"longint", Cell<int32_t>(kCV_Longint, 7), {0, 0, 0, -2, -2, -2, -2, -2, -2, 0, -2}},
      {"integer", Cell<int16_t>(kCV_Integer, 7), {0, 0, 0, -2, -2, -2, -2, -2, -2, 0, -2}},
      {"64-bit", Cell<int64_t>(kCV_Long8, 7), {0, 0, 0, -2, -2, -2, -2, -2, -2, 0, -2}},
      {"real", Cell<double>(kCV_Real, 2.5), {0, 0, 0, -2, -2, -2, -2, -2, -2, 0, -2}},
      {"boolean", Cell<uint8_t>(kCV_Boolean, 1), {-2, -2, -2, 0, -2, -2, -2, -2, -2, 0, -2}},
      {"text", Text("ab"), {-2, -2, -2, -2, 0, -2, -2, -2, -2, 0, 0}},
      {"date", Cell<datum>(kCV_Date, datum{2, 3, 2024}), {-2, -2, 0, -2, -2, 0, -2, -2, -2, 0, -2}},
      {"time", Cell<int32_t>(kCV_Time, 60), {0, 0, 0, -2, -2, -2, 0, -2, -2, 0, -2}},
      {"blob", blob, {-2, -2, -2, -2, -2, -2, -2, 0, -2, -2, -2}},
      {"picture", picture, {-2, -2, -2, -2, -2, -2, -2, -2, 0, 0, -2}},
      {"undefined", Empty(kCV_Undefined), {-2, -2, -2, -2, -2, -2, -2, -2, -2, 0, -2}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    VRefPtr<VDataSource> source = ValueSource(&c.cell);
    int32_t l = -1;
    int16_t w = -1;
    double r = -1;
    bool b = true;
    VString s("old");
    datum d{1, 1, 1};
    int32_t t = -1;
    uint64_t size = 9;
    kelp::VPicture p("old");
    kelp::VJSONValue j(kelp::JSON_null);
    int32_t length = -1;
    std::vector<EDataSourceError> codes = {
        source->GetLong(&l),   source->GetWord(&w),      source->GetReal(&r),         source->GetBool(&b),
        source->GetString(s),  source->GetDate(&d),      source->GetTime(&t),         source->GetBlobSize(&size),
        source->GetVPicture(p), source->GetJSONValue(j), source->GetStringLength(&length, true)};
    EXPECT_EQ(codes, c.codes);
    // A refused read leaves its out value zeroed or empty.
    EXPECT_TRUE(codes[0] == 0 || l == 0);
    EXPECT_TRUE(codes[3] == 0 || !b);
    EXPECT_TRUE(codes[4] == 0 || s.IsEmpty());
    EXPECT_TRUE(codes[5] == 0 || d.day + d.month + d.year == 0);
    EXPECT_TRUE(codes[6] == 0 || t == 0);
    EXPECT_TRUE(codes[7] == 0 || size == 0);
    EXPECT_TRUE(codes[9] == 0 || j.IsUndefined());
    EXPECT_TRUE(codes[10] == 0 || length == 0);
  }
  // The values read.
  VRefPtr<VDataSource> text = ValueSource(&cases[5].cell);
  VString s;
  EXPECT_EQ(text->GetString(s), kDS_OK);
  EXPECT_EQ(s.ToUTF8(), "ab");
  VRefPtr<VDataSource> bytes = ValueSource(&blob);
  kelp::VMemoryBuffer buffer;
  EXPECT_EQ(bytes->GetBlob(buffer), kDS_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetDataPtr()), buffer.GetDataSize()), "xyz");
  char** copy = nullptr;
  EXPECT_EQ(bytes->GetBlob(&copy), kDS_OK);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, blobHandle) << "the caller's own copy";
  effhandle(copy);
  VRefPtr<VDataSource> date = ValueSource(&cases[6].cell);
  kelp::VTime time;
  EXPECT_EQ(date->GetVTime(time), kDS_OK);
  kelp::sLONG y, mo, da, h, mi, se, ms;
  time.GetUTCTime(y, mo, da, h, mi, se, ms);
  EXPECT_EQ(std::vector<kelp::sLONG>({y, mo, da, h}), std::vector<kelp::sLONG>({2024, 3, 2, 0}));
  for (Case& c : cases) effcv(c.cell);
}

TEST(DataSourceContract, NumbersAndBooleansInterchangeOnlyWithTheOption) {
  struct Case {
    ChampVar cell;
    uint32_t options;
    EDataSourceError longCode;
    int32_t longValue;
    EDataSourceError boolCode;
    bool boolValue;
  } cases[] = {
      {Cell<uint8_t>(kCV_Boolean, 1), kDSOption_Convert, kDS_KindMismatch, 0, kDS_OK, true},
      {Cell<uint8_t>(kCV_Boolean, 1), kDSOption_BoolNumbers, kDS_OK, 1, kDS_OK, true},
      {Cell<uint8_t>(kCV_Boolean, 0), kDSOption_BoolNumbers, kDS_OK, 0, kDS_OK, false},
      {Cell<int32_t>(kCV_Longint, 2), kDSOption_Convert, kDS_OK, 2, kDS_KindMismatch, false},
      {Cell<int32_t>(kCV_Longint, 2), kDSOption_BoolNumbers, kDS_OK, 2, kDS_OK, true},
      {Cell<double>(kCV_Real, 0.0), kDSOption_BoolNumbers, kDS_OK, 0, kDS_OK, false},
      // Reals round to the nearest integer, ties to even; 64-bit integers give their low 32 bits.
      {Cell<double>(kCV_Real, 2.5), 0, kDS_OK, 2, kDS_KindMismatch, false},
      {Cell<double>(kCV_Real, 3.5), 0, kDS_OK, 4, kDS_KindMismatch, false},
      {Cell<int64_t>(kCV_Long8, (int64_t(1) << 32) + 5), 0, kDS_OK, 5, kDS_KindMismatch, false},
  };
  for (Case& c : cases) {
    VRefPtr<VDataSource> source = ValueSource(&c.cell, c.options);
    int32_t number = -1;
    bool flag = !c.boolValue;
    EXPECT_EQ(source->GetLong(&number), c.longCode);
    EXPECT_EQ(number, c.longValue);
    EXPECT_EQ(source->GetBool(&flag), c.boolCode);
    EXPECT_EQ(flag, c.boolValue);
  }
  // A word is the low 16 bits of the longint.
  ChampVar big = Cell<int32_t>(kCV_Longint, 70000);
  int16_t word = 0;
  EXPECT_EQ(ValueSource(&big)->GetWord(&word), kDS_OK);
  EXPECT_EQ(word, int16_t(70000 & 0xFFFF));
}

TEST(DataSourceContract, TypedWritesBuildTheirKind) {
  struct Case {
    const char* name;
    std::function<EDataSourceError(VDataSource&)> write;
    uint8_t kind;
  } cases[] = {
      {"long", [](VDataSource& s) { return s.SetLong(5); }, kCV_Longint},
      {"long8", [](VDataSource& s) { return s.SetLong8(5); }, kCV_Long8},
      {"word", [](VDataSource& s) { return s.SetWord(5); }, kCV_Integer},
      {"real", [](VDataSource& s) { return s.SetReal(5); }, kCV_Real},
      {"bool", [](VDataSource& s) { return s.SetBool(true); }, kCV_Boolean},
      {"string", [](VDataSource& s) { return s.SetString(VString("five")); }, kCV_Unicode},
      {"date", [](VDataSource& s) { return s.SetDate(datum{5, 5, 2005}); }, kCV_Date},
      {"time", [](VDataSource& s) { return s.SetTime(5); }, kCV_Time},
      {"picture", [](VDataSource& s) { return s.SetVPicture(kelp::VPicture("p")); }, kCV_Picture},
      {"empty picture", [](VDataSource& s) { return s.SetEmptyVPicture(); }, kCV_Picture},
      {"blob", [](VDataSource& s) { return s.SetBlobData("12345", 5); }, kCV_Blob},
      {"empty blob", [](VDataSource& s) { return s.SetBlobData(nullptr, 0); }, kCV_Blob},
      {"null blob", [](VDataSource& s) { return s.SetBlob(nullptr); }, kCV_Blob},
      {"pstring", [](VDataSource& s) { return s.SetMacPString(reinterpret_cast<const unsigned char*>("\3abc")); },
       kCV_FixedString},
      {"text handle",
       [](VDataSource& s) {
         char** h = nouvhandle(4);
         std::memcpy(*h, "text", 4);
         return s.SetMacTextHandle(h);
       },
       kCV_Text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedCell owned(Empty(kCV_Undefined));
    VRefPtr<VDataSource> source = ValueSource(&owned.cell);
    EXPECT_EQ(c.write(*source), kDS_OK);
    EXPECT_EQ(owned.cell.kind, c.kind);
  }
  // The same writes into a constant are refused, and every payload handed over is freed.
  OwnedCell literal(Cell<int32_t>(kCV_Longint, 1));
  VRefPtr<VDataSource> constant = VRefPtr<VDataSource>::Adopt(new VDataSource_const_value(&literal.cell, 4));
  for (const Case& c : cases) EXPECT_EQ(c.write(*constant), kDS_NotAssignable) << c.name;
  int32_t number = 0;
  EXPECT_EQ(constant->GetLong(&number), kDS_OK);
  EXPECT_EQ(number, 1);
  EXPECT_FALSE(constant->CanChangeValue());
  EXPECT_EQ(literal.cell.kind, kCV_Longint);
}

TEST(DataSourceContract, BlobAndScriptTextLimits) {
  OwnedCell owned(Empty(kCV_Undefined));
  VRefPtr<VDataSource> source = ValueSource(&owned.cell, kDSOption_Convert, true);
  ASSERT_EQ(source->SetBlobData("ab", 2), kDS_OK);
  // 2^31 bytes is refused before anything is read or allocated: the BLOB stays.
  static const char byte = 0;
  EXPECT_EQ(source->SetBlobData(&byte, uint64_t(1) << 31), kDS_Memory);
  uint64_t size = 0;
  EXPECT_EQ(source->GetBlobSize(&size), kDS_OK);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(source->SetBlobSize(5, true, 'z'), kDS_OK);
  kelp::VMemoryBuffer buffer;
  ASSERT_EQ(source->GetBlob(buffer), kDS_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetDataPtr()), buffer.GetDataSize()), "abzzz");
  EXPECT_EQ(source->SetBlobData(nullptr, 0), kDS_OK);
  EXPECT_EQ(owned.cell.kind, kCV_Blob);
  EXPECT_EQ(source->GetBlobSize(&size), kDS_OK);
  EXPECT_EQ(size, 0u);

  std::string bytes(256, 'q');
  EXPECT_EQ(source->SetMacString(bytes.data(), 255), kDS_OK);
  EXPECT_EQ(owned.cell.kind, kCV_FixedString);
  EXPECT_EQ(CVGet<int16_t>(owned.cell, kCVOff_FixedLength), 255);
  EXPECT_EQ(source->SetMacString(bytes.data(), 256), kDS_OK);
  EXPECT_EQ(owned.cell.kind, kCV_Text);
  int32_t length = 0;
  EXPECT_EQ(source->GetStringLength(&length, false), kDS_OK);
  EXPECT_EQ(length, 256);
  unsigned char pstring[11];
  EXPECT_EQ(source->GetMacPString(pstring, sizeof pstring), kDS_OK);
  EXPECT_EQ(pstring[0], 10);
  char** handle = nullptr;
  EXPECT_EQ(source->GetMacTextHandle(&handle), kDS_OK);
  EXPECT_EQ(gethsize(handle), 256);
  effhandle(handle);
}

TEST(DataSourceContract, JSONWritesKeepOrChooseTheKind) {
  // Kind 12 on a source without value chooses the kind from the JSON type.
  OwnedCell none(Empty(kCV_Undefined));
  none.cell.kind = kCV_AnyNumber;  // no kind chosen yet (no empty value of its own)
  EXPECT_EQ(ValueSource(&none.cell)->SetJSONValue(kelp::VJSONValue(true), kCV_AnyNumber), kDS_OK);
  EXPECT_EQ(none.cell.kind, kCV_Boolean);
  // ... and keeps the kind of a value it holds.
  OwnedCell text(Text("old"));
  EXPECT_EQ(ValueSource(&text.cell)->SetJSONValue(kelp::VJSONValue(12.0), kCV_AnyNumber), kDS_OK);
  VString read;
  ASSERT_TRUE(CVToString(text.cell, read));
  EXPECT_EQ(read.ToUTF8(), "12");
  // A kind that the storage cannot take.
  EXPECT_EQ(ValueSource(&text.cell)->SetJSONValue(kelp::VJSONValue(3.0), kCV_Longint), kDS_KindMismatch);
  EXPECT_EQ(text.cell.kind, kCV_Unicode);
  // A storage that may change kind starts from an empty value of the kind asked.
  EXPECT_EQ(ValueSource(&text.cell, 4, true)->SetJSONValue(kelp::VJSONValue(3.0), kCV_Longint), kDS_OK);
  EXPECT_EQ(text.cell.kind, kCV_Longint);
  EXPECT_EQ(CVGet<int32_t>(text.cell, kCVOff_Payload), 3);
  // A null source: the unbound read chooses the kind, and the write is refused.
  VRefPtr<VDataSource> null = VRefPtr<VDataSource>::Adopt(new VDataSource_null());
  EXPECT_EQ(null->SetJSONValue(kelp::VJSONValue(kelp::JSON_string), kCV_AnyNumber), kDS_NotAssignable);
  kelp::VJSONValue json(true);
  EXPECT_EQ(null->GetJSONValue(json), kDS_NoValue);
  EXPECT_TRUE(json.IsUndefined());
}

TEST(DataSourceContract, ValueObjects) {
  OwnedCell owned(Cell<double>(kCV_Real, 1.5));
  VRefPtr<VDataSource> source = ValueSource(&owned.cell, kDSOption_Convert, true);
  const kelp::VValueSingle* value = nullptr;
  ASSERT_EQ(source->GetVValue(&value), kDS_OK);
  ASSERT_NE(value, nullptr);
  // Handed over: written, then deleted by the source.
  EXPECT_EQ(source->SetVValue(nullptr, kDSOption_HandOver), kDS_OK);
  OwnedCell other(Empty(kCV_Undefined));
  EXPECT_EQ(ValueSource(&other.cell)->SetVValue(value, kDSOption_HandOver), kDS_OK);
  EXPECT_EQ(other.cell.kind, kCV_Real);
  EXPECT_EQ(CVGet<double>(other.cell, kCVOff_Payload), 1.5);
  // A BLOB array has no value object.
  OwnedCell array(Empty(kCV_Undefined));
  ASSERT_EQ(NewArray(array.cell, kCV_BlobArray, 0, 1), 0);
  EXPECT_NE(ValueSource(&array.cell)->GetVValue(&value), kDS_OK);
  EXPECT_EQ(value, nullptr);
}

TEST(DataSourceContract, ClearEmptiesByKind) {
  OwnedCell number(Cell<int32_t>(kCV_Longint, 8));
  EXPECT_EQ(ValueSource(&number.cell)->Clear(), kDS_OK);
  EXPECT_EQ(number.cell.kind, kCV_Longint);
  EXPECT_EQ(CVGet<int32_t>(number.cell, kCVOff_Payload), 0);
  OwnedCell string(Empty(kCV_FixedString, 20));
  transhandle(reinterpret_cast<const unsigned char*>("\2ab"), string.cell);
  EXPECT_EQ(ValueSource(&string.cell)->Clear(), kDS_OK);
  EXPECT_EQ(string.cell.kind, kCV_FixedString);
  EXPECT_EQ(CVGet<int16_t>(string.cell, kCVOff_FixedLength), 20);

  // A two-dimensional array of size 0 is left as it is.
  OwnedCell empty2D(Empty(kCV_Undefined));
  ASSERT_EQ(New2DArray(empty2D.cell, kCV_LongintArray, 0), 0);
  char** before = CVArrayHandle(empty2D.cell);
  EXPECT_EQ(ValueSource(&empty2D.cell)->Clear(), kDS_OK);
  EXPECT_EQ(CVArrayHandle(empty2D.cell), before);

  // Rows of fixed-length strings: the emptied array's rows keep row 0's declared length.
  OwnedCell grid(Empty(kCV_Undefined));
  ASSERT_EQ(New2DArray(grid.cell, kCV_StringArray, 40), 0);
  ASSERT_EQ(InsertArrayElems(grid.cell, 1, 2), 0);
  EXPECT_EQ(ValueSource(&grid.cell)->Clear(), kDS_OK);
  EXPECT_EQ(grid.cell.kind, kCV_2DArray);
  EXPECT_EQ(CVArrayCount(grid.cell), 0);
  ASSERT_EQ(InsertArrayElems(grid.cell, 1, 1), 0);
  ChampVar row;
  bool owns = false;
  ASSERT_EQ(GetArrayCVElem(grid.cell, 1, -1, row, owns, false), 0);
  EXPECT_EQ(row.kind, kCV_StringArray);
  EXPECT_EQ(StringArrayElementSize(row), FixedStringElementSize(40));
}

TEST(DataSourceContract, ValueAndConstantSources) {
  // An undefined cell takes a text even when its kind may not change.
  OwnedCell undefined(Empty(kCV_Undefined));
  VRefPtr<VDataSource> source = ValueSource(&undefined.cell, 0, false);
  EXPECT_TRUE(source->CanChangeKind());
  EXPECT_EQ(source->SetString(VString("now text")), kDS_OK);
  EXPECT_EQ(undefined.cell.kind, kCV_Unicode);
  EXPECT_FALSE(source->CanChangeKind());
  int16_t length = 7;
  EXPECT_EQ(source->GetValueKind(&length), kCV_Unicode);
  EXPECT_EQ(length, 0);

  // A fixed longint cell: a real converts with 0x4, and is refused without it.
  OwnedCell fixed(Cell<int32_t>(kCV_Longint, 1));
  ChampVar real = Cell<double>(kCV_Real, 2.7);
  EXPECT_EQ(ValueSource(&fixed.cell, 0)->SetValue(real, 0), kDS_KindMismatch);
  EXPECT_EQ(CVGet<int32_t>(fixed.cell, kCVOff_Payload), 1);
  EXPECT_EQ(ValueSource(&fixed.cell, 0)->SetValue(real, kDSOption_Convert), kDS_OK);
  EXPECT_EQ(fixed.cell.kind, kCV_Longint);
  EXPECT_EQ(CVGet<int32_t>(fixed.cell, kCVOff_Payload), 3);
  // With the flag the cell takes the real.
  EXPECT_EQ(ValueSource(&fixed.cell, 0, true)->SetValue(real, kDSOption_Convert), kDS_OK);
  EXPECT_EQ(fixed.cell.kind, kCV_Real);

  // A text handed over that is the cell's own payload is neither freed nor copied.
  OwnedCell text(Empty(kCV_Text));
  ccrecord record{0, nullptr};
  ASSERT_TRUE(record.Assign("mine", 4));
  CVSet<ccrecord>(text.cell, kCVOff_Payload, record);
  ChampVar same;
  copy2cv(text.cell, same);
  EXPECT_EQ(ValueSource(&text.cell)->SetValue(same, kDSOption_HandOver), kDS_OK);
  char** mine = record.h;
  EXPECT_EQ(CVGet<char**>(text.cell, kCVOff_Payload + 2), mine);
  VString read;
  ASSERT_TRUE(CVToString(text.cell, read));
  EXPECT_EQ(read.ToUTF8(), "mine");
  // A text handed over to a cell that refuses it is freed by the source.
  ChampVar refused = Text("refused");
  EXPECT_EQ(ValueSource(&fixed.cell, 0)->SetValue(Cell<uint8_t>(kCV_Boolean, 1), kDSOption_HandOver),
            kDS_KindMismatch);
  EXPECT_EQ(ValueSource(&fixed.cell, 0)->SetValue(refused, kDSOption_HandOver), kDS_KindMismatch);

  // A constant refuses every write and keeps its literal; both kinds make a constant formula.
  OwnedCell literal(Text("lit"));
  VRefPtr<VDataSource> constant = VRefPtr<VDataSource>::Adopt(new VDataSource_const_value(&literal.cell, 4));
  ChampVar written = Text("w");
  EXPECT_EQ(constant->SetValue(written, kDSOption_HandOver), kDS_NotAssignable);
  EXPECT_EQ(constant->Clear(), kDS_NotAssignable);
  ASSERT_EQ(constant->GetString(read), kDS_OK);
  EXPECT_EQ(read.ToUTF8(), "lit");
  EXPECT_EQ(constant->GetValueKind(), kCV_Unicode);
  calcrec** formula = constant->CreateFormula();
  EXPECT_NE(formula, nullptr);
  effhandle(reinterpret_cast<char**>(formula));
  VRefPtr<VDataSource> clone = VRefPtr<VDataSource>::Adopt(constant->Clone());
  ASSERT_EQ(clone->GetString(read), kDS_OK);
  EXPECT_EQ(read.ToUTF8(), "lit");
}

}  // namespace
