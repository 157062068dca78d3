// The base context: one table context per table, the fall-backs to the inert context, the contexts'
// lifecycle and the base answers of the engine operations; the read-only states filled and streamed;
// the triggers run on a database written by the builder.
#include "language/runtime/base_context.h"
#include "data/trigger_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "structure/parameter_record.h"
#include "app/shell/application_database.h"
#include "language/runtime/db_record.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/strata_bag_keys.h"
#include "structure/strata_table_proxy.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;

namespace {

// A table context that records what its base context asks of it.
class LoggingContext : public VDBTableContext {
 public:
  // Borrows base and log from the test. servesSubtables decides whether CreateSubTableContext
  // answers a context or null, which lets one test cover both outcomes.
  LoggingContext(VDBBaseContext* base, VStrataTableProxy* table, std::string* log, bool servesSubtables)
      : VDBTableContext(base, table), fBase(base), fLog(log), fServesSubtables(servesSubtables) {}

  VDBBaseContext* GetBaseContext() const override { return fBase; }
  // Logs "sub <field>;" for every request, served or not. The child it makes never serves
  // subtables itself, so serving stops one level below the master.
  VDBTableContext* CreateSubTableContext(VStrataTableProxy* subtable, int16_t field) override {
    *fLog += "sub " + std::to_string(field) + ";";
    return fServesSubtables ? new LoggingContext(fBase, subtable, fLog, false) : nullptr;
  }
  void PopAllRecords() override { *fLog += "pop;"; }
  // Logs before chaining to the base class, so the entry appears even while the base context is
  // tearing its table contexts down.
  void ReleaseDependencies() override {
    *fLog += "release;";
    VDBTableContext::ReleaseDependencies();
  }

 private:
  // Kept apart from the base class so GetBaseContext can answer it directly.
  VDBBaseContext* fBase;
  // Borrowed pointer to the string the owning ServingBase also writes to.
  std::string* fLog;
  bool fServesSubtables;
};

// A base context that serves the tables named in fServed with logging contexts.
class ServingBase : public VDBBaseContext {
 public:
  // log outlives the context: its table contexts write to it while the base class releases them.
  ServingBase(VQ7Database* database, std::string& log) : VDBBaseContext(database), fLog(log) {}
  // Logs "create <number>;" for every table it is asked about, served or not. Only an exact UTF-8
  // match with fServed gets a LoggingContext. Null sends the base class to its inert context, as
  // the tests below check.
  VDBTableContext* DoCreateTableContext(VStrataTableProxy* table) override {
    fLog += "create " + std::to_string(table->GetTableNumber()) + ";";
    kelp::VString name;
    table->GetName(name);
    if (name.ToUTF8() != fServed) return nullptr;
    return new LoggingContext(this, table, &fLog, fServesSubtables);
  }

  // The one table name this base serves; set by each test after construction.
  std::string fServed;
  bool fServesSubtables = false;
  // Shared with every LoggingContext this base makes, so one string shows the order of creates,
  // subtable requests, pops and releases.
  std::string& fLog;
};

class BaseContextTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fDb.IsReady()); }
  // T's second field is Sub, the subtable field, so this is T_Sub's proxy. The 2 is also the field
  // number the master's context is asked with, hence the "sub 2;" entries below.
  VStrataTableProxy* Subtable() { return fDb.Table("T")->GetSubTable(2); }

  std::string fLog;
  // Three tables. T has a Word field and a Sub field naming T_Sub as its subtable. T_Sub has the
  // subtable key and a Long. U stands apart, so ServingBase can be made to refuse it.
  structure_test::TestDatabase fDb{{{"T", {{"Word", kStrataField_Word}, {"Sub", kStrataField_SubTable, 0, "T_Sub"}}},
                                    {"T_Sub", {{"Master", kStrataField_SubTableKey}, {"Qty", kStrataField_Long}}},
                                    {"U", {{"Word", kStrataField_Word}}}}};
};

