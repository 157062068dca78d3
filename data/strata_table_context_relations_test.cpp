// The automatic relations of the engine table contexts of a process: states per relation and
// direction, related records loaded into the other contexts, the walks of automatic contexts
// (cycles, exclusions), related saves and the choice of a related "one" record.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/value/conversions.h"
#include "language/runtime/db_record.h"
#include "data/strata_base_context.h"
#include "data/strata_table_context.h"
#include "engine/strata_context.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "data/record_chooser.h"
#include "structure/tree_model.h"
#include "platform/basalt/vvalue_bag.h"
#include "testing/support/data/source_test_support.h"
#include "testing/support/data/table_context_test_support.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using source_tests::Longint;
using source_tests::Text;
using table_context_test::EngineProcess;

namespace {

enum : int16_t { kNumber = 1, kLink = 2, kName = 2 };

// Customers (Number, Name not null); Invoices (Number, Customer -> Customers.Number: automatic
// many-to-one in the structure); Lines (Number, Invoice -> Invoices.Number: manual); A and B whose
// links point at each other (a cycle, automatic both ways).
VRefPtr<kelp::VValueBag> Structure() {
  auto bag = structure_test::MakeStructureBag({
      {"Customers", {{"Number", kStrataField_Long}, {"Name", kStrataField_Text}}},
      {"Invoices", {{"Number", kStrataField_Long}, {"Customer", kStrataField_Long}}},
      {"Lines", {{"Number", kStrataField_Long}, {"Invoice", kStrataField_Long}}},
      {"A", {{"Number", kStrataField_Long}, {"ToB", kStrataField_Long}}},
      {"B", {{"Number", kStrataField_Long}, {"ToA", kStrataField_Long}}},
  });
  // A customer's name is required: its save fails without one.
  const kelp::VBagArray* tables = bag->GetElements(kelp::VString("table"));
  for (const auto& table : *tables) {
    kelp::VString name;
    table->GetString(kelp::VString("name"), name);
    if (name == kelp::VString("Customers"))
      (*table->GetElements(kelp::VString("field")))[1]->SetAttribute(kelp::VString("not_null"), true);
  }
  auto relation = [&](const char* from, const char* field, const char* to, bool nto1, bool oneToN) {
    auto made = structure_test::MakeRelation(from, field, to, "Number");
    made->SetAttribute(kelp::VString("auto_load_Nto1"), nto1);
    made->SetAttribute(kelp::VString("auto_load_1toN"), oneToN);
    bag->AddElement(kelp::VString("relation"), made.Get());
  };
  relation("Invoices", "Customer", "Customers", true, false);
  relation("Lines", "Invoice", "Invoices", false, false);
  relation("A", "ToB", "B", true, true);
  relation("B", "ToA", "A", true, true);
  return bag;
}

class RelationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady()) << fDb.GetStructureError();
    ASSERT_TRUE(fProcess.IsReady());
  }
  void TearDown() override { SetRecordChooserDialog(nullptr); }

  VDBTableContext* Table(const char* name) { return fProcess.Table(name); }
  CStrataBaseContext* Engine() { return fProcess.Base()->GetStrataBaseContext(); }
  // Saves a record of table with Number and its second field (a link, or a name); its record number.
  int32_t Save(const char* table, int32_t number, int32_t link) {
    VDBTableContext* context = Table(table);
    EXPECT_TRUE(context->CreateRecord(0));
    EXPECT_EQ(context->GetCurrentRecord()->SetFieldValue(kNumber, Longint(number), 0), kDS_OK);
    EXPECT_EQ(context->GetCurrentRecord()->SetFieldValue(kLink, Longint(link), 0), kDS_OK);
    EXPECT_TRUE(context->SaveCurrentRecord(0));
    return context->GetCurrentLoadedRecordNumber();
  }
  int32_t SaveCustomer(int32_t number, const char* name) {
    VDBTableContext* context = Table("Customers");
    EXPECT_TRUE(context->CreateRecord(0));
    ChampVar text = Text(name);
    EXPECT_EQ(context->GetCurrentRecord()->SetFieldValue(kNumber, Longint(number), 0), kDS_OK);
    EXPECT_EQ(context->GetCurrentRecord()->SetFieldValue(kName, text, 0), kDS_OK);
    DisposeCV(text);
    EXPECT_TRUE(context->SaveCurrentRecord(0));
    return context->GetCurrentLoadedRecordNumber();
  }
  // The name of the current customer; "none" with the null record.
  std::string CurrentCustomer() {
    VDBTableContext* context = Table("Customers");
    if (!context->IsCurrentRecordLoaded()) return "none";
    ChampVar cell = test_cells::Empty();
    EXPECT_EQ(context->GetCurrentRecord()->GetFieldValue(kName, false, &cell), kDS_OK);
    kelp::VString text;
    CVToString(cell, text);
    DisposeCV(cell);
    return text.ToUTF8();
  }
  std::set<VDBTableContext*> ManyToOne(const char* table) {
    std::set<VDBTableContext*> out;
    EXPECT_TRUE(Table(table)->GetAutomaticManyToOneContexts(out));
    return out;
  }
  std::set<VDBTableContext*> OneToMany(const char* table) {
    std::set<VDBTableContext*> out;
    EXPECT_TRUE(Table(table)->GetAutomaticOneToManyContexts(out));
    return out;
  }

  structure_test::TestDatabase fDb{Structure(), true};
  EngineProcess fProcess{fDb};
};

