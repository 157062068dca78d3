/*
 * Implements the layered streams that carry a backup archive to disk and back. Each layer wraps
 * the stream below it and gathers writes into fixed units: compression blocks, redundancy groups
 * of secured blocks with a XOR parity block, and interlaced frames of slices. Each unit goes out
 * with a tagged header, and on reading each layer refills its buffer one unit at a time from
 * below. The cutter at the bottom writes a header and spreads bytes over segment files under
 * temporary names, which Commit renames once writing has closed. Every layer opens the one below
 * when it is opened itself, closes it when it closes, and keeps the first error; zero bytes at a
 * unit boundary is a clean end, and a partial unit is damage.
 */
#include "tools/backup/archive_layers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/binary/block_coders.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vpassword_hash.h"

using kelp::sLONG8;
using kelp::VError;
using kelp::VSize;
using kelp::VStream;
using kelp::VE_OK;

namespace {

// Little-endian: Put32(p, 0x0A0B0C0D) stores 0D 0C 0B 0A, and Get32 reads that order back, so
// every header field below has the same byte order on disk whatever the host.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Readers of the upper layers take their tags in either byte order.
bool IsTag(uint32_t value, uint32_t tag) { return value == tag || value == __builtin_bswap32(tag); }

// Reads up to size bytes from below; a short read (the end of the data) is no error here: the caller
// decides whether it ends the stream cleanly or cuts a block short.
VError ReadBelow(VStream* below, void* data, size_t size, size_t& outGot) {
  VSize got = 0;
  VError err = below->GetData(data, size, &got);
  outGot = got;
  return err == kelp::VE_STREAM_EOF ? VE_OK : err;
}

// A lower layer that is already open is left as it is, so a layer can open its lower one without
// knowing whether the caller did so first.
VError OpenBelowForReading(VStream* below) {
  if (below == nullptr) return kelp::_ThrowError(kArchiveErrNoStream);
  if (below->IsReading()) return VE_OK;
  return below->OpenReading();
}

VError OpenBelowForWriting(VStream* below) {
  if (below == nullptr) return kelp::_ThrowError(kArchiveErrNoStream);
  if (below->IsWriting()) return VE_OK;
  return below->OpenWriting();
}

// Closes the lower layer only while it is still writing and keeps the earlier error: the close
// error is reported only when err was VE_OK.
VError CloseBelowAfterWriting(VStream* below, VError err) {
  if (below != nullptr && below->IsWriting()) {
    VError closeErr = below->CloseWriting();
    if (err == VE_OK) err = closeErr;
  }
  return err;
}

void CloseBelowAfterReading(VStream* below) {
  if (below != nullptr && below->IsReading()) below->CloseReading();
}

}  // namespace

// Builds kArchiveErrDamaged with the reason as its "reason" parameter and returns the code, so
// each reader check can fail in one return statement.
VError ThrowArchiveDamage(const char* reason) {
  kelp::StThrowError err(kArchiveErrDamaged);
  err.SetParameter("reason", reason);
  return kArchiveErrDamaged;
}

// ------------------------------------------------------------------------------------------------
// Compressors

uint32_t VLZ3ACompressor::Compress(const void* source, uint32_t length, void* destination, uint32_t capacity) {
  int32_t result = compLZ3A(source, destination, length, 0, capacity);
  // The coder's stored form (flag byte 1) is no gain: the layer stores such a block plain itself.
  if (result <= 0 || static_cast<const uint8_t*>(destination)[0] == 1) return 0;
  return uint32_t(result);
}

uint32_t VLZ3ACompressor::Decompress(const void* source, uint32_t storedLength, void* destination,
                                     uint32_t plainLength) {
  // A negative coder result becomes 0, which never equals a real plain size; ReadBlock treats any
  // count other than the plain size as damage.
  int32_t result = decompLZ3A(source, destination, 0, storedLength, plainLength);
  return result < 0 ? 0 : uint32_t(result);
}

uint32_t VARCompressor::Compress(const void* source, uint32_t length, void* destination, uint32_t capacity) {
  // Zero or negative means the coder failed or gained nothing; WriteBlock then stores the block
  // plain.
  int32_t result = ARCOMPACTE(source, destination, length, 0, capacity);
  return result <= 0 ? 0 : uint32_t(result);
}

uint32_t VARCompressor::Decompress(const void* source, uint32_t storedLength, void* destination,
                                   uint32_t plainLength) {
  int32_t result = ARDECOMPACTE(source, destination, plainLength, storedLength, plainLength);
  return result < 0 ? 0 : uint32_t(result);
}

// ------------------------------------------------------------------------------------------------
// VCompressStream

VCompressStream::VCompressStream(VStream* below, bool strictCodes, eCompressionMode mode, bool digests)
    : fBelow(below), fStrict(strictCodes), fMode(eNone), fDigests(digests) {
  // fMode starts as eNone and SetMode installs the coder, so a strict stream given an unsupported
  // mode raises kArchiveErrUnsupported here and is later refused by DoOpenWriting.
  SetMode(mode);
}

VCompressStream::~VCompressStream() {
  if (IsWriting()) CloseWriting();
  if (IsReading()) CloseReading();
}

// Drops the coder each time; eNone leaves fCompressor null, which makes WriteBlock store every
// block plain. ReadBlock also calls this to switch coder when a block names a method other than
// the current one.
void VCompressStream::SetMode(eCompressionMode mode) {
  fMode = mode;
  fCompressor.reset();
  if (mode == eFast) {
    fCompressor = std::make_unique<VLZ3ACompressor>();
  } else if (mode == eCompact) {
    fCompressor = std::make_unique<VARCompressor>();
  } else if (fStrict) {
    kelp::_ThrowError(kArchiveErrUnsupported);
  }
}

