// The data entry and current form commands run from method text on the data commands' test
// database. No window can show a form, so the record loops answer as they do without one, or as a
// scripted person answers; a second process on the same data file holds or deletes records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/data/data_entry_commands.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "language/runtime/table_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_structure.h"
#include "forms/runtime/form_context.h"
#include "forms/runtime/record_loops.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/language_context.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/stack_alert.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/q7_task.h"
#include "structure/current_form.h"
#include "structure/form_list.h"
#include "structure/q7_database.h"
#include "structure/strata_bag_keys.h"
#include "testing/harness/language_harness.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/data/table_context_test_support.h"
#include "structure/headless_dialogs.h"

namespace {

struct Case {
  const char* text;
  const char* expected;
};

class DataEntryCommands : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
    SetHeadlessDialogsOutput(&fAlerts);
    ClearRecordedInUseAlerts();
  }
  void TearDown() override {
    SetScriptedRecordLoop(nullptr);
    SetHeadlessDialogsOutput(nullptr);
    ClearRecordedInUseAlerts();
    fData.reset();
  }

  std::string Run(const std::string& text) { return fData->Run(text); }
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(Run(c.text), c.expected) << c.text;
  }
  // Three saved people, Ann, Bob and Cid, all selected, none loaded.
  void AddPeople() {
    ASSERT_EQ(Run("Create new record([People])\n[People]Name:=\"Ann\"\nSave current record([People])\n"
                  "Create new record([People])\n[People]Name:=\"Bob\"\nSave current record([People])\n"
                  "Create new record([People])\n[People]Name:=\"Cid\"\nSave current record([People])\n"
                  "Select all records([People])\n$0:=Count selected records([People])"),
              "3 | none");
  }
  // A person who answers every turn with answer, noting each turn, and who types name into the
  // shown record's Name first when name is given.
  void Script(bool answer, const char* name = nullptr) {
    SetScriptedRecordLoop([this, answer, name](const RecordLoopTurn& turn) {
      fTurns.push_back(turn);
      if (name && turn.kind == RecordLoopTurn::kRecordLoop)
        Table("People")->GetCurrentRecord()->SetFieldString(1, kelp::VString(name));
      return answer;
    });
  }
  VDBLanguageContext* Context() { return fData->Harness().GetContext(); }
  VDBTableContext* Table(const char* name) {
    return Context()->GetBaseContext()->GetTableContext(fData->Db().Table(name), true);
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
  std::vector<RecordLoopTurn> fTurns;
  kelp::VString fAlerts;
};

// The list mode, the boolean and the stars reach the selection loop as given; a single selected
// record goes to the record loop instead unless the list is forced by one star.
TEST_F(DataEntryCommands, ShowSelectionPassesItsOptions) {
  AddPeople();
  Script(true);
  struct StarCase {
    const char* call;
    int forceList, inputScrollBars, mode;
    bool enterable, modify;
  } cases[] = {
      {"Show selection([People])", 0, 1, 2, false, false},
      {"Show selection([People];*)", 1, 0, 2, false, false},
      {"Show selection([People];*;*)", 1, 1, 2, false, false},
      {"Show selection([People];0;(1=1);*)", 1, 0, 0, true, false},
      {"Edit selection([People];1)", 0, 1, 1, false, true},
      {"Set default table([People])\nEdit selection", 0, 1, 2, false, true},
  };
  for (const StarCase& c : cases) {
    fTurns.clear();
    EXPECT_EQ(Run(std::string("OK:=0\n") + c.call + "\n$0:=OK"), "1 | none") << c.call;
    ASSERT_EQ(fTurns.size(), 1u) << c.call;
    const RecordLoopTurn& turn = fTurns[0];
    EXPECT_EQ(turn.kind, RecordLoopTurn::kSelectionLoop) << c.call;
    EXPECT_EQ(turn.tableNumber, 1) << c.call;
    EXPECT_EQ(int(turn.forceList), c.forceList) << c.call;
    EXPECT_EQ(int(turn.inputScrollBars), c.inputScrollBars) << c.call;
    EXPECT_EQ(int(turn.mode), c.mode) << c.call;
    EXPECT_EQ(turn.enterableList, c.enterable) << c.call;
    EXPECT_EQ(turn.modifyMode, c.modify) << c.call;
  }

  // One record: the record loop on it, unless one star forces the list.
  ASSERT_EQ(Run("Go to selection position([People];2)\nReduce selection to current record([People])\n"
                "$0:=Count selected records([People])"),
            "1 | none");
  fTurns.clear();
  EXPECT_EQ(Run("Edit selection([People])\n$0:=OK"), "1 | none");
  ASSERT_EQ(fTurns.size(), 1u);
  EXPECT_EQ(fTurns[0].kind, RecordLoopTurn::kRecordLoop);
  EXPECT_EQ(fTurns[0].recordNumber, 1);
  EXPECT_TRUE(fTurns[0].modifyMode);
  fTurns.clear();
  EXPECT_EQ(Run("Edit selection([People];*)\n$0:=OK"), "1 | none");
  ASSERT_EQ(fTurns.size(), 1u);
  EXPECT_EQ(fTurns[0].kind, RecordLoopTurn::kSelectionLoop);

  // A cancel answers OK 0.
  Script(false);
  EXPECT_EQ(Run("OK:=1\nShow selection([People];*)\n$0:=OK"), "0 | none");
}

