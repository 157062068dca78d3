// The data maintenance tools on real files: verification logs (checked by xmllint) of a clean base,
// of each damaged fixture, of a run stopped by the callback method or the user, and of too many
// problems; compaction with its dated archive folder and its moves, compared with the SQLite shell;
// failures injected at each step of the replacement, and a kill between two of them; the repair by
// record scan and its recovery.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_index.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vsync_event.h"
#include "app/shell/application_database.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/file_test_support.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/process/process_test_support.h"
#include "tools/maintenance/compact_tools.h"
#include "tools/maintenance/data_tools.h"

using namespace kelp;

namespace {

using kelp::AdoptRef;

enum : sLONG { kOrders = 1, kLines = 2 };
enum : sLONG { kSerial = 1, kName = 2 };
constexpr int kRecords = 300;

using test_files::ReadFile;

// Renders the UUID as UTF-8 text through VUUID::GetString. Callers prefix "t_" or "f_" to get the
// SQLite table or column that holds an engine table or field. The orphan fixture strips that
// prefix again to write the UUID as a blob literal.
std::string Hex(const VUUID& id) {
  VString text;
  id.GetString(text);
  return text.ToUTF8();
}

// What xmllint says of the file: empty when it is well-formed.
std::string XmlLint(const std::string& path) {
  std::string out;
  // The path is single-quoted for the shell, and stderr is merged into the pipe, so xmllint's
  // diagnostics become the returned text.
  if (FILE* pipe = popen(("xmllint --noout '" + path + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // A nonzero exit with no output still yields non-empty text, so a failing xmllint never reads
    // as a well-formed file.
    if (pclose(pipe) != 0 && out.empty()) out = "xmllint failed";
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  // The search restarts one character past each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The Repair page's keeping of a scan between two runs.
class Page : public ICompactRepairPage {
 public:
  // Passing null releases the retained recover info through the same path as any replacement, so
  // the page never leaks the last scan.
  ~Page() override { SetRecoverInfo(nullptr); }
  CStrataRecoverInfo* GetRecoverInfo() override { return fInfo; }
  // Retaining the new info before releasing the old keeps it alive when the same pointer is set
  // twice.
  void SetRecoverInfo(CStrataRecoverInfo* info) override {
    if (info) info->Retain();
    if (fInfo) fInfo->Release();
    fInfo = info;
  }
  void SetScanResult(VValueBag* result) override { fResult = VRefPtr<VValueBag>(result); }
  VValueBag* GetScanResult() override { return fResult.Get(); }
  // The repair scan expects each of these counters to reach exactly 1 per CompactDatabase call
  // with this page.
  void NotifyJobIsRunning() override { ++fRunning; }
  void NotifyJobIsOver() override { ++fOver; }

  CStrataRecoverInfo* fInfo = nullptr;
  VRefPtr<VValueBag> fResult;
  int fRunning = 0, fOver = 0;
};

// Base.Q7B and Base.Q7D in a folder of their own: Orders (1 Serial unique, 2 Name, 3 Amount, 4 Lines:
// a subtable) and its Lines, kRecords orders, an index on Serial.
class DataToolsTest : public ::testing::Test {
 public:
  // Loaded once for the whole suite, because several tests build a VLanguageHarness and the tools'
  // callbacks run language methods.
  static void SetUpTestSuite() { ASSERT_TRUE(VLanguageHarness::LoadLanguage()); }

  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-data-tools-test");
    ASSERT_FALSE(fRoot.empty());
    // The tools write their logs into a Logs folder beside the data, so everything lands under db,
    // which Listing inspects.
    std::filesystem::create_directories(Path("db"));
    fManager = AdoptRef(CStrataManager::RetainManager());
    // Clears errors left by an earlier test or an earlier SetUp, so a stale error cannot surface
    // in this base's creation.
    GetCurrentErrorContext().Clear();
    VError error = VE_OK;
    auto base = AdoptRef(fManager->CreateBase(File("db/Base.Q7B").Get(), 2, nullptr, &error));
    ASSERT_TRUE(base) << error;
    VRefPtr<VValueBag> structure = AdoptRef(new VValueBag);
    VRefPtr<VValueBag> orders =
        strata_test::TableBag("Orders", {{"Serial", 4}, {"Name", 14}, {"Amount", 6}, {"Lines", 15}});
    // Serial, the first field of Orders, becomes unique; the duplicate fixture relies on this to
    // raise kStrataProblem_Duplicate.
    orders->GetElements(VString("field"))->at(0)->SetAttribute("unique", true);
    structure->AddElement("table", orders.Get());
    structure->AddElement("table", strata_test::TableBag("Lines", {{"Master", 16}, {"Item", 10}}).Get());
    // Ties Lines.Master to Orders.Lines. A Lines row whose Master matches no order is what the
    // orphan fixture plants.
    structure->AddElement("relation", strata_test::RelationBag("Lines", "Master", "Orders", "Lines").Get());
    ASSERT_EQ(base->CreateElements(*structure), VE_OK);
    ASSERT_TRUE(base->CreateData(File("db/Base.Q7D").Get(), 2, nullptr, 0, &error)) << error;
    VRefPtr<VValueBag> extra = AdoptRef(new VValueBag);
    extra->SetAttribute("note", "kept");
    // This property is set on the data file. The compaction test reopens the compacted file and
    // expects "note" to still read "kept".
    ASSERT_EQ(base->SetDataExtraProperties(extra.Get()), VE_OK);
    auto process = AdoptRef(fManager->NewContext());
    auto context = AdoptRef(process->RetainBaseContext(base.Get(), true));
    auto table = AdoptRef(base->RetainNthTable(kOrders));
    // SQLite names of the Orders table, its Serial column, the Lines table and its first field,
    // used to damage and query the data file directly.
    fOrders = "t_" + Hex(table->GetUUID());
    fSerial = "f_" + Hex(AdoptRef(table->RetainNthField(kSerial))->GetUUID());
    auto lines = AdoptRef(base->RetainNthTable(kLines));
    fLines = "t_" + Hex(lines->GetUUID());
    fMaster = "f_" + Hex(AdoptRef(lines->RetainNthField(1))->GetUUID());
    for (int i = 0; i < kRecords; ++i) {
      auto record = AdoptRef(table->NewRecord(context.Get()));
      record->SetLong(kSerial, 1000 + i);
      // Each name is padded with 80 characters, so the 300 orders spread over several leaf pages;
      // OverwritePage(2) needs at least three of them.
      record->SetString(kName, VString(std::string_view("Order number " + std::to_string(i) + std::string(80, 'x'))));
      ASSERT_TRUE(record->Save());
    }
    // The record context and the process are released before the index is built and the base is
    // closed.
    context = nullptr;
    process = nullptr;
    auto done = AdoptRef(new VSyncEvent);
    VString indexName("BySerial");
    auto serial = AdoptRef(table->RetainNthField(kSerial));
    // The index build signals done when it finishes, and Wait blocks until then, so the base is
    // never closed halfway through the build.
    ASSERT_EQ(base->CreateIndexOnOneField(serial.Get(), 0, false, nullptr, 0, &indexName, nullptr, 0, done.Get(),
                                          nullptr),
              VE_OK);
    done->Wait();
    table = nullptr;
    // Forget hands the only reference to CloseAndRelease, so the local VRefPtr does not release
    // the base a second time.
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  }
  void TearDown() override {
    // Compaction tests install a fault hook and a clock. Resetting both keeps them from reaching
    // the next test or the next SetUp in the fixture loop.
    SetCompactReplaceFaultHook(nullptr);
    SetCompactClock(nullptr);
    strata_test::RemoveFolder(fRoot);
    GetCurrentErrorContext().Clear();
  }

  std::string Path(const std::string& name) const { return fRoot + "/" + name; }
  VRefPtr<VFile> File(const std::string& name) const { return AdoptRef(new VFile(VFilePath(VString(Path(name))))); }
  // GetLogPath is expected to return exactly this path for a verification of db/Base.Q7D.
  std::string VerifyLog() const { return Path("db/Logs/Base_Verify_Log.xml"); }
  void Damage(const std::string& sql) {
    // Any output from the SQLite shell counts as a failure of the damage itself, not of the tool
    // under test.
    std::string out = strata_test::RunSQLite(Path("db/Base.Q7D"), sql, false);
    ASSERT_TRUE(out.empty()) << out;
  }
  // Overwrites the nth leaf (or interior) page of Orders; answers the records it held.
  int OverwritePage(int nth, const char* type = "leaf") {
    // dbstat lists the pages of the Orders table. OFFSET nth in page-number order picks the nth
    // page of the given type, together with its cell count.
    std::string page = strata_test::RunSQLite(Path("db/Base.Q7D"),
                                              "SELECT pageno || ' ' || ncell FROM dbstat WHERE name = '" + fOrders +
                                                  "' AND pagetype = '" + type + "' ORDER BY pageno LIMIT 1 OFFSET " +
                                                  std::to_string(nth) + ";");
    long pageno = 0;
    int cells = 0;
    std::istringstream(page) >> pageno >> cells;
    // Page 1 carries the file header, so a result of 1 or 0 means the query found no usable page.
    EXPECT_GT(pageno, 1) << page;
    int fd = open(Path("db/Base.Q7D").c_str(), O_WRONLY);
    std::string garbage(4096, '\x5a');
    // This assumes 4096-byte pages: page 5 starts at byte 4 × 4096 = 16384, and the whole page is
    // replaced with one repeated byte.
    EXPECT_EQ(pwrite(fd, garbage.data(), garbage.size(), off_t(pageno - 1) * 4096), ssize_t(garbage.size()));
    close(fd);
    // For a leaf page of a rowid table the cell count is the number of rows lost. The repair test
    // subtracts it from kRecords.
    return cells;
  }
  // The names in folder, sorted, but for the empty WAL and shared-memory files SQLite's read-only
  // connections leave beside a file.
  std::string Listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Path(folder))) {
      std::string name = entry.path().filename().string();
      // A -shm file is always skipped, but a -wal file only when it is empty. Data left in a WAL
      // still shows up, so a leftover is caught.
      bool sidecar = name.size() > 4 && (name.ends_with("-shm") || name.ends_with("-wal"));
      if (sidecar && (name.ends_with("-shm") || std::filesystem::file_size(entry.path()) == 0)) continue;
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    // Names are joined with a trailing space, which is why every expected listing ends in a space.
    for (const auto& name : names) out += name + " ";
    return out;
  }
  void DeleteAThird() {
    // Deletes the records whose number is a multiple of three, leaving free space inside the file
    // so a compaction can make it smaller.
    Damage("DELETE FROM " + fOrders + " WHERE rec % 3 = 0;");
  }
  std::string Orders(const std::string& file) {
    // Record numbers with their serials, in order. Comparing this text before and after shows that
    // a tool kept every record under its own number.
    return strata_test::RunSQLite(Path(file), "SELECT rec, " + fSerial + " FROM " + fOrders + " ORDER BY rec;");
  }
  std::string CountOrders(const std::string& file) {
    return strata_test::RunSQLite(Path(file), "SELECT count(*) FROM " + fOrders + ";");
  }
  // A compaction tool as CompactDatabase makes it, with the dated folder made in archive.
  std::unique_ptr<CompactDataTools> CompactTool(const std::string& archive, bool repair = false) {
    // The archive folder itself serves as the dated folder, and the compacted target _Base.Q7D is
    // written inside it.
    std::filesystem::create_directories(Path(archive));
    auto target = File(archive + "/_Base.Q7D");
    auto tool = std::make_unique<CompactDataTools>(File("db/Base.Q7B").Get(), File("db/Base.Q7D").Get(),
                                                   target.Get(), nullptr);
    tool->fRepair = repair;
    // With fReplaceOriginals the tool moves the compacted file into db and the original into the
    // archive. The replacement fault hook watches these moves.
    tool->fReplaceOriginals = true;
    tool->SetArchiveFolder(AdoptRef(new VFolder(VFilePath(VString(Path(archive) + "/")))).Get());
    return tool;
  }

  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
  std::string fOrders, fSerial, fLines, fMaster;
};

// ------------------------------------------------------------------------------------------------
// Verification

TEST_F(DataToolsTest, VerifyingACleanBaseLogsEveryStepWithoutError) {
  // Byte snapshots: a verification must leave both files untouched, whichever mode it ran in.
  std::string structureBefore = ReadFile(Path("db/Base.Q7B")), dataBefore = ReadFile(Path("db/Base.Q7D"));
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "CheckAll" : "step by step");
    VerifyDataTools tool(File("db/Base.Q7B").Get(), File("db/Base.Q7D").Get());
    tool.fCheckRecords = tool.fCheckIndexes = true;
    tool.fCheckAll = all;
    VString logPath;
    // The log path is known before Start, so it can be checked against VerifyLog before any log is
    // written.
    ASSERT_EQ(tool.GetLogPath(logPath), VE_OK);
    EXPECT_EQ(logPath.ToUTF8(), VerifyLog());
    EXPECT_EQ(tool.Start(nullptr), VE_OK);
    std::string log = ReadFile(VerifyLog());
    EXPECT_EQ(XmlLint(VerifyLog()), "");
    EXPECT_NE(log.find("<verifylog operation=\"Verify\" name=\"Base\" structure=\"" + Path("db/Base.Q7B") +
                       "\" data=\"" + Path("db/Base.Q7D") + "\""),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("<error"), std::string::npos) << log;
    // The closing element of a successful run, which StatusOfMaintenanceLog reads back as
    // kQ7LastStatus_Success.
    EXPECT_NE(log.find("success=\"true\" user_canceled=\"false\"/>"), std::string::npos) << log;
    EXPECT_EQ(StatusOfMaintenanceLog(log, nullptr), kQ7LastStatus_Success);
    if (!all) {
      for (const char* title : {"Checking the structure file", "Checking the data file", "Checking the records",
                                "Checking the indexes", "Orders", "Lines", "BySerial"})
        EXPECT_NE(log.find(std::string("<step title=\"") + title + "\">"), std::string::npos) << title << "\n" << log;
      // Items are indented by their depth; the end tag of a step like its start.
      EXPECT_NE(log.find("\n<step title=\"Checking the records\">\n\t<step title=\"Orders\">"), std::string::npos)
          << log;
    }
  }
  EXPECT_EQ(ReadFile(Path("db/Base.Q7B")), structureBefore);
  EXPECT_EQ(ReadFile(Path("db/Base.Q7D")), dataBefore);
}