// A lookup with create false never calls DoCreateTableContext, so the log stays empty. Only the
// first request with create true makes the context. Later lookups by proxy or by number answer the
// same pointer, leaving one "create" entry.
TEST_F(BaseContextTest, OneContextPerTableMadeOnFirstRequest) {
  auto base = VRefPtr<ServingBase>::Adopt(new ServingBase(fDb.Database(), fLog));
  base->fServed = "T";
  VStrataTableProxy* table = fDb.Table("T");
  EXPECT_EQ(base->GetTableContext(table, false), nullptr);
  EXPECT_EQ(base->fLog, "");
  VDBTableContext* context = base->GetTableContext(table, true);
  ASSERT_TRUE(context);
  EXPECT_EQ(base->GetTableContext(table, true), context);
  EXPECT_EQ(base->GetTableContext(table, false), context);
  // The number form of GetTableContext finds the context made through the proxy form, so both
  // forms share one table of contexts.
  EXPECT_EQ(base->GetTableContext(table->GetTableNumber(), false), context);
  EXPECT_EQ(base->fLog, "create " + std::to_string(table->GetTableNumber()) + ";");
  EXPECT_EQ(context->GetBaseContext(), base.Get());
  // A null proxy and an unknown table number answer null even when asked to create.
  EXPECT_EQ(base->GetTableContext(nullptr, true), nullptr);
  EXPECT_EQ(base->GetTableContext(int16_t(999), true), nullptr);

  // A table the implementation cannot serve gets the inert context, once.
  VDBTableContext* inert = base->GetTableContext(fDb.Table("U"), true);
  ASSERT_TRUE(inert);
  // DoCreateTableContext refused U, so the base class supplied a VDBTableContext_void that still
  // points back to this base.
  EXPECT_NE(dynamic_cast<VDBTableContext_void*>(inert), nullptr);
  EXPECT_EQ(inert->GetBaseContext(), base.Get());
  // Asking again answers the same inert context rather than a new one.
  EXPECT_EQ(base->GetTableContext(fDb.Table("U"), true), inert);

  // The retained form gives the caller a reference of its own.
  VDBTableContext* retained = base->RetainTableContext(table);
  // RetainTableContext answers the stored context with one more reference owned by the caller.
  EXPECT_EQ(retained, context);
  // Release answers 1 here, so the base context still holds its own reference after the caller
  // drops its one.
  EXPECT_EQ(retained->Release(), 1);
  EXPECT_EQ(base->RetainTableContext(nullptr), nullptr);
}

// A subtable's context never comes from DoCreateTableContext for the subtable itself. The base
// makes or finds the master T's context first, then asks that context's CreateSubTableContext with
// the subtable field number. A null answer there, or an inert master that is never asked, leaves
// the subtable with an inert context.
TEST_F(BaseContextTest, ASubtableAsksItsMasterTablesContext) {
  struct Case {
    std::string served;
    bool servesSubtables;
    std::string log;  // what the base context asked, %n standing for T's number
    bool inert;
  };
  const std::string t = std::to_string(fDb.Table("T")->GetTableNumber());
  // Each row runs on a fresh base with the same log. Rows: master served and serving subtables;
  // master served but refusing; master refused, so no "sub" entry at all.
  const std::vector<Case> cases = {
      {"T", true, "create " + t + ";sub 2;", false},   // the master's context makes it
      {"T", false, "create " + t + ";sub 2;", true},   // the master's context makes none
      {"", false, "create " + t + ";", true},          // the master itself is inert
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    fLog.clear();
    auto base = VRefPtr<ServingBase>::Adopt(new ServingBase(fDb.Database(), fLog));
    base->fServed = c.served;
    base->fServesSubtables = c.servesSubtables;
    VDBTableContext* context = base->GetTableContext(Subtable(), true);
    ASSERT_TRUE(context);
    EXPECT_EQ(base->fLog, c.log);
    // Inertness follows the row. An inert subtable context still reports IsSubTable, so callers
    // can tell it from an inert top-level one.
    EXPECT_EQ(dynamic_cast<VDBTableContext_void*>(context) != nullptr, c.inert);
    if (c.inert) {
      EXPECT_TRUE(context->IsSubTable());
    }
    // The subtable's context is stored like any other: a second lookup without create finds it.
    EXPECT_EQ(base->GetTableContext(Subtable(), false), context);
    // The master's context, inert or not, was made on the way and is stored too.
    EXPECT_NE(base->GetTableContext(fDb.Table("T"), false), nullptr);
  }
}

