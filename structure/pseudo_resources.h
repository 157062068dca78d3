// Design resources: typed, numbered, named blocks of bytes (forms, method tokens, lists, users...)
// kept in containers. CPseudoResContainer is what every store answers (its base answers for what a
// store does not support); CPseudoResManager chains containers and searches them from the current
// one; VMemoryResContainer keeps resources in memory for a database that has no structure file.
//
// Handles. A handle (char**) that a container hands out stays the container's: it is shared by
// every caller until the container disposes, reloads or detaches it. Callers lock, purge or detach
// it only through the manager or the container, and never free it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "structure/res_messages.h"

namespace kelp {
class VBlob;
class VFile;
class VStream;
class VUUID;
}  // namespace kelp
class CStrataBase;
class CPseudoResContainer;
class CPseudoResManager;
class CPseudoResStrata;

// Result codes of the manager and the containers.
constexpr int16_t kResErrNone = 0;
constexpr int16_t kResErrFailed = -1;         // the store refused or failed; unsupported operation
constexpr int16_t kResErrForeignHandle = -3;  // the handle is no container's; no container has (type, id)
constexpr int16_t kResErrNoCurrentFile = -4;  // no current container, or not open for writing
constexpr int16_t kResErrNotFound = -5;
constexpr int16_t kResErrNoData = -6;         // the resource exists without data
constexpr int16_t kResErrReadOnly = -8;
constexpr int16_t kResErrNoFreeID = -9;
constexpr int16_t kResErrIO = -36;
constexpr int16_t kResErrMemory = -108;

// What GetResInfo answers for a handle no container owns.
constexpr uint32_t kResForeignType = 0x21212121;  // '!!!!'
constexpr int32_t kResForeignID = -10000;
// What GetIndTyp answers for an index without a type.
constexpr uint32_t kResNoType = 0x3F3F3F3F;  // '????'

// Container kinds.
constexpr uint32_t kResKindStructure = 0x42415335;  // 'BAS5': a structure's own container, a client's
constexpr uint32_t kResKindAlternate = 0x416C4442;  // 'AlDB'
constexpr uint32_t kResKindFile = 0x4E6F6E65;       // 'None': a resource file
constexpr uint32_t kResKindLocal = 0x4C4F4334;      // 'LOC4'

// Actions of CPseudoResContainer::ActionRes.
enum EResAction : int16_t {
  kResActionLock = 1,
  kResActionUnlock = 2,
  kResActionPurge = 3,
  kResActionUnpurge = 4,
  kResActionDetach = 5,
  kResActionWrite = 6,
};

// Change kinds sent to listeners.
enum EResChange : int16_t {
  kResChangeData = 1,
  kResChangeName = 2,
  kResChangeAdded = 3,
  kResChangeRemoved = 4,
  kResChangeTypeRemoved = 5,
};

// The byte-order procedure of a container: (into host order, type, size, data) -> done.
using ResSwapProc = bool (*)(bool toHost, uint32_t type, int32_t size, void* data);

// The default byte-order procedure of every container: dispatches by type to the swapper
// registered for it, else to the rules by type of current and older resources (SwapResourceByType);
// false when the data are refused or no rule knows the type (the resource is then left as it is).
bool SwapResource(bool toHost, uint32_t type, int32_t size, void* data);
// The swapper registered for a type; null when none.
ResSwapProc FindResourceSwapper(uint32_t type);
// Registers (or, with null, removes) the swapper of a type.
void RegisterResourceSwapper(uint32_t type, ResSwapProc swapper);

// What goes with a resource when it is added or copied: its name (empty: none) and its
// modification time.
class VResourceInfo : public kelp::VObject {
 public:
  VResourceInfo(const kelp::VString& name, const kelp::VTime& time) : fName(name), fModificationTime(time) {}
  // An empty name (no name) and a zero time; with now, the current time.
  explicit VResourceInfo(bool now = false);

  const kelp::VString& GetName() const { return fName; }
  const kelp::VTime& GetModificationTime() const { return fModificationTime; }
  void SetName(const kelp::VString& name) { fName = name; }
  void SetModificationTime(const kelp::VTime& time) { fModificationTime = time; }

