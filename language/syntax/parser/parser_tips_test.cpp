// Completion tips: names that match the word at the cursor, and the constant choices of the
// parameter being typed, over a fixture language, structure, methods, plug-ins and constants.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/definition/smart_constants.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/parser/tip_info.h"
#include "language/syntax/tokens/language_constants.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfolder.h"
#include "structure/plugin_host.h"
#include "structure/method_list.h"
#include "structure/structure.h"
#include "testing/support/core/file_test_support.h"
#include "testing/support/core/text/localization_test_host.h"
#include "testing/support/language/syntax/tokens/constants_chain_for_tests.h"
#include "testing/support/structure/method_list_test_support.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

std::string SourceRoot() {
  const char* root = std::getenv("Q7_SOURCE_DIR");
  return (root && *root) ? root : "../../..";
}

using test_files::ReadFile;

// The shipped language with fixture commands in unbound numbers:
//   64 "Fixture table rows" (F | L ; L), 69 "Fixture star" (* | L ; L), 92 "Fixture kind" (L <== L),
//   115 "Fixture pair" (L ; L), 123-125 "Alpha one/two/three", 675 "Fixture window" (L ; L);
// its smart constants (below); the constant groups 20 "Fruits" and 21 "Tools"; tables Customers (Name, City), Invoices (Total), Cups and a trashed
// Cutlery; methods Util_One, Utilities and the invisible Util_Hidden; plug-ins 12000 ("WR O Draw",
// "WR R Fill", "Plug hidden") and 5 ("Five one", "Five two", with smart constants of its own).
const char kSmartConstants[] = R"(<smart>
  <command topic="64"><param position="1" theme="21"/><param position="2" theme="20"/><param position="3" type="table"/></command>
  <command topic="69"><param position="2" theme="21"/><param position="3" theme="20"/></command>
  <command topic="92"><param position="0" theme="20"/></command>
  <command topic="115"><param position="2" theme="20"/><param position="2" previoustheme="20" previousconstant="2" theme="21"/></command>
  <command topic="675"><param position="2" theme="21"/></command>
</smart>)";
const char kPluginFiveConstants[] = R"(<p><command topic="1"><param position="1" theme="21"/></command></p>)";

struct World {
  VLegacyLanguage language;
  VRefPtr<VQ7ConstantList> constants;
  std::unique_ptr<structure_test::TestDatabase> engine;
  VRefPtr<VQ7Database> database;
  VRefPtr<VQ7PluginList> plugins;
  VStrataTableProxy* customers = nullptr;
  bool loaded = false;

