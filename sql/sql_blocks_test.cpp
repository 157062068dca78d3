// Embedded SQL blocks and query by SQL, from method text run in a process of the harness: blocks on the
// program's own SQL server over the record test database (written records checked with the sqlite3
// tool after a flush) and passed through to an SQLite data source of the SQLite ODBC driver after a
// login given "*" (checked with unixODBC's isql on the same data source).
#include <gtest/gtest.h>

#include <string>

#include "components/sqls/sql_server.h"
#include "language/runtime/language_errors.h"
#include "language/syntax/definition/legacy_language.h"
#include "sql/sql_blocks.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/sql/sql_test_support.h"

using sql_test::Shell;

namespace {

std::string sFolder;

// Method text of a block holding sql (its lines as given).
std::string Block(const std::string& sql) { return "Open SQL block\n" + sql + "\nClose SQL block"; }

class SQLBlocks : public sql_test::SQLCommandTest {
 protected:
  // The rows of query on the record test database's data file.
  std::string Rows(const std::string& query) {
    fData->Flush();
    return strata_test::RunSQLite(fData->Db().DataPath(), query);
  }
  // The SQL block error of the last run's error stack: "code line:position message", or "none".
  std::string BlockError() {
    const kelp::VErrorContext* errors = Context()->GetLastErrorContext();
    if (!errors) return "none";
    for (const auto& e : errors->GetErrors())
      if (auto* sql = dynamic_cast<const VErrorQ7_SQL*>(e.Get())) {
        kelp::VString text;
        sql->GetErrorDescription(text);
        return std::to_string(kelp::NumberOfError(sql->GetError())) + " " + std::to_string(sql->GetStart()) + ":" +
               std::to_string(sql->GetEnd()) + " " + text.ToUTF8();
      }
    return "none";
  }
};

TEST_F(SQLBlocks, ReferencesParametersAndIntoTargets) {
  // Every reference form as a parameter: variables, a local variable, an interprocess variable, array
  // elements, whole arrays (one row per element) and a field of the current record.
  EXPECT_EQ(Run("vName:=\"Ann\"\nvCount:=7\n<>gPrice:=2.5\n$local:=\"Bob\"\n"
                "Make text array(aNames;2)\naNames{1}:=\"Cy\"\naNames{2}:=\"Di\"\n"
                "Make longint array(aCounts;2)\naCounts{1}:=30\naCounts{2}:=40\n"
                "Create new record([Cities])\n[Cities]Name:=\"Eve\"\nSave current record([Cities])\n" +
                Block("INSERT INTO People (Name, Count, Price) VALUES (:vName, <<vCount>>, :<>gPrice);\n"
                      "INSERT INTO People (Name, Count) VALUES (:$local, :aCounts{1} + 1);\n"
                      "INSERT INTO People (Name, Count) VALUES (:aNames, :aCounts);\n"
                      "INSERT INTO People (Name, Count) VALUES (:[Cities]Name, 50)")),
            "'1' | none");
  EXPECT_EQ(Rows("SELECT Name, Count, Price FROM v_People ORDER BY Count"),
            "Ann|7|2.5\nCy|30|\nBob|31|\nDi|40|\nEve|50|\n");

  // INTO variables (one row), arrays (every row) and fields (each row a new record of [Cities]).
  EXPECT_EQ(Run("vMin:=30\nvName:=\"\"\nvTotal:=0\nMake text array(aGot;5)\nMake longint array(aCounts;0)\n" +
                Block("SELECT Name, Count INTO :vName, :vTotal FROM People WHERE Count = :vMin;\n"
                      "SELECT Name, Count FROM People WHERE Count >= :vMin ORDER BY Count INTO :aGot, :aCounts;\n"
                      "SELECT Name, Name || '-land' FROM People WHERE Count > 40 INTO :[Cities]Name, :[Cities]Country") +
                "\nvSize:=Array element count(aGot)\nvLast:=aGot{vSize}\nvSum:=aCounts{1}+aCounts{4}"),
            "'1' | none");
  EXPECT_EQ(Var("vName"), "'Cy'");
  EXPECT_EQ(Var("vTotal"), "30");
  EXPECT_EQ(Var("vSize"), "4");
  EXPECT_EQ(Var("vLast"), "'Eve'");
  EXPECT_EQ(Var("vSum"), "80");
  EXPECT_EQ(Rows("SELECT Name, Country FROM v_Cities ORDER BY rec"), "Eve|\nEve|Eve-land\n");

  // UPDATE with parameters, then a SELECT that finds no row empties the target arrays.
  EXPECT_EQ(Run("vNew:=99\nvWho:=\"Ann\"\nMake text array(aNone;3)\n" +
                Block("UPDATE People SET Count = :vNew WHERE Name = :vWho;\n"
                      "SELECT Name FROM People WHERE Count < 0 INTO :aNone") +
                "\nvNone:=Array element count(aNone)"),
            "'1' | none");
  EXPECT_EQ(Var("vNone"), "0");
  EXPECT_EQ(Rows("SELECT Count FROM v_People WHERE Name = 'Ann'"), "99\n");
}

TEST_F(SQLBlocks, ExecuteImmediateRunsTheStatementsOfItsText) {
  EXPECT_EQ(Run("vCount:=5\nvText:=\"INSERT INTO People (Name, Count) VALUES ('x', :vCount); "
                "INSERT INTO People (Name, Count) VALUES ('y', 6); INSERT INTO People (Name) VALUES ('z')\"\n"
                "vRows:=0\n" +
                Block("EXECUTE IMMEDIATE :vText;\nSELECT COUNT(*) FROM People INTO :vRows")),
            "'1' | none");
  EXPECT_EQ(Var("vRows"), "3L");
  EXPECT_EQ(Rows("SELECT Name, Count FROM v_People ORDER BY Name"), "x|5\ny|6\nz|\n");
  // An array is no text to expand.
  EXPECT_EQ(Run("Make text array(aText;2)\n" + Block("EXECUTE IMMEDIATE :aText")), "'0' | -1");
  EXPECT_EQ(BlockError(), "1425 1:1 Array variable is not allowed as EXECUTE IMMEDIATE parameter.");
  // A statement of the expanded text that fails is placed in that text; one of the block after it in
  // the block.
  EXPECT_EQ(Run("vText:=\"INSERT INTO People (Name) VALUES ('a');\\r  INSERT INTO Nowhere VALUES (1)\"\n" +
                Block("EXECUTE IMMEDIATE :vText")),
            "'0' | -1");
  EXPECT_EQ(BlockError().substr(0, 9), "1201 2:3 ") << BlockError();
  EXPECT_EQ(Run("vText:=\"INSERT INTO People (Name) VALUES ('b')\"\n" +
                Block("EXECUTE IMMEDIATE :vText;\n  SELECT Nothing FROM People")),
            "'0' | -1");
  EXPECT_EQ(BlockError().substr(0, 9), "1201 2:1 ") << BlockError();  // method lines lose their leading blanks
  EXPECT_EQ(Rows("SELECT Name FROM v_People WHERE Name IN ('a', 'b') ORDER BY Name"), "a\nb\n");
}

TEST_F(SQLBlocks, AFailingStatementStopsTheBlock) {
  // The second of three statements fails: the first stays done, the third never runs.
  EXPECT_EQ(Run(Block("INSERT INTO People (Name) VALUES ('first');\n"
                      "INSERT INTO Nowhere (Name) VALUES ('second');\n"
                      "INSERT INTO People (Name) VALUES ('third')")),
            "'0' | -1");
  EXPECT_EQ(Rows("SELECT Name FROM v_People"), "first\n");
  const std::string error = BlockError();
  EXPECT_EQ(error.substr(0, 9), "1201 2:1 ") << error;

  struct Case {
    const char* text;
    const char* error;  // its start
  };
  const Case cases[] = {
      // SQL that does not parse, at its line and position in the block.
      {"SELECT Name\nFROM People WHER Count = 1 INTO :vT", "1201 2:"},
      {"SELECT Name FROM People INTO :vNothing", "1430 1:1 Variable 'vNothing' does not exist."},
      {"SELECT Name FROM People WHERE Count = :vNothing", "1430 1:1 Variable 'vNothing' does not exist."},
      {"SELECT Name FROM People INTO :vT, :vU", "1413 1:1 The INTO clause names more targets"},
      // A scalar target of a query without rows.
      {"SELECT Name FROM People WHERE Count < 0 INTO :vT", "1410 1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Run("vT:=\"\"\nvU:=\"\"\n" + Block(c.text)), "'0' | -1");
    EXPECT_EQ(BlockError().rfind(c.error, 0), 0u) << BlockError();
  }
  // A block without a statement does nothing and succeeds.
  EXPECT_EQ(Run(Block("-- nothing here")), "'1' | none");
}

