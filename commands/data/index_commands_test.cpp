// The index commands run from method text on the data commands' test database. What they make and
// remove is read back from the engine and, with the sqlite3 tool, from the data file itself; a
// second cooperative process shows that waiting for a build does not hold the thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "commands/data/index_commands.h"
#include "language/runtime/base_context.h"
#include "engine/strata_base.h"
#include "engine/strata_errors.h"
#include "engine/strata_index.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_bag.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/data/table_context_test_support.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/process/process_test_support.h"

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

  // Runs text, then answers "<OK> | <errors>"; the error -1 that stands for an engine error is
  // replaced by the numbers of the engine's errors, joined by "+".
  std::string Run(const std::string& text) {
    std::string result = fData->Run(text + "\n$0:=OK");
    const size_t at = result.rfind("-1");
    if (at == std::string::npos || at + 2 != result.size()) return result;
    std::string numbers;
    if (const kelp::VErrorContext* errors = fData->Harness().GetContext()->GetLastErrorContext())
      for (const auto& error : errors->GetErrors())
        if (error->GetComponent() == kCOMPONENT_DBMG)
          numbers += (numbers.empty() ? "" : "+") + std::to_string(error->GetNumber());
    return result.substr(0, at) + numbers;
  }
  // Makes the process array p one pointer to each target and answers nothing: the array commands
  // are not there yet, so the pointers are set by method text run with the command.
  std::string Pointers(const std::vector<std::string>& targets) {
    fData->Harness().DefineArray("p", kCV_PointerArray, int32_t(targets.size()));
    std::string text;
    for (size_t i = 0; i < targets.size(); ++i) text += "p{" + std::to_string(i + 1) + "}:=->" + targets[i] + "\n";
    return text;
  }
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
  // index: "i(<keys>)" for an SQLite index (a text field keyed through q7pkey), "k" for a word table,
  // sorted and joined by ", ", with the field numbers in place of the column names.
  std::string InDataFile() {
    VRefPtr<CStrataTable> people = fData->Db().EngineTable("People");
    std::string table = table_context_test::SQLiteName("t_", people->GetUUID());
    std::string nameIndex;
    std::vector<CStrataIndex*> all;
    Base()->RetainIndexes(all);
    for (CStrataIndex* index : all) {
      VString name;
      index->GetName(name);
      if (name.ToUTF8() == "People_Name") {
        kelp::VUUID id;
        index->GetUUID(id);
        nameIndex = table_context_test::SQLiteName("i_", id);
      }
      index->Release();
    }
    std::string sql =
        "SELECT CASE WHEN m.type='index' THEN 'i'||replace(substr(m.sql, instr(m.sql, '(')), char(34), '') "
        "ELSE 'k' END FROM sqlite_master m WHERE (m.type='index' AND m.tbl_name='" + table +
        "' AND m.name LIKE 'i!_%' ESCAPE '!' AND m.name<>'" + nameIndex +
        "') OR (m.type='table' AND m.name LIKE 'k!_%' ESCAPE '!');";
    std::string out = strata_test::RunSQLite(fData->Db().DataPath(), sql);
    for (kelp::sLONG n : {kName, kRank, kCount, kNotes}) {
      VRefPtr<CStrataField> field = fData->Db().EngineField("People", n);
      std::string column = table_context_test::SQLiteName("f_", field->GetUUID());
      for (size_t at; (at = out.find(column)) != std::string::npos;) out.replace(at, column.size(), std::to_string(n));
    }
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < out.size(); start = end + 1) {
      end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      if (end > start) lines.push_back(out.substr(start, end - start));
    }
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const std::string& line : lines) joined += (joined.empty() ? "" : ", ") + line;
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
  EXPECT_EQ(Run("Set field index([People]Count;(1=1))"), "1 | none");
  EXPECT_TRUE(Indexed(kCount));
  EXPECT_EQ(Indexes(), "People_Count:7:4");
  EXPECT_EQ(InDataFile(), "i(4)");
  EXPECT_EQ(Run("Set field index([People]Count;(1=0))"), "1 | none");
  EXPECT_FALSE(Indexed(kCount));
  EXPECT_EQ(Indexes(), "");
  EXPECT_EQ(InDataFile(), "");

  EXPECT_EQ(Run("Set field index([People]Notes;-1)"), "1 | none");
  EXPECT_EQ(Indexes(), "People_Notes_keywords:-1:10");
  EXPECT_EQ(InDataFile(), "k");

  EXPECT_EQ(Run("OK:=1\nSet field index([People]Count;-2)"), "0 | none");
  EXPECT_EQ(Run("OK:=1\nSet field index([People]Rank;-5;*)"), "0 | none");
  EXPECT_EQ(Indexes(), "People_Notes_keywords:-1:10");

  // A kind of its own, waited for with a numeric third parameter.
  EXPECT_EQ(Run("Set field index([People]Rank;3;12)"), "1 | none");
  EXPECT_EQ(Indexes(), "People_Notes_keywords:-1:10, People_Rank:3:3");
  EXPECT_EQ(InDataFile(), "i(3), k");
  // `*` and a fourth parameter return at once; the builds end on their own.
  EXPECT_EQ(Run("Set field index([People]Count;0;*)"), "1 | none");
  EXPECT_EQ(Run("Set field index([People]Rank;(1=0);0;1)"), "1 | none");
  EXPECT_TRUE(process_test::WaitUntil([&] { return !Base()->IsBuildingIndexes(); }));
  EXPECT_EQ(Indexes(), "People_Notes_keywords:-1:10, People_Count:7:4");
  EXPECT_EQ(InDataFile(), "i(4), k");
}

