// The index commands run from method text on the data commands' test database. What they make and
// remove is read back from the engine and, with the sqlite3 tool, from the data file itself; a
// second cooperative process shows that waiting for a build does not hold the thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/q7_database.h"
#include "commands/data/index_commands.h"
#include "data/base_context.h"
#include "data/table_context_test_support.h"
#include "engine/strata_base.h"
#include "engine/strata_index.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "engine/strata_test_support.h"
#include "language/harness/record_test_database.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/process_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// People fields used below.
constexpr kelp::sLONG kName = 1, kRank = 3, kCount = 4, kNotes = 10;

class IndexCommands : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
  }
  void TearDown() override { fData.reset(); }

  std::string Run(const std::string& text) { return fData->Run(text + "\n$0:=OK"); }
  CStrataBase* Base() { return fData->Db().Base(); }
  CStrataBaseContext* Context() { return fData->Harness().GetContext()->GetBaseContext()->GetStrataBaseContext(); }

  // Adds count People whose Count is i % modulo, Rank i % 7 and Notes two words, then flushes.
  void AddPeople(int count, int modulo) {
    VRefPtr<CStrataTable> people = fData->Db().EngineTable("People");
    for (int i = 0; i < count; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(people->NewRecord(Context()));
      record->SetString(kName, VString(("p" + std::to_string(i)).c_str()));
      record->SetLong(kRank, i % 7);
      record->SetLong(kCount, i % modulo);
      record->SetString(kNotes, VString(i % 2 ? "red apple" : "green pear"));
      ASSERT_TRUE(record->Save());
    }
    fData->Flush();
  }
  // The indexes of the base as "name:kind:field numbers" joined by ", " (unique ones marked "!"),
  // the Name index every test database has left out.
  std::string Indexes() {
    std::vector<CStrataIndex*> all;
    Base()->RetainIndexes(all);
    std::string text;
    for (CStrataIndex* index : all) {
      std::vector<CStrataField*> fields;
      index->RetainFields(fields);
      VString name;
      index->GetName(name);
      std::string one = name.ToUTF8() + ":" + std::to_string(index->GetKind()) + (index->IsUnique() ? "!" : "") + ":";
      for (size_t i = 0; i < fields.size(); ++i) {
        one += (i ? "+" : "") + std::to_string(fields[i]->GetNumber());
        fields[i]->Release();
      }
      if (!(fields.size() == 1 && one.ends_with(":1") && index->GetKind() == kStrataIndex_Default))
        text += (text.empty() ? "" : ", ") + one;
      index->Release();
    }
    return text;
  }
  // What the sqlite3 tool finds in the data file for the indexes of People other than its Name
  // index: "i:<columns>" for an SQLite index, "k" for a word table, sorted and joined by ", ".
  std::string InDataFile() {
    VRefPtr<CStrataTable> people = fData->Db().EngineTable("People");
    VRefPtr<CStrataField> name = fData->Db().EngineField("People", kName);
    std::string table = table_context_test::SQLiteName("t_", people->GetUUID());
    std::string nameColumn = table_context_test::SQLiteName("f_", name->GetUUID());
    // Each index's columns, replaced by the field numbers, in key order.
    std::string sql =
        "SELECT CASE WHEN m.type='index' THEN 'i:'||(SELECT group_concat(c.name,'+') FROM pragma_index_info(m.name) c) "
        "ELSE 'k' END FROM sqlite_master m WHERE (m.type='index' AND m.tbl_name='" + table +
        "' AND m.name LIKE 'i\\_%' ESCAPE '\\') OR (m.type='table' AND m.name LIKE 'k\\_%' ESCAPE '\\') ORDER BY 1;";
    std::string out = strata_test::RunSQLite(fData->Db().DataPath(), sql);
    for (kelp::sLONG n : {kName, kRank, kCount, kNotes}) {
      VRefPtr<CStrataField> field = fData->Db().EngineField("People", n);
      std::string column = table_context_test::SQLiteName("f_", field->GetUUID());
      for (size_t at; (at = out.find(column)) != std::string::npos;) out.replace(at, column.size(), std::to_string(n));
    }
    std::string joined;
    for (size_t start = 0, end; start < out.size(); start = end + 1) {
      end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(start, end - start);
      if (line.empty() || line == "i:1") continue;
      joined += (joined.empty() ? "" : ", ") + line;
    }
    return joined;
  }
  bool Indexed(kelp::sLONG field) { return fData->Db().EngineField("People", field)->IsIndexed(); }
  void MakeUnique(kelp::sLONG n) {
    VRefPtr<CStrataField> field = fData->Db().EngineField("People", n);
    auto definition = VRefPtr<kelp::VValueBag>::Adopt(field->RetainDefinition());
    definition->SetAttribute(VString("unique"), true);
    ASSERT_EQ(field->SetDefinition(*definition), kelp::VE_OK);
    fData->Db().Database()->SynchronizeFromStrataStructure(true);
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
};

