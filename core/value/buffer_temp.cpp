// The serialisation buffer: primitives, value items, variable records and the classes over it.
#include "core/value/buffer_temp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/binary/byte_swap.h"
#include "core/text/legacy_handles.h"
#include "core/value/pointer_services.h"
#include "core/value/value_stream.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"

using kelp::VError;
using kelp::VE_OK;
namespace inl = kelp::VInlineString;

namespace {

// The largest flattened variable name.
constexpr int32_t kMaxFlattenedName = 512;

// How the buffer's items differ from the stream's.
VValueItemForm BufferForm() {
  // AddChampVarToBuff and GetChampVarFromBuff both pass this form to the value-item routines, so
  // both directions agree on the item layout.
  VValueItemForm form;
  form.nullWritten = true;
  form.namesWithoutContext = true;
  form.parseErrorsReported = false;
  return form;
}

// The first error sticks: later failures return it unchanged, and readers and writers return early
// while bufError is non-zero, until the buffer is initialized again.
int16_t Fail(buffertemp& buffer, int16_t error) {
  if (buffer.bufError == 0) buffer.bufError = error;
  return buffer.bufError;
}

int64_t Remaining(const buffertemp& buffer) {
  // Clamped at 0, so a position past the length yields no bytes rather than a negative count.
  return std::max<int64_t>(0, int64_t(buffer.bufLength) - buffer.bufPosition);
}

// Runs a stream writer whose writes append to the buffer. The stream's errors stay off the task's
// error stack: the buffer reports its own codes. A writer that fails without a buffer error wrote a
// value that has no buffer form.
template <class F>
int16_t WriteThroughStream(buffertemp& buffer, F&& write) {
  // A buffer already in error writes nothing.
  if (buffer.bufError != 0) return buffer.bufError;
  VError err;
  {
    kelp::StErrorContextInstaller errors(false);
    BufferTempOutputStream stream(buffer);
    stream.OpenWriting();
    err = write(stream);
    stream.CloseWriting(false);
  }
  // bufError is read after the stream is closed, so an append failure raised at any point, closing
  // included, is reported ahead of the writer's own result.
  if (buffer.bufError != 0) return buffer.bufError;
  return err == VE_OK ? 0 : kBuffErr_NoForm;
}

// Runs a stream reader over the bytes from the position on, then moves the position past what it
// read. A failure leaves the sticky error: the position is no longer at the start of an item.
template <class F>
int16_t ReadThroughStream(buffertemp& buffer, F&& read) {
  if (buffer.bufError != 0) return buffer.bufError;
  VError err;
  int64_t used = 0;
  {
    kelp::StErrorContextInstaller errors(false);
    // The stream covers only the bytes from the position to the length, read in the buffer's byte
    // order.
    kelp::VConstPtrStream stream(GetBuffPtr(buffer) ? GetBuffPtr(buffer) + buffer.bufPosition : nullptr,
                                 kelp::VSize(Remaining(buffer)));
    stream.OpenReading();
    stream.SetNeedSwap(buffer.swapBytes != 0);
    err = read(stream);
    // A reader may return OK while the stream recorded a short read, so the stream's own error is
    // taken too.
    if (err == VE_OK) err = stream.GetLastError();
    used = stream.GetPos();
    stream.CloseReading();
  }
  // The advance is capped at what remains, so the position never passes the length. It also moves
  // on failure, which is why a failure is made sticky.
  buffer.bufPosition += int32_t(std::min(used, Remaining(buffer)));
  if (err == VE_OK) return 0;
  // Memory exhaustion maps to kBuffErr_Memory; any other stream error reads as a read past the
  // end.
  return Fail(buffer, err == kelp::VE_MEMORY_FULL ? kBuffErr_Memory : kBuffErr_ReadPast);
}

// The pointer object a pointer cell holds, with a reference for the caller (null for none).
kelp::VRefPtr<kelp::IRefCountable> PointerOf(const ChampVar& cv) {
  if (cv.kind == kCV_Pointer) return kelp::VRefPtr<kelp::IRefCountable>(CVPointer(cv));
  char** h = CVGet<char**>(cv, kCVOff_Payload);
  auto create = GetQ7PointerServices().createFromLegacy;
  // A legacy pointer needs a handle holding at least one pointeurrec. The record is copied out
  // with memcpy, so the handle's alignment does not matter, and the object created from it goes
  // through Adopt.
  if (!h || gethsize(h) < int64_t(sizeof(pointeurrec)) || !create) return nullptr;
  pointeurrec record;
  std::memcpy(&record, *h, sizeof record);
  return kelp::VRefPtr<kelp::IRefCountable>::Adopt(create(record));
}

// An integer in the buffer's byte order; 0 on failure, the result code in *result (may be null).
template <class T>
T GetIntegerFromBuf(buffertemp& buffer, int16_t* result, void (*swap)(void*)) {
  T value = 0;
  int16_t err = GetFromBuf(buffer, &value, sizeof value);
  // On a failed read the value is 0 and no swap runs; the swap applies only to bytes actually
  // read.
  if (err != 0) value = 0;
  else if (buffer.swapBytes) swap(&value);
  if (result) *result = err;
  return value;
}

}  // namespace

