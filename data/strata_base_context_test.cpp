// The engine-backed data context of a process: its engine context, transactions seen by another
// process and by the sqlite3 tool, the periodic work, the related records installed from the engine,
// the relation targets and the bag that describes the process to the engine.
#include "data/strata_base_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/value/conversions.h"
#include "language/runtime/db_record.h"
#include "data/strata_table_context.h"
#include "engine/strata_callbacks.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/q7_task.h"
#include "structure/security_token.h"
#include "structure/strata_bag_keys.h"
#include "testing/support/data/source_test_support.h"
#include "testing/support/data/table_context_test_support.h"

using kelp::VRefPtr;
using source_tests::Longint;
using table_context_test::EngineProcess;

namespace {

// Field 1 is Number in both tables of Structure, so Save writes Number in either table.
enum : int16_t { kNumber = 1 };

// Two tables: Invoices with Number (1) and Customer (2), and Customers with Number (1); the
// relation runs from Invoices.Customer to Customers.Number, the pair that RelationTargets checks.
kelp::VRefPtr<kelp::VValueBag> Structure() {
  auto bag = structure_test::MakeStructureBag({
      {"Invoices", {{"Number", kStrataField_Long}, {"Customer", kStrataField_Long}}},
      {"Customers", {{"Number", kStrataField_Long}}},
  });
  bag->AddElement("relation", structure_test::MakeRelation("Invoices", "Customer", "Customers", "Number").Get());
  return bag;
}

class StrataBaseContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An assertion in SetUp ends the test before its body when the database or the process could
    // not be prepared.
    ASSERT_TRUE(fDb.IsReady());
    ASSERT_TRUE(fProcess.IsReady());
  }
  // The tick source is shared by every context, so a test clock left in place would carry over
  // into later tests.
  void TearDown() override { VDBBaseContext_strata::SetTickSource(nullptr); }

  // Saves a record of table with Number = number in process p; its record number.
  int32_t Save(EngineProcess& p, const char* table, int32_t number) {
    VDBTableContext* context = p.Table(table);
    EXPECT_TRUE(context->CreateRecord(0));
    EXPECT_EQ(context->GetCurrentRecord()->SetFieldValue(kNumber, Longint(number), 0), kDS_OK);
    EXPECT_TRUE(context->SaveCurrentRecord(0));
    // The number the engine gave the saved record, read while it is still the current record.
    return context->GetCurrentLoadedRecordNumber();
  }
  // The number of records of table that process p sees.
  int32_t Count(EngineProcess& p, const char* table) {
    VDBTableContext* context = p.Table(table);
    // AllRecords replaces the process's selection, so the count is what that process can see,
    // uncommitted changes of its own transaction included.
    context->AllRecords(0);
    return context->CountSelectedRecords();
  }
  // The number of rows of the table's data in the data file, read by the sqlite3 tool.
  std::string FileRows(const char* table) {
    auto engineTable = fDb.EngineTable(table);
    std::string sql = "SELECT count(*) FROM \\\"" + table_context_test::SQLiteName("t_", engineTable->GetUUID()) + "\\\";";
    // sqlite3 reads the data file directly, so it sees only rows the engine has written there;
    // Flush must come first for committed changes to show up.
    return strata_test::RunSQLite(fDb.DataPath(), sql);
  }
  void Flush() {
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    // The engine's cache is written to the data file so that FileRows can see it.
    manager->FlushCache(true, false, 206);
  }

  structure_test::TestDatabase fDb{Structure(), true};
  EngineProcess fProcess{fDb};
};