// A field that is not indexable, or that the engine refuses, answers OK 0 with the engine's error;
// a unique field over duplicate values gets no index.
TEST_F(IndexCommands, SetFieldIndexRefusals) {
  AddPeople(50, 10);
  MakeUnique(kCount);
  EXPECT_EQ(Run("Set field index([People]Count;(1=1))"), "0 | 1181");
  EXPECT_EQ(Indexes(), "");
  EXPECT_EQ(InDataFile(), "");
  EXPECT_FALSE(Indexed(kCount));
  // A keyword index needs text.
  EXPECT_EQ(Run("Set field index([People]Count;-1)"), "0 | 1041");
  EXPECT_EQ(Indexes(), "");
  // Unique values: the unique index is made.
  MakeUnique(kName);
  EXPECT_EQ(Run("Set field index([People]Name;5)"), "1 | none");
  EXPECT_NE(Indexes().find(":5!:1"), std::string::npos) << Indexes();
}

// 966 keeps the array's order, takes kind -1 on one text field only, and refuses any element that is
// no field of the table: OK 0 and no index.
TEST_F(IndexCommands, MakeIndex) {
  AddPeople(100, 10);
  EXPECT_EQ(Run(Pointers({"[People]Rank", "[People]Count"}) + "Make index([People];p;0;\"rank then count\")"),
            "1 | none");
  EXPECT_EQ(Run(Pointers({"[People]Count", "[People]Rank"}) + "Make index([People];p;4;\"count then rank\")"),
            "1 | none");
  EXPECT_EQ(Indexes(), "rank then count:7:3+4, count then rank:4:4+3");
  EXPECT_EQ(InDataFile(), "i(3, 4), i(4, 3)");

  struct Refused {
    std::vector<std::string> pointers;
    const char* text;
    const char* expected;
  };
  const std::vector<Refused> refused = {
      // A keyword index over two fields; a kind below -1.
      {{"[People]Notes", "[People]Name"}, "Make index([People];p;-1;\"words\")", "0 | none"},
      {{"[People]Rank"}, "Make index([People];p;-2;\"minus two\")", "0 | none"},
      // Pointers to variables, first or later in the array.
      {{"[People]Rank", "$v"}, "Make index([People];p;0;\"variable\")", "0 | none"},
      {{"p"}, "Make index([People];p;0;\"variable\")", "0 | none"},
      // Fields of another table, alone or with one of the table's.
      {{"[People]Rank", "[Cities]Name"}, "Make index([People];p;0;\"two tables\")", "0 | none"},
      {{"[Cities]Name"}, "Make index([People];p;0;\"other table\")", "0 | none"},
      {{}, "Make index([People];p;0;\"empty\")", "0 | none"},
      // The engine's refusals: a field that cannot be indexed, a name already taken.
      {{"[People]Photo"}, "Make index([People];p;0;\"picture\")", "0 | 1041"},
      {{"[People]Rank"}, "Make index([People];p;0;\"count then rank\")", "0 | 1095"},
  };
  for (const Refused& c : refused)
    EXPECT_EQ(Run("OK:=1\n$v:=0\n" + Pointers(c.pointers) + c.text), c.expected) << c.text;
  // An array of another kind.
  fData->Harness().DefineArray("l", kCV_LongintArray, 1);
  EXPECT_EQ(Run("OK:=1\nMake index([People];l;0;\"longints\")"), "0 | 52");
  EXPECT_EQ(Indexes(), "rank then count:7:3+4, count then rank:4:4+3");
  EXPECT_EQ(InDataFile(), "i(3, 4), i(4, 3)");

  // A keyword index on one text field, under its name; `*` returns at once.
  EXPECT_EQ(Run(Pointers({"[People]Notes"}) + "Make index([People];p;-1;\"words\";*)"), "1 | none");
  EXPECT_TRUE(process_test::WaitUntil([&] { return !Base()->IsBuildingIndexes(); }));
  EXPECT_EQ(Indexes(), "rank then count:7:3+4, count then rank:4:4+3, words:-1:10");
  EXPECT_EQ(InDataFile(), "i(3, 4), i(4, 3), k");
}

