// The legacy growable array: growth, reservation, dictionary insertion and search, quicksort, locks.
#include "core/value/legacy_array.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/text/legacy_handles.h"

// Both sizes are clamped to at least 1, so growth always adds a slot and elements never share an
// address.
VArray::VArray(int16_t elementSize, int16_t growBy, uint16_t flags)
    : fStorage(nouvhandle(0)),
      fGrowBy(std::max<int16_t>(growBy, 1)),
      fElementSize(std::max<int16_t>(elementSize, 1)),
      fFlags(flags) {}

// Releases the handle that the constructor allocated.
VArray::~VArray() {
  effhandle(fStorage);
  fCount = 0;
}

// ------------------------------------------------------------------------------------------------
// Storage

bool VArray::xResize(int64_t slots) {
  // Counts are 32-bit: a size past them would wrap into a short handle that is then written past.
  if (!fStorage || slots < 0 || slots > std::numeric_limits<int32_t>::max()) return false;
  // slots × element size is computed in 64 bits, and (2^31 − 1) × 32767 still fits. sethsize
  // answers nonzero on failure, and the capacity changes only on success.
  if (sethsize(fStorage, slots * fElementSize) != 0) return false;
  fCapacity = int32_t(slots);
  return true;
}

bool VArray::xAddOneSlot() {
  if (fCount < fCapacity) return true;
  // The resize result is ignored; room is judged afterwards, so a failed growth answers false.
  xResize(int64_t(fCapacity) + fGrowBy);
  return fCount < fCapacity;
}

void VArray::oReserveRoom(int32_t n, bool withGrowth) {
  // Does nothing for a negative n or when the room is already there. Otherwise the capacity
  // becomes count + n, plus growBy with withGrowth: count 1, n 10, growBy 3 gives 14.
  if (n < 0 || int64_t(fCapacity) >= int64_t(fCount) + n) return;
  int64_t wanted = int64_t(n) + (withGrowth ? fGrowBy : 0);
  xResize(int64_t(fCount) + wanted);
}

int64_t VArray::aGetMemUsage() const { return gethsize(fStorage); }

// ------------------------------------------------------------------------------------------------
// Adding

int32_t VArray::_oAddElem(const void* element) {
  // Growth comes before At, because resizing can relocate the handle's bytes.
  if (!xAddOneSlot()) return -1;
  std::memcpy(At(fCount), element, size_t(fElementSize));
  return fCount++;
}

int32_t VArray::oAddElem(const void* element) {
  // The binary search yields an equal element's position or the insertion point; inserting there
  // puts the new element before the equal one.
  if (!(fFlags & kSorted)) return _oAddElem(element);
  int32_t position = 0;
  xDicoFind(element, position);
  return oInsertElem(element, position) ? position : -1;
}

bool VArray::oInsertElem(const void* element, int32_t position) {
  if (position >= fCount) return _oAddElem(element) >= 0;
  // Room is made before any address is taken, since growth may relocate the storage; a negative
  // position is clamped only afterwards.
  if (!xAddOneSlot()) return false;
  position = std::max(position, 0);
  // The ranges overlap, so memmove shifts the tail up by one slot.
  std::memmove(At(position + 1), At(position), size_t(fCount - position) * size_t(fElementSize));
  std::memcpy(At(position), element, size_t(fElementSize));
  ++fCount;
  return true;
}

int32_t VArray::oAddNSpaces(int32_t n, bool zero) {
  if (n < 0) return -1;
  oReserveRoom(n, false);
  // oReserveRoom fails silently, so the room is checked again before the count moves.
  if (int64_t(fCapacity) < int64_t(fCount) + n) return -1;
  if (zero) std::memset(At(fCount), 0, size_t(n) * size_t(fElementSize));
  int32_t first = fCount;
  fCount += n;
  return first;
}

// ------------------------------------------------------------------------------------------------
// Removing and access

void VArray::oGetElem(int32_t position, void* destination) const {
  std::memcpy(destination, At(position), size_t(fElementSize));
}

void VArray::oDeleteElem(int32_t position) { oDeleteNElems(position, 1); }

void VArray::oDeleteNElems(int32_t position, int32_t n) {
  if (position < 0 || position >= fCount) return;
  // n is clamped to what remains: position 8 with n 10 in ten elements removes 2. A zero or
  // negative n stops at the next line.
  n = std::min(n, fCount - position);
  if (n <= 0) return;
  std::memmove(At(position), At(position + n), size_t(fCount - position - n) * size_t(fElementSize));
  fCount -= n;
}

void VArray::oDeleteLastElem() {
  if (fCount > 0) --fCount;
}