// In strict mode only the fast and compact modes may write, since the strict method code has no
// value for the others.
VError VCompressStream::DoOpenWriting() {
  if (fStrict && fMode != eFast && fMode != eCompact) return kArchiveErrStrictMode;
  VError err = OpenBelowForWriting(fBelow);
  if (err != VE_OK) return err;
  // fPlain gathers up to one block of input; fStored receives the coder's output and is sized to
  // kStoredCapacity, the largest stored body ReadBlock accepts.
  fPlain.assign(kBlockSize, 0);
  fStored.assign(kStoredCapacity, 0);
  fGathered = 0;
  return VE_OK;
}

VError VCompressStream::DoOpenReading() {
  VError err = OpenBelowForReading(fBelow);
  if (err != VE_OK) return err;
  fPlain.assign(kBlockSize, 0);
  fStored.assign(kStoredCapacity, 0);
  fPlainSize = fReadPos = 0;
  return VE_OK;
}

VError VCompressStream::DoCloseReading() {
  CloseBelowAfterReading(fBelow);
  fPlain = {};
  fStored = {};
  return VE_OK;
}

VError VCompressStream::DoCloseWriting(bool) {
  // When the stream already failed, the partial last block is not written and the old error is
  // passed on; otherwise the gathered tail goes out as a final, shorter block.
  VError err = GetLastError() == VE_OK ? WriteBlock() : GetLastError();
  err = CloseBelowAfterWriting(fBelow, err);
  fPlain = {};
  fStored = {};
  return err;
}

// Pushes out the partial block at once; later writes start a new block, so frequent flushes make
// more, smaller blocks.
VError VCompressStream::Flush() {
  if (!IsWriting()) return kArchiveErrNoStream;
  VError err = WriteBlock();
  return err == VE_OK ? VE_OK : SetError(err);
}

// Input is cut into blocks of exactly kBlockSize plain bytes, and only a block written by Flush or
// at close may be shorter. Example: two and a half blocks of data write two full blocks here and
// keep half a block gathered.
VError VCompressStream::DoPutData(const void* data, VSize size) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  while (size > 0) {
    size_t n = std::min<size_t>(size, kBlockSize - fGathered);
    std::memcpy(fPlain.data() + fGathered, in, n);
    fGathered += uint32_t(n);
    in += n;
    size -= n;
    if (fGathered == kBlockSize) {
      VError err = WriteBlock();
      if (err != VE_OK) return err;
    }
  }
  return VE_OK;
}

// Block layout: a 16-byte header of tag, flags, stored size and plain size; then, with digests,
// the MD5 of the plain data and the MD5 of the stored body; then the body itself.
VError VCompressStream::WriteBlock() {
  uint32_t plainSize = fGathered;
  if (plainSize == 0) return VE_OK;
  if (fBelow == nullptr || !fBelow->IsWriting()) return kArchiveErrBelowNotWriting;
  uint32_t packed = fCompressor ? fCompressor->Compress(fPlain.data(), plainSize, fStored.data(), kStoredCapacity) : 0;
  // The coded form is kept only when it is strictly smaller. Otherwise the plain bytes go out with
  // storedSize equal to plainSize, which is how ReadBlock recognises a plain block.
  bool compressed = packed > 0 && packed < plainSize;
  const uint8_t* body = compressed ? fStored.data() : fPlain.data();
  uint32_t bodySize = compressed ? packed : plainSize;

  // Strict streams write 1 for the fast coder and 0 for any other mode; other streams write the
  // mode's own value. Bit 0x100 marks a block without digests, so a clear bit means 32 digest
  // bytes follow the header.
  uint32_t code = fStrict ? (fMode == eFast ? 1 : 0) : uint32_t(fMode);
  uint8_t header[48];
  Put32(header, kTagComp);
  Put32(header + 4, code | (fDigests ? 0 : 0x100));
  Put32(header + 8, bodySize);
  Put32(header + 12, plainSize);
  size_t headerSize = 16;
  if (fDigests) {
    kelp::ComputeMD5(fPlain.data(), plainSize, header + 16);
    if (compressed) {
      kelp::ComputeMD5(body, bodySize, header + 32);
    } else {
      // For a plain block the body is the plain data, so its body digest is the plain digest
      // copied rather than computed again.
      std::memcpy(header + 32, header + 16, 16);
    }
    headerSize = 48;
  }
  // The gather count is reset before the writes, so a failed write still drops this block; only
  // the error reaches the caller.
  fGathered = 0;
  VError err = fBelow->PutData(header, headerSize);
  if (err == VE_OK) err = fBelow->PutData(body, bodySize);
  return err;
}

