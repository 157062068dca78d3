// The SQL source switch, the SQL server's start and stop, the data-source list, the current data
// source, SQL script files and the SQL settings, from method text run in a process of the harness
// over the record test database; outside sources are SQLite files of the SQLite ODBC driver.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "components/sqls/sql_server.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/odbc/vodbc_driver_manager.h"
#include "sql/flash_policy_file.h"
#include "sql/sql_sessions.h"
#include "sql/sql_source_commands.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/sql/sql_test_support.h"

using sql_test::Shell;

namespace {

std::string sFolder;

std::string Block(const std::string& sql) { return "Open SQL block\n" + sql + "\nClose SQL block"; }

class SQLSource : public sql_test::SQLCommandTest {
 protected:
  static void SetUpTestSuite() {
    sFolder = sql_test::SharedDataSources();
    ASSERT_FALSE(sFolder.empty()) << "the SQLite ODBC driver (libsqliteodbc) is not installed";
  }
  void SetUp() override {
    SQLCommandTest::SetUp();
    Shell("rm -f '" + sFolder + "/shop.db'; sqlite3 '" + sFolder + "/shop.db' 'CREATE TABLE People(Name TEXT)'");
  }
  void TearDown() override {
    fData->Run("Use own SQL engine");
    SQLCommandTest::TearDown();
  }
  std::string Rows(const std::string& query) {
    fData->Flush();
    return strata_test::RunSQLite(fData->Db().DataPath(), query);
  }
  std::string Shop(const std::string& query) { return Shell("sqlite3 '" + sFolder + "/shop.db' '" + query + "'"); }
  // A script file holding text; its path.
  std::string Script(const std::string& text) {
    const std::string path = sFolder + "/script" + std::to_string(++fScripts) + ".sql";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  int fScripts = 0;
};

TEST_F(SQLSource, BlocksGoToTheOutsideSourceUntilTheOwnEngineIsAskedBack) {
  EXPECT_EQ(Run("vName:=Current SQL data source"), "'1' | none");
  EXPECT_EQ(Var("vName"), "';Strata_SQL_LOCAL;'");

  EXPECT_EQ(Run("Use outside SQL source(\"Shop\";\"\";\"\")\nvName:=Current SQL data source\n" +
                Block("INSERT INTO People (Name) VALUES ('outside')")),
            "'1' | none");
  EXPECT_EQ(Var("vName"), "'Shop'");
  EXPECT_EQ(Shop("SELECT Name FROM People"), "outside\n");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v_People"), "0\n");

  // Another outside source replaces the first; a source that cannot be opened leaves none.
  EXPECT_EQ(Run("Use outside SQL source(\"Broken\")"), "'0' | 9921");
  EXPECT_EQ(Run("vName:=Current SQL data source"), "'1' | none");
  EXPECT_EQ(Var("vName"), "';Strata_SQL_LOCAL;'");

  EXPECT_EQ(Run("Use outside SQL source(\"Shop\")\nUse own SQL engine\nvName:=Current SQL data source\n" +
                Block("INSERT INTO People (Name) VALUES ('own')")),
            "'1' | none");
  EXPECT_EQ(Var("vName"), "';Strata_SQL_LOCAL;'");
  EXPECT_EQ(Rows("SELECT Name FROM v_People"), "own\n");
  EXPECT_EQ(Shop("SELECT COUNT(*) FROM People"), "1\n");
  // Back to the own engine with nothing to leave changes nothing.
  EXPECT_EQ(Run("Use own SQL engine"), "'1' | none");
}

TEST_F(SQLSource, InsideABlockTheSourceCannotChange) {
  // A block's session of the SQL server (a method its reference runs would see it): the switch is
  // refused and the session stays.
  auto session = kelp::VRefPtr<VBeginEndSQLSession>::Adopt(new VBeginEndSQLSession(987654));
  Context()->SetBeginEndSQLSession(session.Get());
  EXPECT_EQ(Run("Use outside SQL source(\"Shop\")"), "'0' | -1");
  EXPECT_TRUE(Reported("Nested Begin/End SQL not allowed.")) << testing::PrintToString(fStack);
  auto kept = kelp::VRefPtr<VBeginEndSQLSession>::Adopt(Context()->RetainBeginEndSQLSession());
  EXPECT_EQ(kept.Get(), session.Get());
  EXPECT_FALSE(ConnectedSource() == "Shop");
  // The own engine is asked back: a session that is not a pass-through one stays too.
  EXPECT_EQ(Run("Use own SQL engine"), "'1' | none");
  kept = kelp::VRefPtr<VBeginEndSQLSession>::Adopt(Context()->RetainBeginEndSQLSession());
  EXPECT_EQ(kept.Get(), session.Get());
  Context()->SetBeginEndSQLSession(nullptr);
}

TEST_F(SQLSource, TheDataSourceList) {
  // The tests' sources are user sources of the driver manager's settings file.
  EXPECT_EQ(Run("Make text array(aNames;3)\nMake text array(aDrivers;3)\nList SQL data sources(1;aNames;aDrivers)\n"
                "vNames:=\"\"\nFor($i;1;Array element count(aNames))\nvNames:=vNames+aNames{$i}+\"=\"+aDrivers{$i}+\",\"\nEnd for"),
            "'1' | none");
  EXPECT_EQ(Var("vNames"), "'Broken=SQLite3,First=SQLite3,Second=SQLite3,Shop=SQLite3,'");
  // Any other type lists them too; system sources only lists none of them.
  EXPECT_EQ(Run("List SQL data sources(0;aNames;aDrivers)\nvAll:=Find array element(aNames;\"Shop\")\n"
                "List SQL data sources(2;aNames;aDrivers)\nvSystem:=Find array element(aNames;\"Shop\")"),
            "'1' | none");
  EXPECT_NE(Var("vAll"), "-1");
  EXPECT_EQ(Var("vSystem"), "-1");

  // A driver manager that cannot give an environment: OK 0, no error, empty arrays.
  static kelp::odbc::DriverManager failing = kelp::odbc::GetDriverManager();
  failing.AllocHandle = [](int16_t, kelp::odbc::Handle, kelp::odbc::Handle*) -> kelp::odbc::Return { return -1; };
  ODBCCommands::SetDriverManager(&failing);
  EXPECT_EQ(Run("Make text array(aNames;2)\nList SQL data sources(1;aNames;aDrivers)\nvSize:=Array element count(aNames)"),
            "'0' | none");
  ODBCCommands::SetDriverManager(nullptr);
  EXPECT_EQ(Var("vSize"), "0");
}

TEST_F(SQLSource, StartAndStopTheServer) {
  CSQLServer* server = GetSQLServerComponent();
  ASSERT_TRUE(server);
  EXPECT_EQ(Run("Start SQL server"), "'1' | none");
  EXPECT_TRUE(server->IsSQLServerStarted());
  EXPECT_EQ(Run("Stop SQL server"), "'1' | none");
  EXPECT_FALSE(server->IsSQLServerStarted());

  // A plain user's process may not, once passwords are checked.
  VSecurityManager* security = fData->Db().Database()->OpenSecurityManager();
  ASSERT_TRUE(security);
  ASSERT_TRUE(security->ChangeUserPassword(1, kelp::VString("designer")));
  const int32_t first = security->CreateUser(0, kelp::VString("Boss"));
  const int32_t plain = first == 2 ? security->CreateUser(0, kelp::VString("Ann")) : first;
  auto token = kelp::VRefPtr<VSecurityToken>::Adopt(security->RetainToken(plain));
  fProcess->SetLoginToken(token.Get());
  EXPECT_EQ(Run("Start SQL server"), "'0' | -1");
  EXPECT_FALSE(server->IsSQLServerStarted());
  EXPECT_TRUE(Reported("Only the administrator or the designer")) << testing::PrintToString(fStack);
  fProcess->SetLoginToken(nullptr);

  // Without the component: OK 0 and no error.
  SetSQLServerComponent(nullptr);
  EXPECT_EQ(Run("Start SQL server"), "'0' | none");
  SetSQLServerComponent(server);
}

TEST_F(SQLSource, ScriptsRunWithTheirUsersRights) {
  const std::string script = Script("INSERT INTO People (Name) VALUES ('a');\nINSERT INTO Cities (Name) VALUES ('b');");
  EXPECT_EQ(Run("Run SQL script file(\"" + script + "\";0)"), "'1' | none");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v_People"), "1\n");

  // A user whom no SQL schema admits: refused with access rights, which a plain user cannot turn off.
  VSecurityManager* security = fData->Db().Database()->OpenSecurityManager();
  ASSERT_TRUE(security);
  ASSERT_TRUE(security->ChangeUserPassword(1, kelp::VString("designer")));
  // User 2 is the administrator: made here when the database has no such user yet.
  const int32_t first = security->CreateUser(0, kelp::VString("Boss"));
  const int32_t plain = first == 2 ? security->CreateUser(0, kelp::VString("Ann")) : first;
  ASSERT_GT(plain, 2);
  auto token = kelp::VRefPtr<VSecurityToken>::Adopt(security->RetainToken(plain));
  fProcess->SetLoginToken(token.Get());
  EXPECT_EQ(Run("Run SQL script file(\"" + script + "\";0)"), "'0' | -1");
  EXPECT_EQ(Run("Run SQL script file(\"" + script + "\";0;\"SQL_Use_Access_Rights\";False)"), "'0' | -1");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v_People"), "1\n");
  // The administrator may run without them ("1" then "False" leaves them on).
  auto administrator = kelp::VRefPtr<VSecurityToken>::Adopt(security->RetainToken(2));
  ASSERT_TRUE(administrator);
  fProcess->SetLoginToken(administrator.Get());
  EXPECT_EQ(Run("Run SQL script file(\"" + script + "\";0)"), "'0' | -1");
  EXPECT_EQ(Run("Run SQL script file(\"" + script + "\";0;\"SQL_Use_Access_Rights\";\"1\";\"SQL_Use_Access_Rights\";False)"),
            "'0' | -1");
  EXPECT_EQ(Run("Run SQL script file(\"" + script + "\";0;\"SQL_Use_Access_Rights\";False)"), "'1' | none");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v_People"), "2\n");
  fProcess->SetLoginToken(nullptr);

  // Bad files and failing statements: OK 0 with the error, nothing run from a file that does not read.
  EXPECT_EQ(Run("Run SQL script file(\"" + sFolder + "/none.sql\";0)"), "'0' | -43");
  EXPECT_EQ(Run("Run SQL script file(\"" + Script("INSERT INTO People (Name) VALUES ('\xE9')") + "\";0)"), "'0' | -1");
  EXPECT_TRUE(Reported("not UTF-8")) << testing::PrintToString(fStack);
  EXPECT_EQ(Run("Run SQL script file(\"" +
                Script("INSERT INTO People (Name) VALUES ('x');\nINSERT INTO Nowhere VALUES (1);\n"
                       "INSERT INTO People (Name) VALUES ('y')") +
                "\";2)"),
            "'0' | -1");
  EXPECT_TRUE(Reported("(statement 2)")) << testing::PrintToString(fStack);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v_People"), "2\n");
  // An option pair that does not read ends the list: the picture is no value.
  EXPECT_EQ(Run("Declare picture(vPicture)\nRun SQL script file(\"" + script +
                "\";0;\"Other\";vPicture;\"SQL_Use_Access_Rights\";False)"),
            "'1' | none");
}

TEST_F(SQLSource, SettingsReachTheComponent) {
  CSQLServer* server = GetSQLServerComponent();
  ASSERT_TRUE(server);
  auto settings = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  auto sql = kelp::VRefPtr<kelp::VValueBag>::Adopt(settings->RetainUniqueElement(kelp::VString("sql"), true));
  auto publication = kelp::VRefPtr<kelp::VValueBag>::Adopt(sql->RetainUniqueElement(kelp::VString("publication"), true));
  publication->SetAttribute(kelp::VString("launch_at_startup"), true);
  publication->SetAttribute(kelp::VString("port_number"), kelp::sLONG(19900));
  publication->SetAttribute(kelp::VString("ip_address"), kelp::sLONG(0x7F000001));
  publication->SetAttribute(kelp::VString("allow_flash_player_requests"), true);
  LoadSQLPreferences(settings.Get());
  const CSQLServer::Settings& s = server->GetSettings();
  EXPECT_TRUE(s.fLaunchAtStartup);
  EXPECT_EQ(s.fPortNumber, 19900);
  EXPECT_EQ(s.fListeningAddress.ToUTF8(), "127.0.0.1");
  EXPECT_FALSE(s.fSSLEnabled);
  EXPECT_TRUE(s.fCaseSensitive);
  EXPECT_FALSE(s.fAllowFlashPlayerRequests);
  publication->SetAttribute(kelp::VString("ip_address"), kelp::sLONG(-1));
  LoadSQLPreferences(settings.Get());
  EXPECT_EQ(server->GetSettings().fListeningAddress.ToUTF8(), "0.0.0.0");
}

TEST_F(SQLSource, ThePolicyFileIsFoundButNeverServed) {
  kelp::VFilePath structure = fData->Db().Database()->GetStructureFilePath();
  ASSERT_FALSE(structure.IsEmpty());
  kelp::VFilePath folder = structure;
  folder.ToParent();
  const std::string flash = kelp::GetSystemPath(folder) + "/Preferences/SQL/Flash";
  {
    VFlashPolicyFile none;
    ASSERT_TRUE(none.GetFile());
    EXPECT_EQ(none.GetFile()->GetPath().GetPath().ToUTF8(), flash + "/socketpolicy.xml");
    EXPECT_TRUE(none.IsActive());
  }
  Shell("mkdir -p '" + flash + "' && touch '" + flash + "/socketpolicy.xml' '" + flash + "/disabled_socketpolicy.xml'");
  VFlashPolicyFile both;
  EXPECT_FALSE(both.IsActive());
  EXPECT_EQ(both.GetFile()->GetPath().GetPath().ToUTF8(), flash + "/disabled_socketpolicy.xml");
  EXPECT_FALSE(both.AllowsRequests(true));
}

}  // namespace