// Bad parameters stop the command before any loop: 48 for a mode out of range, no table: OK 0.
TEST_F(DataEntryCommands, ShowSelectionRefusesBadParameters) {
  AddPeople();
  Script(true);
  RunCases({
      {"OK:=1\nShow selection([People];3)\n$0:=OK", "0 | 48"},
      {"OK:=1\nShow selection([People];-1;(1=1))\n$0:=OK", "0 | 48"},
      {"OK:=1\nEdit selection([People];7;*;*)\n$0:=OK", "0 | 48"},
      {"OK:=1\nSet default table([People])\nSet default table([Cities])\nShow selection([People];2)\n$0:=OK",
       "1 | none"},
  });
  EXPECT_EQ(fTurns.size(), 1u);
  fTurns.clear();
  // A parameter left over is refused, whether the call's prototype or the command sees it.
  std::string extra = Run("OK:=1\nShow selection([People];2;(1=1);*;*;5)\n$0:=OK");
  EXPECT_NE(extra.substr(extra.find("| ") + 2), "none");
  EXPECT_TRUE(fTurns.empty());
}

// Without a window (the only case until forms run) every loop raises -9909 and OK becomes 0; a
// printing process and a process where no dialog may open give OK 0 without a loop.
TEST_F(DataEntryCommands, WithoutWindowTheLoopsFail) {
  AddPeople();
  RunCases({
      {"OK:=1\nShow selection([People])\n$0:=OK", "0 | -9909"},
      {"OK:=1\nEdit selection([People];*)\n$0:=OK", "0 | -9909"},
      {"OK:=1\nEnter new record([People])\n$0:=OK", "0 | -9909"},
      {"OK:=1\nGo to first record([People])\nEdit current record([People])\n$0:=OK", "0 | -9909"},
      // The new record stays current, unsaved.
      {"Enter new record([People])\n$0:=Record is new([People])", "true | -9909"},
      {"$0:=Count table records([People])", "3 | none"},
  });

  auto process = kelp::VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
  SetCurrentQ7Task(process.Get());
  Context()->IncrementDialogRefusalDepth();
  EXPECT_EQ(Run("OK:=1\nEnter new record([People])\n$0:=OK"), "0 | 79");
  Context()->DecrementDialogRefusalDepth();
  process->SetFormPrinting(true);
  SetCurrentQ7Task(process.Get());
  RunCases({
      {"OK:=1\nEnter new record([People])\n$0:=OK", "0 | none"},
      {"OK:=1\nGo to first record([People])\nEdit current record([People])\n$0:=OK", "0 | none"},
  });
  SetCurrentQ7Task(nullptr);
}

// An accepted new record is saved as the record loop saves it and becomes the selection; a
// cancelled one is not saved. The scroll bars follow the star.
TEST_F(DataEntryCommands, EnterNewRecordSavesWhatIsAccepted) {
  AddPeople();
  Script(true, "Dan");
  EXPECT_EQ(Run("OK:=0\nEnter new record([People];*)\n$0:=OK"), "1 | none");
  ASSERT_EQ(fTurns.size(), 1u);
  EXPECT_EQ(fTurns[0].recordNumber, kNewRecordNumber);
  EXPECT_TRUE(fTurns[0].modifyMode);
  EXPECT_FALSE(fTurns[0].subrecordForm);
  EXPECT_FALSE(fTurns[0].withScrollBars);
  RunCases({
      {"$0:=Count table records([People])", "4 | none"},
      {"$0:=Count selected records([People])", "1 | none"},
      {"$0:=[People]Name+\"/\"+Value to text(Record is new([People]))", "'Dan/False' | none"},
  });

  fTurns.clear();
  Script(false, "Eve");
  EXPECT_EQ(Run("OK:=1\nEnter new record([People])\n$0:=OK"), "0 | none");
  ASSERT_EQ(fTurns.size(), 1u);
  EXPECT_TRUE(fTurns[0].withScrollBars);
  EXPECT_EQ(Run("$0:=Count table records([People])"), "4 | none");
}

