// The set file reader and writer (layout in the header).
#include "data/set_file.h"

#include <memory>
#include <new>

#include "data/user_set.h"
#include "engine/strata_selection.h"
#include "platform/basalt/vstream.h"

namespace {

// The language's result codes: -1 for any read, write or format failure, -2 for a version other
// than kSetFileVersion, -108 when the old format's bit buffer cannot be allocated.
constexpr int16_t kErrFile = -1;
constexpr int16_t kErrVersion = -2;
constexpr int16_t kErrMemory = -108;

// An empty set's file may carry the two bytes the old format put after a zero count.
constexpr kelp::sLONG8 kEmptyTail = 2;

// Byte-reverses a 32-bit value, so a marker written on a machine of the other byte order can be
// recognised: Reversed(0x11223344) is 0x44332211.
constexpr uint32_t Reversed(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// Bytes still unread. ReadSetFile compares the sizes a file announces with this before allocating
// or reading.
kelp::sLONG8 BytesLeft(kelp::VStream& stream) { return stream.GetSize() - stream.GetPos(); }

}  // namespace

// The header's first two longs are big-endian on every platform: the remembered record, then a
// zero bit count that marks the current format. SetNeedSwap(false) then switches to the writer's
// native order for the marker, version, reserved word and the set's own body. The stream error is
// checked after the header and again after the body.
int16_t WriteSetFile(kelp::VStream& stream, const VNamedSet& set) {
  stream.SetBigEndian();
  stream.PutLong(set.GetRememberedRecordID());
  stream.PutLong(0);
  stream.SetNeedSwap(false);
  stream.PutLong(kelp::sLONG(kSetFileMarker));
  stream.PutWord(kSetFileVersion);
  stream.PutWord(0);
  if (stream.GetLastError() != kelp::VE_OK) return kErrFile;
  if (set.WriteToStream(stream) != kelp::VE_OK) return kErrFile;
  return stream.GetLastError() == kelp::VE_OK ? 0 : kErrFile;
}

// outCurrentRecord is set to -1 first and receives the file's record only on success, so a failed
// read never reports a record. A non-zero bit count in the big-endian header selects the old
// format.
int16_t ReadSetFile(kelp::VStream& stream, CStrataSet& into, int32_t* outCurrentRecord) {
  if (outCurrentRecord) *outCurrentRecord = -1;
  stream.SetBigEndian();
  kelp::sLONG current = -1, bitCount = 0;
  if (stream.GetLong(current) != kelp::VE_OK || stream.GetLong(bitCount) != kelp::VE_OK) return kErrFile;

  if (bitCount != 0) {
    // The older format. The count comes from the file: the bytes it announces must be there before
    // anything is allocated for them.
    if (bitCount < 0) return kErrFile;
    // The old format's bits plus its two trailing bytes: a count of 20 gives 20 / 8 + 2 = 4 bytes.
    kelp::sLONG8 size = kelp::sLONG8(bitCount) / 8 + 2;
    if (BytesLeft(stream) < size) return kErrFile;
    // With nothrow new, an allocation failure becomes kErrMemory rather than an exception. The
    // unique_ptr frees the buffer on every return.
    std::unique_ptr<kelp::uBYTE[]> bits(new (std::nothrow) kelp::uBYTE[size_t(size)]);
    if (!bits) return kErrMemory;
    if (stream.GetData(bits.get(), kelp::VSize(size)) != kelp::VE_OK) return kErrFile;
    if (into.FillFromArrayOfBits(bits.get(), bitCount) != kelp::VE_OK) return kErrFile;
    if (outCurrentRecord) *outCurrentRecord = current;
    return 0;
  }

  // A zero count with two bytes or fewer left is an empty set, and into is left untouched.
  if (BytesLeft(stream) <= kEmptyTail) {
    if (outCurrentRecord) *outCurrentRecord = current;
    return 0;
  }
  // The marker is first read without swapping. If it appears byte-reversed, the file came from the
  // other byte order, and swapping stays on for the version, the reserved word and the set body.
  stream.SetNeedSwap(false);
  kelp::sLONG marker = 0;
  if (stream.GetLong(marker) != kelp::VE_OK) return kErrFile;
  if (uint32_t(marker) == Reversed(kSetFileMarker))
    stream.SetNeedSwap(true);
  else if (uint32_t(marker) != kSetFileMarker)
    return kErrFile;
  kelp::sWORD version = 0, reserved = 0;
  if (stream.GetWord(version) != kelp::VE_OK) return kErrFile;
  // The version is checked before the reserved word is read. A wrong version answers kErrVersion
  // even when the stream itself is sound.
  if (version != kSetFileVersion) return kErrVersion;
  if (stream.GetWord(reserved) != kelp::VE_OK) return kErrFile;
  if (into.ReadFromStream(stream) != kelp::VE_OK) return kErrFile;
  if (outCurrentRecord) *outCurrentRecord = current;
  return 0;
}
