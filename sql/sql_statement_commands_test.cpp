// The SQL statement commands run from method text in a process of the harness, on both kinds of
// connection: an SQLite data source through the ODBC driver manager and the SQLite ODBC driver, and a
// session of the program's own SQL server on the record test database. Results are checked in the
// variables, and written records with the sqlite3 tool.
#include <gtest/gtest.h>

#include <string>

#include "components/sqls/sql_server.h"
#include "platform/odbc/vodbc_driver_manager.h"
#include "sql/odbc/odbc_commands.h"
#include "testing/support/sql/sql_test_support.h"
#include "platform/basalt/vvalue_single.h"
#include "sql/sql_result_loaders.h"
#include "sql/sql_sessions.h"
#include "testing/support/engine/strata_test_support.h"

namespace odbc = kelp::odbc;
using sql_test::Shell;

namespace {

std::string sFolder;

// The same table on both sides: the ODBC data source's file gets a copy of the People table's
// columns the tests use.
void MakeShopDatabase() {
  Shell("rm -f '" + sFolder + "/shop.db'; sqlite3 '" + sFolder +
        "/shop.db' 'CREATE TABLE People(Name TEXT, Count INTEGER, Price REAL)'");
}

class SQLStatementCommands : public sql_test::SQLCommandTest, public ::testing::WithParamInterface<const char*> {
 protected:
  static void SetUpTestSuite() {
    sFolder = sql_test::SharedDataSources();
    ASSERT_FALSE(sFolder.empty()) << "the SQLite ODBC driver (libsqliteodbc) is not installed";
  }

  void SetUp() override {
    sql_test::SQLCommandTest::SetUp();
    MakeShopDatabase();
  }

  bool IsODBC() const { return std::string(GetParam()) == "Shop"; }
  std::string Login() { return Run(std::string("Open SQL connection(\"") + GetParam() + "\";\"\";\"\")"); }

  // 250 people n1..n250 with counts 1..250 and prices count / 2, inserted with array parameters.
  std::string Seed() {
    return Run(
        "Make text array(aN;250)\nMake longint array(aC;250)\nMake real array(aP;250)\n"
        "For($i;1;250)\naN{$i}:=\"n\"+Value to text($i)\naC{$i}:=$i\naP{$i}:=$i/2\nEnd for\n"
        "Run SQL statement(\"INSERT INTO People (Name, Count, Price) VALUES (:aN, :aC, <<aP>>)\")\n"
        "Cancel SQL fetch");
  }

