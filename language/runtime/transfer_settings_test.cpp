// The gathered pairs of the array and selection transfers: which arrays a field accepts, what a
// refused or mismatched pair leaves, and the release of the gathered sources; then the transfers
// themselves between array variables of a process and the selection of a real table, with the
// records another process holds, a failure half-way and declared arrays.
#include "language/runtime/transfer_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/value/array_elements.h"
#include "testing/support/core/value/test_cells.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "data/named_sets.h"
#include "data/strata_base_context.h"
#include "testing/support/data/table_context_test_support.h"
#include "data/user_set.h"
#include "engine/strata_record.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/harness/language_harness.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;

namespace {

// A value source over an array of the test.
struct ArrayCell {
  // The data source is built over cell before the constructor body runs; NewArray then makes cell
  // an array of kind with size elements. The source starts with the one reference that the tests
  // compare reference counts against.
  ArrayCell(uint8_t kind, int32_t size) : source(&cell, kDSOption_Convert, false) {
    EXPECT_EQ(NewArray(cell, kind, 0, size), 0);
  }
  // Frees the array payload built by NewArray before the members themselves are destroyed.
  ~ArrayCell() { effcv(cell); }
  // Declared before source, so it is initialized first and already exists when the source is built
  // over its address.
  ChampVar cell = [] {
    ChampVar empty;
    BuildEmptyCV(kCV_Undefined, 0, empty);
    return empty;
  }();
  VDataSource_value source;
};

// One table T whose fields are numbered in the order listed: Long 1, Text 2, Blob 3, Real 4,
// Picture 5, Float 6. The cases below use these numbers.
class TransferSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fDb.IsReady()); }
  structure_test::TestDatabase fDb{{{"T",
                                     {{"Long", kStrataField_Long},
                                      {"Text", kStrataField_Text},
                                      {"Blob", kStrataField_Blob},
                                      {"Real", kStrataField_Real},
                                      {"Picture", kStrataField_Picture},
                                      {"Float", kStrataField_Float}}}}};
};

// Only the array-to-selection settings check the array against the field when a pair is gathered.
// The selection-to-array settings check only that a source is present.
TEST_F(TransferSettingsTest, WhichArraysAFieldAccepts) {
  VStrataTableProxy* table = fDb.Table("T");
  ArrayCell longs(kCV_LongintArray, 2), texts(kCV_UnicodeArray, 2), pictures(kCV_PictureArray, 2),
      reals(kCV_RealArray, 2);
  // Each case is a source, a field number of T and the error that Add must return for that pair.
  struct Case {
    const char* what;
    VDataSource* source;
    int16_t field;
    int16_t error;
  } cases[] = {
      {"no array", nullptr, 1, 52},
      {"longint field, longint array", &longs.source, 1, 0},
      {"longint field, text array", &texts.source, 1, 73},
      {"real field, text array", &texts.source, 4, 73},
      {"text field, longint array", &longs.source, 2, 52},
      {"text field, text array", &texts.source, 2, 0},
      {"BLOB field, picture array", &pictures.source, 3, 0},
      {"BLOB field, real array", &reals.source, 3, 52},
      {"picture field, picture array", &pictures.source, 5, 0},
      {"float field, real array", &reals.source, 6, 0},
      {"float field, text array", &texts.source, 6, 73},
  };
  // Each case gets fresh settings, so the entry count shows directly whether that one pair was
  // gathered (1) or refused (0).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VArrayToSelectionSettings settings;
    EXPECT_EQ(settings.Add(c.source, table, c.field), c.error);
    EXPECT_EQ(settings.GetEntries().size(), c.error == 0 ? 1u : 0u);
  }
  // A text array passes here against longint field 1, because selection-to-array pairs are only
  // checked when performed. Field 0 stands for the record numbers.
  VSelectionToArraySettings selection;
  EXPECT_EQ(selection.Add(nullptr, table, 1), 52);
  EXPECT_EQ(selection.Add(&texts.source, table, 1), 0);  // checked when performed
  EXPECT_EQ(selection.Add(&longs.source, table, 0), 0);  // the record numbers
  EXPECT_EQ(selection.GetEntries().size(), 2u);
}

