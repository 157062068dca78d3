// Field sources over a real engine table: kinds from the structure, the read cache and what is handed
// over, the null record, stamps, BLOBs, value objects, JSON, and the query-by-example criterion.
#include "language/runtime/field_data_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/text/legacy_handles.h"
#include "core/value/conversions.h"
#include "language/runtime/db_record.h"
#include "data/strata_base_context.h"
#include "data/strata_table_context.h"
#include "engine/strata_context.h"
#include "engine/strata_record.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "testing/support/data/source_test_support.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using kelp::VString;
using source_tests::Longint;
using source_tests::Text;

namespace {

// Field numbers are 1-based and must follow the order of the fields declared in fDb below.
// Inserting a field in the middle of that list shifts every number after it, so both lists have to
// change together.
enum : int16_t { kAlpha = 1, kText, kLong, kReal, kBool, kDate, kBlob, kPicture, kFloat, kObject, kWord };

// Each test gets a fresh database holding table T, a new engine process context, a base context
// over it and the table context of T. Every test starts with no current record.
class FieldSourceTest : public ::testing::Test {
 protected:
  // The contexts are built in order. The manager makes a process context, the process context
  // retains the engine base context for the test database, and that is wrapped in a
  // VDBBaseContext_strata, which then hands out the table context. A failed ASSERT here stops the
  // test before its body runs.
  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady());
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    fProcess = VRefPtr<CStrataContext>::Adopt(fManager->NewContext());
    auto engine = VRefPtr<CStrataBaseContext>::Adopt(fProcess->RetainBaseContext(fDb.Base(), true));
    fBase = VRefPtr<VDBBaseContext_strata>::Adopt(new VDBBaseContext_strata(nullptr, engine.Get()));
    fContext = fBase->GetTableContext(fDb.Table("T"), true);
    ASSERT_TRUE(fContext);
  }
  // The base context lets go of its dependencies, then the references are dropped in the reverse
  // of the order SetUp made them. fManager goes last, with the fixture's members.
  void TearDown() override {
    if (fBase) fBase->ReleaseDependencies();
    fBase = nullptr;
    fProcess = nullptr;
  }

  // Adopt takes the new source's only reference. The default option lets writes convert to the
  // field's kind.
  VRefPtr<VDataSource_field> Source(int16_t field, uint32_t options = kDSOption_Convert) {
    return VRefPtr<VDataSource_field>::Adopt(new VDataSource_field(fContext, field, options));
  }
  // The engine value of a field of the current record (borrowed).
  kelp::VValueSingle* EngineValue(int16_t field) {
    // With no record loaded, the current record is the null record, and its engine record can be
    // null. Tests read engine values only after CreateRecord.
    CStrataRecord* record = fContext->GetCurrentRecord()->GetStrataRecord();
    return record ? record->GetFieldValue(field) : nullptr;
  }

  // The declared length 20 of Alpha is what GetValueKind reports for that field.
  structure_test::TestDatabase fDb{{{"T",
                                     {{"Alpha", kStrataField_String, 20},
                                      {"Text", kStrataField_Text},
                                      {"Long", kStrataField_Long},
                                      {"Real", kStrataField_Real},
                                      {"Bool", kStrataField_Boolean},
                                      {"Date", kStrataField_Time},
                                      {"Blob", kStrataField_Blob},
                                      {"Picture", kStrataField_Picture},
                                      {"Float", kStrataField_Float},
                                      {"Object", kStrataField_Object},
                                      {"Word", kStrataField_Word}}}}};
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<VDBBaseContext_strata> fBase;
  VDBTableContext* fContext = nullptr;  // owned by fBase
};

