// Subtables: sub-records kept in memory by their master's value, saved, deleted and locked with
// it, and a writer killed while it saves masters leaving each master with all its sub-records or
// none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "engine/strata_subtable.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vvalue_bag.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

using kelp::AdoptRef;

// Orders (1 Name, 2 Lines: the subtable, 3 Count) and their Lines (1 Master: the key, 2 Product,
// 3 Qty).
enum : sLONG { kOrders = 1, kLines = 2 };
// Field numbers of Orders: Lines is the subtable field.
enum : sLONG { kName = 1, kSubTable = 2, kCount = 3 };
// Field numbers of Lines: Master is the subtable key field, which holds the order's record number.
enum : sLONG { kMaster = 1, kProduct = 2, kQty = 3 };

VRefPtr<VValueBag> Bag() { return AdoptRef(new VValueBag); }

// With uniqueProducts, no two sub-records may hold one product.
VRefPtr<VValueBag> Structure(bool uniqueProducts = false) {
  // Orders is built through TableBag, while Lines is built by hand so that Product can carry the
  // unique attribute.
  VRefPtr<VValueBag> structure = Bag();
  structure->AddElement("table", strata_test::TableBag("Orders", {{"Name", 10}, {"Lines", 15}, {"Count", 4}}).Get());
  VRefPtr<VValueBag> lines = Bag();
  lines->SetAttribute("name", "Lines");
  for (const auto& [name, type] : {std::pair<const char*, sLONG>{"Master", 16}, {"Product", 10}, {"Qty", 4}}) {
    VRefPtr<VValueBag> field = Bag();
    field->SetAttribute("name", name);
    field->SetAttribute("type", type);
    // Within Lines, only Product has type 10, so uniqueProducts makes only Product unique.
    if (uniqueProducts && type == 10) field->SetAttribute("unique", true);
    lines->AddElement("field", field.Get());
  }
  structure->AddElement("table", lines.Get());
  // The relation links Lines.Master with Orders.Lines, which is what gives the Lines field its
  // sub-records.
  structure->AddElement("relation", strata_test::RelationBag("Lines", "Master", "Orders", "Lines").Get());
  return structure;
}

class SubTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-subtable-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = AdoptRef(CStrataManager::RetainManager());
    // Every test starts on the base named app, without unique products. Tests that need another
    // base close this one first.
    Create("app", false);
  }
  // A new base of the structure in the test's folder, opened.
  void Create(const char* name, bool uniqueProducts) {
    VError error = VE_OK;
    fBase = AdoptRef(fManager->CreateBase(File((std::string(name) + ".q7b").c_str()).Get(), 2, nullptr, &error));
    ASSERT_TRUE(fBase);
    ASSERT_EQ(fBase->CreateElements(*Structure(uniqueProducts)), VE_OK);
    ASSERT_TRUE(fBase->CreateData(File((std::string(name) + ".q7d").c_str()).Get(), 2, nullptr, 0, &error));
    Open();
  }
  void TearDown() override {
    // The base is closed before its folder is removed.
    Close();
    strata_test::RemoveFolder(fRoot);
    GetCurrentErrorContext().Clear();
  }
  VRefPtr<VFile> File(const char* name) { return AdoptRef(new VFile(VFilePath(VString(fRoot + "/" + name)))); }
  void Open() {
    fProcess = AdoptRef(fManager->NewContext());
    fContext = AdoptRef(fProcess->RetainBaseContext(fBase.Get(), true));
    fOrders = AdoptRef(fBase->RetainNthTable(kOrders));
    fLines = AdoptRef(fBase->RetainNthTable(kLines));
  }
  void Close() {
    fOrders = fLines = nullptr;
    fContext = nullptr;
    fProcess = nullptr;
    // Forget hands the base's reference to CloseAndRelease, so fBase is null afterwards.
    if (fBase) fBase.Forget()->CloseAndRelease(true);
  }
  static CStrataSubTableValue* Sub(CStrataRecord* master) {
    // This answers null when the field's value is not a subtable value.
    return dynamic_cast<CStrataSubTableValue*>(master->GetFieldValue(kSubTable));
  }
  static void AddLine(CStrataSubTableValue* sub, const char* product, sLONG qty, CStrataBaseContext* ctx) {
    VError error = VE_OK;
    // The line's reference is dropped when AddLine returns. The subtable value still holds the
    // sub-record until the master's save.
    auto line = AdoptRef(sub->NewSubRecord(&error, ctx));
    ASSERT_TRUE(line) << error;
    line->SetString(kProduct, VString(product));
    line->SetLong(kQty, qty);
  }
  // The products of the sub-records, among all or in the sub-selection.
  std::vector<std::string> Products(CStrataSubTableValue* sub, bool selected = false) {
    std::vector<std::string> products;
    // The count is re-read on each pass, and positions run from 1.
    for (sLONG i = 1; i <= sub->CountSubRecords(fContext.Get(), selected); ++i) {
      auto line = AdoptRef(sub->LoadSubRecord(i, nullptr, fContext.Get(), selected));
      VString product;
      line->GetString(kProduct, product);
      products.push_back(product.ToUTF8());
    }
    return products;
  }

  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fContext;
  VRefPtr<CStrataTable> fOrders, fLines;
};

