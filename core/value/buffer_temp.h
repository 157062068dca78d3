// The serialisation buffer: a growable byte buffer over a relocatable handle, with a read position,
// an optional byte swapping of every integer and a sticky error. Variables passed to other processes
// and to the server, flattened parameter lists and values stored into BLOBs travel through it.
//
// Value items are laid out as in the value stream (value_stream.h), except that:
//   - integers are little-endian, or big-endian when swapBytes is set;
//   - the null value (kind 255) is written as its kind byte alone, like kind 5;
//   - a kind without a form (0, 7, 12, 20, 26-29, 35-37, 41, above 42) gives kBuffErr_NoForm after its
//     kind byte was written, and a pointer that cannot be written is the tag 0 and two zero words with
//     the same result; neither is sticky, but the caller must discard the buffer;
//   - a pointer to a variable read without a context is rebuilt from the interpreter's flattened name;
//   - a JSON block whose text the parser refuses reads as whatever the parser left, with success.
//
// Results are 16-bit: 0, kBuffErr_ReadPast (sticky: reading past the data, a count or size the data
// cannot hold, a variable name that cannot be flattened or read back), kBuffErr_Memory (reading a value),
// the allocator's error (sticky: the buffer cannot grow) and kBuffErr_NoForm. While the sticky error is
// set every write and read does nothing and returns it, so a caller checks only the final result.
//
// Nothing here locks: a buffer belongs to one task at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstream.h"

namespace kelp {
class VJSONValue;
class VString;
}  // namespace kelp
class VDBLanguageContext;

constexpr int16_t kBuffErr_ReadPast = -1;
constexpr int16_t kBuffErr_Memory = -108;
constexpr int16_t kBuffErr_NoForm = 59;
// The step in which a buffer's handle grows.
constexpr int32_t kBuffGrowthStep = 4096;

struct buffertemp {
  char** bufHandle;       // the bytes; null when the buffer has none
  int32_t bufCapacity;    // allocated size of the handle
  int32_t bufLength;      // bytes written
  int32_t bufPosition;    // read position
  uint8_t swapBytes;      // 1: every integer is byte-swapped (big-endian here)
  uint8_t regularMemory;  // 1: a regular handle, 0: a temporary-memory handle
  int16_t bufError;       // sticky error, 0 when none
};

// --- life
// A new 4096-byte handle of the given memory; capacity 4096 (0 when the allocation failed), length and
// position 0; the error is the allocator's last error, which is also returned.
int16_t InitBufTempForWrite(buffertemp& buffer, bool swap, bool regularMemory);
// Reads an existing handle, which stays the caller's: capacity and length are its size (0 for null),
// position 0 (or the given one), regular memory, no error. A position outside the data, or a handle too
// large for the buffer, leaves the sticky error kBuffErr_ReadPast.
void InitBufTempForRead(buffertemp& buffer, bool swap, char** handle);
void InitBufTempForReadFrom(buffertemp& buffer, bool swap, char** handle, int32_t position);
// The handle shrunk to the length (the capacity follows); the buffer still owns it.
char** GetBuffHandle(buffertemp& buffer);
// The same, and the buffer lets go of it.
char** GrabHandle(buffertemp& buffer);
// Frees the handle; capacity, length and position become 0 (the error is kept).
void KillBuff(buffertemp& buffer);
// The data bytes (null without handle). Handles never move, so BuffUnlock does nothing.
char* GetBuffPtr(const buffertemp& buffer);
inline void BuffUnlock(buffertemp&) {}
inline int32_t GetBuffLen(const buffertemp& buffer) { return buffer.bufLength; }
inline int32_t GetBuffPos(const buffertemp& buffer) { return buffer.bufPosition; }

// --- writers
// False when the error is set; true for n <= 0 or without handle; grows the handle when the length
// plus n exceeds the capacity (to the capacity plus n, rounded up to 4096), false with the sticky
// allocator's error when that fails.
bool BuffPrepareEnoughRoom(buffertemp& buffer, int64_t n);
// Appends n bytes (nothing for n <= 0 or without handle).
int16_t AddToBuff(buffertemp& buffer, const void* bytes, int64_t n);
// A zero-terminated text without its terminator.
int16_t AddCStrToBuff(buffertemp& buffer, const char* text);
// The string in UTF-8, no length prefix.
int16_t AddVStringToBuff(buffertemp& buffer, const kelp::VString& text);
// An inline string: int32 code-unit count, then the UTF-16 units in the buffer's byte order.
int16_t AddVStringToBuff_unicode(buffertemp& buffer, const void* inlineString);
int16_t AddShortToBuff(buffertemp& buffer, int16_t value);
int16_t AddLongToBuff(buffertemp& buffer, int32_t value);
int16_t AddLong8ToBuff(buffertemp& buffer, int64_t value);