  // Stream form: the name, then the time, each as a value with its kind.
  kelp::VError WriteToStream(kelp::VStream* stream) const;
  kelp::VError ReadFromStream(kelp::VStream* stream);

  // Time stamps: unsigned seconds since 1904-01-01 00:00:00 (UTC, or local time with local).
  static void ConvertTimeStampToVTime(uint32_t stamp, kelp::VTime& out, bool local);
  static void ConvertVTimeToTimeStamp(const kelp::VTime& time, int32_t* out);
  // The stamp of info's time, or of now when info is null.
  static uint32_t GetModificationTimeAsTimeStamp(const VResourceInfo* info);

 private:
  kelp::VString fName;
  kelp::VTime fModificationTime;
};

// Called with a resource's bytes, without copying them.
class IPseudoResFunctor {
 public:
  virtual ~IPseudoResFunctor() = default;
  virtual void operator()(CPseudoResContainer* container, uint32_t type, int32_t id, const kelp::VBlob& data) = 0;
};

// Decides, during a copy of a container, whether and how each resource is copied: it may replace
// the handle (the copy disposes the replacement), change the type, drop the resource (false) or
// stop the copy (goOn false).
class IResourceFilter {
 public:
  virtual ~IResourceFilter() = default;
  virtual bool Filter(uint32_t type, int32_t id, bool crypted, char**& handle, uint32_t* newType, bool& goOn) = 0;
};

// The key of a handle-map entry: by type, then id.
struct CMapKeyRes {
  uint32_t type = 0;
  int32_t id = 0;
  bool operator<(const CMapKeyRes& other) const {
    return type != other.type ? type < other.type : id < other.id;
  }
  bool operator==(const CMapKeyRes& other) const { return type == other.type && id == other.id; }
};

// One entry of a store's handle map.
class CResEntry : public kelp::VObject {
 public:
  CResEntry(uint32_t type, int32_t id, char** handle) : fType(type), fID(id), fHandle(handle) {}
  // Copies size bytes into the entry's handle (made when it has none); size 0 empties an existing
  // handle. 0, or the handle layer's error (-108 when memory is short).
  int16_t SetData(const void* data, int32_t size);

  uint32_t fType;
  int32_t fID;
  char** fHandle;             // owned by the container; may be null
  bool fPurgeable = false;    // may be freed to regain memory
  bool fWasPurgeable = false;
  bool fLoaded = true;        // holds the resource's current data
};

// A store of design resources. Every operation has a base answer; a store overrides what it
// supports. "Code" results are 0 or a negative kResErr* code.
class CPseudoResContainer : public kelp::VObject {
 public:
  // Retains file (may be null), takes a file id, and reports itself to manager (may be null).
  CPseudoResContainer(kelp::VFile* file, bool readOnly, CPseudoResManager* manager);
  CPseudoResContainer(const CPseudoResContainer&) = delete;
  CPseudoResContainer& operator=(const CPseudoResContainer&) = delete;
  // Leaves the registry, the manager's chain and its created list; releases the file.
  ~CPseudoResContainer() override;

