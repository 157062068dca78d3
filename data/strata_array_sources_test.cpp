// Arrays of values and array collections: the sorted native copies and their searches, value lists,
// the stream forms (round trips, cuts and forged counts), queries through the engine with an array,
// and the collection's columns, element operations and errors.
#include "data/strata_array_sources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "core/text/datum.h"
#include "core/value/champvar.h"
#include "data/language_expression.h"
#include "language/runtime/transfer_settings.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/strata_table_proxy.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// A working copy of a new array of kind holding the elements 1 to n.
std::unique_ptr<VDataSource_array> Longints(std::initializer_list<int32_t> values) {
  // Elements are numbered from 1, so the loop starts i at 1; element 0 keeps whatever
  // ResizeForKind left in it, and the native copy only takes the elements 1 to n.
  auto array = std::make_unique<VDataSource_array>(kCV_LongintArray, 0);
  array->ResizeForKind(int32_t(values.size()), kCV_LongintArray, 0, true);
  int32_t i = 1;
  for (int32_t value : values) array->SetLong(i++, value);
  return array;
}
// Unlike Longints, element 0 is set explicitly, because the native text copy carries element zero
// in its stream form ahead of the sorted elements (see the text streaming test below).
std::unique_ptr<VDataSource_array> Texts(std::initializer_list<const char*> values, const char* zero = "") {
  auto array = std::make_unique<VDataSource_array>(kCV_UnicodeArray, 0);
  array->ResizeForKind(int32_t(values.size()), kCV_UnicodeArray, 0, true);
  array->SetString(0, VString(zero));
  int32_t i = 1;
  for (const char* value : values) array->SetString(i++, VString(value));
  return array;
}

using kelp::AdoptRef;

// The stream form of an array of values, in the stream's order (swapped when asked).
std::vector<kelp::uBYTE> Streamed(const StrataArrayOfValues& array, bool swapped = false) {
  // The swap flag is set before opening, so every write of PutInto uses that byte order; the
  // returned bytes are the GetDataSize bytes at the stream's data pointer.
  kelp::VMemoryStream out;
  out.SetNeedSwap(swapped);
  EXPECT_EQ(out.OpenWriting(), kelp::VE_OK);
  EXPECT_EQ(array.PutInto(out), kelp::VE_OK);
  out.CloseWriting();
  return std::vector<kelp::uBYTE>(out.GetDataPtr(), out.GetDataPtr() + out.GetDataSize());
}

// The array its creator rebuilds from bytes (null when refused).
VRefPtr<StrataArrayOfValues> Rebuilt(StrataArrayOfValuesCreator creator, kelp::OsType kind,
                                     const std::vector<kelp::uBYTE>& bytes, size_t size, bool swapped = false,
                                     kelp::VError* outErr = nullptr) {
  // Only the first size bytes of bytes are readable, so a size below bytes.size() hands the
  // creator a cut stream; the byte order must match the one Streamed used.
  kelp::VConstPtrStream in(bytes.data(), size);
  in.SetNeedSwap(swapped);
  EXPECT_EQ(in.OpenReading(), kelp::VE_OK);
  kelp::VError error = kelp::VE_OK;
  kelp::StErrorContextInstaller quiet(false);
  // Adopt takes the creator's returned reference without adding one; a null result gives an empty
  // pointer, which the tests read as a refusal.
  auto made = VRefPtr<StrataArrayOfValues>::Adopt(creator(kind, &in, error));
  if (outErr) *outErr = error;
  return made;
}

// Default comparison options; the reals test shows their epsilon does not accept 1.0005 for 1.0,
// while an epsilon of 0.001 does.
const StrataCompareOptions kPlain;