// ================================================================================================
// Life

int16_t InitBufTempForWrite(buffertemp& buffer, bool swap, bool regularMemory) {
  // bufError takes erreure as it stands after the allocation. A null handle with erreure at 0
  // still becomes kBuffErr_Memory, so a failed allocation always leaves a non-zero error that
  // every later write returns.
  buffer.bufHandle = regularMemory ? nouvhandle(kBuffGrowthStep) : nouv2handle(kBuffGrowthStep);
  buffer.bufError = erreure;
  if (!buffer.bufHandle && buffer.bufError == 0) buffer.bufError = kBuffErr_Memory;
  buffer.bufCapacity = buffer.bufHandle ? kBuffGrowthStep : 0;
  buffer.bufLength = 0;
  buffer.bufPosition = 0;
  buffer.swapBytes = swap ? 1 : 0;
  buffer.regularMemory = regularMemory ? 1 : 0;
  return buffer.bufError;
}

void InitBufTempForRead(buffertemp& buffer, bool swap, char** handle) { InitBufTempForReadFrom(buffer, swap, handle, 0); }

void InitBufTempForReadFrom(buffertemp& buffer, bool swap, char** handle, int32_t position) {
  int64_t size = gethsize(handle);
  buffer.bufHandle = handle;
  // Length and capacity are the handle size capped to the 32-bit field. The position stays 0 until
  // the requested one is checked.
  buffer.bufCapacity = buffer.bufLength = int32_t(std::min<int64_t>(size, INT32_MAX));
  buffer.bufPosition = 0;
  buffer.swapBytes = swap ? 1 : 0;
  buffer.regularMemory = 1;
  buffer.bufError = 0;
  // A handle over INT32_MAX bytes, a negative position or a position past the end sets the sticky
  // kBuffErr_ReadPast, with the position left at 0. A position equal to the length is allowed and
  // leaves nothing to read.
  if (size > INT32_MAX || position < 0 || position > buffer.bufLength) {
    buffer.bufError = kBuffErr_ReadPast;
    return;
  }
  buffer.bufPosition = position;
}

char** GetBuffHandle(buffertemp& buffer) {
  // Trims the spare growth room: 10 written bytes in a kBuffGrowthStep handle shrink the handle to
  // 10 bytes. The capacity follows only when the resize reports 0.
  if (buffer.bufHandle && buffer.bufCapacity != buffer.bufLength) {
    // Shrinking never fails; should it, the handle keeps its larger size.
    if ((buffer.regularMemory ? sethsize(buffer.bufHandle, buffer.bufLength)
                              : set2hsize(buffer.bufHandle, buffer.bufLength)) == 0)
      buffer.bufCapacity = buffer.bufLength;
  }
  return buffer.bufHandle;
}

char** GrabHandle(buffertemp& buffer) {
  // Ownership passes to the caller. The buffer forgets the handle, so neither KillBuff nor the
  // CBufferTemp destructor can free it; bufError is kept.
  char** h = GetBuffHandle(buffer);
  buffer.bufHandle = nullptr;
  buffer.bufCapacity = buffer.bufLength = buffer.bufPosition = 0;
  return h;
}

void KillBuff(buffertemp& buffer) {
  effhandle(&buffer.bufHandle);
  buffer.bufCapacity = buffer.bufLength = buffer.bufPosition = 0;
}

char* GetBuffPtr(const buffertemp& buffer) { return buffer.bufHandle ? *buffer.bufHandle : nullptr; }

// ================================================================================================
// Writers