// Reads one block into fPlain and sets fPlainSize, with fReadPos back at 0. Zero bytes at a header
// boundary is the clean end; a partial header is kArchiveErrHeaderIncomplete, and every other
// inconsistency is damage.
VError VCompressStream::ReadBlock(bool& outEnd) {
  outEnd = false;
  fPlainSize = fReadPos = 0;
  uint8_t header[48];
  size_t got = 0;
  VError err = ReadBelow(fBelow, header, 16, got);
  if (err != VE_OK) return err;
  if (got == 0) {
    outEnd = true;
    return VE_OK;
  }
  if (got < 16) {
    kelp::StThrowError e(kArchiveErrHeaderIncomplete);
    e.SetParameter("reason", "a compression block header is cut short");
    return kArchiveErrHeaderIncomplete;
  }
  uint32_t flags = Get32(header + 4);
  uint32_t method = flags & 0xFF;
  uint32_t storedSize = Get32(header + 8);
  uint32_t plainSize = Get32(header + 12);
  if (!IsTag(Get32(header), kTagComp)) return ThrowArchiveDamage("a compression block has no Comp tag");
  if (method > 2) return ThrowArchiveDamage("a compression block has an unknown method");
  // The sizes are checked before any read into fStored or fPlain, so the body read and the
  // decompression stay within those buffers.
  if (plainSize == 0 || plainSize > kBlockSize || storedSize == 0 || storedSize > kStoredCapacity)
    return ThrowArchiveDamage("a compression block has sizes out of range");
  bool digests = (flags & 0x100) == 0;
  if (digests) {
    err = ReadBelow(fBelow, header + 16, 32, got);
    if (err != VE_OK) return err;
    if (got < 32) return ThrowArchiveDamage("a compression block is cut short");
  }
  err = ReadBelow(fBelow, fStored.data(), storedSize, got);
  if (err != VE_OK) return err;
  if (got < storedSize) return ThrowArchiveDamage("a compression block is cut short");

  uint8_t digest[16];
  // Equal sizes mean the block was stored plain, because the writer keeps a coded body only when
  // it is strictly smaller.
  if (storedSize == plainSize) {
    // Stored plain. The block's plain digest still covers it: without it a flipped byte in an archive
    // without redundancy would restore silently.
    if (digests) {
      kelp::ComputeMD5(fStored.data(), storedSize, digest);
      if (std::memcmp(digest, header + 16, 16) != 0)
        return ThrowArchiveDamage("a compression block does not match its digest");
    }
    std::memcpy(fPlain.data(), fStored.data(), plainSize);
  } else {
    // The body digest is checked before decompression, so a damaged body never reaches the coder;
    // the plain digest checked afterwards covers the coder's output.
    if (digests) {
      kelp::ComputeMD5(fStored.data(), storedSize, digest);
      if (std::memcmp(digest, header + 32, 16) != 0)
        return ThrowArchiveDamage("a compression block does not match its digest");
    }
    // Method 1 selects the fast coder and any other method the compact one; the coder is rebuilt
    // only when the mode changes.
    eCompressionMode mode = method == 1 ? eFast : eCompact;
    if (mode != fMode || !fCompressor) SetMode(mode);
    uint32_t produced = fCompressor->Decompress(fStored.data(), storedSize, fPlain.data(), plainSize);
    if (produced != plainSize) return ThrowArchiveDamage("a compression block does not expand to its size");
    if (digests) {
      kelp::ComputeMD5(fPlain.data(), plainSize, digest);
      if (std::memcmp(digest, header + 16, 16) != 0)
        return ThrowArchiveDamage("a compression block does not match its digest");
    }
  }
  fPlainSize = plainSize;
  return VE_OK;
}

// Serves reads from the decoded block and loads the next block when this one runs out. At the
// clean end the loop stops short with no error, and size always becomes the count copied, also
// when an error stopped it.
VError VCompressStream::DoGetData(void* data, VSize& size) {
  uint8_t* out = static_cast<uint8_t*>(data);
  size_t done = 0;
  VError err = VE_OK;
  while (done < size) {
    if (fReadPos < fPlainSize) {
      size_t n = std::min<size_t>(size - done, fPlainSize - fReadPos);
      std::memcpy(out + done, fPlain.data() + fReadPos, n);
      fReadPos += uint32_t(n);
      done += n;
      continue;
    }
    bool end = false;
    err = ReadBlock(end);
    if (err != VE_OK || end) break;
  }
  size = done;
  return err;
}

// ------------------------------------------------------------------------------------------------
// Secured blocks

VSecuredBlock::VSecuredBlock() : fArea(kDiskSize, 0) {}

// Input beyond kCapacity is dropped and the whole area is zeroed first, so the tail of a short
// block is zeros, and the parity and checksum cover known bytes.
void VSecuredBlock::Load(const void* data, uint32_t used) {
  ++fSequence;
  used = std::min(used, kCapacity);
  std::memset(fArea.data(), 0, fArea.size());
  if (used > 0) std::memcpy(fArea.data(), data, used);
  fUsed = used;
}

// The digest covers the full area plus a 4-byte trailer. For the older tag the trailer is the low
// 16 bits of the sequence and of used; for the newer tag it is used as 32 bits, with no sequence.
// Example: used = 300 with the newer tag gives the trailer 2C 01 00 00.
void VSecuredBlock::ComputeChecksum(const uint8_t* area, uint32_t used, uint16_t sequence, uint32_t tag,
                                    uint8_t outDigest[16]) {
  uint8_t buffer[kCapacity + 4];
  std::memcpy(buffer, area, kCapacity);
  if (IsTag(tag, kTagSCBK)) {
    buffer[kCapacity] = uint8_t(sequence);
    buffer[kCapacity + 1] = uint8_t(sequence >> 8);
    buffer[kCapacity + 2] = uint8_t(used);
    buffer[kCapacity + 3] = uint8_t(used >> 8);
  } else {
    Put32(buffer + kCapacity, used);
  }
  kelp::ComputeMD5(buffer, sizeof buffer, outDigest);
}

namespace {

// On disk a secured block is the tag, the 32-bit used count, the full kCapacity area and the
// 16-byte digest. It is always written with the newer tag and sequence 0.
VError WriteSecured(VStream* stream, const uint8_t* area, uint32_t used) {
  if (stream == nullptr) return kelp::_ThrowError(kArchiveErrNoStreamToWrite);
  uint8_t block[VSecuredBlock::kDiskSize];
  Put32(block, kTagSCB2);
  Put32(block + 4, used);
  std::memcpy(block + 8, area, VSecuredBlock::kCapacity);
  VSecuredBlock::ComputeChecksum(area, used, 0, kTagSCB2, block + 8 + VSecuredBlock::kCapacity);
  return stream->PutData(block, sizeof block);
}

}  // namespace

VError VSecuredBlock::ToStream(VStream* stream) const { return WriteSecured(stream, fArea.data(), fUsed); }

VSecuredChecksumBlock::VSecuredChecksumBlock() : fArea(VSecuredBlock::kDiskSize, 0) {}

