// VMethodCodeCache: the decoded code of a database's methods, kept once for every call of every
// process. An entry holds the code (a counted object the tokens floor makes), the stamp of the code
// resource it was read from and the container's database stamp at which that was last confirmed: while
// the database stamp has not moved nothing was written, so the entry holds without asking the
// container again. A call keeps its own reference, so a change never disturbs a running call.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/basalt/vobject.h"

class VMethodCodeCache {
 public:
  VMethodCodeCache();
  VMethodCodeCache(const VMethodCodeCache&) = delete;
  VMethodCodeCache& operator=(const VMethodCodeCache&) = delete;

  // source is the container the code is read from: stamps of two containers say nothing of each other.
  // The code of id with one reference for the caller, when it was confirmed at databaseStamp (a
  // stamp of 0 confirms nothing); else null.
  kelp::IRefCountable* RetainConfirmed(int32_t id, const void* source, uint32_t databaseStamp);
  // The code of id with one reference for the caller when it was read at resourceStamp, then
  // confirmed at databaseStamp; else null (the entry, stale, is dropped).
  kelp::IRefCountable* RetainForStamp(int32_t id, const void* source, uint32_t resourceStamp, uint32_t databaseStamp);
  // Keeps code (retained) for id, read at resourceStamp and confirmed at databaseStamp.
  void Put(int32_t id, const void* source, kelp::IRefCountable* code, uint32_t resourceStamp, uint32_t databaseStamp);
  // Forgets id, or everything.
  void Drop(int32_t id);
  void Clear();
  // A number no other cache of the process has, for callers that remember what they found here:
  // a later cache at the same address is not this one.
  uint64_t GetSerial() const { return fSerial; }

 private:
  struct Entry {
    kelp::VRefPtr<kelp::IRefCountable> code;
    const void* source = nullptr;
    uint32_t resourceStamp = 0;
    uint32_t confirmedStamp = 0;
  };
  const uint64_t fSerial;
  std::mutex fLock;
  std::unordered_map<int32_t, Entry> fEntries;
};
