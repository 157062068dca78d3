// The current selection of an engine table context on a real base: its stamp, reduction, one-record
// selections and additions, deletions with the records another process holds reported in
// "LockedSet" (and checked in the data file with the sqlite3 tool), deletion of a set's records,
// truncation, who holds a record, and what a server's reply installs.
#include "data/strata_table_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/value/conversions.h"
#include "language/runtime/db_record.h"
#include "data/named_sets.h"
#include "data/strata_base_context.h"
#include "data/user_set.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_record.h"
#include "engine/strata_remote.h"
#include "engine/strata_selection.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/strata_bag_keys.h"
#include "testing/harness/language_harness.h"
#include "testing/support/data/source_test_support.h"
#include "testing/support/data/table_context_test_support.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using source_tests::Longint;
using table_context_test::EngineProcess;

namespace {

enum : int16_t { kNumber = 1, kRequired };

kelp::VRefPtr<kelp::VValueBag> Structure() {
  auto bag = structure_test::MakeStructureBag(
      {{"T", {{"Number", kStrataField_Long}, {"Required", kStrataField_Long}}}, {"U", {{"Number", kStrataField_Long}}}});
  bag->GetElements(kelp::VString("table"))->at(0)->GetElements(kelp::VString("field"))->at(1)->SetAttribute(
      "not_null", true);
  return bag;
}

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady());
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fHarness = std::make_unique<VLanguageHarness>(fDb.Database());
    ASSERT_TRUE(fHarness->GetContext());
    fBase = dynamic_cast<VDBBaseContext_strata*>(fHarness->GetContext()->GetBaseContext());
    ASSERT_TRUE(fBase);
    fContext = fBase->GetTableContext(fDb.Table("T"), true);
    ASSERT_TRUE(fContext);
  }
  void TearDown() override {
    fContext = nullptr;
    fHarness.reset();
  }

  VDBLanguageContext* Language() const { return fHarness->GetContext(); }
  CStrataBaseContext* Engine() const { return fBase->GetStrataBaseContext(); }

  // Saves count records numbered 1..count (field Number), selects them all and loads the first;
  // their record numbers in order.
  std::vector<int32_t> MakeRecords(int count) {
    std::vector<int32_t> numbers;
    for (int i = 1; i <= count; ++i) {
      EXPECT_TRUE(fContext->CreateRecord(0));
      Set(kNumber, i);
      Set(kRequired, 0);
      EXPECT_TRUE(fContext->SaveCurrentRecord(0));
      numbers.push_back(fContext->GetCurrentLoadedRecordNumber());
    }
    fContext->AllRecords(0);
    return numbers;
  }
  void Set(int16_t field, int32_t value) {
    ASSERT_EQ(fContext->GetCurrentRecord()->SetFieldValue(field, Longint(value), 0), kDS_OK);
  }
  // The record numbers of the current selection, in order.
  std::vector<int32_t> Selected() {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < fContext->CountSelectedRecords(); ++i) out.push_back(fContext->GetRecordNumber(i));
    return out;
  }
  // The record numbers of a process set, in order; {-1} when the set is missing.
  std::vector<int32_t> SetContent(const char* name) {
    VRefPtr<VNamedSet> set = ens_GetNamedSet(Language(), kelp::VString(name));
    if (!set) return {-1};
    std::vector<kelp::sLONG> numbers;
    set->FillArrayOfLongs(numbers, -1);
    return {numbers.begin(), numbers.end()};
  }
  // The record numbers in the table's rows of the data file, read by the sqlite3 tool after a flush.
  std::string FileRecords() {
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    manager->FlushCache(true, false, 206);
    auto engineTable = fDb.EngineTable("T");
    std::string sql = "SELECT group_concat(rec, ',') FROM (SELECT rec FROM \\\"" +
                      table_context_test::SQLiteName("t_", engineTable->GetUUID()) + "\\\" ORDER BY rec);";
    std::string out = strata_test::RunSQLite(fDb.DataPath(), sql);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  static std::string Join(const std::vector<int32_t>& numbers) {
    std::string out;
    for (int32_t n : numbers) out += (out.empty() ? "" : ",") + std::to_string(n);
    return out;
  }

  structure_test::TestDatabase fDb{Structure(), true};
  std::unique_ptr<VLanguageHarness> fHarness;
  VDBBaseContext_strata* fBase = nullptr;
  VDBTableContext* fContext = nullptr;
};