// The parity is the byte-wise XOR of every data block's area and of their used counts, so any one
// block can be rebuilt by XORing the parity with the others. Example: counts 100, 200 and 50 give
// 158; with the third lost, 158 ^ 100 ^ 200 gives back 50.
void VSecuredChecksumBlock::Update(const VSecuredBlock& block) {
  const uint8_t* area = block.GetArea();
  for (uint32_t i = 0; i < VSecuredBlock::kCapacity; ++i) fArea[i] ^= area[i];
  fUsedXor ^= block.GetUsed();
  ++fCount;
}

VError VSecuredChecksumBlock::ToStream(VStream* stream) const { return WriteSecured(stream, fArea.data(), fUsedXor); }

void VSecuredChecksumBlock::Clear() {
  std::fill(fArea.begin(), fArea.end(), 0);
  fCount = 0;
  fUsedXor = 0;
}

// ------------------------------------------------------------------------------------------------
// VRedundancyStream

VRedundancyStream::VRedundancyStream(VStream* below, uint32_t blocksPerGroup)
    : fBelow(below), fN(std::clamp<uint32_t>(blocksPerGroup, 1, kArchiveMaxGroupBlocks)) {}

// Closing here still pads and writes the last partial group through DoCloseWriting.
VRedundancyStream::~VRedundancyStream() {
  if (IsWriting()) CloseWriting();
  if (IsReading()) CloseReading();
}

// Writing gathers one block's capacity at a time; the parity starts empty, so the first block
// opens a group and writes its tag.
VError VRedundancyStream::DoOpenWriting() {
  VError err = OpenBelowForWriting(fBelow);
  if (err != VE_OK) return err;
  fGather.assign(VSecuredBlock::kCapacity, 0);
  fFill = 0;
  fParity.Clear();
  return VE_OK;
}

VError VRedundancyStream::DoOpenReading() {
  VError err = OpenBelowForReading(fBelow);
  if (err != VE_OK) return err;
  // Reading takes a whole group at once: the 4-byte tag, then N data blocks and the parity, each
  // kDiskSize bytes long. fOut holds at most N full areas of decoded data. Example: N = 4 reads 4
  // + 5 × kDiskSize bytes per group.
  fGather.assign(4 + size_t(fN + 1) * VSecuredBlock::kDiskSize, 0);
  fOut.assign(size_t(fN) * VSecuredBlock::kCapacity, 0);
  fFill = fReadPos = 0;
  return VE_OK;
}

VError VRedundancyStream::DoCloseReading() {
  CloseBelowAfterReading(fBelow);
  fGather = {};
  fOut = {};
  return VE_OK;
}

VError VRedundancyStream::DoCloseWriting(bool) {
  VError err = GetLastError();
  if (err == VE_OK) err = Flush();
  err = CloseBelowAfterWriting(fBelow, err);
  fGather = {};
  return err;
}

// A group is the tag, then N secured blocks, then the parity block. The tag goes out when the
// parity is empty, which is before each group's first block; after the N-th block the parity is
// written and cleared for the next group.
VError VRedundancyStream::WriteBlock(uint32_t used) {
  VError err = VE_OK;
  if (fParity.GetCount() == 0) {
    uint8_t tag[4];
    Put32(tag, kTagRDCY);
    err = fBelow->PutData(tag, 4);
  }
  fBlock.Load(fGather.data(), used);
  fParity.Update(fBlock);
  if (err == VE_OK) err = fBlock.ToStream(fBelow);
  fFill = 0;
  if (fParity.GetCount() == fN) {
    if (err == VE_OK) err = fParity.ToStream(fBelow);
    fParity.Clear();
  }
  return err;
}

VError VRedundancyStream::DoPutData(const void* data, VSize size) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  while (size > 0) {
    size_t n = std::min<size_t>(size, VSecuredBlock::kCapacity - fFill);
    std::memcpy(fGather.data() + fFill, in, n);
    fFill += uint32_t(n);
    in += n;
    size -= n;
    if (fFill == VSecuredBlock::kCapacity) {
      VError err = WriteBlock(fFill);
      if (err != VE_OK) return err;
    }
  }
  return VE_OK;
}

// Pads the open group with empty blocks (used 0, zero area) until its parity is written, so the
// stream always ends on a whole group, as ReadGroup requires. Example: N = 4, one full block
// written and 10 bytes pending: the 10-byte block and two empty blocks go out, then the parity.
VError VRedundancyStream::Flush() {
  if (fBelow == nullptr || !fBelow->IsWriting()) return kArchiveErrBelowNotWriting;
  VError err = VE_OK;
  if (fFill > 0) err = WriteBlock(fFill);
  while (err == VE_OK && fParity.GetCount() != 0) err = WriteBlock(0);
  return err;
}

