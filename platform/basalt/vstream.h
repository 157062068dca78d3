// VStream: the abstract byte stream shared by files, memory blocks, BLOBs and network messages, and
// the two memory streams (VMemoryStream, VConstPtrStream).
//
// What the base class does
// ------------------------
// VStream keeps three things for every stream: the open mode (closed, reading or writing; never both),
// the position (a byte offset from the start, sLONG8, starting at 0 when the stream is opened) and the
// sticky error. Every public operation checks the mode and the sticky error, calls one protected hook,
// then updates the position and the error:
//   - The FIRST error of an opened session sticks: it is pushed once on the task's error stack and
//     kept; from then on PutData, GetData, SetPos, SetSize and the typed Put/Get functions do nothing
//     and return it, until ResetLastError() or the next OpenReading()/OpenWriting().
//   - PutData and SetSize need the stream opened for writing, GetData needs it opened for reading,
//     SetPos needs it opened either way; otherwise they fail with VE_STREAM_NOT_OPENED. Opening a
//     stream that is already open fails with VE_STREAM_ALREADY_OPENED (the stream stays as it was).
//   - GetData that finds fewer bytes than asked delivers the bytes that were there, advances past
//     them, reports the count through outRead and sets VE_STREAM_EOF.
//   - Any std::bad_alloc or std::length_error escaping a hook becomes VE_MEMORY_FULL.
//   - Multi-byte values are written and read in the stream's byte order: by default none is swapped,
//     which is little-endian on this machine (SetNeedSwap / SetBigEndian / SetLittleEndian).
//   - The destructor does not close the stream (hooks cannot run from a base destructor): a subclass
//     closes an open stream in its own destructor when closing matters.
//
// What a subclass must do (the hooks)
// -----------------------------------
// Hooks return VE_OK or an error code. They need not push their error: when a hook returns an error
// without having pushed anything, the base pushes that code. A hook that wants to describe the failure
// (a path, a system message) pushes its own error (StThrowError with parameters) and returns the same
// code; the base then does not push it a second time. Hooks never throw on purpose; see bad_alloc above.
// While a hook runs, GetPos() is the position where the transfer starts: a hook with no position of its
// own (memory) reads or writes there, one with an OS position (a file) follows DoSetPos.
//   DoOpenReading() / DoOpenWriting()   prepare the medium (open a file...). Default: VE_OK. A medium
//                                       that cannot be read / written returns VE_STREAM_CANNOT_READ /
//                                       VE_STREAM_CANNOT_WRITE. After success the position is 0.
//   DoCloseReading()                    release what opening took. Default: VE_OK.
//   DoCloseWriting(setSize)             flush and release. When setSize is true, the medium's storage
//                                       is made exactly the logical size (a stream that grows by
//                                       reserving slack gives the slack back); when false it may keep
//                                       its reserve. Default: VE_OK.
//   DoPutData(data, size)               (pure) write all size bytes at GetPos(), growing the medium
//                                       when they go past its end; a gap between the end and GetPos()
//                                       is filled with zeros. All or an error; the base advances the
//                                       position by size on success only.
//   DoGetData(data, size)               (pure) read up to size bytes at GetPos() into data, set size to
//                                       the count delivered. Delivering fewer than asked at the end of
//                                       the medium is not an error for the hook (return VE_OK or
//                                       VE_STREAM_EOF); the base advances by the count delivered and
//                                       raises VE_STREAM_EOF itself.
//   DoSetPos(pos)                       called by SetPos (pos >= 0) and when SetSize truncates below
//                                       the position. Default: VE_OK (the position lives in the base).
//                                       A stream that cannot seek returns VE_STREAM_BAD_POSITION or
//                                       VE_UNIMPLEMENTED; the position then does not change.
//   DoGetSize()                         (pure) the logical size in bytes; called whether open or not.
//   DoSetSize(size)                     change the logical size; bytes added read as zero. Default:
//                                       VE_UNIMPLEMENTED. Called only while writing.
#pragma once

#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

namespace kelp {

class VString;
class VValueSingle;

class VStream : public VObject {
 public:
  VStream() = default;
  VStream(const VStream&) = delete;
  VStream& operator=(const VStream&) = delete;
  ~VStream() override = default;

  // --- open mode
  // Opening resets the position to 0 and clears the sticky error.
  VError OpenReading();
  VError OpenWriting();
  // Returns the session's sticky error if there was one, else the hook's result; the stream is closed
  // either way. Closing a stream that is not open in that mode returns VE_STREAM_NOT_OPENED.
  VError CloseReading();
  VError CloseWriting(bool setSize = true);
  bool IsReading() const { return fMode == Mode::kReading; }
  bool IsWriting() const { return fMode == Mode::kWriting; }

  // --- bytes
  VError PutData(const void* data, VSize size);
  // Reads size bytes; outRead (may be null) receives the count delivered, also on failure.
  VError GetData(void* data, VSize size, VSize* outRead = nullptr);

  // --- position and size
  // Moves to pos (>= 0; VE_STREAM_BAD_POSITION otherwise). While writing, a position past the end is
  // allowed and the next write fills the gap with zeros; reading there meets VE_STREAM_EOF.
  VError SetPos(sLONG8 pos);
  sLONG8 GetPos() const { return fPos; }
  // The logical size, open or not.
  sLONG8 GetSize();
  // While writing: changes the logical size (new bytes are zero); the position moves back to the new
  // size when it was beyond it.
  VError SetSize(sLONG8 size);

