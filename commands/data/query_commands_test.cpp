// The query commands run from method text on the data commands' test database: comparisons given as
// operators and as texts, queries continued over several calls, values read as the field's kind,
// formulas whose variables are read at the call, arrays, query texts, attribute paths, the index key
// lookup, the query mode around searches within the selection (also when they fail), destinations,
// locked records, and results checked against the sqlite3 tool on the data file's view.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "commands/data/query_commands.h"
#include "testing/support/core/value/test_cells.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "data/named_selection.h"
#include "data/named_selections.h"
#include "data/named_sets.h"
#include "language/runtime/query_lines.h"
#include "language/runtime/table_context.h"
#include "testing/support/data/table_context_test_support.h"
#include "data/user_set.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/harness/language_harness.h"
#include "testing/harness/record_test_database.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/structured_parameters.h"
#include "language/syntax/tokens/formula.h"
#include "language/runtime/language_context.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/vstring.h"

namespace {

struct Case {
  std::string text;
  std::string expected;
};

class QueryCommands : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
  }
  void TearDown() override { fData.reset(); }

  std::string Run(const std::string& text) { return fData->Run(text); }
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(Run(c.text), c.expected) << c.text;
  }
  VDBLanguageContext* Context() { return fData->Harness().GetContext(); }
  VDBTableContext* People() { return Context()->GetBaseContext()->GetTableContext(fData->Db().Table("People"), true); }
  VQuerySettings& Settings() { return Context()->GetBaseContext()->GetQuerySettings(); }

  // Ann to Eve: Count 1 to 5, Price 1.5 times that, Born 2024-03-01 to 2024-03-05, an object Info
  // {"n": Count, "a": [{"b": Count}, {"b": 10 * Count}]} and Notes with a word per parity.
  void AddPeople() {
    const char* names[] = {"Ann", "Bob", "Cid", "Dan", "Eve"};
    std::string text;
    for (int i = 1; i <= 5; ++i) {
      std::string n = std::to_string(i);
      text += "Create new record([People])\n[People]Name:=\"" + std::string(names[i - 1]) + "\"\n[People]Count:=" + n +
              "\n[People]Price:=" + n + "*1.5\n[People]Born:=!2024-03-0" + n +
              "!\n[People]Info:=New object(\"n\";" + n + ";\"a\";New collection(New object(\"b\";" + n +
              ");New object(\"b\";" + n + "0)))\n[People]Notes:=\"" + (i % 2 ? "odd apple" : "even pear") +
              "\"\nSave current record([People])\n";
    }
    ASSERT_EQ(Run(text + "Select all records([People])\n$0:=Count selected records([People])"), "5 | none");
  }
  // The names of the selected People, in selection order.
  std::string Names() {
    VDBTableContext* people = People();
    std::string names;
    for (int32_t n = 0; n < people->CountSelectedRecords(); ++n) {
      if (!people->GotoSelectedRecord(n, 0)) return "not loaded";
      kelp::VString name;
      people->GetCurrentRecord()->GetFieldString(1, false, name);
      names += (names.empty() ? "" : ",") + name.ToUTF8();
    }
    return names;
  }
  // The numbers of the selected People, in increasing order.
  std::vector<int32_t> Numbers() {
    VDBTableContext* people = People();
    std::vector<int32_t> numbers;
    for (int32_t n = 0; n < people->CountSelectedRecords(); ++n) numbers.push_back(people->GetRecordNumber(n));
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
};

constexpr const char* kCount = "\n$0:=Count selected records([People])";
constexpr const char* kCountAndOK = "\n$0:=Value to text(Count selected records([People]))+\"/\"+Value to text(OK)";

// ------------------------------------------------------------------------------------------------
// Argument readers

TEST(QueryArguments, ComparisonCodes) {
  struct Code {
    uint8_t op;
    const char* text;
    uint8_t expected;
  };
  const Code codes[] = {
      {6, "=", kQueryComp_Equal},          {7, "#", kQueryComp_NotEqual},     {5, ">", kQueryComp_Greater},
      {12, ">=", kQueryComp_GreaterOrEqual}, {4, "<", kQueryComp_Less},       {11, "<=", kQueryComp_LessOrEqual},
      {17, "%", kQueryComp_ContainsKeyword},
  };
  for (const Code& c : codes) {
    EXPECT_EQ(ComparisonOfOperator(c.op), c.expected) << c.text;
    EXPECT_EQ(ComparisonOfText(kelp::VString(c.text)), c.expected) << c.text;
  }
  // Anything else compares for equality.
  EXPECT_EQ(ComparisonOfOperator(0), kQueryComp_Equal);
  EXPECT_EQ(ComparisonOfOperator(8), kQueryComp_Equal);
  for (const char* other : {"", "==", "=>", "!", "contains", " >"})
    EXPECT_EQ(ComparisonOfText(kelp::VString(other)), kQueryComp_Equal) << other;
}