// PopAllRecords forwards to each table context. Reinit clears both forced-link flags but keeps the
// contexts. ReleaseDependencies releases each context and forgets it, so a later lookup without
// create answers null.
TEST_F(BaseContextTest, ContextsAreReinitialisedPoppedAndReleased) {
  auto base = VRefPtr<ServingBase>::Adopt(new ServingBase(fDb.Database(), fLog));
  base->fServed = "T";
  VDBTableContext* context = base->GetTableContext(fDb.Table("T"), true);
  base->fLog.clear();
  base->PopAllRecords();
  EXPECT_EQ(base->fLog, "pop;");

  base->SetForcedLinksAuto(true, true);
  base->Reinit();
  EXPECT_FALSE(base->GetForcedLinksAutoManyToOne());
  EXPECT_FALSE(base->GetForcedLinksAutoOneToMany());
  EXPECT_EQ(base->GetTableContext(fDb.Table("T"), false), context);

  // An extra reference keeps the context alive through ReleaseDependencies, so its final Release
  // can show the count.
  context->Retain();
  base->fLog.clear();
  base->ReleaseDependencies();
  EXPECT_EQ(base->fLog, "release;");
  EXPECT_EQ(base->GetTableContext(fDb.Table("T"), false), nullptr);
  // Zero means the base context gave up its only reference during ReleaseDependencies.
  EXPECT_EQ(context->Release(), 0);
}

// Every transaction call on the plain base class fails or answers zero, and it has no engine base
// context. Its own context factory leaves every table to the inert context.
TEST_F(BaseContextTest, TheBaseClassHasNoTransaction) {
  auto base = VRefPtr<VDBBaseContext>::Adopt(new VDBBaseContext(fDb.Database()));
  EXPECT_FALSE(base->StartTransaction());
  EXPECT_EQ(base->GetTransactionLevel(), 0);
  EXPECT_FALSE(base->InTransaction());
  EXPECT_FALSE(base->CurrentTransActive());
  EXPECT_FALSE(base->CommitTransaction());
  EXPECT_FALSE(base->RollBackTransaction());
  EXPECT_EQ(base->GetStrataBaseContext(), nullptr);
  EXPECT_NE(dynamic_cast<VDBTableContext_void*>(base->GetTableContext(fDb.Table("T"), true)), nullptr);
}

// ------------------------------------------------------------------------------------------------
// Read-only states and triggers, over table contexts that keep a position and a stack of current
// records as the engine-backed ones do.

class StackingContext : public VDBTableContext {
 public:
  // Tests read and write the public fields directly to stage positions, read-only flags, exclusion
  // and the pushed records.
  StackingContext(VDBBaseContext* base, VStrataTableProxy* table) : VDBTableContext(base, table), fBase(base) {}

  VDBBaseContext* GetBaseContext() const override { return fBase; }
  // The position a trigger may move; ATriggerThatMovesItsTablesRecordRaisesAnError changes it from
  // inside a trigger.
  int32_t GetCurrentSelectedRecordNumber() override { return fPosition; }
  bool IsReadOnly() override { return fReadOnly; }
  // Reporting to the base context on every set is what marks the read-only states as changed for
  // streaming. It reports even when the value does not change.
  void SetReadOnly(bool readOnly) override {
    fReadOnly = readOnly;
    fBase->DidSetTableReadOnly(GetTableNumber(), readOnly);
  }
  bool IsExcludedFromAutoLinkActivation() override { return fExcluded; }
  // Each push keeps a counted reference to the current record, which may be null. Each pull
  // restores the most recent one and answers false on an empty stack. The trigger tests expect the
  // stack empty afterwards, so every push was matched.
  bool PushCurrentRecordInternally() override {
    fStack.emplace_back(GetCurrentRecord());
    return true;
  }
  bool PullCurrentRecordInternally() override {
    if (fStack.empty()) return false;
    SetCurrentRecord(fStack.back().Get());
    fStack.pop_back();
    return true;
  }
  // Drops the stacked references before the base class releases the rest.
  void ReleaseDependencies() override {
    fStack.clear();
    VDBTableContext::ReleaseDependencies();
  }

  int32_t fPosition = 0;
  bool fReadOnly = false;
  bool fExcluded = false;
  // Records saved by PushCurrentRecordInternally, newest at the back.
  std::vector<VRefPtr<VDBRecord>> fStack;

 private:
  VDBBaseContext* fBase;
};

class StackingBase : public VDBBaseContext {
 public:
  explicit StackingBase(VQ7Database* database) : VDBBaseContext(database) {}
  // Never answers null, so no table of these bases gets the inert context.
  VDBTableContext* DoCreateTableContext(VStrataTableProxy* table) override { return new StackingContext(this, table); }
  // Always creates on demand; the cast holds because DoCreateTableContext makes only
  // StackingContexts.
  StackingContext* Context(VStrataTableProxy* table) { return static_cast<StackingContext*>(GetTableContext(table, true)); }
};

