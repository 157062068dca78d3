// The settings commands run from method text: the query settings on the data commands' test
// database, whose People.City starts a many-to-one relation to Cities; the triggers in progress on a
// database whose first table's trigger saves a record of the second; the administration window of a
// stand-alone database and the engine's memory-leak report.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "structure/parameter_record.h"
#include "structure/q7_database.h"
#include "app/shell/application_database.h"
#include "commands/data/settings_commands.h"
#include "core/value/champvar.h"
#include "language/runtime/base_context.h"
#include "language/runtime/query_lines.h"
#include "language/runtime/table_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/strata_bag_keys.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

class SettingsCommands : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
  }
  void TearDown() override { fData.reset(); }

  std::string Run(const std::string& text) { return fData->Run(text); }
  VDBBaseContext* Base() { return fData->Harness().GetContext()->GetBaseContext(); }
  VQuerySettings& Settings() { return Base()->GetQuerySettings(); }
  VDBTableContext* People() { return Base()->GetTableContext(int16_t(1), true); }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
};

TEST_F(SettingsCommands, QueryLimitAndLockAreKeptAndEachSetterCountsOneChange) {
  const int32_t before = Settings().GetChangeCounter();
  EXPECT_EQ(Run("Set search limit(25)\n$0:=Get search limit"), "25 | none");
  EXPECT_EQ(Settings().GetChangeCounter(), before + 1);
  EXPECT_EQ(Run("Set search locking(1=1)"), "undefined | none");
  EXPECT_TRUE(Settings().GetLockFlag());
  EXPECT_EQ(Settings().GetChangeCounter(), before + 2);
  EXPECT_EQ(Run("Set search destination(0)\nSet search destination(1;\"mine\")\nSet search limit(0)"),
            "undefined | none");
  EXPECT_EQ(Settings().GetChangeCounter(), before + 5);
  EXPECT_EQ(Settings().GetLimit(), 0);
}

// Each kind, then what 1155 reads back: kind, name and pointer.
TEST_F(SettingsCommands, DestinationOfEachKindReadsBack) {
  struct DestinationCase {
    const char* set;
    const char* expected;
    const char* pointer;
  };
  const char* read = "\n<>n:=\"x\"\nGet search destination(<>k;<>n;<>p)\n$0:=Value to text(<>k)+\"/\"+<>n";
  const std::vector<DestinationCase> cases = {
      {"Set search destination(1;\"mine\")", "'1/mine' | none", "pointer Nil"},
      {"Set search destination(2;\"picked\")", "'2/picked' | none", "pointer Nil"},
      {"Set search destination(3;<>v)", "'3/' | none", "pointer -><>v"},
      {"Set search destination(3;\"\";-><>w)", "'3/' | none", "pointer -><>w"},
      {"Set search destination(0)", "'0/' | none", "pointer Nil"},
  };
  for (const DestinationCase& c : cases) {
    EXPECT_EQ(Run(std::string(c.set) + read), c.expected) << c.set;
    EXPECT_EQ(fData->Harness().Var("<>p"), c.pointer) << c.set;
  }
}

TEST_F(SettingsCommands, DestinationRefusalsChangeNothing) {
  ASSERT_EQ(Run("Set search destination(1;\"kept\")"), "undefined | none");
  const int32_t before = Settings().GetChangeCounter();
  // Kind 3 without a variable, and kinds outside 0 to 3.
  EXPECT_EQ(Run("Set search destination(3;\"text\")"), "undefined | 30");
  EXPECT_EQ(Run("Set search destination(4;\"text\")"), "undefined | 48");
  EXPECT_EQ(Run("Set search destination(-1)"), "undefined | 48");
  kelp::VString name;
  EXPECT_EQ(Settings().GetDestination(nullptr, &name), kQueryDest_Set);
  EXPECT_EQ(name.ToUTF8(), "kept");
  EXPECT_EQ(Settings().GetChangeCounter(), before);
}

// A pointer given as the third parameter is the destination, even an empty one; the settings hold
// their own reference to it.
TEST_F(SettingsCommands, DestinationVariableIsThePointerGiven) {
  ASSERT_EQ(Run("Set search destination(0)\nGet search destination($k;$n;<>none)\n"
                "Set search destination(3;\"\";<>none)"),
            "undefined | none");
  VQ7Pointer* pointer = reinterpret_cast<VQ7Pointer*>(1);
  EXPECT_EQ(Settings().GetDestination(&pointer, nullptr), kQueryDest_Variable);
  EXPECT_EQ(pointer, nullptr);
  ASSERT_EQ(Run("Set search destination(3;<>count)"), "undefined | none");
  Settings().GetDestination(&pointer, nullptr);
  ASSERT_NE(pointer, nullptr);
  EXPECT_TRUE(pointer->IsVariablePointer());
}

