// Transactions of base contexts: each context sees its own uncommitted saves and deletions, the
// others only committed data; nested levels, rollback, pause and resume; the locks a transaction
// holds to its end; unique values checked again at the commit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_manager.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "engine/strata_subtable.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

using kelp::AdoptRef;

// Items: 1 Name (text), 2 Code (a unique number).
enum : sLONG { kName = 1, kCode = 2 };

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-transaction-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = AdoptRef(CStrataManager::RetainManager());
    VError error = VE_OK;
    fBase = AdoptRef(fManager->CreateBase(File("app.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(fBase);
    auto table = strata_test::TableBag("Items", {{"Name", 10}});
    auto code = AdoptRef(new VValueBag);
    code->SetAttribute("name", "Code");
    code->SetAttribute("type", sLONG(4));
    code->SetAttribute("unique", true);
    table->AddElement("field", code.Get());
    auto structure = AdoptRef(new VValueBag);
    structure->AddElement("table", table.Get());
    ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
    ASSERT_TRUE(fBase->CreateData(File("app.q7d").Get(), 2, nullptr, 0, &error));
    fItems = AdoptRef(fBase->RetainNthTable(1));
    for (auto& [process, context] : {std::pair{&fProcessA, &fA}, std::pair{&fProcessB, &fB}}) {
      *process = AdoptRef(fManager->NewContext());
      *context = AdoptRef((*process)->RetainBaseContext(fBase.Get(), true));
    }
  }
  void TearDown() override {
    Close();
    strata_test::RemoveFolder(fRoot);
    GetCurrentErrorContext().Clear();
  }
  void Close() {
    fItems = nullptr;
    fA = fB = nullptr;
    fProcessA = fProcessB = nullptr;
    if (fBase) fBase.Forget()->CloseAndRelease(true);
  }
  VRefPtr<VFile> File(const char* name) { return AdoptRef(new VFile(VFilePath(VString(fRoot + "/" + name)))); }

  // A new record saved by ctx; its number.
  sLONG8 Add(CStrataBaseContext* ctx, const char* name, sLONG code) {
    auto record = AdoptRef(fItems->NewRecord(ctx));
    record->SetString(kName, VString(name));
    record->SetLong(kCode, code);
    EXPECT_TRUE(record->Save());
    return record->GetID();
  }
  // Record id's name as ctx sees it; "-" when ctx finds it deleted.
  std::string Name(CStrataBaseContext* ctx, sLONG8 id) {
    auto record = AdoptRef(fItems->LoadRecord(id, kStrataLoad_ReadOnly, ctx));
    GetCurrentErrorContext().Clear();
    if (!record) return "-";
    VString name;
    record->GetString(kName, name);
    return name.ToUTF8();
  }
  VError Rename(CStrataBaseContext* ctx, sLONG8 id, const char* name) {
    auto record = AdoptRef(fItems->LoadRecord(id, kStrataLoad_Write, ctx));
    if (!record) return VE_DB_RECORD_DELETED;
    record->SetString(kName, VString(name));
    return record->Save() ? VE_OK : VE_DB_RECORD_READ_ONLY;
  }
  // Saves a code into record id (a new record for -1); the save's error, taken off the stack.
  VError SetCode(CStrataBaseContext* ctx, sLONG8 id, sLONG code) {
    auto record = AdoptRef(id < 0 ? fItems->NewRecord(ctx) : fItems->LoadRecord(id, kStrataLoad_Write, ctx));
    if (!record) return VE_DB_RECORD_DELETED;
    record->SetLong(kCode, code);
    VError error = record->Save() ? VE_OK : GetCurrentErrorContext().GetLastError();
    GetCurrentErrorContext().Clear();
    return error;
  }
  // The codes of the records, in record order, as ctx sees them.
  std::vector<sLONG> Codes(CStrataBaseContext* ctx) {
    std::vector<sLONG> codes;
    auto all = AdoptRef(fItems->SelectAllRecords(ctx));
    for (sLONG8 i = 1; all && i <= all->CountRecordsInSelection(); ++i)
      codes.push_back(AdoptRef(all->LoadSelectedRecord(i, kStrataLoad_ReadOnly, ctx))->GetLong(kCode));
    return codes;
  }

  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataTable> fItems;
  VRefPtr<CStrataContext> fProcessA, fProcessB;
  VRefPtr<CStrataBaseContext> fA, fB;
};

TEST_F(TransactionTest, EachContextSeesItsOwnChangesAndOthersOnlyCommittedOnes) {
  sLONG8 kept = Add(fA.Get(), "kept", 1);
  sLONG8 gone = Add(fA.Get(), "gone", 2);
  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  ASSERT_EQ(fB->StartTransaction(0), VE_OK);
  EXPECT_EQ(fA->GetTransactionLevel(), 1);
  EXPECT_TRUE(fA->IsTransactionActive());
  sLONG8 made = Add(fA.Get(), "made by A", 3);
  ASSERT_EQ(Rename(fA.Get(), kept, "renamed by A"), VE_OK);
  ASSERT_EQ(fItems->DeleteRecord(gone, fA.Get()), VE_OK);
  sLONG8 madeB = Add(fB.Get(), "made by B", 4);

  EXPECT_EQ(Name(fA.Get(), kept), "renamed by A");
  EXPECT_EQ(Name(fA.Get(), gone), "-");
  EXPECT_EQ(Name(fA.Get(), made), "made by A");
  EXPECT_EQ(Name(fA.Get(), madeB), "-");
  EXPECT_EQ(fItems->CountRecordsInTable(fA.Get()), 2);
  EXPECT_EQ(Name(fB.Get(), kept), "kept");
  EXPECT_EQ(Name(fB.Get(), gone), "gone");
  EXPECT_EQ(Name(fB.Get(), made), "-");
  EXPECT_EQ(Name(fB.Get(), madeB), "made by B");
  EXPECT_EQ(fItems->CountRecordsInTable(fB.Get()), 3);
  // Records the transaction holds are read-only to the other context.
  EXPECT_NE(Rename(fB.Get(), kept, "by B"), VE_OK);
  EXPECT_EQ(fItems->DeleteRecord(gone, fB.Get()), VE_DB_RECORD_LOCKED);
  GetCurrentErrorContext().Clear();

  ASSERT_EQ(fA->CommitTransaction(), VE_OK);
  EXPECT_EQ(fA->GetTransactionLevel(), 0);
  EXPECT_FALSE(fA->IsTransactionActive());
  EXPECT_EQ(Name(fB.Get(), kept), "renamed by A");
  EXPECT_EQ(Name(fB.Get(), gone), "-");
  EXPECT_EQ(Name(fB.Get(), made), "made by A");
  EXPECT_EQ(Rename(fB.Get(), kept, "by B"), VE_OK);  // the locks ended with the commit
  ASSERT_EQ(fB->RollBackTransaction(), VE_OK);
  EXPECT_EQ(Name(fB.Get(), kept), "renamed by A");
  EXPECT_EQ(Name(fA.Get(), madeB), "-");
  EXPECT_EQ(fItems->CountRecordsInTable(fA.Get()), 2);

  // In the file as committed, after a close and an opening.
  fManager->FlushCache(true, false, 0);
  std::string rows = strata_test::RunSQLite(fRoot + "/app.q7d", "SELECT * FROM v_Items ORDER BY 1");
  EXPECT_NE(rows.find("renamed by A|1"), std::string::npos) << rows;
  EXPECT_NE(rows.find("made by A|3"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("gone"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("made by B"), std::string::npos) << rows;
}

TEST_F(TransactionTest, NestedLevelsCommitIntoTheirParentAndRollBackToIt) {
  sLONG8 first = Add(fA.Get(), "first", 1);
  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  ASSERT_EQ(Rename(fA.Get(), first, "outer"), VE_OK);
  sLONG8 outer = Add(fA.Get(), "outer new", 2);

  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  EXPECT_EQ(fA->GetTransactionLevel(), 2);
  ASSERT_EQ(Rename(fA.Get(), first, "inner"), VE_OK);
  ASSERT_EQ(fItems->DeleteRecord(outer, fA.Get()), VE_OK);
  sLONG8 inner = Add(fA.Get(), "inner new", 3);
  ASSERT_EQ(fA->RollBackTransaction(), VE_OK);
  // Exactly the outer level again.
  EXPECT_EQ(Name(fA.Get(), first), "outer");
  EXPECT_EQ(Name(fA.Get(), outer), "outer new");
  EXPECT_EQ(Name(fA.Get(), inner), "-");
  EXPECT_EQ(fItems->CountRecordsInTable(fA.Get()), 2);

  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  ASSERT_EQ(Rename(fA.Get(), outer, "inner kept"), VE_OK);
  sLONG8 brief = Add(fA.Get(), "made and deleted", 4);
  ASSERT_EQ(fItems->DeleteRecord(brief, fA.Get()), VE_OK);
  ASSERT_EQ(fA->CommitTransaction(), VE_OK);
  EXPECT_EQ(fA->GetTransactionLevel(), 1);
  EXPECT_EQ(Name(fB.Get(), outer), "-");  // an inner commit is not a commit
  ASSERT_EQ(fA->CommitTransaction(), VE_OK);
  EXPECT_EQ(Name(fB.Get(), first), "outer");
  EXPECT_EQ(Name(fB.Get(), outer), "inner kept");
  EXPECT_EQ(Name(fB.Get(), brief), "-");
  EXPECT_EQ(fItems->CountRecordsInTable(fB.Get()), 2);

  // Nothing open: both refused, nothing changed.
  EXPECT_EQ(fA->CommitTransaction(), VE_DB_NO_TRANSACTION);
  EXPECT_EQ(fA->RollBackTransaction(), VE_DB_NO_TRANSACTION);
  EXPECT_EQ(fItems->CountRecordsInTable(fB.Get()), 2);
}

TEST_F(TransactionTest, LocksLastToTheEndOfTheTransactionOrTheContext) {
  sLONG8 id = Add(fA.Get(), "one", 1);
  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  ASSERT_EQ(Rename(fA.Get(), id, "changed"), VE_OK);  // its record object is gone already
  auto seen = AdoptRef(fItems->LoadRecord(id, kStrataLoad_Write, fB.Get()));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->IsReadOnly());
  seen = nullptr;
  // Who holds it: A's process, described by its extra data; nobody for A itself.
  auto extra = AdoptRef(new VValueBag);
  extra->SetAttribute("user_name", "ann");
  extra->SetAttribute("task_id", sLONG(12));
  fProcessA->SetExtraData(extra.Get());
  sLONG state = -1;
  VValueBag* holder = nullptr;
  ASSERT_EQ(fItems->WhoLockedRecord(id, fB.Get(), state, &holder), VE_OK);
  EXPECT_EQ(state, 1);
  ASSERT_TRUE(holder);
  VString user;
  holder->GetString("user_name", user);
  EXPECT_EQ(user.ToUTF8(), "ann");
  holder->Release();
  ASSERT_EQ(fItems->WhoLockedRecord(id, fA.Get(), state, &holder), VE_OK);
  EXPECT_EQ(state, 0);
  EXPECT_FALSE(holder);
  VString report;
  VJSONWriter().StringifyValue(fItems->RetainLocksDescription(), report);
  EXPECT_EQ(report.ToUTF8(), R"({"records":[{"record":0,"holder":{"user_name":"ann","task_id":12}}]})");
  // The context goes with its transaction open: rolled back, its locks released.
  fA = nullptr;
  fProcessA = nullptr;
  fManager->FlushCache(true, false, 0);  // closes unused contexts
  seen = AdoptRef(fItems->LoadRecord(id, kStrataLoad_Write, fB.Get()));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->IsReadOnly());
  EXPECT_EQ(Name(fB.Get(), id), "one");
  seen = nullptr;
  VJSONWriter().StringifyValue(fItems->RetainLocks(), report);
  EXPECT_EQ(report.ToUTF8(), R"({"records":[]})");
}

TEST_F(TransactionTest, PauseSetsTheOverlayAside) {
  sLONG8 id = Add(fA.Get(), "one", 1);
  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  ASSERT_EQ(Rename(fA.Get(), id, "in transaction"), VE_OK);
  fA->PauseTransaction({});
  EXPECT_FALSE(fA->IsTransactionActive());
  EXPECT_EQ(fA->GetTransactionLevel(), 1);
  EXPECT_EQ(Name(fA.Get(), id), "one");
  // Paused, the context is another lock owner: the record its transaction holds is read-only.
  auto held = AdoptRef(fItems->LoadRecord(id, kStrataLoad_Write, fA.Get()));
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->IsReadOnly());
  held = nullptr;
  EXPECT_EQ(fItems->DeleteRecord(id, fA.Get()), VE_DB_RECORD_LOCKED);
  GetCurrentErrorContext().Clear();
  sLONG8 outside = Add(fA.Get(), "saved while paused", 2);
  auto kept = AdoptRef(fItems->LoadRecord(outside, kStrataLoad_Write, fA.Get()));
  ASSERT_TRUE(kept && !kept->IsReadOnly());
  fA->ResumeTransaction({});
  // And the other way round: what the paused work holds, the transaction cannot change.
  EXPECT_NE(Rename(fA.Get(), outside, "by the transaction"), VE_OK);
  GetCurrentErrorContext().Clear();
  kept = nullptr;
  EXPECT_TRUE(fA->IsTransactionActive());
  EXPECT_EQ(Name(fA.Get(), id), "in transaction");
  ASSERT_EQ(fA->RollBackTransaction(), VE_OK);
  EXPECT_EQ(Name(fB.Get(), outside), "saved while paused");  // not part of the transaction
  EXPECT_EQ(Name(fB.Get(), id), "one");
}