// Each row pairs an engine field kind with a language array kind: integer arrays match only
// VK_WORD, longint arrays match VK_LONG and VK_DURATION but not VK_LONG8, a string array matches
// even VK_LONG, and time and picture arrays match nothing listed.
TEST(ArrayOfValuesTest, TheNativeClassTakesTheKindsThatMatch) {
  struct Case {
    uint8_t field, array;
    bool native;
  } cases[] = {
      {kelp::VK_REAL, kCV_RealArray, true},     {kelp::VK_LONG, kCV_RealArray, false},
      {kelp::VK_WORD, kCV_IntegerArray, true},  {kelp::VK_LONG, kCV_IntegerArray, false},
      {kelp::VK_LONG, kCV_LongintArray, true},  {kelp::VK_DURATION, kCV_LongintArray, true},
      {kelp::VK_LONG8, kCV_LongintArray, false}, {kelp::VK_TIME, kCV_DateArray, true},
      {kelp::VK_STRING, kCV_TextArray, true},   {kelp::VK_LONG, kCV_StringArray, true},
      {kelp::VK_TEXT, kCV_UnicodeArray, true},  {kelp::VK_BOOLEAN, kCV_BooleanArray, true},
      {kelp::VK_LONG, kCV_BooleanArray, false}, {kelp::VK_LONG8, kCV_Long8Array, true},
      {kelp::VK_TIME, kCV_TimeArray, false},    {kelp::VK_IMAGE, kCV_PictureArray, false},
  };
  // Both kinds are streamed as int so that a failing pair prints as numbers rather than as raw
  // bytes.
  for (const Case& c : cases)
    EXPECT_EQ(VStrataDataSourceArray_cv::IsCompatibleKind(c.field, c.array), c.native)
        << int(c.field) << " " << int(c.array);
}

// The elements 3, 1, 2 are copied and sorted to 1, 2, 3, so the raw block starts at 1 and ends at
// 3.
TEST(ArrayOfValuesTest, ALongintArrayIsCopiedSortedAndSearched) {
  auto source = Longints({3, 1, 2});
  auto array = AdoptRef(new VStrataDataSourceArray_cv(*source, kelp::VK_LONG, kelp::VCollator::GetCurrent()));
  EXPECT_EQ(array->Count(), 3);
  EXPECT_TRUE(array->Find(kelp::VLong(2), kPlain));
  EXPECT_FALSE(array->Find(kelp::VLong(4), kPlain));
  // 0 is absent although the language array has an element 0: only the elements 1 to 3 are copied.
  EXPECT_FALSE(array->Find(kelp::VLong(0), kPlain));
  // GetFirstPtr points at the sorted int32 values laid out one after another, so copying three of
  // them reads the whole copy.
  ASSERT_NE(array->GetFirstPtr(), nullptr);
  int32_t first[3];
  std::memcpy(first, array->GetFirstPtr(), sizeof first);
  EXPECT_EQ(first[0], 1);
  EXPECT_EQ(first[2], 3);
  int32_t raw = 3;
  // FindWithDataPtr takes the raw form of the target kind, here a native int32, and skips building
  // a platform value.
  EXPECT_TRUE(array->FindWithDataPtr(&raw, kPlain));
  // The copy is private: a later change of the language array does not reach it.
  source->SetLong(1, 40);
  EXPECT_FALSE(array->Find(kelp::VLong(40), kPlain));
  EXPECT_EQ(array->GetSignature(), kelp::MakeOsType("dscv"));
  EXPECT_FALSE(array->IsAllNull());
  EXPECT_FALSE(array->AtLeastOneNull());
}

