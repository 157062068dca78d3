// Journals read back as texts (the parse task and its batches, the text export and its safe
// replacement of the destination), the data files of a backup put in place with failures injected at
// each step, restores of archives with journals replayed, and the rollback to a chosen operation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_journal.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/headless_dialogs.h"
#include "testing/support/core/file_test_support.h"
#include "testing/support/engine/strata_test_support.h"
#include "tools/backup/archive.h"
#include "tools/backup/backup_requests.h"
#include "tools/backup/backup_settings.h"
#include "tools/backup/journal_dialogs.h"
#include "tools/backup/journal_export.h"
#include "tools/backup/journal_parsing.h"
#include "tools/backup/restore.h"
#include "ui/file_dialogs.h"

using namespace kelp;
namespace fs = std::filesystem;

namespace {

using kelp::AdoptRef;

// Adopts the reference that new gives, so the returned pointer owns the file.
VRefPtr<VFile> FileAt(const std::string& path) { return AdoptRef(new VFile(VFilePath(VString(path)))); }
// Adds the trailing '/' that the folder arguments below are given.
VFilePath FolderPath(const std::string& path) { return VFilePath(VString(path.back() == '/' ? path : path + "/")); }

using test_files::ReadFile;

// Runs sha256sum through popen and keeps the first 64 characters of its output, which is the hex
// digest when the file reads.
std::string Sha256(const std::string& path) {
  std::string out;
  if (FILE* pipe = popen(("sha256sum '" + path + "' 2>&1").c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out.substr(0, 64);
}

// The files below folder with their digests, by relative path.
std::map<std::string, std::string> Digests(const std::string& folder) {
  // The error_code makes a missing folder give an empty map instead of throwing. The keys are
  // relative paths, so two trees compare equal when their names and contents match.
  std::map<std::string, std::string> digests;
  std::error_code ec;
  for (auto& entry : fs::recursive_directory_iterator(folder, ec))
    if (entry.is_regular_file()) digests[fs::relative(entry.path(), folder).string()] = Sha256(entry.path().string());
  return digests;
}

// A journal data of the test's own making, for the texts the engine never writes.
class FakeJournalData : public CStrataJournalData {
 public:
  // The operation number 7 appears as the "7;" opening the exported line.
  sLONG8 number = 7;
  sLONG action = 1;
  sLONG8 stamp = 0;
  bool hasTable = false;
  VUUID table;
  std::optional<sLONG8> key;
  std::vector<std::string> keyValues;  // "" is a missing value
  std::vector<std::string> values;

  sLONG8 GetOperationNumber() const override { return number; }
  sLONG GetActionType() const override { return action; }
  sLONG8 GetTimeStamp() const override { return stamp; }
  bool GetTableID(VUUID& out) const override {
    out = table;
    return hasTable;
  }
  bool GetRecordNumber(sLONG8& out) const override {
    out = 3;
    return true;
  }
  bool GetNumericInfoA(sLONG8& out) const override {
    // 2^32 + 5, so the export's low 32 bits show 5 while the parsed operation keeps the whole
    // value.
    out = (sLONG8(1) << 32) + 5;
    return true;
  }
  bool GetNumericInfoB(sLONG& out) const override {
    out = 120;
    return true;
  }
  const VValueBag* GetExtraData() const override { return nullptr; }
  bool GetKeyAsInt64(sLONG8& out) const override {
    out = key.value_or(0);
    // Reports a key only when one is set, which lets the test switch Create between composite and
    // integer keys.
    return key.has_value();
  }
  sLONG CountKeyValues() const override { return sLONG(keyValues.size()); }
  // Numbered from 1. An empty string yields a null value.
  VValueSingle* GetNthKeyValue(sLONG n) const override {
    const std::string& text = keyValues[size_t(n - 1)];
    return text.empty() ? nullptr : new VStringValue(VString(text));
  }
  bool GetFieldValues(std::vector<std::unique_ptr<VValueSingle>>& out) const override {
    for (const std::string& value : values) out.emplace_back(new VStringValue(VString(value)));
    // Reports no values when the list is empty, so Create leaves fValues empty.
    return !values.empty();
  }
  void GetFieldIDs(std::vector<VUUID>&) const override {}
};

// A base with one table Items (Name text, Count longint) whose data is journaled into app.journal.
class JournalRestoreTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder and base. The headless dialogs write what they show into
  // fDialogText.
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-journal-restore");
    ASSERT_FALSE(fRoot.empty());
    fManager = AdoptRef(CStrataManager::RetainManager());
    fBase = strata_test::CreateBase(*fManager, fRoot, "app", {{"Name", 10}, {"Count", 4}});
    ASSERT_TRUE(fBase);
    Contexts();
    VFileDialog::ClearScriptedAnswers();
    SetHeadlessDialogsOutput(&fDialogText);
  }
  void TearDown() override {
    // The hooks are cleared before the base closes, so an injected failure cannot reach the next
    // test.
    SetHeadlessDialogsOutput(nullptr);
    SetExtractDataFilesFaultHook(nullptr);
    SetRollbackIntegrationFaultHook(nullptr);
    VFileDialog::ClearScriptedAnswers();
    Close();
    strata_test::RemoveFolder(fRoot);
    GetCurrentErrorContext().Clear();
  }
  std::string Path(const std::string& name) const { return fRoot + "/" + name; }
  VRefPtr<VFile> File(const std::string& name) const { return FileAt(Path(name)); }
  void Contexts() {
    fProcess = AdoptRef(fManager->NewContext());
    fContext = AdoptRef(fProcess->RetainBaseContext(fBase.Get(), true));
    // Items is table 1 of the base.
    fItems = AdoptRef(fBase->RetainNthTable(1));
  }
  void Close() {
    // The table and contexts are dropped before the base closes, since they hold references to it.
    fItems = nullptr;
    fContext = nullptr;
    fProcess = nullptr;
    if (fBase) fBase.Forget()->CloseAndRelease(true);
  }
  void Reopen(const std::string& data) {
    Close();
    VError error = VE_OK;
    // The base reopens from app.q7b, then opens the named data file. Either failure aborts the
    // calling test.
    fBase = AdoptRef(fManager->OpenBase(File("app.q7b").Get(), 2, &error, true));
    ASSERT_TRUE(fBase);
    ASSERT_TRUE(fBase->OpenData(File(data).Get(), 0x12, 0, &error, true)) << error;
    Contexts();
  }
  // Starts journaling into name (a new journal starts at the data's next operation).
  void Journal(const std::string& name) { ASSERT_EQ(fBase->SetJournalFile(File(name).Get()), VE_OK); }

  sLONG8 Create(const std::string& name, sLONG count) {
    auto record = AdoptRef(fItems->NewRecord(fContext.Get()));
    record->SetString(1, VString(name));
    record->SetLong(2, count);
    EXPECT_TRUE(record->Save());
    // The record ID returned is what Modify and DeleteRecord take later.
    return record->GetID();
  }
  void Modify(sLONG8 id, sLONG count) {
    auto record = AdoptRef(fItems->LoadRecord(id, 1, fContext.Get()));
    ASSERT_TRUE(record);
    record->SetLong(2, count);
    ASSERT_TRUE(record->Save());
  }
  // A workload of n operations with creations, changes, deletions and a committed transaction
  // (n >= 8). after, when given, runs after each operation with its number (from 1).
  void Workload(int n, const std::function<void(int)>& after = nullptr) {
    // The journal numbering: 1 and 2 create, 3 modifies, 4 starts the transaction, 5 and 6 create
    // and modify inside it, 7 commits, and 8 deletes the record made in the transaction. For that
    // reason n must be at least 8.
    std::vector<sLONG8> ids;
    int done = 0;
    auto step = [&] {
      ++done;
      if (after) after(done);
    };
    ids.push_back(Create("first; one", 1));
    step();
    ids.push_back(Create("second", 2));
    step();
    Modify(ids[0], 10);
    step();
    ASSERT_EQ(fContext->StartTransaction(), VE_OK);
    ids.push_back(Create("in transaction", 3));
    Modify(ids[1], 20);
    ASSERT_EQ(fContext->CommitTransaction(), VE_OK);
    done += 4;  // start, two operations, commit
    if (after) after(done);
    ASSERT_EQ(fItems->DeleteRecord(ids[2], fContext.Get()), VE_OK);
    step();
    // Each later step creates when done is a multiple of 3 and modifies otherwise. Index 2 is the
    // deleted record and becomes 0. For example, done 8 with three IDs modifies ids[0], and done 9
    // creates "item 9".
    while (done < n) {
      if (done % 3 == 0)
        ids.push_back(Create("item " + std::to_string(done), done));
      else
        Modify(ids[size_t(done) % ids.size() == 2 ? 0 : size_t(done) % ids.size()], done);
      step();
    }
  }
  // What the data file holds for the SQLite shell: the rows of its tables.
  std::string Rows(const std::string& data) {
    // Only the rows count, and the multiset sorts them, so two files compare equal whatever order
    // the dump writes them in.
    std::string dump = strata_test::RunSQLite(Path(data), ".dump");
    std::istringstream lines(dump);
    std::multiset<std::string> rows;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("INSERT INTO t_", 0) == 0) rows.insert(line);
    std::string out;
    for (const std::string& row : rows) out += row + "\n";
    return out;
  }
  sLONG8 JournalCount(const std::string& journal) {
    auto parser = AdoptRef(fManager->NewJournalParser());
    // Opens a new parser only for the count, then closes it so the journal file is free again.
    sLONG8 count = 0;
    EXPECT_EQ(parser->Open(File(journal).Get(), count), VE_OK);
    parser->CloseJournal();
    return count;
  }
  // Writes an archive of files (relative to fRoot) with their extra strings.
  VError Archive(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& files) {
    VArchiveStreamWrapper writer;
    auto destination = File(archive);
    writer.SetDestinationFile(destination.Get());
    writer.SetRelativeFolderSource(FolderPath(fRoot));
    for (auto& [name, extra] : files) {
      auto file = File(name);
      // The first file that cannot be added ends the archive without Proceed.
      if (VError error = writer.AddFile(file.Get(), VString(extra))) return error;
    }
    return writer.Proceed();
  }

