// Indexes: background builds that answer as the unindexed queries do, unique keys under the base's
// collation, pause and resume, keyword indexes, lookups and scans, and the refusals.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_file_sqlite.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_index.h"
#include "engine/strata_intl.h"
#include "engine/strata_manager.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_records_sqlite.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_single.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

enum : sLONG { kName = 1, kAge, kNotes, kPhoto };

using kelp::AdoptRef;

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-index-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = AdoptRef(CStrataManager::RetainManager());
    GetCurrentErrorContext().Clear();
    fBase = strata_test::CreateBase(*fManager, fRoot, "app", {{"Name", 10}, {"Age", 4}, {"Notes", 14}, {"Photo", 12}});
    ASSERT_TRUE(fBase);
    OpenContext();
  }
  void TearDown() override {
    CloseContext();
    if (fBase) fBase.Forget()->CloseAndRelease(true);
    strata_test::RemoveFolder(fRoot);
    GetCurrentErrorContext().Clear();
  }
  void OpenContext() {
    fTable = AdoptRef(fBase->RetainNthTable(1));
    fProcess = AdoptRef(fManager->NewContext());
    fContext = AdoptRef(fProcess->RetainBaseContext(fBase.Get(), true));
  }
  void CloseContext() {
    fContext = nullptr;
    fProcess = nullptr;
    fTable = nullptr;
  }
  VRefPtr<CStrataField> Field(sLONG n) const { return AdoptRef(fTable->RetainNthField(n)); }

  sLONG8 Add(const std::string& name, sLONG age, const std::string& notes = {}) {
    auto record = AdoptRef(fTable->NewRecord(fContext.Get()));
    EXPECT_EQ(record->SetString(kName, VString(name)), VE_OK);
    EXPECT_EQ(record->SetLong(kAge, age), VE_OK);
    if (!notes.empty()) {
      EXPECT_EQ(record->SetString(kNotes, VString(notes)), VE_OK);
    }
    EXPECT_TRUE(record->Save());
    return record->GetID();
  }
  // The records that meet field comparator value, in record order.
  std::vector<sLONG8> Find(sLONG field, sLONG comparator, const VValueSingle& value) {
    auto query = AdoptRef(fTable->NewQuery());
    EXPECT_TRUE(query->AddCriteria(Field(field).Get(), comparator, value));
    VError error = VE_OK;
    auto selection = AdoptRef(fTable->ExecuteQuery(query.Get(), fContext.Get(), nullptr, nullptr, 0, 0, &error));
    EXPECT_EQ(error, VE_OK);
    return IDs(selection.Get());
  }
  std::vector<sLONG8> IDs(CStrataSelection* selection) {
    std::vector<sLONG8> ids;
    for (sLONG8 i = 1; selection && i <= selection->CountRecordsInSelection(); ++i)
      ids.push_back(selection->GetSelectedRecordID(i, fContext.Get()));
    return ids;
  }
  // Creates an index and waits for its build.
  VError Index(std::vector<sLONG> fields, sLONG kind, bool unique, const char* name = nullptr,
               VRefPtr<CStrataIndex>* outIndex = nullptr) {
    auto done = AdoptRef(new VSyncEvent);
    VString indexName(name ? name : "");
    CStrataIndex* index = nullptr;
    VError error;
    if (kind == kStrataIndex_Keyword) {
      error = fBase->CreateKeywordIndexOnOneField(Field(fields.front()).Get(), nullptr, name ? &indexName : nullptr,
                                                  &index, 0, done.Get(), fContext.Get());
    } else if (fields.size() == 1) {
      error = fBase->CreateIndexOnOneField(Field(fields.front()).Get(), kind, unique, nullptr, 0,
                                           name ? &indexName : nullptr, &index, 0, done.Get(), fContext.Get());
    } else {
      std::vector<VRefPtr<CStrataField>> held;
      std::vector<CStrataField*> list;
      for (sLONG n : fields) {
        held.push_back(Field(n));
        list.push_back(held.back().Get());
      }
      error = fBase->CreateIndexOnMultipleFields(list, kind, unique, nullptr, name ? &indexName : nullptr, &index, 0,
                                                 done.Get(), fContext.Get());
    }
    if (error == VE_OK) {
      EXPECT_EQ(done->Wait(60000), EWaitResult::kDone);
    }
    if (outIndex) *outIndex = AdoptRef(index);
    else if (index) index->Release();
    return error;
  }
  std::string Schema() {
    VString path;
    fBase->GetDataFilePath(path);
    return strata_test::RunSQLite(path.ToUTF8(), "SELECT name FROM sqlite_schema WHERE name LIKE 'i_%' OR name LIKE 'k_%'");
  }

  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataTable> fTable;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fContext;
};

