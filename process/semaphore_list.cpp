// Named semaphores: the semaphore's wait and signal, the list's operations (set, set with a
// time-out, clear, owner, abort by owner), the name rule and the entry points with the client side
// of request 88.
#include "process/semaphore_list.h"

#include <algorithm>

#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "structure/q7_request.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"

namespace {

// The user state of a task waiting for a semaphore (reported as a waiting process).
constexpr kelp::TaskUserState kWaitingForSemaphore = 7;
// The request of a remote client about a global semaphore.
constexpr int16_t kRequestSemaphore = 88;

}  // namespace

// ---------------------------------------------------------------------------------------------
// VQ7Semaphore

VQ7Semaphore::~VQ7Semaphore() {
  // Each task still listed holds the reference taken for it in WaitSignaled; it is given back
  // here.
  for (kelp::VTask* task : fWaiters) task->Release();
}

bool VQ7Semaphore::WaitSignaled(int32_t ms) {
  kelp::VTask* task = kelp::VTask::GetCurrent();
  // This reference keeps the task alive for the whole wait. The second one, taken under the lock,
  // belongs to the fWaiters entry and is dropped by whoever removes that entry.
  task->Retain();
  // Only a task in user state 0 is marked, and only a marked task is reset to 0 afterwards, so any
  // other state it had is left untouched.
  bool marked = task->GetUserState() == 0;
  if (marked) task->SetUserState(kWaitingForSemaphore);
  bool signaled;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    task->Retain();
    fWaiters.push_back(task);
    // The flag is read under the same lock that lists the task. If Signal runs after this point,
    // it sets the task's message event before the wait starts; if it ran before, the wait is
    // skipped.
    signaled = fSignaled;
  }
  bool timedOut = false;
  if (!signaled) task->WaitAndExecuteMessages(ms, &timedOut);
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    // Signal or Recycle may already have taken the entry and released its reference. The entry is
    // released here only if it is still listed, so its reference is dropped once.
    auto found = std::find(fWaiters.begin(), fWaiters.end(), task);
    if (found != fWaiters.end()) {
      fWaiters.erase(found);
      task->Release();
    }
  }
  if (marked) task->SetUserState(0);
  // A wake by any other message also answers true. Callers such as SetSemaphoreWithTimeout must
  // check the list again.
  bool ended = !timedOut && !task->IsDying();
  task->Release();
  return ended;
}

void VQ7Semaphore::Signal() {
  std::vector<kelp::VTask*> waiters;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    // The flag stays set, so a later WaitSignaled on this semaphore returns at once without
    // waiting.
    fSignaled = true;
    for (kelp::VTask* task : fWaiters) task->SetMessageQueueEvent();
    // The entries move out under the lock, and their references are dropped after the lock is
    // left.
    waiters.swap(fWaiters);
  }
  for (kelp::VTask* task : waiters) task->Release();
}

void VQ7Semaphore::Recycle(int32_t owner) {
  std::vector<kelp::VTask*> waiters;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    // Only _AllocateNewSemaphore calls this, on a spare whose count is 1, before the semaphore is
    // in the map.
    fOwner = owner;
    fSignaled = false;
    waiters.swap(fWaiters);
  }
  for (kelp::VTask* task : waiters) task->Release();
}

// ---------------------------------------------------------------------------------------------
// VQ7SemaphoreList

bool VQ7SemaphoreList::VStringLess_strict::operator()(const kelp::VString& a, const kelp::VString& b) const {
  const kelp::UniChar* pa = a.GetCPointer();
  const kelp::UniChar* pb = b.GetCPointer();
  // The comparison is by raw code unit. For example "A" (0x41) < "a" (0x61) < "b" < "á" (0xE1), so
  // case and accents make names differ.
  return std::lexicographical_compare(pa, pa + a.GetLength(), pb, pb + b.GetLength());
}

VQ7SemaphoreList::VQ7SemaphoreList() = default;

VQ7SemaphoreList::~VQ7SemaphoreList() {
  // The map's references and the spare's reference are dropped.
  for (auto& [name, semaphore] : fSemaphores) semaphore->Release();
  if (fSpare) fSpare->Release();
}

VQ7Semaphore* VQ7SemaphoreList::_AllocateNewSemaphore(int32_t owner) {
  // Only the list holds the spare when its count is 1: no waiter can still look at it.
  if (fSpare && fSpare->GetRefCount() == 1) {
    VQ7Semaphore* semaphore = fSpare;
    // The spare's reference passes to the caller, which stores it in the map.
    fSpare = nullptr;
    semaphore->Recycle(owner);
    return semaphore;
  }
  return new VQ7Semaphore(owner);
}