// Answers the exact bytes a streaming call wrote. The ifNecessary form may write only a zero
// length and reports through outWritten. The unconditional form counts as written.
std::vector<uint8_t> Streamed(VDBBaseContext* base, bool ifNecessary, bool* outWritten = nullptr) {
  kelp::VMemoryStream stream;
  stream.OpenWriting();
  bool written = true;
  if (ifNecessary)
    written = base->StreamTableReadOnlyStatesIfNecessary(&stream);
  else
    base->StreamTableReadOnlyStates(&stream);
  if (outWritten) *outWritten = written;
  stream.CloseWriting();
  return std::vector<uint8_t>(stream.GetDataPtr(), stream.GetDataPtr() + stream.GetSize());
}

// Builds expected stream bytes: the 4-byte length in native byte order, then the payload. On a
// little-endian machine Int32Then(2, {0x02, 0x02}) is 02 00 00 00 02 02.
std::vector<uint8_t> Int32Then(int32_t n, std::vector<uint8_t> bytes) {
  std::vector<uint8_t> out(4);
  std::memcpy(out.data(), &n, 4);  // the stream writes in the machine's order
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

class ReadOnlyStatesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fDb.IsReady()); }
  // Tables are named T1 to T11 and numbered in that order, as the check on T10's number below
  // shows.
  VStrataTableProxy* Table(int n) { return fDb.Table(("T" + std::to_string(n)).c_str()); }

  static std::vector<structure_test::TableDescription> Tables() {
    std::vector<structure_test::TableDescription> tables;
    for (const char* name : {"T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9", "T10", "T11"})
      tables.push_back({name, {{"Word", kStrataField_Word}}});
    return tables;
  }
  structure_test::TestDatabase fDb{Tables()};
};

// Table n is bit (n-1)%8 of byte (n-1)/8, after an int32 byte count. Table 2 gives byte 0 bit 1
// (0x02), and table 10 gives byte 1 bit 1 (0x02). Table 1 has a context but is read-write, so it
// sets nothing.
TEST_F(ReadOnlyStatesTest, StreamedAsABitMapAfterItsLength) {
  auto base = VRefPtr<StackingBase>::Adopt(new StackingBase(fDb.Database()));
  // Nothing asked yet: no bit map.
  EXPECT_EQ(Streamed(base.Get(), false), Int32Then(0, {}));
  base->Context(Table(1));
  base->Context(Table(2))->SetReadOnly(true);
  base->Context(Table(10))->SetReadOnly(true);
  ASSERT_EQ(base->Context(Table(10))->GetTableNumber(), 10);
  EXPECT_EQ(Streamed(base.Get(), false), Int32Then(2, {0x02, 0x02}));

  // Only a change since the last transmission sends the states again, even to the same value.
  bool written = false;
  // The first conditional stream after SetReadOnly calls writes the full map and clears the change
  // mark. The next one writes only a zero length and answers false.
  EXPECT_EQ(Streamed(base.Get(), true, &written), Int32Then(2, {0x02, 0x02}));
  EXPECT_TRUE(written);
  EXPECT_EQ(Streamed(base.Get(), true, &written), Int32Then(0, {}));
  EXPECT_FALSE(written);
  // Setting a table to the read-only value it already has still counts as a change.
  base->Context(Table(2))->SetReadOnly(true);
  EXPECT_EQ(Streamed(base.Get(), true, &written), Int32Then(2, {0x02, 0x02}));
  EXPECT_TRUE(written);
}

// The vector grows to one entry per table, entry n-1 for table n, with new entries read-write.
// Table 1 has no context, and its existing value 9 survives.
TEST_F(ReadOnlyStatesTest, FilledOnePerTable) {
  auto base = VRefPtr<StackingBase>::Adopt(new StackingBase(fDb.Database()));
  base->Context(Table(2))->SetReadOnly(true);
  base->Context(Table(3))->fExcluded = true;
  // A table excluded from auto-link activation reports ExcludedFromAutoLinks even though it is
  // also read-only.
  base->Context(Table(3))->SetReadOnly(true);  // excluded wins
  base->Context(Table(4));
  std::vector<uint8_t> states = {9};  // an existing entry is kept
  EXPECT_EQ(base->FillTableReadOnlyStates(states), kelp::VE_OK);
  std::vector<uint8_t> expected(11, kTableState_ReadWrite);
  expected[0] = 9;
  expected[1] = kTableState_ReadOnly;
  expected[2] = kTableState_ExcludedFromAutoLinks;
  EXPECT_EQ(states, expected);

  // While a formula runs for the engine every table is read-only: an empty vector.
  base->IncrementAllTablesReadOnly();
  base->IncrementAllTablesReadOnly();
  base->DecrementAllTablesReadOnly();
  EXPECT_EQ(base->FillTableReadOnlyStates(states), kelp::VE_OK);
  EXPECT_TRUE(states.empty());
  // Reinit resets the counter, so the per-table states come back.
  base->Reinit();
  EXPECT_FALSE(base->AreAllTablesReadOnly());
  EXPECT_EQ(base->FillTableReadOnlyStates(states), kelp::VE_OK);
  EXPECT_EQ(states.size(), 11u);
}