TEST_F(TransactionTest, ACommitRefusedForAUniqueValueKeepsTheCommittedData) {
  Add(fA.Get(), "one", 1);
  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  ASSERT_EQ(fB->StartTransaction(0), VE_OK);
  sLONG8 a = Add(fA.Get(), "A's", 7);
  auto other = AdoptRef(fItems->NewRecord(fB.Get()));
  other->SetString(kName, VString("B's"));
  other->SetLong(kCode, 7);
  ASSERT_TRUE(other->Save());
  sLONG8 b = other->GetID();
  other = nullptr;
  sLONG8 more = Add(fB.Get(), "B's other", 8);
  ASSERT_EQ(fA->CommitTransaction(), VE_OK);
  EXPECT_EQ(fB->CommitTransaction(), VE_DB_DUPLICATE_VALUE);
  GetCurrentErrorContext().Clear();
  EXPECT_EQ(fB->GetTransactionLevel(), 0);
  EXPECT_EQ(Name(fA.Get(), a), "A's");
  EXPECT_EQ(Name(fA.Get(), b), "-");
  EXPECT_EQ(Name(fA.Get(), more), "-");  // the whole transaction, not only the refused record
  EXPECT_EQ(fItems->CountRecordsInTable(fA.Get()), 2);
}

TEST_F(TransactionTest, UniqueValuesAreCheckedAtEachSaveAndMaySwapInsideATransaction) {
  sLONG8 a = Add(fA.Get(), "a", 1);
  sLONG8 b = Add(fA.Get(), "b", 2);
  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  // Each save is checked at once: against the committed data and the transaction's own rows.
  EXPECT_EQ(SetCode(fA.Get(), -1, 1), VE_DB_DUPLICATE_VALUE);
  ASSERT_EQ(SetCode(fA.Get(), -1, 5), VE_OK);
  EXPECT_EQ(SetCode(fA.Get(), -1, 5), VE_DB_DUPLICATE_VALUE);
  EXPECT_EQ(SetCode(fA.Get(), a, 2), VE_DB_DUPLICATE_VALUE);
  // A swap through a free value; a value the transaction deleted is free to it.
  ASSERT_EQ(SetCode(fA.Get(), a, 9), VE_OK);
  ASSERT_EQ(SetCode(fA.Get(), b, 1), VE_OK);
  ASSERT_EQ(SetCode(fA.Get(), a, 2), VE_OK);
  ASSERT_EQ(fA->StartTransaction(0), VE_OK);  // a nested level sees its parent's rows
  EXPECT_EQ(SetCode(fA.Get(), -1, 2), VE_DB_DUPLICATE_VALUE);
  ASSERT_EQ(fA->CommitTransaction(), VE_OK);
  // The other context sees only committed values, which the transaction has not freed for it yet.
  EXPECT_EQ(SetCode(fB.Get(), -1, 9), VE_OK);
  EXPECT_EQ(SetCode(fB.Get(), -1, 5), VE_OK);  // the transaction's 5: the commit will refuse it
  EXPECT_EQ(fA->CommitTransaction(), VE_DB_DUPLICATE_VALUE);
  GetCurrentErrorContext().Clear();
  EXPECT_EQ(Codes(fA.Get()), (std::vector<sLONG>{1, 2, 9, 5}));

  // Again without the 5: the swapped values pass the commit.
  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  ASSERT_EQ(SetCode(fA.Get(), a, 7), VE_OK);
  ASSERT_EQ(SetCode(fA.Get(), b, 1), VE_OK);
  ASSERT_EQ(SetCode(fA.Get(), a, 2), VE_OK);
  ASSERT_EQ(fA->CommitTransaction(), VE_OK);
  EXPECT_EQ(Codes(fB.Get()), (std::vector<sLONG>{2, 1, 9, 5}));
}

