// Formulas, statistics and distinct values over the selection of an engine table context, on a
// database written to disk and run by the language: searches by formula record by record against
// the engine's own search, query lines, a loop and the sqlite3 tool; records another process holds;
// formulas that fail, move or change the selection; statistics, distinct values with their counts
// and attribute paths against sum, avg, min, max, GROUP BY and json_tree on the data file's views.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "core/value/array_statistics.h"
#include "core/value/conversions.h"
#include "platform/basalt/vref_adopt.h"
#include "testing/support/core/value/test_cells.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "data/named_sets.h"
#include "language/runtime/query_lines.h"
#include "data/strata_table_context.h"
#include "data/user_set.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/value_proxies.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject_value.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/strata_table_proxy.h"

using kelp::VRefPtr;
using kelp::VString;
using test_cells::Longint;
using test_cells::Real;
using test_cells::Text;

namespace {

enum : int16_t { kNumber = 1, kAmount, kName, kInfo };

// "$.a[3].b" as the engine lists attribute paths: "a[].b" once the "$." is cut off.
std::string WithoutArrayIndexes(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    out += path[i];
    if (path[i] != '[') continue;
    size_t end = i + 1;
    while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
    if (end > i + 1 && end < path.size() && path[end] == ']') i = end - 1;
  }
  return out;
}

using kelp::AdoptRef;

using Records = std::vector<int32_t>;

class TableFormulaTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    kelp::GetCurrentErrorContext().Clear();
    fFolder = strata_test::MakeFolder("q7-table-formulas");
    database_builder::Description description;
    description.tables = {{"Items",
                           {{"Number", kStrataField_Long},
                            {"Amount", kStrataField_Real},
                            {"Name", kStrataField_String, 40},
                            {"Info", kStrataField_Object}}}};
    // Every search formula counts its calls in <>calls. A formula of one token is one the engine
    // cannot take: the searches with these go record by record.
    description.projectMethods = {
        {"Big", "<>calls:=<>calls+1\n$0:=[Items]Number><>threshold"},
        {"Yes", "<>calls:=<>calls+1\n$0:=(1=1)"},
        {"Boom", "<>calls:=<>calls+1\n$0:=<>never_set>0"},
        {"Shrink", "<>calls:=<>calls+1\nReduce selection to current record([Items])\n$0:=(1=1)"},
        {"Bump",
         "[Items]Amount:=[Items]Amount+100\nIf ([Items]Number=3)\nGo to next record([Items])\nEnd if"},
        {"Bump all", "[Items]Amount:=[Items]Amount+100"},
        {"Bump and shrink", "[Items]Amount:=[Items]Amount+100\nReduce selection to current record([Items])"},
    };
    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = AdoptRef(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
    fContext = fHarness->GetContext();
    fBase = fContext->GetBaseContext();
    fEngine = fBase->GetStrataBaseContext();
    fEngine->GetContextOwner()->SetLanguageContext(fContext);
    fProxy = fDatabase->GetCritHandle(1);
    fTable = AdoptRef(fProxy->RetainStrataTable());
    fItems = fBase->GetTableContext(fProxy, true);
    ASSERT_NE(dynamic_cast<VDBTableContext_strata_Table*>(fItems), nullptr);
    fHarness->SetVar("<>calls", Longint(0));
  }
  void TearDown() override {
    // An error a test left on the thread's stack would fail the next test's first engine call.
    kelp::GetCurrentErrorContext().Clear();
    for (calcrec** formula : fFormulas) DisposeFormula(formula);
    if (fEngine) fEngine->GetContextOwner()->SetLanguageContext(nullptr);
    fHarness.reset();
    fTable = nullptr;
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  static constexpr int32_t kNull = -1000;
  // Saves an item; kNull and a null name leave the field null, info is JSON text or null.
  void AddItem(int32_t number, double amount, const char* name, const char* info = nullptr) {
    ASSERT_TRUE(fItems->CreateRecord(0));
    VDBRecord* record = fItems->GetCurrentRecord();
    if (number != kNull) {
      ASSERT_EQ(record->SetFieldValue(kNumber, Longint(number), 0), kDS_OK);
    }
    if (amount != kNull) {
      ASSERT_EQ(record->SetFieldValue(kAmount, Real(amount), 0), kDS_OK);
    }
    if (name) {
      ChampVar text = Text(name);
      ASSERT_EQ(record->SetFieldValue(kName, text, 0), kDS_OK);
      DisposeCV(text);
    }
    if (info) {
      kelp::VJSONValue value;
      ASSERT_EQ(kelp::VJSONImporter::ParseUTF8(info, value), kelp::VE_OK);
      CStrataRecord* engine = record->GetStrataRecord();
      static_cast<kelp::VObjectValue*>(engine->GetFieldValue(kInfo))->SetObject(value.GetObject());
      engine->TouchField(kInfo);
    }
    ASSERT_TRUE(fItems->SaveCurrentRecord(0));
  }
  // Items numbered 1..count in record order.
  void AddNumbered(int count) {
    for (int i = 1; i <= count; ++i) AddItem(i, i * 0.5, "n");
    fItems->UnloadCurrentRecord(false);
  }

  calcrec** Formula(const std::string& text) {
    calcrec** formula = ParserTokenize(fProxy, VString(text.c_str()), fDatabase.Get(), false, false);
    EXPECT_NE(formula, nullptr) << text;
    fFormulas.push_back(formula);
    return formula;
  }
  Records Selected() {
    Records out;
    for (int32_t i = 0; i < fItems->CountSelectedRecords(); ++i) out.push_back(fItems->GetRecordNumber(i));
    std::sort(out.begin(), out.end());
    return out;
  }
  void Select(const Records& records) {
    auto selection = AdoptRef(fTable->NewSelection(kStrataSelection_Array));
    for (int32_t record : records) ASSERT_EQ(selection->AddRecord(record, true, fEngine), kelp::VE_OK);
    fItems->SetStrataSelection(selection.Get());
  }
  Records LockedSet() {
    Records out;
    auto set = ens_GetNamedSet(fContext, VString("LockedSet"));
    if (!set) return {-99};
    for (int32_t r = set->Next(0); r >= 0; r = set->Next(r + 1)) out.push_back(r);
    return out;
  }
  int32_t Calls() { return std::stoi(fHarness->Var("<>calls")); }
  // The sqlite3 tool's answer on the data file, flushed first.
  std::string SQLite(const std::string& sql) {
    VString data;
    fDatabase->GetStrataBase()->GetDataFilePath(data);
    auto manager = AdoptRef(CStrataManager::RetainManager());
    manager->FlushCache(true, false, 206);
    return strata_test::RunSQLite(data.ToUTF8(), sql);
  }
  Records SQLiteRecords(const std::string& where) {
    Records out;
    std::istringstream lines(SQLite("SELECT rec FROM v_Items WHERE " + where + " ORDER BY rec;"));
    for (std::string line; std::getline(lines, line);) out.push_back(std::stoi(line));
    return out;
  }
  // A search by formula into the current selection with the settings' mode, limit and locked set;
  // threshold is that of "Big".
  bool Search(calcrec** formula, uint8_t mode = kQueryMode_New, int32_t limit = 0, bool lock = false,
              int32_t threshold = 0) {
    VQuerySettings settings;
    settings.SetSelectionMode(mode);
    settings.SetLimit(limit);
    settings.SetLockFlag(lock);
    settings.SetContainerCurrentSelection();
    fHarness->SetVar("<>threshold", Longint(threshold));
    return fItems->QueryByFormula(fContext, formula, 0, nullptr, settings);
  }

  std::string fFolder;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
  VDBLanguageContext* fContext = nullptr;
  VDBBaseContext* fBase = nullptr;
  CStrataBaseContext* fEngine = nullptr;
  VStrataTableProxy* fProxy = nullptr;
  VRefPtr<CStrataTable> fTable;
  VDBTableContext* fItems = nullptr;
  std::vector<calcrec**> fFormulas;
};

