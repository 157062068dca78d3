// The engine-backed contexts on a real engine base: navigation, loading, creation, saving and
// deletion over engine selections, the record stacks, read-only state, statistics of an empty
// selection and transactions carried to the engine.
#include "data/strata_table_context.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/value/conversions.h"
#include "language/runtime/db_record.h"
#include "data/strata_base_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_record.h"
#include "testing/support/data/source_test_support.h"
#include "testing/support/data/table_context_test_support.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using source_tests::Longint;
using table_context_test::EngineProcess;

namespace {

// Field numbers of table T, counted from 1 in the order the fixture's fDb declares its fields
// (Number, Amount, Name); reordering either one breaks every field access in the tests below.
enum : int16_t { kNumber = 1, kAmount, kName };

// Builds one table context for table T of a fresh test database, reached through the engine's
// manager, a process context, the engine base context of that process and the base context that
// wraps it; each test starts from an empty table.
class StrataContextTest : public ::testing::Test {
 protected:
  // The order is forced: the process context needs the manager, the engine base context needs the
  // process and the base, and the wrapping base context needs the engine one before it can hand
  // out a table context.
  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady());
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    fProcess = VRefPtr<CStrataContext>::Adopt(fManager->NewContext());
    auto engine = VRefPtr<CStrataBaseContext>::Adopt(fProcess->RetainBaseContext(fDb.Base(), true));
    fBase = VRefPtr<VDBBaseContext_strata>::Adopt(new VDBBaseContext_strata(nullptr, engine.Get()));
    // The table context is asked of the base context rather than built here, so it is the same
    // object that GetTableContext returns again later; it is wrapped without Adopt.
    fContext = VRefPtr<VDBTableContext>(fBase->GetTableContext(fDb.Table("T"), true));
    ASSERT_TRUE(fContext);
  }
  // Undoes SetUp in reverse: the table context goes first, then the base context releases its
  // dependencies before its own pointer is dropped, and the process context last.
  void TearDown() override {
    fContext = nullptr;
    if (fBase) fBase->ReleaseDependencies();
    fBase = nullptr;
    fProcess = nullptr;
  }

  // Saves count records numbered 1..count (field Number) and selects them all, the first loaded.
  void MakeRecords(int count) {
    // Each record is created, gets Number i and is saved on its own, so MakeRecords(3) leaves
    // records numbered 1, 2 and 3 in the table.
    for (int i = 1; i <= count; ++i) {
      ASSERT_TRUE(fContext->CreateRecord(0));
      ASSERT_EQ(fContext->GetCurrentRecord()->SetFieldValue(kNumber, Longint(i), 0), kDS_OK);
      ASSERT_TRUE(fContext->SaveCurrentRecord(0));
    }
    // Selecting all records loads the first one, so the tests start at position 0 with Number 1.
    fContext->AllRecords(0);
  }
  // Field Number of the current record; -1 with the null record.
  int32_t CurrentNumber() {
    // With nothing loaded there is no record to read, so -1 comes back before any field access.
    if (!fContext->IsCurrentRecordLoaded()) return -1;
    ChampVar cell;
    BuildEmptyCV(kCV_Undefined, 0, cell);
    EXPECT_EQ(fContext->GetCurrentRecord()->GetFieldValue(kNumber, false, &cell), kDS_OK);
    int32_t number = -1;
    // If the cell holds no number, number keeps its starting value -1.
    CVToLong(cell, &number, false, nullptr);
    return number;
  }
  // Index in the selection from 0; the navigation tests show it is -1 before the first record and
  // equal to the count after the last.
  int32_t Position() { return fContext->GetCurrentSelectedRecordNumber(); }

  // One table T whose three fields are Number, Amount and Name; their order gives the values of
  // kNumber, kAmount and kName.
  structure_test::TestDatabase fDb{{{"T",
                                     {{"Number", kStrataField_Long},
                                      {"Amount", kStrataField_Real},
                                      {"Name", kStrataField_Text}}}}};
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<VDBBaseContext_strata> fBase;
  VRefPtr<VDBTableContext> fContext;
};

TEST_F(StrataContextTest, NavigationOverTheSelection) {
  // Three records, so the valid selection indices are 0, 1 and 2 and the table count equals the
  // selection count.
  MakeRecords(3);
  EXPECT_EQ(fContext->CountSelectedRecords(), 3);
  EXPECT_EQ(fContext->CountRecords(), 3);
  EXPECT_EQ(Position(), 0);
  EXPECT_EQ(CurrentNumber(), 1);

  // Two moves from index 0 reach index 2, the last record, Number 3; EndSelection is still false
  // there.
  EXPECT_TRUE(fContext->NextRecord(0));
  EXPECT_TRUE(fContext->NextRecord(0));
  EXPECT_EQ(CurrentNumber(), 3);
  EXPECT_FALSE(fContext->EndSelection());
  // Past the last record: the position is the count and nothing is loaded.
  EXPECT_TRUE(fContext->NextRecord(0));
  // One step past the last of three records leaves the position at 3, the count, and nothing
  // loaded.
  EXPECT_EQ(Position(), 3);
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_TRUE(fContext->EndSelection());
  EXPECT_TRUE(fContext->NextRecord(0)) << "after the end nothing changes";
  EXPECT_EQ(Position(), 3);

  // LastRecord and FirstRecord load again from the end state, at Number 3 and Number 1.
  EXPECT_TRUE(fContext->LastRecord(0));
  EXPECT_EQ(CurrentNumber(), 3);
  EXPECT_TRUE(fContext->FirstRecord(0));
  EXPECT_EQ(CurrentNumber(), 1);
  EXPECT_TRUE(fContext->PreviousRecord(0)) << "before the first record unloads";
  // One step before index 0 gives position -1 and unloads, the mirror of the end state.
  EXPECT_EQ(Position(), -1);
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_TRUE(fContext->BeforeSelection());

  // Out of range: false, nothing changes; -1 unloads.
  ASSERT_TRUE(fContext->GotoSelectedRecord(1, 0));
  // With three records, 3 and -2 are refused and leave index 1 (Number 2) loaded; only -1 of the
  // values below 0 is accepted, and it unloads.
  EXPECT_FALSE(fContext->GotoSelectedRecord(3, 0));
  EXPECT_FALSE(fContext->GotoSelectedRecord(-2, 0));
  EXPECT_EQ(CurrentNumber(), 2);
  EXPECT_EQ(Position(), 1);
  fContext->GotoSelectedRecord(-1, 0);
  EXPECT_EQ(Position(), -1);
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());

  // Loading by number keeps the position.
  ASSERT_TRUE(fContext->GotoSelectedRecord(2, 0));
  // The engine number of the record at index 0; loading by that number puts Number 1 in the
  // current record while the position stays at 2, so position and current record can differ.
  int32_t first = fContext->GetRecordNumber(0);
  EXPECT_TRUE(fContext->GotoRecord(first, 0));
  EXPECT_EQ(CurrentNumber(), 1);
  EXPECT_EQ(Position(), 2);
  // Engine number back to selection index: record 0's number maps to 0, and an index past the end
  // maps to -1.
  EXPECT_EQ(fContext->GetSelectedRecordNumber(first), 0);
  EXPECT_EQ(fContext->GetRecordNumber(3), -1);

  // Position only: nothing loaded.
  EXPECT_TRUE(fContext->GotoSelectedRecord(1, kDBLoad_PositionOnly));
  // With kDBLoad_PositionOnly the position moves to 1 but no record is loaded.
  EXPECT_EQ(Position(), 1);
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
}

