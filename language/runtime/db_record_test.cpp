// Record wrappers over a real engine record and the null record: field numbers, conversions, hand-over,
// indexed characters and bytes, BLOB sizes, mandatory values and the modification flags.
#include "language/runtime/db_record.h"

#include <gtest/gtest.h>

#include "core/value/conversions.h"
#include "language/runtime/base_context.h"
#include "engine/strata_context.h"
#include "engine/strata_record.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "testing/support/core/value/test_cells.h"
#include "testing/support/data/source_test_support.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using kelp::VString;
using source_tests::Longint;
using source_tests::Text;

namespace {

// Field numbers of the table below, in declaration order: kAlpha is 1 and kDuration 9. kGap is 12,
// a number inside the table's range that no field uses, because the last field is declared with
// number 13.
enum : int16_t { kAlpha = 1, kText, kWord, kLong, kReal, kBool, kDate, kBlob, kDuration, kGap = 12 };

structure_test::TableDescription Table() {
  return {"T",
          {{"Alpha", kStrataField_String, 10},
           {"Text", kStrataField_Text},
           {"Word", kStrataField_Word},
           {"Long", kStrataField_Long},
           {"Real", kStrataField_Real},
           {"Bool", kStrataField_Boolean},
           {"Date", kStrataField_Time},
           {"Blob", kStrataField_Blob},
           {"Duration", kStrataField_Duration},
           {"Last", kStrataField_Long, 0, nullptr, 13}}};
}

// An empty cell of the given language kind, used where a read needs a cell holding no value or a
// write needs a kind's empty value.
ChampVar Cell(uint8_t kind) { return test_cells::Empty(kind); }
using test_cells::Real;
// A text cell the test keeps (disposed at the end of the statement).
struct TextCell {
  explicit TextCell(const char* utf8) : cv(Text(utf8)) {}
  ~TextCell() { DisposeCV(cv); }
  operator const ChampVar&() const { return cv; }
  ChampVar cv;
};
// Cell text via CVToString, as UTF-8, so cells of any kind can be compared as strings.
std::string AsText(const ChampVar& cv) {
  VString text;
  CVToString(cv, text);
  return text.ToUTF8();
}

class RecordTest : public ::testing::Test {
 protected:
  // Builds the chain in dependency order: manager, process context, base context over the test
  // base, table context, then a new engine record. The wrapper keeps its own reference, so
  // releasing engineRecord at scope end leaves the record alive.
  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady());
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    fProcess = VRefPtr<CStrataContext>::Adopt(fManager->NewContext());
    fContext = VRefPtr<CStrataBaseContext>::Adopt(fProcess->RetainBaseContext(fDb.Base(), true));
    fTableContext = VRefPtr<VDBTableContext>::Adopt(new VDBTableContext(nullptr, fDb.Table("T")));
    auto engineRecord = VRefPtr<CStrataRecord>::Adopt(fDb.EngineTable("T")->NewRecord(fContext.Get()));
    ASSERT_TRUE(engineRecord);
    fRecord = VRefPtr<VDBRecord>::Adopt(new VDBRecord_strata(fTableContext.Get(), engineRecord.Get()));
  }
  // Releases in reverse, dropping the record before the table context it borrows.
  void TearDown() override {
    fRecord = nullptr;
    fTableContext = nullptr;
    fContext = nullptr;
    fProcess = nullptr;
  }
  // Borrowed from the table context, not adopted, so callers must not release it.
  VDBRecord* Null() { return fTableContext->GetDefaultNullRecord(); }

  structure_test::TestDatabase fDb{{Table()}};
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fContext;
  VRefPtr<VDBTableContext> fTableContext;
  VRefPtr<VDBRecord> fRecord;
};