TEST_F(DataToolsTest, ChosenTablesAndFieldsAreTheOnlyOnesChecked) {
  VerifyDataTools tool(File("db/Base.Q7B").Get(), File("db/Base.Q7D").Get());
  tool.fCheckRecords = tool.fCheckIndexes = true;
  // Only Lines is chosen as a table. Each inner field vector starts with its table number,
  // followed by that table's fields.
  std::vector<int32_t> tables = {kLines};
  std::vector<std::vector<int32_t>> fields = {{kOrders, kName, kSerial}, {}};
  tool.InitTablesAndFieldsFromArray(&tables, &fields);
  // {kOrders, kName, kSerial} is flattened into parallel vectors: tables {1, 1} and fields {2, 1}.
  // The empty inner vector adds nothing.
  EXPECT_EQ(tool.fFieldTables, (std::vector<int32_t>{kOrders, kOrders}));
  EXPECT_EQ(tool.fFields, (std::vector<int32_t>{kName, kSerial}));
  EXPECT_EQ(tool.Start(nullptr), VE_OK);
  std::string log = ReadFile(VerifyLog());
  // Lines is checked as a table and Orders is not. Choosing Serial brings in its index, BySerial,
  // which is checked once.
  EXPECT_NE(log.find("<step title=\"Lines\">"), std::string::npos) << log;
  EXPECT_EQ(log.find("<step title=\"Orders\">"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "<step title=\"BySerial\">"), 1u) << log;
}