// The stamp grows whenever the selection is replaced, dropped, reduced or changed in the engine,
// and stays put otherwise.
TEST_F(SelectionTest, TheStampFollowsEveryChange) {
  std::vector<int32_t> numbers = MakeRecords(5);
  uint32_t stamp = fContext->GetSelectionStamp();
  EXPECT_EQ(fContext->GetSelectionStamp(), stamp) << "asking does not change it";

  // Changed in place by someone holding the engine selection: seen at the next question.
  fContext->GetStrataSelection()->AddRecord(numbers[0], true, Engine());
  EXPECT_GT(fContext->GetSelectionStamp(), stamp);
  stamp = fContext->GetSelectionStamp();

  fContext->ReduceCurrentSelection(2);
  EXPECT_EQ(Join(Selected()), Join({numbers[0], numbers[1]}));
  EXPECT_GT(fContext->GetSelectionStamp(), stamp);
  stamp = fContext->GetSelectionStamp();

  CStrataSelection* taken = fContext->GetAndForgetStrataSelection();
  ASSERT_TRUE(taken);
  EXPECT_EQ(fContext->GetStrataSelection(), nullptr);
  EXPECT_EQ(fContext->CountSelectedRecords(), 0);
  EXPECT_GT(fContext->GetSelectionStamp(), stamp);
  stamp = fContext->GetSelectionStamp();

  fContext->SetStrataSelection(taken);
  taken->Release();
  EXPECT_EQ(fContext->CountSelectedRecords(), 2);
  EXPECT_GT(fContext->GetSelectionStamp(), stamp);
  stamp = fContext->GetSelectionStamp();
  fContext->SetStrataSelection(fContext->GetStrataSelection());
  EXPECT_EQ(fContext->GetSelectionStamp(), stamp) << "the same selection again is no change";
}

