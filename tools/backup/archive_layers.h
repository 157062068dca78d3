// The stream layers under a backup archive. From the top: compression in blocks with digests
// (VCompressStream), XOR parity over groups of secured blocks (VRedundancyStream), interlacing of
// slices over the slots of a frame (VInterlacingStream) and the cutter that writes the header and
// cuts the output into segment files (VArchiveCutter). Each layer is a stream over the one below and
// knows nothing of the layers above; the on-disk formats are described in this folder's README.
//
// Archives are read back from disk and may be damaged or made on purpose to hurt: every size, count
// and tag read is checked before it is used, and anything out of place is error 207
// (kArchiveErrDamaged), never a read past a buffer or an allocation chosen by the file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstream.h"

// The errors of the layers and of the archive (component 'kelp').
constexpr kelp::VError kArchiveErrZeroCapacity = kelp::MakeVError(kelp::kCOMPONENT_KELP, 1);
constexpr kelp::VError kArchiveErrUnsupported = kelp::MakeVError(kelp::kCOMPONENT_KELP, 2);
constexpr kelp::VError kArchiveErrStrictMode = kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);
constexpr kelp::VError kArchiveErrNotUnderRoot = kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);
constexpr kelp::VError kArchiveErrMemory = kelp::MakeVError(kelp::kCOMPONENT_KELP, 100);
constexpr kelp::VError kArchiveErrHeaderIncomplete = kelp::MakeVError(kelp::kCOMPONENT_KELP, 200);
constexpr kelp::VError kArchiveErrNoStream = kelp::MakeVError(kelp::kCOMPONENT_KELP, 201);
constexpr kelp::VError kArchiveErrAlreadyOpen = kelp::MakeVError(kelp::kCOMPONENT_KELP, 202);
constexpr kelp::VError kArchiveErrBelowNotReading = kelp::MakeVError(kelp::kCOMPONENT_KELP, 203);
constexpr kelp::VError kArchiveErrBelowNotWriting = kelp::MakeVError(kelp::kCOMPONENT_KELP, 204);
constexpr kelp::VError kArchiveErrNoStreamToWrite = kelp::MakeVError(kelp::kCOMPONENT_KELP, 205);
constexpr kelp::VError kArchiveErrFolderMissing = kelp::MakeVError(kelp::kCOMPONENT_KELP, 205);
constexpr kelp::VError kArchiveErrStopped = kelp::MakeVError(kelp::kCOMPONENT_KELP, 206);
constexpr kelp::VError kArchiveErrDamaged = kelp::MakeVError(kelp::kCOMPONENT_KELP, 207);
constexpr kelp::VError kArchiveErrSetSize = kelp::MakeVError(kelp::kCOMPONENT_KELP, 214);
constexpr kelp::VError kArchiveErrFileMissing = kelp::MakeVError(kelp::kCOMPONENT_KELP, 600);

// Tags as the integers they are written as (little-endian, so their characters appear reversed).
constexpr uint32_t kTagBK07 = 0x424B3037;
constexpr uint32_t kTagINTR = 0x494E5452;
constexpr uint32_t kTagRDCY = 0x52444359;
constexpr uint32_t kTagSCB2 = 0x53434232;
constexpr uint32_t kTagSCBK = 0x5343424B;
constexpr uint32_t kTagComp = 0x436F6D70;

// The largest N and F a reader accepts (the settings use at most 32 and 64): the buffers they size
// stay under two megabytes whatever a header says.
constexpr uint32_t kArchiveMaxGroupBlocks = 256;
constexpr uint32_t kArchiveMaxInterlacing = 256;

// Pushes kArchiveErrDamaged with reason as its "reason" parameter; returns it.
kelp::VError ThrowArchiveDamage(const char* reason);

// ------------------------------------------------------------------------------------------------
// Compression