TEST(QueryArguments, AttributePaths) {
  const std::pair<const char*, const char*> paths[] = {
      {"a[].b", "a|[]|b"}, {"a.b.c", "a|b|c"}, {"a", "a"}, {"[]", "[]"}, {"a[][]", "a|[]|[]"},
      {"a..b", "a|b"},     {"", ""},           {".", ""},
  };
  for (const auto& [path, expected] : paths) {
    std::string joined;
    for (const kelp::VString& element : SplitAttributePath(kelp::VString(path)))
      joined += (joined.empty() ? "" : "|") + element.ToUTF8();
    EXPECT_EQ(joined, expected) << path;
  }
}

// ------------------------------------------------------------------------------------------------
// Criteria as arguments

TEST_F(QueryCommands, EveryComparisonAsOperatorAndAsText) {
  AddPeople();
  struct Comparison {
    const char* op;
    const char* found;
  };
  const Comparison comparisons[] = {
      {"=", "Cid"}, {"#", "Ann,Bob,Dan,Eve"}, {">", "Dan,Eve"}, {">=", "Cid,Dan,Eve"}, {"<", "Ann,Bob"},
      {"<=", "Ann,Bob,Cid"},
  };
  for (const Comparison& c : comparisons) {
    for (bool asText : {false, true}) {
      std::string op = asText ? std::string("\"") + c.op + "\"" : c.op;
      EXPECT_EQ(Run("Search records([People];[People]Count;" + op + ";3)\n$0:=OK"), "1 | none") << op;
      EXPECT_EQ(Names(), c.found) << op;
    }
  }
  // The keyword comparison, and a text that names no comparison: equal.
  for (const char* op : {"%", "\"%\""}) {
    EXPECT_EQ(Run(std::string("Search records([People];[People]Notes;") + op + ";\"apple\")" + kCount), "3 | none");
  }
  EXPECT_EQ(Run("Search records([People];[People]Count;\"~\";4)" + std::string(kCount)), "1 | none");
  EXPECT_EQ(Names(), "Dan");
}

TEST_F(QueryCommands, ContinuedQueriesMakeOneQuery) {
  AddPeople();
  struct Continued {
    const char* first;
    const char* second;
    const char* found;
  };
  const Continued queries[] = {
      {"[People]Count;>;1", "&;[People]Count;<;4", "Bob,Cid"},
      {"[People]Count;>;4", "|;[People]Count;<;2", "Ann,Eve"},
      {"[People]Count;>;1", "#;[People]Count;=;3", "Bob,Dan,Eve"},
      // Without conjunction: and.
      {"[People]Count;>;1", "[People]Name;=;\"Dan\"", "Dan"},
  };
  for (const Continued& q : queries) {
    EXPECT_EQ(Run(std::string("Search records([People];") + q.first + ";*)\n$0:=OK"), "1 | none") << q.first;
    EXPECT_EQ(People()->GetQueryLines().Count(), 1) << q.first;
    EXPECT_EQ(Run(std::string("Search records([People];") + q.second + ")\n$0:=OK"), "1 | none") << q.second;
    EXPECT_EQ(Names(), q.found) << q.second;
    EXPECT_EQ(People()->GetQueryLines().Count(), 0) << q.second;
  }
}

TEST_F(QueryCommands, TextValuesAreReadAsTheFieldsKind) {
  AddPeople();
  RunCases({
      {"Search records([People];[People]Born;=;\"2024-03-04T00:00:00\")" + std::string(kCount), "1 | none"},
      {"Search records([People];[People]Born;>;\"2024-03-02T00:00:00\")" + std::string(kCount), "3 | none"},
      {"Search records([People];[People]Count;>=;\"4\")" + std::string(kCount), "2 | none"},
      {"Search records([People];[People]Price;>;\"6\")" + std::string(kCount), "1 | none"},
  });
  EXPECT_EQ(Run("Search records([People];[People]Born;=;\"2024-03-04T00:00:00\")\n$0:=[People]Name"), "'Dan' | none");
}