TEST_F(StrataContextTest, EmptySelectionsAndReduction) {
  MakeRecords(3);
  // Reducing to 2 keeps two of the three records; reducing to 0 leaves no engine selection at all,
  // hence the null selection.
  fContext->ReduceCurrentSelection(2);
  EXPECT_EQ(fContext->CountSelectedRecords(), 2);
  fContext->ReduceCurrentSelection(0);
  EXPECT_EQ(fContext->CountSelectedRecords(), 0);
  EXPECT_EQ(fContext->GetStrataSelection(), nullptr);
  // On an empty selection the step past the end gives position -1, not the count 0, yet
  // EndSelection still answers true.
  EXPECT_TRUE(fContext->NextRecordAfterEndSelection());
  EXPECT_EQ(Position(), -1);
  EXPECT_TRUE(fContext->EndSelection());
  // FirstRecord answers true but loads nothing when the selection is empty.
  EXPECT_TRUE(fContext->FirstRecord(0)) << "an empty selection unloads";
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  // Reducing the selection deletes nothing: the table still has its three records.
  EXPECT_EQ(fContext->CountRecords(), 3);
}

TEST_F(StrataContextTest, SelectionStampMovesWithTheSelection) {
  // The stamp changes with each new or reduced selection and stays the same when only read, so
  // views can compare it to see whether the selection changed.
  uint32_t stamp = fContext->GetSelectionStamp();
  MakeRecords(3);
  EXPECT_NE(fContext->GetSelectionStamp(), stamp);
  stamp = fContext->GetSelectionStamp();
  EXPECT_EQ(fContext->GetSelectionStamp(), stamp) << "asking twice changes nothing";
  fContext->ReduceCurrentSelection(1);
  EXPECT_NE(fContext->GetSelectionStamp(), stamp);
}

TEST_F(StrataContextTest, LoadingTheCurrentRecordAgain) {
  MakeRecords(2);
  // The stamp and the record object are taken before the reload to check that the same-index load
  // changes neither.
  uint32_t stamp = fContext->GetCurrentRecordStamp();
  VDBRecord* record = fContext->GetCurrentRecord();
  // The record at index 0 is already loaded writable, so loading it again with flags 0 keeps the
  // same object and stamp.
  EXPECT_TRUE(fContext->GotoSelectedRecord(0, 0));
  EXPECT_EQ(fContext->GetCurrentRecord(), record) << "a writable current record is not reloaded";
  EXPECT_EQ(fContext->GetCurrentRecordStamp(), stamp);
  EXPECT_FALSE(fContext->IsCurrentRecordReadOnly());
  // The read-only flag forces a real reload: the stamp changes and the record is marked read-only,
  // with the same values.
  EXPECT_TRUE(fContext->GotoSelectedRecord(0, kDBLoad_ReadOnly));
  EXPECT_NE(fContext->GetCurrentRecordStamp(), stamp);
  EXPECT_TRUE(fContext->IsCurrentRecordReadOnly());
  EXPECT_EQ(CurrentNumber(), 1);
}

TEST_F(StrataContextTest, MissingRecords) {
  MakeRecords(1);
  // Negative numbers and numbers no record uses are not loadable; only the saved record's own
  // engine number is.
  EXPECT_FALSE(fContext->IsRecordLoadable(-1));
  EXPECT_FALSE(fContext->IsRecordLoadable(-3));
  EXPECT_FALSE(fContext->IsRecordLoadable(99));
  EXPECT_TRUE(fContext->IsRecordLoadable(fContext->GetRecordNumber(0)));

  struct Case {
    uint32_t flags;
    bool reported;
  };
  // Flags 0 report the missing record; kDBLoad_Silent hides it even when kDBLoad_ReportMissing is
  // added.
  for (Case c : {Case{0, true}, Case{kDBLoad_Silent, false}, Case{kDBLoad_Silent | kDBLoad_ReportMissing, false}}) {
    SCOPED_TRACE(c.flags);
    kelp::StErrorContextInstaller errors(false);
    // A failed load by number leaves nothing loaded in every case.
    EXPECT_FALSE(fContext->GotoRecord(99, c.flags));
    EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
    EXPECT_EQ(errors.GetContext().Contains(kelp::MakeVError(kelp::MakeOsType("Q7RT"), kelp::uLONG(-10503))),
              c.reported);
  }
  {
    kelp::StErrorContextInstaller errors(false);
    // Number -1 with flags 0 reports nothing; ReportingAMissingRecordWithoutEngineError shows that
    // kDBLoad_ReportMissing alone does report it.
    EXPECT_FALSE(fContext->GotoRecord(-1, 0)) << "no record asked: nothing reported";
    EXPECT_TRUE(errors.GetContext().IsEmpty());
  }
  // kDBLoad_NewIfNone turns the missing record 99 into a new record, so the load answers true.
  EXPECT_TRUE(fContext->GotoRecord(99, kDBLoad_NewIfNone | kDBLoad_Silent));
  EXPECT_TRUE(fContext->IsCurrentRecordNew());
}

