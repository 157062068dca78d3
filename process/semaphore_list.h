// Named semaphores: VQ7Semaphore, one semaphore set by a process, and VQ7SemaphoreList, the named
// semaphores of one language root (shared by every process of its database). A semaphore is set
// (taken) by one process, identified by its process number, and cleared by the same process; others
// that try to set it fail at once or wait up to a time-out. The sema_* entry points choose between
// the local list and the server (a name without a leading "$" is global: a remote client asks its
// server for it).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VTask;
}
class VDBLanguageContext;

// Where a named semaphore lives: on this machine, or on the server of a remote client.
enum ENamedSemaphoreRange : int32_t {
  eNamedSemaphoreLocal = 1,
  eNamedSemaphoreGlobal = 2,
};

class VQ7Semaphore : public kelp::IRefCountable {
 public:
  explicit VQ7Semaphore(int32_t owner) : fOwner(owner) {}

  // The calling task waits until the semaphore is signalled, ms milliseconds pass or the task is
  // killed; its user state is 7 meanwhile (when it was 0). True when the wait ended without timing
  // out and the task is not dying. A semaphore signalled already ends the wait at once.
  bool WaitSignaled(int32_t ms);
  // Marks the semaphore signalled (for good) and wakes every waiter.
  void Signal();
  // Makes a spare semaphore new again for owner: no waiters, not signalled.
  void Recycle(int32_t owner);
  // The process number that set it. Written only before the semaphore is visible in a list.
  int32_t GetOwner() const { return fOwner; }

 protected:
  ~VQ7Semaphore() override;

 private:
  kelp::VCriticalSection fLock;       // guards the waiters and signalled
  std::vector<kelp::VTask*> fWaiters;  // retained: the tasks waiting now
  bool fSignaled = false;              // cleared or aborted; reset only by Recycle
  int32_t fOwner;
};

class VQ7SemaphoreList : public kelp::IRefCountable {
 public:
  // Names compared code unit by code unit (case and accents count).
  struct VStringLess_strict {
    bool operator()(const kelp::VString& a, const kelp::VString& b) const;
  };

  VQ7SemaphoreList();

  // Sets the semaphore name for owner: true when it was free (it is now owner's) or is owner's
  // already (a second set counts nothing: one clear releases it).
  bool SetSemaphore(const kelp::VString& name, int32_t owner);
  // The same, waiting up to ms milliseconds for another owner to clear it (0 or less: one try).
  bool SetSemaphoreWithTimeout(const kelp::VString& name, int32_t owner, int32_t ms);
  // Clears the semaphore when owner set it (its waiters retry at once); true when it was cleared.
  bool ClearSemaphore(const kelp::VString& name, int32_t owner);
  // Whether the semaphore is set; *owner (owner may be null) receives who set it, or 0.
  bool GetSemaphoreOwner(const kelp::VString& name, int32_t* owner);
  // Clears every semaphore set by owner (the end of a process).
  void AbortSemaphoresByOwner(int32_t owner);
  // Appends the name of every semaphore set, in the list's order.
  void GetSemaphoreNames(std::vector<kelp::VString>& names);
  // A number that changes with every creation, clear request and abort by owner, so that a viewer
  // knows when to read the list again.
  int32_t GetStamp();
  size_t GetCount();

 protected:
  ~VQ7SemaphoreList() override;

 private:
  // A semaphore for owner (retained): the spare when nobody else holds it, else a new one. Under the
  // list lock.
  VQ7Semaphore* _AllocateNewSemaphore(int32_t owner);
  // SetSemaphore under the list lock; a semaphore of another owner goes to *other (retained) when
  // other is given.
  bool _SetSemaphore(const kelp::VString& name, int32_t owner, VQ7Semaphore** other);

  kelp::VCriticalSection fLock;  // guards what follows; taken before a semaphore's own lock
  std::map<kelp::VString, VQ7Semaphore*, VStringLess_strict> fSemaphores;  // retained
  VQ7Semaphore* fSpare = nullptr;  // retained; the semaphore cleared last, kept for reuse
  int32_t fStamp = 0;
};

// The range of a name and the name the list stores: a leading "$" makes it local and is dropped;
// every other name (the empty one included) is global and stored whole.
ENamedSemaphoreRange sema_GetRangeFromDecoratedName(const kelp::VString& name, kelp::VString& stored);

// The entry points, for the calling process's language context ctx and its process number owner. A
// global name on a remote client goes to the server (request 88); otherwise the semaphore list of
// ctx's language root serves the stored name, and a root without a list answers false.
bool sema_SetSemaphore(VDBLanguageContext* ctx, const kelp::VString& name, int32_t owner);
bool sema_SetSemaphoreWithTimeout(VDBLanguageContext* ctx, const kelp::VString& name, int32_t owner, int32_t ms);
bool sema_ClearSemaphore(VDBLanguageContext* ctx, const kelp::VString& name, int32_t owner);
bool sema_GetSemaphoreOwner(VDBLanguageContext* ctx, const kelp::VString& name, int32_t* owner);

// The operations of request 88.
enum ESemaphoreRequest : uint8_t {
  eSemaphoreRequestSet = 0,
  eSemaphoreRequestSetWithTimeout = 1,
  eSemaphoreRequestGetOwner = 2,
  eSemaphoreRequestClear = 3,
};
// Sends request 88 for name (whole, without "$") and answers the server's reply: true when it is not
// 0. For eSemaphoreRequestGetOwner *owner (may be null) receives minus the reply (server processes
// show as negative numbers) when it is not 0. A reply that cannot be read answers false.
bool sema_SendRequest(const kelp::VString& name, ESemaphoreRequest operation, uint32_t ms, int32_t* owner);