TEST_F(SQLBlocks, ANestedBlockIsRefusedAndTheBlocksAfterItRun) {
  // A reference whose evaluation runs a method holding a block of its own: that block is nested.
  ASSERT_TRUE(fData->Harness().AddMethods("=== Nested\nOpen SQL block\nINSERT INTO People (Name) VALUES ('inner')\n"
                              "Close SQL block\nvNestedOK:=OK\n$0:=1"));
  // The outer block runs; the nested one is refused (its error stays on the error stack of the
  // reference's evaluation) and ran nothing.
  EXPECT_EQ(Run(Block("INSERT INTO People (Name, Count) VALUES ('outer', <<Nested>>)")), "'1' | none");
  EXPECT_EQ(Var("vNestedOK"), "0");
  EXPECT_TRUE(Reported("Nested Begin/End SQL not allowed.")) << testing::PrintToString(fStack);
  // The two blocks that follow both run.
  EXPECT_EQ(Run(Block("INSERT INTO People (Name) VALUES ('next')") + "\nvOK1:=OK\n" +
                Block("INSERT INTO People (Name) VALUES ('last')")),
            "'1' | none");
  EXPECT_EQ(Var("vOK1"), "1");
  EXPECT_EQ(Rows("SELECT Name FROM v_People ORDER BY rec"), "outer\nnext\nlast\n");
}

