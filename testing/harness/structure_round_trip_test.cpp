// The design of a builder-made database carried into a new structure: its own definition written as
// XML and its design resources exported, then a structure made from both as a database shortcut asks
// for one. Every design resource comes back field for field, the definition is the same, and the
// methods run with the same results.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "app/structure_definition.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

class StructureRoundTrip : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-structure-round-trip");
  }
  void TearDown() override { strata_test::RemoveFolder(fFolder); }

  // Every design resource but the two reserved records of the container's history, field by field
  // as the engine stores them.
  static std::string Resources(const std::string& structure) {
    return strata_test::RunSQLite(structure,
                                  "SELECT Type, ID, hex(Data), LittleEndian, Stamp, ifnull(Options, 0), Name, "
                                  "Attributes, ModificationTime FROM v_Resources WHERE Type > 1 ORDER BY Type, ID");
  }
  static std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The result of each method run on the database, in order; "open failed: ..." when it cannot open.
  static std::vector<std::string> RunMethods(const kelp::VFilePath& structure, const std::vector<std::string>& names) {
    std::string problem;
    auto database = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
    if (!database) return {"open failed: " + problem};
    VQ7Database::SetApplicationDatabase(database.Get());
    std::vector<std::string> results;
    {
      VLanguageHarness harness(database.Get());
      for (const std::string& name : names) {
        harness.Run(name);
        results.push_back(name + " -> " + harness.Result() + " " + harness.ErrorsText());
      }
    }
    VQ7Database::SetApplicationDatabase(nullptr);
    return results;
  }

  std::string fFolder;
};

TEST_F(StructureRoundTrip, AStructureMadeFromItsOwnDefinitionAndResourcesRunsTheSame) {
  database_builder::Description description;
  description.tables = {{"Companies", {{"ID", kStrataField_Long}, {"Name", kStrataField_String, 40}}},
                        {"Contacts", {{"Company", kStrataField_Long}, {"Name", kStrataField_String, 40}}}};
  description.relations = {{"Contacts", "Company", "Companies", "ID"}};
  description.projectMethods = {
      {"Sum", "$0:=0\nFor ($i;1;10)\n$0:=$0+$i\nEnd for"},
      {"Greeting", "$0:=\"Hello & <\"+Character from code(34)+\" \"+Value to text(Sum)"},
      {"Fill", "Create new record([Contacts])\n[Contacts]Name:=\"Ann\"\nSave current record([Contacts])\n"
               "$0:=Table name(2)+\"/\"+Field name(2;2)+\"/\"+Value to text(Count table records([Contacts]))"}};
  description.databaseMethods = {{1, "<>started:=1"}, {3, "<>ended:=1"}};
  std::string problem;
  const kelp::VFilePath original = database_builder::BuildTestDatabase(description, fFolder, "Original", &problem);
  ASSERT_FALSE(original.IsEmpty()) << problem;
  const std::string exported = fFolder + "/export";
  const std::string definition = fFolder + "/definition.xml";
  ASSERT_TRUE(database_builder::ExportTestDatabase(original, exported, definition, &problem)) << problem;
  for (const std::string& xml : {exported + "/AllResources.xml", definition})
    EXPECT_EQ(std::system(("xmllint --noout '" + xml + "'").c_str()), 0) << xml;

  // The new structure, as a shortcut asking for one from this definition and these resources makes it.
  ASSERT_TRUE(VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(kelp::VFilePath(VString(fFolder + "/Copy.q7base/"))))
                  ->Create() == kelp::VE_OK);
  const kelp::VFilePath copy(VString(fFolder + "/Copy.q7base/Copy.Q7B"));
  auto copyFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(copy));
  auto definitionFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(definition))));
  auto catalogue = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(exported + "/AllResources.xml"))));
  ASSERT_TRUE(CreateDatabaseStructureFromDefinition(copyFile.Get(), definitionFile.Get(), catalogue.Get(), true));

  const std::string resources = Resources(original.GetPath().ToUTF8());
  EXPECT_NE(resources.find("1128485175|"), std::string::npos) << resources;  // method code ('CCQ7') is there
  EXPECT_EQ(Resources(copy.GetPath().ToUTF8()), resources);
  // The copy's own definition is the original's (identities included); a new structure also records
  // the collation it was made with.
  const std::string copyDefinition = fFolder + "/copy-definition.xml";
  ASSERT_TRUE(database_builder::ExportTestDatabase(copy, fFolder + "/copy-export", copyDefinition, &problem)) << problem;
  std::string copied = Text(copyDefinition);
  const std::string collation = " collation_locale=\"en-US\"";
  const size_t at = copied.find(collation);
  ASSERT_NE(at, std::string::npos) << copied;
  EXPECT_EQ(copied.erase(at, collation.size()), Text(definition));

  const std::vector<std::string> names = {"Sum", "Greeting", "Fill"};
  const std::vector<std::string> expected = {"Sum -> 55r none", "Greeting -> 'Hello & <\" 55' none",
                                             "Fill -> 'Contacts/Name/1' none"};
  EXPECT_EQ(RunMethods(original, names), expected);
  EXPECT_EQ(RunMethods(copy, names), expected);
}

}  // namespace
