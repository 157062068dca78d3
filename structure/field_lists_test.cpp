// Field lists of each shape and flag combination, and the relation groups of tables.
#include "structure/field_lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/basalt/vstring.h"
#include "structure/form_list.h"
#include "structure/q7_database.h"
#include "structure/strata_bag_keys.h"
#include "structure/strata_table_proxy.h"
#include "structure/tree_model.h"
#include "structure/virtual_structure.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;
using structure_test::TestDatabase;

namespace {

// Customers: 1 Name (alpha), 2 Notes (text), 3 Code (longint, the primary key), 4 Photo (picture),
// 5 Doc (BLOB), 6 Data (object). Invoices: 1 Customer (many-to-one to Customers' Code), 2 Lines (a
// subtable of Invoices_Lines), 3 Total. People: 1 ID, 2 Parent (many-to-one to its own ID). Products
// stands alone. A and B point at each other.
VRefPtr<VValueBag> Structure() {
  auto bag = structure_test::MakeStructureBag(
      {{"Customers",
        {{"Name", kStrataField_String, 80},
         {"Notes", kStrataField_Text},
         {"Code", kStrataField_Long},
         {"Photo", kStrataField_Picture},
         {"Doc", kStrataField_Blob},
         {"Data", kStrataField_Object}},
        "Code"},
       {"Invoices",
        {{"Customer", kStrataField_Long}, {"Lines", kStrataField_SubTable, 0, "Invoices_Lines"}, {"Total", kStrataField_Real}}},
       {"Invoices_Lines", {{"Master", kStrataField_SubTableKey}, {"Qty", kStrataField_Word}}},
       {"People", {{"ID", kStrataField_Long}, {"Parent", kStrataField_Long}}},
       {"Products", {{"Label", kStrataField_String, 20}}},
       {"A", {{"id", kStrataField_Long}, {"b", kStrataField_Long}}},
       {"B", {{"id", kStrataField_Long}, {"a", kStrataField_Long}}}});
  bag->AddElement("relation", structure_test::MakeRelation("Invoices", "Customer", "Customers", "Code").Get());
  bag->AddElement("relation", structure_test::MakeRelation("People", "Parent", "People", "ID").Get());
  bag->AddElement("relation", structure_test::MakeRelation("A", "b", "B", "id").Get());
  bag->AddElement("relation", structure_test::MakeRelation("B", "a", "A", "id").Get());
  return bag;
}

// A list written out: items by text, a sublist in parentheses after its item; "{}" for an empty
// sublist, so that "has children" shows.
std::string Render(const VTree* tree) {
  std::string out;
  for (int32_t i = 1; i <= tree->GetChildrenCount(); ++i) {
    const VTreeItem* item = tree->GetNthChild(i);
    if (i > 1) out += ",";
    out += item->GetText().ToUTF8();
    if (const VTree* children = item->GetChildren())
      out += children->GetChildrenCount() ? "(" + Render(children) + ")" : "{}";
  }
  return out;
}

class FieldLists : public ::testing::Test {
 protected:
  FieldLists() : fDb(Structure(), true) {}
  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady()) << fDb.GetStructureError();
    fTree = VRefPtr<VTree>::Adopt(new VTree(fDb.Database()));
  }

  std::string Fill(const char* table, eFieldListKind kind, uint32_t flags) {
    int32_t itemRef = 0;
    wFillFieldTree(table ? fDb.Table(table) : nullptr, kind, flags, fTree.Get(), itemRef);
    return Render(fTree.Get());
  }

  TestDatabase fDb;
  VRefPtr<VTree> fTree;
};

}  // namespace

