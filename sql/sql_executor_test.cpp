// A prepared statement of the SQL component run by the executor in a process of the language
// harness: once per element of array references, once per record of a parameter table, not at all
// for empty arrays; and the targets the bindings take.
#include "platform/basalt/vref_adopt.h"
#include "sql/sql_executor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "components/sqls/sql_server.h"
#include "core/value/champvar.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"
#include "sql/sql_sessions.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

using kelp::AdoptRef;

// Table 1 "Items" (Code text, Qty long), table 2 "Log" (Qty long); arrays a3 and b3 of 3 elements,
// e0 of none, in the harness's process.
class SQLExecutorTest : public ::testing::Test {
 protected:
  // Besides the language arrays, b3{2} holds a quote and a DELETE statement, so the insert test
  // can show it is stored as plain text; a fresh base with tables Items and Log is created in a
  // test folder and an SQL session is opened on it.
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fHarness = std::make_unique<VLanguageHarness>();
    fHarness->DefineArray("a3", kCV_LongintArray, 3);
    fHarness->DefineArray("b3", kCV_TextArray, 3);
    fHarness->DefineArray("e0", kCV_LongintArray, 0);
    ASSERT_TRUE(fHarness->AddMethods(
        "=== Setup\n"
        "a3{1}:=10\na3{2}:=20\na3{3}:=30\n"
        "b3{1}:=\"x\"\nb3{2}:=\"y'); DELETE FROM Items; --\"\nb3{3}:=\"z\"\n"
        "vNum:=5\n"
        "=== Check\n"
        "Test none\n"));
    ASSERT_EQ(fHarness->Run("Setup"), 0) << fHarness->ErrorsText();