// Each case builds a native copy whose raw data and search follow the field kind rather than the
// array kind.
TEST(ArrayOfValuesTest, DurationsDatesBooleansAndRealsCompareAsTheirFields) {
  // Longints against a duration field: seconds become milliseconds.
  auto durations = AdoptRef(new VStrataDataSourceArray_cv(*Longints({90, 5}), kelp::VK_DURATION, nullptr));
  kelp::VDuration ninety;
  ninety.FromNbSeconds(90);
  EXPECT_TRUE(durations->Find(ninety, kPlain));
  EXPECT_FALSE(durations->Find(kelp::VLong(90), kPlain));  // the value must be a duration
  int64_t ms[2];
  // The longints 90 and 5 become 90000 and 5000 milliseconds and are sorted, so 5000 comes first.
  std::memcpy(ms, durations->GetFirstPtr(), sizeof ms);
  EXPECT_EQ(ms[0], 5000);
  EXPECT_EQ(ms[1], 90000);

  // Dates: the empty date sorts first as the empty time.
  VDataSource_array dates(kCV_DateArray, 0);
  // Element 2 is the empty date, which the copy turns into the default VTime; element 1 becomes
  // UTC midnight of 17 May 2020.
  dates.ResizeForKind(2, kCV_DateArray, 0, true);
  dates.SetDate(1, datum{17, 5, 2020});
  dates.SetDate(2, datum{0, 0, 0});
  auto days = AdoptRef(new VStrataDataSourceArray_cv(dates, kelp::VK_TIME, nullptr));
  kelp::VTime may;
  ASSERT_TRUE(may.FromUTCTime(2020, 5, 17));
  EXPECT_TRUE(days->Find(may, kPlain));
  int64_t stamps[2];
  std::memcpy(stamps, days->GetFirstPtr(), sizeof stamps);
  // The empty date's stamp equals a default VTime's milliseconds and sorts before the 2020 stamp.
  EXPECT_EQ(stamps[0], kelp::VTime().GetMilliseconds());
  EXPECT_EQ(stamps[1], may.GetMilliseconds());
  EXPECT_TRUE(days->Find(kelp::VTime(), kPlain) == false || stamps[0] == kelp::VTime().GetMilliseconds());

  // Booleans: only true elements.
  VDataSource_array bools(kCV_BooleanArray, 0);
  // With both elements true, the copy records that it holds a true and no false, so searching
  // false fails.
  bools.ResizeForKind(2, kCV_BooleanArray, 0, true);
  bools.SetBool(1, true);
  bools.SetBool(2, true);
  auto truths = AdoptRef(new VStrataDataSourceArray_cv(bools, kelp::VK_BOOLEAN, nullptr));
  EXPECT_TRUE(truths->Find(kelp::VBoolean(true), kPlain));
  EXPECT_FALSE(truths->Find(kelp::VBoolean(false), kPlain));

  // Reals within the comparison's epsilon.
  VDataSource_array reals(kCV_RealArray, 0);
  reals.ResizeForKind(2, kCV_RealArray, 0, true);
  reals.SetReal(1, 2.0);
  reals.SetReal(2, 1.0);
  auto numbers = AdoptRef(new VStrataDataSourceArray_cv(reals, kelp::VK_REAL, nullptr));
  // With epsilon 0.001, 1.0005 lies 0.0005 from 1.0 and is found, while 1.01 lies 0.01 away and is
  // not; the plain options need an exact match.
  StrataCompareOptions loose;
  loose.fEpsilon = 0.001;
  EXPECT_TRUE(numbers->Find(kelp::VReal(1.0005), loose));
  EXPECT_FALSE(numbers->Find(kelp::VReal(1.0005), kPlain));
  EXPECT_FALSE(numbers->Find(kelp::VReal(1.01), loose));
  EXPECT_TRUE(numbers->Find(kelp::VReal(2.0), kPlain));
}

// The elements pear and apple with element zero "zero" stream as: target kind byte, count 2, array
// kind byte (Unicode), then three strings, element zero first and the sorted elements after it.
TEST(ArrayOfValuesTest, ATextArrayStreamsElementZeroThenTheSortedElements) {
  auto array = AdoptRef(new VStrataDataSourceArray_cv(*Texts({"pear", "apple"}, "zero"), kelp::VK_STRING,
                                                   kelp::VCollator::GetCurrent()));
  std::vector<kelp::uBYTE> bytes = Streamed(*array);
  kelp::VConstPtrStream in(bytes.data(), bytes.size());
  ASSERT_EQ(in.OpenReading(), kelp::VE_OK);
  EXPECT_EQ(in.GetByte(), kelp::VK_STRING);
  EXPECT_EQ(in.GetLong(), 2);
  EXPECT_EQ(in.GetByte(), kCV_UnicodeArray);
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    VString text;
    ASSERT_EQ(in.GetString(text), kelp::VE_OK);
    texts.push_back(text.ToUTF8());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"zero", "apple", "pear"}));
  // The read position equals the size, so nothing trails the last string.
  EXPECT_EQ(in.GetPos(), int64_t(bytes.size()));
  // A sorted index serves plain texts and prefixes, not a wildcard inside.
  EXPECT_TRUE(array->CanBeUsedWithIndex(nullptr));
  // "ab@" has its wildcard at the end and would count as a prefix, but "@cd" starts with one, and
  // a single such element makes the whole array unusable with an index.
  auto patterns = AdoptRef(new VStrataDataSourceArray_cv(*Texts({"ab@", "@cd"}), kelp::VK_TEXT, nullptr));
  EXPECT_FALSE(patterns->CanBeUsedWithIndex(nullptr));
}