  std::string fRoot;
  VString fDialogText;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fContext;
  VRefPtr<CStrataTable> fItems;
};

// ---- the texts of an operation

TEST(JournalParsing, BatchLimitFollowsTheJournalsSize) {
  // Counts under 100 give 0 tenths and so 2048. 20499 gives 2040. 20500 gives 2050, which is above
  // 2047, and so also 2048.
  const std::pair<sLONG8, int32_t> cases[] = {{0, 2048},    {50, 2048},    {99, 2048},   {100, 10},
                                              {1000, 100},  {20499, 2040}, {20500, 2048}, {1000000, 2048}};
  for (auto [count, limit] : cases) EXPECT_EQ(VParseJournalTask::ComputeBatchLimit(count), limit) << count;
}

TEST(JournalParsing, ActionTypesMapToTheirStrings) {
  // Types 9 and 0 and 32 give 0: 9 from its table entry, 0 and 32 from the range check.
  const std::pair<sLONG, int32_t> cases[] = {{1, 1},   {2, 3},   {3, 2},  {4, 4},  {5, 5},  {6, 6}, {9, 0},
                                             {15, 16}, {22, 16}, {24, 1}, {30, 4}, {31, 5}, {0, 0}, {32, 0}};
  for (auto [type, index] : cases) EXPECT_EQ(GetJournalActionStringIndex(type), index) << type;
}

