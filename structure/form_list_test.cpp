// Form lists: queries and edits of a list, their lock bracket and its write, the stored layout across
// a reopening, the version-6 conversion and the byte swap (fixtures made with xxd in test_data/).
#include "structure/form_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "platform/basalt/vfile.h"
#include "structure/pseudo_res_strata.h"
#include "structure/user_lock.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// Exercises form lists from end to end: in-memory lists built through MemoryDatabase for lookups,
// defaults, names, snapshots and edits; a container whose writes can be made to fail, for the
// lock-and-write path; lists stored in a strata base and reopened; and raw stored bytes from
// fixtures, for the version-6 conversion and the byte swap. Positions are 1-based. Out-of-range
// positions and unknown ids answer 0, -1 or null rather than failing. Edits go through the user
// lock manager, so a test that holds a lock releases it before later edits are expected to
// succeed. The database tests always open structure, then resources, then form lists, before
// touching any list.
std::vector<uint8_t> Fixture(const char* name) {
  // Q7_SOURCE_DIR is used when it is set and non-empty; otherwise the path is taken relative to
  // the parent of the working directory.
  const char* root = std::getenv("Q7_SOURCE_DIR");
  std::ifstream in(std::string(root && *root ? root : "..") + "/structure/test_data/" + name, std::ios::binary);
  // A file that cannot be opened yields an empty vector, so the size assertion each fixture test
  // makes first catches it.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Builds a zeroed legacy record with a length-prefixed name: the length byte comes first, then the
// characters with no terminator.
rform Record(const char* name, int32_t methodID = 0) {
  rform record;
  std::memset(&record, 0, sizeof record);
  record.name[0] = uint8_t(std::strlen(name));
  std::memcpy(record.name + 1, name, record.name[0]);
  record.methodID = methodID;
  return record;
}

// A null info gives an empty string, so callers can compare names without first checking the
// retained pointer.
std::string Name(const VFormInfo* info) {
  VString name;
  if (info) info->GetName(name);
  return name.ToUTF8();
}

// A database without structure file: its lists live in the in-memory container.
struct MemoryDatabase {
  MemoryDatabase() : database(VRefPtr<VQ7Database>::Adopt(new VQ7Database())) {
    // This name is what decorated names show in parentheses, as in "(Input (Memory)".
    database->SetName(VString("Memory"));
    list.reset(VFormList::CreateNewProjectFormList(database.Get()));
  }
  // Adds forms named names with ids 101, 102...
  void Add(std::initializer_list<const char*> names) {
    // Ids continue from the current count, so an Add after three forms starts at 104; after a
    // removal, count-based ids could repeat one still in use.
    int32_t id = 101 + list->GetCount();
    // An ASSERT failing inside this void helper returns only from the helper, not from the calling
    // test.
    for (const char* name : names) ASSERT_TRUE(list->AddFormWithLegacyInfo(id++, Record(name), nullptr));
  }
  VRefPtr<VQ7Database> database;
  std::unique_ptr<VFormList> list;
};

// A container whose writes fail.
class FailingWrites : public VMemoryResContainer {
 public:
  using VMemoryResContainer::VMemoryResContainer;
  // With fFail set, every write answers kResErrIO without calling the base container's write.
  int16_t WriteResource(char** handle) override { return fFail ? kResErrIO : VMemoryResContainer::WriteResource(handle); }
  bool fFail = false;
};

}  // namespace

TEST(FormList, AnEmptyListFindsNothing) {
  MemoryDatabase db;
  ASSERT_TRUE(db.list);
  // A fresh list already has a positive resource id and a handle of kNewFormListSize bytes before
  // any form is added.
  EXPECT_GT(db.list->GetResourceID(), 0);
  EXPECT_EQ(gethsize(db.list->GetHandle()), kNewFormListSize);
  VFormList& list = *db.list;
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(list.GetFormIndexFromID(1), -1);
  EXPECT_EQ(list.GetNthFormID(1), 0);
  EXPECT_EQ(list.GetFormIDFromName(VString("Input")), 0);
  EXPECT_EQ(list.RetainNthFormInfo(1), nullptr);
  EXPECT_EQ(list.RetainFormInfo(VString("Input")), nullptr);
  EXPECT_EQ(list.GetDefaultInputFormID(), 0);
  EXPECT_EQ(list.GetDefaultOutputFormID(), 0);
  EXPECT_EQ(VFormListIterator(&list).Current(), nullptr);
  // Removing an id that is absent answers false rather than succeeding on an empty list.
  EXPECT_FALSE(list.Remove(5, nullptr));
}

