// VCriticalSection: a recursive lock for state shared between tasks, and its scope guard.
#pragma once

#include <mutex>

namespace kelp {

class VCriticalSection {
 public:
  VCriticalSection() = default;
  VCriticalSection(const VCriticalSection&) = delete;
  VCriticalSection& operator=(const VCriticalSection&) = delete;

  // Waits for the lock; the task that holds it may lock it again (each Lock needs its Unlock).
  void Lock() { fMutex.lock(); }
  // Takes the lock only when it is free or already ours; true when taken.
  bool TryToLock() { return fMutex.try_lock(); }
  void Unlock() { fMutex.unlock(); }

 private:
  std::recursive_mutex fMutex;
};

// Holds a lock for the lifetime of the scope.
template <class Lockable>
class StLocker {
 public:
  explicit StLocker(Lockable* lock) : fLock(lock) { if (fLock) fLock->Lock(); }
  explicit StLocker(Lockable& lock) : StLocker(&lock) {}
  StLocker(const StLocker&) = delete;
  StLocker& operator=(const StLocker&) = delete;
  ~StLocker() { if (fLock) fLock->Unlock(); }

 private:
  Lockable* fLock;
};

}  // namespace kelp
