// Method lists: loading with the size and marker test, lookups through both indexes (a collation
// switch, repeated ids), edits in their lock bracket (a refused lock, a failed write, the engine's
// REST notice and the compiled code), repairs, the stored layout through the structure across a
// reopening, the version-6 conversion and the byte swap (through a resource file of the chain), the
// snapshots and the iterator across components.
#include "structure/method_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "structure/q7_database.h"
#include "core/binary/byte_swap.h"
#include "core/text/legacy_handles.h"
#include "engine/strata_base.h"
#include "language/syntax/tokens/method_tokens.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vfile.h"
#include "platform/os/vresource_chain.h"
#include "structure/pseudo_res_strata.h"
#include "structure/resource_byte_swap.h"
#include "structure/strata_bag_keys.h"
#include "structure/user_lock.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/platform/os/resource_file_test_support.h"
#include "testing/support/structure/method_list_test_support.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using kelp::VString;
using method_list_test::Record;

namespace {

// Gives the UTF-8 name of a snapshot, or "" for null, so a lookup that found nothing compares as
// an empty name instead of crashing.
std::string Name(const VMethodInfo_resource* info) {
  VString name;
  if (info) info->GetName(name);
  return name.ToUTF8();
}

// The stored bytes of a list of records (host order).
std::string ListBytes(const std::vector<procrec>& records, int16_t marker = -1, int32_t count = -1) {
  // The header is the 16-bit marker at bytes 0-1, two zero reserved bytes, and the count at bytes
  // 4-7. A negative count means "as many as given". An explicit count builds lists whose count
  // disagrees with their bytes: one record with count 2 is 84 bytes, but announces 8 + 2 * 76 =
  // 160.
  std::string bytes(8, '\0');
  int32_t stored = count < 0 ? int32_t(records.size()) : count;
  std::memcpy(bytes.data(), &marker, 2);
  std::memcpy(bytes.data() + 4, &stored, 4);
  for (const procrec& record : records) bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  return bytes;
}

// Takes the test support's record for the name and overwrites only its methodID.
procrec RecordWithID(const char* name, int32_t id) {
  procrec record = Record(name);
  record.methodID = id;
  return record;
}

// A container whose writes fail on demand.
class FailingWrites : public VMemoryResContainer {
 public:
  using VMemoryResContainer::VMemoryResContainer;
  // While fFail is set, no bytes are written and kResErrIO is returned. This makes the write at
  // the end of an edition bracket fail without touching the list in memory.
  int16_t WriteResource(char** handle) override {
    return fFail ? kResErrIO : VMemoryResContainer::WriteResource(handle);
  }
  bool fFail = false;
};

// A database without structure file: its list lives in its in-memory container, or in a container
// whose writes can fail.
struct MemoryDatabase {
  // Without failing writes, the database's own list in its in-memory container is used. With them,
  // a FailingWrites container joins the resource manager, and a new list 'TPQ7' id 0 on it becomes
  // the database's list.
  explicit MemoryDatabase(bool withFailingWrites = false)
      : database(VRefPtr<VQ7Database>::Adopt(new VQ7Database())) {
    database->SetName(VString("Memory"));
    if (!withFailingWrites) return;
    failing = new FailingWrites(database->GetResourceManager());
    database->GetResourceManager()->AddResFile(failing);
    database->SetMethodList(
        VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::CreateProjectMethodList(database.Get(), failing, 0))
            .Get());
  }
  VMethodList_resource* List() const { return database->GetMethodList(); }
  CPseudoResContainer* Memory() const { return database->GetResourceManager()->GetCurFile(); }
  VRefPtr<VQ7Database> database;
  FailingWrites* failing = nullptr;  // the container's own
};

// The engine's source-code stamp, which compiled code is checked against.
kelp::sLONG SourceStamp(CStrataBase* base) {
  // Yields 0 when the base has no extra properties. Tests read it before and after an edit to see
  // whether the compiled code was invalidated, which shows as a rise of one.
  auto properties = VRefPtr<kelp::VValueBag>::Adopt(base->RetainExtraProperties());
  return properties ? StrataBagKeys::source_code_stamp.Get(properties.Get()) : 0;
}

// Installs a collator for the calling task until the end of the scope.
struct CollatorScope {
  // The collator becomes the current one for the calling task. The destructor sets none, so later
  // lookups fall back to the default collation.
  explicit CollatorScope(const char* locale) {
    auto collator = VRefPtr<kelp::VCollator>::Adopt(kelp::VCollator::Create(locale));
    kelp::VCollator::SetCurrent(collator.Get());
  }
  ~CollatorScope() { kelp::VCollator::SetCurrent(nullptr); }
};

}  // namespace