TEST(FormList, PositionsNamesAndDefaults) {
  MemoryDatabase db;
  db.Add({"Input", "Output", "List"});
  VFormList& list = *db.list;
  ASSERT_EQ(list.GetCount(), 3);
  struct Case {
    int32_t n;
    int32_t id;
  };
  // Positions 0 and 4 fall outside a three-form list, so the getters answer 0 and the Repair_
  // setters answer false; positions 1 and 3 map to ids 101 and 103.
  for (Case c : {Case{0, 0}, Case{1, 101}, Case{3, 103}, Case{4, 0}}) {
    EXPECT_EQ(list.GetNthFormID(c.n), c.id) << c.n;
    auto info = VRefPtr<VFormInfo>::Adopt(list.RetainNthFormInfo(c.n));
    EXPECT_EQ(info ? info->GetID() : 0, c.id) << c.n;
    // These repair setters write straight into the record at a position. The loop renames every
    // form to "Renamed", which is why the next two lines restore Input and Output.
    EXPECT_EQ(list.Repair_SetNthFormMethodID(c.n, 7), c.id != 0) << c.n;
    EXPECT_EQ(list.Repair_SetNthFormName(c.n, VString("Renamed")), c.id != 0) << c.n;
    EXPECT_EQ(list.Repair_SetNthFormResourceID(c.n, c.id), c.id != 0) << c.n;
  }
  ASSERT_TRUE(list.Repair_SetNthFormName(1, VString("Input")));
  ASSERT_TRUE(list.Repair_SetNthFormName(2, VString("Output")));
  // Name lookup ignores letter case: the upper-case query still finds 102.
  EXPECT_EQ(list.GetFormIDFromName(VString("OUTPUT")), 102);  // like comparison

  // Defaults follow their forms; removing the output form leaves none.
  int32_t output = 102, input = 103, unknown = 555;
  // The output default comes first, then the input default; here output becomes 102 and input
  // becomes 103.
  ASSERT_TRUE(list.SetDefaultForms(&output, &input));
  EXPECT_EQ(list.GetDefaultOutputFormID(), 102);
  EXPECT_EQ(list.GetDefaultInputFormID(), 103);
  // Removing 102 clears the output default that pointed at it and moves 103 up to position 2.
  ASSERT_TRUE(list.Remove(102, nullptr));
  EXPECT_EQ(list.GetCount(), 2);
  // Removal does not shrink the handle: room for three records stays after the header while the
  // count is two.
  EXPECT_EQ(gethsize(list.GetHandle()), kFormListHeaderSize + 3 * kFormRecordSize);  // one spare record
  EXPECT_EQ(list.GetDefaultOutputFormID(), 0);
  EXPECT_EQ(list.GetDefaultInputFormID(), 103);
  EXPECT_EQ(list.GetNthFormID(2), 103);
  // An input id that names no form in the list leaves no input default.
  ASSERT_TRUE(list.SetDefaultForms(nullptr, &unknown));
  EXPECT_EQ(list.GetDefaultInputFormID(), 0);

  // Names are cut to 31 characters.
  ASSERT_TRUE(list.SetFormName(103, VString("A name that is far longer than thirty-one")));
  auto info = VRefPtr<VFormInfo>::Adopt(list.RetainFormInfo(103));
  EXPECT_EQ(Name(info.Get()), "A name that is far longer than ");

  // The iterator walks them in order.
  std::vector<std::string> names;
  // Current() answers null once past the last form, which ends the loop.
  for (VFormListIterator it(&list); it.Current(); ++it) names.push_back(Name(it.Current()));
  EXPECT_EQ(names, (std::vector<std::string>{"Input", "A name that is far longer than "}));
}

TEST(FormList, UniqueNames) {
  MemoryDatabase db;
  db.Add({"Input1", "Input2"});
  // The smallest number from 1 that no held name uses is appended: Input1 and Input2 exist, so
  // Input3 comes out.
  EXPECT_EQ(db.list->MakeUniqueName(VString("Input")).ToUTF8(), "Input3");
  // An empty base stays empty rather than becoming a bare number.
  EXPECT_EQ(db.list->MakeUniqueName(VString()).ToUTF8(), "");
  // A record of formID 0 does not hold its name.
  ASSERT_TRUE(db.list->Repair_SetNthFormResourceID(1, 0));
  // With Input1's record now at formID 0, that name is free again, so numbering restarts at 1.
  EXPECT_EQ(db.list->MakeUniqueName(VString("Input")).ToUTF8(), "Input1");
}

