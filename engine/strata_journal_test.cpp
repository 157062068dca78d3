// The journal: replays that rebuild the data, integration after a crash, refused journals, the
// backup lock and the JSON export.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_journal.h"
#include "engine/strata_journal_sqlite.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "engine/strata_subtable.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_desc.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject_value.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/pigmo/vpicture.h"
#include "testing/support/core/file_test_support.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

using kelp::AdoptRef;

// Items: a field of every kind that has a column; Orders with a subtable of Lines; Scratch, kept out
// of the journal.
// Synced: a synchronised table (record stamps and tombstones) keyed by Key.
enum : sLONG { kItems = 1, kOrders = 2, kLines = 3, kScratch = 4, kSynced = 5 };
// The tables are added in the order of the enum above, so RetainNthTable with kItems through
// kSynced finds each of them.
VRefPtr<VValueBag> Structure() {
  auto structure = AdoptRef(new VValueBag);
  structure->AddElement("table", strata_test::TableBag("Items", {{"Flag", 1},
                                                                 {"Small", 2},
                                                                 {"Word", 3},
                                                                 {"Long", 4},
                                                                 {"Long8", 5},
                                                                 {"Real", 6},
                                                                 {"Float", 7},
                                                                 {"When", 8},
                                                                 {"Span", 9},
                                                                 {"Name", 10},
                                                                 {"Notes", 14},
                                                                 {"Bytes", 18},
                                                                 {"Photo", 12},
                                                                 {"Document", 21}})
                                      .Get());
  structure->AddElement("table", strata_test::TableBag("Orders", {{"Name", 10}, {"Lines", 15}}).Get());
  structure->AddElement("table", strata_test::TableBag("Lines", {{"Master", 16}, {"Product", 10}}).Get());
  // Lines.Master points at the Orders field Lines, which makes Lines the sub-records of an order.
  structure->AddElement("relation", strata_test::RelationBag("Lines", "Master", "Orders", "Lines").Get());
  auto scratch = strata_test::TableBag("Scratch", {{"Value", 4}});
  // Scratch saves must leave no journal operation, as the JSON export test checks.
  scratch->SetAttribute("prevent_journaling", true);
  structure->AddElement("table", scratch.Get());
  auto synced = strata_test::TableBag("Synced", {{"Key", 4}});
  // Synced keeps record stamps and tombstones in q7_sync, with Key as its primary key.
  synced->SetAttribute("keep_record_sync_info", true);
  strata_test::AddPrimaryKey(*synced, "Synced", "Key");
  structure->AddElement("table", synced.Get());
  return structure;
}

using test_files::ReadFile;