bool BuffPrepareEnoughRoom(buffertemp& buffer, int64_t n) {
  if (buffer.bufError != 0) return false;
  if (n <= 0 || !buffer.bufHandle) return true;
  if (int64_t(buffer.bufLength) + n <= buffer.bufCapacity) return true;
  // The new size is rounded up to a multiple of kBuffGrowthStep from capacity + n, which is never
  // below length + n. With a step G above 4, capacity G, length G − 2 and n 5: (G + 5 + G − 1) / G
  // · G = 2G.
  int64_t capacity = (int64_t(buffer.bufCapacity) + n + kBuffGrowthStep - 1) / kBuffGrowthStep * kBuffGrowthStep;
  if (capacity > INT32_MAX) {
    // The length is a 32-bit field: a buffer cannot hold more.
    Fail(buffer, kBuffErr_Memory);
    return false;
  }
  // The handle layer's own error code becomes the buffer's sticky error; each memory kind uses its
  // own resize call.
  int16_t err = buffer.regularMemory ? sethsize(buffer.bufHandle, capacity) : set2hsize(buffer.bufHandle, capacity);
  if (err != 0) {
    Fail(buffer, err);
    return false;
  }
  buffer.bufCapacity = int32_t(capacity);
  return true;
}

int16_t AddToBuff(buffertemp& buffer, const void* bytes, int64_t n) {
  if (!BuffPrepareEnoughRoom(buffer, n)) return buffer.bufError;
  if (n <= 0 || !buffer.bufHandle) return 0;
  // Appends after the written bytes. The length stays within int32_t because the capacity was
  // checked against INT32_MAX.
  std::memcpy(*buffer.bufHandle + buffer.bufLength, bytes, size_t(n));
  buffer.bufLength += int32_t(n);
  return 0;
}

int16_t AddCStrToBuff(buffertemp& buffer, const char* text) {
  return AddToBuff(buffer, text, text ? int64_t(std::strlen(text)) : 0);
}

int16_t AddVStringToBuff(buffertemp& buffer, const kelp::VString& text) {
  // UTF-8 takes at most 3 bytes per UTF-16 unit (a surrogate pair takes 4 bytes for 2 units).
  // Reserving length × 3 first means the append below never grows again, and a text too large for
  // the buffer fails before conversion. No length is written, so the bytes stand alone.
  if (!BuffPrepareEnoughRoom(buffer, int64_t(text.GetLength()) * 3)) return buffer.bufError;
  std::string utf8 = text.ToUTF8();
  return AddToBuff(buffer, utf8.data(), int64_t(utf8.size()));
}

int16_t AddVStringToBuff_unicode(buffertemp& buffer, const void* inlineString) {
  kelp::VString text = inl::ToString(inlineString);
  int32_t count = text.GetLength();
  // The layout is a 4-byte unit count followed by the UTF-16 units, both in the buffer's byte
  // order, as GetVStringFromBuff_unicode reads it back. Room for both is reserved before anything
  // is written.
  if (!BuffPrepareEnoughRoom(buffer, 4 + int64_t(count) * 2)) return buffer.bufError;
  AddLongToBuff(buffer, count);
  if (!buffer.swapBytes) return AddToBuff(buffer, text.GetCPointer(), int64_t(count) * 2);
  // Swapping works on a copy, so the text's own units stay in native order.
  std::u16string units(reinterpret_cast<const char16_t*>(text.GetCPointer()), size_t(count));
  ASI_ByteSwapWORDS(units.data(), int64_t(units.size()) * 2);
  return AddToBuff(buffer, units.data(), int64_t(units.size()) * 2);
}

int16_t AddShortToBuff(buffertemp& buffer, int16_t value) {
  // Each integer writer swaps its by-value copy, so the caller's value is untouched. The 8-byte
  // writer uses the same swap as GetLong8FromBuf, so values round-trip.
  if (buffer.swapBytes) ASI_ByteSwapWORD(&value);
  return AddToBuff(buffer, &value, 2);
}

int16_t AddLongToBuff(buffertemp& buffer, int32_t value) {
  if (buffer.swapBytes) ASI_ByteSwapLONG(&value);
  return AddToBuff(buffer, &value, 4);
}

int16_t AddLong8ToBuff(buffertemp& buffer, int64_t value) {
  if (buffer.swapBytes) ASI_ByteSwapDOUBLE(&value);
  return AddToBuff(buffer, &value, 8);
}