TEST(FormList, SnapshotsRenamesAccessAndLegacyInfo) {
  MemoryDatabase db;
  db.Add({"Input"});
  VFormList& list = *db.list;
  // The retained snapshot belongs to the caller. The extra Retain on before keeps the old snapshot
  // alive after SetFormName swaps info.
  const VFormInfo* info = list.RetainFormInfo(101);
  ASSERT_NE(info, nullptr);
  const VFormInfo* before = info;
  before->Retain();

  // Renaming to "(..." and updating the trash bits hides it; the caller's snapshot is replaced.
  ASSERT_TRUE(list.SetFormName(&info, VString("(Input")));
  // SetFormName replaced *info with a fresh snapshot. Because before was retained separately, it
  // can still be read.
  EXPECT_NE(info, before);
  EXPECT_EQ(Name(before), "Input");  // a snapshot never changes
  // The new snapshot still reports visible, because visibility follows the trash bits and only
  // UpdateTrashedBits recomputes them.
  EXPECT_TRUE(info->IsVisible());
  // UpdateTrashedBits answers 0 on success and a non-zero error when its write fails, as the lock
  // test shows.
  EXPECT_EQ(list.UpdateTrashedBits(), 0);
  auto hidden = VRefPtr<VFormInfo>::Adopt(list.RetainFormInfo(101));
  EXPECT_FALSE(hidden->IsVisible());
  // IsSameForm compares forms, not snapshot objects, so snapshots taken at different times match;
  // null never matches.
  EXPECT_TRUE(hidden->IsSameForm(info));
  EXPECT_TRUE(info->IsSameForm(info));
  EXPECT_FALSE(info->IsSameForm(nullptr));
  before->Release();

  // Access groups are seen as the normalised legacy numbers.
  struct Case {
    int16_t stored;
    int32_t seen;
  };
  // Small stored group numbers are moved 15000 away from zero in either sign, so 3 becomes 15003
  // and -3 becomes -15003, while 20000 and 0 come through unchanged.
  for (Case c : {Case{3, 15003}, Case{-3, -15003}, Case{20000, 20000}, Case{0, 0}}) {
    // The last argument picks the password: false sets the code pass, true sets the modification
    // pass.
    ASSERT_TRUE(list.SetFormAccess(&info, c.stored, false));
    EXPECT_EQ(info->GetCodePass(), c.seen) << c.stored;
    EXPECT_TRUE(info->IsAllowed(nullptr));  // no login token: passes
  }
  ASSERT_TRUE(list.SetFormAccess(&info, 4, true));
  EXPECT_EQ(info->GetModifPass(), 15004);

  ASSERT_TRUE(list.SetFormMethodID(&info, 77, nullptr));
  EXPECT_EQ(info->GetMethodID(), 77);

  // The legacy record replaces all but the stored name and method, and hands the name back.
  rform legacy = Record("Other", 5);
  legacy.formID = 101;
  legacy.helpID = 42;
  legacy.formKind = 3;
  // The record's helpID 42 and kind 3 are taken, but its method 5 loses to the stored 77, and its
  // name is overwritten with "(Input".
  ASSERT_TRUE(list.SetFormLegacyInfo(101, legacy, nullptr));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(legacy.name + 1), legacy.name[0]), "(Input");
  auto stored = VRefPtr<VFormInfo>::Adopt(list.RetainFormInfo(101));
  EXPECT_EQ(Name(stored.Get()), "(Input");
  EXPECT_EQ(stored->GetMethodID(), 77);
  EXPECT_EQ(stored->GetHelpIndex(), 42);
  EXPECT_EQ(stored->GetType(), 3);
  EXPECT_EQ(stored->GetID(), 101);
  // An id that is not in the list answers false.
  EXPECT_FALSE(list.SetFormLegacyInfo(999, legacy, nullptr));
  info->Release();

  VString decorated;
  stored->GetDecoratedName(decorated);
  EXPECT_EQ(decorated.ToUTF8(), "(Input (Memory)");  // a database not the application's says its name
}

TEST(FormList, EditsRunUnderTheListLockAndReportAFailedWrite) {
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  CPseudoResManager* manager = database->GetResourceManager();
  // The test keeps a raw pointer so it can flip fFail later.
  auto* failing = new FailingWrites(manager);
  manager->AddResFile(failing);
  std::unique_ptr<VFormList> list(VFormList::CreateNewProjectFormList(database.Get()));
  ASSERT_TRUE(list);
  // Checked so that the failures below really pass through FailingWrites.
  ASSERT_EQ(list->GetContainer(), failing);
  ASSERT_TRUE(list->AddFormWithLegacyInfo(5, Record("Input"), nullptr));

  // The caller's lock on the list is reused; a lock held elsewhere in this task refuses at once
  // (nobody else could ever release it) and nothing changes.
  VQ7UserLockManager* locks = database->GetUserLockManager();
  // The lock is keyed by the list's resource id. Holding it here stands for a lock the running
  // task already owns.
  VQ7UserLock* held = locks->AcquireFormList(list->GetResourceID(), 0, nullptr, nullptr);
  ASSERT_NE(held, nullptr);
  // Edits that receive the held lock run under it instead of trying to take the list lock
  // themselves.
  EXPECT_TRUE(list->AddFormWithLegacyInfo(6, Record("Output"), held));
  EXPECT_FALSE(list->AddFormWithLegacyInfo(7, Record("List"), nullptr));
  EXPECT_FALSE(list->SetFormName(5, VString("Changed")));
  // Count 2 is Input plus Output: the add of id 7 and the rename both left the list as it was.
  EXPECT_EQ(list->GetCount(), 2);
  EXPECT_EQ(list->GetFormIDFromName(VString("Changed")), 0);
  held->Release();

  // A write that fails makes the edit answer false, its code kept.
  failing->fFail = true;
  // The rename's write goes through FailingWrites and fails; the false answer comes with kResErrIO
  // left in the static last error.
  EXPECT_FALSE(list->SetFormName(5, VString("Changed")));
  EXPECT_EQ(VFormList::GetLastError(), kResErrIO);
  // UpdateTrashedBits writes too, so it reports a non-zero error while writes fail.
  EXPECT_NE(list->UpdateTrashedBits(), 0);
  failing->fFail = false;
  EXPECT_TRUE(list->SetFormName(5, VString("Changed")));
  // A successful edit resets the last error to 0.
  EXPECT_EQ(VFormList::GetLastError(), 0);
  // Every edit took and released its own lock, so none is left over. The cast requires the
  // database to use the local lock manager.
  EXPECT_EQ(static_cast<VQ7UserLockManager_local*>(locks)->CountObjectLocks(), 0u);

  // A list of the internal dialogs is not stored and refuses every edit.
  char** handle = nullptr;
  // handletohandle copies the list's handle into a new one and answers 0 on success; the dialogs
  // list is loaded from that copy.
  ASSERT_EQ(handletohandle(list->GetHandle(), &handle), 0);
  std::unique_ptr<VFormList> dialogs(VFormList::LoadDialQ7ProjectFormList(database.Get(), handle));
  ASSERT_TRUE(dialogs);
  EXPECT_EQ(dialogs->GetCount(), 2);
  // The dialogs list holds both forms, but even a rename of an existing one is refused.
  EXPECT_FALSE(dialogs->SetFormName(5, VString("Again")));
}

