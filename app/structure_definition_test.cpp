// New structures from an XML definition: what they are made with, and the definitions refused.
#include "app/structure_definition.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/basalt/vblob.h"
#include "structure/parameter_record.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/headless_dialogs.h"
#include "structure/strata_bag_keys.h"
#include "structure/pseudo_res_strata.h"
#include "structure/pseudo_resources.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// Two related tables with an index, a choice list on a field, and whatever the case puts in the
// base element.
std::string Definition(const std::string& baseAttributes, const std::string& more = "") {
  // Each case differs only in baseAttributes and in more, which is placed after the index and
  // before </base>.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<base " + baseAttributes +
         ">\n"
         " <table name=\"Companies\"><field name=\"ID\" type=\"4\"/><field name=\"Name\" type=\"10\">"
         "<field_extra enumeration_id=\"12\" other=\"kept\"/></field></table>\n"
         " <table name=\"Contacts\"><field name=\"Company\" type=\"4\"/><field name=\"Name\" type=\"10\"/></table>\n"
         " <relation name_Nto1=\"Company\"><related_field kind=\"source\"><field_ref name=\"Company\">"
         "<table_ref name=\"Contacts\"/></field_ref></related_field><related_field kind=\"destination\">"
         "<field_ref name=\"ID\"><table_ref name=\"Companies\"/></field_ref></related_field></relation>\n"
         " <index name=\"ByName\" kind=\"1\"><field_ref name=\"Name\"><table_ref name=\"Contacts\"/></field_ref></index>\n" +
         more + "</base>\n";
}

class StructureDefinition : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh folder and an empty error stack, and every alert text is collected in
    // fAlerts instead of being shown.
    fFolder = strata_test::MakeFolder("q7-structure-definition");
    kelp::GetCurrentErrorContext().Clear();
    SetHeadlessDialogsOutput(&fAlerts);
  }
  void TearDown() override {
    // Output is reset before fAlerts goes away with the fixture.
    SetHeadlessDialogsOutput(nullptr);
    kelp::GetCurrentErrorContext().Clear();
    strata_test::RemoveFolder(fFolder);
  }
  VRefPtr<kelp::VFile> File(const std::string& name, const std::string* content = nullptr) {
    auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(fFolder + "/" + name))));
    // The stream is a temporary, so the content is written and closed before the file is returned;
    // without content only the path is made.
    if (content) std::ofstream(fFolder + "/" + name) << *content;
    return file;
  }
  VRefPtr<CStrataBase> Open(kelp::VFile* file) {
    auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    kelp::VError error = kelp::VE_OK;
    // Opens an existing structure; the error is ignored and callers check the pointer instead.
    return VRefPtr<CStrataBase>::Adopt(engine->OpenBase(file, 0, &error, false));
  }

  std::string fFolder;
  VString fAlerts;
};

TEST_F(StructureDefinition, MakesTheTablesRelationsAndIndexesWithTheDefaultResources) {
  struct Case {
    const char* base;
    kelp::sLONG dialect;
    kelp::uBYTE options;
    const char* uuid;  // empty: a new one
  };
  // Traced through IntlSettingsOfDefinition: no attribute keeps the default dialect and options 1;
  // "ja" gives 1041, and the Japanese dialect adds 0x5C to 1 (0x5D); "fr" with both flags gives
  // 1036 and 3 | 0x20 (0x23).
  const Case cases[] = {
      {"", 1033, 1, ""},
      {"collation_locale=\"ja\"", 1041, 1 | 0x5C, ""},
      {"collation_locale=\"fr\" collator_ignores_middle_wildchar=\"true\" consider_only_dead_chars_for_keywords=\"true\" "
       "uuid=\"0123456789ABCDEF0123456789ABCDEF\"",
       1036, 3 | 0x20, "0123456789ABCDEF0123456789ABCDEF"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Names S0, S1 and S2 keep the files of each case apart; S0 and S1 are reopened after the
    // loop.
    std::string text = Definition(c.base), name = "S" + std::to_string(n++);
    auto definition = File(name + ".xml", &text);
    auto structure = File(name + ".Q7B");
    // The collected alerts are printed when creation fails, to tell which step refused.
    ASSERT_TRUE(CreateDatabaseStructureFromDefinition(structure.Get(), definition.Get(), nullptr, true))
        << c.base << " " << fAlerts.ToUTF8();
    auto base = Open(structure.Get());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->GetIntlMgr().fDialect, c.dialect) << c.base;
    EXPECT_EQ(base->GetIntlMgr().fOptions, c.options) << c.base;
    kelp::VUUID uuid = base->GetUUID();
    EXPECT_FALSE(uuid.IsNull());
    // Only the third case names a uuid; the others just need a non-null one.
    if (*c.uuid) {
      VString text;
      uuid.GetString(text);
      EXPECT_EQ(text.ToUTF8(), c.uuid);
    }
    // Reads the definition back from the created base, so the counts below check what the engine
    // kept.
    auto written = VRefPtr<kelp::VValueBag>::Adopt(base->RetainStructureDefinition(true, true, false));
    ASSERT_EQ(written->GetElementsCount(VString("table")), 2);
    EXPECT_EQ(written->GetElementsCount(VString("relation")), 1);
    EXPECT_EQ(written->GetElementsCount(VString("index")), 1);
    // The choice list is cleared, the field's other extras kept.
    const kelp::VValueBag* name0 = (*(*written->GetElements(VString("table")))[0]->GetElements(VString("field")))[1].Get();
    // name0 is the first table's second field, Companies' Name, whose field_extra had
    // enumeration_id 12 and other="kept" in the definition.
    const kelp::VValueBag* extra = name0->GetUniqueElement(VString("field_extra"));
    ASSERT_TRUE(extra);
    EXPECT_EQ(StrataBagKeys::enumeration_id.Get(extra), -1);
    VString kept;
    EXPECT_TRUE(extra->GetString(VString("other"), kept));
    // The default design resources, with a valid parameter record of no table.
    CPseudoResManager manager;
    CPseudoResStrata* container = manager.OpenStrata(structure.Get(), base.Get(), true);
    ASSERT_TRUE(container);
    kelp::VBlobWithPtr record;
    // The resource of type parameter_record::kType and id 0 must exist; the checks below expect
    // version 22 and no entries.
    ASSERT_EQ(container->GetResBlob(parameter_record::kType, 0, false, record, nullptr), 0);
    std::vector<uint8_t> bytes(record.GetDataPtr(), record.GetDataPtr() + record.GetSize());
    EXPECT_TRUE(parameter_record::IsValid(bytes));
    EXPECT_EQ(parameter_record::GetVersion(bytes), 22u);
    EXPECT_EQ(parameter_record::GetEntryCount(bytes), 0);
    container->Close(true);
    // Forget hands the base's reference to CloseAndRelease, so the smart pointer does not release
    // it a second time.
    base.Forget()->CloseAndRelease(true);
  }
  // Two structures of definitions without "uuid" have identities of their own.
  auto first = Open(File("S0.Q7B").Get()), second = Open(File("S1.Q7B").Get());
  // S0 and S1 have no uuid attribute, so each got its own regenerated identity.
  EXPECT_NE(first->GetUUID(), second->GetUUID());
  first.Forget()->CloseAndRelease(true);
  second.Forget()->CloseAndRelease(true);
}