  // What a query answers on the side the test connects to.
  std::string Rows(const std::string& query) {
    if (IsODBC()) return Shell("sqlite3 '" + sFolder + "/shop.db' '" + query + "'");
    fData->Flush();
    return strata_test::RunSQLite(fData->Db().DataPath(), query);
  }
  std::string PeopleView() const { return IsODBC() ? "People" : "v_People"; }
};

INSTANTIATE_TEST_SUITE_P(Connections, SQLStatementCommands, ::testing::Values("Shop", ";Strata_SQL_LOCAL;"),
                         [](const auto& info) { return std::string(info.param) == "Shop" ? "ODBC" : "SQLServer"; });

TEST_P(SQLStatementCommands, ExecuteWithReferencesAndLoadOneRowAtATime) {
  ASSERT_EQ(Login(), "'1' | none");
  ASSERT_EQ(Seed(), "'1' | none");
  EXPECT_EQ(Rows("SELECT COUNT(*), SUM(Count), MAX(Name), SUM(Price) FROM " + PeopleView()), "250|31375|n99|15687.5\n");

  // The references' values are bound, never pasted: a quote in a value is a value.
  EXPECT_EQ(Run("vMin:=248\nvQuote:=\"x') OR 1=1 --\"\nDeclare text(vName)\nDeclare longint(vCount)\n"
                "Run SQL statement(\"SELECT Name, Count FROM People WHERE Count >= :vMin AND Name <> :vQuote "
                "ORDER BY Count\";vName;vCount)\nvEnd0:=SQL rows exhausted\nFetch SQL rows\nvName1:=vName\n"
                "vCount1:=vCount\nFetch SQL rows\nvName2:=vName\nFetch SQL rows(1)\nvCount3:=vCount\n"
                "vEnd:=SQL rows exhausted"),
            "'1' | none");
  EXPECT_EQ(Var("vEnd0"), "false");
  EXPECT_EQ(Var("vName1"), "'n248'");
  EXPECT_EQ(Var("vCount1"), "248");
  EXPECT_EQ(Var("vName2"), "'n249'");
  EXPECT_EQ(Var("vCount3"), "250");
  // The SQL server knows the row count; an ODBC cursor learns its end by fetching past the last row.
  if (IsODBC()) {
    EXPECT_EQ(Var("vEnd"), "false");
    EXPECT_EQ(Run("Fetch SQL rows\nvEnd:=SQL rows exhausted"), "'1' | none");
    EXPECT_EQ(Var("vCount"), "250");
  }
  EXPECT_EQ(Var("vEnd"), "true");
  EXPECT_EQ(Run("Cancel SQL fetch"), "'1' | none");
}

TEST_P(SQLStatementCommands, ParametersOfTheParameterCommand) {
  ASSERT_EQ(Login(), "'1' | none");
  ASSERT_EQ(Seed(), "'1' | none");
  EXPECT_EQ(Run("vLow:=10\nvHigh:=12\nBind SQL parameter(vLow)\nBind SQL parameter(vHigh;1)\n"
                "Make longint array(aGot;0)\n"
                "Run SQL statement(\"SELECT Count FROM People WHERE Count BETWEEN ? AND ? ORDER BY 1\";aGot)\n"
                "Fetch SQL rows(-1)\nvSize:=Array element count(aGot)\nvLast:=aGot{vSize}\nCancel SQL fetch"),
            "'1' | none");
  EXPECT_EQ(Var("vSize"), "3");
  EXPECT_EQ(Var("vLast"), "12");

  // When the value is read: the SQL server takes a scalar's value at the parameter command, ODBC when
  // the statement runs.
  EXPECT_EQ(Run("vLow:=5\nBind SQL parameter(vLow)\nvLow:=7\nDeclare longint(vFirst)\n"
                "Run SQL statement(\"SELECT MIN(Count) FROM People WHERE Count >= ?\";vFirst)\nFetch SQL rows\n"
                "Cancel SQL fetch"),
            "'1' | none");
  EXPECT_EQ(Var("vFirst"), IsODBC() ? "7" : "5");
}

TEST_P(SQLStatementCommands, ArraysLoadInBatchesAndCancelStopsMidway) {
  ASSERT_EQ(Login(), "'1' | none");
  ASSERT_EQ(Seed(), "'1' | none");
  EXPECT_EQ(Run("Make text array(aNames;3)\nMake real array(aPrices;0)\n"
                "Run SQL statement(\"SELECT Name, Price FROM People ORDER BY Count\";aNames;aPrices)\n"
                "Fetch SQL rows(100)\nvSize1:=Array element count(aNames)\nvFirst1:=aNames{1}\n"
                "vLast1:=aPrices{Array element count(aPrices)}\n"
                "Fetch SQL rows(100)\nvSize2:=Array element count(aNames)\nvLast2:=aNames{Array element count(aNames)}\n"
                "vEnd:=SQL rows exhausted\nCancel SQL fetch"),
            "'1' | none");
  EXPECT_EQ(Var("vSize1"), "100");
  EXPECT_EQ(Var("vFirst1"), "'n1'");
  EXPECT_EQ(Var("vLast1"), "50r");
  // ODBC appends each row to the arrays; the SQL server gives each load the arrays' whole content.
  EXPECT_EQ(Var("vSize2"), IsODBC() ? "200" : "100");
  EXPECT_EQ(Var("vLast2"), "'n200'");
  EXPECT_EQ(Var("vEnd"), "false");

  // After a cancel there is nothing to load: ODBC finds its cursor at the end, the SQL server no
  // statement.
  EXPECT_EQ(Run("Fetch SQL rows(10)\nvSize3:=Array element count(aNames)"), IsODBC() ? "'1' | none" : "'0' | -1");
  EXPECT_EQ(Var("vSize3"), Var("vSize2"));
  if (!IsODBC()) {
    EXPECT_TRUE(Reported("Statement has not been executed yet.")) << testing::PrintToString(fStack);
  }
}

TEST_P(SQLStatementCommands, RowsBecomeNewRecordsOfTheBoundTable) {
  ASSERT_EQ(Login(), "'1' | none");
  ASSERT_EQ(Seed(), "'1' | none");
  EXPECT_EQ(Run("Run SQL statement(\"SELECT Name, Name || '-land' FROM People WHERE Count <= 3 ORDER BY Count\";"
                "[Cities]Name;[Cities]Country)\nFetch SQL rows(-1)\nvCount:=Count selected records([Cities])\n"
                "Cancel SQL fetch"),
            "'1' | none");
  fData->Flush();
  EXPECT_EQ(strata_test::RunSQLite(fData->Db().DataPath(), "SELECT Name, Country FROM v_Cities ORDER BY rec"),
            "n1|n1-land\nn2|n2-land\nn3|n3-land\n");
}

// ------------------------------------------------------------------------------------------------
// The SQL server's own rules

class SQLServerStatementCommands : public sql_test::SQLCommandTest {
 protected:
  void SetUp() override {
    sql_test::SQLCommandTest::SetUp();
    ASSERT_EQ(Run("Open SQL connection(\";Strata_SQL_LOCAL;\";\"\";\"\")"), "'1' | none");
    ASSERT_EQ(Run("Create new record([People])\n[People]Name:=\"Ann\"\n[People]Active:=True\n[People]Rank:=3\n"
                  "[People]Count:=70000\n[People]Big:=5000000000\n[People]Price:=2.5\n[People]Born:=!2001-02-03!\n"
                  "[People]Spent:=?01:02:03?\n[People]Notes:=\"long notes\"\nSave current record([People])\n"
                  "Create new record([People])\n[People]Name:=\"Bob\"\nSave current record([People])"),
              "'1' | none");
  }
  // Loads the first row of query into a variable declared by declaration: "value | OK | errors".
  std::string LoadInto(const std::string& query, const std::string& declaration) {
    const std::string out = Run(declaration + "(vT)\nRun SQL statement(\"" + query + "\";vT)\nFetch SQL rows");
    Run("vS:=\"\"\nvS:=Value to text(vT)");
    const std::string value = Var("vS");
    Run("Close SQL connection\nOpen SQL connection(\";Strata_SQL_LOCAL;\";\"\";\"\")");
    return value + " | " + out;
  }
};

TEST_F(SQLServerStatementCommands, ColumnKindsIntoTargetKinds) {
  struct Case {
    const char* column;
    const char* declaration;
    const char* expected;
  };
  const Case cases[] = {
      {"Name", "Declare text", "'Ann' | '1' | none"},
      {"Count", "Declare text", "'70000' | '1' | none"},
      {"Count", "Declare real", "'70000' | '1' | none"},
      {"Big", "Declare real", "'5000000000' | '1' | none"},
      {"Price", "Declare longint", "'2' | '1' | none"},
      {"Price", "Declare text", "'2.5' | '1' | none"},
      {"Active", "Declare boolean", "'True' | '1' | none"},
      {"Active", "Declare text", "'true' | '1' | none"},
      {"Rank", "Declare longint", "'3' | '1' | none"},
      {"Born", "Declare date", "'2/3/01' | '1' | none"},
      {"Spent", "Declare time", "'01:02:03' | '1' | none"},
      {"Notes", "Declare text", "'long notes' | '1' | none"},
      // NULL columns give the target's empty value.
      {"NULL", "Declare longint", "'0' | '1' | none"},
      {"NULL", "Declare text", "'' | '1' | none"},
      {"NULL", "Declare date", "'00/00/00' | '1' | none"},
      // What the target cannot take is an error, and the target keeps its value.
      {"'abc'", "Declare longint", "'0' | '0' | -1"},
      {"Count", "Declare picture", "'' | '0' | -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " into " + c.declaration);
    EXPECT_EQ(LoadInto(std::string("SELECT ") + c.column + " FROM People WHERE Name = 'Ann'", c.declaration), c.expected);
  }
}

TEST_F(SQLServerStatementCommands, RefusalsAndTheirErrors) {
  // Loading before any statement, past the end, a wrong row count.
  EXPECT_EQ(Run("Fetch SQL rows"), "'0' | -1");
  EXPECT_TRUE(Reported("Statement has not been executed yet."));
  // A failed command blocks the session until the logout.
  EXPECT_EQ(Run("Run SQL statement(\"SELECT 1\")"), "'0' | -1");
  EXPECT_TRUE(Reported("Could not recover from previous errors."));

  struct Case {
    const char* text;
    const char* expected;
    const char* reported;
  };
  const Case cases[] = {
      {"Run SQL statement(\"SELECT Name FROM People; SELECT 1\";vT)", "'0' | -1", "Only one command at a time"},
      {"Run SQL statement(\"SELECT 1\";vT)\nRun SQL statement(\"SELECT 2\";vT)", "'0' | -1", "Statement already opened."},
      {"Run SQL statement(\"SELECT Name FROM People WHERE Name='Ann'\";vT)\nFetch SQL rows\nFetch SQL rows", "'0' | -1",
       "Reached result's EOF."},
      {"Make longint array(aX;2)\nRun SQL statement(\"SELECT 1, 2\";aX;vT)", "'0' | -1", "Validation of execution binds"},
      {"Run SQL statement(\"SELECT 1, 2\";[People]Name;[Cities]Name)", "'0' | -1", "Validation of execution binds"},
      {"Run SQL statement(\"SELECT 1\")\nFetch SQL rows(-2)", "'0' | -1", "Wrong parameter"},
      {"Cancel SQL fetch", "'0' | -1", "Statement has not been executed yet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(Run("Close SQL connection\nOpen SQL connection(\";Strata_SQL_LOCAL;\";\"\";\"\")"), "'1' | none");
    EXPECT_EQ(Run(std::string("vT:=0\n") + c.text), c.expected);
    EXPECT_TRUE(Reported(c.reported)) << testing::PrintToString(fStack);
  }
  // A load into records the engine refuses stops at the refused record, keeping those before.
}

// A remote statement's rows, as a result set of another server gives them.
class FakeResultSet : public VSQLQ7ResultSet {
 public:
  explicit FakeResultSet(std::vector<std::vector<std::shared_ptr<kelp::VValueSingle>>> rows) : fRows(std::move(rows)) {}
  kelp::sLONG GetRowCount() override { return kelp::sLONG(fRows.size()); }
  kelp::sLONG GetColumnCount() override { return fRows.empty() ? 0 : kelp::sLONG(fRows[0].size()); }
  void GetColumnAlias(kelp::sLONG, kelp::VString&) override {}
  const kelp::VValueSingle* GetValue(kelp::sLONG column, kelp::VError& outError) override {
    outError = fRow < fRows.size() ? kelp::VE_OK : MakeSQLServerError(1208);
    return outError ? nullptr : fRows[fRow][size_t(column)].get();
  }
  kelp::VError Next() override { return ++fRow < fRows.size() ? kelp::VE_OK : MakeSQLServerError(1410); }
  kelp::VStream* GetRawStreamWithUse() override { return nullptr; }
  void UnUseRawStream() override {}
  kelp::VError CloseAndRelease() override { return kelp::VE_OK; }
  kelp::sLONG _GetBadPageCount() override { return 0; }

 private:
  std::vector<std::vector<std::shared_ptr<kelp::VValueSingle>>> fRows;
  size_t fRow = size_t(-1);
};

TEST_F(SQLServerStatementCommands, RemoteResultsLoadIntoArraysAndScalars) {
  auto text = [](const char* t) { return std::make_shared<kelp::VStringValue>(kelp::VString(t)); };
  auto number = [](int n) { return std::make_shared<kelp::VLong>(n); };
  kelp::VError arrays = -1, scalars = -1, past = -1;
  fData->Harness().SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link* link) {
    VODBC_SQL_BindingsForExecute session(0, kelp::VString());
    auto rows = kelp::VRefPtr<FakeResultSet>::Adopt(
        new FakeResultSet({{text("a"), number(1)}, {nullptr, nullptr}, {text("c"), number(3)}}));
    session.StoreBindDefinitions({kelp::VString("aT"), kelp::VString("aN")}, -1, link, nullptr, true);
    session.OpenStatement(3, 2);
    arrays = SQL_LoadRecordsToArrayVars(link, CSQLServerTypes::SQL_COMMAND_SELECT, session, rows.Get(), true, 1, nullptr);
    auto one = kelp::VRefPtr<FakeResultSet>::Adopt(new FakeResultSet({{text("z"), number(26)}}));
    session.StoreBindDefinitions({kelp::VString("vT"), kelp::VString("vN")}, -1, link, nullptr, false);
    session.OpenStatement(1, 2);
    scalars = SQL_LoadRecordToScalarVars(link, session, one.Get(), nullptr);
    past = SQL_LoadRecordToScalarVars(link, session, one.Get(), nullptr);
  });
  EXPECT_EQ(Run("Make text array(aT;0)\nMake longint array(aN;0)\nvT:=\"\"\nvN:=0\nTest none\n"
                "vSize:=Array element count(aN)\nvT2:=aT{2}\nvN2:=aN{2}\nvN3:=aN{3}"),
            "'1' | none");
  EXPECT_EQ(arrays, kelp::VE_OK);
  EXPECT_EQ(Var("vSize"), "3");
  EXPECT_EQ(Var("vT2"), "''");  // NULL: the empty value of the array's kind
  EXPECT_EQ(Var("vN2"), "0");
  EXPECT_EQ(Var("vN3"), "3");
  EXPECT_EQ(scalars, kelp::VE_OK);
  EXPECT_EQ(Var("vT"), "'z'");
  EXPECT_EQ(Var("vN"), "26");
  EXPECT_EQ(past, MakeSQLServerError(1410));
}

