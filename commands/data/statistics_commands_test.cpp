// The statistics, apply and sort commands run from method text on the data commands' test database:
// statistics over random data checked against the sqlite3 tool on the data file's views and against
// Python's statistics module, and sorts checked by the order of the names they leave.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "commands/data/statistics_commands.h"
#include "core/value/champvar.h"
#include "data/order_by_editor.h"
#include "language/runtime/base_context.h"
#include "language/runtime/table_context.h"
#include "engine/strata_context.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "language/runtime/sort_lines.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/harness/record_test_database.h"

namespace {

struct Case {
  std::string text;
  std::string expected;
};

// The names of the selected People in selection order, after the text ran.
constexpr const char* kNames =
    "\n$0:=\"\"\nGo to first record([People])\nWhile (Logical not(Past last record([People])))\n"
    "$0:=$0+[People]Name+\",\"\nGo to next record([People])\nEnd while";
constexpr const char* kOK = "\n$0:=OK";

// Runs a program and gives its output, or "failed" when it could not run.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "failed";
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (pclose(pipe) != 0) return "failed";
  return out;
}

// The numbers of a text, separated by spaces or by the sqlite3 tool's "|".
std::vector<double> Numbers(std::string text) {
  for (char& c : text)
    if (c == '|') c = ' ';
  std::vector<double> numbers;
  std::istringstream in(text);
  for (std::string word; in >> word;) numbers.push_back(std::strtod(word.c_str(), nullptr));
  return numbers;
}

std::string Exact(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

class StatisticsCommands : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
  }
  void TearDown() override {
    VEditorDialog::ClearScriptedRuns();
    fData.reset();
  }

  std::string Run(const std::string& text) { return fData->Run(text); }
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(Run(c.text), c.expected) << c.text;
  }
  // Runs text whose $0 is a real or an integer; NaN when it is neither or an error was raised.
  double Number(const std::string& text) {
    std::string described = Run(text);
    const ChampVar& result = fData->Harness().ResultValue();
    if (described.find("| none") != std::string::npos) {
      // The extremes keep the field's kind.
      if (result.kind == kCV_Real) return CVGet<double>(result, kCVOff_Payload);
      if (result.kind == kCV_Longint) return CVGet<int32_t>(result, kCVOff_Payload);
      if (result.kind == kCV_Long8) return double(CVGet<int64_t>(result, kCVOff_Payload));
    }
    ADD_FAILURE() << text.substr(text.rfind('\n') + 1) << " gave " << described;
    return std::nan("");
  }
  // Saves one person per name with the rank and count given, then selects them all in that order.
  void AddPeople(const std::vector<std::string>& names, const std::vector<int>& ranks) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
      text += "Create new record([People])\n[People]Name:=\"" + names[i] + "\"\n[People]Rank:=" +
              std::to_string(ranks[i]) + "\n[People]Count:=" + std::to_string(int(i) + 1) +
              "\nSave current record([People])\n";
    ASSERT_EQ(Run(text + "Select all records([People])\n$0:=Count selected records([People])"),
              std::to_string(names.size()) + " | none");
  }
  void AddFive() { AddPeople({"Cid", "Ann", "Eve", "Bob", "Dan"}, {2, 1, 2, 1, 2}); }

  // The People context of the harness process.
  VDBTableContext* People() {
    return fData->Harness().GetContext()->GetBaseContext()->GetTableContext(int16_t(1), true);
  }
  // Fills the real array aV with the values (process variable, elements from 1).
  void RealArray(const std::vector<double>& values) {
    fData->Harness().DefineArray("aV", kCV_RealArray, int32_t(values.size()));
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) text += "aV{" + std::to_string(i + 1) + "}:=" + Exact(values[i]) + "\n";
    ASSERT_EQ(Run(text + "$0:=Value to text(aV{" + std::to_string(values.size()) + "})").find("| none") !=
                  std::string::npos,
              true);
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
};

// ------------------------------------------------------------------------------------------------
// Statistics