TEST_F(StrataBaseContextTest, MadeOnTheProcessEngineContext) {
  CStrataBaseContext* engine = fProcess.Base()->GetStrataBaseContext();
  // The engine context belongs to the process's engine context and to the database's engine base.
  EXPECT_EQ(engine->GetContextOwner(), fProcess.Engine());
  EXPECT_EQ(engine->GetOwner(), fDb.Base());
  // The engine hands out one context per process and base: the data context holds that one.
  auto same = VRefPtr<CStrataBaseContext>::Adopt(fProcess.Engine()->RetainBaseContext(fDb.Base(), false));
  EXPECT_EQ(same.Get(), engine);

  auto replacement = VRefPtr<CStrataBaseContext>::Adopt(fDb.Base()->NewContext());
  // Swapping in another engine context and then restoring the original shows that the setter
  // replaces what the getter answers; the restore keeps the rest of the test on the process's own
  // engine context.
  fProcess.Base()->SetStrataBaseContext(replacement.Get());
  EXPECT_EQ(fProcess.Base()->GetStrataBaseContext(), replacement.Get());
  fProcess.Base()->SetStrataBaseContext(engine);

  // Without an engine base there is no engine context.
  auto none = VRefPtr<VDBBaseContext_strata>::Adopt(new VDBBaseContext_strata(nullptr, fProcess.Engine()));
  EXPECT_EQ(none->GetStrataBaseContext(), nullptr);
  EXPECT_FALSE(none->StartTransaction());
}

// Changes made in a transaction reach the other process and the data file only with the outermost
// validation; a cancel drops them; a paused transaction works on the committed data.
TEST_F(StrataBaseContextTest, TransactionsSeenFromOutside) {
  // A second process on the same database, which sees only committed data.
  EngineProcess other(fDb);
  VDBBaseContext_strata* base = fProcess.Base();
  ASSERT_TRUE(base->StartTransaction());
  Save(fProcess, "Customers", 1);
  ASSERT_TRUE(base->StartTransaction());
  EXPECT_EQ(base->GetTransactionLevel(), 2);
  Save(fProcess, "Customers", 2);

  // Pausing leaves the process inside the transaction (InTransaction) while CurrentTransActive
  // answers false; both uncommitted customers then disappear from its own count.
  base->PauseTransaction();
  EXPECT_FALSE(base->CurrentTransActive());
  EXPECT_TRUE(base->InTransaction());
  EXPECT_EQ(Count(fProcess, "Customers"), 0) << "paused: the committed data";
  base->ResumeTransaction();
  EXPECT_TRUE(base->CurrentTransActive());
  EXPECT_EQ(Count(fProcess, "Customers"), 2);

  // Committing the inner level only lowers the level from 2 to 1; neither the other process nor
  // the data file sees the two customers, even after a flush.
  EXPECT_TRUE(base->CommitTransaction());
  EXPECT_EQ(base->GetTransactionLevel(), 1);
  Flush();
  EXPECT_EQ(Count(other, "Customers"), 0) << "an inner validation keeps the changes in the transaction";
  EXPECT_EQ(FileRows("Customers"), "0\n");

  // The outermost commit makes both customers visible to the other process and, after a flush, to
  // the data file.
  EXPECT_TRUE(base->CommitTransaction());
  EXPECT_EQ(Count(other, "Customers"), 2);
  Flush();
  EXPECT_EQ(FileRows("Customers"), "2\n");

  ASSERT_TRUE(base->StartTransaction());
  Save(fProcess, "Customers", 3);
  EXPECT_EQ(Count(fProcess, "Customers"), 3);
  // The rollback drops customer 3; a second rollback finds no transaction and the engine's error
  // makes it answer false.
  EXPECT_TRUE(base->RollBackTransaction());
  EXPECT_FALSE(base->RollBackTransaction()) << "no transaction left";
  EXPECT_EQ(Count(fProcess, "Customers"), 2);
  EXPECT_EQ(Count(other, "Customers"), 2);
  Flush();
  EXPECT_EQ(FileRows("Customers"), "2\n");
}

TEST_F(StrataBaseContextTest, CurrentRecordsInTableOrder) {
  Save(fProcess, "Customers", 1);
  std::vector<CStrataRecord*> records;
  fProcess.Base()->GetCurrentRecords(records);
  // Invoices has no saved record yet, so its null record adds nothing.
  ASSERT_EQ(records.size(), 1u) << "the invoices context has the null record";
  EXPECT_EQ(records[0], fProcess.Table("Customers")->GetCurrentRecord()->GetStrataRecord());
  Save(fProcess, "Invoices", 7);
  records.clear();
  fProcess.Base()->GetCurrentRecords(records);
  ASSERT_EQ(records.size(), 2u);
  // Invoices comes first in table number order, so its record comes first although it was saved
  // second.
  EXPECT_EQ(records[0], fProcess.Table("Invoices")->GetCurrentRecord()->GetStrataRecord());
  EXPECT_EQ(records[1], fProcess.Table("Customers")->GetCurrentRecord()->GetStrataRecord());
}

