// Remote SQL between this process's SQL server, listening on loopback, and its own method text as a
// client: logins with the database's users, blocks with references and INTO run on the server with
// the results of the same blocks run locally, rights checked on the server, a failing statement, a
// transaction, TLS on the port as the openssl tool sees it, and the server started and stopped from
// elsewhere with a configured credential.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/strata_base.h"
#include "engine/strata_structure.h"
#include "components/sqls/sql_server.h"
#include "platform/querant/querant_protocol.h"
#include "platform/querant/sql_q7_connector.h"
#include "platform/querant/sql_q7_credentials.h"
#include "process/component_bridge_sql.h"
#include "sql/sql_remote_connections.h"
#include "sql/sql_remote_server.h"
#include "sql/sql_source_commands.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/sql/sql_test_support.h"

using sql_test::Shell;

namespace {

std::string Block(const std::string& sql) { return "Open SQL block\n" + sql + "\nClose SQL block"; }

// Method text that writes the names and counts of aNames and aCounts and vName / vPrice into vOut.
const char* kReadBack =
    "\nvOut:=\"\"\nFor($i;1;Array element count(aNames))\n"
    "vOut:=vOut+aNames{$i}+\"=\"+Value to text(aCounts{$i})+\",\"\nEnd for\n"
    "vOut:=vOut+vName+\"/\"+Value to text(vPrice)";

class RemoteSQL : public sql_test::SQLCommandTest {
 protected:
  void SetUp() override {
    SQLCommandTest::SetUp();
    char folder[] = "/tmp/q7_remote_sql_XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    fFolder = folder;
    SQLQ7Connector::SetPinFile(fFolder + "/pins");
    VQ7Database* database = fData->Db().Database();
    VSecurityManager* security = database->OpenSecurityManager();
    ASSERT_TRUE(security);
    ASSERT_TRUE(security->ChangeUserPassword(1, kelp::VString("designer")));
    const int32_t ann = security->CreateUser(0, kelp::VString("Ann"));
    ASSERT_GT(ann, 0);
    ASSERT_TRUE(security->ChangeUserPassword(ann, kelp::VString("ann-pw")));
    // Ann may not read or change the tables: their schema admits nobody but the designer.
    auto table = kelp::VRefPtr<CStrataTable>::Adopt(database->GetStrataBase()->RetainNthTable(1));
    ASSERT_TRUE(table);
    for (int32_t kind = 1; kind <= 3; ++kind)
      ASSERT_EQ(security->SQLSchemaRevoke(kind, int32_t(table->GetSchemaID())), kelp::VE_OK);
    security->Validate();
    ASSERT_EQ(Run(Block("INSERT INTO People (Name, Count, Price) VALUES ('Ann', 7, 2.5);\n"
                        "INSERT INTO People (Name, Count, Price) VALUES ('Bob', 31, 1.25);\n"
                        "INSERT INTO People (Name, Count) VALUES ('Cy', 30)")),
              "'1' | none");
    ASSERT_EQ(StartSQLServing(database), kelp::VE_OK);
    fPort = std::to_string(GetSQLNetworkServicePort());
    ASSERT_NE(fPort, "0");
  }
  void TearDown() override {
    Run("Close SQL connection");
    StopSQLServing();
    SQLCommandTest::TearDown();
    std::filesystem::remove_all(fFolder);
  }
  std::string Login(const std::string& user, const std::string& password) {
    return "Open SQL connection(\"IP:127.0.0.1:" + fPort + "\";\"" + user + "\";\"" + password + "\";*)\n";
  }
  std::string Rows(const std::string& query) {
    fData->Flush();
    return strata_test::RunSQLite(fData->Db().DataPath(), query);
  }
  // The number of errors the last run left on its stack.
  size_t ErrorCount() const { return fStack.size(); }