TEST(FormList, CombiningAndDuplicating) {
  MemoryDatabase db;
  db.Add({"Input", "Output"});
  int32_t output = 102;
  ASSERT_TRUE(db.list->SetDefaultForms(&output, nullptr));
  std::unique_ptr<VFormList> other(VFormList::CreateNewProjectFormList(db.database.Get()));
  ASSERT_TRUE(other->AddFormWithLegacyInfo(201, Record("Moved"), nullptr));

  // Other's forms are appended after the list's own, and the receiving list keeps its output
  // default of 102.
  ASSERT_TRUE(db.list->CombineWithAndDetach(other.get()));
  EXPECT_EQ(db.list->GetCount(), 3);
  EXPECT_EQ(db.list->GetNthFormID(3), 201);
  EXPECT_EQ(db.list->GetDefaultOutputFormID(), 102);
  EXPECT_EQ(other->GetCount(), 0);
  EXPECT_EQ(other->GetResourceID(), 0);
  EXPECT_EQ(other->GetContainer(), nullptr);  // detached: the list owns its handle now
  // A detached list has no container, so edits to it are refused.
  EXPECT_FALSE(other->SetFormName(201, VString("x")));
  // Combining a list with itself is refused.
  EXPECT_FALSE(db.list->CombineWithAndDetach(db.list.get()));

  int32_t oldID = db.list->GetResourceID();
  int32_t newID = 0;
  // newID is an out parameter that receives the copy's resource id; the list switches to that id.
  ASSERT_TRUE(db.list->Repair_DuplicatTFQ7WithNewID(newID));
  EXPECT_NE(newID, oldID);
  EXPECT_EQ(db.list->GetResourceID(), newID);
  // This removal lands in the copy, which the count check against the old resource bears out.
  ASSERT_TRUE(db.list->Remove(201, nullptr));
  // The old resource kept its three forms; the list goes on with the copy.
  std::unique_ptr<VFormList> old(VFormList::LoadProjectFormList(db.database.Get(), oldID));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->GetCount(), 3);
  EXPECT_EQ(db.list->GetCount(), 2);
  EXPECT_FALSE(db.list->RepairMultipleRefToFOQ7IdOne(false));
  EXPECT_TRUE(db.list->RepairMultipleRefToFOQ7IdOne(true));
}

TEST(FormList, ShortListsAreRefused) {
  MemoryDatabase db;
  CPseudoResContainer* container = db.database->GetResourceManager()->GetCurFile();
  struct Case {
    int32_t count;
    size_t size;
    bool loads;
  };
  // Each case stores a count in the first four bytes of a given total size. A list loads only when
  // the bytes hold a 12-byte header plus count records of 282 bytes each. Count 2 needs 12 + 564 =
  // 576 bytes, so 575 is refused. A negative count, and a count whose records cannot fit, are
  // refused. Count 0 loads from exactly 12 bytes but not from 11.
  for (Case c : {Case{2, 12 + 282 * 2, true}, Case{2, 12 + 282 * 2 - 1, false}, Case{-1, 12 + 282, false},
                 Case{0, 12, true}, Case{0, 11, false}, Case{0x7fffffff, 12 + 282, false}}) {
    std::vector<uint8_t> bytes(c.size, 0);
    // Only a buffer of at least four bytes has room for the count.
    if (c.size >= 4) std::memcpy(bytes.data(), &c.count, 4);
    ASSERT_EQ(container->AddResData(bytes.data(), int32_t(bytes.size()), kFormListResType, 900, nullptr, nullptr, true),
              0);
    std::unique_ptr<VFormList> list(VFormList::LoadProjectFormList(db.database.Get(), 900));
    EXPECT_EQ(bool(list), c.loads) << c.count << " " << c.size;
  }
  // Resource id 0, and an id with no stored resource, both give no list.
  EXPECT_EQ(VFormList::LoadProjectFormList(db.database.Get(), 0), nullptr);
  EXPECT_EQ(VFormList::LoadProjectFormList(db.database.Get(), 4242), nullptr);
}