TEST_F(RelationsTest, StatesAndWhatTheyMean) {
  // Program states 1, 2, 3 are the engine's 3, 2, 1; the others fall back to "as the structure".
  const int32_t toEngine[][2] = {{1, 3}, {2, 2}, {3, 1}, {0, 3}, {7, 3}};
  for (const auto& pair : toEngine) EXPECT_EQ(VDBTableContext_strata::LinkAutoLoadStateToStrata(pair[0]), pair[1]);
  const int32_t fromEngine[][2] = {{1, 3}, {2, 2}, {3, 1}, {0, 1}, {9, 1}};
  for (const auto& pair : fromEngine) EXPECT_EQ(VDBTableContext_strata::StrataToLinkAutoLoadState(pair[0]), pair[1]);

  // Engine state 1 is automatic, 2 manual, 3 as the relation says (Invoices: automatic, Lines: not).
  struct Case {
    int32_t programState;
    bool invoices, lines;
  };
  const Case cases[] = {{3, true, true}, {2, false, false}, {1, true, false}};
  VDBTableContext* invoices = Table("Invoices");
  VDBTableContext* lines = Table("Lines");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.programState);
    invoices->SetLinkAutoLoad(kLink, c.programState, 0);
    lines->SetLinkAutoLoad(kLink, c.programState, 0);
    EXPECT_EQ(invoices->WithAutoManyToOneLink(kLink), c.invoices);
    EXPECT_EQ(lines->WithAutoManyToOneLink(kLink), c.lines);
    EXPECT_EQ(invoices->GetAutoAller(kLink), c.programState);
  }
  // A field that starts no relation.
  EXPECT_FALSE(invoices->WithAutoManyToOneLink(kNumber));
  EXPECT_EQ(invoices->GetAutoAller(kNumber), 0);
  EXPECT_EQ(invoices->GetAutoRetour(kNumber), 0);
  // The forced flags make every relation automatic in their direction.
  fProcess.Base()->SetForcedLinksAuto(true, false);
  EXPECT_TRUE(lines->WithAutoManyToOneLink(kLink));
  EXPECT_FALSE(lines->WithAutoOneToManyLink(kLink));
  EXPECT_FALSE(Table("Invoices")->IsAutoOneToManyLinkTarget(kNumber));
  fProcess.Base()->SetForcedLinksAuto(false, true);
  EXPECT_TRUE(lines->WithAutoOneToManyLink(kLink));
  EXPECT_TRUE(Table("Invoices")->IsAutoOneToManyLinkTarget(kNumber));
  EXPECT_FALSE(Table("Invoices")->IsAutoOneToManyLinkTarget(kLink)) << "no relation ends there";
  fProcess.Base()->SetForcedLinksAuto(false, false);

  // (field, 0, 3) changes the one-to-many direction only.
  lines->SetLinkAutoLoad(kLink, 1, 1);
  EXPECT_TRUE(lines->SetLinkAutoLoad(kLink, 0, 3));
  EXPECT_EQ(lines->GetAutoAller(kLink), 1);
  EXPECT_EQ(lines->GetAutoRetour(kLink), 3);
  EXPECT_TRUE(lines->WithAutoOneToManyLink(kLink));
  EXPECT_TRUE(Table("Invoices")->IsAutoOneToManyLinkTarget(kNumber));

  // (3, 2) for every relation: Invoices' own link becomes automatic, the one pointing at it manual.
  invoices->SetLinkAutoLoadAllFields(3, 2);
  EXPECT_EQ(invoices->GetAutoAller(kLink), 3);
  EXPECT_EQ(invoices->GetAutoRetour(kLink), 1) << "unchanged";
  EXPECT_EQ(lines->GetAutoRetour(kLink), 2);
  EXPECT_EQ(lines->GetAutoAller(kLink), 1) << "unchanged";
  EXPECT_FALSE(Table("Invoices")->IsAutoOneToManyLinkTarget(kNumber));
}