TEST_F(TransactionTest, RecordsFollowTheOwnerTheyWereLoadedUnderAcrossAPause) {
  sLONG8 id = Add(fA.Get(), "one", 1);
  sLONG8 other = Add(fA.Get(), "other", 2);
  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  auto mine = AdoptRef(fItems->LoadRecord(id, kStrataLoad_Write, fA.Get()));
  ASSERT_TRUE(mine && !mine->IsReadOnly());
  auto gone = AdoptRef(fItems->LoadRecord(other, kStrataLoad_Write, fA.Get()));
  fA->PauseTransaction({mine.Get(), gone.Get()});
  EXPECT_EQ(GetCurrentErrorContext().GetLastError(), VE_OK);
  // Loaded before the pause: saved and deleted by the transaction, not in committed data.
  mine->SetString(kName, VString("saved while paused"));
  ASSERT_TRUE(mine->Save());
  ASSERT_EQ(gone->Delete(), VE_OK);
  EXPECT_EQ(Name(fA.Get(), id), "one");
  EXPECT_EQ(Name(fA.Get(), other), "other");
  // Made during the pause: committed data, and it stays so after the resume.
  auto made = AdoptRef(fItems->NewRecord(fA.Get()));
  made->SetString(kName, VString("made while paused"));
  made->SetLong(kCode, 3);
  ASSERT_TRUE(made->Save());
  fA->ResumeTransaction({mine.Get(), made.Get()});
  EXPECT_EQ(GetCurrentErrorContext().GetLastError(), VE_OK);
  made->SetString(kName, VString("changed after the resume"));
  ASSERT_TRUE(made->Save());
  EXPECT_EQ(Name(fB.Get(), made->GetID()), "changed after the resume");
  EXPECT_EQ(Name(fA.Get(), id), "saved while paused");
  EXPECT_EQ(Name(fA.Get(), other), "-");
  EXPECT_EQ(Name(fB.Get(), id), "one");
  // A record of another context in the list is refused; the switch happens all the same.
  auto foreign = AdoptRef(fItems->LoadRecord(id, kStrataLoad_ReadOnly, fB.Get()));
  fA->PauseTransaction({nullptr, foreign.Get()});
  EXPECT_EQ(GetCurrentErrorContext().GetLastError(), VE_INVALID_PARAMETER);
  GetCurrentErrorContext().Clear();
  EXPECT_FALSE(fA->IsTransactionActive());
  fA->ResumeTransaction({});
  mine = gone = made = foreign = nullptr;
  ASSERT_EQ(fA->RollBackTransaction(), VE_OK);
  EXPECT_EQ(Name(fB.Get(), id), "one");
  EXPECT_EQ(Name(fB.Get(), other), "other");
  EXPECT_EQ(fItems->CountRecordsInTable(fB.Get()), 3);
}