TEST_F(IndexTest, BackgroundBuildsAnswerAsTheUnindexedQueries) {
  std::mt19937 random(43);
  // "e\u00ADcole": a soft hyphen, ignored by the collation, which equality must ignore too.
  const char* names[] = {"alpha", "Alpha", "ÉCOLE", "ecole", "zeta", "Bêta", "beta", "e\u00ADcole"};
  for (int i = 0; i < 400; ++i) Add(names[random() % 8], sLONG(random() % 50));
  struct Probe {
    sLONG fField, fComparator;
    VRefPtr<VValueSingle> fValue;
  };
  std::vector<std::pair<sLONG, std::pair<sLONG, std::string>>> cases = {
      {kAge, {kStrataCompare_Equal, "7"}},          {kAge, {kStrataCompare_GreaterOrEqual, "40"}},
      {kAge, {kStrataCompare_Less, "3"}},           {kName, {kStrataCompare_EqualStrict, "ALPHA"}},
      {kName, {kStrataCompare_Equal, "ecole"}},     {kName, {kStrataCompare_Greater, "beta"}},
      {kName, {kStrataCompare_LessOrEqual, "Bêta"}}, {kName, {kStrataCompare_Equal, "b@"}},
  };
  auto value = [](sLONG field, const std::string& text) -> std::unique_ptr<VValueSingle> {
    if (field == kAge) return std::make_unique<VLong>(std::stol(text));
    return std::make_unique<VStringValue>(VString(text));
  };
  std::vector<std::vector<sLONG8>> before;
  for (const auto& [field, probe] : cases) before.push_back(Find(field, probe.first, *value(field, probe.second)));

  auto done = AdoptRef(new VSyncEvent);
  CStrataIndex* raw = nullptr;
  ASSERT_EQ(fBase->CreateIndexOnOneField(Field(kAge).Get(), 0, false, nullptr, 0, nullptr, &raw, 0, done.Get(),
                                         fContext.Get()),
            VE_OK);
  auto ageIndex = AdoptRef(raw);
  EXPECT_TRUE(Field(kAge)->IsIndexed());  // already while it builds
  // Saves go on while it builds, and reach the index.
  sLONG8 late = Add("late", 7);
  ASSERT_EQ(done->Wait(60000), EWaitResult::kDone);
  EXPECT_FALSE(fBase->IsBuildingIndexes());
  EXPECT_TRUE(ageIndex->IsUsable());
  ASSERT_EQ(Index({kName}, 0, false, "by name"), VE_OK);
  EXPECT_NE(Schema().find("i_"), std::string::npos);

  before[0].push_back(late);  // age 7
  before[5].push_back(late);  // "late" > "beta"
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [field, probe] = cases[i];
    EXPECT_EQ(Find(field, probe.first, *value(field, probe.second)), before[i]) << i;
  }
  // The planner reads the index.
  fContext->DescribeQueryExecution(true);
  Find(kAge, kStrataCompare_GreaterOrEqual, VLong(40));
  VString plan;
  fContext->GetLastQueryPlan(plan);
  EXPECT_NE(plan.ToUTF8().find("INDEX i_"), std::string::npos) << plan.ToUTF8();
  Find(kName, kStrataCompare_Equal, VStringValue(VString("ecole")));
  fContext->GetLastQueryPlan(plan);
  EXPECT_NE(plan.ToUTF8().find("INDEX i_"), std::string::npos) << plan.ToUTF8();
  // The SQLite shell, without the engine's functions, still reads the table.
  VString path;
  fBase->GetDataFilePath(path);
  EXPECT_EQ(strata_test::RunSQLite(path.ToUTF8(), "SELECT count(*) FROM v_Items WHERE Age < 1000"), "401\n");

  // Lookups and scans.
  VError error = VE_OK;
  VLong key(0);
  EXPECT_EQ(ageIndex->FindKey(VLong(7), &error, fContext.Get(), &key), before[0].front());
  EXPECT_EQ(key.GetLong(), 7);
  EXPECT_EQ(ageIndex->FindKey(VLong(99), &error, fContext.Get()), -1);
  auto nameIndex = AdoptRef(Field(kName)->RetainIndex(true, fContext.Get()));
  ASSERT_TRUE(nameIndex);
  EXPECT_EQ(nameIndex->FindKey(VStringValue(VString("ECOLE")), &error, fContext.Get()),
            Find(kName, kStrataCompare_Equal, VStringValue(VString("ecole"))).front());
  StrataCompareOptions strict;
  strict.fDiacritical = true;
  strict.fLike = false;
  EXPECT_EQ(nameIndex->FindKey(VStringValue(VString("ecole")), &error, fContext.Get(), nullptr, nullptr, strict),
            Find(kName, kStrataCompare_EqualStrict, VStringValue(VString("ecole"))).front());
  auto scan = AdoptRef(ageIndex->ScanIndex(nullptr, false, fContext.Get(), &error));
  ASSERT_TRUE(scan && scan->GetSelection());
  std::vector<sLONG8> order = IDs(scan->GetSelection());
  ASSERT_EQ(order.size(), 401u);
  sLONG previous = 1000;
  for (sLONG8 id : order) {
    auto record = AdoptRef(fTable->LoadRecord(id, kStrataLoad_ReadOnly, fContext.Get()));
    EXPECT_LE(record->GetLong(kAge), previous);
    previous = record->GetLong(kAge);
  }

  // A composite index and its lookup.
  VRefPtr<CStrataIndex> both;
  ASSERT_EQ(Index({kName, kAge}, 0, false, nullptr, &both), VE_OK);
  VStringValue alpha(VString("alpha"));
  VLong age(7);
  sLONG8 expected = -1;
  for (sLONG8 id : Find(kName, kStrataCompare_Equal, alpha)) {
    auto record = AdoptRef(fTable->LoadRecord(id, kStrataLoad_ReadOnly, fContext.Get()));
    if (record->GetLong(kAge) == 7 && expected < 0) expected = id;
  }
  EXPECT_EQ(both->FindRecordIDByKeys(std::vector<const VValueSingle*>{&alpha, &age}, &error, fContext.Get()), expected);
  std::vector<CStrataIndex*> all;
  ASSERT_EQ(fBase->RetainIndexes(all), VE_OK);
  EXPECT_EQ(all.size(), 3u);
  for (CStrataIndex* index : all) index->Release();
}