TEST_F(StrataContextTest, CreationSequenceNumberAndSaving) {
  // Reading the sequence number does not use it up: asking twice gives the same value.
  int32_t number = fContext->GetSequenceNumber();
  EXPECT_EQ(fContext->GetSequenceNumber(), number) << "the spare record keeps its number";
  ASSERT_TRUE(fContext->CreateRecord(0));
  EXPECT_TRUE(fContext->IsCurrentRecordNew());
  EXPECT_EQ(fContext->GetSequenceNumber(), number) << "the new record used the spare one";
  ASSERT_EQ(fContext->GetCurrentRecord()->SetFieldValue(kNumber, Longint(7), 0), kDS_OK);
  EXPECT_TRUE(fContext->IsCurrentRecordModified(false));
  // kDBSave_SelectIfNew makes the saved new record the whole selection, one record at position 0.
  EXPECT_TRUE(fContext->SaveCurrentRecord(kDBSave_SelectIfNew));
  EXPECT_FALSE(fContext->IsCurrentRecordNew());
  EXPECT_EQ(fContext->CountSelectedRecords(), 1);
  EXPECT_EQ(Position(), 0);
  EXPECT_EQ(fContext->CountRecords(), 1);
  // ReserveCurrentRecordNumber answers false once the record is saved, because it already has its
  // number.
  EXPECT_FALSE(fContext->ReserveCurrentRecordNumber()) << "a saved record has its number";
  EXPECT_FALSE(fContext->IsCurrentRecordModified(false));
  uint32_t stamp = fContext->GetCurrentRecordFieldStamp(kNumber);
  // A save with nothing modified still answers true and leaves the field stamp as it was.
  EXPECT_TRUE(fContext->SaveCurrentRecord(0)) << "nothing to save";
  EXPECT_EQ(fContext->GetCurrentRecordFieldStamp(kNumber), stamp);

  // A record loaded read-only is not written.
  ASSERT_TRUE(fContext->GotoSelectedRecord(0, kDBLoad_ReadOnly));
  // The write to a read-only record is not checked; the save below answers true, but a writable
  // reload still reads 7, so nothing was written.
  fContext->GetCurrentRecord()->SetFieldValue(kNumber, Longint(8), 0);
  EXPECT_TRUE(fContext->SaveCurrentRecord(0));
  ASSERT_TRUE(fContext->GotoSelectedRecord(0, 0));
  EXPECT_EQ(CurrentNumber(), 7);
}

TEST_F(StrataContextTest, Deletion) {
  MakeRecords(4);
  // The selected record, removed from the selection (mode 1), then one loaded by number outside it.
  ASSERT_TRUE(fContext->GotoSelectedRecord(1, 0));
  // Mode 1 removes the deleted record from the selection, 4 down to 3, and leaves nothing loaded.
  EXPECT_TRUE(fContext->DeleteCurrentRecord(1));
  EXPECT_EQ(fContext->CountSelectedRecords(), 3);
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_EQ(fContext->CountRecords(), 3);

  // The engine number of the last of the three remaining records, taken before reducing the
  // selection to two so that the record is then outside it.
  int32_t last = fContext->GetRecordNumber(2);
  fContext->ReduceCurrentSelection(2);
  ASSERT_TRUE(fContext->GotoRecord(last, 0));
  // Deleting with options 0 a record loaded by number outside the selection leaves the selection's
  // two records alone.
  EXPECT_TRUE(fContext->DeleteCurrentRecord(0));
  EXPECT_EQ(fContext->CountSelectedRecords(), 2) << "options 0 keep the selection";
  EXPECT_FALSE(fContext->IsRecordLoadable(last));

  fContext->AllRecords(0);
  // After the two deletions the table holds two records; the one at index 1 is put outside a
  // selection of one before it is deleted.
  int32_t outside = fContext->GetRecordNumber(1);
  fContext->ReduceCurrentSelection(1);
  ASSERT_TRUE(fContext->GotoRecord(outside, 0));
  EXPECT_TRUE(fContext->DeleteCurrentRecord(2));
  EXPECT_EQ(fContext->CountSelectedRecords(), 0) << "options 2 empty the selection";
  // Options 2 empties the selection even though the deleted record was not in it.
  EXPECT_EQ(fContext->CountRecords(), 1);

  // Nothing loaded and no position: nothing to delete.
  EXPECT_TRUE(fContext->DeleteCurrentRecord(0));
  // With no record loaded and an empty selection, the delete above answers true and removes
  // nothing.
  EXPECT_EQ(fContext->CountRecords(), 1);

  // Mode 2 of a selected record drops the selection; out of range refuses.
  fContext->AllRecords(0);
  // The selection has a single record, so index 1 is refused; mode 2 on index 0 deletes the last
  // record and leaves no engine selection.
  EXPECT_FALSE(fContext->DeleteSelectedRecord(1, 1));
  EXPECT_TRUE(fContext->DeleteSelectedRecord(0, 2));
  EXPECT_EQ(fContext->GetStrataSelection(), nullptr);
  EXPECT_EQ(fContext->CountRecords(), 0);
}