TEST_F(RecordTest, InvalidFieldNumbersAnswerMinusOneInBothRecords) {
  // Runs the same checks against the engine-backed record and the null record.
  for (VDBRecord* record : {fRecord.Get(), Null()}) {
    // Zero, negative, the unused number 12, one past the last field, and far out of range.
    for (int16_t field : {int16_t(0), int16_t(-1), int16_t(kGap), int16_t(14), int16_t(300)}) {
      SCOPED_TRACE(field);
      // Outputs are preset to non-empty values to show that failing reads reset them: the cell to
      // undefined and the length to 0.
      ChampVar out = Longint(7);
      EXPECT_EQ(record->GetFieldValue(field, false, &out), kDS_NoValue);
      EXPECT_EQ(out.kind, kCV_Undefined);
      int32_t length = 9;
      EXPECT_EQ(record->GetFieldStringLength(field, &length, true), kDS_NoValue);
      EXPECT_EQ(length, 0);
      size_t size = 9;
      EXPECT_EQ(record->GetFieldBlobSize(field, &size), kDS_NoValue);
      EXPECT_EQ(record->GetFieldIndexedValue(field, 1, &out, true), kDS_NoValue);
    }
  }
  // A write refused for an invalid field must not add that number to the cycle.
  EXPECT_EQ(fRecord->SetFieldValue(kGap, Longint(1), 0), kDS_NoValue);
  EXPECT_FALSE(fRecord->IsFieldModifiedInCycle(kGap));
}