TEST_F(TransactionTest, AnEmptyBlobInsideATransactionIsNotNull) {
  auto base = strata_test::CreateBase(*fManager, fRoot, "blobs", {{"Data", kStrataField_Blob}});
  ASSERT_TRUE(base);
  auto table = AdoptRef(base->RetainNthTable(1));
  auto ctx = AdoptRef(fProcessA->RetainBaseContext(base.Get(), true));
  auto data = AdoptRef(table->RetainNthField(1));
  ASSERT_EQ(ctx->StartTransaction(0), VE_OK);
  auto empty = AdoptRef(table->NewRecord(ctx.Get()));
  empty->SetBlob(1, "", 0);
  ASSERT_TRUE(empty->Save());
  auto none = AdoptRef(table->NewRecord(ctx.Get()));
  none->SetFieldToNull(1);
  ASSERT_TRUE(none->Save());
  for (sLONG comparator : {kStrataCompare_IsNull, kStrataCompare_IsNotNull}) {
    auto query = AdoptRef(table->NewQuery());
    ASSERT_TRUE(query->AddCriteria(data.Get(), comparator, VLong(0)));
    auto found = AdoptRef(table->ExecuteQuery(query.Get(), ctx.Get()));
    ASSERT_TRUE(found && found->CountRecordsInSelection() == 1);
    EXPECT_EQ(found->GetSelectedRecordID(1), comparator == kStrataCompare_IsNull ? none->GetID() : empty->GetID());
  }
  ASSERT_EQ(ctx->RollBackTransaction(), VE_OK);
  empty = none = nullptr;
  ctx = nullptr;
  table = nullptr;
  base.Forget()->CloseAndRelease(true);
}

