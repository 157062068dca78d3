// The SQL connection commands run from method text in a process of the harness: logins to SQLite data
// sources through the ODBC driver manager (data sources the test makes in a temporary folder) and to
// the program's own SQL server, logouts, the options before and after a login, and the last error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "components/sqls/sql_server.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "process/q7_task.h"
#include "sql/odbc/odbc_commands.h"
#include "testing/support/sql/sql_test_support.h"
#include "sql/sql_sessions.h"
#include "testing/harness/record_test_database.h"

namespace odbc = kelp::odbc;
using kelp::VString;

// The SQLite ODBC driver reads its settings through the other driver manager's settings library,
// which keeps what it read: not ours to mend.
extern "C" const char* __lsan_default_suppressions() { return "leak:libodbcinst\nleak:libsqlite3odbc\n"; }

namespace {

using sql_test::Shell;

constexpr const char* kPassword = "pa55-w0rd-never-shown";

class SQLLoginCommands : public sql_test::SQLCommandTest {
 protected:
  static void SetUpTestSuite() {
    sFolder = sql_test::SharedDataSources();
    ASSERT_FALSE(sFolder.empty()) << "the SQLite ODBC driver (libsqliteodbc) is not installed";
  }

  static std::string sFolder;
};
std::string SQLLoginCommands::sFolder;

TEST_F(SQLLoginCommands, LoginAndLogoutToAnODBCDataSource) {
  EXPECT_EQ(Run(std::string("Open SQL connection(\"First\";\"alice\";\"") + kPassword + "\")"), "'1' | none");
  EXPECT_EQ(ConnectedSource(), "First");
  // The driver really answers: a table made through the connection is in the file.
  VODBCRecordSet* rs = Connection()->GetRecordSet();
  rs->SetDirectExecution(true);
  ASSERT_EQ(rs->PrepareSQL(VString("CREATE TABLE t(a INTEGER)")), 0);
  ASSERT_EQ(rs->Execute(), 0);
  rs->Close();
  EXPECT_EQ(Shell("sqlite3 '" + sFolder + "/first.db' .tables"), "t\n");

  // A second login closes the first; "ODBC:" before a name is allowed.
  EXPECT_EQ(Run("Open SQL connection(\"ODBC:Second\";\"bob\";\"\")"), "'1' | none");
  EXPECT_EQ(ConnectedSource(), "Second");

  EXPECT_EQ(Run("Close SQL connection"), "'1' | none");
  EXPECT_EQ(ODBCCommands::Get(), nullptr);
}

TEST_F(SQLLoginCommands, FailedLoginsLeaveNoConnectionAndReportTheDriversError) {
  struct Case {
    const char* source;
    const char* state;  // the SQL state the driver manager or the driver answers
  };
  for (const Case& c : {Case{"NoSuchSource", "IM002"}, Case{"Broken", ""}}) {
    SCOPED_TRACE(c.source);
    ASSERT_EQ(Run("Open SQL connection(\"First\";\"alice\";\"\")"), "'1' | none");
    // The variables of the last error are left alone: no ODBC state after a failed login.
    EXPECT_EQ(Run(std::string("Open SQL connection(\"") + c.source + "\";\"alice\";\"" + kPassword +
                  "\")\nvErr:=-1\nvMsg:=\"x\"\nvState:=\"x\"\nvNative:=-1\n"
                  "Last SQL error(vErr;vMsg;vState;vNative)"),
              "'0' | 9921");
    // The driver's diagnostics come first, with their SQL state ('Q7RT' errors); the password never.
    ASSERT_GE(fStack.size(), 2u);
    EXPECT_FALSE(Reported(kPassword));
    if (*c.state) {
      EXPECT_TRUE(Reported(c.state));
    }
    EXPECT_EQ(Var("vErr"), "-1r");
    EXPECT_EQ(ODBCCommands::Get(), nullptr);
    EXPECT_EQ(ConnectedSource(), "none");
  }
}

TEST_F(SQLLoginCommands, LogoutWithoutLoginReportsNoConnectionAndLeavesOK) {
  EXPECT_EQ(Run("OK:=1\nClose SQL connection"), "'1' | 9901");
  EXPECT_EQ(ODBCCommands::Get(), nullptr);
}

TEST_F(SQLLoginCommands, LoginWithoutParametersChangesNothingWithoutADisplay) {
  EXPECT_EQ(Run("OK:=1\nOpen SQL connection"), "'0' | none");
  EXPECT_EQ(ODBCCommands::Get(), nullptr);
  EXPECT_EQ(Context()->GetODBCBindings(), nullptr);
}

TEST_F(SQLLoginCommands, LastErrorGivesTheFirstDiagnosticOfTheStatement) {
  ASSERT_EQ(Run("Open SQL connection(\"First\";\"\";\"\")"), "'1' | none");
  EXPECT_EQ(Run("Last SQL error(vErr;vMsg;vState;vNative)"), "'1' | none");
  EXPECT_EQ(Var("vErr"), "0");
  EXPECT_EQ(Var("vMsg"), "''");

  VODBCRecordSet* rs = Connection()->GetRecordSet();
  rs->SetDirectExecution(true);
  EXPECT_NE(rs->PrepareSQL(VString("SELEC nothing")) == 0 && rs->Execute() == 0, true);
  EXPECT_EQ(Run("Last SQL error(vErr;vMsg;vState;vNative)"), "'1' | none");
  EXPECT_EQ(Var("vErr"), "9900");
  EXPECT_NE(Var("vMsg").find("syntax error"), std::string::npos) << Var("vMsg");
  EXPECT_EQ(Var("vState"), "'S1000'");  // the ODBC 2 state of a general error
  EXPECT_NE(Var("vNative"), "0");
}

TEST_F(SQLLoginCommands, OptionsGivenBeforeTheLoginAreAppliedAtConnection) {
  EXPECT_EQ(Run("Set SQL connection option(2;50)\nSet SQL connection option(4;-7)\n"
                "Set SQL connection option(100;\"ISO-8859-1\")"),
            "'1' | none");
  // Reading needs a connection.
  EXPECT_EQ(Run("Get SQL connection option(2;vRows)"), "'0' | 9901");
  ASSERT_EQ(Run("Open SQL connection(\"First\";\"\";\"\")"), "'1' | none");
  ASSERT_NE(Connection(), nullptr);
  EXPECT_EQ(Connection()->GetCharset(), kelp::CharSet::ISO8859_1);
  // The driver's own attribute of the statement (this driver takes a query time-out but reads 0 back).
  VODBCRecordSet* rs = Connection()->GetRecordSet();
  uint64_t rows = 0;
  ASSERT_TRUE(odbc::Succeeded(Connection()->Driver().GetStmtAttr(rs->GetStatementHandle(), odbc::kAttrMaxRows,
                                                                   &rows, sizeof rows, nullptr)));
  EXPECT_EQ(rows, 50u);
  EXPECT_EQ(Run("vRows:=0\nGet SQL connection option(2;vRows)\nvSet:=\"\"\nGet SQL connection option(100;vSet)\n"
                "vText:=\"\"\nGet SQL connection option(2;vText)\nvMIB:=0\nGet SQL connection option(100;vMIB)\n"
                "Set SQL connection option(100;\"WCHAR\")"),
            "'1' | none");
  EXPECT_EQ(Var("vMIB"), "4");
  EXPECT_EQ(Var("vRows"), "50");
  EXPECT_EQ(Var("vSet"), "'ISO-8859-1'");
  EXPECT_EQ(Var("vText"), "'50'");

  // The connection time-out: a remote login's wait in milliseconds; this driver takes it but cannot
  // read it back, and says so.
  EXPECT_EQ(Run("Close SQL connection\nSet SQL connection option(5;30)"), "'1' | none");
  EXPECT_EQ(ODBCCommands::Get()->GetConnectionTimeOut(), 30000);
  ASSERT_EQ(Run("Open SQL connection(\"First\";\"\";\"\")"), "'1' | none");
  EXPECT_EQ(Run("vWait:=-1\nGet SQL connection option(5;vWait)"), "'0' | 9921");
  EXPECT_TRUE(Reported("S1C00"));
  EXPECT_EQ(Var("vWait"), "-1r");

  // With a connection an option is applied at once.
  EXPECT_EQ(Run("Set SQL connection option(2;9)\nGet SQL connection option(2;vRows)"), "'1' | none");
  EXPECT_EQ(Var("vRows"), "9");
  // The maximum data length goes to the statement when the connection refuses it (this driver takes
  // it and reads back a fixed length).
  EXPECT_EQ(Run("Set SQL connection option(3;1000)\nvLength:=0\nGet SQL connection option(3;vLength)"), "'1' | none");
  EXPECT_NE(Var("vLength"), "0");
}

TEST_F(SQLLoginCommands, BadOptionsAreReported) {
  // Unknown numbers, before and after a login; an unknown character set.
  EXPECT_EQ(Run("Set SQL connection option(7;1)"), "'0' | 9903");
  // The pending unknown option stops the options numbered after it.
  EXPECT_EQ(Run("Set SQL connection option(100;\"ISO-8859-1\")"), "'1' | none");
  ASSERT_EQ(Run("Open SQL connection(\"First\";\"\";\"\")"), "'1' | none");
  EXPECT_EQ(Connection()->GetCharset(), kelp::CharSet::UTF8);
  for (const char* text : {"Set SQL connection option(7;1)", "Set SQL connection option(-2;1)",
                           "Set SQL connection option(100;\"no such set\")", "Get SQL connection option(8;vX)"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Run(text), "'0' | 9903");
    // No diagnostic of the driver: the last error has none.
    EXPECT_EQ(Run("vErr:=-1\nLast SQL error(vErr;vMsg;vState;vNative)"), "'1' | none");
    EXPECT_EQ(Var("vErr"), "0");
  }
  EXPECT_EQ(Connection()->GetCharset(), kelp::CharSet::UTF8);
  EXPECT_EQ(ConnectedSource(), "First");
}

TEST_F(SQLLoginCommands, LoginToTheLocalSQLServer) {
  EXPECT_EQ(Run("Open SQL connection(\";strata_sql_local;\";\"\";\"\")"), "'1' | none");
  VODBC_SQL_BindingsForExecute* session = Context()->GetODBCBindings();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->GetDataSource().ToUTF8(), ";STRATA_SQL_LOCAL;");
  const int64_t first = session->GetConnectionNumber();
  EXPECT_GE(first, 0);
  // The session answers queries on the database.
  CSQLServer* server = GetSQLServerComponent();
  VSQLPreparedInfo info;
  EXPECT_EQ(server->PrepareSQLStatement(first, VString("SELECT COUNT(*) FROM People"), info), kelp::VE_OK);

