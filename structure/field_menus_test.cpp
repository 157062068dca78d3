// Field pop-up menus: what each menu lists, and the answers of a choice scripted in place of the user.
#include "structure/field_menus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/basalt/vstring.h"
#include "platform/vistra/vmenu.h"
#include "structure/strata_bag_keys.h"
#include "structure/strata_table_proxy.h"
#include "structure/virtual_structure.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VMenu;
using kelp::VMenuItem;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;
using structure_test::TableDescription;
using structure_test::TestDatabase;

namespace {

// 1 Customers: 1 Name, 2 Photo (picture), 3 Doc (BLOB), 4 Data (object), 5 Code. 2 Pictures: a picture
// only. 3 Blobs: a BLOB and an object only. 4 to 11 fillers of one field. 12 Orders: 1 Number,
// 2 Label, 3 Total.
std::vector<TableDescription> Tables() {
  std::vector<TableDescription> tables = {
      {"Customers",
       {{"Name", kStrataField_String, 40},
        {"Photo", kStrataField_Picture},
        {"Doc", kStrataField_Blob},
        {"Data", kStrataField_Object},
        {"Code", kStrataField_Long}}},
      {"Pictures", {{"Shot", kStrataField_Picture}}},
      {"Blobs", {{"Bytes", kStrataField_Blob}, {"Obj", kStrataField_Object}}}};
  static const char* fillers[] = {"T4", "T5", "T6", "T7", "T8", "T9", "T10", "T11"};
  for (const char* name : fillers) tables.push_back({name, {{"id", kStrataField_Long}}});
  tables.push_back({"Orders", {{"Number", kStrataField_Long}, {"Label", kStrataField_String, 20}, {"Total", kStrataField_Real}}});
  return tables;
}

// A menu written out: item titles, a submenu in parentheses after its item.
std::string Render(const VMenu& menu) {
  std::string out;
  for (kelp::sLONG i = 0; i < menu.CountItems(); ++i) {
    VMenuItem* item = const_cast<VMenu&>(menu).GetItem(i);
    if (i > 0) out += ",";
    out += item->GetTitle().ToUTF8();
    if (const VMenu* sub = item->GetSubMenu()) out += "(" + Render(*sub) + ")";
  }
  return out;
}

// The item at a path of titles ("Orders/Total"); null when there is none.
const VMenuItem* Find(const VMenu& menu, const std::string& path) {
  const size_t slash = path.find('/');
  const std::string head = path.substr(0, slash);
  for (kelp::sLONG i = 0; i < menu.CountItems(); ++i) {
    VMenuItem* item = const_cast<VMenu&>(menu).GetItem(i);
    if (item->GetTitle().ToUTF8() != head) continue;
    if (slash == std::string::npos) return item;
    return item->GetSubMenu() ? Find(*item->GetSubMenu(), path.substr(slash + 1)) : nullptr;
  }
  return nullptr;
}

class FieldMenus : public ::testing::Test {
 protected:
  FieldMenus() : fDb(Tables(), true) {}
  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady()) << fDb.GetStructureError();
    VFieldMenuHooks hooks;
    hooks.isStructureProcess = [this] { return fStructureProcess; };
    hooks.reloadParameters = [this](VQ7Database* database) { fReloaded = database; };
    hooks.showContextualMenu = [this](const VMenu& menu, const VString& name, const kelp::VMouseEvent*) {
      fShown.push_back(name.ToUTF8() + ":" + Render(menu));
      return fChoice.empty() ? nullptr : Find(menu, fChoice);
    };
    SetFieldMenuHooks(hooks);
  }
  void TearDown() override { SetFieldMenuHooks({}); }

  std::string FieldsOf(const char* table, bool virtualMode, bool pictures) {
    auto menu = CreateFieldsMenu(fDb.Database(), fDb.Table(table), virtualMode, pictures, VString("pick"));
    return menu ? Render(*menu) : "null";
  }

  // Chooses path in the menu of all tables: "table,field,name".
  std::string ChooseAll(const std::string& path, bool virtualMode = false, bool pictures = false) {
    fChoice = path;
    int16_t table = -1, field = -1;
    VString name("previous");
    getpopupmenuall(fDb.Database(), virtualMode, pictures, nullptr, nullptr, &table, &field, name);
    return std::to_string(table) + "," + std::to_string(field) + "," + name.ToUTF8();
  }

  // Chooses path in the menu of one table: "field,name".
  std::string ChooseIn(int16_t table, const std::string& path, bool virtualMode = false) {
    fChoice = path;
    int16_t field = -1;
    VString name("previous");
    getpopupmenufile(fDb.Database(), table, virtualMode, false, nullptr, nullptr, &field, name);
    return std::to_string(field) + "," + name.ToUTF8();
  }

  void Hide(const char* table, kelp::sLONG field) {
    auto extra = VRefPtr<VValueBag>::Adopt(new VValueBag);
    StrataBagKeys::visible.Set(extra.Get(), false);
    ASSERT_EQ(fDb.EngineField(table, field)->SetExtraProperties(extra.Get()), kelp::VE_OK);
  }

  TestDatabase fDb;
  bool fStructureProcess = false;
  VQ7Database* fReloaded = nullptr;
  std::string fChoice;
  std::vector<std::string> fShown;
};

}  // namespace

