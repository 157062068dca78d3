// The transaction commands run from method text on the data commands' test database, with and
// without nested transactions, with a second process on the same data file and the sqlite3 tool on
// the file to show when the changes leave the process.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "commands/data/transaction_commands.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "language/runtime/table_context.h"
#include "engine/strata_base.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "forms/runtime/form_context.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/language_context.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/definition/legacy_language.h"
#include "platform/basalt/vvalue_bag.h"
#include "testing/support/process/process_test_support.h"
#include "process/q7_event_hooks.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/data/table_context_test_support.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/process/quiet_form_runtime.h"

namespace {

// OK, the level and whether a transaction runs, as one text.
constexpr const char* kState =
    "\n$0:=Value to text(OK)+\"/\"+Value to text(Transaction depth)+\"/\"+Value to text(Transaction is open)";

class TransactionCommands : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
  }
  void TearDown() override {
    CloseAllLevels();
    fData.reset();
  }

  std::string Run(const std::string& text) { return fData->Run(text); }
  VDBBaseContext* Base() { return fData->Harness().GetContext()->GetBaseContext(); }
  // Leaves no transaction in the harness process, so that each case starts outside one.
  void CloseAllLevels() {
    if (!fData) return;
    while (Base()->InTransaction() && Base()->RollBackTransaction()) {
    }
  }
  // The database's setting on nested transactions; no value: the settings do not hold it.
  void SetNested(std::optional<bool> allowed) {
    auto settings = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    auto database = kelp::VRefPtr<kelp::VValueBag>::Adopt(settings->RetainUniqueElement(kelp::VString("database"), true));
    auto misc = kelp::VRefPtr<kelp::VValueBag>::Adopt(database->RetainUniqueElement(kelp::VString("misc"), true));
    if (allowed) misc->SetAttribute(kelp::VString("allow_nested_transactions"), *allowed);
    fData->Db().Database()->SetSettings(settings.Get());
  }
  // The rows of a table in the data file as the sqlite3 tool reads it after a flush.
  std::string RowsInDataFile(const char* table) {
    fData->Flush();
    std::string name = table_context_test::SQLiteName("t_", fData->Db().EngineTable(table)->GetUUID());
    return strata_test::RunSQLite(fData->Db().DataPath(), "SELECT count(*) FROM \\\"" + name + "\\\";");
  }
  // The names of the People another process loads, one by one, in its selection of every record.
  static std::string NamesSeenBy(const table_context_test::EngineProcess& other) {
    VDBTableContext* people = other.Table("People");
    people->AllRecords(0);
    std::string names;
    for (int32_t n = 0; n < people->CountSelectedRecords(); ++n) {
      if (!people->GotoSelectedRecord(n, 0)) return "not loaded";
      kelp::VString name;
      people->GetCurrentRecord()->GetFieldString(1, false, name);
      names += (names.empty() ? "" : ",") + name.ToUTF8();
    }
    people->UnloadCurrentRecord(false);
    return names;
  }
  static std::string Save(const char* name) {
    return std::string("Create new record([People])\n[People]Name:=\"") + name + "\"\nSave current record([People])\n";
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
};

// The four rules of starting, validating and cancelling, under both settings. Every case starts
// outside a transaction with OK 0.
TEST_F(TransactionCommands, NestedOrNot) {
  struct RuleCase {
    std::optional<bool> nested;
    const char* text;
    const char* expected;
  };
  const std::vector<RuleCase> cases = {
      // Without nesting a second start does nothing, and one validation ends the transaction.
      {false, "Begin transaction\nBegin transaction", "'0/1/True' | none"},
      {false, "Begin transaction\nBegin transaction\nCommit transaction", "'1/0/False' | none"},
      {false, "Begin transaction\nBegin transaction\nRoll back transaction", "'0/0/False' | none"},
      // With nesting each start adds a level and each validation or cancellation takes one off.
      {true, "Begin transaction\nBegin transaction", "'0/2/True' | none"},
      {true, "Begin transaction\nBegin transaction\nCommit transaction", "'1/1/True' | none"},
      {true, "Begin transaction\nBegin transaction\nRoll back transaction", "'0/1/True' | none"},
      {true, "Begin transaction\nCommit transaction\nCommit transaction", "'1/0/False' | none"},
      // Settings without the setting nest.
      {std::nullopt, "Begin transaction\nBegin transaction\nCommit transaction", "'1/1/True' | none"},
      // Outside any transaction validation sets OK to 1, cancellation does nothing.
      {false, "Commit transaction", "'1/0/False' | none"},
      {true, "Commit transaction", "'1/0/False' | none"},
      {true, "Roll back transaction", "'0/0/False' | none"},
  };
  for (const RuleCase& c : cases) {
    SetNested(c.nested);
    EXPECT_EQ(Run(std::string("OK:=0\n") + c.text + kState), c.expected)
        << (c.nested ? (*c.nested ? "nested: " : "flat: ") : "default: ") << c.text;
    CloseAllLevels();
  }
}