TEST_F(SQLBlocks, WithoutTheSQLServerEveryBlockFails) {
  CSQLServer* server = GetSQLServerComponent();
  SetSQLServerComponent(nullptr);
  const std::string out = Run(Block("SELECT 1"));
  const std::string error = BlockError();
  SetSQLServerComponent(server);
  EXPECT_EQ(out, "'0' | -1");
  EXPECT_EQ(error, "1007 0:0 SQL Server is not available.");
  EXPECT_EQ(Run("vT:=Check SQL text(\"SELECT 1\")"), "'1' | none");
  EXPECT_EQ(Var("vT"), "''");
}

// Blocks and query by SQL are for cooperative processes: a preemptive process's table refuses them.
TEST_F(SQLBlocks, PreemptiveProcessesRefuseTheBlockCommands) {
  size_t count = 0;
  const Q7CommandRoutine* preemptive = VLegacyLanguage::sInstance.GetJumpTable(true, count);
  const Q7CommandRoutine* cooperative = VLegacyLanguage::sInstance.GetJumpTable(false, count);
  for (int32_t n : {934, 942, 947, 948, 949}) {
    EXPECT_EQ(preemptive[n - 1], &VLegacyLanguage::KitchenSink_unsafe) << n;
    EXPECT_NE(cooperative[n - 1], &VLegacyLanguage::KitchenSink_unsafe) << n;
  }
}

// ------------------------------------------------------------------------------------------------
// Query by SQL