TEST_F(RecordTest, WritesAreConvertedToTheFieldsKindAndLength) {
  struct Case {
    int16_t field;
    ChampVar value;
    EDataSourceError code;
    const char* read;  // the field read back as text
  };
  // Examples: real 41.6 written to a longint field reads back as 42; text into a longint, a number
  // into a text field or text into a BLOB is a kind mismatch.
  Case cases[] = {
      {kLong, Real(41.6), kDS_OK, "42"},
      {kLong, Text("42"), kDS_KindMismatch, ""},
      {kWord, Longint(12), kDS_OK, "12"},
      {kReal, Longint(3), kDS_OK, "3"},
      {kText, Longint(5), kDS_KindMismatch, ""},
      {kAlpha, Text("abc"), kDS_OK, "abc"},
      {kBlob, Text("x"), kDS_KindMismatch, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Option 2 hands each case's cell to the record, which disposes it whatever the answer, so the
    // cases are never disposed here.
    EXPECT_EQ(fRecord->SetFieldValue(c.field, c.value, 2 | kCVAdjust_Convert), c.code);
    EXPECT_TRUE(fRecord->IsFieldModifiedInCycle(c.field)) << "marked whatever the answer";
    const kelp::VValueSingle* value = nullptr;
    // A null outOwned is accepted; the value read is the record's own.
    ASSERT_EQ(fRecord->GetFieldVValue(c.field, false, &value, nullptr), kDS_OK);
    VString read;
    value->GetString(read);
    // After a mismatch the field's content is not checked.
    if (c.code == kDS_OK) {
      EXPECT_EQ(read.ToUTF8(), c.read);
    }
  }
  EXPECT_TRUE(fRecord->IsAnyFieldModified());
  fRecord->ClearAllFieldsModifiedInCycle();
  EXPECT_FALSE(fRecord->IsFieldModifiedInCycle(kLong));
}

TEST_F(RecordTest, StringsAndPlatformValues) {
  EXPECT_EQ(fRecord->SetFieldString(kText, VString("héllo")), kDS_OK);
  VString text;
  EXPECT_EQ(fRecord->GetFieldString(kText, false, text), kDS_OK);
  EXPECT_EQ(text.ToUTF8(), "héllo");
  EXPECT_EQ(fRecord->SetFieldString(kLong, VString("1")), kDS_KindMismatch);
  EXPECT_EQ(fRecord->GetFieldString(kLong, false, text), kDS_KindMismatch);
  EXPECT_TRUE(text.IsEmpty());

  // Option 2 with no value answers the no-value-passed code, -5.
  EXPECT_EQ(fRecord->SetFieldVValue(kLong, nullptr, 2), kDS_Invalid);
  // The VReal is handed over and deleted by the record; 77.2 is converted to the longint 77.
  EXPECT_EQ(fRecord->SetFieldVValue(kLong, new kelp::VReal(77.2), 2 | kCVAdjust_Convert), kDS_OK);
  kelp::VLong same(5);
  // Without option 2 the caller keeps the value; it is a stack object here.
  EXPECT_EQ(fRecord->SetFieldVValue(kWord, &same, 0), kDS_OK);
  const kelp::VValueSingle* value = nullptr;
  bool owned = true;
  EXPECT_EQ(fRecord->GetFieldVValue(kLong, false, &value, &owned), kDS_OK);
  // owned false means the record's own value came back and must not be deleted.
  EXPECT_FALSE(owned);
  EXPECT_EQ(value->GetLong8(), 77);
  EXPECT_EQ(fRecord->GetFieldVValue(kWord, false, &value, &owned), kDS_OK);
  EXPECT_EQ(value->GetLong8(), 5);

  // A value that cannot become the field's kind writes nothing and says so.
  kelp::VBlobWithPtr blob;
  // The failed write leaves the earlier 77 in place, as the read below shows.
  EXPECT_EQ(fRecord->SetFieldVValue(kLong, &blob, 0), kDS_KindMismatch);
  EXPECT_EQ(fRecord->GetFieldVValue(kLong, false, &value, &owned), kDS_OK);
  EXPECT_EQ(value->GetLong8(), 77);
}

TEST_F(RecordTest, IndexedBytesAndCharacters) {
  // char(200) is stored as one byte and read back as the longint 200, since BLOB bytes read as
  // 0..255.
  const char bytes[] = {1, char(200), 3};
  ASSERT_EQ(fRecord->SetFieldBlobData(kBlob, bytes, 3), kDS_OK);
  struct Case {
    int32_t index;
    EDataSourceError code;
    int32_t value;
  } cases[] = {{0, kDS_IndexOutOfRange, 0}, {1, kDS_OK, 1}, {2, kDS_OK, 200}, {3, kDS_OK, 3},
               {4, kDS_IndexOutOfRange, 0}};
  for (const Case& c : cases) {
    ChampVar out;
    EXPECT_EQ(fRecord->GetFieldIndexedValue(kBlob, c.index, &out, false), c.code);
    // Even on an out-of-range answer the cell is a longint holding 0.
    EXPECT_EQ(out.kind, kCV_Longint);
    EXPECT_EQ(CVGet<int32_t>(out, kCVOff_Payload), c.value);
  }
  // Only the low byte is kept: 0x141 is stored as 0x41.
  EXPECT_EQ(fRecord->SetFieldIndexedValue(kBlob, 2, Longint(0x141), false), kDS_OK);
  ChampVar out;
  fRecord->GetFieldIndexedValue(kBlob, 2, &out, false);
  EXPECT_EQ(CVGet<int32_t>(out, kCVOff_Payload), 0x41);
  EXPECT_EQ(fRecord->SetFieldIndexedValue(kBlob, 4, Longint(1), false), kDS_IndexOutOfRange);

  ASSERT_EQ(fRecord->SetFieldString(kText, VString("abc")), kDS_OK);
  // An out-of-range character read still leaves a Unicode cell.
  EXPECT_EQ(fRecord->GetFieldIndexedValue(kText, 0, &out, true), kDS_IndexOutOfRange);
  EXPECT_EQ(out.kind, kCV_Unicode);
  EXPECT_EQ(fRecord->GetFieldIndexedValue(kText, 2, &out, true), kDS_OK);
  EXPECT_EQ(AsText(out), "b");
  DisposeCV(out);
  // Without unicode the index counts bytes of the text in the application's script; for "abc" the
  // third is "c".
  EXPECT_EQ(fRecord->GetFieldIndexedValue(kText, 3, &out, false), kDS_OK);
  EXPECT_EQ(AsText(out), "c");
  DisposeCV(out);
  // An empty replacement character is refused as out of range.
  EXPECT_EQ(fRecord->SetFieldIndexedValue(kText, 1, TextCell(""), true), kDS_IndexOutOfRange);
  EXPECT_EQ(fRecord->SetFieldIndexedValue(kText, 1, TextCell("Z"), true), kDS_OK);
  // Characters replaced at 1 and 3 turn "abc" into "ZbY".
  EXPECT_EQ(fRecord->SetFieldIndexedValue(kText, 3, TextCell("Y"), false), kDS_OK);
  VString text;
  fRecord->GetFieldString(kText, false, text);
  EXPECT_EQ(text.ToUTF8(), "ZbY");
  int32_t length = 0;
  EXPECT_EQ(fRecord->GetFieldStringLength(kText, &length, false), kDS_OK);
  EXPECT_EQ(length, 3);
  // Indexed reads and lengths apply only to text or BLOB fields.
  EXPECT_EQ(fRecord->GetFieldIndexedValue(kLong, 1, &out, true), kDS_KindMismatch);
  EXPECT_EQ(fRecord->GetFieldStringLength(kLong, &length, true), kDS_KindMismatch);
}

TEST_F(RecordTest, BlobGrowthFillsShrinkingDoesNot) {
  const char two[] = {'a', 'b'};
  fRecord->SetFieldBlobData(kBlob, two, 2);
  // Growing from 2 to 5 bytes with fill 0x20 appends three spaces, giving "ab   ".
  EXPECT_EQ(fRecord->SetFieldBlobSize(kBlob, 5, true, 0x20), kDS_OK);
  size_t size = 0;
  EXPECT_EQ(fRecord->GetFieldBlobSize(kBlob, &size), kDS_OK);
  EXPECT_EQ(size, 5u);
  const kelp::VValueSingle* value = nullptr;
  fRecord->GetFieldVValue(kBlob, false, &value, nullptr);
  // The value is the record's own BLOB, so the resize below shows through this same pointer.
  auto* blob = static_cast<const kelp::VBlob*>(value);
  char bytes[5] = {};
  ASSERT_EQ(blob->GetData(bytes, 5, 0), kelp::VE_OK);
  EXPECT_EQ(std::string(bytes, 5), "ab   ");
  // Shrinking just truncates to one byte; the fill byte 'x' is not used.
  EXPECT_EQ(fRecord->SetFieldBlobSize(kBlob, 1, true, 'x'), kDS_OK);
  EXPECT_EQ(blob->GetSize(), 1u);
  EXPECT_EQ(fRecord->SetFieldBlobSize(kLong, 1, false, 0), kDS_KindMismatch);
  EXPECT_EQ(fRecord->GetFieldBlobSize(kLong, &size), kDS_KindMismatch);
}

TEST_F(RecordTest, MandatoryValues) {
  // Nullifying adds every field to the cycle and leaves the longint field null, which counts as
  // missing.
  fRecord->NullifyAllFields();
  EXPECT_TRUE(fRecord->IsFieldModifiedInCycle(kLong));
  EXPECT_TRUE(fRecord->IsValueMissingForMandatoryField(kLong));
  // Zero is the empty value of a number, so the field still counts as missing; 4 does not.
  fRecord->SetFieldValue(kLong, Longint(0), 0);
  EXPECT_TRUE(fRecord->IsValueMissingForMandatoryField(kLong));
  fRecord->SetFieldValue(kLong, Longint(4), 0);
  EXPECT_FALSE(fRecord->IsValueMissingForMandatoryField(kLong));
  // A false boolean is not missing: booleans are not among the kinds checked.
  fRecord->SetFieldValue(kBool, Cell(kCV_Boolean), 0);
  EXPECT_FALSE(fRecord->IsValueMissingForMandatoryField(kBool));
  fRecord->SetFieldValue(kDate, Cell(kCV_Date), 0);
  // The empty date counts as missing, like the empty number.
  EXPECT_TRUE(fRecord->IsValueMissingForMandatoryField(kDate));
  fRecord->SetFieldString(kText, VString("x"));
  EXPECT_FALSE(fRecord->IsValueMissingForMandatoryField(kText));
  // An invalid field number answers false.
  EXPECT_FALSE(fRecord->IsValueMissingForMandatoryField(kGap));
}

TEST_F(RecordTest, NewSavedAndReserved) {
  EXPECT_TRUE(fRecord->IsNewRecord());
  EXPECT_TRUE(fRecord->IsOrWasNewRecord());
  // A new record's number is derived from the engine's new-record ID.
  EXPECT_EQ(fRecord->GetRecordNumber(), RecordIDToRecordNumber(kStrataRecord_New));
  fRecord->SetFieldValue(kLong, Longint(1), 0);
  // Saving through the engine record ends IsNewRecord but keeps the was-new flag, and gives this
  // first record number 0.
  ASSERT_TRUE(fRecord->GetStrataRecord()->Save());
  EXPECT_FALSE(fRecord->IsNewRecord());
  EXPECT_TRUE(fRecord->IsOrWasNewRecord());
  EXPECT_EQ(fRecord->GetRecordNumber(), 0);
  // Reserving is refused once the record is no longer new.
  EXPECT_FALSE(fRecord->ReserveRecordNumber());
  fRecord->ClearIsOrWasNewRecord();
  EXPECT_FALSE(fRecord->IsOrWasNewRecord());

  // The clone shares the record number and table context.
  auto clone = VRefPtr<VDBRecord>::Adopt(fRecord->Clone());
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->GetRecordNumber(), 0);
  EXPECT_EQ(clone->GetTableContext(), fTableContext.Get());

  // A second new record reserves the next number, 1.
  auto next = VRefPtr<CStrataRecord>::Adopt(fDb.EngineTable("T")->NewRecord(fContext.Get()));
  auto fresh = VRefPtr<VDBRecord>::Adopt(new VDBRecord_strata(fTableContext.Get(), next.Get()));
  EXPECT_TRUE(fresh->ReserveRecordNumber());
  EXPECT_EQ(fresh->GetRecordNumber(), 1);
}