TEST_F(TransactionCommands, TheSettingIsReadFromTheDatabase) {
  VQ7Database* database = fData->Db().Database();
  database->SetSettings(nullptr);
  EXPECT_TRUE(database->AreMultiLevelTransactionsAllowed());
  SetNested(std::nullopt);
  EXPECT_TRUE(database->AreMultiLevelTransactionsAllowed());
  SetNested(false);
  EXPECT_FALSE(database->AreMultiLevelTransactionsAllowed());
  SetNested(true);
  EXPECT_TRUE(database->AreMultiLevelTransactionsAllowed());
}

// Levels opened while nesting was allowed are all validated, or all cancelled, once it is not.
TEST_F(TransactionCommands, WithoutNestingEveryLevelEnds) {
  SetNested(true);
  ASSERT_EQ(Run("Begin transaction\n" + Save("Ann") + "Begin transaction\n" + Save("Bob") +
                "Begin transaction\n$0:=Transaction depth"),
            "3 | none");
  SetNested(false);
  EXPECT_EQ(Run(std::string("OK:=0\nCommit transaction") + kState), "'1/0/False' | none");
  EXPECT_EQ(RowsInDataFile("People"), "2\n");

  SetNested(true);
  ASSERT_EQ(Run("Begin transaction\n" + Save("Cid") + "Begin transaction\n" + Save("Dan") +
                "Begin transaction\n$0:=Transaction depth"),
            "3 | none");
  SetNested(false);
  EXPECT_EQ(Run(std::string("OK:=0\nRoll back transaction") + kState), "'0/0/False' | none");
  EXPECT_EQ(Run("$0:=Count table records([People])"), "2 | none");
}

// The changes of a transaction stay in the process until its outermost level is validated: another
// process counts and loads the records as they were, and so does the sqlite3 tool on the data file
// after a flush.
TEST_F(TransactionCommands, OtherProcessesSeeOnlyTheOutermostValidation) {
  SetNested(true);
  ASSERT_EQ(Run(Save("Ann") + "$0:=Count table records([People])"), "1 | none");
  table_context_test::EngineProcess other(fData->Db());
  ASSERT_TRUE(other.IsReady());
  ASSERT_EQ(NamesSeenBy(other), "Ann");

  ASSERT_EQ(Run("Begin transaction\n" + Save("Bob") + "Select all records([People])\nGo to first record([People])\n" +
                "[People]Name:=\"Ava\"\nSave current record([People])\nBegin transaction\n" + Save("Cid") +
                "$0:=Count table records([People])"),
            "3 | none");
  EXPECT_EQ(other.Table("People")->CountRecords(), 1);
  EXPECT_EQ(NamesSeenBy(other), "Ann");
  EXPECT_EQ(RowsInDataFile("People"), "1\n");

  // The inner level validated: still the process's own.
  EXPECT_EQ(Run(std::string("Commit transaction") + kState), "'1/1/True' | none");
  EXPECT_EQ(other.Table("People")->CountRecords(), 1);
  EXPECT_EQ(NamesSeenBy(other), "Ann");
  EXPECT_EQ(RowsInDataFile("People"), "1\n");

  // The outermost level validated: everyone's.
  EXPECT_EQ(Run(std::string("Commit transaction") + kState), "'1/0/False' | none");
  EXPECT_EQ(other.Table("People")->CountRecords(), 3);
  EXPECT_EQ(NamesSeenBy(other), "Ava,Bob,Cid");
  EXPECT_EQ(RowsInDataFile("People"), "3\n");
}