TEST_F(RelationsTest, LoadingARecordLoadsItsRelatedRecords) {
  SaveCustomer(7, "Ann");
  SaveCustomer(8, "Bob");
  int32_t first = Save("Invoices", 1, 7);
  Save("Invoices", 2, 8);
  Save("Invoices", 3, 8);
  VDBTableContext* invoices = Table("Invoices");
  VDBTableContext* customers = Table("Customers");
  customers->UnloadCurrentRecord(false);

  // Many-to-one: the customer of the invoice.
  invoices->AllRecords(kDBLoad_ManyToOneLinks);
  EXPECT_EQ(CurrentCustomer(), "Ann");
  invoices->GotoSelectedRecord(1, kDBLoad_ManyToOneLinks);
  EXPECT_EQ(CurrentCustomer(), "Bob");
  // Without the flag nothing follows.
  invoices->GotoRecord(first, 0);
  EXPECT_EQ(CurrentCustomer(), "Bob");

  // One-to-many: the customer's invoices, once the direction is automatic.
  invoices->SetLinkAutoLoad(kLink, 0, 3);
  customers->AllRecords(kDBLoad_OneToManyLinks);
  customers->GotoSelectedRecord(1, kDBLoad_OneToManyLinks);
  EXPECT_EQ(invoices->CountSelectedRecords(), 2);

  // An excluded context receives nothing.
  customers->ExcludeFromAutoLinkActivation();
  invoices->AllRecords(kDBLoad_ManyToOneLinks);
  EXPECT_EQ(CurrentCustomer(), "Bob");
  customers->IncludeInAutoLinkActivation();
  invoices->ActivateAutomaticLinks(true, false, true);
  EXPECT_EQ(CurrentCustomer(), "Ann");

  // One relation on demand: the related "one" records become the selection.
  SaveCustomer(7, "Ann again");
  invoices->GotoRecord(first, 0);
  invoices->ActivateManyToOneLink(kLink, false);
  EXPECT_EQ(customers->CountSelectedRecords(), 2);
  EXPECT_EQ(CurrentCustomer(), "Ann");
  int16_t destinationField = 0;
  EXPECT_EQ(invoices->GetLinkDestination(kLink, &destinationField), customers);
  EXPECT_EQ(destinationField, kNumber);
  EXPECT_EQ(invoices->GetLinkDestination(kNumber, &destinationField), nullptr);
  EXPECT_EQ(destinationField, 0);
}

TEST_F(RelationsTest, WalksVisitEachContextOnce) {
  VDBTableContext* a = Table("A");
  VDBTableContext* b = Table("B");
  EXPECT_EQ(ManyToOne("A"), std::set<VDBTableContext*>{b});
  EXPECT_EQ(OneToMany("A"), std::set<VDBTableContext*>{b});
  EXPECT_EQ(ManyToOne("B"), std::set<VDBTableContext*>{a});
  EXPECT_EQ(ManyToOne("Lines"), std::set<VDBTableContext*>{}) << "a manual relation";
  Table("Lines")->SetLinkAutoLoad(kLink, 3, 0);
  EXPECT_EQ(ManyToOne("Lines"), (std::set<VDBTableContext*>{Table("Invoices"), Table("Customers")}));
  b->ExcludeFromAutoLinkActivation();
  EXPECT_EQ(ManyToOne("A"), std::set<VDBTableContext*>{});
  b->IncludeInAutoLinkActivation();

  // A modified related record counts for the record's modification.
  Save("B", 5, 0);
  Save("A", 1, 5);
  a->GotoSelectedRecord(-1, 0);
  a->AllRecords(kDBLoad_ManyToOneLinks);
  ASSERT_TRUE(b->IsCurrentRecordLoaded());
  EXPECT_FALSE(a->IsCurrentRecordModified(true));
  b->GetCurrentRecord()->SetFieldValue(kLink, Longint(9), 0);
  EXPECT_FALSE(a->IsCurrentRecordModified(false));
  EXPECT_TRUE(a->IsCurrentRecordModified(true));
}