// A time zone of the test's choosing for the length of a test.
class ScopedTimeZone {
 public:
  // The previous TZ is kept so the destructor can put it back. tzset makes the C library's
  // local-time functions use the new zone.
  explicit ScopedTimeZone(const char* zone) {
    const char* previous = std::getenv("TZ");
    fHad = previous != nullptr;
    if (fHad) fPrevious = previous;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (fHad) setenv("TZ", fPrevious.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool fHad = false;
  std::string fPrevious;
};

// The same expectations are checked without a record and with one, showing that the kind and
// length come from the structure alone. Float maps to real, Word to integer, and the out-of-range
// field 99 to undefined with length 0.
TEST_F(FieldSourceTest, KindsComeFromTheStructure) {
  struct Case {
    int16_t field;
    uint8_t kind;
    int16_t length;
  };
  const Case cases[] = {{kAlpha, kCV_FixedString, 20}, {kText, kCV_Text, 0},    {kLong, kCV_Longint, 0},
                        {kReal, kCV_Real, 0},          {kBool, kCV_Boolean, 0}, {kDate, kCV_Date, 0},
                        {kBlob, kCV_Blob, 0},          {kPicture, kCV_Picture, 0}, {kFloat, kCV_Real, 0},
                        {kObject, kCV_Object, 0},      {kWord, kCV_Integer, 0}, {99, kCV_Undefined, 0}};
  auto check = [&](const char* when) {
    for (const Case& c : cases) {
      int16_t length = -1;
      EXPECT_EQ(Source(c.field)->GetValueKind(&length), c.kind) << when << " field " << c.field;
      EXPECT_EQ(length, c.length) << when << " field " << c.field;
    }
  };
  check("without a record");
  ASSERT_TRUE(fContext->CreateRecord(0));
  // The engine keeps what it was given, longer than the declared length: the kind does not follow.
  static_cast<kelp::VStringValue*>(EngineValue(kAlpha))->Set(VString("a value well over twenty characters"));
  check("with a record");

  ChampVar cell;
  // The cell is zeroed so that its kind and length after InitCV can only have come from InitCV.
  std::memset(&cell, 0, sizeof cell);
  Source(kAlpha)->InitCV(&cell);
  EXPECT_EQ(cell.kind, kCV_FixedString);
  EXPECT_EQ(CVGet<int16_t>(cell, kCVOff_FixedLength), 20);
}

// Shows that each read replaces the cached value and lends the new one. It also shows that handing
// the lent value back to SetValue leaves the record as its only owner.
TEST_F(FieldSourceTest, ReadsAreLentFromTheCacheAndAHandedOverReadIsNotFreedTwice) {
  ASSERT_TRUE(fContext->CreateRecord(0));
  auto source = Source(kText);
  ASSERT_EQ(source->SetString(VString("first")), kDS_OK);
  ChampVar first;
  ASSERT_EQ(source->GetValue(&first), kDS_OK);
  // The write goes through the record, not the source, so the second read must fetch from the
  // record rather than reuse the first read.
  ASSERT_EQ(fContext->GetCurrentRecord()->SetFieldString(kText, VString("second")), kDS_OK);
  ChampVar second;
  ASSERT_EQ(source->GetValue(&second), kDS_OK);  // the first read's payload is freed here
  VString text;
  ASSERT_TRUE(CVToString(second, text));
  EXPECT_EQ(text.ToUTF8(), "second");

  // Handing the lent value back: the record takes it, the cache forgets it.
  EXPECT_EQ(source->SetValue(second, kDSOption_HandOver | kDSOption_Convert), kDS_OK);
  EXPECT_EQ(source->GetString(text), kDS_OK);
  EXPECT_EQ(text.ToUTF8(), "second");
  // A clone reads on its own.
  auto clone = VRefPtr<VDataSource>::Adopt(source->Clone());
  ChampVar third;
  EXPECT_EQ(clone->GetValue(&third), kDS_OK);
  EXPECT_EQ(clone->GetValueKind(), kCV_Text);
  EXPECT_EQ(static_cast<VDataSource_field*>(clone.Get())->GetTableContext(), fContext);
  EXPECT_EQ(static_cast<VDataSource_field*>(clone.Get())->GetField(), kText);
}

TEST_F(FieldSourceTest, WithoutARecordReadsAreEmptyWritesIgnoredAndBadFieldsRefused) {
  auto source = Source(kLong);
  ChampVar cell;
  EXPECT_EQ(source->GetValue(&cell), kDS_OK);
  EXPECT_EQ(cell.kind, kCV_Longint);
  // On the null record a whole-value write is accepted and dropped, and the read that follows
  // gives the empty longint 0.
  EXPECT_EQ(source->SetLong(5), kDS_OK);
  int32_t value = -1;
  EXPECT_EQ(source->GetLong(&value), kDS_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(source->SetBlobData("ab", 2), kDS_NotAssignable) << "the null record refuses bytes";
  EXPECT_EQ(source->SetJSONValue(kelp::VJSONValue(3.0), kCV_Longint), kDS_OK) << "no record: nothing to do";

  ASSERT_TRUE(fContext->CreateRecord(0));
  // 0, -1 and 99 all fall outside the table's fields 1 to 11. Reads, writes and kinds all refuse
  // them even though a record exists.
  for (int16_t field : {int16_t(0), int16_t(-1), int16_t(99)}) {
    auto bad = Source(field);
    EXPECT_EQ(bad->GetValue(&cell), kDS_NoValue) << field;
    EXPECT_EQ(cell.kind, kCV_Undefined) << field;
    ChampVar three = Longint(3);
    EXPECT_EQ(bad->SetValue(three, kDSOption_Convert), kDS_NoValue) << field;
    EXPECT_EQ(bad->GetValueKind(), kCV_Undefined) << field;
  }
}

// Each change to the field, and TouchStamp, gives a new stamp. Moving to another current record
// does too.
TEST_F(FieldSourceTest, WritesConvertMarkAndMoveTheStamp) {
  auto source = Source(kLong);
  ASSERT_TRUE(fContext->CreateRecord(0));
  uint32_t stamp = source->GetStamp();
  // 6.6 written to a longint field is converted by the record and read back as 7. 41.6 below
  // becomes 42 the same way.
  EXPECT_EQ(source->SetReal(6.6), kDS_OK);
  EXPECT_NE(source->GetStamp(), stamp);
  EXPECT_TRUE(fContext->GetCurrentRecord()->IsFieldModified(kLong));
  int32_t value = 0;
  EXPECT_EQ(source->GetLong(&value), kDS_OK);
  EXPECT_EQ(value, 7);
  stamp = source->GetStamp();
  source->TouchStamp();
  EXPECT_NE(source->GetStamp(), stamp);
  stamp = source->GetStamp();
  // Saving and then creating makes a different record current. The source, now on that record,
  // reports a different stamp.
  ASSERT_TRUE(fContext->SaveCurrentRecord(0));
  ASSERT_TRUE(fContext->CreateRecord(0));
  EXPECT_NE(source->GetStamp(), stamp) << "another current record";

  // Strings go through the record as they are: a number field takes no text.
  EXPECT_EQ(source->SetString(VString("12")), kDS_KindMismatch);
  auto text = Source(kAlpha);
  // héllo has 5 characters (6 bytes in UTF-8). The Unicode length asked for below counts
  // characters, giving 5.
  EXPECT_EQ(text->SetString(VString("héllo")), kDS_OK);
  VString read;
  EXPECT_EQ(text->GetString(read), kDS_OK);
  EXPECT_EQ(read.ToUTF8(), "héllo");
  int32_t length = 0;
  EXPECT_EQ(text->GetStringLength(&length, true), kDS_OK);
  EXPECT_EQ(length, 5);

  // Value objects: the record's own one, lent; written converted.
  const kelp::VValueSingle* object = nullptr;
  bool owned = true;
  // owned false means the object is the record's own, lent to the caller, who must not delete it.
  EXPECT_EQ(text->GetVValueVolatile(&object, &owned), kDS_OK);
  ASSERT_TRUE(object);
  EXPECT_FALSE(owned);
  // The hand-over option gives the new VReal to the source, so the test does not delete it.
  EXPECT_EQ(source->SetVValue(new kelp::VReal(41.6), kDSOption_HandOver | kDSOption_Convert), kDS_OK);
  EXPECT_EQ(source->GetLong(&value), kDS_OK);
  EXPECT_EQ(value, 42);
  // This copy belongs to the test, which deletes it once checked.
  EXPECT_EQ(source->GetVValue(&object), kDS_OK);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->GetLong(), 42);
  delete object;
}

TEST_F(FieldSourceTest, BlobsTakeHandlesBytesAndSizes) {
  ASSERT_TRUE(fContext->CreateRecord(0));
  auto source = Source(kBlob);
  // SetBlob takes the handle and frees it whatever it returns, so the test never disposes of it.
  char** handle = nouvhandle(3);
  std::memcpy(*handle, "abc", 3);
  EXPECT_EQ(source->SetBlob(handle), kDS_OK);  // consumed
  uint64_t size = 0;
  EXPECT_EQ(source->GetBlobSize(&size), kDS_OK);
  EXPECT_EQ(size, 3u);
  // Growing the 3 bytes to 5 with fill on appends two 'z' bytes, giving abczz.
  EXPECT_EQ(source->SetBlobSize(5, true, 'z'), kDS_OK);
  kelp::VMemoryBuffer bytes;
  EXPECT_EQ(source->GetBlob(bytes), kDS_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.GetDataPtr()), size_t(bytes.GetDataSize())), "abczz");
  // A null handle writes an empty BLOB, so the size falls to 0.
  EXPECT_EQ(source->SetBlob(nullptr), kDS_OK);
  EXPECT_EQ(source->GetBlobSize(&size), kDS_OK);
  EXPECT_EQ(size, 0u);
  // A size of INT32_MAX + 1 is refused with kDS_Memory.
  EXPECT_EQ(source->SetBlobData("x", uint64_t(INT32_MAX) + 1), kDS_Memory);
  // BLOB calls on a non-BLOB field answer kDS_KindMismatch.
  EXPECT_EQ(Source(kLong)->GetBlobSize(&size), kDS_KindMismatch);
}