TEST_F(StrataContextTest, ReadOnlyTables) {
  MakeRecords(2);
  // A table context set read-only loads every record read-only and refuses both kinds of deletion;
  // the count stays at 2.
  fContext->SetReadOnly(true);
  EXPECT_TRUE(fContext->IsReadOnly());
  ASSERT_TRUE(fContext->GotoSelectedRecord(1, 0));
  EXPECT_TRUE(fContext->IsCurrentRecordReadOnly()) << "a read-only table loads read-only";
  EXPECT_FALSE(fContext->DeleteSelectedRecord(0, 1));
  EXPECT_FALSE(fContext->DeleteRecord(fContext->GetRecordNumber(0)));
  EXPECT_EQ(fContext->CountRecords(), 2);
  fContext->SetReadOnly(false);
  // Once the table is writable again, the same index loads writable: a read-only current record is
  // reloaded, unlike the writable case in LoadingTheCurrentRecordAgain.
  EXPECT_TRUE(fContext->GotoSelectedRecord(1, 0));
  EXPECT_FALSE(fContext->IsCurrentRecordReadOnly());

  // While every table is read-only (a formula running for the engine).
  fBase->IncrementAllTablesReadOnly();
  // The base context's counter makes the table read-only although its own flag is off; the
  // decrement that pairs with the increment makes it writable again.
  EXPECT_TRUE(fContext->IsReadOnly());
  EXPECT_FALSE(fContext->DeleteSelectedRecord(0, 1));
  fBase->DecrementAllTablesReadOnly();
  EXPECT_FALSE(fContext->IsReadOnly());

  // The base context streams the states again after a change.
  std::vector<uint8_t> states;
  // T is the only table, so after it is set read-only the first streamed state must be the
  // read-only one.
  fContext->SetReadOnly(true);
  ASSERT_EQ(fBase->FillTableReadOnlyStates(states), kelp::VE_OK);
  ASSERT_GE(states.size(), 1u);
  EXPECT_EQ(states[0], kTableState_ReadOnly);
}

TEST_F(StrataContextTest, RecordStacks) {
  MakeRecords(2);
  ASSERT_TRUE(fContext->GotoSelectedRecord(1, 0));
  // PushRecord keeps a copy of the current record (Number 2); PullRecord puts that copy's values
  // back over the change to 50.
  EXPECT_TRUE(fContext->PushRecord());
  fContext->GetCurrentRecord()->SetFieldValue(kNumber, Longint(50), 0);
  EXPECT_TRUE(fContext->PullRecord());
  EXPECT_EQ(CurrentNumber(), 2) << "the pushed copy's values are back";
  // The single push was already pulled, so a second pull fails.
  EXPECT_FALSE(fContext->PullRecord()) << "empty stack";

  uint32_t fieldStamp = fContext->GetCurrentRecordFieldStamp(kNumber);
  uint32_t stamp = fContext->GetCurrentRecordStamp();
  VDBRecord* record = fContext->GetCurrentRecord();
  // Pushing the current record internally unloads it, and both stamps change, so views see the
  // loss of the record.
  EXPECT_TRUE(fContext->PushCurrentRecordInternally());
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_NE(fContext->GetCurrentRecordStamp(), stamp);
  EXPECT_NE(fContext->GetCurrentRecordFieldStamp(kNumber), fieldStamp);
  ASSERT_TRUE(fContext->GotoSelectedRecord(0, 0));
  // Swapping exchanges the loaded record at index 0 with the pushed one, and the position goes
  // with the record: 1 after the first swap and 0 after the second.
  EXPECT_TRUE(fContext->SwapCurrentRecordInternally());
  EXPECT_EQ(fContext->GetCurrentRecord(), record);
  EXPECT_EQ(Position(), 1);
  EXPECT_TRUE(fContext->SwapCurrentRecordInternally());
  EXPECT_EQ(Position(), 0);
  // Pulling brings back the pushed object with its position and both of its stamps.
  EXPECT_TRUE(fContext->PullCurrentRecordInternally());
  EXPECT_EQ(fContext->GetCurrentRecord(), record);
  EXPECT_EQ(fContext->GetCurrentRecordStamp(), stamp);
  EXPECT_EQ(fContext->GetCurrentRecordFieldStamp(kNumber), fieldStamp);
  EXPECT_EQ(Position(), 1);
}

TEST_F(StrataContextTest, StatisticsOfAnEmptySelection) {
  struct Case {
    int16_t field;
    EStatisticalFunction function;
    uint8_t kind;
    bool ok;
  };
  // The table is empty, so every statistic runs over an empty selection: a count on the long field
  // gives a Longint, function 1 on the real field gives a Real, and function 2 on the text field
  // fails and leaves the cell undefined.
  for (Case c : {Case{kNumber, kStatistic_Count, kCV_Longint, true}, Case{kAmount, EStatisticalFunction(1), kCV_Real, true},
                 Case{kName, EStatisticalFunction(2), kCV_Undefined, false}}) {
    SCOPED_TRACE(c.field);
    ChampVar result;
    BuildEmptyCV(kCV_Undefined, 0, result);
    EXPECT_EQ(fContext->ComputeStatistics(c.field, c.function, &result, nullptr), c.ok);
    EXPECT_EQ(result.kind, c.kind);
  }
}

TEST_F(StrataContextTest, TransactionsGoToTheEngine) {
  CStrataBaseContext* engine = fBase->GetStrataBaseContext();
  // With no transaction open the level is 0 and a commit answers false.
  EXPECT_EQ(fBase->GetTransactionLevel(), 0);
  EXPECT_FALSE(fBase->CommitTransaction());
  // The transaction started through the base context shows at level 1 in the engine base context
  // as well.
  ASSERT_TRUE(fBase->StartTransaction());
  EXPECT_EQ(engine->GetTransactionLevel(), 1);
  EXPECT_TRUE(fBase->CurrentTransActive());
  MakeRecords(1);
  // Pausing leaves the transaction inactive while keeping its level at 1; resuming makes it active
  // again.
  fBase->PauseTransaction();
  EXPECT_FALSE(fBase->CurrentTransActive());
  EXPECT_EQ(fBase->GetTransactionLevel(), 1);
  fBase->ResumeTransaction();
  EXPECT_TRUE(fBase->CurrentTransActive());
  // The record made inside the rolled-back transaction is gone, as the new selection of all
  // records shows.
  EXPECT_TRUE(fBase->RollBackTransaction());
  EXPECT_EQ(fBase->GetTransactionLevel(), 0);
  fContext->AllRecords(0);
  EXPECT_EQ(fContext->CountSelectedRecords(), 0) << "the rolled back record is gone";

  // The second transaction is committed, so its two records stay.
  ASSERT_TRUE(fBase->StartTransaction());
  MakeRecords(2);
  EXPECT_TRUE(fBase->CommitTransaction());
  fContext->AllRecords(0);
  EXPECT_EQ(fContext->CountSelectedRecords(), 2);
}

