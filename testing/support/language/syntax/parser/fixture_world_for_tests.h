// The fixture of the parser's tests: the language of language/syntax/parser/golden/resources, its
// constants, and a database with tables, subtables, methods, a component and plug-ins; shared by the
// parser's tests and the interpreter's fixture tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/tokens/language_constants.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/plugin_host.h"
#include "structure/method_list.h"
#include "structure/structure.h"
#include "structure/virtual_structure.h"
#include "testing/support/core/file_test_support.h"
#include "testing/support/core/text/localization_test_host.h"
#include "testing/support/structure/method_list_test_support.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using kelp::VString;

inline std::string GoldenFolder() {
  const char* root = std::getenv("Q7_SOURCE_DIR");
  return std::string(root && *root ? root : "../../..") + "/language/syntax/parser/golden";
}

inline VRefPtr<VQ7LocalizationManager> ManagerFor(const std::string& folder) {
  auto f = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(kelp::VFilePath(VString(folder + "/"))));
  return VRefPtr<VQ7LocalizationManager>::Adopt(VQ7LocalizationManager::Create(nullptr, kelp::DC_ENGLISH_US, f.Get()));
}


inline void AddMethod(VQ7Database* database, int id, const char* name, uint8_t procrec::*flag = nullptr) {
  method_list_test::AddMethod(database, id, name, [flag](procrec& record) {
    if (flag) record.*flag = 1;
  });
}

// Loads language from golden/resources in English mode (the application's strings are those of the
// fixture folder while it loads); constants, when given, receives the fixture's constants.
inline bool LoadFixtureLanguage(VLegacyLanguage& language, VRefPtr<VQ7ConstantList>* constants = nullptr) {
  FixedLocalizationHost host;
  host.fManager = ManagerFor(GoldenFolder() + "/resources");
  IQ7LocalizationHost* previous = GetQ7LocalizationHost();
  const char* resources = std::getenv("Q7_RESOURCES");
  std::string saved = resources ? resources : "";
  setenv("Q7_RESOURCES", (GoldenFolder() + "/resources").c_str(), 1);
  SetQ7LocalizationHost(&host);
  bool loaded = language.Init(host.fManager.Get(), true);
  if (constants) *constants = VRefPtr<VQ7ConstantList>::Adopt(VQ7ConstantList::Create(host.fManager.Get(), nullptr, nullptr));
  SetQ7LocalizationHost(previous);
  if (resources) setenv("Q7_RESOURCES", saved.c_str(), 1);
  return loaded;
}

// The fixture: the language of golden/resources (commands 1 "Add up", 10 "Number as text", 12 "Clip
// text", 16 "Letter count", 33 "Today", 41 "Raise alert", 100 "Random", 311 "Pass", 500 "Redraw",
// 948 "Start SQL", 949 "Stop SQL"), its constants, and a database:
//   table 1 Customers: 1 Name, 2 City, 3 Orders (subtable: 1 Qty, 2 Parts (subtable: 1 Weight, 2
//   Master), 3 Item, 4 Master), 4 Pass, 5 Main; table 2 Invoices: 1 Total, 2 Customer; tables 3
//   Customers_Orders and 4 Customers_Orders_Parts (the subtables' records); table 5 Archive: 1 Kept,
//   3 Stored (field 2 deleted); in the language's virtual structure Customers is "Clients" and its
//   field 1 "Full name";
//   methods Main (published to the web), Hidden_Job (invisible), Local_Only, Util_One, Utilities,
//   Mains, Random, and a 32-character name; a component sharing Shared_Helper but not Private_Helper;
//   plug-ins 12000 ("Plug Draw", "Plug Fill") and 7 ("Plug Named").
struct World {
  VLegacyLanguage language;
  VRefPtr<VQ7ConstantList> constants;
  std::unique_ptr<structure_test::TestDatabase> engine;
  VRefPtr<VQ7Database> database;
  VRefPtr<VQ7Database> component;
  VRefPtr<VQ7PluginList> plugins;
  VStrataTableProxy* customers = nullptr;
  VStrataTableProxy* invoices = nullptr;
  bool loaded = false;

