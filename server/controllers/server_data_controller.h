// VQ7ServerDataController: everything the monitor knows about the running server: the top-level
// values (local time, machine, memory, processors, network, maintenance, the shared progress
// indicator...) and the object arrays (users, processes, console lines).
//
// On the server (a local database) the monitor calls UpdateValuesIfNeeded on every refresh; each
// round that changes anything raises the data version by one, and a version index remembers for
// every value the version of its last change, so that a reader that remembers the version it last
// saw asks only for what changed since. WriteUpdateReplyToStream writes that as the reply to the
// monitor's update request (84); on an administration client, ReadFromStream applies such a reply to
// a controller whose Init made only the empty arrays.
//
// Reply format (integers in the stream's byte order; controllers, objects and arrays as typed items,
// monitor_stream.h):
//   version int64 (0x7FFFFFFFFFFFFFFF: nothing to apply, nothing follows); last change time int32;
//   kind byte (1 changes, 0 full state, other: neither); the kind's sections; trailer tag byte (7
//   when the main SQL process ID int32 follows).
//   Changes: added tag 5, count, each: presence byte, [array ID int32, version int64, object item];
//     deleted tag 3, inner tag 5, count, each: object ID int32, version int64;
//     values tag 2, inner tag 4, count, each: ID int32 (0: nothing else), main brother ID int32, item
//     of the controller's type holding its history and value forms, version presence byte [, int64];
//     then (inside the values section) siblings tag 5, processes stamp int32 and count int32, sibling
//     count, each: object ID int32, main brother ID int32.
//   Full state: values tag 4, count, each: controller item, version presence byte [, int64];
//     arrays tag 6, count, each: array item (type 0 users, 1 processes, 2 console).
// A reply is read whole before anything is applied: a truncated or forged reply is refused with the
// stream's error and leaves the controller as it was. A value entry whose controller the reader does
// not have is passed over.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <vector>

#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "server/controllers/object_controller.h"
#include "server/controllers/users_processes.h"

namespace kelp {
class VStream;
}

class VValueController;
class VValueController_ProgressIndicator;

// Installs the monitor's concrete value and object classes in the factories (done by every server
// data controller made; doing it again changes nothing).
void InstallQ7MonitorControllerClasses();

class VQ7ServerDataController : public kelp::VObject, public kelp::IRefCountable {
 public:
  // The version of a reply that carries nothing.
  static constexpr int64_t kNothingToApply = INT64_MAX;
  // Milliseconds of a steady clock; kelp::VSystem::GetCurrentTime by default.
  using Clock = std::function<int64_t()>;

  explicit VQ7ServerDataController(Clock clock = nullptr);
  VQ7ServerDataController(const VQ7ServerDataController&) = delete;
  VQ7ServerDataController& operator=(const VQ7ServerDataController&) = delete;

  // Makes the arrays and, unless the application database is a remote client's, the values; true.
  bool Init();
  // The same with the mode given: a remote client's controller gets only the empty arrays, which
  // join the list when the first full state arrives.
  bool Init(bool remoteClient);
  bool DeInit();
  bool IsInitialized() const { return fInitialized; }

  void _AddValueController(VValueController* controller, int64_t version);
  void _AddObjectsArrayController(VObjectsArrayController* array);

  // ======== refresh rounds
  void UpdateValuesIfNeeded();
  // The next round reads every top-level value (or those of the types given, -1 ignored).
  void ForceValuesUpdate();
  void ForceValuesUpdate(const std::vector<int32_t>& types);
  void ForceValueUpdate(int32_t type);
  int64_t GetVersion() const;
  int32_t GetLastChangeTime() const;

  // ======== lookups (new references, or null)
  VValueController* RetainValueControllerWithType(int32_t type) const;
  VValueController* RetainValueControllerWithID(int32_t id) const;
  VObjectController* RetainObjectWithID(int32_t id) const;
  VObjectsArrayController* RetainObjectsArrayControllerWithID(int32_t id) const;
  int32_t GetTotalCountOfVVCs() const;
  // Borrowed.
  VValueController_ProgressIndicator* GetSharedProgressIndicatorVC() const;
  VObjectsArrayController_Users* GetUsersArray() const { return fUsers; }
  VObjectsArrayController_Processes* GetProcessesArray() const { return fProcesses; }
  VObjectsArrayController* GetConsoleArray() const { return fConsole; }
  // The top-level values in the order added (borrowed).
  std::vector<VValueController*> GetValueControllers() const;

