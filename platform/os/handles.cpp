// The handle allocator: master pointers live in fixed chunks that never move, so a handle (the address
// of a master pointer) stays valid while its block is reallocated. Each block carries its size in a
// small header in front of the bytes.
#include "platform/os/handles.h"

#include "platform/basalt/vtask.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace os {

namespace {

// The header in front of every block; 16 bytes keep the bytes aligned for any scalar.
struct alignas(16) BlockHeader {
  int64_t size;
  int64_t capacity;  // bytes allocated after the header (at least size)
};

char* BytesOf(BlockHeader* header) { return reinterpret_cast<char*>(header + 1); }
BlockHeader* HeaderOf(char* bytes) { return reinterpret_cast<BlockHeader*>(bytes) - 1; }

// Allocates a block of size bytes; every block has a header, even an empty one, so that a handle's
// master pointer is never null while the handle exists.
BlockHeader* AllocateBlock(int64_t size) {
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size_t(size)));
  if (header) header->size = header->capacity = size;
  return header;
}

// Master-pointer slots: chunks of slots that are never freed; free slots form a list.
class MasterPointers {
 public:
  char** Take() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fFree.empty()) {
      fChunks.push_back(std::make_unique<char*[]>(kChunk));
      char** chunk = fChunks.back().get();
      for (size_t i = kChunk; i-- > 0;) fFree.push_back(&chunk[i]);
    }
    char** slot = fFree.back();
    fFree.pop_back();
    ++fLive;
    return slot;
  }
  void Give(char** slot) {
    std::lock_guard<std::mutex> lock(fMutex);
    *slot = nullptr;
    fFree.push_back(slot);
    --fLive;
  }
  int64_t Live() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fLive;
  }

 private:
  static constexpr size_t kChunk = 1024;
  std::mutex fMutex;
  std::vector<std::unique_ptr<char*[]>> fChunks;
  std::vector<char**> fFree;
  int64_t fLive = 0;
};

MasterPointers& Slots() {
  static MasterPointers* slots = new MasterPointers;  // lives as long as any handle might
  return *slots;
}

// Each task has its own last error: tasks on other threads must not see ours, and the task layer
// saves and restores it when fibers of one thread switch.
thread_local OSErr tLastError = noErr;
[[maybe_unused]] const kelp::sLONG sLastErrorSlot =
    kelp::VTask::RegisterPerTaskWord([]() -> void* { return &tLastError; }, sizeof tLastError);

OSErr Record(OSErr err) {
  tLastError = err;
  return err;
}

Handle Allocate(int64_t size, bool clear) {
  if (size < 0) {
    Record(paramErr);
    return nullptr;
  }
  if (size > kMaxHandleSize) {
    Record(memFullErr);
    return nullptr;
  }
  BlockHeader* header = AllocateBlock(size);
  if (!header) {
    Record(memFullErr);
    return nullptr;
  }
  if (clear) std::memset(BytesOf(header), 0, size_t(size));
  char** slot = Slots().Take();
  *slot = BytesOf(header);
  Record(noErr);
  return slot;
}

}  // namespace

Handle NewHandle(int64_t size) { return Allocate(size, false); }
Handle NewHandleClear(int64_t size) { return Allocate(size, true); }

OSErr SetHandleSize(Handle h, int64_t size) {
  if (!h || !*h) return Record(nilHandleErr);
  if (size < 0) return Record(paramErr);
  if (size > kMaxHandleSize) return Record(memFullErr);
  BlockHeader* header = HeaderOf(*h);
  // A handle that grows a little at a time (bytes appended to a BLOB) grows its block by half again,
  // so that each append does not copy the whole block; one that shrinks to a quarter gives memory back.
  int64_t capacity = header->capacity;
  if (size <= capacity && size >= capacity / 4) {
    header->size = size;
    return Record(noErr);
  }
  if (size > capacity) capacity = std::min<int64_t>(std::max(size, capacity + capacity / 2), kMaxHandleSize);
  else capacity = size;
  auto* grown = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + size_t(capacity)));
  if (!grown && capacity > size) {
    capacity = size;  // no room for the margin: exactly what was asked
    grown = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + size_t(capacity)));
  }
  if (!grown) return Record(memFullErr);
  grown->size = size;
  grown->capacity = capacity;
  *h = BytesOf(grown);
  return Record(noErr);
}

int64_t GetHandleSize(Handle h) {
  if (!h || !*h) {
    Record(nilHandleErr);
    return 0;
  }
  Record(noErr);
  return HeaderOf(*h)->size;
}

void DisposeHandle(Handle h) {
  if (!h) {
    Record(nilHandleErr);
    return;
  }
  if (*h) std::free(HeaderOf(*h));
  Slots().Give(h);
  Record(noErr);
}

OSErr HandToHand(Handle h, Handle* copy) {
  if (!copy) return Record(paramErr);
  *copy = nullptr;
  if (!h || !*h) return Record(nilHandleErr);
  int64_t size = HeaderOf(*h)->size;
  Handle dup = NewHandle(size);
  if (!dup) return MemError();
  std::memcpy(*dup, *h, size_t(size));
  *copy = dup;
  return Record(noErr);
}

OSErr MemError() { return tLastError; }

int64_t LiveHandleCount() { return Slots().Live(); }

}  // namespace os