// The cell holds one reference. Three Adds of the same source retain it three times, so the count
// is 4; Clear brings it back to 1.
TEST_F(TransferSettingsTest, GatheredSourcesAreHeldUntilCleared) {
  VStrataTableProxy* table = fDb.Table("T");
  ArrayCell longs(kCV_LongintArray, 3);
  {
    VArrayToSelectionSettings settings;
    for (int n = 0; n < 3; ++n) ASSERT_EQ(settings.Add(&longs.source, table, 1), 0);
    EXPECT_EQ(longs.source.GetRefCount(), 4);
    settings.Clear();
    EXPECT_EQ(longs.source.GetRefCount(), 1);
    EXPECT_TRUE(settings.GetEntries().empty());
    ASSERT_EQ(settings.Add(&longs.source, table, 1), 0);
  }
  // The pair added after Clear is released when the settings go out of scope, so the count is 1
  // again.
  EXPECT_EQ(longs.source.GetRefCount(), 1);  // the destructor clears too
}

// Both pairs pass Add: the longint array is accepted for longint field 1 and for real field 4.
// Only the size check in Perform refuses them, since 3 differs from 4.
TEST_F(TransferSettingsTest, ArraysOfDifferentSizesWriteNothing) {
  VStrataTableProxy* table = fDb.Table("T");
  ArrayCell three(kCV_LongintArray, 3), four(kCV_LongintArray, 4);
  VArrayToSelectionSettings settings;
  // With nothing gathered, Perform returns false before it uses the context, so a null context is
  // enough here.
  EXPECT_FALSE(settings.Perform(nullptr, true, false));  // nothing gathered
  ASSERT_EQ(settings.Add(&three.source, table, 1), 0);
  ASSERT_EQ(settings.Add(&four.source, table, 4), 0);
  kelp::GetCurrentErrorContext().Clear();
  // Even without a language context, error 74 is raised into the task's current error context,
  // which is read just below.
  EXPECT_FALSE(settings.Perform(nullptr, true, false));
  kelp::VErrorBase* error = kelp::GetCurrentErrorContext().GetLast();
  ASSERT_TRUE(error);
  EXPECT_EQ(int16_t(error->GetNumber()), 74);
  kelp::GetCurrentErrorContext().Clear();
  EXPECT_EQ(GetArraySize(three.cell), 3);
  EXPECT_EQ(GetArraySize(four.cell), 4);
  // Perform leaves the gathered pairs in place after a refusal; only an explicit Clear empties
  // them.
  EXPECT_EQ(settings.GetEntries().size(), 2u);  // clearing is the command's
}

// Reinit empties both sets of gathered pairs and releases their sources, so the count drops back
// to the cell's own 1. It also resets the query settings to the current selection with limit 0.
TEST_F(TransferSettingsTest, TheProcessKeepsThemUntilReinit) {
  ArrayCell longs(kCV_LongintArray, 3);
  auto base = VRefPtr<VDBBaseContext>::Adopt(new VDBBaseContext(fDb.Database()));
  ASSERT_EQ(base->GetArrayToSelectionSettings().Add(&longs.source, fDb.Table("T"), 1), 0);
  ASSERT_EQ(base->GetSelectionToArraySettings().Add(&longs.source, fDb.Table("T"), 0), 0);
  base->GetQuerySettings().SetContainerSet(kelp::VString("Found"));
  base->GetQuerySettings().SetLimit(5);
  base->Reinit();
  EXPECT_TRUE(base->GetArrayToSelectionSettings().GetEntries().empty());
  EXPECT_TRUE(base->GetSelectionToArraySettings().GetEntries().empty());
  EXPECT_EQ(longs.source.GetRefCount(), 1);
  EXPECT_EQ(base->GetQuerySettings().GetDestination(), kQueryDest_CurrentSelection);
  EXPECT_EQ(base->GetQuerySettings().GetLimit(), 0);
  // Lets the base context drop what it holds before the reference adopted above goes away.
  base->ReleaseDependencies();
}

// ------------------------------------------------------------------------------------------------
// Transfers on a real table

enum : int16_t { kNumber = 1, kName, kData, kBig, kCode, kRequired };

