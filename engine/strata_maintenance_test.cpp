// The maintenance objects: checks of a clean base and of damaged fixtures (each damage found by the
// check that covers it, the files left byte-identical), stops, the window's view and used sizes
// against the SQLite shell's DBSTAT, and both compactions keeping the data identity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <charconv>
#include <cstring>
#include <random>
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_index.h"
#include "engine/strata_maintenance.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vref_adopt.h"
#include "testing/support/core/file_test_support.h"
#include "testing/support/engine/strata_test_support.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace {

using kelp::AdoptRef;

// A fresh, empty property bag; AdoptRef takes the one reference that new gave, so the returned
// VRefPtr is its only owner.
VRefPtr<VValueBag> Bag() { return AdoptRef(new VValueBag); }

// Orders (1 Serial unique, 2 Name, 3 Amount, 4 Lines: the subtable) and their Lines (1 Master, 2
// Item); an index on Orders' Serial (an index of texts holds their sort keys, which the SQLite
// shell cannot compute, and the tests write with the shell).
enum : sLONG { kOrders = 1, kLines = 2 };
// Field numbers within Orders, in the order Structure() lists them; the fourth field, Lines, is
// reached through the Lines table rather than through a name here.
enum : sLONG { kSerial = 1, kName = 2, kAmount = 3 };
// SetUp saves this many Orders, numbered 0 to 299, and record n gets Serial 1000 + n, so record 4
// holds 1004; the compaction tests derive their expected counts and the next record number (300)
// from it.
constexpr int kRecords = 300;

// Builds the structure bag: Orders with its first field, Serial, marked unique; Lines, whose
// Master field has type 16, the sub-record key the catalog maps to its master table; and the
// relation that ties Lines' Master to Orders' Lines field.
VRefPtr<VValueBag> Structure() {
  VRefPtr<VValueBag> structure = Bag();
  VRefPtr<VValueBag> orders = strata_test::TableBag("Orders", {{"Serial", 4}, {"Name", 14}, {"Amount", 6}, {"Lines", 15}});
  // Element 0 of the field list is Serial; the duplicate case of EachDamageIsFoundByItsCheck and
  // the refused duplicate after compaction both rest on this flag.
  orders->GetElements(VString("field"))->at(0)->SetAttribute("unique", true);
  structure->AddElement("table", orders.Get());
  structure->AddElement("table", strata_test::TableBag("Lines", {{"Master", 16}, {"Item", 10}}).Get());
  structure->AddElement("relation", strata_test::RelationBag("Lines", "Master", "Orders", "Lines").Get());
  return structure;
}

// The UUID's text form, which the engine's SQLite names use after their "t_" or "f_" prefix; the
// q7_seq damage strips the prefix and writes the rest as a blob literal x'...', so it must be
// plain hex digits.
std::string Hex(const VUUID& id) {
  VString text;
  id.GetString(text);
  return text.ToUTF8();
}

using test_files::ReadFile;

// A feedback that records what the engine reports; stopAt answers -1 to that problem (1-based),
// stopProgressAt a stop to that progress call.
class Recorder : public IStrata_DataToolsIntf {
 public:
  // Keeps each problem's type, level, number and text; answering -1 to the fStopAt-th problem
  // (counted from 1, after the push) is how a test asks the engine to stop, and the default 0
  // never matches.
  VError AddProblem(const VValueBag& problem) override {
    sLONG type = 0, level = 0, number = 0;
    VString text;
    problem.GetLong(VString("ProblemType"), type);
    problem.GetLong(VString("ErrorLevel"), level);
    problem.GetLong(VString("ErrorNumber"), number);
    problem.GetString(VString("ErrorText"), text);
    fProblems.push_back({type, level, number, text.ToUTF8()});
    return int(fProblems.size()) == fStopAt ? VError(-1) : VE_OK;
  }
  // fDepth counts open progress steps; the tests expect 0 afterwards, so that every step opened
  // was closed, on a stop as well.
  void OpenProgression(const VString&, sLONG8) override { ++fDepth; }
  void CloseProgression() override { --fDepth; }
  // A nonzero answer to the fStopProgressAt-th call is taken by the engine as a stop;
  // fProgressCalls counts every call either way.
  VError Progress(sLONG8, sLONG8) override { return ++fProgressCalls == fStopProgressAt ? VError(1) : VE_OK; }
  void SetProgressTitle(const VString&) override {}

  // Whether any recorded problem has that type; the damage tests assert the kind of problem, not
  // its count or text.
  bool Has(sLONG type) const {
    for (const auto& problem : fProblems)
      if (problem.fType == type) return true;
    return false;
  }
  // One "type: text" line per problem, printed when an expectation fails.
  std::string Describe() const {
    std::string text;
    for (const auto& problem : fProblems) text += std::to_string(problem.fType) + ": " + problem.fText + "\n";
    return text;
  }

  struct Problem {
    sLONG fType, fLevel, fNumber;
    std::string fText;
  };
  std::vector<Problem> fProblems;
  int fStopAt = 0;
  int fStopProgressAt = 0;
  int fProgressCalls = 0;
  int fDepth = 0;
};