// Setting every table read-only makes a context for each of the 11 tables, so lookups without
// create succeed. The map is 0xFF for tables 1 to 8 and 0x07 for tables 9 to 11.
TEST_F(ReadOnlyStatesTest, AllTablesReadOnlyMakesContextsOnlyWhenSetting) {
  auto base = VRefPtr<StackingBase>::Adopt(new StackingBase(fDb.Database()));
  base->SetAllTablesReadOnly(true);
  for (int n = 1; n <= 11; ++n) {
    VDBTableContext* context = base->GetTableContext(Table(n), false);
    ASSERT_TRUE(context) << n;
    EXPECT_TRUE(context->IsReadOnly()) << n;
  }
  EXPECT_EQ(Streamed(base.Get(), false), Int32Then(2, {0xFF, 0x07}));

  // Clearing only changes contexts that already exist: table 5 turns read-write, and table 1 still
  // has none.
  auto fresh = VRefPtr<StackingBase>::Adopt(new StackingBase(fDb.Database()));
  fresh->Context(Table(5))->SetReadOnly(true);
  fresh->SetAllTablesReadOnly(false);
  EXPECT_FALSE(fresh->Context(Table(5))->IsReadOnly());
  EXPECT_EQ(fresh->GetTableContext(Table(1), false), nullptr);
}

// With no settings bag content the answer is true. Mode 0 follows query_by_formula_uses_joins,
// mode 2 is always true, and modes 1 and 3 are false even with the setting on. Reinit returns the
// mode to 0.
TEST_F(ReadOnlyStatesTest, QueryFormulaJoinsFollowTheModeThenTheSetting) {
  auto base = VRefPtr<StackingBase>::Adopt(new StackingBase(fDb.Database()));
  auto settings = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  fDb.Database()->SetSettings(settings.Get());
  EXPECT_TRUE(base->ShouldAutoJoinInQueryFormula());  // not set: true
  auto server = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  auto misc = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  misc->SetAttribute(kelp::VString("query_by_formula_uses_joins"), false);
  misc->SetAttribute(kelp::VString("query_by_formula_on_server"), false);
  server->AddElement(kelp::VString("misc"), misc.Get());
  settings->AddElement(kelp::VString("server"), server.Get());
  // The bag was attached before its elements were added, and the database reads the new value, so
  // the settings are read when asked rather than copied.
  EXPECT_FALSE(fDb.Database()->QueryByFormulaOnServer());
  struct Case {
    uint8_t mode;
    bool setting;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{0, false, false}, {0, true, true}, {2, false, true}, {1, true, false},
                                         {3, true, false}}) {
    SCOPED_TRACE(int(c.mode));
    misc->SetAttribute(kelp::VString("query_by_formula_uses_joins"), c.setting);
    base->SetQueryFormulaJoinsMode(c.mode);
    EXPECT_EQ(base->ShouldAutoJoinInQueryFormula(), c.expected);
  }
  base->Reinit();
  EXPECT_EQ(base->GetQueryFormulaJoinsMode(), 0);
}

// Triggers on a database written by the builder: tables Orders and Lines, each with a trigger method
// that counts its runs, calls "Test none" (whose body the test gives) and answers <>answer.
class TriggerTest : public ::testing::Test {
 protected:
  // Builds and opens a two-table database. It stores each table's trigger method in the parameter
  // record and flags saving-new and deleting in the engine tables. It then resynchronises,
  // uninstalls the engine callback, zeroes the counters, and opens an engine base context from a
  // new process context.
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-base-context-triggers");
    database_builder::Description description;
    description.tables = {{"Orders", {{"Qty", kStrataField_Long}}}, {"Lines", {{"Qty", kStrataField_Long}}}};
    description.projectMethods = {{"Orders_trigger", "<>orders:=<>orders+1\nTest none\n$0:=<>answer"},
                                  {"Lines_trigger", "<>lines:=<>lines+1\nTest none\n$0:=<>answer"},
                                  {"Save_order", "Test any\n<>after:=1"}};
    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;

