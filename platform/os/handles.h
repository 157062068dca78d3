// Relocatable memory handles: blocks reached through a stable master pointer, so that a block can grow
// or move while every holder keeps the same handle.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

using Handle = char**;
using OSErr = int16_t;

constexpr OSErr noErr = 0;
constexpr OSErr paramErr = -50;    // negative size
constexpr OSErr memFullErr = -108; // not enough memory
constexpr OSErr nilHandleErr = -109;

// The largest block a handle may hold. Larger requests fail with memFullErr.
constexpr int64_t kMaxHandleSize = int64_t(1) << 40;

// A new handle of size bytes (content undefined) or, with clear, all zero; null on failure.
Handle NewHandle(int64_t size);
Handle NewHandleClear(int64_t size);
// Resizes; content is kept up to the smaller size, new bytes are undefined. On failure the block is
// left as it was and the error is returned.
OSErr SetHandleSize(Handle h, int64_t size);
// The size of the block; 0 for a null handle.
int64_t GetHandleSize(Handle h);
// Frees the block and its master pointer. A null handle is allowed (nilHandleErr is recorded).
void DisposeHandle(Handle h);
// A new handle with the same size and bytes in *copy (null on failure); returns the error.
OSErr HandToHand(Handle h, Handle* copy);
// Blocks never move while their holder works on them here, so locking does nothing.
inline void HLock(Handle) {}
inline void HUnlock(Handle) {}

// The error of the calling task's last handle operation (noErr after a success).
OSErr MemError();

// Number of handles currently allocated (for leak checks in tests).
int64_t LiveHandleCount();

}  // namespace os