TEST(MethodList, LoadingTestsSizeAndMarker) {
  MemoryDatabase db;
  CPseudoResContainer* memory = db.Memory();
  auto add = [&](int32_t id, const std::string& bytes) {
    ASSERT_EQ(memory->AddResData(bytes.data(), int32_t(bytes.size()), kMethodListResType, id, nullptr, nullptr, true), 0);
  };
  add(10, "");
  // Marker 0 instead of -1.
  add(11, ListBytes({RecordWithID("One", 1)}, 0));                        // no marker
  // Count 2 with one record: 84 bytes against the 160 needed.
  add(12, ListBytes({RecordWithID("One", 1)}, -1, 2));                    // shorter than its count
  add(13, ListBytes({RecordWithID("One", 1), RecordWithID("Two", 2)}, -1, 1) + "tail");  // extra bytes
  // Two bytes hold the marker but not the 8-byte header.
  add(14, "\xFF\xFF");                                                    // a marker and nothing else

  auto empty = VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::LoadProjectMethodList(db.database.Get(), 10));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->GetCount(), 0);
  EXPECT_EQ(memory->GetResSize(kMethodListResType, 10), 84);
  EXPECT_TRUE(empty->IsEditable());
  // Ids 11, 12 and 14 fail the size and marker test; id 99 does not exist in any container.
  for (int32_t refused : {11, 12, 14, 99})
    EXPECT_EQ(VMethodList_resource::LoadProjectMethodList(db.database.Get(), refused), nullptr) << refused;
  EXPECT_EQ(VMethodList_resource::LoadProjectMethodList(nullptr, 13), nullptr);
  auto counted = VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::LoadProjectMethodList(db.database.Get(), 13));
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->GetCount(), 1);
  EXPECT_EQ(counted->GetMethodIDFromName(VString("Two")), 0);

  // Header plus one zero record. The list is whole because count 0 needs only the 8-byte header.
  char** fresh = VMethodList_resource::CreateNewMethodListResourceHandle();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(gethsize(fresh), 84);
  EXPECT_TRUE(VMethodList_resource::IsWholeList(*fresh, 84));
  effhandle(fresh);
}

TEST(MethodList, LookupsByNameAndIDAndTheirAttributes) {
  MemoryDatabase db;
  using method_list_test::AddMethod;
  VQ7Database* database = db.database.Get();
  ASSERT_TRUE(AddMethod(database, 4, "Alpha"));
  // beta alone is executed on the server, so it is the only id GetRemoteMethods may give.
  ASSERT_TRUE(AddMethod(database, 9, "beta", [](procrec& r) { r.executedOnServer = 1; }));
  ASSERT_TRUE(AddMethod(database, 12, "Compiler_Main"));
  ASSERT_TRUE(AddMethod(database, 13, "Compiler"));
  // Gamma repeats id 9 of beta. It is shared but trashed, which separates the walk of exported
  // methods from the yes-or-no test.
  ASSERT_TRUE(AddMethod(database, 9, "Gamma", [](procrec& r) { r.shared = 1; r.trashed = 1; }));
  // Six records in all, Alpha at position 1 through Élan at position 6.
  ASSERT_TRUE(AddMethod(database, 20, "\xC3\x89lan"));  // "Élan"
  VMethodList_resource* list = db.List();
  ASSERT_EQ(list->GetCount(), 6);

  // Names match without case or accents; ids find the first record of a repeated id.
  EXPECT_EQ(list->GetMethodIDFromName(VString("ALPHA")), 4);
  // The unaccented lower-case "elan" must reach "Élan".
  EXPECT_EQ(list->GetMethodIDFromName(VString("elan")), 20);
  EXPECT_EQ(list->GetMethodIDFromName(VString("Delta")), 0);
  // Id 9 is on positions 2 and 5; the id index keeps the first, beta.
  EXPECT_EQ(Name(VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(9)).Get()), "beta");
  VString name("stale");
  // An unknown id must empty the string it was given, not leave "stale".
  EXPECT_FALSE(list->GetMethodName(77, name));
  EXPECT_TRUE(name.IsEmpty());
  EXPECT_TRUE(list->GetMethodName(12, name));
  EXPECT_EQ(name.ToUTF8(), "Compiler_Main");
  // Positions are 1-based: 0 and 7 lie outside 1..6.
  EXPECT_EQ(list->RetainNthMethodInfo(0), nullptr);
  EXPECT_EQ(list->RetainNthMethodInfo(7), nullptr);
  EXPECT_EQ(Name(VRefPtr<VMethodInfo_resource>::Adopt(list->RetainNthMethodInfo(2)).Get()), "beta");

  std::vector<int32_t> ids;
  list->GetCompilerMethods(ids);
  // "Compiler" (13) lacks the underscore of the pattern "Compiler_@", so only 12 qualifies.
  EXPECT_EQ(ids, std::vector<int32_t>{12});
  ids.clear();
  list->GetRemoteMethods(ids);
  EXPECT_EQ(ids, std::vector<int32_t>{9});

  // A shared method counts as exported when walking even in the trash, not for the yes-or-no test.
  int32_t position = 1;
  // From position 1, the first shared record is Gamma at position 5, trashed though it is. The
  // position moves onto it.
  auto exported = VRefPtr<VMethodInfo_resource>::Adopt(list->RetainExportedMethodInfo(position));
  EXPECT_EQ(Name(exported.Get()), "Gamma");
  EXPECT_EQ(position, 5);
  // From 6 nothing is shared (Élan), so the position ends past the end at count + 1 = 7.
  position = 6;
  EXPECT_EQ(list->RetainExportedMethodInfo(position), nullptr);
  EXPECT_EQ(position, 7);
  // Position 0 is outside 1..count and gives null.
  position = 0;
  EXPECT_EQ(list->RetainExportedMethodInfo(position), nullptr);
  // Gamma is the only shared method and it is trashed, so nothing counts as exported here.
  EXPECT_FALSE(list->HasAtLeastOneExportedMethod());

  // Removing an id removes its first record only; positions and ids stay found afterwards.
  ASSERT_TRUE(list->Remove(9, nullptr));
  EXPECT_EQ(list->GetCount(), 5);
  EXPECT_EQ(Name(VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(9)).Get()), "Gamma");
  EXPECT_EQ(list->GetMethodIDFromName(VString("beta")), 0);
  EXPECT_EQ(list->GetMethodIDFromName(VString("Compiler")), 13);
  EXPECT_FALSE(list->Remove(9999, nullptr));
  std::vector<uint8_t> stored;
  list->GetResourceData(stored);
  // The stored form keeps header and records only: 8 + 5 * 76 = 388 bytes.
  EXPECT_EQ(stored.size(), 8u + 5 * 76u);
}