TEST(FormList, ListsRoundTripThroughTheStructureAcrossAReopening) {
  std::string folder = strata_test::MakeFolder("q7-form-lists");
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  // The file object is made up front so the second block can reopen the same base by path.
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(folder + "/test.q7b"))));
  // projectID and tableIDs are filled by the first OpenFormLists and handed back on reopening,
  // where they must come out unchanged.
  int32_t projectID = 0;
  std::vector<int32_t> tableIDs;
  {
    auto base = strata_test::CreateBase(*engine, folder, "test", {{"Name", 10}});
    ASSERT_TRUE(base);
    auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    ASSERT_TRUE(database->OpenStructure(base.Get()));
    ASSERT_TRUE(database->OpenResources(base.Get(), false));
    // Called with projectID 0 and an empty vector, OpenFormLists reports new non-zero ids: one for
    // the project list and one per table, here a single table.
    database->OpenFormLists(projectID, tableIDs);
    ASSERT_NE(projectID, 0);
    ASSERT_EQ(tableIDs.size(), 1u);
    ASSERT_NE(tableIDs[0], 0);
    // Table 1 is the one CreateBase made, which decorated names show as Items; its list is reached
    // through the table proxy.
    VStrataTableProxy* items = database->GetCritHandle(1);
    VFormList* list = database->GetTableFormList(items);
    ASSERT_TRUE(list);
    ASSERT_TRUE(list->AddFormWithLegacyInfo(12, Record("Entry", 3), nullptr));
    ASSERT_TRUE(list->AddFormWithLegacyInfo(13, Record("Listing"), nullptr));
    int32_t input = 12;
    ASSERT_TRUE(list->SetDefaultForms(nullptr, &input));
    ASSERT_TRUE(database->GetProjectFormList()->AddFormWithLegacyInfo(40, Record("About"), nullptr));
    auto about = VRefPtr<VFormInfo>::Adopt(database->DoRetainFormInfoByID(40));
    EXPECT_EQ(Name(about.Get()), "About");
    // The database is released first; then the base is closed, with its reference handed over
    // through Forget.
    database = nullptr;
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), kelp::VE_OK);
  }
  {
    kelp::VError error = kelp::VE_OK;
    auto base = VRefPtr<CStrataBase>::Adopt(engine->OpenBase(file.Get(), 2, &error, true));
    ASSERT_TRUE(base);
    auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    ASSERT_TRUE(database->OpenStructure(base.Get()));
    ASSERT_TRUE(database->OpenResources(base.Get(), false));
    // The name set here appears in decorated names as "(test)".
    database->SetName(VString("test"));
    int32_t reopenedProject = projectID;
    std::vector<int32_t> reopenedTables = tableIDs;
    // Passing the saved ids back opens the stored lists, and the checks below confirm that no new
    // ids were issued.
    database->OpenFormLists(reopenedProject, reopenedTables);
    EXPECT_EQ(reopenedProject, projectID);
    EXPECT_EQ(reopenedTables, tableIDs);
    VFormList* list = database->GetTableFormList(database->GetCritHandle(1));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->GetCount(), 2);
    EXPECT_EQ(list->GetDefaultInputFormID(), 12);
    EXPECT_EQ(list->GetDefaultOutputFormID(), 0);
    auto entry = VRefPtr<VFormInfo>::Adopt(list->RetainFormInfo(VString("entry")));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->GetMethodID(), 3);
    VString decorated;
    entry->GetDecoratedName(decorated);
    // A table form's decorated name puts the table in brackets before the form name and the
    // database name in parentheses after it.
    EXPECT_EQ(decorated.ToUTF8(), "[Items].Entry (test)");
    EXPECT_EQ(database->GetProjectFormList()->GetNthFormID(1), 40);
    database = nullptr;
    base.Forget()->CloseAndRelease(true);
  }
  strata_test::RemoveFolder(folder);
}