// A new record the engine refuses to save keeps the loop on it: the person is asked again, and a
// cancel then leaves nothing saved. A subrecord's form saves nothing and answers the person.
TEST_F(DataEntryCommands, ARefusedSaveKeepsTheRecordLoopOpen) {
  kelp::VRefPtr<CStrataField> name = fData->Db().EngineField("Cities", 1);
  ASSERT_TRUE(name);
  ASSERT_EQ(fData->Db().Base()->CreateIndexOnOneField(name.Get(), 0, true, nullptr, 0, nullptr, nullptr, 0, nullptr,
                                                     nullptr),
            kelp::VE_OK);
  ASSERT_EQ(Run("Create new record([Cities])\n[Cities]Name:=\"Oslo\"\nSave current record([Cities])\n"
                "$0:=Count table records([Cities])"),
            "1 | none");
  std::vector<int32_t> turns;
  SetScriptedRecordLoop([&](const RecordLoopTurn& turn) {
    turns.push_back(turn.recordNumber);
    if (turns.size() > 1) return false;
    Table("Cities")->GetCurrentRecord()->SetFieldString(1, kelp::VString("Oslo"));
    return true;
  });
  std::string result = Run("OK:=1\nEnter new record([Cities])\n$0:=OK");
  EXPECT_EQ(result.substr(0, result.find(" |")), "0");
  EXPECT_EQ(turns, (std::vector<int32_t>{kNewRecordNumber, kNewRecordNumber}));
  EXPECT_EQ(Run("$0:=Count table records([Cities])"), "1 | none");

  turns.clear();
  SetScriptedRecordLoop([&](const RecordLoopTurn& turn) {
    turns.push_back(turn.recordNumber);
    return true;
  });
  ASSERT_TRUE(Table("Cities")->CreateRecord(3));
  EXPECT_TRUE(modif(Table("Cities")->GetTable(), kNewRecordNumber, 2, true, true, true));
  EXPECT_EQ(turns.size(), 1u);
  EXPECT_TRUE(Table("Cities")->IsCurrentRecordNew());
  EXPECT_EQ(Run("$0:=Count table records([Cities])"), "1 | none");
}

// The current record is entered only when it is within the selection and free: no position gives
// OK 0 without alert; an accepted change is saved.
TEST_F(DataEntryCommands, EditCurrentRecord) {
  AddPeople();
  Script(true, "Bea");
  EXPECT_EQ(Run("OK:=1\nGo to selection position([People];0)\nEdit current record([People])\n$0:=OK"), "0 | none");
  EXPECT_TRUE(fTurns.empty());
  EXPECT_TRUE(fAlerts.IsEmpty());
  EXPECT_TRUE(GetRecordedInUseAlerts().empty());

  EXPECT_EQ(Run("Go to selection position([People];2)\nEdit current record([People])\n$0:=OK"), "1 | none");
  ASSERT_EQ(fTurns.size(), 1u);
  EXPECT_EQ(fTurns[0].recordNumber, 1);
  EXPECT_TRUE(fTurns[0].withScrollBars);
  table_context_test::EngineProcess other(fData->Db());
  ASSERT_TRUE(other.IsReady());
  VDBTableContext* theirs = other.Table("People");
  ASSERT_TRUE(theirs->GotoRecord(1, 0));
  kelp::VString name;
  theirs->GetCurrentRecord()->GetFieldString(1, false, name);
  EXPECT_EQ(name.ToUTF8(), "Bea");
}