// An index built under one collation answers wrongly under another unless it is rebuilt.
TEST(MethodList, ACollationSwitchRebuildsTheNameIndex) {
  MemoryDatabase db;
  // Names chosen so the two collations order them differently: root gives ab, äc, zz; Swedish
  // gives ab, zz, äc.
  for (auto [id, name] : {std::pair{1, "ab"}, {2, "\xC3\xA4" "c"}, {3, "zz"}})
    ASSERT_TRUE(method_list_test::AddMethod(db.database.Get(), id, name));
  {
    // Builds the name index under the root collation.
    CollatorScope root("");
    EXPECT_EQ(db.List()->GetMethodIDFromName(VString("zz")), 3);
  }
  CollatorScope swedish("sv");  // "ä" sorts after "z"
  // Suppose the root-ordered index were searched by halving with Swedish comparisons. The middle
  // entry "äc" would rank above "zz" and send the search toward "ab". Finding 3 shows the index
  // follows the new collation.
  EXPECT_EQ(db.List()->GetMethodIDFromName(VString("zz")), 3);
  EXPECT_EQ(db.List()->GetMethodIDFromName(VString("\xC3\xA4" "c")), 2);
  EXPECT_EQ(db.List()->GetMethodIDFromName(VString("ab")), 1);
}

TEST(MethodList, EditsRunUnderTheListLockAndReportAFailedWrite) {
  MemoryDatabase db(true);
  FailingWrites* failing = db.failing;
  VMethodList_resource* list = db.List();
  // The list is the one MemoryDatabase made on the failing container, so its writes go through
  // FailingWrites.
  ASSERT_EQ(list->GetContainer(), failing);
  ASSERT_TRUE(list->AddMethodWithLegacyInfo(5, Record("Input"), nullptr));

  // The caller's lock is reused; a lock held elsewhere in this task refuses and nothing changes.
  VQ7UserLockManager* locks = db.database->GetUserLockManager();
  // Takes the design lock of the list (id 0) in this task, as the edition bracket would.
  VQ7UserLock* held = locks->AcquireProjectMethodList(0, 0, nullptr, nullptr);
  ASSERT_NE(held, nullptr);
  // Passing the held lock lets the bracket reuse it instead of asking again.
  EXPECT_TRUE(list->AddMethodWithLegacyInfo(6, Record("Output"), held));
  EXPECT_FALSE(list->AddMethodWithLegacyInfo(7, Record("List"), nullptr));
  EXPECT_FALSE(list->SetMethodName(5, VString("Changed"), nullptr));
  EXPECT_FALSE(list->Remove(5, nullptr));
  EXPECT_NE(list->UpdateTrashedBits(), 0);
  EXPECT_FALSE(list->RepairEmptyMethod(1));
  EXPECT_EQ(list->GetCount(), 2);
  EXPECT_EQ(list->GetMethodIDFromName(VString("Changed")), 0);
  // Releases the lock so the later brackets can take it.
  held->Release();

  // A write that fails makes the edit answer false, its code kept.
  failing->fFail = true;
  // The record changes in memory, but the write fails, so the edit answers false and its code
  // stays in GetLastError.
  EXPECT_FALSE(list->SetMethodName(5, VString("Changed"), nullptr));
  EXPECT_EQ(VMethodList_resource::GetLastError(), kResErrIO);
  EXPECT_EQ(list->UpdateTrashedBits(), kResErrIO);
  failing->fFail = false;
  EXPECT_TRUE(list->SetMethodName(5, VString("(Changed"), nullptr));
  EXPECT_EQ(VMethodList_resource::GetLastError(), 0);
  EXPECT_EQ(list->UpdateTrashedBits(), 0);
  EXPECT_TRUE(VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(5))->IsTrashed());
  EXPECT_FALSE(list->SetMethodName(404, VString("Nobody"), nullptr));
  // No bracket may leave its lock behind: not the refused ones, the failed writes, or the edit of
  // an unknown id.
  EXPECT_EQ(static_cast<VQ7UserLockManager_local*>(locks)->CountObjectLocks(), 0u);

  // A list kept with another database object over the same container sees the edit once the stamp moved.
  auto second = VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::LoadProjectMethodList(db.database.Get(), 0));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Reload());
  ASSERT_TRUE(list->AddMethodWithLegacyInfo(8, Record("Late"), nullptr));
  // The add through the first list moved the container's stamp, so the second list re-reads and
  // sees "Late".
  EXPECT_TRUE(second->Reload());
  EXPECT_EQ(second->GetMethodIDFromName(VString("Late")), 8);
}