TEST(JournalParsing, KeysValuesAndUnknownTablesAsText) {
  FakeJournalData data;
  data.Retain();
  // Type 9 maps to index 0, so its text must equal that of type 0.
  data.action = 9;
  data.keyValues = {"12", "ab"};
  data.values = {"x;y", "", "z"};
  data.hasTable = true;
  // A fresh UUID that no base knows, and there is no base either, so the table shows as the UUID
  // text.
  data.table.Regenerate();
  auto op = AdoptRef(VParsedJournalOp::Create(&data, nullptr));
  EXPECT_EQ(op->fPrimaryKey.ToUTF8(), "12 ; ab");
  EXPECT_EQ(op->fValues.ToUTF8(), "x;y ;  ; z");
  EXPECT_EQ(op->fAction.ToUTF8(), GetJournalActionText(0).ToUTF8());
  VString uuid;
  data.table.GetString(uuid);
  EXPECT_EQ(op->fTable.ToUTF8(), uuid.ToUTF8());
  EXPECT_EQ(op->fRecordNumber.ToUTF8(), "3");
  EXPECT_EQ(op->fNumericInfoA, (sLONG8(1) << 32) + 5);

  data.keyValues = {"", "ab", ""};  // missing values add nothing, the separators stay
  op = AdoptRef(VParsedJournalOp::Create(&data, nullptr));
  EXPECT_EQ(op->fPrimaryKey.ToUTF8(), " ; ab ; ");
  // Once an integer key is given, it replaces the composite key entirely.
  data.key = 42;
  op = AdoptRef(VParsedJournalOp::Create(&data, nullptr));
  EXPECT_EQ(op->fPrimaryKey.ToUTF8(), "42");

  // The line of the text export: the process as the low 32 bits, the date as MM-DD-YYYY.
  VTime when;
  ASSERT_TRUE(when.FromLocalTime(2024, 3, 5, 14, 7, 9));
  // The stamp is a local time, so the date the export shows does not depend on the machine's time
  // zone.
  data.stamp = when.GetUnixMilliseconds();
  op = AdoptRef(VParsedJournalOp::Create(&data, nullptr));
  // Nesting 2 puts two tabs before the operation number.
  std::string line = FormatJournalExportLine(*op, 2).ToUTF8();
  EXPECT_EQ(line.substr(0, 4), "\t\t7;");
  EXPECT_NE(line.find(";x;y ;  ; z;5;120;03-05-2024;"), std::string::npos) << line;
  // The line ends with the key (42) and the record number (3).
  EXPECT_EQ(line.substr(line.size() - 5), ";42;3");
}

TEST(JournalDialogs, TimeStampsAndJournalNames) {
  VTime when;
  ASSERT_TRUE(when.FromLocalTime(2025, 1, 1, 9, 5, 3));
  // The time stamp starts with a space and ends with a period, the form later used in the names of
  // set-aside files.
  EXPECT_EQ(ComputeTimeStamp(when).ToUTF8(), " 2025-01-01 09h05m03.");

  VFileDialog::ClearScriptedAnswers();
  VFilePath path;
  EXPECT_FALSE(AskUserForNewJournalPath(VString(), path, nullptr));  // the stand-in cancels
  VFileDialog::ScriptNextAnswer(VFilePath(VString("/tmp/Base.txt")));
  // The scripted answer's extension is replaced by .journal.
  ASSERT_TRUE(AskUserForNewJournalPath(VString(), path, nullptr));
  EXPECT_EQ(path.GetPath().ToUTF8(), "/tmp/Base.journal");

  auto journal = FileAt("/tmp/Base.journal");
  VJournalOpenCreateDelegate delegate(journal.Get());
  EXPECT_EQ(delegate.GetDefaultName().ToUTF8(), "Base.journal");

  // bCreate with the save dialog cancelled keeps the dialog open with answer 2; bDebug cancels it.
  VJournalOpenCreateDelegate::ScriptNextAction(VString("bCreate"));
  VJournalOpenCreateDelegate::ScriptNextAction(VString("bdebug"));
  eJournalPathUserAnswer answer = kJournalAnswer_None;
  // The two scripted actions are consumed in order by this one call.
  EXPECT_FALSE(VJournalOpenCreateDelegate::Choose(journal.Get(), &path, &answer));
  EXPECT_EQ(answer, kJournalAnswer_StopJournaling);
  VJournalOpenCreateDelegate::ScriptNextAction(VString("bCreate"));
  EXPECT_FALSE(VJournalOpenCreateDelegate::Choose(journal.Get(), &path, &answer));
  EXPECT_EQ(answer, kJournalAnswer_Create);
  VJournalOpenCreateDelegate::ScriptNextAction(VString("bOpen"));
  VFileDialog::ScriptNextAnswer(VFilePath(VString("/tmp/Other.journal")));
  EXPECT_TRUE(VJournalOpenCreateDelegate::Choose(journal.Get(), &path, &answer));
  EXPECT_EQ(answer, kJournalAnswer_Open);
  EXPECT_EQ(path.GetPath().ToUTF8(), "/tmp/Other.journal");
}

// ---- parsing a real journal

