// The read-only resource service: maps are parsed and checked when a file opens; data are read from
// the file's bytes, kept in memory, when a resource is asked for.
#include "platform/os/resource_files.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os/byte_order_flippers.h"

namespace os {

namespace {

// One reference-list entry of a file's map. Its handle and loaded fields change as the resource is
// asked for and released.
struct ResourceEntry {
  ResType type = 0;
  int16_t id = 0;
  uint8_t attributes = 0;
  std::string name;         // raw bytes, without the length
  // A 24-bit offset, from the data area's start to the resource's length word.
  uint32_t dataOffset = 0;  // from the data start
  Handle handle = nullptr;  // while read and not released
  bool loaded = false;      // the handle holds the data
};

struct TypeEntry {
  ResType type = 0;
  std::vector<size_t> resources;  // indexes into ResourceFile::entries, in reference-list order
};

// An open file: its whole contents, where its data area lies within them, and its parsed map.
struct ResourceFile {
  std::string path;  // as it was opened
  std::string bytes;
  uint32_t dataStart = 0;
  uint32_t dataLength = 0;
  std::vector<TypeEntry> types;
  std::vector<ResourceEntry> entries;
};

// Recursive, so that a thread holding StResFileLocker can still call the functions below, each of
// which takes the lock again.
std::recursive_mutex sLock;
std::map<int16_t, std::unique_ptr<ResourceFile>> sFiles;
std::vector<int16_t> sOpenOrder;  // reference numbers in the order they were opened
// Maps each handle given out to its file's reference number and its entry index; GetResInfo,
// GetResAttrs and ReleaseResource find their entry through it.
std::map<Handle, std::pair<int16_t, size_t>> sHandles;
int16_t sCurrent = 0;
// The next reference number to try. Numbers run from 2 to INT16_MAX, then wrap around to 2.
int16_t sNextRefNum = 2;
// Process-wide, not per thread. When false, resources are answered as empty handles and their data
// are not read.
bool sResLoad = true;
thread_local OSErr tResError = noErr;

// The file's numbers are stored most significant byte first; for example, bytes 00 00 01 00 read
// as 256. Callers check the bounds first.
uint32_t Read32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}
uint32_t Read24(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 16) | (uint32_t(uint8_t(b[at + 1])) << 8) | uint32_t(uint8_t(b[at + 2]));
}
uint16_t Read16(const std::string& b, size_t at) {
  return uint16_t((uint16_t(uint8_t(b[at])) << 8) | uint16_t(uint8_t(b[at + 1])));
}

// Whether [offset, offset + length) lies inside [0, limit), without overflow.
bool Inside(uint64_t offset, uint64_t length, uint64_t limit) { return offset <= limit && length <= limit - offset; }