TEST_F(FieldSourceTest, JSONFollowsTheFieldKindAndNull) {
  ASSERT_TRUE(fContext->CreateRecord(0));
  // The kind given must suit the field, except that a JSON null fits any field. A longint on a
  // text field is refused, and so is a longint on a boolean field, while a null on a picture field
  // is accepted.
  EXPECT_EQ(Source(kText)->SetJSONValue(kelp::VJSONValue(1.0), kCV_Longint), kDS_KindMismatch);
  EXPECT_EQ(Source(kPicture)->SetJSONValue(kelp::VJSONValue(kelp::JSON_null), kCV_LegacyPicture), kDS_OK);
  EXPECT_EQ(Source(kBool)->SetJSONValue(kelp::VJSONValue(true), kCV_Longint), kDS_KindMismatch);

  struct Case {
    int16_t field;
    uint8_t kind;
    kelp::VJSONValue json;
    std::string stored;  // the engine value's text
  };
  // Each kind given differs from the field's own but suits it: real for longint, any number for
  // real, text for alpha. The stored text is the engine value's string form; a date round-trips as
  // the ISO string.
  const Case cases[] = {
      {kLong, kCV_Real, kelp::VJSONValue(12.0), "12"},
      {kReal, kCV_AnyNumber, kelp::VJSONValue(2.5), "2.5"},
      {kAlpha, kCV_Text, kelp::VJSONValue(VString("abc")), "abc"},
      {kBool, kCV_Boolean, kelp::VJSONValue(true), "true"},
      {kDate, kCV_Date, kelp::VJSONValue(VString("2024-03-05T10:20:00.000Z")), "2024-03-05T10:20:00.000Z"},
  };
  for (const Case& c : cases) {
    // kDSOption_JSONDates is set on every case, though only the date case depends on it.
    auto source = Source(c.field, kDSOption_Convert | kDSOption_JSONDates);
    uint32_t stamp = source->GetStamp();
    ASSERT_EQ(source->SetJSONValue(c.json, c.kind), kDS_OK) << c.field;
    EXPECT_NE(source->GetStamp(), stamp) << c.field;
    VString stored;
    EngineValue(c.field)->GetString(stored);
    EXPECT_EQ(stored.ToUTF8(), c.stored) << c.field;
    kelp::VJSONValue back;
    ASSERT_EQ(source->GetJSONValue(back), kDS_OK) << c.field;
    VString text;
    back.GetString(text);
    EXPECT_EQ(text.ToUTF8(), c.stored) << c.field;
  }

  // A JSON null makes the field null, whatever its kind.
  auto number = Source(kLong);
  // back starts as 1.0 so the null read back is clearly written by GetJSONValue.
  EXPECT_EQ(number->SetJSONValue(kelp::VJSONValue(kelp::JSON_null), kCV_Longint), kDS_OK);
  EXPECT_TRUE(EngineValue(kLong)->IsNull());
  kelp::VJSONValue back(1.0);
  EXPECT_EQ(number->GetJSONValue(back), kDS_OK);
  EXPECT_TRUE(back.IsNull());

  // A kind without JSON form: -2 and undefined.
  ASSERT_EQ(Source(kBlob)->SetBlobData("ab", 2), kDS_OK);
  back = kelp::VJSONValue(1.0);
  EXPECT_EQ(Source(kBlob)->GetJSONValue(back), kDS_KindMismatch);
  EXPECT_TRUE(back.IsUndefined());
  EXPECT_EQ(Source(kBlob)->SetJSONValue(kelp::VJSONValue(VString("bytes")), kCV_Blob), kDS_KindMismatch);
  EXPECT_EQ(Source(kDate)->SetJSONValue(kelp::VJSONValue(VString("not a date")), kCV_Date), kDS_KindMismatch);
  back = kelp::VJSONValue(1.0);
  EXPECT_EQ(Source(99)->GetJSONValue(back), kDS_NoValue);
  EXPECT_TRUE(back.IsUndefined());
}