TEST_F(TransactionTest, TheBaseKnowsWhetherATransactionIsOpen) {
  auto* base = static_cast<strata_sqlite::BaseImpl*>(fBase.Get());
  EXPECT_EQ(base->CheckNoTransactionOpen(), VE_OK);
  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  ASSERT_EQ(fB->StartTransaction(0), VE_OK);
  EXPECT_EQ(base->CheckNoTransactionOpen(), VE_DB_TRANSACTION_OPEN);
  GetCurrentErrorContext().Clear();
  ASSERT_EQ(fB->CommitTransaction(), VE_OK);
  ASSERT_EQ(fA->CommitTransaction(), VE_OK);  // the inner level: still open
  fA->PauseTransaction({});
  EXPECT_TRUE(base->AnyTransactionOpen());  // paused is open
  fA->ResumeTransaction({});
  ASSERT_EQ(fA->RollBackTransaction(), VE_OK);
  EXPECT_FALSE(base->AnyTransactionOpen());
  // A context that closes with its transaction open ends it.
  ASSERT_EQ(fB->StartTransaction(0), VE_OK);
  EXPECT_TRUE(base->AnyTransactionOpen());
  fB = nullptr;
  fProcessB = nullptr;
  fManager->FlushCache(true, false, 0);  // closes unused contexts
  EXPECT_EQ(base->CheckNoTransactionOpen(), VE_OK);
}

// Orders (1 Name: a keyword index, 2 Customer, 3 Lines: a subtable) of Customers (1 Name,
// 2 City); Lines: 1 Master (the key), 2 Product.
class TransactionSightTest : public TransactionTest {
 protected:
  enum : sLONG { kOrderName = 1, kCustomer = 2, kLines = 3, kCity = 2, kProduct = 2 };

  void SetUp() override {
    TransactionTest::SetUp();
    if (HasFatalFailure()) return;
    auto structure = AdoptRef(new VValueBag);
    structure->AddElement("table", strata_test::TableBag("Orders", {{"Name", 10}, {"Customer", 10}, {"Lines", 15}}).Get());
    structure->AddElement("table", strata_test::TableBag("Customers", {{"Name", 10}, {"City", 10}}).Get());
    structure->AddElement("table", strata_test::TableBag("Lines", {{"Master", 16}, {"Product", 10}}).Get());
    structure->AddElement("relation", strata_test::RelationBag("Orders", "Customer", "Customers", "Name").Get());
    structure->AddElement("relation", strata_test::RelationBag("Lines", "Master", "Orders", "Lines").Get());
    ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
    fOrders = AdoptRef(fBase->FindAndRetainTable(VString("Orders")));
    fCustomers = AdoptRef(fBase->FindAndRetainTable(VString("Customers")));
    fLines = AdoptRef(fBase->FindAndRetainTable(VString("Lines")));
    ASSERT_TRUE(fOrders && fCustomers && fLines);
    auto done = AdoptRef(new VSyncEvent);
    auto name = AdoptRef(fOrders->RetainNthField(kOrderName));
    ASSERT_EQ(fBase->CreateKeywordIndexOnOneField(name.Get(), nullptr, nullptr, nullptr, 0, done.Get(), fA.Get()), VE_OK);
    ASSERT_EQ(done->Wait(60000), EWaitResult::kDone);
  }
  void TearDown() override {
    fOrders = fCustomers = fLines = nullptr;
    TransactionTest::TearDown();
  }
  // A new record of table with texts in fields 1 and 2 (none for an empty one), and sub-records of
  // those products; its number.
  sLONG8 Make(CStrataBaseContext* ctx, CStrataTable* table, const char* first, const char* second,
              std::vector<const char*> products = {}) {
    auto record = AdoptRef(table->NewRecord(ctx));
    record->SetString(1, VString(first));
    if (*second) record->SetString(2, VString(second));
    if (!products.empty()) AddLines(record.Get(), products, ctx);
    EXPECT_TRUE(record->Save());
    return record->GetID();
  }
  static void AddLines(CStrataRecord* order, std::vector<const char*> products, CStrataBaseContext* ctx) {
    auto* sub = dynamic_cast<CStrataSubTableValue*>(order->GetFieldValue(kLines));
    ASSERT_TRUE(sub);
    for (const char* product : products) {
      VError error = VE_OK;
      auto line = AdoptRef(sub->NewSubRecord(&error, ctx));
      ASSERT_TRUE(line) << error;
      line->SetString(kProduct, VString(product));
    }
  }
  // The orders found by ctx with one criterion on field number of table.
  std::vector<sLONG8> Find(CStrataBaseContext* ctx, CStrataTable* table, sLONG field, sLONG comparator,
                           const char* value) {
    auto query = AdoptRef(fOrders->NewQuery());
    auto criterionField = AdoptRef(table->RetainNthField(field));
    EXPECT_TRUE(query->AddCriteria(criterionField.Get(), comparator, VStringValue(VString(value))));
    VError error = VE_OK;
    auto found = AdoptRef(fOrders->ExecuteQuery(query.Get(), ctx, nullptr, nullptr, 0, 0, &error));
    EXPECT_EQ(error, VE_OK);
    std::vector<sLONG8> ids;
    for (sLONG8 p = 1; found && p <= found->CountRecordsInSelection(); ++p) ids.push_back(found->GetSelectedRecordID(p));
    return ids;
  }

  VRefPtr<CStrataTable> fOrders, fCustomers, fLines;
};