// T: Number, Name (text), Data (BLOB), Big (64-bit), Code (its primary key), Required (not null).
kelp::VRefPtr<kelp::VValueBag> TransferStructure() {
  // Builds T with six fields whose order matches the enum above: Number is 1 and Required is 6.
  auto bag = structure_test::MakeStructureBag({{"T",
                                                {{"Number", kStrataField_Long},
                                                 {"Name", kStrataField_Text},
                                                 {"Data", kStrataField_Blob},
                                                 {"Big", kStrataField_Long8},
                                                 {"Code", kStrataField_Long},
                                                 {"Required", kStrataField_Long}}}});
  // The bag's first "table" element is T, the only table.
  kelp::VValueBag* table = bag->GetElements(kelp::VString("table"))->at(0).Get();
  // Field elements are indexed from 0 while field numbers start at 1, so Required (6) is element
  // 5.
  table->GetElements(kelp::VString("field"))->at(kRequired - 1)->SetAttribute("not_null", true);
  // Code becomes T's primary key, which is why every record needs its own Code value.
  strata_test::AddPrimaryKey(*table, "T", "Code");
  return bag;
}

// Each test runs on a real database through a language harness, with a table context on T taken
// from the harness's base context.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady());
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fHarness = std::make_unique<VLanguageHarness>(fDb.Database());
    ASSERT_TRUE(fHarness->GetContext());
    // The true argument makes the table context for T available. The pointer is not owned by the
    // fixture and is only dropped in TearDown.
    fContext = Language()->GetBaseContext()->GetTableContext(fDb.Table("T"), true);
    ASSERT_TRUE(fContext);
    // Clears errors left by setup so that each test's Errors() reports only what the test itself
    // raised.
    kelp::GetCurrentErrorContext().Clear();
  }
  // Errors are cleared and the table context pointer is dropped before the harness that provides
  // it is destroyed.
  void TearDown() override {
    kelp::GetCurrentErrorContext().Clear();
    fContext = nullptr;
    fHarness.reset();
  }

  VDBLanguageContext* Language() const { return fHarness->GetContext(); }
  VArrayToSelectionSettings& ToSelection() { return Language()->GetBaseContext()->GetArrayToSelectionSettings(); }
  VSelectionToArraySettings& ToArrays() { return Language()->GetBaseContext()->GetSelectionToArraySettings(); }

  // Saves count records (Number i, Name "r<i>", Code 100 + i), selects them all; their numbers.
  std::vector<int32_t> MakeRecords(int count) {
    std::vector<int32_t> numbers;
    for (int i = 1; i <= count; ++i) {
      EXPECT_TRUE(fContext->CreateRecord(0));
      Set(kNumber, test_cells::Longint(i));
      Set(kName, test_cells::Text(("r" + std::to_string(i)).c_str()));
      Set(kCode, test_cells::Longint(100 + i));
      Set(kRequired, test_cells::Longint(0));
      EXPECT_TRUE(fContext->SaveCurrentRecord(0));
      numbers.push_back(fContext->GetCurrentLoadedRecordNumber());
    }
    fContext->AllRecords(0);
    return numbers;
  }
  // SetFieldValue is given the test cell, which is then freed here with effcv.
  void Set(int16_t field, ChampVar value) {
    EXPECT_EQ(fContext->GetCurrentRecord()->SetFieldValue(field, value, 0), kDS_OK);
    effcv(value);
  }

  // A source over the process array variable name (one reference for the test).
  kelp::VRefPtr<VDataSource> Array(const char* name) {
    return kelp::VRefPtr<VDataSource>::Adopt(
        new VDataSource_variable(Language(), 1, kelp::VString(name), kDSOption_Convert));
  }
  // Makes name a longint or text array of the values.
  void Longints(const char* name, std::vector<int32_t> values) {
    fHarness->DefineArray(name, kCV_LongintArray, int32_t(values.size()));
    auto source = Array(name);
    VDataSource_array array(source.Get());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(array.SetLong(int32_t(i + 1), values[i]), kDS_OK);
  }
  void Texts(const char* name, std::vector<const char*> values) {
    fHarness->DefineArray(name, kCV_UnicodeArray, int32_t(values.size()));
    auto source = Array(name);
    VDataSource_array array(source.Get());
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(array.SetString(int32_t(i + 1), kelp::VString(values[i])), kDS_OK);
  }
  // "kind:e1,e2,..." for an array variable (elements 1 to n), "missing" without one.
  std::string Elements(const char* name) {
    ChampVar* array = Language()->GetVariableValue(1, kelp::VString(name), 0);
    if (!array || !IsArrayKind(array->kind)) return "missing";
    std::string out = std::to_string(array->kind) + ":";
    for (int32_t i = 1; i <= GetArraySize(*array); ++i) {
      ChampVar cell;
      bool owns = false;
      GetArrayCVElem(*array, i, -1, cell, owns, false);
      out += (i > 1 ? "," : "") + DescribeValue(cell);
      if (owns) effcv(cell);
    }
    return out;
  }
  // "Number/Name/Big" of a record as the engine reads it.
  std::string Row(int32_t recordNumber) {
    auto record = kelp::VRefPtr<CStrataRecord>::Adopt(fDb.EngineTable("T")->LoadRecord(
        recordNumber, kStrataLoad_ReadOnly, Language()->GetBaseContext()->GetStrataBaseContext()));
    if (!record) return "none";
    std::string out;
    for (int16_t field : {kNumber, kName, kBig}) {
      kelp::VValueSingle* value = record->GetFieldValue(field);
      kelp::VString text;
      if (value && !value->IsNull()) value->GetString(text);
      out += (field == kNumber ? "" : "/") + (value && value->IsNull() ? std::string("null") : text.ToUTF8());
    }
    return out;
  }
  std::string Rows(const std::vector<int32_t>& numbers) {
    std::string out;
    for (int32_t n : numbers) out += (out.empty() ? "" : " ") + Row(n);
    return out;
  }
  // The language errors raised so far, in order ("52,74"), then forgotten.
  std::string Errors() {
    std::string out;
    for (const auto& error : kelp::GetCurrentErrorContext().GetErrors())
      out += (out.empty() ? "" : ",") + std::to_string(int16_t(error->GetNumber()));
    kelp::GetCurrentErrorContext().Clear();
    return out;
  }
  // "missing" means no set named "LockedSet" exists at all. An empty string means the set exists
  // but holds no record.
  std::string LockedSet() {
    kelp::VRefPtr<VNamedSet> set = ens_GetNamedSet(Language(), kelp::VString("LockedSet"));
    if (!set) return "missing";
    std::vector<kelp::sLONG> numbers;
    set->FillArrayOfLongs(numbers, -1);
    std::string out;
    for (kelp::sLONG n : numbers) out += (out.empty() ? "" : ",") + std::to_string(n);
    return out;
  }

  // T is built from TransferStructure, so it has the not-null field Required and the primary key
  // Code.
  structure_test::TestDatabase fDb{TransferStructure(), true};
  std::unique_ptr<VLanguageHarness> fHarness;
  VDBTableContext* fContext = nullptr;
};