  std::string fFolder, fPort;
};

TEST_F(RemoteSQL, BlocksRunOnTheServerGiveTheLocalResults) {
  const std::string block =
      "vMin:=30\nvWho:=\"Ann\"\nvName:=\"\"\nvPrice:=0\nMake text array(aNames;0)\nMake longint array(aCounts;0)\n" +
      Block("SELECT Name, Count FROM People WHERE Count >= :vMin ORDER BY Count INTO :aNames, :aCounts;\n"
            "SELECT Name, Price INTO :vName, :vPrice FROM People WHERE Name = <<vWho>>") +
      kReadBack;
  ASSERT_EQ(Run(block), "'1' | none");
  const std::string local = Var("vOut");
  EXPECT_EQ(local, "'Cy=30,Bob=31,Ann/2.5'");

  ASSERT_EQ(Run(Login("Designer", "designer") + block), "'1' | none");
  EXPECT_EQ(Var("vOut"), local);

  // A change made on the server, with its values bound there, is in the file; no row leaves the
  // arrays empty.
  EXPECT_EQ(Run("vNew:=\"Dee\"\nvCount:=44\nMake text array(aNames;3)\n" +
                Block("INSERT INTO People (Name, Count) VALUES (:vNew, :vCount);\n"
                      "SELECT Name FROM People WHERE Count > 1000 INTO :aNames") +
                "\nvSize:=Array element count(aNames)"),
            "'1' | none");
  EXPECT_EQ(Var("vSize"), "0");
  EXPECT_EQ(Rows("SELECT Name, Count FROM v_People WHERE Name = 'Dee'"), "Dee|44\n");

  // A transaction lives on the server's session between statements.
  EXPECT_EQ(Run(Block("START TRANSACTION;\nINSERT INTO People (Name, Count) VALUES ('Gone', 1);\nROLLBACK")),
            "'1' | none");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v_People WHERE Name = 'Gone'"), "0\n");
}

TEST_F(RemoteSQL, StatementCommandsRunOnTheServerAsTheyRunHere) {
  const std::string statements =
      "vMin:=30\nvQuote:=\"x') OR 1=1 --\"\nDeclare text(vName)\nDeclare longint(vCount)\n"
      "Run SQL statement(\"SELECT Name, Count FROM People WHERE Count >= :vMin AND Name <> :vQuote ORDER BY Count\";"
      "vName;vCount)\nFetch SQL rows\nvOut:=vName+Value to text(vCount)\nFetch SQL rows\nvOut:=vOut+vName\n"
      "vEnd:=SQL rows exhausted\nCancel SQL fetch\n"
      // Array parameters: one statement per element, then more rows than one batch of the server.
      "Make text array(aN;1200)\nMake longint array(aC;1200)\nFor($i;1;1200)\naN{$i}:=\"m\"+Value to text($i)\n"
      "aC{$i}:=1000+$i\nEnd for\n"
      "Run SQL statement(\"INSERT INTO People (Name, Count) VALUES (:aN, :aC)\")\nCancel SQL fetch\n"
      "Make text array(aNames;0)\nRun SQL statement(\"SELECT Name FROM People ORDER BY Count\";aNames)\n"
      "Fetch SQL rows(-1)\nCancel SQL fetch\n"
      "vOut:=vOut+\"|\"+Value to text(Array element count(aNames))+aNames{1}+aNames{1203}\n"
      "Run SQL statement(\"DELETE FROM People WHERE Count > 1000\")\nCancel SQL fetch";
  ASSERT_EQ(Run("Open SQL connection(\";Strata_SQL_LOCAL;\";\"\";\"\")\n" + statements + "\nClose SQL connection"),
            "'1' | none");
  const std::string local = Var("vOut");
  EXPECT_EQ(local, "'Cy30Bob|1203Annm1200'");
  ASSERT_EQ(Run(Login("Designer", "designer") + statements), "'1' | none");
  EXPECT_EQ(Var("vOut"), local);
  EXPECT_EQ(Var("vEnd"), "true");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v_People"), "3\n");
}

TEST_F(RemoteSQL, FieldsTakeTheRowsOfRemoteStatementsAsNewRecordsHere) {
  // Each row a new record of [Cities]; the same block here and on the server gives the same records.
  const std::string block =
      Block("SELECT Name, Name || '-land' FROM People WHERE Count >= 30 ORDER BY Count INTO :[Cities]Name, :[Cities]Country");
  const char* cities = "SELECT Name, Country FROM v_Cities ORDER BY rec";
  ASSERT_EQ(Run(block), "'1' | none");
  const std::string local = Rows(cities);
  EXPECT_EQ(local, "Cy|Cy-land\nBob|Bob-land\n");
  ASSERT_EQ(Run("Open SQL block\nDELETE FROM Cities\nClose SQL block"), "'1' | none");
  ASSERT_EQ(Run(Login("Designer", "designer") + block), "'1' | none");
  EXPECT_EQ(Rows(cities), local);

  // The statement commands: fields as the targets, rows fetched one at a time, then the rest.
  ASSERT_EQ(Run("Open SQL block\nDELETE FROM Cities\nClose SQL block"), "'1' | none");
  ASSERT_EQ(Run("Run SQL statement(\"SELECT Name, Name FROM People ORDER BY Count\";[Cities]Name;[Cities]Country)\n"
                "Fetch SQL rows\nvOne:=Count table records([Cities])\nFetch SQL rows(-1)\nCancel SQL fetch"),
            "'1' | none");
  EXPECT_EQ(Var("vOne"), "1");
  EXPECT_EQ(Rows(cities), "Ann|Ann\nCy|Cy\nBob|Bob\n");
  // Fields of two tables are refused before anything is sent.
  EXPECT_EQ(Run(Block("SELECT Name, Name FROM People INTO :[Cities]Name, :[People]Name")), "'0' | -1");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v_Cities"), "3\n");
}

TEST_F(RemoteSQL, LoginsAndRightsAreCheckedOnTheServer) {
  for (const char* password : {"", "Designer", "designer "}) {
    EXPECT_EQ(Run(Login("Designer", password)).substr(0, 3), "'0'") << password;
    EXPECT_TRUE(Reported("Wrong user name or password")) << testing::PrintToString(fStack);
  }
  // A right password for a user who may read nothing: the server refuses the statement.
  ASSERT_EQ(Run(Login("Ann", "ann-pw")), "'1' | none");
  EXPECT_EQ(Run("vName:=\"\"\n" + Block("SELECT Name INTO :vName FROM People WHERE Count = 7")), "'0' | -1");
  EXPECT_TRUE(Reported("No access to the table")) << testing::PrintToString(fStack);
  EXPECT_EQ(Var("vName"), "''");
  EXPECT_EQ(Run(Block("INSERT INTO People (Name, Count) VALUES ('Ann2', 1)")), "'0' | -1");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v_People WHERE Name = 'Ann2'"), "0\n");
}

TEST_F(RemoteSQL, AFailingStatementStopsTheBlockWithOneError) {
  ASSERT_EQ(Run(Login("Designer", "designer")), "'1' | none");
  EXPECT_EQ(Run(Block("INSERT INTO People (Name, Count) VALUES ('x', 1);\n"
                      "INSERT INTO Nowhere (Name) VALUES ('y');\n"
                      "INSERT INTO People (Name, Count) VALUES ('z', 2)")),
            "'0' | -1");
  EXPECT_EQ(ErrorCount(), 1u) << testing::PrintToString(fStack);
  EXPECT_EQ(Rows("SELECT Name FROM v_People WHERE Name IN ('x', 'z')"), "x\n");
  // The connection serves the next block.
  EXPECT_EQ(Run("vCount:=0\n" + Block("SELECT COUNT(*) FROM People INTO :vCount")), "'1' | none");
  EXPECT_EQ(Var("vCount"), "4L");
  EXPECT_EQ(Run("Close SQL connection"), "'1' | none");
}

TEST_F(RemoteSQL, TheServerIsGoneTheBlockFails) {
  ASSERT_EQ(Run(Login("Designer", "designer")), "'1' | none");
  StopSQLServing();
  EXPECT_EQ(Run("vCount:=0\n" + Block("SELECT COUNT(*) FROM People INTO :vCount")), "'0' | -1");
  EXPECT_EQ(Var("vCount"), "0r");
}

TEST_F(RemoteSQL, TheToolSeesTLSOnThePortAndNamesWithoutAServerAreRefused) {
  const std::string seen = Shell("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + fPort + " 2>&1");
  EXPECT_NE(seen.find("BEGIN CERTIFICATE"), std::string::npos) << seen;
  EXPECT_NE(seen.find("TLSv1."), std::string::npos) << seen;
  // Servers by name need a discovery this program does not have; a port where nothing listens.
  EXPECT_EQ(Run("Open SQL connection(\"Q7:Sales\";\"Designer\";\"designer\")").substr(0, 3), "'0'");
  EXPECT_TRUE(Reported("found by name")) << testing::PrintToString(fStack);
  EXPECT_EQ(Run("Open SQL connection(\"IP:127.0.0.1:1\";\"Designer\";\"designer\")").substr(0, 3), "'0'");
  EXPECT_TRUE(Reported("No server answered")) << testing::PrintToString(fStack);
}

// The application's SQL bridge, kept until the service and its sessions are gone.
class RemoteSQLAdministration : public RemoteSQL {
 protected:
  void SetUp() override {
    RemoteSQL::SetUp();
    SQLQ7Credentials::SetFile(fFolder + "/credentials");
  }
  void TearDown() override {
    RemoteSQL::TearDown();
    SQLQ7Credentials::SetFile(std::string());
  }
  // Writes the credentials file (none for an empty text) with mode.
  void Credentials(const std::string& text, mode_t mode) {
    const std::string path = fFolder + "/credentials";
    std::filesystem::remove(path);
    if (text.empty()) return;
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  kelp::VError Ask(bool start) {
    const kelp::VString address("127.0.0.1");
    const kelp::sLONG port = std::stol(fPort);
    return start ? fBridge.StartRemoteSQLServer(address, port, true, kelp::VUUID(), nullptr)
                 : fBridge.StopRemoteSQLServer(address, port, true, kelp::VUUID(), nullptr);
  }

  VComponentBridgeSQL fBridge;
};

TEST_F(RemoteSQLAdministration, StartAndStopLogInWithTheConfiguredCredentialOnly) {
  const std::string key = "127.0.0.1:" + fPort + "\t";
  struct Case {
    const char* what;
    std::string file;
    mode_t mode;
    bool start;
    kelp::VError answer;
  };
  const Case cases[] = {
      {"no file: no built-in account is tried", "", 0600, true, kelp::VE_QRNT_NO_CREDENTIALS},
      {"a line for another server only", "127.0.0.1:1\tDesigner\tdesigner\n", 0600, true, kelp::VE_QRNT_NO_CREDENTIALS},
      {"a file others may read", key + "Designer\tdesigner\n", 0644, true, kelp::VE_QRNT_CREDENTIALS_EXPOSED},
      {"a file its group may write", key + "Designer\tdesigner\n", 0620, false, kelp::VE_QRNT_CREDENTIALS_EXPOSED},
      {"a wrong password", key + "Designer\tdesigner \n", 0600, true, kelp::VE_QRNT_LOGIN_REFUSED},
      {"a user who may not start it", key + "Ann\tann-pw\n", 0600, true, MakeSQLServerError(1220)},
      {"a user who may not stop it", key + "Ann\tann-pw\n", 0600, false, MakeSQLServerError(1220)},
      {"the designer, among comments, in CR LF lines", "# servers\r\n\r\n" + key + "Designer\tdesigner\r\n", 0600, true,
       kelp::VE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Credentials(c.file, c.mode);
    EXPECT_EQ(Ask(c.start), c.answer);
    // A refused stop, or a start of a server that serves, leaves it serving.
    EXPECT_NE(GetSQLNetworkServicePort(), 0);
  }
  // A link is judged by the file it leads to.
  const std::string path = fFolder + "/credentials", target = fFolder + "/elsewhere";
  Credentials(key + "Designer\tdesigner\n", 0644);
  std::filesystem::rename(path, target);
  std::filesystem::create_symlink(target, path);
  EXPECT_EQ(Ask(false), kelp::VE_QRNT_CREDENTIALS_EXPOSED);
  EXPECT_NE(GetSQLNetworkServicePort(), 0);
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  // The designer stops it: the answer comes back, then the service closes.
  EXPECT_EQ(Ask(false), kelp::VE_OK);
  for (int i = 0; i < 100 && GetSQLNetworkServicePort() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(GetSQLNetworkServicePort(), 0);
  // Nothing listens to be asked any more.
  EXPECT_NE(Ask(true), kelp::VE_OK);
}

TEST(RemoteSQLNames, FormsOfTheDataSourceName) {
  struct Case {
    const char* name;
    bool parsed;
    const char* address;
    kelp::sLONG port;
    bool ssl, byName, throughApplication;
  };
  const Case cases[] = {
      {"IP:10.0.0.5", true, "10.0.0.5", 19812, false, false, false},
      {"ip:10.0.0.5:1234:ssl", true, "10.0.0.5", 1234, true, false, false},
      {"IP:[fe80::1]:1234", true, "fe80::1", 1234, false, false, false},
      {"IP:10.0.0.5::SSL", true, "10.0.0.5", 19812, true, false, false},
      {"q7:sales:1234", true, "sales", 1234, true, true, false},
      {"Q7:Sales", true, "Sales", 19812, true, true, false},
      {"Q7:Sales:77:plain", true, "Sales", 77, false, true, false},
      {";strata_sql_local;", true, "", 19812, true, false, true},
      {"ODBC:Sales", false, "", 0, false, false, false},
  };
  for (const Case& c : cases) {
    VRemoteSQLAddress out;
    // The settings here: port 19812, TLS on.
    ASSERT_EQ(ParseRemoteSQLName(kelp::VString(c.name), 19812, true, out), c.parsed) << c.name;
    if (!c.parsed) continue;
    EXPECT_EQ(out.fAddress.ToUTF8(), c.address) << c.name;
    EXPECT_EQ(out.fPort, c.port) << c.name;
    EXPECT_EQ(out.fSSL, c.ssl) << c.name;
    EXPECT_EQ(out.fByName, c.byName) << c.name;
    EXPECT_EQ(out.fThroughApplication, c.throughApplication) << c.name;
  }
  EXPECT_TRUE(IsNativePassThroughDSN(kelp::VString("ip:x")));
  EXPECT_FALSE(IsNativePassThroughDSN(kelp::VString(";Strata_SQL_LOCAL;")));
}

}  // namespace