TEST_F(SettingsCommands, ForcedAutomaticRelations) {
  const char* read = "\nGet automatic relation mode($m;$o)\n$0:=Value to text($m)+\"/\"+Value to text($o)";
  EXPECT_EQ(Run(std::string("Set automatic relation mode(1=1;1=1)") + read), "'True/True' | none");
  // One parameter changes only the many-to-one flag; so does a second one that is no boolean.
  EXPECT_EQ(Run(std::string("Set automatic relation mode(1=0)") + read), "'False/True' | none");
  EXPECT_EQ(Run(std::string("Set automatic relation mode(1=1;\"no\")") + read), "'True/True' | none");
  EXPECT_EQ(Run(std::string("Set automatic relation mode(1=0;0)") + read), "'False/False' | none");
}

TEST_F(SettingsCommands, FieldRelationStates) {
  const char* read =
      "\n$0:=Value to text(OK)+\"/\"+Value to text($m)+\"/\"+Value to text($o)";
  // The process's states of People.City, then the effective ones with "*".
  EXPECT_EQ(Run(std::string("Set field relation mode([People]City;2;3)\nGet field relation mode([People]City;$m;$o)") + read),
            "'1/2/3' | none");
  EXPECT_EQ(Run(std::string("Get field relation mode([People]City;$m;$o;*)") + read), "'1/2/3' | none");
  EXPECT_EQ(Run(std::string("Set field relation mode([People]City;3;2)\nGet field relation mode([People]City;$m;$o;*)") + read),
            "'1/3/2' | none");
  // 0 leaves a direction alone.
  EXPECT_EQ(Run(std::string("Set field relation mode([People]City;0;3)\nGet field relation mode([People]City;$m;$o)") + read),
            "'1/3/3' | none");
  // A whole table: its many-to-one relations, and the one-to-many relations that end at it.
  const char* readTable =
      "\n$ok:=OK\nGet field relation mode([People]City;$m;$o)\n"
      "$0:=Value to text($ok)+\"/\"+Value to text($m)+\"/\"+Value to text($o)";
  EXPECT_EQ(Run(std::string("Set field relation mode([People];2;2)") + readTable), "'1/2/3' | none");
  EXPECT_EQ(Run(std::string("Set field relation mode([Cities];0;2)") + readTable), "'1/2/2' | none");
}

TEST_F(SettingsCommands, FieldRelationRefusals) {
  ASSERT_EQ(Run("Set field relation mode([People]City;2;2)"), "undefined | none");
  struct RefusalCase {
    const char* text;
    const char* expected;
  };
  const std::vector<RefusalCase> cases = {
      // Both 0: nothing to do, no error.
      {"OK:=1\nSet field relation mode([People]City;0;0)\n$0:=OK", "0 | none"},
      {"OK:=1\nSet field relation mode([People]City;4;0)", "undefined | 48"},
      {"OK:=1\nSet field relation mode([People]City;2;-1)", "undefined | 48"},
      // A field that starts no relation.
      {"OK:=1\nSet field relation mode([People]Name;2;2)", "undefined | 16"},
      {"OK:=1\nGet field relation mode([People]Name;$m;$o)", "undefined | 16"},
  };
  for (const RefusalCase& c : cases) EXPECT_EQ(Run(c.text), c.expected) << c.text;
  EXPECT_EQ(fData->Harness().Var("OK"), "0");
  // The refused settings left the relation as it was.
  EXPECT_EQ(People()->GetAutoAller(15), 2);
  EXPECT_EQ(People()->GetAutoRetour(15), 2);
}

TEST_F(SettingsCommands, OutsideAnyTriggerThereIsNoLevel) {
  EXPECT_EQ(Run("$e:=-1\nGet trigger details(1;$e;$t;$r)\n$0:=Value to text(Trigger depth)+\"/\"+"
                "Value to text(Current trigger event)+\"/\"+Value to text($e)"),
            "'0/0/-1' | none");
}

TEST_F(SettingsCommands, AdministrationWindowOfAStandAloneDatabase) {
  ASSERT_TRUE(VQ7Database::GetApplicationDatabase()->IsStandAlone());
  EXPECT_EQ(Run("OK:=1\nShow administration window\n$0:=OK"), "0 | none");
}

// Whether a memory-leak report, as Run describes the command's result, says that tracking runs.
bool ReportsTracking(const std::string& described) {
  size_t at = described.find("\"tracking\"");
  if (at == std::string::npos) return false;
  at = described.find_first_not_of(" :", at + 10);
  return at != std::string::npos && described.compare(at, 4, "true") == 0;
}

