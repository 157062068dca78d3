// Design-object locks: the request and locker bags, the acquisition loop, the local lock tables, the
// server proxy (requests 86 and 87) and the lock alert.
#include "structure/user_lock.h"

#include <algorithm>
#include <cstdarg>
#include <memory>

#include "structure/q7_database.h"
#include "core/text/localization_manager.h"
#include "structure/q7_request.h"
#include "structure/server_message_box_observer.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring_format.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"
#include "structure/form_list.h"
#include "structure/method_list.h"
#include "structure/headless_dialogs.h"

using kelp::sLONG;
using kelp::uLONG;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VUUID;
using kelp::VValueBag;
using kelp::VWindow;

// ------------------------------------------------------------------------------------------------
// Bag keys and kinds

const VString LockInfoBagKey::object("object");
// Keys with defaults: an object bag without object_id reads as 0, which BuildPathFromBag and
// IsAcquired treat as the whole kind rather than one object.
const kelp::StBagKeyWithDefault<VString> LockInfoBagKey::object_kind("object_kind", VString());
const kelp::StBagKeyWithDefault<sLONG> LockInfoBagKey::object_id("object_id", 0);
const kelp::StBagKeyWithDefault<VString> LockInfoBagKey::object_name("object_name", VString());
const VString LockInfoBagKey::locker("locker");

// A locker field that is absent reads as empty or 0, so IsCallingTask compares all five fields
// even for partial bags.
const kelp::StBagKeyWithDefault<VString> LockerBagKey::userQ7_name("userQ7_name", VString());
const kelp::StBagKeyWithDefault<VString> LockerBagKey::user_name("user_name", VString());
const kelp::StBagKeyWithDefault<VString> LockerBagKey::host_name("host_name", VString());
const kelp::StBagKeyWithDefault<VString> LockerBagKey::task_name("task_name", VString());
const kelp::StBagKeyWithDefault<sLONG> LockerBagKey::task_id("task_id", 0);

// Object kinds: each one is the first segment of a lock path, as in "form/" or "form/7/".
const VString VQ7UserLock::kMethod("method");
const VString VQ7UserLock::kMethodList("method_list");
const VString VQ7UserLock::kMethodComment("method_comment");
const VString VQ7UserLock::kDatabaseSettings("database_settings");
const VString VQ7UserLock::kDatabaseMethodList("database_method_list");
const VString VQ7UserLock::kForm("form");
const VString VQ7UserLock::kFormList("form_list");
const VString VQ7UserLock::kFormComment("form_comment");
const VString VQ7UserLock::kCompiler("compiler");
const VString VQ7UserLock::kEnumerations("enumerations");
const VString VQ7UserLock::kFilters("filters");
const VString VQ7UserLock::kStyleSheets("style_sheets");
const VString VQ7UserLock::kMenu("menu");
const VString VQ7UserLock::kGroupComment("group_comment");
const VString VQ7UserLock::kTableComment("table_comment");
const VString VQ7UserLock::kFieldComment("field_comment");
const VString VQ7UserLock::kUsersGroups("users_groups");
const VString VQ7UserLock::kTips("tips");
const VString VQ7UserLock::kPictureLib("picture_lib");
const VString VQ7UserLock::kPicture("picture");
const VString VQ7UserLock::kGroupManager("group_manager");

