// Element storage of array cells, shared by the cell operations and the array operations. Internal to
// core/value.
#pragma once

#include "core/value/champvar.h"

// The element size E of a fixed-length string array, read from the head of its handle (0 without one).
int32_t StringArrayElementSize(const ChampVar& cv);
// The number of elements the handle really holds, counting element 0: n + 1, or fewer when the handle
// is shorter than the count says (a damaged cell must not make us read past the block).
int32_t ElementCount(const ChampVar& cv);
// Byte offset of element i in the handle (kinds with a byte element size, and kind 21).
int64_t ElementOffset(const ChampVar& cv, int32_t i);
// Releases what elements first..last (inclusive, clamped to the handle) hold and nulls their references.
void ReleaseArrayElements(ChampVar& cv, int32_t first, int32_t last);
// Empties element 0 for the kinds that hold storage in it (18, 19, 31, 34, 39, 41).
void EmptyElementZero(ChampVar& cv);
// After a byte copy of the element handle, gives element i of target storage of its own, copied from
// source's element i (18, 19, 31: target element must be zero; 34, 39, 41: over the byte copy).
// False when memory runs out.
bool CopyElementStorage(const ChampVar& source, ChampVar& target, int32_t i);
// Row i of a two-dimensional array as a cell (the 16-byte row head; the rest is unused). False when the
// row does not exist.
bool LoadRow(const ChampVar& cv, int32_t i, ChampVar& row);
void StoreRow(ChampVar& cv, int32_t i, const ChampVar& row);

// Tests make the array sort's memory fail on purpose: the sort's allocations succeed this many more
// times on the calling thread, then fail (−1, the default: never).
extern thread_local int32_t gSortAllocationsBeforeFailure;