// Sum, average, maximum and minimum of a real and a longint field over the whole selection, as the
// sqlite3 tool computes them on the data file's view of the table.
TEST_F(StatisticsCommands, FieldStatisticsAgreeWithSQLite) {
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> cents(-5000000, 5000000);
  std::uniform_int_distribution<int> counts(-100000, 100000);
  std::string text;
  for (int i = 0; i < 120; ++i) {
    int c = cents(random);
    char price[32];
    std::snprintf(price, sizeof price, "%s%d.%02d", c < 0 ? "-" : "", std::abs(c) / 100, std::abs(c) % 100);
    text += "Create new record([People])\n[People]Price:=" + std::string(price) +
            "\n[People]Count:=" + std::to_string(counts(random)) + "\nSave current record([People])\n";
  }
  ASSERT_EQ(Run(text + "$0:=Count table records([People])"), "120 | none");
  fData->Flush();
  std::vector<double> expected = Numbers(strata_test::RunSQLite(
      fData->Db().DataPath(),
      "SELECT sum(Price), avg(Price), max(Price), min(Price), sum(Count), avg(Count), max(Count), min(Count) "
      "FROM v_People;"));
  ASSERT_EQ(expected.size(), 8u);
  const char* functions[] = {"Sum of values", "Average of values", "Largest value", "Smallest value"};
  const char* fields[] = {"[People]Price", "[People]Count"};
  for (int f = 0; f < 2; ++f) {
    for (int s = 0; s < 4; ++s) {
      std::string call = std::string(functions[s]) + "(" + fields[f] + ")";
      double got = Number("Select all records([People])\nOK:=0\n$0:=" + call);
      double want = expected[size_t(f * 4 + s)];
      EXPECT_NEAR(got, want, std::abs(want) * 1e-12 + 1e-9) << call;
      EXPECT_EQ(Run("Select all records([People])\nOK:=0\n$x:=" + call + kOK), "1 | none") << call;
    }
  }
}

// An attribute path after an object field: the statistic of that attribute.
TEST_F(StatisticsCommands, AttributePathOfAnObjectField) {
  std::string text;
  for (const char* price : {"1.5", "2.5", "4"})
    text += std::string("Create new record([People])\n[People]Info:=New object(\"price\";") + price +
            ")\nSave current record([People])\n";
  ASSERT_EQ(Run(text + "Select all records([People])\n$0:=Count selected records([People])"), "3 | none");
  EXPECT_EQ(Number("OK:=0\n$0:=Sum of values([People]Info;\"price\")"), 8);
  EXPECT_EQ(Run("$0:=OK"), "1 | none");
  EXPECT_EQ(Number("$0:=Largest value([People]Info;\"price\")"), 4);
  EXPECT_EQ(Number("$0:=Smallest value([People]Info;\"price\")"), 1.5);
}

// Every statistic of a real array as Python's statistics module gives it (mean, sample variance and
// deviation), with the array's sum, extremes and sum of squares.
TEST_F(StatisticsCommands, ArrayStatisticsAgreeWithPython) {
  std::mt19937 random(1214);
  std::uniform_real_distribution<double> values(-1e4, 1e4);
  std::vector<double> v;
  std::string list;
  for (int i = 0; i < 200; ++i) {
    v.push_back(values(random));
    list += (i ? "," : "") + Exact(v.back());
  }
  RealArray(v);
  std::string python = "python3 -c \"import statistics as s, math; v=[" + list +
                       "]; print(repr(math.fsum(v)), repr(s.mean(v)), repr(max(v)), repr(min(v)), "
                       "repr(s.stdev(v)), repr(s.variance(v)), repr(math.fsum(x*x for x in v)))\"";
  std::vector<double> expected = Numbers(Output(python));
  ASSERT_EQ(expected.size(), 7u) << python;
  const char* functions[] = {"Sum of values",      "Average of values",  "Largest value",        "Smallest value",
                             "Standard deviation of values", "Variance of values", "Sum of squared values"};
  for (int s = 0; s < 7; ++s) {
    double got = Number(std::string("OK:=0\n$0:=") + functions[s] + "(aV)");
    EXPECT_NEAR(got, expected[size_t(s)], std::abs(expected[size_t(s)]) * 1e-9) << functions[s];
    EXPECT_EQ(Run("$0:=OK"), "1 | none") << functions[s];
  }
}