uint32_t sTicks = 0;
// A clock that the test sets by hand, installed through SetTickSource.
uint32_t TestTicks() { return sTicks; }

TEST_F(StrataBaseContextTest, PeriodicWorkOnceASecondAfterARecordChange) {
  VDBBaseContext_strata::SetTickSource(TestTicks);
  VDBBaseContext_strata* base = fProcess.Base();
  sTicks = 1000;
  base->ExecutePeriodicActions();
  // No record has changed yet, so nothing is pending and no work runs.
  EXPECT_FALSE(base->HasThingsToForget());
  // Saving changes the Customers current record, which stamps the change at tick 1000.
  Save(fProcess, "Customers", 1);
  EXPECT_TRUE(base->HasThingsToForget());
  sTicks = 1060;
  // 1060 - 1000 = 60 ticks, one short of the 61 needed.
  base->ExecutePeriodicActions();
  EXPECT_TRUE(base->HasThingsToForget()) << "60 ticks: not yet";
  // Another change starts the wait again.
  fProcess.Table("Customers")->UnloadCurrentRecord(false);
  sTicks = 1100;
  base->ExecutePeriodicActions();
  EXPECT_TRUE(base->HasThingsToForget());
  sTicks = 1121;
  base->ExecutePeriodicActions();
  EXPECT_FALSE(base->HasThingsToForget()) << "61 ticks after the last change: the engine's work ran";
  // The tick counter wraps.
  sTicks = 0xFFFFFFF0u;
  // The selection change stamps 0xFFFFFFF0; at 0x30 the unsigned difference is 0x40 = 64 ticks, so
  // the work runs.
  fProcess.Table("Customers")->AllRecords(0);
  sTicks = 0x30;
  base->ExecutePeriodicActions();
  EXPECT_FALSE(base->HasThingsToForget());
}

TEST_F(StrataBaseContextTest, ExclusionsAreCounted) {
  VDBTableContext* invoices = fProcess.Table("Invoices");
  struct Step {
    int exclude;  // 1 exclude, -1 include
    bool excluded;
  } steps[] = {{-1, false}, {1, true}, {1, true}, {-1, true}, {-1, false}, {-1, false}, {1, true}};
  for (const Step& step : steps) {
    if (step.exclude > 0)
      invoices->ExcludeFromAutoLinkActivation();
    else
      invoices->IncludeInAutoLinkActivation();
    EXPECT_EQ(invoices->IsExcludedFromAutoLinkActivation(), step.excluded);
  }
  // Counts are kept per table context, so Customers is never excluded.
  EXPECT_FALSE(fProcess.Table("Customers")->IsExcludedFromAutoLinkActivation());
}