TEST_F(FieldSourceTest, LocalTimeJSONShowsAndStoresTheEnteredParts) {
  // In a POSIX TZ string the offset is written west-positive, so XST-3 is UTC+3.
  ScopedTimeZone zone("XST-3");  // three hours east of UTC
  ASSERT_TRUE(fContext->CreateRecord(0));
  kelp::VTime tenUTC;
  ASSERT_TRUE(tenUTC.FromUTCTime(2024, 3, 5, 10, 0, 0));
  ASSERT_EQ(EngineValue(kDate)->FromValue(tenUTC), kelp::VE_OK);

  kelp::VJSONValue json;
  ASSERT_EQ(Source(kDate, kDSOption_JSONDates)->GetJSONValue(json), kDS_OK);
  VString text;
  json.GetString(text);
  // Without the local-time option the stored 10:00 UTC is shown as it is.
  EXPECT_EQ(text.ToUTF8(), "2024-03-05T10:00:00.000Z");

  auto local = Source(kDate, kDSOption_JSONDates | kDSOption_JSONLocalTime);
  ASSERT_EQ(local->GetJSONValue(json), kDS_OK);
  json.GetString(text);
  kelp::VTime shown;
  ASSERT_TRUE(shown.FromXMLString(text)) << text.ToUTF8();
  kelp::sLONG y, m, d, hh, mm, ss, ms;
  shown.GetLocalTime(y, m, d, hh, mm, ss, ms);
  EXPECT_EQ(hh, 10) << text.ToUTF8();
  // With the option, the stored parts 10:00 are shown as local time. 10:00 local at UTC+3 is 07:00
  // UTC, which is what the string holds, and it parses back to local hour 10.
  EXPECT_EQ(text.ToUTF8(), "2024-03-05T07:00:00.000Z");

  // And back: the local time given is stored as the UTC parts.
  ASSERT_EQ(local->SetJSONValue(kelp::VJSONValue(VString("2024-03-06T08:30:00.000Z")), kCV_Date), kDS_OK);
  VString stored;
  EngineValue(kDate)->GetString(stored);
  EXPECT_EQ(stored.ToUTF8(), "2024-03-06T11:30:00.000Z");
}