// The forms of 344: true and 0 make the default kind and wait, false deletes, -1 makes a keyword
// index, a kind below -1 does nothing; the third and fourth parameters only change the waiting.
TEST_F(IndexCommands, SetFieldIndexCreatesAndDeletes) {
  AddPeople(300, 10);
  EXPECT_EQ(Run("Set field index([People]Count;True)"), "1 | none");
  EXPECT_TRUE(Indexed(kCount));
  EXPECT_EQ(Indexes(), "People.Count:7:4");
  EXPECT_EQ(InDataFile(), "i:4");
  EXPECT_EQ(Run("Set field index([People]Count;False)"), "1 | none");
  EXPECT_FALSE(Indexed(kCount));
  EXPECT_EQ(Indexes(), "");
  EXPECT_EQ(InDataFile(), "");

  EXPECT_EQ(Run("Set field index([People]Notes;-1)"), "1 | none");
  EXPECT_EQ(Indexes(), "People.Notes:-1:10");
  EXPECT_EQ(InDataFile(), "k");

  EXPECT_EQ(Run("OK:=1\nSet field index([People]Count;-2)"), "0 | none");
  EXPECT_EQ(Run("OK:=1\nSet field index([People]Rank;-5;*)"), "0 | none");
  EXPECT_EQ(Indexes(), "People.Notes:-1:10");

  // A kind of its own, waited for with a numeric third parameter.
  EXPECT_EQ(Run("Set field index([People]Rank;3;12)"), "1 | none");
  EXPECT_EQ(Indexes(), "People.Notes:-1:10, People.Rank:3:3");
  EXPECT_EQ(InDataFile(), "i:3, k");
  // `*` and a fourth parameter return at once; the builds end on their own.
  EXPECT_EQ(Run("Set field index([People]Count;0;*)"), "1 | none");
  EXPECT_EQ(Run("Set field index([People]Rank;False;0;1)"), "1 | none");
  EXPECT_TRUE(process_test::WaitUntil([&] { return !Base()->IsBuildingIndexes(); }));
  EXPECT_EQ(Indexes(), "People.Notes:-1:10, People.Count:7:4");
  EXPECT_EQ(InDataFile(), "i:4, k");
}

// A field that is not indexable, or that the engine refuses, answers OK 0 with the engine's error;
// a unique field over duplicate values gets no index.
TEST_F(IndexCommands, SetFieldIndexRefusals) {
  AddPeople(50, 10);
  MakeUnique(kCount);
  EXPECT_EQ(Run("Set field index([People]Count;True)"), "0 | 1181");
  EXPECT_EQ(Indexes(), "");
  EXPECT_EQ(InDataFile(), "");
  EXPECT_FALSE(Indexed(kCount));
  // A keyword index needs text.
  EXPECT_EQ(Run("Set field index([People]Count;-1)"), "0 | 1041");
  EXPECT_EQ(Indexes(), "");
  // Unique values: the unique index is made.
  MakeUnique(kName);
  EXPECT_EQ(Run("Set field index([People]Name;5)"), "1 | none");
  EXPECT_NE(Indexes().find("People.Name:5!:1"), std::string::npos) << Indexes();
}