// One value item. The context serves pointers to variables and may be null.
int16_t AddChampVarToBuff(buffertemp& buffer, const ChampVar& cv, VDBLanguageContext* context);
// A parameter of a list sent to another process. A pointer to a variable (kind 23 or 40) travels as a
// pointer to the substitute variable "p<n>", n the 1-based position in pointers of the entry where a
// pointer to that variable first occurred, followed by the variable's current value the first time
// and by the kind byte 5 after. Another pointer is written as it is and followed by the kind byte 5;
// any other value as an ordinary item. pointers gets one entry per call: the pointer for a first
// occurrence, null otherwise.
int16_t AddChampVarToBuff_WithResolvedPointer(buffertemp& buffer, const ChampVar& cv, VDBLanguageContext* context,
                                              std::vector<kelp::VRefPtr<kelp::IRefCountable>>& pointers);
// A JSON block.
int16_t AddJSONValueToBuff(buffertemp& buffer, const kelp::VJSONValue& value, VDBLanguageContext* context);
// A variable record: the flattened name of the definition's scope and name (kBuffErr_ReadPast, nothing
// written, when it cannot be flattened), its flag byte, int32 index, int32 second index, then the
// value item when one is given.
int16_t AddVarToBuff(buffertemp& buffer, const vardef& def, const ChampVar* value, VDBLanguageContext* context);

// --- readers (each advances the position)
// n bytes; kBuffErr_ReadPast (sticky) when fewer remain; nothing for n <= 0.
int16_t GetFromBuf(buffertemp& buffer, void* bytes, int64_t n);
// A length byte and that many bytes into out (256 bytes).
int16_t GetStrFromBuf(buffertemp& buffer, unsigned char* out);
// The integer (0 on failure), the result code in *result (may be null).
int16_t GetShortFromBuf(buffertemp& buffer, int16_t* result);
int32_t GetLongFromBuf(buffertemp& buffer, int16_t* result);
int64_t GetLong8FromBuf(buffertemp& buffer, int16_t* result);
// n bytes, then, when the buffer swaps, the record converted to native order by the byte-swap layout
// number; the conversion's error is returned (not sticky).
int16_t GetStructFromBuf(buffertemp& buffer, void* record, int32_t n, int32_t layout);
// An inline string (in/out: its old content is released): int32 count, then the units. A count of 0
// gives an empty string and 0; a string that cannot be made gives kBuffErr_Memory and an empty one.
void GetVStringFromBuff_unicode(buffertemp& buffer, void* inlineString, int16_t* result);

// One value item into a cell that holds no value; on failure the cell is kind 5.
int16_t GetChampVarFromBuff(buffertemp& buffer, ChampVar& cv, VDBLanguageContext* context);
// A JSON block (null for an empty block).
int16_t GetJSONValueFromBuff(buffertemp& buffer, kelp::VJSONValue& value);
// A variable record: the name is read back through the context (kBuffErr_ReadPast, sticky, when it
// cannot be), then the flag byte and the two indexes; when a cell is given, the value item, or kind 5
// when anything failed.
int16_t GetVarFromBuff(buffertemp& buffer, vardef& def, ChampVar* value, VDBLanguageContext* context);

// --- classes

// Owns one buffer initialised for writing; frees the handle when destroyed.
class CBufferTemp : public kelp::VObject {
 public:
  CBufferTemp(bool swap, bool regularMemory);
  ~CBufferTemp() override;
  CBufferTemp(const CBufferTemp&) = delete;
  CBufferTemp& operator=(const CBufferTemp&) = delete;

  buffertemp& GetBuffer() { return fBuffer; }
  // The handle shrunk to the length; the caller takes it.
  char** GrabHandle() { return ::GrabHandle(fBuffer); }

 private:
  buffertemp fBuffer;
};

// Reads a caller's handle (not freed here).
class CReadBufferHandle : public kelp::VObject {
 public:
  CReadBufferHandle(char** handle, bool swap);

  // The value, 0 past the end.
  int16_t ReadShort() { return GetShortFromBuf(fBuffer, nullptr); }
  int32_t ReadLong() { return GetLongFromBuf(fBuffer, nullptr); }
  // n, or 0 when fewer than n bytes remain.
  int32_t Read(void* bytes, int32_t n) { return GetFromBuf(fBuffer, bytes, n) == 0 ? n : 0; }
  void Swap(bool swap) { fBuffer.swapBytes = swap ? 1 : 0; }

 private:
  buffertemp fBuffer;
};

// An output stream whose writes append to a buffer (which must outlive it); its byte order starts as
// the buffer's. A failed append is the stream error kVE_BufferAppendFailed. Its size is the largest
// 64-bit value; reading delivers nothing, and setting the size does nothing; both succeed.
class BufferTempOutputStream : public kelp::VStream {
 public:
  explicit BufferTempOutputStream(buffertemp& buffer);
  ~BufferTempOutputStream() override;

 protected:
  kelp::VError DoPutData(const void* data, kelp::VSize size) override;
  kelp::VError DoGetData(void* data, kelp::VSize& size) override;
  kelp::sLONG8 DoGetSize() override;
  kelp::VError DoSetSize(kelp::sLONG8 size) override;

 private:
  buffertemp& fBuffer;
};

constexpr kelp::VError kVE_BufferAppendFailed = kelp::MakeVError(kelp::kCOMPONENT_KELP, 216);