TEST(FormListStored, Version6TablesConvert) {
  std::vector<uint8_t> v6 = Fixture("form_table_v6.bin");
  // A version-6 table is a 6-byte header followed by two 270-byte records.
  ASSERT_EQ(v6.size(), 6u + 2 * 270);
  char** handle = nouvhandle(int64_t(v6.size()));
  std::memcpy(*handle, v6.data(), v6.size());
  // The conversion rewrites the handle in place into the current layout and answers 0 on success.
  // Its two numbers change how the trash byte and highlight mode come out, as the second
  // conversion below shows.
  ASSERT_EQ(VFormList::ConvertTabFormV6Resource(handle, 15, 10), 0);
  // Each record grows from 270 to 282 bytes and the header from 6 to 12 bytes: 12 + 564 = 576.
  ASSERT_EQ(gethsize(handle), 12 + 2 * 282);
  // A null database is accepted when loading a dialogs list from a bare handle.
  std::unique_ptr<VFormList> list(VFormList::LoadDialQ7ProjectFormList(nullptr, handle));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->GetCount(), 2);
  EXPECT_EQ(list->GetDefaultInputFormID(), 258);
  // The negative output default comes through as read.
  EXPECT_EQ(list->GetDefaultOutputFormID(), -2);

  auto first = VRefPtr<VFormInfo>::Adopt(list->RetainNthFormInfo(1));
  const rform& r = first->GetRecord();
  EXPECT_EQ(Name(first.Get()), "Input");
  EXPECT_EQ(r.formID, 258);
  EXPECT_EQ(r.menubarID, 3);
  EXPECT_EQ(r.leftMargin, 4);
  EXPECT_EQ(r.rightMargin, 5);
  EXPECT_EQ(r.methodID, 6);
  // Converted access groups come out in the same normalised legacy range that edits produce.
  EXPECT_EQ(first->GetModifPass(), 15005);
  EXPECT_EQ(first->GetCodePass(), -15003);
  EXPECT_EQ(r.labelMargin, 9);
  EXPECT_EQ(r.printRecord[0], 0xA0);
  EXPECT_EQ(r.printRecord[119], 0xA7);
  EXPECT_EQ(r.typeEchel, 2);
  EXPECT_EQ(r.formKind, 0);  // 9 is no form kind
  EXPECT_EQ(r.helpID, 0x11223344);
  EXPECT_EQ(r.trashed, 0xFF);
  EXPECT_EQ(r.hiliteMode, 7);  // marker 2004
  EXPECT_EQ(r.showRulers, 0xFF);
  EXPECT_EQ(r.showMaster, 0);
  EXPECT_EQ(r.showInheritedForm, 0xFF);
  EXPECT_EQ(r.breakCount, -2);
  EXPECT_EQ(r.headerCount, 3);
  EXPECT_EQ(r.lineArray[0], 1);
  EXPECT_EQ(r.lineArray[22], 23);
  EXPECT_EQ(r.hautenbas, 1);
  EXPECT_EQ(r.exported, 0);

  // Another marker: no help and no kind; an overlong name is cut; the revision hides the highlight.
  auto second = VRefPtr<VFormInfo>::Adopt(list->RetainNthFormInfo(2));
  // A name of more than 31 characters in the old record is cut to 31 'A's.
  EXPECT_EQ(Name(second.Get()), std::string(31, 'A'));
  EXPECT_EQ(second->GetHelpIndex(), 0);
  EXPECT_EQ(second->GetType(), 0);
  EXPECT_EQ(second->GetListHiliteMode(), 0);
  EXPECT_EQ(second->GetRecord().showMaster, 0xFF);
  EXPECT_EQ(second->GetModifPass(), 20000);

  // An older version keeps the trash bit out; a table shorter than its count is refused untouched.
  handle = nouvhandle(int64_t(v6.size()));
  std::memcpy(*handle, v6.data(), v6.size());
  // With 14 as the first number, the trash byte stays 0, although the same input gave 0xFF above.
  ASSERT_EQ(VFormList::ConvertTabFormV6Resource(handle, 14, 15), 0);
  rform converted;
  // Records start after the 12-byte header, so the first converted record is read at offset 12.
  std::memcpy(&converted, *handle + 12, sizeof converted);
  EXPECT_EQ(converted.trashed, 0);
  EXPECT_EQ(converted.hiliteMode, 7);
  effhandle(handle);
  handle = nouvhandle(int64_t(v6.size() - 1));
  std::memcpy(*handle, v6.data(), v6.size() - 1);
  // The buffer is 545 bytes, one short of 6 + 2 * 270.
  EXPECT_NE(VFormList::ConvertTabFormV6Resource(handle, 15, 15), 0);
  EXPECT_EQ(gethsize(handle), int64_t(v6.size() - 1));
  effhandle(handle);
}

TEST(FormListStored, ListsOfTheOtherByteOrderSwap) {
  std::vector<uint8_t> stored = Fixture("form_list_big_endian.bin");
  // The header is followed by the one counted record and a spare record.
  ASSERT_EQ(stored.size(), 12u + 2 * 282);
  std::vector<uint8_t> bytes = stored;
  // Through the containers' dispatcher, which the form lists joined.
  ASSERT_TRUE(SwapResource(true, kFormListResType, int32_t(bytes.size()), bytes.data()));
  int32_t header[3];
  std::memcpy(header, bytes.data(), sizeof header);
  EXPECT_EQ(header[0], 1);
  EXPECT_EQ(header[1], 1);
  EXPECT_EQ(header[2], -1);
  rform r;
  std::memcpy(&r, bytes.data() + 12, sizeof r);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.name + 1), r.name[0]), "Output");
  EXPECT_EQ(r.formID, 263);
  EXPECT_EQ(r.methodID, 16);
  EXPECT_EQ(r.codepass, 21);
  EXPECT_EQ(r.labelMargin, 22);
  EXPECT_EQ(r.helpID, 0x01020304);
  EXPECT_EQ(r.breakCount, 5);
  EXPECT_EQ(r.headerCount, 6);
  EXPECT_EQ(r.lineArray[0], 100);
  EXPECT_EQ(r.lineArray[22], 122);
  EXPECT_EQ(r.formKind, 0x0300);  // left as stored
  EXPECT_EQ(r.reserved3, 0x0D0C0B0A);  // reserved bytes are not interpreted
  EXPECT_EQ(r.showRulers, 0xFF);
  EXPECT_EQ(r.trashed, 1);
  // The spare record past the count is not touched, and swapping back restores the stored bytes.
  ASSERT_TRUE(VFormList::ByteSwapResource(bytes.data(), int32_t(bytes.size()), false));
  EXPECT_EQ(bytes, stored);

  // A count larger than the bytes swaps only the whole records there are.
  std::vector<uint8_t> cut(stored.begin(), stored.begin() + 12 + 100);
  // These 112 bytes hold the header and 100 bytes of record, less than one 282-byte record, so no
  // record is swapped, yet the call succeeds.
  EXPECT_TRUE(VFormList::ByteSwapResource(cut.data(), int32_t(cut.size()), true));
  // Eight bytes cannot hold the 12-byte header, so the swap is refused.
  EXPECT_FALSE(VFormList::ByteSwapResource(cut.data(), 8, true));
}