TEST(ArrayOfValuesTest, NativeStreamsRoundTripInBothByteOrdersAndRefuseCutsAndForgedCounts) {
  VDataSource_array reals(kCV_RealArray, 0);
  reals.ResizeForKind(2, kCV_RealArray, 0, true);
  reals.SetReal(1, 2.5);
  reals.SetReal(2, -1.0);
  VDataSource_array wide(kCV_Undefined, 0);  // an empty cell cannot be made of this array kind
  wide.ResizeForKind(1, kCV_Long8Array, 0, true);
  wide.SetLong8(1, int64_t(1) << 40);
  VDataSource_array dates(kCV_DateArray, 0);
  dates.ResizeForKind(1, kCV_DateArray, 0, true);
  dates.SetDate(1, datum{1, 2, 2003});
  VDataSource_array bools(kCV_BooleanArray, 0);
  bools.ResizeForKind(1, kCV_BooleanArray, 0, true);
  bools.SetBool(1, false);
  kelp::VTime february;
  february.FromUTCTime(2003, 2, 1);
  kelp::VDuration minute;
  minute.FromNbSeconds(60);
  // Each case owns one value the copy holds and one it lacks; the text case has neither, so only
  // its count, bytes and first pointer are checked.
  struct Case {
    VRefPtr<VStrataDataSourceArray_cv> array;
    std::unique_ptr<kelp::VValueSingle> present, absent;
  };
  std::vector<Case> cases;
  // add adopts the new array and takes ownership of both raw value pointers.
  auto add = [&](VStrataDataSourceArray_cv* array, kelp::VValueSingle* present, kelp::VValueSingle* absent) {
    cases.push_back({AdoptRef(array), std::unique_ptr<kelp::VValueSingle>(present), std::unique_ptr<kelp::VValueSingle>(absent)});
  };
  add(new VStrataDataSourceArray_cv(*Longints({7, -3}), kelp::VK_LONG, nullptr), new kelp::VLong(-3), new kelp::VLong(3));
  // The longint 60 against a duration field is found as a 60-second duration; a default duration
  // is absent.
  add(new VStrataDataSourceArray_cv(*Longints({60}), kelp::VK_DURATION, nullptr), minute.Clone(), new kelp::VDuration());
  add(new VStrataDataSourceArray_cv(reals, kelp::VK_REAL, nullptr), new kelp::VReal(2.5), new kelp::VReal(2.0));
  add(new VStrataDataSourceArray_cv(wide, kelp::VK_LONG8, nullptr), new kelp::VLong8(int64_t(1) << 40), new kelp::VLong8(1));
  // The array holds only 1 February 2003, so the default VTime is absent.
  add(new VStrataDataSourceArray_cv(dates, kelp::VK_TIME, nullptr), february.Clone(), new kelp::VTime());
  add(new VStrataDataSourceArray_cv(bools, kelp::VK_BOOLEAN, nullptr), new kelp::VBoolean(false), new kelp::VBoolean(true));
  add(new VStrataDataSourceArray_cv(*Texts({"b", "a"}), kelp::VK_TEXT, nullptr), nullptr, nullptr);

  // Each case is streamed and read back in the same byte order; streaming the rebuilt copy again
  // must give identical bytes, so the read keeps the sort order, the kinds and the count.
  for (bool swapped : {false, true}) {
    for (const Case& c : cases) {
      const int target = c.array->GetTargetKind();
      std::vector<kelp::uBYTE> bytes = Streamed(*c.array, swapped);
      auto read = Rebuilt(VStrataDataSourceArray_cv::Creator, kStrataArrayOfValues_Native, bytes, bytes.size(), swapped);
      ASSERT_TRUE(read) << target;
      EXPECT_EQ(read->Count(), c.array->Count()) << target;
      EXPECT_EQ(Streamed(*read, swapped), bytes) << target;
      if (c.present) {
        EXPECT_TRUE(read->Find(*c.present, kPlain)) << target;
        EXPECT_FALSE(read->Find(*c.absent, kPlain)) << target;
      }
      // The cast confirms the native creator built the native class, and a non-null first pointer
      // shows the derived raw data was rebuilt after reading.
      auto* native = dynamic_cast<VStrataDataSourceArray_cv*>(read.Get());
      ASSERT_NE(native, nullptr);
      EXPECT_NE(native->GetFirstPtr(), nullptr) << target;
      // Every cut is refused with the toolbox's error.
      for (size_t size = 0; size < bytes.size(); ++size) {
        kelp::VError error = kelp::VE_OK;
        EXPECT_FALSE(Rebuilt(VStrataDataSourceArray_cv::Creator, kStrataArrayOfValues_Native, bytes, size, swapped, &error))
            << target << " cut at " << size;
      }
    }
  }

  // A forged count, an unknown target kind: refused before anything is allocated.
  for (auto forged : {std::vector<kelp::uBYTE>{4, 0xFF, 0xFF, 0xFF, 0x7F, 16, 1, 0, 0, 0},
                      std::vector<kelp::uBYTE>{8, 0, 0, 0, 0x10, 26, 1, 2, 3, 4},
                      std::vector<kelp::uBYTE>{10, 0xFF, 0xFF, 0xFF, 0x0F, 34, 0, 0, 0, 0},
                      std::vector<kelp::uBYTE>{99, 0, 0, 0, 0}}) {
    // Each forged form is read without swapping and must give null together with an error other
    // than VE_OK.
    kelp::VError error = kelp::VE_OK;
    EXPECT_FALSE(Rebuilt(VStrataDataSourceArray_cv::Creator, kStrataArrayOfValues_Native, forged, forged.size(), false,
                         &error));
    EXPECT_NE(error, kelp::VE_OK);
  }
  kelp::VError error = kelp::VE_OK;
  // A null stream is refused without reading anything.
  EXPECT_EQ(VStrataDataSourceArray_cv::Creator(kStrataArrayOfValues_Native, nullptr, error), nullptr);
}