TEST_F(IndexTest, UniqueIndexesRefuseDuplicatesUnderTheCollation) {
  Add("Lyon", 1);
  ASSERT_EQ(Index({kName}, 0, true), VE_OK);
  // "LYON" equals "Lyon" in the base's collation: refused, whether the other is saved in the file
  // or waits in the cache.
  auto record = AdoptRef(fTable->NewRecord(fContext.Get()));
  record->SetString(kName, VString("LYON"));
  EXPECT_FALSE(record->Save());
  EXPECT_EQ(GetLastError(), VE_DB_DUPLICATE_VALUE);
  Add("Paris", 2);
  record->SetString(kName, VString("paris"));
  EXPECT_FALSE(record->Save());
  record->SetString(kName, VString("Pàris"));  // the language's equality: accents do not count
  EXPECT_FALSE(record->Save());
  record->SetString(kName, VString("Parish"));
  EXPECT_TRUE(record->Save());
  fManager->FlushCache(true, false, 206);

  // A unique build over duplicates fails, leaves a warning and no index.
  Add("x", 5);
  Add("y", 5);
  VRefPtr<CStrataIndex> failed;
  ASSERT_EQ(Index({kAge}, 0, true, "unique ages", &failed), VE_OK);
  EXPECT_EQ(failed->GetBuildError(), VE_DB_DUPLICATE_KEYS);
  EXPECT_FALSE(failed->IsUsable());
  EXPECT_FALSE(Field(kAge)->IsIndexed());
  VJSONValue warnings = fBase->RetainIndexingWarnings();
  ASSERT_TRUE(warnings.IsArray());
  ASSERT_EQ(warnings.GetArray()->GetCount(), 1);
  VString text;
  warnings.GetArray()->GetNth(0).GetObject()->GetProperty(VString("index")).GetString(text);
  EXPECT_EQ(text.ToUTF8(), "unique ages");
  EXPECT_EQ(warnings.GetArray()->GetNth(0).GetObject()->GetProperty(VString("error")).GetNumber(), 1181);
  // The saves that the failed index would have refused go on.
  Add("z", 5);

  // Paused, a unique index checks nothing; its build at the resume meets the duplicate.
  fTable->PauseIndexes(false);
  Add("lyon", 9);
  std::vector<CStrataIndex*> tasks;
  fTable->ResumeIndexes(tasks, nullptr, true);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]->GetBuildError(), VE_DB_DUPLICATE_KEYS);
  tasks[0]->Release();
  EXPECT_FALSE(Field(kName)->IsIndexed());
  EXPECT_EQ(fBase->RetainIndexingWarnings().GetArray()->GetCount(), 2);
}

TEST_F(IndexTest, PauseAndResumeRoundTrip) {
  for (int i = 0; i < 50; ++i) Add("n" + std::to_string(i % 10), i % 7, i % 2 ? "red apple" : "green pear");
  ASSERT_EQ(Index({kAge}, 0, false, "ages"), VE_OK);
  ASSERT_EQ(Index({kNotes}, kStrataIndex_Keyword, false, "words"), VE_OK);
  std::string built = Schema();
  ASSERT_NE(built.find("i_"), std::string::npos);
  ASSERT_NE(built.find("k_"), std::string::npos);

  fTable->PauseIndexes(false);
  EXPECT_EQ(Schema(), "");
  EXPECT_TRUE(Field(kAge)->IsIndexed());  // remembered
  sLONG8 added = Add("new", 3, "purple apple");
  std::vector<sLONG8> apples = Find(kNotes, kStrataCompare_Keyword, VStringValue(VString("apple")));
  EXPECT_EQ(apples.size(), 26u);
  EXPECT_EQ(apples.back(), added);

  std::vector<CStrataIndex*> tasks;
  fTable->ResumeIndexes(tasks, nullptr, true);
  EXPECT_EQ(tasks.size(), 2u);
  for (CStrataIndex* task : tasks) {
    EXPECT_TRUE(task->IsUsable());
    task->Release();
  }
  EXPECT_EQ(Schema(), built);
  EXPECT_EQ(Find(kNotes, kStrataCompare_Keyword, VStringValue(VString("apple"))), apples);

  // A pause survives a close: the indexes are built again at the next opening.
  fTable->PauseIndexes(false);
  CloseContext();
  ASSERT_EQ(fBase.Forget()->CloseAndRelease(true), VE_OK);
  VError error = VE_OK;
  fBase = AdoptRef(fManager->OpenBase(AdoptRef(new VFile(VFilePath(VString(fRoot + "/app.q7b")))).Get(), 2, &error, true));
  ASSERT_TRUE(fBase);
  ASSERT_TRUE(fBase->OpenData(AdoptRef(new VFile(VFilePath(VString(fRoot + "/app.q7d")))).Get(), 0x12, 0, &error, true));
  OpenContext();
  for (int i = 0; i < 600 && fBase->IsBuildingIndexes(); ++i) VTask::Sleep(100);
  EXPECT_EQ(Schema(), built);
  EXPECT_EQ(Find(kNotes, kStrataCompare_Keyword, VStringValue(VString("apple"))), apples);
}