TEST_F(TableFormulaTest, SearchesFindWhatQueryLinesALoopAndSQLiteFind) {
  std::mt19937 random(121);
  for (int i = 0; i < 60; ++i) AddItem(int32_t(random() % 21) - 10, 0, "x");
  fItems->UnloadCurrentRecord(false);
  calcrec** perRecord = Formula("Big");
  for (int32_t threshold : {-11, -3, 0, 4, 10}) {
    SCOPED_TRACE(threshold);
    Records expected = SQLiteRecords("Number > " + std::to_string(threshold));

    // A loop over the records in the test.
    Records looped;
    fItems->AllRecords(0);
    for (int32_t i = 0; i < fItems->CountSelectedRecords(); ++i) {
      ASSERT_TRUE(fItems->GotoSelectedRecord(i, 0));
      CStrataRecord* record = fItems->GetCurrentRecord()->GetStrataRecord();
      if (!record->GetFieldValue(kNumber)->IsNull() && record->GetLong(kNumber) > threshold)
        looped.push_back(fItems->GetRecordNumber(i));
    }
    std::sort(looped.begin(), looped.end());
    EXPECT_EQ(looped, expected);

    VQueryLines lines;
    ChampVar value = Longint(threshold);
    lines.Add(fProxy, kNumber, 3, 0, value);
    VQuerySettings settings;
    ASSERT_TRUE(fItems->Query(fContext, lines, settings));
    EXPECT_EQ(Selected(), expected) << "query lines";

    // The engine takes a formula on a field; a method call it cannot, and the search goes record
    // by record.
    ASSERT_TRUE(fItems->QueryByFormula(fContext, Formula("[Items]Number>" + std::to_string(threshold)), 0, nullptr,
                                       settings));
    EXPECT_EQ(Selected(), expected) << "engine search";
    fHarness->SetVar("<>calls", Longint(0));
    ASSERT_TRUE(Search(perRecord, kQueryMode_New, 0, false, threshold)) << fHarness->ErrorsText();
    EXPECT_EQ(Selected(), expected) << "record by record";
    EXPECT_EQ(Calls(), 60);
    EXPECT_EQ(fContext->GetDialogRefusalDepth(), 0);

    // Into a set, the current selection and record stay as they were.
    fItems->AllRecords(0);
    ASSERT_TRUE(fItems->GotoSelectedRecord(7, 0));
    VQuerySettings toSet;
    toSet.SetContainerSet(VString("found"));
    ASSERT_TRUE(fItems->QueryByFormula(fContext, perRecord, 0, nullptr, toSet));
    EXPECT_EQ(fItems->GetCurrentSelectedRecordNumber(), 7);
    EXPECT_EQ(fItems->CountSelectedRecords(), 60);
  }
}

