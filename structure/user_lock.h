// Design-object locks: before a designer or a command changes a design object (a method, a form, a
// list, the settings, users and groups...), it acquires a lock naming the object and who asks. A
// conflicting request is refused and the holder's locker bag handed back; the caller may try once,
// keep retrying while an alert is open, or wait. A lock ends when its last reference is released.
//
// Every database object owns one manager (VQ7UserLockManager::Create): a remote client's asks the
// server (requests 86 and 87), every other keeps the lock tables itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"

namespace kelp {
class VWindow;
}  // namespace kelp
class VFormInfo;
class VFormObject;
class VQ7Database;
class VQ7Dialog;
class VQ7UserLockManager;

// The keys of a lock request bag (also what travels to the server).
struct LockInfoBagKey {
  // Element, one or more: one locked object.
  static const kelp::VString object;
  // Attributes of an object element: its kind (a VQ7UserLock kind) and its number within the kind
  // (0: the whole kind).
  static const kelp::StBagKeyWithDefault<kelp::VString> object_kind;
  static const kelp::StBagKeyWithDefault<kelp::sLONG> object_id;
  // Attribute of the request: the display name of the object, for the alert.
  static const kelp::StBagKeyWithDefault<kelp::VString> object_name;
  // Element, exactly one: who asks (the locker bag).
  static const kelp::VString locker;
};

// The keys of a locker bag.
struct LockerBagKey {
  static const kelp::StBagKeyWithDefault<kelp::VString> userQ7_name;  // the database user
  static const kelp::StBagKeyWithDefault<kelp::VString> user_name;    // the system login name
  static const kelp::StBagKeyWithDefault<kelp::VString> host_name;
  static const kelp::StBagKeyWithDefault<kelp::VString> task_name;
  static const kelp::StBagKeyWithDefault<kelp::sLONG> task_id;
};

// Options of every acquiring operation.
enum : kelp::uLONG {
  kUserLockAlert = 1,  // show the lock alert while the request is refused
  kUserLockWait = 2,   // try again until granted
};

// One acquired lock: its UUID (of the single object, or of the group when it covers two or more),
// its manager and the request bag that was granted.
class VQ7UserLock : public kelp::VObject, public kelp::IRefCountable {
 public:
  // The kinds of design objects.
  static const kelp::VString kMethod;
  static const kelp::VString kMethodList;
  static const kelp::VString kMethodComment;
  static const kelp::VString kDatabaseSettings;
  static const kelp::VString kDatabaseMethodList;
  static const kelp::VString kForm;
  static const kelp::VString kFormList;
  static const kelp::VString kFormComment;
  static const kelp::VString kCompiler;
  static const kelp::VString kEnumerations;
  static const kelp::VString kFilters;
  static const kelp::VString kStyleSheets;
  static const kelp::VString kMenu;
  static const kelp::VString kGroupComment;
  static const kelp::VString kTableComment;
  static const kelp::VString kFieldComment;
  static const kelp::VString kUsersGroups;
  static const kelp::VString kTips;
  static const kelp::VString kPictureLib;
  static const kelp::VString kPicture;
  static const kelp::VString kGroupManager;

  // One reference for the caller; the bag is retained, the manager is not (it lives as long as its
  // database).
  VQ7UserLock(VQ7UserLockManager* manager, kelp::VValueBag* request, const kelp::VUUID& uuid);

  // True when one object of the lock has exactly this kind and the id 0 (the whole kind) or id.
  bool IsAcquired(const kelp::VString& kind, kelp::sLONG id) const;
  const kelp::VUUID& GetUUID() const { return fUUID; }
  const kelp::VValueBag* GetRequest() const { return fRequest.Get(); }

 protected:
  // Relinquishes the lock through its manager.
  ~VQ7UserLock() override;

 private:
  kelp::VUUID fUUID;
  VQ7UserLockManager* fManager;                // not retained
  kelp::VRefPtr<kelp::VValueBag> fRequest;     // never null
};

// A (kind, id) pair of AcquireMultipleObjects.
using VQ7UserLockObject = std::pair<kelp::VString, kelp::sLONG>;