TEST_F(RecordTest, ALoadedRecordReadsWhatItsValueObjectsRead) {
  // Cells compared whole: their kind, their text and, for the scalar kinds, their payload.
  auto same = [](const ChampVar& a, const ChampVar& b) {
    if (a.kind != b.kind || AsText(a) != AsText(b)) return false;
    switch (a.kind) {
      case kCV_Boolean: return a.payload[0] == b.payload[0];
      case kCV_Longint: return CVGet<int32_t>(a, kCVOff_Payload) == CVGet<int32_t>(b, kCVOff_Payload);
      case kCV_Real: return CVGet<double>(a, kCVOff_Payload) == CVGet<double>(b, kCVOff_Payload);
      default: return true;
    }
  };
  // Every declared field, including 13, which sits past the gap.
  const int16_t fields[] = {kAlpha, kText, kWord, kLong, kReal, kBool, kDate, kBlob, kDuration, 13};
  // Record 0 has a value in every field; record 1 was saved with none (its fields are null); record
  // 2 has the values at the ends of their ranges.
  fRecord->SetFieldString(kAlpha, VString("héllo"));
  fRecord->SetFieldString(kText, VString("a longer text, ünïcode"));
  fRecord->SetFieldValue(kWord, Longint(-12), 0);
  fRecord->SetFieldValue(kLong, Longint(123456), 0);
  fRecord->SetFieldValue(kReal, Real(2.0 / 3.0), 0);
  kelp::VBoolean yes(true);
  fRecord->SetFieldVValue(kBool, &yes, 0);
  kelp::VTime when;
  // A fixed instant, so the date field holds a non-empty value.
  ASSERT_TRUE(when.FromUnixMilliseconds(1700000000000));
  fRecord->SetFieldVValue(kDate, &when, 0);
  fRecord->SetFieldBlobData(kBlob, "xyz", 3);
  fRecord->SetFieldValue(13, Longint(-7), 0);
  ASSERT_TRUE(fRecord->GetStrataRecord()->Save());
  VRefPtr<CStrataTable> table = fDb.EngineTable("T");
  auto empty = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(fContext.Get()));
  ASSERT_TRUE(empty->Save());
  auto ends = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(fContext.Get()));
  // Written through the engine directly: the smallest word, the largest longint, a large negative
  // real, and the smallest longint in field 13.
  ends->SetLong(kWord, -32768);
  ends->SetLong(kLong, 2147483647);
  ends->SetReal(kReal, -1e300);
  ends->SetLong(13, -2147483647 - 1);
  ASSERT_TRUE(ends->Save());
  // Flushes the manager's cache before the records are loaded again by ID.
  fManager->FlushCache(true, false, 0);

  for (kelp::sLONG8 id : {0, 1, 2}) {
    SCOPED_TRACE(id);
    // Each call wraps a new engine record loaded for writing, so direct and made share no value
    // objects.
    auto load = [&] {
      auto engineRecord = VRefPtr<CStrataRecord>::Adopt(table->LoadRecord(id, kStrataLoad_Write, fContext.Get()));
      return engineRecord ? VRefPtr<VDBRecord>::Adopt(new VDBRecord_strata(fTableContext.Get(), engineRecord.Get()))
                          : VRefPtr<VDBRecord>();
    };
    VRefPtr<VDBRecord> direct = load(), made = load();
    ASSERT_TRUE(direct && made);
    // In made, every field's value object exists before the reads.
    for (int16_t field : fields) {
      const kelp::VValueSingle* value = nullptr;
      ASSERT_EQ(made->GetFieldVValue(field, false, &value, nullptr), kDS_OK) << field;
    }
    for (int16_t field : fields) {
      // GetFieldValue requires cells that hold no value.
      ChampVar a = Cell(kCV_Undefined), b = Cell(kCV_Undefined);
      EXPECT_EQ(direct->GetFieldValue(field, false, &a), kDS_OK);
      EXPECT_EQ(made->GetFieldValue(field, false, &b), kDS_OK);
      EXPECT_TRUE(same(a, b)) << "field " << field << ": " << AsText(a) << " / " << AsText(b);
      DisposeCV(a);
      DisposeCV(b);
    }
    // A field set after a read answers its new value; its old value stays the stored one.
    ASSERT_EQ(direct->SetFieldValue(kLong, Longint(99), 0), kDS_OK);
    ASSERT_EQ(direct->SetFieldString(kAlpha, VString("new")), kDS_OK);
    ChampVar now = Cell(kCV_Undefined), old = Cell(kCV_Undefined), stored = Cell(kCV_Undefined);
    // The old value is the loaded one and must still match made's unchanged read.
    direct->GetFieldValue(kLong, false, &now);
    direct->GetFieldValue(kLong, true, &old);
    made->GetFieldValue(kLong, false, &stored);
    EXPECT_EQ(CVGet<int32_t>(now, kCVOff_Payload), 99);
    EXPECT_TRUE(same(old, stored));
    VString text;
    direct->GetFieldString(kAlpha, false, text);
    EXPECT_EQ(text.ToUTF8(), "new");
  }
}

