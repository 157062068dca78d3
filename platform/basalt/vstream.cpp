// The byte stream's bookkeeping (open mode, position, sticky error, byte order), its typed functions,
// and the two memory streams.
#include "platform/basalt/vstream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_single.h"

namespace kelp {

namespace {

constexpr bool kHostIsLittleEndian = std::endian::native == std::endian::little;

// Values are swapped through a small buffer so that the caller's array is never modified.
constexpr VSize kSwapChunk = 256;

// A string is read this many units at a time, so that memory follows the bytes really present.
constexpr VSize kStringChunk = 32 * 1024;

inline uint16_t Swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t Swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t Swap(uint64_t v) { return __builtin_bswap64(v); }

template <class U>
void SwapInPlace(U* values, VSize count) {
  for (VSize i = 0; i < count; ++i) values[i] = Swap(values[i]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hooks and the sticky error

// Runs one hook. Allocation failures become VE_MEMORY_FULL; an error the hook returned without
// pushing it is pushed here, so that it is on the task's stack exactly once.
template <class F>
VError VStream::CallHook(F&& hook) {
  // The error count is taken first so that a hook that pushed its own error can be told apart from
  // one that only returned it. length_error is what a container throws when asked to grow beyond
  // max_size, so it is treated as running out of memory.
  size_t before = GetCurrentErrorContext().GetCount();
  VError err;
  try {
    err = hook();
  } catch (const std::bad_alloc&) {
    err = VE_MEMORY_FULL;
  } catch (const std::length_error&) {
    err = VE_MEMORY_FULL;
  }
  if (err == VE_OK) return VE_OK;
  const VErrorContext& context = GetCurrentErrorContext();
  bool pushedByHook = context.GetCount() > before && context.GetLastError() == err;
  if (!pushedByHook) _ThrowError(err);
  // The first failure stays the stream's error; a later one is still returned and pushed but does
  // not replace it.
  if (fLastError == VE_OK) fLastError = err;
  return err;
}

// The first error wins: once one is stored, later ones are neither stored nor pushed, and the
// stored one is returned. After VE_STREAM_EOF, SetError(VE_INVALID_PARAMETER) answers
// VE_STREAM_EOF.
VError VStream::SetError(VError err) {
  if (err == VE_OK || fLastError != VE_OK) return fLastError;
  fLastError = err;
  _ThrowError(err);
  return err;
}

VError VStream::CheckOpen(Mode wanted) {
  // A stream in error answers that error before its mode is looked at.
  if (fLastError != VE_OK) return fLastError;
  if (fMode != wanted) return SetError(VE_STREAM_NOT_OPENED);
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Open mode

VError VStream::OpenReading() {
  // Opening an open stream pushes an error without touching the sticky one.
  if (fMode != Mode::kClosed) return _ThrowError(VE_STREAM_ALREADY_OPENED);
  // A failed open must not leave the previous session's error behind as if it were this one's.
  fLastError = VE_OK;
  VError err = CallHook([this] { return DoOpenReading(); });
  if (err != VE_OK) return err;
  // Mode and position change only after the hook succeeded, so a failed open leaves the stream
  // closed.
  fMode = Mode::kReading;
  fPos = 0;
  return VE_OK;
}

VError VStream::OpenWriting() {
  if (fMode != Mode::kClosed) return _ThrowError(VE_STREAM_ALREADY_OPENED);
  fLastError = VE_OK;
  VError err = CallHook([this] { return DoOpenWriting(); });
  if (err != VE_OK) return err;
  fMode = Mode::kWriting;
  fPos = 0;
  return VE_OK;
}

VError VStream::CloseReading() {
  if (fMode != Mode::kReading) return _ThrowError(VE_STREAM_NOT_OPENED);
  // The hook's result reaches the caller only through fLastError. The stream closes even when the
  // hook fails, and the answer may be an error from before the close.
  CallHook([this] { return DoCloseReading(); });
  fMode = Mode::kClosed;
  return fLastError;
}

VError VStream::CloseWriting(bool setSize) {
  if (fMode != Mode::kWriting) return _ThrowError(VE_STREAM_NOT_OPENED);
  CallHook([this, setSize] { return DoCloseWriting(setSize); });
  fMode = Mode::kClosed;
  return fLastError;
}

// ---------------------------------------------------------------------------------------------
// Bytes, position, size

VError VStream::PutData(const void* data, VSize size) {
  if (VError err = CheckOpen(Mode::kWriting)) return err;
  if (size == 0) return VE_OK;
  if (data == nullptr) return SetError(VE_INVALID_PARAMETER);
  // Keeps fPos + size within sLONG8: at fPos = max - 10, a size of 11 is refused before the hook
  // runs.
  if (size > VSize(std::numeric_limits<sLONG8>::max() - fPos)) return SetError(VE_STREAM_BAD_POSITION);
  if (VError err = CallHook([&] { return DoPutData(data, size); })) return err;
  fPos += sLONG8(size);
  return VE_OK;
}

VError VStream::GetData(void* data, VSize size, VSize* outRead) {
  if (outRead) *outRead = 0;
  if (VError err = CheckOpen(Mode::kReading)) return err;
  if (size == 0) return VE_OK;
  if (data == nullptr) return SetError(VE_INVALID_PARAMETER);
  // got goes in as the size asked and comes back as what the hook delivered; the min guards
  // against a hook reporting more. The position moves by what was read even when the hook failed,
  // and a short read becomes the sticky VE_STREAM_EOF.
  VSize got = size;
  VError err = CallHook([&] { return DoGetData(data, got); });
  got = std::min(got, size);
  fPos += sLONG8(got);
  if (outRead) *outRead = got;
  if (err != VE_OK) return err;
  if (got < size) return SetError(VE_STREAM_EOF);
  return VE_OK;
}

VError VStream::SetPos(sLONG8 pos) {
  if (fLastError != VE_OK) return fLastError;
  // Either open mode may move the position; a position beyond the end is left to the hook.
  if (fMode == Mode::kClosed) return SetError(VE_STREAM_NOT_OPENED);
  if (pos < 0) return SetError(VE_STREAM_BAD_POSITION);
  if (VError err = CallHook([this, pos] { return DoSetPos(pos); })) return err;
  fPos = pos;
  return VE_OK;
}

// Neither the mode nor the sticky error is checked: the hook answers directly.
sLONG8 VStream::GetSize() { return DoGetSize(); }

VError VStream::SetSize(sLONG8 size) {
  if (VError err = CheckOpen(Mode::kWriting)) return err;
  if (size < 0) return SetError(VE_STREAM_BAD_POSITION);
  if (VError err = CallHook([this, size] { return DoSetSize(size); })) return err;
  // Shrinking below the position pulls the position back to the new end, through the hook directly
  // rather than SetPos.
  if (fPos > size) {
    if (VError err = CallHook([this, size] { return DoSetPos(size); })) return err;
    fPos = size;
  }
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Byte order

void VStream::SetLittleEndian() { fNeedSwap = !kHostIsLittleEndian; }
void VStream::SetBigEndian() { fNeedSwap = kHostIsLittleEndian; }
// fNeedSwap means the stream's order is not the host's. The stream is little-endian when the host
// is little and no swap is set, or when the host is big and one is.
bool VStream::IsLittleEndian() const { return kHostIsLittleEndian != fNeedSwap; }

// ---------------------------------------------------------------------------------------------
// Typed data

VError VStream::PutWord(sWORD value) {
  // The signed value goes through its unsigned pattern so the byte swap works on bits.
  uint16_t v = uint16_t(value);
  if (fNeedSwap) v = Swap(v);
  return PutData(&v, sizeof v);
}

VError VStream::PutLong(sLONG value) {
  uint32_t v = uint32_t(value);
  if (fNeedSwap) v = Swap(v);
  return PutData(&v, sizeof v);
}

VError VStream::PutLong8(sLONG8 value) {
  uint64_t v = uint64_t(value);
  if (fNeedSwap) v = Swap(v);
  return PutData(&v, sizeof v);
}

// The IEEE bits travel as an 8-byte integer, in the same byte order as PutLong8.
VError VStream::PutReal(Real value) { return PutLong8(std::bit_cast<sLONG8>(value)); }

namespace {

// Writes count values of type U, swapped through a bounded buffer when the stream needs it.
template <class U>
VError PutRun(VStream& stream, const U* values, VSize count) {
  // Without swapping, the array is written in one call. With it, values go in chunks of 256
  // through a stack buffer, so 600 words become 256, 256 and 88. A failing chunk stops the run
  // with the earlier chunks already written.
  if (!stream.NeedSwap()) return stream.PutData(values, count * sizeof(U));
  U buffer[kSwapChunk];
  while (count > 0) {
    VSize n = std::min(count, kSwapChunk);
    std::memcpy(buffer, values, n * sizeof(U));
    SwapInPlace(buffer, n);
    if (VError err = stream.PutData(buffer, n * sizeof(U))) return err;
    values += n;
    count -= n;
  }
  return VE_OK;
}

// Reads count values of type U in place and swaps what arrived when the stream needs it.
template <class U>
VError GetRun(VStream& stream, U* values, VSize count, VSize* outRead) {
  if (outRead) *outRead = 0;
  VSize got = 0;
  VError err = stream.GetData(values, count * sizeof(U), &got);
  // Only whole values are swapped and counted: 6 bytes read as longs give 1 value, and the 2
  // trailing bytes stay as read.
  VSize whole = got / sizeof(U);
  if (stream.NeedSwap()) SwapInPlace(values, whole);
  if (outRead) *outRead = whole;
  return err;
}

}  // namespace

VError VStream::PutWords(const sWORD* values, VSize count) {
  return PutRun(*this, reinterpret_cast<const uint16_t*>(values), count);
}

VError VStream::PutLongs(const sLONG* values, VSize count) {
  return PutRun(*this, reinterpret_cast<const uint32_t*>(values), count);
}

VError VStream::GetWords(sWORD* values, VSize count, VSize* outRead) {
  return GetRun(*this, reinterpret_cast<uint16_t*>(values), count, outRead);
}

VError VStream::GetLongs(sLONG* values, VSize count, VSize* outRead) {
  return GetRun(*this, reinterpret_cast<uint32_t*>(values), count, outRead);
}

VError VStream::PutString(const VString& text) {
  // The unit count goes first, as a 32-bit value in the stream's order, then the UTF-16 units,
  // with no terminator.
  if (VError err = PutLong(text.GetLength())) return err;
  return PutRun(*this, reinterpret_cast<const uint16_t*>(text.GetCPointer()), VSize(text.GetLength()));
}

VError VStream::GetByte(uBYTE& value) {
  // Cleared so that a failed read answers 0.
  value = 0;
  return GetData(&value, 1);
}

VError VStream::GetWord(sWORD& value) {
  uint16_t v = 0;
  VError err = GetData(&v, sizeof v);
  value = err == VE_OK ? sWORD(fNeedSwap ? Swap(v) : v) : 0;
  return err;
}

VError VStream::GetLong(sLONG& value) {
  uint32_t v = 0;
  VError err = GetData(&v, sizeof v);
  value = err == VE_OK ? sLONG(fNeedSwap ? Swap(v) : v) : 0;
  return err;
}

VError VStream::GetLong8(sLONG8& value) {
  uint64_t v = 0;
  VError err = GetData(&v, sizeof v);
  value = err == VE_OK ? sLONG8(fNeedSwap ? Swap(v) : v) : 0;
  return err;
}

VError VStream::GetReal(Real& value) {
  sLONG8 bits = 0;
  VError err = GetLong8(bits);
  value = err == VE_OK ? std::bit_cast<Real>(bits) : 0;
  return err;
}

// These forms drop the error code; it stays readable through the sticky error, and the value is 0
// on failure.
uBYTE VStream::GetByte() {
  uBYTE v;
  GetByte(v);
  return v;
}

sWORD VStream::GetWord() {
  sWORD v;
  GetWord(v);
  return v;
}

sLONG VStream::GetLong() {
  sLONG v;
  GetLong(v);
  return v;
}

sLONG8 VStream::GetLong8() {
  sLONG8 v;
  GetLong8(v);
  return v;
}

Real VStream::GetReal() {
  Real v;
  GetReal(v);
  return v;
}

VError VStream::GetString(VString& text) {
  sLONG count = 0;
  if (VError err = GetLong(count)) return err;
  // A negative count is corrupt data, not an empty string.
  if (count < 0) return SetError(VE_STREAM_BAD_DATA);
  std::u16string units;
  VSize remaining = VSize(count);
  try {
    // Growing in chunks of 32768 units means a corrupt count near 2^31 with few bytes left
    // allocates one chunk and stops at EOF, instead of reserving the whole count up front. On any
    // error, text is left unchanged.
    while (remaining > 0) {
      VSize n = std::min(remaining, kStringChunk);
      VSize done = units.size();
      units.resize(done + n);
      if (VError err = GetRun(*this, reinterpret_cast<uint16_t*>(units.data() + done), n, nullptr))
        return err;
      remaining -= n;
    }
  } catch (const std::bad_alloc&) {
    // These allocations are outside CallHook, so bad_alloc is caught here.
    return SetError(VE_MEMORY_FULL);
  }
  VString result{std::u16string_view(units)};
  // A VString that does not hold every unit read is reported as VE_MEMORY_FULL.
  if (result.GetLength() != count) return SetError(VE_MEMORY_FULL);
  text = std::move(result);
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// VMemoryStream

VMemoryStream::VMemoryStream(const void* data, VSize size) {
  const uBYTE* bytes = static_cast<const uBYTE*>(data);
  // A null pointer or a zero size gives an empty stream.
  if (bytes && size) fData.assign(bytes, bytes + size);
}

std::vector<uBYTE> VMemoryStream::StealData() {
  std::vector<uBYTE> out;
  // The buffer leaves the stream, which is left empty; the position is not touched.
  out.swap(fData);
  return out;
}

VError VMemoryStream::DoCloseWriting(bool setSize) {
  // shrink_to_fit is only a request to the library.
  if (setSize) fData.shrink_to_fit();
  return VE_OK;
}

VError VMemoryStream::DoPutData(const void* data, VSize size) {
  VSize pos = VSize(GetPos());
  // Refuses pos + size before it could wrap or exceed what a vector can hold.
  if (pos > fData.max_size() || size > fData.max_size() - pos) return VE_MEMORY_FULL;
  // Writing past the end grows the buffer with zero bytes: 4 bytes at position 10 of a 6-byte
  // buffer give 14 bytes, with bytes 6 to 9 zero.
  if (pos + size > fData.size()) fData.resize(pos + size);
  std::memcpy(fData.data() + pos, data, size);
  return VE_OK;
}

VError VMemoryStream::DoGetData(void* data, VSize& size) {
  VSize pos = VSize(GetPos());
  // A position at or past the end gives 0 bytes, which GetData turns into VE_STREAM_EOF.
  VSize available = pos < fData.size() ? fData.size() - pos : 0;
  size = std::min(size, available);
  if (size) std::memcpy(data, fData.data() + pos, size);
  return VE_OK;
}

VError VMemoryStream::DoSetSize(sLONG8 size) {
  if (VSize(size) > fData.max_size()) return VE_MEMORY_FULL;
  // Growing fills with zero bytes; shrinking drops the tail.
  fData.resize(VSize(size));
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// VConstPtrStream

VError VConstPtrStream::DoPutData(const void*, VSize) { return VE_STREAM_CANNOT_WRITE; }

VError VConstPtrStream::DoGetData(void* data, VSize& size) {
  VSize pos = VSize(GetPos());
  // Same clamping as the memory stream, over the fSize bytes at fData.
  VSize available = pos < fSize ? fSize - pos : 0;
  size = std::min(size, available);
  if (size) std::memcpy(data, fData + pos, size);
  return VE_OK;
}

// ------------------------------------------------------------------------------------------------
// Values

VError VStream::PutValue(const VValueSingle& value, bool withKind) {
  // Layout: the 16-bit kind when withKind is set, a byte 1 for null or 0 otherwise, then the
  // value's own bytes. The two puts are not checked one by one. A failure becomes the sticky
  // error, which GetLastError then reports and which skips the value's bytes.
  if (withKind) PutWord(sWORD(value.GetValueKind()));
  PutByte(value.IsNull() ? 1 : 0);
  if (!value.IsNull() && GetLastError() == VE_OK) {
    if (VError err = value.WriteToStream(this); err != VE_OK) return SetError(err);
  }
  return GetLastError();
}

VError VStream::GetValue(VValueSingle& value) {
  uBYTE isNull = 0;
  if (VError err = GetByte(isNull)) return err;
  // Only 0 and 1 are valid null bytes; no kind is read here, since the kind of value decides.
  if (isNull > 1) return SetError(VE_STREAM_BAD_DATA);
  if (isNull) {
    value.SetNull(true);
    return VE_OK;
  }
  // The value is read into a clone so that a failing read leaves value as it was.
  std::unique_ptr<VValueSingle> read(static_cast<VValueSingle*>(value.Clone()));
  if (VError err = read->ReadFromStream(this); err != VE_OK) return SetError(err);
  value.SetNull(false);
  return value.FromValueSameKind(read.get()) == VE_OK ? VE_OK : SetError(VE_STREAM_BAD_DATA);
}

VValueSingle* VStream::GetValue() {
  sWORD kind = 0;
  // Reads what PutValue wrote with withKind set. The caller owns the returned value, and any
  // failure answers null with the stream's error set.
  if (GetWord(kind) != VE_OK) return nullptr;
  std::unique_ptr<VValueSingle> value(VValue::NewValueFromKind(ValueKind(kind)));
  if (!value) {
    SetError(VE_STREAM_BAD_DATA);
    return nullptr;
  }
  if (GetValue(*value) != VE_OK) return nullptr;
  return value.release();
}

}  // namespace kelp
