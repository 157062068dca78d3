// Smart constants: reading the file, the lookups with their fallback, table lists, whole groups, and
// the dispatch of the language definition to plug-ins.
#include "language/syntax/definition/smart_constants.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "structure/q7_database.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/tokens/language_constants.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "structure/plugin_host.h"
#include "structure/structure.h"
#include "testing/support/language/syntax/tokens/constants_chain_for_tests.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// The constant groups 20 "Fruits" and 21 "Tools", and a database of four tables, one trashed.
class SmartConstants : public ::testing::Test {
 protected:
  void SetUp() override {
    fConstants = VRefPtr<VQ7ConstantList>::Adopt(CreateFruitsAndToolsForTests());
    ASSERT_TRUE(fConstants);
    VQ7ConstantsManager::Get()->Register(fConstants.Get());
    fTestDatabase = std::make_unique<structure_test::TestDatabase>(
        std::vector<structure_test::TableDescription>{{"Orders", {{"Number", kStrataField_Long}}},
                                               {"customers", {{"Name", kStrataField_Text}}},
                                               {"Bills", {{"Number", kStrataField_Long}}},
                                               {"Accounts", {{"Number", kStrataField_Long}}}},
        false);
    ASSERT_TRUE(fTestDatabase->IsReady());
    fDatabase.Set(fTestDatabase->Database());
    ASSERT_TRUE(fTestDatabase->Table("customers")->SetTrashedFlag(true, nullptr));
  }
  void TearDown() override {
    VQ7ConstantsManager::UnloadConstants();
    kelp::GetCurrentErrorContext().Clear();
    fDatabase = nullptr;
    fTestDatabase.reset();
  }

  // The choices of (command, position, previous theme, previous constant) in file, or "untouched".
  std::string Choices(const char* file, int32_t command, int32_t position, int32_t theme = 0, int32_t constant = 0) {
    std::unique_ptr<VSmartConstants> smart(VSmartConstants::CreateFromText(file, strlen(file)));
    if (!smart) return "no smart constants";
    VString out("untouched");
    smart->GetConstants(fDatabase.Get(), command, position, theme, constant, out);
    return out.ToUTF8();
  }

  VRefPtr<VQ7ConstantList> fConstants;
  std::unique_ptr<structure_test::TestDatabase> fTestDatabase;
  VRefPtr<VQ7Database> fDatabase;
};

TEST_F(SmartConstants, Lookups) {
  struct Case {
    const char* file;
    int32_t command, position, theme, constant;
    const char* expected;
  };
  const char* items = R"(<r><command topic="7">
      <param position="2"><item theme="21" constant="2"/><item theme="20" constant="2"/><item theme="20" constant="9"/></param>
      <param position="2" previoustheme="21" previousconstant="1" theme="20"/>
      <param position="2" theme="21"/>
    </command></r>)";
  const std::vector<Case> cases = {
      // the listed items, by name; a constant without a name is skipped
      {items, 7, 2, 0, 0, "Apple|Saw|"},
      // after the constant (21, 1) the group 20 whole, sorted; after another constant the fallback
      {items, 7, 2, 21, 1, "Apple|Mango|Zebra fruit|"},
      {items, 7, 2, 21, 2, "Apple|Saw|"},
      // nothing for another position or command: output untouched
      {items, 7, 3, 0, 0, "untouched"},
      {items, 8, 2, 0, 0, "untouched"},
      // tables: by number, the trashed one left out, sorted, bracketed
      {R"(<r><command topic="9"><param position="1" type="TABLE"/></command></r>)", 9, 1, 0, 0, "[Accounts]|[Bills]|[Orders]|"},
      // previoustheme counts only with previousconstant
      {R"(<r><command topic="9"><param position="1" previoustheme="20" theme="21"/></command></r>)", 9, 1, 0, 0, "Hammer|Saw|"},
      // a group that does not exist, an empty description: no names, the output emptied
      {R"(<r><command topic="9"><param position="1" theme="99"/></command></r>)", 9, 1, 0, 0, ""},
      // elements without attributes, params outside a command, non-numeric values
      {R"(<r><command><param position="1" theme="20"/></command><param position="1" theme="20"/></r>)", 0, 1, 0, 0, "untouched"},
      {R"(<r><command topic="x9"><param position="1" theme="20"/></command></r>)", 9, 1, 0, 0, "untouched"},
      {R"(<r><command topic="9"><param position="one" theme="20"/></command></r>)", 9, 0, 0, 0, "Apple|Mango|Zebra fruit|"},
      {R"(<r><command topic="9"><param position="1"><item/><item theme="20" constant="3"/></param></command></r>)", 9, 1, 0, 0, "Mango|"},
      // element names are compared without regard to case; other elements are walked through
      {R"(<r><Commands><COMMAND topic="9"><x><Param position="1" theme="21"/></x></COMMAND></Commands></r>)", 9, 1, 0, 0, "Hammer|Saw|"},
      // the key keeps the command's low 16 bits
      {R"(<r><command topic="3"><param position="1" theme="21"/></command></r>)", 5 * 65536 + 3, 1, 0, 0, "Hammer|Saw|"},
      // out-of-range parts no longer fall on a neighbouring parameter: position 65537 is not 1, and
      // a previous constant 65536 is not the previous theme 1 plus constant 0
      {R"(<r><command topic="9"><param position="65537" theme="20"/><param position="1" theme="21"/></command></r>)", 9, 1, 0, 0, "Hammer|Saw|"},
      {R"(<r><command topic="9"><param position="65537" theme="20"/></command></r>)", 9, 1, 0, 0, "untouched"},
      {R"(<r><command topic="9"><param position="1" previoustheme="0" previousconstant="65536" theme="20"/></command></r>)", 9, 1, 1, 0, "untouched"},
      {R"(<r><command topic="9"><param position="-1" theme="20"/></command></r>)", 9, -1, 0, 0, "Apple|Mango|Zebra fruit|"},
      {R"(<r><command topic="9"><param position="-1" theme="20"/></command></r>)", 9 - 65536, 65535, 0, 0, "untouched"},
      // not XML
      {"<r><command topic='9'>", 9, 1, 0, 0, "no smart constants"},
      {"", 9, 1, 0, 0, "no smart constants"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Choices(c.file, c.command, c.position, c.theme, c.constant), c.expected) << c.file << " " << c.position;
}

