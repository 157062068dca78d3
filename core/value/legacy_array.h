// VArray: the legacy growable array of fixed-size elements kept in one relocatable handle, with a
// sorted (dictionary) mode, a linear and a binary search, a quicksort and a lock count.
//
// The element content is opaque: elements are copied byte by byte, and the subclass says how two of
// them compare (_oCompare). Positions count from 0.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"

class VArray : public kelp::VObject {
 public:
  // Flag bits.
  enum : uint16_t {
    kSorted = 1,  // elements are kept in order: oAddElem inserts in place, oFindElem searches in halves
  };

  // An empty array (an empty handle) of elements of elementSize bytes growing by growBy slots.
  VArray(int16_t elementSize, int16_t growBy, uint16_t flags);
  ~VArray() override;
  VArray(const VArray&) = delete;
  VArray& operator=(const VArray&) = delete;

  // Makes this array a copy of other's elements. False, this array unchanged, when the element sizes
  // differ or memory runs out. An empty other empties this array.
  virtual bool CopyFrom(const VArray& other);
  // Adds one element (in order in sorted mode, before an equal one); its position, or −1 when
  // memory runs out.
  virtual int32_t oAddElem(const void* element);
  // Adds n elements at the end (zero-filled with zero); the first new position, or −1 when the room
  // cannot be made.
  virtual int32_t oAddNSpaces(int32_t n, bool zero);
  // Inserts before position (a negative position counts as 0; at or beyond the count: appended).
  // False when memory runs out.
  virtual bool oInsertElem(const void* element, int32_t position);
  // Copies element position (the caller guarantees 0 ≤ position < count) into destination.
  virtual void oGetElem(int32_t position, void* destination) const;
  // Removal never shrinks the handle; positions outside 0..count − 1 are ignored.
  virtual void oDeleteElem(int32_t position);
  virtual void oDeleteNElems(int32_t position, int32_t n);
  virtual void oDeleteLastElem();
  // Drops one outstanding lock level, empties the handle and resets count, capacity and locks to 0.
  virtual void oReinitArray();
  // The position of an element equal to key, or −1.
  virtual int32_t oFindElem(const void* key);
  // Makes room for n more elements (growBy more with withGrowth); the capacity is unchanged when
  // memory runs out.
  virtual void oReserveRoom(int32_t n, bool withGrowth);
  virtual int32_t oGetNbElem() const { return fCount; }
  virtual void oLockArray();
  virtual void oUnlockArray();
  // Quicksort (not stable) of all elements.
  virtual void oSort(bool ascending);
  // The storage handle's byte size.
  virtual int64_t aGetMemUsage() const;

  int32_t GetCapacity() const { return fCapacity; }
  int16_t GetLockCount() const { return fLockCount; }
  int16_t GetElementSize() const { return fElementSize; }

 protected:
  // Negative, 0 or positive as a sorts before, with or after b.
  virtual int32_t _oCompare(const void* a, const void* b) const = 0;
  // Appends one element; its position, or −1 when memory runs out.
  virtual int32_t _oAddElem(const void* element);
  // Sort the half-open range [first, end).
  virtual void _oSortAscending(int32_t first, int32_t end);
  virtual void _oSortDescending(int32_t first, int32_t end);

  // Address of element position (valid until the next resize).
  char* At(int32_t position) const { return *fStorage + int64_t(position) * fElementSize; }

 private:
  // True when there is room for one more element, growing by growBy slots when full.
  bool xAddOneSlot();
  // Binary search of key in [0, count): true with the equal element's position, or false with the
  // position where key would be inserted.
  bool xDicoFind(const void* key, int32_t& position);
  // Resizes the storage to slots elements; false (storage unchanged) when slots passes 32 bits or
  // memory runs out.
  bool xResize(int64_t slots);
  void xSwap(int32_t a, int32_t b);
  void xQuickSort(int32_t first, int32_t end, bool ascending);

  int32_t fCount = 0;        // elements in use
  int32_t fCapacity = 0;     // element slots the handle holds
  char** fStorage;           // capacity × element size bytes; never null once constructed
  int16_t fGrowBy;           // slots added when full (at least 1)
  int16_t fElementSize;      // bytes per element (at least 1)
  int16_t fLockCount = 0;    // outstanding locks
  uint16_t fFlags;           // kSorted
};