    // Each table's trigger method, and its flags for saving a new record and deleting.
    std::vector<uint8_t> record = fDatabase->GetParameterRecord();
    // Makes entries for tables 1 and 2 exist before their trigger fields are written.
    ASSERT_TRUE(parameter_record::GrowToEntries(record, 2));
    for (int16_t table : {1, 2}) {
      const char* method = table == 1 ? "Orders_trigger" : "Lines_trigger";
      parameter_record::Set32(record, parameter_record::EntryField(table, parameter_record::kTriggerInEntry),
                              fDatabase->GetMethodIDFromName(kelp::VString(method)));
      auto extra = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
      StrataBagKeys::trigger_insert.Set(extra.Get(), true);
      StrataBagKeys::trigger_delete.Set(extra.Get(), true);
      auto engineTable = VRefPtr<CStrataTable>::Adopt(Table(table)->RetainStrataTable());
      ASSERT_EQ(engineTable->SetExtraProperties(extra.Get()), kelp::VE_OK);
    }
    fDatabase->SetParameterRecord(record);
    // Runs after both the parameter record and the extra properties are written, so trigger
    // definitions see the method and the flags together.
    fDatabase->SynchronizeFromStrataStructure(false);
    // These tests call the triggers themselves; the engine's callback would refuse the saves of their
    // engine context, which no process owns.
    UninstallTriggerManager(fDatabase.Get());

    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
    SetVar("<>orders", 0);
    SetVar("<>lines", 0);
    fBase = VRefPtr<StackingBase>::Adopt(new StackingBase(fDatabase.Get()));
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    fProcess = VRefPtr<CStrataContext>::Adopt(fManager->NewContext());
    fEngine = VRefPtr<CStrataBaseContext>::Adopt(fProcess->RetainBaseContext(fDatabase->GetStrataBase(), true));
  }
  // Releases in dependency order. The wrapped records, built on fBase's contexts and fEngine's
  // records, go first. Then the base context and harness, then the engine context before its
  // process, then the database before its folder is removed.
  void TearDown() override {
    fRecords.clear();
    fBase = nullptr;
    fHarness.reset();
    fEngine = nullptr;
    fProcess = nullptr;
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  VStrataTableProxy* Table(int16_t n) { return fDatabase->GetCritHandle(n); }
  // A saved record of table n, wrapped for its context in fBase.
  VDBRecord* SavedRecord(int16_t n) {
    // Makes a new engine record in fEngine, saves it, and wraps it for the table's context in
    // fBase. fRecords keeps it alive until TearDown, so the returned pointer stays valid.
    auto engineTable = VRefPtr<CStrataTable>::Adopt(Table(n)->RetainStrataTable());
    auto engineRecord = VRefPtr<CStrataRecord>::Adopt(engineTable->NewRecord(fEngine.Get()));
    EXPECT_TRUE(engineRecord && engineRecord->Save());
    fRecords.push_back(VRefPtr<VDBRecord>::Adopt(new VDBRecord_strata(fBase->Context(Table(n)), engineRecord.Get())));
    return fRecords.back().Get();
  }
  void OnTestNone(std::function<void()> body) {
    // Every trigger method calls "Test none", so body runs inside whichever trigger is executing.
    fHarness->SetCommand(VLanguageHarness::CommandNumber("Test none"), [body](runtimeq7Link*) { body(); });
  }
  // Globals are set as reals, which is why Var answers values such as "1r".
  void SetVar(const char* name, double value) {
    ChampVar cell;
    BuildEmptyCV(kCV_Real, 0, cell);
    CVSet<double>(cell, kCVOff_Payload, value);
    fHarness->SetVar(name, cell);
  }
  void SetAnswer(double value) { SetVar("<>answer", value); }

  std::string fFolder;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
  VRefPtr<StackingBase> fBase;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fEngine;
  std::vector<VRefPtr<VDBRecord>> fRecords;
};