bool VQ7SemaphoreList::_SetSemaphore(const kelp::VString& name, int32_t owner, VQ7Semaphore** other) {
  auto found = fSemaphores.find(name);
  if (found == fSemaphores.end()) {
    fSemaphores.emplace(name, _AllocateNewSemaphore(owner));
    // Only a creation moves the stamp. A repeated set by the same owner changes nothing.
    ++fStamp;
    return true;
  }
  if (found->second->GetOwner() == owner) return true;
  if (other) {
    // The retain keeps the semaphore alive after the lock ends. It also keeps its count above 1,
    // so _AllocateNewSemaphore cannot recycle it while this waiter holds it.
    found->second->Retain();
    *other = found->second;
  }
  return false;
}

bool VQ7SemaphoreList::SetSemaphore(const kelp::VString& name, int32_t owner) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return _SetSemaphore(name, owner, nullptr);
}

bool VQ7SemaphoreList::SetSemaphoreWithTimeout(const kelp::VString& name, int32_t owner, int32_t ms) {
  kelp::sLONG8 start = kelp::VSystem::GetCurrentTime();
  for (;;) {
    VQ7Semaphore* other = nullptr;
    bool acquired;
    {
      kelp::StLocker<kelp::VCriticalSection> lock(fLock);
      acquired = _SetSemaphore(name, owner, &other);
    }
    if (acquired) return true;
    // Adopt takes over the reference from _SetSemaphore, and it is released at the end of each
    // turn.
    auto held = kelp::VRefPtr<VQ7Semaphore>::Adopt(other);
    // The sum is computed in 64 bits, so a large ms cannot wrap. For example, ms = 100 with 30
    // elapsed leaves 70. With ms of 0 or less this is below 1 after the first try, so there is
    // only one try.
    kelp::sLONG8 remaining = start + ms - kelp::VSystem::GetCurrentTime();
    if (remaining < 1) return false;
    // Woken by the clear, or by something else: the loop decides again with the time left.
    if (!held->WaitSignaled(int32_t(std::min<kelp::sLONG8>(remaining, INT32_MAX)))) return false;
  }
}

bool VQ7SemaphoreList::ClearSemaphore(const kelp::VString& name, int32_t owner) {
  VQ7Semaphore* removed = nullptr;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    auto found = fSemaphores.find(name);
    if (found != fSemaphores.end() && found->second->GetOwner() == owner) {
      removed = found->second;
      fSemaphores.erase(found);
      if (fSpare) fSpare->Release();
      fSpare = removed;  // the map's reference
      removed->Retain();  // ours, until it is signalled
    }
    // The stamp moves on every clear request, including one that fails.
    ++fStamp;
  }
  if (!removed) return false;
  // Signal runs outside the list lock. Woken waiters retry _SetSemaphore, and one of them takes
  // the name.
  removed->Signal();
  removed->Release();
  return true;
}

bool VQ7SemaphoreList::GetSemaphoreOwner(const kelp::VString& name, int32_t* owner) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  auto found = fSemaphores.find(name);
  // A name that is absent reports owner 0.
  if (owner) *owner = found == fSemaphores.end() ? 0 : found->second->GetOwner();
  return found != fSemaphores.end();
}

void VQ7SemaphoreList::AbortSemaphoresByOwner(int32_t owner) {
  std::vector<VQ7Semaphore*> removed;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    for (auto it = fSemaphores.begin(); it != fSemaphores.end();) {
      if (it->second->GetOwner() == owner) {
        // Aborted semaphores are not kept as the spare; each one's map reference is dropped after
        // it is signalled.
        removed.push_back(it->second);  // the map's reference
        it = fSemaphores.erase(it);
      } else {
        ++it;
      }
    }
    // The stamp moves even when the owner had no semaphores.
    ++fStamp;
  }
  for (VQ7Semaphore* semaphore : removed) {
    semaphore->Signal();
    semaphore->Release();
  }
}

void VQ7SemaphoreList::GetSemaphoreNames(std::vector<kelp::VString>& names) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  // Names are appended to whatever the vector already holds, in code unit order.
  for (auto& entry : fSemaphores) names.push_back(entry.first);
}

int32_t VQ7SemaphoreList::GetStamp() {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return fStamp;
}