// A value of a kind the field cannot take raises 54 and gives OK 0; a criterion without its value is
// a syntax error.
TEST_F(QueryCommands, BadCriteria) {
  AddPeople();
  RunCases({
      {"OK:=1\nSearch records([People];[People]Count;=;New object)\n$0:=OK", "0 | 54"},
      {"OK:=1\nSearch by object attribute([People];[People]Name;\"a\";=;1)\n$0:=OK", "0 | 54"},
      {"OK:=1\nSearch by object attribute([People];[People]Info;\"\";=;1)\n$0:=OK", "0 | 54"},
      {"OK:=1\nSearch records([People];[People]Count;=)\n$0:=OK", "0 | 48"},
      {"OK:=1\nSearch records([People];&;[People]Count)\n$0:=OK", "0 | 48"},
  });
}

// ------------------------------------------------------------------------------------------------
// The query mode

// The searches within the selection search only the selection, and leave the mode at 0 for the next
// plain query, whether they succeed or fail.
TEST_F(QueryCommands, WithinTheSelectionAndAfter) {
  AddPeople();
  struct Within {
    const char* text;
    const char* found;
    int32_t changes;  // of the process's settings: to mode 1 and back, or none for a copy of them
  };
  const Within within[] = {
      {"Search within selection([People];[People]Count;<;5)", "Cid,Dan", 2},
      {"Search selection by formula([People];[People]Count<5)", "Cid,Dan", 2},
      {"aValues{1}:=1\naValues{2}:=4\nSearch selection with value array([People]Count;aValues)", "Dan", 0},
      {"Search selection by object attribute([People];[People]Info;\"n\";<;5)", "Cid,Dan", 2},
  };
  fData->Harness().DefineArray("aValues", kCV_LongintArray, 2);
  for (const Within& c : within) {
    ASSERT_EQ(Run("Search records([People];[People]Count;>;2)" + std::string(kCount)), "3 | none");
    int32_t counter = Settings().GetChangeCounter();
    EXPECT_EQ(Run(c.text + std::string("\n$0:=OK")), "1 | none") << c.text;
    EXPECT_EQ(Names(), c.found) << c.text;
    EXPECT_EQ(Settings().GetSelectionMode(), kQueryMode_New) << c.text;
    EXPECT_EQ(Settings().GetChangeCounter(), counter + c.changes) << c.text;
    EXPECT_EQ(Run("Search records([People];[People]Count;<;5)" + std::string(kCount)), "4 | none") << c.text;
  }
}

TEST_F(QueryCommands, FailuresSetTheModeBackAndDropTheQueryInProgress) {
  AddPeople();
  // A formula that reads a variable that does not exist.
  ASSERT_EQ(Run("Search records([People];[People]Count;>;2)" + std::string(kCount)), "3 | none");
  std::string failed = Run("OK:=1\nSearch selection by formula([People];[People]Count<vNeverSet)\n$0:=OK");
  EXPECT_EQ(failed.substr(0, 4), "0 | ") << failed;
  EXPECT_NE(failed, "0 | none");
  EXPECT_EQ(Settings().GetSelectionMode(), kQueryMode_New);
  EXPECT_EQ(Run("Search records([People];[People]Count;<;5)" + std::string(kCount)), "4 | none");

  // 54 ends a continued query: its first line does not join the next query.
  ASSERT_EQ(Run("Search records([People];[People]Count;>;4;*)\n$0:=OK"), "1 | none");
  EXPECT_EQ(Run("Search selection by object attribute([People];&;[People]Info;\"\";=;1)\n$0:=OK"), "0 | 54");
  EXPECT_EQ(People()->GetQueryLines().Count(), 0);
  EXPECT_EQ(Settings().GetSelectionMode(), kQueryMode_New);
  EXPECT_EQ(Run("Search records([People];[People]Count;<;3)" + std::string(kCount)), "2 | none");
  EXPECT_EQ(Names(), "Ann,Bob");

  // The editor, cancelled without windows: OK 0, nothing searched, the mode back to 0.
  EXPECT_EQ(Run("OK:=1\nSearch within selection([People])" + std::string(kCountAndOK)), "'2/0' | none");
  EXPECT_EQ(Run("OK:=1\nSearch selection by formula([People])" + std::string(kCountAndOK)), "'2/0' | none");
  EXPECT_EQ(Run("OK:=1\nSearch with example form([People])" + std::string(kCountAndOK)), "'2/0' | none");
  EXPECT_EQ(Settings().GetSelectionMode(), kQueryMode_New);
}