  virtual void DebugDump(kelp::VString& out) const;
  virtual int16_t AddResData(const void* data, int32_t size, uint32_t type, int32_t id, const VResourceInfo* info,
                             uint32_t* outStamp, bool flag);
  virtual int16_t AddResHandle(char** handle, uint32_t type, int32_t id, const VResourceInfo* info, bool flag);
  virtual int16_t GetResID(uint32_t type, const kelp::VString& name);
  virtual int16_t GetResName(uint32_t type, int32_t id, kelp::VString& out);
  virtual int16_t SetResName(uint32_t type, int32_t id, const kelp::VString& name);
  // A handle of 32-byte length-prefixed names (the caller's).
  virtual char** GetResNameList(uint32_t type);
  // A new vector the caller deletes.
  virtual std::vector<uint32_t>* GetResIDList(uint32_t type);
  virtual int16_t GetResIDList(uint32_t type, std::vector<int32_t>& out);
  virtual int16_t GetResIDListGreaterStamp(uint32_t type, uint32_t stamp, std::vector<int32_t>& out);
  virtual std::vector<uint32_t>* GetTypeList();
  virtual int32_t GetResSize(uint32_t type, int32_t id);
  virtual uint32_t GetIndTyp(int16_t index);
  virtual char** GetRes(uint32_t type, int32_t id, int16_t* outErr);
  virtual int16_t GetResBlob(uint32_t type, int32_t id, bool engineFlag, kelp::VBlob& out, bool* outNeedsSwap);
  virtual char** GetIndRes(uint32_t type, int32_t index);
  virtual int16_t ApplyToRes(uint32_t type, int32_t id, IPseudoResFunctor& functor);
  virtual int16_t RemoveResource(uint32_t type, int32_t id);
  virtual int16_t RemoveResources(uint32_t type);
  virtual bool WasPurgeable(char** handle);
  virtual int32_t CompteTypes();
  virtual char** GetResConnect(uint32_t type, int32_t id);
  virtual bool GetResInfo(char** handle, int32_t* outID, uint32_t* outType);
  virtual bool ReloadRes(char** handle);
  // A handle of 20-byte entries (the caller's).
  virtual char** GetResList();
  virtual int16_t WriteResource(char** handle);
  virtual int16_t WriteResourceData(uint32_t type, int32_t id, const void* data, int32_t size, uint32_t* outStamp);
  virtual bool FindID(uint32_t type, int32_t id);
  virtual int32_t LibereRes(int32_t bytes, int32_t unused);
  // Ends the container: closes its alternate container, then destroys it; the caller must not use
  // it afterwards.
  virtual void Close(bool final);
  virtual bool FindRes(char** handle);
  virtual bool IsCrypted(char** handle);
  virtual void HLockRes(char** handle);
  virtual void HUnlockRes(char** handle);
  virtual void HPurgeRes(char** handle);
  virtual void HUnpurgeRes(char** handle);
  virtual int16_t SetPurgeable(uint32_t type, int32_t id, bool purgeable);
  virtual void DetachRes(char** handle);
  virtual int16_t GetIndResAttributes(uint32_t type, int32_t index, int32_t* out);
  virtual int16_t GetResStamp(uint32_t type, int32_t id, uint32_t& out);
  virtual bool GetResModificationTime(uint32_t type, int32_t id, kelp::VTime& out);
  virtual int32_t CountRes(uint32_t type);
  virtual int32_t CountRes();
  virtual int16_t UniqueID(uint32_t type, int16_t* outErr);
  virtual int32_t UniqueID32(uint32_t type, int16_t* outErr);
  virtual bool RemoveAll();
  virtual uint32_t GetDatabaseStamp();
  virtual uint32_t CacheFileKind();
  virtual bool ActionRes(char** handle, int16_t action);

  // Calls swapProc into host order when doIt; else true.
  bool _SwapResource(bool doIt, uint32_t type, int32_t size, void* data);
  // The same into the order the data leave in.
  bool _SwapResourceEnvoi(bool doIt, uint32_t type, int32_t size, void* data);
  // Replaces this container's content by a copy of source's, through filter when given; false when
  // the copy stopped (a damaged resource, the filter's word).
  bool Clone(CPseudoResContainer* source, IResourceFilter* filter);

  kelp::VFile* GetFile() const { return fFile; }
  CPseudoResManager* GetManager() const { return fManager; }
  uint32_t GetKind() const { return fKind; }
  void SetKind(uint32_t kind) { fKind = kind; }
  CPseudoResContainer* GetAlternateFile() const { return fAlternateFile; }
  void SetAlternateFile(CPseudoResContainer* container) { fAlternateFile = container; }
  CPseudoResContainer* GetNext() const { return fNext.load(std::memory_order_acquire); }
  void SetNext(CPseudoResContainer* next) { fNext.store(next, std::memory_order_release); }
  bool IsReadOnly() const { return fReadOnly; }
  int16_t GetFileID() const { return fFileID; }
  void SetSwapProc(ResSwapProc proc) { fSwapProc = proc ? proc : &SwapResource; }