TEST_F(JournalRestoreTest, TheParseTaskGivesOneOperationPerJournalOperation) {
  Journal("app.journal");
  Workload(12);
  auto journal = File("app.journal");
  auto task = AdoptRef(new VParseJournalTask(journal.Get(), fBase.Get(), nullptr));
  std::vector<VRefPtr<VParsedJournalOp>> ops, batch;
  sLONG count = -1;
  // Before Start, the task has not initialised, so count keeps the value the test gave it.
  task->GetOperations(batch, count);
  EXPECT_EQ(count, -1);  // nothing before the task initialised
  task->Start();
  task->Wait();
  EXPECT_TRUE(task->IsDone());
  EXPECT_EQ(task->GetError(), VE_OK);
  // Twelve operations stay under the 2048 limit that a count of 12 gets, so one take holds them
  // all.
  task->GetOperations(batch, count);
  ops = batch;
  task->GetOperations(batch, count);
  EXPECT_TRUE(batch.empty());  // a second take without parsing gives nothing, the same count
  ASSERT_EQ(count, 12);
  ASSERT_EQ(ops.size(), 12u);
  EXPECT_EQ(ops[0]->fOperationNumber.ToUTF8(), "1");
  EXPECT_EQ(ops[0]->fTable.ToUTF8(), "Items");
  EXPECT_EQ(ops[0]->fActionType, kStrataJournal_CreateRecord);
  EXPECT_NE(ops[0]->fValues.ToUTF8().find("first; one ; 1"), std::string::npos) << ops[0]->fValues.ToUTF8();
  // Items has an integer key equal to the record number, so both texts match.
  EXPECT_EQ(ops[0]->fPrimaryKey, ops[0]->fRecordNumber);
  EXPECT_EQ(ops[2]->fActionType, kStrataJournal_ModifyRecord);
  EXPECT_EQ(ops[3]->fActionType, kStrataJournal_StartTransaction);
  // A transaction start names no table, so fTable stays empty.
  EXPECT_TRUE(ops[3]->fTable.IsEmpty());
  EXPECT_EQ(ops[6]->fActionType, kStrataJournal_Commit);
  EXPECT_EQ(ops[7]->fActionType, kStrataJournal_DeleteRecord);
  for (auto& op : ops) EXPECT_EQ(op->fAction.ToUTF8(), GetJournalActionText(op->fActionType).ToUTF8());

  // A base without the table shows its UUID.
  auto other = strata_test::CreateBase(*fManager, fRoot, "other", {{"Name", 10}});
  ASSERT_TRUE(other);
  // The same journal parsed against a base without Items.
  task = AdoptRef(new VParseJournalTask(journal.Get(), other.Get(), nullptr));
  task->Start();
  task->Wait();
  task->GetOperations(ops, count);
  ASSERT_FALSE(ops.empty());
  VString uuid;
  fItems->GetUUID().GetString(uuid);
  EXPECT_EQ(ops[0]->fTable.ToUTF8(), uuid.ToUTF8());
  other.Forget()->CloseAndRelease(true);
}

TEST_F(JournalRestoreTest, AStoppedParseKeepsWhatItParsedAndBadJournalsEndWithTheirError) {
  Journal("app.journal");
  Workload(40);
  auto journal = File("app.journal");
  auto task = AdoptRef(new VParseJournalTask(journal.Get(), fBase.Get(), nullptr));
  task->DoInit();
  // Forty operations give 0 tenths, hence the 2048 limit.
  ASSERT_TRUE(task->DoRun());  // opens
  EXPECT_EQ(task->GetBatchLimit(), 2048);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(task->DoRun());
  task->Stop();
  // This call still reads one operation before it sees the stop, so one open plus four reads leave
  // four pending operations.
  EXPECT_FALSE(task->DoRun());
  task->DoDeInit();
  EXPECT_EQ(task->GetError(), VE_USER_ABORT);
  std::vector<VRefPtr<VParsedJournalOp>> ops;
  sLONG count = 0;
  task->GetOperations(ops, count);
  EXPECT_EQ(ops.size(), 4u);
  EXPECT_EQ(count, 40);

  // Not a journal, a truncated header, a missing file: done with the parser's error, no operation.
  std::ofstream(Path("bad.journal"), std::ios::binary) << "not a journal at all";
  std::string whole = ReadFile(Path("app.journal"));
  std::ofstream(Path("cut.journal"), std::ios::binary) << whole.substr(0, 40);
  std::ofstream(Path("empty.journal"), std::ios::binary) << "";
  // Each of these fails at Open, so the task ends with the parser's error and no pending
  // operation.
  for (const char* name : {"bad.journal", "cut.journal", "missing.journal", "empty.journal"}) {
    auto file = File(name);
    auto bad = AdoptRef(new VParseJournalTask(file.Get(), fBase.Get(), nullptr));
    bad->Start();
    bad->Wait();
    EXPECT_TRUE(bad->IsDone()) << name;
    EXPECT_NE(bad->GetError(), VE_OK) << name;
    bad->GetOperations(ops, count);
    EXPECT_TRUE(ops.empty()) << name;
    // Cleared so the next file's error check starts from an empty context.
    GetCurrentErrorContext().Clear();
  }
}

// ---- the text export