class MaintenanceTest : public ::testing::Test {
 public:
  // Creates app.q7b and app.q7d in a fresh folder, stores the data extra property note=kept, saves
  // kRecords Orders, builds the BySerial index and closes the base, so that each test starts from
  // closed files it can damage or open for maintenance. The SQLite names of Orders, Lines and
  // three fields are kept for the damage SQL.
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-maintenance-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = AdoptRef(CStrataManager::RetainManager());
    // Clears errors left by earlier steps, so that an error a test expects is not confused with an
    // old one.
    GetCurrentErrorContext().Clear();
    VError error = VE_OK;
    auto base = AdoptRef(fManager->CreateBase(File("app.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(base) << error;
    ASSERT_EQ(base->CreateElements(*Structure()), VE_OK);
    ASSERT_TRUE(base->CreateData(File("app.q7d").Get(), 2, nullptr, 0, &error)) << error;
    VRefPtr<VValueBag> extra = Bag();
    extra->SetAttribute("note", "kept");
    ASSERT_EQ(base->SetDataExtraProperties(extra.Get()), VE_OK);
    auto process = AdoptRef(fManager->NewContext());
    auto context = AdoptRef(process->RetainBaseContext(base.Get(), true));
    auto orders = AdoptRef(base->RetainNthTable(kOrders));
    // The names follow the catalog's rule: "t_<UUID>" for a table's data table and "f_<UUID>" for
    // a field's column.
    fOrders = "t_" + Hex(orders->GetUUID());
    fSerial = "f_" + Hex(AdoptRef(orders->RetainNthField(kSerial))->GetUUID());
    fName = "f_" + Hex(AdoptRef(orders->RetainNthField(kName))->GetUUID());
    auto lines = AdoptRef(base->RetainNthTable(kLines));
    fLines = "t_" + Hex(lines->GetUUID());
    fMaster = "f_" + Hex(AdoptRef(lines->RetainNthField(1))->GetUUID());
    for (int i = 0; i < kRecords; ++i) {
      auto record = AdoptRef(orders->NewRecord(context.Get()));
      record->SetLong(kSerial, 1000 + i);
      // Each Name is "Order number <n>" followed by 80 'x', which spreads the 300 records over
      // several leaf pages; OverwriteLeaf and the readable-record test (which asserts at least six
      // leaves) need that.
      record->SetString(kName, VString(std::string_view("Order number " + std::to_string(i) + std::string(80, 'x'))));
      ASSERT_TRUE(record->Save()) << GetLastError();
    }
    context = nullptr;
    process = nullptr;
    // The index, built once the records are there.
    auto done = AdoptRef(new VSyncEvent);
    VString indexName("BySerial");
    auto serial = AdoptRef(orders->RetainNthField(kSerial));
    // The build is given done, and the test waits on it before closing, so the closed files hold
    // the finished index.
    ASSERT_EQ(base->CreateIndexOnOneField(serial.Get(), 0, false, nullptr, 0, &indexName, nullptr, 0, done.Get(), nullptr),
              VE_OK);
    done->Wait();
    // Forget hands the base's reference over to CloseAndRelease, so the VRefPtr does not release
    // it a second time; every test closes its bases this way.
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  }
  void TearDown() override {
    // Removes the folder together with every file the test made in it.
    strata_test::RemoveFolder(fRoot);
    GetCurrentErrorContext().Clear();
  }

  std::string Path(const char* name) const { return fRoot + "/" + name; }
  // A VFile for a name inside the test folder.
  VRefPtr<VFile> File(const char* name) const { return AdoptRef(new VFile(VFilePath(VString(Path(name))))); }
  // Opens app.q7b and app.q7d for maintenance while no base is open on them; the error is passed
  // back through outErr when one is given.
  VRefPtr<CStrataRawDataBase> OpenRaw(VError* outErr = nullptr) {
    VError error = VE_OK;
    auto raw = AdoptRef(fManager->OpenBaseForMaintenance(File("app.q7b").Get(), File("app.q7d").Get(), nullptr, &error, 3));
    if (outErr) *outErr = error;
    return raw;
  }
  // Runs sql on the data file with the SQLite shell (writable, so that its close folds the WAL in).
  void Damage(const std::string& sql) {
    // An empty answer means the SQL ran without a message, so any shell output fails the test.
    std::string out = strata_test::RunSQLite(Path("app.q7d"), sql, false);
    ASSERT_TRUE(out.empty()) << out;
  }
  // Overwrites the nth page of the Orders table of that type ("leaf", "internal") with bytes that
  // are no b-tree page; answers the records the page held.
  int OverwriteLeaf(int nth, const char* type = "leaf") {
    // Asks DBSTAT for the Orders pages of that type in page order and takes the nth (from 0)
    // together with its cell count; for a leaf, the cells are the records it held.
    std::string page = strata_test::RunSQLite(Path("app.q7d"), "SELECT pageno || ' ' || ncell FROM dbstat WHERE name = '" +
                                                                    fOrders + "' AND pagetype = '" + type +
                                                                    "' ORDER BY pageno LIMIT 1 OFFSET " + std::to_string(nth) + ";");
    long pageno = 0;
    int cells = 0;
    std::istringstream(page) >> pageno >> cells;
    // Page 1 holds SQLite's file header and schema, so a table page must lie above it.
    EXPECT_GT(pageno, 1) << page;
    int fd = open(Path("app.q7d").c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    std::string garbage(4096, '\x5a');
    // The write assumes 4096-byte pages numbered from 1, as SQLite numbers them: page 3 starts at
    // byte 8192.
    EXPECT_EQ(pwrite(fd, garbage.data(), garbage.size(), off_t(pageno - 1) * 4096), ssize_t(garbage.size()));
    close(fd);
    return cells;
  }

  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
  std::string fOrders, fSerial, fName, fLines, fMaster;
};

// Adds a unique two-field index (Serial, Name), so the files hold indexes 1 (BySerial) and 2. The
// closed files are then put through every check and through each table and index on its own; there
// must be no problem, balanced steps, some progress, unchanged bytes and no WAL left beside the
// data.
TEST_F(MaintenanceTest, ACleanBasePassesEveryCheckAndStaysByteIdentical) {
  {
    // A unique index over several fields, texts among them, to be checked too.
    VError error = VE_OK;
    auto base = AdoptRef(fManager->OpenBase(File("app.q7b").Get(), 2, &error, true));
    ASSERT_TRUE(base && base->OpenData(File("app.q7d").Get(), 0x12, 0, &error, true)) << error;
    auto orders = AdoptRef(base->RetainNthTable(kOrders));
    auto serial = AdoptRef(orders->RetainNthField(kSerial));
    auto name = AdoptRef(orders->RetainNthField(kName));
    auto done = AdoptRef(new VSyncEvent);
    VString indexName("Unique");
    ASSERT_EQ(base->CreateIndexOnMultipleFields({serial.Get(), name.Get()}, 0, true, nullptr, &indexName, nullptr, 0,
                                                done.Get(), nullptr),
              VE_OK);
    done->Wait();
    orders = nullptr;
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  }
  // The bytes before any maintenance; they are compared once raw is released, after its
  // connections are closed.
  std::string structureBefore = ReadFile(Path("app.q7b")), dataBefore = ReadFile(Path("app.q7d"));
  auto raw = OpenRaw();
  ASSERT_TRUE(raw);
  Recorder recorder;
  EXPECT_EQ(raw->CheckAll(0, &recorder), VE_OK);
  EXPECT_TRUE(recorder.fProblems.empty()) << recorder.Describe();
  EXPECT_EQ(recorder.fDepth, 0);
  EXPECT_GT(recorder.fProgressCalls, 0);
  for (sLONG table : {kOrders, kLines}) EXPECT_EQ(raw->CheckData_OneTable(table, &recorder), VE_OK);
  for (sLONG index : {1, 2}) EXPECT_EQ(raw->CheckData_OneIndex(index, &recorder), VE_OK);
  EXPECT_TRUE(recorder.fProblems.empty()) << recorder.Describe();
  raw = nullptr;
  EXPECT_EQ(ReadFile(Path("app.q7b")), structureBefore);
  EXPECT_EQ(ReadFile(Path("app.q7d")), dataBefore);
  // No WAL file may remain beside the data once the raw base is gone.
  EXPECT_FALSE(std::filesystem::exists(Path("app.q7d-wal")));
}

// Each damage is found by the check that covers it, and the check leaves the file as it found it.
TEST_F(MaintenanceTest, EachDamageIsFoundByItsCheck) {
  // A damage to the freshly set-up files, the one check that must find it, the problem type it
  // must report and the error that check must answer.
  struct Case {
    const char* what;
    std::function<void(MaintenanceTest&)> damage;
    std::function<VError(CStrataRawDataBase&, Recorder&)> check;
    sLONG expectedProblem;
    VError expectedError;
  };
  // table(n) builds a check of table n alone.
  auto table = [](sLONG n) { return [n](CStrataRawDataBase& raw, Recorder& r) { return raw.CheckData_OneTable(n, &r); }; };
  auto segments = [](CStrataRawDataBase& raw, Recorder& r) { return raw.CheckData_DataSegs(&r); };
  const Case cases[] = {
      {"a page overwritten", [](MaintenanceTest& t) { t.OverwriteLeaf(2); }, table(kOrders),
       kStrataProblem_FileDamaged, VE_DB_TABLE_DAMAGED},
      {"a value that does not decode",
       [](MaintenanceTest& t) { t.Damage("UPDATE " + t.fOrders + " SET " + t.fSerial + " = 'abc' WHERE rec = 5;"); },
       table(kOrders), kStrataProblem_BadValue, VE_DB_TABLE_DAMAGED},
      {"a record number beyond the counter",
       [](MaintenanceTest& t) { t.Damage("INSERT INTO " + t.fOrders + "(rec) VALUES(5000);"); }, table(kOrders),
       kStrataProblem_RecordNumber, VE_DB_TABLE_DAMAGED},
      {"a duplicate in a unique field",
       [](MaintenanceTest& t) { t.Damage("UPDATE " + t.fOrders + " SET " + t.fSerial + " = 1000 WHERE rec = 7;"); },
       table(kOrders), kStrataProblem_Duplicate, VE_DB_TABLE_DAMAGED},
      {"a catalog table without its data table",
       [](MaintenanceTest& t) { t.Damage("DROP VIEW IF EXISTS v_Lines; DROP TABLE " + t.fLines + ";"); }, segments,
       kStrataProblem_MissingTable, VE_DB_FILE_DAMAGED},
      {"a sub-record without its master",
       [](MaintenanceTest& t) {
         t.Damage("INSERT INTO " + t.fLines + "(rec, " + t.fMaster + ") VALUES(0, 9999);"
                  " UPDATE q7_seq SET next_record = 1 WHERE table_uuid = x'" + t.fLines.substr(2) + "';");
       },
       table(kLines), kStrataProblem_OrphanSubRecord, VE_DB_TABLE_DAMAGED},
  };
  // Each case starts again from fresh files, since the previous case's damage is still in the
  // folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.damage(*this);
    // Taken after the damage, so the comparison at the end tests only that the checks wrote
    // nothing.
    std::string before = ReadFile(Path("app.q7d"));
    VError error = VE_OK;
    auto raw = OpenRaw(&error);
    ASSERT_TRUE(raw) << error;
    Recorder recorder;
    EXPECT_EQ(c.check(*raw, recorder), c.expectedError);
    EXPECT_TRUE(recorder.Has(c.expectedProblem)) << recorder.Describe();
    // CheckAll finds it too, and reports no stop.
    Recorder all;
    // CheckAll may answer the damage's error, but never a stop, because this recorder does not ask
    // for one.
    EXPECT_NE(raw->CheckAll(0, &all), VE_USER_ABORT);
    EXPECT_TRUE(all.Has(c.expectedProblem)) << all.Describe();
    raw = nullptr;
    EXPECT_EQ(ReadFile(Path("app.q7d")), before);
  }
}

TEST_F(MaintenanceTest, AStopAnsweredByTheFeedbackEndsTheWorkAtOnce) {
  // Fifty records get a Serial that does not decode, giving more problems than the third one, at
  // which the recorder stops.
  Damage("UPDATE " + fOrders + " SET " + fSerial + " = 'abc' WHERE rec < 50;");
  auto raw = OpenRaw();
  ASSERT_TRUE(raw);
  Recorder problems;
  problems.fStopAt = 3;
  // The stop at the third problem ends CheckAll at once: exactly three problems, and every step
  // that was opened is closed.
  EXPECT_EQ(raw->CheckAll(0, &problems), VE_USER_ABORT);
  EXPECT_EQ(problems.fProblems.size(), 3u);
  EXPECT_EQ(problems.fDepth, 0);

  Recorder progress;
  // A stop at the very first progress call ends the table check before it reports any problem.
  progress.fStopProgressAt = 1;
  EXPECT_EQ(raw->CheckData_OneTable(kOrders, &progress), VE_USER_ABORT);
  EXPECT_EQ(progress.fProgressCalls, 1);
  EXPECT_TRUE(progress.fProblems.empty());
}

TEST_F(MaintenanceTest, FilesThatCannotBeCheckedAreRefusedWithTheirError) {
  std::filesystem::copy_file(Path("app.q7b"), Path("other.q7b"));
  {
    VError error = VE_OK;
    auto other = AdoptRef(fManager->CreateBase(File("another.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(other && other->CreateData(File("another.q7d").Get(), 2, nullptr, 0, &error));
    ASSERT_EQ(other.Forget()->CloseAndRelease(true), VE_OK);
  }
  std::ofstream(Path("text.txt")) << "not a database at all, just some words to read";
  struct Case {
    const char* structure;
    const char* data;
    VError expected;
  } cases[] = {
      {"missing.q7b", nullptr, VE_FILE_NOT_FOUND},
      {"app.q7b", "missing.q7d", VE_FILE_NOT_FOUND},
      {"text.txt", nullptr, VE_DB_NOT_A_STRUCTURE},
      {"app.q7b", "text.txt", VE_DB_DATA_REFUSED},
      {"app.q7b", "another.q7d", VE_DB_DATA_REFUSED},
  };
  // Pins the number that VE_FILE_NOT_FOUND carries.
  EXPECT_EQ(NumberOfError(VE_FILE_NOT_FOUND), 600u);
  // Each pair must be refused without a raw base: a missing file, a structure file that is not
  // one, a data file that is not ours, or the data of another structure (another.q7d, made by a
  // different base).
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.structure) + " " + (c.data ? c.data : "-"));
    VError error = VE_OK;
    auto raw = AdoptRef(fManager->OpenBaseForMaintenance(File(c.structure).Get(), c.data ? File(c.data).Get() : nullptr,
                                                      nullptr, &error, 3));
    EXPECT_FALSE(raw);
    EXPECT_EQ(error, c.expected);
  }
  // A data file whose header was wiped opens; the checks say it cannot be read.
  {
    // Zeroing the first 100 bytes wipes SQLite's file header; such a data file still opens, the
    // data check reports an identity problem, and compaction is refused.
    int fd = open(Path("app.q7d").c_str(), O_WRONLY);
    std::string zeros(100, '\0');
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 0), 100);
    close(fd);
    VError error = VE_OK;
    auto raw = OpenRaw(&error);
    ASSERT_TRUE(raw) << error;
    Recorder recorder;
    EXPECT_EQ(raw->CheckData_DataSegs(&recorder), VE_DB_FILE_DAMAGED);
    EXPECT_TRUE(recorder.Has(kStrataProblem_Identity));
    EXPECT_FALSE(raw->CanCompact(&recorder));
  }
}