// Reads and repairs one group into fOut; fFill becomes the number of decoded bytes and fReadPos
// restarts at 0.
VError VRedundancyStream::ReadGroup(bool& outEnd) {
  outEnd = false;
  fFill = fReadPos = 0;
  size_t got = 0;
  VError err = ReadBelow(fBelow, fGather.data(), fGather.size(), got);
  if (err != VE_OK) return err;
  if (got == 0) {
    outEnd = true;
    return VE_OK;
  }
  if (got < fGather.size()) return ThrowArchiveDamage("a redundancy group is cut short");
  if (!IsTag(Get32(fGather.data()), kTagRDCY)) return ThrowArchiveDamage("a redundancy group has no RDCY tag");

  constexpr uint32_t kCap = VSecuredBlock::kCapacity;
  constexpr uint32_t kDisk = VSecuredBlock::kDiskSize;
  // The used count of each block (N data blocks, then the parity) and whether the block is sound.
  std::vector<uint32_t> used(fN + 1, 0);
  std::vector<bool> sound(fN + 1, false);
  for (uint32_t i = 0; i <= fN; ++i) {
    const uint8_t* block = fGather.data() + 4 + size_t(i) * kDisk;
    uint32_t tag = Get32(block);
    bool older = IsTag(tag, kTagSCBK);
    // A block with an unknown tag or a wrong digest is only marked unsound, since one unsound data
    // block can still be rebuilt from the parity.
    if (!older && !IsTag(tag, kTagSCB2)) continue;
    uint16_t sequence = uint16_t(block[4] | block[5] << 8);
    // The older tag holds a 16-bit sequence and a 16-bit count in these four bytes; the newer tag
    // holds a 32-bit count.
    uint32_t count = older ? uint32_t(uint16_t(block[6] | block[7] << 8)) : Get32(block + 4);
    uint8_t digest[16];
    VSecuredBlock::ComputeChecksum(block + 8, count, sequence, tag, digest);
    if (std::memcmp(digest, block + 8 + kCap, 16) != 0) continue;
    // A data block carries at most its capacity; the parity's count is a XOR and may not.
    if (i < fN && count > kCap) continue;
    used[i] = count;
    sound[i] = true;
  }
  // damaged starts at fN, which means none. A second unsound data block cannot be rebuilt from a
  // single parity; an unsound parity with all data blocks sound is passed over.
  uint32_t damaged = fN;
  for (uint32_t i = 0; i < fN; ++i) {
    if (sound[i]) continue;
    if (damaged != fN) return ThrowArchiveDamage("two blocks of one redundancy group are damaged");
    damaged = i;
  }
  if (damaged != fN) {
    if (!sound[fN]) return ThrowArchiveDamage("a damaged block's parity block is damaged too");
    // Rebuilds the area in place, starting from the parity and XORing in every other data block;
    // the used count is rebuilt the same way and must come out within capacity.
    uint8_t* target = fGather.data() + 4 + size_t(damaged) * kDisk + 8;
    std::memcpy(target, fGather.data() + 4 + size_t(fN) * kDisk + 8, kCap);
    uint32_t count = used[fN];
    for (uint32_t i = 0; i < fN; ++i) {
      if (i == damaged) continue;
      const uint8_t* area = fGather.data() + 4 + size_t(i) * kDisk + 8;
      for (uint32_t j = 0; j < kCap; ++j) target[j] ^= area[j];
      count ^= used[i];
    }
    if (count > kCap) return ThrowArchiveDamage("a rebuilt redundancy block is not sound");
    used[damaged] = count;
  }
  // Only the used bytes of each block are kept, so the empty padding blocks written by Flush add
  // nothing.
  for (uint32_t i = 0; i < fN; ++i) {
    std::memcpy(fOut.data() + fFill, fGather.data() + 4 + size_t(i) * kDisk + 8, used[i]);
    fFill += used[i];
  }
  return VE_OK;
}

VError VRedundancyStream::DoGetData(void* data, VSize& size) {
  uint8_t* out = static_cast<uint8_t*>(data);
  size_t done = 0;
  VError err = VE_OK;
  while (done < size) {
    if (fReadPos < fFill) {
      size_t n = std::min<size_t>(size - done, fFill - fReadPos);
      std::memcpy(out + done, fOut.data() + fReadPos, n);
      fReadPos += uint32_t(n);
      done += n;
      continue;
    }
    bool end = false;
    err = ReadGroup(end);
    // At the clean end or on an error the loop stops, and the bytes already copied are still
    // reported through size.
    if (err != VE_OK || end) break;
  }
  size = done;
  return err;
}

// ------------------------------------------------------------------------------------------------
// VInterlacingStream

VInterlacingStream::VInterlacingStream(VStream* below, uint32_t factor)
    : fBelow(below), fF(std::clamp<uint32_t>(factor, 1, kArchiveMaxInterlacing)), fM(3 * fF + 1) {}

VInterlacingStream::~VInterlacingStream() {
  if (IsWriting()) CloseWriting();
  if (IsReading()) CloseReading();
}

// A frame holds fM = 3·F + 1 slices of kSliceSize bytes, with F clamped in the constructor;
// example: F = 2 gives 7 slices per frame.
VError VInterlacingStream::DoOpenWriting() {
  VError err = OpenBelowForWriting(fBelow);
  if (err != VE_OK) return err;
  fFrame.assign(size_t(fM) * kSliceSize, 0);
  fSliceFill = fSlices = fFrameNumber = 0;
  return VE_OK;
}

VError VInterlacingStream::DoOpenReading() {
  VError err = OpenBelowForReading(fBelow);
  if (err != VE_OK) return err;
  fFrame.assign(size_t(fM) * kSliceSize, 0);
  fWork.assign(size_t(fM) * kSliceSize, 0);
  fAvailable = fReadPos = 0;
  return VE_OK;
}

VError VInterlacingStream::DoCloseReading() {
  CloseBelowAfterReading(fBelow);
  fFrame = {};
  fWork = {};
  return VE_OK;
}

VError VInterlacingStream::DoCloseWriting(bool) {
  VError err = GetLastError();
  if (err == VE_OK) err = Flush();
  err = CloseBelowAfterWriting(fBelow, err);
  fFrame = {};
  return err;
}

// The k-th slice of input goes to slot SlotOf(k) of the frame, and a frame is written once all fM
// slices are full.
VError VInterlacingStream::DoPutData(const void* data, VSize size) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  while (size > 0) {
    size_t n = std::min<size_t>(size, kSliceSize - fSliceFill);
    std::memcpy(fFrame.data() + size_t(SlotOf(fSlices)) * kSliceSize + fSliceFill, in, n);
    fSliceFill += uint32_t(n);
    in += n;
    size -= n;
    if (fSliceFill == kSliceSize) {
      fSliceFill = 0;
      if (++fSlices == fM) {
        VError err = WriteFrame();
        if (err != VE_OK) return err;
      }
    }
  }
  return VE_OK;
}