TEST_F(IndexTest, KeywordIndexesFindWordsUnderTheCollation) {
  struct Case {
    const char* fWord;
    std::vector<int> fRows;  // indexes in texts
  };
  const std::vector<std::string> texts = {"Le Chat noir", "ÉCOLE publique", "chaton et chien", "l'été, à Paris!",
                                          "nothing here"};
  std::vector<sLONG8> ids;
  for (const auto& text : texts) ids.push_back(Add("t", 1, text));
  const Case cases[] = {{"chat", {0}},     {"ecole", {1}},    {"PUBLIQUE", {1}}, {"chat@", {0, 2}},
                        {"paris", {3}},    {"@ete", {3}},      {"l'été", {3}},    {"noi", {}},
                        {"@ien", {2}},     {"here", {4}}};
  auto expect = [&](const char* when) {
    for (const Case& c : cases) {
      std::vector<sLONG8> expected;
      for (int row : c.fRows) expected.push_back(ids[size_t(row)]);
      EXPECT_EQ(Find(kNotes, kStrataCompare_Keyword, VStringValue(VString(c.fWord))), expected) << when << ": " << c.fWord;
    }
  };
  expect("without an index");
  ASSERT_EQ(Index({kNotes}, kStrataIndex_Keyword, false), VE_OK);
  expect("with the index");
  EXPECT_FALSE(Field(kNotes)->IsIndexed());  // keyword indexes are not the field's index

  // The word table follows changes and deletions.
  auto record = AdoptRef(fTable->LoadRecord(ids[0], kStrataLoad_Write, fContext.Get()));
  record->SetString(kNotes, VString("Le chien"));
  ASSERT_TRUE(record->Save());
  record = nullptr;
  ASSERT_EQ(fTable->DeleteRecord(ids[2], fContext.Get()), VE_OK);
  EXPECT_EQ(Find(kNotes, kStrataCompare_Keyword, VStringValue(VString("chat@"))), std::vector<sLONG8>{});
  EXPECT_EQ(Find(kNotes, kStrataCompare_Keyword, VStringValue(VString("chien"))), std::vector<sLONG8>{ids[0]});
}

TEST_F(IndexTest, RefusalsLeaveNothingBehind) {
  sLONG stamp = fBase->GetStructureStamp();
  auto done = AdoptRef(new VSyncEvent);
  GetCurrentErrorContext().Clear();
  EXPECT_EQ(fBase->CreateIndexOnOneField(Field(kPhoto).Get(), 0, false, nullptr, 0, nullptr, nullptr, 0, done.Get(),
                                         fContext.Get()),
            VE_DB_NOT_INDEXABLE);
  EXPECT_EQ(fBase->CreateKeywordIndexOnOneField(Field(kAge).Get(), nullptr, nullptr, nullptr, 0, done.Get(),
                                                fContext.Get()),
            VE_DB_NOT_INDEXABLE);
  EXPECT_EQ(fBase->DeleteIndexByName(VString("none"), nullptr, 0, fContext.Get()), VE_DB_NO_SUCH_INDEX);
  EXPECT_FALSE(done->IsSignaled());
  EXPECT_EQ(fBase->GetStructureStamp(), stamp);

  ASSERT_EQ(Index({kAge}, 0, false, "mine"), VE_OK);
  VString name("MINE");
  EXPECT_EQ(fBase->CreateIndexOnOneField(Field(kName).Get(), 0, false, nullptr, 0, &name, nullptr, 0, nullptr,
                                         fContext.Get()),
            VE_DB_NAME_ALREADY_USED);
  // The same index again is no error; deleting the field's index removes it and signals.
  EXPECT_EQ(Index({kAge}, 0, false), VE_OK);
  std::vector<CStrataIndex*> all;
  fBase->RetainIndexes(all);
  EXPECT_EQ(all.size(), 1u);
  for (CStrataIndex* index : all) index->Release();
  ASSERT_EQ(fBase->DeleteIndexOnOneField(Field(kAge).Get(), nullptr, 0, done.Get(), fContext.Get()), VE_OK);
  EXPECT_TRUE(done->IsSignaled());
  EXPECT_FALSE(Field(kAge)->IsIndexed());
  EXPECT_EQ(Schema(), "");
  // The definition of the structure follows.
  ASSERT_EQ(Index({kName}, 0, true, "names"), VE_OK);
  auto definition = AdoptRef(fBase->RetainStructureDefinition(false, true, false));
  ASSERT_TRUE(definition->GetElements(VString("index")));
  EXPECT_EQ(definition->GetElements(VString("index"))->size(), 1u);
}

