// The engine-backed contexts on a real engine base: navigation, loading, creation, saving and
// deletion over engine selections, the record stacks, read-only state, statistics of an empty
// selection and transactions carried to the engine.
#include "data/strata_table_context.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/value/conversions.h"
#include "data/db_record.h"
#include "data/source_test_support.h"
#include "data/strata_base_context.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_record.h"
#include "structure/structure_test_support.h"

using kelp::VRefPtr;
using source_tests::Longint;

namespace {

enum : int16_t { kNumber = 1, kAmount, kName };

class StrataContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady());
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    fProcess = VRefPtr<CStrataContext>::Adopt(fManager->NewContext());
    auto engine = VRefPtr<CStrataBaseContext>::Adopt(fProcess->RetainBaseContext(fDb.Base(), true));
    fBase = VRefPtr<VDBBaseContext_strata>::Adopt(new VDBBaseContext_strata(nullptr, engine.Get()));
    fContext = VRefPtr<VDBTableContext>::Adopt(fBase->DoCreateTableContext(fDb.Table("T")));
    ASSERT_TRUE(fContext);
  }
  void TearDown() override {
    fContext = nullptr;
    if (fBase) fBase->ReleaseDependencies();
    fBase = nullptr;
    fProcess = nullptr;
  }

  // Saves count records numbered 1..count (field Number) and selects them all, the first loaded.
  void MakeRecords(int count) {
    for (int i = 1; i <= count; ++i) {
      ASSERT_TRUE(fContext->CreateRecord(0));
      ASSERT_EQ(fContext->GetCurrentRecord()->SetFieldValue(kNumber, Longint(i), 0), kDS_OK);
      ASSERT_TRUE(fContext->SaveCurrentRecord(0));
    }
    fContext->AllRecords(0);
  }
  // Field Number of the current record; -1 with the null record.
  int32_t CurrentNumber() {
    if (!fContext->IsCurrentRecordLoaded()) return -1;
    ChampVar cell;
    BuildEmptyCV(kCV_Undefined, 0, cell);
    EXPECT_EQ(fContext->GetCurrentRecord()->GetFieldValue(kNumber, false, &cell), kDS_OK);
    int32_t number = -1;
    CVToLong(cell, &number, false, nullptr);
    return number;
  }
  int32_t Position() { return fContext->GetCurrentSelectedRecordNumber(); }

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
  MakeRecords(3);
  EXPECT_EQ(fContext->CountSelectedRecords(), 3);
  EXPECT_EQ(fContext->CountRecords(), 3);
  EXPECT_EQ(Position(), 0);
  EXPECT_EQ(CurrentNumber(), 1);

  EXPECT_TRUE(fContext->NextRecord(0));
  EXPECT_TRUE(fContext->NextRecord(0));
  EXPECT_EQ(CurrentNumber(), 3);
  EXPECT_FALSE(fContext->EndSelection());
  // Past the last record: the position is the count and nothing is loaded.
  EXPECT_TRUE(fContext->NextRecord(0));
  EXPECT_EQ(Position(), 3);
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_TRUE(fContext->EndSelection());
  EXPECT_TRUE(fContext->NextRecord(0)) << "after the end nothing changes";
  EXPECT_EQ(Position(), 3);

  EXPECT_TRUE(fContext->LastRecord(0));
  EXPECT_EQ(CurrentNumber(), 3);
  EXPECT_TRUE(fContext->FirstRecord(0));
  EXPECT_EQ(CurrentNumber(), 1);
  EXPECT_TRUE(fContext->PreviousRecord(0)) << "before the first record unloads";
  EXPECT_EQ(Position(), -1);
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_TRUE(fContext->BeforeSelection());

  // Out of range: false, nothing changes; -1 unloads.
  ASSERT_TRUE(fContext->GotoSelectedRecord(1, 0));
  EXPECT_FALSE(fContext->GotoSelectedRecord(3, 0));
  EXPECT_FALSE(fContext->GotoSelectedRecord(-2, 0));
  EXPECT_EQ(CurrentNumber(), 2);
  EXPECT_EQ(Position(), 1);
  fContext->GotoSelectedRecord(-1, 0);
  EXPECT_EQ(Position(), -1);
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());

  // Loading by number keeps the position.
  ASSERT_TRUE(fContext->GotoSelectedRecord(2, 0));
  int32_t first = fContext->GetRecordNumber(0);
  EXPECT_TRUE(fContext->GotoRecord(first, 0));
  EXPECT_EQ(CurrentNumber(), 1);
  EXPECT_EQ(Position(), 2);
  EXPECT_EQ(fContext->GetSelectedRecordNumber(first), 0);
  EXPECT_EQ(fContext->GetRecordNumber(3), -1);

  // Position only: nothing loaded.
  EXPECT_TRUE(fContext->GotoSelectedRecord(1, kDBLoad_PositionOnly));
  EXPECT_EQ(Position(), 1);
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
}