  World() {
    std::string pattern = (std::filesystem::temp_directory_path() / "q7-tips-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    const std::string root = pattern;
    std::filesystem::create_directories(root + "/en.lproj");
    std::ofstream(root + "/en.lproj/language.xlf", std::ios::binary)
        << ReadFile(SourceRoot() + "/resources/en.lproj/language.xlf");
    std::ofstream(root + "/smart constants.xml", std::ios::binary) << kSmartConstants;
    const std::map<int, std::string> fixture = {
        {64, "Fixture table rows : 1 : F | L ; L"}, {69, "Fixture star : 1 : * | L ; L"},
        {92, "L <== Fixture kind : 1 : L"},          {115, "Fixture pair : 1 : L ; L"},
        {123, "Alpha one : 1"},                      {124, "Alpha two : 1"},
        {125, "Alpha three : 1"},                    {675, "Fixture window : 1 : L ; L"}};
    std::string text = ReadFile(SourceRoot() + "/resources/gram.q7syntax"), out, line;
    int number = 0;
    for (char c : text + "\r") {
      if (c != '\r') {
        line += c;
        continue;
      }
      auto replaced = fixture.find(++number);
      out += (number > 1 ? "\r" : "") + (replaced != fixture.end() ? replaced->second : line);
      line.clear();
    }
    std::ofstream(root + "/gram.q7syntax", std::ios::binary) << out;

    FixedLocalizationHost host;
    auto folder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(kelp::VFilePath(VString(root + "/"))));
    host.fManager = VRefPtr<VQ7LocalizationManager>::Adopt(
        VQ7LocalizationManager::Create(nullptr, kelp::DC_ENGLISH_US, folder.Get()));
    IQ7LocalizationHost* previous = GetQ7LocalizationHost();
    const char* resources = std::getenv("Q7_RESOURCES");
    const std::string saved = resources ? resources : "";
    setenv("Q7_RESOURCES", root.c_str(), 1);
    SetQ7LocalizationHost(&host);
    loaded = language.Init(host.fManager.Get(), true);
    SetQ7LocalizationHost(previous);
    if (resources) setenv("Q7_RESOURCES", saved.c_str(), 1); else unsetenv("Q7_RESOURCES");
    std::filesystem::remove_all(root);

    constants = VRefPtr<VQ7ConstantList>::Adopt(CreateFruitsAndToolsForTests());

    engine = std::make_unique<structure_test::TestDatabase>(
        std::vector<structure_test::TableDescription>{
            {"Customers", {{"Name", kStrataField_String, 80}, {"City", kStrataField_String, 40}}},
            {"Invoices", {{"Total", kStrataField_Real}}},
            {"Cups", {{"Size", kStrataField_Long}}},
            {"Cutlery", {{"Size", kStrataField_Long}}}},
        false);
    database.Set(engine->Database());
    customers = engine->Table("Customers");
    engine->Table("Cutlery")->SetTrashedFlag(true, nullptr);
    for (auto [id, name] : {std::pair{1, "Util_One"}, {2, "Utilities"}, {3, "Util_Hidden"}}) {
      method_list_test::AddMethod(database.Get(), id, name, [id = id](procrec& record) { record.invisible = id == 3; });
    }
    plugins = VRefPtr<VQ7PluginList>::Adopt(new VQ7PluginList());
    plugins->AddPlugin(VRefPtr<VQ7Plugin>::Adopt(new VQ7Plugin(
                           12000, {VString("WR O Draw"), VString("WR R Fill"), VString("Plug hidden")})).Get());
    auto five = VRefPtr<VQ7Plugin>::Adopt(new VQ7Plugin(5, {VString("Five one"), VString("Five two")}));
    five->SetSmartConstants(std::shared_ptr<const VSmartConstants>(
        VSmartConstants::CreateFromText(kPluginFiveConstants, sizeof kPluginFiveConstants - 1)));
    plugins->AddPlugin(five.Get());
    SetPluginList(database.Get(), plugins.Get());
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

class Tips : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TheWorld().loaded);
    ASSERT_TRUE(TheWorld().constants);
    VQ7Database::SetApplicationDatabase(TheWorld().database.Get());
    VQ7ConstantsManager::Get()->Register(TheWorld().constants.Get());
  }
  void TearDown() override {
    VQ7ConstantsManager::Get()->Unregister(TheWorld().constants.Get());
    VQ7Database::SetApplicationDatabase(nullptr);
    kelp::GetCurrentErrorContext().Clear();
  }

  // The tips as "class:display" (with "=content" when it differs), joined by ", "; "null" for none.
  static std::string Describe(CTipInfoArray* tips) {
    if (!tips) return "null";
    std::string out;
    for (int32_t i = 0; i < tips->GetCount(); ++i) {
      const ITipInfo* tip = (*tips)[i];
      std::string display = tip->GetDisplayText().ToVString().ToUTF8();
      std::string content = tip->GetContentText().ToVString().ToUTF8();
      out += (i ? ", " : "") + std::to_string(tip->StyleID()) + ":" + display + (content != display ? "=" + content : "");
    }
    delete tips;
    return out;
  }

  static std::string Tips_(const std::u16string& word, const std::u16string& line, bool all = false,
                           bool* smart = nullptr, VStrataTableProxy* table = nullptr, bool commandsOnly = false) {
    bool isSmartConstant = true;
    std::string out = Describe(CParser::FindAllTips(&TheWorld().language, BGString(VString(word)),
                                                    BGString(VString(line)), table, isSmartConstant, commandsOnly, all));
    if (smart) *smart = isSmartConstant;
    return out;
  }
};