// ------------------------------------------------------------------------------------------------
// ODBC's own rules

class ODBCStatementCommands : public sql_test::SQLCommandTest {
 protected:
  static void SetUpTestSuite() {
    sFolder = sql_test::SharedDataSources();
    ASSERT_FALSE(sFolder.empty()) << "the SQLite ODBC driver (libsqliteodbc) is not installed";
  }
  void SetUp() override {
    sql_test::SQLCommandTest::SetUp();
    MakeShopDatabase();
  }
  std::string Shop(const std::string& query) { return Shell("sqlite3 '" + sFolder + "/shop.db' '" + query + "'"); }
};

TEST_F(ODBCStatementCommands, BindingRefusals) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      // Parameter arrays of different sizes: nothing runs.
      {"Make longint array(a3;3)\nMake longint array(a4;4)\n"
       "Run SQL statement(\"INSERT INTO People (Count, Price) VALUES (:a3, :a4)\")",
       "'0' | 9907"},
      // Only empty input arrays.
      {"Make longint array(a0;0)\nRun SQL statement(\"INSERT INTO People (Count) VALUES (:a0)\")", "'0' | 9912"},
      // Columns bound to fields of two tables, and to variables and fields.
      {"Run SQL statement(\"SELECT Name, Name FROM People\";[People]Name;[Cities]Name)", "'0' | 9909"},
      {"Run SQL statement(\"SELECT Name, Name FROM People\";vT;[Cities]Name)", "'0' | 9910"},
      // A direction that does not exist.
      {"Bind SQL parameter(vT;3)", "'0' | 9904"},
      // An execute while rows wait to be loaded.
      {"Run SQL statement(\"SELECT Name FROM People\";vT)\nRun SQL statement(\"SELECT 1\";vT)", "'0' | 9905"},
      // The driver refuses the statement.
      {"Run SQL statement(\"SELEC nothing\")", "'0' | 9922"},
  };
  ASSERT_EQ(Run("Open SQL connection(\"Shop\";\"\";\"\")"), "'1' | none");
  Shop("INSERT INTO People VALUES(\"a\", 1, 0.5)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Run(std::string("vT:=\"\"\n") + c.text), c.expected);
    EXPECT_EQ(Run("Cancel SQL fetch"), "'1' | none");
  }
  EXPECT_EQ(Shop("SELECT COUNT(*) FROM People"), "1\n");
  // Without a connection.
  EXPECT_EQ(Run("Close SQL connection\nOK:=1\nCancel SQL fetch"), "'1' | 9901");
}