TEST_F(StrataContextTest, ExclusionFromAutomaticRelationsIsCounted) {
  EXPECT_FALSE(fContext->IsExcludedFromAutoLinkActivation());
  // An include with no exclusion does nothing: the exclusion count does not go below zero.
  fContext->IncludeInAutoLinkActivation();  // without exclusion: nothing
  // Two exclusions need two includes; after one of them the context is still excluded.
  fContext->ExcludeFromAutoLinkActivation();
  fContext->ExcludeFromAutoLinkActivation();
  fContext->IncludeInAutoLinkActivation();
  EXPECT_TRUE(fContext->IsExcludedFromAutoLinkActivation());
  fContext->IncludeInAutoLinkActivation();
  EXPECT_FALSE(fContext->IsExcludedFromAutoLinkActivation());
}

TEST_F(StrataContextTest, CacheWeightsGoToTheEngine) {
  // The weight set through the context is the engine table's own weight for this engine base
  // context, as read back from the engine table.
  EXPECT_EQ(fContext->SetCacheWeight(3), kelp::VE_OK);
  EXPECT_EQ(fContext->GetCacheWeight(), fDb.EngineTable("T")->GetCacheWeight(fBase->GetStrataBaseContext()));
  EXPECT_EQ(fContext->SetBlobsWeight(2), kelp::VE_OK);
  EXPECT_EQ(fContext->GetBlobsWeight(), fDb.EngineTable("T")->GetBlobsWeight(fBase->GetStrataBaseContext()));
}

TEST_F(StrataContextTest, OnlyTablesOfTheEngineGetAnEngineContext) {
  // Without a table no context is made.
  EXPECT_EQ(fBase->DoCreateTableContext(nullptr), nullptr);
  EXPECT_NE(dynamic_cast<VDBTableContext_strata_Table*>(fContext.Get()), nullptr);
  // A second request for T returns the cached context, so each table has one context in its base
  // context.
  EXPECT_EQ(fBase->GetTableContext(fDb.Table("T"), true), fContext.Get()) << "one context per table";
  auto made = VRefPtr<VDBTableContext>::Adopt(fBase->DoCreateTableContext(fDb.Table("T")));
  EXPECT_NE(dynamic_cast<VDBTableContext_strata_Table*>(made.Get()), nullptr);
  // The first argument sets the many-to-one automatic links and the second the one-to-many ones.
  fBase->SetForcedLinksAuto(true, false);
  EXPECT_TRUE(fBase->GetForcedLinksAutoManyToOne());
  EXPECT_FALSE(fBase->GetForcedLinksAutoOneToMany());
  EXPECT_FALSE(fContext->IsSubTable());
  // The table context links back to its base context, to the same engine base context and to T's
  // engine table.
  EXPECT_EQ(fContext->GetBaseContext(), fBase.Get());
  EXPECT_EQ(fContext->GetStrataBaseContext(), fBase->GetStrataBaseContext());
  EXPECT_EQ(fContext->GetStrataTable(), fDb.EngineTable("T").Get());
}