TEST_F(Tips, NamesThatMatchTheWord) {
  struct Case {
    const char16_t* word;
    bool all;
    bool withTable;  // fields of Customers
    const char* expected;
  };
  const std::vector<Case> cases = {
      // three command tips at most, then no further search
      {u"AL", false, false, "5:Alpha one, 5:Alpha three, 5:Alpha two"},  // the first three by number
      // every match with all
      {u"AL", true, false, "5:Allow methods in formulas, 5:Alpha one, 5:Alpha three, 5:Alpha two"},
      // «[Cu» becomes «[Cu@]»: the tables (the trashed one left out), bracketed
      {u"[Cu", false, false, "2:[Cups], 2:[Customers]"},
      {u"[Customers]Na", false, false, "1:[Customers]Name"},
      {u"[Inv@]T", false, false, "1:[Invoices]Total"},
      {u"[Cu@]N", false, false, ""},  // the fields of the last matching table, Cups
      // the lone table tip loses its "[" for display only
      {u"Cus", false, false, "2:Customers]=[Customers]"},
      // fields of the current table, visible methods, plug-in commands (12000 filtered), constants
      {u"Na", false, true, "1:Name, 5:Name of current form, 5:Natural logarithm"},
      {u"Util", false, false, "4:Util_One, 4:Utilities"},
      {u"WR O", false, false, "7:WR O Draw"},
      {u"WR R", false, false, "7:WR R Fill"},
      {u"Plug", false, false, ""},
      {u"Five", false, false, "7:Five one, 7:Five two"},
      {u"Mang", false, false, "13:Mango"},
      {u"End w", false, false, "6:End while"},
      // white space before the word is trimmed
      {u" Mang", false, false, "13:Mango"},
      // nothing to look up
      {u"", false, false, "null"},
      {u"@", false, false, "null"},
      {u"\"Al", false, false, "null"},
      {u"`Al", false, false, "null"},
      {u"//Al", false, false, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tips_(c.word, c.word, c.all, nullptr, c.withTable ? TheWorld().customers : nullptr), c.expected)
        << std::string(c.word, c.word + std::char_traits<char16_t>::length(c.word)).size();
  }
  // commands only
  bool smart = true;
  EXPECT_EQ(Tips_(u"Util", u"", false, &smart, nullptr, true), "");
  EXPECT_FALSE(smart);
}

TEST_F(Tips, ChoicesOfTheParameterBeingTyped) {
  struct Case {
    const char16_t* line;
    const char16_t* word;
    const char* expected;
    bool atValueStart;
  };
  const std::vector<Case> cases = {
      // after the name and "(" the cursor is at the start of a value; the omitted table counts
      {u"Fixture table rows(", u"", "13:Apple, 13:Mango, 13:Zebra fruit", true},
      {u"Fixture table rows([Customers]Name;", u"", "13:Apple, 13:Mango, 13:Zebra fruit", true},
      // ";" moves to the next parameter: here the tables
      {u"Fixture table rows(1;", u"", "2:[Cups], 2:[Customers], 2:[Invoices]", true},
      // choices filtered by the word; a table choice matched with "[" added loses it when alone
      {u"Fixture table rows(1;", u"Cu", "2:[Cups], 2:[Customers]", true},
      {u"Fixture table rows(1;", u"Cus", "2:Customers]=[Customers]", true},
      {u"Fixture table rows(", u"ap", "13:Apple", true},
      // "*" given first or omitted
      {u"Fixture star(*;", u"", "13:Hammer, 13:Saw", true},
      {u"Fixture star(1;", u"", "13:Apple, 13:Mango, 13:Zebra fruit", true},
      // command 675 counts its omitted first parameter
      {u"Fixture window(", u"", "13:Hammer, 13:Saw", true},
      // the result compared after a call, with or without parentheses
      {u"x:=Fixture kind(1)=", u"", "13:Apple, 13:Mango, 13:Zebra fruit", true},
      {u"x:=Fixture kind#", u"", "13:Apple, 13:Mango, 13:Zebra fruit", true},
      // after a constant, the choices of that constant, else of the parameter
      {u"Fixture pair(Apple;", u"", "13:Hammer, 13:Saw", true},
      {u"Fixture pair(Mango;", u"", "13:Apple, 13:Mango, 13:Zebra fruit", true},
      // a plug-in command's choices come from its plug-in's file
      {u"Five two(", u"", "13:Hammer, 13:Saw", true},
  };
  for (const Case& c : cases) {
    bool smart = false;
    EXPECT_EQ(Tips_(c.word, c.line, false, &smart), c.expected) << VString(c.line).ToUTF8() << " / " << VString(c.word).ToUTF8();
    EXPECT_EQ(smart, c.atValueStart) << VString(c.line).ToUTF8();
  }
}