// Pairs gathered over three calls and a fourth are written at once, row n into the selected record
// n, and the current record is unloaded.
TEST_F(TransferTest, GatheredPairsAreWrittenTogether) {
  std::vector<int32_t> n = MakeRecords(3);
  // The last record saved by MakeRecords is still loaded, so the check further down shows that
  // Perform unloads it.
  ASSERT_TRUE(fContext->IsCurrentRecordLoaded());
  Longints("aNumber", {7, 8, 9});
  Texts("aName", {"seven", "eight", "nine"});
  Longints("aBig", {70, 80, 90});
  Longints("aRequired", {1, 1, 1});
  VStrataTableProxy* table = fDb.Table("T");
  ASSERT_EQ(ToSelection().Add(Array("aNumber").Get(), table, kNumber), 0);
  ASSERT_EQ(ToSelection().Add(Array("aName").Get(), table, kName), 0);
  ASSERT_EQ(ToSelection().Add(Array("aBig").Get(), table, kBig), 0);
  // Three Adds have gathered pairs, but no record changes until Perform runs.
  EXPECT_EQ(Rows(n), "1/r1/null 2/r2/null 3/r3/null") << "nothing written while gathering";
  // The fourth pair supplies Required, whose values must not be null.
  ASSERT_EQ(ToSelection().Add(Array("aRequired").Get(), table, kRequired), 0);
  EXPECT_TRUE(ToSelection().Perform(Language(), true, false));
  // Perform does not empty the settings; the command that ran it does, so each test clears them
  // itself.
  ToSelection().Clear();
  EXPECT_EQ(Errors(), "");
  EXPECT_EQ(Rows(n), "7/seven/70 8/eight/80 9/nine/90");
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  // The set exists after the transfer but holds no record, because every record could be written.
  EXPECT_EQ(LockedSet(), "");
  // The transfer reads the arrays without changing them.
  EXPECT_EQ(Elements("aNumber"), std::to_string(kCV_LongintArray) + ":7,8,9") << "the arrays stay as they were";
}