TEST_F(RecordTest, NullRecordReadsEmptyValuesAndRefusesWrites) {
  VDBRecord* null = Null();
  struct Case {
    int16_t field;
    uint8_t kind;
  } cases[] = {{kAlpha, kCV_Unicode}, {kWord, kCV_Longint}, {kLong, kCV_Longint}, {kReal, kCV_Real},
               {kText, kCV_Text},     {kBlob, kCV_Blob},     {kDate, kCV_Date},     {kBool, kCV_Boolean}};
  for (const Case& c : cases) {
    ChampVar out;
    EXPECT_EQ(null->GetFieldValue(c.field, false, &out), kDS_OK);
    EXPECT_EQ(out.kind, c.kind) << c.field;
    DisposeCV(out);
  }
  EXPECT_EQ(null->GetRecordNumber(), -1);
  auto clone = VRefPtr<VDBRecord>::Adopt(null->Clone());
  // Clone on the null record answers the table context's default null record, retained, which is
  // this same object.
  EXPECT_EQ(clone.Get(), null);

  // Handed-over cells are disposed even when ignored or refused: the null record answers OK even
  // for the invalid field, while the engine-backed record answers the invalid-field code.
  EXPECT_EQ(null->SetFieldValue(kLong, Text("lost"), 2), kDS_OK);
  EXPECT_EQ(null->SetFieldValue(kGap, Text("freed even for an invalid field"), 2), kDS_OK);
  EXPECT_EQ(fRecord->SetFieldValue(kGap, Text("freed even for an invalid field"), 2), kDS_NoValue);
  // The handed-over VLong is deleted by the null record.
  EXPECT_EQ(null->SetFieldVValue(kLong, new kelp::VLong(3), 2), kDS_OK);
  EXPECT_EQ(null->SetFieldIndexedValue(kText, 1, TextCell("a"), true), kDS_NotAssignable);
  EXPECT_EQ(null->SetFieldBlobSize(kBlob, 4, false, 0), kDS_NotAssignable);
  EXPECT_EQ(null->SetFieldBlobData(kBlob, "a", 1), kDS_NotAssignable);

  ChampVar out;
  // The null text field is empty, so index 1 is out of range; a longint field is a kind mismatch.
  EXPECT_EQ(null->GetFieldIndexedValue(kText, 1, &out, true), kDS_IndexOutOfRange);
  EXPECT_EQ(null->GetFieldIndexedValue(kLong, 1, &out, true), kDS_KindMismatch);
  size_t size = 1;
  EXPECT_EQ(null->GetFieldBlobSize(kBlob, &size), kDS_OK);
  EXPECT_EQ(null->GetFieldBlobSize(kLong, &size), kDS_KindMismatch);
  int32_t length = 1;
  EXPECT_EQ(null->GetFieldStringLength(kAlpha, &length, true), kDS_OK);
  EXPECT_EQ(length, 0);
  const kelp::VValueSingle* value = nullptr;
  bool owned = false;
  // The null record makes a new value, so owned is true and the caller deletes it below.
  EXPECT_EQ(null->GetFieldVValue(kLong, false, &value, &owned), kDS_OK);
  ASSERT_TRUE(value);
  EXPECT_TRUE(owned);
  EXPECT_EQ(value->GetLong8(), 0);
  delete value;
  VString text("x");
  // Preset to "x" to show the read clears it to the empty string.
  EXPECT_EQ(null->GetFieldString(kAlpha, false, text), kDS_OK);
  EXPECT_TRUE(text.IsEmpty());
}

}  // namespace