// The maintenance view of an open base: first its catalog queries, then the entry counts after
// some deletions, then the used sizes compared with DBSTAT.
TEST_F(MaintenanceTest, TheViewAnswersTheWindowsQueries) {
  VError error = VE_OK;
  auto base = AdoptRef(fManager->OpenBase(File("app.q7b").Get(), 2, &error, true));
  ASSERT_TRUE(base && base->OpenData(File("app.q7d").Get(), 0x12, 0, &error, true)) << error;
  auto view = AdoptRef(base->RetainMaintenanceBase(nullptr, &error));
  ASSERT_TRUE(view) << error;
  EXPECT_EQ(view->Prepare(), VE_OK);
  bool ok = false;
  std::vector<sLONG> numbers;
  view->GetTableNumbers(numbers, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(numbers, (std::vector<sLONG>{kOrders, kLines}));
  EXPECT_EQ(view->CountIndexes(ok), 1);
  VString name;
  view->GetTableName(kLines, name, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(name, VString("Lines"));
  // There is no table 9, so ok turns false.
  view->GetTableName(9, name, ok);
  EXPECT_FALSE(ok);
  view->GetTableFields(kOrders, numbers, ok);
  EXPECT_EQ(numbers, (std::vector<sLONG>{1, 2, 3, 4}));
  view->GetTableIndexes(kOrders, numbers, ok);
  EXPECT_EQ(numbers, std::vector<sLONG>{1});
  sLONG type = 0;
  view->GetFieldInfo(kOrders, kSerial, name, type, numbers, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(name, VString("Serial"));
  EXPECT_EQ(type, 4);
  EXPECT_EQ(numbers, std::vector<sLONG>{1});
  // Amount has no index, so its index list comes back empty.
  view->GetFieldInfo(kOrders, kAmount, name, type, numbers, ok);
  EXPECT_TRUE(numbers.empty());
  view->GetIndexInfo(1, name, type, numbers, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(name, VString("BySerial"));
  EXPECT_EQ(numbers, std::vector<sLONG>{kSerial});

  // Entry counts: records and record slots per table.
  auto process = AdoptRef(fManager->NewContext());
  auto context = AdoptRef(process->RetainBaseContext(base.Get(), true));
  auto orders = AdoptRef(base->RetainNthTable(kOrders));
  // Records 0 to 9 are deleted: countRecords drops to 290, while maxEntries stays at 300 because
  // it counts the record slots given so far rather than the live records.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(orders->DeleteRecord(i, context.Get()), VE_OK);
  VJSONValue counts = view->RetainEntryCounts(nullptr, &error);
  ASSERT_EQ(error, VE_OK);
  VJSONValue first = counts.GetObject()->GetProperty(VString("tables")).GetArray()->GetNth(0);
  EXPECT_EQ(first.GetObject()->GetProperty(VString("tableNumber")).GetNumber(), kOrders);
  EXPECT_EQ(first.GetObject()->GetProperty(VString("countRecords")).GetNumber(), kRecords - 10);
  EXPECT_EQ(first.GetObject()->GetProperty(VString("maxEntries")).GetNumber(), kRecords);

  // The used sizes agree with the SQLite shell's DBSTAT.
  BaseStatistics statistics;
  // Slots 1 and 5 of fValues are compared with the used bytes of the data file's tables and
  // indexes, and slots 3 and 7 with those of the structure file.
  base->CountEntries(statistics);
  auto dbstat = [&](const char* file, const char* where) {
    // Used bytes as DBSTAT gives them: each page's size less its unused bytes, summed; coalesce
    // answers 0 when no row matches.
    return std::stoull(strata_test::RunSQLite(
        Path(file), std::string("SELECT coalesce(sum(pgsize - unused), 0) FROM dbstat WHERE ") + where + ";"));
  };
  const char* tables = "name NOT IN (SELECT name FROM sqlite_schema WHERE type = 'index')";
  const char* indexes = "name IN (SELECT name FROM sqlite_schema WHERE type = 'index')";
  context = nullptr;
  process = nullptr;
  orders = nullptr;
  view = nullptr;
  EXPECT_EQ(statistics.fValues[1], dbstat("app.q7d", tables));
  EXPECT_EQ(statistics.fValues[5], dbstat("app.q7d", indexes));
  EXPECT_EQ(statistics.fValues[3], dbstat("app.q7b", tables));
  EXPECT_EQ(statistics.fValues[7], dbstat("app.q7b", indexes));
  // The data file's indexes take space, since BySerial lives there.
  EXPECT_GT(statistics.fValues[5], 0u);
  ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
}

// A compacted copy goes on with the original's journal (its data link, path and last operation);
// a copy of the open data made without keeping the journal records no journal path, so that it
// starts without one, and is still the same data.
TEST_F(MaintenanceTest, CompactionsKeepOrClearTheJournal) {
  // The q7_journal row of a data file as the shell prints it: the link in hex, the path and the
  // last operation, separated by '|'.
  auto journalState = [this](const char* data) {
    return strata_test::RunSQLite(Path(data), "SELECT hex(link), path, last_operation FROM q7_journal");
  };
  {
    VError error = VE_OK;
    auto base = AdoptRef(fManager->OpenBase(File("app.q7b").Get(), 2, &error, true));
    ASSERT_TRUE(base && base->OpenData(File("app.q7d").Get(), 0x12, 0, &error, true)) << error;
    // The journal is set before the deletion, so the deletion becomes its last operation, the "|1"
    // expected below.
    ASSERT_EQ(base->SetJournalFile(File("app.journal").Get()), VE_OK);
    auto process = AdoptRef(fManager->NewContext());
    auto context = AdoptRef(process->RetainBaseContext(base.Get(), true));
    auto orders = AdoptRef(base->RetainNthTable(kOrders));
    ASSERT_EQ(orders->DeleteRecord(0, context.Get()), VE_OK);
    // true keeps the journal in the copy, false leaves its path out; both copy the open data.
    ASSERT_EQ(base->CompactDataTo(File("kept.q7d").Get(), nullptr, true), VE_OK);
    ASSERT_EQ(base->CompactDataTo(File("cleared.q7d").Get(), nullptr, false), VE_OK);
    context = nullptr;
    process = nullptr;
    orders = nullptr;
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  }
  {
    VError error = VE_OK;
    auto raw = OpenRaw(&error);
    ASSERT_TRUE(raw) << error;
    auto destination = AdoptRef(fManager->CreateBase(File("copy.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(destination && destination->CreateData(File("copy.q7d").Get(), 2, nullptr, 0, &error)) << error;
    // The raw compaction of the closed original into a fresh base, which must carry the journal
    // row across as well.
    EXPECT_EQ(raw->CompactInto(destination.Get(), nullptr, true, true, true, 0), VE_OK);
    ASSERT_EQ(destination.Forget()->CloseAndRelease(true), VE_OK);
  }
  std::string original = journalState("app.q7d");
  // The path is stored relative to the data file as "./app.journal", followed by last operation 1.
  ASSERT_NE(original.find("|./app.journal|1"), std::string::npos) << original;
  EXPECT_EQ(journalState("kept.q7d"), original);
  EXPECT_EQ(journalState("copy.q7d"), original);
  // The cleared copy differs from the original only in an empty path; the link and the last
  // operation stay.
  std::string cleared = original;
  cleared.replace(cleared.find("./app.journal"), std::string("./app.journal").size(), "");
  EXPECT_EQ(journalState("cleared.q7d"), cleared);
  // The property bag's mirror of the journal follows.
  for (const char* data : {"kept.q7d", "cleared.q7d"}) {
    SCOPED_TRACE(data);
    VError error = VE_OK;
    auto base = AdoptRef(fManager->OpenBase(File("app.q7b").Get(), 2, &error, false));
    ASSERT_TRUE(base && base->OpenData(File(data).Get(), 0x12, 0, &error, false)) << error;
    auto extra = AdoptRef(base->RetainDataExtraProperties(&error));
    ASSERT_TRUE(extra) << error;
    const VValueBag* journal = extra->GetUniqueElement(VString("journal_file"));
    ASSERT_TRUE(journal);
    EXPECT_TRUE(journal->AttributeExists(VString("datalink")));
    EXPECT_EQ(journal->AttributeExists(VString("filepath")), std::string(data) == "kept.q7d");
    extra = nullptr;
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  }
}

// After a third of the records are deleted, both compactions give a smaller file that opens with
// the original structure and holds the same records, counters and properties.
TEST_F(MaintenanceTest, BothCompactionsKeepTheDataAndItsIdentity) {
  {
    VError error = VE_OK;
    auto base = AdoptRef(fManager->OpenBase(File("app.q7b").Get(), 2, &error, true));
    ASSERT_TRUE(base && base->OpenData(File("app.q7d").Get(), 0x12, 0, &error, true)) << error;
    auto process = AdoptRef(fManager->NewContext());
    auto context = AdoptRef(process->RetainBaseContext(base.Get(), true));
    auto orders = AdoptRef(base->RetainNthTable(kOrders));
    // Deletes every third record (0, 3, ..., 297), which is 100 of the 300.
    for (int i = 0; i < kRecords; i += 3) ASSERT_EQ(orders->DeleteRecord(i, context.Get()), VE_OK);
    // An open transaction keeps a compaction of the open base out.
    ASSERT_EQ(context->StartTransaction(), VE_OK);
    // A refused compaction must not leave its destination file behind.
    EXPECT_EQ(base->CompactDataTo(File("refused.q7d").Get(), nullptr, true), VE_DB_TRANSACTION_OPEN);
    EXPECT_FALSE(std::filesystem::exists(Path("refused.q7d")));
    ASSERT_EQ(context->RollBackTransaction(), VE_OK);
    Recorder recorder;
    ASSERT_EQ(base->CompactDataTo(File("vacuum.q7d").Get(), &recorder, true), VE_OK);
    // Never over an existing file.
    EXPECT_EQ(base->CompactDataTo(File("vacuum.q7d").Get(), nullptr, true), VE_FILE_ALREADY_EXISTS);
    context = nullptr;
    process = nullptr;
    orders = nullptr;
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  }
  // Taken after the open base has closed; these are the sources the raw compactions below must
  // leave unchanged.
  std::string structureBefore = ReadFile(Path("app.q7b")), dataBefore = ReadFile(Path("app.q7d"));
  {
    VError error = VE_OK;
    auto raw = OpenRaw(&error);
    ASSERT_TRUE(raw) << error;
    EXPECT_TRUE(raw->CanCompact(nullptr));
    auto destination = AdoptRef(fManager->CreateBase(File("copy.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(destination && destination->CreateData(File("copy.q7d").Get(), 2, nullptr, 0, &error)) << error;
    Recorder recorder;
    EXPECT_EQ(raw->CompactInto(destination.Get(), &recorder, true, true, true, 0), VE_OK);
    EXPECT_TRUE(recorder.fProblems.empty()) << recorder.Describe();
    ASSERT_EQ(destination.Forget()->CloseAndRelease(true), VE_OK);
  }
  // The structure alone: the compacted structure opens the original data.
  {
    VError error = VE_OK;
    auto raw = OpenRaw(&error);
    auto destination = AdoptRef(fManager->CreateBase(File("structure.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(raw && destination) << error;
    // withData false copies the structure only; the result must still open the original app.q7d,
    // so it has to keep the identity that the data belongs to.
    EXPECT_EQ(raw->CompactInto(destination.Get(), nullptr, true, true, false, 0), VE_OK);
    ASSERT_EQ(destination.Forget()->CloseAndRelease(true), VE_OK);
    raw = nullptr;
    auto base = AdoptRef(fManager->OpenBase(File("structure.q7b").Get(), 2, &error, false));
    ASSERT_TRUE(base && base->OpenData(File("app.q7d").Get(), 0x12, 0, &error, false)) << error;
    std::vector<CStrataIndex*> indexes;
    // RetainIndexes hands back retained pointers, each of which is released by hand below.
    base->RetainIndexes(indexes);
    EXPECT_EQ(indexes.size(), 1u);
    for (CStrataIndex* index : indexes) index->Release();
    auto orders = AdoptRef(base->RetainNthTable(kOrders));
    VString name;
    orders->GetName(name);
    EXPECT_EQ(name, VString("Orders"));
    orders = nullptr;
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  }
  // The sources did not change.
  EXPECT_EQ(ReadFile(Path("app.q7b")), structureBefore);
  EXPECT_EQ(ReadFile(Path("app.q7d")), dataBefore);

  for (const char* compacted : {"vacuum.q7d", "copy.q7d"}) {
    SCOPED_TRACE(compacted);
    // Smaller than the source, since a third of the records were deleted before compacting.
    EXPECT_LT(std::filesystem::file_size(Path(compacted)), std::filesystem::file_size(Path("app.q7d")));
    EXPECT_EQ(strata_test::RunSQLite(Path(compacted), "PRAGMA integrity_check;"), "ok\n");
    VError error = VE_OK;
    auto base = AdoptRef(fManager->OpenBase(File("app.q7b").Get(), 2, &error, true));
    ASSERT_TRUE(base && base->OpenData(File(compacted).Get(), 0x12, 0, &error, true)) << error;
    auto process = AdoptRef(fManager->NewContext());
    auto context = AdoptRef(process->RetainBaseContext(base.Get(), true));
    auto orders = AdoptRef(base->RetainNthTable(kOrders));
    // 300 - 100 = 200 records remain in each copy.
    EXPECT_EQ(orders->CountRecordsInTable(context.Get()), kRecords - kRecords / 3);
    // Record 4 is not a multiple of 3, so it survives with Serial 1004; record 3 was deleted and
    // must not load.
    auto kept = AdoptRef(orders->LoadRecord(4, 0, context.Get()));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->GetLong(kSerial), 1004);
    EXPECT_FALSE(AdoptRef(orders->LoadRecord(3, 0, context.Get())));
    // The failed load leaves an error in the context, cleared here so it does not reach later
    // expectations.
    GetCurrentErrorContext().Clear();
    // The counter goes on where it was: a deleted number is never given again.
    auto added = AdoptRef(orders->NewRecord(context.Get()));
    added->SetLong(kSerial, 5000);
    ASSERT_TRUE(added->Save()) << GetLastError();
    // The new record gets number 300, where the counter stood, and not a freed number such as 3.
    EXPECT_EQ(added->GetID(), kRecords);
    auto extra = AdoptRef(base->RetainDataExtraProperties(&error));
    VString note;
    ASSERT_TRUE(extra && extra->GetString(VString("note"), note));
    EXPECT_EQ(note, VString("kept"));
    // The index is there and unique values are still refused.
    auto duplicate = AdoptRef(orders->NewRecord(context.Get()));
    // 1004 is already record 4's Serial, so the unique field makes the save fail.
    duplicate->SetLong(kSerial, 1004);
    EXPECT_FALSE(duplicate->Save());
    GetCurrentErrorContext().Clear();
    kept = nullptr;
    added = nullptr;
    duplicate = nullptr;
    context = nullptr;
    process = nullptr;
    orders = nullptr;
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
    // The copy still holds SQLite indexes whose names start with "i_", the naming the catalog uses
    // for ordinary indexes.
    EXPECT_NE(strata_test::RunSQLite(Path(compacted), "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name LIKE 'i_%';"), "0\n");
  }
}

// A process killed while compacting the open data leaves its copy and the copy's journal beside
// the destination: the next compaction into that folder removes them, and only them (a process
// that still runs may be compacting, and other names are not a compaction's).
TEST_F(MaintenanceTest, ACompactionRemovesWhatKilledCompactionsLeft) {
  // The two files that a compaction into destination by process pid leaves:
  // "<destination>.compacting-<pid>" and the same name followed by "-journal".
  auto leftovers = [this](const std::string& destination, long pid) {
    std::string work = Path(destination.c_str()) + ".compacting-" + std::to_string(pid);
    return std::vector<std::string>{work, work + "-journal"};
  };
  // Names made before the fork: the child only makes its files (no allocation in a copy of a
  // process with threads).
  const std::string prefixes[] = {Path("vacuum.q7d") + ".compacting-", Path("elsewhere.q7d") + ".compacting-"};
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Flushes stdio buffers so that the child does not also write out a copy of pending output.
  fflush(nullptr);
  pid_t child = fork();
  // The child writes both leftovers for vacuum.q7d and for elsewhere.q7d under its own pid, tells
  // the parent through the pipe, and waits to be killed.
  if (child == 0) {
    // What a compaction has written when it is killed.
    for (const std::string& prefix : prefixes)
      for (const char* suffix : {"", "-journal"}) {
        char path[4096];
        std::memcpy(path, prefix.data(), prefix.size());
        // to_chars writes the pid right after the prefix; stopping 16 bytes short of the buffer's
        // end leaves room for "-journal" and its terminator.
        char* end = std::to_chars(path + prefix.size(), path + sizeof path - 16, long(getpid())).ptr;
        std::memcpy(end, suffix, std::strlen(suffix) + 1);
        int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0600);
        // 16 bytes: "SQLite format 3" and its NUL, the way an SQLite file begins.
        if (fd < 0 || write(fd, "SQLite format 3", 16) != 16) _exit(1);
        close(fd);
      }
    char done = '.';
    // One byte on the pipe tells the parent that all four files exist.
    if (write(ready[1], &done, 1) != 1) _exit(1);
    for (;;) pause();
  }
  char done = 0;
  EXPECT_EQ(read(ready[0], &done, 1), 1);
  // Killed only after the files exist, then reaped by waitpid, so the pid in the leftover names
  // belongs to a process that is gone.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_TRUE(WIFSIGNALED(status));
  // All four leftovers of the killed child, those for elsewhere.q7d included, must be removed by
  // the compaction into vacuum.q7d.
  std::vector<std::string> dead = leftovers("vacuum.q7d", child), others = leftovers("elsewhere.q7d", child);
  dead.insert(dead.end(), others.begin(), others.end());
  // The parent of the tests runs; a name that only looks like a compaction's is not one.
  std::vector<std::string> kept = leftovers("busy.q7d", getppid());
  kept.push_back(Path("notes.compacting-soon"));
  kept.push_back(Path("notes.compacting-12x"));
  for (const std::string& path : kept) std::ofstream(path) << "x";
  for (const std::string& path : dead) ASSERT_TRUE(std::filesystem::exists(path)) << path;

  VError error = VE_OK;
  auto base = AdoptRef(fManager->OpenBase(File("app.q7b").Get(), 2, &error, true));
  ASSERT_TRUE(base && base->OpenData(File("app.q7d").Get(), 0x12, 0, &error, true)) << error;
  // This is the compaction that must remove the dead leftovers and leave the others in place.
  EXPECT_EQ(base->CompactDataTo(File("vacuum.q7d").Get(), nullptr, true), VE_OK);
  ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  EXPECT_EQ(strata_test::RunSQLite(Path("vacuum.q7d"), "PRAGMA integrity_check;"), "ok\n");
  for (const std::string& path : dead) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const std::string& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

// A compaction in repair mode goes past records it cannot read and reports them (143); a strict one
// stops at them. Either leaves the source as it was.
TEST_F(MaintenanceTest, ARepairingCompactionGoesPastDamagedRecords) {
  // One leaf of Orders is overwritten before both runs, and the bytes are taken after that damage.
  OverwriteLeaf(2);
  std::string before = ReadFile(Path("app.q7d"));
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "repair");
    std::string name = strict ? "strict" : "repair";
    VError error = VE_OK;
    auto raw = OpenRaw(&error);
    ASSERT_TRUE(raw) << error;
    auto destination = AdoptRef(fManager->CreateBase(File((name + ".q7b").c_str()).Get(), 2, nullptr, &error));
    ASSERT_TRUE(destination && destination->CreateData(File((name + ".q7d").c_str()).Get(), 2, nullptr, 0, &error));
    Recorder recorder;
    recorder.fStopAt = 1;  // the program asks to stop: 143 is gone past all the same
    VError result = raw->CompactInto(destination.Get(), &recorder, strict, true, true, 0);
    GetCurrentErrorContext().Clear();
    if (strict) {
      // The strict copy answers an error when it reaches the damaged page.
      EXPECT_NE(result, VE_OK);
    } else {
      EXPECT_EQ(result, VE_OK);
      EXPECT_TRUE(recorder.Has(kStrataProblem_Recoverable)) << recorder.Describe();
      auto orders = AdoptRef(destination->RetainNthTable(kOrders));
      auto process = AdoptRef(fManager->NewContext());
      auto context = AdoptRef(process->RetainBaseContext(destination.Get(), true));
      sLONG8 count = orders->CountRecordsInTable(context.Get());
      // More than half and fewer than all: one leaf's records are lost and the rest are copied.
      EXPECT_GT(count, kRecords / 2);
      EXPECT_LT(count, kRecords);
    }
    ASSERT_EQ(destination.Forget()->CloseAndRelease(true), VE_OK);
    // Neither mode may change the source file.
    EXPECT_EQ(ReadFile(Path("app.q7d")), before);
  }
}

// A repairing compaction copies every record that a seek can still read: with leaves of the
// records overwritten (one, or several chosen at random), the copy holds every record of the other
// pages, each with its own values, and the problems name exactly the numbers that were lost.
TEST_F(MaintenanceTest, ARepairingCompactionKeepsEveryReadableRecord) {
  const std::string pristine = ReadFile(Path("app.q7d"));
  // Each leaf page of Orders with its cell count, read from the undamaged file.
  std::vector<std::pair<long, int>> leaves;  // page, records on it
  {
    std::istringstream list(strata_test::RunSQLite(
        Path("app.q7d"), "SELECT pageno || ' ' || ncell FROM dbstat WHERE name = '" + fOrders +
                             "' AND pagetype = 'leaf' ORDER BY pageno;"));
    long page = 0;
    int cells = 0;
    while (list >> page >> cells) leaves.push_back({page, cells});
  }
  ASSERT_GE(leaves.size(), 6u);
  auto overwrite = [this](long page) {
    int fd = open(Path("app.q7d").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string garbage(4096, '\x5a');
    EXPECT_EQ(pwrite(fd, garbage.data(), garbage.size(), off_t(page - 1) * 4096), ssize_t(garbage.size()));
    close(fd);
  };
  // The trials: a middle leaf, the first leaf, the last leaf and two neighbours, followed by 16
  // sets of one to three distinct leaves drawn from a fixed seed, so every run damages the same
  // pages.
  std::vector<std::vector<size_t>> trials = {{2}, {0}, {leaves.size() - 1}, {1, 2}};
  std::mt19937 pick(20261215);
  for (int t = 0; t < 16; ++t) {
    std::vector<size_t> chosen;
    // n runs from 1 to 3; leaves are drawn until n distinct ones have been chosen.
    for (size_t n = 1 + pick() % 3; chosen.size() < n;) {
      size_t leaf = pick() % leaves.size();
      if (std::find(chosen.begin(), chosen.end(), leaf) == chosen.end()) chosen.push_back(leaf);
    }
    trials.push_back(chosen);
  }
  int trial = 0;
  for (const std::vector<size_t>& chosen : trials) {
    std::string what = "trial " + std::to_string(trial++) + ", leaves";
    // The number of records on the chosen leaves, which the copy must lack.
    int lost = 0;
    for (size_t leaf : chosen) {
      what += " " + std::to_string(leaf);
      lost += leaves[leaf].second;
    }
    SCOPED_TRACE(what);
    {
      // Each trial restores the pristine file first, so damage from earlier trials does not add
      // up.
      std::ofstream(Path("app.q7d"), std::ios::binary | std::ios::trunc) << pristine;
    }
    for (size_t leaf : chosen) overwrite(leaves[leaf].first);
    // The copy files are removed so that CreateBase starts fresh every trial.
    std::filesystem::remove(Path("copy.q7b"));
    std::filesystem::remove(Path("copy.q7d"));
    Recorder recorder;
    {
      VError error = VE_OK;
      auto raw = OpenRaw(&error);
      ASSERT_TRUE(raw) << error;
      auto destination = AdoptRef(fManager->CreateBase(File("copy.q7b").Get(), 2, nullptr, &error));
      ASSERT_TRUE(destination && destination->CreateData(File("copy.q7d").Get(), 2, nullptr, 0, &error)) << error;
      // A repairing compaction (strict false) that copies the data without building the indexes.
      EXPECT_EQ(raw->CompactInto(destination.Get(), &recorder, false, false, true, 0), VE_OK);
      GetCurrentErrorContext().Clear();
      ASSERT_EQ(destination.Forget()->CloseAndRelease(true), VE_OK);
    }
    // Every record kept is whole; the count is that of the undamaged pages.
    EXPECT_EQ(strata_test::RunSQLite(Path("copy.q7d"), "SELECT count(*), count(*) - sum(" + fSerial + " = 1000 + rec AND " +
                                                           fName + " LIKE 'Order number ' || rec || 'x%') FROM " +
                                                           fOrders + ";"),
              std::to_string(kRecords - lost) + "|0\n");
    // The problems cover the lost numbers and nothing else (every number below kRecords was given).
    long reported = 0;
    for (const Recorder::Problem& problem : recorder.fProblems) {
      ASSERT_EQ(problem.fType, kStrataProblem_Recoverable) << recorder.Describe();
      long from = 0, to = 0;
      // Each problem names a range of lost numbers, after from and up to to: "after 41 up to 82"
      // covers 42 to 82, which is 41 numbers, and the sum of to - from must equal lost.
      ASSERT_EQ(sscanf(problem.fText.c_str(), "\"Orders\": records after %ld up to %ld", &from, &to), 2)
          << problem.fText;
      reported += to - from;
    }
    EXPECT_EQ(reported, lost) << recorder.Describe();
  }
}

// A file with an overwritten page is scanned and recovered: every record of the undamaged pages
// comes back in its table (those of leaves whose interior page was lost too), the damage is
// reported, and the recovered data opens in place of the original with its identity.
TEST_F(MaintenanceTest, ARecordScanRecoversTheUndamagedPages) {
  struct Case {
    const char* what;
    const char* pageType;
    bool leafLost;
  } cases[] = {{"a leaf overwritten", "leaf", true}, {"the interior page overwritten", "internal", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // The second leaf in the leaf case, the first interior page otherwise; the cell count is used
    // only when a leaf is lost.
    int lost = OverwriteLeaf(c.leafLost ? 1 : 0, c.pageType);
    std::string before = ReadFile(Path("app.q7d"));
    VRefPtr<VValueBag> result = Bag();
    CStrataRecoverInfo* info = nullptr;
    Recorder scanning;
    {
      VError error = VE_OK;
      auto base = AdoptRef(fManager->OpenBase(File("app.q7b").Get(), 34, &error, true));
      ASSERT_TRUE(base) << error;
      // Scans app.q7d into result and hands back info, which the caller owns and adopts below; the
      // scan must leave the source unchanged and report the damage.
      ASSERT_EQ(base->CompactInto(File("app.q7d").Get(), result.Get(), &info, &scanning), VE_OK);
      ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
    }
    auto kept = AdoptRef(info);
    EXPECT_EQ(ReadFile(Path("app.q7d")), before);
    EXPECT_TRUE(scanning.Has(kStrataProblem_FileDamaged)) << scanning.Describe();
    // The scan's "datatable" elements give each table's records_count, and Orders' count is
    // compared with the expected one.
    const VBagArray* found = result->GetElements(VString("datatable"));
    ASSERT_TRUE(found);
    sLONG8 ordersCount = -1;
    for (const auto& element : *found) {
      sLONG table = 0;
      element->GetLong(VString("table_num"), table);
      if (table == kOrders) element->GetLong8(VString("records_count"), ordersCount);
    }
    int expected = kRecords - (c.leafLost ? lost : 0);
    EXPECT_EQ(ordersCount, expected);

    VError error = VE_OK;
    auto base = AdoptRef(fManager->OpenBase(File("app.q7b").Get(), 34, &error, true));
    ASSERT_TRUE(base && base->CreateData(File("recovered.q7d").Get(), 2, nullptr, 0, &error)) << error;
    // Writes the scanned records from result and info into the freshly created recovered.q7d.
    ASSERT_EQ(base->Recover(result.Get(), kept.Get(), nullptr), VE_OK);
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
    EXPECT_EQ(strata_test::RunSQLite(Path("recovered.q7d"), "PRAGMA integrity_check;"), "ok\n");

    base = AdoptRef(fManager->OpenBase(File("app.q7b").Get(), 2, &error, true));
    ASSERT_TRUE(base && base->OpenData(File("recovered.q7d").Get(), 0x12, 0, &error, true)) << error;
    auto process = AdoptRef(fManager->NewContext());
    auto context = AdoptRef(process->RetainBaseContext(base.Get(), true));
    auto orders = AdoptRef(base->RetainNthTable(kOrders));
    EXPECT_EQ(orders->CountRecordsInTable(context.Get()), expected);
    // The last record, 299, must come back with Serial 1299.
    auto last = AdoptRef(orders->LoadRecord(kRecords - 1, 0, context.Get()));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->GetLong(kSerial), 1000 + kRecords - 1);
    auto extra = AdoptRef(base->RetainDataExtraProperties(&error));
    VString note;
    EXPECT_TRUE(extra && extra->GetString(VString("note"), note) && note == VString("kept"));
    auto added = AdoptRef(orders->NewRecord(context.Get()));
    added->SetLong(kSerial, 7000);
    ASSERT_TRUE(added->Save());
    // The counter survives the recovery as well, so the next record number is 300.
    EXPECT_EQ(added->GetID(), kRecords);
    last = nullptr;
    added = nullptr;
    context = nullptr;
    process = nullptr;
    orders = nullptr;
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  }
}

}  // namespace