namespace {

// Localization keys for the alert's explanation line, looked up by LocalizeQ7String.
constexpr const char* kExplainCantEdit = "LOCKED_CS_ExplainCantEdit";
constexpr const char* kExplainRetryLater = "LOCKED_CS_ExplainRetryLater";

// The reference from new is adopted by the VRefPtr, so the bag goes when the pointer does.
VRefPtr<VValueBag> NewBag() { return VRefPtr<VValueBag>::Adopt(new VValueBag); }

// Appends an object element of kind and id; the id is written only when withZeroID or not 0.
void AddOneObject(VValueBag& request, const VString& kind, sLONG id, bool withZeroID) {
  VRefPtr<VValueBag> object = NewBag();
  LockInfoBagKey::object_kind.Set(object.Get(), kind);
  // AcquireOneObject passes true and writes even id 0; AcquireMultipleObjects leaves 0 out. A
  // reader sees 0 either way through the key's default, so both give the same path.
  if (withZeroID || id != 0) object->SetAttribute(LockInfoBagKey::object_id.GetName(), id);
  request.AddElement(LockInfoBagKey::object, object.Get());
}

// "id %d": the name of an object that has none.
VString IDName(sLONG id) {
  VString name("id ");
  // For example, id 12 gives "id 12".
  name.AppendLong(id);
  return name;
}

// Whether locker names the calling task of this process: a holder that can never let go while the
// caller waits for it.
bool IsCallingTask(const VValueBag* locker) {
  if (!locker) return false;
  VRefPtr<VValueBag> self = VRefPtr<VValueBag>::Adopt(VQ7UserLockManager::CreateCurrentUserInfoBag());
  // Each of the five fields must match a freshly made bag for the current task. For example, the
  // same task id on another host is not the calling task.
  return LockerBagKey::task_id.Get(locker) == LockerBagKey::task_id.Get(self.Get()) &&
         LockerBagKey::task_name.Get(locker) == LockerBagKey::task_name.Get(self.Get()) &&
         LockerBagKey::host_name.Get(locker) == LockerBagKey::host_name.Get(self.Get()) &&
         LockerBagKey::user_name.Get(locker) == LockerBagKey::user_name.Get(self.Get()) &&
         LockerBagKey::userQ7_name.Get(locker) == LockerBagKey::userQ7_name.Get(self.Get());
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// VQ7UserLock

VQ7UserLock::VQ7UserLock(VQ7UserLockManager* manager, VValueBag* request, const VUUID& uuid)
    : fUUID(uuid), fManager(manager), fRequest(request) {}

VQ7UserLock::~VQ7UserLock() {
  // Gives back whatever fUUID names: a single object's entry or a group of them. The manager must
  // still exist at this point.
  if (fManager) fManager->DoRelinquish(fUUID);
}

bool VQ7UserLock::IsAcquired(const VString& kind, sLONG id) const {
  const kelp::VBagArray* objects = fRequest ? fRequest->GetElements(LockInfoBagKey::object) : nullptr;
  if (!objects) return false;
  for (const VRefPtr<VValueBag>& object : *objects) {
    if (LockInfoBagKey::object_kind.Get(object.Get()) != kind) continue;
    sLONG lockedID = LockInfoBagKey::object_id.Get(object.Get());
    // A held entry with id 0 covers every id of its kind. For example, a lock on ("form",0)
    // answers true for ("form",7), while a lock on ("form",7) answers false for ("form",8) and for
    // ("form",0).
    if (lockedID == 0 || lockedID == id) return true;
  }
  return false;
}

// ------------------------------------------------------------------------------------------------
// VQ7UserLockManager: creation, bags and paths

VQ7UserLockManager* VQ7UserLockManager::Create(VQ7Database* database) {
  // A remote host gets the proxy, which forwards to the server. Otherwise, including for a null
  // database, the locks live in this process's tables.
  if (database && database->IsHostDatabaseRemote()) return new VQ7UserLockManager_proxy(database);
  return new VQ7UserLockManager_local(database);
}

VValueBag* VQ7UserLockManager::CreateCurrentUserInfoBag() {
  // The caller owns the answered bag and its one reference. It serves both as a request's locker
  // element and as the comparison in IsCallingTask.
  auto* locker = new VValueBag;
  // The database user is the name of the process's login token; no process has one until users
  // log in, so it stays empty.
  locker->SetAttribute(LockerBagKey::userQ7_name.GetName(), VString());
  VString text;
  kelp::VSystem::GetLoginUserName(text);
  locker->SetAttribute(LockerBagKey::user_name.GetName(), text);
  kelp::VSystem::GetHostName(text);
  locker->SetAttribute(LockerBagKey::host_name.GetName(), text);
  kelp::VTask* task = kelp::VTask::GetCurrent();
  // Without a current task, the name is empty and the id is 0.
  locker->SetAttribute(LockerBagKey::task_name.GetName(), task ? task->GetName() : VString());
  locker->SetAttribute(LockerBagKey::task_id.GetName(), task ? sLONG(task->GetID()) : 0);
  return locker;
}

VString VQ7UserLockManager::BuildPathFromBag(const VValueBag& object) {
  VString path = LockInfoBagKey::object_kind.Get(&object);
  path.AppendUTF8("/");
  // For example, kind "form" with id 7 gives "form/7/", and id 0 gives "form/". The trailing slash
  // keeps _Acquire's prefix tests to whole segments: "form/1/" is not a prefix of "form/12/",
  // while "form/" is a prefix of both.
  if (sLONG id = LockInfoBagKey::object_id.Get(&object); id != 0) {
    path.AppendLong(id);
    path.AppendUTF8("/");
  }
  return path;
}

// ------------------------------------------------------------------------------------------------
// VQ7UserLockManager: acquiring

VQ7UserLock* VQ7UserLockManager::AcquireOneObject(const VString& kind, sLONG id, VQ7UserLock* lock,
                                                  const char* messageKey, const char* explanationKey,
                                                  const VString* objectName, uLONG options, const VWindow* window) {
  // When the given lock already covers the object, no request is made and the same lock is
  // answered with one more reference, which the caller releases like any other.
  if (lock && lock->IsAcquired(kind, id)) {
    lock->Retain();
    return lock;
  }
  VRefPtr<VValueBag> request = NewBag();
  AddOneObject(*request, kind, id, true);
  return AcquireObjectsInBagWithOptions(request.Get(), messageKey, explanationKey, objectName, options, window);
}

VQ7UserLock* VQ7UserLockManager::AcquireFixed(const VString& kind, sLONG id, const char* messageKey,
                                              const char* explanationKey, uLONG options, const VWindow* window,
                                              VQ7UserLock* lock) {
  return AcquireOneObject(kind, id, lock, messageKey, explanationKey, nullptr, options, window);
}

VQ7UserLock* VQ7UserLockManager::AcquireMethod(sLONG codeID, const VString& editorTitle, uLONG options,
                                               const VWindow* window, VQ7UserLock* lock, const char* explanationKey) {
  return AcquireOneObject(VQ7UserLock::kMethod, codeID, lock, "LOCKED_CS_Method", explanationKey, &editorTitle,
                          options, window);
}

VQ7UserLock* VQ7UserLockManager::AcquireMethodComment(VQ7Database* database, sLONG id, uLONG options,
                                                      const VWindow* window, VQ7UserLock* lock) {
  VString name;
  VMethodList_resource* methods = database ? database->GetMethodList() : nullptr;
  // The retained method info is adopted. Without a method list or method, the lock is named by "id
  // N".
  auto method = VRefPtr<VMethodInfo_resource>::Adopt(methods ? methods->RetainMethodInfo(id) : nullptr);
  if (method)
    method->GetName(name);
  else
    name = IDName(id);
  return AcquireOneObject(VQ7UserLock::kMethodComment, id, lock, "LOCKED_CS_MethodComment", kExplainCantEdit, &name,
                          options, window);
}

VQ7UserLock* VQ7UserLockManager::AcquireForm(const VFormInfo* form, uLONG options, const VWindow* window,
                                             VQ7UserLock* lock, const char* explanationKey) {
  // A null form answers null, and nothing is requested.
  if (!form) return nullptr;
  VString name;
  form->GetDecoratedName(name);
  return AcquireOneObject(VQ7UserLock::kForm, form->GetID(), lock, "LOCKED_CS_Form", explanationKey, &name, options,
                          window);
}

VQ7UserLock* VQ7UserLockManager::AcquireFormComment(VQ7Database* database, sLONG id, uLONG options,
                                                    const VWindow* window, VQ7UserLock* lock) {
  VString name;
  auto form = VRefPtr<VFormInfo>::Adopt(database ? database->DoRetainFormInfoByID(id) : nullptr);
  if (form)
    form->GetDecoratedName(name);
  else
    name = IDName(id);
  return AcquireOneObject(VQ7UserLock::kFormComment, id, lock, "LOCKED_CS_FormComment", kExplainCantEdit, &name,
                          options, window);
}

VQ7UserLock* VQ7UserLockManager::AcquireGroupComment(VQ7Database*, sLONG id, uLONG options, const VWindow* window,
                                                     VQ7UserLock* lock) {
  // The explorer's groups do not exist yet: a group is named by its number.
  VString name = IDName(id);
  return AcquireOneObject(VQ7UserLock::kGroupComment, id, lock, "LOCKED_CS_GroupComment", kExplainCantEdit, &name,
                          options, window);
}

VQ7UserLock* VQ7UserLockManager::AcquirePicture(sLONG number, const VString& name, uLONG options,
                                                const VWindow* window, VQ7UserLock* lock) {
  return AcquireOneObject(VQ7UserLock::kPicture, number, lock, "LOCKED_CS_Picture", kExplainCantEdit, &name, options,
                          window);
}

VQ7UserLock* VQ7UserLockManager::AcquireProjectMethodList(sLONG number, uLONG options, const VWindow* window,
                                                          VQ7UserLock* lock) {
  return AcquireFixed(VQ7UserLock::kMethodList, number, "LOCKED_CS_ProjectMethodList", kExplainCantEdit, options,
                      window, lock);
}

VQ7UserLock* VQ7UserLockManager::AcquireFormList(sLONG number, uLONG options, const VWindow* window,
                                                 VQ7UserLock* lock) {
  return AcquireFixed(VQ7UserLock::kFormList, number, "LOCKED_CS_FormList", kExplainCantEdit, options, window, lock);
}

VQ7UserLock* VQ7UserLockManager::AcquirePictureLibrary(uLONG options, const VWindow* window, VQ7UserLock* lock) {
  return AcquireFixed(VQ7UserLock::kPictureLib, 128, "LOCKED_CS_PictureList", kExplainCantEdit, options, window, lock);
}

VQ7UserLock* VQ7UserLockManager::AcquireGroupManager(uLONG options, const VWindow* window, VQ7UserLock* lock) {
  return AcquireFixed(VQ7UserLock::kGroupManager, 0, "LOCKED_CS_GroupManager", kExplainCantEdit, options, window,
                      lock);
}

VQ7UserLock* VQ7UserLockManager::AcquireDatabaseMethodList(uLONG options, const VWindow* window, VQ7UserLock* lock) {
  return AcquireFixed(VQ7UserLock::kDatabaseMethodList, 0, "LOCKED_CS_DatabaseMethodList", kExplainCantEdit, options,
                      window, lock);
}

VQ7UserLock* VQ7UserLockManager::AcquireDatabaseSettings(uLONG options, const VWindow* window, VQ7UserLock* lock) {
  return AcquireFixed(VQ7UserLock::kDatabaseSettings, 0, "LOCKED_CS_DatabaseSettings", kExplainRetryLater, options,
                      window, lock);
}

VQ7UserLock* VQ7UserLockManager::AcquireCompiler(uLONG options, const VWindow* window, VQ7UserLock* lock) {
  return AcquireFixed(VQ7UserLock::kCompiler, 0, "LOCKED_CS_Compiler", kExplainRetryLater, options, window, lock);
}

VQ7UserLock* VQ7UserLockManager::AcquireEnumerations(uLONG options, const VWindow* window, VQ7UserLock* lock) {
  return AcquireFixed(VQ7UserLock::kEnumerations, 0, "LOCKED_CS_Lists", kExplainCantEdit, options, window, lock);
}

VQ7UserLock* VQ7UserLockManager::AcquireFilters(uLONG options, const VWindow* window, VQ7UserLock* lock) {
  return AcquireFixed(VQ7UserLock::kFilters, 0, "LOCKED_CS_Filters", kExplainCantEdit, options, window, lock);
}

VQ7UserLock* VQ7UserLockManager::AcquireStyleSheets(uLONG options, const VWindow* window, VQ7UserLock* lock) {
  return AcquireFixed(VQ7UserLock::kStyleSheets, 0, "LOCKED_CS_StyleSheets", kExplainCantEdit, options, window, lock);
}

VQ7UserLock* VQ7UserLockManager::AcquireMenu(uLONG options, const VWindow* window, VQ7UserLock* lock) {
  return AcquireFixed(VQ7UserLock::kMenu, 0, "LOCKED_CS_Menus", kExplainCantEdit, options, window, lock);
}

VQ7UserLock* VQ7UserLockManager::AcquireUsersGroups(uLONG options, const VWindow* window, VQ7UserLock* lock) {
  return AcquireFixed(VQ7UserLock::kUsersGroups, 0, "LOCKED_CS_UserGroups", kExplainCantEdit, options, window, lock);
}

VQ7UserLock* VQ7UserLockManager::AcquireTips(uLONG options, const VWindow* window, VQ7UserLock* lock) {
  return AcquireFixed(VQ7UserLock::kTips, 0, "LOCKED_CS_Tips", kExplainCantEdit, options, window, lock);
}

VQ7UserLock* VQ7UserLockManager::AcquireMultipleObjects(const char* messageKey, const char* explanationKey,
                                                        const VString* objectName, uLONG options,
                                                        const VWindow* window,
                                                        const std::vector<VQ7UserLockObject>& objects) {
  // An empty list answers null without a request.
  if (objects.empty()) return nullptr;
  VRefPtr<VValueBag> request = NewBag();
  for (const VQ7UserLockObject& object : objects) AddOneObject(*request, object.first, object.second, false);
  return AcquireObjectsInBagWithOptions(request.Get(), messageKey, explanationKey, objectName, options, window);
}

VQ7UserLock* VQ7UserLockManager::AcquireMultipleObjects(const char* messageKey, const char* explanationKey,
                                                        const VString* objectName, uLONG options,
                                                        const VWindow* window, const char* kind, sLONG id, ...) {
  std::vector<VQ7UserLockObject> objects;
  // The arguments are (kind, id) pairs with the first pair in the named parameters, for example
  // ("form", 3, "method", 9, nullptr). A null first kind gives an empty list and so a null answer.
  if (kind) {
    objects.emplace_back(VString(kind), id);
    va_list pairs;
    va_start(pairs, id);
    // The list must end with a null kind; each kind that is not null is read together with the
    // sLONG id after it.
    while (const char* nextKind = va_arg(pairs, const char*)) {
      sLONG nextID = va_arg(pairs, sLONG);
      objects.emplace_back(VString(nextKind), nextID);
    }
    va_end(pairs);
  }
  return AcquireMultipleObjects(messageKey, explanationKey, objectName, options, window, objects);
}

VQ7UserLock* VQ7UserLockManager::AcquireObjectsInBagWithOptions(VValueBag* request, const char* messageKey,
                                                                const char* explanationKey,
                                                                const VString* objectName, uLONG options,
                                                                const VWindow* window) {
  if (!request) return nullptr;
  VRefPtr<VValueBag> self = VRefPtr<VValueBag>::Adopt(CreateCurrentUserInfoBag());
  // The caller's bag is changed in place: any previous locker element is dropped, so the one the
  // local tables read with GetUniqueElement is always the current task's.
  request->RemoveElements(LockInfoBagKey::locker);
  request->AddElement(LockInfoBagKey::locker, self.Get());
  // The name is stored only when it is non-empty; the alert's message fills its placeholders from
  // this bag.
  if (objectName && !objectName->IsEmpty()) LockInfoBagKey::object_name.Set(request, *objectName);

  // The first try is immediate. The first sleep is at most 500 ms and later ones at most 1000 ms.
  // With fLongestSilentWait at 1200, a failed try sleeps 500 ms, then min(1000, 700) = 700 ms, and
  // the third pass, having waited about 1200 ms, gives up. A negative limit waits until granted,
  // until the holder is gone or is this task, or until the task dies.
  sLONG delay = 500;
  const sLONG longestWait = fLongestSilentWait.load();
  const kelp::sLONG8 started = kelp::VSystem::GetCurrentTime();
  std::unique_ptr<VQ7UserLockDelegate> alert;
  bool tryNow = true;
  bool granted = false;
  VUUID uuid;
  VRefPtr<VValueBag> holder;
  for (;;) {
    if (tryNow) {
      VValueBag* conflicting = nullptr;
      granted = DoAcquire(request, &conflicting, uuid);
      // The conflicting locker comes with a reference of its own, which the VRefPtr adopts. Each
      // try replaces the previous holder.
      holder = VRefPtr<VValueBag>::Adopt(conflicting);
      if (granted) break;
    }
    if (alert) {
      alert->ProcessNextEvent();
      // With the headless delegate, the first event cancels, so once an alert exists the loop ends
      // on its next pass.
      if (alert->IsCanceled() || alert->IsValidated()) break;
      tryNow = alert->GetRetry();
    }
    // With kUserLockWait and kUserLockAlert, an alert without a retry button is shown once and the
    // loop keeps sleeping and retrying. Without kUserLockWait, a failed try ends at once unless
    // kUserLockAlert asks for an alert with a retry button.
    if (options & kUserLockWait) {
      if (options & kUserLockAlert) {
        if (!alert) {
          alert.reset(VQ7UserLockDelegate::CreateAndShow(request, holder.Get(), messageKey, explanationKey, window,
                                                         false));
          // If the alert cannot be made, the attempt ends unsuccessfully.
          if (!alert) break;
        }
      } else if (!holder || IsCallingTask(holder.Get())) {
        // Without a holder nobody will let go; a holder that is this very task never will, as it is
        // the one waiting here.
        break;
      } else if (longestWait >= 0) {
        const kelp::sLONG8 waited = kelp::VSystem::GetCurrentTime() - started;
        if (waited >= longestWait) break;
        delay = sLONG(std::min<kelp::sLONG8>(delay, longestWait - waited));
      }
      kelp::VTask::Sleep(delay);
      // A task that is being stopped gives up waiting.
      if (kelp::VTask* task = kelp::VTask::GetCurrent(); task && task->IsDying()) break;
      delay = 1000;
      tryNow = true;
    } else {
      if (!(options & kUserLockAlert)) break;
      if (!alert) {
        alert.reset(VQ7UserLockDelegate::CreateAndShow(request, holder.Get(), messageKey, explanationKey, window,
                                                       true));
        if (!alert) break;
      }
    }
  }
  // Any alert is destroyed before returning, whether or not the lock was granted.
  alert.reset();
  if (!granted) return nullptr;
  // The lock takes the granted uuid; destroying it gives the lock back through this manager.
  return new VQ7UserLock(this, request, uuid);
}

void VQ7UserLockManager::Relinquish(const std::set<VUUID>& uuids) {
  // Each uuid may be a single entry or, for the local tables, a group.
  for (const VUUID& uuid : uuids) DoRelinquish(uuid);
}

// ------------------------------------------------------------------------------------------------
// VQ7UserLockManager_local

bool VQ7UserLockManager_local::DoAcquire(const VValueBag* request, VValueBag** outLocker, VUUID& outUUID) {
  return _Acquire(request, outLocker, outUUID, true);
}

bool VQ7UserLockManager_local::DoCanAcquire(const VValueBag* request, VValueBag** outLocker, VUUID& outUUID) {
  return _Acquire(request, outLocker, outUUID, false);
}

bool VQ7UserLockManager_local::_Acquire(const VValueBag* request, VValueBag** outLocker, VUUID& outUUID,
                                        bool acquire) {
  // Everything below runs under fLock, so a check and the entries it adds cannot interleave with
  // another task's.
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  if (outLocker) *outLocker = nullptr;
  outUUID.SetNull(true);
  VUUID found;
  std::vector<VUUID> added;

  const VValueBag* locker = request ? request->GetUniqueElement(LockInfoBagKey::locker) : nullptr;
  const kelp::VBagArray* objects = request ? request->GetElements(LockInfoBagKey::object) : nullptr;
  // A request that says neither who asks nor what is asked for (only a remote peer can send one)
  // is refused and leaves nothing behind.
  if (!locker || !objects || objects->empty()) return false;

  bool conflict = false;
  for (const VRefPtr<VValueBag>& object : *objects) {
    VString path = BuildPathFromBag(*object);
    for (const auto& [key, info] : fObjectLocks) {
      // Paths conflict when either is a prefix of the other. For example, "form/" and "form/7/"
      // conflict both ways, while "form/7/" and "form/12/" do not. Entries are recorded as the
      // loop goes, so two overlapping objects in one acquisition conflict with each other.
      if (info.fPath.BeginsWith(path) || path.BeginsWith(info.fPath)) {
        conflict = true;
        found = key;
        // The holder's bag is cloned, so the caller owns the answered reference.
        if (outLocker) *outLocker = info.fLocker->Clone();
        break;
      }
    }
    if (conflict) break;
    if (acquire) {
      VUUID uuid;
      uuid.Regenerate();
      auto objectCopy = VRefPtr<VValueBag>::Adopt(object->Clone());
      auto lockerCopy = VRefPtr<VValueBag>::Adopt(locker->Clone());
      fObjectLocks.emplace(uuid, VQ7UserLockInfo(path, objectCopy.Get(), lockerCopy.Get()));
      added.push_back(uuid);
    }
  }

  if (acquire && !conflict) {
    // One object answers its own entry's uuid. Several answer a new group uuid that lists the
    // members, and DoRelinquish accepts either kind.
    if (added.size() < 2) {
      outUUID = added.empty() ? VUUID() : added.front();
    } else {
      VUUID group;
      group.Regenerate();
      fGroups.emplace(group, added);
      outUUID = group;
    }
  } else {
    outUUID = found;
    // On a conflict, every entry already added for this request is removed, so a request is
    // granted whole or not at all. outUUID then names the conflicting entry. In a check that finds
    // no conflict, it stays null.
    for (const VUUID& uuid : added) fObjectLocks.erase(uuid);
  }
  if (conflict) return false;
  // A check with no conflict answers true with a null uuid.
  return acquire ? !outUUID.IsNull() : true;
}

bool VQ7UserLockManager_local::DoRelinquish(const VUUID& uuid) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  // The uuid is tried first as a single entry, then as a group, whose members are all removed with
  // it.
  if (fObjectLocks.erase(uuid) != 0) return true;
  auto group = fGroups.find(uuid);
  if (group == fGroups.end()) return false;
  for (const VUUID& member : group->second) fObjectLocks.erase(member);
  fGroups.erase(group);
  return true;
}

size_t VQ7UserLockManager_local::CountObjectLocks() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return fObjectLocks.size();
}