TEST_F(JournalRestoreTest, TheTextExportWritesOneIndentedLinePerOperation) {
  Journal("app.journal");
  Workload(8);
  auto journal = File("app.journal");
  auto text = File("journal.txt");
  // No progress indicator is given, so only the export's own lines are checked.
  auto task = AdoptRef(new VExportJournalTask(journal.Get(), text.Get(), fBase.Get(), nullptr));
  task->Start();
  task->Wait();
  ASSERT_EQ(task->GetError(), VE_OK);
  std::string content = ReadFile(Path("journal.txt"));
  std::vector<std::string> lines;
  for (size_t at = 0; at < content.size();) {
    size_t end = content.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    lines.push_back(content.substr(at, end - at));
    at = end + 2;
  }
  // A header plus the eight operations of an 8-step workload.
  ASSERT_EQ(lines.size(), 9u) << content;
  EXPECT_EQ(lines[0], kJournalExportHeader);
  // Operations 4 (start), 5, 6 and 7 (commit): the start at the outer level, its content indented.
  const char* starts[] = {"1;", "2;", "3;", "4;", "\t5;", "\t6;", "7;", "8;"};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(lines[i + 1].rfind(starts[i], 0), 0u) << lines[i + 1];
  // The ";" of a value stays as it is; the values are the fourth field, the key the tenth.
  EXPECT_NE(lines[1].find(";Items;first; one ; 1;"), std::string::npos) << lines[1];
  VTime now = VTime::Now();
  sLONG year, month, day, h, m, s, ms;
  now.GetLocalTime(year, month, day, h, m, s, ms);
  char date[16];
  // The workload ran moments ago, so the first line must hold today's local date as MM-DD-YYYY.
  std::snprintf(date, sizeof date, "%02d-%02d-%04d", int(month), int(day), int(year));
  EXPECT_NE(lines[1].find(date), std::string::npos);
}

TEST_F(JournalRestoreTest, AFailedOrStoppedExportLeavesTheDestinationAsItWas) {
  Journal("app.journal");
  Workload(200);
  // A file already at the destination, whose digest must survive both the failure and the stop.
  std::ofstream(Path("journal.txt"), std::ios::binary) << "the user's own file\n";
  const std::string before = Sha256(Path("journal.txt"));
  auto text = File("journal.txt");

  auto missing = File("missing.journal");
  auto task = AdoptRef(new VExportJournalTask(missing.Get(), text.Get(), fBase.Get(), nullptr));
  // A missing journal fails in the first step, before any text is written.
  EXPECT_NE(task->RunHere(), VE_OK);
  EXPECT_EQ(Sha256(Path("journal.txt")), before);

  auto journal = File("app.journal");
  auto progress = AdoptRef(new VProgressIndicator);
  task = AdoptRef(new VExportJournalTask(journal.Get(), text.Get(), fBase.Get(), progress.Get()));
  task->DoInit();
  // Seventy steps of a 200-operation export leave it well short of the end.
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(task->DoRun());
  // Stopping the progress indicator makes the next step end with the user-abort error, as the
  // assertions below expect.
  progress->Stop();
  EXPECT_FALSE(task->DoRun());
  task->DoDeInit();
  EXPECT_EQ(task->GetError(), VE_USER_ABORT);
  EXPECT_EQ(Sha256(Path("journal.txt")), before);
  size_t files = 0;
  // Counts every entry whose name starts with "journal.txt", so a temporary file named after the
  // destination would raise the count above one.
  for (auto& entry : fs::directory_iterator(fRoot)) files += entry.path().filename().string().find("journal.txt") == 0;
  EXPECT_EQ(files, 1u) << "no temporary file is left";
  GetCurrentErrorContext().Clear();
}

// ---- the data files of a backup