// The lock manager of a database. Every Acquire… answers a lock with one reference for the caller,
// or null when refused, cancelled or failed; window is the alert's parent (none while the program
// has no windows); lock is an optional lock the caller already holds, answered again (retained)
// when it covers the object.
class VQ7UserLockManager : public kelp::VObject, public kelp::IRefCountable {
 public:
  // The manager of database: the server proxy for a database opened as a remote client, else the
  // local manager. One reference for the caller.
  static VQ7UserLockManager* Create(VQ7Database* database);

  VQ7Database* GetDatabase() const { return fDatabase; }

  // The single-object form behind the operations below; objectName may be null.
  VQ7UserLock* AcquireOneObject(const kelp::VString& kind, kelp::sLONG id, VQ7UserLock* lock, const char* messageKey,
                                const char* explanationKey, const kelp::VString* objectName, kelp::uLONG options,
                                const kelp::VWindow* window);
  // The method of a code descriptor, by its code ID, named by the title of its editor window (the
  // caller reads both from the descriptor, which is the language's).
  VQ7UserLock* AcquireMethod(kelp::sLONG codeID, const kelp::VString& editorTitle, kelp::uLONG options,
                             const kelp::VWindow* window, VQ7UserLock* lock, const char* explanationKey);
  VQ7UserLock* AcquireForm(const VFormInfo* form, kelp::uLONG options, const kelp::VWindow* window, VQ7UserLock* lock,
                           const char* explanationKey);
  VQ7UserLock* AcquireMethodComment(VQ7Database* database, kelp::sLONG id, kelp::uLONG options,
                                    const kelp::VWindow* window, VQ7UserLock* lock);
  VQ7UserLock* AcquireFormComment(VQ7Database* database, kelp::sLONG id, kelp::uLONG options,
                                  const kelp::VWindow* window, VQ7UserLock* lock);
  VQ7UserLock* AcquireGroupComment(VQ7Database* database, kelp::sLONG id, kelp::uLONG options,
                                   const kelp::VWindow* window, VQ7UserLock* lock);
  VQ7UserLock* AcquirePicture(kelp::sLONG number, const kelp::VString& name, kelp::uLONG options,
                              const kelp::VWindow* window, VQ7UserLock* lock);
  VQ7UserLock* AcquireProjectMethodList(kelp::sLONG number, kelp::uLONG options, const kelp::VWindow* window,
                                        VQ7UserLock* lock);
  VQ7UserLock* AcquireFormList(kelp::sLONG number, kelp::uLONG options, const kelp::VWindow* window,
                               VQ7UserLock* lock);
  VQ7UserLock* AcquirePictureLibrary(kelp::uLONG options, const kelp::VWindow* window, VQ7UserLock* lock);
  VQ7UserLock* AcquireGroupManager(kelp::uLONG options, const kelp::VWindow* window, VQ7UserLock* lock);
  VQ7UserLock* AcquireDatabaseMethodList(kelp::uLONG options, const kelp::VWindow* window, VQ7UserLock* lock);
  VQ7UserLock* AcquireDatabaseSettings(kelp::uLONG options, const kelp::VWindow* window, VQ7UserLock* lock);
  VQ7UserLock* AcquireCompiler(kelp::uLONG options, const kelp::VWindow* window, VQ7UserLock* lock);
  VQ7UserLock* AcquireEnumerations(kelp::uLONG options, const kelp::VWindow* window, VQ7UserLock* lock);
  VQ7UserLock* AcquireFilters(kelp::uLONG options, const kelp::VWindow* window, VQ7UserLock* lock);
  VQ7UserLock* AcquireStyleSheets(kelp::uLONG options, const kelp::VWindow* window, VQ7UserLock* lock);
  VQ7UserLock* AcquireMenu(kelp::uLONG options, const kelp::VWindow* window, VQ7UserLock* lock);
  VQ7UserLock* AcquireUsersGroups(kelp::uLONG options, const kelp::VWindow* window, VQ7UserLock* lock);
  VQ7UserLock* AcquireTips(kelp::uLONG options, const kelp::VWindow* window, VQ7UserLock* lock);