// Parses and checks the header and the map. False for anything pointing outside the file.
bool ParseMap(ResourceFile& file) {
  const std::string& b = file.bytes;
  const uint64_t size = b.size();
  // 16 bytes hold the four header words: data offset, map offset, data length and map length.
  if (size < 16) return false;
  uint32_t dataOffset = Read32(b, 0), mapOffset = Read32(b, 4), dataLength = Read32(b, 8), mapLength = Read32(b, 12);
  // The map must reach past the two list offsets read at +24 and +26.
  if (!Inside(dataOffset, dataLength, size) || !Inside(mapOffset, mapLength, size) || mapLength < 30) return false;
  const uint64_t mapEnd = uint64_t(mapOffset) + mapLength;
  // Both list offsets count from the start of the map.
  uint64_t typeList = uint64_t(mapOffset) + Read16(b, mapOffset + 24);
  uint64_t nameList = uint64_t(mapOffset) + Read16(b, mapOffset + 26);
  if (!Inside(typeList, 2, mapEnd) || nameList > mapEnd) return false;
  // An empty type list may be stored as 0xFFFF (count minus one).
  uint16_t storedTypes = Read16(b, typeList);
  // The count is stored minus one. For example, a stored 0 means one type, and 0xFFFF means none.
  uint32_t typeCount = storedTypes == 0xFFFF ? 0 : uint32_t(storedTypes) + 1;
  // The counts of the service are 16-bit.
  if (typeCount > uint32_t(INT16_MAX)) return false;
  // Each type entry is 8 bytes: the type, its resource count minus one, and its reference list's
  // offset.
  if (!Inside(typeList + 2, uint64_t(typeCount) * 8, mapEnd)) return false;
  file.dataStart = dataOffset;
  file.dataLength = dataLength;
  for (uint32_t t = 0; t < typeCount; ++t) {
    size_t at = typeList + 2 + size_t(t) * 8;
    TypeEntry type;
    type.type = Read32(b, at);
    // Stored minus one as well, so up to 65536; anything above INT16_MAX is refused.
    uint32_t count = uint32_t(Read16(b, at + 4)) + 1;
    if (count > uint32_t(INT16_MAX)) return false;
    // Reference-list offsets count from the type list, not from the start of the map.
    uint64_t refList = typeList + Read16(b, at + 6);
    if (!Inside(refList, uint64_t(count) * 12, mapEnd)) return false;
    for (const TypeEntry& other : file.types)
      if (other.type == type.type) return false;  // one list per type
    for (uint32_t r = 0; r < count; ++r) {
      // A reference entry is 12 bytes: the id, the name offset, one attributes byte and the 24-bit
      // data offset; its last four bytes are not read.
      size_t ref = refList + size_t(r) * 12;
      ResourceEntry entry;
      entry.type = type.type;
      entry.id = int16_t(Read16(b, ref));
      uint16_t nameOffset = Read16(b, ref + 2);
      entry.attributes = uint8_t(b[ref + 4]);
      entry.dataOffset = Read24(b, ref + 5);
      // A name offset of 0xFFFF marks an unnamed resource. Any other offset counts from the name
      // list and points at a length byte followed by that many bytes.
      if (nameOffset != 0xFFFF) {
        uint64_t name = nameList + nameOffset;
        if (!Inside(name, 1, mapEnd)) return false;
        uint8_t length = uint8_t(b[name]);
        if (!Inside(name + 1, length, mapEnd)) return false;
        entry.name.assign(b, name + 1, length);
      }
      // Data offsets are not checked here; Answer checks each one when its resource is read.
      type.resources.push_back(file.entries.size());
      file.entries.push_back(std::move(entry));
    }
    file.types.push_back(std::move(type));
  }
  return true;
}

// Null when no file is current, for example after the last file was closed.
ResourceFile* CurrentFile() {
  auto found = sFiles.find(sCurrent);
  return found == sFiles.end() ? nullptr : found->second.get();
}

const TypeEntry* FindType(const ResourceFile& file, ResType type) {
  for (const TypeEntry& entry : file.types)
    if (entry.type == type) return &entry;
  return nullptr;
}

// The handle of an entry of the current file, read (and flipped) when loading is on.
Handle Answer(ResourceFile& file, size_t index) {
  ResourceEntry& entry = file.entries[index];
  // With loading off, or with the data already read, the entry's handle is answered as it is. A
  // handle created here is empty and stays unloaded, so a later call with loading on fills that
  // same handle.
  if (!sResLoad || entry.loaded) {
    if (!entry.handle) {
      entry.handle = NewHandle(0);
      if (!entry.handle) {
        tResError = memFullErr;
        return nullptr;
      }
      sHandles[entry.handle] = {sCurrent, index};
    }
    tResError = noErr;
    return entry.handle;
  }
  // The length word and the data must lie inside the data area.
  if (!Inside(entry.dataOffset, 4, file.dataLength)) {
    tResError = mapReadErr;
    return nullptr;
  }
  // A resource's data are a 4-byte big-endian length followed by that many bytes.
  uint32_t length = Read32(file.bytes, file.dataStart + entry.dataOffset);
  // The cap at INT32_MAX keeps the length within the int32_t size passed to FlipData.
  if (!Inside(uint64_t(entry.dataOffset) + 4, length, file.dataLength) || length > uint32_t(INT32_MAX)) {
    tResError = mapReadErr;
    return nullptr;
  }
  // A handle given out earlier while loading was off is filled in place, so whoever holds it sees
  // the data.
  Handle handle = entry.handle;
  if (handle) {
    if (SetHandleSize(handle, length) != noErr) {
      tResError = memFullErr;
      return nullptr;
    }
  } else {
    handle = NewHandle(length);
    if (!handle) {
      tResError = memFullErr;
      return nullptr;
    }
    sHandles[handle] = {sCurrent, index};
    entry.handle = handle;
  }
  if (length > 0) std::memcpy(*handle, file.bytes.data() + file.dataStart + entry.dataOffset + 4, length);
  entry.loaded = true;
  // The data come from the file in the other byte order, hence false for currentlyNative. The
  // flipper's error is not looked at.
  FlipData(kFlipDomainResources, entry.type, entry.id, *handle, int32_t(length), false);
  tResError = noErr;
  return handle;
}