TEST_F(JournalRestoreTest, ExtractDataFilesPutsTheArchivesFilesInPlaceOrNothing) {
  Create("saved", 1);
  Close();
  fs::create_directories(Path("app.ExternalData/sub"));
  std::ofstream(Path("app.ExternalData/sub/blob1")) << "backed up blob";
  std::ofstream(Path("app.q7indx")) << "";
  // app.q7indx exists but is left out of the archive.
  ASSERT_EQ(Archive("backup.Q7BK", {{"app.q7d", kArchiveExtraDataFile},
                                    {"app.q7b", kArchiveExtraStructFile},
                                    {"app.ExternalData/sub/blob1", kArchiveExtraExternalData}}),
            VE_OK);
  // The digests of the folder as archived, including files later changed.
  const auto archived = Digests(fRoot);
  // The current files differ from the archive's.
  std::ofstream(Path("app.ExternalData/sub/blob1")) << "current blob";
  std::ofstream(Path("app.ExternalData/other")) << "current only";
  {
    std::ofstream data(Path("app.q7d"), std::ios::app);
    data << "changed";
  }
  // "live" holds the current, changed files, and each failed extraction must leave it exactly as
  // "original".
  fs::create_directories(Path("live"));
  for (const char* name : {"app.q7d", "app.q7b"}) fs::copy_file(Path(name), Path(std::string("live/") + name));
  fs::copy(Path("app.ExternalData"), Path("live/app.ExternalData"), fs::copy_options::recursive);
  const auto original = Digests(Path("live"));

  // The stamp inserted into the names of set-aside originals, as in "app 2024-03-05 14h07m09.q7d".
  const VString suffix(" 2024-03-05 14h07m09.");
  // The archive is read once; two items go aside (the external data folder, the data file) and two
  // files move in.
  const std::pair<eExtractStep, int> failures[] = {{eExtractStep::kReadArchive, 1}, {eExtractStep::kSetAside, 1},
                                                   {eExtractStep::kSetAside, 2},    {eExtractStep::kMoveIn, 1},
                                                   {eExtractStep::kMoveIn, 2}};
  for (auto [failing, nth] : failures) {
    {
      int seen = 0;
      // The hook fails only the nth time its step is reached. Every other call passes.
      SetExtractDataFilesFaultHook([&](eExtractStep step, const VFilePath&) -> VError {
        return step == failing && ++seen == nth ? VE_FILE_IO : VE_OK;
      });
      // The arguments are: archive, destination, temporary folder, keep the replaced files, and
      // the stamp for their names.
      EXPECT_NE(ExtractDataFiles(VFilePath(VString(Path("backup.Q7BK"))), FolderPath(Path("live")),
                                 FolderPath(Path("live/rollback.tmp")), true, suffix),
                VE_OK);
      EXPECT_EQ(Digests(Path("live")), original) << int(failing) << " " << nth;
      GetCurrentErrorContext().Clear();
    }
  }
  SetExtractDataFilesFaultHook(nullptr);

  // Kept: the archive's files in place, the originals beside them under time-stamped names.
  auto structure = File("app.q7b");
  // With the structure file given, app.q7b is left alone while the data file and external data are
  // replaced.
  ASSERT_EQ(ExtractDataFiles(VFilePath(VString(Path("backup.Q7BK"))), FolderPath(Path("live")),
                             FolderPath(Path("live/rollback.tmp")), true, suffix, structure.Get()),
            VE_OK);
  auto after = Digests(Path("live"));
  EXPECT_EQ(after["app.q7d"], archived.at("app.q7d"));
  EXPECT_EQ(after["app.ExternalData/sub/blob1"], archived.at("app.ExternalData/sub/blob1"));
  EXPECT_EQ(after["app 2024-03-05 14h07m09.q7d"], original.at("app.q7d"));
  EXPECT_EQ(after["app 2024-03-05 14h07m09.ExternalData/other"], original.at("app.ExternalData/other"));
  EXPECT_EQ(after["app.q7b"], original.at("app.q7b")) << "the structure is not a data file";
  // The temporary folder keeps nothing once the extraction succeeds.
  EXPECT_FALSE(fs::exists(Path("live/rollback.tmp/app.q7d")));

  // Not kept: nothing else remains.
  fs::remove_all(Path("live"));
  fs::create_directories(Path("live"));
  fs::copy_file(Path("app.q7d"), Path("live/app.q7d"));
  ASSERT_EQ(ExtractDataFiles(VFilePath(VString(Path("backup.Q7BK"))), FolderPath(Path("live")),
                             FolderPath(Path("live/rollback.tmp")), false, suffix),
            VE_OK);
  after = Digests(Path("live"));
  // Only the archive's data file and external blob remain. The set-aside originals are not kept.
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after["app.q7d"], archived.at("app.q7d"));

  // A missing archive changes nothing; an archive without a data file brings only "ED" entries.
  EXPECT_EQ(ExtractDataFiles(VFilePath(VString(Path("none.Q7BK"))), FolderPath(Path("live")),
                             FolderPath(Path("live/rollback.tmp")), false, suffix),
            VE_OK);
  EXPECT_EQ(Digests(Path("live")), after);
  ASSERT_EQ(Archive("ed.Q7BK", {{"app.q7b", kArchiveExtraStructFile},
                                {"app.ExternalData/sub/blob1", kArchiveExtraExternalData}}),
            VE_OK);
  std::vector<VFilePath> files;
  // Extracts into a "tmp" folder. The archive's only "ED" entry comes out as the single listed
  // file, and the structure file is not extracted.
  ASSERT_EQ(ExtractVectorOfDataFiles(VFilePath(VString(Path("ed.Q7BK"))), FolderPath(Path("tmp")), files), VE_OK);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(fs::exists(Path("tmp/app.ExternalData/sub/blob1")));
  EXPECT_FALSE(fs::exists(Path("tmp/app.q7b")));
}

// ---- restore and replay