 protected:
  friend class CPseudoResManager;
  kelp::VFile* fFile;                       // retained; may be null
  CPseudoResManager* fManager;              // may be null
  uint32_t fKind = kResKindFile;
  CPseudoResContainer* fAlternateFile = nullptr;
  // The manager's chain: AddResFile links containers without the manager's lock, while searches
  // walk the chain under it.
  std::atomic<CPseudoResContainer*> fNext{nullptr};
  bool fReadOnly;
  int16_t fFileID = 0;                      // index + 1 in the shared registry
  ResSwapProc fSwapProc = &SwapResource;
};

// A container whose resources live in memory (the design resources of a database that has no
// structure file). Safe to use from several threads. AddResHandle takes the handle it is given.
class VMemoryResContainer : public CPseudoResContainer {
 public:
  explicit VMemoryResContainer(CPseudoResManager* manager);
  ~VMemoryResContainer() override;

  int16_t AddResData(const void* data, int32_t size, uint32_t type, int32_t id, const VResourceInfo* info,
                     uint32_t* outStamp, bool flag) override;
  int16_t AddResHandle(char** handle, uint32_t type, int32_t id, const VResourceInfo* info, bool flag) override;
  char** GetRes(uint32_t type, int32_t id, int16_t* outErr) override;
  // The data in host order (never needs a swap).
  int16_t GetResBlob(uint32_t type, int32_t id, bool engineFlag, kelp::VBlob& out, bool* outNeedsSwap) override;
  int32_t GetResSize(uint32_t type, int32_t id) override;
  int16_t GetResName(uint32_t type, int32_t id, kelp::VString& out) override;
  int16_t RemoveResource(uint32_t type, int32_t id) override;
  bool FindID(uint32_t type, int32_t id) override;
  bool FindRes(char** handle) override;
  bool GetResInfo(char** handle, int32_t* outID, uint32_t* outType) override;
  int16_t GetResStamp(uint32_t type, int32_t id, uint32_t& out) override;
  // The stamp of the last change of any resource (0 before the first): while it holds, nothing was
  // added, written or removed.
  uint32_t GetDatabaseStamp() override;
  int32_t CountRes(uint32_t type) override;
  int32_t CountRes() override;
  int32_t UniqueID32(uint32_t type, int16_t* outErr) override;
  // The handle already holds the resource's bytes: its stamp changes; kResErrNotFound for a handle
  // it does not hold.
  int16_t WriteResource(char** handle) override;
  // Detaching hands the handle to its holder; the container keeps a copy of the bytes as the
  // resource. Other actions have the base answer.
  bool ActionRes(char** handle, int16_t action) override;

 private:
  struct Resource {
    char** handle = nullptr;  // owned
    uint32_t stamp = 0;
    kelp::VString name;
  };
  mutable kelp::VCriticalSection fLock;
  std::map<CMapKeyRes, Resource> fResources;
  // Every change (a removal too) takes the next stamp under fLock; read without it, so that a reader
  // checking whether anything changed takes no lock.
  std::atomic<uint32_t> fLastStamp{0};
};

// The chain of containers of a database (or a component, a library), searched from the current
// container down. Not reference counted; it does not own its containers (they end with Close).
// Locks are taken in one order: the manager's, then a container's. A search holds the manager's lock
// while it calls each container, which takes its own; so a container never calls the manager while
// it holds its lock, and AddResFile, which a container calls from Init, takes no lock.
class CPseudoResManager : public kelp::VObject {
 public:
  CPseudoResManager() = default;
  CPseudoResManager(const CPseudoResManager&) = delete;
  CPseudoResManager& operator=(const CPseudoResManager&) = delete;
  ~CPseudoResManager() override;

  // --- the application's manager (g_resManager) and the shared file-id registry
  static int16_t InitManager();
  static int16_t RegisterResContainer(CPseudoResContainer* container);
  static void UnregisterResContainer(CPseudoResContainer* container);
  // Null for an id <= 0, beyond the registry or freed.
  static CPseudoResContainer* FindFileByID(int16_t id);