// A trigger is defined only for events the table flags and only when it has a trigger method.
// Loading and saving existing records were not flagged. 0, 5 and a null table answer false.
TEST_F(TriggerTest, DefinedFromTheFlagsAndTheTriggerMethod) {
  EXPECT_TRUE(fDatabase->IsTriggerDefined(Table(1), kTriggerEvent_SavingNewRecord));
  EXPECT_TRUE(fDatabase->IsTriggerDefined(Table(1), kTriggerEvent_DeletingRecord));
  EXPECT_FALSE(fDatabase->IsTriggerDefined(Table(1), kTriggerEvent_SavingExistingRecord));
  EXPECT_FALSE(fDatabase->IsTriggerDefined(Table(1), kTriggerEvent_LoadingRecord));
  EXPECT_FALSE(fDatabase->IsTriggerDefined(Table(1), 5));
  EXPECT_FALSE(fDatabase->IsTriggerDefined(Table(1), 0));
  EXPECT_FALSE(fDatabase->IsTriggerDefined(nullptr, 1));
  // The flag without a trigger method is not enough.
  std::vector<uint8_t> record = fDatabase->GetParameterRecord();
  // Zeroing table 2's method ID leaves its flags set but the trigger undefined.
  parameter_record::Set32(record, parameter_record::EntryField(2, parameter_record::kTriggerInEntry), 0);
  fDatabase->SetParameterRecord(record);
  EXPECT_FALSE(fDatabase->IsTriggerDefined(Table(2), kTriggerEvent_SavingNewRecord));
}

// During the call the record is the table's current record and the current action is the event.
// Afterwards the previous current record is back, the push was pulled, and no trigger is in
// progress.
TEST_F(TriggerTest, RunsWithTheRecordCurrentAndAnswersTheMethodsResult) {
  VDBRecord* record = SavedRecord(1);
  StackingContext* orders = fBase->Context(Table(1));
  VDBRecord* before = orders->GetCurrentRecord();
  VDBRecord* during = nullptr;
  uint8_t action = 0;
  OnTestNone([&] {
    during = orders->GetCurrentRecord();
    action = fBase->GetCurrentTriggerAction();
  });
  SetAnswer(-15);
  // The method's $0 real -15 comes back as the int16 answer.
  EXPECT_EQ(fBase->CallTrigger(fHarness->GetContext(), record, kTriggerEvent_SavingNewRecord), -15);
  EXPECT_EQ(fHarness->Var("<>orders"), "1r");
  EXPECT_EQ(during, record);
  EXPECT_EQ(action, kTriggerEvent_SavingNewRecord);
  EXPECT_EQ(orders->GetCurrentRecord(), before);
  EXPECT_EQ(fBase->CountTriggersInProgress(), 0);
  EXPECT_EQ(fBase->GetCurrentTriggerAction(), 0);
  EXPECT_TRUE(orders->fStack.empty());
}

TEST_F(TriggerTest, NothingRunsWithoutATriggerOrWithTriggersSwitchedOff) {
  VDBRecord* record = SavedRecord(1);
  StackingContext* orders = fBase->Context(Table(1));
  VDBRecord* before = orders->GetCurrentRecord();
  bool ran = false;
  OnTestNone([&] { ran = true; });
  SetAnswer(7);
  // No trigger for loading; the table's switch off; every trigger off.
  EXPECT_EQ(fBase->CallTrigger(fHarness->GetContext(), record, kTriggerEvent_LoadingRecord), 0);
  Table(1)->SetTriggersEnabled(false);
  EXPECT_EQ(fBase->CallTrigger(fHarness->GetContext(), record, kTriggerEvent_SavingNewRecord), 0);
  Table(1)->SetTriggersEnabled(true);
  fDatabase->EnableAllTriggers(false);
  EXPECT_EQ(fBase->CallTrigger(fHarness->GetContext(), record, kTriggerEvent_SavingNewRecord), 0);
  fDatabase->EnableAllTriggers(true);
  EXPECT_FALSE(ran);
  EXPECT_EQ(fHarness->Var("<>orders"), "0r");
  EXPECT_EQ(orders->GetCurrentRecord(), before);
  EXPECT_EQ(fBase->CountTriggersInProgress(), 0);
  // A base context of no database runs nothing either.
  auto bare = VRefPtr<StackingBase>::Adopt(new StackingBase(nullptr));
  EXPECT_EQ(bare->CallTrigger(fHarness->GetContext(), record, kTriggerEvent_SavingNewRecord), 0);
  EXPECT_FALSE(ran);
}