TEST_F(StrataContextTest, AfterTheEndOfTheSelection) {
  struct Case {
    int records;
    int32_t after;  // GetCurrentSelectedRecordNumber after the end
  } cases[] = {{5, 5}, {0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    fContext->AllRecords(0);
    while (fContext->CountSelectedRecords() > 0) ASSERT_TRUE(fContext->DeleteSelectedRecord(0, 1));
    MakeRecords(c.records);
    EXPECT_TRUE(fContext->NextRecordAfterEndSelection());
    EXPECT_EQ(Position(), c.after);
    EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
    EXPECT_TRUE(fContext->EndSelection());
  }
}

TEST_F(StrataContextTest, FieldStampFollowsTheCurrentRecord) {
  MakeRecords(2);
  // The field stamp changes with the record even where both records' fields have their own stamps.
  uint32_t first = fContext->GetCurrentRecordFieldStamp(kNumber);
  ASSERT_TRUE(fContext->GotoSelectedRecord(1, 0));
  uint32_t second = fContext->GetCurrentRecordFieldStamp(kNumber);
  EXPECT_NE(second, first) << "another record, whatever its field's own stamp";
  fContext->GetCurrentRecord()->SetFieldValue(kNumber, Longint(9), 0);
  // Writing the field changes its stamp while the record stays the same.
  EXPECT_NE(fContext->GetCurrentRecordFieldStamp(kNumber), second) << "a written field";
  // After the unload the field stamp equals the record stamp, and the position stays at 1.
  fContext->UnloadCurrentRecord(true);
  EXPECT_EQ(fContext->GetCurrentRecordFieldStamp(kNumber), fContext->GetCurrentRecordStamp());
  EXPECT_EQ(Position(), 1) << "unloaded, the position kept";

  // A failed load drops the record that was current: views must see that change too.
  ASSERT_TRUE(fContext->GotoSelectedRecord(0, 0));
  uint32_t stamp = fContext->GetCurrentRecordStamp();
  // The failed silent load unloads the record that was current, so the stamp must change; a second
  // failed load with nothing loaded leaves it.
  EXPECT_FALSE(fContext->GotoRecord(99, kDBLoad_Silent));
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_NE(fContext->GetCurrentRecordStamp(), stamp);
  stamp = fContext->GetCurrentRecordStamp();
  EXPECT_FALSE(fContext->GotoRecord(99, kDBLoad_Silent));
  EXPECT_EQ(fContext->GetCurrentRecordStamp(), stamp) << "no record before, none after";
}

// Read-only loads in a row may install the next row into the last record's object; it must then
// answer as a fresh record would, and never change under someone who still holds it.
TEST_F(StrataContextTest, ReadOnlyLoadsAnswerAsFreshRecords) {
  // Reads Name, current or old, as UTF-8 text.
  auto name = [](VDBRecord* record, bool old = false) {
    kelp::VString text;
    EXPECT_EQ(record->GetFieldString(kName, old, text), kDS_OK);
    return text.ToUTF8();
  };
  // Reads Number, current or old; -1 if the cell holds no number; the cell is disposed before
  // returning.
  auto number = [](VDBRecord* record, bool old = false) {
    ChampVar cell;
    BuildEmptyCV(kCV_Undefined, 0, cell);
    EXPECT_EQ(record->GetFieldValue(kNumber, old, &cell), kDS_OK);
    int32_t value = -1;
    CVToLong(cell, &value, false, nullptr);
    DisposeCV(cell);
    return value;
  };
  // Writes Name on the current record through a text cell, then disposes of the cell.
  auto setName = [this](const char* text) {
    ChampVar cell = source_tests::Text(text);
    EXPECT_EQ(fContext->GetCurrentRecord()->SetFieldValue(kName, cell, 0), kDS_OK);
    DisposeCV(cell);
  };
  // Only record 1 gets a name; records 2 to 4 have none, and their name reads back as an empty
  // string.
  ASSERT_TRUE(fContext->CreateRecord(0));
  ASSERT_EQ(fContext->GetCurrentRecord()->SetFieldValue(kNumber, Longint(1), 0), kDS_OK);
  setName("first");
  ASSERT_TRUE(fContext->SaveCurrentRecord(0));
  for (int i = 2; i <= 4; ++i) {
    ASSERT_TRUE(fContext->CreateRecord(0));
    ASSERT_EQ(fContext->GetCurrentRecord()->SetFieldValue(kNumber, Longint(i), 0), kDS_OK);
    ASSERT_TRUE(fContext->SaveCurrentRecord(0));
  }
  fContext->AllRecords(0);
  const uint32_t kRead = kDBLoad_ReadOnly | kDBLoad_Silent;

  // Values, old values and the cycle's marks made for the first record do not survive into the
  // second, which here is the same object (so that the checks are about that case).
  ASSERT_TRUE(fContext->GotoSelectedRecord(0, kRead));
  VDBRecord* first = fContext->GetCurrentRecord();
  CStrataRecord* firstObject = first->GetStrataRecord();
  EXPECT_EQ(name(first), "first");
  EXPECT_EQ(number(first, true), 1);
  // A mark made in the cycle on the first record that must not be left on the second.
  first->SetFieldModifiedInCycle(kName, true);
  uint32_t stamp = fContext->GetCurrentRecordStamp();
  ASSERT_TRUE(fContext->GotoSelectedRecord(1, kRead));
  VDBRecord* second = fContext->GetCurrentRecord();
  // The check stops the test unless the engine object really was reused; otherwise the checks
  // below would not be about a reused object.
  ASSERT_EQ(second->GetStrataRecord(), firstObject);
  // The row changed even though the object did not, so views must see a new stamp.
  EXPECT_NE(fContext->GetCurrentRecordStamp(), stamp) << "still a change of record for views";
  EXPECT_EQ(name(second), "");
  EXPECT_EQ(number(second), 2);
  // Old values are read again from the row as well: 2, not record 1's value 1.
  EXPECT_EQ(number(second, true), 2);
  EXPECT_FALSE(second->IsFieldModifiedInCycle(kName));
  EXPECT_FALSE(second->IsAnyFieldModified());
  EXPECT_FALSE(second->IsNewRecord());
  EXPECT_EQ(second->GetRecordNumber(), fContext->GetRecordNumber(1));
  EXPECT_TRUE(fContext->IsCurrentRecordReadOnly());

  // A record wrapper held elsewhere, or its engine record alone, keeps its row.
  VRefPtr<VDBRecord> heldWrapper(second);
  ASSERT_TRUE(fContext->GotoSelectedRecord(2, kRead));
  EXPECT_EQ(number(heldWrapper.Get()), 2);
  EXPECT_EQ(number(fContext->GetCurrentRecord()), 3);
  // Holding only the engine record is enough: the next load gets another engine object and the
  // held one keeps ID and Number of index 2.
  VRefPtr<CStrataRecord> heldRecord(fContext->GetCurrentRecord()->GetStrataRecord());
  ASSERT_TRUE(fContext->GotoSelectedRecord(3, kRead));
  EXPECT_EQ(heldRecord->GetID(), fContext->GetRecordNumber(2));
  EXPECT_EQ(heldRecord->GetLong(kNumber), 3);
  EXPECT_NE(fContext->GetCurrentRecord()->GetStrataRecord(), heldRecord.Get());
  EXPECT_EQ(number(fContext->GetCurrentRecord()), 4);

  // A writable load after read-only ones gets its lock and can save.
  ASSERT_TRUE(fContext->GotoSelectedRecord(0, 0));
  EXPECT_FALSE(fContext->IsCurrentRecordReadOnly());
  setName("again");
  ASSERT_TRUE(fContext->SaveCurrentRecord(0));
  ASSERT_TRUE(fContext->GotoSelectedRecord(1, kRead));
  ASSERT_TRUE(fContext->GotoSelectedRecord(0, kRead));
  EXPECT_EQ(name(fContext->GetCurrentRecord()), "again");

  // Loads by number, one after the other, may read each row into the last one's memory: names of
  // every length read back whole, and a copy of a record, which shares its row, keeps its values.
  const char* names[] = {"a name much longer than any of the others here", "", "x"};
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(fContext->GotoSelectedRecord(i, 0));
    setName(names[i - 1]);
    ASSERT_TRUE(fContext->SaveCurrentRecord(0));
  }
  // Without the flush the rows could come from the cache and the file reads under test would not
  // happen.
  fManager->FlushCache(true, false, 0);  // the rows are read from the file, not the cache
  // Two rounds of loads by number of all four records check each row against the names written
  // above, with index 0 read back as "again".
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i <= 3; ++i) {
      ASSERT_TRUE(fContext->GotoRecord(fContext->GetRecordNumber(i), kRead));
      EXPECT_EQ(number(fContext->GetCurrentRecord()), i + 1);
      EXPECT_EQ(name(fContext->GetCurrentRecord()), i == 0 ? "again" : names[i - 1]);
    }
  }
  ASSERT_TRUE(fContext->GotoRecord(fContext->GetRecordNumber(1), kRead));
  // The clone of record 2 must keep Number 2 and the long name after the context loads record 4
  // read-only.
  VRefPtr<VDBRecord> copy = VRefPtr<VDBRecord>::Adopt(fContext->GetCurrentRecord()->Clone());
  ASSERT_TRUE(fContext->GotoRecord(fContext->GetRecordNumber(3), kRead));
  EXPECT_EQ(number(copy.Get()), 2);
  EXPECT_EQ(name(copy.Get()), names[0]);
  EXPECT_EQ(number(fContext->GetCurrentRecord()), 4);
  EXPECT_EQ(name(fContext->GetCurrentRecord()), "x");
}