// ------------------------------------------------------------------------------------------------
// Formulas

// The formula's variables are read once, at the call: a method that changes one while the records
// are checked does not change what the formula compares with.
TEST_F(QueryCommands, FormulaKeepsTheValuesOfTheCall) {
  AddPeople();
  EXPECT_EQ(Run("vLimit:=2\nSearch by formula([People];[People]Count>vLimit)" + std::string(kCountAndOK)),
            "'3/1' | none");
  EXPECT_EQ(Names(), "Cid,Dan,Eve");
  // A local variable and a parameter of the calling method are read the same way.
  ASSERT_TRUE(fData->Harness().AddMethod("Caller", "$low:=1\nSearch by formula([People];([People]Count>$low) & "
                                                   "([People]Count<$1))\n$0:=Count selected records([People])"));
  EXPECT_EQ(Run("$0:=Caller(4)"), "2 | none");
  // A formula the engine cannot take runs record by record, project methods included.
  ASSERT_TRUE(fData->Harness().AddMethod("Bump", "$0:=$1+1"));
  EXPECT_EQ(Run("Search by formula([People];Bump([People]Count)>3)" + std::string(kCountAndOK)), "'3/1' | none");
}

TEST(QueryFormulaCopies, VariablesBecomeParameters) {
  record_test::RecordTestDatabase data;
  ASSERT_TRUE(data.IsReady()) << data.Problem();
  // A command stand-in that copies its formula and reports the copy's parameters.
  static std::string seen;
  data.Harness().SetCommand(VLanguageHarness::CommandNumber("Test formula"), [&data](runtimeq7Link* link) {
    bool compiled = false;
    calcrec** formula = ParseFormula(link, 2, &compiled);
    ChampVar** cells = nullptr;
    int32_t count = 0;
    calcrec** copy = nullptr;
    seen = ExtractVariablesFromLockedFormula(link, formula, &cells, &count, &copy) ? "" : "failed";
    for (int32_t i = 1; i <= count; ++i) seen += (i > 1 ? "," : "") + DescribeValue((*cells)[i]);
    // The variable changes after the call: the copy keeps the value of the call.
    ChampVar changed = test_cells::Real(50);
    data.Harness().SetVar("v", changed);
    DisposeCV(changed);
    if (copy) {
      ChampVar result;
      BuildEmptyCV(kCV_Undefined, 0, result);
      GetLinkContext(link)->ExecuteFormula(copy, nullptr, nullptr, 0, &result, count,
                                           reinterpret_cast<char**>(cells));
      seen += " = " + DescribeValue(result);
      DisposeCV(result);
    }
    DisposeParameterCells(cells, count);
    DisposeFormula(copy);
    DisposeFormula(formula);
  });
  data.Run("v:=2\n$w:=3\nTest formula(v+$w+v*10)");
  // Left to right, as the language computes: (2 + 3 + 2) * 10, not with the v of after the call.
  EXPECT_EQ(seen, "2r,3r = 70r");
  EXPECT_EQ(data.Harness().Var("v"), "50r");
}

// ------------------------------------------------------------------------------------------------
// Arrays, texts, attributes, keys