  // --- the chain
  void ResFileCreated(CPseudoResContainer* container);
  void ResFileClosed(CPseudoResContainer* container);
  // Puts the container at the head of the chain and makes it current. Takes no lock.
  void AddResFile(CPseudoResContainer* container);
  // Makes the container current when it is in the chain.
  void SetCurFile(CPseudoResContainer* container);
  void RemoveFile(CPseudoResContainer* container);
  // Designates the structure's own container (its kind becomes 'BAS5').
  void SetDBResFalse(CPseudoResContainer* container);
  CPseudoResContainer* GetCurFile() const;
  CPseudoResContainer* GetFirstFile() const;
  CPseudoResContainer* GetDBResFile() const;
  // The containers made with this manager, in creation order.
  std::vector<CPseudoResContainer*> GetCreatedFiles() const;
  void RegisterRemoteFile(int16_t serverFileID, CPseudoResContainer* client);
  void UnregisterRemoteFile(CPseudoResContainer* client);
  CPseudoResContainer* FindRemoteFileByServerFileID(int16_t serverFileID) const;

  // --- opening containers (each added to the chain; null and nothing added on failure)
  // A resource file of the program's own layout, read-only; null with the opening's error.
  CPseudoResContainer* OpenLegacyFile(kelp::VFile* file, int16_t* outErr);
  CPseudoResStrata* OpenStrata(kelp::VFile* file, CStrataBase* base, bool readOnly);
  // Asks the server for its resource file (request 11); out receives the client container or null.
  int16_t OpenFileOnServer(kelp::VFile* file, const kelp::VUUID& uuid, CPseudoResContainer** out);

  // --- searches along the chain from the current container
  int16_t GetResID(uint32_t type, const kelp::VString& name);
  int16_t GetResName(uint32_t type, int32_t id, kelp::VString& out);
  int16_t SetResName(uint32_t type, int32_t id, const kelp::VString& name);
  int32_t GetResSize(uint32_t type, int32_t id);
  char** GetRes(uint32_t type, int32_t id, int16_t* outErr);
  int16_t ApplyToRes(uint32_t type, int32_t id, IPseudoResFunctor& functor);
  CPseudoResContainer* FindID(uint32_t type, int32_t id);
  char** GetResConnect(uint32_t type, int32_t id);
  int16_t RemoveResource(uint32_t type, int32_t id);
  int16_t GetResStamp(uint32_t type, int32_t id, uint32_t& out);
  bool GetResModificationTime(uint32_t type, int32_t id, kelp::VTime& out);

  // --- the current container only
  int16_t AddRes(char** handle, uint32_t type, int32_t id, bool flag);
  std::vector<uint32_t>* GetResIDList(uint32_t type);
  int32_t CountRes(uint32_t type);

  // --- handles (their owner is found among the created containers)
  CPseudoResContainer* FindRes(char** handle);
  CPseudoResContainer* HomeRes(char** handle) { return FindRes(handle); }
  int16_t WriteResource(char** handle);
  bool HLockRes(char** handle);
  bool HUnlockRes(char** handle);
  bool HPurgeRes(char** handle);
  bool HUnpurgeRes(char** handle);
  bool DetachRes(char** handle);
  bool GetResInfo(char** handle, int32_t* outID, uint32_t* outType);
  bool ReloadRes(char** handle);

  // --- listeners of resource changes, and the messages queued in their processes
  // Registers proc for type for the calling process.
  static void AddListener(uint32_t type, ResMessageFunction proc);
  static void DelListener(uint32_t type, ResMessageFunction proc);
  // Queues the change in the process of every listener of type.
  static void NotifyResChanged(uint32_t type, int32_t id, int16_t kind);
  // Runs the calling process's pending messages.
  static void CheckResMessages();

 private:
  bool HandleAction(char** handle, int16_t action);

  mutable kelp::VCriticalSection fLock;
  // Set by AddResFile and SetDBResFalse without the lock (see AddResFile), read under it.
  std::atomic<CPseudoResContainer*> fCurrentFile{nullptr};
  std::atomic<CPseudoResContainer*> fFirstFile{nullptr};
  std::atomic<CPseudoResContainer*> fDBResFile{nullptr};
  std::vector<CPseudoResContainer*> fCreatedFiles;
  std::map<int16_t, CPseudoResContainer*> fRemoteFiles;
};

// The application's manager (InitManager).
extern CPseudoResManager* g_resManager;