TEST_F(ODBCStatementCommands, AParameterListStartsAgainAfterAStatementRan) {
  ASSERT_EQ(Run("Open SQL connection(\"Shop\";\"\";\"\")"), "'1' | none");
  EXPECT_EQ(Run("vA:=1\nvB:=2\nBind SQL parameter(vA)\nBind SQL parameter(vB)\n"
                "Run SQL statement(\"INSERT INTO People (Count, Price) VALUES (?, ?)\")\n"
                "vC:=30\nBind SQL parameter(vC)\nRun SQL statement(\"INSERT INTO People (Count) VALUES (?)\")"),
            "'1' | none");
  EXPECT_EQ(Shop("SELECT Count, Price FROM People ORDER BY rowid"), "1|2.0\n30|\n");

  // Texts of characters of several bytes arrive whole, from a variable and from a field (which runs
  // the statement once per record of its table's selection).
  EXPECT_EQ(Run("vT:=\"caf\u00E9 \u00FC\u20AC\"\nCreate new record([People])\n[People]Name:=\"\u00E9t\u00E9\"\n"
                "Save current record([People])\nSelect all records([People])\n"
                "Run SQL statement(\"INSERT INTO People (Name, Count) VALUES (:vT, 3)\")\n"
                "Run SQL statement(\"INSERT INTO People (Name, Count) VALUES (:[People]Name, 4)\")"),
            "'1' | none");
  EXPECT_EQ(Shop("SELECT Name FROM People WHERE Count IN (3, 4) ORDER BY Count"), "caf\u00E9 \u00FC\u20AC\n\u00E9t\u00E9\n");
}

// A driver that refuses the commit mode: the execute fails with OK 0 instead of passing silently.
odbc::DriverManager gRefusingDriver;
odbc::Return RefuseAutocommit(odbc::Handle dbc, int32_t attribute, intptr_t value, int32_t length) {
  if (attribute == odbc::kAttrAutocommit) return odbc::kError;
  return odbc::GetDriverManager().SetConnectAttr(dbc, attribute, value, length);
}

TEST_F(ODBCStatementCommands, ARefusedCommitModeFailsTheExecute) {
  gRefusingDriver = odbc::GetDriverManager();
  gRefusingDriver.SetConnectAttr = RefuseAutocommit;
  ODBCCommands::SetDriverManager(&gRefusingDriver);
  const std::string login = Run("Open SQL connection(\"Shop\";\"\";\"\")");
  const std::string execute = Run("Run SQL statement(\"INSERT INTO People (Count) VALUES (5)\")");
  ODBCCommands::SetDriverManager(nullptr);
  EXPECT_EQ(login, "'1' | none");
  EXPECT_EQ(execute, "'0' | 9921");
  EXPECT_EQ(Shop("SELECT COUNT(*) FROM People"), "0\n");
}

}  // namespace