// What jq prints for filter over the file at path.
std::string RunJq(const std::string& filter, const std::string& path) {
  // Filter and path go inside single quotes, so neither may hold one; stderr is folded in so a jq
  // error shows in the compared text, and a failed popen gives an empty string.
  std::string command = "jq -r '" + filter + "' '" + path + "' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

using test_files::WriteFile;

class JournalTest : public ::testing::Test {
 protected:
  // Each test starts from a fresh folder with structure, data and the journal app.journal created
  // together, and a process and base context ready.
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-journal-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = AdoptRef(CStrataManager::RetainManager());
    VError error = VE_OK;
    fBase = AdoptRef(fManager->CreateBase(File("app.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(fBase);
    ASSERT_EQ(fBase->CreateElements(*Structure()), VE_OK);
    ASSERT_TRUE(fBase->CreateData(File("app.q7d").Get(), 2, File("app.journal").Get(), 0, &error)) << error;
    Contexts();
  }
  void TearDown() override {
    // Closing first releases the files before the folder goes; the error context is cleared so
    // errors do not carry into the next test.
    Close();
    strata_test::RemoveFolder(fRoot);
    GetCurrentErrorContext().Clear();
  }
  std::string Path(const char* name) const { return fRoot + "/" + name; }
  VRefPtr<VFile> File(const char* name) const { return AdoptRef(new VFile(VFilePath(VString(Path(name))))); }
  void Contexts() {
    fProcess = AdoptRef(fManager->NewContext());
    fContext = AdoptRef(fProcess->RetainBaseContext(fBase.Get(), true));
  }
  void Close() {
    // Context and process are dropped before the base they refer to; Forget hands the base
    // reference over to CloseAndRelease.
    fContext = nullptr;
    fProcess = nullptr;
    if (fBase) fBase.Forget()->CloseAndRelease(true);
  }
  // Opens the structure again with the data file name.
  void Reopen(const char* data) {
    Close();
    VError error = VE_OK;
    // The structure file stays app.q7b; only the data file changes, which lets a test switch
    // between copies of the data.
    fBase = AdoptRef(fManager->OpenBase(File("app.q7b").Get(), 2, &error, true));
    ASSERT_TRUE(fBase);
    ASSERT_TRUE(fBase->OpenData(File(data).Get(), 0x12, 0, &error, true)) << error;
    Contexts();
  }
  VUUID Link() {
    VUUID link;
    // The data's journal link, which each OpenJournalFile call here passes.
    fBase->GetJournalDataLink(link);
    return link;
  }
  // What the data file holds, as the SQLite shell reads it: the rows of the data tables and the last
  // operation.
  std::string Dump(const char* data) {
    // Only INSERT lines for t_ tables count, kept in a multiset so the dump's row order does not
    // matter; two files with the same rows and the same last operation give the same text.
    std::string dump = strata_test::RunSQLite(Path(data), ".dump");
    std::istringstream lines(dump);
    std::multiset<std::string> rows;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("INSERT INTO t_", 0) == 0) rows.insert(line);
    std::string out;
    for (const std::string& row : rows) out += row + "\n";
    return out + strata_test::RunSQLite(Path(data), "SELECT last_operation FROM q7_journal");
  }
  sLONG8 JournalLast(const char* journal) {
    // The number of the journal's last operation, as a fresh parser reads it.
    auto parser = AdoptRef(fManager->NewJournalParser());
    sLONG8 count = 0;
    EXPECT_EQ(parser->Open(File(journal).Get(), count), VE_OK);
    return parser->GetLastOperationNumber();
  }
  VError Integrate(const char* journal, sLONG8 to = 0, sLONG8* outCount = nullptr) {
    // With to left at 0, as the tests use it, the whole journal is integrated; outCount receives
    // the count the base reports.
    auto parser = AdoptRef(fManager->NewJournalParser());
    sLONG8 count = 0;
    if (VError error = parser->Open(File(journal).Get(), count)) return error;
    return fBase->IntegrateJournal(parser.Get(), 0, to, outCount, nullptr);
  }
  // The caller owns the returned record and adopts it.
  CStrataRecord* NewItem(int n) {
    auto items = AdoptRef(fBase->RetainNthTable(kItems));
    CStrataRecord* record = items->NewRecord(fContext.Get());
    Fill(record, n);
    return record;
  }
  // Every field's value follows from n, so different n give different rows; n = 4 gives Flag true,
  // Long 28, Long8 4 << 33, Real 1.333…, Float 1, When four hours after the epoch and the bytes
  // "eeee".
  static void Fill(CStrataRecord* record, int n) {
    VTime when;
    when.FromUnixMilliseconds(sLONG8(n) * 3600000);
    VString name("item ");
    name.AppendLong(n);
    std::string bytes(size_t(n % 40), char('a' + n % 26));
    record->SetBoolean(1, n % 2 == 0);
    record->SetLong(2, n % 100);
    record->SetLong(3, n % 30000);
    record->SetLong(4, n * 7);
    record->SetLong8(5, sLONG8(n) << 33);
    record->SetReal(6, n / 3.0);
    record->SetReal(7, n / 4.0);
    record->SetTime(8, when);
    record->SetDuration(9, VDuration(sLONG8(n) * 1000));
    record->SetString(10, name);
    // Notes stay unset when n is a multiple of 3, so those rows differ there too.
    if (n % 3) record->SetString(11, VString("notes of ") + name);
    record->SetBlob(12, bytes.data(), bytes.size());
    // The picture's bytes are the PNG signature, a dash and the blob's bytes.
    record->SetPicture(13, VPicture(std::string_view("\x89PNG\r\n\x1a\n-" + bytes)));
    auto object = AdoptRef(new VJSONObject);
    object->SetProperty("n", VJSONValue(Real(n)));
    object->SetProperty("name", VJSONValue(name));
    // The object is changed in place through the field value, so TouchField is what marks field 14
    // changed for the save.
    static_cast<VObjectValue*>(record->GetFieldValue(14))->SetObject(object.Get());
    record->TouchField(14);
  }

  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fContext;
};

// A random workload of saves, changes, deletions, transactions committed (with inner levels rolled
// back) and rolled back, and orders with sub-records, replayed whole and up to its middle.
TEST_F(JournalTest, ReplayingTheJournalOntoTheStartingDataGivesTheSameData) {
  // Both copies are taken after creation, before any journaled work: start.q7d for the full
  // replay, half.q7d for the one up to step 200.
  Close();
  std::filesystem::copy_file(Path("app.q7d"), Path("start.q7d"));
  std::filesystem::copy_file(Path("app.q7d"), Path("half.q7d"));
  Reopen("app.q7d");
  ASSERT_EQ(fBase->OpenJournalFile(File("app.journal").Get(), Link()), VE_OK);

  auto items = AdoptRef(fBase->RetainNthTable(kItems));
  auto orders = AdoptRef(fBase->RetainNthTable(kOrders));
  // A fixed seed makes the 400 steps the same on every run.
  std::mt19937 random(45);
  std::vector<sLONG8> alive;
  std::string midDump;
  sLONG8 midOperation = 0;
  for (int step = 0; step < 400; ++step) {
    int what = int(random() % 10);
    // At step 200 the cache is flushed so the file holds all work so far; its dump and the
    // journal's last operation become the target of the partial replay.
    if (step == 200) {
      fManager->FlushCache(true, false, 206);
      midDump = Dump("app.q7d");
      midOperation = JournalLast("app.journal");
    }
    // what picks the step: 0–3 (or nothing alive) a new item, 4–5 a change, 6 a deletion, 7 a
    // committed transaction, 8 a rolled-back one, 9 an order with three lines.
    if (what < 4 || alive.empty()) {
      auto record = AdoptRef(NewItem(step));
      ASSERT_TRUE(record->Save());
      alive.push_back(record->GetID());
    } else if (what < 6) {
      auto record = AdoptRef(items->LoadRecord(alive[random() % alive.size()], 1, fContext.Get()));
      ASSERT_TRUE(record);
      Fill(record.Get(), step + 1000);
      ASSERT_TRUE(record->Save());
    } else if (what == 6) {
      size_t at = random() % alive.size();
      ASSERT_EQ(items->DeleteRecord(alive[at], fContext.Get()), VE_OK);
      // alive tracks the ids still present, so changes and deletions only pick existing records.
      alive.erase(alive.begin() + ptrdiff_t(at));
    } else if (what == 7) {
      // Committed, with an inner level rolled back.
      ASSERT_EQ(fContext->StartTransaction(), VE_OK);
      auto kept = AdoptRef(NewItem(step));
      ASSERT_TRUE(kept->Save());
      ASSERT_EQ(fContext->StartTransaction(), VE_OK);
      auto dropped = AdoptRef(NewItem(step + 5000));
      ASSERT_TRUE(dropped->Save());
      ASSERT_EQ(fContext->RollBackTransaction(), VE_OK);
      ASSERT_EQ(fContext->CommitTransaction(), VE_OK);
      alive.push_back(kept->GetID());
    } else if (what == 8) {
      ASSERT_EQ(fContext->StartTransaction(), VE_OK);
      auto dropped = AdoptRef(NewItem(step + 9000));
      ASSERT_TRUE(dropped->Save());
      ASSERT_EQ(fContext->RollBackTransaction(), VE_OK);
    } else {
      auto order = AdoptRef(orders->NewRecord(fContext.Get()));
      order->SetString(1, VString("order"));
      auto* sub = dynamic_cast<CStrataSubTableValue*>(order->GetFieldValue(2));
      ASSERT_TRUE(sub);
      for (int line = 0; line < 3; ++line) {
        VError error = VE_OK;
        auto child = AdoptRef(sub->NewSubRecord(&error, fContext.Get()));
        ASSERT_TRUE(child) << error;
        child->SetString(2, VString("product"));
      }
      ASSERT_TRUE(order->Save());
    }
  }
  // The tables are released before the base closes.
  items = orders = nullptr;
  Close();
  const std::string finalDump = Dump("app.q7d");
  // The workload must have changed the data, or the comparison below would prove nothing.
  ASSERT_NE(finalDump, Dump("start.q7d"));

  Reopen("start.q7d");
  sLONG8 written = 0;
  // The whole journal onto the starting copy must rebuild the exact rows and last operation.
  ASSERT_EQ(Integrate("app.journal", 0, &written), VE_OK);
  EXPECT_GT(written, 0);
  Close();
  EXPECT_EQ(Dump("start.q7d"), finalDump);

  // Up to an operation: the data of that moment, the last operation that one.
  Reopen("half.q7d");
  ASSERT_EQ(Integrate("app.journal", midOperation), VE_OK);
  Close();
  EXPECT_EQ(Dump("half.q7d"), midDump);
  // The two dumps differ, so matching midDump shows the replay stopped at midOperation.
  EXPECT_NE(midDump, finalDump);
  // The roll back's end: the journal cut after that operation, where the data now ends.
  auto parser = AdoptRef(fManager->NewJournalParser());
  sLONG8 count = 0;
  ASSERT_EQ(parser->Open(File("app.journal").Get(), count), VE_OK);
  // Close with an operation number cuts the journal there, which JournalLast then reads back.
  ASSERT_EQ(parser->Close(midOperation), VE_OK);
  EXPECT_EQ(JournalLast("app.journal"), midOperation);
}

TEST_F(JournalTest, ReplayedRowsOfASynchronisedTableGetTheirStamps) {
  Close();
  std::filesystem::copy_file(Path("app.q7d"), Path("start.q7d"));
  Reopen("app.q7d");
  ASSERT_EQ(fBase->OpenJournalFile(File("app.journal").Get(), Link()), VE_OK);
  auto synced = AdoptRef(fBase->RetainNthTable(kSynced));
  for (sLONG key = 1; key <= 3; ++key) {
    auto record = AdoptRef(synced->NewRecord(fContext.Get()));
    record->SetLong(1, key);
    ASSERT_TRUE(record->Save());
  }
  // The flush puts the three rows in the file before the deletion, so the deletion leaves a
  // tombstone there.
  fManager->FlushCache(true, false, 206);
  ASSERT_EQ(synced->DeleteRecord(1, fContext.Get()), VE_OK);  // a tombstone
  synced = nullptr;
  Close();
  // stamp > 0 prints 1 for a row carrying a stamp.
  const char* stamps = "SELECT rec, deleted, stamp > 0 FROM q7_sync ORDER BY rec";
  const std::string expected = strata_test::RunSQLite(Path("app.q7d"), stamps);
  // Ids 0 and 2 live, id 1 a tombstone, each with a stamp.
  ASSERT_EQ(expected, "0|0|1\n1|1|1\n2|0|1\n");
  Reopen("start.q7d");
  // GetLastError names the failure if the replay is refused.
  ASSERT_EQ(Integrate("app.journal"), VE_OK) << GetLastError();
  Close();
  // The tombstone of a record created and deleted within the replay has nothing to record: the
  // replayed file never had it. Every live record carries a stamp.
  EXPECT_EQ(strata_test::RunSQLite(Path("start.q7d"), stamps), "0|0|1\n2|0|1\n");
}

TEST_F(JournalTest, AReplaySkipsRolledBackAndUnfinishedTransactions) {
  using namespace strata_sqlite;
  auto items = AdoptRef(fBase->RetainNthTable(kItems));
  auto longField = AdoptRef(items->RetainNthField(4));
  // A journal as another engine might write it: a transaction rolled back, one whose inner level
  // is rolled back, and records between.
  auto create = [&](sLONG8 id) {
    // A creation of record id with Long field value 100 + id, so present() shows which creations
    // took effect.
    JournalOperation op;
    op.fAction = kStrataJournal_CreateRecord;
    op.fItems = kJournalHasTable | kJournalHasRecord | kJournalHasValues | kJournalHasCounters;
    op.fTable = items->GetUUID();
    op.fRecord = id;
    op.fNextRecord = id + 1;
    op.fNextSequence = 1;
    JournalField& field = op.fFields.emplace_back();
    field.fField = longField->GetUUID();
    field.fType = 4;
    field.fCell = Cell::Int(100 + id);
    return op;
  };
  auto marker = [](sLONG action) {
    // A marker carries nothing but its action.
    JournalOperation op;
    op.fAction = action;
    return op;
  };
  std::vector<JournalOperation> ops;
  ops.push_back(marker(kStrataJournal_StartTransaction));  // 1
  ops.push_back(create(0));                                // 2: rolled back
  ops.push_back(marker(kStrataJournal_RollBack));          // 3
  ops.push_back(create(1));                                // 4: kept
  ops.push_back(marker(kStrataJournal_StartTransaction));  // 5
  ops.push_back(create(2));                                // 6: kept at the commit
  ops.push_back(marker(kStrataJournal_StartUnit));         // 7
  ops.push_back(create(3));                                // 8: its level rolled back
  ops.push_back(marker(kStrataJournal_RollBack));          // 9
  ops.push_back(marker(kStrataJournal_Commit));            // 10
  std::unique_ptr<JournalWriter> writer;
  // The writer is given the data's link, so the data accepts the crafted journal.
  ASSERT_EQ(JournalWriter::Create(VFilePath(VString(Path("crafted.journal"))), Link(), 1, writer), VE_OK);
  ASSERT_EQ(writer->Append(ops), VE_OK);
  writer.reset();
  items = nullptr;
  longField = nullptr;
  Close();
  // The second copy is taken before any replay, so both copies start without the crafted
  // operations.
  std::filesystem::copy_file(Path("app.q7d"), Path("second.q7d"));

  auto present = [&]() {
    auto table = AdoptRef(fBase->RetainNthTable(kItems));
    std::string out;
    for (sLONG8 id = 0; id < 4; ++id) {
      // Loading an absent id is expected here, so its error is kept quiet.
      StErrorContextInstaller quiet(false);
      if (auto record = AdoptRef(table->LoadRecord(id, 0, fContext.Get()))) out += std::to_string(record->GetLong(4)) + " ";
    }
    return out;
  };
  // Up to operation 8: the second transaction has not ended, nothing of it counts yet.
  Reopen("second.q7d");
  ASSERT_EQ(Integrate("crafted.journal", 8), VE_OK);
  EXPECT_EQ(present(), "101 ");
  // The last operation recorded is 4, the kept creation; operations 5 to 8 belong to the
  // transaction still open.
  EXPECT_EQ(strata_test::RunSQLite(Path("second.q7d"), "SELECT last_operation FROM q7_journal"), "4\n");
  // The rest, from there.
  ASSERT_EQ(Integrate("crafted.journal"), VE_OK);
  // Integrating again applies the rest: the commit at 10 brings in record 2, while the rolled-back
  // inner level keeps record 3 out.
  EXPECT_EQ(present(), "101 102 ");

  Reopen("app.q7d");
  // Replaying all ten operations in one go onto the other copy gives the same result.
  ASSERT_EQ(Integrate("crafted.journal"), VE_OK);
  EXPECT_EQ(present(), "101 102 ");
}

TEST_F(JournalTest, AKilledWriterLosesNothingAcknowledgedOnceItsJournalIsIntegrated) {
  // The link is read while the base is still open; the writer's callback attaches the journal with
  // it.
  const VUUID link = Link();
  Close();
  VUUID linkCopy = link;
  // The callback runs once per save number n and returns whether its save succeeded; the test
  // requires the helper to report no failure.
  std::string failure = strata_test::KillWriterWhenReady(
      Path("app.q7b"), Path("app.q7d"),
      [&](CStrataBase& base, CStrataBaseContext& context, int n) {
        // The writer flushes after its 50th save, then acknowledges 30 more and waits to be
        // killed: those are in the journal only.
        if (n == 80)
          for (;;) pause();
        if (n == 0) {
          auto journal = AdoptRef(new VFile(VFilePath(VString(Path("app.journal")))));
          // The writer attaches the journal before its first save.
          if (base.OpenJournalFile(journal.Get(), linkCopy) != VE_OK) return false;
        }
        auto items = AdoptRef(base.RetainNthTable(kItems));
        auto record = AdoptRef(items->NewRecord(&context));
        record->SetLong(4, n);
        return record->Save();
      },
      1500);
  ASSERT_EQ(failure, "");

  Reopen("app.q7d");
  // The killed writer left operations in the journal past the data's last one, so a plain open is
  // refused until they are integrated.
  ASSERT_EQ(fBase->OpenJournalFile(File("app.journal").Get(), link), VE_DB_JOURNAL_AHEAD);
  ASSERT_EQ(Integrate("app.journal"), VE_OK);
  ASSERT_EQ(fBase->OpenJournalFile(File("app.journal").Get(), link), VE_OK);
  // Every save the journal holds (each was acknowledged once synced there) is in the data, in order.
  auto parser = AdoptRef(fManager->NewJournalParser());
  sLONG8 count = 0;
  ASSERT_EQ(parser->Open(File("app.journal").Get(), count), VE_OK);
  ASSERT_GT(count, 50);
  auto items = AdoptRef(fBase->RetainNthTable(kItems));
  // Each save was one operation, so the record count must equal the journal's operation count.
  EXPECT_EQ(items->CountRecordsInTable(fContext.Get()), count);
  for (sLONG8 id = 0; id < count; ++id) {
    auto record = AdoptRef(items->LoadRecord(id, 0, fContext.Get()));
    ASSERT_TRUE(record) << id;
    // Record id n holds n, so the saves came back in order with none missing.
    EXPECT_EQ(record->GetLong(4), id);
  }
}

TEST_F(JournalTest, RefusedJournalsChangeNeitherFile) {
  // A few operations, then the journal as it is, then more.
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(AdoptRef(NewItem(n))->Save());
  fManager->FlushCache(true, false, 206);
  // early is the journal after three saves; it becomes behind.journal, older than the data.
  const std::string early = ReadFile(Path("app.journal"));
  for (int n = 3; n < 6; ++n) ASSERT_TRUE(AdoptRef(NewItem(n))->Save());
  Close();
  const std::string full = ReadFile(Path("app.journal"));

  // Another data file's journal.
  {
    VError error = VE_OK;
    auto other = AdoptRef(fManager->CreateBase(File("other.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(other && other->CreateElements(*Structure()) == VE_OK);
    ASSERT_TRUE(other->CreateData(File("other.q7d").Get(), 2, File("other.journal").Get(), 0, &error));
    // Only other.journal is needed from this base: a journal tied to another data file.
    other.Forget()->CloseAndRelease(true);
  }
  std::string damaged = full;
  // One bit flipped in a frame that has others after it, so the damage cannot pass for an
  // unfinished last frame.
  damaged[80] ^= 0x20;  // inside the first frame, with frames after it
  WriteFile(Path("damaged.journal"), damaged);
  // Only the journal's first 40 bytes.
  WriteFile(Path("short.journal"), full.substr(0, 40));
  WriteFile(Path("behind.journal"), early);

  Reopen("app.q7d");
  struct Case {
    const char* fJournal;
    VError fExpected;
  } cases[] = {
      {"other.journal", VE_DB_JOURNAL_OTHER_DATA}, {"damaged.journal", VE_DB_FILE_DAMAGED},
      {"short.journal", VE_DB_FILE_DAMAGED},      {"behind.journal", VE_DB_JOURNAL_BEHIND},
      {"missing.journal", VE_DB_JOURNAL_NEEDS_BACKUP},
  };
  const std::string dataBefore = Dump("app.q7d");
  // Each refusal must leave the journal's bytes as they were (a missing file stays missing) and
  // attach no journal.
  for (const Case& c : cases) {
    std::string before = std::filesystem::exists(Path(c.fJournal)) ? ReadFile(Path(c.fJournal)) : "";
    EXPECT_EQ(fBase->OpenJournalFile(File(c.fJournal).Get(), Link()), c.fExpected) << c.fJournal;
    EXPECT_EQ(std::filesystem::exists(Path(c.fJournal)) ? ReadFile(Path(c.fJournal)) : "", before) << c.fJournal;
    EXPECT_EQ(AdoptRef(fBase->RetainJournalFile()).Get(), nullptr);
  }
  // Passing no journal file at all gets the same answer as a missing one.
  EXPECT_EQ(fBase->OpenJournalFile(nullptr, Link()), VE_DB_JOURNAL_NEEDS_BACKUP);
  EXPECT_EQ(Integrate("other.journal"), VE_DB_JOURNAL_OTHER_DATA);
  Close();
  // None of the refused journals changed the data.
  EXPECT_EQ(Dump("app.q7d"), dataBefore);

  // An incomplete last frame (a crash during its write) was never acknowledged: it is cut.
  WriteFile(Path("app.journal"), full + full.substr(64, 20));
  Reopen("app.q7d");
  EXPECT_EQ(fBase->OpenJournalFile(File("app.journal").Get(), Link()), VE_OK);
  // Twenty bytes from inside the journal, appended after its end, stood for a last frame cut by a
  // crash; the open cut them off, leaving exactly full.
  EXPECT_EQ(ReadFile(Path("app.journal")), full);
}

TEST_F(JournalTest, AJournalAheadOfTheDataIsIntegratedBeforeItGoesOn) {
  Close();
  std::filesystem::copy_file(Path("app.q7d"), Path("start.q7d"));
  Reopen("app.q7d");
  ASSERT_EQ(fBase->OpenJournalFile(File("app.journal").Get(), Link()), VE_OK);
  // Four saves reach app.q7d and the journal; start.q7d has none of them.
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(AdoptRef(NewItem(n))->Save());
  Reopen("start.q7d");
  // The journal holds operations the data lacks, so opening it is refused until they are
  // integrated.
  EXPECT_EQ(fBase->OpenJournalFile(File("app.journal").Get(), Link()), VE_DB_JOURNAL_AHEAD);
  ASSERT_EQ(Integrate("app.journal"), VE_OK);
  EXPECT_EQ(fBase->OpenJournalFile(File("app.journal").Get(), Link()), VE_OK);
  // A journal already open for writing cannot be integrated.
  EXPECT_EQ(Integrate("app.journal"), VE_DB_FILE_BUSY);
  ASSERT_TRUE(AdoptRef(NewItem(9))->Save());
  auto items = AdoptRef(fBase->RetainNthTable(kItems));
  EXPECT_EQ(items->CountRecordsInTable(fContext.Get()), 5);
  // Four replayed operations plus the new save: the journal goes on from 4 to 5.
  EXPECT_EQ(JournalLast("app.journal"), 5);
}

TEST_F(JournalTest, ABackupLockHoldsOtherCommitsAndItsDescriptorsCopyTheData) {
  for (int n = 0; n < 20; ++n) ASSERT_TRUE(AdoptRef(NewItem(n))->Save());
  // The lock is held once; a second request, even from the same context, is refused.
  ASSERT_EQ(fBase->LockForBackup(fContext.Get()), VE_OK);
  EXPECT_EQ(fBase->LockForBackup(fContext.Get()), VE_DB_FILE_BUSY);

  // Another process's save waits for the unlock.
  std::atomic<bool> saved{false};
  // The other thread's save must wait for UnlockAfterBackup; saved stays false until then.
  std::thread other([&] {
    auto process = AdoptRef(fManager->NewContext());
    auto context = AdoptRef(process->RetainBaseContext(fBase.Get(), true));
    auto items = AdoptRef(fBase->RetainNthTable(kItems));
    auto record = AdoptRef(items->NewRecord(context.Get()));
    record->SetLong(4, -1);
    saved = record->Save();
  });
  // The holder itself goes on saving, and switches the journal.
  ASSERT_TRUE(AdoptRef(NewItem(20))->Save());
  // The journal is switched between Begin and EndJournalSwitch: detached, moved aside to a
  // temporary name, then a new app.journal attached.
  fBase->BeginJournalSwitch();
  ASSERT_EQ(fBase->SetJournalFile(nullptr), VE_OK);
  std::filesystem::rename(Path("app.journal"), Path("app.journal.backup.tmp"));
  ASSERT_EQ(fBase->SetJournalFile(File("app.journal").Get()), VE_OK);
  fBase->EndJournalSwitch();

  std::vector<VFileDesc*> descs;
  ASSERT_EQ(fBase->GetDataSegmentDescs(descs), VE_OK);
  // The descriptors are the data file first and the structure file second.
  ASSERT_EQ(descs.size(), 2u);
  EXPECT_TRUE(descs[0]->IsSameFile(File("app.q7d").Get()));
  EXPECT_TRUE(descs[1]->IsSameFile(File("app.q7b").Get()));
  std::filesystem::create_directory(Path("copy"));
  for (size_t i = 0; i < descs.size(); ++i) {
    sLONG8 size = 0;
    ASSERT_EQ(descs[i]->GetSize(size), VE_OK);
    std::string bytes(size_t(size), '\0');
    VSize read = 0;
    // Each file is read whole through its descriptor and written to the copy folder.
    ASSERT_EQ(descs[i]->GetData(bytes.data(), bytes.size(), 0, &read), VE_OK);
    ASSERT_EQ(read, bytes.size());
    WriteFile(Path(i == 0 ? "copy/app.q7d" : "copy/app.q7b"), bytes);
    // Each descriptor is released once copied.
    descs[i]->Release();
  }
  // 300 ms is the window in which the other save must still be held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(saved.load());
  // The unlock is given the journal moved aside during the switch.
  fBase->UnlockAfterBackup(fContext.Get(), File("app.journal.backup.tmp").Get());
  other.join();
  EXPECT_TRUE(saved.load());

  // The copy opens as the data of the lock's moment: the 20 records flushed by the lock.
  VError error = VE_OK;
  auto copy = AdoptRef(fManager->OpenBase(File("copy/app.q7b").Get(), 2, &error, true));
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->OpenData(File("copy/app.q7d").Get(), 0x12, 0, &error, true)) << error;
  auto process = AdoptRef(fManager->NewContext());
  auto context = AdoptRef(process->RetainBaseContext(copy.Get(), true));
  auto items = AdoptRef(copy->RetainNthTable(kItems));
  // 20: the holder's save after the lock is not in the copied files.
  EXPECT_EQ(items->CountRecordsInTable(context.Get()), 20);
  // The new journal starts where the data is.
  auto mine = AdoptRef(fBase->RetainNthTable(kItems));
  // 22: the 20, the holder's save and the other thread's one.
  EXPECT_EQ(mine->CountRecordsInTable(fContext.Get()), 22);
  items = nullptr;
  context = nullptr;
  process = nullptr;
  copy.Forget()->CloseAndRelease(true);

  // A holder that goes without its unlock (its process aborted) gives the lock up.
  {
    // This context goes out of scope still holding the lock, with no unlock.
    auto backupProcess = AdoptRef(fManager->NewContext());
    auto backup = AdoptRef(backupProcess->RetainBaseContext(fBase.Get(), true));
    ASSERT_EQ(fBase->LockForBackup(backup.Get()), VE_OK);
  }
  fManager->NewContext()->Release();  // the manager closes the contexts it alone holds at its next call
  // This save would wait if the abandoned lock were still held.
  ASSERT_TRUE(AdoptRef(NewItem(30))->Save());
}

TEST_F(JournalTest, TheJSONExportListsEveryOperationForJq) {
  ASSERT_EQ(fContext->StartTransaction(), VE_OK);
  // One transaction of three creations, then a deletion outside it.
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(AdoptRef(NewItem(n))->Save());
  ASSERT_EQ(fContext->CommitTransaction(), VE_OK);
  auto items = AdoptRef(fBase->RetainNthTable(kItems));
  ASSERT_EQ(items->DeleteRecord(1, fContext.Get()), VE_OK);
  // A table kept out of the journal leaves nothing in it.
  auto scratch = AdoptRef(fBase->RetainNthTable(kScratch));
  auto kept = AdoptRef(scratch->NewRecord(fContext.Get()));
  kept->SetLong(1, 7);
  // The Scratch save succeeds and is counted, yet adds nothing to the journal.
  ASSERT_TRUE(kept->Save());
  ASSERT_EQ(scratch->CountRecordsInTable(fContext.Get()), 1);
  auto folder = AdoptRef(new VFolder(VFilePath(VString(fRoot + "/"))));
  ASSERT_EQ(fBase->ExportJournal(folder.Get(), VString("JournalExport"), 0, File("app.journal").Get(), nullptr, 1),
            VE_OK);
  // Six actions in order: the transaction's start, its three creations, its commit and the
  // deletion; none from Scratch.
  EXPECT_EQ(RunJq("[.operations[].action] | map(tostring) | join(\",\")", Path("JournalExport.json")), "4,1,1,1,5,3\n");
  // operations[1] is the first creation, and it carries its table's name.
  EXPECT_EQ(RunJq(".operations[1].tableName", Path("JournalExport.json")), "Items\n");
  // An export never replaces a file.
  EXPECT_EQ(fBase->ExportJournal(folder.Get(), VString("JournalExport"), 0, File("app.journal").Get(), nullptr, 1),
            VE_FILE_ALREADY_EXISTS);
}


// The Items a copy of the data and structure files alone (no WAL beside them) holds; -1 when the
// copy does not open.
sLONG8 ItemsInCopyOfTheFilesAlone(CStrataManager& manager, const std::string& root, const std::string& folder) {
  namespace fs = std::filesystem;
  // Only the two files are copied, overwriting, so repeated calls can reuse the folder; whatever
  // sits beside them is left out.
  fs::create_directory(root + "/" + folder);
  for (const char* name : {"app.q7d", "app.q7b"})
    fs::copy_file(root + "/" + name, root + "/" + folder + "/" + name, fs::copy_options::overwrite_existing);
  auto file = [&](const char* name) {
    return AdoptRef(new VFile(VFilePath(VString(root + "/" + folder + "/" + name))));
  };
  VError error = VE_OK;
  auto copy = AdoptRef(manager.OpenBase(file("app.q7b").Get(), 2, &error, true));
  if (!copy || !copy->OpenData(file("app.q7d").Get(), 0x12, 0, &error, true)) {
    // A copy that opened its structure but not its data is still closed.
    if (copy) copy.Forget()->CloseAndRelease(true);
    return -1;
  }
  sLONG8 count = -1;
  {
    auto process = AdoptRef(manager.NewContext());
    auto context = AdoptRef(process->RetainBaseContext(copy.Get(), true));
    auto items = AdoptRef(copy->RetainNthTable(kItems));
    count = items->CountRecordsInTable(context.Get());
  }
  // The context and table were released in the block above, before the copy closes.
  copy.Forget()->CloseAndRelease(true);
  return count;
}

// A flush after a commit syncs the commit through the WAL and leaves folding it into the file to
// the background flush: whatever reads the file itself must still find the commit there.
TEST_F(JournalTest, TheFilesThemselvesHoldAFlushedCommitForABackupAndAfterTheBackgroundFlush) {
  ASSERT_EQ(fContext->StartTransaction(), VE_OK);
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(AdoptRef(NewItem(n))->Save());
  ASSERT_EQ(fContext->CommitTransaction(), VE_OK);
  // After this flush the commit may sit in the WAL only, not yet folded into the file.
  fManager->FlushCache(true, false, 206);

  // The backup lock folds the WAL in: the files it hands out hold the commit.
  ASSERT_EQ(fBase->LockForBackup(fContext.Get()), VE_OK);
  // The copy of the files alone must show all 5.
  EXPECT_EQ(ItemsInCopyOfTheFilesAlone(*fManager, fRoot, "backup"), 5);
  // No journal file is handed back here.
  fBase->UnlockAfterBackup(fContext.Get(), nullptr);

  // The background flush folds the next commit in at its next tick.
  sLONG delay = fManager->GetFlushDelay();
  // The delay read above is put back through the same call after the poll.
  fManager->SetParameterFromSettings(50);
  ASSERT_EQ(fContext->StartTransaction(), VE_OK);
  for (int n = 5; n < 8; ++n) ASSERT_TRUE(AdoptRef(NewItem(n))->Save());
  ASSERT_EQ(fContext->CommitTransaction(), VE_OK);
  fManager->FlushCache(true, false, 206);
  sLONG8 copied = -1;
  // Polled every 50 ms, up to 200 tries, until a copy shows all 8.
  for (int tries = 0; tries < 200 && copied != 8; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    copied = ItemsInCopyOfTheFilesAlone(*fManager, fRoot, "copy");
  }
  fManager->SetParameterFromSettings(delay);
  EXPECT_EQ(copied, 8);

  // And a closed file holds everything.
  ASSERT_TRUE(AdoptRef(NewItem(8))->Save());
  Close();
  // Closing leaves all 9 in the files.
  EXPECT_EQ(ItemsInCopyOfTheFilesAlone(*fManager, fRoot, "closed"), 9);
}

}  // namespace