TEST_F(QueryCommands, ArraysTextsAndAttributes) {
  AddPeople();
  fData->Harness().DefineArray("aNone", kCV_LongintArray, 0);
  fData->Harness().DefineArray("aNames", kCV_UnicodeArray, 2);
  fData->Harness().DefineArray("aDates", kCV_DateArray, 1);
  fData->Harness().DefineArray("aTexts", kCV_UnicodeArray, 1);
  fData->Harness().DefineArray("aReals", kCV_RealArray, 1);
  RunCases({
      // An empty array finds nothing, and that is no failure.
      {"Search with value array([People]Count;aNone)" + std::string(kCountAndOK),
       "'0/1' | none"},
      {"aNames{1}:=\"bob\"\naNames{2}:=\"Eve\"\n"
       "Search with value array([People]Name;aNames)" + std::string(kCountAndOK),
       "'2/1' | none"},
      {"aDates{1}:=!2024-03-02!\nSearch with value array([People]Born;aDates)" +
           std::string(kCount),
       "1 | none"},
      // The array's kind must suit the field's.
      {"OK:=1\nSearch with value array([People]Count;aTexts)\n$0:=OK", "0 | 54"},
      {"OK:=1\nSearch with value array([People]Count;aReals)\n$0:=OK", "0 | 54"},
      // Query texts: the engine's syntax; anything else (SQL among it) is refused by the engine's
      // parser with its error, and finds nothing.
      {"Search with query text([People];\"Count > 2 and Name # 'Dan'\")" + std::string(kCountAndOK),
       "'2/1' | none"},
      {"Select all records([People])\nOK:=1\nSearch with query text([People];\"SELECT * FROM People\")" +
           std::string(kCountAndOK),
       "'0/0' | -1"},
      {"OK:=1\nSearch with query text([People];\"Count >\")\n$0:=OK", "0 | -1"},
      // Attribute paths, continued.
      {"Search by object attribute([People];[People]Info;\"n\";>;3;*)\n"
       "Search by object attribute([People];|;[People]Info;\"n\";=;1)" + std::string(kCount),
       "3 | none"},
      // "[]": any element of a collection.
      {"Search by object attribute([People];[People]Info;\"a[].b\";=;30)" + std::string(kCount), "1 | none"},
      {"Search by object attribute([People];[People]Info;\"a[].b\";>;35)" + std::string(kCount), "2 | none"},
      {"Search by object attribute([People];[People]Info;\"a[].b\";=;2)" + std::string(kCount), "1 | none"},
      {"Search by object attribute([People];[People]Info;\"a[].c\";=;2)" + std::string(kCount), "0 | none"},
  });
}

TEST_F(QueryCommands, IndexKeyLookup) {
  AddPeople();
  RunCases({
      // The record found, and the name as stored.
      {"vName:=\"dan\"\n$0:=Value to text(Look up index key([People]Name;vName))+\"/\"+vName", "'3/Dan' | none"},
      {"vName:=\"Zed\"\n$0:=Value to text(Look up index key([People]Name;vName))+\"/\"+vName", "'-1/Zed' | none"},
      {"vCount:=4\n$0:=Look up index key([People]Count;vCount)", "3 | none"},
      {"vWhat:=New object\n$0:=Look up index key([People]Count;vWhat)", "undefined | 18"},
  });
}

// ------------------------------------------------------------------------------------------------
// Destinations and locks

TEST_F(QueryCommands, ResultsGoWhereTheSettingsSay) {
  AddPeople();
  ASSERT_EQ(Run("Search records([People];[People]Count;<;3)" + std::string(kCount)), "2 | none");
  auto variable = kelp::VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateVariablePointer(1, kelp::VString("vFound"), -1, -1));
  for (int destination : {1, 2, 3}) {
    SCOPED_TRACE(destination);
    switch (destination) {
      case 1: Settings().SetContainerSet(kelp::VString("found")); break;
      case 2: Settings().SetContainerSelection(kelp::VString("found")); break;
      default: Settings().SetContainerVariable(variable.Get()); break;
    }
    EXPECT_EQ(Run("vFound:=0\nSearch records([People];[People]Count;>;3)\n$0:=OK"), "1 | none");
    // The current selection stays.
    EXPECT_EQ(Names(), "Ann,Bob");
    if (destination == 1) {
      auto set = ens_GetNamedSet(Context(), kelp::VString("found"));
      ASSERT_TRUE(set);
      std::vector<int32_t> records;
      for (int32_t r = set->Next(0); r >= 0; r = set->Next(r + 1)) records.push_back(r);
      EXPECT_EQ(records, (std::vector<int32_t>{3, 4}));
    } else if (destination == 2) {
      auto selection = sel_GetNamedSelection(Context(), kelp::VString("found"));
      ASSERT_TRUE(selection);
      std::vector<kelp::sLONG> records;
      selection->FillArray(Context()->GetBaseContext(), records, -1);
      EXPECT_EQ(records, (std::vector<kelp::sLONG>{3, 4}));
    } else {
      EXPECT_EQ(fData->Harness().Var("vFound"), "2");
    }
  }
  Settings().SetContainerCurrentSelection();
  EXPECT_EQ(Run("Search records([People];[People]Count;>;3)" + std::string(kCount)), "2 | none");
  EXPECT_EQ(Names(), "Dan,Eve");
}