// A frame is a 12-byte header (tag, running frame number, count of real bytes) followed by the
// whole frame buffer, always fM slices long, so every frame on disk has the same size. Example: a
// last frame with 3 full slices and 100 more bytes records 3·kSliceSize + 100.
VError VInterlacingStream::WriteFrame() {
  if (fSlices == 0 && fSliceFill == 0) return VE_OK;
  uint8_t header[12];
  Put32(header, kTagINTR);
  Put32(header + 4, ++fFrameNumber);
  Put32(header + 8, fSlices * kSliceSize + fSliceFill);
  VError err = fBelow->PutData(header, sizeof header);
  if (err == VE_OK) err = fBelow->PutData(fFrame.data(), fFrame.size());
  // The buffer is zeroed after each frame, so the unused slots of a shorter last frame are zeros.
  std::fill(fFrame.begin(), fFrame.end(), 0);
  fSlices = fSliceFill = 0;
  return err;
}

VError VInterlacingStream::Flush() {
  if (fBelow == nullptr || !fBelow->IsWriting()) return kArchiveErrBelowNotWriting;
  return WriteFrame();
}

// Reads one frame and puts its slices back in input order in fWork: slice k is copied from slot
// SlotOf(k) until the recorded byte count is covered. The count may not exceed the frame size, and
// the whole frame must arrive.
VError VInterlacingStream::ReadFrame(bool& outEnd) {
  outEnd = false;
  fAvailable = fReadPos = 0;
  uint8_t header[12];
  size_t got = 0;
  VError err = ReadBelow(fBelow, header, sizeof header, got);
  if (err != VE_OK) return err;
  if (got == 0) {
    outEnd = true;
    return VE_OK;
  }
  if (got < sizeof header) return ThrowArchiveDamage("an interlacing frame is cut short");
  if (!IsTag(Get32(header), kTagINTR)) return ThrowArchiveDamage("an interlacing frame has no INTR tag");
  uint32_t bytes = Get32(header + 8);
  if (bytes > fFrame.size()) return ThrowArchiveDamage("an interlacing frame carries more than it holds");
  err = ReadBelow(fBelow, fFrame.data(), fFrame.size(), got);
  if (err != VE_OK) return err;
  if (got < fFrame.size()) return ThrowArchiveDamage("an interlacing frame is cut short");
  uint32_t left = bytes;
  for (uint32_t k = 0; left > 0; ++k) {
    uint32_t n = std::min(left, kSliceSize);
    std::memcpy(fWork.data() + size_t(k) * kSliceSize, fFrame.data() + size_t(SlotOf(k)) * kSliceSize, n);
    left -= n;
  }
  fAvailable = bytes;
  return VE_OK;
}

VError VInterlacingStream::DoGetData(void* data, VSize& size) {
  uint8_t* out = static_cast<uint8_t*>(data);
  size_t done = 0;
  VError err = VE_OK;
  while (done < size) {
    if (fReadPos < fAvailable) {
      size_t n = std::min<size_t>(size - done, fAvailable - fReadPos);
      std::memcpy(out + done, fWork.data() + fReadPos, n);
      fReadPos += uint32_t(n);
      done += n;
      continue;
    }
    bool end = false;
    err = ReadFrame(end);
    if (err != VE_OK || end) break;
  }
  size = done;
  return err;
}

// ------------------------------------------------------------------------------------------------
// VArchiveCutter

namespace {

// Each open segment's writes gather in a buffer of this size (1 MiB) before they reach the file.
constexpr size_t kCutterBuffer = 1 << 20;

// Segments are written under this name, and only Commit renames them to their real names.
std::string TempPath(const std::string& path) { return path + ".tmp"; }

}  // namespace

// fBase is the full path of the archive file: the folder's system path, with a slash added when it
// lacks one, followed by the file name.
VArchiveCutter::VArchiveCutter(const kelp::VFilePath& folder, const kelp::VString& fileName) : fFolder(folder) {
  std::string folderPath = kelp::GetSystemPath(folder);
  if (folderPath.empty() || folderPath.back() != '/') folderPath += '/';
  fBase = folderPath + fileName.ToUTF8();
}

// An archive that was not committed leaves no temporary segments behind.
VArchiveCutter::~VArchiveCutter() {
  if (fFd >= 0) close(fFd);
  fFd = -1;
  if (!fCommitted) Abandon();
}

// Segment 0 is the archive file itself; segment k ≥ 1 takes the suffix fFirstContinuation + k − 1.
// Example: with first continuation 1, segment 2 of "a.bk" is "a.bk.2".
std::string VArchiveCutter::SegmentPath(uint32_t k) const {
  return k == 0 ? fBase : fBase + "." + std::to_string(fFirstContinuation + k - 1);
}

VError VArchiveCutter::ThrowPathError(VError code, uint32_t segment, int systemError) {
  kelp::VString path;
  path.FromUTF8(SegmentPath(segment));
  return kelp::ThrowFileError(code, kelp::VFilePath(path), systemError);
}

// O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, and O_TRUNC drops old
// content. fWritten counts the temporary files created so far, for Commit and Abandon.
VError VArchiveCutter::OpenSegmentForWriting() {
  std::string path = TempPath(SegmentPath(fSegment));
  fFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fFd < 0) return ThrowPathError(kelp::VE_FILE_CANNOT_CREATE, fSegment, errno);
  fWritten = std::max(fWritten, fSegment + 1);
  fInSegment = 0;
  fBuffered = 0;
  return VE_OK;
}

namespace {
std::function<int(const std::string&, uint64_t, bool)> sCutterFaultHook;
}  // namespace