TEST_F(IndexTest, ABuildMeetsDeletionsAndACloseOfTheData) {
  for (int i = 0; i < 20000; ++i) Add("n", i, "word" + std::to_string(i % 97) + " other words here");
  auto done = AdoptRef(new VSyncEvent);
  VString name("words");
  ASSERT_EQ(fBase->CreateKeywordIndexOnOneField(Field(kNotes).Get(), nullptr, &name, nullptr, 0, done.Get(),
                                                fContext.Get()),
            VE_OK);
  // Still building: the deletion is refused and the index stays; built already: it goes.
  GetCurrentErrorContext().Clear();
  VError deletion = fBase->DeleteIndexByName(name, nullptr, 0, fContext.Get());
  if (deletion == VE_OK) {
    ASSERT_EQ(Index({kNotes}, kStrataIndex_Keyword, false, "words"), VE_OK);
  } else {
    EXPECT_EQ(deletion, VE_DB_INDEX_BUILDING);
  }
  // A close while it builds: the build ends (done or given up) and the next opening finishes it.
  auto again = AdoptRef(new VSyncEvent);
  ASSERT_EQ(Index({kAge}, 0, false), VE_OK);
  ASSERT_EQ(fBase->CreateIndexOnOneField(Field(kName).Get(), 0, false, nullptr, 0, nullptr, nullptr, 0, again.Get(),
                                         fContext.Get()),
            VE_OK);
  CloseContext();
  ASSERT_EQ(fBase.Forget()->CloseAndRelease(true), VE_OK);
  EXPECT_EQ(again->Wait(60000), EWaitResult::kDone);
  EXPECT_EQ(done->Wait(60000), EWaitResult::kDone);
  VError error = VE_OK;
  fBase = AdoptRef(fManager->OpenBase(AdoptRef(new VFile(VFilePath(VString(fRoot + "/app.q7b")))).Get(), 2, &error, true));
  ASSERT_TRUE(fBase);
  ASSERT_TRUE(fBase->OpenData(AdoptRef(new VFile(VFilePath(VString(fRoot + "/app.q7d")))).Get(), 0x12, 0, &error, true));
  OpenContext();
  for (int i = 0; i < 600 && fBase->IsBuildingIndexes(); ++i) VTask::Sleep(100);
  std::vector<CStrataIndex*> all;
  fBase->RetainIndexes(all);
  EXPECT_EQ(all.size(), 3u);
  for (CStrataIndex* index : all) {
    EXPECT_TRUE(index->IsUsable());
    index->Release();
  }
  EXPECT_EQ(Find(kNotes, kStrataCompare_Keyword, VStringValue(VString("word5"))).size(), 207u);
}

// The descriptors this process has open on the file at path.
int DescriptorsOn(const std::string& path) {
  std::error_code error;
  auto file = std::filesystem::canonical(path, error);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(entry.path(), linkError) == file) ++count;
  }
  return count;
}

TEST_F(IndexTest, ACloseFindsTheFileAloneWhileABuildWaits) {
  for (int i = 0; i < 50; ++i) Add("n", i);
  VString path;
  fBase->GetDataFilePath(path);
  auto done = AdoptRef(new VSyncEvent);
  {
    // The build starts and waits at the file's write gate, held here through the close (the
    // close takes it again on this thread). A connection of the build open on the file would keep
    // the close from folding its write-ahead log into it alone.
    VRefPtr<strata_sqlite::StrataFile> file(static_cast<strata_sqlite::BaseImpl*>(fBase.Get())->DataFile());
    std::lock_guard<std::recursive_mutex> gate(file->WriteGate());
    ASSERT_EQ(fBase->CreateIndexOnOneField(Field(kAge).Get(), 0, false, nullptr, 0, nullptr, nullptr, 0, done.Get(),
                                           fContext.Get()),
              VE_OK);
    VTask::Sleep(300);
    CloseContext();
    ASSERT_EQ(fBase.Forget()->CloseAndRelease(true), VE_OK);
    EXPECT_EQ(DescriptorsOn(path.ToUTF8()), 0);
  }
  EXPECT_EQ(done->Wait(60000), EWaitResult::kDone);
  EXPECT_EQ(DescriptorsOn(path.ToUTF8()), 0);
  // The next opening builds the index.
  VError error = VE_OK;
  fBase = AdoptRef(fManager->OpenBase(AdoptRef(new VFile(VFilePath(VString(fRoot + "/app.q7b")))).Get(), 2, &error, true));
  ASSERT_TRUE(fBase);
  ASSERT_TRUE(fBase->OpenData(AdoptRef(new VFile(VFilePath(path))).Get(), 0x12, 0, &error, true));
  OpenContext();
  for (int i = 0; i < 600 && fBase->IsBuildingIndexes(); ++i) VTask::Sleep(50);
  EXPECT_TRUE(Field(kAge)->IsIndexed());
  EXPECT_EQ(Find(kAge, kStrataCompare_Equal, VLong(7)).size(), 1u);
}

TEST_F(IndexTest, IndexesOfTextsFollowAChangeOfTheCollation) {
  sLONG8 umlaut = Add("\u00e4rlig", 1);  // "ärlig": after "z" in Swedish, with the a's elsewhere
  Add("zebra", 2);
  Add("apple", 3);
  ASSERT_EQ(Index({kName}, 0, false), VE_OK);
  EXPECT_EQ(Find(kName, kStrataCompare_Greater, VStringValue(VString("zz"))), std::vector<sLONG8>{});
  StrataIntlSettings swedish = fBase->GetIntlMgr();
  swedish.fCollationLocale = VString("sv");
  ASSERT_EQ(fBase->SetIntlMgr(swedish), VE_OK);
  for (int i = 0; i < 600 && fBase->IsBuildingIndexes(); ++i) VTask::Sleep(50);
  EXPECT_TRUE(Field(kName)->IsIndexed());
  EXPECT_EQ(Find(kName, kStrataCompare_Greater, VStringValue(VString("zz"))), std::vector<sLONG8>{umlaut});
  EXPECT_EQ(Find(kName, kStrataCompare_Equal, VStringValue(VString("ARLIG"))), std::vector<sLONG8>{});
}