// Readers of other threads look methods up while the list grows.
TEST(MethodList, ReadersOfOtherThreadsWhileTheListChanges) {
  MemoryDatabase db;
  VMethodList_resource* list = db.List();
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  // Three readers loop until the writer has added every method.
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!done.load()) {
        int32_t id = list->GetMethodIDFromName(VString("M1"));
        // Before M1 is added the lookup gives 0, after it 1. Any other id would mean a
        // half-updated index was read.
        if (id != 0 && id != 1) ++wrong;
        auto method = VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(1));
        // A snapshot of id 1 must carry the name M1 whole, never bytes of a record being written.
        if (method && Name(method.Get()) != "M1") ++wrong;
      }
    });
  for (int id = 1; id <= 150; ++id)
    ASSERT_TRUE(list->AddMethodWithLegacyInfo(id, Record(("M" + std::to_string(id)).c_str()), nullptr));
  // Set after all 150 adds, so readers overlap every edit.
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(list->GetMethodIDFromName(VString("M150")), 150);
}

TEST(MethodList, RESTEditsNotifyTheEngineAndPreemptiveChangesInvalidateCompiledCode) {
  // A structure with one table gives the list a container on the engine's base. Notices and the
  // source stamp can then be observed.
  structure_test::TestDatabase engine({{"Items", {{"Name", kStrataField_String, 10}}}}, false);
  ASSERT_TRUE(engine.IsReady());
  CPseudoResStrata* resources = engine.Resources();
  ASSERT_TRUE(resources);
  VQ7Database* database = engine.Database();
  database->SetMethodList(
      VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::CreateProjectMethodList(database, resources, 0)).Get());
  VMethodList_resource* list = database->GetMethodList();
  CStrataBase* base = engine.Base();
  // Counts the REST-change notices the engine has received.
  auto notices = [&] { return base->GetRESTMethodsChangeCount(); };
  kelp::uLONG before = notices();

  procrec rest = Record("Serve");
  rest.restMode = kMethodRESTMode_Table;
  rest.restTable = 1;
  kelp::sLONG stamp = SourceStamp(base);
  ASSERT_TRUE(list->AddMethodWithLegacyInfo(1, rest, nullptr));
  // Adding a REST method sends one notice and invalidates the compiled code once.
  EXPECT_EQ(notices(), before + 1);
  EXPECT_EQ(SourceStamp(base), stamp + 1);
  ASSERT_TRUE(list->AddMethodWithLegacyInfo(2, Record("Plain"), nullptr));
  // A method without REST mode sends no notice.
  EXPECT_EQ(notices(), before + 1);

  // Each kind of change, by what it tells the engine and whether compiled code goes out of date.
  struct Case {
    const char* what;
    void (*change)(procrec&);
    bool notice;
    bool invalidates;
  } cases[] = {
      {"invisible only", [](procrec& r) { r.invisible = 1; }, false, false},
      {"preemptive only", [](procrec& r) { r.preemptive = 2; }, false, true},
      {"REST table", [](procrec& r) { r.restTable = 2; }, true, false},
      {"REST mode", [](procrec& r) { r.restMode = kMethodRESTMode_Record; }, true, false},
      {"name and id are kept", [](procrec& r) { SetProcrecName(r, VString("Other")); r.methodID = 77; }, false, false},
  };
  // Each case edits method 1 from the state the previous cases left. So the REST-table case moves
  // Serve to table 2, and the REST-mode case switches it to Record.
  for (const Case& c : cases) {
    kelp::uLONG count = notices();
    stamp = SourceStamp(base);
    // The test support applies c.change to method 1's record; the result must be written whole.
    ASSERT_TRUE(method_list_test::ChangeMethod(database, 1, c.change)) << c.what;
    EXPECT_EQ(notices(), count + (c.notice ? 1 : 0)) << c.what;
    EXPECT_EQ(SourceStamp(base), stamp + (c.invalidates ? 1 : 0)) << c.what;
  }
  auto serve = VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(1));
  ASSERT_TRUE(serve);
  // The last case changed name and id in the given record, but the list kept both. Serve is still
  // found under id 1 with that name.
  EXPECT_EQ(Name(serve.Get()), "Serve");
  EXPECT_EQ(serve->GetRESTTable(), 2);

  std::vector<VRefPtr<const VMethodInfo_resource>> exposed;
  // Table 0 asks for every REST table: only Serve qualifies.
  list->GetRESTMethods(0, exposed);
  ASSERT_EQ(exposed.size(), 1u);
  // Table 1 has no REST method. exposed was not cleared and still holds Serve, so the size stays
  // 1.
  list->GetRESTMethods(1, exposed);
  EXPECT_EQ(exposed.size(), 1u);

  kelp::uLONG count = notices();
  ASSERT_TRUE(list->SetMethodName(1, VString("Serving"), nullptr));
  EXPECT_EQ(notices(), count + 1);
  ASSERT_TRUE(list->SetMethodName(2, VString("Still plain"), nullptr));
  EXPECT_EQ(notices(), count + 1);
  // No method has REST table 3: nothing changes and no notice is sent.
  EXPECT_EQ(list->ClearRESTForTable(3), 0);
  EXPECT_EQ(notices(), count + 1);
  // Serve loses its REST mode, so one notice is sent, and table 0 then finds nothing.
  EXPECT_EQ(list->ClearRESTForTable(2), 0);
  EXPECT_EQ(notices(), count + 2);
  exposed.clear();
  list->GetRESTMethods(0, exposed);
  EXPECT_TRUE(exposed.empty());
  // Serve no longer has a REST mode, so removing it sends no notice.
  ASSERT_TRUE(list->Remove(1, nullptr));
  EXPECT_EQ(notices(), count + 2);
  EXPECT_EQ(static_cast<VQ7UserLockManager_local*>(database->GetUserLockManager())->CountObjectLocks(), 0u);
}

