// The selection commands through relations, index order and JSON, run from method text on the data
// commands' test database: the related selections checked against the same joins run by the sqlite3
// tool on the data file, index scans limited and descending, JSON texts read by Python's json module
// and written back over the selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/support/core/value/test_cells.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "data/named_sets.h"
#include "data/user_set.h"
#include "language/runtime/table_context.h"
#include "testing/support/data/table_context_test_support.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/harness/record_test_database.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vstring.h"

namespace {

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t read;
  while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, read);
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The numbers of a text of one number per line, in increasing order.
std::vector<int32_t> NumbersOf(const std::string& rows) {
  std::vector<int32_t> numbers;
  for (size_t p = 0; p < rows.size();) {
    size_t end = rows.find('\n', p);
    if (end == std::string::npos) end = rows.size();
    if (end > p) numbers.push_back(std::stoi(rows.substr(p, end - p)));
    p = end + 1;
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

class SelectionJoinCommands : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
    // Dates as UTC texts, whatever the machine's time zone.
    Context()->SetJSONConversion(0);
    fFolder = strata_test::MakeFolder("q7-selection-join");
  }
  void TearDown() override { fData.reset(); }

  std::string Run(const std::string& text) { return fData->Run(text); }
  VDBLanguageContext* Context() { return fData->Harness().GetContext(); }
  VDBTableContext* Table(const char* name) {
    return Context()->GetBaseContext()->GetTableContext(fData->Db().Table(name), true);
  }

  // The numbers of the selected records of a table, in selection order.
  std::vector<int32_t> Selected(const char* table) {
    VDBTableContext* context = Table(table);
    std::vector<int32_t> numbers;
    for (int32_t n = 0; n < context->CountSelectedRecords(); ++n) numbers.push_back(context->GetRecordNumber(n));
    return numbers;
  }
  std::vector<int32_t> SortedSelected(const char* table) {
    std::vector<int32_t> numbers = Selected(table);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }
  // The values of field 1 (Name) of the selected records of a table, in selection order.
  std::string Names(const char* table) {
    VDBTableContext* context = Table(table);
    std::string names;
    for (int32_t n = 0; n < context->CountSelectedRecords(); ++n) {
      if (!context->GotoSelectedRecord(n, 0)) return "not loaded";
      kelp::VString name;
      context->GetCurrentRecord()->GetFieldString(1, false, name);
      names += (names.empty() ? "" : ",") + name.ToUTF8();
    }
    context->UnloadCurrentRecord(false);
    return names;
  }
  // The rows of the data file's view of People (Name, Count), ordered by record number.
  std::string PeopleRows() {
    fData->Flush();
    std::string rows = strata_test::RunSQLite(fData->Db().DataPath(),
                                              "SELECT rec, Name, quote(Count) FROM v_People ORDER BY rec;");
    while (!rows.empty() && rows.back() == '\n') rows.pop_back();
    return rows;
  }
  std::vector<int32_t> LockedSet() {
    auto set = ens_GetNamedSet(Context(), kelp::VString("LockedSet"));
    if (!set) return {-1};
    std::vector<int32_t> numbers;
    for (int32_t r = set->Next(0); r >= 0; r = set->Next(r + 1)) numbers.push_back(r);
    return numbers;
  }

  // Python's reading of a JSON text, printed back by a script.
  std::string Python(const std::string& text, const std::string& script) {
    std::string path = fFolder + "/out.json";
    std::ofstream(path, std::ios::binary) << text;
    return RunCommand("python3 -c 'import json,sys\nd=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n" + script +
                      "' " + path);
  }

  // People named by names, Count 1, 2... in that order, all selected.
  void AddPeople(const std::vector<std::string>& names) {
    std::string text;
    int count = 0;
    for (const std::string& name : names)
      text += "Create new record([People])\n[People]Name:=\"" + name + "\"\n[People]Count:=" +
              std::to_string(++count) + "\nSave current record([People])\n";
    ASSERT_EQ(Run(text + "Select all records([People])\n$0:=Count selected records([People])"),
              std::to_string(names.size()) + " | none");
  }

  // The text held by a process variable, and a new text for it.
  std::string VarText(const std::string& name) {
    std::string described = fData->Harness().Var(name);
    return described.size() >= 2 ? described.substr(1, described.size() - 2) : described;
  }
  void SetText(const std::string& name, const char* text) {
    ChampVar cell = test_cells::Text(text);
    fData->Harness().SetVar(name, cell);
    effcv(cell);
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
  std::string fFolder;
};

constexpr const char* kOK = "\n$0:=OK";

// ------------------------------------------------------------------------------------------------
// Through relations

// Random cities and people living in them (some in no city, some in a city that does not exist,
// names differing by case): the related selections of 340 and 349 are those of the joins that the
// sqlite3 tool runs on the data file's views, without regard to case as the relation compares.
TEST_F(SelectionJoinCommands, RelatedSelectionsEqualTheJoinsOfSQLite) {
  std::mt19937 random(11);
  const char* cities[] = {"Oslo", "Rome", "rome", "Lima", "Kiev", "Nuuk", "Bern"};
  const char* countries[] = {"N", "I", "P", "U"};
  std::string text;
  for (int i = 0; i < 14; ++i)
    text += "Create new record([Cities])\n[Cities]Name:=\"" + std::string(cities[i % 7]) + (i < 7 ? "" : "x") +
            "\"\n[Cities]Country:=\"" + countries[random() % 4] + "\"\nSave current record([Cities])\n";
  for (int i = 0; i < 60; ++i) {
    text += "Create new record([People])\n[People]Count:=" + std::to_string(int(random() % 10)) + "\n";
    if (i % 9 != 0) {
      std::string city = cities[random() % 7];
      if (random() % 3 == 0) city += "x";
      if (random() % 4 == 0) std::transform(city.begin(), city.end(), city.begin(), ::toupper);
      if (i % 13 == 0) city = "Nowhere";
      text += "[People]City:=\"" + city + "\"\n";
    }
    text += "Save current record([People])\n";
  }
  ASSERT_EQ(Run(text + "$0:=Count table records([People])"), "60 | none");
  fData->Flush();
  const std::string path = fData->Db().DataPath();

  for (const char* country : {"N", "I", "P", "U"}) {
    ASSERT_EQ(Run("Search records([Cities];[Cities]Country;=;\"" + std::string(country) +
                  "\")\nOK:=7\nSelect related many records([People]City)" + kOK),
              "1 | none");
    std::string rows = strata_test::RunSQLite(
        path, "SELECT DISTINCT p.rec FROM v_People p JOIN v_Cities c ON p.City = c.Name COLLATE NOCASE WHERE c.Country = '" +
                  std::string(country) + "';");
    EXPECT_EQ(SortedSelected("People"), NumbersOf(rows)) << country;
  }
  for (int low : {0, 4, 8}) {
    ASSERT_EQ(Run("Search records([People];[People]Count;>=;" + std::to_string(low) +
                  ")\nOK:=7\nSelect related one records([People];[Cities])" + kOK),
              "1 | none");
    std::string rows = strata_test::RunSQLite(
        path, "SELECT DISTINCT c.rec FROM v_Cities c JOIN v_People p ON p.City = c.Name COLLATE NOCASE WHERE p.Count >= " +
                  std::to_string(low) + ";");
    EXPECT_EQ(SortedSelected("Cities"), NumbersOf(rows)) << low;
  }
}

// A field that starts no relation raises -9951 (55585 as 16 bits), OK 0, and changes no selection.
TEST_F(SelectionJoinCommands, FieldStartingNoRelationIsRefused) {
  AddPeople({"Ann", "Bob"});
  EXPECT_EQ(Run("OK:=7\nSelect related many records([People]Name)" + std::string(kOK)), "0 | -9951");
  EXPECT_EQ(Selected("People"), (std::vector<int32_t>{0, 1}));
  // Tables unrelated to each other relate nothing: the destination is emptied and OK is 0.
  EXPECT_EQ(Run("OK:=7\nSelect all records([Cities])\nSelect related one records([Cities];[People])\n"
                "$0:=Value to text(OK)+\"/\"+Value to text(Count selected records([People]))"),
            "'0/0' | -1");
}

// The lock flag of the process's searches reaches the related selection: a record held by another
// process ends in "LockedSet".
TEST_F(SelectionJoinCommands, RelatedSelectionTakesTheProcessLock) {
  ASSERT_EQ(Run("Create new record([Cities])\n[Cities]Name:=\"Oslo\"\nSave current record([Cities])\n"
                "Create new record([People])\n[People]City:=\"Oslo\"\nSave current record([People])\n"
                "Create new record([People])\n[People]City:=\"Oslo\"\nSave current record([People])\nUnload current record([People])\n$0:=\"made\""),
            "'made' | none");
  table_context_test::EngineProcess other(fData->Db());
  ASSERT_TRUE(other.IsReady());
  auto held = kelp::VRefPtr<CStrataRecord>::Adopt(fData->Db().EngineTable("People")->LoadRecord(
      1, kStrataLoad_Write, other.Base()->GetStrataBaseContext(), true, 0));
  ASSERT_TRUE(held && !held->IsReadOnly());
  VQuerySettings& settings = Context()->GetBaseContext()->GetQuerySettings();
  settings.SetLockFlag(true);
  EXPECT_EQ(Run("Select all records([Cities])\nSelect related many records([People]City)" + std::string(kOK)), "1 | none");
  settings.SetLockFlag(false);
  EXPECT_EQ(Selected("People"), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(LockedSet(), std::vector<int32_t>{1});
}

// ------------------------------------------------------------------------------------------------
// Index order

TEST_F(SelectionJoinCommands, ScanIndexGivesTheIndexOrder) {
  AddPeople({"dan", "ann", "eve", "bob", "cid"});
  struct Case {
    const char* arguments;
    const char* names;
  };
  const Case cases[] = {
      {"[People]Name;0", "ann,bob,cid,dan,eve"},
      {"[People]Name;3", "ann,bob,cid"},
      {"[People]Name;2;<", "eve,dan"},
      {"[People]Name;0;<", "eve,dan,cid,bob,ann"},
      {"[People]Name;9", "ann,bob,cid,dan,eve"},
      {"[People]Name;-2", "ann,bob,cid,dan,eve"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run("OK:=7\nSearch records([People];[People]Count;=;1)\nSelect by index order(" + std::string(c.arguments) +
                  ")" + kOK),
              "1 | none")
        << c.arguments;
    EXPECT_EQ(Names("People"), c.names) << c.arguments;
  }
  // A field without index changes nothing.
  EXPECT_EQ(Run("Search records([People];[People]Count;<;3)\nOK:=7\nSelect by index order([People]Count;1)" +
                std::string(kOK)),
            "1 | none");
  EXPECT_EQ(Names("People"), "dan,ann");
}

TEST_F(SelectionJoinCommands, CheckIndexDoesNothing) {
  AddPeople({"ann"});
  EXPECT_EQ(Run("OK:=7\nCheck index consistency" + std::string(kOK)), "7 | none");
}

// ------------------------------------------------------------------------------------------------
// JSON

// The default template names every field of a kind JSON holds, in field order, and leaves out the
// picture, the BLOB and the subtable; Python reads the values stored (dates, nulls, objects).
TEST_F(SelectionJoinCommands, SelectionToJSONWithTheDefaultTemplate) {
  ASSERT_EQ(Run("Create new record([People])\n[People]Name:=\"Zoë \\\"q\\\"\"\n[People]Active:=(1=1)\n"
                "[People]Rank:=-3\n[People]Count:=70000\n[People]Big:=5000000000\n[People]Price:=2.5\n"
                "[People]Ratio:=0.25\n[People]Born:=!2024-02-29!\n[People]Spent:=?01:02:03?\n"
                "[People]Notes:=\"line1\\nline2\"\n[People]Info:=New object(\"a\";New collection(1;\"b\"))\n"
                "[People]City:=\"Oslo\"\nSave current record([People])\n"
                "Create new record([People])\n[People]Name:=\"Bare\"\nSave current record([People])\n"
                "Select all records([People])\nOK:=7\nvJSON:=Selection to JSON([People])" +
                std::string(kOK)),
            "1 | none");
  EXPECT_FALSE(Table("People")->IsCurrentRecordLoaded());
  EXPECT_EQ(Python(VarText("vJSON"),
                   "print(len(d))\n"
                   "for r in d: print(list(r))\n"
                   "a=d[0]\n"
                   "print(repr(a[\"Name\"]), a[\"Active\"], a[\"Rank\"], a[\"Count\"], a[\"Big\"], a[\"Price\"], "
                   "a[\"Ratio\"], a[\"Born\"], a[\"Spent\"], repr(a[\"Notes\"]), a[\"Info\"], a[\"City\"])\n"
                   "print(set(v for k, v in d[1].items() if k != \"Name\"))"),
            "2\n"
            "['Name', 'Active', 'Rank', 'Count', 'Big', 'Price', 'Ratio', 'Born', 'Spent', 'Notes', 'Info', 'City']\n"
            "['Name', 'Active', 'Rank', 'Count', 'Big', 'Price', 'Ratio', 'Born', 'Spent', 'Notes', 'Info', 'City']\n"
            "'Zoë \"q\"' True -3 70000 5000000000 2.5 0.25 2024-02-29T00:00:00.000Z 3723000 'line1\\nline2' "
            "{'a': [1, 'b']} Oslo\n"
            "{None}");
  // An empty selection gives an empty array; the text written into it makes records that give the
  // same text back.
  EXPECT_EQ(Run("Search records([People];[People]Count;=;-1)\n$0:=Selection to JSON([People])"), "'[]' | none");
  EXPECT_EQ(Run("JSON to selection([People];vJSON)\n$0:=Selection to JSON([People])"),
            "'" + VarText("vJSON") + "' | none");
  EXPECT_EQ(Selected("People"), (std::vector<int32_t>{2, 3}));
}

// An object template names and orders the properties as it likes and keeps its plain values; the
// fields given as arguments are named by their names, a subtable among them left out.
TEST_F(SelectionJoinCommands, SelectionToJSONWithATemplateOrFields) {
  AddPeople({"Ann", "Bob"});
  EXPECT_EQ(Run("$0:=Selection to JSON([People];New object(\"n\";->[People]Count;\"who\";->[People]Name;"
                "\"k\";\"x\"))"),
            "'[{\"n\":1,\"who\":\"Ann\",\"k\":\"x\"},{\"n\":2,\"who\":\"Bob\",\"k\":\"x\"}]' | none");
  EXPECT_EQ(Run("$0:=Selection to JSON([People];[People]Count;[People]Children;[People]Name)"),
            "'[{\"Count\":1,\"Name\":\"Ann\"},{\"Count\":2,\"Name\":\"Bob\"}]' | none");
  // A field of the related one table gives the value of the record each record relates to (with
  // automatic relations); a record that relates to none reads the empty value of no record.
  EXPECT_EQ(Run("Create new record([Cities])\n[Cities]Name:=\"Oslo\"\n[Cities]Country:=\"N\"\n"
                "Save current record([Cities])\nSelect all records([People])\n[People]City:=\"Oslo\"\n"
                "Save current record([People])\nUnload current record([Cities])\n"
                "Set automatic relation mode((1=1))\n$0:=Selection to JSON([People];[People]Name;[Cities]Country)\n"
                "Set automatic relation mode((1=0))"),
            "'[{\"Name\":\"Ann\",\"Country\":\"N\"},{\"Name\":\"Bob\",\"Country\":\"\"}]' | none");
  // An object field given alone is a field, not a template.
  EXPECT_EQ(Run("$0:=Selection to JSON([People];[People]Info)"), "'[{\"Info\":null},{\"Info\":null}]' | none");
  // An object variable that holds no object is no template: the failure is reported (the line
  // stops there) and OK is 0.
  EXPECT_EQ(Run("Go to first record([People])\n$o:=[People]Info\nOK:=7\nvText:=\"x\"\n"
                "vText:=Selection to JSON([People];$o)\n$0:=vText+\"/\"+Value to text(OK)"),
            "'x/0' | -1");
}

// The text of 1234, edited, written back: its first objects update the selected records in order,
// the others become new records added to the selection.
TEST_F(SelectionJoinCommands, JSONToSelectionUpdatesThenAdds) {
  AddPeople({"Ann", "Bob", "Cid"});
  // The selection: Cid then Ann.
  ASSERT_EQ(Run("Search records([People];[People]Count;#;2)\nSort selection([People];[People]Count;<)\n"
                "vJSON:=Selection to JSON([People];[People]Name;[People]Count)\n$0:=vJSON"),
            "'[{\"Name\":\"Cid\",\"Count\":3},{\"Name\":\"Ann\",\"Count\":1}]' | none");
  SetText("vJSON",
          "[{\"Name\":\"Cyd\",\"Count\":30},{\"Count\":10,\"Unknown\":1},{\"Name\":\"Dan\",\"Count\":4},"
          "{\"Name\":\"Eve\"}]");
  EXPECT_EQ(Run("OK:=7\nJSON to selection([People];vJSON)" + std::string(kOK)), "1 | none");
  EXPECT_EQ(Selected("People"), (std::vector<int32_t>{2, 0, 3, 4}));
  EXPECT_EQ(PeopleRows(), "0|Ann|10\n1|Bob|2\n2|Cyd|30\n3|Dan|4\n4|Eve|NULL");
}

// Malformed text changes nothing and answers OK 0; a value a field cannot take stops the import at
// its record, which is not saved, while the records before it stay saved.
TEST_F(SelectionJoinCommands, JSONToSelectionFailures) {
  AddPeople({"Ann", "Bob", "Cid"});
  const std::string before = PeopleRows();
  for (const char* text : {"[{\"Name\":\"X\"}", "not json", "[{\"Name\":\"X\",}]"}) {
    SetText("vJSON", text);
    // The reader's error is reported.
    EXPECT_EQ(Run("OK:=7\nJSON to selection([People];vJSON)" + std::string(kOK)), "0 | -1") << text;
    EXPECT_EQ(PeopleRows(), before) << text;
    EXPECT_EQ(Selected("People"), (std::vector<int32_t>{0, 1, 2})) << text;
  }
  SetText("vJSON", "[{\"Name\":\"Al\"},{\"Name\":\"Bo\",\"Count\":\"many\"},{\"Name\":\"Ci\"},{\"Name\":\"Di\"}]");
  EXPECT_EQ(Run("OK:=7\nJSON to selection([People];vJSON)" + std::string(kOK)), "0 | -1");
  EXPECT_EQ(PeopleRows(), "0|Al|1\n1|Bob|2\n2|Cid|3");
  EXPECT_EQ(Selected("People"), (std::vector<int32_t>{0, 1, 2}));
}

// Records held by another process are left as they were and end in "LockedSet"; the others are
// written.
TEST_F(SelectionJoinCommands, JSONToSelectionLeavesHeldRecords) {
  AddPeople({"Ann", "Bob", "Cid"});
  table_context_test::EngineProcess other(fData->Db());
  ASSERT_TRUE(other.IsReady());
  auto held = kelp::VRefPtr<CStrataRecord>::Adopt(fData->Db().EngineTable("People")->LoadRecord(
      1, kStrataLoad_Write, other.Base()->GetStrataBaseContext(), true, 0));
  ASSERT_TRUE(held && !held->IsReadOnly());
  SetText("vJSON", "[{\"Name\":\"A\"},{\"Name\":\"B\"},{\"Name\":\"C\"}]");
  EXPECT_EQ(Run("OK:=7\nJSON to selection([People];vJSON)" + std::string(kOK)), "1 | none");
  held.Clear();
  EXPECT_EQ(PeopleRows(), "0|A|1\n1|Bob|2\n2|C|3");
  EXPECT_EQ(LockedSet(), std::vector<int32_t>{1});
}

}  // namespace