// A record another process holds gives the in-use message naming the holder and no loop; a record
// another process deleted meanwhile gives the alert that it is gone.
TEST_F(DataEntryCommands, EditCurrentRecordHeldOrGone) {
  AddPeople();
  Script(true, "Zed");
  table_context_test::EngineProcess other(fData->Db());
  ASSERT_TRUE(other.IsReady());
  auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  StrataBagKeys::task_id.Set(bag.Get(), 7);
  bag->SetAttribute(StrataBagKeys::user_name.GetName(), kelp::VString("Ann"));
  bag->SetAttribute(StrataBagKeys::host_name.GetName(), kelp::VString("desk"));
  bag->SetAttribute(StrataBagKeys::task_name.GetName(), kelp::VString("Invoicing"));
  other.Engine()->SetExtraData(bag.Get());
  VDBTableContext* theirs = other.Table("People");
  ASSERT_EQ(Run("Go to selection position([People];0)\n$0:=Record is loaded([People])"), "false | none");
  ASSERT_TRUE(theirs->GotoRecord(0, 0));
  ASSERT_FALSE(theirs->IsCurrentRecordReadOnly());

  EXPECT_EQ(Run("Go to first record([People])\n$0:=Record is read only([People])"), "true | none");
  EXPECT_EQ(Run("OK:=1\nGo to first record([People])\nEdit current record([People])\n$0:=OK"), "0 | none");
  EXPECT_TRUE(fTurns.empty());
  ASSERT_EQ(GetRecordedInUseAlerts().size(), 1u);
  const InUseAlert& alert = GetRecordedInUseAlerts()[0];
  EXPECT_NE(alert.status, 0);
  EXPECT_EQ(alert.process, 7);
  EXPECT_EQ(alert.userName.ToUTF8(), "Ann");
  EXPECT_EQ(alert.processName.ToUTF8(), "Invoicing");
  EXPECT_NE(fAlerts.ToUTF8().find("Invoicing"), std::string::npos) << fAlerts.ToUTF8();

  // The same record alone in the selection: the list goes to the record loop read-only, after the
  // message.
  ClearRecordedInUseAlerts();
  EXPECT_EQ(Run("Go to first record([People])\nReduce selection to current record([People])\n"
                "Edit selection([People])\n$0:=OK"),
            "1 | none");
  EXPECT_EQ(GetRecordedInUseAlerts().size(), 1u);
  ASSERT_EQ(fTurns.size(), 1u);
  EXPECT_FALSE(fTurns[0].modifyMode);
  theirs->UnloadCurrentRecord(false);

  // Bob is deleted by the other process while he is our current record.
  fTurns.clear();
  fAlerts.Clear();
  ASSERT_EQ(Run("Select all records([People])\nGo to selection position([People];2)\n$0:=[People]Name"),
            "'Bob' | none");
  // Unloaded, Bob stays our current position; the other process may then delete him.
  ASSERT_TRUE(Table("People")->UnloadCurrentRecord(true));
  ASSERT_TRUE(theirs->DeleteRecord(1));
  EXPECT_EQ(Run("OK:=1\nEdit current record([People])\n$0:=OK"), "0 | none");
  EXPECT_TRUE(fTurns.empty());
  EXPECT_FALSE(fAlerts.IsEmpty());
}

// 55 changes the input form only, and without "*" keeps the process's stored form size; 54 the
// output form only. A form that does not exist is refused (81) and changes nothing.
TEST_F(DataEntryCommands, InputAndOutputForms) {
  VQ7Database* database = fData->Db().Database();
  int32_t projectID = 0;
  std::vector<int32_t> tableIDs;
  database->OpenFormLists(projectID, tableIDs);
  VFormList* forms = database->GetTableFormList(fData->Db().Table("People"));
  ASSERT_NE(forms, nullptr);
  auto record = [](const char* name) {
    rform r;
    std::memset(&r, 0, sizeof r);
    r.name[0] = uint8_t(std::strlen(name));
    std::memcpy(r.name + 1, name, r.name[0]);
    return r;
  };
  ASSERT_TRUE(forms->AddFormWithLegacyInfo(11, record("Entry"), nullptr));
  ASSERT_TRUE(forms->AddFormWithLegacyInfo(12, record("List"), nullptr));

  auto process = kelp::VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
  process->SetStoredFormSize(300, 200);
  SetCurrentQ7Task(process.Get());
  VDBTableContext* people = Table("People");
  int32_t outputBefore = people->GetOutputForm().GetFormNumber();
  EXPECT_EQ(Run("Set detail form([People];\"Entry\")"), "undefined | none") << fData->Harness().ErrorsText() << fAlerts.ToUTF8();
  EXPECT_EQ(people->GetInputForm().GetFormNumber(), 11);
  EXPECT_EQ(people->GetOutputForm().GetFormNumber(), outputBefore);
  EXPECT_EQ(Run("Set list form([People];\"List\")"), "undefined | none");
  EXPECT_EQ(people->GetOutputForm().GetFormNumber(), 12);
  EXPECT_EQ(people->GetInputForm().GetFormNumber(), 11);
  EXPECT_EQ(Run("Set detail form([People];\"Missing\")"), "undefined | 81");
  EXPECT_EQ(people->GetInputForm().GetFormNumber(), 11);
  // With "*", the form would be loaded to measure it; no form loads yet, so nothing is stored.
  EXPECT_EQ(Run("Set detail form([People];\"List\";*)"), "undefined | none");
  EXPECT_EQ(people->GetInputForm().GetFormNumber(), 12);
  EXPECT_EQ(process->GetStoredFormWidth(), 300);
  EXPECT_EQ(process->GetStoredFormHeight(), 200);
  SetCurrentQ7Task(nullptr);
}