int16_t AddChampVarToBuff(buffertemp& buffer, const ChampVar& cv, VDBLanguageContext* context) {
  return WriteThroughStream(buffer, [&](kelp::VStream& stream) {
    return WriteValueItem(stream, cv, context, kJSONConversionDate, BufferForm());
  });
}

int16_t AddChampVarToBuff_WithResolvedPointer(buffertemp& buffer, const ChampVar& cv, VDBLanguageContext* context,
                                              std::vector<kelp::VRefPtr<kelp::IRefCountable>>& pointers) {
  // Each call appends exactly one entry to pointers: an empty one for a non-pointer or an
  // unresolved pointer, the pointer itself on its first occurrence, and null on a repeat. An
  // entry's position therefore matches the item's place in the sequence of calls.
  if (cv.kind != kCV_Pointer && cv.kind != kCV_LegacyPointer) {
    pointers.emplace_back();
    return AddChampVarToBuff(buffer, cv, context);
  }
  const VQ7PointerServices& services = GetQ7PointerServices();
  kelp::VRefPtr<kelp::IRefCountable> pointer = PointerOf(cv);
  uint8_t scope = 0;
  unsigned char name[256];
  int32_t index = -1, index2 = -1;
  // An unresolved pointer is written as an ordinary item followed by one kCV_Undefined byte, the
  // same trailer a repeated pointer gets.
  if (!pointer || !services.resolveVariable || !services.resolveVariable(pointer.Get(), scope, name, index, index2)) {
    pointers.emplace_back();
    int16_t err = AddChampVarToBuff(buffer, cv, context);
    uint8_t undefined = kCV_Undefined;
    int16_t next = AddToBuff(buffer, &undefined, 1);
    return err != 0 ? err : next;
  }
  size_t first = 0;
  // Finds the first earlier entry holding an equal pointer, and the name p<first + 1> refers to
  // it. Example: writing an integer, pointer A, then pointer A gives pointers [empty, A, null].
  // Both pointer items are named p2; the first is followed by A's value, the second by
  // kCV_Undefined.
  while (first < pointers.size() && !(pointers[first] && Q7PointersEqual(context, pointers[first].Get(), pointer.Get())))
    ++first;
  bool firstOccurrence = first == pointers.size();
  pointers.push_back(firstOccurrence ? pointer : nullptr);

  // The substitute variable "p<n>", in the interpreter's flattened form with scope 0.
  unsigned char substitute[16], flat[18];
  // substitute is a length-prefixed string, with snprintf's character count stored in byte 0.
  substitute[0] = uint8_t(std::snprintf(reinterpret_cast<char*>(substitute + 1), sizeof substitute - 1, "p%d",
                                        int(first + 1)));
  int32_t length = 0;
  FlattenVariableNameBase(0, substitute, flat, sizeof flat, length);
  uint8_t head[2] = {kCV_Pointer, 1};
  // The head is kind kCV_Pointer, a 1 byte, −1 twice, the name's length, then the flattened name.
  // The sticky error makes the last append report any failure of the earlier ones.
  AddToBuff(buffer, head, 2);
  AddLongToBuff(buffer, -1);
  AddLongToBuff(buffer, -1);
  AddLongToBuff(buffer, length);
  int16_t err = AddToBuff(buffer, flat, length);
  if (err != 0) return err;
  if (!firstOccurrence) {
    uint8_t undefined = kCV_Undefined;
    return AddToBuff(buffer, &undefined, 1);
  }
  ChampVar value;
  // Without copyVariableValue, the first occurrence carries an undefined value. The copied cell is
  // freed once written.
  if (services.copyVariableValue) services.copyVariableValue(context, pointer.Get(), value);
  else BuildEmptyCV(kCV_Undefined, 0, value);
  err = AddChampVarToBuff(buffer, value, context);
  effcv(value);
  return err;
}

int16_t AddJSONValueToBuff(buffertemp& buffer, const kelp::VJSONValue& value, VDBLanguageContext* context) {
  return WriteThroughStream(buffer, [&](kelp::VStream& stream) {
    return WriteChampVarToStream_JSONValue(stream, value, context, kJSONConversionDate);
  });
}

