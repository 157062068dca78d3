// The SQL server component's scripts (error modes, rights, files that do not read), its replication
// catalog and change listings, and the tickets of replication clients, on a real base checked with
// the sqlite3 tool.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "components/sqls/sql_server.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_replication.h"
#include "engine/strata_structure.h"
#include "engine/strata_types.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

using kelp::AdoptRef;

// Table 1 "Items" (Code long, primary key; Label text), synchronised; table 2 "Notes" (Text), not.
class SQLServerControlTest : public ::testing::Test {
 protected:
  // Items keeps record sync info and gets a primary key, so replication lists it; Notes has
  // neither. The data file's path is kept for the sqlite3 shell.
  void SetUp() override {
    fFolder = strata_test::MakeFolder("q7-sqls-control");
    fManager = AdoptRef(CStrataManager::RetainManager());
    auto file = [&](const char* name) { return AdoptRef(new VFile(VFilePath(VString(fFolder + "/" + name)))); };
    VError error = VE_OK;
    fBase = AdoptRef(fManager->CreateBase(file("base.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(fBase);
    auto items = strata_test::TableBag("Items", {{"Code", kStrataField_Long}, {"Label", kStrataField_String}});
    strata_test::AddPrimaryKey(*items, "Items", "Code");
    items->SetAttribute("keep_record_sync_info", true);
    auto structure = AdoptRef(new VValueBag);
    structure->AddElement("table", items.Get());
    structure->AddElement("table", strata_test::TableBag("Notes", {{"Text", kStrataField_String}}).Get());
    ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
    fDataPath = fFolder + "/base.q7d";
    ASSERT_TRUE(fBase->CreateData(file("base.q7d").Get(), 2, nullptr, 0, &error));
    fProcess = AdoptRef(fManager->NewContext());
    fContext = AdoptRef(fProcess->RetainBaseContext(fBase.Get(), true));
  }
  // The context and process are dropped before the base is closed, and the error context is
  // cleared so an error thrown here does not reach the next test.
  void TearDown() override {
    fContext = nullptr;
    fProcess = nullptr;
    if (fBase) fBase.Forget()->CloseAndRelease(true);
    fManager = nullptr;
    strata_test::RemoveFolder(fFolder);
    kelp::GetCurrentErrorContext().Clear();
  }

  // A script file of bytes; its path.
  std::string Script(const std::string& bytes) {
    // Each call writes a new numbered file, in binary and unchanged, so a test can hold bad UTF-8
    // or a byte-order mark.
    const std::string path = fFolder + "/script" + std::to_string(++fScripts) + ".sql";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  VError Run(const std::string& path, sLONG mode, const CSQLServer::ScriptRights& rights, sLONG* failed = nullptr) {
    return fServer.ExecuteSQLScript(VString(path), fBase.Get(), fContext.Get(), rights, mode, failed);
  }
  std::string Rows(const std::string& query) {
    // Flushing first lets the shell, which reads only the file, see records still held in the
    // cache.
    fManager->FlushCache(true, false, 0);
    return strata_test::RunSQLite(fDataPath, query);
  }

  std::string fFolder, fDataPath;
  int fScripts = 0;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fContext;
  VSQLServer fServer;
};

TEST_F(SQLServerControlTest, ScriptErrorModes) {
  // The second of three statements fails: each mode keeps what it says it keeps.
  const std::string script = Script(
      "INSERT INTO Notes (Text) VALUES ('first; with a semicolon');\n"
      "INSERT INTO Nowhere (Text) VALUES ('second');\r\n"
      "INSERT INTO Notes (Text) VALUES ('third')");
  // Each kept string is Notes' Text column after the run, one line per row in record order.
  const struct {
    sLONG mode;
    const char* kept;
  } cases[] = {
      {CSQLServer::kScriptStopOnError, "first; with a semicolon\n"},
      {CSQLServer::kScriptContinueOnError, "first; with a semicolon\nthird\n"},
      {CSQLServer::kScriptRollBackOnError, ""},
  };
  CSQLServer::ScriptRights all;
  all.fUseAccessRights = false;
  for (const auto& c : cases) {
    // Empties Notes before each case; its result is not checked.
    fServer.ExecuteSQLScript(VString(Script("DELETE FROM Notes")), fBase.Get(), fContext.Get(), all, 0, nullptr);
    sLONG failed = 0;
    // Every mode answers the syntax error of the unknown table and statement 2; the semicolon
    // inside quotes and the CR LF ending do not change how the text splits.
    VError error = Run(script, c.mode, all, &failed);
    EXPECT_EQ(NumberOfError(error), kSQLErrSyntax) << c.mode;
    EXPECT_EQ(failed, 2) << c.mode;
    EXPECT_EQ(Rows("SELECT Text FROM v_Notes ORDER BY rec"), c.kept) << c.mode;
  }
  // A script that runs whole answers 0, in every mode; an empty one too.
  EXPECT_EQ(Run(Script("\xEF\xBB\xBFINSERT INTO Notes (Text) VALUES ('été');"), CSQLServer::kScriptRollBackOnError, all),
            VE_OK);
  // A comment-only script answers VE_OK through the nothing-to-run case.
  EXPECT_EQ(Run(Script("  -- nothing\n"), 0, all), VE_OK);
  // The count of 1 shows the rollback-mode script committed, its byte-order mark stripped and its
  // accented text kept.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v_Notes WHERE Text = 'été'"), "1\n");
}

// Each file fails before a session opens: nothing runs, failed goes from -1 to 0, and the Latin-1
// file's first statement, valid alone, is not run because the whole file is checked first.
TEST_F(SQLServerControlTest, ScriptFilesThatDoNotReadRunNothing) {
  CSQLServer::ScriptRights all;
  all.fUseAccessRights = false;
  const std::string cases[] = {
      fFolder + "/missing.sql",
      Script("INSERT INTO Notes (Text) VALUES ('a');\nINSERT INTO Notes (Text) VALUES ('\xE9t\xE9')"),  // Latin-1
      Script("INSERT INTO Notes (Text) VALUES ('\xC0\xAF')"),                                          // overlong
      Script("INSERT INTO Notes (Text) VALUES ('\xED\xA0\x80')"),                                      // surrogate
      Script("INSERT INTO Notes (Text) VALUES ('\xE2\x82')"),                                          // cut short
  };
  for (const std::string& path : cases) {
    sLONG failed = -1;
    EXPECT_EQ(Run(path, CSQLServer::kScriptContinueOnError, all, &failed), MakeSQLServerError(kSQLErrScriptFile)) << path;
    EXPECT_EQ(failed, 0);
  }
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM v_Notes"), "0\n");
}

TEST_F(SQLServerControlTest, ScriptRightsComeFromTheCaller) {
  // A user who may read Items but change nothing, and may not read Notes.
  CSQLServer::ScriptRights limited;
  // fUseAccessRights is not set here, and the refusals below show the callbacks apply; with
  // fMayDesign also unset, CREATE TABLE is refused for design rights.
  limited.fUser = 5;
  limited.fMayRead = [](sLONG table) { return table == 1; };
  limited.fMayWrite = [](sLONG) { return false; };
  EXPECT_EQ(NumberOfError(Run(Script("INSERT INTO Notes (Text) VALUES ('x')"), 0, limited)), kSQLErrNotWritable);
  EXPECT_EQ(NumberOfError(Run(Script("SELECT * FROM Notes"), 0, limited)), kSQLErrNotReadable);
  EXPECT_EQ(Run(Script("SELECT * FROM Items"), 0, limited), VE_OK);
  EXPECT_EQ(NumberOfError(Run(Script("CREATE TABLE Other (A INT)"), 0, limited)), kSQLErrNoDesignRights);
  // Without access rights the same user does everything.
  limited.fUseAccessRights = false;
  // With rights off the callbacks are ignored and design is allowed, so the same insert now runs.
  EXPECT_EQ(Run(Script("INSERT INTO Notes (Text) VALUES ('x')"), 0, limited), VE_OK);
  EXPECT_EQ(Rows("SELECT Text FROM v_Notes"), "x\n");
}

TEST_F(SQLServerControlTest, CatalogAndChangesOfSynchronisedTables) {
  std::vector<sWORD> tables;
  std::vector<VString> names;
  std::vector<sLONG8> stamps;
  // Only Items is synchronised, so the catalog has one entry, whose next stamp starts at 1.
  ASSERT_EQ(fServer.GetReplicationCatalog(fBase.Get(), tables, names, stamps), VE_OK);
  ASSERT_EQ(tables, std::vector<sWORD>{1});
  EXPECT_EQ(names[0].ToUTF8(), "Items");
  EXPECT_EQ(stamps[0], 1);

  CSQLServer::ScriptRights all;
  all.fUseAccessRights = false;
  // The label's double quotes test the JSON escaping checked below.
  ASSERT_EQ(Run(Script("INSERT INTO Items (Code, Label) VALUES (1, 'one \"quoted\"'), (2, 'two')"), 0, all), VE_OK);
  ASSERT_EQ(fServer.GetReplicationCatalog(fBase.Get(), tables, names, stamps), VE_OK);
  EXPECT_EQ(stamps[0], 3);  // two creations
  ASSERT_EQ(Run(Script("DELETE FROM Items WHERE Code = 2"), 0, all), VE_OK);
  ASSERT_EQ(fServer.GetReplicationCatalog(fBase.Get(), tables, names, stamps), VE_OK);
  EXPECT_EQ(stamps[0], 4);  // and a deletion

  // The binary form is the engine's change stream; the JSON form reads back as a change set.
  auto list = [&](const std::vector<VString>* formats, sLONG8 stamp) {
    // Lists fields 1 and 2 of table 1 from stamp, with -1 for skip and top, into memory and
    // answers the bytes.
    VMemoryStream out;
    out.OpenWriting();
    EXPECT_EQ(fServer.ReplicateTable(fBase.Get(), 1, {1, 2}, stamp, out, -1, -1, formats), VE_OK);
    out.CloseWriting();
    return std::string(reinterpret_cast<const char*>(out.GetDataPtr()), size_t(out.GetDataSize()));
  };
  // With no formats the engine's binary stream comes back as is, starting with its marker.
  EXPECT_EQ(list(nullptr, 1).substr(0, 4), "Q7CS");
  const std::vector<VString> json{VString(".JSON")};
  const std::string text = list(&json, 1);
  EXPECT_NE(text.find("\"fields\":[1,2]"), std::string::npos) << text;
  // The row with stamp 3 is the deletion's, since the catalog's next stamp went from 3 to 4 with
  // it.
  EXPECT_NE(text.find("\"action\":1,\"stamp\":1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"values\":[1,\"one \\\"quoted\\\"\"]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"action\":2,\"stamp\":3,"), std::string::npos) << text;
  // From the latest stamp 4 nothing has changed, and the rows list is empty.
  EXPECT_NE(list(&json, 4).find("\"rows\":[]"), std::string::npos);
  // Read back: the JSON integrates (a change of record 1's label through the same form).
  std::string change = text.substr(0, text.find("\"rows\":[")) + "\"rows\":[{\"action\":1,\"values\":[1,\"uno\"]}]}";
  // The read-back keeps the listing's header up to its rows and gives a single row setting record
  // 1's label; integrating it leaves one row, record 2 staying deleted.
  VMemoryStream in(change.data(), change.size());
  in.OpenReading();
  sLONG8 stamp = 0, changed = 0;
  auto items = AdoptRef(fBase->RetainNthTable(1));
  ASSERT_EQ(items->IntegrateReplication(in, fContext.Get(), {1, 2}, nullptr, stamp, &changed, false), VE_OK);
  EXPECT_EQ(Rows("SELECT Code, Label FROM v_Items"), "1|uno\n");

  // The table that is not synchronised has no changes to list.
  VMemoryStream out;
  out.OpenWriting();
  // Table 2 keeps no sync info, so listing its changes answers an error rather than an empty list.
  EXPECT_NE(fServer.ReplicateTable(fBase.Get(), 2, {1}, 1, out, -1, -1, nullptr), VE_OK);
}

TEST_F(SQLServerControlTest, SessionTickets) {
  // Tokens are 16 random bytes in decimal: 16 to 48 digits, never the same twice.
  std::set<std::string> seen;
  // Each of 16 bytes prints as 1 to 3 decimal digits with no padding, hence 16 to 48 digits; the
  // 200 tokens must all differ.
  for (int i = 0; i < 200; ++i) {
    const std::string token = MakeSQLSessionToken().ToUTF8();
    EXPECT_GE(token.size(), 16u);
    EXPECT_LE(token.size(), 48u);
    EXPECT_EQ(token.find_first_not_of("0123456789"), std::string::npos) << token;
    EXPECT_TRUE(seen.insert(token).second);
  }
  const VString ticket = MakeSQLSessionToken();
  // The salt is a separate token; the ticket alone is the key CheckSessionTicket looks up.
  ASSERT_EQ(fServer.RegisterSessionTicket(VString("Ann"), 7, MakeSQLSessionToken(), ticket), VE_OK);
  sLONG user = 0;
  VString name;
  EXPECT_TRUE(fServer.CheckSessionTicket(ticket, user, &name));
  EXPECT_EQ(user, 7);
  EXPECT_EQ(name.ToUTF8(), "Ann");
  // A ticket with one more digit, and the empty text, find no entry.
  EXPECT_FALSE(fServer.CheckSessionTicket(VString(ticket.ToUTF8() + "0"), user));
  EXPECT_FALSE(fServer.CheckSessionTicket(VString(""), user));
  // An empty ticket is refused at registration.
  EXPECT_NE(fServer.RegisterSessionTicket(VString("Ann"), 7, VString("1"), VString()), VE_OK);
  // An expired ticket stands for nobody.
  fServer.SetTicketLifetime(0);
  const VString old = MakeSQLSessionToken();
  ASSERT_EQ(fServer.RegisterSessionTicket(VString("Bob"), 8, VString("1"), old), VE_OK);
  // A lifetime of 0 makes the expiry the registration second, and the check treats an expiry at or
  // before now as passed.
  EXPECT_FALSE(fServer.CheckSessionTicket(old, user));
}

TEST_F(SQLServerControlTest, ServingStateAndSettings) {
  EXPECT_FALSE(fServer.IsSQLServerStarted());
  EXPECT_EQ(fServer.StartSQLServer(VString("/db/Resources")), VE_OK);
  EXPECT_TRUE(fServer.IsSQLServerStarted());
  EXPECT_EQ(fServer.GetSettings().fResourcesFolder.ToUTF8(), "/db/Resources");
  EXPECT_EQ(fServer.StopSQLServer(), VE_OK);
  EXPECT_FALSE(fServer.IsSQLServerStarted());
  // Socket policy requests are never allowed.
  fServer.SetAllowFlashPlayerRequests(true);
  // The setter leaves the stored setting false.
  EXPECT_FALSE(fServer.GetSettings().fAllowFlashPlayerRequests);
}

}  // namespace