// Cancelling drops the innermost level and nothing below it.
TEST_F(TransactionCommands, CancelDropsExactlyTheInnerLevel) {
  SetNested(true);
  table_context_test::EngineProcess other(fData->Db());
  ASSERT_TRUE(other.IsReady());
  ASSERT_EQ(Run("Begin transaction\n" + Save("Ann") + "Begin transaction\n" + Save("Bob") + "Begin transaction\n" +
                Save("Cid") + "$0:=Count table records([People])"),
            "3 | none");
  EXPECT_EQ(Run("Roll back transaction\n$0:=Value to text(Transaction depth)+\"/\"+"
                "Value to text(Count table records([People]))"),
            "'2/2' | none");
  EXPECT_EQ(Run("Roll back transaction\n$0:=Value to text(Transaction depth)+\"/\"+"
                "Value to text(Count table records([People]))"),
            "'1/1' | none");
  EXPECT_EQ(NamesSeenBy(other), "");
  EXPECT_EQ(Run(std::string("Commit transaction") + kState), "'1/0/False' | none");
  EXPECT_EQ(NamesSeenBy(other), "Ann");
  EXPECT_EQ(RowsInDataFile("People"), "1\n");
}

// A validation the engine refuses (a unique value another process committed meanwhile) gives OK 0
// and ends the transaction with nothing of it kept, with and without nesting.
TEST_F(TransactionCommands, ARefusedValidationGivesOKZero) {
  kelp::VRefPtr<CStrataField> name = fData->Db().EngineField("Cities", 1);
  ASSERT_TRUE(name);
  ASSERT_EQ(fData->Db().Base()->CreateIndexOnOneField(name.Get(), 0, true, nullptr, 0, nullptr, nullptr, 0, nullptr,
                                                     nullptr),
            kelp::VE_OK);
  table_context_test::EngineProcess other(fData->Db());
  ASSERT_TRUE(other.IsReady());
  VDBTableContext* cities = other.Table("Cities");
  int n = 0;
  for (bool nested : {true, false}) {
    SetNested(nested);
    std::string city = "City" + std::to_string(++n);
    ASSERT_EQ(Run("Begin transaction\nCreate new record([Cities])\n[Cities]Name:=\"" + city +
                  "\"\nSave current record([Cities])\n$0:=Count table records([Cities])"),
              std::to_string(n) + " | none");
    ASSERT_TRUE(cities->CreateRecord(0));
    ASSERT_EQ(cities->GetCurrentRecord()->SetFieldString(1, kelp::VString(city.c_str())), 0);
    ASSERT_TRUE(cities->SaveCurrentRecord(0));
    std::string result = Run(std::string("OK:=1\nCommit transaction") + kState);
    EXPECT_EQ(result.substr(0, result.find(" |")), "'0/0/False'") << (nested ? "nested" : "flat");
    // The engine's refusal stays on the error stack, so the method sees an error too.
    EXPECT_NE(result.substr(result.find("| ") + 2), "none");
    EXPECT_EQ(cities->CountRecords(), n);
  }
}

// While suspended, the process works on the committed data: what it saves then is everyone's at
// once and stays when the transaction is cancelled; what the transaction saved comes back on resume.
TEST_F(TransactionCommands, SuspendAndContinue) {
  SetNested(true);
  table_context_test::EngineProcess other(fData->Db());
  ASSERT_TRUE(other.IsReady());
  const char* state =
      "$0:=Value to text(Transaction is open)+\"/\"+Value to text(Transaction is running)+\"/\"+"
      "Value to text(Transaction depth)+\"/\"+Value to text(Count table records([People]))";
  EXPECT_EQ(Run("Begin transaction\n" + Save("Ann") + state), "'True/True/1/1' | none");
  EXPECT_EQ(Run(std::string("Suspend transaction\n") + state), "'True/False/1/0' | none");
  EXPECT_EQ(Run(Save("Bob") + state), "'True/False/1/1' | none");
  EXPECT_EQ(NamesSeenBy(other), "Bob");
  EXPECT_EQ(Run(std::string("Continue transaction\n") + state), "'True/True/1/2' | none");
  EXPECT_EQ(Run(std::string("Roll back transaction\n") + state), "'False/False/0/1' | none");
  EXPECT_EQ(NamesSeenBy(other), "Bob");
  // Outside a transaction suspending and continuing change nothing.
  EXPECT_EQ(Run(std::string("Suspend transaction\nContinue transaction\n") + state), "'False/False/0/1' | none");
}

// A stand-in form runtime: the data entry it is asked about runs an input form (or a list form)
// whose focused subform is a list whose closings it counts.
class EntryRuntime : public process_test::QuietFormRuntime {
 public:
  struct List : VFormListContext {
    void CloseRecordInList(bool option) override { closings.push_back(option); }
    std::vector<bool> closings;
  };
  bool IsListForm(saisierec*) override { return listForm; }
  VFormListContext* GetFocusedListSubform(saisierec*) override { return focusedList ? &list : nullptr; }

  List list;
  bool listForm = false;
  bool focusedList = true;
};