TEST_F(FieldSourceTest, PointersFormulasAndTheLanguageContext) {
  auto source = Source(kReal);
  auto pointer = VRefPtr<VQ7Pointer>::Adopt(source->RetainSourcePointer());
  ASSERT_TRUE(pointer);
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  // The pointer resolves to the same table proxy and field number the source was made on.
  ASSERT_TRUE(pointer->ResolveFieldPointer(&table, &field));
  EXPECT_EQ(table, fDb.Table("T"));
  EXPECT_EQ(field, kReal);

  calcrec** formula = source->CreateFormula();
  ASSERT_NE(formula, nullptr);
  // The formula is the caller's to dispose of.
  DisposeFormula(formula);

  // The fixture attaches no language context to the engine context, so the chain of links ends in
  // null.
  EXPECT_EQ(source->GetLanguageContext(), nullptr) << "no language context attached to the engine context";
  // A source with no table context has nothing to point to: each call answers null or kDS_NoValue.
  auto unbound = VRefPtr<VDataSource>::Adopt(new VDataSource_field(nullptr, kReal, 0));
  EXPECT_EQ(unbound->GetLanguageContext(), nullptr);
  EXPECT_EQ(unbound->RetainSourcePointer(), nullptr);
  EXPECT_EQ(unbound->CreateFormula(), nullptr);
  ChampVar cell;
  EXPECT_EQ(unbound->GetValue(&cell), kDS_NoValue);
}