int16_t AddVarToBuff(buffertemp& buffer, const vardef& def, const ChampVar* value, VDBLanguageContext* context) {
  if (buffer.bufError != 0) return buffer.bufError;
  unsigned char flat[kMaxFlattenedName];
  int32_t length = 0;
  // A failed or out-of-range flattening returns kBuffErr_ReadPast without storing it in bufError.
  // On success the record is the flattened name, one flag byte, index and index2, then the value
  // when one is given, the layout GetVarFromBuff reads.
  if (FlattenVariableName(context, def.scope, def.name, buffer.swapBytes != 0, flat, sizeof flat, length) == 0 ||
      length <= 0 || length > kMaxFlattenedName)
    return kBuffErr_ReadPast;
  AddToBuff(buffer, flat, length);
  AddToBuff(buffer, &def.flags, 1);
  AddLongToBuff(buffer, def.index);
  // Only this last write's code is checked; the sticky error carries any earlier failure into it.
  int16_t err = AddLongToBuff(buffer, def.index2);
  if (err != 0 || !value) return err;
  return AddChampVarToBuff(buffer, *value, context);
}

// ================================================================================================
// Readers

int16_t GetFromBuf(buffertemp& buffer, void* bytes, int64_t n) {
  if (buffer.bufError != 0) return buffer.bufError;
  if (n <= 0) return 0;
  // A request past the end reads nothing, leaves the position where it was and sets the sticky
  // error.
  if (n > Remaining(buffer)) return Fail(buffer, kBuffErr_ReadPast);
  std::memcpy(bytes, GetBuffPtr(buffer) + buffer.bufPosition, size_t(n));
  buffer.bufPosition += int32_t(n);
  return 0;
}

int16_t GetStrFromBuf(buffertemp& buffer, unsigned char* out) {
  // out must hold 256 bytes (a length byte plus up to 255). The length byte is set only after the
  // whole text is read, so any failure leaves out empty.
  out[0] = 0;
  uint8_t length = 0;
  int16_t err = GetFromBuf(buffer, &length, 1);
  if (err != 0) return err;
  err = GetFromBuf(buffer, out + 1, length);
  if (err == 0) out[0] = length;
  return err;
}

int16_t GetShortFromBuf(buffertemp& buffer, int16_t* result) {
  return GetIntegerFromBuf<int16_t>(buffer, result, ASI_ByteSwapWORD);
}

int32_t GetLongFromBuf(buffertemp& buffer, int16_t* result) {
  return GetIntegerFromBuf<int32_t>(buffer, result, ASI_ByteSwapLONG);
}

int64_t GetLong8FromBuf(buffertemp& buffer, int16_t* result) {
  return GetIntegerFromBuf<int64_t>(buffer, result, ASI_ByteSwapDOUBLE);
}

int16_t GetStructFromBuf(buffertemp& buffer, void* record, int32_t n, int32_t layout) {
  int16_t err = GetFromBuf(buffer, record, n);
  // No swap runs on failure, for a native-order buffer or for an empty record; otherwise
  // SwapBytes2 swaps the record according to layout.
  if (err != 0 || !buffer.swapBytes || n <= 0) return err;
  return SwapBytes2(layout, record, 0, nullptr, n);
}

void GetVStringFromBuff_unicode(buffertemp& buffer, void* inlineString, int16_t* result) {
  int16_t err = 0;
  int32_t count = GetLongFromBuf(buffer, &err);
  // The count is checked against the remaining bytes before anything is allocated. A damaged count
  // of 2^30 units over a short buffer fails as kBuffErr_ReadPast instead of allocating 2 GB.
  if (err == 0 && (count < 0 || int64_t(count) * 2 > Remaining(buffer))) err = Fail(buffer, kBuffErr_ReadPast);
  // A count of 0 gives the empty text with result 0.
  if (err != 0 || count == 0) {
    inl::Clear(inlineString);
    if (result) *result = err;
    return;
  }
  try {
    std::u16string units(size_t(count), u'\0');
    // This read cannot run short, because the count was checked against the remaining bytes above.
    GetFromBuf(buffer, units.data(), int64_t(count) * 2);
    if (buffer.swapBytes) ASI_ByteSwapWORDS(units.data(), int64_t(count) * 2);
    kelp::VString text;
    // Unpaired surrogates are replaced: no Unicode text holds them.
    text.FromUTF16(units);
    inl::Assign(inlineString, text);
  } catch (const std::bad_alloc&) {
    inl::Clear(inlineString);
    err = kBuffErr_Memory;
  }
  if (result) *result = err;
}