// Bad pairs: arrays a field does not take are refused when gathered; arrays of different sizes
// raise 74 and no record changes.
TEST_F(TransferTest, RefusedPairsAndSizesChangeNoRecord) {
  std::vector<int32_t> n = MakeRecords(4);
  Longints("aThree", {7, 8, 9});
  Longints("aFour", {1, 2, 3, 4});
  Texts("aTexts", {"a", "b", "c"});
  VStrataTableProxy* table = fDb.Table("T");
  // A text array for longint field Number is refused with 73, and a longint array for text field
  // Name with 52. Neither pair is kept.
  EXPECT_EQ(ToSelection().Add(Array("aTexts").Get(), table, kNumber), 73);
  EXPECT_EQ(ToSelection().Add(Array("aThree").Get(), table, kName), 52);
  EXPECT_TRUE(ToSelection().GetEntries().empty());
  ASSERT_EQ(ToSelection().Add(Array("aThree").Get(), table, kNumber), 0);
  // aThree has 3 elements and aFour has 4, so Perform refuses the pair set with 74.
  ASSERT_EQ(ToSelection().Add(Array("aFour").Get(), table, kRequired), 0);
  EXPECT_FALSE(ToSelection().Perform(Language(), true, false));
  ToSelection().Clear();
  EXPECT_EQ(Errors(), "74");
  EXPECT_EQ(Rows(n), "1/r1/null 2/r2/null 3/r3/null 4/r4/null");
  // The sizes are checked before any record is tried, so no "LockedSet" is made at all.
  EXPECT_EQ(LockedSet(), "missing") << "nothing was tried";
}

// A record another process holds keeps its values and ends in "LockedSet"; the others are written.
// A read-only table writes nothing and lists every selected record.
TEST_F(TransferTest, HeldRecordsAreLeftAndListed) {
  std::vector<int32_t> n = MakeRecords(3);
  table_context_test::EngineProcess other(fDb);
  ASSERT_TRUE(other.IsReady());
  // The other process loads the second selected record for writing, so this process cannot write
  // to it.
  ASSERT_TRUE(other.Table("T")->GotoRecord(n[1], 0));
  ASSERT_FALSE(other.Table("T")->IsCurrentRecordReadOnly());
  Longints("aNumber", {7, 8, 9});
  ASSERT_EQ(ToSelection().Add(Array("aNumber").Get(), fDb.Table("T"), kNumber), 0);
  EXPECT_TRUE(ToSelection().Perform(Language(), true, false));
  EXPECT_EQ(Errors(), "");
  // Rows 1 and 3 are written and the held record keeps Number 2.
  EXPECT_EQ(Rows(n), "7/r1/null 2/r2/null 9/r3/null");
  // Only the held record is listed in "LockedSet".
  EXPECT_EQ(LockedSet(), std::to_string(n[1]));
  // Frees the second record before the read-only part of the test.
  other.Table("T")->UnloadCurrentRecord(false);

  // With the table context read-only, every selected record fails to be written and is listed, yet
  // Perform still reports true.
  fContext->SetReadOnly(true);
  // The aNumber pair gathered above was not cleared, so redefining the variable is enough: the
  // same pair now carries 4, 5, 6.
  Longints("aNumber", {4, 5, 6});
  EXPECT_TRUE(ToSelection().Perform(Language(), true, false));
  ToSelection().Clear();
  EXPECT_EQ(Rows(n), "7/r1/null 2/r2/null 9/r3/null");
  EXPECT_EQ(LockedSet(), std::to_string(n[0]) + "," + std::to_string(n[1]) + "," + std::to_string(n[2]));
  fContext->SetReadOnly(false);
}