// The hook is asked before each buffer write (with the base path, the byte count that would then
// be flushed, and false) and before Commit's renames (with the flushed count and true). A nonzero
// errno it returns makes that step fail as that system error.
void SetArchiveCutterFaultHook(std::function<int(const std::string&, uint64_t, bool)> hook) {
  sCutterFaultHook = std::move(hook);
}

// ENOSPC maps to VE_DISK_FULL and every other error to VE_FILE_IO. The write is retried on EINTR
// and continued after partial writes; fFlushed counts the bytes written across all segments.
VError VArchiveCutter::FlushBuffer() {
  if (sCutterFaultHook && fBuffered > 0) {
    if (int systemError = sCutterFaultHook(fBase, fFlushed + fBuffered, false))
      return ThrowPathError(systemError == ENOSPC ? kelp::VE_DISK_FULL : kelp::VE_FILE_IO, fSegment, systemError);
  }
  size_t done = 0;
  while (done < fBuffered) {
    ssize_t n = write(fFd, fBuffer.data() + done, fBuffered - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ThrowPathError(errno == ENOSPC ? kelp::VE_DISK_FULL : kelp::VE_FILE_IO, fSegment, errno);
    done += size_t(n);
  }
  fFlushed += fBuffered;
  fBuffered = 0;
  return VE_OK;
}

// The segment is flushed and synced to disk before it is closed; only the first of the flush, sync
// and close errors is kept.
VError VArchiveCutter::CloseSegmentForWriting() {
  if (fFd < 0) return VE_OK;
  VError err = FlushBuffer();
  if (err == VE_OK && fsync(fFd) != 0) err = ThrowPathError(kelp::VE_FILE_IO, fSegment, errno);
  if (close(fFd) != 0 && err == VE_OK) err = ThrowPathError(kelp::VE_FILE_IO, fSegment, errno);
  fFd = -1;
  return err;
}

// fInSegment counts the bytes given to the segment whether flushed or not, so DoPutData can
// enforce the segment limit before anything reaches the file.
VError VArchiveCutter::WriteRaw(const void* data, size_t size) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  fInSegment += size;
  while (size > 0) {
    size_t n = std::min(size, fBuffer.size() - fBuffered);
    std::memcpy(fBuffer.data() + fBuffered, in, n);
    fBuffered += n;
    in += n;
    size -= n;
    if (fBuffered == fBuffer.size()) {
      VError err = FlushBuffer();
      if (err != VE_OK) return err;
    }
  }
  return VE_OK;
}

// Refuses a segment size too small to hold the header plus data, and header values that
// ReadHeaderFromOpenSegment would reject. Abandon then removes any temporaries left by an earlier
// unfinished run before segment 0 is opened.
VError VArchiveCutter::DoOpenWriting() {
  if (fFd >= 0) return kArchiveErrAlreadyOpen;
  if ((fSegmentSize != 0 && fSegmentSize <= kHeaderSize) || fMode < 0 || fMode > 2 ||
      fN > kArchiveMaxGroupBlocks || fF > kArchiveMaxInterlacing)
    return kArchiveErrUnsupported;
  Abandon();
  fFirstContinuation = 1;
  fSegment = 0;
  fWritten = 0;
  fFlushed = 0;
  fHeaderDone = false;
  fCommitted = false;
  fBuffer.assign(kCutterBuffer, 0);
  return OpenSegmentForWriting();
}

VError VArchiveCutter::DoPutData(const void* data, VSize size) {
  if (fFd < 0) return kArchiveErrNoStream;
  // The header is written with the first data, and only into segment 0: tag, compression mode, N,
  // F and first continuation 1. fInSegment includes it, so segment 0 carries fewer data bytes than
  // later segments.
  if (!fHeaderDone) {
    uint8_t header[kHeaderSize];
    Put32(header, kTagBK07);
    Put32(header + 4, uint32_t(fMode));
    Put32(header + 8, fN);
    Put32(header + 12, fF);
    Put32(header + 16, 1);
    fHeaderDone = true;
    VError err = WriteRaw(header, sizeof header);
    if (err != VE_OK) return err;
  }
  const uint8_t* in = static_cast<const uint8_t*>(data);
  while (size > 0) {
    size_t n = size;
    // Each segment takes at most fSegmentSize bytes, and the next one is opened only when more
    // data arrives, so no empty trailing segment is made. Example: size 1000 and 1500 bytes in
    // all, header included, fill segment 0 with 1000 and segment 1 with 500.
    if (fSegmentSize > 0) {
      if (fInSegment >= fSegmentSize) {
        VError err = CloseSegmentForWriting();
        if (err == VE_OK) {
          ++fSegment;
          err = OpenSegmentForWriting();
        }
        if (err != VE_OK) return err;
      }
      n = size_t(std::min<uint64_t>(size, fSegmentSize - fInSegment));
    }
    VError err = WriteRaw(in, n);
    if (err != VE_OK) return err;
    in += n;
    size -= n;
  }
  return VE_OK;
}

VError VArchiveCutter::DoCloseWriting(bool) {
  VError err = VE_OK;
  // An archive with no data still gets its header: the empty put writes the header and nothing
  // else.
  if (!fHeaderDone && fFd >= 0) err = DoPutData(nullptr, 0);
  VError closeErr = CloseSegmentForWriting();
  fBuffer = {};
  return err != VE_OK ? err : closeErr;
}