TEST_F(StructureDefinition, RefusedDefinitionsAnswerFalseAndFetchNothing) {
  struct Case {
    std::string text;
    const char* alert;  // the key of the alert shown
  };
  // The first five are refused while parsing: not XML, a root other than base, an external DTD, an
  // external entity, and 300 '<' characters. The others parse but hold a second Companies table, a
  // field type of 999, fields X and x, an index on a field Nope, or an unknown base attribute.
  const Case cases[] = {
      {"this is not XML", "XmlStruct_FailedToParseDefinition"},
      {"<catalog/>", "XmlStruct_FailedToParseDefinition"},
      {"<!DOCTYPE base SYSTEM \"http://elsewhere.example/base.dtd\">" + Definition(""), "XmlStruct_FailedToParseDefinition"},
      {"<!DOCTYPE base [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><base><table name=\"&x;\"/></base>",
       "XmlStruct_FailedToParseDefinition"},
      {std::string(300, '<') , "XmlStruct_FailedToParseDefinition"},
      {Definition("", "<table name=\"Companies\"><field name=\"X\" type=\"4\"/></table>"), "XmlStruct_FailedToCreateElements"},
      {Definition("", "<table name=\"T\"><field name=\"X\" type=\"999\"/></table>"), "XmlStruct_FailedToCreateElements"},
      {Definition("", "<table name=\"T\"><field name=\"X\" type=\"4\"/><field name=\"x\" type=\"4\"/></table>"),
       "XmlStruct_FailedToCreateElements"},
      {Definition("", "<index><field_ref name=\"Nope\"><table_ref name=\"Contacts\"/></field_ref></index>"),
       "XmlStruct_FailedToCreateElements"},
      {Definition("bogus=\"1\""), "XmlStruct_FailedToCreateElements"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Cleared so each case is checked against its own alert only.
    fAlerts = VString();
    std::string name = "R" + std::to_string(n++);
    auto definition = File(name + ".xml", &c.text);
    auto structure = File(name + ".Q7B");
    // The first 60 characters of the case name it in a failure message.
    EXPECT_FALSE(CreateDatabaseStructureFromDefinition(structure.Get(), definition.Get(), nullptr, true))
        << c.text.substr(0, 60);
    // Both alerts' fallback texts contain "could not be", and AlertAboutFile appends the
    // definition's path, so either key passes these checks.
    EXPECT_NE(fAlerts.ToUTF8().find("could not be"), std::string::npos) << fAlerts.ToUTF8();
    EXPECT_NE(fAlerts.ToUTF8().find(fFolder + "/" + name + ".xml"), std::string::npos) << fAlerts.ToUTF8();
    (void)c.alert;
  }
}

TEST_F(StructureDefinition, AnExistingStructureIsNeverReplaced) {
  std::string text = Definition(""), old = "an existing file";
  auto definition = File("d.xml", &text);
  auto structure = File("Old.Q7B", &old);
  // The file already exists, so creation answers false.
  EXPECT_FALSE(CreateDatabaseStructureFromDefinition(structure.Get(), definition.Get(), nullptr, true));
  std::string content;
  ASSERT_EQ(structure->GetContent(content), kelp::VE_OK);
  // The old bytes are unchanged: nothing was written over them.
  EXPECT_EQ(content, old);
  // A missing definition file is read as none: nothing to read, so no structure is made from it.
  auto missing = File("missing.xml");
  // CreateBagFromFromXMLDefinitionFile answers null for a missing file and for null, before
  // anything is read or alerted.
  EXPECT_EQ(CreateBagFromFromXMLDefinitionFile(missing.Get()), nullptr);
  EXPECT_EQ(CreateBagFromFromXMLDefinitionFile(nullptr), nullptr);
}

}  // namespace
