// The resource manager's chain, handles, file ids, copies of containers and listeners, over
// in-memory containers and a container double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vuuid.h"
#include "structure/pseudo_resources.h"

namespace {

using kelp::VString;

constexpr uint32_t kText = 0x54455854;  // 'TEXT'
constexpr uint32_t kForm = 0x464F5137;  // 'FOQ7'

// Prints a handle's bytes as text, using the handle's own size, and prints "<null>" for a null
// handle so that a failed lookup still compares as a string.
std::string Bytes(char** handle) { return handle ? std::string(*handle, size_t(gethsize(handle))) : "<null>"; }

// Builds a descriptor from the given name and the current time, then adds the bytes under (type,
// id), asking for no stamp back; the container's error code is returned unchanged.
int16_t Add(CPseudoResContainer* container, uint32_t type, int32_t id, const std::string& bytes,
            const char* name = "") {
  VResourceInfo info(VString(name), kelp::VTime::Now());
  return container->AddResData(bytes.data(), int32_t(bytes.size()), type, id, &info, nullptr, true);
}

TEST(ResourceManager, SearchesTheChainFromTheCurrentContainer) {
  CPseudoResManager manager;
  auto* older = new VMemoryResContainer(&manager);
  manager.AddResFile(older);
  auto* newer = new VMemoryResContainer(&manager);
  manager.AddResFile(newer);
  // Each container added to the chain becomes the current one.
  ASSERT_EQ(manager.GetCurFile(), newer);
  Add(older, kText, 1, "old one", "first");
  Add(older, kText, 2, "old two");
  Add(newer, kText, 2, "new two");
  Add(newer, kText, 3, "new three");

  int16_t error = 0;
  // Id 1 exists only in the older container, so the search starts at the current (newer) container
  // and falls through to the older one.
  EXPECT_EQ(Bytes(manager.GetRes(kText, 1, &error)), "old one");
  EXPECT_EQ(error, 0);
  // Id 2 exists in both containers; the newer one is searched first, so its copy wins.
  EXPECT_EQ(Bytes(manager.GetRes(kText, 2, &error)), "new two");
  EXPECT_EQ(manager.FindID(kText, 1), older);
  // "new three" is 9 bytes long.
  EXPECT_EQ(manager.GetResSize(kText, 3), 9);
  VString name("left over");
  EXPECT_EQ(manager.GetResName(kText, 1, name), 0);
  EXPECT_EQ(name, VString("first"));
  // A failed name lookup empties the output instead of leaving "left over" in it.
  EXPECT_EQ(manager.GetResName(kText, 99, name), kResErrNotFound);
  EXPECT_TRUE(name.IsEmpty());
  uint32_t stamp = 7;
  // A stamp lookup for a missing id answers kResErrForeignHandle, not kResErrNotFound, and it
  // zeroes the stamp.
  EXPECT_EQ(manager.GetResStamp(kText, 99, stamp), kResErrForeignHandle);
  EXPECT_EQ(stamp, 0u);

  // An older container made current hides the newer ones.
  manager.SetCurFile(older);
  // The search runs from the current container toward the older ones only, so id 3, which is in
  // the newer container, is not found.
  EXPECT_EQ(manager.GetRes(kText, 3, &error), nullptr);
  EXPECT_EQ(error, kResErrNotFound);
  EXPECT_EQ(Bytes(manager.GetRes(kText, 2, &error)), "old two");
  // A container that is not in the chain is not made current.
  CPseudoResManager other;
  auto* stranger = new VMemoryResContainer(&other);
  // The stranger was created with a different manager and was never added to this chain.
  manager.SetCurFile(stranger);
  EXPECT_EQ(manager.GetCurFile(), older);

  // Handles are found among the created containers, in or out of the chain.
  char** handle = manager.GetRes(kText, 2, nullptr);
  EXPECT_EQ(manager.FindRes(handle), older);
  int32_t id = 0;
  uint32_t type = 0;
  EXPECT_TRUE(manager.GetResInfo(handle, &id, &type));
  EXPECT_EQ(id, 2);
  EXPECT_EQ(type, kText);
  // A handle that no container created.
  char** foreign = nouvhandle(4);
  EXPECT_FALSE(manager.GetResInfo(foreign, &id, &type));
  // A failed lookup still fills both outputs, with the foreign sentinels.
  EXPECT_EQ(id, kResForeignID);
  EXPECT_EQ(type, kResForeignType);
  EXPECT_EQ(manager.WriteResource(foreign), kResErrForeignHandle);
  EXPECT_EQ(manager.WriteResource(nullptr), kResErrForeignHandle);
  EXPECT_FALSE(manager.HPurgeRes(foreign));
  EXPECT_FALSE(manager.ReloadRes(foreign));
  // The test allocated the foreign handle, so it frees it.
  effhandle(foreign);

  // Removing the current container makes its successor current; the last one, its predecessor.
  manager.SetCurFile(newer);
  // Newer is the last container in the chain, so its predecessor (older) becomes current.
  manager.RemoveFile(newer);
  EXPECT_EQ(manager.GetCurFile(), older);
  EXPECT_EQ(manager.GetFirstFile(), older);
  manager.AddResFile(newer);
  manager.SetCurFile(older);
  // Marks older as the database's resource file; closing it below clears that mark.
  manager.SetDBResFalse(older);
  EXPECT_EQ(older->GetKind(), kResKindStructure);
  // Closing removes the container from the chain and moves the current file to its successor.
  older->Close(true);
  EXPECT_EQ(manager.GetCurFile(), newer);
  EXPECT_EQ(manager.GetDBResFile(), nullptr);
  newer->Close(true);
  EXPECT_EQ(manager.GetCurFile(), nullptr);
  // With no current container, adding fails, counting gives 0 and the size lookup gives -1.
  EXPECT_EQ(manager.AddRes(nullptr, kText, 1, true), kResErrNoCurrentFile);
  EXPECT_EQ(manager.CountRes(kText), 0);
  EXPECT_EQ(manager.GetResSize(kText, 1), -1);
  // The stranger never joined a chain, but it still has to be closed.
  stranger->Close(false);
}

// An in-memory container's database stamp moves with every change to any resource, a removal too,
// and with nothing else: a caller that kept what it read at one stamp knows it still holds.
TEST(ResourceManager, AMemoryContainersDatabaseStampMovesWithEveryChange) {
  CPseudoResManager manager;
  auto* container = new VMemoryResContainer(&manager);
  manager.AddResFile(container);
  // A new container starts at stamp 0.
  EXPECT_EQ(container->GetDatabaseStamp(), 0u);
  uint32_t last = 0;
  // Compares the stamp with the value seen at the previous call and then records it, so each call
  // reports a change since the last check only.
  auto moved = [&] {
    uint32_t now = container->GetDatabaseStamp();
    bool changed = now != last;
    last = now;
    return changed;
  };
  ASSERT_EQ(Add(container, kText, 1, "one"), 0);
  EXPECT_TRUE(moved()) << "added";
  int16_t error = 0;
  char** handle = container->GetRes(kText, 1, &error);
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(moved()) << "read";
  EXPECT_EQ(container->WriteResource(handle), 0);
  EXPECT_TRUE(moved()) << "written";
  EXPECT_EQ(container->RemoveResource(kText, 1), 0);
  EXPECT_TRUE(moved()) << "removed";
  // The second removal finds nothing, so the stamp must stay put.
  EXPECT_EQ(container->RemoveResource(kText, 1), kResErrNotFound);
  EXPECT_FALSE(moved()) << "nothing removed";
  container->Close(true);
}

TEST(ResourceManager, FileIDsAreReused) {
  CPseudoResManager manager;
  auto* first = new VMemoryResContainer(&manager);
  // The id is given out when the container is created, before it joins any chain.
  int16_t id = first->GetFileID();
  ASSERT_GT(id, 0);
  // The lookup is static, so it spans every manager.
  EXPECT_EQ(CPseudoResManager::FindFileByID(id), first);
  first->Close(false);
  EXPECT_EQ(CPseudoResManager::FindFileByID(id), nullptr);
  auto* second = new VMemoryResContainer(&manager);
  // The id freed by closing the first container is handed out again.
  EXPECT_EQ(second->GetFileID(), id);
  // Zero, negative and never-issued ids all give null.
  EXPECT_EQ(CPseudoResManager::FindFileByID(0), nullptr);
  EXPECT_EQ(CPseudoResManager::FindFileByID(-3), nullptr);
  EXPECT_EQ(CPseudoResManager::FindFileByID(30000), nullptr);
  // The created list holds containers whether or not they are in the chain, and closing removes
  // them from it.
  EXPECT_EQ(manager.GetCreatedFiles(), std::vector<CPseudoResContainer*>{second});
  second->Close(false);
  EXPECT_TRUE(manager.GetCreatedFiles().empty());

  int16_t error = 0;
  // A null file gives no container and kResErrIO.
  EXPECT_EQ(manager.OpenLegacyFile(nullptr, &error), nullptr);
  EXPECT_EQ(error, kResErrIO);
  // The output is preset to a non-null value to prove that the failing call clears it.
  CPseudoResContainer* client = reinterpret_cast<CPseudoResContainer*>(1);
  EXPECT_EQ(manager.OpenFileOnServer(nullptr, kelp::VUUID(), &client), -10001);
  EXPECT_EQ(client, nullptr);
}

// A source that lists (type, 1..count) resources of each of its types and has no resource at
// `missing`; AddResData refuses `refusedID`.
class FakeSource : public CPseudoResContainer {
 public:
  // The base is built with no manager; only the virtual lookups below are used.
  FakeSource() : CPseudoResContainer(nullptr, true, nullptr) {}
  // Frees every handle that GetIndRes made.
  ~FakeSource() override {
    for (auto& [key, handle] : fHandles) effhandle(handle);
  }
  // The position of each type in fTypes is the order in which Clone walks the types.
  int32_t CompteTypes() override { return int32_t(fTypes.size()); }
  // The index is 1-based: index 1 reads fTypes[0].
  uint32_t GetIndTyp(int16_t index) override { return fTypes[size_t(index) - 1]; }
  // Every type lists the same number of resources.
  int32_t CountRes(uint32_t) override { return fCount; }
  // Ids equal indices. The one missing (type, index) gives null; any other resource is made on
  // first use with the bytes "r<index>" and cached, so repeated reads return the same handle and
  // GetResInfo can map it back.
  char** GetIndRes(uint32_t type, int32_t index) override {
    if (type == fMissingType && index == fMissing) return nullptr;
    char*** slot = &fHandles[{type, index}];
    if (!*slot) {
      std::string bytes = "r" + std::to_string(index);
      *slot = nouvhandle(int64_t(bytes.size()));
      std::memcpy(**slot, bytes.data(), bytes.size());
    }
    return *slot;
  }
  // A linear reverse lookup from handle to key; a handle this source did not make returns false.
  bool GetResInfo(char** handle, int32_t* outID, uint32_t* outType) override {
    for (auto& [key, held] : fHandles) {
      if (held != handle) continue;
      *outID = key.id;
      *outType = key.type;
      return true;
    }
    return false;
  }
  // The name "name <id>" lets the copies be traced in the recorded list.
  int16_t GetResName(uint32_t, int32_t id, VString& out) override {
    out = VString("name ") + VString(std::to_string(id));
    return 0;
  }
  // Counts purges instead of freeing anything; the handles stay owned by fHandles.
  void HPurgeRes(char**) override { ++fPurged; }