TEST_F(JournalRestoreTest, ARestoreGivesTheArchivedFilesAndReplaysTheJournals) {
  Create("before backup", 1);
  Close();
  fs::create_directories(Path("app.ExternalData"));
  std::ofstream(Path("app.ExternalData/blob")) << "external";
  fs::create_directories(Path("Attachments"));
  std::ofstream(Path("Attachments/notes.txt")) << "attached";
  ASSERT_EQ(Archive("backup.Q7BK", {{"app.q7d", kArchiveExtraDataFile},
                                    {"app.q7b", kArchiveExtraStructFile},
                                    {"app.ExternalData/blob", kArchiveExtraExternalData},
                                    {"Attachments/notes.txt", ""}}),
            VE_OK);
  const auto originals = Digests(fRoot);

  // Without integration: the archive's files; names not to restore are skipped.
  VBackupRestoreTaskParam param;
  param.fArchive = VFilePath(VString(Path("backup.Q7BK")));
  param.fDestinationFolder = FolderPath(Path("plain/deep"));
  // Excluded names are relative to the destination, start with "./", and name folders with a
  // trailing '/'.
  param.fNotToRestore.insert(VString("./app.ExternalData/"));
  VBackupRestoreResult result = RunBackupRestore(param);
  ASSERT_EQ(result.extraction, VE_OK);
  auto restored = Digests(Path("plain/deep"));
  // The data file, the structure file and the attachment. The excluded external data is absent.
  EXPECT_EQ(restored.size(), 3u);
  for (const char* name : {"app.q7d", "app.q7b", "Attachments/notes.txt"}) EXPECT_EQ(restored[name], originals.at(name));

  // Two journals after the backup, the second following the first.
  Reopen("app.q7d");
  Journal("one.journal");
  sLONG8 after = Create("after backup", 2);
  Modify(0, 100);
  // Switching journals mid-way, so two.journal continues from where one.journal ended.
  ASSERT_EQ(fBase->SetJournalFile(File("two.journal").Get()), VE_OK);
  Create("later", 3);
  ASSERT_EQ(fItems->DeleteRecord(after, fContext.Get()), VE_OK);
  Close();
  // The rows after every change, which the replay must reproduce.
  const std::string reference = Rows("app.q7d");

  // With integration: the data file and "ED" entries come out whatever the names not to restore.
  param.fDestinationFolder = FolderPath(Path("replayed"));
  param.fNotToRestore = {VString("./app.q7d"), VString("./app.ExternalData/"), VString("./Attachments/notes.txt")};
  param.fIntegrateJournal = true;
  // The first journal comes in a log archive, extracted beside it; a log archive that does not read
  // brings the dialog back.
  ASSERT_EQ(Archive("app[0001].Q7BL", {{"one.journal", ""}}), VE_OK);
  std::ofstream(Path("bad.Q7BL")) << "not an archive";
  VFileDialog::ScriptNextAnswer(VFilePath(VString(Path("bad.Q7BL"))));
  VFileDialog::ScriptNextAnswer(VFilePath(VString(Path("app[0001].Q7BL"))));
  VFileDialog::ScriptNextAnswer(VFilePath(VString(Path("two.journal"))));
  result = RunBackupRestore(param);
  ASSERT_EQ(result.extraction, VE_OK);
  EXPECT_EQ(result.integration, VE_OK);
  // Both journals are replayed, and the second holds two operations (a create and a delete).
  EXPECT_EQ(result.journalsIntegrated, 2);
  EXPECT_EQ(result.lastCount, 2);
  EXPECT_TRUE(fs::exists(Path("app[0001].integrate/one.journal")));
  EXPECT_TRUE(fs::exists(Path("replayed/app.ExternalData/blob")));
  // Attachments follow the exclusion list, while the data file and the external data are restored
  // anyway.
  EXPECT_FALSE(fs::exists(Path("replayed/Attachments/notes.txt")));
  EXPECT_EQ(Rows("replayed/app.q7d"), reference);
  EXPECT_NE(reference.find("later"), std::string::npos) << reference;
  // The captured dialog output must hold this message reference.
  EXPECT_NE(fDialogText.ToUTF8().find("STR# 3100,135"), std::string::npos) << fDialogText.ToUTF8();

  // Another data file's journal: 1179, and no further journal is offered.
  auto other = strata_test::CreateBase(*fManager, fRoot, "other", {{"Name", 10}});
  ASSERT_TRUE(other);
  ASSERT_EQ(other->SetJournalFile(File("other.journal").Get()), VE_OK);
  other.Forget()->CloseAndRelease(true);
  param.fDestinationFolder = FolderPath(Path("refused"));
  VFileDialog::ScriptNextAnswer(VFilePath(VString(Path("other.journal"))));
  VFileDialog::ScriptNextAnswer(VFilePath(VString(Path("one.journal"))));
  result = RunBackupRestore(param);
  // A journal of another data file stops the integration. The second scripted answer is never
  // asked for and is cleared below.
  EXPECT_EQ(result.integration, VE_DB_JOURNAL_OTHER_DATA);
  EXPECT_EQ(result.journalsIntegrated, 0);
  // Nothing was replayed, so the data equals that of the plain restore.
  EXPECT_EQ(Rows("refused/app.q7d"), Rows("plain/deep/app.q7d"));
  VFileDialog::ClearScriptedAnswers();

  // A journal that cannot be read is an error, not an integration of nothing.
  std::ofstream(Path("junk.journal")) << "junk";
  param.fDestinationFolder = FolderPath(Path("junk"));
  VFileDialog::ScriptNextAnswer(VFilePath(VString(Path("junk.journal"))));
  result = RunBackupRestore(param);
  EXPECT_NE(result.integration, VE_OK);

  // A missing archive, a destination that cannot be made.
  param.fArchive = VFilePath(VString(Path("none.Q7BK")));
  param.fDestinationFolder = FolderPath(Path("none"));
  EXPECT_NE(RunBackupRestore(param).extraction, VE_OK);
  param.fArchive = VFilePath(VString(Path("backup.Q7BK")));
  // The destination lies inside a regular file, so its folder cannot be made.
  param.fDestinationFolder = FolderPath(Path("app.q7b/inside"));
  EXPECT_NE(RunBackupRestore(param).extraction, VE_OK);
  GetCurrentErrorContext().Clear();
}

// ---- rollback