// The entry behind a resource handle, or null (resNotFound recorded).
ResourceEntry* EntryOf(Handle resource) {
  auto found = sHandles.find(resource);
  if (!resource || found == sHandles.end()) {
    tResError = resNotFound;
    return nullptr;
  }
  // sHandles holds only handles of open files, since CloseResFile erases the handles of the file
  // it closes.
  return &sFiles.at(found->second.first)->entries[found->second.second];
}

}  // namespace

// Holds the service's lock for the locker's lifetime, so a sequence such as UseResFile followed by
// Get1Resource runs without another thread switching the current file in between.
StResFileLocker::StResFileLocker() { sLock.lock(); }
StResFileLocker::~StResFileLocker() { sLock.unlock(); }

int16_t OpenResFile(const std::string& path) {
  // The file is read and parsed before the lock is taken; only registering the file holds the
  // lock.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    tResError = fnfErr;
    return -1;
  }
  auto file = std::make_unique<ResourceFile>();
  file->path = path;
  file->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    tResError = ioErr;
    return -1;
  }
  if (!ParseMap(*file)) {
    tResError = mapReadErr;
    return -1;
  }
  std::lock_guard lock(sLock);
  // At most INT16_MAX - 2 files are open, so the search for an unused number from 2 to INT16_MAX
  // always finds one.
  if (sFiles.size() >= size_t(INT16_MAX - 2)) {
    tResError = tmfoErr;
    return -1;
  }
  // Reference numbers are positive and never reused while the number space lasts.
  int16_t refNum = sNextRefNum;
  while (sFiles.count(refNum)) refNum = int16_t(refNum == INT16_MAX ? 2 : refNum + 1);
  sNextRefNum = int16_t(refNum == INT16_MAX ? 2 : refNum + 1);
  sFiles[refNum] = std::move(file);
  sOpenOrder.push_back(refNum);
  // The newly opened file becomes the current one.
  sCurrent = refNum;
  tResError = noErr;
  return refNum;
}

// Paths are compared as the text they were opened with. Answers 0 when none matches, a number
// never given out since reference numbers start at 2.
int16_t FindOpenResFile(const std::string& path) {
  std::lock_guard lock(sLock);
  for (int16_t refNum : sOpenOrder)
    if (sFiles.at(refNum)->path == path) return refNum;
  return 0;
}

void UseResFile(int16_t refNum) {
  std::lock_guard lock(sLock);
  // An unknown number leaves the current file as it was.
  if (!sFiles.count(refNum)) {
    tResError = resFNotFound;
    return;
  }
  sCurrent = refNum;
  tResError = noErr;
}

int16_t CurResFile() {
  std::lock_guard lock(sLock);
  tResError = noErr;
  return sCurrent;
}

void CloseResFile(int16_t refNum) {
  std::lock_guard lock(sLock);
  auto found = sFiles.find(refNum);
  if (found == sFiles.end()) {
    tResError = resFNotFound;
    return;
  }
  // Every handle given out for this file is disposed, so any handle a caller still holds for it is
  // no longer valid.
  for (ResourceEntry& entry : found->second->entries)
    if (entry.handle) {
      sHandles.erase(entry.handle);
      DisposeHandle(entry.handle);
    }
  sFiles.erase(found);
  std::erase(sOpenOrder, refNum);
  // The most recently opened file still open becomes current, or 0 when none remains.
  if (sCurrent == refNum) sCurrent = sOpenOrder.empty() ? 0 : sOpenOrder.back();
  tResError = noErr;
}

void UpdateResFile(int16_t refNum) {
  std::lock_guard lock(sLock);
  // The service only reads: an open file answers wrPermErr and nothing is written.
  tResError = sFiles.count(refNum) ? wrPermErr : resFNotFound;
}