  // A second login closes the first session.
  EXPECT_EQ(Run("Open SQL connection(\";Strata_SQL_LOCAL;\";\"\";\"\";*)"), "'1' | none");
  session = Context()->GetODBCBindings();
  ASSERT_NE(session, nullptr);
  EXPECT_NE(session->GetConnectionNumber(), first);
  EXPECT_TRUE(session->ServesEmbeddedSQL());
  EXPECT_NE(server->PrepareSQLStatement(first, VString("SELECT 1"), info), kelp::VE_OK);
  // An ODBC login closes it too.
  EXPECT_EQ(Run("Open SQL connection(\"First\";\"\";\"\")"), "'1' | none");
  EXPECT_EQ(Context()->GetODBCBindings(), nullptr);
  EXPECT_EQ(Run("Open SQL connection(\";Strata_SQL_LOCAL;\";\"\";\"\")"), "'1' | none");
  EXPECT_EQ(ConnectedSource(), "none");
  EXPECT_EQ(Run("Close SQL connection"), "'1' | none");
  EXPECT_EQ(Context()->GetODBCBindings(), nullptr);

  // A process that ends logged in closes its session with the component.
  EXPECT_EQ(Run("Open SQL connection(\";Strata_SQL_LOCAL;\";\"\";\"\")"), "'1' | none");
  const int64_t last = Context()->GetODBCBindings()->GetConnectionNumber();
  Context()->SetODBCBindings(nullptr);
  EXPECT_NE(server->PrepareSQLStatement(last, VString("SELECT 1"), info), kelp::VE_OK);
}

TEST_F(SQLLoginCommands, RemoteAndMissingSQLServersAreRefused) {
  for (const char* name : {"ip:192.0.2.1:19812", "Q7:Sales"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Run(std::string("Open SQL connection(\"") + name + "\";\"alice\";\"" + kPassword + "\")"),
              "'0' | -1");
    EXPECT_TRUE(Reported("SQL error 9918"));
    EXPECT_FALSE(Reported(kPassword));
    EXPECT_EQ(Context()->GetODBCBindings(), nullptr);
  }
  CSQLServer* server = GetSQLServerComponent();
  SetSQLServerComponent(nullptr);
  EXPECT_EQ(Run("Open SQL connection(\";Strata_SQL_LOCAL;\";\"\";\"\")"), "'0' | -1");
  SetSQLServerComponent(server);
  EXPECT_TRUE(Reported("not available"));
  EXPECT_EQ(Context()->GetODBCBindings(), nullptr);
}

}  // namespace