TEST_F(SubTableTest, SubRecordsAreKeptInMemoryAndSavedWithTheirMaster) {
  auto order = AdoptRef(fOrders->NewRecord(fContext.Get()));
  order->SetString(kName, VString("first"));
  CStrataSubTableValue* sub = Sub(order.Get());
  ASSERT_TRUE(sub);
  AddLine(sub, "pear", 3, fContext.Get());
  AddLine(sub, "apple", 1, fContext.Get());
  AddLine(sub, "fig", 2, fContext.Get());
  auto first = AdoptRef(sub->LoadSubRecord(1, nullptr, fContext.Get()));
  auto third = AdoptRef(sub->LoadSubRecord(3, nullptr, fContext.Get()));
  // Unsaved sub-records have negative sub-record IDs, yet each has its own, and loading position 1
  // again gives the same ID.
  EXPECT_LT(first->GetSubRecordID(), 0);  // new ones: told apart all the same
  EXPECT_NE(first->GetSubRecordID(), third->GetSubRecordID());
  EXPECT_EQ(first->GetSubRecordID(), AdoptRef(sub->LoadSubRecord(1, nullptr, fContext.Get()))->GetSubRecordID());
  first = third = nullptr;
  // New sub-records wait in the value, so the Lines table stays empty until the order is saved.
  EXPECT_EQ(fLines->CountRecordsInTable(fContext.Get()), 0);  // nothing before the master's save
  ASSERT_TRUE(order->Save());
  sLONG8 id = order->GetID();
  EXPECT_EQ(fLines->CountRecordsInTable(fContext.Get()), 3);
  order = nullptr;

  order = AdoptRef(fOrders->LoadRecord(id, kStrataLoad_Write, fContext.Get()));
  sub = Sub(order.Get());
  // On reload the sub-records come back in record order, which here is the order they were added.
  EXPECT_EQ(Products(sub), (std::vector<std::string>{"pear", "apple", "fig"}));
  auto second = AdoptRef(sub->LoadSubRecord(2, nullptr, fContext.Get()));
  // The master's save wrote the order's number into each sub-record's key.
  EXPECT_EQ(second->GetFieldValue(kMaster)->GetLong8(), id);
  second->SetString(kProduct, VString("apricot"));
  // Deleting position 1 removes pear, leaving apricot, fig and kiwi once kiwi is added.
  ASSERT_EQ(sub->DeleteSubRecord(1, fContext.Get()), VE_OK);
  AddLine(sub, "kiwi", 5, fContext.Get());
  // Positions out of range.
  GetCurrentErrorContext().Clear();
  VError error = VE_OK;
  // There are 3 sub-records now, so position 4 is out of range.
  EXPECT_FALSE(sub->LoadSubRecord(4, &error, fContext.Get()));
  EXPECT_EQ(error, VE_DB_RECORD_OUT_OF_RANGE);
  EXPECT_EQ(sub->DeleteSubRecord(0, fContext.Get()), VE_DB_RECORD_OUT_OF_RANGE);
  // Position 9 refuses the whole list, and the sub-selection is left as it was.
  EXPECT_EQ(sub->SetSubSelection(fContext.Get(), {1, 9}), VE_DB_RECORD_OUT_OF_RANGE);
  // The sub-selection, sorted in memory.
  auto criteria = AdoptRef(fLines->NewSortingCriteria());
  auto product = AdoptRef(fLines->RetainNthField(kProduct));
  // With false the key sorts descending, which gives kiwi, fig, apricot.
  criteria->AddCriteria(product.Get(), nullptr, false);
  ASSERT_EQ(sub->SortSubRecords(criteria.Get(), fContext.Get()), VE_OK);
  EXPECT_EQ(Products(sub, true), (std::vector<std::string>{"kiwi", "fig", "apricot"}));
  // Positions count among all sub-records (apricot, fig, kiwi), so {3, 1} gives kiwi then apricot.
  ASSERT_EQ(sub->SetSubSelection(fContext.Get(), {3, 1}), VE_OK);
  EXPECT_EQ(Products(sub, true), (std::vector<std::string>{"kiwi", "apricot"}));
  ASSERT_TRUE(order->Save());
  order = nullptr;
  second = nullptr;

  order = AdoptRef(fOrders->LoadRecord(id, kStrataLoad_ReadOnly, fContext.Get()));
  // The save wrote apricot, deleted pear and inserted kiwi, so three lines remain, in record
  // order.
  EXPECT_EQ(Products(Sub(order.Get())), (std::vector<std::string>{"apricot", "fig", "kiwi"}));
  EXPECT_EQ(fLines->CountRecordsInTable(fContext.Get()), 3);
  order = nullptr;
  // Criteria on the sub-records' fields find their masters.
  auto other = AdoptRef(fOrders->NewRecord(fContext.Get()));
  AddLine(Sub(other.Get()), "kiwi", 1, fContext.Get());
  ASSERT_TRUE(other->Save());
  auto query = AdoptRef(fOrders->NewQuery());
  auto qty = AdoptRef(fLines->RetainNthField(kQty));
  // KIWI finds kiwi. Both criteria must hold, and only the first order's kiwi line has Qty 5,
  // which is over 4. The other order's kiwi line has Qty 1.
  ASSERT_TRUE(query->AddCriteria(product.Get(), kStrataCompare_Equal, VStringValue(VString("KIWI"))));
  query->AddLogicalOperator(kStrataQuery_And);
  ASSERT_TRUE(query->AddCriteria(qty.Get(), kStrataCompare_Greater, VLong(4)));
  auto found = AdoptRef(fOrders->ExecuteQuery(query.Get(), fContext.Get()));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->CountRecordsInSelection(), 1);
  EXPECT_EQ(found->GetSelectedRecordID(1, fContext.Get()), id);
  query = AdoptRef(fOrders->NewQuery());
  // With the final true, the one order found is the one with no fig line.
  ASSERT_TRUE(query->AddCriteria(product.Get(), kStrataCompare_Equal, VStringValue(VString("fig")), true));
  found = AdoptRef(fOrders->ExecuteQuery(query.Get(), fContext.Get()));
  ASSERT_EQ(found->CountRecordsInSelection(), 1);
  EXPECT_EQ(found->GetSelectedRecordID(1, fContext.Get()), other->GetID());
  ASSERT_EQ(fOrders->DeleteRecord(other->GetID(), fContext.Get()), VE_OK);
  other = nullptr;
  // The master's deletion takes its sub-records with it.
  ASSERT_EQ(fOrders->DeleteRecord(id, fContext.Get()), VE_OK);
  EXPECT_EQ(fLines->CountRecordsInTable(fContext.Get()), 0);
}