  std::vector<uint32_t> fTypes;
  int32_t fCount = 3;
  uint32_t fMissingType = 0;
  int32_t fMissing = 0;
  int fPurged = 0;
  std::map<CMapKeyRes, char**> fHandles;
};

class RecordingTarget : public VMemoryResContainer {
 public:
  explicit RecordingTarget(CPseudoResManager* manager) : VMemoryResContainer(manager) {}
  int16_t AddResData(const void* data, int32_t size, uint32_t type, int32_t id, const VResourceInfo* info,
                     uint32_t* outStamp, bool flag) override {
    // Refuses the chosen (type, id) before recording it, so refused resources never appear in
    // fAdded.
    if (type == fRefusedType && id == fRefusedID) return kResErrFailed;
    // Records the copy as "<low byte of type>/<id>:<name>".
    fAdded.push_back(std::to_string(type & 0xFF) + "/" + std::to_string(id) + ":" + info->GetName().ToUTF8());
    return VMemoryResContainer::AddResData(data, size, type, id, info, outStamp, flag);
  }
  // Records that Clone emptied the target, and leaves its contents alone.
  bool RemoveAll() override {
    fEmptied = true;
    return true;
  }
  uint32_t fRefusedType = 0;
  int32_t fRefusedID = 0;
  bool fEmptied = false;
  std::vector<std::string> fAdded;
};

TEST(ResourceManager, CloneCopiesEveryResourceAndStopsAtADamagedOne) {
  CPseudoResManager manager;
  FakeSource source;
  source.fTypes = {kText, kForm};
  auto* target = new RecordingTarget(&manager);
  // A refused copy skips the rest of its type only.
  target->fRefusedType = kText;
  target->fRefusedID = 2;
  // A refusal does not make Clone fail.
  EXPECT_TRUE(target->Clone(&source, nullptr));
  // Clone empties the target before copying.
  EXPECT_TRUE(target->fEmptied);
  // kText's low byte is 84 and kForm's is 55. TEXT 1 is copied, TEXT 2 is refused and TEXT 3 is
  // skipped, then FORM 1 to 3 are all copied.
  EXPECT_EQ(target->fAdded, (std::vector<std::string>{"84/1:name 1", "55/1:name 1", "55/2:name 2", "55/3:name 3"}));
  // Four purges, matching the four resources that were copied.
  EXPECT_EQ(source.fPurged, 4);

  // A missing resource stops the whole copy.
  target->fAdded.clear();
  target->fRefusedType = 0;
  source.fMissingType = kText;
  source.fMissing = 2;
  // A missing resource makes Clone return false.
  EXPECT_FALSE(target->Clone(&source, nullptr));
  // Only TEXT 1 got in before TEXT 2 came back missing; FORM is never reached.
  EXPECT_EQ(target->fAdded, (std::vector<std::string>{"84/1:name 1"}));

  // A filter renames types, drops resources and stops the copy.
  struct RenamingFilter : IResourceFilter {
    // Drops every id 1, moves each type up by one, and asks to stop at FORM 2.
    bool Filter(uint32_t type, int32_t id, bool, char**&, uint32_t* newType, bool& goOn) override {
      if (type == kForm && id == 2) goOn = false;
      *newType = type + 1;
      return id != 1;
    }
  } filter;
  target->fAdded.clear();
  source.fMissingType = 0;
  EXPECT_FALSE(target->Clone(&source, &filter));
  // TEXT 2 and 3 arrive as 85, FORM 1 is dropped, and FORM 2 is still copied as 56 before the copy
  // stops, so FORM 3 never comes and Clone returns false.
  EXPECT_EQ(target->fAdded, (std::vector<std::string>{"85/2:name 2", "85/3:name 3", "56/2:name 2"}));
  target->Close(false);
}

// Listeners are plain functions, so they record what they hear in a global.
std::vector<std::string> sHeard;
void HeardA(uint32_t type, int32_t id, int16_t kind) {
  // Records "A<low byte of type>/<id>/<kind>".
  sHeard.push_back("A" + std::to_string(type & 0xFF) + "/" + std::to_string(id) + "/" + std::to_string(kind));
}
void HeardB(uint32_t type, int32_t id, int16_t kind) {
  sHeard.push_back("B" + std::to_string(type & 0xFF) + "/" + std::to_string(id) + "/" + std::to_string(kind));
}

TEST(ResourceManager, ListenersHearEachChangeOnceInOrderWhenTheyCheck) {
  sHeard.clear();
  CPseudoResManager::AddListener(kText, &HeardA);
  CPseudoResManager::AddListener(kText, &HeardA);  // once only
  // A second listener on another type, to check that the queue keeps the order across types.
  CPseudoResManager::AddListener(kForm, &HeardB);
  CPseudoResManager::NotifyResChanged(kText, 4, kResChangeAdded);
  CPseudoResManager::NotifyResChanged(0x11111111, 4, kResChangeAdded);  // nobody listens
  CPseudoResManager::NotifyResChanged(kForm, 5, kResChangeName);
  CPseudoResManager::NotifyResChanged(kText, 4, kResChangeRemoved);
  EXPECT_TRUE(sHeard.empty()) << "nothing runs before the process checks its messages";
  CPseudoResManager::CheckResMessages();
  // The queue keeps the order of the notifications and drops the type nobody listens to; the kinds
  // added, name and removed arrive as 3, 2 and 4.
  EXPECT_EQ(sHeard, (std::vector<std::string>{"A84/4/3", "B55/5/2", "A84/4/4"}));
  // The first check drained the queue, so nothing new arrives.
  CPseudoResManager::CheckResMessages();
  EXPECT_EQ(sHeard.size(), 3u);

  // HeardA goes here; HeardB is left for DeinitResMessages to remove.
  CPseudoResManager::DelListener(kText, &HeardA);
  VResMessageArray* queue = new VResMessageArray();
  DeinitResMessages(&queue, 0);  // the main process's listeners go
  // The queue is deleted and the caller's pointer is nulled.
  EXPECT_EQ(queue, nullptr);
  EXPECT_EQ(VResListenerArray::CountListeners(), 0);
}

TEST(ResourceInfo, StreamFormAndTimeStamps) {
  kelp::VTime time;
  ASSERT_TRUE(time.FromUTCTime(2020, 5, 17, 10, 30, 15));
  // The name has non-ASCII characters to check that the text survives the trip through the stream.
  VResourceInfo info(VString("Form «A»"), time);
  kelp::VMemoryStream stream;
  ASSERT_EQ(stream.OpenWriting(), kelp::VE_OK);
  ASSERT_EQ(info.WriteToStream(&stream), kelp::VE_OK);
  stream.CloseWriting();
  ASSERT_EQ(stream.OpenReading(), kelp::VE_OK);
  VResourceInfo read;
  ASSERT_EQ(read.ReadFromStream(&stream), kelp::VE_OK);
  EXPECT_EQ(read.GetName(), info.GetName());
  EXPECT_EQ(read.GetModificationTime(), time);
  stream.CloseReading();

  // A stream cut short or of another kind is refused, the descriptor unchanged.
  kelp::VMemoryStream cut(stream.GetDataPtr(), stream.GetDataSize() - 3);
  cut.OpenReading();
  VResourceInfo partial(VString("kept"), time);
  EXPECT_NE(partial.ReadFromStream(&cut), kelp::VE_OK);
  EXPECT_EQ(partial.GetName(), VString("kept"));

  kelp::VTime epoch;
  // Stamp 0 is 1904-01-01.
  VResourceInfo::ConvertTimeStampToVTime(0, epoch, false);
  kelp::sLONG year, month, day, hour, minute, second, ms;
  epoch.GetUTCTime(year, month, day, hour, minute, second, ms);
  EXPECT_EQ(year * 10000 + month * 100 + day, 19040101);
  kelp::VTime unix;
  unix.FromUnixMilliseconds(0);
  int32_t stamp = 0;
  VResourceInfo::ConvertVTimeToTimeStamp(unix, &stamp);
  // The Unix epoch falls 2082844800 seconds after stamp 0, so stamps count seconds from 1904.
  EXPECT_EQ(uint32_t(stamp), 2082844800u);
  // Stamps are unsigned: the largest one lies in 2040.
  kelp::VTime late;
  VResourceInfo::ConvertTimeStampToVTime(0xFFFFFFFF, late, false);
  late.GetUTCTime(year, month, day, hour, minute, second, ms);
  EXPECT_EQ(year, 2040);
  // The milliseconds are dropped, and the Unix seconds are moved onto the 1904 origin.
  EXPECT_EQ(VResourceInfo::GetModificationTimeAsTimeStamp(&info),
            uint32_t((time.GetUnixMilliseconds() / 1000) + 2082844800));
}

TEST(ResourceSwapping, UnknownTypesAreLeftAsTheyAre) {
  uint8_t data[4] = {1, 2, 3, 4};
  // With no swapper registered for the type, the call reports false and leaves the bytes as they
  // are.
  EXPECT_FALSE(SwapResource(true, kText, 4, data));
  EXPECT_EQ(data[0], 1);
  RegisterResourceSwapper(kText, [](bool, uint32_t, int32_t size, void* bytes) {
    std::reverse(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + size);
    return true;
  });
  // The registered swapper reverses the four bytes, so data becomes {4, 3, 2, 1}.
  EXPECT_TRUE(SwapResource(false, kText, 4, data));
  EXPECT_EQ(data[0], 4);
  // Registering null removes the type's swapper.
  RegisterResourceSwapper(kText, nullptr);
  EXPECT_FALSE(SwapResource(true, kText, 4, data));
}

}  // namespace