Handle Get1Resource(ResType type, int16_t id) {
  std::lock_guard lock(sLock);
  // Only the current file is searched; the first entry with the id wins.
  ResourceFile* file = CurrentFile();
  if (!file) {
    tResError = resFNotFound;
    return nullptr;
  }
  if (const TypeEntry* entry = FindType(*file, type))
    for (size_t index : entry->resources)
      if (file->entries[index].id == id) return Answer(*file, index);
  tResError = resNotFound;
  return nullptr;
}

Handle Get1NamedResource(ResType type, const uint8_t* name) {
  std::lock_guard lock(sLock);
  ResourceFile* file = CurrentFile();
  if (!file) {
    tResError = resFNotFound;
    return nullptr;
  }
  if (name)
    if (const TypeEntry* entry = FindType(*file, type)) {
      // The name is a length byte followed by its bytes. It is compared byte for byte, so a
      // difference in case alone does not match.
      std::string wanted(reinterpret_cast<const char*>(name + 1), name[0]);
      for (size_t index : entry->resources)
        if (file->entries[index].name == wanted) return Answer(*file, index);
    }
  tResError = resNotFound;
  return nullptr;
}

Handle Get1IndResource(ResType type, int16_t index) {
  std::lock_guard lock(sLock);
  ResourceFile* file = CurrentFile();
  if (!file) {
    tResError = resFNotFound;
    return nullptr;
  }
  const TypeEntry* entry = FindType(*file, type);
  if (!entry || index < 1 || size_t(index) > entry->resources.size()) {
    tResError = resNotFound;
    return nullptr;
  }
  // Indexes start at 1 and follow reference-list order.
  return Answer(*file, entry->resources[size_t(index) - 1]);
}

void Get1IndType(ResType* type, int16_t index) {
  std::lock_guard lock(sLock);
  ResourceFile* file = CurrentFile();
  ResType answer = 0;
  if (!file)
    tResError = resFNotFound;
  else if (index < 1 || size_t(index) > file->types.size())
    tResError = resNotFound;
  else {
    answer = file->types[size_t(index) - 1].type;
    tResError = noErr;
  }
  // On failure, *type is set to 0.
  if (type) *type = answer;
}

int16_t Count1Types() {
  std::lock_guard lock(sLock);
  ResourceFile* file = CurrentFile();
  tResError = file ? noErr : resFNotFound;
  return file ? int16_t(file->types.size()) : 0;  // opening refused more than 32767
}

int16_t Count1Resources(ResType type) {
  std::lock_guard lock(sLock);
  ResourceFile* file = CurrentFile();
  if (!file) {
    tResError = resFNotFound;
    return 0;
  }
  tResError = noErr;
  const TypeEntry* entry = FindType(*file, type);
  // An unknown type answers 0 with noErr.
  return entry ? int16_t(entry->resources.size()) : 0;
}

void GetResInfo(Handle resource, int16_t* id, ResType* type, uint8_t* name) {
  std::lock_guard lock(sLock);
  ResourceEntry* entry = EntryOf(resource);
  if (!entry) return;
  if (id) *id = entry->id;
  if (type) *type = entry->type;
  if (name) {
    // The name buffer must hold one length byte plus up to 255 bytes. An unnamed resource answers
    // a length of 0.
    name[0] = uint8_t(entry->name.size());
    std::memcpy(name + 1, entry->name.data(), entry->name.size());
  }
  tResError = noErr;
}

int16_t GetResAttrs(Handle resource) {
  std::lock_guard lock(sLock);
  ResourceEntry* entry = EntryOf(resource);
  if (!entry) return 0;
  tResError = noErr;
  return entry->attributes;
}

void ReleaseResource(Handle resource) {
  std::lock_guard lock(sLock);
  ResourceEntry* entry = EntryOf(resource);
  if (!entry) return;
  // The next Get1 call for this entry reads its data again into a new handle.
  sHandles.erase(resource);
  DisposeHandle(resource);
  entry->handle = nullptr;
  entry->loaded = false;
  tResError = noErr;
}

void RemoveResource(Handle resource) {
  std::lock_guard lock(sLock);
  // Nothing is ever removed. A known handle answers wrPermErr, and an unknown one answers
  // resNotFound through EntryOf.
  if (EntryOf(resource)) tResError = wrPermErr;
}

// The calling thread's last result.
OSErr ResError() { return tResError; }

void SetResLoad(bool load) {
  std::lock_guard lock(sLock);
  sResLoad = load;
}

}  // namespace os