TEST(MethodList, RepairsGiveMethodsOneCommentLine) {
  structure_test::TestDatabase engine({{"Items", {{"Name", kStrataField_String, 10}}}}, false);
  ASSERT_TRUE(engine.IsReady());
  CPseudoResStrata* resources = engine.Resources();
  ASSERT_TRUE(resources);
  VQ7Database* database = engine.Database();
  database->SetMethodList(
      VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::CreateProjectMethodList(database, resources, 0)).Get());
  VMethodList_resource* list = database->GetMethodList();
  ASSERT_TRUE(list->AddMethodWithLegacyInfo(5, Record("Empty"), nullptr));
  ASSERT_TRUE(list->AddMethodWithLegacyInfo(6, Record("Written"), nullptr));
  ASSERT_EQ(engine.AddResource(kMethodTokensListResType, 5, ""), 0);
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(database, nullptr, false, nullptr, VString("$a:=1")));
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->WriteResource(database, 6), 0);

  // -7 is a sentinel, so each call must be seen setting the size.
  int32_t size = -7;
  // Position 1 is method 5, whose resource exists but is empty: size 0 and code 0.
  EXPECT_EQ(list->GetMethodSizeByIndex(1, size), 0);
  EXPECT_EQ(size, 0);
  // Position 3 lies outside 1..2: an error code, and the size is still set to 0.
  EXPECT_EQ(list->GetMethodSizeByIndex(3, size), kResErrFailed);
  EXPECT_EQ(size, 0);

  EXPECT_TRUE(list->RepairEmptyMethod(1));
  // Method 6 already has tokens, so it is not empty and not repaired.
  EXPECT_FALSE(list->RepairEmptyMethod(2));  // not empty
  EXPECT_FALSE(list->RepairEmptyMethod(3));
  auto repaired = VRefPtr<VQ7Tokens>::Adopt(list->LoadTokens(VRefPtr<VMethodInfo_resource>::Adopt(list->RetainNthMethodInfo(1)).Get()));
  ASSERT_TRUE(repaired);
  // The repaired resource holds exactly one line, the comment.
  EXPECT_EQ(repaired->GetCount(), 1);
  EXPECT_EQ(list->GetMethodSizeByIndex(1, size), 0);
  EXPECT_GT(size, 0);

  int32_t newID = -1;
  // An out-of-range position fails and sets newID to 0.
  EXPECT_FALSE(list->RepairMethod(9, newID));
  EXPECT_EQ(newID, 0);
  // Method 2's record now carries the fresh id: the method is found under newID, and id 6 no
  // longer answers.
  ASSERT_TRUE(list->RepairMethod(2, newID));
  EXPECT_NE(newID, 0);
  EXPECT_NE(newID, 6);
  auto method = VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(newID));
  EXPECT_EQ(Name(method.Get()), "Written");
  EXPECT_EQ(list->RetainMethodInfo(6), nullptr);

  // A list of a database without structure container has no size to give.
  MemoryDatabase memory;
  ASSERT_TRUE(method_list_test::AddMethod(memory.database.Get(), 1, "One"));
  // The list of a memory-only database has no structure container to take sizes from.
  EXPECT_EQ(memory.List()->GetMethodSizeByIndex(1, size), kResErrFailed);
}

TEST(MethodList, ListsRoundTripThroughTheStructureAcrossAReopening) {
  std::string folder = strata_test::MakeFolder("q7-method-lists");
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(folder + "/test.q7b"))));
  procrec full = Record("Cr\xC3\xA9" "er_Facture");  // "Créer_Facture"
  // Owner and access are given already 15000 away from zero, so normalising must leave them as
  // they are.
  full.owner = 15003;
  full.access = -15002;
  full.invisible = 1;
  full.publishedSoap = 1;
  full.publishedWsdl = 1;
  full.publishedWeb = 1;
  full.preemptive = 2;
  full.shared = 1;
  full.publishedSql = 1;
  full.executedOnServer = 1;
  full.restMode = kMethodRESTMode_Selection;
  full.restTable = 300;
  {
    auto base = strata_test::CreateBase(*engine, folder, "test", {{"Name", 10}});
    ASSERT_TRUE(base);
    auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    ASSERT_TRUE(database->OpenStructure(base.Get()));
    CPseudoResStrata* resources = database->OpenResources(base.Get(), false);
    ASSERT_TRUE(resources);
    auto list = VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::CreateProjectMethodList(database.Get(), resources, 0));
    ASSERT_TRUE(list);
    // Id 70000 needs more than 16 bits, which the record's 32-bit methodID keeps.
    ASSERT_TRUE(list->AddMethodWithLegacyInfo(70000, full, nullptr));
    // A name in the trash form, whose trashed byte stays 0 until UpdateTrashedBits.
    ASSERT_TRUE(list->AddMethodWithLegacyInfo(3, Record("(Old"), nullptr));
    // Releases list and database before closing the base, so the reopening reads what was written.
    list = nullptr;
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
    auto list = VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::LoadProjectMethodList(database.Get(), 0));
    ASSERT_TRUE(list);
    // The loaded list lives on the database's resource file of the structure.
    EXPECT_EQ(list->GetContainer(), database->GetResourceManager()->GetDBResFile());
    ASSERT_EQ(list->GetCount(), 2);
    // Looked up in lower case, accent kept, to go through the name index after the reopening.
    auto method = VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(VString("cr\xC3\xA9" "er_facture")));
    ASSERT_TRUE(method);
    procrec read = method->GetRecord();
    // Compares the name bytes and every byte from invisible to the end. Owner and access,
    // normalised by the snapshot, are checked apart.
    EXPECT_EQ(std::memcmp(&read, &full, offsetof(procrec, methodID)), 0);
    EXPECT_EQ(read.methodID, 70000);
    EXPECT_EQ(std::memcmp(&read.invisible, &full.invisible, sizeof(procrec) - offsetof(procrec, invisible)), 0);
    // Without a security manager, only the legacy numbers move: these are group ids already.
    EXPECT_EQ(read.owner, 15003);
    EXPECT_EQ(read.access, -15002);
    // The trash follows the names when asked.
    EXPECT_FALSE(VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(3))->IsTrashed());
    EXPECT_EQ(list->UpdateTrashedBits(), 0);
    EXPECT_TRUE(VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(3))->IsTrashed());
    list = nullptr;
    database = nullptr;
    base.Forget()->CloseAndRelease(true);
  }
  strata_test::RemoveFolder(folder);
}

