// Database parameters written from method text on a database the builder wrote and the program
// opened, then read back after the database was closed and opened again: the settings that persist
// live in the structure's settings resource, or, when the structure allows user settings, in the
// user settings file (an XML document xmllint reads); the values of one run only start afresh.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/shell/application_database.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/database_settings.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

class DatabaseParameters : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-database-parameters");
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    fPreviousConfig = previous ? previous : "";
    setenv("XDG_CONFIG_HOME", (fFolder + "/config").c_str(), 1);
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
  }
  void TearDown() override {
    Close();
    if (fPreviousConfig.empty())
      unsetenv("XDG_CONFIG_HOME");
    else
      setenv("XDG_CONFIG_HOME", fPreviousConfig.c_str(), 1);
    strata_test::RemoveFolder(fFolder);
  }

  void Open() {
    std::string problem;
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(fStructure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
  }
  void Close() {
    fHarness.reset();
    fDatabase = nullptr;
  }
  // Runs text as a new method; the errors it left.
  std::string RunText(const std::string& text) {
    static int count = 0;
    const std::string name = "Params" + std::to_string(++count);
    EXPECT_TRUE(fHarness->AddMethods("=== " + name + "\n" + text));
    EXPECT_EQ(fHarness->Run(name), 0);
    return fHarness->ErrorsText();
  }

  std::string fFolder, fPreviousConfig;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
};

// The writes of the selector table's edge cases: the value each reads back in the same run, and
// after a restart where the value is a setting of the database ("-" where it starts afresh).
struct Case {
  int selector;
  int written;
  const char* sameRun;
  const char* afterRestart;
};
const Case kCases[] = {
    {15, 8123, "8123r", "8123r"},  {18, 5, nullptr, "10r"},   {6, -5, "0r", "0r"},  {7, 40000, "32767r", "32767r"},
    {21, 50000, "100000r", "100000r"}, {10, -3, "-3r", "-3r"}, {11, 5, "5r", "5r"},  {107, 5, "2r", "2r"},
    {35, 20001, "20001r", "20001r"}, {13, 9, "9r", "9r"},      {46, 2, "2r", "0r"},  {85, 2, "2r", "1r"},
    {37, 1, "1r", "1r"},
};

std::string WriteAll() {
  std::string text;
  for (const Case& c : kCases)
    text += "Set database parameter(" + std::to_string(c.selector) + "; " + std::to_string(c.written) + ")\n";
  text += "Set database parameter(25; 77)\n";
  return text;
}

std::string ReadAll() {
  std::string text;
  for (const Case& c : kCases)
    text += "v" + std::to_string(c.selector) + ":=Get database parameter(" + std::to_string(c.selector) + ")\n";
  return text;
}

TEST_F(DatabaseParameters, SettingsWrittenFromMethodsSurviveARestart) {
  Open();
  ASSERT_EQ(RunText(WriteAll() + ReadAll()), "none");
  for (const Case& c : kCases)
    if (c.sameRun) {
      EXPECT_EQ(fHarness->Var("v" + std::to_string(c.selector)), c.sameRun) << c.selector;
    }
  // 18 and 25 are settings of the web server's next start: the keys hold them.
  const kelp::VValueBag* settings = fDatabase->GetSettings();
  kelp::sLONG value = 0;
  ASSERT_NE(SettingsElement(settings, "org.q7project/web/standalone_server/options/web_processes"), nullptr)
      << "the web family's path";
  Close();

  Open();
  ASSERT_EQ(RunText(ReadAll()), "none");
  for (const Case& c : kCases) EXPECT_EQ(fHarness->Var("v" + std::to_string(c.selector)), c.afterRestart) << c.selector;
  // The application reads the time-out and the right-to-left setting at the keys the selectors wrote.
  EXPECT_EQ(fDatabase->GetSettingLong("server/network/client_server", "connections_timeout", 0), 9);
  EXPECT_EQ(fDatabase->GetSettingLong("database/intl", "object_inversion", 0), 1);
  EXPECT_EQ(fDatabase->GetObjectInversion(), 1);
  settings = fDatabase->GetSettings();
  const kelp::VValueBag* remote = SettingsElement(settings, "org.q7project/web/remote/options/web_processes");
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(remote->GetLong(VString("max_concurrent"), value));
  EXPECT_EQ(value, 77);
  // Nothing was written beside the structure: without user settings, the structure holds them.
  EXPECT_EQ(Shell("test -e '" + fFolder + "/Shop.q7base/Preferences' || echo none"), "none\n");
}

TEST_F(DatabaseParameters, WithUserSettingsTheSettingsFileHoldsTheWrites) {
  Open();
  ASSERT_EQ(RunText("_Q7 Set External Settings(True)\n"), "none");
  Close();

  Open();
  ASSERT_TRUE(fDatabase->HasUserSettings());
  ASSERT_EQ(RunText("Set database parameter(15; 8124)\nSet database parameter(107; 1)\n"
                    "f:=Special file path(3)\n"),
            "none");
  const std::string file = fFolder + "/Shop.q7base/Preferences/settings.Q7Settings";
  EXPECT_EQ(fHarness->Var("f"), "'" + file + "'");
  Close();

  // A well-formed document whose elements hold the values written.
  EXPECT_EQ(Shell("xmllint --noout '" + file + "' 2>&1 && echo ok"), "ok\n");
  EXPECT_EQ(Shell("xmllint --xpath 'string(/preferences/database/misc/@database_mode)' '" + file + "'"), "1\n");
  EXPECT_NE(Shell("xmllint --xpath '//configuration/@port_number' '" + file + "'").find("8124"), std::string::npos);

  Open();
  ASSERT_EQ(RunText("port:=Get database parameter(15)\nmode:=Get database parameter(107)\n"
                    "xml:=_Q7 Get Database Settings as XML\n"),
            "none");
  EXPECT_EQ(fHarness->Var("port"), "8124r");
  EXPECT_EQ(fHarness->Var("mode"), "1r");
  // The structure's own settings allow the user settings and do not hold what went to the file.
  const std::string xml = fHarness->Var("xml");
  EXPECT_NE(xml.find("allow_user_settings=\"true\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("database_mode"), std::string::npos) << xml;
}

}  // namespace