    fFolder = strata_test::MakeFolder("q7-sql-executor");
    fManager = AdoptRef(CStrataManager::RetainManager());
    auto file = [&](const char* name) { return AdoptRef(new VFile(VFilePath(VString(fFolder + "/" + name)))); };
    VError error = VE_OK;
    fBase = AdoptRef(fManager->CreateBase(file("base.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(fBase);
    auto structure = AdoptRef(new VValueBag);
    structure->AddElement("table", strata_test::TableBag("Items", {{"Code", kStrataField_String},
                                                                    {"Qty", kStrataField_Long}}).Get());
    structure->AddElement("table", strata_test::TableBag("Log", {{"Qty", kStrataField_Long}}).Get());
    ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
    // The structure must exist before the data file is created on it.
    ASSERT_TRUE(fBase->CreateData(file("base.q7d").Get(), 2, nullptr, 0, &error));
    fProcess = AdoptRef(fManager->NewContext());
    fContext = AdoptRef(fProcess->RetainBaseContext(fBase.Get(), true));
    // fSession receives the session that every Execute and TearDown use.
    ASSERT_EQ(fServer.OpenSQLConnection(fSession, fBase.Get(), fContext.Get(), true, 1, nullptr), VE_OK);
  }
  // The session is closed first, then the references are released from the last created to the
  // first, and the folder goes only after the base is released.
  void TearDown() override {
    fServer.CloseSQLConnection(fSession);
    fContext = nullptr;
    fProcess = nullptr;
    fBase = nullptr;
    fManager = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  // Prepares sql and runs it with the executor in a command of the process.
  VError Execute(const std::string& sql, VODBC_SQL_BindingsForExecute* bindings, sLONG8& outRows) {
    VSQLPreparedInfo info;
    VError error = fServer.PrepareSQLStatement(fSession, VString(sql), info);
    if (error) return error;
    VSQLReferenceList names;
    // A bare "?" is a parameter given explicitly: the component lists it without a name.
    for (const VString& name : info.fParameters)
      names.push_back(name.IsEmpty() ? std::nullopt : std::optional<VString>(name));
    fHarness->SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link* link) {
      // Validation runs only with bindings and only for SQL without a '?'; otherwise the bindings
      // are used exactly as the test set them, e.g. the column binding with its table number
      // already stored.
      if (bindings && !sql.empty() && sql.find('?') == std::string::npos)
        error = ValidateCommandParameters(link, info.fKind, names, *bindings, -1, nullptr, nullptr, false);
      sLONG8 columns = 0;
      std::vector<std::unique_ptr<VValueSingle>> values;
      // Runs only if validation passed; both results land in error, captured by reference.
      if (!error)
        error = ODBC_SQL_Executor(link, &fServer, fSession, 0, bindings, names, outRows, columns, values, nullptr,
                                  fBase.Get());
    });
    fHarness->Run("Check");
    return error;
  }
  std::string Rows(const char* sql) {
    // The cache is flushed so the data file read by SQLite holds the rows just written.
    fManager->FlushCache(true, false, 0);
    return strata_test::RunSQLite(fFolder + "/base.q7d", sql);
  }

  std::unique_ptr<VLanguageHarness> fHarness;
  std::string fFolder;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fContext;
  VSQLServer fServer;
  sLONG8 fSession = -1;
};

TEST_F(SQLExecutorTest, RunsOncePerParameterSet) {
  VODBC_SQL_BindingsForExecute bindings(0, VString());
  sLONG8 rows = 0;
  // Three sets: (x, 10+5), (the quoted text, 20+5), (z, 30+5); rows is 1, the last insert's count.
  ASSERT_EQ(Execute("INSERT INTO Items VALUES (:b3, :a3 + :vNum)", &bindings, rows), VE_OK);
  EXPECT_EQ(bindings.GetRowCount(), 3);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(Rows("SELECT Code, Qty FROM v_Items ORDER BY rec"), "x|15\ny'); DELETE FROM Items; --|25\nz|35\n");

  // Empty arrays: no set, nothing runs.
  VODBC_SQL_BindingsForExecute empty(0, VString());
  // e0 has no elements, so the row count is 0 and the insert never runs.
  ASSERT_EQ(Execute("INSERT INTO Log VALUES (:e0)", &empty, rows), VE_OK);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v_Log"), "0\n");

  // A column parameter: one set per record of its table, with that record's value.
  VODBC_SQL_BindingsForExecute columns(0, VString());
  VSQLExplicitParameter column;
  column.fKind = VSQLExplicitParameter::kColumn;
  column.fTable = 1;
  // Field 2 of Items is Qty, holding 15, 25, 35; each record's value replaces the explicit
  // parameter, so "? * 2" inserts 30, 50, 70.
  column.fField = 2;
  columns.ExplicitParameters().push_back(column);
  columns.SetTableNumber(1);
  EXPECT_EQ(columns.GetParameterTableRecordCount(fBase.Get()), 3);
  ASSERT_EQ(Execute("INSERT INTO Log VALUES (? * 2)", &columns, rows), VE_OK);
  EXPECT_EQ(Rows("SELECT Qty FROM v_Log ORDER BY rec"), "30\n50\n70\n");

  // Without bindings: one set.
  ASSERT_EQ(Execute("DELETE FROM Log WHERE Qty > 40", nullptr, rows), VE_OK);
  EXPECT_EQ(rows, 2);
}

TEST_F(SQLExecutorTest, BindingsTakeVariablesOrFieldsOfOneTable) {
  VODBC_SQL_BindingsForExecute bindings(0, VString());
  VError error = VE_OK, missing = VE_OK, notVariable = VE_OK;
  fHarness->SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link* link) {
    // With a link the names must be existing variables; a missing variable or an expression such
    // as "vNum + 1" fails with ('SQLS', 1429).
    error = bindings.StoreBindDefinitions({VString("a3"), VString("vNum")}, -1, link, fBase.Get(), true);
    missing = bindings.StoreBindDefinitions({VString("a3"), VString("vNowhere")}, -1, link, fBase.Get(), false);
    notVariable = bindings.StoreBindDefinitions({VString("vNum + 1")}, -1, link, fBase.Get(), false);
  });
  fHarness->Run("Check");
  EXPECT_EQ(error, VE_OK);
  EXPECT_EQ(missing, MakeSQLServerError(1429));
  EXPECT_EQ(notVariable, MakeSQLServerError(1429));
  EXPECT_FALSE(bindings.IsArray());

  // Without a link the names are fields of table 1: "Items.Qty" resolves to field 2 and the
  // unqualified "Code" to field 1.
  EXPECT_EQ(bindings.StoreBindDefinitions({VString("Items.Qty"), VString("Code")}, 1, nullptr, fBase.Get(), false),
            VE_OK);
  EXPECT_EQ(bindings.GetIntoFields(), (std::vector<sLONG>{2, 1}));
  EXPECT_EQ(bindings.GetIntoTableNumber(), 1);
  // A field of another table and an unknown name both fail with ('SQLS', 1429); table 9 does not
  // exist in a two-table base, giving ('SQLS', 1101).
  EXPECT_EQ(bindings.StoreBindDefinitions({VString("Log.Qty")}, 1, nullptr, fBase.Get(), false),
            MakeSQLServerError(1429));
  EXPECT_EQ(bindings.StoreBindDefinitions({VString("Nope")}, 1, nullptr, fBase.Get(), false), MakeSQLServerError(1429));
  EXPECT_EQ(bindings.StoreBindDefinitions({VString("Qty")}, 9, nullptr, fBase.Get(), false), MakeSQLServerError(1101));
  // Reset returns the INTO table to -1 and empties the INTO fields.
  bindings.Reset();
  EXPECT_EQ(bindings.GetIntoTableNumber(), -1);
  EXPECT_TRUE(bindings.GetIntoFields().empty());

  const struct {
    uint8_t kind;
    bool array;
  } kinds[] = {{kCV_LongintArray, true}, {kCV_TextArray, true}, {kCV_BooleanArray, true}, {kCV_Long8Array, false},
               {kCV_PointerArray, false}, {kCV_Longint, false}};
  // Longint, text and boolean arrays count as arrays; a long8 array, a pointer array and a scalar
  // longint do not.
  for (const auto& k : kinds) {
    ChampVar cell{};
    cell.kind = k.kind;
    EXPECT_EQ(ChampVarIsArray(cell), k.array) << int(k.kind);
  }
}

}  // namespace