TEST_F(FieldLists, ShapesAndFlags) {
  struct Case {
    const char* table;
    eFieldListKind kind;
    uint32_t flags;
    const char* expected;
  };
  const Case cases[] = {
      {"Customers", kFieldListOneTable, 0, "Name,Notes,Code,Photo,Doc,Data"},
      {"Customers", kFieldListOneTable, kFieldListSorted, "Code,Data,Doc,Name,Notes,Photo"},
      {"Customers", kFieldListOneTable, kFieldListNoBlobs | kFieldListNoTexts | kFieldListNoPictures | kFieldListNoObjects,
       "Name,Code"},
      {"Invoices", kFieldListOneTable, 0, "Customer,[Invoices]Lines(Master,Qty),Total"},
      {"Invoices", kFieldListOneTable, kFieldListNoSubtables, "Customer,Total"},
      // Nested: the many-to-one field holds its destination's fields; the sort editor's flags leave
      // subtables, pictures, BLOBs and objects out.
      {"Invoices", kFieldListNested, 0x67, "Customer(Name{},Notes{},Code{}),Total{}"},
      {"Invoices", kFieldListNested, kFieldListNoTexts,
       "Customer(Name{},Code{},Photo{},Doc{},Data{}),Lines(Master{},Qty{}),Total{}"},
      {"Invoices", kFieldListNested, kFieldListNoSubtables,
       "Customer(Name{},Notes{},Code{},Photo{},Doc{},Data{}),Total{}"},
      // A and B point at each other: a table is not entered again on its own branch.
      {"A", kFieldListNested, 0, "id{},b(id{},a{})"},
      {"People", kFieldListNested, 0, "ID{},Parent{}"},
      // Every table, each holding its fields; null table gives the same.
      {"Products", kFieldListAllTables, kFieldListSorted | kFieldListNoSubtables | kFieldListNoBlobs | kFieldListNoPictures |
                                            kFieldListNoObjects | kFieldListNoTexts,
       "[A](b,id),[B](a,id),[Customers](Code,Name),[Invoices_Lines](Master,Qty),[Invoices](Customer,Total),"
       "[People](ID,Parent),[Products](Label)"},
      // The relation group: Invoices reaches Customers; the sub-records table is no many-to-one relation.
      {"Invoices", kFieldListRelatedTables, kFieldListSorted | kFieldListNoSubtables | 0x74,
       "[Customers](Code,Name),[Invoices](Customer,Total)"},
      {"Customers", kFieldListRelatedTables, kFieldListNoSubtables | 0x74, "[Customers](Name,Code),[Invoices](Customer,Total)"},
      {"People", kFieldListRelatedTables, 0x7E, "[People](ID,Parent)"},
      {"Products", kFieldListRelatedTables, 0, "[Products](Label)"},
      {"Products", eFieldListKind(5), 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Fill(c.table, c.kind, c.flags), c.expected) << c.table << " kind " << c.kind << " flags " << c.flags;
  // No table: every table, in table order.
  EXPECT_EQ(Fill(nullptr, kFieldListOneTable, 0x7E), "[Customers](Name,Code),[Invoices](Customer,Total),"
                                                    "[Invoices_Lines](Master,Qty),[People](ID,Parent),[Products](Label),"
                                                    "[A](id,b),[B](id,a)");
}

TEST_F(FieldLists, ItemsCarryReferencesStylesAndData) {
  Fill("Invoices", kFieldListOneTable, 0);
  VStrataTableProxy* invoices = fDb.Table("Invoices");
  const VTreeItem* lines = fTree->GetNthChild(2);
  ASSERT_NE(lines->GetChildren(), nullptr);
  EXPECT_EQ(lines->GetItemRef(), GetTableNo(invoices) * 65536 + 2);
  EXPECT_EQ(lines->GetFontStyle(), kTreeStyleItalic);
  // A field of the subtable carries the number of the table of its sub-records.
  const VTreeItem* qty = lines->GetChildren()->GetNthChild(2);
  EXPECT_EQ(qty->GetItemRef(), GetTableNo(fDb.Table("Invoices_Lines")) * 65536 + 2);
  int32_t x = 0;
  EXPECT_TRUE(qty->GetCustomDataLong(VString("X"), x));
  EXPECT_EQ(x, 2);

  Fill("Customers", kFieldListOneTable, 0);
  VStrataTableProxy* customers = fDb.Table("Customers");
  EXPECT_EQ(fTree->GetNthChild(1)->GetAnonymousData(), customers);
  EXPECT_EQ(fTree->GetNthChild(3)->GetFontStyle(), VStrataTableProxy::IsFieldIndexedOrPending(customers, 3) ? 1 : 0);
  EXPECT_EQ(fTree->GetNthChild(4)->GetIconID(), GetFieldKindIconID(3));

  Fill("Products", kFieldListAllTables, 0);
  EXPECT_EQ(fTree->GetNthChild(1)->GetIconID(), kTableItemIconID);
  EXPECT_EQ(fTree->GetNthChild(1)->GetItemRef(), GetTableNo(fDb.Table("Customers")) * 65536);
}

TEST_F(FieldLists, NestedItemsAreNumberedChildrenFirst) {
  int32_t itemRef = 1;
  wFillFieldTree(fDb.Table("A"), kFieldListNested, 0, fTree.Get(), itemRef);
  // id of A, then B's id and a (inside b), then b itself.
  EXPECT_EQ(itemRef, 5);
  EXPECT_EQ(fTree->GetNthChild(1)->GetTreeItemRef(), 1);
  EXPECT_EQ(fTree->GetNthChild(2)->GetChildren()->GetNthChild(1)->GetTreeItemRef(), 2);
  EXPECT_EQ(fTree->GetNthChild(2)->GetTreeItemRef(), 4);
  int32_t kind = 0;
  EXPECT_TRUE(fTree->GetNthChild(2)->GetCustomDataLong(VString("field_type"), kind));
  EXPECT_EQ(kind, 9);
}

TEST_F(FieldLists, ExcludedKindsText) {
  EXPECT_EQ(GetExcludedKindsForFlags(0x66), std::string("\x08\x1F\x04\x27", 4) + std::string(1, '\0'));
  EXPECT_EQ(GetExcludedKindsForFlags(0x09), "");
}

TEST_F(FieldLists, ThroughTheDisplayStructure) {
  VVirtualStructure* display = fDb.Database()->GetVirtualStructure(false);
  ASSERT_TRUE(display->SetVirtualTables({{VString("Sales"), fDb.Table("Invoices")}, {VString("Clients"), fDb.Table("Customers")}}));
  auto titles = VRefPtr<VectorOfStVirtualField>::Adopt(new VectorOfStVirtualField);
  titles->push_back(3, VString("Key"));
  titles->push_back(1, VString("Full name"));
  ASSERT_TRUE(display->SetVirtualFields(fDb.Table("Customers"), titles.Get()));
  // An invisible field is left out.
  auto extra = VRefPtr<VValueBag>::Adopt(new VValueBag);
  StrataBagKeys::visible.Set(extra.Get(), false);
  ASSERT_EQ(fDb.EngineField("Invoices", 3)->SetExtraProperties(extra.Get()), kelp::VE_OK);

  // A defined structure keeps its own order, sorted or not, for kind 3; kind 4 sorts the tables only.
  EXPECT_EQ(Fill(nullptr, kFieldListAllTables, kFieldListVirtual | kFieldListSorted | kFieldListNoSubtables),
            "[Sales](Customer),[Clients](Key,Full name)");
  EXPECT_EQ(Fill("Invoices", kFieldListRelatedTables, kFieldListVirtual | kFieldListSorted | kFieldListNoSubtables),
            "[Clients](Key,Full name),[Sales](Customer)");
  EXPECT_EQ(Fill("Customers", kFieldListOneTable, kFieldListVirtual), "Key,Full name");
  // Without flag 8 the engine names and order stand.
  EXPECT_EQ(Fill("Customers", kFieldListOneTable, kFieldListNoBlobs | kFieldListNoPictures | kFieldListNoObjects),
            "Name,Notes,Code");
}

TEST(RelatedTables, GroupsFollowRelationsBothWays) {
  TestDatabase db(Structure(), true);
  ASSERT_TRUE(db.IsReady());
  VRelatedTablesList list(0);
  list.Build();
  auto group = [&](const char* name) {
    std::set<VStrataTableProxy*> out;
    list.GetRelatedTables(db.Table(name), out);
    std::string text;
    for (const char* each : {"A", "B", "Customers", "Invoices", "Invoices_Lines", "People", "Products"})
      if (out.count(db.Table(each))) text += std::string(text.empty() ? "" : ",") + each;
    return text;
  };
  // The walk goes both ways, so a related table reaches itself back through its neighbour; a table
  // without relations has an empty group.
  EXPECT_EQ(group("Customers"), "Customers,Invoices");
  EXPECT_EQ(group("Invoices"), "Customers,Invoices");
  EXPECT_EQ(group("People"), "People");
  EXPECT_EQ(group("A"), "A,B");
  EXPECT_EQ(group("Products"), "");
}

TEST(TreeModel, SelectionMovesAndSorts) {
  auto tree = VRefPtr<VTree>::Adopt(new VTree(nullptr));
  for (const char* text : {"b", "c", "a"}) tree->NewChild(VString(text), 0, 0, nullptr);
  VTreeItem* c = tree->GetNthChild(2);
  VTreeTools::DD_SelectItem(tree.Get(), c);
  EXPECT_EQ(VTreeTools::DD_GetFirstSelectedItem(tree.Get()), c);
  EXPECT_TRUE(tree->MoveNth(2, 9));
  EXPECT_EQ(c->GetIndexInParent(), 3);
  tree->SortChildren(false);
  EXPECT_EQ(Render(tree.Get()), "c,b,a");
  EXPECT_TRUE(tree->RemoveNth(1));
  EXPECT_EQ(VTreeTools::DD_GetSelectedItemCount(tree.Get()), 0);
  EXPECT_FALSE(tree->RemoveNth(3));
  EXPECT_NE(tree->GetTreeRef(), VRefPtr<VTree>::Adopt(new VTree(nullptr))->GetTreeRef());
}

// The project forms a pop-up offers: visible, of a matching type, the database's own before the
// exported forms of its components, the first of a name winning.
TEST(ProjectFormPopUps, VisibleFormsOfTheTypeWithComponents) {
  auto form = [](const char* name, int16_t kind, bool trashed = false, bool exported = false) {
    rform record;
    std::memset(&record, 0, sizeof record);
    record.name[0] = uint8_t(std::strlen(name));
    std::memcpy(record.name + 1, name, record.name[0]);
    record.formKind = kind;
    record.trashed = trashed;
    record.exported = exported;
    return record;
  };
  auto host = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  auto component = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  int32_t id = 0;
  std::vector<int32_t> noTables;
  host->OpenFormLists(id, noTables);
  id = 0;
  component->OpenFormLists(id, noTables);
  VFormList* own = host->GetProjectFormList();
  VFormList* theirs = component->GetProjectFormList();
  ASSERT_TRUE(own && theirs);
  ASSERT_TRUE(own->AddFormWithLegacyInfo(1, form("Entry", 1), nullptr));
  ASSERT_TRUE(own->AddFormWithLegacyInfo(2, form("Report", 2), nullptr));
  ASSERT_TRUE(own->AddFormWithLegacyInfo(3, form("Any", 0), nullptr));
  ASSERT_TRUE(own->AddFormWithLegacyInfo(4, form("(Old", 1, true), nullptr));
  ASSERT_TRUE(own->AddFormWithLegacyInfo(5, form("Entry", 0), nullptr));  // a second "Entry": the first wins
  ASSERT_TRUE(theirs->AddFormWithLegacyInfo(11, form("Shared", 1, false, true), nullptr));
  ASSERT_TRUE(theirs->AddFormWithLegacyInfo(12, form("Private", 1), nullptr));
  ASSERT_TRUE(theirs->AddFormWithLegacyInfo(13, form("Report", 1, false, true), nullptr));
  ASSERT_TRUE(theirs->AddFormWithLegacyInfo(14, form("Hidden", 1, true, true), nullptr));
  host->AddComponent(component.Get());

  auto listed = [&](int16_t type, bool withComponents) {
    std::map<VString, VRefPtr<const VFormInfo>> out;
    out[VString("stale")] = nullptr;
    GetVisibleProjectFormInfos(host.Get(), out, type, withComponents);
    std::string text;
    for (const auto& [name, info] : out)
      text += (text.empty() ? "" : ",") + name.ToUTF8() + "/" + std::to_string(info ? info->GetID() : -1);
    return text;
  };
  EXPECT_EQ(listed(0, false), "Any/3,Entry/1,Report/2");
  EXPECT_EQ(listed(1, false), "Any/3,Entry/1");
  // The host's "Report" is of another type: the component's exported one takes the name.
  EXPECT_EQ(listed(1, true), "Any/3,Entry/1,Report/13,Shared/11");
  EXPECT_EQ(listed(0, true), "Any/3,Entry/1,Report/2,Shared/11");
  std::map<VString, VRefPtr<const VFormInfo>> none;
  none[VString("stale")] = nullptr;
  GetVisibleProjectFormInfos(nullptr, none, 0, true);
  EXPECT_TRUE(none.empty());
}

// The menu bars of the pop-ups, as the installed reader gives them; none without a reader.
TEST(MenuBarPopUps, NamesIdsAndTheCurrentBar) {
  std::vector<VString> names;
  std::vector<int16_t> ids;
  SetMenuBarReader(nullptr);
  FillMenuBarsArrays(names, ids);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_FALSE(names[0].IsEmpty());  // "none"
  EXPECT_EQ(ids, std::vector<int16_t>{0});
  std::vector<VString> wizard{VString("kept")};
  std::vector<int32_t> numbers{7};
  int32_t current = -1;
  EXPECT_EQ(FillWithMenuBarNames(wizard, &current, numbers, 1), 0);
  EXPECT_EQ(wizard.size(), 1u);
  EXPECT_TRUE(numbers.empty());
  EXPECT_EQ(current, -1);

  // Bar 1 has a name, bar 2 none (its number follows the default title), bar 3 a remote name.
  SetMenuBarReader([](std::vector<VMenuBarInfo>& bars) {
    bars = {{1, VString("Main"), 1, VString()}, {7, VString(), 2, VString()}, {9, VString("Tools"), 5, VString("Remote")}};
    return true;
  });
  FillMenuBarsArrays(names, ids);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[1], VString("Main"));
  VString untitled = names[2];
  EXPECT_TRUE(untitled.ToUTF8().size() > 1 && untitled.ToUTF8().back() == '2') << untitled.ToUTF8();
  EXPECT_EQ(names[3], VString("Tools"));
  EXPECT_EQ(ids, (std::vector<int16_t>{0, 1, 2, 5}));

  EXPECT_EQ(FillWithMenuBarNames(wizard, &current, numbers, 3), 1);
  ASSERT_EQ(wizard.size(), 4u);
  EXPECT_EQ(wizard[1], VString("Main"));
  EXPECT_EQ(wizard[3], VString("Remote"));
  EXPECT_EQ(numbers, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(current, 4);
  SetMenuBarReader(nullptr);
}