TEST_F(SubTableTest, ASaveRefusedPartWayKeepsNothingOfIt) {
  Close();
  // This base makes Product unique among all Lines.
  Create("unique", true);
  auto order = AdoptRef(fOrders->NewRecord(fContext.Get()));
  order->SetString(kName, VString("first"));
  AddLine(Sub(order.Get()), "pear", 1, fContext.Get());
  ASSERT_TRUE(order->Save());
  const sLONG8 id = order->GetID();
  order = nullptr;

  // A changed master, a changed sub-record, and two new ones that refuse each other.
  order = AdoptRef(fOrders->LoadRecord(id, kStrataLoad_Write, fContext.Get()));
  order->SetString(kName, VString("changed"));
  CStrataSubTableValue* sub = Sub(order.Get());
  // The saved pear line is renamed to plum, in memory only.
  AdoptRef(sub->LoadSubRecord(1, nullptr, fContext.Get()))->SetString(kProduct, VString("plum"));
  AddLine(sub, "fig", 2, fContext.Get());
  // The second fig clashes with the first, so the whole save is refused and only the old line
  // stays in the file.
  AddLine(sub, "fig", 3, fContext.Get());
  EXPECT_FALSE(order->Save());
  EXPECT_EQ(fLines->CountRecordsInTable(fContext.Get()), 1);
  order = nullptr;
  GetCurrentErrorContext().Clear();

  order = AdoptRef(fOrders->LoadRecord(id, kStrataLoad_ReadOnly, fContext.Get()));
  VString name;
  order->GetString(kName, name);
  // The master's change did not reach the file either: the name and the product are the ones from
  // before.
  EXPECT_EQ(name.ToUTF8(), "first");
  EXPECT_EQ(Products(Sub(order.Get())), (std::vector<std::string>{"pear"}));
  order = nullptr;
  // The numbers the refused save took are free again, and a sound save goes in.
  order = AdoptRef(fOrders->NewRecord(fContext.Get()));
  // A fig line saves now, so the refused rows left nothing behind for the unique check. The file
  // then holds pear and fig.
  AddLine(Sub(order.Get()), "fig", 2, fContext.Get());
  ASSERT_TRUE(order->Save());
  EXPECT_EQ(fLines->CountRecordsInTable(fContext.Get()), 2);
}