  // --- sticky error
  // The first error since the stream was opened or since ResetLastError, or VE_OK.
  VError GetLastError() const { return fLastError; }
  // Forgets the sticky error so that the stream works again (the error stays on the task's stack).
  void ResetLastError() { fLastError = VE_OK; }
  // Records err as the sticky error (pushing it) when no error is sticky yet; returns the sticky error.
  // For subclasses that detect an error outside a hook, and for writers and readers of a stream's
  // contents that find an item they cannot write or read.
  VError SetError(VError err);

  // --- byte order of the typed functions
  void SetNeedSwap(bool needSwap) { fNeedSwap = needSwap; }
  bool NeedSwap() const { return fNeedSwap; }
  void SetLittleEndian();
  void SetBigEndian();
  bool IsLittleEndian() const;

  // --- typed data. Each Put returns the sticky error; each Get either fills its argument and returns
  // the sticky error, or returns the value (0 after an error) for callers that check GetLastError() once.
  VError PutByte(uBYTE value) { return PutData(&value, 1); }
  VError PutWord(sWORD value);
  VError PutLong(sLONG value);
  VError PutLong8(sLONG8 value);
  VError PutReal(Real value);  // 8 bytes, swapped like a Long8
  VError PutWords(const sWORD* values, VSize count);
  VError PutLongs(const sLONG* values, VSize count);
  // A 32-bit count of UTF-16 units, then the units.
  VError PutString(const VString& text);

  VError GetByte(uBYTE& value);
  VError GetWord(sWORD& value);
  VError GetLong(sLONG& value);
  VError GetLong8(sLONG8& value);
  VError GetReal(Real& value);
  uBYTE GetByte();
  sWORD GetWord();
  sLONG GetLong();
  sLONG8 GetLong8();
  Real GetReal();
  // Reads count values; outRead (may be null) receives the count of whole values delivered.
  VError GetWords(sWORD* values, VSize count, VSize* outRead = nullptr);
  VError GetLongs(sLONG* values, VSize count, VSize* outRead = nullptr);
  // Reads a string written by PutString. The text is only replaced when the whole string was read;
  // a count that cannot be a string length fails with VE_STREAM_BAD_DATA. Memory grows with the bytes
  // actually read, so a forged count in a short stream cannot make it allocate much.
  VError GetString(VString& text);

  // A value: with its kind, a 16-bit ValueKind first; then a byte, 1 for a null value; then, unless
  // null, the value's own stream form. GetValue(value) reads one written without kind into value
  // (unchanged on failure); GetValue() reads one written with its kind into a new value the caller
  // deletes, null (with VE_STREAM_BAD_DATA) for a kind that has no stream form here.
  VError PutValue(const VValueSingle& value, bool withKind = true);
  VError GetValue(VValueSingle& value);
  VValueSingle* GetValue();

 protected:
  virtual VError DoOpenReading() { return VE_OK; }
  virtual VError DoOpenWriting() { return VE_OK; }
  virtual VError DoCloseReading() { return VE_OK; }
  virtual VError DoCloseWriting(bool setSize) {
    (void)setSize;
    return VE_OK;
  }
  virtual VError DoPutData(const void* data, VSize size) = 0;
  virtual VError DoGetData(void* data, VSize& size) = 0;
  virtual VError DoSetPos(sLONG8 pos) {
    (void)pos;
    return VE_OK;
  }
  virtual sLONG8 DoGetSize() = 0;
  virtual VError DoSetSize(sLONG8 size) {
    (void)size;
    return VE_UNIMPLEMENTED;
  }

 private:
  enum class Mode { kClosed, kReading, kWriting };

  // Runs a hook, turning allocation failures into VE_MEMORY_FULL and making the result sticky.
  template <class F>
  VError CallHook(F&& hook);
  VError CheckOpen(Mode wanted);

  Mode fMode = Mode::kClosed;
  sLONG8 fPos = 0;            // next byte to read or write; never negative
  VError fLastError = VE_OK;  // first error of the session, or VE_OK
  bool fNeedSwap = false;     // typed values are byte-swapped on the way in and out
};

// A stream over a growable byte block that it owns. Reading and writing work on the same bytes, so a
// stream written, closed, then opened for reading gives back what was written.
class VMemoryStream : public VStream {
 public:
  VMemoryStream() = default;
  // Starts with a copy of size bytes at data.
  VMemoryStream(const void* data, VSize size);

  const uBYTE* GetDataPtr() const { return fData.data(); }
  VSize GetDataSize() const { return fData.size(); }
  // Hands the bytes to the caller; the stream is left empty.
  std::vector<uBYTE> StealData();

 protected:
  VError DoCloseWriting(bool setSize) override;
  VError DoPutData(const void* data, VSize size) override;
  VError DoGetData(void* data, VSize& size) override;
  sLONG8 DoGetSize() override { return sLONG8(fData.size()); }
  VError DoSetSize(sLONG8 size) override;

 private:
  std::vector<uBYTE> fData;  // the logical content; capacity may exceed it while writing
};

// A read-only stream over a caller's memory block, which must outlive the stream; nothing is copied.
class VConstPtrStream : public VStream {
 public:
  VConstPtrStream(const void* data, VSize size) : fData(static_cast<const uBYTE*>(data)), fSize(size) {}

 protected:
  VError DoOpenWriting() override { return VE_STREAM_CANNOT_WRITE; }
  VError DoPutData(const void* data, VSize size) override;
  VError DoGetData(void* data, VSize& size) override;
  sLONG8 DoGetSize() override { return sLONG8(fSize); }

 private:
  const uBYTE* fData;  // the caller's bytes
  VSize fSize;
};

}  // namespace kelp