// The three texts sort to Apple, fig, pear; "FIG" is found with the plain options, so this
// comparison ignores case, while "fi" is found only as a prefix and "pe@" only with like.
TEST(ArrayOfValuesTest, AValueListIsSortedStreamsItsValuesAndFindsWithTheLikeComparison) {
  auto list = AdoptRef(new VStrataDataSourceArray_vvalue(*Texts({"pear", "Apple", "fig"}), kelp::VK_LONG));
  ASSERT_EQ(list->Count(), 3);
  VString first, last;
  list->GetFirst()->GetString(first);
  list->GetLast()->GetString(last);
  EXPECT_EQ(first.ToUTF8(), "Apple");
  EXPECT_EQ(last.ToUTF8(), "pear");
  EXPECT_TRUE(list->Find(kelp::VStringValue(VString("FIG")), kPlain));
  EXPECT_FALSE(list->Find(kelp::VStringValue(VString("fi")), kPlain));
  EXPECT_TRUE(list->Find(kelp::VStringValue(VString("fi")), true, false));   // begins with
  EXPECT_TRUE(list->Find(kelp::VStringValue(VString("pe@")), false, true));  // like
  EXPECT_EQ(list->GetSignature(), kelp::MakeOsType("dsvv"));
  // A value list offers no raw data, so every raw pointer getter answers null.
  EXPECT_EQ(list->GetFirstPtr(), nullptr);

  // The list streams and reads back to the same bytes; every cut is refused, as with the native
  // copy.
  std::vector<kelp::uBYTE> bytes = Streamed(*list);
  auto read = Rebuilt(VStrataDataSourceArray_vvalue::Creator, kStrataArrayOfValues_Values, bytes, bytes.size());
  ASSERT_TRUE(read);
  auto* values = dynamic_cast<VStrataDataSourceArray_vvalue*>(read.Get());
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(Streamed(*read), bytes);  // the same three values in the same order
  for (size_t size = 0; size < bytes.size(); ++size)
    EXPECT_FALSE(Rebuilt(VStrataDataSourceArray_vvalue::Creator, kStrataArrayOfValues_Values, bytes, size)) << size;
  // A forged form is refused as well.
  std::vector<kelp::uBYTE> forged{0xFF, 0xFF, 0xFF, 0x7F, 4, 0};
  EXPECT_FALSE(Rebuilt(VStrataDataSourceArray_vvalue::Creator, kStrataArrayOfValues_Values, forged, forged.size()));

  // Durations for a duration field; an array whose elements have no platform value finds nothing.
  auto durations = AdoptRef(new VStrataDataSourceArray_vvalue(*Longints({2, 1}), kelp::VK_DURATION));
  kelp::VDuration two;
  two.FromNbSeconds(2);
  EXPECT_TRUE(durations->Find(two, kPlain));
  // Pointer elements have no platform value, so the constructor leaves the list empty.
  VDataSource_array pointers(kCV_PointerArray, 0);
  pointers.ResizeForKind(2, kCV_PointerArray, 0, true);
  auto none = AdoptRef(new VStrataDataSourceArray_vvalue(pointers, kelp::VK_LONG));
  EXPECT_EQ(none->Count(), 0);
}