TEST_F(TransactionSightTest, QueriesSeeTheTransactionsRowsOfRelatedTablesSubRecordsAndKeywords) {
  using IDs = std::vector<sLONG8>;
  Make(fA.Get(), fCustomers.Get(), "acme", "Paris");
  sLONG8 bolt = Make(fA.Get(), fCustomers.Get(), "bolt", "Rome");
  sLONG8 red = Make(fA.Get(), fOrders.Get(), "red apple", "acme");
  sLONG8 green = Make(fA.Get(), fOrders.Get(), "green pear", "bolt", {"fig"});

  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  auto customer = AdoptRef(fCustomers->LoadRecord(bolt, kStrataLoad_Write, fA.Get()));
  customer->SetString(kCity, VString("Paris"));
  ASSERT_TRUE(customer->Save());
  customer = nullptr;
  Make(fA.Get(), fCustomers.Get(), "cord", "Oslo");
  auto order = AdoptRef(fOrders->LoadRecord(red, kStrataLoad_Write, fA.Get()));
  order->SetString(kOrderName, VString("blue plum"));
  ASSERT_TRUE(order->Save());
  order = AdoptRef(fOrders->LoadRecord(green, kStrataLoad_Write, fA.Get()));
  AddLines(order.Get(), {"kiwi"}, fA.Get());
  ASSERT_TRUE(order->Save());
  order = nullptr;
  sLONG8 yellow = Make(fA.Get(), fOrders.Get(), "yellow apple", "cord", {"kiwi", "lime"});

  struct Case {
    CStrataTable* fTable;
    sLONG fField, fComparator;
    const char* fValue;
    IDs fInside, fOutside;
  } cases[] = {
      {fOrders.Get(), kOrderName, kStrataCompare_Keyword, "apple", {yellow}, {red}},
      {fOrders.Get(), kOrderName, kStrataCompare_Keyword, "plum", {red}, {}},
      {fCustomers.Get(), kCity, kStrataCompare_EqualStrict, "Paris", {red, green}, {red}},
      {fCustomers.Get(), kCity, kStrataCompare_EqualStrict, "Oslo", {yellow}, {}},
      {fLines.Get(), kProduct, kStrataCompare_EqualStrict, "kiwi", {green, yellow}, {}},
      {fLines.Get(), kProduct, kStrataCompare_EqualStrict, "fig", {green}, {green}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(fA.Get(), c.fTable, c.fField, c.fComparator, c.fValue), c.fInside) << c.fValue;
    EXPECT_EQ(Find(fB.Get(), c.fTable, c.fField, c.fComparator, c.fValue), c.fOutside) << c.fValue;
  }

  // A master deleted inside takes its sub-records along: the committed ones and the transaction's.
  ASSERT_EQ(fOrders->DeleteRecord(green, fA.Get()), VE_OK);
  ASSERT_EQ(fOrders->DeleteRecord(yellow, fA.Get()), VE_OK);
  EXPECT_EQ(fLines->CountRecordsInTable(fA.Get()), 0);
  EXPECT_EQ(fLines->CountRecordsInTable(fB.Get()), 1);
  ASSERT_EQ(fA->CommitTransaction(), VE_OK);
  EXPECT_EQ(fLines->CountRecordsInTable(fB.Get()), 0);
  EXPECT_EQ(Find(fB.Get(), fCustomers.Get(), kCity, kStrataCompare_EqualStrict, "Paris"), IDs{red});
  EXPECT_EQ(Find(fB.Get(), fOrders.Get(), kOrderName, kStrataCompare_Keyword, "plum"), IDs{red});
}

TEST_F(TransactionSightTest, AMasterOfTheTransactionKeepsItsSubRecordsInItDuringAPause) {
  sLONG8 id = Make(fA.Get(), fOrders.Get(), "order", "", {"fig"});
  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  auto order = AdoptRef(fOrders->LoadRecord(id, kStrataLoad_Write, fA.Get()));
  AddLines(order.Get(), {"kiwi"}, fA.Get());
  ASSERT_TRUE(order->Save());
  order = AdoptRef(fOrders->LoadRecord(id, kStrataLoad_Write, fA.Get()));
  fA->PauseTransaction({order.Get()});
  // Read during the pause, its sub-records are the transaction's; so is what its save writes.
  auto* sub = dynamic_cast<CStrataSubTableValue*>(order->GetFieldValue(kLines));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->CountSubRecords(fA.Get()), 2);
  AddLines(order.Get(), {"lime"}, fA.Get());
  ASSERT_TRUE(order->Save());
  EXPECT_EQ(fLines->CountRecordsInTable(fA.Get()), 1);
  fA->ResumeTransaction({order.Get()});
  EXPECT_EQ(fLines->CountRecordsInTable(fA.Get()), 3);
  order = nullptr;
  ASSERT_EQ(fA->RollBackTransaction(), VE_OK);
  EXPECT_EQ(fLines->CountRecordsInTable(fB.Get()), 1);
}