// Rows past the selection become new records appended to it; when one cannot be saved the records
// written before it stay written. Without a selection every row is a new record.
TEST_F(TransferTest, NewRecordsAndAFailureHalfWay) {
  // There are two records but three rows, so the third row becomes a new record appended to the
  // selection. Name is not transferred, so that record reads "9/null/null".
  std::vector<int32_t> n = MakeRecords(2);
  Longints("aNumber", {7, 8, 9});
  Longints("aRequired", {1, 1, 1});
  Longints("aCode", {201, 202, 203});
  VStrataTableProxy* table = fDb.Table("T");
  ASSERT_EQ(ToSelection().Add(Array("aNumber").Get(), table, kNumber), 0);
  ASSERT_EQ(ToSelection().Add(Array("aCode").Get(), table, kCode), 0);
  ASSERT_EQ(ToSelection().Add(Array("aRequired").Get(), table, kRequired), 0);
  EXPECT_TRUE(ToSelection().Perform(Language(), true, false));
  ToSelection().Clear();
  EXPECT_EQ(Errors(), "");
  ASSERT_EQ(fContext->CountSelectedRecords(), 3);
  EXPECT_EQ(fContext->CountRecords(), 3);
  // The third selected record is the one created from the third row.
  int32_t added = fContext->GetRecordNumber(2);
  EXPECT_EQ(Rows({n[0], n[1], added}), "7/r1/null 8/r2/null 9/null/null");

  // Without Required the new record of the last row cannot be saved.
  Longints("aNumber", {1, 2, 3, 4});
  Longints("aCode", {301, 302, 303, 304});
  ASSERT_EQ(ToSelection().Add(Array("aNumber").Get(), table, kNumber), 0);
  ASSERT_EQ(ToSelection().Add(Array("aCode").Get(), table, kCode), 0);
  EXPECT_TRUE(ToSelection().Perform(Language(), true, false));
  ToSelection().Clear();
  EXPECT_NE(Errors(), "") << "the engine's refusal is reported";
  EXPECT_EQ(Rows({n[0], n[1], added}), "1/r1/null 2/r2/null 3/null/null");
  EXPECT_EQ(fContext->CountRecords(), 3);
  EXPECT_EQ(fContext->CountSelectedRecords(), 3);

  // With the selection removed, both rows become new records, taking the table from 3 to 5
  // records.
  fContext->SetStrataSelection(nullptr);
  Longints("aNumber", {5, 6});
  Longints("aCode", {401, 402});
  Longints("aRequired", {0, 0});
  ASSERT_EQ(ToSelection().Add(Array("aNumber").Get(), table, kNumber), 0);
  ASSERT_EQ(ToSelection().Add(Array("aCode").Get(), table, kCode), 0);
  ASSERT_EQ(ToSelection().Add(Array("aRequired").Get(), table, kRequired), 0);
  EXPECT_TRUE(ToSelection().Perform(Language(), true, false));
  ToSelection().Clear();
  EXPECT_EQ(Errors(), "");
  ASSERT_EQ(fContext->CountSelectedRecords(), 2);
  EXPECT_EQ(Rows({fContext->GetRecordNumber(0), fContext->GetRecordNumber(1)}), "5/null/null 6/null/null");
  EXPECT_EQ(fContext->CountRecords(), 5);
}

// Each array takes its field's language kind (64-bit integers as reals); a table's column is the
// record numbers, not the primary key; the current record is unloaded but keeps its position.
TEST_F(TransferTest, SelectionToArraysKindsAndRecordNumbers) {
  std::vector<int32_t> n = MakeRecords(3);
  // The current record is unloaded and then the second selected record (position 1) is loaded to
  // give it Big 5e9.
  fContext->UnloadCurrentRecord(false);
  ASSERT_TRUE(fContext->GotoSelectedRecord(1, 0));
  {
    auto record = fContext->GetCurrentRecord();
    ASSERT_EQ(record->SetFieldValue(kBig, test_cells::Real(5e9), 0), kDS_OK);
    ASSERT_TRUE(fContext->SaveCurrentRecord(0));
  }
  VStrataTableProxy* table = fDb.Table("T");
  // Variables that are no arrays, or arrays of other kinds, become arrays of the field's kind.
  fHarness->SetVar("vNumber", test_cells::Longint(0));
  Texts("aName", {"old"});
  Texts("aBig", {"x"});
  Texts("aRecords", {"x", "y"});
  ASSERT_EQ(ToArrays().Add(Array("vNumber").Get(), table, kNumber), 0);
  ASSERT_EQ(ToArrays().Add(Array("aName").Get(), table, kName), 0);
  ASSERT_EQ(ToArrays().Add(Array("aBig").Get(), table, kBig), 0);
  // Field 0 fills aRecords with record numbers, not with Code.
  ASSERT_EQ(ToArrays().Add(Array("aRecords").Get(), table, 0), 0);
  // Positions 0 to -1 cover the whole selection.
  EXPECT_TRUE(ToArrays().Perform(Language(), 0, -1));
  ToArrays().Clear();
  EXPECT_EQ(Errors(), "");
  EXPECT_EQ(Elements("vNumber"), std::to_string(kCV_LongintArray) + ":1,2,3");
  EXPECT_EQ(Elements("aName"), std::to_string(kCV_UnicodeArray) + ":'r1','r2','r3'");
  // Big is stored in a real array. The two records where Big is null come out as 0.
  EXPECT_EQ(Elements("aBig"), std::to_string(kCV_RealArray) + ":0r,5000000000r,0r");
  EXPECT_EQ(Elements("aRecords"),
            std::to_string(kCV_LongintArray) + ":" + std::to_string(n[0]) + "," + std::to_string(n[1]) + "," +
                std::to_string(n[2]));
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  // The record is unloaded, but the selected position 1 set above is kept.
  EXPECT_EQ(fContext->GetCurrentSelectedRecordNumber(), 1) << "the position is kept";
}