TEST_F(Tips, WhereTheCursorStands) {
  struct Case {
    const char16_t* line;
    bool atValueStart;
  };
  const std::vector<Case> cases = {
      {u"Fixture pair(1", false}, {u"Fixture pair(1;", true}, {u"x:=", true},  {u"x:=1+", true},
      {u"x:=1-", false},          {u"x:=y=", false},          {u"Fixture pair(1)", false},
  };
  for (const Case& c : cases) {
    bool smart = !c.atValueStart;
    CParser::FindSmartConstants(&TheWorld().language, BGString(VString(c.line)), nullptr, smart);
    EXPECT_EQ(smart, c.atValueStart) << VString(c.line).ToUTF8();
  }
  // No choices for a parameter without a description, an unknown plug-in, or a line that is text.
  bool smart = false;
  EXPECT_EQ(Tips_(u"", u"Fixture pair(1;2;"), "null");
  EXPECT_EQ(Tips_(u"", u"Five one("), "null");
  EXPECT_EQ(Tips_(u"", u"\"Fixture kind("), "null");
  EXPECT_EQ(CParser::FindSmartConstants(&TheWorld().language, BGString(VString(u"// Fixture kind(")), nullptr, smart).ToUTF8(), "");
  EXPECT_FALSE(smart);
}

TEST(TipInfoArray, Operations) {
  CTipInfoArray tips;
  for (const char16_t* text : {u"beta", u"Alpha", u"alpha", u"beta", u"Beta", u"\u00e9t\u00e9"})
    tips.AddTip(new CTipInfo(5, BGString(VString(text))));
  EXPECT_TRUE(tips.Contains(BGString(VString(u"ALPHA")), true));
  EXPECT_TRUE(tips.Contains(BGString(VString(u"ete")), false));
  EXPECT_FALSE(tips.Contains(BGString(VString(u"ete")), true));
  tips.Sort();
  tips.Unique();  // only the same text twice in a row goes
  std::vector<std::string> texts;
  for (int32_t i = 0; i < tips.GetCount(); ++i) texts.push_back(tips[i]->GetDisplayText().ToVString().ToUTF8());
  EXPECT_EQ(texts, (std::vector<std::string>{"Alpha", "alpha", "beta", "Beta", "\u00e9t\u00e9"}));

  std::unique_ptr<ITipInfoArray> copy(tips.Clone());
  tips.RemoveTip(0);
  tips.RemoveTip(99);
  EXPECT_EQ(tips.GetCount(), 4);
  EXPECT_EQ(copy->GetCount(), 5);
  EXPECT_EQ((*copy)[0]->GetDisplayText().ToVString().ToUTF8(), "Alpha");
  EXPECT_EQ((*copy)[5], nullptr);

  auto* tip = new CTipInfo(13, BGString(VString(u"Apple")));
  tip->SetDisplayText(BGString(VString(u"pple")));
  EXPECT_FALSE(tip->IsMacro());
  EXPECT_EQ(tip->MacroID(), -1);
  ITipInfo* clone = tip->Clone();
  EXPECT_EQ(clone->GetDisplayText().ToVString().ToUTF8(), "pple");
  EXPECT_EQ(clone->GetContentText().ToVString().ToUTF8(), "Apple");
  EXPECT_EQ(clone->StyleID(), 13);
  bool bold = true, italic = true, underline = true;
  uint16_t red = 1, green = 1, blue = 1;
  clone->GetStyle(bold, italic, underline, red, green, blue);
  EXPECT_FALSE(bold || italic || underline || red || green || blue);
  clone->SelfDelete();
  tip->SelfDelete();
}

}  // namespace