size_t VQ7SemaphoreList::GetCount() {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return fSemaphores.size();
}

// ---------------------------------------------------------------------------------------------
// Entry points

ENamedSemaphoreRange sema_GetRangeFromDecoratedName(const kelp::VString& name, kelp::VString& stored) {
  if (name.GetLength() > 0 && name.GetCPointer()[0] == kelp::UniChar('$')) {
    // Only the first "$" is dropped: "$$a" becomes "$a", and "$" becomes the empty name.
    stored = kelp::VString(name.GetCPointer() + 1, name.GetLength() - 1);
    return eNamedSemaphoreLocal;
  }
  stored = name;
  return eNamedSemaphoreGlobal;
}

bool sema_SendRequest(const kelp::VString& name, ESemaphoreRequest operation, uint32_t ms, int32_t* owner) {
  StQ7Request request(kRequestSemaphore);
  kelp::VStream* out = request->GetOutputStream();
  out->PutString(name);
  out->PutByte(kelp::uBYTE(operation));
  // Only a set with a time-out sends ms. The owner is never sent.
  if (operation == eSemaphoreRequestSetWithTimeout) out->PutLong(kelp::sLONG(ms));
  // The reply starts at 0 (not set, not cleared, absent): a reply that cannot be read says so; the
  // transport's error is the request's to report.
  kelp::sLONG reply = 0;
  if (request->Send() == 0) {
    kelp::VStream* in = request->GetInputStream();
    // A failed send or an unreadable reply leaves reply at 0, which answers false.
    if (in->GetLong(reply) != kelp::VE_OK) reply = 0;
  }
  // For example, a reply of 5 writes -5. A reply of 0 leaves *owner unchanged.
  if (operation == eSemaphoreRequestGetOwner && reply != 0 && owner) *owner = -reply;
  return reply != 0;
}

namespace {

// The list that serves name for ctx, with the stored name; null (and *remote set) when the server
// serves it, null alone when ctx's root has no list.
VQ7SemaphoreList* ListForName(VDBLanguageContext* ctx, const kelp::VString& name, kelp::VString& stored,
                              bool* remote) {
  VDBLanguageRoot* root = ctx ? ctx->GetRoot() : nullptr;
  ENamedSemaphoreRange range = sema_GetRangeFromDecoratedName(name, stored);
  *remote = range == eNamedSemaphoreGlobal && root && root->IsHostDatabaseRemote();
  if (*remote || !root) return nullptr;
  return root->GetSemaphoreList();
}

}  // namespace

bool sema_SetSemaphore(VDBLanguageContext* ctx, const kelp::VString& name, int32_t owner) {
  kelp::VString stored;
  bool remote = false;
  VQ7SemaphoreList* list = ListForName(ctx, name, stored, &remote);
  if (remote) return sema_SendRequest(stored, eSemaphoreRequestSet, 0, nullptr);
  // A null list, from no root or a root without a list, answers false.
  return list && list->SetSemaphore(stored, owner);
}

bool sema_SetSemaphoreWithTimeout(VDBLanguageContext* ctx, const kelp::VString& name, int32_t owner, int32_t ms) {
  kelp::VString stored;
  bool remote = false;
  VQ7SemaphoreList* list = ListForName(ctx, name, stored, &remote);
  // A negative time-out is sent as 0, not as a huge unsigned value.
  if (remote) return sema_SendRequest(stored, eSemaphoreRequestSetWithTimeout, uint32_t(std::max(ms, 0)), nullptr);
  return list && list->SetSemaphoreWithTimeout(stored, owner, ms);
}

bool sema_ClearSemaphore(VDBLanguageContext* ctx, const kelp::VString& name, int32_t owner) {
  kelp::VString stored;
  bool remote = false;
  VQ7SemaphoreList* list = ListForName(ctx, name, stored, &remote);
  if (remote) return sema_SendRequest(stored, eSemaphoreRequestClear, 0, nullptr);
  return list && list->ClearSemaphore(stored, owner);
}

bool sema_GetSemaphoreOwner(VDBLanguageContext* ctx, const kelp::VString& name, int32_t* owner) {
  kelp::VString stored;
  bool remote = false;
  VQ7SemaphoreList* list = ListForName(ctx, name, stored, &remote);
  if (remote) return sema_SendRequest(stored, eSemaphoreRequestGetOwner, 0, owner);
  // Locally, *owner receives 0 when the name is not set.
  return list && list->GetSemaphoreOwner(stored, owner);
}