size_t VQ7UserLockManager_local::CountGroups() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return fGroups.size();
}

// ------------------------------------------------------------------------------------------------
// VQ7UserLockManager_proxy

namespace {

// The server request codes for acquiring and for relinquishing a lock.
constexpr int16_t kRequestAcquireLock = 86;
constexpr int16_t kRequestRelinquishLock = 87;

// A null database counts as a broken connection.
bool IsConnectionBroken(VQ7Database* database) { return !database || database->IsConnectionBroken(); }

}  // namespace

bool VQ7UserLockManager_proxy::_AcquireOnServer(const VValueBag* request, VValueBag** outLocker, VUUID& outUUID,
                                                sLONG* outStamp, bool acquire) {
  outUUID.SetNull(true);
  if (outLocker) *outLocker = nullptr;
  if (outStamp) *outStamp = 0;
  if (!request || IsConnectionBroken(GetDatabase())) return false;

  StQ7Request server(kRequestAcquireLock);
  kelp::VStream* body = server->GetOutputStream();
  // Sends a byte (1 to acquire, 0 to check), then the request bag. The reply holds a long status
  // (0 granted, -1 conflict followed by the holder's bag), the uuid and a long stamp.
  body->PutByte(acquire ? 1 : 0);
  request->WriteToStream(body);
  if (body->GetLastError() != kelp::VE_OK || server->Send() != 0) return false;

  kelp::VStream* reply = server->GetInputStream();
  sLONG status = reply->GetLong();
  VUUID uuid;
  reply->GetValue(uuid);
  if (status == -1) {
    auto holder = VRefPtr<VValueBag>::Adopt(new VValueBag);
    holder->ReadFromStream(reply);
    // Forget hands the bag's reference to the caller, but only when it was read without error.
    if (outLocker && reply->GetLastError() == kelp::VE_OK) *outLocker = holder.Forget();
  }
  sLONG stamp = reply->GetLong();
  bool complete = reply->GetLastError() == kelp::VE_OK;
  if (!complete) {
    // A reply cut short: whatever it said is refused, and a grant that cannot be used is given back.
    if (outLocker && *outLocker) {
      (*outLocker)->Release();
      *outLocker = nullptr;
    }
    // A grant whose reply could not be read in full is given back on the server before failing.
    if (acquire && status == 0 && !uuid.IsNull()) _RelinquishOnServer(uuid);
    return false;
  }
  outUUID = uuid;
  if (outStamp) *outStamp = stamp;
  // Any status other than 0 fails. Only -1 carries a holder.
  return status == 0;
}