int16_t GetChampVarFromBuff(buffertemp& buffer, ChampVar& cv, VDBLanguageContext* context) {
  // cv is made undefined first, so the caller always receives a valid cell even when the read
  // fails.
  BuildEmptyCV(kCV_Undefined, 0, cv);
  return ReadThroughStream(buffer, [&](kelp::VStream& stream) {
    VError err = ReadValueItem(stream, cv, context, BufferForm());
    // A scalar whose payload ran out keeps the failure in the stream only.
    if (err == VE_OK && stream.GetLastError() != VE_OK) {
      effcv(cv);
      err = stream.GetLastError();
    }
    return err;
  });
}

int16_t GetJSONValueFromBuff(buffertemp& buffer, kelp::VJSONValue& value) {
  // value is nulled first, so a failed read leaves null.
  value.SetNull();
  return ReadThroughStream(buffer, [&](kelp::VStream& stream) {
    return ReadChampVarFromStream_JSONValue(stream, value, false);
  });
}

int16_t GetVarFromBuff(buffertemp& buffer, vardef& def, ChampVar* value, VDBLanguageContext* context) {
  int16_t err = buffer.bufError;
  if (err == 0) {
    int32_t used = 0;
    uint8_t scope = 1;
    // The name is parsed in place from the raw bytes, within a window of at most kMaxFlattenedName
    // bytes. A parse that reports 0 used bytes or more than the window counts as damage.
    int32_t available = int32_t(std::min<int64_t>(Remaining(buffer), kMaxFlattenedName));
    if (!UnflattenVariableName(context, reinterpret_cast<const unsigned char*>(GetBuffPtr(buffer)) + buffer.bufPosition,
                               available, used, scope, def.name, sizeof def.name, buffer.swapBytes != 0) ||
        used <= 0 || used > available) {
      err = Fail(buffer, kBuffErr_ReadPast);
    } else {
      def.scope = scope;
      buffer.bufPosition += used;
      GetFromBuf(buffer, &def.flags, 1);
      def.index = GetLongFromBuf(buffer, nullptr);
      // Failures of the flag and index reads stick, so this last read's code carries them.
      def.index2 = GetLongFromBuf(buffer, &err);
    }
  }
  if (!value) return err;
  // On error the value becomes an undefined cell and its item is not read.
  if (err != 0) {
    BuildEmptyCV(kCV_Undefined, 0, *value);
    return err;
  }
  return GetChampVarFromBuff(buffer, *value, context);
}

// ================================================================================================
// Classes

CBufferTemp::CBufferTemp(bool swap, bool regularMemory) { InitBufTempForWrite(fBuffer, swap, regularMemory); }

// Frees the handle unless GrabHandle has taken it.
CBufferTemp::~CBufferTemp() { KillBuff(fBuffer); }

CReadBufferHandle::CReadBufferHandle(char** handle, bool swap) { InitBufTempForRead(fBuffer, swap, handle); }

// The stream takes the buffer's byte order, so values written through it match the integer
// writers.
BufferTempOutputStream::BufferTempOutputStream(buffertemp& buffer) : fBuffer(buffer) {
  SetNeedSwap(buffer.swapBytes != 0);
}

BufferTempOutputStream::~BufferTempOutputStream() {
  if (IsWriting()) CloseWriting(false);
}

VError BufferTempOutputStream::DoPutData(const void* data, kelp::VSize size) {
  // Each stream write appends at the buffer's end. A failed append surfaces as
  // kVE_BufferAppendFailed, while the buffer keeps its own code in bufError.
  return AddToBuff(fBuffer, data, int64_t(size)) == 0 ? VE_OK : kVE_BufferAppendFailed;
}

VError BufferTempOutputStream::DoGetData(void*, kelp::VSize& size) {
  // The stream is write-only: reads yield no bytes.
  size = 0;
  return VE_OK;
}

// The size is reported as INT64_MAX and resizing is ignored, so the stream never refuses a write
// for lack of room; the buffer's own limit applies in BuffPrepareEnoughRoom.
kelp::sLONG8 BufferTempOutputStream::DoGetSize() { return INT64_MAX; }

VError BufferTempOutputStream::DoSetSize(kelp::sLONG8) { return VE_OK; }