// Needs the writing side closed. Renames every temporary segment into place; when the hook or any
// rename fails, the names already put in place are removed along with the temporaries.
VError VArchiveCutter::Commit() {
  if (fFd >= 0 || IsWriting()) return kArchiveErrUnsupported;
  if (fWritten == 0) return kArchiveErrNoStream;
  if (sCutterFaultHook) {
    if (int systemError = sCutterFaultHook(fBase, fFlushed, true)) {
      VError err = ThrowPathError(kelp::VE_FILE_CANNOT_RENAME, 0, systemError);
      Abandon();
      return err;
    }
  }
  // The continuation segments first, the archive file itself last: a reader that finds the archive
  // finds all of it.
  for (uint32_t k = 1; k <= fWritten; ++k) {
    // Example: with three segments written, a.bk.1.tmp and a.bk.2.tmp are renamed first and
    // a.bk.tmp last, since k = 3 maps to segment 0.
    uint32_t segment = k == fWritten ? 0 : k;
    std::string path = SegmentPath(segment);
    if (rename(TempPath(path).c_str(), path.c_str()) != 0) {
      int systemError = errno;
      VError err = ThrowPathError(kelp::VE_FILE_CANNOT_RENAME, segment, systemError);
      // What was renamed already goes too: no archive is better than a wrong one.
      for (uint32_t j = 1; j < k; ++j) unlink(SegmentPath(j).c_str());
      Abandon();
      return err;
    }
  }
  // A continuation of an older archive of the same name would read as part of this one.
  unlink(SegmentPath(fWritten).c_str());
  // Set once every rename succeeded, so the destructor keeps the segments; the folder is then
  // synced so the renames reach the disk.
  fCommitted = true;
  int folder = open(kelp::GetSystemPath(fFolder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return VE_OK;
}

// Closes only a descriptor that is open for writing, leaving a reading one to DoCloseReading. The
// unlink results are not checked, so names already renamed or never created are simply passed
// over.
void VArchiveCutter::Abandon() {
  if (fFd >= 0 && IsWriting()) {
    close(fFd);
    fFd = -1;
  }
  for (uint32_t k = 0; k < fWritten; ++k) unlink(TempPath(SegmentPath(k)).c_str());
  fWritten = 0;
}

// The header must arrive whole and hold values the writer can produce. fInSegment then starts past
// it, because fSegmentSize is the whole size of the first file.
VError VArchiveCutter::ReadHeaderFromOpenSegment() {
  uint8_t header[kHeaderSize];
  size_t got = 0;
  while (got < sizeof header) {
    ssize_t n = read(fFd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ThrowPathError(kelp::VE_FILE_IO, 0, errno);
    if (n == 0) break;
    got += size_t(n);
  }
  if (got < sizeof header) return ThrowArchiveDamage("the archive is shorter than its header");
  if (Get32(header) != kTagBK07) return ThrowArchiveDamage("the archive does not begin with BK07");
  uint32_t mode = Get32(header + 4);
  uint32_t n = Get32(header + 8);
  uint32_t f = Get32(header + 12);
  uint32_t first = Get32(header + 16);
  if (mode > 2 || n > kArchiveMaxGroupBlocks || f > kArchiveMaxInterlacing || first == 0 || first > 0x7FFFFFFF)
    return ThrowArchiveDamage("the archive header holds values out of range");
  fMode = int32_t(mode);
  fN = n;
  fF = f;
  fFirstContinuation = first;
  fInSegment = kHeaderSize;
  return VE_OK;
}

// The archive's segment size is taken as the size of its first file, and every continuation is
// read up to that many bytes. Only a regular file is accepted.
VError VArchiveCutter::DoOpenReading() {
  if (fFd >= 0) return kArchiveErrAlreadyOpen;
  fFirstContinuation = 1;
  fSegment = 0;
  fFd = open(fBase.c_str(), O_RDONLY | O_CLOEXEC);
  if (fFd < 0) {
    kelp::VString path;
    path.FromUTF8(fBase);
    return kelp::ThrowSystemFileError(errno, kelp::VE_FILE_CANNOT_OPEN, kelp::VFilePath(path));
  }
  struct stat info {};
  if (fstat(fFd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fFd);
    fFd = -1;
    return ThrowPathError(kelp::VE_FILE_CANNOT_OPEN, 0, 0);
  }
  fSegmentSize = uint64_t(info.st_size);
  VError err = ReadHeaderFromOpenSegment();
  if (err != VE_OK) {
    close(fFd);
    fFd = -1;
  }
  return err;
}

VError VArchiveCutter::DoCloseReading() {
  if (fFd >= 0) close(fFd);
  fFd = -1;
  return VE_OK;
}

// Opens and closes once so the header fields (mode, N, F, first continuation) are loaded, unless
// reading is already under way.
VError VArchiveCutter::ReadFileHeader() {
  if (IsReading()) return VE_OK;
  VError err = OpenReading();
  if (err == VE_OK) err = CloseReading();
  return err;
}

// Reads across segments in order, opening the next one when the current one reaches fSegmentSize.
// A missing next segment or a short segment ends the data without error. EINTR is retried; any
// other error returns with size set to the bytes already copied.
VError VArchiveCutter::DoGetData(void* data, VSize& size) {
  uint8_t* out = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size && fFd >= 0) {
    if (fInSegment >= fSegmentSize) {
      close(fFd);
      fFd = -1;
      ++fSegment;
      if (fSegment == 0) break;
      std::string path = SegmentPath(fSegment);
      fFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fFd < 0) {
        // No further segment: the archive ends here; a layer above that still wanted a block
        // reports the cut.
        if (errno == ENOENT) break;
        size = done;
        return ThrowPathError(kelp::VE_FILE_CANNOT_OPEN, fSegment, errno);
      }
      fInSegment = 0;
      continue;
    }
    size_t want = size_t(std::min<uint64_t>(size - done, fSegmentSize - fInSegment));
    ssize_t n = read(fFd, out + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      size = done;
      return ThrowPathError(kelp::VE_FILE_IO, fSegment, errno);
    }
    if (n == 0) {
      // A segment shorter than the segment size is the last one.
      close(fFd);
      fFd = -1;
      break;
    }
    done += size_t(n);
    fInSegment += uint64_t(n);
  }
  size = done;
  return VE_OK;
}
