// The compressed BLOB container: BLOB bytes compressed in place into the "JiVa" block container and
// expanded again, and the recognisers of compressed BLOBs (the container, gzip members).
//
// Layout (every number big-endian): "JiVa", the method code "LZSS" or "LZ3a", the expanded size (32
// bits); then one 16-byte record per 32,000-byte slice of the expanded data (the last slice holds the
// remainder): the stored size, the checksum of the expanded slice, the checksum of the payload (for a
// coded block), the block flag (0 the payload is the slice itself, anything else the coder's output);
// then the payload. Stored BLOBs of existing databases carry this layout: every field binds.
//
// Containers come from stored records and from clients: the expander checks every size and checksum
// against the bytes it was given before it copies, never decodes past a slice, and refuses an
// expanded size that the records could not describe or that passes the BLOB size limit before it
// allocates anything.
#pragma once

#include <cstdint>

// Compression methods as the language numbers them.
enum : int32_t {
  kBlobNotCompressed = 0,
  kBlobCompressedLZSS = 1,   // "JiVa" with "LZSS": the dictionary coder with static Huffman blocks
  kBlobCompressedLZ3a = 2,   // "JiVa" with "LZ3a": the fast coder
  kBlobGzipBest = -1,        // gzip member, maximum compression
  kBlobGzipFastest = -2,     // gzip member, fastest compression
};

// Results of the container functions besides sizes.
enum : int32_t {
  kBlobContainerNotContainer = -1,  // shorter than 28 bytes or without the magic
  kBlobContainerBadChecksum = -3,   // a stored size, a record or a checksum of the stored data is wrong
  kBlobContainerBadBlock = -4,      // a block does not decode to its slice or to its checksum
  kBlobContainerTooSmall = -5,      // fewer than 255 bytes: not worth compressing
  kBlobContainerAlready = -6,       // already begins with the magic
  kBlobContainerMemory = -108,      // no memory, or an expanded size above the BLOB size limit
};

constexpr int32_t kBlobContainerSlice = 32000;
constexpr int32_t kBlobContainerHeader = 12;
constexpr int32_t kBlobContainerRecord = 16;

// The largest BLOB that expansion (of the container or of a gzip member) and resizing may produce; a
// larger one is refused before anything is allocated. 1 GiB unless set (never above 2^31 - 1).
int64_t GetBlobSizeLimit();
void SetBlobSizeLimit(int64_t limit);

// Compresses the handle's bytes in place into a container: method 2 "LZ3a", any other "LZSS". Returns
// the new size, 0 for a null handle, kBlobContainerTooSmall, kBlobContainerAlready or
// kBlobContainerMemory; the handle is unchanged unless the result is a size.
int32_t CompacteHandle(int32_t method, char** handle);

// Expands a container in place. Returns the expanded size, 0 for a null handle (or a container of
// expanded size 0), kBlobContainerNotContainer, kBlobContainerBadChecksum, kBlobContainerBadBlock or
// kBlobContainerMemory; the handle is unchanged unless the result is a positive size.
int32_t DeCompacteHandle(char** handle);

// For a null handle all three are 0. Otherwise both sizes are the handle's size, and a handle of 29
// bytes or more beginning with the magic gives the header's expanded size and the method: 2 for
// "LZ3a", 1 for "LZSS", 0 for any other code. The method is 0 for anything else.
void GetJivaroInfo(char** handle, int32_t* method, int32_t* currentSize, int32_t* expandedSize);

// Whether the handle holds at least 3 bytes beginning with 0x1F 0x8B 0x08.
bool IsGZIPHeader(char** handle);

// A gzip member, or a container of a method GetJivaroInfo recognises; false for a null handle.
bool isBlobCompressed(char** handle);

// What a gzip member tells of itself (the method by its extra-flags byte: 2 maximum, 4 fastest, else
// 0; the expanded size from its little-endian trailer). A member too short to hold its 10-byte header
// and 8-byte trailer tells method 0 and its own size.
void GetGzipInfo(const uint8_t* bytes, int64_t size, int32_t* method, int64_t* expandedSize);