TEST_F(IndexTest, TheStructureBaseIndexesItsResources) {
  // The design resources are found by type and id through a composite index of kind 1.
  auto structure = AdoptRef(fBase->RetainStructureBase());
  auto resources = AdoptRef(structure->RetainNthTable(1));
  auto ctx = AdoptRef(structure->NewContext());
  for (sLONG id = 1; id <= 20; ++id) {
    auto record = AdoptRef(resources->NewRecord(ctx.Get()));
    record->SetLong(1, id % 3);  // Type
    record->SetLong(2, id);      // ID
    ASSERT_TRUE(record->Save());
  }
  auto type = AdoptRef(resources->RetainNthField(1));
  auto id = AdoptRef(resources->RetainNthField(2));
  auto done = AdoptRef(new VSyncEvent);
  CStrataIndex* raw = nullptr;
  ASSERT_EQ(structure->CreateIndexOnMultipleFields({type.Get(), id.Get()}, kStrataIndex_Resources, true, nullptr,
                                                   nullptr, &raw, 0, done.Get(), ctx.Get()),
            VE_OK);
  auto index = AdoptRef(raw);
  ASSERT_EQ(done->Wait(60000), EWaitResult::kDone);
  EXPECT_TRUE(index->IsUsable());
  VLong wantedType(2), wantedID(14);
  VError error = VE_OK;
  sLONG8 found = index->FindRecordIDByKeys({&wantedType, &wantedID}, &error, ctx.Get());
  ASSERT_GE(found, 0);
  auto record = AdoptRef(resources->LoadRecord(found, kStrataLoad_ReadOnly, ctx.Get()));
  EXPECT_EQ(record->GetLong(2), 14);
  VLong missingType(0);
  EXPECT_EQ(index->FindRecordIDByKeys({&missingType, &wantedID}, &error, ctx.Get()), -1);
  // Found and loaded at once: the same record, its locks and its absence as the two steps give,
  // with keys of another kind, and inside a transaction whose own change the file does not hold.
  struct Case {
    const char* fWhat;
    std::vector<const VValueSingle*> fKeys;
    sLONG8 fWant;
  };
  VLong8 longType(2), longID(14);
  for (const Case& c : {Case{"int keys", {&wantedType, &wantedID}, found},
                        Case{"long keys", {&longType, &longID}, found},
                        Case{"missing", {&missingType, &wantedID}, -1}}) {
    auto loaded = AdoptRef(index->LoadRecordByKeys(c.fKeys, kStrataLoad_ReadOnly, ctx.Get(), &error));
    EXPECT_EQ(error, VE_OK) << c.fWhat;
    EXPECT_EQ(loaded ? loaded->GetID() : -1, c.fWant) << c.fWhat;
  }
  auto other = AdoptRef(structure->NewContext());
  {
    auto held = AdoptRef(index->LoadRecordByKeys({&wantedType, &wantedID}, kStrataLoad_Write, ctx.Get(), &error));
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->IsReadOnly());
    auto second = AdoptRef(index->LoadRecordByKeys({&wantedType, &wantedID}, kStrataLoad_Write, other.Get(), &error));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->IsReadOnly());  // the first context holds it
    held->SetLong(5, 77);               // Stamp, saved and not yet flushed
    ASSERT_TRUE(held->Save());
  }
  auto saved = AdoptRef(index->LoadRecordByKeys({&wantedType, &wantedID}, kStrataLoad_ReadOnly, other.Get(), &error));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->GetLong(5), 77);
  ASSERT_EQ(ctx->StartTransaction(0), VE_OK);
  {
    auto changed = AdoptRef(index->LoadRecordByKeys({&wantedType, &wantedID}, kStrataLoad_Write, ctx.Get(), &error));
    ASSERT_TRUE(changed);
    changed->SetLong(5, 88);
    ASSERT_TRUE(changed->Save());
  }
  auto inside = AdoptRef(index->LoadRecordByKeys({&wantedType, &wantedID}, kStrataLoad_ReadOnly, ctx.Get(), &error));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->GetLong(5), 88);
  ASSERT_EQ(ctx->RollBackTransaction(), VE_OK);
  // A second resource with the same type and id is refused.
  auto twin = AdoptRef(resources->NewRecord(ctx.Get()));
  twin->SetLong(1, 2);
  twin->SetLong(2, 14);
  EXPECT_FALSE(twin->Save());
  EXPECT_EQ(GetLastError(), VE_DB_DUPLICATE_VALUE);
  // No index on the user's base is listed for the structure's.
  std::vector<CStrataIndex*> indexes;
  fBase->RetainIndexes(indexes);
  EXPECT_TRUE(indexes.empty());
}