TEST_F(SubTableTest, SubRecordsAreLockedWithTheirMaster) {
  auto order = AdoptRef(fOrders->NewRecord(fContext.Get()));
  AddLine(Sub(order.Get()), "pear", 3, fContext.Get());
  ASSERT_TRUE(order->Save());
  auto otherProcess = AdoptRef(fManager->NewContext());
  auto other = AdoptRef(otherProcess->RetainBaseContext(fBase.Get(), true));
  // The first context still holds the saved order, so the other context's write load gives a
  // read-only record.
  auto seen = AdoptRef(fOrders->LoadRecord(order->GetID(), kStrataLoad_Write, other.Get()));
  ASSERT_TRUE(seen->IsReadOnly());
  CStrataSubTableValue* sub = Sub(seen.Get());
  auto line = AdoptRef(sub->LoadSubRecord(1, nullptr, other.Get()));
  ASSERT_TRUE(line);
  // The sub-record takes the master's read-only access.
  EXPECT_TRUE(line->IsReadOnly());
  GetCurrentErrorContext().Clear();
  // Both new sub-records and deletions need a writable master.
  EXPECT_FALSE(AdoptRef(sub->NewSubRecord(nullptr, other.Get())));
  EXPECT_EQ(sub->DeleteSubRecord(1, other.Get()), VE_DB_RECORD_READ_ONLY);
  // The sub-records held by the master's context keep the other context from deleting them.
  EXPECT_EQ(fLines->DeleteRecord(line->GetID(), other.Get()), VE_DB_RECORD_LOCKED);
}

// A child saves orders of kLinesPerOrder sub-records, each order counting them, and flushes now and
// then, until it is killed; whatever moment the kill came, every order in the file has all its
// sub-records and no sub-record lacks its order.
constexpr sLONG kLinesPerOrder = 7;

TEST_F(SubTableTest, AWriterKilledDuringTheSavesLeavesBothOrNeither) {
  Close();
  std::mt19937 random(4343);
  // The fixed seed gives the same three kill delays on every run, each below 400.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The writer says when its first groups are in the file; it is killed some time after.
    std::string outcome = strata_test::KillWriterWhenReady(
        fRoot + "/app.q7b", fRoot + "/app.q7d",
        [&](CStrataBase& base, CStrataBaseContext& context, int) {
          auto orders = AdoptRef(base.RetainNthTable(kOrders));
          auto order = AdoptRef(orders->NewRecord(&context));
          // Each order records how many lines it should have, so the check after reopening can
          // compare the two.
          order->SetLong(kCount, kLinesPerOrder);
          auto* sub = dynamic_cast<CStrataSubTableValue*>(order->GetFieldValue(kSubTable));
          for (sLONG i = 0; i < kLinesPerOrder; ++i) {
            auto line = AdoptRef(sub->NewSubRecord(nullptr, &context));
            // Each line's product is 200 copies of one letter, a different letter for each line of
            // the order.
            line->SetString(kProduct, VString(std::string(200, char('a' + i))));
            line->SetLong(kQty, i);
          }
          return order->Save();
        },
        unsigned(random() % 400));
    // An empty outcome means the writer was started and killed as planned.
    ASSERT_EQ(outcome, "");

    VError error = VE_OK;
    fBase = AdoptRef(fManager->OpenBase(File("app.q7b").Get(), 2, &error, true));
    ASSERT_TRUE(fBase);
    ASSERT_TRUE(fBase->OpenData(File("app.q7d").Get(), 0x12, 0, &error, true));
    Open();
    auto all = AdoptRef(fOrders->SelectAllRecords(fContext.Get()));
    ASSERT_TRUE(all);
    sLONG8 lines = 0;
    for (sLONG8 i = 1; i <= all->CountRecordsInSelection(); ++i) {
      auto order = AdoptRef(all->LoadSelectedRecord(i, kStrataLoad_ReadOnly, fContext.Get()));
      // Every order that survived the kill must have exactly the lines it counts.
      ASSERT_EQ(Sub(order.Get())->CountSubRecords(fContext.Get()), order->GetLong(kCount)) << order->GetID();
      lines += order->GetLong(kCount);
    }
    // The Lines table holds no more than the surviving orders' lines, so no line lost its order.
    EXPECT_EQ(fLines->CountRecordsInTable(fContext.Get()), lines);
    // At least one order must have reached the file before the kill.
    EXPECT_GT(all->CountRecordsInSelection(), 0);
    Close();
  }
}

}  // namespace