TEST_F(SQLBlocks, QueryBySQLSelectsTheRecordsOfACondition) {
  ASSERT_EQ(Run("OK:=1\nFor($i;1;20)\nCreate new record([People])\n[People]Name:=\"n\"+Value to text($i)\n"
                "[People]Count:=$i\nSave current record([People])\nEnd for"),
            "'1' | none");
  EXPECT_EQ(Run("vLow:=5\nSearch by SQL condition([People];\"Count > :vLow AND Name NOT LIKE '%7'\")\n"
                "vFound:=Count selected records([People])\nSort selection([People];[People]Count;>)\nvFirst:=[People]Name"),
            "'1' | none");
  EXPECT_EQ(Var("vFound") + "\n", Rows("SELECT COUNT(*) FROM v_People WHERE Count > 5 AND Name NOT LIKE '%7'"));
  EXPECT_EQ(Var("vFirst"), "'n6'");
  // A boolean field is a condition; blanks only select every record.
  EXPECT_EQ(Run("Search by SQL condition([People];\"Active\")\nvActive:=Count selected records([People])"), "'1' | none");
  EXPECT_EQ(Var("vActive"), "0");
  EXPECT_EQ(Run("Search by SQL condition([People];\"   \")\nvFound:=Count selected records([People])"), "'1' | none");
  EXPECT_EQ(Var("vFound"), "20");

  // Refusals leave the selection as it was and change nothing.
  struct Case {
    const char* condition;
    const char* error;
  };
  const Case cases[] = {
      {"1=1; DROP TABLE People", "1422 "},
      {"1=1; DELETE FROM People", "1422 "},
      {"Count IN (:aList)", "1414 0:0 Columns and arrays as parameters are not allowed."},
      {"Count >>> 2", "1201 "},
      {"Nothing = 1", "1201 "},
      // Not a condition: a text, a number.
      {"Name", "1201 0:0 The condition of a query by SQL must be true or false."},
      {"Count + 10", "1201 0:0 The condition of a query by SQL must be true or false."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    EXPECT_EQ(Run(std::string("Make longint array(aList;2)\nSearch by SQL condition([People];\"Count < 3\")\n"
                              "Search by SQL condition([People];\"") +
                  c.condition + "\")\nvFound:=Count selected records([People])"),
              "'0' | -1");
    EXPECT_EQ(BlockError().rfind(c.error, 0), 0u) << BlockError();
    EXPECT_EQ(Var("vFound"), "2");
  }
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v_People"), "20\n");
}

// ------------------------------------------------------------------------------------------------
// Pass-through to an ODBC data source

class SQLBlocksPassThrough : public SQLBlocks {
 protected:
  static void SetUpTestSuite() {
    sFolder = sql_test::SharedDataSources();
    ASSERT_FALSE(sFolder.empty()) << "the SQLite ODBC driver (libsqliteodbc) is not installed";
  }
  void SetUp() override {
    SQLBlocks::SetUp();
    Shell("rm -f '" + sFolder + "/shop.db'; sqlite3 '" + sFolder +
          "/shop.db' 'CREATE TABLE People(Name TEXT, Count INTEGER, Price REAL)'");
    ASSERT_EQ(Run("Open SQL connection(\"Shop\";\"\";\"\";*)"), "'1' | none");
  }
  // What unixODBC's isql answers through the same data source (columns separated by "|").
  std::string Shop(const std::string& query) {
    // unixODBC reads ODBCINSTINI as a name inside ODBCSYSINI, where iODBC takes a path.
    return Shell("echo '" + query + "' | env -u ODBCINSTINI ODBCINI='" + sFolder + "/odbc.ini' ODBCSYSINI='" + sFolder +
                 "' isql -b -d'|' Shop 2>&1");
  }
};

TEST_F(SQLBlocksPassThrough, BlocksRunOnTheDataSource) {
  EXPECT_EQ(Run("vName:=\"Ann\"\nvCount:=7\nMake text array(aNames;2)\naNames{1}:=\"Cy\"\naNames{2}:=\"Di\"\n"
                "Make longint array(aCounts;2)\naCounts{1}:=30\naCounts{2}:=40\n" +
                Block("INSERT INTO People (Name, Count, Price) VALUES (:vName, <<vCount>>, 2.5);\n"
                      "INSERT INTO People (Name, Count) VALUES (:aNames, :aCounts)")),
            "'1' | none");
  EXPECT_EQ(Shop("SELECT Name, Count, Price FROM People ORDER BY Count"), "Ann|7|2.5\nCy|30|\nDi|40|\n");

  EXPECT_EQ(Run("vMin:=30\nvName:=\"\"\nMake text array(aGot;0)\nMake longint array(aGotCounts;0)\n"
                "vPointer:=->vTotal\nvTotal:=0\n" +
                // The INTO clause ends a statement passed through.
                Block("SELECT Name FROM People WHERE Count = 7 INTO :vName;\n"
                      "SELECT Name, Count FROM People WHERE Count >= :vMin ORDER BY Count INTO :aGot, :aGotCounts;\n"
                      "SELECT SUM(Count) FROM People INTO :vPointer;\n"
                      "SELECT Name, 'x' FROM People WHERE Count > 35 INTO <<[Cities]Name>>, :Cities.Country") +
                "\nvSize:=Array element count(aGot)\nvLast:=aGotCounts{2}\nvCities:=Count table records([Cities])"),
            "'1' | none");
  EXPECT_EQ(Var("vName"), "'Ann'");
  EXPECT_EQ(Var("vSize"), "2");
  EXPECT_EQ(Var("vLast"), "40");
  EXPECT_EQ(Var("vTotal"), "77");  // through the pointer
  EXPECT_EQ(Rows("SELECT Name, Country FROM v_Cities"), "Di|x\n");

  // The local SQL server is not used: its file has no such rows.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v_People"), "0\n");
}

TEST_F(SQLBlocksPassThrough, AnODBCErrorStopsTheBlock) {
  EXPECT_EQ(Run(Block("INSERT INTO People (Name) VALUES ('first');\n"
                      "INSERT INTO Nowhere (Name) VALUES ('second');\n"
                      "INSERT INTO People (Name) VALUES ('third')")),
            "'0' | 1");
  EXPECT_EQ(Shop("SELECT Name FROM People"), "first\n");
  EXPECT_EQ(BlockError(), "1207 0:0 Failed to execute pass-through statement.");
  EXPECT_TRUE(Reported("no such table")) << testing::PrintToString(fStack);

  // A statement whose INTO targets do not bind runs nothing, nor do the statements after it.
  struct Case {
    const char* into;
    const char* error;
  };
  const Case cases[] = {
      {":vT, <<[]Name>>", "1101 0:0 Failed to extract INTO items."},
      {":Cities.Nothing", "1102 0:0 Failed to extract INTO items."},
      {":vNothing", "1413 0:0 Failed to extract INTO items."},
      {":vPointerToPointer", "1431 0:0 Failed to extract INTO items."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.into);
    EXPECT_EQ(Run(std::string("vT:=\"\"\nvP:=->vT\nvPointerToPointer:=->vP\n") +
                  Block(std::string("SELECT Name, Count FROM People INTO ") + c.into + ";\n"
                        "INSERT INTO People (Name) VALUES ('never')")),
              "'0' | -1");
    EXPECT_EQ(BlockError(), c.error);
  }
  EXPECT_EQ(Run(Block("SELECT Name FROM People INTO <<[People>>")), "'0' | -1");
  EXPECT_EQ(BlockError(), "1413 0:0 Failed to extract INTO items.");
  EXPECT_EQ(Shop("SELECT COUNT(*) FROM People"), "1\n");

  // The logout ends the pass-through: blocks go to the local SQL server again.
  EXPECT_EQ(Run("Close SQL connection\n" + Block("INSERT INTO People (Name) VALUES ('local')")), "'1' | none");
  EXPECT_EQ(Rows("SELECT Name FROM v_People"), "local\n");
}

}  // namespace