TEST_F(QueryCommands, QueryAndLockReportsHeldRecords) {
  AddPeople();
  table_context_test::EngineProcess other(fData->Db());
  ASSERT_TRUE(other.IsReady());
  auto table = fData->Db().EngineTable("People");
  auto held = kelp::VRefPtr<CStrataRecord>::Adopt(
      table->LoadRecord(1, kStrataLoad_Write, other.Base()->GetStrataBaseContext(), true, 0));
  ASSERT_TRUE(held && !held->IsReadOnly());
  Settings().SetLockFlag(true);
  EXPECT_EQ(Run("Search records([People];[People]Count;>;1)" + std::string(kCount)), "4 | none");
  auto locked = ens_GetNamedSet(Context(), kelp::VString("LockedSet"));
  ASSERT_TRUE(locked);
  std::vector<int32_t> records;
  for (int32_t r = locked->Next(0); r >= 0; r = locked->Next(r + 1)) records.push_back(r);
  EXPECT_EQ(records, std::vector<int32_t>{1});
  Settings().SetLockFlag(false);
}

// ------------------------------------------------------------------------------------------------
// Against the sqlite3 tool

// Random records (numbers, ASCII names, dates, some left null) searched with criteria whose SQL
// equivalent the sqlite3 tool runs on the data file's view of People. Texts compare without regard
// to case; dates are kept as milliseconds of their instant, so a day compares with noon of that day.
TEST_F(QueryCommands, ResultsEqualThoseOfSQLite) {
  std::mt19937 random(7);
  std::string text;
  for (int i = 0; i < 60; ++i) {
    text += "Create new record([People])\n";
    if (i % 6 != 0) text += "[People]Count:=" + std::to_string(int(random() % 20) - 5) + "\n";
    if (i % 7 != 0) text += "[People]Price:=" + std::to_string(int(random() % 100)) + "/4\n";
    std::string name;
    for (int c = 0, n = 1 + int(random() % 3); c < n; ++c) name += char('a' + random() % 3);
    text += "[People]Name:=\"" + name + "\"\n";
    if (i % 5 != 0) text += "[People]Born:=!2020-01-" + std::string(i % 3 ? "1" : "2") + std::to_string(i % 10) + "!\n";
    text += "Save current record([People])\n";
  }
  ASSERT_EQ(Run(text + "$0:=Count table records([People])"), "60 | none");
  fData->Flush();

  struct Query {
    std::string criteria;  // arguments of one or more continued calls, "/" between calls
    std::string where;
  };
  const Query queries[] = {
      {"[People]Count;>;3", "Count > 3"},
      {"[People]Count;<=;0", "Count <= 0"},
      {"[People]Count;#;2", "Count <> 2"},
      {"[People]Price;>=;10", "Price >= 10"},
      {"[People]Name;=;\"ab\"", "Name = 'ab' COLLATE NOCASE"},
      {"[People]Name;>;\"b\"", "Name > 'b' COLLATE NOCASE"},
      {"[People]Count;>;0/&;[People]Price;<;12", "Count > 0 AND Price < 12"},
      {"[People]Count;<;-2/|;[People]Name;=;\"c\"", "Count < -2 OR Name = 'c' COLLATE NOCASE"},
      {"[People]Count;>=;0/#;[People]Name;=;\"a\"", "Count >= 0 AND Name <> 'a' COLLATE NOCASE"},
      {"[People]Born;>;!2020-01-15!", "Born > unixepoch('2020-01-15 12:00:00') * 1000"},
  };
  for (const Query& q : queries) {
    std::string method;
    size_t at = 0;
    for (;;) {
      size_t slash = q.criteria.find('/', at);
      std::string call = q.criteria.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      method += "Search records([People];" + call + (slash == std::string::npos ? ")\n" : ";*)\n");
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    ASSERT_EQ(Run(method + "$0:=OK"), "1 | none") << method;
    std::string rows =
        strata_test::RunSQLite(fData->Db().DataPath(), "SELECT rec FROM v_People WHERE " + q.where + " ORDER BY rec;");
    std::vector<int32_t> expected;
    for (size_t p = 0; p < rows.size();) {
      size_t end = rows.find('\n', p);
      if (end == std::string::npos) end = rows.size();
      if (end > p) expected.push_back(std::stoi(rows.substr(p, end - p)));
      p = end + 1;
    }
    EXPECT_EQ(Numbers(), expected) << method << " / " << q.where;
  }
}

}  // namespace