void VArray::oReinitArray() {
  // One wunlock whatever the count, since only the first lock level locked the handle.
  if (fLockCount > 0) wunlock(fStorage);
  if (fStorage) sethsize(fStorage, 0);
  fCount = 0;
  fCapacity = 0;
  fLockCount = 0;
}

bool VArray::CopyFrom(const VArray& other) {
  if (&other == this) return true;
  if (other.fElementSize != fElementSize) return false;
  if (other.fCount == 0) {
    oReinitArray();
    return true;
  }
  // The new storage is made before the old one is let go, so that a failure keeps this array whole.
  char** storage = nouvhandle(int64_t(other.fCount) * fElementSize);
  if (!storage) return false;
  std::memcpy(*storage, *other.fStorage, size_t(other.fCount) * size_t(fElementSize));
  // oReinitArray drops any lock on the old storage before effhandle frees it.
  oReinitArray();
  effhandle(fStorage);
  fStorage = storage;
  // The capacity equals the count exactly, so the next add grows by growBy.
  fCount = fCapacity = other.fCount;
  return true;
}

// ------------------------------------------------------------------------------------------------
// Locks

void VArray::oLockArray() {
  if (!fStorage) return;
  // Only the first level locks the handle; later levels just count.
  if (fLockCount++ == 0) wlock(fStorage);
}

void VArray::oUnlockArray() {
  if (!fStorage || fLockCount <= 0) return;
  // Extra unlocks are ignored; the handle is unlocked when the count returns to 0.
  if (--fLockCount == 0) wunlock(fStorage);
}

// ------------------------------------------------------------------------------------------------
// Searching

bool VArray::xDicoFind(const void* key, int32_t& position) {
  // Held locked across the comparisons so the addresses from At stay valid while _oCompare reads
  // them.
  oLockArray();
  int32_t low = 0, high = fCount;
  bool found = false;
  while (low < high) {
    // low + (high − low) / 2 cannot overflow, as low + high could.
    int32_t middle = low + (high - low) / 2;
    int32_t c = _oCompare(key, At(middle));
    if (c < 0) {
      high = middle;
    } else if (c > 0) {
      low = middle + 1;
    } else {
      // A match stops at the element met, not necessarily the first of several equal ones. Without
      // a match, low is the insertion point: seeking 4 in {1, 3, 5} ends at 2.
      low = middle;
      found = true;
      break;
    }
  }
  oUnlockArray();
  position = low;
  return found;
}

int32_t VArray::oFindElem(const void* key) {
  if (fFlags & kSorted) {
    int32_t position = 0;
    return xDicoFind(key, position) ? position : -1;
  }
  oLockArray();
  int32_t found = -1;
  for (int32_t i = 0; i < fCount; ++i) {
    if (_oCompare(At(i), key) == 0) {
      found = i;
      break;
    }
  }
  oUnlockArray();
  return found;
}

// ------------------------------------------------------------------------------------------------
// Sorting

void VArray::oSort(bool ascending) {
  oLockArray();
  if (fCount > 0) {
    if (ascending) _oSortAscending(0, fCount);
    else _oSortDescending(0, fCount);
  }
  oUnlockArray();
}

void VArray::_oSortAscending(int32_t first, int32_t end) { xQuickSort(first, end, true); }
void VArray::_oSortDescending(int32_t first, int32_t end) { xQuickSort(first, end, false); }

void VArray::xSwap(int32_t a, int32_t b) {
  char* p = At(a);
  char* q = At(b);
  // Swaps byte by byte because the element size is known only at run time.
  for (int16_t k = 0; k < fElementSize; ++k) std::swap(p[k], q[k]);
}

// Partitions around the first element, then sorts the smaller side by recursion and the larger one
// by looping, so that the depth stays logarithmic whatever the input.
void VArray::xQuickSort(int32_t first, int32_t end, bool ascending) {
  const int32_t sign = ascending ? 1 : -1;
  // Example {3, 1, 2}: up runs to the end and down stops at 2, so the pivot swaps to position 2,
  // giving {2, 1, 3}. The loop then handles [0, 2) and gives {1, 2}.
  while (end - first > 1) {
    int32_t up = first + 1;
    int32_t down = end - 1;
    for (;;) {
      while (up < end && sign * _oCompare(At(up), At(first)) <= 0) ++up;
      while (down > first && sign * _oCompare(At(down), At(first)) >= 0) --down;
      if (up >= down) break;
      xSwap(up++, down--);
    }
    // Puts the pivot at down, where everything before it is ordered no later than it.
    if (down != first) xSwap(first, down);
    // [first, down) precedes the pivot, now at down; (down, end) follows it.
    if (down - first < end - down - 1) {
      xQuickSort(first, down, ascending);
      first = down + 1;
    } else {
      xQuickSort(down + 1, end, ascending);
      end = down;
    }
  }
}
