// The SQL server component on a real base: queries by the structure's names against the SQLite
// shell reading the file's views, what a session sees of unflushed and uncommitted records, bound
// references, rights, and the preparation's references and errors.
#include "components/sqls/sql_server.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "components/sqls/sql_statement_text.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_journal.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "engine/strata_types.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

using kelp::AdoptRef;

// Table 1 "Les Clients" (Prénom text, Âge long, Ville text); table 2 "Orders" (Client long, Amount long).
class SQLServerTest : public ::testing::Test {
 protected:
  // Both tables' names carry spaces and accents to exercise quoting. Records are numbered from 0
  // in save order, so the clients are records 0 to 3 and each order's Client holds a client's
  // record number.
  void SetUp() override {
    fFolder = strata_test::MakeFolder("q7-sqls");
    fManager = AdoptRef(CStrataManager::RetainManager());
    auto file = [&](const char* name) { return AdoptRef(new VFile(VFilePath(VString(fFolder + "/" + name)))); };
    VError error = VE_OK;
    fBase = AdoptRef(fManager->CreateBase(file("base.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(fBase);
    auto structure = AdoptRef(new VValueBag);
    structure->AddElement("table", strata_test::TableBag("Les Clients", {{"Prénom", kStrataField_String},
                                                                        {"Âge", kStrataField_Long},
                                                                        {"Ville", kStrataField_String}}).Get());
    structure->AddElement(
        "table", strata_test::TableBag("Orders", {{"Client", kStrataField_Long}, {"Amount", kStrataField_Long}}).Get());
    ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
    fDataPath = fFolder + "/base.q7d";
    ASSERT_TRUE(fBase->CreateData(file("base.q7d").Get(), 2, nullptr, 0, &error));
    fProcess = AdoptRef(fManager->NewContext());
    fContext = AdoptRef(fProcess->RetainBaseContext(fBase.Get(), true));
    const struct {
      const char* name;
      sLONG age;
      const char* city;
    } clients[] = {{"Zoé", 31, "Lyon"}, {"Ana", 25, "Paris"}, {"Bob", 47, "Lyon"}, {"Émile", 25, "Nantes"}};
    for (const auto& c : clients) Add(1, {VString(c.name), sLONG8(c.age), VString(c.city)});
    const sLONG orders[][2] = {{1, 10}, {1, 5}, {3, 7}, {2, 1}, {3, 2}};
    for (const auto& o : orders) Add(2, {sLONG8(o[0]), sLONG8(o[1])});
    // Flushes so the shell sees the records; the session opens for user 1 with no read callback.
    fManager->FlushCache(true, false, 0);
    ASSERT_EQ(fServer.OpenSQLConnection(fSession, fBase.Get(), fContext.Get(), true, 1, nullptr), VE_OK);
  }
  // The session is closed before its context is released.
  void TearDown() override {
    fServer.CloseSQLConnection(fSession);
    fContext = nullptr;
    fProcess = nullptr;
    fBase = nullptr;
    fManager = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  using Cell = std::variant<VString, sLONG8>;
  // Saves a new record of table with the values of its fields in order, in context (fContext when null).
  void Add(sLONG table, const std::vector<Cell>& values, CStrataBaseContext* context = nullptr) {
    // Value i goes to field i + 1, as field numbers start at 1; the variant picks SetString or
    // SetLong8.
    context = context ? context : fContext.Get();
    auto t = AdoptRef(fBase->RetainNthTable(table, context));
    auto record = AdoptRef(t->NewRecord(context));
    for (size_t i = 0; i < values.size(); ++i) {
      if (const VString* text = std::get_if<VString>(&values[i]))
        record->SetString(sLONG(i + 1), *text);
      else
        record->SetLong8(sLONG(i + 1), std::get<sLONG8>(values[i]));
    }
    ASSERT_TRUE(record->Save());
  }

  // The rows of sql run in session, as the SQLite shell prints them ("|" between columns); the
  // error's number (0 when it ran) in outError.
  std::string Query(sLONG8 session, const std::string& sql, const std::vector<const VValueSingle*>& parameters = {},
                    VError* outError = nullptr) {
    // Prepares and runs statement 0 only; a failure answers "error N: text" with the preparation's
    // error text, otherwise each row joins its cells with "|" and ends with a newline, as the
    // shell prints.
    VSQLPreparedInfo info;
    VError error = fServer.PrepareSQLStatement(session, VString(sql), info);
    sLONG rows = 0;
    if (!error) error = fServer.ExecuteSQLStatement(session, 0, parameters, rows);
    if (outError) *outError = error;
    if (error) return "error " + std::to_string(NumberOfError(error)) + ": " + info.fErrorText.ToUTF8();
    sLONG count = 0, columns = 0;
    fServer.GetResultSize(session, count, columns);
    std::string out;
    for (sLONG r = 0; r < count; ++r) {
      for (sLONG c = 0; c < columns; ++c) {
        std::unique_ptr<VValueSingle> value;
        fServer.GetResultValue(session, r, c, value);
        VString text;
        // A null value prints as an empty cell, as the shell prints NULL.
        if (value) value->GetString(text);
        out += (c ? "|" : "") + text.ToUTF8();
      }
      out += "\n";
    }
    return out;
  }

  std::string fFolder, fDataPath;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fContext;
  VSQLServer fServer;
  sLONG8 fSession = -1;
};

// Each case compares this component against the shell on the same file; the fifth names the table
// in lower case and matches no row, so both sides print nothing.
TEST_F(SQLServerTest, QueriesByStructureNamesGiveTheRowsOfTheFilesViews) {
  // Each statement by the structure's names, and the same through the file's v_ views in the shell.
  const struct {
    const char* ours;
    const char* shell;
  } cases[] = {
      {"SELECT \"Prénom\", \"Âge\" FROM \"Les Clients\" WHERE \"Âge\" > 26 ORDER BY \"Prénom\"",
       "SELECT \"Prénom\", \"Âge\" FROM \"v_Les Clients\" WHERE \"Âge\" > 26 ORDER BY \"Prénom\""},
      {"SELECT Ville, COUNT(*), SUM(\"Âge\") FROM \"Les Clients\" GROUP BY Ville ORDER BY Ville",
       "SELECT Ville, COUNT(*), SUM(\"Âge\") FROM \"v_Les Clients\" GROUP BY Ville ORDER BY Ville"},
      {"SELECT c.\"Prénom\", SUM(o.Amount) FROM \"Les Clients\" c JOIN Orders o ON o.Client = c.rec "
       "GROUP BY c.rec ORDER BY 2 DESC",
       "SELECT c.\"Prénom\", SUM(o.Amount) FROM \"v_Les Clients\" c JOIN v_Orders o ON o.Client = c.rec "
       "GROUP BY c.rec ORDER BY 2 DESC"},
      {"SELECT * FROM \"Les Clients\" WHERE rec IN (SELECT Client FROM Orders WHERE Amount < 3) ORDER BY rec",
       "SELECT * FROM \"v_Les Clients\" WHERE rec IN (SELECT Client FROM v_Orders WHERE Amount < 3) ORDER BY rec"},
      {"SELECT \"Prénom\" FROM \"les clients\" WHERE Ville = 'Nowhere'",
       "SELECT \"Prénom\" FROM \"v_Les Clients\" WHERE Ville = 'Nowhere'"},
  };
  for (const auto& c : cases) {
    // The shell takes the statement inside double quotes: names go in brackets there.
    std::string shell = c.shell;
    // Successive double quotes turn alternately into "[" and "]": "v_Les Clients" in quotes
    // becomes [v_Les Clients]. An odd count would leave the last "[" unclosed.
    for (bool open = true; shell.find('"') != std::string::npos; open = !open) shell[shell.find('"')] = open ? '[' : ']';
    std::string expected = strata_test::RunSQLite(fDataPath, shell);
    EXPECT_EQ(Query(fSession, c.ours), expected) << c.ours;
  }
  // The file holds the four records of the setup.
  EXPECT_EQ(strata_test::RunSQLite(fDataPath, "SELECT COUNT(*) FROM [v_Les Clients]"), "4\n");
}

TEST_F(SQLServerTest, SeesUnflushedRecordsAndOnlyItsOwnTransaction) {
  // Saved in fContext without a flush and outside any transaction, so every session sees it.
  Add(1, {VString("Unflushed"), sLONG8(99), VString("Brest")});
  EXPECT_EQ(Query(fSession, "SELECT \"Prénom\" FROM \"Les Clients\" WHERE \"Âge\" = 99"), "Unflushed\n");

  auto otherProcess = AdoptRef(fManager->NewContext());
  auto other = AdoptRef(otherProcess->RetainBaseContext(fBase.Get(), true));
  sLONG8 otherSession = -1;
  ASSERT_EQ(fServer.OpenSQLConnection(otherSession, fBase.Get(), other.Get(), true, 1, nullptr), VE_OK);

  // The transaction belongs to fContext, the context of fSession; the other session works on its
  // own context.
  ASSERT_EQ(fContext->StartTransaction(), VE_OK);
  Add(1, {VString("Pending"), sLONG8(5), VString("Brest")});
  {
    auto table = AdoptRef(fBase->RetainNthTable(1, fContext.Get()));
    // Record 0 is loaded for writing and its age set from 31 to 32; record 2 is then deleted.
    auto zoe = AdoptRef(table->LoadRecord(0, kStrataLoad_Write, fContext.Get()));  // record numbers start at 0
    ASSERT_TRUE(zoe);
    zoe->SetLong(2, 32);
    ASSERT_TRUE(zoe->Save());
    ASSERT_EQ(table->DeleteRecord(2, fContext.Get()), VE_OK);  // Bob
  }
  const char* sql = "SELECT \"Prénom\", \"Âge\" FROM \"Les Clients\" WHERE Ville IN ('Lyon', 'Brest') ORDER BY rec";
  // The own session sees the pending insert, the new age and the deletion; the other sees only
  // what was saved outside the transaction.
  EXPECT_EQ(Query(fSession, sql), "Zoé|32\nUnflushed|99\nPending|5\n");
  EXPECT_EQ(Query(otherSession, sql), "Zoé|31\nBob|47\nUnflushed|99\n");
  ASSERT_EQ(fContext->RollBackTransaction(), VE_OK);
  // After the rollback the own session sees what the other saw.
  EXPECT_EQ(Query(fSession, sql), "Zoé|31\nBob|47\nUnflushed|99\n");
  fServer.CloseSQLConnection(otherSession);
}

// Five reference forms each bind one value: a real 25.0 matches the long ages of 25, a true
// boolean matches the one client over 40, and a null pointer binds SQL NULL, which equals nothing.
TEST_F(SQLServerTest, ReferencesBindAsValuesNeverAsText) {
  VStringValue name(VString("Ana"));
  VLong age(25);
  VReal real(25.0);
  VBoolean yes(true);
  const struct {
    const char* sql;
    const VValueSingle* value;
    const char* rows;
  } cases[] = {
      {"SELECT \"Prénom\" FROM \"Les Clients\" WHERE \"Prénom\" = :vName", &name, "Ana\n"},
      {"SELECT \"Prénom\" FROM \"Les Clients\" WHERE \"Âge\" = <<vAge>> ORDER BY rec", &age, "Ana\nÉmile\n"},
      {"SELECT \"Prénom\" FROM \"Les Clients\" WHERE \"Âge\" = :$1 ORDER BY rec", &real, "Ana\nÉmile\n"},
      {"SELECT COUNT(*) FROM \"Les Clients\" WHERE (\"Âge\" > 40) = :[T]Flag", &yes, "1\n"},
      {"SELECT COUNT(*) FROM \"Les Clients\" WHERE \"Prénom\" = :vMissing", nullptr, "0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Query(fSession, c.sql, {c.value}), c.rows) << c.sql;

  // The text holds quotes, semicolons and a comment mark; bound as one value it matches no name,
  // and the table's count stays 4 both in the session and in the file after a flush.
  VStringValue injection(VString("x'; DROP TABLE t; DELETE FROM \"Les Clients\"; --"));
  EXPECT_EQ(Query(fSession, "SELECT COUNT(*) FROM \"Les Clients\" WHERE \"Prénom\" = :vText", {&injection}), "0\n");
  EXPECT_EQ(Query(fSession, "SELECT COUNT(*) FROM \"Les Clients\""), "4\n");
  fManager->FlushCache(true, false, 0);
  EXPECT_EQ(strata_test::RunSQLite(fDataPath, "SELECT COUNT(*) FROM [v_Les Clients]"), "4\n");
}

TEST_F(SQLServerTest, BadStatementsAreRefusedWithWhereAndWhy) {
  const struct {
    const char* sql;
    uLONG error;
    sLONG line, position;  // 0: not checked
  } cases[] = {
      {"SELECT \"Prénom\"\n  FROM \"Les Clients\"\n  WHERE Ville = = 'x'", kSQLErrSyntax, 3, 17},
      {"SELECT * FROM Nothing", kSQLErrSyntax, 1, 15},
      {"SELECT Nope FROM Orders", kSQLErrSyntax, 1, 8},
      {"SELECT rec FROM Orders, \"Les Clients\"", kSQLErrSyntax, 0, 0},  // ambiguous
      {"SELECT * FROM v_Orders", kSQLErrNotAQuery, 0, 0},
      {"SELECT * FROM q7_data", kSQLErrNotAQuery, 0, 0},
      {"SELECT * FROM sqlite_schema", kSQLErrNotAQuery, 0, 0},
      {"  -- nothing\n ; ", kSQLErrNothingToRun, 0, 0},
      {"\n  UPDATE Orders Amount = 1", kSQLErrSyntax, 2, 3},
      {"CREATE VIEW v AS SELECT 1", kSQLErrSyntax, 1, 1},
      {"BEGIN DEFERRED", kSQLErrSyntax, 1, 1},
  };
  // The file's own views and tables, and SQLite's schema table, answer kSQLErrNotAQuery rather
  // than a syntax error: they are not reachable by name.
  for (const auto& c : cases) {
    VSQLPreparedInfo info;
    VError error = fServer.PrepareSQLStatement(fSession, VString(c.sql), info);
    EXPECT_EQ(error, MakeSQLServerError(c.error)) << c.sql << ": " << info.fErrorText.ToUTF8();
    if (c.line) {
      EXPECT_EQ(info.fErrorLine, c.line) << c.sql;
      EXPECT_EQ(info.fErrorPosition, c.position) << c.sql;
    }
  }
  // Statements the component does not run are refused when they run.
  for (const char* sql : {"PRAGMA writable_schema = 1", "VACUUM", "ATTACH 'x' AS y"}) {
    VError error = VE_OK;
    Query(fSession, sql, {}, &error);
    EXPECT_EQ(error, MakeSQLServerError(kSQLErrUnsupported)) << sql;
  }
  // The refusals leave the session usable and Orders unchanged.
  EXPECT_EQ(Query(fSession, "SELECT COUNT(*) FROM Orders"), "5\n");

  // The limit is 20 and the statement is 28 characters long, so preparation refuses it; the
  // setting holds for this fixture's server only.
  fServer.SetMaxStatementLength(20);
  VSQLPreparedInfo info;
  EXPECT_EQ(fServer.PrepareSQLStatement(fSession, VString("SELECT * FROM Orders WHERE 1"), info),
            MakeSQLServerError(kSQLErrTooLong));
}

TEST_F(SQLServerTest, RightsRefuseTablesTheUserMayNotRead) {
  // The read callback excludes table 2, so the subquery on Orders is refused with a message naming
  // the table.
  sLONG8 limited = -1;
  ASSERT_EQ(fServer.OpenSQLConnection(limited, fBase.Get(), fContext.Get(), true, 5,
                                      [](sLONG table) { return table != 2; }),
            VE_OK);
  EXPECT_EQ(Query(limited, "SELECT COUNT(*) FROM \"Les Clients\""), "4\n");
  VError error = VE_OK;
  EXPECT_EQ(Query(limited, "SELECT * FROM \"Les Clients\" WHERE rec IN (SELECT Client FROM Orders)", {}, &error),
            "error 1202: No access to the table \"Orders\".");
  // Turning access rights off on the server reaches this already-open session, which now reads
  // Orders.
  fServer.SetUseAccessRights(false);
  EXPECT_EQ(Query(limited, "SELECT COUNT(*) FROM Orders"), "5\n");
  fServer.CloseSQLConnection(limited);

  // A base without its data open takes no session.
  VError error2 = VE_OK;
  auto bare = AdoptRef(fManager->CreateBase(AdoptRef(new VFile(VFilePath(VString(fFolder + "/bare.q7b")))).Get(), 2,
                                         nullptr, &error2));
  ASSERT_TRUE(bare);
  auto bareContext = AdoptRef(fProcess->RetainBaseContext(bare.Get(), true));
  sLONG8 none = -1;
  EXPECT_EQ(fServer.OpenSQLConnection(none, bare.Get(), bareContext.Get(), false, 1, nullptr),
            MakeSQLServerError(kSQLErrNoSession));
  // A null base and context answer the same error.
  EXPECT_EQ(fServer.OpenSQLConnection(none, nullptr, nullptr, true, 1, nullptr), MakeSQLServerError(kSQLErrNoSession));
}

TEST_F(SQLServerTest, ResultsGoIntoRecordsAndSelections) {
  // The result of a query on one table can be retained as a selection: here the two Lyon clients.
  Query(fSession, "SELECT * FROM \"Les Clients\" WHERE Ville = 'Lyon' ORDER BY rec");
  auto selection = AdoptRef(fServer.RetainResultSelection(fSession));
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->CountRecordsInSelection(fContext.Get()), 2);

  // The grouped result is three rows: client 1 with 10 + 5 = 15, client 2 with 1, client 3 with 7
  // + 2 = 9.
  Query(fSession, "SELECT Client, SUM(Amount) FROM Orders GROUP BY Client ORDER BY Client");
  // The three rows land as new Orders records 5 to 7 in fields 1 and 2, as the next query shows.
  ASSERT_EQ(fServer.LoadResultIntoFields(fSession, fBase.Get(), 2, {1, 2}, 3, 2, 0), VE_OK);
  EXPECT_EQ(Query(fSession, "SELECT Client, Amount FROM Orders WHERE rec >= 5 ORDER BY rec"), "1|15\n2|1\n3|9\n");
}

// The changes of one statement: the error's number (0 when it ran) and the records it changed.
struct Change {
  uLONG error;
  sLONG rows;
};

class SQLChangeTest : public SQLServerTest {
 protected:
  // Prepares and runs statement 0, answering 0 as the error number when both succeed; rows stays 0
  // when preparation fails.
  Change Run(sLONG8 session, const std::string& sql, const std::vector<const VValueSingle*>& parameters = {}) {
    VSQLPreparedInfo info;
    VError error = fServer.PrepareSQLStatement(session, VString(sql), info);
    sLONG rows = 0;
    if (!error) error = fServer.ExecuteSQLStatement(session, 0, parameters, rows);
    return {NumberOfError(error), rows};
  }
  // The clients as the file holds them after a flush, read by the SQLite shell.
  std::string FileClients() {
    fManager->FlushCache(true, false, 0);
    return strata_test::RunSQLite(fDataPath, "SELECT [Prénom], [Âge], Ville FROM [v_Les Clients] ORDER BY rec");
  }
  // The setup's four clients in record order, as the shell prints them; tests compare against it
  // to show nothing changed.
  static constexpr const char* kClients = "Zoé|31|Lyon\nAna|25|Paris\nBob|47|Lyon\nÉmile|25|Nantes\n";
};

// A trigger of the test database: a save of a client older than 100 is refused; every call counted.
class AgeTrigger : public StrataTriggerManager {
 public:
  // Counts every call by kind, and refuses any call whose record has field 2 over 100, deletions
  // included.
  VError CallTrigger(sLONG kind, CStrataRecord* record, CStrataBaseContext*) override {
    ++fCalls[kind];
    return record->GetLong(2) > 100 ? VE_DB_TRIGGER_REFUSED : VE_OK;
  }
  // Triggers exist only for table 1, so writes to Orders add no calls to the counts.
  bool IsTriggerExisting(sLONG, sWORD table) override { return table == 1; }
  int fCalls[4] = {0, 0, 0, 0};
};

TEST_F(SQLChangeTest, WritesGoThroughTheEngineRecords) {
  AgeTrigger trigger;
  fBase->SetTriggerManager(&trigger);
  auto journal = AdoptRef(new VFile(VFilePath(VString(fFolder + "/sql.journal"))));
  ASSERT_EQ(fBase->SetJournalFile(journal.Get()), VE_OK);
  // The name holds quotes and SQL text; bound as a value it is stored as written, as the file
  // listing shows.
  VStringValue name(VString("O'Neil\"; DELETE FROM Orders; --"));
  VLong age(60);
  VStringValue lyon(VString("Lyon"));
  const struct {
    const char* sql;
    std::vector<const VValueSingle*> parameters;
    Change expected;
  } cases[] = {
      {"INSERT INTO \"Les Clients\" VALUES (:vName, :vAge, 'Brest')", {&name, &age}, {0, 1}},
      {"INSERT INTO \"Les Clients\"(Ville, \"Prénom\") VALUES ('Nice', 'Léa'), ('Metz', NULL)", {}, {0, 2}},
      {"INSERT INTO Orders(Client, Amount) SELECT rec, \"Âge\" * 2 FROM \"Les Clients\" WHERE Ville = :v", {&lyon},
       {0, 2}},
      {"UPDATE \"Les Clients\" SET \"Âge\" = \"Âge\" + 1, Ville = upper(Ville) WHERE Ville = :v", {&lyon}, {0, 2}},
      {"DELETE FROM \"Les Clients\" WHERE \"Prénom\" IS NULL", {}, {0, 1}},
      {"UPDATE Orders SET Amount = 0 WHERE 0", {}, {0, 0}},
  };
  // Traced: the second insert leaves its rows' ages empty; the insert-select copies the two Lyon
  // clients, records 0 and 2, with doubled ages 62 and 94; the update raises their ages to 32 and
  // 48 and upper-cases the city; the delete removes the row with no first name; the last update
  // matches nothing.
  for (const auto& c : cases) {
    Change done = Run(fSession, c.sql, c.parameters);
    EXPECT_EQ(done.error, c.expected.error) << c.sql;
    EXPECT_EQ(done.rows, c.expected.rows) << c.sql;
  }
  // The engine's records hold the changes; the triggers ran for each save and deletion.
  auto clients = AdoptRef(fBase->RetainNthTable(1, fContext.Get()));
  auto bob = AdoptRef(clients->LoadRecord(2, kStrataLoad_ReadOnly, fContext.Get()));
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->GetLong(2), 48);
  // Three new clients were saved (one, then two), two existing ones updated and one deleted; the
  // Orders inserts add nothing.
  EXPECT_EQ(trigger.fCalls[kStrataTrigger_SaveNew], 3);
  EXPECT_EQ(trigger.fCalls[kStrataTrigger_SaveExisting], 2);
  EXPECT_EQ(trigger.fCalls[kStrataTrigger_Delete], 1);
  EXPECT_EQ(FileClients(), "Zoé|32|LYON\nAna|25|Paris\nBob|48|LYON\nÉmile|25|Nantes\n"
                           "O'Neil\"; DELETE FROM Orders; --|60|Brest\nLéa||Nice\n");
  EXPECT_EQ(strata_test::RunSQLite(fDataPath, "SELECT Client, Amount FROM v_Orders WHERE rec >= 5 ORDER BY rec"),
            "0|62\n2|94\n");
  // The journal holds every change, each statement as one transaction.
  {
    auto parser = AdoptRef(fManager->NewJournalParser());
    sLONG8 count = 0;
    ASSERT_EQ(parser->Open(journal.Get(), count), VE_OK);
    int actions[8] = {};
    for (sLONG8 n = 1; n <= count; ++n) {
      CStrataJournalData* data = nullptr;
      ASSERT_EQ(parser->RetainNthOperation(n, &data), VE_OK);
      // Action types of 8 or more are not counted.
      if (data->GetActionType() < 8) ++actions[data->GetActionType()];
      data->Release();
    }
    // Five creations are three clients and two orders; the five commits are one per statement that
    // changed records, the sixth statement having changed none.
    EXPECT_EQ(actions[kStrataJournal_CreateRecord], 5);
    EXPECT_EQ(actions[kStrataJournal_ModifyRecord], 2);
    EXPECT_EQ(actions[kStrataJournal_DeleteRecord], 1);
    EXPECT_EQ(actions[kStrataJournal_Commit], 5);
  }

  // A trigger that refuses one save leaves every record of the statement as it was.
  EXPECT_EQ(Run(fSession, "UPDATE \"Les Clients\" SET \"Âge\" = \"Âge\" * 3 WHERE Ville = 'LYON' OR Ville = 'Brest'").error,
            kSQLErrWriteRefused);
  // Ages would triple, 32 to 96 and 48 to 144 for LYON, 60 to 180 for Brest; the trigger refuses
  // past 100, so the statement fails and none of the three changes stays.
  EXPECT_EQ(FileClients(), "Zoé|32|LYON\nAna|25|Paris\nBob|48|LYON\nÉmile|25|Nantes\n"
                           "O'Neil\"; DELETE FROM Orders; --|60|Brest\nLéa||Nice\n");
  // The manager is cleared while the trigger object still exists.
  fBase->SetTriggerManager(nullptr);
}

// Every case is refused and the clients stay as set up; COMMIT and ROLLBACK fail with no
// transaction open.
TEST_F(SQLChangeTest, BadChangesAreRefusedAndChangeNothing) {
  const struct {
    const char* sql;
    uLONG error;
  } cases[] = {
      {"INSERT INTO \"Les Clients\"(Nope) VALUES (1)", kSQLErrSyntax},
      {"INSERT INTO Nowhere VALUES (1)", kSQLErrSyntax},
      {"INSERT INTO Orders VALUES (1)", kSQLErrSyntax},          // one value for two fields
      {"INSERT INTO Orders VALUES (1, 2), (3)", kSQLErrSyntax},  // rows of different widths
      {"UPDATE Orders SET Nope = 1", kSQLErrSyntax},
      {"UPDATE Orders SET Amount = 1 WHERE Nope = 2", kSQLErrSyntax},
      {"UPDATE Orders SET Amount = Amount / 'x' WHERE", kSQLErrSyntax},
      {"DELETE Orders", kSQLErrSyntax},
      {"INSERT INTO Orders SELECT 1, 2 FROM q7_data", kSQLErrNotAQuery},
      {"COMMIT", kSQLErrNoTransaction},
      {"ROLLBACK", kSQLErrNoTransaction},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(fSession, c.sql).error, c.error) << c.sql;
  EXPECT_EQ(FileClients(), kClients);
  // Numbers past every range, in literals and parameter numbers, read as SQL reads them.
  Change huge = Run(fSession, "INSERT INTO Orders VALUES (?99999999999999999999999, 1e99999), (-9223372036854775808, 2)");
  // A parameter number with no value given binds NULL, and out-of-range numbers end at the long
  // field's bounds: the output shows an empty Client and 2147483647, then -2147483648.
  EXPECT_EQ(huge.error, 0u);
  EXPECT_EQ(huge.rows, 2);
  EXPECT_EQ(Query(fSession, "SELECT * FROM Orders WHERE rec >= 5"), "5||2147483647\n6|-2147483648|2\n");
  // Deleting the two rows brings Orders back to five.
  EXPECT_EQ(Run(fSession, "DELETE FROM Orders WHERE rec >= 5").rows, 2);
  EXPECT_EQ(Query(fSession, "SELECT COUNT(*) FROM Orders"), "5\n");

  // A user who may read Orders but not change it.
  ASSERT_EQ(fServer.SetSessionRights(fSession, [](sLONG table) { return table != 2; }, false), VE_OK);
  // The new write callback excludes table 2 and design is off: Orders may not change, while record
  // 3 of the clients can still be deleted.
  EXPECT_EQ(Run(fSession, "DELETE FROM Orders").error, kSQLErrNotWritable);
  EXPECT_EQ(Run(fSession, "DELETE FROM \"Les Clients\" WHERE rec = 3").rows, 1);
}

TEST_F(SQLChangeTest, ALockedRecordStopsTheStatementWhole) {
  // Another context loads record 2 for writing and holds it until held is released below.
  auto otherProcess = AdoptRef(fManager->NewContext());
  auto other = AdoptRef(otherProcess->RetainBaseContext(fBase.Get(), true));
  auto clients = AdoptRef(fBase->RetainNthTable(1, other.Get()));
  auto held = AdoptRef(clients->LoadRecord(2, kStrataLoad_Write, other.Get()));  // Bob, held by the other process
  ASSERT_TRUE(held && !held->IsReadOnly());

  // A statement that would touch the held record fails whole, with no record changed, as the file
  // shows; one that avoids it changes records 1 and 3.
  EXPECT_EQ(Run(fSession, "UPDATE \"Les Clients\" SET \"Âge\" = 0").error, kSQLErrRecordLocked);
  EXPECT_EQ(Run(fSession, "DELETE FROM \"Les Clients\" WHERE Ville = 'Lyon'").error, kSQLErrRecordLocked);
  EXPECT_EQ(FileClients(), kClients);
  EXPECT_EQ(Run(fSession, "UPDATE \"Les Clients\" SET \"Âge\" = 0 WHERE Ville <> 'Lyon'").rows, 2);

  // Inside a transaction, the statement that stopped is undone and the ones before it stay.
  EXPECT_EQ(Run(fSession, "START TRANSACTION").error, 0u);
  // Inside the transaction record 0 becomes Paris; the next update fails on the held record and
  // only it is undone, so record 1 was already Paris and record 2 keeps Lyon.
  EXPECT_EQ(Run(fSession, "UPDATE \"Les Clients\" SET Ville = 'Paris' WHERE rec = 0").rows, 1);
  EXPECT_EQ(Run(fSession, "UPDATE \"Les Clients\" SET Ville = 'Nice'").error, kSQLErrRecordLocked);
  EXPECT_EQ(Query(fSession, "SELECT Ville FROM \"Les Clients\" ORDER BY rec"), "Paris\nParis\nLyon\nNantes\n");
  // COMMIT keeps record 0's change; with held released, the file shows it with the earlier zero
  // ages.
  EXPECT_EQ(Run(fSession, "COMMIT").error, 0u);
  held = nullptr;
  EXPECT_EQ(FileClients(), "Zoé|31|Paris\nAna|0|Paris\nBob|47|Lyon\nÉmile|0|Nantes\n");
}

TEST_F(SQLChangeTest, TransactionsAreTheContexts) {
  auto otherProcess = AdoptRef(fManager->NewContext());
  auto other = AdoptRef(otherProcess->RetainBaseContext(fBase.Get(), true));
  sLONG8 otherSession = -1;
  ASSERT_EQ(fServer.OpenSQLConnection(otherSession, fBase.Get(), other.Get(), true, 1, nullptr), VE_OK);
  const char* count = "SELECT COUNT(*) FROM \"Les Clients\"";

  // BEGIN raises fContext's transaction level to 1; the own session counts 5 with its insert, then
  // 4 after deleting record 0.
  EXPECT_EQ(Run(fSession, "BEGIN").error, 0u);
  EXPECT_EQ(Run(fSession, "INSERT INTO \"Les Clients\" VALUES ('Tom', 9, 'Pau')").rows, 1);
  EXPECT_EQ(Query(fSession, count), "5\n");  // COUNT(*) over the transaction's rows
  EXPECT_EQ(Run(fSession, "DELETE FROM \"Les Clients\" WHERE rec = 0").rows, 1);
  EXPECT_EQ(fContext->GetTransactionLevel(), 1);
  EXPECT_EQ(Query(fSession, count), "4\n");
  // The other session sees 4 committed clients, record 0 among them.
  EXPECT_EQ(Query(otherSession, count), "4\n");
  EXPECT_EQ(Query(otherSession, "SELECT COUNT(*) FROM \"Les Clients\" WHERE rec = 0"), "1\n");
  EXPECT_EQ(Run(fSession, "ROLLBACK TRANSACTION").error, 0u);
  EXPECT_EQ(FileClients(), kClients);

  EXPECT_EQ(Run(fSession, "START TRANSACTION").error, 0u);
  // The nested level's COMMIT ends only that level; the other session sees the insert only after
  // the outer COMMIT WORK brings the level to 0.
  EXPECT_EQ(Run(fSession, "START").error, 0u);  // nested
  EXPECT_EQ(Run(fSession, "INSERT INTO \"Les Clients\" VALUES ('Tom', 9, 'Pau')").rows, 1);
  EXPECT_EQ(Run(fSession, "COMMIT").error, 0u);
  EXPECT_EQ(Query(otherSession, count), "4\n");
  EXPECT_EQ(Run(fSession, "COMMIT WORK").error, 0u);
  EXPECT_EQ(fContext->GetTransactionLevel(), 0);
  EXPECT_EQ(Query(otherSession, count), "5\n");

  // Auto-commit off: the first change opens a transaction that COMMIT or ROLLBACK ends.
  fServer.SetAutoCommitTransactions(false);
  // With auto-commit off the update opens a transaction; the other session keeps 31 + 25 + 47 + 25
  // + 9 = 137, and ROLLBACK ends it with the sum unchanged.
  EXPECT_EQ(Run(fSession, "UPDATE \"Les Clients\" SET \"Âge\" = 1").rows, 5);
  EXPECT_EQ(fContext->GetTransactionLevel(), 1);
  EXPECT_EQ(Query(otherSession, "SELECT SUM(\"Âge\") FROM \"Les Clients\""), "137\n");
  EXPECT_EQ(Run(fSession, "ROLLBACK").error, 0u);
  EXPECT_EQ(Query(otherSession, "SELECT SUM(\"Âge\") FROM \"Les Clients\""), "137\n");
  // The setting is the server's, so it is restored before the test ends.
  fServer.SetAutoCommitTransactions(true);
  fServer.CloseSQLConnection(otherSession);
}

TEST_F(SQLChangeTest, ExecuteImmediateRunsTheStatementsOfAText) {
  VSQLPreparedInfo info;
  // The text splits into two statements, the first of EXECUTE IMMEDIATE kind.
  ASSERT_EQ(fServer.PrepareSQLStatement(fSession, VString("EXECUTE IMMEDIATE :vText; SELECT 1"), info), VE_OK);
  EXPECT_EQ(info.fKind, CSQLServerTypes::SQL_COMMAND_EXECUTE_IMMEDIATE);
  sLONG count = 0;
  // Statement 0 is replaced by the two statements of the given text, so count is 2, info describes
  // the first, and the earlier SELECT 1 moves to index 2 with its leading space.
  ASSERT_EQ(fServer.ExpandExecuteImmediate(
                fSession, 0, VString("INSERT INTO Orders VALUES (9, :vAmount); SELECT COUNT(*) FROM Orders"), count, info),
            VE_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(info.fKind, CSQLServerTypes::SQL_COMMAND_INSERT);
  EXPECT_EQ(info.fParameters, std::vector<VString>{VString("vAmount")});
  VLong amount(4);
  sLONG rows = 0;
  // Running the insert with 4 and then the count gives 6: the five setup orders and the new one.
  ASSERT_EQ(fServer.ExecuteSQLStatement(fSession, 0, {&amount}, rows), VE_OK);
  ASSERT_EQ(fServer.ExecuteSQLStatement(fSession, 1, {}, rows), VE_OK);
  std::unique_ptr<VValueSingle> value;
  ASSERT_EQ(fServer.GetResultValue(fSession, 0, 0, value), VE_OK);
  EXPECT_EQ(value->GetLong(), 6);
  ASSERT_TRUE(fServer.GetPreparedStatement(fSession, 2));
  EXPECT_EQ(fServer.GetPreparedStatement(fSession, 2)->fText.ToUTF8(), " SELECT 1");
  // Text with nothing to run answers its own error and a count of 0; index 5 names no statement.
  EXPECT_EQ(fServer.ExpandExecuteImmediate(fSession, 0, VString(" -- nothing"), count, info),
            MakeSQLServerError(kSQLErrNothingToRunToo));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(fServer.ExpandExecuteImmediate(fSession, 5, VString("SELECT 1"), count, info),
            MakeSQLServerError(kSQLErrNoStatement));
}

TEST_F(SQLChangeTest, StructureStatementsNeedDesignRights) {
  const char* create =
      "CREATE TABLE \"Stock Items\" (Code VARCHAR(20) PRIMARY KEY, Qty INTEGER NOT NULL, Big BIGINT, Price REAL, "
      "Seen TIMESTAMP, Ok BOOLEAN, Notes TEXT, Photo BLOB)";
  // The session opens with no design right, so the table is not created.
  EXPECT_EQ(Run(fSession, create).error, kSQLErrNoDesignRights);
  EXPECT_FALSE(AdoptRef(fBase->FindAndRetainTable(VString("Stock Items"))));

  // Null write rights and design allowed; the same statement now creates all eight fields and the
  // primary key.
  ASSERT_EQ(fServer.SetSessionRights(fSession, nullptr, true), VE_OK);
  EXPECT_EQ(Run(fSession, create).error, 0u);
  auto table = AdoptRef(fBase->FindAndRetainTable(VString("Stock Items")));
  ASSERT_TRUE(table);
  // Each SQL type maps to an engine kind in this order, such as VARCHAR to a string field and
  // TIMESTAMP to a time field.
  const sLONG kinds[] = {kStrataField_String, kStrataField_Long, kStrataField_Long8, kStrataField_Real,
                         kStrataField_Time,   kStrataField_Boolean, kStrataField_Text, kStrataField_Blob};
  ASSERT_EQ(table->CountFields(), 8);
  for (sLONG n = 1; n <= 8; ++n) {
    VString name;
    sLONG type = 0;
    ASSERT_TRUE(table->GetFieldDefinition(n, name, type));
    EXPECT_EQ(type, kinds[n - 1]) << name.ToUTF8();
  }
  auto key = AdoptRef(table->RetainPrimaryKeyField());
  ASSERT_TRUE(key);

  EXPECT_EQ(Run(fSession, "INSERT INTO \"Stock Items\"(Code, Qty) VALUES ('A1', 3), ('B2', 4)").rows, 2);
  // A second 'A1' breaks the primary key and the save is refused.
  EXPECT_EQ(Run(fSession, "INSERT INTO \"Stock Items\"(Code, Qty) VALUES ('A1', 5)").error, kSQLErrWriteRefused);
  // IF NOT EXISTS on an existing table answers 0; without it, or with an unknown type, the
  // statement is a syntax error; ALTER TABLE is not supported.
  EXPECT_EQ(Run(fSession, "CREATE TABLE IF NOT EXISTS \"Stock Items\" (X INT)").error, 0u);
  EXPECT_EQ(Run(fSession, "CREATE TABLE \"Stock Items\" (X INT)").error, kSQLErrSyntax);
  EXPECT_EQ(Run(fSession, "CREATE TABLE T2 (X GEOMETRY)").error, kSQLErrSyntax);
  EXPECT_EQ(Run(fSession, "CREATE INDEX QtyIndex ON \"Stock Items\" (Qty)").error, 0u);
  EXPECT_EQ(Run(fSession, "DROP INDEX QtyIndex").error, 0u);
  EXPECT_EQ(Run(fSession, "DROP INDEX IF EXISTS QtyIndex").error, 0u);
  EXPECT_EQ(Run(fSession, "ALTER TABLE \"Stock Items\" ADD COLUMN More INT").error, kSQLErrUnsupported);
  EXPECT_EQ(Query(fSession, "SELECT Code, Qty FROM \"Stock Items\" ORDER BY Code"), "A1|3\nB2|4\n");

  // A table dropped keeps its records in the trash, under a name of its own.
  EXPECT_EQ(Run(fSession, "DROP TABLE \"Stock Items\"").error, 0u);
  // The dropped table's name is no longer found, yet the retained table still counts its two
  // records.
  EXPECT_FALSE(AdoptRef(fBase->FindAndRetainTable(VString("Stock Items"))));
  EXPECT_EQ(Run(fSession, "DROP TABLE IF EXISTS \"Stock Items\"").error, 0u);
  EXPECT_EQ(table->CountRecordsInTable(fContext.Get()), 2);

  // Taking design back refuses dropping Orders.
  ASSERT_EQ(fServer.SetSessionRights(fSession, nullptr, false), VE_OK);
  EXPECT_EQ(Run(fSession, "DROP TABLE Orders").error, kSQLErrNoDesignRights);
}

TEST(SQLStatementText, FindsReferencesIntoTargetsAndStatements) {
  // Splits text into statements, each with its reference names, INTO targets and the text sent to
  // the engine.
  auto split = [](const char* text) { return SplitSQLStatements(VString(text).View()); };
  auto names = [](const std::vector<VString>& list) {
    std::string out;
    for (const VString& name : list) out += (out.empty() ? "" : ",") + name.ToUTF8();
    return out;
  };
  const struct {
    const char* text;
    const char* parameters;
    const char* into;
    const char* engine;
  } cases[] = {
      {"SELECT a FROM t WHERE b = :vB AND c = << $2 >>", "vB,$2", "", "SELECT a FROM t WHERE b = ?1 AND c = ?2"},
      {"SELECT a, b FROM t INTO :x, :<>y WHERE a = :[T]F", "[T]F", "x,<>y", "SELECT a, b FROM t  WHERE a = ?1"},
      {"SELECT a, b INTO :arr{2}, :z FROM t", "", "arr{2},z", "SELECT a, b  FROM t"},
      {"SELECT ':no', \":no\" -- :no\n FROM t /* <<no>> */", "", "", nullptr},
      {"SELECT a << 2 FROM t", "", "", "SELECT a << 2 FROM t"},
      {"INSERT INTO t(a) VALUES(:v)", "v", "", "INSERT INTO t(a) VALUES(?1)"},
  };
  // References become ?1, ?2 in order of appearance; an INTO clause is cut out, leaving its
  // surrounding spaces; references inside quotes or comments are ignored, and << with no closing
  // >> stays the shift operator.
  for (const auto& c : cases) {
    auto statements = split(c.text);
    ASSERT_EQ(statements.size(), 1u) << c.text;
    EXPECT_EQ(names(statements[0].fParameters), c.parameters) << c.text;
    EXPECT_EQ(names(statements[0].fIntoTargets), c.into) << c.text;
    if (c.engine) {
      EXPECT_EQ(VString(statements[0].fEngineText).ToUTF8(), c.engine) << c.text;
    }
  }
  // A semicolon inside quotes does not split, and the trailing comment makes no third statement.
  EXPECT_EQ(split("SELECT 1; SELECT ';' ; -- end\n").size(), 2u);
  EXPECT_EQ(split("INSERT INTO t VALUES(1)")[0].fKind, CSQLServerTypes::SQL_COMMAND_INSERT);
  // Complete means a semicolon ends the text outside quotes, a trailing comment allowed; the
  // second text's only semicolon is quoted.
  EXPECT_TRUE(EndsWithCompleteStatement(u"SELECT 1; -- done"));
  EXPECT_FALSE(EndsWithCompleteStatement(u"SELECT ';'"));
}

}  // namespace
