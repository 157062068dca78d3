// The INTO clause of pass-through statements, the splitting of SQL text at its semicolons, and a
// replication stream of a real base read as a result set.
#include "platform/basalt/vref_adopt.h"
#include "sql/sql_tokenizer_into.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "sql/sql_replication_result_set.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

using kelp::AdoptRef;

// Puts a "|" before each text but the first, so {"x","y"} gives "x|y" and an empty list gives the
// "" that the cases expect when nothing was found.
std::string Joined(const std::vector<VString>& texts) {
  std::string out;
  for (const VString& text : texts) out += (out.empty() ? "" : "|") + text.ToUTF8();
  return out;
}

TEST(SQLTokenizerINTO, TakesTheIntoClauseOffTheEnd) {
  const struct {
    const char* statement;
    const char* remains;  // null: unchanged
    const char* names;
  } cases[] = {
      {"SELECT a, b FROM t INTO :x, :y;", "SELECT a, b FROM t ", "x|y"},
      {"SELECT a FROM t WHERE b = :y", nullptr, ""},
      {"SELECT a FROM t INTO <<[my array]>>", "SELECT a FROM t ", "my array"},
      {"SELECT a FROM t PUTINTO :x", nullptr, ""},
      {"SELECT a, b, c FROM t\ninto\t:$count ,<<vName>>,:aNames ; \r\n", "SELECT a, b, c FROM t\n", "$count|vName|aNames"},
      {"SELECT a, b FROM t INTO :[My Table].[Total Amount], :Invoices.Total", "SELECT a, b FROM t ",
       "My Table.Total Amount|Invoices.Total"},
      {"SELECT a FROM t INTO :[odd]]name]", "SELECT a FROM t ", "odd]name"},
      {"SELECT a FROM t INTO :[bad]name]", nullptr, ""},     // a single "]" inside a bracketed name
      {"SELECT a FROM t INTO Table.Field", nullptr, ""},     // a field without ":"
      {"SELECT a FROM t INTO :x, y", nullptr, ""},           // a target without ":"
      {"SELECT a FROM t INTO :x{2}", nullptr, ""},           // an element is not a target
      {"SELECT a FROM t INTO <<x>", nullptr, ""},            // ">>" ends a reference
      {"SELECT a, b INTO :x, :y FROM t", nullptr, ""},       // the clause is at the end or nowhere
      {"INTO :x", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    VString statement(c.statement);
    // names starts with a stale entry, so a case expecting "" also checks that Tokenize empties
    // the list before filling it, not only that it adds nothing.
    std::vector<VString> names{VString("left over")};
    EXPECT_EQ(SQLTokenizerINTO::Tokenize(statement, names), VE_OK);
    // A null remains means the statement must come back exactly as written, which is how a missing
    // or unreadable clause shows.
    EXPECT_EQ(statement.ToUTF8(), c.remains ? c.remains : c.statement) << c.statement;
    EXPECT_EQ(Joined(names), c.names) << c.statement;
  }
  // Trimming by a set of characters: RightTrim with " ;" turns "--;;  " into "--", and LeftTrim
  // with "-" then strips both minus signs, leaving nothing.
  VString text("--;;  ");
  SQLTokenizerINTO::RightTrim(text, u" ;");
  SQLTokenizerINTO::LeftTrim(text, u"-");
  EXPECT_EQ(text.ToUTF8(), "");
}

TEST(SQLTokenizerINTO, SplitsOnlyAtSemicolonsOutsideQuotesAndComments) {
  const struct {
    const char* text;
    const char* statements;
  } cases[] = {
      {"INSERT INTO t VALUES ('a;b'); SELECT [c;d] FROM t", "INSERT INTO t VALUES ('a;b')|SELECT [c;d] FROM t"},
      {"SELECT 'it''s;' ;;\n ; SELECT 2;", "SELECT 'it''s;' |SELECT 2"},
      {"SELECT \"a;b\", `c;d` FROM t; SELECT [x]];y] FROM u", "SELECT \"a;b\", `c;d` FROM t|SELECT [x]];y] FROM u"},
      {"SELECT 1 -- one; two\n; SELECT /* ; */ 2", "SELECT 1 -- one; two\n|SELECT /* ; */ 2"},
      {"SELECT 'open; still", "SELECT 'open; still"},
      {" ;\t\r\n; ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    VString text(c.text);
    std::vector<VString> statements;
    EXPECT_EQ(SQLTokenizerINTO::TokenizeBySemiColon(text, statements), VE_OK);
    EXPECT_EQ(Joined(statements), c.statements) << c.text;
    // The text is consumed even when no statement comes out of it, as in the all-blank and empty
    // cases.
    EXPECT_TRUE(text.IsEmpty());
    SQLTokenizerINTO::DisposeTokenized(statements);
    EXPECT_TRUE(statements.empty());
  }
}

// A synchronised table "Items" (Key long, Name text, Amount real; primary key Key) with changes.
class ReplicationResultSetTest : public ::testing::Test {
 protected:
  // Builds a fresh base in its own folder with one synchronised table, saves records 7 and 8, then
  // deletes one of them, so the table's changes hold one modified record and one deletion.
  void SetUp() override {
    fFolder = strata_test::MakeFolder("q7-sql-replication");
    fManager = AdoptRef(CStrataManager::RetainManager());
    auto file = [&](const char* name) { return AdoptRef(new VFile(VFilePath(VString(fFolder + "/" + name)))); };
    VError error = VE_OK;
    fBase = AdoptRef(fManager->CreateBase(file("base.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(fBase);
    // The columns come in the order Key, Name, Amount, which makes them fields 1, 2 and 3 for the
    // setters below and for the stream's field list.
    auto table = strata_test::TableBag("Items", {{"Key", 4}, {"Name", 10}, {"Amount", 6}});
    table->SetAttribute("keep_record_sync_info", true);
    strata_test::AddPrimaryKey(*table, "Items", "Key");
    auto structure = AdoptRef(new VValueBag);
    structure->AddElement("table", table.Get());
    ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
    ASSERT_TRUE(fBase->CreateData(file("base.q7d").Get(), 2, nullptr, 0, &error));
    fTable = AdoptRef(fBase->RetainNthTable(1));
    fContext = AdoptRef(fBase->NewContext());
    for (sLONG key : {7, 8}) {
      auto record = AdoptRef(fTable->NewRecord(fContext.Get()));
      record->SetLong(1, key);
      record->SetString(2, VString(key == 7 ? "seven" : "eight"));
      // Amount is key times 1.5, so record 8 holds 12, the value the expected rows show.
      record->SetReal(3, key * 1.5);
      ASSERT_TRUE(record->Save());
    }
    fManager->FlushCache(true, false, 0);
    // Record number 0 is deleted; the expected rows show that it is key 7, the first one saved,
    // leaving 8 as the changed record.
    ASSERT_EQ(fTable->DeleteRecord(0, fContext.Get()), VE_OK);
    fManager->FlushCache(true, false, 0);
  }
  // References go in the reverse order of SetUp, and the base is closed before the folder that
  // holds its files is removed.
  void TearDown() override {
    fContext = nullptr;
    fTable = nullptr;
    if (fBase) fBase.Forget()->CloseAndRelease(true);
    fManager = nullptr;
    strata_test::RemoveFolder(fFolder);
  }
  // The stream a server sends: its header (key positions, row count), then the table's changes.
  std::vector<uBYTE> Stream(const std::vector<sLONG>& keyPositions, sLONG rows) {
    VMemoryStream changes;
    EXPECT_EQ(changes.OpenWriting(), VE_OK);
    // Fields 1 to 3 are asked for from stamp 0; the expected rows show both record 8's change and
    // record 7's deletion coming out of it.
    EXPECT_EQ(fTable->WriteModificationsSinceStamp(changes, fContext.Get(), {1, 2, 3}, 0), VE_OK);
    changes.CloseWriting();
    VMemoryStream out;
    EXPECT_EQ(out.OpenWriting(), VE_OK);
    // The header is the number of key positions, each position, then the row count, each written
    // with PutLong; the changes follow unaltered.
    out.PutLong(sLONG(keyPositions.size()));
    for (sLONG position : keyPositions) out.PutLong(position);
    out.PutLong(rows);
    out.PutData(changes.GetDataPtr(), changes.GetDataSize());
    out.CloseWriting();
    return out.StealData();
  }
  // Every row of the result as text: the columns "|"-separated, "-" for no value; or the error.
  std::string Read(const std::vector<uBYTE>& bytes, const char* description) {
    VMemoryStream stream(bytes.data(), bytes.size());
    EXPECT_EQ(stream.OpenReading(), VE_OK);
    auto result = AdoptRef(new SQLReplicationResultSet(stream, VString(description), fTable.Get(), fContext.Get()));
    // The first line is the row count the header announced, written before any row is read, so it
    // appears even when reading then fails.
    std::string out = std::to_string(result->GetRowCount()) + " rows\n";
    // Next answers kSQLReplicationEnd after the last row; any other nonzero answer ends the text
    // with that error's number, so a bad stream never reaches the later rows.
    for (VError error = result->Next(); error != kSQLReplicationEnd; error = result->Next()) {
      if (error) return out + "error " + std::to_string(NumberOfError(error));
      for (sLONG c = 0; c < result->GetColumnCount(); ++c) {
        VError valueError = VE_OK;
        // valueError is not looked at here: a missing value prints as "-", which is how a
        // deletion's empty columns show.
        const VValueSingle* value = result->GetValue(c, valueError);
        VString text("-");
        if (value) value->GetString(text);
        out += (c ? "|" : "") + text.ToUTF8();
      }
      out += "\n";
    }
    return out;
  }
  std::string fFolder;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataTable> fTable;
  VRefPtr<CStrataBaseContext> fContext;
};

TEST_F(ReplicationResultSetTest, ReadsChangedRecordsAndDeletionsRowByRow) {
  // Record 8's change (action 1), then record 7's deletion (action 2): its key in the key's column.
  EXPECT_EQ(Read(Stream({0}, 2), "ccca"), "2 rows\n8|eight|12|1\n7|-|-|2\n");
  // With key position 1 the key shows in the second column of both rows, 8 for the change and 7
  // for the deletion.
  EXPECT_EQ(Read(Stream({1}, 2), "acccix"), "2 rows\n1|8|eight|12|-1|-1\n2|7|-|-|-1|-1\n");

  VError error = VE_OK;
  auto bytes = Stream({0}, 2);
  VMemoryStream input(bytes.data(), bytes.size());
  ASSERT_EQ(input.OpenReading(), VE_OK);
  // A three-column description: column 2 holds the action, 1 for the first row, which is record
  // 8's change.
  auto result = AdoptRef(new SQLReplicationResultSet(input, VString("cca"), fTable.Get(), fContext.Get()));
  EXPECT_EQ(result->GetColumnCount(), 3);
  ASSERT_EQ(result->Next(), VE_OK);
  const VValueSingle* action = result->GetValue(2, error);
  ASSERT_TRUE(action);
  EXPECT_EQ(action->GetLong(), 1);
  EXPECT_FALSE(result->GetValue(3, error));
  EXPECT_EQ(error, kSQLReplicationBadColumn);
  VString alias;
  result->GetColumnAlias(0, alias);
  EXPECT_EQ(alias.ToUTF8(), "column");
}

TEST_F(ReplicationResultSetTest, TruncatedOrForgedStreamsGiveNothing) {
  std::vector<uBYTE> good = Stream({0}, 2);
  // Cut in the header, cut in the rows, a key position outside the columns, a forged key count.
  std::vector<uBYTE> cutHeader(good.begin(), good.begin() + 6);
  // Only the tail is lost here, so the header still reads and the failure has to come from the
  // rows.
  std::vector<uBYTE> cutRows(good.begin(), good.end() - 5);
  // Position 9 names a column that none of the four described ones has.
  std::vector<uBYTE> badPosition = Stream({9}, 2);
  std::vector<uBYTE> forgedCount = good;
  // Byte 3 belongs to the key count that opens the header; setting it to 0x7f makes the count
  // disagree with the positions that follow.
  forgedCount[3] = 0x7f;
  for (const auto* bytes : {&cutHeader, &cutRows, &badPosition, &forgedCount}) {
    std::string read = Read(*bytes, "ccca");
    EXPECT_NE(read.find("error"), std::string::npos) << read;
    // A deletion row would end in the action 2, so no "|2\n" means reading stopped before record
    // 7's deletion.
    EXPECT_EQ(read.find("|2\n"), std::string::npos) << read;  // no deletion row came out
  }
  // Without a table nothing reads.
  VMemoryStream stream(good.data(), good.size());
  ASSERT_EQ(stream.OpenReading(), VE_OK);
  // With a null table the result set reads no row and gives no value, whatever the stream holds.
  auto result = AdoptRef(new SQLReplicationResultSet(stream, VString("c"), nullptr, fContext.Get()));
  EXPECT_EQ(result->Next(), VE_UNIMPLEMENTED);
  VError error = VE_OK;
  EXPECT_FALSE(result->GetValue(0, error));
  EXPECT_EQ(error, VE_UNIMPLEMENTED);
}

}  // namespace