TEST_F(StrataBaseContextTest, InstallingRelatedRecords) {
  int32_t customer = Save(fProcess, "Customers", 5);
  int32_t invoice = Save(fProcess, "Invoices", 9);
  VDBTableContext* customers = fProcess.Table("Customers");
  VDBTableContext* invoices = fProcess.Table("Invoices");
  auto engineCustomers = fDb.EngineTable("Customers");
  auto engineInvoices = fDb.EngineTable("Invoices");
  CStrataBaseContext* engine = fProcess.Base()->GetStrataBaseContext();

  // A read-only copy of the writable current customer: the current record stays, at position 1.
  VDBRecord* writable = customers->GetCurrentRecord();
  uint32_t stamp = customers->GetCurrentRecordStamp();
  // A read-only copy of the writable customer that is current, as if the engine had loaded it for
  // a relation.
  auto copy = VRefPtr<CStrataRecord>::Adopt(engineCustomers->LoadRecord(customer, kStrataLoad_ReadOnly, engine, true, 0));
  auto selection = VRefPtr<CStrataSelection>::Adopt(engineCustomers->NewSelection(kStrataSelection_Array));
  // A selection holding only that customer, so position 1 is its first and only record.
  ASSERT_EQ(selection->AddRecord(customer, true, engine), kelp::VE_OK);
  // The invoice context is excluded: its entry is skipped.
  invoices->ExcludeFromAutoLinkActivation();
  auto otherInvoice = VRefPtr<CStrataRecord>::Adopt(engineInvoices->LoadRecord(invoice, kStrataLoad_ReadOnly, engine, true, 0));
  std::vector<CachedRelatedRecord> entries{{fDb.Table("Customers")->GetTableNumber(), copy.Get(), selection.Get()},
                                           {fDb.Table("Invoices")->GetTableNumber(), otherInvoice.Get(), nullptr}};
  VDBRecord* invoiceRecord = invoices->GetCurrentRecord();
  EXPECT_EQ(fProcess.Base()->InstallCachedRecords(entries), 0);
  // The writable record and its stamp are unchanged, which shows it was kept rather than replaced;
  // the selected number 0 comes from the position 1 set in the install.
  EXPECT_EQ(customers->GetCurrentRecord(), writable);
  EXPECT_EQ(customers->GetCurrentRecordStamp(), stamp);
  EXPECT_FALSE(customers->IsCurrentRecordReadOnly());
  EXPECT_EQ(customers->GetCurrentSelectedRecordNumber(), 0);
  EXPECT_EQ(customers->GetStrataSelection(), selection.Get());
  // The excluded Invoices entry is skipped entirely, record and selection alike.
  EXPECT_EQ(invoices->GetCurrentRecord(), invoiceRecord) << "an excluded table is left alone";

  // Included again: the record becomes current read-only; no record and no selection empty it.
  invoices->IncludeInAutoLinkActivation();
  invoices->UnloadCurrentRecord(false);
  // Once included again, the read-only invoice becomes current, and the entry's null selection
  // leaves no selected records.
  EXPECT_EQ(fProcess.Base()->InstallCachedRecords(entries), 0);
  EXPECT_EQ(invoices->GetCurrentRecord()->GetStrataRecord(), otherInvoice.Get());
  EXPECT_TRUE(invoices->IsCurrentRecordReadOnly());
  EXPECT_EQ(invoices->CountSelectedRecords(), 0);
  std::vector<CachedRelatedRecord> nothing{{fDb.Table("Customers")->GetTableNumber(), nullptr, nullptr}};
  // An entry with neither record nor selection unloads the current customer and empties the
  // selection, so the selected number is -1.
  fProcess.Base()->InstallCachedRecords(nothing);
  EXPECT_FALSE(customers->IsCurrentRecordLoaded());
  EXPECT_EQ(customers->GetCurrentSelectedRecordNumber(), -1);
  EXPECT_EQ(customers->GetStrataSelection(), nullptr);
}

TEST_F(StrataBaseContextTest, RelationTargets) {
  // Field 2 of Invoices is Customer, the many side of the relation.
  auto field = fDb.EngineField("Invoices", 2);
  auto relation = VRefPtr<CStrataRelation>::Adopt(field->RetainManyToOneRelation());
  ASSERT_TRUE(relation);
  int16_t target = 0;
  // Many-to-one leads to Customers, with the related field Number, field 1.
  EXPECT_EQ(fProcess.Base()->_GetRelationTarget(relation.Get(), true, &target), fProcess.Table("Customers"));
  EXPECT_EQ(target, 1);
  // The other direction leads back to Invoices, with the Customer field, field 2.
  EXPECT_EQ(fProcess.Base()->_GetRelationTarget(relation.Get(), false, &target), fProcess.Table("Invoices"));
  EXPECT_EQ(target, 2);
  EXPECT_EQ(fProcess.Base()->_GetRelationTarget(relation.Get(), false, nullptr), fProcess.Table("Invoices"));
  // A null relation gives null without touching target.
  EXPECT_EQ(fProcess.Base()->_GetRelationTarget(nullptr, true, &target), nullptr);
}