// 966 keeps the array's order, takes kind -1 on one text field only, and refuses any element that is
// no field of the table: OK 0 and no index.
TEST_F(IndexCommands, MakeIndex) {
  AddPeople(100, 10);
  const std::string pointers =
      "Make pointer array($p;2)\n$p{1}:=->[People]Rank\n$p{2}:=->[People]Count\n";
  EXPECT_EQ(Run(pointers + "Make index([People];$p;0;\"rank then count\")"), "1 | none");
  EXPECT_EQ(Run("Make pointer array($p;2)\n$p{1}:=->[People]Count\n$p{2}:=->[People]Rank\n"
                "Make index([People];$p;4;\"count then rank\")"),
            "1 | none");
  EXPECT_EQ(Indexes(), "rank then count:7:3+4, count then rank:4:4+3");
  EXPECT_EQ(InDataFile(), "i:3+4, i:4+3");

  struct Refused {
    const char* text;
    const char* expected;
  };
  const std::vector<Refused> refused = {
      {"Make index([People];$p;-1;\"words\")", "0 | none"},  // a keyword index over two fields
      {"Make index([People];$p;-2;\"minus two\")", "0 | none"},
      {"$v:=0\n$p{2}:=->$v\nMake index([People];$p;0;\"variable\")", "0 | none"},
      {"Make pointer array($p;1)\n$p{1}:=->$p\nMake index([People];$p;0;\"variable\")", "0 | none"},
      {"$p{2}:=->[Cities]Name\nMake index([People];$p;0;\"two tables\")", "0 | none"},
      {"Make pointer array($p;1)\n$p{1}:=->[Cities]Name\nMake index([People];$p;0;\"other table\")", "0 | none"},
      {"Make pointer array($p;0)\nMake index([People];$p;0;\"empty\")", "0 | none"},
      {"Make longint array($l;1)\nMake index([People];$l;0;\"longints\")", "0 | 52"},
      {"Make pointer array($p;1)\n$p{1}:=->[People]Photo\nMake index([People];$p;0;\"picture\")", "0 | 1041"},
      // An index name another index has.
      {"Make pointer array($p;1)\n$p{1}:=->[People]Rank\nMake index([People];$p;0;\"count then rank\")", "0 | 1095"},
  };
  for (const Refused& c : refused) EXPECT_EQ(Run("OK:=1\n" + pointers + c.text), c.expected) << c.text;
  EXPECT_EQ(Indexes(), "rank then count:7:3+4, count then rank:4:4+3");
  EXPECT_EQ(InDataFile(), "i:3+4, i:4+3");

  // A keyword index on one text field, under its name; `*` returns at once.
  EXPECT_EQ(Run("Make pointer array($p;1)\n$p{1}:=->[People]Notes\nMake index([People];$p;-1;\"words\";*)"),
            "1 | none");
  EXPECT_TRUE(process_test::WaitUntil([&] { return !Base()->IsBuildingIndexes(); }));
  EXPECT_EQ(Indexes(), "rank then count:7:3+4, count then rank:4:4+3, words:-1:10");
  EXPECT_EQ(InDataFile(), "i:3+4, i:4+3, k");
}

// 967 by name, and by field: both kinds go, a field with one kind loses it and answers OK 1, a field
// without index answers OK 0.
TEST_F(IndexCommands, RemoveIndex) {
  AddPeople(100, 10);
  auto make = [&](const char* field, int kind, const char* name) {
    return Run(std::string("Make pointer array($p;1)\n$p{1}:=->[People]") + field + "\nMake index([People];$p;" +
               std::to_string(kind) + ";\"" + name + "\")");
  };
  ASSERT_EQ(make("Rank", 0, "ranks"), "1 | none");
  ASSERT_EQ(make("Notes", 0, "notes"), "1 | none");
  ASSERT_EQ(make("Notes", -1, "words"), "1 | none");
  ASSERT_EQ(make("Count", -1, "never"), "0 | 1041");
  EXPECT_EQ(InDataFile(), "i:10, i:3, k");

  EXPECT_EQ(Run("Remove index(\"ranks\")"), "1 | none");
  EXPECT_EQ(Run("Remove index(\"ranks\")"), "0 | 1043");
  EXPECT_EQ(Indexes(), "notes:7:10, words:-1:10");
  // Both kinds at once, without waiting.
  EXPECT_EQ(Run("Remove index(->[People]Notes;*)"), "1 | none");
  EXPECT_EQ(Indexes(), "");
  EXPECT_EQ(InDataFile(), "");

  // Only a keyword index, then only a plain one: each goes and the command says so.
  ASSERT_EQ(make("Notes", -1, "words"), "1 | none");
  EXPECT_EQ(Run("Remove index(->[People]Notes)"), "1 | none");
  EXPECT_EQ(Indexes(), "");
  ASSERT_EQ(make("Notes", 0, "notes"), "1 | none");
  EXPECT_EQ(Run("Remove index(->[People]Notes)"), "1 | none");
  EXPECT_EQ(Indexes(), "");
  EXPECT_EQ(InDataFile(), "");
  // Nothing to remove, or no field.
  EXPECT_EQ(Run("OK:=1\nRemove index(->[People]Notes)"), "0 | none");
  EXPECT_EQ(Run("OK:=1\n$v:=0\nRemove index(->$v)"), "0 | none");
  // A composite index that starts with the field is not the field's own.
  ASSERT_EQ(Run("Make pointer array($p;2)\n$p{1}:=->[People]Rank\n$p{2}:=->[People]Count\n"
                "Make index([People];$p;0;\"pair\")"),
            "1 | none");
  EXPECT_EQ(Run("OK:=1\nRemove index(->[People]Rank)"), "0 | none");
  EXPECT_EQ(Indexes(), "pair:7:3+4");
}