// Cancelling a transaction from an input form's code closes the record being entered in its focused
// list subform; nothing is closed outside a transaction, from a list form, or without a list subform.
TEST_F(TransactionCommands, CancelClosesTheListSubformEntry) {
  EntryRuntime runtime;
  SetQ7FormRuntime(&runtime);
  // "Test none" makes the running method belong to a data entry.
  static char entry;
  fData->Harness().SetCommand(VLanguageHarness::CommandNumber("Test none"), [](runtimeq7Link* link) {
    link->fBlock->fInputRecord = reinterpret_cast<saisierec*>(&entry);
  });
  SetNested(true);
  struct EntryCase {
    bool listForm;
    bool focusedList;
    const char* text;
    size_t closings;
  };
  const std::vector<EntryCase> cases = {
      {false, true, "Test none\nRoll back transaction", 0},
      {false, true, "Begin transaction\nRoll back transaction", 0},  // not from a form
      {false, true, "Test none\nBegin transaction\nRoll back transaction", 1},
      {true, true, "Test none\nBegin transaction\nRoll back transaction", 0},
      {false, false, "Test none\nBegin transaction\nRoll back transaction", 0},
  };
  for (const EntryCase& c : cases) {
    runtime.list.closings.clear();
    runtime.listForm = c.listForm;
    runtime.focusedList = c.focusedList;
    EXPECT_EQ(Run(std::string(c.text) + "\n$0:=Transaction depth"), "0 | none") << c.text;
    EXPECT_EQ(runtime.list.closings.size(), c.closings) << c.text;
    EXPECT_TRUE(runtime.list.closings.empty() || runtime.list.closings[0]) << "closed with true";
  }
  SetQ7FormRuntime(nullptr);
}

// A process aborted inside a transaction reads as ended only once its transaction is rolled back and
// its record locks are released, as when it ends by itself: another process finds the record free
// and the transaction's records gone at the moment the process has ended.
TEST_F(TransactionCommands, AnAbortedProcessEndsWithItsTransactionRolledBackAndItsLocksFree) {
  ASSERT_EQ(Run(Save("Ann") + "Unload current record([People])\n$0:=Count table records([People])"), "1 | none");
  VLanguageHarness& harness = fData->Harness();
  ASSERT_TRUE(harness.AddMethods(
      "=== HoldInTransaction\n"
      "Begin transaction\n" +
      Save("Bob") +
      "Select all records([People])\n"
      "Go to first record([People])\n"
      "[People]Name:=\"Ava\"\n"
      "Save current record([People])\n"
      "<>spins:=0\n"
      "<>held:=\"held\"\n"
      "While (1=1)\n"
      "<>spins:=<>spins+1\n"
      "End while\n"));
  ASSERT_TRUE(harness.Problems().empty()) << harness.Problems().front();
  // Made before the abort: making an engine context closes the contexts nobody holds.
  table_context_test::EngineProcess other(fData->Db());
  ASSERT_TRUE(other.IsReady());
  auto people = fData->Db().EngineTable("People");
  auto loadForWriting = [&] {
    return kelp::VRefPtr<CStrataRecord>::Adopt(
        people->LoadRecord(0, kStrataLoad_Write, other.Base()->GetStrataBaseContext(), true, 0));
  };

  auto process = process_test::Launch(harness, "HoldInTransaction", process_test::kContexts);
  ASSERT_TRUE(process);
  ASSERT_TRUE(process_test::WaitUntil([&] { return harness.Var("<>held").find("held") != std::string::npos; }));
  {
    auto held = loadForWriting();
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->IsReadOnly());  // the process holds it
  }
  process->Abort();
  process_test::WaitForEnd(process.Get());
  auto freed = loadForWriting();
  ASSERT_TRUE(freed);
  EXPECT_FALSE(freed->IsReadOnly());
  freed = nullptr;
  EXPECT_EQ(other.Table("People")->CountRecords(), 1);
  EXPECT_EQ(NamesSeenBy(other), "Ann");
}

// Every transaction command runs in preemptive processes.
TEST_F(TransactionCommands, RunInPreemptiveProcesses) {
  size_t count = 0;
  const Q7CommandRoutine* table = VLegacyLanguage::sInstance.GetJumpTable(true, count);
  ASSERT_GT(count, 1387u);
  for (int32_t n : {239, 240, 241, 397, 961, 1385, 1386, 1387})
    EXPECT_NE(table[n - 1], &VLegacyLanguage::KitchenSink_unsafe) << n;
  EXPECT_EQ(table[240 - 1], &do_CommitTransaction);
}

}  // namespace