namespace {

// A version-6 method table record as older files store it (big-endian).
std::string V6Record(const std::string& name, int16_t id, uint16_t flags, int16_t owner, int16_t access) {
  // 44 bytes, big-endian: a length byte and up to 31 name characters, id at 32, flags at 34, owner
  // at 38, access at 40. The length byte keeps the full size, 40 for the long name, though only 31
  // characters are copied.
  std::string record(44, '\0');
  record[0] = char(name.size());
  std::memcpy(record.data() + 1, name.data(), std::min<size_t>(name.size(), 31));
  auto put = [&](size_t at, uint16_t v) {
    record[at] = char(v >> 8);
    record[at + 1] = char(v & 0xFF);
  };
  put(32, uint16_t(id));
  put(34, flags);
  put(38, uint16_t(owner));
  put(40, uint16_t(access));
  return record;
}

// The same record in host order (what the flipper hands on).
std::string HostV6Record(const std::string& name, int16_t id, uint16_t flags, int16_t owner, int16_t access) {
  std::string record = V6Record(name, id, flags, owner, access);
  // Turns the numeric part, from offset 32 on, to host order; the name bytes stay.
  ASI_ByteSwapWORDS(record.data() + 32, 12);
  return record;
}

VRefPtr<VMethodList_resource> Converted(MemoryDatabase& db, const std::string& table, uint8_t version) {
  // Converts a copy of the table and expects a whole list. It then stores the bytes as 'TPQ7' id 1
  // of the memory container, removing the previous one so each case starts fresh, and loads it.
  char** handle = nouvhandle(int64_t(table.size()), 0);
  if (!table.empty()) std::memcpy(*handle, table.data(), table.size());
  int16_t error = VMethodList_resource::ConvertTabProcV6Resource(handle, version, 0);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(VMethodList_resource::IsWholeList(*handle, gethsize(handle)));
  std::string bytes(*handle, size_t(gethsize(handle)));
  effhandle(handle);
  db.Memory()->RemoveResource(kMethodListResType, 1);
  db.Memory()->AddResData(bytes.data(), int32_t(bytes.size()), kMethodListResType, 1, nullptr, nullptr, true);
  return VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::LoadProjectMethodList(db.database.Get(), 1));
}

}  // namespace

TEST(MethodListStored, Version6TablesConvert) {
  std::string longName(40, 'x');
  // The trailing "partial" is shorter than a record and must not count, so three records result.
  std::string table = HostV6Record("Hidden", 7, 0x01 | 0x10 | 0x40, 3, 4) +      // bit 3 clear: web
                      HostV6Record("Service", -2, 0x02 | 0x04 | 0x08, 0, 0) +    // bit 3 set: not web
                      HostV6Record(longName, 9, 0x08, 0, 0) + "partial";
  struct Case {
    uint8_t version;
    uint8_t trashed;
    uint8_t shared;
  } cases[] = {{14, 0, 0}, {15, 1, 0}, {16, 1, 1}};
  MemoryDatabase db;
  for (const Case& c : cases) {
    auto list = Converted(db, table, c.version);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->GetCount(), 3) << int(c.version);
    procrec hidden = VRefPtr<VMethodInfo_resource>::Adopt(list->RetainNthMethodInfo(1))->GetRecord();
    EXPECT_EQ(hidden.methodID, 7);
    EXPECT_EQ(hidden.invisible, 1);
    EXPECT_EQ(hidden.publishedWeb, 1);
    EXPECT_EQ(hidden.publishedSoap, 0);
    EXPECT_EQ(hidden.trashed, c.trashed) << int(c.version);
    EXPECT_EQ(hidden.shared, c.shared) << int(c.version);
    // Legacy groups 3 and 4 become 15003 and 15004.
    EXPECT_EQ(hidden.owner, 15003);
    EXPECT_EQ(hidden.access, 15004);
    EXPECT_EQ(hidden.preemptive, 0);
    procrec service = VRefPtr<VMethodInfo_resource>::Adopt(list->RetainNthMethodInfo(2))->GetRecord();
    EXPECT_EQ(service.methodID, -2);
    EXPECT_EQ(service.publishedSoap, 1);
    EXPECT_EQ(service.publishedWsdl, 1);
    EXPECT_EQ(service.publishedWeb, 0);
    // The 40-character name is cut to 31.
    EXPECT_EQ(Name(VRefPtr<VMethodInfo_resource>::Adopt(list->RetainNthMethodInfo(3)).Get()), std::string(31, 'x'));
  }
  // An empty table still converts into a whole, empty list.
  auto none = Converted(db, "", 15);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->GetCount(), 0);
}