TEST_F(StrataBaseContextTest, ExtraDataDescribesTheProcess) {
  CStrataBaseContext* engine = fProcess.Base()->GetStrataBaseContext();
  // A new task has no login token yet, so the first bag has no user ID key.
  auto task = VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
  auto bagOf = [&] { return VRefPtr<kelp::VValueBag>::Adopt(fProcess.Engine()->RetainExtraData()); };

  // Null arguments: nothing written.
  VDBBaseContext_strata::UpdateStrataBaseContextExtraData(engine, nullptr, task.Get(), true);
  VDBBaseContext_strata::UpdateStrataBaseContextExtraData(engine, fDb.Database(), nullptr, true);
  VDBBaseContext_strata::UpdateStrataBaseContextExtraData(nullptr, fDb.Database(), task.Get(), true);
  // Each null argument stops the method before anything is written, so no bag exists.
  EXPECT_FALSE(bagOf());

  // Not forced, but no bag exists yet, so this first call writes one.
  VDBBaseContext_strata::UpdateStrataBaseContextExtraData(engine, fDb.Database(), task.Get(), false);
  auto bag = bagOf();
  ASSERT_TRUE(bag);
  kelp::VString user, host;
  kelp::VSystem::GetLoginUserName(user);
  kelp::VSystem::GetHostName(host);
  EXPECT_EQ(StrataBagKeys::task_id.Get(bag.Get()), task->GetNumber());
  EXPECT_EQ(StrataBagKeys::user_name.Get(bag.Get()), user);
  EXPECT_EQ(StrataBagKeys::host_name.Get(bag.Get()), host);
  EXPECT_TRUE(bag->AttributeExists(StrataBagKeys::task_name.GetName()));
  EXPECT_FALSE(bag->AttributeExists(StrataBagKeys::userq7_id.GetName())) << "no login token";
  EXPECT_TRUE(bag->AttributeExists(StrataBagKeys::is_remote_context.GetName()));
  EXPECT_FALSE(StrataBagKeys::is_remote_context.Get(bag.Get()));
  EXPECT_TRUE(StrataBagKeys::client_uid.Has(bag.Get()));
  EXPECT_NE(StrataBagKeys::client_version.Get(bag.Get()), 0);
  // Seven keys: all eight minus the user ID, which needs a login token.
  EXPECT_EQ(bag->GetAttributesCount(), 7) << "seven keys without a login token";

  // Not forced: the first writer's bag stays as it is.
  auto mine = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  mine->SetAttribute("note", "kept");
  StrataBagKeys::task_id.Set(mine.Get(), 77);
  fProcess.Engine()->SetExtraData(mine.Get());
  auto token = VRefPtr<VSecurityToken>::Adopt(new VSecurityToken(nullptr, 12, kelp::VString("Ann")));
  task->SetLoginToken(token.Get());
  VDBBaseContext_strata::UpdateStrataBaseContextExtraData(engine, fDb.Database(), task.Get(), false);
  bag = bagOf();
  // Without force the bag already there is kept whole, even though the task now has a token: its
  // two keys stay and task_id is still 77.
  EXPECT_EQ(bag->GetAttributesCount(), 2);
  EXPECT_EQ(StrataBagKeys::task_id.Get(bag.Get()), 77);

  // Forced: the other keys stay, the eight are written over.
  VDBBaseContext_strata::UpdateStrataBaseContextExtraData(engine, fDb.Database(), task.Get(), true);
  bag = bagOf();
  // Forced: the clone keeps "note" and writes the eight keys over the rest, task_id included; 2 +
  // 8 - 1 shared key = 9.
  EXPECT_EQ(bag->GetAttributesCount(), 9);
  kelp::VString note;
  EXPECT_TRUE(bag->GetString("note", note));
  EXPECT_EQ(StrataBagKeys::task_id.Get(bag.Get()), task->GetNumber());
  EXPECT_EQ(StrataBagKeys::userq7_id.Get(bag.Get()), 12);
}

}  // namespace