class ICompressionProvider {
 public:
  virtual ~ICompressionProvider() = default;
  // Compresses length bytes into destination (capacity bytes); the stored length, or 0 when the block
  // is better stored plain.
  virtual uint32_t Compress(const void* source, uint32_t length, void* destination, uint32_t capacity) = 0;
  // Expands storedLength bytes into destination (plainLength bytes); the count produced, 0 on failure.
  virtual uint32_t Decompress(const void* source, uint32_t storedLength, void* destination,
                              uint32_t plainLength) = 0;
};

class VLZ3ACompressor : public kelp::VObject, public ICompressionProvider {
 public:
  uint32_t Compress(const void* source, uint32_t length, void* destination, uint32_t capacity) override;
  uint32_t Decompress(const void* source, uint32_t storedLength, void* destination,
                      uint32_t plainLength) override;
};

class VARCompressor : public kelp::VObject, public ICompressionProvider {
 public:
  uint32_t Compress(const void* source, uint32_t length, void* destination, uint32_t capacity) override;
  uint32_t Decompress(const void* source, uint32_t storedLength, void* destination,
                      uint32_t plainLength) override;
};

class VCompressStream : public kelp::VStream {
 public:
  enum eCompressionMode : int32_t { eNone = 0, eFast = 1, eCompact = 2 };
  static constexpr uint32_t kBlockSize = 32768;
  static constexpr uint32_t kStoredCapacity = 65536;

  // below is not owned. With strictCodes the method codes are 1 for mode 1 and 0 for mode 2, and a
  // mode other than 1 or 2 cannot write.
  VCompressStream(kelp::VStream* below, bool strictCodes, eCompressionMode mode, bool digests);
  ~VCompressStream() override;

  // Writes the gathered bytes as a (short) block.
  kelp::VError Flush();

 protected:
  kelp::VError DoOpenReading() override;
  kelp::VError DoOpenWriting() override;
  kelp::VError DoCloseReading() override;
  kelp::VError DoCloseWriting(bool setSize) override;
  kelp::VError DoPutData(const void* data, kelp::VSize size) override;
  kelp::VError DoGetData(void* data, kelp::VSize& size) override;
  kelp::VError DoSetPos(kelp::sLONG8) override { return kArchiveErrUnsupported; }
  kelp::sLONG8 DoGetSize() override { return 0; }
  kelp::VError DoSetSize(kelp::sLONG8) override { return kArchiveErrUnsupported; }

 private:
  void SetMode(eCompressionMode mode);
  kelp::VError WriteBlock();
  // Reads the next block into the plain buffer; outEnd is set when the data ended before it.
  kelp::VError ReadBlock(bool& outEnd);

  kelp::VStream* fBelow;
  bool fStrict;
  eCompressionMode fMode;
  bool fDigests;
  std::unique_ptr<ICompressionProvider> fCompressor;
  std::vector<uint8_t> fPlain;
  std::vector<uint8_t> fStored;
  uint32_t fGathered = 0;   // writing
  uint32_t fPlainSize = 0;  // reading: bytes of the current block and how many were delivered
  uint32_t fReadPos = 0;
};

// ------------------------------------------------------------------------------------------------
// Redundancy

// One 2,048-byte block on disk: tag, used count, 2,024-byte data area, digest.
class VSecuredBlock : public kelp::VObject {
 public:
  static constexpr uint32_t kCapacity = 2024;
  static constexpr uint32_t kDiskSize = 2048;

  VSecuredBlock();
  // Starts a new block with the used bytes of data (at most kCapacity; the rest of the area is zero).
  void Load(const void* data, uint32_t used);
  // Writes the block in the SCB2 form; kArchiveErrNoStreamToWrite without a stream.
  kelp::VError ToStream(kelp::VStream* stream) const;
  // The digest of area + used as the tag's form calls for (SCBK: area, 16-bit sequence, 16-bit used).
  static void ComputeChecksum(const uint8_t* area, uint32_t used, uint16_t sequence, uint32_t tag,
                              uint8_t outDigest[16]);
  const uint8_t* GetArea() const { return fArea.data(); }
  uint32_t GetUsed() const { return fUsed; }