// The edge cases of the selection's own operations, one by one on a fresh selection of 4 records.
TEST_F(SelectionTest, EdgeCases) {
  std::vector<int32_t> n = MakeRecords(4);
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  auto selectFirstTwo = [&] {
    fContext->AllRecords(0);
    fContext->ReduceCurrentSelection(2);
  };
  std::vector<Case> cases = {
      {"reduce to 0 empties the selection",
       [&] {
         fContext->ReduceCurrentSelection(0);
         EXPECT_EQ(fContext->GetStrataSelection(), nullptr);
         EXPECT_EQ(fContext->CountSelectedRecords(), 0);
         EXPECT_EQ(fContext->CountRecords(), 4);
       }},
      {"one-record selection of a new record empties the selection, position 0",
       [&] {
         ASSERT_TRUE(fContext->CreateRecord(0));
         EXPECT_TRUE(fContext->OneRecordSelect());
         EXPECT_EQ(fContext->CountSelectedRecords(), 0);
         EXPECT_EQ(fContext->GetCurrentSelectedRecordNumber(), -1);
         EXPECT_TRUE(fContext->IsCurrentRecordNew()) << "the new record stays current";
       }},
      {"one-record selection of a saved record: that record alone, at position 1",
       [&] {
         ASSERT_TRUE(fContext->GotoSelectedRecord(2, 0));
         EXPECT_TRUE(fContext->OneRecordSelect());
         EXPECT_EQ(Join(Selected()), Join({n[2]}));
         EXPECT_EQ(fContext->GetCurrentSelectedRecordNumber(), 0);
       }},
      {"adding the loaded record puts the position on it, last; another record leaves it",
       [&] {
         selectFirstTwo();
         ASSERT_TRUE(fContext->GotoRecord(n[3], 0));
         EXPECT_EQ(fContext->GetCurrentSelectedRecordNumber(), 0) << "loaded by number: position kept";
         EXPECT_TRUE(fContext->AddRecordToSelection(n[3]));
         EXPECT_EQ(fContext->GetCurrentSelectedRecordNumber(), 2);
         EXPECT_TRUE(fContext->AddRecordToSelection(n[2]));
         EXPECT_EQ(fContext->GetCurrentSelectedRecordNumber(), 2);
         EXPECT_EQ(Join(Selected()), Join({n[0], n[1], n[3], n[2]}));
         EXPECT_FALSE(fContext->AddRecordToSelection(1000)) << "a number that names no record";
         EXPECT_EQ(fContext->CountSelectedRecords(), 4);
       }},
      {"adding to no selection makes the one-record selection",
       [&] {
         fContext->ReduceCurrentSelection(0);
         ASSERT_TRUE(fContext->GotoRecord(n[1], 0));
         EXPECT_TRUE(fContext->AddRecordToSelection(n[1]));
         EXPECT_EQ(Join(Selected()), Join({n[1]}));
         EXPECT_EQ(fContext->GetCurrentSelectedRecordNumber(), 0);
       }},
      {"all records with flag 16: the selection, nothing loaded",
       [&] {
         fContext->ReduceCurrentSelection(0);
         fContext->AllRecords(kDBLoad_PositionOnly);
         EXPECT_EQ(fContext->CountSelectedRecords(), 4);
         EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
         fContext->AllRecords(0);
         EXPECT_EQ(fContext->GetCurrentLoadedRecordNumber(), n[0]);
         EXPECT_EQ(fContext->GetCurrentSelectedRecordNumber(), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fContext->UnloadCurrentRecord(false);
    fContext->AllRecords(0);
    c.run();
  }
}

// A new record made, saved and appended; one the engine refuses to save is unloaded and not added.
TEST_F(SelectionTest, AddNewRecordToSelection) {
  std::vector<int32_t> n = MakeRecords(2);
  // "Required" is mandatory: a fresh record cannot be saved.
  {
    kelp::StErrorContextInstaller quiet(false);
    EXPECT_FALSE(fContext->AddNewRecordToSelection());
  }
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_EQ(fContext->CountSelectedRecords(), 2);
  EXPECT_EQ(fContext->CountRecords(), 2);

  VDBTableContext* free = fBase->GetTableContext(fDb.Table("U"), true);
  ASSERT_TRUE(free);
  for (int32_t count = 1; count <= 2; ++count) {
    EXPECT_TRUE(free->AddNewRecordToSelection());
    EXPECT_FALSE(free->IsCurrentRecordNew());
    EXPECT_EQ(free->CountSelectedRecords(), count);
    EXPECT_EQ(free->GetCurrentSelectedRecordNumber(), count - 1);
    EXPECT_EQ(free->GetRecordNumber(count - 1), free->GetCurrentLoadedRecordNumber());
  }
  EXPECT_EQ(free->CountRecords(), 2);
}

// With every other process's records free, the whole selection goes; with another process holding
// two of them, those two stay, end in "LockedSet" and are the only ones the data file keeps; the
// holder is named by WhoLockedCurrentRecord.
TEST_F(SelectionTest, DeletionLeavesWhatAnotherProcessHolds) {
  std::vector<int32_t> n = MakeRecords(6);
  EngineProcess other(fDb);
  ASSERT_TRUE(other.IsReady());
  // The holder describes itself as a process does.
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  StrataBagKeys::task_id.Set(bag.Get(), 7);
  StrataBagKeys::userq7_id.Set(bag.Get(), 3);
  bag->SetAttribute(StrataBagKeys::user_name.GetName(), kelp::VString("Ann"));
  bag->SetAttribute(StrataBagKeys::host_name.GetName(), kelp::VString("desk"));
  bag->SetAttribute(StrataBagKeys::task_name.GetName(), kelp::VString("Invoicing"));
  other.Engine()->SetExtraData(bag.Get());
  VDBTableContext* theirs = other.Table("T");
  ASSERT_TRUE(theirs->GotoRecord(n[1], 0));
  ASSERT_FALSE(theirs->IsCurrentRecordReadOnly());
  // The other process holds n[4] through a pushed copy while another record is current.
  ASSERT_TRUE(theirs->GotoRecord(n[4], 0));
  ASSERT_TRUE(theirs->PushCurrentRecordInternally());
  ASSERT_TRUE(theirs->GotoRecord(n[1], 0));

  // Who holds n[1]: nobody for no record, the other process once it is loaded here.
  fContext->UnloadCurrentRecord(false);
  int32_t process = -1, user = -1;
  kelp::VString userName("unchanged"), host("unchanged"), task("unchanged");
  EXPECT_EQ(fContext->WhoLockedCurrentRecord(&process, &user, userName, host, task), 6);
  EXPECT_EQ(process, 0);
  EXPECT_EQ(userName.ToUTF8(), "unchanged");
  ASSERT_TRUE(fContext->GotoRecord(n[0], 0));
  EXPECT_EQ(fContext->WhoLockedCurrentRecord(&process, &user, userName, host, task), 0) << "we hold it";
  EXPECT_EQ(userName.ToUTF8(), "unchanged");
  ASSERT_TRUE(fContext->GotoRecord(n[1], 0));
  EXPECT_TRUE(fContext->IsCurrentRecordReadOnly());
  EXPECT_NE(fContext->WhoLockedCurrentRecord(&process, &user, userName, host, task), 0);
  EXPECT_EQ(process, 7);
  EXPECT_EQ(user, 3);
  EXPECT_EQ(userName.ToUTF8(), "Ann");
  EXPECT_EQ(host.ToUTF8(), "desk");
  EXPECT_EQ(task.ToUTF8(), "Invoicing");

  // Truncation is refused while a record is held: nothing is deleted.
  EXPECT_FALSE(fContext->Truncate());
  EXPECT_EQ(fContext->CountRecords(), 6);

  fContext->AllRecords(0);
  uint32_t stamp = fContext->GetSelectionStamp();
  EXPECT_TRUE(fContext->DeleteSelectedRecords(Language()));
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_EQ(fContext->CountSelectedRecords(), 0) << "the selection is dropped even with records left";
  EXPECT_GT(fContext->GetSelectionStamp(), stamp);
  EXPECT_EQ(Join(SetContent("LockedSet")), Join({n[1], n[4]}));
  EXPECT_EQ(fContext->CountRecords(), 2);
  EXPECT_EQ(FileRecords(), Join({n[1], n[4]}));

  // Once they are free, deleting again takes them and empties "LockedSet".
  theirs->PopCurrentRecordInternally();
  theirs->UnloadCurrentRecord(false);
  fBase->ExecutePeriodicActions();
  fContext->AllRecords(0);
  EXPECT_TRUE(fContext->DeleteSelectedRecords(Language()));
  EXPECT_EQ(Join(SetContent("LockedSet")), "");
  EXPECT_EQ(fContext->CountRecords(), 0);
  EXPECT_EQ(FileRecords(), "");
}

// A read-only table deletes nothing: every selected record ends in "LockedSet".
TEST_F(SelectionTest, DeletionInAReadOnlyTable) {
  std::vector<int32_t> n = MakeRecords(3);
  fContext->ReduceCurrentSelection(2);
  fContext->SetReadOnly(true);
  EXPECT_TRUE(fContext->DeleteSelectedRecords(Language()));
  EXPECT_EQ(fContext->CountSelectedRecords(), 0);
  EXPECT_EQ(fContext->CountRecords(), 3);
  EXPECT_EQ(Join(SetContent("LockedSet")), Join({n[0], n[1]}));
  EXPECT_FALSE(fContext->Truncate());
  EXPECT_EQ(fContext->CountRecords(), 3);
  fContext->SetReadOnly(false);

  // Without a selection nothing happens, and "LockedSet" is left as it was.
  EXPECT_TRUE(fContext->DeleteSelectedRecords(Language()));
  EXPECT_EQ(Join(SetContent("LockedSet")), Join({n[0], n[1]}));
}

// The records of a set go, the set is left empty, the locked ones are counted and the current
// selection loses what was deleted.
TEST_F(SelectionTest, DeleteRecordsInSet) {
  std::vector<int32_t> n = MakeRecords(5);
  EngineProcess other(fDb);
  ASSERT_TRUE(other.IsReady());
  ASSERT_TRUE(other.Table("T")->GotoRecord(n[2], 0));

  auto set = VRefPtr<VNamedSet>::Adopt(VNamedSet::Create(fContext->GetTableNumber(), kelp::VString("S")));
  ASSERT_TRUE(set);
  for (int32_t i : {1, 2, 3}) set->Set(n[size_t(i)]);
  uint32_t setStamp = set->GetStamp();
  ASSERT_TRUE(fContext->GotoSelectedRecord(1, 0));
  uint32_t stamp = fContext->GetSelectionStamp();
  int32_t locked = -1;
  EXPECT_TRUE(fContext->DeleteRecordsInSet(Language(), set.Get(), &locked));
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(set->Count(), 0) << "the set is left empty, whatever was deleted";
  EXPECT_GT(set->GetStamp(), setStamp);
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_EQ(Join(Selected()), Join({n[0], n[2], n[4]}));
  EXPECT_GT(fContext->GetSelectionStamp(), stamp);
  EXPECT_EQ(Join(SetContent("LockedSet")), "-1") << "the count is answered instead";
  EXPECT_EQ(fContext->CountRecords(), 3);

  // An empty set, no set, and a set of another table: nothing deleted, count 0.
  EXPECT_TRUE(fContext->DeleteRecordsInSet(Language(), set.Get(), &locked));
  EXPECT_EQ(locked, 0);
  EXPECT_TRUE(fContext->DeleteRecordsInSet(Language(), nullptr, &locked));
  auto records = VRefPtr<CStrataSet>::Adopt(set->CloneStrataSet(nullptr));
  records->SetOrClear(n[0], true);
  auto foreign = VRefPtr<VNamedSet>::Adopt(
      VNamedSet::Create(int16_t(fContext->GetTableNumber() + 1), kelp::VString("F"), records.Get(), -1, -1));
  EXPECT_FALSE(fContext->DeleteRecordsInSet(Language(), foreign.Get(), &locked));
  EXPECT_EQ(locked, 0);
  EXPECT_EQ(foreign->Count(), 1) << "left as it was";
  EXPECT_EQ(fContext->CountRecords(), 3);
  EXPECT_TRUE(fContext->DeleteRecordsInSet(Language(), set.Get(), nullptr)) << "no out count";
}

// Truncation empties the table and the selection; inside a transaction it is refused, the selection
// dropped all the same.
TEST_F(SelectionTest, Truncate) {
  MakeRecords(3);
  ASSERT_TRUE(fBase->StartTransaction());
  EXPECT_FALSE(fContext->Truncate());
  EXPECT_EQ(fContext->CountSelectedRecords(), 0);
  EXPECT_EQ(fContext->CountRecords(), 3);
  ASSERT_TRUE(fBase->RollBackTransaction());

  fContext->AllRecords(0);
  EXPECT_TRUE(fContext->Truncate());
  EXPECT_EQ(fContext->CountSelectedRecords(), 0);
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_EQ(fContext->CountRecords(), 0);
  EXPECT_EQ(FileRecords(), "");
  EXPECT_TRUE(fContext->Truncate()) << "an empty table truncates";
}

// What a server's reply installs: [ 's' selection ] [ 'r' record end-byte ].
TEST_F(SelectionTest, SelectionAndRecordFromAStream) {
  std::vector<int32_t> n = MakeRecords(4);
  auto engineTable = fDb.EngineTable("T");
  auto selectionOf = [&](std::vector<int32_t> numbers) {
    auto selection = VRefPtr<CStrataSelection>::Adopt(engineTable->NewSelection(kStrataSelection_Array));
    for (int32_t number : numbers) selection->AddRecord(number, true, Engine());
    return selection;
  };
  auto recordOf = [&](int32_t number) {
    return VRefPtr<CStrataRecord>::Adopt(engineTable->LoadRecord(number, kStrataLoad_ReadOnly, Engine()));
  };
  // Writes the reply; cut drops that many bytes from its end.
  auto reply = [&](CStrataSelection* selection, CStrataRecord* record, size_t cut = 0) {
    kelp::VMemoryStream stream;
    stream.OpenWriting();
    if (selection) {
      stream.PutByte('s');
      selection->ToServer(stream, Engine());
    }
    stream.PutByte(record ? 'r' : 0);
    if (record) {
      record->ToServer(stream, Engine());
      stream.PutByte(0);
    }
    stream.CloseWriting();
    std::vector<kelp::uBYTE> bytes(stream.GetDataPtr(), stream.GetDataPtr() + stream.GetDataSize() - cut);
    return bytes;
  };
  auto install = [&](const std::vector<kelp::uBYTE>& bytes, bool withRecord, int32_t position) {
    kelp::VConstPtrStream stream(bytes.data(), bytes.size());
    stream.OpenReading();
    kelp::StErrorContextInstaller quiet(false);
    kelp::VError error = fContext->SetStrataSelectionFromStream(&stream, withRecord, position);
    stream.CloseReading();
    return error;
  };

  // A selection and a record: both installed, the record at index + 1.
  auto two = selectionOf({n[3], n[1]});
  EXPECT_EQ(install(reply(two.Get(), recordOf(n[1]).Get()), true, 1), kelp::VE_OK);
  EXPECT_EQ(Join(Selected()), Join({n[3], n[1]}));
  EXPECT_EQ(fContext->GetCurrentLoadedRecordNumber(), n[1]);
  EXPECT_EQ(fContext->GetCurrentSelectedRecordNumber(), 1);

  // A reply starting with 'r': no selection (the current one dropped), the record loaded.
  EXPECT_EQ(install(reply(nullptr, recordOf(n[2]).Get()), true, -1), kelp::VE_OK);
  EXPECT_EQ(fContext->GetStrataSelection(), nullptr);
  EXPECT_EQ(fContext->GetCurrentLoadedRecordNumber(), n[2]);

  // A selection without record unloads the current one when asked to load; without the flag the
  // current record stays.
  EXPECT_EQ(install(reply(two.Get(), nullptr), false, 0), kelp::VE_OK);
  EXPECT_EQ(fContext->CountSelectedRecords(), 2);
  EXPECT_EQ(fContext->GetCurrentLoadedRecordNumber(), n[2]);
  EXPECT_EQ(install(reply(two.Get(), nullptr), true, 0), kelp::VE_OK);
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());

  // Replies cut short, or naming records the table never gave: an error, nothing installed.
  fContext->AllRecords(0);
  auto lying = selectionOf({n[0]});
  std::vector<kelp::uBYTE> bad = reply(lying.Get(), nullptr);
  std::vector<std::vector<kelp::uBYTE>> broken = {
      {}, {'s'}, reply(two.Get(), recordOf(n[1]).Get(), 1), reply(two.Get(), recordOf(n[1]).Get(), 3)};
  // The lying selection: 's', its marker (4 bytes), its count (1) and its one record number, made one
  // the table never gave.
  ASSERT_EQ(bad.size(), 8u);
  bad[6] = 0x7f;
  broken.push_back(bad);
  for (size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(install(broken[i], true, 0), kelp::VE_OK);
    EXPECT_EQ(fContext->CountSelectedRecords(), 4);
    EXPECT_EQ(fContext->GetCurrentLoadedRecordNumber(), n[0]);
  }
}

// Records the server sent in advance: the one at index becomes current at index + 1.
class FakeCache : public CStrataRemoteRecordCache {
 public:
  explicit FakeCache(CStrataRecord* record) : fRecord(record) {}
  kelp::VError RetainCachedRecord(kelp::sLONG position, CStrataRecord** outRecord,
                                  std::vector<CachedRelatedRecord>&) override {
    if (position != 2) return kelp::VE_INVALID_PARAMETER;
    fRecord->Retain();
    *outRecord = fRecord.Get();
    return kelp::VE_OK;
  }

 private:
  VRefPtr<CStrataRecord> fRecord;
};

TEST_F(SelectionTest, CachedRecords) {
  std::vector<int32_t> n = MakeRecords(3);
  EXPECT_EQ(fContext->LoadAndInstallCachedRecords(nullptr, 0), kelp::MakeVError(kelp::kCOMPONENT_KELP, 3));
  auto record = VRefPtr<CStrataRecord>::Adopt(fDb.EngineTable("T")->LoadRecord(n[2], kStrataLoad_ReadOnly, Engine()));
  auto cache = VRefPtr<FakeCache>::Adopt(new FakeCache(record.Get()));
  EXPECT_EQ(fContext->LoadAndInstallCachedRecords(cache.Get(), 2), kelp::VE_OK);
  EXPECT_EQ(fContext->GetCurrentLoadedRecordNumber(), n[2]);
  EXPECT_EQ(fContext->GetCurrentSelectedRecordNumber(), 2);
  EXPECT_EQ(fContext->LoadAndInstallCachedRecords(cache.Get(), 1), kelp::VE_INVALID_PARAMETER);
  EXPECT_EQ(fContext->GetCurrentLoadedRecordNumber(), n[2]) << "nothing changes on error";
}

}  // namespace