// Suspending drops the table's indexes from the data file and restarting builds them again; the
// searches answer the same throughout.
TEST_F(IndexCommands, SuspendAndRestartIndexUpdates) {
  AddPeople(400, 10);
  const std::string search =
      "Search records([People];[People]Count;=;3)\n$a:=Count selected records([People])\n"
      "Search records([People];[People]Notes;%;\"apple\")\n$b:=Count selected records([People])\n"
      "$0:=Value to text($a)+\"/\"+Value to text($b)";
  auto counts = [&] { return fData->Run(search); };
  const std::string before = counts();
  EXPECT_EQ(before, "'40/200' | none");
  ASSERT_EQ(Run("Set field index([People]Count;True)"), "1 | none");
  ASSERT_EQ(Run("Set field index([People]Notes;-1)"), "1 | none");
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(InDataFile(), "i:4, k");

  EXPECT_EQ(fData->Run("Suspend index updates([People])"), " | none");
  EXPECT_EQ(InDataFile(), "");
  EXPECT_EQ(Indexes(), "People.Count:7:4, People.Notes:-1:10");  // remembered
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(fData->Run("Restart index updates([People])"), " | none");
  EXPECT_EQ(InDataFile(), "i:4, k");
  EXPECT_EQ(counts(), before);

  // Without waiting, the builds end on their own.
  EXPECT_EQ(fData->Run("Suspend index updates([People];*)"), " | none");
  EXPECT_EQ(fData->Run("Restart index updates([People];*)"), " | none");
  EXPECT_TRUE(process_test::WaitUntil([&] { return !Base()->IsBuildingIndexes(); }));
  EXPECT_EQ(InDataFile(), "i:4, k");
  EXPECT_EQ(counts(), before);
}

// A cooperative process that waits for a build hands the thread to the others: a ticking process
// goes on counting between the start and the end of the command.
TEST_F(IndexCommands, WaitingForABuildLetsOtherProcessesRun) {
  AddPeople(20000, 1000);
  VLanguageHarness& harness = fData->Harness();
  ASSERT_TRUE(harness.AddMethods(
      "=== Builder\n"
      "<>before:=<>ticks\n"
      "Set field index([People]Notes;-1)\n"
      "<>after:=<>ticks\n"
      "<>ok:=OK\n"
      "<>done:=1\n"
      "=== Ticker\n"
      "While (<>done=0)\n"
      "<>ticks:=<>ticks+1\n"
      "Delay process(Current process number;0)\n"
      "End while\n"));
  for (const char* name : {"<>ticks", "<>before", "<>after", "<>ok", "<>done"})
    harness.SetVar(name, process_test::Real(0));
  auto ticker = process_test::Launch(harness, "Ticker", process_test::kContexts);
  ASSERT_TRUE(ticker);
  ASSERT_TRUE(process_test::WaitUntil([&] { return std::stod(harness.Var("<>ticks")) > 0; }));
  auto builder = process_test::Launch(harness, "Builder", process_test::kContexts);
  ASSERT_TRUE(builder);
  EXPECT_TRUE(process_test::WaitUntil([&] { return harness.Var("<>done") == "1"; }, 60));
  EXPECT_EQ(harness.Var("<>ok"), "1");
  EXPECT_GT(std::stod(harness.Var("<>after")), std::stod(harness.Var("<>before")));
  EXPECT_TRUE(process_test::WaitUntil([&] { return ticker->GetTask()->IsDead() && builder->GetTask()->IsDead(); }));
  EXPECT_EQ(Indexes(), "People.Notes:-1:10");
}

}  // namespace