// The internal dialogs' list comes from a resource file of the chain, big-endian, through the flipper.
TEST(MethodListStored, TheInternalDialogsListComesFromTheChain) {
  // Installs the engine's byte-order flippers that the chain's resources pass through.
  ASSERT_EQ(MyCoreEndianFlipProcInit(), 0);
  std::string folder = strata_test::MakeFolder("q7-method-list-chain");
  std::string path = folder + "/Dialogs.rsrc";
  {
    std::string v6 = V6Record("Login", 12, 0x00, 0, 0) + V6Record("Alert", 13, 0x01 | 0x40, 0, 0);
    // A resource file holding 'TPQ7' id 5 in its big-endian version-6 form.
    std::string bytes = os::test::Layout({{kMethodListResType, 5, "", v6}});
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(out);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  int16_t ref = os::OpenResFile(path);
  ASSERT_GT(ref, 0);
  auto chain = VRefPtr<kelp::VResourceChain>::Adopt(new kelp::VResourceChain());
  chain->AddRef(ref, true);
  MemoryDatabase db;
  auto list = VRefPtr<VMethodList_resource>::Adopt(
      VMethodList_resource::LoadDialQ7ProjectMethodList(db.database.Get(), chain.Get(), 5));
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->IsEditable());
  EXPECT_EQ(list->GetContainer(), nullptr);
  ASSERT_EQ(list->GetCount(), 2);
  EXPECT_EQ(list->GetMethodIDFromName(VString("Alert")), 13);
  auto alert = VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(13));
  EXPECT_TRUE(alert->IsInvisible());
  EXPECT_FALSE(alert->IsShared());  // version 15 ignores the shared bit
  EXPECT_EQ(alert->GetPublishedWeb(), 1);
  EXPECT_FALSE(list->SetMethodName(13, VString("Changed"), nullptr));
  EXPECT_FALSE(list->AddMethodWithLegacyInfo(14, Record("More"), nullptr));

  // No such list in the chain: a new empty one.
  auto fresh = VRefPtr<VMethodList_resource>::Adopt(
      VMethodList_resource::LoadDialQ7ProjectMethodList(db.database.Get(), chain.Get(), 6));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->GetCount(), 0);
  chain = nullptr;
  strata_test::RemoveFolder(folder);
}

TEST(MethodListStored, ListsOfTheOtherByteOrderSwap) {
  procrec record = RecordWithID("Swap", 0x01020304);
  record.owner = 0x0A0B0C0D;
  record.access = -2;
  record.restTable = 0x0102;
  record.preemptive = 2;
  std::string host = ListBytes({record, RecordWithID("Two", 2)});
  std::string data = host;
  // Out: every number of the header and the records turns.
  VMethodList_resource::ByteSwapResource(data.data(), int32_t(data.size()), false);
  // The marker reads the same both ways and the reserved bytes are zero. The count 2 appears
  // big-endian, as the expected bytes assume a little-endian host.
  EXPECT_EQ(std::string(data.data(), 8), std::string("\xFF\xFF\0\0\0\0\0\x02", 8));
  const char* first = data.data() + 8;
  // methodID sits at offset 32 of the record, owner at 36 and access at 40, each a 32-bit number
  // that turns.
  EXPECT_EQ(std::string(first + 32, 4), std::string("\x01\x02\x03\x04", 4));
  // restTable is at offset 54 (32 + 3 * 4 + 10 single bytes), a 16-bit number.
  EXPECT_EQ(std::string(first + 54, 2), std::string("\x01\x02", 2));
  // Single bytes such as preemptive at offset 49 do not move.
  EXPECT_EQ(first[49], 2);
  // Back in: the same bytes; the containers' swapper takes the same way for a list with its marker.
  ASSERT_TRUE(SwapResource(true, kMethodListResType, int32_t(data.size()), data.data()));
  EXPECT_EQ(data, host);
  // A count beyond the bytes swaps only the records there are.
  std::string shortList = ListBytes({record}, -1, 1000);
  VMethodList_resource::ByteSwapResource(shortList.data(), int32_t(shortList.size()), false);
  VMethodList_resource::ByteSwapResource(shortList.data(), int32_t(shortList.size()), true);
  EXPECT_EQ(shortList, ListBytes({record}, -1, 1000));
  // Four bytes cannot hold the 8-byte header, so nothing turns.
  VMethodList_resource::ByteSwapResource(shortList.data(), 4, true);  // no room for a header: unchanged
  EXPECT_EQ(shortList, ListBytes({record}, -1, 1000));
}

