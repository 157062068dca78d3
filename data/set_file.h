// Set files: a named set saved to a file and read back as a set of a table's records.
//
// Layout. Offsets 0 and 4 hold, big-endian, the set's remembered current record (-1: none) and a
// bit count. In the current format the count is 0 and the rest is written in the writer's own byte
// order: the marker 'Q707' (uint32), the version 1 (int16), a reserved 0 (int16) and the engine
// set's own stream form (CStrataSet::WriteToStream: its marker, its capacity, its words of bits).
// A reader that finds the marker byte-reversed swaps every value after it. An older format has a
// non-zero bit count followed by bitCount / 8 + 2 bytes of bits (record n is bit n, low bit of each
// byte first). A file that ends within two bytes after the header is an empty set.
//
// The functions answer the language's numbers: 0, -1 a file that cannot be read or written as a set
// file (truncated, forged, a stream error), -2 another version, -108 no memory for the bits.
#pragma once

#include <cstdint>

namespace kelp {
class VStream;
}
class CStrataSet;
class VNamedSet;

// The marker of the current format, and its version.
constexpr uint32_t kSetFileMarker = (uint32_t('Q') << 24) | (uint32_t('7') << 16) | (uint32_t('0') << 8) | '7';
constexpr int16_t kSetFileVersion = 1;

// Writes set into stream, which is open for writing; the stream's byte order is changed.
int16_t WriteSetFile(kelp::VStream& stream, const VNamedSet& set);
// Reads a set file from stream, open for reading, into into (an empty set of the table the file is
// read for) and its current record into outCurrentRecord. On error into may hold part of what was
// read: the caller drops it.
int16_t ReadSetFile(kelp::VStream& stream, CStrataSet& into, int32_t* outCurrentRecord);