// Calls routine for command number on the harness's context as method text would, with no
// parameter.
void CallRoutine(VDBLanguageContext* context, void (*routine)(runtimeq7Link*), int32_t number) {
  calcblock block(context, nullptr, 0, nullptr);
  ChampVar result;
  BuildEmptyCV(kCV_Undefined, 0, result);
  runtimeq7Link link;
  link.fResult = &result;
  link.fBlock = &block;
  link.fCommandNumber = number;
  routine(&link);
}

// Uses the stack of the calling task until at most limit bytes are left, then runs body.
void WithStackBelow(size_t limit, const std::function<void()>& body) {
  volatile char pad[512];
  pad[0] = 1;
  if (freestack() > limit)
    WithStackBelow(limit, body);
  else
    body();
  pad[1] = pad[0];
}

// A list needs 12,000 bytes of stack: with less, -9996 and OK 0, and no list.
TEST_F(DataEntryCommands, TooLittleStackRefusesTheList) {
  AddPeople();
  Script(true);
  ASSERT_EQ(Run("OK:=1\nSet default table([People])"), "undefined | none");
  RunInTask(kelp::eTaskStyleFiber, 256 * 1024, [&] {
    WithStackBelow(11500, [&] { CallRoutine(Context(), do_Visualise, 59); });
  });
  EXPECT_TRUE(fTurns.empty());
  EXPECT_EQ(Context()->GetError(), -9996);
  EXPECT_EQ(fData->Harness().Var("OK"), "0");
}

// A process being ended stops the command at once: no loop, OK as it was.
TEST_F(DataEntryCommands, AnEndingProcessEntersNothing) {
  AddPeople();
  Script(true);
  ASSERT_EQ(Run("OK:=1\nSet default table([People])"), "undefined | none");
  RunInTask(kelp::eTaskStyleFiber, 256 * 1024, [&] {
    kelp::VTask::GetCurrent()->Kill();
    CallRoutine(Context(), do_ajout, 56);
    CallRoutine(Context(), do_Visualise, 59);
  });
  EXPECT_TRUE(fTurns.empty());
  EXPECT_EQ(fData->Harness().Var("OK"), "1");
}

// A list whose current row is known.
struct RowList : VFormListContext {
  void CloseRecordInList(bool) override {}
  int32_t GetCurrentRow() const override { return 4; }
};

// A list form's context.
class ListForm : public VFormContext {
 public:
  using VFormContext::VFormContext;
  VFormListContext* GetListContext() override { return &fList; }

 private:
  RowList fList;
};

// 897 answers the list's row (from 1) only in the code of the display-detail event of a form.
TEST_F(DataEntryCommands, DisplayedRowNumber) {
  EXPECT_EQ(Run("$0:=Displayed row number"), "0 | none");
  ListForm list(fData->Db().Database(), Context(), nullptr, false);
  VFormContext plain(fData->Db().Database(), Context(), nullptr, false);
  struct RowCase {
    VFormContext* form;
    uint32_t event;
    int32_t expected;
  } cases[] = {{&list, 8, 5}, {&list, 3, 0}, {&plain, 8, 0}, {nullptr, 8, 0}};
  for (const RowCase& c : cases) {
    calcblock block(Context(), c.form, 0, nullptr);
    block.fFormEvent = c.event;
    ChampVar result;
    BuildEmptyCV(kCV_Undefined, 0, result);
    runtimeq7Link link;
    link.fResult = &result;
    link.fBlock = &block;
    link.fCommandNumber = 897;
    do_DisplayedLineNumber(&link);
    EXPECT_EQ(DescribeValue(result), std::to_string(c.expected)) << c.event;
  }
}

}  // namespace