TEST_F(StrataContextTest, EmptySelectionsAndReduction) {
  MakeRecords(3);
  fContext->ReduceCurrentSelection(2);
  EXPECT_EQ(fContext->CountSelectedRecords(), 2);
  fContext->ReduceCurrentSelection(0);
  EXPECT_EQ(fContext->CountSelectedRecords(), 0);
  EXPECT_EQ(fContext->GetStrataSelection(), nullptr);
  EXPECT_TRUE(fContext->NextRecordAfterEndSelection());
  EXPECT_EQ(Position(), -1);
  EXPECT_TRUE(fContext->EndSelection());
  EXPECT_TRUE(fContext->FirstRecord(0)) << "an empty selection unloads";
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_EQ(fContext->CountRecords(), 3);
}

TEST_F(StrataContextTest, SelectionStampMovesWithTheSelection) {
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
  uint32_t stamp = fContext->GetCurrentRecordStamp();
  VDBRecord* record = fContext->GetCurrentRecord();
  EXPECT_TRUE(fContext->GotoSelectedRecord(0, 0));
  EXPECT_EQ(fContext->GetCurrentRecord(), record) << "a writable current record is not reloaded";
  EXPECT_EQ(fContext->GetCurrentRecordStamp(), stamp);
  EXPECT_FALSE(fContext->IsCurrentRecordReadOnly());
  EXPECT_TRUE(fContext->GotoSelectedRecord(0, kDBLoad_ReadOnly));
  EXPECT_NE(fContext->GetCurrentRecordStamp(), stamp);
  EXPECT_TRUE(fContext->IsCurrentRecordReadOnly());
  EXPECT_EQ(CurrentNumber(), 1);
}

TEST_F(StrataContextTest, MissingRecords) {
  MakeRecords(1);
  EXPECT_FALSE(fContext->IsRecordLoadable(-1));
  EXPECT_FALSE(fContext->IsRecordLoadable(-3));
  EXPECT_FALSE(fContext->IsRecordLoadable(99));
  EXPECT_TRUE(fContext->IsRecordLoadable(fContext->GetRecordNumber(0)));

  struct Case {
    uint32_t flags;
    bool reported;
  };
  for (Case c : {Case{0, true}, Case{kDBLoad_Silent, false}, Case{kDBLoad_Silent | kDBLoad_ReportMissing, false}}) {
    SCOPED_TRACE(c.flags);
    kelp::StErrorContextInstaller errors(false);
    EXPECT_FALSE(fContext->GotoRecord(99, c.flags));
    EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
    EXPECT_EQ(errors.GetContext().Contains(kelp::MakeVError(kelp::MakeOsType("Q7RT"), kelp::uLONG(-10503))),
              c.reported);
  }
  {
    kelp::StErrorContextInstaller errors(false);
    EXPECT_FALSE(fContext->GotoRecord(-1, 0)) << "no record asked: nothing reported";
    EXPECT_TRUE(errors.GetContext().IsEmpty());
  }
  EXPECT_TRUE(fContext->GotoRecord(99, kDBLoad_NewIfNone | kDBLoad_Silent));
  EXPECT_TRUE(fContext->IsCurrentRecordNew());
}

