// Subtable contexts on a database written to disk and run by the language: the sub-selection
// follows the master record; sub-records added, sorted and deleted through the context are saved
// with their master and read back after the database is opened again; searches, statistics and
// arrays over the sub-selection; no master record or a field without subtable changes nothing.
#include "data/strata_subtable_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "core/value/conversions.h"
#include "platform/basalt/vref_adopt.h"
#include "testing/support/core/value/test_cells.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "language/runtime/query_lines.h"
#include "language/runtime/sort_lines.h"
#include "data/strata_base_context.h"
#include "data/strata_table_context.h"
#include "language/runtime/transfer_settings.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "language/runtime/language_context.h"
#include "language/runtime/value_proxies.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/formula.h"
#include "structure/strata_table_proxy.h"

using kelp::VRefPtr;
using kelp::VString;
using test_cells::Longint;
using test_cells::Text;

namespace {

// Field numbers of Orders follow the order of its fields in the description.
enum : int16_t { kName = 1, kLines = 2 };
// In Orders_Lines, field 1 is the key to the master, so Product is 2 and Qty is 3.
enum : int16_t { kProduct = 2, kQty = 3 };

using kelp::AdoptRef;

// Each test builds a new database on disk, opens it, and takes the table contexts of Orders and of
// its Lines subtable.
class SubTableContextTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    // Errors left over from earlier tests are cleared so that they cannot be taken for errors of
    // this test.
    kelp::GetCurrentErrorContext().Clear();
    fFolder = strata_test::MakeFolder("q7-subtable-context");
    database_builder::Description description;
    // Lines is the subtable field of Orders, stored in the table Orders_Lines.
    description.tables = {{"Orders", {{"Name", kStrataField_String, 20}, {"Lines", kStrataField_SubTable, 0, "Orders_Lines"}}},
                          {"Orders_Lines",
                           {{"Master", kStrataField_SubTableKey},
                            {"Product", kStrataField_String, 20},
                            {"Qty", kStrataField_Long}}}};
    // Every call counts itself: the first and third are true. Field references of a subtable
    // through its path are not read by the language yet, so the formulas here read none.
    description.projectMethods = {{"Pick", "<>calls:=<>calls+1\n$0:=(<>calls=1) | (<>calls=3)"},
                                  {"Count", "<>applied:=<>applied+1"},
                                  {"Boom", "$0:=<>never_set>0"}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    // problem is filled when the build fails and is printed with the failure.
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    Open();
  }
  void TearDown() override {
    // The database is closed before its folder is removed.
    Close();
    strata_test::RemoveFolder(fFolder);
  }
  // With language, a process that runs the language; else (a database opened again, where the
  // harness's own method already exists) a bare data context on a process of the engine.
  void Open(bool language = true) {
    std::string problem;
    fDatabase = AdoptRef(database_builder::OpenTestDatabase(fStructure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    if (language) {
      fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
      ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
      fContext = fHarness->GetContext();
      fBase = fContext->GetBaseContext();
    } else {
      // Without the language, the base context is made by hand on a new engine process.
      auto manager = AdoptRef(CStrataManager::RetainManager());
      fProcess = AdoptRef(manager->NewContext());
      fBareBase = AdoptRef(new VDBBaseContext_strata(fDatabase.Get(), fProcess.Get()));
      fBase = fBareBase.Get();
    }
    // Table 1 is Orders, the first table of the description.
    fOrdersProxy = fDatabase->GetCritHandle(1);
    fLinesProxy = fOrdersProxy->GetSubTable(kLines);
    ASSERT_NE(fLinesProxy, nullptr);
    fOrders = fBase->GetTableContext(fOrdersProxy, true);
    // The cast checks that the base context gives a subtable context for the subtable proxy.
    fLines = dynamic_cast<VDBTableContext_strata_SubTable*>(fBase->GetTableContext(fLinesProxy, true));
    ASSERT_NE(fLines, nullptr);
  }
  void Close() {
    // The borrowed context pointers are cleared first. The bare base then releases its
    // dependencies before it, the process, the harness and the database are dropped, in that
    // order.
    fOrders = nullptr;
    fLines = nullptr;
    if (fBareBase) fBareBase->ReleaseDependencies();
    fBareBase = nullptr;
    fProcess = nullptr;
    fHarness.reset();
    fDatabase = nullptr;
  }

  // A new order named name with one sub-record per product (quantities in step), saved.
  void AddOrder(const char* name, std::vector<std::pair<const char*, int32_t>> lines) {
    ASSERT_TRUE(fOrders->CreateRecord(0));
    ChampVar text = Text(name);
    ASSERT_EQ(fOrders->GetCurrentRecord()->SetFieldValue(kName, text, 0), kDS_OK);
    DisposeCV(text);
    // The sub-records are added while the new master record is still unsaved, and the save on the
    // next line stores them with it.
    for (const auto& [product, qty] : lines) AddLine(product, qty);
    ASSERT_TRUE(fOrders->SaveCurrentRecord(0));
  }
  void AddLine(const char* product, int32_t qty) {
    // Each line is added to the sub-selection of the master's current record and becomes the
    // current sub-record, which the next lines fill.
    ASSERT_TRUE(fLines->AddNewRecordToSelection());
    ChampVar text = Text(product), number = Longint(qty);
    ASSERT_EQ(fLines->GetCurrentRecord()->SetFieldValue(kProduct, text, 0), kDS_OK);
    ASSERT_EQ(fLines->GetCurrentRecord()->SetFieldValue(kQty, number, 0), kDS_OK);
    DisposeCV(text);
  }
  // The products of the sub-selection, in its order, read through the context.
  std::string Products() {
    std::string out;
    for (int32_t i = 0; i < fLines->CountSelectedRecords(); ++i) {
      EXPECT_TRUE(fLines->GotoSelectedRecord(i, 0));
      CStrataRecord* record = fLines->GetCurrentStrataRecord();
      // A position that loads no record adds "?", so a failed load shows in the compared text.
      if (!record) return out + "?";
      VString product;
      record->GetString(kProduct, product);
      out += (out.empty() ? "" : ",") + product.ToUTF8();
    }
    return out;
  }
  // Loads the order of that name (the whole table as the selection).
  void GotoOrder(const char* name) {
    // All orders are selected, then searched one by one by name; when no order has the name, the
    // test fails.
    fOrders->AllRecords(0);
    for (int32_t i = 0; i < fOrders->CountSelectedRecords(); ++i) {
      ASSERT_TRUE(fOrders->GotoSelectedRecord(i, 0));
      VString value;
      fOrders->GetCurrentRecord()->GetStrataRecord()->GetString(kName, value);
      if (value.ToUTF8() == name) return;
    }
    FAIL() << "no order " << name;
  }
  calcrec** Tokenize(const std::string& text) {
    // Formulas are parsed against the subtable proxy, so the subtable is their default table.
    return ParserTokenize(fLinesProxy, VString(text.c_str()), fDatabase.Get(), false, false);
  }
  double Statistic(EStatisticalFunction function, bool* ok) {
    ChampVar result = test_cells::Empty();
    *ok = fLines->ComputeStatisticsOnSelection(kQty, function, nullptr, &result, nullptr);
    // -12345 stays when the result is neither a real nor a longint, for example the undefined
    // result of a refused statistic.
    double value = -12345;
    if (result.kind == kCV_Real) value = CVGet<double>(result, kCVOff_Payload);
    if (result.kind == kCV_Longint) value = CVGet<int32_t>(result, kCVOff_Payload);
    return value;
  }

  std::string fFolder;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<VDBBaseContext_strata> fBareBase;
  // fContext stays null when the database is opened without the language.
  VDBLanguageContext* fContext = nullptr;
  VDBBaseContext* fBase = nullptr;
  VStrataTableProxy* fOrdersProxy = nullptr;
  VStrataTableProxy* fLinesProxy = nullptr;
  VDBTableContext* fOrders = nullptr;
  // fOrders and fLines are borrowed from the base context and cleared in Close.
  VDBTableContext_strata_SubTable* fLines = nullptr;
};

TEST_F(SubTableContextTest, WithoutASubtableValueNothingHappens) {
  // No master record.
  EXPECT_TRUE(fLines->IsSubTable());
  // No order exists yet, so the master has no current record and every operation finds no subtable
  // value.
  EXPECT_EQ(fLines->_GetSubTable(), nullptr);
  EXPECT_EQ(fLines->CountRecords(), 0);
  EXPECT_FALSE(fLines->GotoSelectedRecord(0, 0));
  EXPECT_FALSE(fLines->GotoRecord(0, 0));
  EXPECT_FALSE(fLines->AddNewRecordToSelection());
  EXPECT_FALSE(fLines->DeleteSelectedRecord(0, 0));
  VSortLines sort;
  sort.AddField(fLinesProxy, kQty, true, -1);
  EXPECT_FALSE(fLines->SortCurrentSelection(sort));
  bool ok = true;
  Statistic(kStatistic_Count, &ok);
  EXPECT_FALSE(ok);
  std::vector<FieldAndSourceArray> none;
  // Even an empty column list is refused while there is no subtable value.
  EXPECT_FALSE(fLines->SelectionToArrays(none, 0, -1));

  // A context on a field that holds no subtable.
  AddOrder("a", {{"pear", 1}});
  // A second context on Name, a string field, finds no subtable value in that field.
  auto wrong = AdoptRef(static_cast<VDBTableContext_strata_Table*>(fOrders)->CreateSubTableContext(fLinesProxy, kName));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->CountSelectedRecords(), 0);
  EXPECT_FALSE(wrong->AddNewRecordToSelection());
  EXPECT_FALSE(wrong->GotoSelectedRecord(0, 0));
  // The order's single sub-record is reached through the real context.
  EXPECT_EQ(fLines->CountRecords(), 1) << "the real subtable is untouched";
}

TEST_F(SubTableContextTest, TheSubSelectionFollowsTheMasterRecord) {
  AddOrder("empty", {});
  AddOrder("three", {{"pear", 3}, {"apple", 1}, {"fig", 2}});
  // The stamp is taken after both orders are added, and moving the master record must change it.
  uint32_t stamp = fLines->GetSelectionStamp();
  GotoOrder("empty");
  EXPECT_NE(fLines->GetSelectionStamp(), stamp);
  EXPECT_EQ(fLines->CountSelectedRecords(), 0);
  EXPECT_EQ(fLines->GetCurrentSelectedRecordNumber(), -1);
  EXPECT_TRUE(fLines->EndSelection());

  // Position 1, nothing loaded yet.
  GotoOrder("three");
  EXPECT_EQ(fLines->CountRecords(), 3);
  // Index 0 is position 1, set by MasterRecordChanged without loading a sub-record.
  EXPECT_EQ(fLines->GetCurrentSelectedRecordNumber(), 0);
  EXPECT_EQ(fLines->GetCurrentStrataRecord(), nullptr);
  EXPECT_FALSE(fLines->EndSelection());
  // The high half of the stamp carries the low 16 bits of the master's current-record stamp.
  EXPECT_EQ(fLines->GetSelectionStamp() >> 16, fOrders->GetCurrentRecordStamp() & 0xFFFF);

  // Loading by position; out of range changes nothing; flag 4 has no effect.
  ASSERT_TRUE(fLines->GotoSelectedRecord(1, kDBLoad_ReadOnly | kDBLoad_Silent));
  CStrataRecord* second = fLines->GetCurrentStrataRecord();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(fLines->GotoSelectedRecord(3, 0));
  EXPECT_FALSE(fLines->GotoSelectedRecord(-2, 0));
  // Both out-of-range loads leave the second sub-record current.
  EXPECT_EQ(fLines->GetCurrentStrataRecord(), second);
  // The same sub-record again keeps its record object; loading among all keeps the position.
  uint32_t recordStamp = fLines->GetCurrentRecordStamp();
  EXPECT_TRUE(fLines->GotoSelectedRecord(1, 0));
  // Loading the same sub-record again keeps the record object, so the record stamp does not move.
  EXPECT_EQ(fLines->GetCurrentRecordStamp(), recordStamp);
  EXPECT_TRUE(fLines->GotoRecord(2, 0));
  // GotoRecord loads the third of all the sub-records but keeps the selected index at 1.
  EXPECT_EQ(fLines->GetCurrentSelectedRecordNumber(), 1);
  EXPECT_FALSE(fLines->GotoRecord(7, 0));

  // After the end: EndSelection and position -1.
  ASSERT_TRUE(fLines->LastRecord(0));
  // NextRecord past the last sub-record answers true, and the context then reports the end of the
  // selection.
  EXPECT_TRUE(fLines->NextRecord(0));
  EXPECT_TRUE(fLines->EndSelection());
  EXPECT_EQ(fLines->GetCurrentSelectedRecordNumber(), -1);
  EXPECT_FALSE(fLines->IsCurrentRecordLoaded());
}

TEST_F(SubTableContextTest, ChangesAreSavedWithTheMasterAndReadBack) {
  AddOrder("one", {{"pear", 3}, {"apple", 1}, {"fig", 2}, {"kiwi", 4}});
  AddOrder("two", {{"plum", 9}});
  GotoOrder("one");

  VSortLines sort;
  sort.AddField(fLinesProxy, kQty, false, -1);
  ASSERT_TRUE(fLines->SortCurrentSelection(sort));
  // The sort is descending by Qty: 4, 3, 2, 1.
  EXPECT_EQ(Products(), "kiwi,pear,fig,apple");
  // Index 1 of the sorted sub-selection is pear, the first sub-record of all.
  ASSERT_TRUE(fLines->DeleteSelectedRecord(1, 0));
  EXPECT_EQ(Products(), "kiwi,fig,apple");
  ASSERT_TRUE(fLines->GotoSelectedRecord(2, 0));
  // Index 2 of kiwi,fig,apple is apple.
  ASSERT_TRUE(fLines->DeleteCurrentRecord(0));
  EXPECT_EQ(Products(), "kiwi,fig");
  // An added sub-record goes to the end of the sub-selection.
  AddLine("lime", 5);
  EXPECT_EQ(Products(), "kiwi,fig,lime");
  // Mode 2 empties the sub-selection.
  ASSERT_TRUE(fLines->DeleteSelectedRecord(0, 2));
  EXPECT_EQ(fLines->CountSelectedRecords(), 0);
  // Mode 2 deleted kiwi and emptied the sub-selection; fig and lime still exist.
  EXPECT_EQ(fLines->CountRecords(), 2);
  fLines->AllRecords(0);
  // AllRecords selects fig and lime again and loads the first of them.
  EXPECT_EQ(fLines->GetCurrentSelectedRecordNumber(), 0);
  EXPECT_TRUE(fLines->IsCurrentRecordLoaded());
  // The deletions and the added lime are stored only by this save of the master record.
  ASSERT_TRUE(fOrders->SaveCurrentRecord(0));

  Close();
  // The database is opened again without the language, so the values are read back from disk.
  Open(false);
  GotoOrder("one");
  // All sub-records are selected so that every saved sub-record is listed.
  fLines->AllRecords(0);
  EXPECT_EQ(Products(), "fig,lime");
  GotoOrder("two");
  // The other order's sub-record is unchanged by the edits made on order one.
  EXPECT_EQ(Products(), "plum");
}

TEST_F(SubTableContextTest, SearchesByFormulaAndApplyingAFormula) {
  AddOrder("one", {{"pear", 3}, {"apple", 1}, {"fig", 2}});
  GotoOrder("one");
  fHarness->SetVar("<>calls", Longint(0));
  fHarness->SetVar("<>applied", Longint(0));
  // zero is the harness's text for the variable before any call, compared after the refused
  // searches.
  const std::string zero = fHarness->Var("<>calls");
  calcrec** formula = Tokenize("Pick");
  ASSERT_NE(formula, nullptr);

  // Each refused case changes one setting from the defaults.
  struct Refused {
    const char* what;
    void (*set)(VQuerySettings&);
  } refused[] = {
      {"a set destination", [](VQuerySettings& s) { s.SetContainerSet(VString("S")); }},
      {"a limit", [](VQuerySettings& s) { s.SetLimit(1); }},
      {"within the selection", [](VQuerySettings& s) { s.SetSelectionMode(kQueryMode_InSelection); }},
  };
  for (const Refused& c : refused) {
    VQuerySettings settings;
    c.set(settings);
    uint32_t stamp = fLines->GetSelectionStamp();
    EXPECT_FALSE(fLines->QueryByFormula(fContext, formula, 0, nullptr, settings)) << c.what;
    // A refused search keeps both the stamp and the three selected sub-records.
    EXPECT_EQ(fLines->GetSelectionStamp(), stamp) << c.what;
    EXPECT_EQ(fLines->CountSelectedRecords(), 3) << c.what;
  }
  EXPECT_EQ(fHarness->Var("<>calls"), zero) << "a refused search runs nothing";
  VQuerySettings settings;
  // The default settings are a new search into the current selection without a limit, the only
  // case that is accepted.
  ASSERT_TRUE(fLines->QueryByFormula(fContext, formula, 0, nullptr, settings))
      << fHarness->Var("<>calls") << " " << fLines->CountRecords() << " " << fHarness->ErrorsText();
  // Pick is true on its 1st and 3rd calls, which are pear and fig.
  EXPECT_EQ(Products(), "pear,fig");
  // The search only narrows the sub-selection; all three sub-records still exist.
  EXPECT_EQ(fLines->CountRecords(), 3);
  DisposeFormula(formula);

  // Applying a formula runs it once per sub-record of the sub-selection, then loads the first.
  formula = Tokenize("Count");
  ASSERT_NE(formula, nullptr);
  ASSERT_TRUE(fLines->ApplyFormula(fContext, formula));
  DisposeFormula(formula);
  // The formula ran twice, once for each of pear and fig.
  EXPECT_EQ(fHarness->Var("<>applied"), "2r");
  EXPECT_EQ(fLines->GetCurrentSelectedRecordNumber(), 0);
  EXPECT_TRUE(fLines->IsCurrentRecordLoaded());

  // A formula that raises stops the search, which answers false and keeps the sub-selection.
  formula = Tokenize("Boom");
  ASSERT_NE(formula, nullptr);
  EXPECT_FALSE(fLines->QueryByFormula(fContext, formula, 0, nullptr, settings));
  // The failed search leaves pear,fig, the sub-selection of the earlier search.
  EXPECT_EQ(Products(), "pear,fig");
  DisposeFormula(formula);
  // The error raised by Boom is cleared so that it does not reach TearDown.
  kelp::GetCurrentErrorContext().Clear();
}

TEST_F(SubTableContextTest, StatisticsOfTheSubSelection) {
  AddOrder("none", {});
  AddOrder("single", {{"pear", 4}});
  // Order three holds 3, 1 and 8: sum 12, average 4, squares 9 + 1 + 64 = 74, variance 13.
  AddOrder("three", {{"pear", 3}, {"apple", 1}, {"fig", 8}});
  struct Case {
    const char* order;
    EStatisticalFunction function;
    double expected;
  } cases[] = {
      {"none", kStatistic_Count, 0},     {"none", kStatistic_Sum, 0},
      {"none", kStatistic_Maximum, 0},   {"none", kStatistic_Minimum, 0},
      {"none", kStatistic_SumOfSquares, 0}, {"none", kStatistic_Average, 0},
      {"single", kStatistic_Variance, 0}, {"single", kStatistic_StandardDeviation, 0},
      {"single", kStatistic_Average, 4},  {"three", kStatistic_Count, 3},
      {"three", kStatistic_Sum, 12},      {"three", kStatistic_Average, 4},
      {"three", kStatistic_Maximum, 8},   {"three", kStatistic_Minimum, 1},
      {"three", kStatistic_SumOfSquares, 74}, {"three", kStatistic_Variance, 13},
      {"three", kStatistic_StandardDeviation, std::sqrt(13.0)},
  };
  for (const Case& c : cases) {
    GotoOrder(c.order);
    bool ok = false;
    double value = Statistic(c.function, &ok);
    EXPECT_TRUE(ok) << c.order << " " << c.function;
    // Count comes back as a longint and is read by Statistic as a number.
    EXPECT_DOUBLE_EQ(value, c.expected) << c.order << " " << c.function;
  }
  // A field that is not numerical; a function that does not exist.
  ChampVar result = test_cells::Empty();
  EXPECT_FALSE(fLines->ComputeStatisticsOnSelection(kProduct, kStatistic_Sum, nullptr, &result, nullptr));
  // A refused statistic leaves the result undefined.
  EXPECT_EQ(result.kind, kCV_Undefined);
  // 11 is a value the switch does not handle.
  EXPECT_FALSE(fLines->ComputeStatisticsOnSelection(kQty, EStatisticalFunction(11), nullptr, &result, nullptr));
}

TEST_F(SubTableContextTest, SubSelectionToArrays) {
  AddOrder("three", {{"pear", 3}, {"apple", 1}, {"fig", 8}});
  GotoOrder("three");
  VDataSource_array products(kCV_UnicodeArray, 0), quantities(kCV_LongintArray, 0);
  std::vector<FieldAndSourceArray> columns(2);
  columns[0].fArray = &products;
  columns[0].fTable = fLinesProxy;
  columns[0].fField = kProduct;
  columns[1].fArray = &quantities;
  columns[1].fTable = fLinesProxy;
  columns[1].fField = kQty;

  struct Case {
    int32_t from, to;
    std::vector<int32_t> expected;
  } cases[] = {{0, -1, {3, 1, 8}}, {1, 1, {1}}, {1, 9, {1, 8}}, {3, -1, {}}, {7, 9, {}}, {-4, 0, {}}};
  for (const Case& c : cases) {
    ASSERT_TRUE(fLines->SelectionToArrays(columns, c.from, c.to)) << c.from;
    // Every copy replaces the arrays' contents, so each case sees only its own rows.
    ASSERT_EQ(quantities.GetCount(), int32_t(c.expected.size())) << c.from;
    ASSERT_EQ(products.GetCount(), int32_t(c.expected.size())) << c.from;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      ChampVar cell;
      bool built = false;
      ASSERT_EQ(quantities.GetElementValue(int32_t(i) + 1, &cell, &built), kDS_OK);
      int32_t value = 0;
      CVToLong(cell, &value, false, nullptr);
      EXPECT_EQ(value, c.expected[i]) << c.from << " " << i;
      if (built) DisposeCV(cell);
    }
  }
  // A column of another table refuses the whole copy.
  columns[1].fTable = fOrdersProxy;
  columns[1].fField = kName;
  EXPECT_FALSE(fLines->SelectionToArrays(columns, 0, -1));
}

}  // namespace
