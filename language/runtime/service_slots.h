// The objects of the subsystems above the language that language roots and contexts keep for their
// processes: the document and XML managers, the window and menu stacks, the current form, the SQL and
// web state, the report controllers, the graph settings, the named lists, the semaphores and the debug
// log. The language holds them by kind without knowing their types. The subsystem that owns a kind
// says how one is made, retained and released (VServiceKind); the program installs every kind at
// start-up, before any language root exists (InstallServiceKind), and so does the language test
// harness. Using a kind nobody installed stops the program with a message that names it.
#pragma once

#include <atomic>
#include <cstdint>

enum class EServiceKind : uint8_t {
  // commands
  kFileManager,
  kXMLManager,
  kXMLSettings,
  kSerialPort,
  kLDAPClient,
  // ui
  kWindowStack,
  kMenuStack,
  // forms
  kCurrentForm,
  kTreeCommands,
  // sql
  kBeginEndSQLSession,
  kODBCBindings,
  // web
  kHTTPResponse,
  kSOAPClient,
  kSOAPContext,
  kCallScriptPHP,
  kAuthInfos,
  // tools
  kReportControllers,
  // media
  kGraphSettings,
  // data
  kNamedSetList,              // a process's own sets
  kInterprocessNamedSetList,  // the sets every process of a database shares
  kNamedSelectionList,
  // process
  kSemaphoreList,
  // design
  kDebugLogger,
  kDebugLoggerInfo,
  kCount
};

// How the holders treat the objects of one kind. Objects travel as the pointer of their own type
// converted to void*, and come back by the opposite conversion.
struct VServiceKind {
  // A new object (one reference when counted); null when the kind is never made on demand.
  void* (*make)() = nullptr;
  // Another reference to object; null when each object has a single owner (make and release then
  // create and delete).
  void (*retain)(void* object) = nullptr;
  // Gives up the holder's reference to object, or deletes it.
  void (*release)(void* object) = nullptr;
  // What the holder does with object before a reinitialisation releases it (the current form runs
  // its unload event); runEvents as the context's unload flag says. Null: nothing.
  void (*close)(void* object, bool runEvents) = nullptr;
};

void InstallServiceKind(EServiceKind kind, const VServiceKind& how);
// The installed treatment of kind; stops the program when it was never installed.
const VServiceKind& GetServiceKind(EServiceKind kind);

// The treatments of the usual kinds, for the subsystems that install them: counted objects (Retain
// and Release) and objects with a single owner, made with new T() when kMadeOnDemand.
template <class T, bool kMadeOnDemand>
VServiceKind CountedServiceKind() {
  VServiceKind how;
  if constexpr (kMadeOnDemand) how.make = []() -> void* { return new T(); };
  how.retain = [](void* object) { static_cast<T*>(object)->Retain(); };
  how.release = [](void* object) { static_cast<T*>(object)->Release(); };
  return how;
}

template <class T, bool kMadeOnDemand>
VServiceKind OwnedServiceKind() {
  VServiceKind how;
  if constexpr (kMadeOnDemand) how.make = []() -> void* { return new T(); };
  how.release = [](void* object) { delete static_cast<T*>(object); };
  return how;
}

// One held object of a kind, or none. Reads are safe from any thread; Set and Reset are made by the
// process that owns the holder, except GetOrMake, which installs atomically.
class VServiceSlot {
 public:
  explicit VServiceSlot(EServiceKind kind) : fKind(kind) {}
  ~VServiceSlot() { Reset(); }
  VServiceSlot(const VServiceSlot&) = delete;
  VServiceSlot& operator=(const VServiceSlot&) = delete;

  void* Get() const { return fObject.load(std::memory_order_acquire); }
  // The held object, made first when there is none; concurrent first requests all get the one that
  // was installed first.
  void* GetOrMake();
  // Holds object instead: retained when the kind is counted, else owned (setting the object held
  // already changes nothing). Null drops the held one.
  void Set(void* object);
  // Takes the held object out, the caller's (with the holder's reference when counted).
  void* Take() { return fObject.exchange(nullptr, std::memory_order_acq_rel); }
  // Releases the held object.
  void Reset();
  // A new reference to the held object (counted kinds), or null.
  void* Retain() const;
  EServiceKind GetKind() const { return fKind; }

 private:
  EServiceKind fKind;
  std::atomic<void*> fObject{nullptr};
};