TEST(FormList, DatabaseLookupsThroughTablesAndComponents) {
  std::string folder = strata_test::MakeFolder("q7-form-lookups");
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  {
    auto base = strata_test::CreateBase(*engine, folder, "test", {{"Name", 10}});
    ASSERT_TRUE(base);
    auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    ASSERT_TRUE(database->OpenStructure(base.Get()));
    ASSERT_TRUE(database->OpenResources(base.Get(), false));
    int32_t projectID = 0;
    std::vector<int32_t> tableIDs;
    database->OpenFormLists(projectID, tableIDs);
    VStrataTableProxy* items = database->GetCritHandle(1);
    ASSERT_TRUE(database->GetTableFormList(items));
    ASSERT_TRUE(database->GetTableFormList(items)->AddFormWithLegacyInfo(12, Record("Entry"), nullptr));
    ASSERT_TRUE(database->GetProjectFormList()->AddFormWithLegacyInfo(40, Record("About"), nullptr));

    // A component with one exported and one private project form; the host's own forms come first.
    auto component = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    int32_t componentProject = 0;
    std::vector<int32_t> noTables;
    // The component opens no structure; with an empty table vector, only its project list is set
    // up.
    component->OpenFormLists(componentProject, noTables);
    rform shared = Record("Shared");
    shared.exported = 1;
    ASSERT_TRUE(component->GetProjectFormList()->AddFormWithLegacyInfo(7, shared, nullptr));
    ASSERT_TRUE(component->GetProjectFormList()->AddFormWithLegacyInfo(8, Record("Private"), nullptr));
    shared = Record("About");
    shared.exported = 1;
    ASSERT_TRUE(component->GetProjectFormList()->AddFormWithLegacyInfo(9, shared, nullptr));
    // Once added, the component's exported project forms become reachable through the host.
    database->AddComponent(component.Get());

    // Releases the retained info and keeps only its id, 0 for null, so no lookup line leaves a
    // reference behind.
    auto id = [](VFormInfo* info) {
      int32_t found = info ? info->GetID() : 0;
      if (info) info->Release();
      return found;
    };
    EXPECT_EQ(id(database->RetainFormInfo(items, 12)), 12);
    EXPECT_EQ(id(database->RetainFormInfo(items, VString("entry"))), 12);
    EXPECT_EQ(id(database->RetainFormInfo(nullptr, VString("Entry"))), 0);  // not a project form
    EXPECT_EQ(id(database->RetainFormInfo(nullptr, 40)), 40);
    // The table argument picks the one list searched, so a project id asked through a table is not
    // found.
    EXPECT_EQ(id(database->RetainFormInfo(items, 40)), 0);
    EXPECT_EQ(database->GetFormIDFromName(items, VString("Entry")), 12);
    EXPECT_EQ(database->GetFormIDFromName(nullptr, VString("About")), 40);
    EXPECT_EQ(database->GetFormIDFromName(nullptr, VString("Nothing")), 0);
    EXPECT_EQ(id(database->RetainProjectFormInfo(VString("About"))), 40);
    // This looks only at the database's own list: the host's About is not exported, and the
    // component's exported About (9) is not returned either.
    EXPECT_EQ(id(database->RetainExportedProjectFormInfo(VString("About"))), 0);
    EXPECT_EQ(id(component->RetainExportedProjectFormInfo(VString("Private"))), 0);
    EXPECT_EQ(id(component->RetainExportedProjectFormInfo(VString("Shared"))), 7);
    // The component search returns the components' exported forms, here Shared as 7.
    EXPECT_EQ(id(database->RetainComponentExportedProjectFormInfo(VString("Shared"))), 7);
    // Runnable lookup prefers the host's own form: About answers 40, not the component's exported
    // 9.
    EXPECT_EQ(id(database->RetainRunnableProjectFormInfo(VString("About"))), 40);
    EXPECT_EQ(id(database->RetainRunnableProjectFormInfo(VString("Shared"))), 7);
    // A private component form is runnable only from inside its own component.
    EXPECT_EQ(id(database->RetainRunnableProjectFormInfo(VString("Private"))), 0);
    EXPECT_EQ(id(component->RetainRunnableProjectFormInfo(VString("Private"))), 8);

    // Without form lists nothing is found.
    auto bare = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    // A database that never opened its form lists finds nothing.
    EXPECT_EQ(id(bare->RetainFormInfo(nullptr, 40)), 0);
    EXPECT_EQ(bare->GetFormIDFromName(nullptr, VString("About")), 0);
    EXPECT_EQ(id(bare->RetainRunnableProjectFormInfo(VString("About"))), 0);

    database = nullptr;
    base.Forget()->CloseAndRelease(true);
  }
  strata_test::RemoveFolder(folder);
}