TEST_F(TableFormulaTest, SearchModesLimitsAndFailures) {
  AddNumbered(12);
  calcrec** yes = Formula("Yes");

  // Within an empty selection nothing runs.
  Select({});
  ASSERT_TRUE(Search(yes, kQueryMode_InSelection));
  EXPECT_EQ(Calls(), 0);
  EXPECT_EQ(Selected(), Records{});

  // A limit stops the loop at the fifth record found.
  ASSERT_TRUE(Search(yes, kQueryMode_New, 5));
  EXPECT_EQ(Calls(), 5);
  EXPECT_EQ(Selected(), (Records{0, 1, 2, 3, 4}));

  // Within the selection, and without it.
  Select({1, 5, 9, 11});
  calcrec** big = Formula("Big");
  ASSERT_TRUE(Search(big, kQueryMode_InSelection, 0, false, 6));
  EXPECT_EQ(Selected(), (Records{9, 11}));  // numbers 10 and 12
  Select({1, 5, 9, 11});
  ASSERT_TRUE(Search(big, kQueryMode_RemoveFromSelection, 0, false, 6));
  EXPECT_EQ(Selected(), (Records{1, 5}));
  Select({1, 5, 9});
  ASSERT_TRUE(Search(big, kQueryMode_RemoveFromSelection, 0, false, 20));
  EXPECT_EQ(Selected(), (Records{1, 5, 9})) << "nothing found, nothing removed";
  ASSERT_TRUE(Search(big, kQueryMode_AddToSelection, 0, false, 10));
  EXPECT_EQ(Selected(), (Records{1, 5, 9, 10, 11}));

  // A formula that raises stops the search at once.
  fHarness->SetVar("<>calls", Longint(0));
  fItems->AllRecords(0);
  EXPECT_FALSE(Search(Formula("Boom")));
  EXPECT_EQ(Calls(), 1);
  EXPECT_NE(fContext->GetError(), 0);
  fContext->SetError(0);
  kelp::GetCurrentErrorContext().Clear();

  // A formula that changes the selection it searches.
  fHarness->SetVar("<>calls", Longint(0));
  Select({2, 3, 4});
  EXPECT_FALSE(Search(Formula("Shrink"), kQueryMode_InSelection));
  EXPECT_EQ(Calls(), 1);
  EXPECT_EQ(fContext->GetError(), 0);
  EXPECT_EQ(fContext->GetDialogRefusalDepth(), 0);

  // A record of the selection another process deleted cannot be loaded.
  Select({2, 3, 4});
  auto manager = AdoptRef(CStrataManager::RetainManager());
  auto other = AdoptRef(manager->NewContext());
  auto otherBase = AdoptRef(other->RetainBaseContext(fDatabase->GetStrataBase(), true));
  ASSERT_EQ(fTable->DeleteRecord(3, otherBase.Get()), kelp::VE_OK);
  fHarness->SetVar("<>calls", Longint(0));
  kelp::GetCurrentErrorContext().Clear();
  EXPECT_FALSE(Search(yes, kQueryMode_InSelection));
  EXPECT_EQ(Calls(), 1);
  // Outside a method the error goes on the error stack alone.
  EXPECT_EQ(GetErrorQ7FromErrorContext(&kelp::GetCurrentErrorContext()), -10503);
}

TEST_F(TableFormulaTest, RecordsHeldElsewhereGoToLockedSetAndAreStillSearched) {
  AddNumbered(6);
  auto manager = AdoptRef(CStrataManager::RetainManager());
  auto other = AdoptRef(manager->NewContext());
  auto otherBase = AdoptRef(other->RetainBaseContext(fDatabase->GetStrataBase(), true));
  // Records 1 (number 2, not found) and 4 (number 5, found) are held by another process.
  auto held1 = AdoptRef(fTable->LoadRecord(1, kStrataLoad_Write, otherBase.Get(), true, 0));
  auto held4 = AdoptRef(fTable->LoadRecord(4, kStrataLoad_Write, otherBase.Get(), true, 0));
  ASSERT_TRUE(held1 && !held1->IsReadOnly() && held4 && !held4->IsReadOnly());

  calcrec** big = Formula("Big");
  ASSERT_TRUE(Search(big, kQueryMode_New, 0, true, 3)) << fHarness->ErrorsText();
  EXPECT_EQ(Selected(), (Records{3, 4, 5}));
  EXPECT_EQ(LockedSet(), (Records{1, 4}));
  EXPECT_EQ(Calls(), 6) << "the search goes on past a held record";

  // The same search without a locked set reports none; once released, none is held.
  ASSERT_TRUE(Search(big, kQueryMode_New, 0, false, 3));
  EXPECT_EQ(Selected(), (Records{3, 4, 5}));
  held1 = nullptr;
  held4 = nullptr;
  ASSERT_TRUE(Search(big, kQueryMode_New, 0, true, 3));
  EXPECT_EQ(LockedSet(), Records{});
}

