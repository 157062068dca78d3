// Design resources: typed, numbered blocks of bytes (method token streams 'CCQ7', forms, lists...)
// held in a container. CPseudoResContainer is what a container answers; VMemoryResContainer keeps
// its resources in memory; CPseudoResManager is a database's access to its current container.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

// The information stored beside a resource (its name and attributes); opaque here.
struct CPseudoResInfo;

// Errors of the resource operations.
constexpr int16_t kResErrNone = 0;
constexpr int16_t kResErrMemory = -108;
constexpr int16_t kResErrNotFound = -192;
constexpr int16_t kResErrNoContainer = -193;

class CPseudoResContainer : public kelp::IRefCountable {
 public:
  // Adds resource (type, id) with the size bytes at data, replacing one of the same type and number.
  // info may be null (no information); stamp, when given, receives the resource's new stamp; flag
  // asks for the change to be written at once. Answers 0 or an error (kResErrMemory).
  virtual int16_t AddResData(const void* data, int32_t size, kelp::OsType type, int32_t id,
                             const CPseudoResInfo* info, uint32_t* stamp, bool flag) = 0;
  // A resource number above 0 not yet used for type; error receives 0, or kResErrMemory (and the
  // answer is 0) when none is left.
  virtual int32_t UniqueID32(kelp::OsType type, int16_t* error) = 0;
  // A copy of resource (type, id) in a new handle that the caller frees; null when there is none
  // (error kResErrNotFound) or memory runs out (kResErrMemory).
  virtual char** GetRes(kelp::OsType type, int32_t id, int16_t* error) = 0;
  // Removes resource (type, id); false when there is none.
  virtual bool RemoveRes(kelp::OsType type, int32_t id) = 0;

 protected:
  ~CPseudoResContainer() override = default;
};

// A container whose resources live in memory. Safe to use from several threads.
class VMemoryResContainer : public CPseudoResContainer {
 public:
  VMemoryResContainer() = default;
  int16_t AddResData(const void* data, int32_t size, kelp::OsType type, int32_t id, const CPseudoResInfo* info,
                     uint32_t* stamp, bool flag) override;
  int32_t UniqueID32(kelp::OsType type, int16_t* error) override;
  char** GetRes(kelp::OsType type, int32_t id, int16_t* error) override;
  bool RemoveRes(kelp::OsType type, int32_t id) override;
  // The number of resources of type.
  int32_t CountResources(kelp::OsType type) const;

 protected:
  ~VMemoryResContainer() override = default;

 private:
  struct Resource {
    std::vector<uint8_t> bytes;
    uint32_t stamp = 0;
  };
  mutable std::mutex fMutex;
  std::map<std::pair<kelp::OsType, int32_t>, Resource> fResources;  // by (type, id)
  uint32_t fLastStamp = 0;  // every write takes the next stamp
};

// A database's access to its design resources: the current container receives the resources that
// are written. A new manager's current container is an empty VMemoryResContainer.
class CPseudoResManager : public kelp::IRefCountable {
 public:
  CPseudoResManager();
  // The current container (never null).
  CPseudoResContainer* GetCurrentContainer() const;
  // Makes container (retained) the current one; null is ignored.
  void SetCurrentContainer(CPseudoResContainer* container);
  // A copy of resource (type, id) of the current container, as CPseudoResContainer::GetRes.
  char** GetRes(kelp::OsType type, int32_t id, int16_t* error) const;

 protected:
  ~CPseudoResManager() override;

 private:
  mutable std::mutex fMutex;
  kelp::VRefPtr<CPseudoResContainer> fCurrent;  // never null
};