TEST(MethodInfo, IconsVisibilityAndNames) {
  MemoryDatabase db;
  struct Case {
    const char* what;
    void (*change)(procrec&);
    int32_t icon;
  } cases[] = {
      {"plain", [](procrec&) {}, 602},
      {"invisible", [](procrec& r) { r.invisible = 1; }, 618},
      {"trashed", [](procrec& r) { r.trashed = 1; }, 618},
      {"web", [](procrec& r) { r.publishedWeb = 1; }, 612},
      {"web service", [](procrec& r) { r.publishedSoap = 1; }, 611},
      {"web service and web", [](procrec& r) { r.publishedSoap = 1; r.publishedWeb = 1; }, 611},
      {"web service in the WSDL", [](procrec& r) { r.publishedSoap = 1; r.publishedWsdl = 1; }, 613},
  };
  // Each case adds its method under the next id, so ids 2 and 3 are the invisible and trashed
  // ones.
  int32_t id = 1;
  for (const Case& c : cases) {
    auto method = method_list_test::AddMethod(db.database.Get(), id++, c.what, c.change);
    ASSERT_TRUE(method) << c.what;
    EXPECT_EQ(method->GetIconID(), c.icon) << c.what;
  }
  auto invisible = VRefPtr<VMethodInfo_resource>::Adopt(db.List()->RetainMethodInfo(2));
  EXPECT_FALSE(invisible->IsVisible(false));
  EXPECT_TRUE(invisible->IsVisible(true));
  // The trashed method stays hidden even when invisible methods are included.
  EXPECT_FALSE(VRefPtr<VMethodInfo_resource>::Adopt(db.List()->RetainMethodInfo(3))->IsVisible(true));
  EXPECT_TRUE(invisible->IsAllowed(nullptr));
  EXPECT_EQ(invisible->GetDatabase(), db.database.Get());

  // Legacy group numbers move 15000 away from zero (no security manager to check them against).
  auto grouped = method_list_test::AddMethod(db.database.Get(), 50, "Compiler_Setup", [](procrec& r) {
    r.owner = 3;
    r.access = -4;
  });
  EXPECT_EQ(grouped->GetOwner(), 15003);
  EXPECT_EQ(grouped->GetAccess(), -15004);
  EXPECT_TRUE(grouped->IsCompilerMethod());
  EXPECT_FALSE(invisible->IsCompilerMethod());

  // The decorated name tells the database unless it is the application's.
  VString decorated;
  grouped->GetDecoratedName(decorated);
  // "Memory" is the database's name, set by MemoryDatabase.
  EXPECT_EQ(decorated.ToUTF8(), "Compiler_Setup (Memory)");
  VQ7Database::SetApplicationDatabase(db.database.Get());
  grouped->GetDecoratedName(decorated);
  EXPECT_EQ(decorated.ToUTF8(), "Compiler_Setup");
  // Resets the application database so later tests see none.
  VQ7Database::SetApplicationDatabase(nullptr);
}

TEST(MethodListIterator, WalksAListThenSharedMethodsOfComponentsOrHost) {
  MemoryDatabase host, first, second;
  using method_list_test::AddMethod;
  ASSERT_TRUE(AddMethod(host.database.Get(), 1, "HostA"));
  ASSERT_TRUE(AddMethod(host.database.Get(), 2, "HostShared", [](procrec& r) { r.shared = 1; }));
  ASSERT_TRUE(AddMethod(first.database.Get(), 1, "Private"));
  ASSERT_TRUE(AddMethod(first.database.Get(), 2, "Exported", [](procrec& r) { r.shared = 1; }));
  ASSERT_TRUE(AddMethod(first.database.Get(), 3, "(Trashed", [](procrec& r) { r.shared = 1; r.trashed = 1; }));
  ASSERT_TRUE(AddMethod(second.database.Get(), 1, "AlsoExported", [](procrec& r) { r.shared = 1; }));
  // The components are added in this order, which is the order their shared methods are walked.
  host.database->AddComponent(first.database.Get());
  host.database->AddComponent(second.database.Get());
  VQ7Database::SetApplicationDatabase(host.database.Get());

  auto walk = [](VMethodListIterator& it) {
    std::vector<std::string> names;
    for (; it.Current(); ++it) names.push_back(Name(it.Current()));
    return names;
  };
  VMethodListIterator own(first.List());
  // A list walked alone gives every method, trashed ones included.
  EXPECT_EQ(walk(own), (std::vector<std::string>{"Private", "Exported", "(Trashed"}));
  VMethodListIterator hostOnly(host.database.Get(), false);
  EXPECT_EQ(walk(hostOnly), (std::vector<std::string>{"HostA", "HostShared"}));
  VMethodListIterator hostAndComponents(host.database.Get(), true);
  // After the host's own list come the shared methods of each component: the trashed shared one
  // stays in, Private is left out.
  EXPECT_EQ(walk(hostAndComponents),
            (std::vector<std::string>{"HostA", "HostShared", "Exported", "(Trashed", "AlsoExported"}));
  VMethodListIterator component(second.database.Get(), true);
  // A component's walk gives its own list, then the host's shared methods only.
  EXPECT_EQ(walk(component), (std::vector<std::string>{"AlsoExported", "HostShared"}));
  // A null list has no current method from the start.
  VMethodListIterator empty(static_cast<const VMethodList_resource*>(nullptr));
  EXPECT_EQ(empty.Current(), nullptr);
  VQ7Database::SetApplicationDatabase(nullptr);
}