// Edge cases of the statistics: empty selections and arrays, and no printing to accumulate in.
TEST_F(StatisticsCommands, EmptyAndOutsidePrinting) {
  AddFive();
  // A selection of no records answers 0, as no selection does: the average too, never 0 / 0.
  auto empty = kelp::VRefPtr<CStrataSelection>::Adopt(People()->GetStrataTable()->NewSelection(3));
  People()->SetStrataSelection(empty.Get());
  ASSERT_EQ(Run("$0:=Count selected records([People])"), "0 | none");
  EXPECT_EQ(Run("OK:=0\n$0:=Average of values([People]Price)"), "0r | none");
  EXPECT_EQ(Run("$0:=OK"), "1 | none");
  EXPECT_EQ(Number("OK:=0\n$0:=Sum of values([People]Count)"), 0);
  EXPECT_EQ(Run("$0:=OK"), "1 | none");
  // A process that never selected has no selection at all: the empty statistic of its kind.
  People()->SetStrataSelection(nullptr);
  EXPECT_EQ(Run("OK:=0\n$0:=Average of values([People]Price)"), "0r | none");
  // The average of an array of no elements, and the variance of a single one: 0.
  RealArray({});
  EXPECT_EQ(Run("$0:=Average of values(aV)"), "0r | none");
  RealArray({2.5});
  EXPECT_EQ(Run("$0:=Variance of values(aV)"), "0r | none");
  fData->Harness().DefineArray("aT", kCV_TextArray, 3);
  RunCases({
      // A table's field outside printing: the statistic of an empty accumulator.
      {"Select all records([People])\n$0:=Standard deviation of values([People]Price)", "0r | none"},
      {"$0:=Variance of values([People]Count)", "0r | none"},
      {"$0:=Sum of squared values([People]Rank)", "0r | none"},
      // A variable's sum or average exists only while printing: nothing is computed, OK 1.
      {"OK:=0\n$v:=3\nvResult:=Sum of values($v)\n$0:=OK", "1 | none"},
      // A text array has a count and nothing else: nothing to answer, which is no failure.
      {"OK:=0\nvResult:=Largest value(aT)\n$0:=OK", "1 | none"},
  });
}

// Bad parameters raise their errors and leave OK 0.
TEST_F(StatisticsCommands, BadParameters) {
  fData->Harness().DefineArray("aD", kCV_DateArray, 2);
  RunCases({
      // The deviation, variance and sum of squares of a field that is not numeric: 28.
      {"OK:=1\n$x:=Standard deviation of values([People]Name)" + std::string(kOK), "0 | 28"},
      {"OK:=1\n$x:=Sum of squared values([People]Born)" + std::string(kOK), "0 | 28"},
      // Neither a field nor an array: 52.
      {"OK:=1\n$v:=2.5\n$x:=Variance of values($v)" + std::string(kOK), "0 | 52"},
      // An array whose kind has no such statistic: reported as an array of the wrong kind.
      {"OK:=1\n$x:=Sum of values(aD)" + std::string(kOK), "0 | 52"},
  });
}

// ------------------------------------------------------------------------------------------------
// Applying a formula

TEST_F(StatisticsCommands, ApplyFormulaToEveryRecord) {
  AddFive();
  RunCases({
      {"Select all records([People])\nOK:=0\nApply formula to selection([People];[People]Count:=[People]Count*10)"
       "\n$0:=Value to text(OK)+\"/\"+Value to text(Sum of values([People]Count))",
       "'1/150' | none"},
      // Without a table the default table's selection.
      {"Set default table([People])\nOK:=0\nApply formula to selection([People]Rank:=7)"
       "\n$0:=Value to text(OK)+\"/\"+Value to text(Sum of values([People]Rank))",
       "'1/35' | none"},
  });
}

// ------------------------------------------------------------------------------------------------
// Sorting by formula

TEST_F(StatisticsCommands, SortByFormula) {
  AddFive();
  RunCases({
      // A field then "<": descending; ">" or nothing: ascending.
      {std::string("OK:=0\nSort selection by formula([People];[People]Name;<)") + kNames, "'Eve,Dan,Cid,Bob,Ann,' | none"},
      {std::string("Sort selection by formula([People];[People]Name;>)") + kNames, "'Ann,Bob,Cid,Dan,Eve,' | none"},
      {std::string("Sort selection by formula([People];[People]Name)") + kNames, "'Ann,Bob,Cid,Dan,Eve,' | none"},
      {std::string("Sort selection by formula([People];[People]Name;<)\n$0:=OK"), "1 | none"},
      // Several keys, and formulas among them.
      {std::string("Sort selection by formula([People];[People]Rank;<;[People]Name)") + kNames,
       "'Cid,Dan,Eve,Ann,Bob,' | none"},
      {std::string("Sort selection by formula([People];0-[People]Count)") + kNames, "'Dan,Bob,Eve,Ann,Cid,' | none"},
      {std::string("Sort selection by formula([People];Text length([People]Name)+[People]Rank;<;[People]Name;<)") + kNames,
       "'Eve,Dan,Cid,Bob,Ann,' | none"},
      // Without a table, the default table.
      {std::string("Set default table([People])\nSort selection by formula([People]Count;<)") + kNames,
       "'Dan,Bob,Eve,Ann,Cid,' | none"},
      // The sort goes to the first record.
      {"Sort selection by formula([People];[People]Name;<)\n$0:=[People]Name", "'Eve' | none"},
      // A direction other than "<" or ">": 48, nothing sorted.
      {std::string("Sort selection by formula([People];[People]Name)\nOK:=1\nSort selection by formula([People];"
                   "[People]Name;#)\n$0:=OK"),
       "0 | 48"},
      // A field that cannot be sorted.
      {"OK:=1\nSort selection by formula([People];[People]Photo)\n$0:=OK", "0 | 18"},
  });
}