bool VQ7UserLockManager_proxy::DoAcquire(const VValueBag* request, VValueBag** outLocker, VUUID& outUUID) {
  sLONG stamp = 0;
  if (!_AcquireOnServer(request, outLocker, outUUID, &stamp, true)) return false;
  // The lock may be used only once the server's message boxes up to its stamp have been processed
  // here; a grant that cannot wait that long is given back.
  VQ7Database* host = GetDatabase()->GetHostDatabase();
  VServerMessageBoxObserver* observer = host ? host->GetServerMessageBoxObserver() : nullptr;
  // Without an observer, the grant can be used at once.
  if (!observer || observer->WaitForMessageBoxProcessed(uLONG(stamp), kMessageBoxWaitMs)) return true;
  _RelinquishOnServer(outUUID);
  outUUID.SetNull(true);
  return false;
}

bool VQ7UserLockManager_proxy::DoCanAcquire(const VValueBag* request, VValueBag** outLocker, VUUID& outUUID) {
  return _AcquireOnServer(request, outLocker, outUUID, nullptr, false);
}

bool VQ7UserLockManager_proxy::DoRelinquish(const VUUID& uuid) { return _RelinquishOnServer(uuid); }

bool VQ7UserLockManager_proxy::_RelinquishOnServer(const VUUID& uuid) {
  // With no connection, there is nothing to send, and the lock counts as given back.
  if (IsConnectionBroken(GetDatabase())) return true;
  StQ7Request server(kRequestRelinquishLock);
  server->GetOutputStream()->PutValue(uuid, false);
  if (server->Send() != 0) return false;
  kelp::VStream* reply = server->GetInputStream();
  sLONG result = reply->GetLong();
  // True only when the whole reply was read and the server answered 0.
  return reply->GetLastError() == kelp::VE_OK && result == 0;
}

