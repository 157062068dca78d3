// The two general block coders of the program: the dictionary coder with static Huffman blocks (the
// -lh5- stream) and the fast coder with a hashed slot table (the LZRW3-A stream).
//
// Both turn a block of bytes in memory into a stream in memory and back, keep all of their state in
// the call and run on any thread. Neither stream carries the other length: the caller keeps both.
//
// Bounds. Compressed data reaches the decoders from stored records and from clients, so every entry
// point is told the capacity of its destination and never writes past it, and the decoders read
// nothing outside the compressed bytes they are given:
//   - An encoder whose output would not fit stops and answers kCoderNoRoom; the destination then holds
//     unspecified bytes up to the capacity. The -lh5- stream of n incompressible bytes grows past n
//     (by under 1% plus a few dozen bytes; callers give twice the input); the LZRW3-A stream is at
//     most n + 4 bytes.
//   - A decoder answers kCoderNoRoom when the expanded data would not fit, and kCoderMalformed for
//     data that no encoder produces: a symbol count above its alphabet (more than 510 literal/length,
//     19 code-length or 14 position lengths), a code length above 16, code lengths that do not fill
//     the code space exactly, a run of zero lengths past the count, a single symbol outside its
//     alphabet, or an LZRW3-A item cut off by the end of the stream. What has been written before the
//     fault stays in the destination.
//   - Capacities above 2^31 - 1 count as 2^31 - 1, so every count fits the signed result.
#pragma once

#include <cstdint>

// Result codes of the block coders, besides the non-negative byte counts.
enum : int32_t {
  kCoderMalformed = -1,    // the compressed data is not a stream an encoder produces
  kCoderNoRoom = -2,       // the result does not fit the destination's capacity
  kCoderMemoryFull = -108, // no memory for the call's context; nothing was done
};

// ------------------------------------------------------------------------------------------------
// Dictionary coder with static Huffman blocks (-lh5-)

// Compresses sourceLength bytes of source into destination, which holds destinationCapacity bytes.
// The fourth argument is not used (pass 0). Returns the number of bytes written, kCoderNoRoom when
// the stream does not fit, or kCoderMemoryFull. Equal input gives equal output.
int32_t ARCOMPACTE(const void* source, void* destination, uint32_t sourceLength, int32_t unused,
                   uint32_t destinationCapacity);

// Expands compressedLength bytes of compressed into exactly uncompressedLength bytes of destination,
// which holds destinationCapacity bytes. A stream that ends early reads as if zero bits followed.
// Returns uncompressedLength, kCoderNoRoom when it exceeds the capacity, kCoderMalformed (see above)
// or kCoderMemoryFull. An uncompressedLength of 0 reads nothing and returns 0.
int32_t ARDECOMPACTE(const void* compressed, void* destination, uint32_t uncompressedLength,
                     uint32_t compressedLength, uint32_t destinationCapacity);

// ------------------------------------------------------------------------------------------------
// Fast coder with a hashed slot table (LZRW3-A)

// Compresses sourceLength bytes of source into destination, which holds destinationCapacity bytes.
// The fourth argument is not used (pass 0). Returns the number of bytes written: at most sourceLength
// for the compressed form, exactly sourceLength + 4 for the stored form (first byte 1), which is
// chosen when the compressed form would grow past the input. kCoderNoRoom when the result does not
// fit; kCoderMemoryFull when the work table can't be had. With a capacity of sourceLength + 32 or
// more, only the stored form's own size can decide; a smaller capacity costs nothing as long as the
// result fits.
int32_t compLZ3A(const void* source, void* destination, uint32_t sourceLength, int32_t unused,
                 uint32_t destinationCapacity);

// Expands compressedLength bytes of compressed into destination, which holds destinationCapacity
// bytes. The third argument is not used (pass 0). Returns the number of bytes written,
// kCoderNoRoom, kCoderMalformed (a stream shorter than its 4-byte header, or an item cut off by its
// end) or kCoderMemoryFull.
int32_t decompLZ3A(const void* compressed, void* destination, int32_t unused,
                   uint32_t compressedLength, uint32_t destinationCapacity);