  // One request with one object per pair (an id of 0 is left out: the whole kind); an empty list
  // answers null without a request. Never reuses a lock the caller holds.
  VQ7UserLock* AcquireMultipleObjects(const char* messageKey, const char* explanationKey,
                                      const kelp::VString* objectName, kelp::uLONG options,
                                      const kelp::VWindow* window, const std::vector<VQ7UserLockObject>& objects);
  // The same with the pairs as arguments (const char* kind, sLONG id), ending with a null kind.
  VQ7UserLock* AcquireMultipleObjects(const char* messageKey, const char* explanationKey,
                                      const kelp::VString* objectName, kelp::uLONG options,
                                      const kelp::VWindow* window, const char* kind, kelp::sLONG id, ...);
  // The acquisition loop: adds the calling process's locker bag (and object_name when given and not
  // empty) to request, then tries as the options say.
  VQ7UserLock* AcquireObjectsInBagWithOptions(kelp::VValueBag* request, const char* messageKey,
                                              const char* explanationKey, const kelp::VString* objectName,
                                              kelp::uLONG options, const kelp::VWindow* window);
  // DoRelinquish for each UUID, in set order.
  void Relinquish(const std::set<kelp::VUUID>& uuids);

  // How long a silent wait (kUserLockWait without kUserLockAlert) goes on while another process holds
  // the objects, in milliseconds; the request is refused after it. Nobody can answer for a process
  // that waits without an alert, so a holder that never lets go must not keep it waiting for ever.
  // Negative: no limit.
  static constexpr kelp::sLONG kDefaultLongestSilentWait = 60000;
  void SetLongestSilentWait(kelp::sLONG milliseconds) { fLongestSilentWait = milliseconds; }
  kelp::sLONG GetLongestSilentWait() const { return fLongestSilentWait; }

  // True when granted; outUUID is the lock's. When refused, outLocker (may be null) receives the
  // holder's locker bag (one reference) and outUUID the holder's lock UUID, when known.
  virtual bool DoAcquire(const kelp::VValueBag* request, kelp::VValueBag** outLocker, kelp::VUUID& outUUID) = 0;
  // True when nothing conflicts; nothing is recorded. outUUID is null when free.
  virtual bool DoCanAcquire(const kelp::VValueBag* request, kelp::VValueBag** outLocker, kelp::VUUID& outUUID) = 0;
  // True when something was relinquished.
  virtual bool DoRelinquish(const kelp::VUUID& uuid) = 0;

  // The locker bag of the calling process (one reference): its database user, login and host names,
  // and its task's name and id.
  static kelp::VValueBag* CreateCurrentUserInfoBag();
  // The lock path of an object element: the kind, "/", then the id and "/" when the id is not 0.
  static kelp::VString BuildPathFromBag(const kelp::VValueBag& object);

 protected:
  explicit VQ7UserLockManager(VQ7Database* database) : fDatabase(database) {}
  ~VQ7UserLockManager() override = default;

 private:
  // The kinds with a fixed id and an explanation of their own.
  VQ7UserLock* AcquireFixed(const kelp::VString& kind, kelp::sLONG id, const char* messageKey,
                            const char* explanationKey, kelp::uLONG options, const kelp::VWindow* window,
                            VQ7UserLock* lock);

  VQ7Database* fDatabase;  // not retained: the database owns the manager
  std::atomic<kelp::sLONG> fLongestSilentWait{kDefaultLongestSilentWait};
};

// The manager that keeps the lock tables itself (a stand-alone database, or a server's).
class VQ7UserLockManager_local : public VQ7UserLockManager {
 public:
  explicit VQ7UserLockManager_local(VQ7Database* database) : VQ7UserLockManager(database) {}

  bool DoAcquire(const kelp::VValueBag* request, kelp::VValueBag** outLocker, kelp::VUUID& outUUID) override;
  bool DoCanAcquire(const kelp::VValueBag* request, kelp::VValueBag** outLocker, kelp::VUUID& outUUID) override;
  bool DoRelinquish(const kelp::VUUID& uuid) override;

  // Counts of the two tables (object locks, groups).
  size_t CountObjectLocks() const;
  size_t CountGroups() const;

