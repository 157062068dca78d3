// Query lines, query formulas and sort lines converted into engine queries and sorting criteria, on a
// database built on disk and run by the language: the engine's description of each converted query,
// random searches checked against the language evaluating the same text record by record, and sorts
// checked against a sort done here.
#include "data/query_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "core/text/datum.h"
#include "core/value/conversions.h"
#include "platform/basalt/vref_adopt.h"
#include "testing/support/core/value/test_cells.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "language/runtime/query_lines.h"
#include "language/runtime/sort_lines.h"
#include "data/strata_table_context.h"
#include "engine/strata_context.h"
#include "engine/strata_query.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "language/runtime/language_context.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/value_proxies.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/os/handles.h"
#include "structure/strata_table_proxy.h"

using kelp::VRefPtr;
using kelp::VString;
using test_cells::Longint;
using test_cells::Real;
using test_cells::Text;

namespace {

// Field numbers of Items, in the order its fields are described in SetUp, starting at 1 (Number is
// 1, Owner is 7); they are passed as is to record setters, query lines and sort lines.
enum : int16_t { kNumber = 1, kAmount, kName, kNotes, kDay, kInfo, kOwner };

using kelp::AdoptRef;

// A date cell whose payload is stored as day, month, year; Date(0, 0, 0) is the empty date that
// the query-line cases expect to compare as the empty string on a path.
ChampVar Date(int16_t year, int16_t month, int16_t day) {
  ChampVar cell = test_cells::Empty(kCV_Date);
  CVSet<datum>(cell, kCVOff_Payload, datum{day, month, year});
  return cell;
}

// Each test gets a fresh two-table database on disk (Items, then Owners), a language harness run
// on it, and the engine and table contexts of Items; TearDown undoes this in reverse order.
class QueryConversionTest : public testing::Test {
 protected:
  void SetUp() override {
    // A value computed while converting counts as failed when the thread's stack holds an error:
    // start with none (an earlier test may leave the errors of a refused input there).
    kelp::GetCurrentErrorContext().Clear();
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    // The folder holds the built structure and data; TearDown removes it, so nothing carries over
    // from one test to the next.
    fFolder = strata_test::MakeFolder("q7-query-conversion");
    database_builder::Description description;
    description.tables = {{"Items",
                           {{"Number", kStrataField_Long},
                            {"Amount", kStrataField_Real},
                            {"Name", kStrataField_String, 40},
                            {"Notes", kStrataField_Text},
                            {"Day", kStrataField_Time},
                            {"Info", kStrataField_Object},
                            {"Owner", kStrataField_Long}}},
                          {"Owners", {{"Code", kStrataField_Long}, {"Title", kStrataField_String, 40}}}};
    std::string problem;
    // An empty path means the build failed, and problem then holds the reason printed by the
    // assertion.
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = AdoptRef(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    // The harness runs the language on this database; if it reports problems, the first one is
    // printed and the test stops.
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
    fContext = fHarness->GetContext();
    fBase = fContext->GetBaseContext();
    ASSERT_NE(fBase, nullptr);
    fEngine = fBase->GetStrataBaseContext();
    ASSERT_NE(fEngine, nullptr);
    // As a process does when it starts: its engine context leads back to its language context, so
    // that the engine's per-record expressions run in it.
    fEngine->GetContextOwner()->SetLanguageContext(fContext);
    // Tables are numbered in the order of the description: 1 is Items, 2 is Owners.
    fProxy = fDatabase->GetCritHandle(1);
    fOwnersProxy = fDatabase->GetCritHandle(2);
    // RetainStrataTable hands over one reference, which AdoptRef takes so that fTable releases it
    // in TearDown.
    fTable = AdoptRef(fProxy->RetainStrataTable());
    // The true argument lets the base context create the table context. The cast check requires
    // the engine-backed kind, whose Query, QueryByFormula, QueryWithArray and sort methods the
    // tests below call.
    fItems = fBase->GetTableContext(fProxy, true);
    ASSERT_NE(dynamic_cast<VDBTableContext_strata_Table*>(fItems), nullptr);
  }
  // The language context is unhooked from the engine before the harness that owns it goes away.
  // The harness is reset before the table and database references are dropped, and the folder is
  // removed last.
  void TearDown() override {
    // fEngine stays null when SetUp stopped at an earlier assertion, so it is checked first.
    if (fEngine) fEngine->GetContextOwner()->SetLanguageContext(nullptr);
    fHarness.reset();
    fTable = nullptr;
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  // Parses text as a formula for the Items table; each caller frees the result with
  // DisposeFormula.
  calcrec** Tokenize(const std::string& text) { return ParserTokenize(fProxy, VString(text.c_str()), fDatabase.Get(), false, false); }

  // The engine's description of a query after running it, "null" for no query.
  std::string PathOf(CStrataQuery* query) {
    // "null" is the expected path of every case whose conversion must fail.
    if (!query) return "null";
    // Query description is switched on only around this execution, so GetLastQueryPath reads the
    // description of this query alone; it is switched off again before returning.
    fEngine->DescribeQueryExecution(true);
    kelp::StErrorContextInstaller errors(false);
    // The selection found is adopted and released at once; only the description of the execution
    // is kept.
    auto selection = AdoptRef(fTable->ExecuteQuery(query, fEngine));
    VString path;
    fEngine->GetLastQueryPath(path);
    fEngine->DescribeQueryExecution(false);
    return path.ToUTF8();
  }
  // The formula is disposed before the query runs, so the converted query must not need the tokens
  // any more. count and parameters go straight to the conversion.
  std::string FormulaPath(const std::string& text, int32_t count = 0, ChampVar** parameters = nullptr) {
    calcrec** formula = Tokenize(text);
    auto query = AdoptRef(ConvertFormulaToStrataQuery(fContext, formula, count, parameters, fTable.Get()));
    DisposeFormula(formula);
    return PathOf(query.Get());
  }
  // Same as FormulaPath, but for a token sequence put together by the builder rather than parsed
  // from text.
  std::string BuiltFormulaPath(VQ7FormulaBuilder& builder) {
    calcrec** formula = builder.Create();
    auto query = AdoptRef(ConvertFormulaToStrataQuery(fContext, formula, 0, nullptr, fTable.Get()));
    DisposeFormula(formula);
    return PathOf(query.Get());
  }

  // Saves one record of Items with those values.
  void AddItem(int32_t number, double amount, const char* name, const char* notes, int16_t day, int32_t owner) {
    // CreateRecord makes a new current record; each field is then set, and the record is saved.
    ASSERT_TRUE(fItems->CreateRecord(0));
    VDBRecord* record = fItems->GetCurrentRecord();
    // cells and fields are parallel arrays of six entries; Info is never set, and every day falls
    // in January 2020.
    ChampVar cells[] = {Longint(number), Real(amount), Text(name), Text(notes), Date(2020, 1, day), Longint(owner)};
    int16_t fields[] = {kNumber, kAmount, kName, kNotes, kDay, kOwner};
    for (size_t i = 0; i < 6; ++i) {
      // The streamed index names the field that failed; each cell is disposed right after it has
      // been set.
      ASSERT_EQ(record->SetFieldValue(fields[i], cells[i], 0), kDS_OK) << i;
      DisposeCV(cells[i]);
    }
    ASSERT_TRUE(fItems->SaveCurrentRecord(0));
  }
  void AddOwner(int32_t code, const char* title) {
    // The Owners context is fetched from the base context on each call, creating it if needed.
    VDBTableContext* owners = fBase->GetTableContext(fOwnersProxy, true);
    ASSERT_TRUE(owners->CreateRecord(0));
    ChampVar c = Longint(code), t = Text(title);
    ASSERT_EQ(owners->GetCurrentRecord()->SetFieldValue(1, c, 0), kDS_OK);
    ASSERT_EQ(owners->GetCurrentRecord()->SetFieldValue(2, t, 0), kDS_OK);
    DisposeCV(t);
    ASSERT_TRUE(owners->SaveCurrentRecord(0));
  }
  // Random records: every field filled, so that the language and the engine meet no null.
  void AddRandomItems(int count, std::mt19937& random) {
    // The names mix case and include an accented one, while RandomClause searches "apple", "Grape"
    // and "elan". This puts case and accents into the comparisons that the engine and the language
    // must agree on.
    static const char* names[] = {"apple", "Apricot", "banana", "cherry pie", "date", "élan", "fig tree", "Grape"};
    static const char* words[] = {"red", "car", "blue", "sky", "old", "Red"};
    static const double amounts[] = {-1.5, 0, 2.25, 3.5, 10};
    // Per record: Number in -5..5 (random() % 11 - 5), Amount taken from five values, a name taken
    // from eight, two words of notes, day 1..9 and Owner 0..3.
    for (int i = 0; i < count; ++i) {
      std::string notes = std::string(words[random() % 6]) + " " + words[random() % 6];
      AddItem(int32_t(random() % 11) - 5, amounts[random() % 5], names[random() % 8], notes.c_str(),
              int16_t(1 + random() % 9), int32_t(random() % 4));
    }
    // The last created record is unloaded, so the searches start with no current record loaded.
    fItems->UnloadCurrentRecord(false);
  }

  // The record numbers of the current selection, sorted.
  std::vector<int32_t> Selected() {
    // Collects GetRecordNumber for indexes 0 to count - 1 of the current selection, then sorts
    // them so that the selection order does not matter.
    std::vector<int32_t> out;
    for (int32_t i = 0; i < fItems->CountSelectedRecords(); ++i) out.push_back(fItems->GetRecordNumber(i));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The records of the table for which the language finds text true, one record at a time.
  std::vector<int32_t> BruteForce(const std::string& text) {
    // The whole table is walked through the engine's all-records selection (positions 1 to count),
    // and the language evaluates text on each record, loaded read-only. The numbers are not sorted
    // here: they match Selected's sorted list only when that selection runs in ascending record
    // number.
    calcrec** formula = Tokenize(text);
    std::vector<int32_t> out;
    auto all = AdoptRef(fTable->SelectAllRecords(fEngine));
    for (int64_t i = 1; i <= all->CountRecordsInSelection(fEngine); ++i) {
      int32_t number = RecordIDToRecordNumber(all->GetSelectedRecordID(i, fEngine));
      EXPECT_TRUE(fItems->GotoRecord(number, kDBLoad_ReadOnly));
      ChampVar result = test_cells::Empty();
      // ExecuteFormula answers 0 on success. Only a boolean true result counts as found; any other
      // kind of result leaves the record out.
      EXPECT_EQ(fContext->ExecuteFormula(formula, fProxy, nullptr, 0, &result, 0, nullptr), 0) << text;
      if (result.kind == kCV_Boolean && CVGet<uint8_t>(result, kCVOff_Payload)) out.push_back(number);
      DisposeCV(result);
    }
    DisposeFormula(formula);
    fItems->UnloadCurrentRecord(false);
    return out;
  }

  // Raw pointers below belong to the harness or the database and stay valid only while both are
  // alive; fDatabase and fTable hold references.
  std::string fFolder;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
  VDBLanguageContext* fContext = nullptr;
  VDBBaseContext* fBase = nullptr;
  CStrataBaseContext* fEngine = nullptr;
  VStrataTableProxy* fProxy = nullptr;
  VStrataTableProxy* fOwnersProxy = nullptr;
  VRefPtr<CStrataTable> fTable;
  VDBTableContext* fItems = nullptr;
};

// ------------------------------------------------------------------------------------------------
// Query lines

struct Line {
  // A field number; 99 stands for a field the table lacks.
  int16_t field;
  // Comparison code of the line: 1 equal, 2 not equal, 3 greater, 4 greater or equal, 5 less, 6
  // less or equal, 7 contains, 8 does not contain, 10 keyword, as the cases and RandomClause pair
  // them. 0 and 9 are refused.
  uint8_t comparison;
  // Line operator: 1 and, 2 or, 3 except; on the first line it is ignored, and 4 is refused.
  uint8_t conjunction;
  ChampVar value;
  // Attribute path inside an object field; an element written "[0]" makes the comparison a string
  // comparison.
  std::vector<VString> path;
  // When true, the line is added without a table proxy, and the conversion must answer null.
  bool noTable = false;
};

TEST_F(QueryConversionTest, QueryLinesBecomeTheseEngineQueries) {
  // An empty object cell; as a line value it asks for null (equal) or not null (not equal), which
  // the engine describes as 23 and 24.
  auto nullObject = [] { return test_cells::Empty(kCV_Object); };
  struct Case {
    const char* what;
    std::vector<Line> lines;
    std::string path;
    // The JSON conversion mode set on the context before converting. With 0, a date on a path
    // becomes the range of its instants; with 2, it becomes one string comparison.
    int32_t jsonConversion = 0;
  };
  std::vector<Case> cases = {
      {"one line", {{kNumber, 1, 0, Longint(3), {}}}, R"(Number 13 "3" [SQL])"},
      {"and, or, except; the first line's or is placed nowhere",
       {{kNumber, 3, 2, Longint(1), {}}, {kAmount, 6, 1, Real(2.5), {}}, {kName, 2, 2, Text("x"), {}},
        {kNumber, 5, 3, Longint(0), {}}},
       R"((((Number 15 "1" [SQL] and Amount 18 "2.5" [SQL]) [SQL] or Name 14 "x" [SQL]) [SQL] except Number 17 "0" [SQL]) [SQL])"},
      {"a null value asks for null and not null",
       {{kInfo, 1, 0, nullObject(), {}}, {kInfo, 2, 1, nullObject(), {}}},
       R"((Info 23 "0" [SQL] and Info 24 "0" [SQL]) [SQL])"},
      {"contains frames a text by the wildcard and leaves a number alone",
       {{kName, 7, 0, Text("abc"), {}}, {kName, 8, 1, Text("d"), {}}, {kNumber, 7, 1, Longint(5), {}}},
       R"(((Name 13 "@abc@" [SQL] and Name 14 "@d@" [SQL]) [SQL] and Number 13 "5" [SQL]) [SQL])"},
      {"the keyword", {{kNotes, 10, 0, Text("red"), {}}}, R"(Notes 19 "red" [SQL])"},
      {"a field the engine does not know goes with its line operator",
       {{kNumber, 1, 0, Longint(1), {}}, {99, 1, 2, Longint(2), {}}, {kNumber, 1, 1, Longint(3), {}}},
       R"((Number 13 "1" [SQL] and Number 13 "3" [SQL]) [SQL])"},
      {"an unknown first field leaves the next line's operator out",
       {{99, 1, 0, Longint(2), {}}, {kNumber, 1, 1, Longint(3), {}}},
       R"(Number 13 "3" [SQL])"},
      {"a day on a path is the range of its instants (equal)",
       {{kInfo, 1, 0, Date(2020, 3, 4), {VString("when")}}},
       R"((Info."when" 16 "2020-03-04T00:00:00.000Z" [SQL] and Info."when" 17 "2020-03-05T00:00:00.000Z" [SQL]) [SQL])"},
      {"not equal",
       {{kInfo, 2, 0, Date(2020, 3, 4), {VString("when")}}},
       R"(((Info."when" 17 "2020-03-04T00:00:00.000Z" [SQL] or Info."when" 16 "2020-03-05T00:00:00.000Z" [SQL]) [SQL] or Info."when" 23 "0" [SQL]) [SQL])"},
      {"greater, less or equal, less",
       {{kInfo, 3, 0, Date(2020, 3, 4), {VString("when")}},
        {kInfo, 6, 1, Date(2020, 3, 4), {VString("when")}},
        {kInfo, 5, 1, Date(2020, 3, 4), {VString("when")}}},
       R"(((Info."when" 16 "2020-03-05T00:00:00.000Z" [SQL] and Info."when" 17 "2020-03-05T00:00:00.000Z" [SQL]) [SQL] and Info."when" 17 "2020-03-04T00:00:00.000Z" [SQL]) [SQL])"},
      {"a path through an array element compares the string",
       {{kInfo, 1, 0, Date(2020, 3, 4), {VString("list"), VString("[0]")}}},
       R"(Info."list"[0] 13 "2020-03-04T00:00:00.000Z" [SQL])"},
      {"an empty date compares the empty string",
       {{kInfo, 1, 0, Date(0, 0, 0), {VString("when")}}},
       R"(Info."when" 13 "" [SQL])"},
      {"dates as the language's own on a path",
       {{kInfo, 1, 0, Date(2020, 3, 4), {VString("when")}}},
       R"(Info."when" 13 "2020-03-04T00:00:00.000Z" [SQL])",
       2},
      {"comparison 0", {{kNumber, 0, 0, Longint(1), {}}}, "null"},
      {"comparison 9", {{kNumber, 9, 0, Longint(1), {}}}, "null"},
      {"line operator 4", {{kNumber, 1, 4, Longint(1), {}}}, "null"},
      {"no table", {{kNumber, 1, 0, Longint(1), {}, true}}, "null"},
  };
  // Each case builds its own lines; the value cell is disposed once it has been added.
  for (Case& c : cases) {
    VQueryLines lines;
    for (Line& line : c.lines) {
      ASSERT_TRUE(lines.Add(line.noTable ? nullptr : fProxy, line.field, line.comparison, line.conjunction,
                            line.value, line.path));
      DisposeCV(line.value);
    }
    // The mode must be set before conversion, because it decides how a date on a path is compared;
    // after the loop it is set back to 1.
    fContext->SetJSONConversion(uint32_t(c.jsonConversion));
    auto query = AdoptRef(ConvertQueryLinesToStrataQuery(fContext, lines, fTable.Get()));
    EXPECT_EQ(PathOf(query.Get()), c.path) << c.what;
  }
  fContext->SetJSONConversion(1);
}

// ------------------------------------------------------------------------------------------------
// Query formulas

// A segment the engine evaluates record by record, whatever its text.
constexpr const char* kExpression = "per record";

// kExpression only requires a per-record expression: the path starts with "{expression ", holds
// "[per record]" and has no "SQL" part, whatever the expression's text.
void ExpectPath(const std::string& path, const std::string& expected, const std::string& what) {
  // Any other expected text must match exactly, "null" included.
  if (expected == kExpression) {
    EXPECT_EQ(path.rfind("{expression ", 0), 0u) << what << ": " << path;
    EXPECT_NE(path.find("[per record]"), std::string::npos) << what << ": " << path;
    EXPECT_EQ(path.find("SQL"), std::string::npos) << what << ": " << path;
  } else {
    EXPECT_EQ(path, expected) << what;
  }
}

TEST_F(QueryConversionTest, QueryFormulasBecomeTheseEngineQueries) {
  // vLimit is read when the formula is converted: "[Items]Number=vLimit" becomes the constant 4.
  fHarness->SetVar("vLimit", Longint(4));
  struct Case {
    const char* formula;
    std::string path;
  };
  // "1+2" and a function call on constants are computed at conversion time. "%" on a number field,
  // two fields, or a field inside a call fall back to a per-record expression. Unbalanced
  // parentheses, a single token or an empty trailing segment answer null.
  const Case cases[] = {
      {"[Items]Number=3", R"(Number 13 "3" [SQL])"},
      {"[Items]Number<3", R"(Number 17 "3" [SQL])"},
      {"[Items]Number>=3", R"(Number 16 "3" [SQL])"},
      {"[Items]Number#3", R"(Number 14 "3" [SQL])"},
      // (first) or ((second) and third)
      {"([Items]Number=3) | (([Items]Number=4) & ([Items]Name=\"x\"))",
       R"((Number 13 "3" [SQL] or (Number 13 "4" [SQL] and Name 13 "x" [SQL]) [SQL]) [SQL])"},
      // (A) and (B) and C
      {"([Items]Number=1) & ([Items]Number=2) & ([Items]Number=3)",
       R"(((Number 13 "1" [SQL] and Number 13 "2" [SQL]) [SQL] and Number 13 "3" [SQL]) [SQL])"},
      {"(([Items]Number=1))", R"(Number 13 "1" [SQL])"},
      {"([Items]Number=1) ^| ([Items]Amount>2)", R"((Number 13 "1" [SQL] except Amount 15 "2" [SQL]) [SQL])"},
      {"[Items]Number=1+2", R"(Number 13 "3" [SQL])"},
      {"[Items]Number>=-1", R"(Number 16 "-1" [SQL])"},
      {"[Items]Number=vLimit", R"(Number 13 "4" [SQL])"},
      {"[Items]Name=To upper case(\"ab\")", R"(Name 13 "AB" [SQL])"},
      {"[Items]Notes%\"red\"", R"(Notes 19 "red" [SQL])"},
      {"[Items]Name%\"red\"", R"(Name 19 "red" [SQL])"},
      {"[Items]Number%\"red\"", kExpression},
      {"[Items]Number=[Items]Owner", kExpression},
      {"[Items]Owner=[Owners]Code", kExpression},
      {"Text length([Items]Name)>3", kExpression},
      {"[Items]Name=To upper case([Items]Notes)", kExpression},
      {"([Items]Number=1", "null"},
      {"[Items]Number=1)", "null"},
      {"vLimit", "null"},
      {"([Items]Number=1) & ", "null"},
  };
  // In joins mode 1, two fields compared stay a per-record expression even across tables; mode 2
  // turns fields of different tables into a join; the mode is reset to 0 afterwards.
  fBase->SetQueryFormulaJoinsMode(1);
  for (const Case& c : cases) ExpectPath(FormulaPath(c.formula), c.path, c.formula);

  // Auto-join: two fields of different tables make a join; two of one table never do.
  fBase->SetQueryFormulaJoinsMode(2);
  ExpectPath(FormulaPath("[Items]Owner=[Owners]Code"), R"(Owner 13 Owners.Code [SQL])", "joined");
  ExpectPath(FormulaPath("[Items]Number=[Items]Owner"), kExpression, "joined, one table");
  fBase->SetQueryFormulaJoinsMode(0);

  // A parameter's value, and one out of range.
  ChampVar* cells = nullptr;
  // Parameter cells: cell 0 is empty and cell 1 holds 7. With count 1, $1 is folded to 7, while $2
  // lies past count and becomes a per-record expression rather than a failure.
  ChampVar** parameters = reinterpret_cast<ChampVar**>(os::NewHandleClear(sizeof(ChampVar) * 2));
  cells = *parameters;
  cells[0] = test_cells::Empty();
  cells[1] = Longint(7);
  ExpectPath(FormulaPath("[Items]Number=$1", 1, parameters), R"(Number 13 "7" [SQL])", "$1");
  ExpectPath(FormulaPath("[Items]Number=$2", 1, parameters), kExpression, "$2");
  os::DisposeHandle(reinterpret_cast<char**>(parameters));

  // A doubled equal and a doubled not-equal are the strict comparisons.
  for (uint8_t op : {uint8_t(6), uint8_t(7)}) {
    VQ7FormulaBuilder builder;
    ASSERT_TRUE(builder.PutField(1, kName) && builder.PutOperation(op) && builder.PutOperation(op) &&
                builder.PutConstant(VString("Apple")));
    ExpectPath(BuiltFormulaPath(builder), op == 6 ? R"(Name 1 "Apple" [SQL])" : R"(Name 2 "Apple" [SQL])", "doubled");
  }
}

// ------------------------------------------------------------------------------------------------
// Searches against the language

std::string RandomClause(std::mt19937& random, bool lineForm, VQueryLines* lines, uint8_t conjunction,
                         VStrataTableProxy* proxy) {
  // "fig@" carries the wildcard character, and "e p" a space; both are used in both forms of a
  // clause.
  static const char* texts[] = {"apple", "ap", "an", "Grape", "e p", "elan", "fig@"};
  static const char* words[] = {"red", "car", "sky", "blue"};
  static const char* ops[] = {"", "=", "#", ">", ">=", "<", "<="};
  // Chooses one of four clause kinds with equal odds: a Number, Amount, Name or Notes comparison.
  // When lines is given, it also adds the equivalent query line, and it always answers the
  // language text of that clause.
  switch (random() % 4) {
    case 0: {
      // Comparison codes 1..6 also index ops, so the line and the text use the same operator (4 is
      // ">=" in both).
      uint8_t comparison = uint8_t(1 + random() % 6);
      int32_t value = int32_t(random() % 11) - 5;
      if (lines) {
        ChampVar cell = Longint(value);
        lines->Add(proxy, kNumber, comparison, conjunction, cell);
      }
      return "[Items]Number" + std::string(ops[comparison]) + std::to_string(value);
    }
    case 1: {
      uint8_t comparison = uint8_t(1 + random() % 6);
      int32_t value = int32_t(random() % 5);
      if (lines) {
        // The real line value is a whole number 0..4, and the text writes it with std::to_string
        // of the integer, so both sides compare the same value.
        ChampVar cell = Real(value);
        lines->Add(proxy, kAmount, comparison, conjunction, cell);
      }
      return "[Items]Amount" + std::string(ops[comparison]) + std::to_string(value);
    }
    case 2: {
      // Equal, not equal, contains, does not contain.
      static const uint8_t comparisons[] = {1, 2, 7, 8};
      uint8_t comparison = comparisons[random() % 4];
      std::string text = texts[random() % 7];
      if (lines) {
        ChampVar cell = Text(text.c_str());
        lines->Add(proxy, kName, comparison, conjunction, cell);
        DisposeCV(cell);
      }
      // Contains and does-not-contain become an equality or inequality with the text framed by
      // "@": code 7 on "ap" gives [Items]Name="@ap@".
      if (comparison >= 7) text = "@" + text + "@";
      return "[Items]Name" + std::string(comparison == 1 || comparison == 7 ? "=" : "#") + "\"" + text + "\"";
    }
    default: {
      std::string word = words[random() % 4];
      if (lines) {
        ChampVar cell = Text(word.c_str());
        // Keyword code 10 has the language's "%" operator as its text form.
        lines->Add(proxy, kNotes, 10, conjunction, cell);
        DisposeCV(cell);
      }
      (void)lineForm;
      return "[Items]Notes%\"" + word + "\"";
    }
  }
}

// Fixed seeds make every run build the same records and clauses. Each of the 60 rounds searches 80
// records with 1 to 4 lines and compares the current selection with the language's own answer.
TEST_F(QueryConversionTest, RandomQueryLinesFindWhatTheLanguageFinds) {
  std::mt19937 random(57);
  AddRandomItems(80, random);
  VQuerySettings settings;
  for (int round = 0; round < 60; ++round) {
    VQueryLines lines;
    int count = 1 + int(random() % 4);
    std::string text;
    for (int n = 0; n < count; ++n) {
      // The first line gets operator 0; later lines get 1..3, chosen at random.
      uint8_t conjunction = n == 0 ? 0 : uint8_t(1 + random() % 3);
      std::string clause = RandomClause(random, true, &lines, conjunction, fProxy);
      // Lines apply left to right; except is "and not".
      if (n == 0)
        text = clause;
      else if (conjunction == 1)
        text = "(" + text + ") & (" + clause + ")";
      else if (conjunction == 2)
        text = "(" + text + ") | (" + clause + ")";
      else
        text = "(" + text + ") & Logical not(" + clause + ")";
    }
    // Default settings make a new current selection from the lines.
    ASSERT_TRUE(fItems->Query(fContext, lines, settings)) << text;
    EXPECT_EQ(Selected(), BruteForce(text)) << text;
  }
}

// The formula form of the same check: the conversion must give an engine query for every generated
// text, and QueryByFormula must find what the language finds.
TEST_F(QueryConversionTest, RandomQueryFormulasFindWhatTheLanguageFinds) {
  std::mt19937 random(221);
  AddRandomItems(80, random);
  VQuerySettings settings;
  for (int round = 0; round < 60; ++round) {
    int count = 1 + int(random() % 4);
    std::string text;
    for (int n = 0; n < count; ++n) {
      // The language reads strictly left to right: every comparison stands in parentheses.
      std::string clause = "(" + RandomClause(random, false, nullptr, 0, fProxy) + ")";
      // One clause in three is wrapped twice, and one prefix in four is wrapped whole. For example
      // "((A) | (B))" exercises the unwrapping of a segment held whole in parentheses.
      if (random() % 3 == 0) clause = "(" + clause + ")";
      if (n == 0)
        text = clause;
      else
        text += (random() % 2 ? " & " : " | ") + clause;
      if (n > 0 && random() % 4 == 0) text = "(" + text + ")";
    }
    calcrec** formula = Tokenize(text);
    auto query = AdoptRef(ConvertFormulaToStrataQuery(fContext, formula, 0, nullptr, fTable.Get()));
    EXPECT_TRUE(query) << text << " converts";
    ASSERT_TRUE(fItems->QueryByFormula(fContext, formula, 0, nullptr, settings)) << text;
    DisposeFormula(formula);
    EXPECT_EQ(Selected(), BruteForce(text)) << text;
  }
}

// Texts that need per-record evaluation, in whole or in part; even "vFlag" alone, which has no
// engine query, must still be searched with success and match the language.
TEST_F(QueryConversionTest, FormulasTheEngineCannotTakeRunRecordByRecord) {
  std::mt19937 random(6);
  AddRandomItems(40, random);
  fHarness->SetVar("vLimit", Longint(2));
  // vFlag is a true boolean, so "vFlag" alone finds every record.
  ChampVar flag = test_cells::Scalar<uint8_t>(kCV_Boolean, 1);
  fHarness->SetVar("vFlag", flag);
  VQuerySettings settings;
  const char* texts[] = {
      "[Items]Number=[Items]Owner",  // per-record expression
      "(Text length([Items]Name)>4) & ([Items]Number>0)",
      "([Items]Number>vLimit) | ((Find in text(\"e\";[Items]Name)>0) & ([Items]Amount<3))",
      "([Items]Number>0) & (vFlag)",  // a segment of one token
      "vFlag",                     // one token: no engine query
  };
  for (const char* text : texts) {
    calcrec** formula = Tokenize(text);
    ASSERT_TRUE(fItems->QueryByFormula(fContext, formula, 0, nullptr, settings)) << text;
    DisposeFormula(formula);
    EXPECT_EQ(Selected(), BruteForce(text)) << text;
  }
}

TEST_F(QueryConversionTest, SearchesInstallTheirResultAsTheSettingsSay) {
  std::mt19937 random(1);
  AddRandomItems(30, random);
  calcrec** formula = Tokenize("[Items]Number>0");
  // Records with a positive Number in ascending number; at least four are needed so that the limit
  // of 3 below cuts something.
  std::vector<int32_t> positive = BruteForce("[Items]Number>0");
  ASSERT_GT(positive.size(), 3u);

  // A limit keeps the first records found; the first is current.
  VQuerySettings settings;
  // The limit keeps the first three positive records, and the current record is index 0 of the
  // selection, loaded.
  settings.SetLimit(3);
  ASSERT_TRUE(fItems->QueryByFormula(fContext, formula, 0, nullptr, settings));
  EXPECT_EQ(Selected(), std::vector<int32_t>(positive.begin(), positive.begin() + 3));
  EXPECT_EQ(fItems->GetCurrentSelectedRecordNumber(), 0);
  EXPECT_TRUE(fItems->IsCurrentRecordLoaded());

  // Within the selection; removed from it; added to it.
  settings.SetLimit(0);
  VQueryLines lines;
  ChampVar two = Longint(2);
  lines.Add(fProxy, kNumber, 4, 0, two);
  // Starting from all records, the search within the selection keeps Number>0. Removing Number>=2
  // then leaves Number 1 only, and adding Number>=2 back gives every positive record, with the
  // first of them current.
  fItems->AllRecords(0);
  settings.SetSelectionMode(kQueryMode_InSelection);
  ASSERT_TRUE(fItems->QueryByFormula(fContext, formula, 0, nullptr, settings));
  settings.SetSelectionMode(kQueryMode_RemoveFromSelection);
  ASSERT_TRUE(fItems->Query(fContext, lines, settings));
  EXPECT_EQ(Selected(), BruteForce("([Items]Number>0) & ([Items]Number<2)"));
  settings.SetSelectionMode(kQueryMode_AddToSelection);
  ASSERT_TRUE(fItems->Query(fContext, lines, settings));
  EXPECT_EQ(Selected(), positive);
  EXPECT_EQ(fItems->GetCurrentLoadedRecordNumber(), positive[0]);

  // Nothing found unloads the current record; no current selection in mode 1 finds nothing.
  settings.SetSelectionMode(kQueryMode_New);
  VQueryLines none;
  ChampVar big = Longint(1000);
  // Number ranges over -5..5, so Number>1000 finds nothing.
  none.Add(fProxy, kNumber, 3, 0, big);
  ASSERT_TRUE(fItems->Query(fContext, none, settings));
  EXPECT_EQ(fItems->CountSelectedRecords(), 0);
  EXPECT_FALSE(fItems->IsCurrentRecordLoaded());
  // Without a current selection, a search within the selection still succeeds but finds no record.
  fItems->SetStrataSelection(nullptr);
  settings.SetSelectionMode(kQueryMode_InSelection);
  ASSERT_TRUE(fItems->Query(fContext, lines, settings));
  EXPECT_EQ(fItems->CountSelectedRecords(), 0);

  // No line at all: every record.
  settings.SetSelectionMode(kQueryMode_New);
  VQueryLines empty;
  ASSERT_TRUE(fItems->Query(fContext, empty, settings));
  EXPECT_EQ(fItems->CountSelectedRecords(), 30);

  // A line that cannot be converted fails and empties the selection.
  VQueryLines bad;
  // Comparison code 9 cannot be converted: the search answers false and also leaves an empty
  // selection.
  bad.Add(fProxy, kNumber, 9, 0, two);
  EXPECT_FALSE(fItems->Query(fContext, bad, settings));
  EXPECT_EQ(fItems->CountSelectedRecords(), 0);
  DisposeFormula(formula);
}

TEST_F(QueryConversionTest, SearchesWithAnArrayOfValues) {
  std::mt19937 random(3);
  AddRandomItems(40, random);
  VQuerySettings settings;
  // Longints against a longint field (the native copy), texts against a text field (wildcards as
  // the language compares), reals against a longint field (the value list).
  fHarness->DefineArray("aNumbers", kCV_LongintArray, 2);
  fHarness->DefineArray("aNames", kCV_TextArray, 2);
  fHarness->DefineArray("aReals", kCV_RealArray, 1);
  fHarness->DefineArray("aEmpty", kCV_LongintArray, 0);
  {
    VDataSource_array numbers(fContext, 1, VString("aNumbers"));
    ASSERT_EQ(numbers.SetLong(1, 3), kDS_OK);
    ASSERT_EQ(numbers.SetLong(2, -2), kDS_OK);
    ASSERT_EQ(numbers.Flush(), kDS_OK);
    VDataSource_array names(fContext, 1, VString("aNames"));
    ASSERT_EQ(names.SetString(1, VString("APPLE")), kDS_OK);
    ASSERT_EQ(names.SetString(2, VString("fig@")), kDS_OK);
    ASSERT_EQ(names.Flush(), kDS_OK);
    VDataSource_array reals(fContext, 1, VString("aReals"));
    ASSERT_EQ(reals.SetReal(1, 4), kDS_OK);
    ASSERT_EQ(reals.Flush(), kDS_OK);
  }
  struct Case {
    const char* array;
    int16_t field;
    const char* same;
  };
  const Case cases[] = {
      {"aNumbers", kNumber, "([Items]Number=3) | ([Items]Number=-2)"},
      {"aNames", kName, "([Items]Name=\"APPLE\") | ([Items]Name=\"fig@\")"},
      {"aReals", kNumber, "[Items]Number=4"},
  };
  // Each array search must equal the language's "or" of equalities and must find something, so an
  // empty result cannot pass.
  for (const Case& c : cases) {
    VDataSource_array values(fContext, 1, VString(c.array));
    ASSERT_TRUE(fItems->QueryWithArray(fContext, c.field, values, settings)) << c.array;
    EXPECT_EQ(Selected(), BruteForce(c.same)) << c.array;
    EXPECT_FALSE(Selected().empty()) << c.array;
  }
  // An empty array finds nothing and empties the selection; a field the table lacks fails.
  VDataSource_array empty(fContext, 1, VString("aEmpty"));
  // The empty array succeeds with no record; field 99 fails, and the selection is still empty
  // afterwards.
  ASSERT_TRUE(fItems->QueryWithArray(fContext, kNumber, empty, settings));
  EXPECT_EQ(fItems->CountSelectedRecords(), 0);
  fItems->AllRecords(0);
  EXPECT_FALSE(fItems->QueryWithArray(fContext, 99, empty, settings));
  EXPECT_EQ(fItems->CountSelectedRecords(), 0);
}

// ------------------------------------------------------------------------------------------------
// Sorts

struct Row {
  // The record number and the sort keys read back from one record.
  int32_t record;
  int32_t number;
  double amount;
  std::string name;
};

// The expected order comes from std::stable_sort of the rows in all-records order. Ties keep that
// order, so the engine sort must also keep the all-records order among equal keys.
TEST_F(QueryConversionTest, SortsByFieldsAndFormulasMatchASortDoneHere) {
  std::mt19937 random(12);
  AddRandomItems(50, random);
  fItems->AllRecords(0);
  // The rows as they stand in record order.
  std::vector<Row> rows;
  // Rows are read in selection order; the record number is taken from the loaded record.
  for (int32_t i = 0; i < fItems->CountSelectedRecords(); ++i) {
    ASSERT_TRUE(fItems->GotoSelectedRecord(i, kDBLoad_ReadOnly));
    Row row{fItems->GetCurrentLoadedRecordNumber(), 0, 0, {}};
    ChampVar cell = test_cells::Empty();
    fItems->GetCurrentRecord()->GetFieldValue(kNumber, false, &cell);
    // Number is read through a conversion to a longint, while Amount is read straight from the
    // payload as a double.
    CVToLong(cell, &row.number, false, nullptr);
    DisposeCV(cell);
    cell = test_cells::Empty();
    fItems->GetCurrentRecord()->GetFieldValue(kAmount, false, &cell);
    row.amount = CVGet<double>(cell, kCVOff_Payload);
    DisposeCV(cell);
    rows.push_back(row);
  }
  // Each sort starts from all records, so every expectation begins from the same order as the
  // rows.
  auto order = [&](const VSortLines& lines, auto less) {
    fItems->AllRecords(0);
    EXPECT_TRUE(fItems->SortCurrentSelection(lines));
    std::vector<Row> expected = rows;
    std::stable_sort(expected.begin(), expected.end(), less);
    std::vector<int32_t> want, got;
    for (const Row& row : expected) want.push_back(row.record);
    for (int32_t i = 0; i < fItems->CountSelectedRecords(); ++i) got.push_back(fItems->GetRecordNumber(i));
    return want == got;
  };

  VSortLines byFields;
  // The third argument is ascending: Number ascending, then Amount descending, as the comparator
  // states.
  ASSERT_TRUE(byFields.AddField(fProxy, kNumber, true, -1));
  ASSERT_TRUE(byFields.AddField(fProxy, kAmount, false, -1));
  EXPECT_TRUE(order(byFields, [](const Row& a, const Row& b) {
    return a.number != b.number ? a.number < b.number : a.amount > b.amount;
  }));

  VSortLines byFormula;
  // A formula line sorted descending by Number times Amount.
  ASSERT_TRUE(byFormula.AddFormula(fDatabase.Get(), Tokenize("[Items]Number*[Items]Amount"), false, -1));
  EXPECT_TRUE(order(byFormula, [](const Row& a, const Row& b) { return a.number * a.amount > b.number * b.amount; }));

  VSortLines mixed;
  // A formula key followed by a field key; both ascending.
  ASSERT_TRUE(mixed.AddFormula(fDatabase.Get(), Tokenize("Absolute value([Items]Number)"), true, -1));
  ASSERT_TRUE(mixed.AddField(fProxy, kAmount, true, -1));
  EXPECT_TRUE(order(mixed, [](const Row& a, const Row& b) {
    return std::abs(a.number) != std::abs(b.number) ? std::abs(a.number) < std::abs(b.number) : a.amount < b.amount;
  }));

  // No line leaves the order as it is.
  VSortLines none;
  // Sorting with no line still succeeds.
  EXPECT_TRUE(fItems->SortCurrentSelection(none));
}

TEST_F(QueryConversionTest, SortLinesTellWhetherThePlainSortMayRun) {
  bool plain = false;
  VSortLines fields;
  ASSERT_TRUE(fields.AddField(fProxy, kNumber, true, -1));
  // A single field line of this table gives one criterion and allows the plain sort.
  auto criteria = AdoptRef(ConvertSortLinesToStrataSortingCriteria(fields, fProxy, &plain));
  ASSERT_TRUE(criteria);
  EXPECT_EQ(criteria->CountCriteria(), 1);
  EXPECT_TRUE(plain);

  // A field of another table is a formula line.
  VSortLines other;
  // Field 2 of Owners (Title), sorted on the Items proxy, becomes a per-record formula; it holds
  // no compiled formula, so the plain sort stays allowed.
  ASSERT_TRUE(other.AddField(fOwnersProxy, 2, true, -1));
  criteria = AdoptRef(ConvertSortLinesToStrataSortingCriteria(other, fProxy, &plain));
  ASSERT_TRUE(criteria);
  EXPECT_TRUE(plain);

  // No proxy: none, the flag true.
  plain = false;
  // Without a proxy there are no criteria, and the flag is still set to true.
  EXPECT_FALSE(ConvertSortLinesToStrataSortingCriteria(fields, nullptr, &plain));
  EXPECT_TRUE(plain);
}

// ------------------------------------------------------------------------------------------------
// Options and small conversions

TEST_F(QueryConversionTest, SettingsBecomeOptions) {
  // The all-records selection stands in as the current selection that the in-selection modes
  // filter by.
  auto selection = AdoptRef(fTable->SelectAllRecords(fEngine));
  struct Case {
    uint8_t destination;
    uint8_t mode;
    bool lock;
    kelp::sLONG mask;
    bool first;
    bool filtered;
  };
  // Each case lists the destination mask the engine must report. Only the current-selection
  // destination wants a first record, and only modes 1 and 2 searching the current selection, and
  // mode 2 for a named selection, get a filter.
  const Case cases[] = {
      {kQueryDest_CurrentSelection, 0, false, 1, true, false}, {kQueryDest_CurrentSelection, 1, true, 1, true, true},
      {kQueryDest_CurrentSelection, 2, false, 3, true, true},  {kQueryDest_CurrentSelection, 3, false, 3, true, false},
      {kQueryDest_Set, 0, false, 2, false, false},             {kQueryDest_NamedSelection, 2, false, 3, false, true},
      {kQueryDest_NamedSelection, 0, false, 1, false, false},  {kQueryDest_Variable, 0, false, 4, false, false},
      {kQueryDest_Variable, 3, false, 6, false, false},
  };
  for (const Case& c : cases) {
    VQuerySettings settings;
    if (c.destination == kQueryDest_Set) settings.SetContainerSet(VString("$s"));
    if (c.destination == kQueryDest_NamedSelection) settings.SetContainerSelection(VString("s"));
    // A null variable still selects the variable destination.
    if (c.destination == kQueryDest_Variable) settings.SetContainerVariable(nullptr);
    settings.SetSelectionMode(c.mode);
    settings.SetLockFlag(c.lock);
    settings.SetLimit(7);
    // readOnly true means that no case may ask for write access.
    auto options = AdoptRef(ConvertQuerySettingsToQueryOptions(settings, fTable.Get(), selection.Get(), true));
    ASSERT_TRUE(options);
    EXPECT_EQ(options->GetDestination(), c.mask) << int(c.destination) << "/" << int(c.mode);
    EXPECT_EQ(options->WantsFirstRecord(), c.first) << int(c.destination) << "/" << int(c.mode);
    EXPECT_EQ(options->GetFilter() != nullptr, c.filtered) << int(c.destination) << "/" << int(c.mode);
    EXPECT_EQ(options->GetLimit(), 7);
    // The lock flag gives lock wait mode 3 and a locked set; without it, wait mode 0 and no locked
    // set.
    EXPECT_EQ(options->GetLockWaitMode(), c.lock ? 3 : 0);
    EXPECT_EQ(options->WantsLockedSet(), c.lock);
    EXPECT_FALSE(options->WantsWriteAccess());
  }
  // The standard options target the current selection with its first record, take no filter, and
  // get write access because readOnly is false.
  auto standard = AdoptRef(CreateStandardQueryOptions(fTable.Get(), false));
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->GetDestination(), 1);
  EXPECT_TRUE(standard->WantsFirstRecord());
  EXPECT_TRUE(standard->WantsWriteAccess());
  EXPECT_FALSE(standard->GetFilter());
}

TEST(QueryConversion, SmallConversions) {
  // Language states 1, 2 and 3 map to 3, 2 and 1 on the engine side; 0 and 9 are out of range and
  // map to "as the structure says".
  EXPECT_EQ(ConvertAutoLoadState(ELinkAutoLoadState(1)), kStrataRelation_AsStructure);
  EXPECT_EQ(ConvertAutoLoadState(ELinkAutoLoadState(3)), kStrataRelation_Automatic);
  EXPECT_EQ(ConvertAutoLoadState(ELinkAutoLoadState(2)), kStrataRelation_Manual);
  EXPECT_EQ(ConvertAutoLoadState(ELinkAutoLoadState(0)), kStrataRelation_AsStructure);
  EXPECT_EQ(ConvertAutoLoadState(ELinkAutoLoadState(9)), kStrataRelation_AsStructure);
  EXPECT_EQ(ConvertAutoLoadState(kStrataRelation_Automatic), 3);
  EXPECT_EQ(ConvertAutoLoadState(kStrataRelation_AsStructure), 1);
  // An out-of-range engine value maps back to 1.
  EXPECT_EQ(ConvertAutoLoadState(EStrataRelationAutoLoad(7)), 1);
  // 0x100000005 keeps its low 32 bits, which are 5.
  EXPECT_EQ(sLONG8TosLONG(int64_t(0x100000005)), 5);

  // Action 7 is a search. Progress answers true until Stop is called and false after it.
  auto progress = AdoptRef(CreateProgressIndicator(7, true));
  progress->BeginSession(10, VString());
  EXPECT_TRUE(progress->Progress(1));
  progress->Stop();
  EXPECT_FALSE(progress->Progress(2));
  progress->EndSession();
}

TEST(QueryConversion, VariablePointersAmongTheParameters) {
  // Three parameter cells: cell 0 empty, cell 1 a longint, cell 2 a pointer that is filled in
  // below.
  ChampVar** parameters = reinterpret_cast<ChampVar**>(os::NewHandleClear(sizeof(ChampVar) * 3));
  (*parameters)[0] = test_cells::Empty();
  (*parameters)[1] = Longint(1);
  (*parameters)[2] = test_cells::Empty(kCV_Pointer);
  // An empty pointer cell does not count as a variable pointer.
  EXPECT_FALSE(ParametersContainsVariablePointer(2, parameters));
  EXPECT_FALSE(ParametersContainsVariablePointer(0, nullptr));
  auto* field = VQ7Pointer::CreateFieldPointer(1, 1);
  CVSet<VQ7Pointer*>((*parameters)[2], kCVOff_Payload, field);
  // A pointer to a field is not a pointer to a variable.
  EXPECT_FALSE(ParametersContainsVariablePointer(2, parameters));
  field->Release();
  // A legacy pointer record whose kind is 1 counts as a variable pointer, as the next expectation
  // shows.
  pointeurrec** legacy = reinterpret_cast<pointeurrec**>(os::NewHandleClear(sizeof(pointeurrec)));
  (*legacy)->kind = 1;
  (*parameters)[2] = test_cells::Empty(kCV_LegacyPointer);
  CVSet<pointeurrec**>((*parameters)[2], kCVOff_Payload, legacy);
  EXPECT_TRUE(ParametersContainsVariablePointer(2, parameters));
  // With count 1 only cell 1 is looked at, so the pointer in cell 2 is not seen.
  EXPECT_FALSE(ParametersContainsVariablePointer(1, parameters));
  os::DisposeHandle(reinterpret_cast<char**>(legacy));
  os::DisposeHandle(reinterpret_cast<char**>(parameters));
}

}  // namespace
