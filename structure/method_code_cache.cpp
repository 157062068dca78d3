// The shared code of a database's methods, checked against the stamps of their resources.
#include "structure/method_code_cache.h"

#include <atomic>

namespace {
// Serials start at 1 and come from one process-wide counter, so no two caches built in one process
// share a serial; relaxed ordering is enough because only uniqueness matters, not order against
// other memory.
std::atomic<uint64_t> sNextCacheSerial{1};
}  // namespace

VMethodCodeCache::VMethodCodeCache() : fSerial(sNextCacheSerial.fetch_add(1, std::memory_order_relaxed)) {}

kelp::IRefCountable* VMethodCodeCache::RetainConfirmed(int32_t id, const void* source, uint32_t databaseStamp) {
  // A database stamp of 0 never matches, so for that stamp the caller has to go through
  // RetainForStamp, which checks the resource stamp.
  if (databaseStamp == 0) return nullptr;
  std::lock_guard lock(fLock);
  auto found = fEntries.find(id);
  if (found == fEntries.end() || found->second.source != source ||
      found->second.confirmedStamp != databaseStamp)
    return nullptr;
  // The reference is taken while the lock is held, so a concurrent Put or Drop that releases the
  // cache's own reference cannot free the code before the caller holds it.
  found->second.code->Retain();
  return found->second.code.Get();
}

kelp::IRefCountable* VMethodCodeCache::RetainForStamp(int32_t id, const void* source, uint32_t resourceStamp,
                                                       uint32_t databaseStamp) {
  // Declared before the guard, so it is destroyed after the guard unlocks.
  kelp::VRefPtr<kelp::IRefCountable> stale;  // released outside the lock
  std::lock_guard lock(fLock);
  auto found = fEntries.find(id);
  if (found == fEntries.end()) return nullptr;
  if (found->second.source != source || found->second.resourceStamp != resourceStamp) {
    stale = std::move(found->second.code);
    fEntries.erase(found);
    return nullptr;
  }
  // Recording the new database stamp lets later RetainConfirmed calls at that same stamp skip the
  // resource-stamp check.
  found->second.confirmedStamp = databaseStamp;
  found->second.code->Retain();
  return found->second.code.Get();
}

void VMethodCodeCache::Put(int32_t id, const void* source, kelp::IRefCountable* code, uint32_t resourceStamp,
                           uint32_t databaseStamp) {
  if (!code) return;
  kelp::VRefPtr<kelp::IRefCountable> previous;
  std::lock_guard lock(fLock);
  // operator[] creates a default entry for a new id; the old code moves into previous so that its
  // release runs after the lock is dropped, as in Drop.
  Entry& entry = fEntries[id];
  previous = std::move(entry.code);
  entry.code = kelp::VRefPtr<kelp::IRefCountable>(code);
  entry.source = source;
  entry.resourceStamp = resourceStamp;
  entry.confirmedStamp = databaseStamp;
}

void VMethodCodeCache::Drop(int32_t id) {
  kelp::VRefPtr<kelp::IRefCountable> previous;
  std::lock_guard lock(fLock);
  auto found = fEntries.find(id);
  if (found == fEntries.end()) return;
  previous = std::move(found->second.code);
  fEntries.erase(found);
}

void VMethodCodeCache::Clear() {
  // The map is swapped out under the lock and destroyed after the inner scope ends, so every
  // cached reference is released without holding fLock.
  std::unordered_map<int32_t, Entry> entries;
  {
    std::lock_guard lock(fLock);
    entries.swap(fEntries);
  }
}