TEST_F(SmartConstants, TheFirstDescriptionOfAKeyWins) {
  const char* file = R"(<r><command topic="4"><param position="1" theme="20"/></command>
      <command topic="4"><param position="1" theme="21"/><param position="2" theme="21"/></command></r>)";
  EXPECT_EQ(Choices(file, 4, 1), "Apple|Mango|Zebra fruit|");
  EXPECT_EQ(Choices(file, 4, 2), "Hammer|Saw|");
}

TEST_F(SmartConstants, AWholeGroupIsTakenOnceIntoTheContent) {
  VMapConstantContent content;
  content.SetTheme(21);
  VString out;
  content.GetConstants(fDatabase.Get(), out);
  EXPECT_EQ(out.ToUTF8(), "Hammer|Saw|");
  EXPECT_EQ(content.GetEntries().size(), 2u);
  content.GetConstants(fDatabase.Get(), out);
  EXPECT_EQ(content.GetEntries().size(), 2u);
}

TEST_F(SmartConstants, FilesThatCannotBeReadGiveNone) {
  EXPECT_EQ(VSmartConstants::CreateFromFile(nullptr), nullptr);
  auto missing = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString("/nonexistent/smart constants.xml"))));
  EXPECT_EQ(VSmartConstants::CreateFromFile(missing.Get()), nullptr);
  // Nothing outside the file is read: the external entity stays empty, the DTD is not loaded.
  std::string path = (std::filesystem::temp_directory_path() / "q7-smart-secret.xml").string();
  std::ofstream(path) << "<param position='1' theme='20'/>";
  std::string file = "<!DOCTYPE r [<!ENTITY outside SYSTEM 'file://" + path +
                     "'>]><r><command topic='9'>&outside;</command></r>";
  EXPECT_EQ(Choices(file.c_str(), 9, 1), "untouched");
  std::filesystem::remove(path);
  // Entity expansion is capped.
  std::string laughs;
  laughs = "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'>";
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string body;
    for (int i = 0; i < 10; ++i) body += std::string("&") + char(c - 1) + ";";
    laughs += std::string("<!ENTITY ") + c + " '" + body + "'>";
  }
  laughs += "]><r>&k;</r>";
  EXPECT_EQ(Choices(laughs.c_str(), 9, 1), "no smart constants");
}

// The language's smart constants answer commands below 0x10000; a plug-in command goes to the
// plug-in whose identifier is the number's high 16 bits.
TEST_F(SmartConstants, TheLanguageDispatchesToItsOwnFileOrThePlugins) {
  const char* own = R"(<r><command topic="3"><param position="1" theme="20"/></command></r>)";
  const char* ofPlugin = R"(<r><command topic="3"><param position="1" theme="21"/></command></r>)";
  auto plugins = VRefPtr<VQ7PluginList>::Adopt(new VQ7PluginList());
  auto other = VRefPtr<VQ7Plugin>::Adopt(new VQ7Plugin(4, {VString("Other")}));
  auto five = VRefPtr<VQ7Plugin>::Adopt(new VQ7Plugin(5, {VString("One"), VString("Two"), VString("Three")}));
  five->SetSmartConstants(std::shared_ptr<const VSmartConstants>(VSmartConstants::CreateFromText(ofPlugin, strlen(ofPlugin))));
  plugins->AddPlugin(other.Get());
  plugins->AddPlugin(five.Get());
  SetPluginList(fDatabase.Get(), plugins.Get());

  // The shipped language has a description of the result of "Kind of value" (value kinds, a group
  // not registered here: no names, the output emptied).
  const VLegacyLanguage& language = VLegacyLanguage::sInstance;
  ASSERT_NE(language.GetSmartConstants(), nullptr);
  VString out("untouched");
  language.GetConstants(fDatabase.Get(), 1509, 0, 0, 0, out);
  EXPECT_EQ(out.ToUTF8(), "");
  language.GetConstants(fDatabase.Get(), 5 * 65536 + 3, 1, 0, 0, out);
  EXPECT_EQ(out.ToUTF8(), "Hammer|Saw|");
  out = VString("untouched");
  language.GetConstants(fDatabase.Get(), 4 * 65536 + 3, 1, 0, 0, out);  // a plug-in without a file
  EXPECT_EQ(out.ToUTF8(), "untouched");
  language.GetConstants(fDatabase.Get(), 6 * 65536 + 3, 1, 0, 0, out);  // no such plug-in
  EXPECT_EQ(out.ToUTF8(), "untouched");
  language.GetConstants(fDatabase.Get(), 3, 1, 0, 0, out);  // the language's: nothing for command 3
  EXPECT_EQ(out.ToUTF8(), "untouched");
  EXPECT_EQ(Choices(own, 3, 1), "Apple|Mango|Zebra fruit|");
}

}  // namespace