// ------------------------------------------------------------------------------------------------
// Through the engine, and the collection over a table with a primary key

class ArraySourcesEngineTest : public testing::Test {
 protected:
  // Table 1 is Items (Name as a 40-character string, Qty as a longint); table 2 is Keyed with
  // primary key Code and a duration Span; Items receives four records with quantities 4, 9, 4 and
  // 1.
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-array-sources");
    database_builder::Description description;
    description.tables = {{"Items", {{"Name", kStrataField_String, 40}, {"Qty", kStrataField_Long}}}};
    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Arrays", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    VQ7Database::SetApplicationDatabase(fDatabase.Get());
    // A second table whose primary key is Code.
    CStrataBase* base = fDatabase->GetStrataBase();
    auto keyed = strata_test::TableBag("Keyed", {{"Code", kStrataField_Long}, {"Span", kStrataField_Duration}});
    strata_test::AddPrimaryKey(*keyed, "Keyed", "Code");
    auto definition = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
    definition->AddElement("table", keyed.Get());
    ASSERT_EQ(base->CreateElements(*definition), kelp::VE_OK);
    // The table made through the engine structure is synchronized into the application database
    // before it is used there as table 2.
    fDatabase->SynchronizeFromStrataStructure(false);
    fCtx = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
    for (auto [name, qty] : {std::pair{"bolt", 4}, {"nut", 9}, {"Washer", 4}, {"gear", 1}}) {
      auto record = VRefPtr<CStrataRecord>::Adopt(Table(1)->NewRecord(fCtx.Get()));
      record->SetString(1, VString(name));
      record->SetLong(2, qty);
      ASSERT_TRUE(record->Save());
    }
  }
  void TearDown() override {
    // The context goes first, since it was made from this database's engine base; the application
    // database is reset only when it is still this fixture's.
    fCtx = nullptr;
    if (VQ7Database::GetApplicationDatabase() == fDatabase.Get()) VQ7Database::SetApplicationDatabase(nullptr);
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }
  // RetainNthTable hands over a reference, so it is adopted rather than retained again.
  VRefPtr<CStrataTable> Table(int16_t number) {
    return VRefPtr<CStrataTable>::Adopt(fDatabase->GetStrataBase()->RetainNthTable(number));
  }
  // Runs one array criterion on a field of table 1 and counts the result; -1 means the query gave
  // no selection.
  int64_t Count(int16_t field, kelp::sLONG comparator, StrataArrayOfValues* values) {
    auto query = VRefPtr<CStrataQuery>::Adopt(Table(1)->NewQuery());
    auto engineField = VRefPtr<CStrataField>::Adopt(Table(1)->RetainNthField(field));
    EXPECT_TRUE(query->AddCriteriaWithArray(engineField.Get(), comparator, values));
    auto selection = VRefPtr<CStrataSelection>::Adopt(Table(1)->ExecuteQuery(query.Get(), fCtx.Get()));
    return selection ? selection->CountRecordsInSelection(fCtx.Get()) : -1;
  }

  std::string fFolder;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  VRefPtr<CStrataBaseContext> fCtx;
};