TEST_F(SettingsCommands, MemoryLeakReport) {
  // While tracking, the report says so; it goes into the BLOB as UTF-8 bytes.
  const std::string started = Run("_Q7_CHECK MEMORY LEAKS(1=1)\n$0:=_Q7_Get memory leaks(<>b)");
  EXPECT_TRUE(ReportsTracking(started)) << started;
  ASSERT_EQ(started.substr(started.size() - 8), "' | none");
  const std::string report = started.substr(1, started.size() - 9);
  EXPECT_EQ(fData->Harness().Var("<>b"), "blob " + std::to_string(report.size()));
  // "*" after the flag changes nothing; false stops.
  EXPECT_TRUE(ReportsTracking(Run("_Q7_CHECK MEMORY LEAKS(1=0;*)\n$0:=_Q7_Get memory leaks")));
  const std::string stopped = Run("_Q7_CHECK MEMORY LEAKS(1=0)\n$0:=_Q7_Get memory leaks");
  EXPECT_FALSE(ReportsTracking(stopped));
  EXPECT_NE(stopped.find("tracking"), std::string::npos) << stopped;
  // "*" as the last parameter gives an empty report.
  EXPECT_EQ(Run("$0:=_Q7_Get memory leaks(<>b;*)"), "'' | none");
  EXPECT_EQ(fData->Harness().Var("<>b"), "blob 0");
  EXPECT_EQ(Run("$0:=_Q7_Get memory leaks(*)"), "'' | none");
}

// Triggers that read the trigger commands: the first table's trigger notes what it sees and saves a
// record of the second table, whose trigger notes both levels.
class TriggerSettingsCommands : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-settings-triggers");
    database_builder::Description description;
    description.tables = {{"Guarded", {{"Name", kStrataField_String, 40}}}, {"Plain", {{"Name", kStrataField_String, 40}}}};
    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = kelp::VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    VQ7Database::SetApplicationDatabase(fDatabase.Get());
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
    ASSERT_TRUE(fHarness->AddMethod("Guarded_trigger",
                                    "<>outerEvent:=Current trigger event\n<>outerDepth:=Trigger depth\n"
                                    "Create new record([Plain])\nSave current record([Plain])"));
    ASSERT_TRUE(fHarness->AddMethod("Plain_trigger",
                                    "<>innerEvent:=Current trigger event\n<>innerDepth:=Trigger depth\n"
                                    "Get trigger details(1;<>e1;<>t1;<>r1)\nGet trigger details(2;<>e2;<>t2;<>r2)\n"
                                    "Get trigger details(3;<>e3;<>t3;<>r3)"));
    std::vector<uint8_t> record = fDatabase->GetParameterRecord();
    ASSERT_TRUE(parameter_record::GrowToEntries(record, 2));
    for (int16_t table : {1, 2})
      parameter_record::Set32(record, parameter_record::EntryField(table, parameter_record::kTriggerInEntry),
                              fDatabase->GetMethodIDFromName(kelp::VString(table == 1 ? "Guarded_trigger" : "Plain_trigger")));
    fDatabase->SetParameterRecord(record);
    auto extra = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
    StrataBagKeys::trigger_insert.Set(extra.Get(), true);
    for (int16_t table : {1, 2}) {
      auto engineTable = kelp::VRefPtr<CStrataTable>::Adopt(fDatabase->GetStrataBase()->RetainNthTable(table));
      ASSERT_EQ(engineTable->SetExtraProperties(extra.Get()), kelp::VE_OK);
    }
    fDatabase->SynchronizeFromStrataStructure(false);
    fData = fHarness->GetContext()->GetBaseContext();
  }
  void TearDown() override {
    fHarness.reset();
    if (VQ7Database::GetApplicationDatabase() == fDatabase.Get()) VQ7Database::SetApplicationDatabase(nullptr);
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  std::string fFolder;
  kelp::VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
  VDBBaseContext* fData = nullptr;
};

TEST_F(TriggerSettingsCommands, ASaveInsideATriggerShowsBothLevels) {
  ASSERT_TRUE(fHarness->AddMethod("Save_guarded", "<>e3:=-7\nCreate new record([Guarded])\nSave current record([Guarded])"));
  fHarness->Run("Save_guarded");
  EXPECT_TRUE(fHarness->Errors().empty());
  EXPECT_EQ(fHarness->Var("<>outerEvent"), "1");
  EXPECT_EQ(fHarness->Var("<>outerDepth"), "1");
  EXPECT_EQ(fHarness->Var("<>innerEvent"), "1");
  EXPECT_EQ(fHarness->Var("<>innerDepth"), "2");
  // Level 1 is the outermost trigger: the first table's.
  EXPECT_EQ(fHarness->Var("<>e1"), "1");
  EXPECT_EQ(fHarness->Var("<>t1"), "1");
  EXPECT_EQ(fHarness->Var("<>e2"), "1");
  EXPECT_EQ(fHarness->Var("<>t2"), "2");
  // A level beyond the stack writes nothing.
  EXPECT_EQ(fHarness->Var("<>e3"), "-7r");
  EXPECT_EQ(fData->CountTriggersInProgress(), 0);
}

}  // namespace