TEST_F(StrataContextTest, CreationSequenceNumberAndSaving) {
  int32_t number = fContext->GetSequenceNumber();
  EXPECT_EQ(fContext->GetSequenceNumber(), number) << "the spare record keeps its number";
  ASSERT_TRUE(fContext->CreateRecord(0));
  EXPECT_TRUE(fContext->IsCurrentRecordNew());
  EXPECT_EQ(fContext->GetSequenceNumber(), number) << "the new record used the spare one";
  ASSERT_EQ(fContext->GetCurrentRecord()->SetFieldValue(kNumber, Longint(7), 0), kDS_OK);
  EXPECT_TRUE(fContext->IsCurrentRecordModified(false));
  EXPECT_TRUE(fContext->SaveCurrentRecord(kDBSave_SelectIfNew));
  EXPECT_FALSE(fContext->IsCurrentRecordNew());
  EXPECT_EQ(fContext->CountSelectedRecords(), 1);
  EXPECT_EQ(Position(), 0);
  EXPECT_EQ(fContext->CountRecords(), 1);
  EXPECT_FALSE(fContext->ReserveCurrentRecordNumber()) << "a saved record has its number";
  EXPECT_FALSE(fContext->IsCurrentRecordModified(false));
  uint32_t stamp = fContext->GetCurrentRecordFieldStamp(kNumber);
  EXPECT_TRUE(fContext->SaveCurrentRecord(0)) << "nothing to save";
  EXPECT_EQ(fContext->GetCurrentRecordFieldStamp(kNumber), stamp);

  // A record loaded read-only is not written.
  ASSERT_TRUE(fContext->GotoSelectedRecord(0, kDBLoad_ReadOnly));
  fContext->GetCurrentRecord()->SetFieldValue(kNumber, Longint(8), 0);
  EXPECT_TRUE(fContext->SaveCurrentRecord(0));
  ASSERT_TRUE(fContext->GotoSelectedRecord(0, 0));
  EXPECT_EQ(CurrentNumber(), 7);
}

TEST_F(StrataContextTest, Deletion) {
  MakeRecords(4);
  // The selected record, removed from the selection (mode 1), then one loaded by number outside it.
  ASSERT_TRUE(fContext->GotoSelectedRecord(1, 0));
  EXPECT_TRUE(fContext->DeleteCurrentRecord(1));
  EXPECT_EQ(fContext->CountSelectedRecords(), 3);
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_EQ(fContext->CountRecords(), 3);

  int32_t last = fContext->GetRecordNumber(2);
  fContext->ReduceCurrentSelection(2);
  ASSERT_TRUE(fContext->GotoRecord(last, 0));
  EXPECT_TRUE(fContext->DeleteCurrentRecord(0));
  EXPECT_EQ(fContext->CountSelectedRecords(), 2) << "options 0 keep the selection";
  EXPECT_FALSE(fContext->IsRecordLoadable(last));

  fContext->AllRecords(0);
  int32_t outside = fContext->GetRecordNumber(1);
  fContext->ReduceCurrentSelection(1);
  ASSERT_TRUE(fContext->GotoRecord(outside, 0));
  EXPECT_TRUE(fContext->DeleteCurrentRecord(2));
  EXPECT_EQ(fContext->CountSelectedRecords(), 0) << "options 2 empty the selection";
  EXPECT_EQ(fContext->CountRecords(), 1);

  // Nothing loaded and no position: nothing to delete.
  EXPECT_TRUE(fContext->DeleteCurrentRecord(0));
  EXPECT_EQ(fContext->CountRecords(), 1);

  // Mode 2 of a selected record drops the selection; out of range refuses.
  fContext->AllRecords(0);
  EXPECT_FALSE(fContext->DeleteSelectedRecord(1, 1));
  EXPECT_TRUE(fContext->DeleteSelectedRecord(0, 2));
  EXPECT_EQ(fContext->GetStrataSelection(), nullptr);
  EXPECT_EQ(fContext->CountRecords(), 0);
}

TEST_F(StrataContextTest, ReadOnlyTables) {
  MakeRecords(2);
  fContext->SetReadOnly(true);
  EXPECT_TRUE(fContext->IsReadOnly());
  ASSERT_TRUE(fContext->GotoSelectedRecord(1, 0));
  EXPECT_TRUE(fContext->IsCurrentRecordReadOnly()) << "a read-only table loads read-only";
  EXPECT_FALSE(fContext->DeleteSelectedRecord(0, 1));
  EXPECT_FALSE(fContext->DeleteRecord(fContext->GetRecordNumber(0)));
  EXPECT_EQ(fContext->CountRecords(), 2);
  fContext->SetReadOnly(false);
  EXPECT_TRUE(fContext->GotoSelectedRecord(1, 0));
  EXPECT_FALSE(fContext->IsCurrentRecordReadOnly());
}