// Two contexts change records at random inside transactions, committing and rolling back now and
// then; each one's queries, selections and counts must answer what a model of the committed data
// under its own uncommitted changes answers.
TEST_F(TransactionTest, QueriesAndSelectionsSeeTheContextsOwnChanges) {
  using Model = std::map<sLONG8, sLONG>;  // record -> code
  Model committed;
  std::map<sLONG8, std::optional<sLONG>> overlay[2];  // each context's uncommitted changes
  auto viewOf = [&](int c) {
    Model view = committed;
    for (const auto& [id, value] : overlay[c]) {
      if (value)
        view[id] = *value;
      else
        view.erase(id);
    }
    return view;
  };
  CStrataBaseContext* contexts[2] = {fA.Get(), fB.Get()};
  auto code = AdoptRef(fItems->RetainNthField(kCode));
  std::mt19937 random(44);
  sLONG nextCode = 1000;
  for (int round = 0; round < 300; ++round) {
    int c = int(random() % 2);
    CStrataBaseContext* ctx = contexts[c];
    if (ctx->GetTransactionLevel() == 0) {
      ASSERT_EQ(ctx->StartTransaction(0), VE_OK);
    }
    Model mine = viewOf(c);
    switch (random() % 6) {
      case 0:
      case 1: {  // a new record
        sLONG value = nextCode++;
        overlay[c][Add(ctx, "new", value)] = value;
        break;
      }
      case 2: {  // a change of one of the records it sees, unless the other context holds it
        if (mine.empty()) break;
        sLONG8 id = std::next(mine.begin(), ptrdiff_t(random() % mine.size()))->first;
        if (overlay[1 - c].count(id)) break;
        auto record = AdoptRef(fItems->LoadRecord(id, kStrataLoad_Write, ctx));
        ASSERT_TRUE(record);
        ASSERT_FALSE(record->IsReadOnly());
        sLONG value = nextCode++;
        record->SetLong(kCode, value);
        ASSERT_TRUE(record->Save());
        overlay[c][id] = value;
        break;
      }
      case 3: {  // a deletion
        if (mine.empty()) break;
        sLONG8 id = std::next(mine.begin(), ptrdiff_t(random() % mine.size()))->first;
        if (overlay[1 - c].count(id)) break;
        ASSERT_EQ(fItems->DeleteRecord(id, ctx), VE_OK);
        overlay[c][id] = std::nullopt;
        break;
      }
      case 4: {  // the end of the transaction
        if (random() % 2) {
          ASSERT_EQ(ctx->CommitTransaction(), VE_OK);
          committed = mine;
        } else {
          ASSERT_EQ(ctx->RollBackTransaction(), VE_OK);
        }
        overlay[c].clear();
        break;
      }
      default: break;
    }
    // Both contexts' views, through a query, all records and the count.
    for (int v = 0; v < 2; ++v) {
      const Model view = viewOf(v);
      sLONG bound = 1000 + sLONG(random() % std::max<sLONG>(nextCode - 1000, 1));
      std::vector<sLONG8> expected, all;
      for (const auto& [id, value] : view) {
        all.push_back(id);
        if (value >= bound) expected.push_back(id);
      }
      auto query = AdoptRef(fItems->NewQuery());
      ASSERT_TRUE(query->AddCriteria(code.Get(), 16, VLong(bound)));
      VError error = VE_OK;
      auto found = AdoptRef(fItems->ExecuteQuery(query.Get(), contexts[v], nullptr, nullptr, 0, 0, &error));
      ASSERT_TRUE(found) << error;
      std::vector<sLONG8> ids;
      for (sLONG8 p = 1; p <= found->CountRecordsInSelection(); ++p) ids.push_back(found->GetSelectedRecordID(p));
      ASSERT_EQ(ids, expected) << "round " << round << ", context " << v;
      auto every = AdoptRef(fItems->SelectAllRecords(contexts[v], &error));
      ASSERT_TRUE(every);
      ids.clear();
      for (sLONG8 p = 1; p <= every->CountRecordsInSelection(); ++p) ids.push_back(every->GetSelectedRecordID(p));
      ASSERT_EQ(ids, all) << "round " << round << ", context " << v;
      ASSERT_EQ(fItems->CountRecordsInTable(contexts[v]), sLONG8(all.size()));
    }
  }
}

// A selection built record by record takes the records the context's transaction made and refuses
// those it deleted; other contexts see neither change.
TEST_F(TransactionTest, SelectionsTakeTheRecordsOfTheContextsTransaction) {
  sLONG8 kept = Add(fA.Get(), "kept", 1);
  ASSERT_EQ(fA->StartTransaction(0), VE_OK);
  sLONG8 made = Add(fA.Get(), "made", 2);
  ASSERT_EQ(fItems->DeleteRecord(kept, fA.Get()), VE_OK);
  struct Case {
    CStrataBaseContext* ctx;
    sLONG8 id;
    VError expected;
  } cases[] = {
      {fA.Get(), made, VE_OK},
      {fA.Get(), kept, VE_DB_RECORD_DELETED},
      {fB.Get(), made, VE_DB_RECORD_DELETED},
      {fB.Get(), kept, VE_OK},
  };
  for (const Case& c : cases) {
    auto selection = AdoptRef(fItems->NewSelection(kStrataSelection_Bits));
    EXPECT_EQ(selection->AddRecord(c.id, true, c.ctx), c.expected) << c.id;
    EXPECT_EQ(selection->ReplaceWithOneRecord(c.id, c.ctx), c.expected) << c.id;
    EXPECT_EQ(selection->CountRecordsInSelection(), c.expected == VE_OK ? 1 : 0) << c.id;
    GetCurrentErrorContext().Clear();
  }
  // Paused, the context works on the committed data again.
  fA->PauseTransaction({});
  auto selection = AdoptRef(fItems->NewSelection(kStrataSelection_Bits));
  EXPECT_EQ(selection->AddRecord(kept, true, fA.Get()), VE_OK);
  EXPECT_EQ(selection->AddRecord(made, true, fA.Get()), VE_DB_RECORD_DELETED);
  GetCurrentErrorContext().Clear();
}