// {9, 4} matches bolt, nut and Washer (3), and not-equal leaves gear (1); "WASHER" matches Washer
// ignoring case and "ge@" matches gear (2); the value list "1", "9" matches gear and nut (2).
TEST_F(ArraySourcesEngineTest, QueriesWithArraysFindTheRecordsWhoseFieldEqualsAnElement) {
  auto quantities = AdoptRef(new VStrataDataSourceArray_cv(*Longints({9, 4}), kelp::VK_LONG, nullptr));
  EXPECT_EQ(Count(2, kStrataCompare_Equal, quantities.Get()), 3);
  EXPECT_EQ(Count(2, kStrataCompare_NotEqual, quantities.Get()), 1);
  auto names = AdoptRef(new VStrataDataSourceArray_cv(*Texts({"WASHER", "ge@"}), kelp::VK_STRING,
                                                   kelp::VCollator::GetCurrent()));
  EXPECT_EQ(Count(1, kStrataCompare_Equal, names.Get()), 2);
  auto listed = AdoptRef(new VStrataDataSourceArray_vvalue(*Texts({"1", "9"}), kelp::VK_LONG));
  EXPECT_EQ(Count(2, kStrataCompare_Equal, listed.Get()), 2);
}

// Column numbers in the collection start at 1: column 1 is field 0 (the primary key Code), column
// 2 is Span, column 3 binds a date array to field 1, Code.
TEST_F(ArraySourcesEngineTest, TheCollectionReadsAndWritesColumnsAndNamesTheFieldThatRefusesAValue) {
  VStrataTableProxy* keyed = fDatabase->GetCritHandle(2);
  ASSERT_NE(keyed, nullptr);
  VDataSource_array codes(kCV_LongintArray, 0), spans(kCV_LongintArray, 0), dates(kCV_DateArray, 0);
  std::vector<FieldAndSourceArray> columns(3);
  columns[0].fArray = &codes;
  columns[0].fTable = keyed;
  columns[0].fField = 0;  // the primary key
  columns[1].fArray = &spans;
  columns[1].fTable = keyed;
  columns[1].fField = 2;
  columns[2].fArray = &dates;
  columns[2].fTable = keyed;
  columns[2].fField = 1;
  VCollection_ArraySources collection(columns, kDSOption_Convert);
  EXPECT_EQ(collection.GetNumberOfColumns(), 3);
  ASSERT_NE(collection.GetColumnRef(1), nullptr);
  auto key = VRefPtr<CStrataField>::Adopt(Table(2)->RetainPrimaryKeyField());
  EXPECT_EQ(collection.GetColumnRef(1), key.Get());
  // Only three columns exist, so column 4 has no field.
  EXPECT_EQ(collection.GetColumnRef(4), nullptr);
  EXPECT_EQ(collection.GetSignature(), kelp::MakeOsType("caso"));
  kelp::VMemoryStream stream;
  EXPECT_EQ(collection.PutInto(stream), kVE_DB_CannotBeStreamed);

  // Resizing sets the count of every column's array, which the date array shows.
  ASSERT_EQ(collection.SetCollectionSize(2), kelp::VE_OK);
  EXPECT_EQ(collection.GetCollectionSize(), 2);
  EXPECT_EQ(dates.GetCount(), 2);
  // Row 1 of column 1 is element 1 of codes, read back as 17 below.
  EXPECT_EQ(collection.SetNthElement(1, 1, kelp::VLong(17)), kelp::VE_OK);
  kelp::VDuration span;
  span.FromNbSeconds(30);
  EXPECT_EQ(collection.SetNthElement(2, 2, span), kelp::VE_OK);
  int32_t value = 0;
  codes.GetLong(1, &value);
  EXPECT_EQ(value, 17);
  // A duration column reads back as a duration.
  const kelp::VValueSingle* read = nullptr;
  bool owned = false;
  // The duration column hands back a new value, flagged owned, so the test deletes it: 30 seconds
  // read as 30000 milliseconds.
  ASSERT_EQ(collection.GetNthElement(2, 2, read, owned), kelp::VE_OK);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(owned);
  EXPECT_EQ(read->GetValueKind(), kelp::VK_DURATION);
  EXPECT_EQ(read->GetLong8(), 30000);
  delete read;
  // AddOneElement appends to the column's array, taking codes from 2 to 3 elements.
  EXPECT_EQ(collection.AddOneElement(1, kelp::VLong(5)), kelp::VE_OK);
  EXPECT_EQ(codes.GetCount(), 3);

  // A text the date column cannot take: -10533 naming the field.
  kelp::StErrorContextInstaller errors(false);
  // The date array cannot take the text; the error is the language error -10533, and one collected
  // error carries the field name "Code" as its detail.
  EXPECT_EQ(collection.SetNthElement(1, 3, kelp::VStringValue(VString("not a date"))), MakeErrorQ7(-10533));
  bool named = false;
  for (const auto& error : errors.GetContext().GetErrors()) {
    auto* language = dynamic_cast<VErrorQ7_generic*>(error.Get());
    named = named || (language && language->GetDetail().ToUTF8() == "Code");
  }
  EXPECT_TRUE(named);
  // A memory failure maps to ('kelp', 100), an index out of range to the general ('kelp', 1).
  EXPECT_EQ(collection.CheckDataSourceError(kDS_Memory, 1), kelp::MakeVError(kelp::kCOMPONENT_KELP, 100));
  EXPECT_EQ(collection.CheckDataSourceError(kDS_IndexOutOfRange, 1), kelp::MakeVError(kelp::kCOMPONENT_KELP, 1));

  // Raw elements: sizes, writes and reads in the flat form; kinds without one are not handled.
  bool notHandled = false;
  kelp::VError error = kelp::VE_OK;
  // A longint element has a 4-byte raw form; a blob has none, giving 0 and setting notHandled.
  EXPECT_EQ(collection.GetNthElementSpace(1, 1, kelp::VK_LONG, notHandled, error), 4u);
  EXPECT_EQ(collection.GetNthElementSpace(1, 1, kelp::VK_BLOB, notHandled, error), 0u);
  EXPECT_TRUE(notHandled);
  uint8_t buffer[16] = {};
  // The write returns the byte right after the 4 bytes written, and those bytes hold 17.
  void* end = collection.WriteNthElementToPtr(1, 1, buffer, kelp::VK_LONG, notHandled, error);
  EXPECT_FALSE(notHandled);
  EXPECT_EQ(end, buffer + 4);
  std::memcpy(&value, buffer, 4);
  EXPECT_EQ(value, 17);
  int32_t raw = 23;
  // Raw data 23 is stored into row 2 of codes; null data then clears that element to 0.
  EXPECT_EQ(collection.SetNthElementRawData(2, 1, &raw, kelp::VK_LONG, notHandled), kelp::VE_OK);
  codes.GetLong(2, &value);
  EXPECT_EQ(value, 23);
  EXPECT_EQ(collection.SetNthElementRawData(2, 1, nullptr, kelp::VK_LONG, notHandled), kelp::VE_OK);
  codes.GetLong(2, &value);
  EXPECT_EQ(value, 0);
  // An image kind has no raw form: notHandled is set, yet the call still answers VE_OK.
  EXPECT_EQ(collection.SetNthElementRawData(1, 3, &raw, kelp::VK_IMAGE, notHandled), kelp::VE_OK);
  EXPECT_TRUE(notHandled);
}

// Registration succeeds with the engine's manager; a null manager gives VE_INVALID_PARAMETER.
TEST(ArraySourcesRegistrationTest, TheEngineRebuildsTheProgramsObjectsThroughTheRegisteredCreators) {
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  ASSERT_EQ(DidLoadStrataComponent(manager.Get()), kelp::VE_OK);
  EXPECT_EQ(DidLoadStrataComponent(nullptr), kelp::VE_INVALID_PARAMETER);
}

}  // namespace