  World() {
    loaded = LoadFixtureLanguage(language, &constants);
    engine = std::make_unique<structure_test::TestDatabase>(
        std::vector<structure_test::TableDescription>{
            {"Customers",
             {{"Name", kStrataField_String, 80},
              {"City", kStrataField_String, 40},
              {"Orders", kStrataField_SubTable, 0, "Customers_Orders"},
              {"Pass", kStrataField_String, 10},
              {"Main", kStrataField_String, 10}}},
            {"Invoices", {{"Total", kStrataField_Real}, {"Customer", kStrataField_String, 80}}},
            {"Customers_Orders",
             {{"Qty", kStrataField_Word},
              {"Parts", kStrataField_SubTable, 0, "Customers_Orders_Parts"},
              {"Item", kStrataField_String, 20},
              {"Master", kStrataField_SubTableKey}}},
            {"Customers_Orders_Parts", {{"Weight", kStrataField_Real}, {"Master", kStrataField_SubTableKey}}},
            {"Archive", {{"Kept", kStrataField_Long}, {"Stored", kStrataField_Long, 0, nullptr, 3}}}},
        false);
    database.Set(engine->Database());
    customers = engine->Table("Customers");
    invoices = engine->Table("Invoices");
    // The names of the language's virtual structure: Customers is "Clients", its field 1 "Full name".
    VVirtualStructure* names = database->GetVirtualStructure(true);
    names->SetVirtualTables({{VString("Clients"), customers}, {VString("Invoices"), invoices}});
    auto titles = VRefPtr<VectorOfStVirtualField>::Adopt(new VectorOfStVirtualField());
    titles->fFields = {{VString("Full name"), 1}, {VString("City"), 2}, {VString("Orders"), 3},
                       {VString("Pass"), 4}, {VString("Main"), 5}};
    names->SetVirtualFields(customers, titles.Get());

    AddMethod(database.Get(), 1, "Main", &procrec::publishedWeb);
    AddMethod(database.Get(), 2, "Hidden_Job", &procrec::invisible);
    AddMethod(database.Get(), 3, "Local_Only");
    AddMethod(database.Get(), 4, "Util_One", &procrec::publishedWeb);
    AddMethod(database.Get(), 5, "Utilities");
    AddMethod(database.Get(), 6, "Mains");
    AddMethod(database.Get(), 7, "Random");
    AddMethod(database.Get(), 8, "Method_named_with_32_characters_");
    component = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    AddMethod(component.Get(), 1, "Shared_Helper", &procrec::shared);
    AddMethod(component.Get(), 2, "Private_Helper");
    database->AddComponent(component.Get());

    plugins = VRefPtr<VQ7PluginList>::Adopt(new VQ7PluginList());
    plugins->AddPlugin(VRefPtr<VQ7Plugin>::Adopt(new VQ7Plugin(12000, {VString("Plug Draw"), VString("Plug Fill")})).Get());
    plugins->AddPlugin(VRefPtr<VQ7Plugin>::Adopt(new VQ7Plugin(7, {VString("Plug Named")})).Get());
    SetPluginList(database.Get(), plugins.Get());
  }
};

inline World& TheWorld() {
  static World* world = new World();
  return *world;
}

// Object notation as the fixture database says (the lexer follows the database).
inline void SetObjectNotation(bool on) {
  auto settings = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  auto database = VRefPtr<kelp::VValueBag>::Adopt(settings->RetainUniqueElement(VString("database"), true));
  auto misc = VRefPtr<kelp::VValueBag>::Adopt(database->RetainUniqueElement(VString("misc"), true));
  misc->SetAttribute(VString("accept_dot_syntax"), on);
  TheWorld().database->SetSettings(settings.Get());
  TheWorld().database->SetParameterTokenizationLevel(23);
}

using test_files::ReadFile;

// The methods of a golden file: "=== name" starts one, "#" lines are comments, every other line
// belongs to the current method and ends with CR (the last one too: callers drop it).
inline std::vector<std::pair<std::string, std::string>> ReadGoldenMethods(const std::string& path) {
  std::istringstream in(ReadFile(path));
  std::vector<std::pair<std::string, std::string>> methods;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) continue;
    if (line.rfind("=== ", 0) == 0) {
      methods.push_back({line.substr(4), ""});
      continue;
    }
    if (methods.empty()) return {};  // text before the first method: a malformed file
    methods.back().second += line + "\r";
  }
  return methods;
}

// Compares a golden result with its file; Q7_UPDATE_GOLDEN=1 rewrites the file first, after a
// deliberate change.
inline void ExpectGolden(const std::string& actual, const std::string& name) {
  std::string expectedPath = GoldenFolder() + "/" + name;
  const char* update = std::getenv("Q7_UPDATE_GOLDEN");
  if (update && *update == '1') std::ofstream(expectedPath, std::ios::binary) << actual;
  EXPECT_EQ(actual, ReadFile(expectedPath));
}

// Tests on the fixture: the fixture database is the application database and its constants are
// registered while each test runs.
class FixtureDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TheWorld().loaded);
    VQ7Database::SetApplicationDatabase(TheWorld().database.Get());
    VQ7ConstantsManager::Get()->Register(TheWorld().constants.Get());
  }
  void TearDown() override {
    VQ7ConstantsManager::Get()->Unregister(TheWorld().constants.Get());
    VQ7Database::SetApplicationDatabase(nullptr);
  }
};