TEST_F(TableFormulaTest, ApplyingAFormulaSavesEachRecordItLeavesCurrent) {
  AddNumbered(5);  // amounts 0.5 .. 2.5
  fItems->AllRecords(0);
  auto manager = AdoptRef(CStrataManager::RetainManager());
  auto other = AdoptRef(manager->NewContext());
  auto otherBase = AdoptRef(other->RetainBaseContext(fDatabase->GetStrataBase(), true));
  auto held = AdoptRef(fTable->LoadRecord(4, kStrataLoad_Write, otherBase.Get(), true, 0));

  // The formula moves off number 3 to number 4: neither is saved at that step; number 4 is at its own.
  ASSERT_TRUE(fItems->ApplyFormula(fContext, Formula("Bump"))) << fHarness->ErrorsText();
  EXPECT_EQ(SQLite("SELECT Number, Amount FROM v_Items ORDER BY rec;"),
            "1|100.5\n2|101.0\n3|1.5\n4|102.0\n5|2.5\n");
  EXPECT_EQ(LockedSet(), Records{4});
  EXPECT_EQ(dynamic_cast<VDBTableContext_strata*>(fItems)->GetCurrentStrataRecord(), nullptr) << "unloaded";
  EXPECT_EQ(fContext->GetDialogRefusalDepth(), 0);
  held = nullptr;

  // A formula that changes the selection stops at its first record, which is not saved.
  ASSERT_FALSE(fItems->ApplyFormula(fContext, Formula("Bump and shrink")));
  EXPECT_EQ(SQLite("SELECT Number, Amount FROM v_Items ORDER BY rec;"),
            "1|100.5\n2|101.0\n3|1.5\n4|102.0\n5|2.5\n");
  // A formula that raises.
  fItems->AllRecords(0);
  EXPECT_FALSE(fItems->ApplyFormula(fContext, Formula("Boom")));
}

