// The legacy handle functions over the platform's relocatable handles; each stores its error in erreure.
#include "core/text/legacy_handles.h"

#include <cstring>

#include "platform/basalt/vtask.h"

// Each thread has its own copy of the word, and the registration below also saves and restores it
// for each fiber on a fiber switch.
thread_local int16_t erreure = 0;

namespace {
// The word follows its task when fibers of one thread switch.
[[maybe_unused]] const kelp::sLONG sErreureSlot =
    kelp::VTask::RegisterPerTaskWord([]() -> void* { return &erreure; }, sizeof erreure);
}  // namespace

namespace {

char** Allocate(int64_t size) {
  if (size < 0) {
    // Nothing is allocated; the word keeps the platform's current error.
    erreure = os::MemError();
    return nullptr;
  }
  // MemError is read right after NewHandle, so the word reports this allocation and not an earlier
  // call.
  char** h = os::NewHandle(size);
  erreure = os::MemError();
  return h;
}

char** AllocateFilled(int64_t size, char fill) {
  char** h = Allocate(size);
  // The block is filled only when the allocation succeeded, and a non-null handle means size was
  // not negative.
  if (h) std::memset(*h, fill, size_t(size));
  return h;
}

int16_t Resize(char** handle, int64_t size) {
  // The platform's result becomes both the return value and the word, so callers may test either
  // one.
  erreure = os::SetHandleSize(handle, size);
  return erreure;
}

int16_t ResizeFilled(char** handle, int64_t size, char fill) {
  // The old size is read before resizing, so that only the added bytes get filled. For example, 4
  // bytes resized to 6 fill bytes 4 and 5. Shrinking fills nothing.
  int64_t old = os::GetHandleSize(handle);
  if (handle && old == size) {
    erreure = 0;
    return 0;
  }
  if (Resize(handle, size) == 0 && size > old) std::memset(*handle + old, fill, size_t(size - old));
  return erreure;
}

}  // namespace

char** nouvhandle(int64_t size) { return Allocate(size); }
char** nouv2handle(int64_t size) { return Allocate(size); }
char** nouvhandle(int64_t size, char fill) { return AllocateFilled(size, fill); }
char** nouv2handle(int64_t size, char fill) { return AllocateFilled(size, fill); }

int16_t sethsize(char** handle, int64_t size) { return Resize(handle, size); }
int16_t sethsize(char** handle, int64_t size, char fill) { return ResizeFilled(handle, size, fill); }

int16_t set2hsize(char** handle, int64_t size) {
  // When the size already matches, the platform resize is skipped and the word is cleared to 0.
  if (handle && os::GetHandleSize(handle) == size) {
    erreure = 0;
    return 0;
  }
  return Resize(handle, size);
}

int16_t set2hsize(char** handle, int64_t size, char fill) { return ResizeFilled(handle, size, fill); }

// A null handle gives 0 without a platform call.
int64_t gethsize(char** handle) { return handle ? os::GetHandleSize(handle) : 0; }

void effhandle(char** handle) {
  if (!handle) {
    erreure = 0;
    return;
  }
  os::DisposeHandle(handle);
  erreure = os::MemError();
}

void effhandle(char*** handle) {
  if (!handle) return;
  char** h = *handle;
  *handle = nullptr;
  effhandle(h);
}

int16_t handletohandle(char** handle, char*** copy) {
  *copy = nullptr;
  if (!handle) {
    erreure = 0;
    return 0;
  }
  erreure = os::HandToHand(handle, copy);
  return erreure;
}

bool handle3handle(char** handle, char*** copy) {
  *copy = nullptr;
  if (!handle) return true;
  int64_t size = os::GetHandleSize(handle);
  // On failure nouv2handle has already set the word, and *copy stays null.
  char** dup = nouv2handle(size);
  if (!dup) return false;
  std::memcpy(*dup, *handle, size_t(size));
  *copy = dup;
  return true;
}