  // One object lock: its path, its object element and its holder's locker bag (both retained).
  class VQ7UserLockInfo : public kelp::VObject {
   public:
    VQ7UserLockInfo(const kelp::VString& path, const kelp::VValueBag* object, const kelp::VValueBag* locker)
        : fPath(path), fObject(object), fLocker(locker) {}
    kelp::VString fPath;
    kelp::VRefPtr<const kelp::VValueBag> fObject;
    kelp::VRefPtr<const kelp::VValueBag> fLocker;
  };

 private:
  // The conflict test, then (when acquiring and nothing conflicts) the recording, in one step.
  bool _Acquire(const kelp::VValueBag* request, kelp::VValueBag** outLocker, kelp::VUUID& outUUID, bool acquire);

  mutable kelp::VCriticalSection fLock;                        // guards both tables
  std::map<kelp::VUUID, VQ7UserLockInfo> fObjectLocks;         // by object-lock UUID
  std::map<kelp::VUUID, std::vector<kelp::VUUID>> fGroups;     // group UUID -> members, in request order
};

// The manager of a remote client: every question goes to the server.
class VQ7UserLockManager_proxy : public VQ7UserLockManager {
 public:
  // How long a granted lock waits for the server's message boxes up to its stamp.
  static constexpr kelp::sLONG kMessageBoxWaitMs = 3000;

  explicit VQ7UserLockManager_proxy(VQ7Database* database) : VQ7UserLockManager(database) {}

  bool DoAcquire(const kelp::VValueBag* request, kelp::VValueBag** outLocker, kelp::VUUID& outUUID) override;
  bool DoCanAcquire(const kelp::VValueBag* request, kelp::VValueBag** outLocker, kelp::VUUID& outUUID) override;
  bool DoRelinquish(const kelp::VUUID& uuid) override;

 private:
  bool _AcquireOnServer(const kelp::VValueBag* request, kelp::VValueBag** outLocker, kelp::VUUID& outUUID,
                        kelp::sLONG* outStamp, bool acquire);
  bool _RelinquishOnServer(const kelp::VUUID& uuid);
};

// The lock alert ("alreadyedit"): says which object is locked and by whom, with a Retry button when
// asked. The program has no windows yet: the alert writes its two lines (its variables "mess0" and
// "mess1") to the log and is cancelled at its first event, as nobody can answer it.
class VQ7UserLockDelegate : public kelp::VObject {
 public:
  // The delegate with its alert open, or null. request: the request bag (retained); locker: the
  // holder's locker bag or null; the keys may be null.
  static VQ7UserLockDelegate* CreateAndShow(const kelp::VValueBag* request, const kelp::VValueBag* locker,
                                            const char* messageKey, const char* explanationKey,
                                            const kelp::VWindow* window, bool showRetry);
  // Closes the alert.
  ~VQ7UserLockDelegate() override;

  // Runs one step of the alert (ProcessNextEvent of its dialog).
  void ProcessNextEvent();
  // Runs the alert until it is done (RunEventLoop of its dialog).
  void RunEventLoop();
  bool IsCanceled() const { return fCanceled; }
  bool IsValidated() const { return fValidated; }
  // Whether Retry was pressed (it stays set).
  bool GetRetry() const { return fRetry; }

  // The alert's button actions: Retry ("bRetry") sets the retry flag.
  void DoDialogDestroyed(VQ7Dialog*) {}
  void DoUserAction(VQ7Dialog* dialog, VFormObject* object, const kelp::VString& objectName);
  void DoDialogValidated(VQ7Dialog*) {}

  // The alert's two lines.
  const kelp::VString& GetMessage() const { return fMessage; }
  const kelp::VString& GetExplanation() const { return fExplanation; }
  bool IsRetryShown() const { return fShowRetry; }

 private:
  explicit VQ7UserLockDelegate(const kelp::VValueBag* request) : fRequest(request) {}

  kelp::VRefPtr<const kelp::VValueBag> fRequest;
  bool fRetry = false;
  bool fCanceled = false;
  bool fValidated = false;
  bool fShowRetry = false;
  kelp::VString fMessage;      // "mess0"
  kelp::VString fExplanation;  // "mess1"
};