TEST_F(JournalRestoreTest, ARollbackBringsTheBackupForwardToTheChosenOperation) {
  Create("before backup", 1);
  Close();
  ASSERT_EQ(Archive("backup.Q7BK", {{"app.q7d", kArchiveExtraDataFile}}), VE_OK);
  Reopen("app.q7d");
  Journal("app.journal");
  std::string atTen;
  Workload(30, [&](int n) {
    if (n != 10) return;
    // Flushes the cache so the SQLite dump sees the data as it stood after operation 10.
    fManager->FlushCache(true, false, 0);
    atTen = Rows("app.q7d");
  });
  Close();
  ASSERT_FALSE(atTen.empty());
  const std::string atThirty = Rows("app.q7d");
  ASSERT_NE(atTen, atThirty);
  const std::string journalBefore = Sha256(Path("app.journal"));

  auto param = AdoptRef(new VRollbackParam);
  param->fBackupArchive = VFilePath(VString(Path("backup.Q7BK")));
  param->fJournal = VFilePath(VString(Path("app.journal")));
  param->fTemporaryFolder = FolderPath(Path("rollback.tmp"));
  param->fStructureFile = VFilePath(VString(Path("app.q7b")));
  param->fDataFile = VFilePath(VString(Path("app.q7d")));

  // Beyond the journal: refused before anything moves.
  param->fOperationRow = 31;
  EXPECT_NE(RunRollback(*param), VE_OK);
  EXPECT_EQ(Rows("app.q7d"), atThirty);

  // The replay fails: the data file is back, the journal whole.
  param->fOperationRow = 10;
  // The replay step fails, and the rollback must put the data file back and leave the journal's
  // bytes untouched.
  SetRollbackIntegrationFaultHook([] { return VE_FILE_IO; });
  EXPECT_EQ(RunRollback(*param), VE_FILE_IO);
  SetRollbackIntegrationFaultHook(nullptr);
  EXPECT_EQ(Rows("app.q7d"), atThirty);
  EXPECT_EQ(Sha256(Path("app.journal")), journalBefore);
  EXPECT_EQ(JournalCount("app.journal"), 30);
  GetCurrentErrorContext().Clear();

  ASSERT_EQ(RunRollback(*param), VE_OK);
  // After a successful rollback, the data matches the snapshot at operation 10 and the journal
  // keeps only 10 operations.
  EXPECT_EQ(Rows("app.q7d"), atTen);
  EXPECT_EQ(JournalCount("app.journal"), 10);
  size_t kept = 0, safety = 0;
  for (auto& entry : fs::directory_iterator(fRoot)) {
    std::string name = entry.path().filename().string();
    // Set-aside files carry the time stamp after the base name, so their names start with "app 2".
    kept += name.rfind("app 2", 0) == 0 && entry.path().extension() == ".q7d";
    safety += name.rfind("app 2", 0) == 0 && entry.path().extension() == ".journal";
  }
  EXPECT_EQ(kept, 1u) << "the replaced data file stays beside the restored one";
  EXPECT_GE(safety, 1u) << "the replayed journal has its safety copy";
  // The rolled-back data opens and takes up its journal.
  Reopen("app.q7d");
  VUUID link;
  fBase->GetJournalDataLink(link);
  // The rolled-back data's journal link must still accept the shortened journal.
  EXPECT_EQ(fBase->OpenJournalFile(File("app.journal").Get(), link), VE_OK);
}

}  // namespace

namespace {

// Without a server connection, the backup requests fail and change nothing.
TEST(BackupRequests, WithoutAServerNothingChanges) {
  VString text("unchanged");
  xBackupGetServerBKinfo(&text);
  EXPECT_EQ(text.ToUTF8(), "unchanged");
  VTime before = gLastRestore.GetTime();
  xBackupGetServerRTinfo();
  // The last restore time stays as it was, and the call with a null pointer only has to return.
  EXPECT_EQ(gLastRestore.GetTime().GetUnixMilliseconds(), before.GetUnixMilliseconds());
  xBackupGetServerBKinfo(nullptr);
}

}  // namespace

#include "structure/q7_database.h"
#include "testing/harness/record_test_database.h"

namespace {

// A restore into the folder of the open database never writes over its files; the other entries go.
TEST(RestoreOverOpenDatabase, TheOpenDatabasesFilesAreRefused) {
  record_test::RecordTestDatabase data;
  ASSERT_TRUE(data.IsReady()) << data.Problem();
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  ASSERT_NE(database, nullptr);
  VString dataText;
  database->GetStrataBase()->GetDataFilePath(dataText);
  ASSERT_FALSE(dataText.IsEmpty());
  VFilePath dataPath(dataText);
  VFilePath folder = dataPath;
  folder.ToParent();
  std::string root = strata_test::MakeFolder("q7-restore-open");
  std::ofstream(root + "/other.txt") << "other";
  data.Flush();
  const std::string before = Sha256(dataPath.GetPath().ToUTF8());

  // An archive holding a file of the data file's name, and another file.
  VString dataName;
  dataPath.GetName(dataName);
  // A file with the open data file's name but other content, archived as a data file.
  std::ofstream(root + "/" + dataName.ToUTF8()) << "not the data";
  VArchiveStreamWrapper writer;
  auto archive = FileAt(root + "/backup.Q7BK");
  writer.SetDestinationFile(archive.Get());
  writer.SetRelativeFolderSource(FolderPath(root));
  auto first = FileAt(root + "/" + dataName.ToUTF8());
  auto second = FileAt(root + "/other.txt");
  ASSERT_EQ(writer.AddFile(first.Get(), VString(kArchiveExtraDataFile)), VE_OK);
  ASSERT_EQ(writer.AddFile(second.Get(), VString("")), VE_OK);
  ASSERT_EQ(writer.Proceed(), VE_OK);

  VString dialogs;
  SetHeadlessDialogsOutput(&dialogs);
  VBackupRestoreTaskParam param;
  param.fArchive = VFilePath(VString(root + "/backup.Q7BK"));
  param.fDestinationFolder = folder;
  // The destination is the open database's own folder.
  VBackupRestoreResult result = RunBackupRestore(param);
  SetHeadlessDialogsOutput(nullptr);
  EXPECT_NE(result.extraction, VE_OK);
  // Only the file named like the data file is refused. The data file's digest is unchanged, and
  // other.txt comes out with the archive's content.
  ASSERT_EQ(result.refused.size(), 1u);
  EXPECT_EQ(Sha256(dataPath.GetPath().ToUTF8()), before);
  VFilePath other = folder;
  other.ToSubFile(VString("other.txt"));
  EXPECT_EQ(ReadFile(other.GetPath().ToUTF8()), "other");
  std::error_code ignored;
  fs::remove(other.GetPath().ToUTF8(), ignored);
  strata_test::RemoveFolder(root);
  GetCurrentErrorContext().Clear();
}

}  // namespace