// Forms moved between tables and the project: a name the target holds already keeps its form in
// place and is told; the lists are locked together, and a list locked elsewhere stops the move.
TEST(FormList, FormsMoveBetweenTablesAndTheProject) {
  std::string folder = strata_test::MakeFolder("q7-form-moves");
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  {
    auto base = strata_test::CreateBase(*engine, folder, "test", {{"Name", 10}});
    ASSERT_TRUE(base);
    auto more = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
    // A second table, Other, gives two table lists to move between.
    more->AddElement("table", strata_test::TableBag("Other", {{"Code", 10}}).Get());
    ASSERT_EQ(base->CreateElements(*more), kelp::VE_OK);
    auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    ASSERT_TRUE(database->OpenStructure(base.Get()));
    ASSERT_TRUE(database->OpenResources(base.Get(), false));
    int32_t projectID = 0;
    std::vector<int32_t> tableIDs;
    database->OpenFormLists(projectID, tableIDs);
    VFormList* items = database->GetTableFormList(database->GetCritHandle(1));
    VFormList* other = database->GetTableFormList(database->GetCritHandle(2));
    VFormList* project = database->GetProjectFormList();
    ASSERT_TRUE(items && other && project);
    ASSERT_TRUE(items->AddFormWithLegacyInfo(12, Record("Entry"), nullptr));
    ASSERT_TRUE(items->AddFormWithLegacyInfo(13, Record("Listing"), nullptr));
    ASSERT_TRUE(other->AddFormWithLegacyInfo(20, Record("entry"), nullptr));
    ASSERT_TRUE(project->AddFormWithLegacyInfo(40, Record("About"), nullptr));

    // Into table 2: "Entry" is there already (names compare like), the two others move with their ids.
    testing::internal::CaptureStderr();
    // The first vector gives each form's current table (0 for the project), the second gives its
    // id, and 2 is the target table; form 20 is already there and stays.
    EXPECT_TRUE(database->SetFormsTable({1, 1, 0, 2}, {12, 13, 40, 20}, 2));
    // The refused name is reported on stderr, which is captured here to look for it.
    std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("already there: Entry"), std::string::npos) << told;
    // Items keeps only 12, the project is emptied, and table 2 now holds 20, 13 and 40 with their
    // ids unchanged.
    EXPECT_EQ(items->GetCount(), 1);
    EXPECT_EQ(items->GetFormIndexFromID(12), 1);
    EXPECT_EQ(project->GetCount(), 0);
    EXPECT_EQ(other->GetCount(), 3);
    auto moved = VRefPtr<VFormInfo>::Adopt(other->RetainFormInfo(13));
    ASSERT_TRUE(moved);
    EXPECT_EQ(Name(moved.Get()), "Listing");
    EXPECT_EQ(database->GetFormIDFromName(database->GetCritHandle(2), VString("About")), 40);

    // A target number that names no table is the project; nothing to move answers false.
    EXPECT_TRUE(database->SetFormsTable({2}, {13}, 99));
    // 13 is now the project's first form.
    EXPECT_EQ(project->GetFormIndexFromID(13), 1);
    // 777 is in no list, so nothing moves and the call answers false.
    EXPECT_FALSE(database->SetFormsTable({2}, {777}, 1));
    // 12 already sits in table 1, so moving it there moves nothing.
    EXPECT_FALSE(database->SetFormsTable({1}, {12}, 1));

    // A list locked elsewhere: nothing moves.
    VQ7UserLock* held = database->GetUserLockManager()->AcquireFormList(items->GetResourceID(), 0, nullptr, nullptr);
    ASSERT_NE(held, nullptr);
    // With items locked elsewhere, moving 13 into it fails, and 13 stays in the project.
    EXPECT_FALSE(database->SetFormsTable({0}, {13}, 1));
    EXPECT_EQ(project->GetFormIndexFromID(13), 1);
    held->Release();
    EXPECT_TRUE(database->SetFormsTable({0}, {13}, 1));
    // After the release the move goes through, and 13 lands after 12, at position 2.
    EXPECT_EQ(items->GetFormIndexFromID(13), 2);

    database = nullptr;
    base.Forget()->CloseAndRelease(true);
  }
  strata_test::RemoveFolder(folder);
}