// ------------------------------------------------------------------------------------------------
// Sorting by fields

TEST_F(StatisticsCommands, SortByFields) {
  AddFive();
  RunCases({
      {std::string("OK:=0\nSort selection([People]Name;<)") + kNames, "'Eve,Dan,Cid,Bob,Ann,' | none"},
      {std::string("Sort selection([People];[People]Name;>)\n$0:=OK"), "1 | none"},
      {std::string("Sort selection([People];[People]Rank;>;[People]Name;<)") + kNames, "'Bob,Ann,Eve,Dan,Cid,' | none"},
      {std::string("Sort selection without dialog([People]Rank;<;[People]Count;>)") + kNames,
       "'Cid,Eve,Dan,Ann,Bob,' | none"},
      {"Sort selection([People]Name;<)\n$0:=[People]Name", "'Eve' | none"},
      // Neither a table nor a field: 5.
      {"OK:=1\nSort selection\n$0:=OK", "0 | 5"},
  });
}

// Records of equal keys keep the order they had, whichever the direction.
TEST_F(StatisticsCommands, TiesKeepTheirOrder) {
  AddFive();
  RunCases({
      {std::string("Sort selection([People]Name;<)\nSort selection without dialog([People]Rank;>)") + kNames,
       "'Bob,Ann,Eve,Dan,Cid,' | none"},
      {std::string("Sort selection([People]Name;>)\nSort selection without dialog([People]Rank;<)") + kNames,
       "'Cid,Dan,Eve,Ann,Bob,' | none"},
      {std::string("Sort selection([People]Name;>)\nSort selection by formula([People];[People]Rank*0)") + kNames,
       "'Ann,Bob,Cid,Dan,Eve,' | none"},
  });
}

// Without a sort argument 49 opens the order-by editor, which a process without interface cancels;
// 1407 never opens it and leaves the selection as it is.
TEST_F(StatisticsCommands, OrderByEditor) {
  AddFive();
  const std::string unsorted = "'Cid,Ann,Eve,Bob,Dan,' | none";
  EXPECT_EQ(Run(std::string("OK:=1\nSort selection([People])\n$x:=OK") + kNames), unsorted);
  EXPECT_EQ(Run("OK:=1\nSort selection([People])\n$0:=OK"), "0 | none");

  int opened = 0;
  int linesGiven = -1;
  VEditorDialog::ScriptNextRun([&](VEditorDialog& dialog) {
    ++opened;
    auto* editor = dynamic_cast<VEditSortsDelegate*>(dialog.GetDelegate());
    ATriArray* model = editor->GetModel();
    linesGiven = model->GetLines().Count();
    EXPECT_EQ(editor->GetOptions(), kEditSortsVirtualStructure);
    bool added = model->InsertField(fData->Db().Table("People"), 1, 0);
    model->GetLines().SetNthAscending(1, false);
    editor->DoUserAction(dialog, kelp::VString("none"));  // the buttons follow the keys
    return added;
  });
  EXPECT_EQ(Run("OK:=1\nSort selection without dialog([People])\n$0:=OK"), "1 | none");
  EXPECT_EQ(Run(std::string("Sort selection without dialog([People])") + kNames), unsorted);
  EXPECT_EQ(opened, 0);

  // The editor's order sorts; the lines of an earlier sort are not offered to it again.
  EXPECT_EQ(Run(std::string("Sort selection([People]Rank;>)\nOK:=0\nSort selection([People])\n$x:=OK") + kNames),
            "'Eve,Dan,Cid,Bob,Ann,' | none");
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(linesGiven, 0);
  EXPECT_EQ(Run("$0:=OK"), "1 | none");
}

}  // namespace