// ------------------------------------------------------------------------------------------------
// Query by example

TEST_F(FieldSourceTest, QueryByExampleHoldsTheCriterion) {
  // QBE sources need only the table proxy, not a table context or a current record.
  VStrataTableProxy* table = fDb.Table("T");
  // The options word is the query flag, so true reads back as 1.
  auto boolean = VRefPtr<VDataSource_field_qbe>::Adopt(new VDataSource_field_qbe(table, kBool, true));
  EXPECT_EQ(boolean->GetOptions(), 1u);
  EXPECT_EQ(boolean->GetValueKind(), kCV_Longint);
  int32_t state = -1;
  EXPECT_EQ(boolean->GetLong(&state), kDS_OK);
  EXPECT_EQ(state, 2) << "either, until set";
  ChampVar text = Text("yes");
  // Text does not convert to the three-state number of a boolean field, and SetString is refused
  // there as well.
  EXPECT_EQ(boolean->SetValue(text, kDSOption_HandOver), kDS_KindMismatch);  // freed all the same
  EXPECT_EQ(boolean->SetString(VString("1")), kDS_KindMismatch);
  // true gives state 1, and the longint 0 gives state 0. A QBE source's stamp is always 0.
  EXPECT_EQ(boolean->SetBool(true), kDS_OK);
  EXPECT_EQ(boolean->GetThreeState(), 1);
  EXPECT_EQ(boolean->SetLong(0), kDS_OK);
  EXPECT_EQ(boolean->GetThreeState(), 0);
  EXPECT_EQ(boolean->GetStamp(), 0u);

  auto name = VRefPtr<VDataSource_field_qbe>::Adopt(new VDataSource_field_qbe(table, kAlpha, false));
  EXPECT_EQ(name->GetOptions(), 0u);
  int16_t length = -1;
  // Fields other than booleans are read as Unicode text with no declared length, whatever their
  // declared length.
  EXPECT_EQ(name->GetValueKind(&length), kCV_Unicode);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(name->SetString(VString("Sm@")), kDS_OK);
  ChampVar read;
  ASSERT_EQ(name->GetValue(&read), kDS_OK);
  VString criterion;
  ASSERT_TRUE(CVToString(read, criterion));
  EXPECT_EQ(criterion.ToUTF8(), "Sm@");
  // The lent text handed back; a number is no text.
  EXPECT_EQ(name->SetValue(read, kDSOption_HandOver), kDS_OK);
  EXPECT_EQ(name->GetCriterion().ToUTF8(), "Sm@");
  // A number is no text, so it is refused and the criterion stays as it was.
  EXPECT_EQ(name->SetLong(12), kDS_KindMismatch);
  EXPECT_EQ(name->GetCriterion().ToUTF8(), "Sm@");

  // A clone keeps the proxy, field and options but starts over. The three-state number returns to
  // 2 and the criterion to empty.
  auto clone = VRefPtr<VDataSource_field_qbe>::Adopt(static_cast<VDataSource_field_qbe*>(boolean->Clone()));
  EXPECT_EQ(clone->GetThreeState(), 2);
  EXPECT_EQ(clone->GetOptions(), 1u);
  auto nameClone = VRefPtr<VDataSource_field_qbe>::Adopt(static_cast<VDataSource_field_qbe*>(name->Clone()));
  EXPECT_TRUE(nameClone->GetCriterion().IsEmpty());
  EXPECT_EQ(nameClone->GetField(), kAlpha);
  EXPECT_EQ(nameClone->GetTable(), table);
}

}  // namespace