 private:
  std::vector<uint8_t> fArea;
  uint32_t fUsed = 0;
  uint32_t fSequence = 0;
};

class VSecuredChecksumBlock : public kelp::VObject {
 public:
  VSecuredChecksumBlock();
  void Update(const VSecuredBlock& block);
  kelp::VError ToStream(kelp::VStream* stream) const;
  void Clear();
  uint32_t GetCount() const { return fCount; }

 private:
  std::vector<uint8_t> fArea;
  uint32_t fCount = 0;
  uint32_t fUsedXor = 0;
};

class VRedundancyStream : public kelp::VStream {
 public:
  // N data blocks per group, 1 to kArchiveMaxGroupBlocks.
  VRedundancyStream(kelp::VStream* below, uint32_t blocksPerGroup);
  ~VRedundancyStream() override;

  // Completes the group begun (pending bytes, empty blocks, parity) and flushes below.
  kelp::VError Flush();

 protected:
  kelp::VError DoOpenReading() override;
  kelp::VError DoOpenWriting() override;
  kelp::VError DoCloseReading() override;
  kelp::VError DoCloseWriting(bool setSize) override;
  kelp::VError DoPutData(const void* data, kelp::VSize size) override;
  kelp::VError DoGetData(void* data, kelp::VSize& size) override;
  kelp::VError DoSetPos(kelp::sLONG8) override { return kArchiveErrUnsupported; }
  kelp::sLONG8 DoGetSize() override { return 0; }
  kelp::VError DoSetSize(kelp::sLONG8) override { return kArchiveErrUnsupported; }

 private:
  kelp::VError WriteBlock(uint32_t used);
  kelp::VError ReadGroup(bool& outEnd);

  kelp::VStream* fBelow;
  uint32_t fN;
  std::vector<uint8_t> fGather;  // writing: the pending bytes; reading: the group as read
  std::vector<uint8_t> fOut;     // reading: the data of the group
  uint32_t fFill = 0;            // writing: pending bytes; reading: data bytes in fOut
  uint32_t fReadPos = 0;
  VSecuredBlock fBlock;
  VSecuredChecksumBlock fParity;
};

// ------------------------------------------------------------------------------------------------
// Interlacing

class VInterlacingStream : public kelp::VStream {
 public:
  static constexpr uint32_t kSliceSize = 2048;

  // F, 1 to kArchiveMaxInterlacing; a frame has 3F + 1 slots.
  VInterlacingStream(kelp::VStream* below, uint32_t factor);
  ~VInterlacingStream() override;

  // Writes the frame begun and flushes below.
  kelp::VError Flush();
  // The slot of slice k.
  uint32_t SlotOf(uint32_t k) const { return uint32_t((uint64_t(k) * fF) % fM); }

 protected:
  kelp::VError DoOpenReading() override;
  kelp::VError DoOpenWriting() override;
  kelp::VError DoCloseReading() override;
  kelp::VError DoCloseWriting(bool setSize) override;
  kelp::VError DoPutData(const void* data, kelp::VSize size) override;
  kelp::VError DoGetData(void* data, kelp::VSize& size) override;
  kelp::VError DoSetPos(kelp::sLONG8) override { return kArchiveErrUnsupported; }
  kelp::sLONG8 DoGetSize() override { return 0; }
  kelp::VError DoSetSize(kelp::sLONG8) override { return kArchiveErrUnsupported; }

 private:
  kelp::VError WriteFrame();
  kelp::VError ReadFrame(bool& outEnd);