TEST_F(StrataContextTest, ReportingAMissingRecordWithoutEngineError) {
  kelp::StErrorContextInstaller errors(false);
  // kDBLoad_ReportMissing reports the missing record even for -1, where no engine error exists;
  // exactly one error is left.
  EXPECT_FALSE(fContext->GotoRecord(-1, kDBLoad_ReportMissing));
  ASSERT_EQ(errors.GetContext().GetCount(), 1u);
  EXPECT_EQ(errors.GetContext().GetLastError(), kelp::MakeVError(kelp::MakeOsType("Q7RT"), kelp::uLONG(-10503)));
  kelp::VString description;
  errors.GetContext().GetLast()->GetErrorDescription(description);
  // The error's description names the table, T.
  EXPECT_NE(description.ToUTF8().find("T"), std::string::npos) << "the table's name: " << description.ToUTF8();
}

TEST_F(StrataContextTest, SavingWithRelatedRecordsAndWeightsOfIndexes) {
  ASSERT_TRUE(fContext->CreateRecord(0));
  fContext->GetCurrentRecord()->SetFieldValue(kNumber, Longint(4), 0);
  // With kDBSave_ManyToOneLinked the record is still saved: the table counts one record.
  EXPECT_TRUE(fContext->SaveCurrentRecord(kDBSave_ManyToOneLinked));
  EXPECT_EQ(fContext->CountRecords(), 1);

  // Set to 1500 then adjusted by 3 gives 1503; a field never set reads 0.
  EXPECT_EQ(fContext->SetIndexWeight(kNumber, 1500), kelp::VE_OK);
  EXPECT_EQ(fContext->AdjusteIndexWeight(kNumber, 3), kelp::VE_OK);
  EXPECT_EQ(fContext->GetIndexWeight(kNumber), 1503);
  EXPECT_EQ(fContext->GetIndexWeight(kName), 0);
  // Field 40 is not in the table: setting answers VE_OK, does nothing, and the weight reads 0.
  EXPECT_EQ(fContext->SetIndexWeight(40, 1500), kelp::VE_OK) << "no such field: nothing";
  EXPECT_EQ(fContext->GetIndexWeight(40), 0);
}

// A context of a subtable field: counts the changes of its master's current record.
class Follower : public VDBTableContext_strata {
 public:
  using VDBTableContext_strata::VDBTableContext_strata;
  // Counts every call so the test can see when a master context reports a change of its current
  // record.
  void MasterRecordChanged() override { ++fChanges; }
  int fChanges = 0;
};

// Makes the protected AddSubTableContext callable from the test.
class Master : public VDBTableContext_strata_Table {
 public:
  using VDBTableContext_strata_Table::AddSubTableContext;
  using VDBTableContext_strata_Table::VDBTableContext_strata_Table;
};

TEST_F(StrataContextTest, SubtableContextsFollowTheCurrentRecord) {
  MakeRecords(2);
  // Master and followers are all contexts of table T on the same base context.
  auto master = VRefPtr<Master>::Adopt(new Master(fBase.Get(), fDb.Table("T")));
  auto first = VRefPtr<Follower>::Adopt(new Follower(fBase.Get(), fDb.Table("T")));
  auto second = VRefPtr<Follower>::Adopt(new Follower(fBase.Get(), fDb.Table("T")));
  master->AddSubTableContext(first.Get());
  master->AddSubTableContext(second.Get());
  // Selecting all records loads the first one, one change; loading that same record again reports
  // none.
  master->AllRecords(0);
  EXPECT_EQ(first->fChanges, 1);
  master->GotoSelectedRecord(0, 0);
  EXPECT_EQ(first->fChanges, 1) << "the same record: no change";
  // The load of index 1 and the unload are one change each, bringing both followers to 3.
  master->GotoSelectedRecord(1, 0);
  master->UnloadCurrentRecord(false);
  EXPECT_EQ(first->fChanges, 3);
  EXPECT_EQ(second->fChanges, 3);
  // Nothing was loaded before this unload, so no change is reported.
  master->UnloadCurrentRecord(true);
  EXPECT_EQ(first->fChanges, 3) << "still no record";
}

// --- two processes on one base, with a unique field, a mandatory field and a trigger

enum : int16_t { kCode = 1, kRequired, kNote };

// People's field elements keep the declared order, so index 0 is Code, made unique, and index 1 is
// Required, made mandatory.
kelp::VRefPtr<kelp::VValueBag> PeopleStructure() {
  auto bag = structure_test::MakeStructureBag(
      {{"People", {{"Code", kStrataField_Long}, {"Required", kStrataField_Long}, {"Note", kStrataField_Text}}}});
  const kelp::VBagArray* fields = bag->GetElements(kelp::VString("table"))->at(0)->GetElements(kelp::VString("field"));
  fields->at(0)->SetAttribute("unique", true);
  fields->at(1)->SetAttribute("not_null", true);
  return bag;
}

// Refuses every save while asked to.
class RefusingTrigger : public StrataTriggerManager {
 public:
  // Every save fails while fRefuse is set; otherwise every call passes.
  kelp::VError CallTrigger(kelp::sLONG, CStrataRecord*, CStrataBaseContext*) override {
    return fRefuse ? kelp::VE_UNIMPLEMENTED : kelp::VE_OK;
  }
  // The engine is told that a trigger exists for every kind except deletion.
  bool IsTriggerExisting(kelp::sLONG kind, kelp::sWORD) override { return kind != kStrataTrigger_Delete; }
  bool fRefuse = false;
};

// The error of a given number in the same error family as the missing-record reports above.
kelp::VError LanguageError(int16_t number) { return kelp::MakeVError(kelp::MakeOsType("Q7RT"), kelp::uLONG(number)); }