TEST_F(TableFormulaTest, StatisticsAgreeWithSQLite) {
  std::mt19937 random(6121);
  for (int i = 0; i < 40; ++i)
    AddItem(int32_t(random() % 50), random() % 7 == 0 ? double(kNull) : double(int(random() % 400) - 100) / 8, "s");
  fItems->UnloadCurrentRecord(false);
  Records part;
  for (int32_t r = 0; r < 40; ++r)
    if (random() % 2) part.push_back(r);
  std::string in;
  for (int32_t r : part) in += (in.empty() ? "" : ",") + std::to_string(r);
  for (bool all : {true, false}) {
    SCOPED_TRACE(all);
    if (all)
      fItems->AllRecords(0);
    else
      Select(part);
    std::string where = all ? "" : " WHERE rec IN (" + in + ")";
    struct Case {
      EStatisticalFunction function;
      const char* sql;
    } cases[] = {{kStatistic_Sum, "sum(Amount)"},
                 {kStatistic_Average, "avg(Amount)"},
                 {kStatistic_Maximum, "max(Amount)"},
                 {kStatistic_Minimum, "min(Amount)"},
                 {kStatistic_SumOfSquares, "sum(Amount*Amount)"},
                 {kStatistic_Count, "count(Amount)"}};
    for (const Case& c : cases) {
      ChampVar result = test_cells::Empty();
      ASSERT_TRUE(fItems->ComputeStatistics(kAmount, c.function, &result, nullptr)) << c.sql;
      double value = 0;
      CVToReal(result, &value, false);
      double expected = std::stod(SQLite("SELECT " + std::string(c.sql) + " FROM v_Items" + where + ";"));
      EXPECT_NEAR(value, expected, 1e-9) << c.sql;
      DisposeCV(result);
    }
    for (EStatisticalFunction function : {kStatistic_StandardDeviation, kStatistic_Variance}) {
      ChampVar result = test_cells::Empty();
      EXPECT_FALSE(fItems->ComputeStatistics(kAmount, function, &result, nullptr));
      EXPECT_EQ(result.kind, kCV_Undefined);
    }
  }
  // No selection: the answers of an empty one.
  fItems->SetStrataSelection(nullptr);
  ChampVar result = test_cells::Empty();
  ASSERT_TRUE(fItems->ComputeStatistics(kAmount, kStatistic_Count, &result, nullptr));
  int32_t count = -1;
  CVToLong(result, &count, false, nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(TableFormulaTest, DistinctValuesAndPathsAgreeWithSQLite) {
  const char* names[] = {"pear", "fig", nullptr, "apple", "fig", "kiwi", "pear", "fig"};
  const char* documents[] = {R"({"k": 1, "sub": {"x": 1}})", R"({"list": [1, {"y": 2}]})", R"({"k": 2})",
                             nullptr};
  for (int i = 0; i < 8; ++i) AddItem(i, 0, names[i], documents[i % 4]);
  fItems->UnloadCurrentRecord(false);
  fItems->AllRecords(0);

  VDataSource_array values(kCV_UnicodeArray, 0), counts(kCV_LongintArray, 0);
  ASSERT_TRUE(fItems->GetDistinctValues(fContext, kName, values, &counts, nullptr));
  std::string got;
  for (int32_t i = 1; i <= values.GetCount(); ++i) {
    VString text;
    int32_t count = 0;
    values.GetString(i, text);
    counts.GetLong(i, &count);
    got += text.ToUTF8() + "|" + std::to_string(count) + "\n";
  }
  EXPECT_EQ(got, SQLite("SELECT Name, count(*) FROM v_Items WHERE Name IS NOT NULL GROUP BY Name ORDER BY Name;"));

  // The values at an attribute path.
  VDataSource_array keys(kCV_RealArray, 0);
  VString path("k");
  ASSERT_TRUE(fItems->GetDistinctValues(fContext, kInfo, keys, nullptr, &path));
  got.clear();
  for (int32_t i = 1; i <= keys.GetCount(); ++i) {
    double key = 0;
    keys.GetReal(i, &key);
    got += std::to_string(int(key)) + "\n";
  }
  EXPECT_EQ(got, SQLite("SELECT DISTINCT json_extract(Info, '$.k') AS k FROM v_Items WHERE k IS NOT NULL ORDER BY k;"));

  // The attribute paths, with array positions written "[]".
  VDataSource_array paths(kCV_UnicodeArray, 0);
  ASSERT_TRUE(fItems->GetDistinctAttributePaths(kInfo, paths));
  std::set<std::string> ours;
  for (int32_t i = 1; i <= paths.GetCount(); ++i) {
    VString text;
    paths.GetString(i, text);
    ours.insert(text.ToUTF8());
  }
  std::set<std::string> theirs;
  std::istringstream lines(SQLite("SELECT DISTINCT t.fullkey FROM v_Items, json_tree(v_Items.Info) AS t "
                                  "WHERE Info IS NOT NULL AND t.fullkey <> '$';"));
  for (std::string line; std::getline(lines, line);)
    theirs.insert(WithoutArrayIndexes(line.substr(2)));
  EXPECT_EQ(ours, theirs);

  // Within a part of the table; without a selection the arrays stay as they are.
  Select({1, 3});
  ASSERT_TRUE(fItems->GetDistinctValues(fContext, kName, values, nullptr, nullptr));
  ASSERT_EQ(values.GetCount(), 2);
  fItems->SetStrataSelection(nullptr);
  ASSERT_TRUE(fItems->GetDistinctValues(fContext, kName, values, nullptr, nullptr));
  ASSERT_TRUE(fItems->GetDistinctAttributePaths(kInfo, paths));
  EXPECT_EQ(values.GetCount(), 2);
  EXPECT_EQ(paths.GetCount(), int32_t(theirs.size()));
  // A field that is no object has no attribute paths.
  fItems->AllRecords(0);
  EXPECT_FALSE(fItems->GetDistinctAttributePaths(kName, paths));
}

}  // namespace