// ------------------------------------------------------------------------------------------------
// VQ7UserLockDelegate

VQ7UserLockDelegate* VQ7UserLockDelegate::CreateAndShow(const VValueBag* request, const VValueBag* locker,
                                                        const char* messageKey, const char* explanationKey,
                                                        const VWindow*, bool showRetry) {
  // The delegate is owned here until it is returned; from then on the caller owns it.
  std::unique_ptr<VQ7UserLockDelegate> delegate(new VQ7UserLockDelegate(request));
  if (messageKey) {
    LocalizeQ7String(messageKey, delegate->fMessage);
    // The request's placeholders first (object_name), keeping the holder's for the second pass.
    if (request) kelp::FormatStringWithBag(delegate->fMessage, *request, kelp::kFORMAT_KEEP_UNKNOWN_PLACEHOLDERS);
    // Without a holder, an empty bag is used, so the second pass still runs.
    VRefPtr<VValueBag> none = NewBag();
    kelp::FormatStringWithBag(delegate->fMessage, locker ? *locker : *none, 0);
  }
  if (explanationKey) LocalizeQ7String(explanationKey, delegate->fExplanation);
  delegate->fShowRetry = showRetry;
  // Headless: the two lines go to the log, as the alert would show them.
  VString text = delegate->fMessage;
  if (!delegate->fExplanation.IsEmpty()) {
    if (!text.IsEmpty()) text.AppendUTF8(" ");
    text.AppendString(delegate->fExplanation);
  }
  // The message and explanation go to the log as one line joined by a space.
  attention(text);
  return delegate.release();
}

VQ7UserLockDelegate::~VQ7UserLockDelegate() = default;

void VQ7UserLockDelegate::ProcessNextEvent() {
  // Nobody can press a button of a headless alert: its first event closes it, as Cancel would.
  if (!fValidated) fCanceled = true;
}

// A single event, so a headless run closes the alert at once.
void VQ7UserLockDelegate::RunEventLoop() { ProcessNextEvent(); }

void VQ7UserLockDelegate::DoUserAction(VQ7Dialog*, VFormObject*, const VString& objectName) {
  // Only the object named bRetry sets fRetry; any other action changes nothing.
  if (objectName == VString("bRetry")) fRetry = true;
}