// The statements of the queries stay prepared between runs: each run of the same shapes after a
// change of the structure (an index made or dropped, a field's type changed) still answers as the
// first did, and as the records say.
TEST_F(IndexTest, KeptQueriesFollowChangesOfTheStructure) {
  std::vector<sLONG8> ids;
  for (sLONG age : {5, 7, 7, 9, 12}) ids.push_back(Add("n" + std::to_string(age), age));
  const struct {
    sLONG fComparator, fValue;
    std::vector<sLONG8> fWant;
  } cases[] = {
      {kStrataCompare_Equal, 7, {ids[1], ids[2]}},
      {kStrataCompare_GreaterOrEqual, 9, {ids[3], ids[4]}},
      {kStrataCompare_Less, 7, {ids[0]}},
  };
  auto check = [&](const char* after) {
    for (const auto& c : cases) EXPECT_EQ(Find(kAge, c.fComparator, VLong(c.fValue)), c.fWant) << after;
  };
  // Each change of the structure lets go of the statements kept for the queries before it.
  VRefPtr<strata_sqlite::RecordStore> store = static_cast<strata_sqlite::BaseImpl*>(fBase.Get())->RetainStore();
  ASSERT_TRUE(store);
  auto kept = [&] { return store->CachedStatementCount(); };
  check("no index");
  EXPECT_GT(kept(), 0u);
  ASSERT_EQ(Index({kAge}, 0, false), VE_OK);
  EXPECT_EQ(kept(), 0u) << "index made";
  check("index made");
  check("index made, again");
  EXPECT_GT(kept(), 0u);
  auto done = AdoptRef(new VSyncEvent);
  ASSERT_EQ(fBase->DeleteIndexOnOneField(Field(kAge).Get(), nullptr, 0, done.Get(), fContext.Get()), VE_OK);
  ASSERT_EQ(Schema(), "");
  EXPECT_EQ(kept(), 0u) << "index dropped";
  check("index dropped");
  ASSERT_EQ(Index({kAge}, 0, false), VE_OK);
  check("index made anew");
  EXPECT_GT(kept(), 0u);
  auto definition = AdoptRef(Field(kAge)->RetainDefinition());
  definition->SetAttribute("type", sLONG(5));
  ASSERT_EQ(Field(kAge)->SetDefinition(*definition), VE_OK);
  ASSERT_EQ(Field(kAge)->GetType(), 5);
  EXPECT_EQ(kept(), 0u) << "type changed";
  check("type changed");
  // A record saved since is found by the kept statements too.
  sLONG8 late = Add("late", 7);
  EXPECT_EQ(Find(kAge, kStrataCompare_Equal, VLong(7)), (std::vector<sLONG8>{ids[1], ids[2], late}));
}

// A text equality kept before its field had an index answers the same while the index builds
// (the index is there, its statements not yet dropped) and once it is built: the value then goes
// to the SQL as its key, which a text written for the plain comparison must not receive.
TEST_F(IndexTest, KeptTextEqualityAnswersTheSameWhileItsIndexBuilds) {
  const char* names[] = {"ecole", "ÉCOLE", "alpha", "Ecole", "beta"};
  std::vector<sLONG8> want;
  for (int i = 0; i < 2000; ++i) {
    sLONG8 id = Add(names[i % 5], i);
    if (i % 5 != 2 && i % 5 != 4) want.push_back(id);
  }
  const VStringValue ecole(VString("école"));
  ASSERT_EQ(Find(kName, kStrataCompare_Equal, ecole), want);  // written, and kept
  auto done = AdoptRef(new VSyncEvent);
  ASSERT_EQ(fBase->CreateIndexOnOneField(Field(kName).Get(), 0, false, nullptr, 0, nullptr, nullptr, 0, done.Get(),
                                         fContext.Get()),
            VE_OK);
  EXPECT_EQ(Find(kName, kStrataCompare_Equal, ecole), want) << "while it builds";
  ASSERT_EQ(done->Wait(60000), EWaitResult::kDone);
  EXPECT_EQ(Find(kName, kStrataCompare_Equal, ecole), want) << "built";
  EXPECT_EQ(Find(kName, kStrataCompare_Equal, ecole), want) << "built, kept";
}