TEST_F(TriggerTest, NestedTriggersAreListedOutermostFirst) {
  VDBRecord* order = SavedRecord(1);
  VDBRecord* line = SavedRecord(2);
  // A second Lines record gives line a number unlike the order's, so the final inequality tells
  // the two entries apart.
  line = SavedRecord(2);  // its number differs from the order's
  struct Seen {
    bool found;
    int16_t table;
    uint8_t event;
    int32_t number;
  };
  std::vector<Seen> outer, inner;
  uint8_t innerAction = 0;
  int depth = 0;
  OnTestNone([&] {
    // The first "Test none" is the order's trigger, which deletes a line and so nests the line's
    // trigger. The second is inside that nested trigger.
    if (depth++ == 0) {
      // In the order's trigger: delete a line.
      EXPECT_EQ(fBase->CallTrigger(fHarness->GetContext(), line, kTriggerEvent_DeletingRecord), 0);
      return;
    }
    innerAction = fBase->GetCurrentTriggerAction();
    for (int32_t n : {0, 1, 2, 3}) {
      Seen seen{false, 0, 0, 0};
      // Entries are numbered from 1, outermost first: 1 is the order's save, 2 the line's delete,
      // and 0 and 3 find nothing.
      seen.found = fBase->GetNthTriggerAttributes(n, &seen.table, &seen.event, &seen.number);
      inner.push_back(seen);
    }
  });
  SetAnswer(0);
  EXPECT_EQ(fBase->CallTrigger(fHarness->GetContext(), order, kTriggerEvent_SavingNewRecord), 0);
  EXPECT_EQ(fHarness->Var("<>orders"), "1r");
  EXPECT_EQ(fHarness->Var("<>lines"), "1r");
  EXPECT_EQ(innerAction, kTriggerEvent_DeletingRecord);
  ASSERT_EQ(inner.size(), 4u);
  EXPECT_FALSE(inner[0].found);
  EXPECT_TRUE(inner[1].found);
  EXPECT_EQ(inner[1].table, 1);
  EXPECT_EQ(inner[1].event, kTriggerEvent_SavingNewRecord);
  EXPECT_EQ(inner[1].number, order->GetRecordNumber());
  EXPECT_TRUE(inner[2].found);
  EXPECT_EQ(inner[2].table, 2);
  EXPECT_EQ(inner[2].event, kTriggerEvent_DeletingRecord);
  EXPECT_EQ(inner[2].number, line->GetRecordNumber());
  EXPECT_NE(inner[1].number, inner[2].number);
  EXPECT_FALSE(inner[3].found);
  EXPECT_EQ(fBase->CountTriggersInProgress(), 0);
}

// The trigger moves the table's position by moves. Rows: a move with answer 0 raises -9938 in the
// calling method; a move with the trigger's own error -3 raises nothing; no move raises nothing.
// The answer passes through unchanged each time.
TEST_F(TriggerTest, ATriggerThatMovesItsTablesRecordRaisesAnError) {
  VDBRecord* record = SavedRecord(1);
  StackingContext* orders = fBase->Context(Table(1));
  VDBRecord* before = orders->GetCurrentRecord();
  int32_t moves = 0;
  // Adds to the position left by earlier rows. A row with zero moves leaves it as the trigger
  // found it.
  OnTestNone([&] { orders->fPosition += moves; });
  // "Save_order" stands for a command that runs the trigger: the error goes to the method that called it.
  std::vector<int16_t> answers;
  // Save_order's "Test any" calls the trigger, so any error is raised in Save_order's run, where
  // Errors collects it.
  fHarness->SetCommand(VLanguageHarness::CommandNumber("Test any"), [&](runtimeq7Link*) {
    answers.push_back(fBase->CallTrigger(fHarness->GetContext(), record, kTriggerEvent_SavingNewRecord));
  });
  struct Case {
    int32_t moves;
    double answer;
    std::string errors;
  };
  for (const Case& c : std::vector<Case>{{1, 0, "-9938"}, {1, -3, ""}, {0, 0, ""}}) {
    SCOPED_TRACE(c.errors);
    moves = c.moves;
    SetAnswer(c.answer);
    answers.clear();
    fHarness->Run("Save_order");
    // The answer stays the trigger's; a move it reports no error for raises -9938.
    EXPECT_EQ(answers, std::vector<int16_t>{int16_t(c.answer)});
    std::string errors;
    // Joins the error codes into one string; empty when no error was raised.
    for (const auto& error : fHarness->Errors()) errors += std::to_string(error.code);
    EXPECT_EQ(errors, c.errors);
    // The current record is restored after every row, even after the error.
    EXPECT_EQ(orders->GetCurrentRecord(), before);
    EXPECT_EQ(fBase->CountTriggersInProgress(), 0);
  }
}

}  // namespace