TEST_F(FieldMenus, FieldsMenuListsWhatMayBePicked) {
  EXPECT_EQ(FieldsOf("Customers", false, false), "Name,Code");
  EXPECT_EQ(FieldsOf("Customers", false, true), "Name,Photo,Code");
  // Pictures only: a menu only when pictures are allowed. BLOB and object only: an empty menu.
  EXPECT_EQ(FieldsOf("Pictures", false, false), "null");
  EXPECT_EQ(FieldsOf("Pictures", false, true), "Shot");
  EXPECT_EQ(FieldsOf("Blobs", false, true), "");

  auto menu = CreateFieldsMenu(fDb.Database(), fDb.Table("Orders"), false, false, VString("pick"));
  ASSERT_TRUE(menu);
  VMenuItem* total = menu->GetItem(2);
  EXPECT_EQ(total->GetCommandID(), VString("pick"));
  EXPECT_EQ(total->GetValue(), 12 * 65536 + 3);
  EXPECT_EQ(CreateFieldsMenu(fDb.Database(), nullptr, false, false, VString("pick")), nullptr);
}

TEST_F(FieldMenus, MenuOfAllTablesAnswersTheChosenField) {
  EXPECT_EQ(ChooseAll("Orders/Total"), "12,3,[Orders]Total");
  EXPECT_EQ(fReloaded, fDb.Database());
  ASSERT_EQ(fShown.size(), 1u);
  EXPECT_EQ(fShown[0],
            "tables:Customers(Name,Code),Blobs(),T4(id),T5(id),T6(id),T7(id),T8(id),T9(id),T10(id),T11(id),"
            "Orders(Number,Label,Total)");
  // Nothing chosen: zeros and an empty name.
  EXPECT_EQ(ChooseAll(""), "0,0,");
  EXPECT_EQ(ChooseAll("Customers/Photo", false, true), "1,2,[Customers]Photo");
}

TEST_F(FieldMenus, VirtualModeUsesTheDisplayStructure) {
  VVirtualStructure* display = fDb.Database()->GetVirtualStructure(false);
  ASSERT_TRUE(display->SetVirtualTables({{VString("Sales"), fDb.Table("Orders")}, {VString("Clients"), fDb.Table("Customers")}}));
  auto titles = VRefPtr<VectorOfStVirtualField>::Adopt(new VectorOfStVirtualField);
  titles->push_back(5, VString("Key"));
  titles->push_back(1, VString("Full name"));
  ASSERT_TRUE(display->SetVirtualFields(fDb.Table("Customers"), titles.Get()));
  Hide("Orders", 2);

  EXPECT_EQ(ChooseAll("Clients/Key", true), "1,5,[Clients]Key");
  // The invisible field is left out in virtual mode only.
  EXPECT_EQ(fShown.back(), "tables:Sales(Number,Total),Clients(Key,Full name)");
  EXPECT_EQ(ChooseIn(1, "Full name", true), "1,Full name");

  // Without virtual mode: engine names and order, but only the tables the virtual structure shows,
  // unless the structure process asks.
  EXPECT_EQ(ChooseAll("Orders/Label"), "12,2,[Orders]Label");
  EXPECT_EQ(fShown.back(), "tables:Customers(Name,Code),Orders(Number,Label,Total)");
  fStructureProcess = true;
  ChooseAll("");
  EXPECT_EQ(fShown.back().substr(0, 30), "tables:Customers(Name,Code),Bl");
}

TEST_F(FieldMenus, MenuOfOneTable) {
  EXPECT_EQ(ChooseIn(12, "Total"), "3,Total");
  EXPECT_EQ(fShown.back(), "fields:Number,Label,Total");
  EXPECT_EQ(ChooseIn(12, ""), "0,");  // nothing chosen clears the name
  // No such table, or no field to offer: nothing shown, the name left as it was.
  fShown.clear();
  EXPECT_EQ(ChooseIn(99, "Total"), "0,previous");
  EXPECT_EQ(ChooseIn(2, "Shot"), "0,previous");
  EXPECT_TRUE(fShown.empty());
}

TEST_F(FieldMenus, NoTableWithFieldsShowsNothing) {
  VVirtualStructure* display = fDb.Database()->GetVirtualStructure(false);
  ASSERT_TRUE(display->SetVirtualTables({{VString("Only pictures"), fDb.Table("Pictures")}}));
  EXPECT_EQ(ChooseAll("Only pictures/Shot", true), "0,0,");
  EXPECT_TRUE(fShown.empty());
  // Without hooks (no display) nothing is chosen.
  SetFieldMenuHooks({});
  EXPECT_EQ(ChooseAll("Orders/Total"), "0,0,");
}