// Queries of one shape reuse the SQL text written for the first: what tells two shapes apart (a
// '@' in the value, a null value, the negation, the comparator, the kind of value, an operator)
// must keep them apart, with or without an index on the text field.
TEST_F(IndexTest, QueriesAnswerTheSameWithTheirSQLWrittenOnceByShape) {
  const char* names[] = {"beta", "Bêta", "BETA", "b@", "alpha", "bet"};
  for (int i = 0; i < 12; ++i) Add(names[i % 6], i);
  Add("", 3);
  auto record = AdoptRef(fTable->NewRecord(fContext.Get()));  // name and age null
  ASSERT_TRUE(record->Save());
  struct Criterion {
    sLONG fField, fComparator;
    std::shared_ptr<VValueSingle> fValue;
    bool fNegate = false;
  };
  auto text = [](const char* t) { return std::shared_ptr<VValueSingle>(new VStringValue(VString(t))); };
  auto null = [] {
    auto value = std::shared_ptr<VValueSingle>(new VStringValue(VString("")));
    value->SetNull(true);
    return value;
  };
  auto number = [](sLONG n) { return std::shared_ptr<VValueSingle>(new VLong(n)); };
  // Each probe: its criteria joined by the operator (0: a single criterion).
  const std::vector<std::pair<sLONG, std::vector<Criterion>>> probes = {
      {0, {{kName, kStrataCompare_Equal, text("beta")}}},
      {0, {{kName, kStrataCompare_Equal, text("b@")}}},
      {0, {{kName, kStrataCompare_Equal, null()}}},
      {0, {{kName, kStrataCompare_Equal, text("beta"), true}}},
      {0, {{kName, kStrataCompare_NotEqual, text("beta")}}},
      {0, {{kName, kStrataCompare_EqualStrict, text("Bêta")}}},
      {0, {{kName, kStrataCompare_Equal, text("")}}},
      {0, {{kAge, kStrataCompare_Equal, number(7)}}},
      {0, {{kAge, kStrataCompare_Equal, std::shared_ptr<VValueSingle>(new VReal(7.5))}}},
      {0, {{kAge, kStrataCompare_GreaterOrEqual, number(7), true}}},
      {kStrataQuery_And, {{kName, kStrataCompare_Equal, text("beta")}, {kAge, kStrataCompare_Less, number(6)}}},
      {kStrataQuery_Or, {{kName, kStrataCompare_Equal, text("beta")}, {kAge, kStrataCompare_Less, number(6)}}},
      {kStrataQuery_Except, {{kName, kStrataCompare_Equal, text("beta")}, {kAge, kStrataCompare_Less, number(6)}}},
  };
  VRefPtr<strata_sqlite::RecordStore> store = static_cast<strata_sqlite::BaseImpl*>(fBase.Get())->RetainStore();
  ASSERT_TRUE(store);
  auto run = [&](const std::pair<sLONG, std::vector<Criterion>>& probe) {
    auto query = AdoptRef(fTable->NewQuery());
    for (size_t i = 0; i < probe.second.size(); ++i) {
      const Criterion& c = probe.second[i];
      if (i > 0) EXPECT_TRUE(query->AddLogicalOperator(probe.first));
      EXPECT_TRUE(query->AddCriteria(Field(c.fField).Get(), c.fComparator, *c.fValue, c.fNegate));
    }
    VError error = VE_OK;
    auto selection = AdoptRef(fTable->ExecuteQuery(query.Get(), fContext.Get(), nullptr, nullptr, 0, 0, &error));
    EXPECT_EQ(error, VE_OK);
    return IDs(selection.Get());
  };
  for (bool indexed : {false, true}) {
    if (indexed) ASSERT_EQ(Index({kName}, 0, false), VE_OK);
    // Each alone, nothing kept from another query; then all in a row, one way and back.
    std::vector<std::vector<sLONG8>> alone;
    for (const auto& probe : probes) {
      store->DropCachedStatements();
      alone.push_back(run(probe));
    }
    EXPECT_GE(alone[0].size(), 6u);  // beta, Bêta and BETA twice each
    for (int pass = 0; pass < 2; ++pass)
      for (size_t k = 0; k < probes.size(); ++k) {
        size_t i = pass == 0 ? k : probes.size() - 1 - k;
        EXPECT_EQ(run(probes[i]), alone[i]) << "probe " << i << (indexed ? ", indexed" : "") << ", pass " << pass;
      }
  }
}

// A query asked while a statement of the same text is being stepped (from within the step) gets a
// statement of its own: sharing one would reset the outer run, and pushing the busy one out of the
// kept ones would free it under its user.
TEST_F(IndexTest, AKeptStatementBeingSteppedIsNotHandedOutAgain) {
  std::vector<sLONG8> ids;
  for (sLONG age : {1, 2, 3, 4}) ids.push_back(Add("n" + std::to_string(age), age));
  fManager->FlushCache(true, false, 0);
  auto* base = static_cast<strata_sqlite::BaseImpl*>(fBase.Get());
  VRefPtr<strata_sqlite::RecordStore> store = base->RetainStore();
  ASSERT_TRUE(store);
  auto& table = *static_cast<strata_sqlite::TableImpl*>(fTable.Get());
  std::vector<sLONG8> outerRows, innerRows;
  VError error = store->Query(table, base->GetIntlMgr(), [&](strata_sqlite::Connection&, const std::string& data) {
    std::string sql = "SELECT rec FROM " + strata_sqlite::QuoteIdentifier(data) + " ORDER BY rec";
    int rc = SQLITE_OK;
    strata_sqlite::Statement& outer = store->CachedStatementLocked(sql, rc);
    if (rc != SQLITE_OK) return rc;
    strata_sqlite::StatementReset resetOuter(outer);
    if ((rc = outer.Step()) != SQLITE_ROW) return rc;
    outerRows.push_back(outer.Int(0));
    {
      strata_sqlite::Statement& inner = store->CachedStatementLocked(sql, rc);
      if (rc != SQLITE_OK) return rc;
      EXPECT_NE(&inner, &outer);
      strata_sqlite::StatementReset resetInner(inner);
      while ((rc = inner.Step()) == SQLITE_ROW) innerRows.push_back(inner.Int(0));
      if (rc != SQLITE_DONE) return rc;
    }
    // Many other shapes meanwhile: the oldest kept ones go, not the one being stepped.
    for (int i = 0; i < 40; ++i) {
      store->CachedStatementLocked(sql + " LIMIT " + std::to_string(i + 1), rc);
      if (rc != SQLITE_OK) return rc;
    }
    store->DropCachedStatements();
    EXPECT_EQ(store->CachedStatementCount(), 1u);  // the outer one, still being stepped
    while ((rc = outer.Step()) == SQLITE_ROW) outerRows.push_back(outer.Int(0));
    return rc;
  });
  EXPECT_EQ(error, VE_OK);
  EXPECT_EQ(outerRows, ids);
  EXPECT_EQ(innerRows, ids);
}

}  // namespace