  // ======== what the readers show (users and processes are refreshed only while somebody shows
  // them, and for 10 seconds after)
  void SetDoUpdateUsersVVCs(bool on);
  bool DoUpdateUsersVVCs();
  void SetDoUpdateProcessesVVCs(bool on);
  bool DoUpdateProcessesVVCs();

  // ======== versions
  // The IDs of the values changed at since or later (top-level) or after since (objects' values);
  // objects receives the IDs of the objects holding such values. IDs may repeat.
  void GetUpdatedValueControllerIDsSince(int64_t since, std::vector<int32_t>& values,
                                         std::vector<int32_t>* objects) const;
  // The values changed since (retained, with their objects retained) appended to out; answers the
  // current version, which the caller keeps as its next since.
  int64_t RetainUpdatedVVCsAndTheirVOCsSince(int64_t since, VVCList& out) const;
  void ReleaseUpdatedVVCsAndTheirVOCs(const VVCList& list) const;
  static void ReleaseVVCList(VVCList& list);
  // The version index: each value's ID by the version of its last change.
  std::multimap<int64_t, int32_t> GetVersionIndex() const;

  void GetAddedAndDeletedObjectsWithNoIntersectionSince(int64_t since, std::map<int32_t, int64_t>& added,
                                                        std::map<int32_t, int64_t>& deleted) const;
  void SetCanCleanUntilVersion(int64_t version);
  int64_t GetCanCleanUntilVersion() const;
  void CleanupAddedAndDeletedObjects();
  std::vector<kelp::VString> GetDeletedVariableNamesWithID(int32_t id) const;
  void UpdateSiblingsWithIDs(bool force);

  // ======== the update reply
  // Applies one reply (see the format above). 0xFFFF when not initialized, the kelp error 203 for a
  // null stream, else the stream's error (VE_OK when applied).
  kelp::VError ReadFromStream(kelp::VStream* stream);
  // Writes the reply to a reader that last saw clientVersion with clientLastChangeTime: nothing to
  // apply when it is up to date, the full state when it saw nothing yet (0) or a version this
  // controller never had, else the changes since its version with the history entries newer than
  // its last change time.
  kelp::VError WriteUpdateReplyToStream(kelp::VStream* stream, int64_t clientVersion,
                                        int32_t clientLastChangeTime) const;

 protected:
  ~VQ7ServerDataController() override;

 private:
  struct ParsedReply;
  kelp::VError _ParseReply(kelp::VStream* stream, ParsedReply& reply) const;
  void _ApplyReply(ParsedReply& reply);
  void _RecordVersion(int32_t id, int64_t version);
  uint32_t _Now() const;
  kelp::VError _WriteFullState(kelp::VStream* stream) const;
  kelp::VError _WriteChanges(kelp::VStream* stream, int64_t since, uint32_t historySince) const;

  Clock fClock;
  mutable kelp::VCriticalSection fLock;  // re-entrant: values force others from inside a round
  bool fInitialized = false;
  std::vector<VValueController*> fValues;           // owning references, in the order added
  std::list<VObjectsArrayController*> fArrays;      // owning references, in the order added
  std::map<int32_t, VValueController*> fValuesByID;  // the first of an ID wins
  std::map<int32_t, VObjectsArrayController*> fArraysByID;
  std::multimap<int64_t, int32_t> fVersionIndex;    // version of the last change -> ID
  std::map<int32_t, int64_t> fLastVersionByID;      // ID -> its key in fVersionIndex
  int64_t fStartTime = 0;
  int32_t fLastChangeTime = 0;
  int64_t fVersion = 0;
  int64_t fCanCleanUntil = 0;
  int64_t fCleanedUntil = 0;
  bool fUpdateUsers = false;
  int64_t fUsersUntil = 0;
  bool fUpdateProcesses = false;
  int64_t fProcessesUntil = 0;
  bool fSiblingsChanged = false;
  VValueController_ProgressIndicator* fProgress = nullptr;  // retained
  VObjectsArrayController_Users* fUsers = nullptr;          // retained
  VObjectsArrayController_Processes* fProcesses = nullptr;  // retained
  VObjectsArrayController* fConsole = nullptr;              // retained
};