// 967 by name, and by field: both kinds go, a field with one kind loses it and answers OK 1, a field
// without index answers OK 0.
TEST_F(IndexCommands, RemoveIndex) {
  AddPeople(100, 10);
  auto make = [&](const char* field, int kind, const char* name) {
    return Run(Pointers({std::string("[People]") + field}) + "Make index([People];p;" + std::to_string(kind) +
               ";\"" + name + "\")");
  };
  ASSERT_EQ(make("Rank", 0, "ranks"), "1 | none");
  ASSERT_EQ(make("Notes", 0, "notes"), "1 | none");
  ASSERT_EQ(make("Notes", -1, "words"), "1 | none");
  ASSERT_EQ(make("Count", -1, "never"), "0 | 1041");
  EXPECT_EQ(InDataFile(), "i(3), i(q7pkey(10)), k");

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
  ASSERT_EQ(Run(Pointers({"[People]Rank", "[People]Count"}) + "Make index([People];p;0;\"pair\")"), "1 | none");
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
  ASSERT_EQ(Run("Set field index([People]Count;(1=1))"), "1 | none");
  ASSERT_EQ(Run("Set field index([People]Notes;-1)"), "1 | none");
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(InDataFile(), "i(4), k");

  EXPECT_EQ(fData->Run("Suspend index updates([People])"), "undefined | none");
  EXPECT_EQ(InDataFile(), "");
  EXPECT_EQ(Indexes(), "People_Count:7:4, People_Notes_keywords:-1:10");  // remembered
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(fData->Run("Restart index updates([People])"), "undefined | none");
  EXPECT_EQ(InDataFile(), "i(4), k");
  EXPECT_EQ(counts(), before);

  // Without waiting, the builds end on their own.
  EXPECT_EQ(fData->Run("Suspend index updates([People];*)"), "undefined | none");
  EXPECT_EQ(fData->Run("Restart index updates([People];*)"), "undefined | none");
  EXPECT_TRUE(process_test::WaitUntil([&] { return !Base()->IsBuildingIndexes(); }));
  EXPECT_EQ(InDataFile(), "i(4), k");
  EXPECT_EQ(counts(), before);
}

// A cooperative process that waits for a build hands the thread to the others: a ticking process
// runs while the engine is still building the index the other one waits for.
TEST_F(IndexCommands, WaitingForABuildLetsOtherProcessesRun) {
  AddPeople(20000, 1000);
  VLanguageHarness& harness = fData->Harness();
  std::atomic<int> ticksDuringBuild{0};
  harness.SetCommand(VLanguageHarness::CommandNumber("Test long"), [&](runtimeq7Link*) {
    if (Base()->IsBuildingIndexes()) ++ticksDuringBuild;
  });
  ASSERT_TRUE(harness.AddMethods(
      "=== Builder\n"
      "Set field index([People]Notes;-1)\n"
      "<>ok:=OK\n"
      "<>done:=1\n"
      "=== Ticker\n"
      "While (<>done=0)\n"
      "<>ticks:=<>ticks+1\n"
      "Test long(0)\n"
      "Delay process(Current process number;0)\n"
      "End while\n"));
  for (const char* name : {"<>ticks", "<>ok", "<>done"}) harness.SetVar(name, process_test::Real(0));
  auto ticker = process_test::Launch(harness, "Ticker", process_test::kContexts);
  ASSERT_TRUE(ticker);
  ASSERT_TRUE(process_test::WaitUntil([&] { return std::stod(harness.Var("<>ticks")) > 0; }));
  auto builder = process_test::Launch(harness, "Builder", process_test::kContexts);
  ASSERT_TRUE(builder);
  EXPECT_TRUE(process_test::WaitUntil([&] { return std::stod(harness.Var("<>done")) == 1; }, 60));
  EXPECT_EQ(std::stod(harness.Var("<>ok")), 1);
  EXPECT_GT(ticksDuringBuild.load(), 0);
  EXPECT_TRUE(process_test::WaitUntil([&] { return ticker->GetTask()->IsDead() && builder->GetTask()->IsDead(); }));
  EXPECT_EQ(Indexes(), "People_Notes_keywords:-1:10");
}

}  // namespace