TEST_F(DataToolsTest, EachDamagedFixtureIsAnItemOfTheLog) {
  struct Case {
    const char* what;
    std::function<void(DataToolsTest&)> damage;
    EStrataProblem problem;
  };
  const Case cases[] = {
      {"a page overwritten", [](DataToolsTest& t) { t.OverwritePage(2); }, kStrataProblem_FileDamaged},
      {"a value that does not decode",
       [](DataToolsTest& t) { t.Damage("UPDATE " + t.fOrders + " SET " + t.fSerial + " = 'abc' WHERE rec = 5;"); },
       kStrataProblem_BadValue},
      {"a record number beyond the counter",
       [](DataToolsTest& t) { t.Damage("INSERT INTO " + t.fOrders + "(rec) VALUES(5000);"); },
       kStrataProblem_RecordNumber},
      {"a duplicate in a unique field",
       [](DataToolsTest& t) { t.Damage("UPDATE " + t.fOrders + " SET " + t.fSerial + " = 1000 WHERE rec = 7;"); },
       kStrataProblem_Duplicate},
      {"a sub-record without master",
       [](DataToolsTest& t) {
         // Plants sub-record 0 pointing at master 9999, which no order holds, and sets the Lines
         // counter to 1. Record 0 then stays below the counter, so only the orphan problem is
         // raised and not a record-number one.
         t.Damage("INSERT INTO " + t.fLines + "(rec, " + t.fMaster + ") VALUES(0, 9999);" +
                  " UPDATE q7_seq SET next_record = 1 WHERE table_uuid = x'" + t.fLines.substr(2) + "';");
       },
       kStrataProblem_OrphanSubRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each damage is permanent, so the whole base is rebuilt before every case.
    TearDown();
    SetUp();
    c.damage(*this);
    std::string before = ReadFile(Path("db/Base.Q7D"));
    VerifyDataTools tool(File("db/Base.Q7B").Get(), File("db/Base.Q7D").Get());
    tool.fCheckRecords = tool.fCheckIndexes = true;
    // The result of Start is not checked; the log's error item and its success="false" are what
    // this loop examines.
    tool.Start(nullptr);
    std::string log = ReadFile(VerifyLog());
    EXPECT_EQ(XmlLint(VerifyLog()), "");
    // error_type holds the EStrataProblem value as a number, which ties each fixture to the
    // problem kind it must raise.
    EXPECT_NE(log.find("<error error_type=\"" + std::to_string(c.problem) + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("success=\"false\" user_canceled=\"false\""), std::string::npos) << log;
    EXPECT_EQ(StatusOfMaintenanceLog(log, nullptr), kQ7LastStatus_Failure);
    // Even a damaged base is only read by the verification.
    EXPECT_EQ(ReadFile(Path("db/Base.Q7D")), before);
  }
}

// A tool whose job reports what the test gives it through the engine's feedback.
class ScriptedTool : public GenericDataTools {
 public:
  ScriptedTool(VFile* structure, VFile* data, std::function<void(ScriptedTool&)> job)
      : GenericDataTools(structure, data, nullptr), fJob(std::move(job)) {
    fOpenRawBase = false;
  }
  // The Verify job name and log kind send this tool's log to the same Base_Verify_Log.xml path
  // that VerifyLog returns.
  const char* GetJobName() const override { return "Verify"; }
  int32_t GetLogKind() const override { return kQ7LogKind_Verify; }
  VError DoJob() override {
    fJob(*this);
    return VE_OK;
  }
  // Builds a problem bag and passes it to the feedback. "{Table}" in the type text is filled from
  // the Table attribute, giving "Orders : " in the log. The Value attribute must never reach the
  // log.
  VError Problem(sLONG level, sLONG number, const std::string& text) {
    auto bag = AdoptRef(new VValueBag);
    bag->SetAttribute(VString(kStrataProblemType), sLONG(kStrataProblem_BadValue));
    bag->SetAttribute(VString(kStrataProblemError), number);
    bag->SetAttribute(VString(kStrataProblemLevel), level);
    bag->SetAttribute(VString(kStrataProblemText), VString(text));
    bag->SetAttribute(VString(kStrataProblemTypeText), VString("{Table}"));
    bag->SetAttribute(VString("Table"), VString("Orders"));
    bag->SetAttribute(VString("Value"), VString("secret"));
    return GetFeedback()->AddProblem(*bag);
  }

 private:
  std::function<void(ScriptedTool&)> fJob;
};

TEST_F(DataToolsTest, ProblemsBeyondTheLimitOfAStepAreSummedUpAndControlsAbbreviated) {
  ScriptedTool tool(File("db/Base.Q7B").Get(), File("db/Base.Q7D").Get(), [](ScriptedTool& t) {
    t.GetFeedback()->OpenProgression(VString("Many"), 0);
    // 250 errors in one step: the log lists 199 of them and sums up the remaining 51, since 199 +
    // 51 = 250.
    for (int i = 0; i < 250; ++i) EXPECT_EQ(t.Problem(kStrataProblemLevel_Error, 1173, "bad {Value}"), VE_OK);
    t.GetFeedback()->CloseProgression();
    t.GetFeedback()->OpenProgression(VString("Few"), 0);
    // The newline inside a problem text appears as "(LF)" in the log.
    t.Problem(kStrataProblemLevel_Warning, 1161, "two\nlines");
    // Level 1 is neither of the level constants used above, and nothing logged may contain its
    // text.
    t.Problem(1, 1161, "a level that is not logged");
    t.GetFeedback()->CloseProgression();
    // A reported error's newline appears as a space instead.
    t.ReportError(0, 0, VString("reported\nwith a space"));
  });
  EXPECT_EQ(tool.Start(nullptr), VE_OK);
  std::string log = ReadFile(VerifyLog());
  EXPECT_EQ(XmlLint(VerifyLog()), "");
  EXPECT_EQ(Count(log, "<error error_type=\"6\" error_num=\"1173\">Orders : bad {Value}</error>"), 199u) << log;
  EXPECT_NE(log.find(">Further errors not listed in this step : 51</error>"), std::string::npos) << log;
  EXPECT_NE(log.find("<warning warning_type=\"6\" warning_num=\"1161\">Orders : two(LF)lines</warning>"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("not logged"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_NE(log.find(">reported with a space</error>"), std::string::npos) << log;
}

TEST_F(DataToolsTest, TheCallbackMethodHearsTheRunAndStopsIt) {
  VLanguageHarness harness;
  // Watch uses $1 to tell the calls apart. On 1 it counts progress and any $4 equal to the
  // previous one. On 2 it counts checks and returns 3 when vStopAt is reached. On 4 it counts
  // ends. Init0 resets the counters, and Init2 also sets vStopAt to 2.
  ASSERT_TRUE(harness.AddMethods(
      "=== Watch\n"
      "If ($1=1)\nIf ($4=vLast)\nvRepeats:=vRepeats+1\nEnd if\nvLast:=$4\nvProgress:=vProgress+1\nEnd if\n"
      "If ($1=2)\nvChecks:=vChecks+1\nIf (vStopAt=vChecks)\n$0:=3\nEnd if\nEnd if\n"
      "If ($1=4)\nvEnds:=vEnds+1\nEnd if\n"
      "=== Init0\nvLast:=-1\nvRepeats:=0\nvProgress:=0\nvChecks:=0\nvEnds:=0\nvStopAt:=0\n"
      "=== Init2\nInit0\nvStopAt:=2\n"));
  // A number variable as an integer.
  auto number = [&harness](const char* name) {
    std::string text = harness.Var(name);
    return std::atoi(text.c_str());
  };
  for (int stopAt : {0, 2}) {
    SCOPED_TRACE(stopAt);
    // With vStopAt at 0 the check counter, which starts at 1, never equals it, so the run goes to
    // the end.
    ASSERT_EQ(harness.Run(stopAt ? "Init2" : "Init0"), 0);
    VerifyDataTools tool(File("db/Base.Q7B").Get(), File("db/Base.Q7D").Get());
    tool.fCheckRecords = tool.fCheckIndexes = true;
    tool.fCallbackMethod = VString("Watch");
    VError result = tool.Start(harness.GetContext());
    std::string log = ReadFile(VerifyLog());
    EXPECT_EQ(XmlLint(VerifyLog()), "");
    EXPECT_EQ(number("vRepeats"), 0) << "a percentage told twice in a row";
    EXPECT_GT(number("vProgress"), 0);
    if (stopAt == 0) {
      EXPECT_EQ(result, VE_OK);
      // Three checks are expected: two tables and one index.
      EXPECT_EQ(number("vChecks"), 3);  // two tables and one index
      EXPECT_EQ(number("vEnds"), 1);
      EXPECT_NE(log.find("user_canceled=\"false\""), std::string::npos);
    } else {
      // The value returned by the callback becomes the result of Start.
      EXPECT_EQ(result, VError(3));
      EXPECT_EQ(number("vChecks"), 2);
      EXPECT_EQ(number("vEnds"), 0) << "a stopped run calls no more";
      EXPECT_NE(log.find("user_canceled=\"true\""), std::string::npos) << log;
      EXPECT_EQ(log.find("BySerial"), std::string::npos) << "the indexes were not checked";
    }
  }
}

TEST_F(DataToolsTest, AToolRunsInAProcessOfItsOwn) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods("=== Ended\nIf ($1=4)\n<>ended:=<>ended+1\nEnd if\n=== Reset\n<>ended:=0\n"));
  ASSERT_EQ(harness.Run("Reset"), 0);
  // The tool is handed by raw pointer to StartInOwnProcess, and the test keeps no reference of its
  // own.
  auto* tool = new VerifyDataTools(File("db/Base.Q7B").Get(), File("db/Base.Q7D").Get());
  tool->fCheckRecords = true;
  tool->fOwnProcess = true;
  tool->fCallbackMethod = VString("Ended");
  // The returned number identifies the new task, looked up below and expected to be of the verify
  // kind.
  int32_t number = GenericDataTools::StartInOwnProcess(tool, harness.GetContext());
  ASSERT_GT(number, 0);
  auto process = VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(number));
  ASSERT_TRUE(process);
  EXPECT_EQ(process->GetKind(), kTaskKindVerify);
  EXPECT_TRUE(process_test::WaitUntil([&] { return process->GetTask()->IsDead(); }, 60));
  EXPECT_EQ(XmlLint(VerifyLog()), "");
  EXPECT_NE(ReadFile(VerifyLog()).find("<step title=\"Orders\">"), std::string::npos);
  // <>ended is an interprocess variable, so the end call made in the tool's process is visible
  // here, and only once.
  EXPECT_EQ(std::atoi(harness.Var("<>ended").c_str()), 1) << "the callback ran in the tool's process";
}

// An indicator whose user asks to stop once the tool checks indexes.
class StoppingIndicator : public VProgressIndicator {
 public:
  GenericDataTools* fTool = nullptr;

 protected:
  // Returning false asks the tool to stop. This happens only once GetStepCode returns 8, and Start
  // then answers VE_USER_ABORT.
  bool DoProgress(sLONG8, sLONG8) override { return !(fTool && fTool->GetStepCode() == 8); }
};

TEST_F(DataToolsTest, AStopWhileIndexesAreCheckedLeavesAWellFormedLog) {
  std::string before = ReadFile(Path("db/Base.Q7D"));
  VerifyDataTools tool(File("db/Base.Q7B").Get(), File("db/Base.Q7D").Get());
  tool.fCheckRecords = tool.fCheckIndexes = true;
  auto indicator = AdoptRef(new StoppingIndicator);
  indicator->fTool = &tool;
  tool.fProgressIndicator = indicator.Get();
  EXPECT_EQ(tool.Start(nullptr), VE_USER_ABORT);
  std::string log = ReadFile(VerifyLog());
  EXPECT_EQ(XmlLint(VerifyLog()), "");
  EXPECT_NE(log.find("<step title=\"Checking the indexes\">"), std::string::npos) << log;
  EXPECT_NE(log.find("user_canceled=\"true\""), std::string::npos) << log;
  // The user-canceled bit is tested by mask, so other status bits set alongside it do not matter.
  EXPECT_EQ(StatusOfMaintenanceLog(log, nullptr) & kQ7LastStatus_UserCanceled, kQ7LastStatus_UserCanceled);
  EXPECT_EQ(ReadFile(Path("db/Base.Q7D")), before);
}

TEST_F(DataToolsTest, LogStatusesReadFromTheirText) {
  // Empty text is unreadable. A log with a start but no stop_timer is unfinished.
  EXPECT_EQ(StatusOfMaintenanceLog("", nullptr), kQ7LastStatus_Unreadable);
  EXPECT_EQ(StatusOfMaintenanceLog("<verifylog operation=\"Verify\">\n<start_timer/>\n", nullptr),
            kQ7LastStatus_Unfinished);
  VTime time;
  EXPECT_EQ(StatusOfMaintenanceLog(
                "<verifylog><stop_timer time=\"2024-03-05T09:07:02Z\" success=\"true\" user_canceled=\"false\"/>",
                &time),
            kQ7LastStatus_Success);
  VString text;
  time.GetXMLString(text);
  // Only the first 19 characters are compared, so the zone suffix GetXMLString writes has no
  // effect on the result.
  EXPECT_EQ(text.ToUTF8().substr(0, 19), "2024-03-05T09:07:02");
}

// ------------------------------------------------------------------------------------------------
// Compaction

TEST_F(DataToolsTest, ACompactionMovesTheOriginalsIntoTheDatedFolder) {
  DeleteAThird();
  // An index file beside the data, and a name already taken in the dated folder.
  std::ofstream(Path("db/Base.Q7Indx")) << "index";
  const std::string dated = "archive/Compacted 2024-03-05 09-07-02";
  std::filesystem::create_directories(Path(dated));
  // Taking Base.Q7D in the dated folder forces the original to be archived under the next free
  // name, Base_1.Q7D.
  std::ofstream(Path(dated + "/Base.Q7D")) << "taken";
  // A fixed clock makes the dated folder's name predictable, so it can be created and filled
  // beforehand.
  SetCompactClock([] {
    VTime time;
    time.FromLocalTime(2024, 3, 5, 9, 7, 2);
    return time;
  });
  std::string original = ReadFile(Path("db/Base.Q7D")), orders = Orders("db/Base.Q7D");
  // Each table's next record number. Compaction must keep these counters as well as the records.
  std::string seq = strata_test::RunSQLite(Path("db/Base.Q7D"), "SELECT hex(table_uuid), next_record FROM q7_seq ORDER BY 1;");
  VLanguageHarness harness;
  VString data("Base.Q7D"), archive(Path("archive")), logPath;
  EXPECT_EQ(CompactDatabase(VString(Path("db/Base.Q7B")), data, &archive, 0, VString(), harness.GetContext(), nullptr,
                            false, nullptr, &logPath),
            VE_OK);
  // The relative data name comes back as a full path, and the archive as the dated folder with a
  // trailing slash.
  EXPECT_EQ(data.ToUTF8(), Path("db/Base.Q7D"));
  EXPECT_EQ(archive.ToUTF8(), Path(dated) + "/");
  EXPECT_EQ(logPath.ToUTF8(), Path("db/Logs/Base_Compact_Log.xml"));
  // The original, byte for byte, under the free name; the index file beside it.
  EXPECT_EQ(ReadFile(Path(dated + "/Base_1.Q7D")), original);
  EXPECT_EQ(ReadFile(Path(dated + "/Base.Q7Indx")), "index");
  EXPECT_FALSE(std::filesystem::exists(Path("db/Base.Q7Indx")));
  // The compacted copy and the intermediate structure file are both gone from the dated folder
  // once the replacement ends.
  for (const char* gone : {"/_Base.Q7D", "/_Base_compacted.Q7B"})
    EXPECT_FALSE(std::filesystem::exists(Path(dated + gone))) << gone;
  EXPECT_EQ(Listing("db"), "Base.Q7B Base.Q7D Logs ");
  // The compacted file in its place: the same records, counters and properties, and smaller.
  EXPECT_EQ(Orders("db/Base.Q7D"), orders);
  EXPECT_EQ(strata_test::RunSQLite(Path("db/Base.Q7D"), "SELECT hex(table_uuid), next_record FROM q7_seq ORDER BY 1;"),
            seq);
  // A third of the orders were deleted, so the compacted file must be smaller than the original.
  EXPECT_LT(std::filesystem::file_size(Path("db/Base.Q7D")), original.size());
  {
    VError error = VE_OK;
    auto base = AdoptRef(fManager->OpenBase(File("db/Base.Q7B").Get(), 2, &error, false));
    ASSERT_TRUE(base && base->OpenData(File("db/Base.Q7D").Get(), 18, 0, &error, false)) << error;
    auto extra = AdoptRef(base->RetainDataExtraProperties(&error));
    VString note;
    EXPECT_TRUE(extra && extra->GetString(VString("note"), note) && note == VString("kept"));
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  }
  std::string log = ReadFile(logPath.ToUTF8());
  EXPECT_EQ(XmlLint(logPath.ToUTF8()), "");
  EXPECT_NE(log.find("<verifylog operation=\"Compact\""), std::string::npos);
  // The log records a to= path for each move: the original into the archive, the compacted file
  // into db, and the index file.
  EXPECT_NE(log.find("to=\"" + Path(dated + "/Base_1.Q7D") + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("to=\"" + Path("db/Base.Q7D") + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("to=\"" + Path(dated + "/Base.Q7Indx") + "\""), std::string::npos) << log;
  EXPECT_EQ(log.find("<error"), std::string::npos) << log;
}

TEST_F(DataToolsTest, BadInputIsRefusedAndTheOriginalsStay) {
  std::string data = ReadFile(Path("db/Base.Q7D")), structure = ReadFile(Path("db/Base.Q7B"));
  {
    VError error = VE_OK;
    auto other = AdoptRef(fManager->CreateBase(File("other.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(other && other->CreateData(File("other.Q7D").Get(), 2, nullptr, 0, &error));
    ASSERT_EQ(other.Forget()->CloseAndRelease(true), VE_OK);
  }
  std::ofstream(Path("afile")) << "x";
  VLanguageHarness harness;
  struct Case {
    const char* what;
    std::string structure, data, archive;
    VError expected;
    // Only a refusal that comes after the dated folder is made leaves the archive path filled in.
    bool archiveMade;
  } cases[] = {
      {"no structure", Path("db/Missing.Q7B"), "Base.Q7D", Path("archive"), MakeVError(kCOMPONENT_KELP, 205), false},
      {"no data", Path("db/Base.Q7B"), "Missing.Q7D", Path("archive"), MakeVError(kCOMPONENT_KELP, 205), false},
      {"an archive path that is a file", Path("db/Base.Q7B"), "Base.Q7D", Path("afile"),
       MakeVError(kCOMPONENT_KELP, 650), false},
      {"another structure's data", Path("db/Base.Q7B"), Path("other.Q7D"), Path("archive"), VE_DB_DATA_REFUSED, true},
  };
  std::filesystem::create_directories(Path("archive"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VString dataPath(c.data), archive(c.archive);
    EXPECT_EQ(CompactDatabase(VString(c.structure), dataPath, &archive, 0, VString(), harness.GetContext(), nullptr,
                              false, nullptr, nullptr),
              c.expected);
    // The archive argument is cleared whenever no dated folder was made.
    EXPECT_EQ(archive.IsEmpty(), !c.archiveMade);
    // Clears the error context so one case's errors are not read by the next.
    GetCurrentErrorContext().Clear();
  }
  VString dataPath("Base.Q7D");
  // The same compaction without an archive path and without a language context is refused with its
  // own error.
  EXPECT_EQ(CompactDatabase(VString(Path("db/Base.Q7B")), dataPath, nullptr, 0, VString(), nullptr, nullptr, false,
                            nullptr, nullptr),
            MakeVError(kCOMPONENT_KELP, 3));
  EXPECT_EQ(ReadFile(Path("db/Base.Q7D")), data);
  EXPECT_EQ(ReadFile(Path("db/Base.Q7B")), structure);
  // Being named as the data to compact leaves another base's data file in place.
  EXPECT_TRUE(std::filesystem::exists(Path("other.Q7D")));
}

// Whatever step of the replacement fails, the data folder holds a data file that opens with the
// structure and holds every record, and the log says what moved.
TEST_F(DataToolsTest, AFailureAtAnyStepOfTheReplacementKeepsADataFileInPlace) {
  DeleteAThird();
  const std::string original = ReadFile(Path("db/Base.Q7D")), orders = Orders("db/Base.Q7D");
  struct Case {
    ECompactReplaceStep step;
    // Counting calls separates the first kMoveIn, which brings the file beside the original, from
    // the second, the rename into the original's name.
    int nth;  // the nth call of that step fails
    bool replaced;
  } cases[] = {
      {ECompactReplaceStep::kMoveIn, 1, false},   // bringing the compacted file beside the original
      {ECompactReplaceStep::kSetAside, 1, false},
      {ECompactReplaceStep::kMoveIn, 2, false},   // the rename into the original's name
      {ECompactReplaceStep::kArchive, 1, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++round);
    int calls = 0;
    // Fails only the nth call of the chosen step. calls is declared afresh in each round, so
    // counts never carry over between cases.
    SetCompactReplaceFaultHook([&](ECompactReplaceStep step, const VFilePath&, const VFilePath&) {
      return step == c.step && ++calls == c.nth ? VE_FILE_CANNOT_RENAME : VE_OK;
    });
    // A separate archive per round, so files kept by an earlier round do not collide with this
    // one.
    std::string archive = "archive" + std::to_string(round);
    auto tool = CompactTool(archive);
    // A failure at kArchive still returns VE_OK, because the compacted file is already in place by
    // then.
    EXPECT_EQ(tool->Start(nullptr), c.replaced ? VE_OK : VE_FILE_CANNOT_RENAME);
    SetCompactReplaceFaultHook(nullptr);
    // Whichever step failed, db/Base.Q7D holds every remaining record.
    EXPECT_EQ(Orders("db/Base.Q7D"), orders);
    if (!c.replaced) {
      EXPECT_EQ(ReadFile(Path("db/Base.Q7D")), original);
      EXPECT_TRUE(std::filesystem::exists(Path(archive + "/_Base.Q7D"))) << "the compacted file is kept";
    } else {
      EXPECT_NE(ReadFile(Path("db/Base.Q7D")), original);
      EXPECT_EQ(ReadFile(Path("db/Base_original.Q7D")), original) << "set aside, logged";
      // The set-aside original is moved out here so the listing below, and the next round, start
      // from db with one data file.
      std::filesystem::rename(Path("db/Base_original.Q7D"), Path(archive + "/Base.Q7D"));
    }
    EXPECT_EQ(Listing("db"), "Base.Q7B Base.Q7D Logs ") << "nothing left behind";
    std::string log = ReadFile(Path("db/Logs/Base_Compact_Log.xml"));
    EXPECT_EQ(XmlLint(Path("db/Logs/Base_Compact_Log.xml")), "");
    EXPECT_EQ(Count(log, "<error error_type=\"0\" error_num=\"0\"/>"), 1u) << log;
  }
}

TEST_F(DataToolsTest, AKillBetweenTwoStepsOfTheReplacementKeepsADataFileInPlace) {
  DeleteAThird();
  const std::string orders = Orders("db/Base.Q7D");
  for (ECompactReplaceStep step : {ECompactReplaceStep::kSetAside, ECompactReplaceStep::kArchive}) {
    for (int nth : {1, 2}) {
      // Leaves three kills: the first kSetAside, the second kMoveIn, and the first kArchive.
      if (step == ECompactReplaceStep::kArchive && nth == 2) continue;
      SCOPED_TRACE(std::to_string(int(step)) + "/" + std::to_string(nth));
      std::string archive = "archive-kill-" + std::to_string(int(step)) + "-" + std::to_string(nth);
      // Flushes stdio buffers before forking so the child does not write the parent's buffered
      // output a second time.
      std::fflush(nullptr);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int calls = 0;
        // kSetAside nth 2 stands for the step after it: the rename into place.
        ECompactReplaceStep at = nth == 2 ? ECompactReplaceStep::kMoveIn : step;
        SetCompactReplaceFaultHook([&](ECompactReplaceStep s, const VFilePath&, const VFilePath&) {
          // SIGKILL ends the child in the middle of the replacement, with no destructor or cleanup
          // running.
          if (s == at && ++calls == nth) kill(getpid(), SIGKILL);
          return VE_OK;
        });
        auto tool = CompactTool(archive);
        tool->Start(nullptr);
        // Reached only if the hook never fired. _exit skips the test framework's exit handlers,
        // and the parent's WIFSIGNALED check then fails.
        _exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(Orders("db/Base.Q7D"), orders);
      // Whatever file was in place when the kill came must pass SQLite's quick_check and hold the
      // same records.
      EXPECT_EQ(strata_test::RunSQLite(Path("db/Base.Q7D"), "PRAGMA quick_check;"), "ok\n");
      // Removes any other .Q7D left in db by the killed run, so each iteration starts with
      // Base.Q7D alone.
      for (const auto& entry : std::filesystem::directory_iterator(Path("db")))
        if (entry.path().filename() != "Base.Q7D" && entry.is_regular_file() && entry.path().extension() == ".Q7D")
          std::filesystem::remove(entry.path());
    }
  }
}

TEST_F(DataToolsTest, TheOpenBaseCompactsItselfWithOption0x10000) {
  DeleteAThird();
  std::string original = ReadFile(Path("db/Base.Q7D")), orders = Orders("db/Base.Q7D");
  VLanguageHarness harness;
  VString data("Base.Q7D"), archive(Path("archive"));
  std::filesystem::create_directories(Path("archive"));
  EXPECT_EQ(CompactDatabase(VString(Path("db/Base.Q7B")), data, &archive, kCompactOption_EngineCompaction, VString(),
                            harness.GetContext(), nullptr, false, nullptr, nullptr),
            VE_OK);
  EXPECT_EQ(Orders("db/Base.Q7D"), orders);
  EXPECT_LT(std::filesystem::file_size(Path("db/Base.Q7D")), original.size());
  // The archive path returned with a trailing slash, so the original is found by appending its own
  // name.
  EXPECT_EQ(ReadFile(archive.ToUTF8() + "Base.Q7D"), original);
  EXPECT_EQ(Listing("db"), "Base.Q7B Base.Q7D Logs ");
}

TEST_F(DataToolsTest, TheStructureAloneIsCompactedInPlace) {
  std::string data = ReadFile(Path("db/Base.Q7D")), structure = ReadFile(Path("db/Base.Q7B"));
  VLanguageHarness harness;
  // An empty data path: only the structure is compacted, and the data file is expected untouched.
  VString dataPath, archive(Path("archive"));
  std::filesystem::create_directories(Path("archive"));
  EXPECT_EQ(CompactDatabase(VString(Path("db/Base.Q7B")), dataPath, &archive, kCompactOption_StructureOnly, VString(),
                            harness.GetContext(), nullptr, false, nullptr, nullptr),
            VE_OK);
  EXPECT_EQ(ReadFile(archive.ToUTF8() + "Base.Q7B"), structure);
  EXPECT_EQ(ReadFile(Path("db/Base.Q7D")), data);
  EXPECT_EQ(Listing("db"), "Base.Q7B Base.Q7D Logs ");
  VError error = VE_OK;
  auto base = AdoptRef(fManager->OpenBase(File("db/Base.Q7B").Get(), 2, &error, false));
  ASSERT_TRUE(base && base->OpenData(File("db/Base.Q7D").Get(), 18, 0, &error, false)) << error;
  auto process = AdoptRef(fManager->NewContext());
  auto context = AdoptRef(process->RetainBaseContext(base.Get(), true));
  // Reopening with the compacted structure must still find all kRecords orders in the unchanged
  // data.
  EXPECT_EQ(AdoptRef(base->RetainNthTable(kOrders))->CountRecordsInTable(context.Get()), kRecords);
  context = nullptr;
  process = nullptr;
  ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
}

// A tool on the application's open database: its log in the database's "Logs" folder, the outcome
// remembered; the open data file is not replaced under the base.
TEST_F(DataToolsTest, AToolOnTheOpenDatabaseRemembersItsOutcome) {
  database_builder::Description description;
  description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
  std::string problem;
  // Builds a separate Shop base in the test folder; the application database opened from it is the
  // current database for the harness below.
  VFilePath structure = database_builder::BuildTestDatabase(description, fRoot, "Shop", &problem);
  ASSERT_FALSE(structure.IsEmpty()) << problem;
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
  ASSERT_TRUE(database) << problem;
  {
    VLanguageHarness harness(database.Get());
    // Before any log exists, the remembered status reads kQ7LastStatus_NoLog.
    VerifyDataTools::ResetLastOperationInfos();
    int32_t status = 0;
    VTime time;
    VerifyDataTools::GetCurrentDBLastOperationInfos(status, time, false);
    EXPECT_EQ(status, kQ7LastStatus_NoLog);
    // Null files make the tool work on the harness's current database, with its log in that
    // database's Logs folder.
    VerifyDataTools tool(nullptr, nullptr);
    EXPECT_TRUE(tool.IsOnCurrentDatabase());
    tool.fCheckRecords = tool.fCheckIndexes = true;
    EXPECT_EQ(tool.Start(harness.GetContext()), VE_OK);
    std::string log = Path("Shop.q7base/Logs/Shop_Verify_Log.xml");
    EXPECT_EQ(XmlLint(log), "");
    EXPECT_NE(ReadFile(log).find("<step title=\"People\">"), std::string::npos) << ReadFile(log);
    VerifyDataTools::GetCurrentDBLastOperationInfos(status, time, false);
    EXPECT_EQ(status, kQ7LastStatus_Success);
    EXPECT_FALSE(time.IsNull());

    std::string data = ReadFile(Path("Shop.q7base/Shop.Q7D"));
    std::filesystem::create_directories(Path("archive"));
    CompactDataTools compact(nullptr, nullptr, File("archive/_Shop.Q7D").Get(), nullptr);
    compact.fReplaceOriginals = true;
    compact.SetArchiveFolder(AdoptRef(new VFolder(VFilePath(VString(Path("archive") + "/")))).Get());
    // The open database's data file is refused with VE_DB_FILE_BUSY. The data stays byte for byte,
    // and the log states that the file is open.
    EXPECT_EQ(compact.Start(harness.GetContext()), VE_DB_FILE_BUSY);
    EXPECT_TRUE(std::filesystem::exists(Path("archive/_Shop.Q7D")));
    EXPECT_EQ(ReadFile(Path("Shop.q7base/Shop.Q7D")), data);
    EXPECT_NE(ReadFile(Path("Shop.q7base/Logs/Shop_Compact_Log.xml")).find("The data file is open"), std::string::npos);
    // Even after the reset, the status of the current database reads kQ7LastStatus_Failure from
    // the compaction just refused.
    CompactDataTools::ResetLastOperationInfos();
    CompactDataTools::GetCurrentDBLastOperationInfos(status, time, false);
    EXPECT_EQ(status, kQ7LastStatus_Failure);
  }
  // Released after the harness scope has ended, since the harness was built on this database.
  database = nullptr;
}

// ------------------------------------------------------------------------------------------------
// Repair

TEST_F(DataToolsTest, ARepairByRecordScanRebuildsTheUndamagedRecords) {
  // lost is the row count of the second leaf page of Orders, the records the repair can no longer
  // find.
  int lost = OverwritePage(1);
  std::string damaged = ReadFile(Path("db/Base.Q7D"));
  VLanguageHarness harness;
  Page page;
  // The scan: no archive folder, nothing moved; the page receives the data tables and their counts.
  VString data("Base.Q7D"), archive(Path("archive"));
  std::filesystem::create_directories(Path("archive"));
  // The scan alone leaves the archive path empty, the archive folder empty and the data file
  // unchanged, and hands its results to page.
  EXPECT_EQ(CompactDatabase(VString(Path("db/Base.Q7B")), data, &archive,
                            kCompactOption_RecoverMode | kCompactOption_ScanOnly, VString(), harness.GetContext(),
                            nullptr, false, nullptr, nullptr, &page),
            VE_OK);
  EXPECT_TRUE(archive.IsEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(Path("archive")));
  EXPECT_EQ(ReadFile(Path("db/Base.Q7D")), damaged);
  ASSERT_TRUE(page.fResult && page.fInfo);
  EXPECT_EQ(page.fRunning, 1);
  EXPECT_EQ(page.fOver, 1);
  const VBagArray* tables = page.fResult->GetElements(VString("datatable"));
  ASSERT_TRUE(tables);
  sLONG8 count = -1;
  for (const auto& element : *tables) {
    sLONG table = 0;
    element->GetLong(VString("table_num"), table);
    // Only the Orders entry is read. If the overwritten page held 30 rows, the count would be 300
    // − 30 = 270.
    if (table == kOrders) element->GetLong8(VString("records_count"), count);
  }
  EXPECT_EQ(count, kRecords - lost);
  // The recovery: the rebuilt records take the damaged file's place, which goes to the archive.
  data = VString("Base.Q7D");
  archive = VString(Path("archive"));
  EXPECT_EQ(CompactDatabase(VString(Path("db/Base.Q7B")), data, &archive,
                            kCompactOption_RecoverMode | kCompactOption_Repair, VString(), harness.GetContext(),
                            nullptr, false, nullptr, nullptr, &page),
            VE_OK);
  EXPECT_EQ(CountOrders("db/Base.Q7D"), std::to_string(kRecords - lost) + "\n");
  EXPECT_EQ(strata_test::RunSQLite(Path("db/Base.Q7D"), "PRAGMA integrity_check;"), "ok\n");
  ASSERT_FALSE(archive.IsEmpty());
  EXPECT_EQ(ReadFile(archive.ToUTF8() + "Base.Q7D"), damaged);
  // The dated folder's name for a recovery contains "/Repaired ", which distinguishes it from a
  // compaction's folder.
  EXPECT_NE(archive.ToUTF8().find("/Repaired "), std::string::npos) << archive.ToUTF8();
  EXPECT_EQ(XmlLint(Path("db/Logs/Base_Repair_Log.xml")), "");
}

TEST_F(DataToolsTest, ACompactionInRepairModeGoesPast143) {
  // A journal named relative to the data file's folder, which a repair moves into the dated folder.
  {
    VError error = VE_OK;
    // Opened so its extra properties can be written, then given a journal_file path relative to
    // the data file's folder.
    auto base = AdoptRef(fManager->OpenBase(File("db/Base.Q7B").Get(), 2, &error, true));
    ASSERT_TRUE(base && base->OpenData(File("db/Base.Q7D").Get(), 0x12, 0, &error, true)) << error;
    auto extra = AdoptRef(base->RetainDataExtraProperties(&error));
    auto journal = AdoptRef(new VValueBag);
    journal->SetAttribute("filepath", "./Logs/Base.journal");
    extra->AddElement(VString("journal_file"), journal.Get());
    ASSERT_EQ(base->SetDataExtraProperties(extra.Get()), VE_OK);
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  }
  std::filesystem::create_directories(Path("db/Logs"));
  std::ofstream(Path("db/Logs/Base.journal")) << "journal";
  // The third leaf page of Orders is destroyed; the strict compaction must stop on it.
  OverwritePage(2);
  std::string damaged = ReadFile(Path("db/Base.Q7D"));
  // Not in repair mode: the engine stops, nothing is replaced.
  auto strict = CompactTool("strict");
  EXPECT_NE(strict->Start(nullptr), VE_OK);
  EXPECT_EQ(ReadFile(Path("db/Base.Q7D")), damaged);
  EXPECT_NE(ReadFile(Path("db/Logs/Base_Compact_Log.xml")).find("The original data was not replaced."),
            std::string::npos);
  // After the failure, neither the data file nor a compacted target remains changed or left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(Path("strict/_Base.Q7D")));
  strict.reset();
  auto repair = CompactTool("repair", true);
  EXPECT_EQ(repair->Start(nullptr), VE_OK);
  std::string log = ReadFile(Path("db/Logs/Base_Repair_Log.xml"));
  EXPECT_EQ(XmlLint(Path("db/Logs/Base_Repair_Log.xml")), "");
  // The repair logs warning 143 and carries on past it.
  EXPECT_NE(log.find("warning_num=\"143\""), std::string::npos) << log;
  EXPECT_EQ(ReadFile(Path("repair/Base.Q7D")), damaged);
  // The journal named relative to the data moves with the original into the archive folder.
  EXPECT_EQ(ReadFile(Path("repair/Base.journal")), "journal");
  EXPECT_FALSE(std::filesystem::exists(Path("db/Logs/Base.journal")));
  int count = std::stoi(CountOrders("db/Base.Q7D"));
  // Only the rows of one page are lost, so more than half of the orders and fewer than all of them
  // survive.
  EXPECT_GT(count, kRecords / 2);
  EXPECT_LT(count, kRecords);
}

}  // namespace