// A writer killed at random moments while it commits transactions and flushes leaves each
// transaction wholly in the reopened file or wholly out, and nothing of a rolled-back level.
TEST_F(TransactionTest, AWriterKilledDuringCommitsLeavesEachTransactionWholeOrOut) {
  Close();
  constexpr sLONG kPerTransaction = 10;
  std::mt19937 random(4444);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The writer says when its first transactions are in the file; it is killed some time after.
    std::string outcome = strata_test::KillWriterWhenReady(
        fRoot + "/app.q7b", fRoot + "/app.q7d",
        [&](CStrataBase& base, CStrataBaseContext& context, int n) {
          auto items = AdoptRef(base.RetainNthTable(1));
          std::string tag = "t" + std::to_string(attempt) + "-" + std::to_string(n) + std::string(300, '.');
          if (context.StartTransaction(0)) return false;
          for (sLONG i = 0; i < kPerTransaction; ++i) {
            if (i == kPerTransaction / 2) {
              // A level rolled back in the middle: none of it may ever reach the file.
              context.StartTransaction(0);
              auto dropped = AdoptRef(items->NewRecord(&context));
              dropped->SetString(kName, VString("rolled back"));
              if (!dropped->Save() || context.RollBackTransaction()) return false;
            }
            auto record = AdoptRef(items->NewRecord(&context));
            record->SetString(kName, VString(tag));
            record->SetLong(kCode, (attempt * 1000000) + n * kPerTransaction + i);
            if (!record->Save()) return false;
          }
          return context.CommitTransaction() == VE_OK;
        },
        unsigned(random() % 400));
    ASSERT_EQ(outcome, "");

    VError error = VE_OK;
    fBase = AdoptRef(fManager->OpenBase(File("app.q7b").Get(), 2, &error, true));
    ASSERT_TRUE(fBase);
    ASSERT_TRUE(fBase->OpenData(File("app.q7d").Get(), 0x12, 0, &error, true));
    fItems = AdoptRef(fBase->RetainNthTable(1));
    fProcessA = AdoptRef(fManager->NewContext());
    fA = AdoptRef(fProcessA->RetainBaseContext(fBase.Get(), true));
    auto all = AdoptRef(fItems->SelectAllRecords(fA.Get()));
    ASSERT_TRUE(all);
    std::map<std::string, sLONG> perTransaction;
    for (sLONG8 i = 1; i <= all->CountRecordsInSelection(); ++i) {
      auto record = AdoptRef(all->LoadSelectedRecord(i, kStrataLoad_ReadOnly, fA.Get()));
      ASSERT_TRUE(record);
      VString name;
      record->GetString(kName, name);
      ASSERT_NE(name.ToUTF8(), "rolled back");
      ++perTransaction[name.ToUTF8()];
    }
    EXPECT_GE(perTransaction.size(), size_t(50 * (attempt + 1)));
    for (const auto& [tag, count] : perTransaction) ASSERT_EQ(count, kPerTransaction) << tag.substr(0, 12);
    Close();
  }
}

}  // namespace

TEST_F(TransactionTest, DefinitionLocksAreHeldByOneContextAtATime) {
  auto extra = AdoptRef(new VValueBag);
  extra->SetAttribute("user_name", "ann");
  fProcessA->SetExtraData(extra.Get());
  auto name = AdoptRef(fItems->RetainNthField(kName));
  auto code = AdoptRef(fItems->RetainNthField(kCode));
  ASSERT_TRUE(name && code);
  VValueBag* holder = nullptr;
  ASSERT_TRUE(fA->LockTableDefinition(fItems.Get(), false, &holder));
  EXPECT_FALSE(holder);
  EXPECT_TRUE(fA->LockTableDefinition(fItems.Get(), false, nullptr));  // asked again by its holder
  ASSERT_TRUE(fA->LockFieldDefinition(name.Get(), false, nullptr));
  // B is refused at once and told who holds them; the other field is free.
  EXPECT_FALSE(fB->LockTableDefinition(fItems.Get(), false, &holder));
  ASSERT_TRUE(holder);
  VString user;
  holder->GetString("user_name", user);
  EXPECT_EQ(user.ToUTF8(), "ann");
  holder->Release();
  EXPECT_FALSE(fB->LockFieldDefinition(name.Get(), false, nullptr));
  EXPECT_TRUE(fB->LockFieldDefinition(code.Get(), false, nullptr));
  // B's release leaves A's locks alone; A's own release frees them.
  fB->UnlockDefinition();
  EXPECT_FALSE(fB->LockTableDefinition(fItems.Get(), false, nullptr));
  EXPECT_TRUE(fA->LockFieldDefinition(code.Get(), false, nullptr));
  fA->UnlockDefinition();
  EXPECT_TRUE(fB->LockTableDefinition(fItems.Get(), false, nullptr));
  fB->UnlockDefinition();
  // Bad input.
  EXPECT_FALSE(fA->LockTableDefinition(nullptr, false, &holder));
  EXPECT_FALSE(holder);
  EXPECT_FALSE(fA->LockFieldDefinition(nullptr, true, nullptr));
  GetCurrentErrorContext().Clear();
}

TEST_F(TransactionTest, DefinitionLockWaitsForItsRelease) {
  ASSERT_TRUE(fA->LockTableDefinition(fItems.Get(), false, nullptr));
  bool got = false;
  std::thread waiter([&] { got = fB->LockTableDefinition(fItems.Get(), true, nullptr); });
  usleep(20000);
  fA->UnlockDefinition();
  waiter.join();
  EXPECT_TRUE(got);
  // A closing context gives its definition locks up as well.
  bool again = false;
  std::thread second([&] { again = fA->LockTableDefinition(fItems.Get(), true, nullptr); });
  usleep(20000);
  fB = nullptr;
  fProcessB = nullptr;
  fManager->FlushCache(true, false, 0);  // closes unused contexts
  second.join();
  EXPECT_TRUE(again);
  fA->UnlockDefinition();
}