// The range command's 1-based first and last become 0-based positions, and only those records fill
// the arrays.
TEST_F(TransferTest, TheRangeOfTheCommand) {
  // Worked cases: {5, 3} gives 4 and 4, because last - 1 = 2 does not lie past the start. {2, 4}
  // gives 1 and 3. {-3, 1} gives 0 and 0.
  struct Case {
    int32_t first, last, from, to;
  } cases[] = {{0, 0, 0, 0}, {5, 3, 4, 4}, {0, 5, 0, 4}, {5, 2, 4, 4}, {2, 4, 1, 3}, {-3, 1, 0, 0}, {1, 0, 0, 0}};
  for (const Case& c : cases) {
    int32_t from = -9, to = -9;
    VSelectionToArraySettings::RangePositions(c.first, c.last, &from, &to);
    EXPECT_EQ(from, c.from) << c.first << " " << c.last;
    EXPECT_EQ(to, c.to) << c.first << " " << c.last;
  }
  // aNumber starts as an empty longint array, so after each run it holds exactly that run's
  // records.
  MakeRecords(6);
  Longints("aNumber", {});
  VStrataTableProxy* table = fDb.Table("T");
  struct Run {
    int32_t first, last;
    const char* numbers;
  } runs[] = {{0, 0, "1"}, {5, 3, "5"}, {2, 4, "2,3,4"}, {5, 99, "5,6"}, {8, 9, ""}};
  // Each run gathers the pair again and clears it afterwards, so every Perform sees a single pair.
  for (const Run& run : runs) {
    int32_t from = 0, to = 0;
    VSelectionToArraySettings::RangePositions(run.first, run.last, &from, &to);
    ASSERT_EQ(ToArrays().Add(Array("aNumber").Get(), table, kNumber), 0);
    EXPECT_TRUE(ToArrays().Perform(Language(), from, to));
    ToArrays().Clear();
    EXPECT_EQ(Elements("aNumber"), std::to_string(kCV_LongintArray) + ":" + run.numbers)
        << run.first << " " << run.last;
  }
}

// A variable declared longint cannot become a text array: its error, then 74, and no array is
// filled.
TEST_F(TransferTest, ADeclaredLongintForATextField) {
  MakeRecords(2);
  // Declaring vDeclared as longint prevents it from being turned into a text array.
  ASSERT_EQ(Language()->DefineVariable(1, kelp::VString("vDeclared"), kCV_Longint, 0), 0);
  fHarness->SetVar("vDeclared", test_cells::Longint(4));
  Longints("aNumber", {9});
  VStrataTableProxy* table = fDb.Table("T");
  // Add does not check the pair here; the failure only shows when Perform runs.
  ASSERT_EQ(ToArrays().Add(Array("vDeclared").Get(), table, kName), 0) << "checked when performed";
  ASSERT_EQ(ToArrays().Add(Array("aNumber").Get(), table, kNumber), 0);
  EXPECT_FALSE(ToArrays().Perform(Language(), 0, -1));
  ToArrays().Clear();
  std::string errors = Errors();
  // The errors must end with ",74", and what comes before that must be the variable's own error
  // rather than 74.
  ASSERT_GE(errors.size(), 3u);
  EXPECT_EQ(errors.substr(errors.size() - 3), ",74") << errors;
  EXPECT_NE(errors.substr(0, errors.size() - 3), "74") << errors;
  // The declared variable keeps its value of 4.
  EXPECT_EQ(fHarness->Var("vDeclared"), "4");
  // aNumber is not filled either, even though its own pair was acceptable.
  EXPECT_EQ(Elements("aNumber"), std::to_string(kCV_LongintArray) + ":9");
}

}  // namespace