TEST_F(RelationsTest, RelatedRecordsAreSavedWithTheRecord) {
  SaveCustomer(7, "Ann");
  int32_t invoice = Save("Invoices", 1, 7);
  VDBTableContext* invoices = Table("Invoices");
  VDBTableContext* customers = Table("Customers");
  invoices->GotoRecord(invoice, kDBLoad_ManyToOneLinks);
  ASSERT_EQ(CurrentCustomer(), "Ann");
  ChampVar text = Text("Anna");
  customers->GetCurrentRecord()->SetFieldValue(kName, text, 0);
  DisposeCV(text);
  EXPECT_TRUE(invoices->SaveCurrentRecord(kDBSave_ManyToOneLinked));
  EXPECT_FALSE(customers->IsCurrentRecordModified(false)) << "saved";

  // A related record that cannot be saved (no name) stops the save there.
  ASSERT_TRUE(customers->CreateRecord(0));
  customers->GetCurrentRecord()->SetFieldValue(kNumber, Longint(12), 0);
  EXPECT_FALSE(invoices->SaveCurrentRecord(kDBSave_ManyToOneLinked));
  // An excluded context is not saved.
  customers->ExcludeFromAutoLinkActivation();
  EXPECT_TRUE(invoices->SaveCurrentRecord(kDBSave_ManyToOneLinked));
  customers->IncludeInAutoLinkActivation();
}

TEST_F(RelationsTest, ChoosingTheRelatedRecord) {
  int32_t invoice = Save("Invoices", 1, 7);
  VDBTableContext* invoices = Table("Invoices");
  VDBTableContext* customers = Table("Customers");
  int asked = 0;
  int64_t scripted = 0;
  // The user double-clicks the row scripted (from 1), or cancels for 0.
  SetRecordChooserDialog([&](VRecordChooserDialog& dialog) {
    ++asked;
    EXPECT_EQ(dialog.count.ToUTF8(), std::to_string(dialog.rows->GetChildrenCount()));
    if (scripted == 0) {
      dialog.ended = true;
      return;
    }
    VTreeTools::DD_SelectItem(dialog.rows, dialog.rows->GetNthChild(int32_t(scripted)));
    GereTakeFicModalClick(&dialog, nullptr, kelp::VString("tRecords"), 13);
  });
  struct Case {
    const char* customers;  // customers numbered 7 saved before the choice, by name
    int64_t position;       // what the user picks among several (0: cancels)
    bool answer;
    const char* current;    // the customer current afterwards
    int asked;
  };
  const Case cases[] = {
      {"", 0, false, "none", 0},         // no candidate
      {"Ann", 0, true, "Ann", 0},        // one: taken without asking
      {"Bob", 2, true, "Bob", 1},        // several: the user picks the second
      {"", 0, false, "none", 1},         // several, the user cancels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.customers) + " position " + std::to_string(c.position));
    if (*c.customers) SaveCustomer(7, c.customers);
    customers->UnloadCurrentRecord(false);
    invoices->GotoRecord(invoice, 0);
    asked = 0;
    scripted = c.position;
    EXPECT_EQ(invoices->ChooseManyToOneRecord(true, kLink, false, kName, false, nullptr), c.answer);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(CurrentCustomer(), c.current);
    if (c.answer) {
      EXPECT_EQ(customers->CountSelectedRecords(), 1) << "the chosen record alone";
      EXPECT_TRUE(invoices->GetCurrentRecord()->GetStrataRecord()->IsFieldModified(kLink)) << "the value copied";
    }
    EXPECT_FALSE(customers->IsExcludedFromAutoLinkActivation());
  }
  // A field that starts no relation chooses nothing and answers true.
  EXPECT_TRUE(invoices->ChooseManyToOneRecord(false, kNumber, false, 0, false, nullptr));
  // Without a dialog nothing is chosen.
  SetRecordChooserDialog(nullptr);
  invoices->GotoRecord(invoice, 0);
  EXPECT_FALSE(invoices->ChooseManyToOneRecord(false, kLink, false, kName, false, nullptr));
}

}  // namespace