class TwoProcessesTest : public ::testing::Test {
 protected:
  // Installs the trigger manager and keeps the previous one so that TearDown can put it back.
  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady());
    ASSERT_TRUE(fFirst.IsReady() && fSecond.IsReady());
    fPrevious = fDb.Base()->SetTriggerManager(&fTrigger);
    // Two records with distinct codes 1 and 2 and Required filled, so neither the unique nor the
    // mandatory field refuses them; fRefuse is still false here.
    for (int32_t code : {1, 2}) {
      VDBTableContext* people = fFirst.Table("People");
      ASSERT_TRUE(people->CreateRecord(0));
      Set(people, kCode, code);
      Set(people, kRequired, 1);
      ASSERT_TRUE(people->SaveCurrentRecord(0));
    }
  }
  void TearDown() override { fDb.Base()->SetTriggerManager(fPrevious); }

  static void Set(VDBTableContext* context, int16_t field, int32_t value) {
    ASSERT_EQ(context->GetCurrentRecord()->SetFieldValue(field, Longint(value), 0), kDS_OK);
  }
  // -1 when the cell holds no number.
  static int32_t Code(VDBTableContext* context) {
    ChampVar cell;
    BuildEmptyCV(kCV_Undefined, 0, cell);
    context->GetCurrentRecord()->GetFieldValue(kCode, false, &cell);
    int32_t value = -1;
    CVToLong(cell, &value, false, nullptr);
    return value;
  }

  // The members are built in declaration order, so the database exists before the two processes
  // that open it.
  structure_test::TestDatabase fDb{PeopleStructure(), true};
  EngineProcess fFirst{fDb};
  EngineProcess fSecond{fDb};
  RefusingTrigger fTrigger;
  StrataTriggerManager* fPrevious = nullptr;
};

TEST_F(TwoProcessesTest, ARecordHeldElsewhereIsReadOnly) {
  VDBTableContext* mine = fFirst.Table("People");
  VDBTableContext* theirs = fSecond.Table("People");
  // The first process loads record 1 writable and so holds it; the second process then loads the
  // same record read-only.
  mine->AllRecords(0);
  ASSERT_FALSE(mine->IsCurrentRecordReadOnly());
  theirs->AllRecords(0);
  ASSERT_TRUE(theirs->IsCurrentRecordLoaded());
  EXPECT_TRUE(theirs->IsCurrentRecordReadOnly()) << "held by the first process";
  EXPECT_EQ(Code(theirs), 1);

  // Its save writes nothing.
  theirs->GetCurrentRecord()->SetFieldValue(kCode, Longint(50), 0);
  EXPECT_FALSE(theirs->IsCurrentRecordModified(false));
  EXPECT_TRUE(theirs->SaveCurrentRecord(0));
  // Its deletion answers false, without the engine's refusal left in the errors.
  {
    kelp::StErrorContextInstaller errors(false);
    // The deletion answers false, and the engine's lock error is not left in the errors.
    EXPECT_FALSE(theirs->DeleteSelectedRecord(0, 1));
    EXPECT_FALSE(errors.GetContext().Contains(VE_DB_RECORD_LOCKED));
  }
  EXPECT_EQ(theirs->CountSelectedRecords(), 2);
  {
    kelp::StErrorContextInstaller errors(false);
    EXPECT_FALSE(theirs->DeleteRecord(theirs->GetRecordNumber(0)));
  }
  EXPECT_EQ(mine->CountRecords(), 2);

  // Loading it again while still held: read-only again, never the stale copy kept writable.
  EXPECT_TRUE(theirs->GotoSelectedRecord(0, 0));
  EXPECT_TRUE(theirs->IsCurrentRecordReadOnly());
  // Released by the first process: the second one gets it writable and may delete it.
  mine->UnloadCurrentRecord(false);
  EXPECT_TRUE(theirs->GotoSelectedRecord(0, 0));
  EXPECT_FALSE(theirs->IsCurrentRecordReadOnly());
  EXPECT_EQ(Code(theirs), 1) << "nothing was written";
  EXPECT_TRUE(theirs->DeleteSelectedRecord(0, 1));
  EXPECT_EQ(mine->CountRecords(), 1);
}

TEST_F(TwoProcessesTest, RefusedSavesGiveTheirErrors) {
  VDBTableContext* people = fFirst.Table("People");
  struct Case {
    const char* what;
    int32_t code;
    bool required;
    bool trigger;
    kelp::VError engine;
    int16_t language;
  } cases[] = {
      {"unique field", 1, true, false, VE_DB_DUPLICATE_VALUE, -9998},
      {"mandatory field", 10, false, false, VE_DB_VALUE_REQUIRED, -9987},
      {"trigger", 11, true, true, VE_DB_TRIGGER_REFUSED, -9999},
  };
  // Each case starts from all records and a new record: code 1 duplicates an existing code, code
  // 10 leaves Required empty, and code 11 is refused by the trigger.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    people->AllRecords(0);
    ASSERT_TRUE(people->CreateRecord(0));
    Set(people, kCode, c.code);
    if (c.required) Set(people, kRequired, 3);
    // fRefuse is set only around the save and cleared before the checks.
    fTrigger.fRefuse = c.trigger;
    kelp::StErrorContextInstaller errors(false);
    EXPECT_FALSE(people->SaveCurrentRecord(kDBSave_SelectIfNew));
    fTrigger.fRefuse = false;
    // The engine's error stays in the errors, and the last error is the language error for the
    // case.
    EXPECT_TRUE(errors.GetContext().Contains(c.engine));
    EXPECT_EQ(errors.GetContext().GetLastError(), LanguageError(c.language));
    // The refused record stays new, so even kDBSave_SelectIfNew leaves an empty selection, and
    // neither process sees a third record.
    EXPECT_TRUE(people->IsCurrentRecordNew());
    EXPECT_EQ(people->CountSelectedRecords(), 0) << "the record is still new: an empty selection";
    EXPECT_EQ(people->CountRecords(), 2) << "nothing written";
    EXPECT_EQ(fSecond.Table("People")->CountRecords(), 2);
  }
}

}  // namespace