TEST_F(StrataContextTest, RecordStacks) {
  MakeRecords(2);
  ASSERT_TRUE(fContext->GotoSelectedRecord(1, 0));
  EXPECT_TRUE(fContext->PushRecord());
  fContext->GetCurrentRecord()->SetFieldValue(kNumber, Longint(50), 0);
  EXPECT_TRUE(fContext->PullRecord());
  EXPECT_EQ(CurrentNumber(), 2) << "the pushed copy's values are back";
  EXPECT_FALSE(fContext->PullRecord()) << "empty stack";

  uint32_t fieldStamp = fContext->GetCurrentRecordFieldStamp(kNumber);
  uint32_t stamp = fContext->GetCurrentRecordStamp();
  VDBRecord* record = fContext->GetCurrentRecord();
  EXPECT_TRUE(fContext->PushCurrentRecordInternally());
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_NE(fContext->GetCurrentRecordStamp(), stamp);
  EXPECT_NE(fContext->GetCurrentRecordFieldStamp(kNumber), fieldStamp);
  ASSERT_TRUE(fContext->GotoSelectedRecord(0, 0));
  EXPECT_TRUE(fContext->SwapCurrentRecordInternally());
  EXPECT_EQ(fContext->GetCurrentRecord(), record);
  EXPECT_EQ(Position(), 1);
  EXPECT_TRUE(fContext->SwapCurrentRecordInternally());
  EXPECT_EQ(Position(), 0);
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
  EXPECT_EQ(fBase->GetTransactionLevel(), 0);
  EXPECT_FALSE(fBase->CommitTransaction());
  ASSERT_TRUE(fBase->StartTransaction());
  EXPECT_EQ(engine->GetTransactionLevel(), 1);
  EXPECT_TRUE(fBase->CurrentTransActive());
  MakeRecords(1);
  fBase->PauseTransaction();
  EXPECT_FALSE(fBase->CurrentTransActive());
  EXPECT_EQ(fBase->GetTransactionLevel(), 1);
  fBase->ResumeTransaction();
  EXPECT_TRUE(fBase->CurrentTransActive());
  EXPECT_TRUE(fBase->RollBackTransaction());
  EXPECT_EQ(fBase->GetTransactionLevel(), 0);
  fContext->AllRecords(0);
  EXPECT_EQ(fContext->CountSelectedRecords(), 0) << "the rolled back record is gone";

  ASSERT_TRUE(fBase->StartTransaction());
  MakeRecords(2);
  EXPECT_TRUE(fBase->CommitTransaction());
  fContext->AllRecords(0);
  EXPECT_EQ(fContext->CountSelectedRecords(), 2);
}

TEST_F(StrataContextTest, CacheWeightsGoToTheEngine) {
  EXPECT_EQ(fContext->SetCacheWeight(3), kelp::VE_OK);
  EXPECT_EQ(fContext->GetCacheWeight(), fDb.EngineTable("T")->GetCacheWeight(fBase->GetStrataBaseContext()));
  EXPECT_EQ(fContext->SetBlobsWeight(2), kelp::VE_OK);
  EXPECT_EQ(fContext->GetBlobsWeight(), fDb.EngineTable("T")->GetBlobsWeight(fBase->GetStrataBaseContext()));
}

TEST_F(StrataContextTest, OnlyTablesOfTheEngineGetAnEngineContext) {
  EXPECT_EQ(fBase->DoCreateTableContext(nullptr), nullptr);
  VDBTableContext* served = fBase->GetTableContext(fDb.Table("T"), true);
  EXPECT_NE(dynamic_cast<VDBTableContext_strata_Table*>(served), nullptr);
  EXPECT_EQ(fBase->GetTableContext(fDb.Table("T"), true), served) << "one context per table";
  fBase->SetForcedLinksAuto(true, false);
  EXPECT_TRUE(fBase->GetForcedLinksAutoManyToOne());
  EXPECT_FALSE(fBase->GetForcedLinksAutoOneToMany());
  EXPECT_FALSE(fContext->IsSubTable());
  EXPECT_EQ(fContext->GetBaseContext(), fBase.Get());
  EXPECT_EQ(fContext->GetStrataBaseContext(), fBase->GetStrataBaseContext());
  EXPECT_EQ(fContext->GetStrataTable(), fDb.EngineTable("T").Get());
}

}  // namespace