  kelp::VStream* fBelow;
  uint32_t fF;
  uint32_t fM;
  std::vector<uint8_t> fFrame;
  std::vector<uint8_t> fWork;
  uint32_t fSliceFill = 0;  // writing: bytes of the slice being gathered (in its slot)
  uint32_t fSlices = 0;     // writing: whole slices in the frame
  uint32_t fFrameNumber = 0;
  uint32_t fAvailable = 0;  // reading: data bytes of the current frame, and how many were delivered
  uint32_t fReadPos = 0;
};

// ------------------------------------------------------------------------------------------------
// Cutter

// The bottom of an archive: the 20-byte header and the segment files. Writing goes to temporary
// files (each segment's name followed by ".tmp"), which Commit renames to their names, the first
// segment last; a cutter destroyed or abandoned before Commit removes them, so that a failed write
// never leaves a file under the archive's name.
class VArchiveCutter : public kelp::VStream {
 public:
  static constexpr uint32_t kHeaderSize = 20;

  VArchiveCutter(const kelp::VFilePath& folder, const kelp::VString& fileName);
  ~VArchiveCutter() override;

  void SetSegmentSize(uint64_t size) { fSegmentSize = size; }
  uint64_t GetSegmentSize() const { return fSegmentSize; }
  void SetCompressionMode(int32_t mode) { fMode = mode; }
  int32_t GetCompressionMode() const { return fMode; }
  void SetRedundancy(uint32_t n) { fN = n; }
  uint32_t GetRedundancy() const { return fN; }
  void SetInterlacing(uint32_t f) { fF = f; }
  uint32_t GetInterlacing() const { return fF; }

  // Reads and checks the header of the first segment (opening and closing the cutter when it is not
  // open): a header that is not BK07, a mode above 2, or N or F above their limits is 207.
  kelp::VError ReadFileHeader();
  // Renames the written segments to their names (after a successful close for writing).
  kelp::VError Commit();
  // Removes the temporary segments written so far.
  void Abandon();
  // The path of segment k (0 = the archive file itself).
  std::string SegmentPath(uint32_t k) const;

 protected:
  kelp::VError DoOpenReading() override;
  kelp::VError DoOpenWriting() override;
  kelp::VError DoCloseReading() override;
  kelp::VError DoCloseWriting(bool setSize) override;
  kelp::VError DoPutData(const void* data, kelp::VSize size) override;
  kelp::VError DoGetData(void* data, kelp::VSize& size) override;
  kelp::sLONG8 DoGetSize() override { return 0; }
  kelp::VError DoSetSize(kelp::sLONG8) override { return kArchiveErrSetSize; }

 private:
  kelp::VError OpenSegmentForWriting();
  kelp::VError CloseSegmentForWriting();
  kelp::VError WriteRaw(const void* data, size_t size);
  kelp::VError FlushBuffer();
  kelp::VError ReadHeaderFromOpenSegment();
  kelp::VError ThrowPathError(kelp::VError code, uint32_t segment, int systemError);

  kelp::VFilePath fFolder;
  std::string fBase;        // full path of the archive file
  uint64_t fSegmentSize = 0;
  int32_t fMode = 0;
  uint32_t fN = 0;
  uint32_t fF = 0;
  uint32_t fFirstContinuation = 1;  // the number of segment 1 in its name
  int fFd = -1;
  uint32_t fSegment = 0;      // the open segment
  uint64_t fInSegment = 0;    // bytes of the open segment written or read, header included
  bool fHeaderDone = false;   // writing: the header went out
  std::vector<uint8_t> fBuffer;
  size_t fBuffered = 0;
  uint32_t fWritten = 0;      // writing: segments begun, all under temporary names until Commit
  uint64_t fFlushed = 0;      // writing: bytes written to the segments so far
  bool fCommitted = false;
};

// Failure injection for tests: called with the archive's path and the bytes written so far before
// each write to a segment (renaming false), and before the renames (renaming true). A non-zero
// answer is the system error that write or rename fails with. Null removes the hook.
void SetArchiveCutterFaultHook(std::function<int(const std::string& archive, uint64_t written, bool renaming)> hook);
