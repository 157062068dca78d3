// The language's value cell (`ChampVar`): a fixed 260-byte record that holds one value of any kind,
// with the operations that build, release, clear and copy cells and the basic array operations.
//
// A cell is plain memory, copied with byte copies; it has no constructor or destructor. Its holder
// decides its lifetime and calls the release operations. The layout is fixed byte for byte (the
// serialised forms write element handles as they stand, and other code reads payload fields by offset):
//
//   0  kind (unsigned byte, ECVKind)
//   1  reference mark (1 = a command parameter slot that refers to a variable; never touched here)
//   2  payload, laid out by kind (see the accessors below)
#pragma once

#include <cstdint>
#include <cstring>

#include "core/text/datum.h"
#include "platform/basalt/types.h"

namespace kelp {
class VString;
class VPicture;
class VJSONObject;
class VJSONArray;
class IRefCountable;
}  // namespace kelp

// ------------------------------------------------------------------------------------------------
// Kinds

enum ECVKind : uint8_t {
  kCV_String = 0,            // up to 255 bytes in the current script: length byte at 2, bytes from 3
  kCV_Real = 1,              // double at 2
  kCV_Text = 2,              // text record (ccrecord) at 2
  kCV_LegacyPicture = 3,     // a request for it creates kind 10
  kCV_Date = 4,              // datum at 2: day, month, year (16 bits each); all zero = null date
  kCV_Undefined = 5,
  kCV_Boolean = 6,           // byte at 2
  kCV_Subtable = 7,          // a field kind only
  kCV_Integer = 8,           // 16 bits at 2
  kCV_Longint = 9,           // 32 bits at 2
  kCV_Picture = 10,          // VPicture* at 2, owned by the cell alone (null = no picture)
  kCV_Time = 11,             // signed 32-bit seconds at 2
  kCV_AnyNumber = 12,        // no payload; as the target of a converting copy it takes any value
  kCV_2DArray = 13,          // array header; elements are 16-byte rows
  kCV_RealArray = 14,
  kCV_IntegerArray = 15,
  kCV_LongintArray = 16,
  kCV_DateArray = 17,
  kCV_TextArray = 18,
  kCV_PictureArray = 19,
  kCV_LegacyPointerArray = 20,  // a request for it creates kind 41
  kCV_StringArray = 21,         // fixed-length strings
  kCV_BooleanArray = 22,
  kCV_LegacyPointer = 23,       // handle of a 42-byte pointeurrec at 2 (null = nil pointer)
  kCV_FixedString = 24,         // declared length (16 bits) at 2, length byte at 4, bytes from 5
  kCV_Long8 = 25,               // 64 bits at 2
  kCV_Long8Array = 26,
  kCV_Blob = 30,                // signed 32-bit size at 2, data handle at 6 (null when empty)
  kCV_BlobArray = 31,
  kCV_TimeArray = 32,
  kCV_Unicode = 33,             // inline string at 2 (20 bytes)
  kCV_UnicodeArray = 34,
  kCV_Float = 35,               // a field kind only
  kCV_Object = 38,              // counted VJSONObject* at 2 (null = no object)
  kCV_ObjectArray = 39,
  kCV_Pointer = 40,             // counted VQ7Pointer* at 2 (null = nil pointer)
  kCV_PointerArray = 41,
  kCV_Collection = 42,          // counted VJSONArray* at 2 (null = no collection)
  kCV_Null = 255,
};

// Result codes of the value and array operations.
enum : int32_t {
  kCVErr_None = 0,
  kCVErr_KindRefused = -2,
  kCVErr_Memory = -3,
  kCVErr_ValueRefused = -4,
  kCVErr_InvalidSize = -5,
  kCVErr_IndexOutOfRange = -7,
  kCVErr_EmptyCharacter = -8,
};

// Texts entering a text record from a handle are cut to this many bytes.
constexpr int32_t kMaxTextRecordLength = 32000;

// ------------------------------------------------------------------------------------------------
// Records

#pragma pack(push, 1)

struct champvar_template {
  uint8_t kind;
  uint8_t refmark;
  uint8_t payload[258];
};
using ChampVar = champvar_template;

// The legacy text record: length (−1 above 32,000 bytes: the handle's size is then the length) and
// the handle of the bytes (null for an empty text).
struct ccrecord {
  int16_t len;
  char** h;

  // The number of bytes of the text.
  int64_t GetLength() const;
  // Replace the bytes in place (the handle is resized, created or, for a length below 1, freed);
  // false when memory runs out (the record is then unchanged).
  bool Assign(const ccrecord& other);
  bool Assign(const char* bytes, int64_t length);
  bool Concat(const char* bytes1, const char* bytes2, int64_t length1, int64_t length2);
};

// The legacy pointer record.
struct pointeurrec {
  uint8_t kind;         // 0 table or field (nil when the numbers are 0), 1 variable
  uint8_t scope;        // variable pointer: the variable's scope byte
  uint8_t name[32];     // variable pointer: length byte and up to 31 bytes; else field at 0, table at 2
  int32_t index;        // variable pointer: element index
  uint32_t stackFrame;  // variable pointer: the frame of a local (the record keeps no second index)
};

// A variable definition in the serialised forms.
struct vardef {
  int32_t index;        // −1 = the whole variable
  int32_t index2;       // −1 = none (the column of a two-dimensional array)
  uint8_t scope;        // 0 local, 1 process, 2 interprocess
  uint8_t flags;
  uint8_t name[256];    // length byte and up to 255 bytes
};

#pragma pack(pop)

static_assert(sizeof(ChampVar) == 260);
static_assert(sizeof(ccrecord) == 10);
static_assert(sizeof(pointeurrec) == 42);
static_assert(sizeof(vardef) == 266);

// Byte offsets of payload fields within a cell.
enum : int {
  kCVOff_Payload = 2,
  kCVOff_ArrayCount = 2,    // signed 32 bits
  kCVOff_ArrayHandle = 6,   // element handle
  kCVOff_ArrayCurrent = 14, // signed 16 bits
  kCVOff_BlobSize = 2,
  kCVOff_BlobHandle = 6,
  kCVOff_FixedLength = 2,   // kind 24: declared length
  kCVOff_FixedString = 4,   // kind 24: length byte, then the bytes
};

// Size of the 16-byte array head that a two-dimensional array keeps per row.
constexpr int kCVRowSize = 16;
// Size of the inline string of kinds 33 and 34.
constexpr int kCVInlineStringSize = 20;

// ------------------------------------------------------------------------------------------------
// Unaligned field access

template <class T>
inline T CVGet(const ChampVar& cv, int offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(&cv) + offset, sizeof(T));
  return value;
}

template <class T>
inline void CVSet(ChampVar& cv, int offset, T value) {
  std::memcpy(reinterpret_cast<char*>(&cv) + offset, &value, sizeof(T));
}

inline char* CVPayload(ChampVar& cv) { return reinterpret_cast<char*>(&cv) + kCVOff_Payload; }
inline const char* CVPayload(const ChampVar& cv) { return reinterpret_cast<const char*>(&cv) + kCVOff_Payload; }

inline int32_t CVArrayCount(const ChampVar& cv) { return CVGet<int32_t>(cv, kCVOff_ArrayCount); }
inline char** CVArrayHandle(const ChampVar& cv) { return CVGet<char**>(cv, kCVOff_ArrayHandle); }
inline void CVSetArrayCount(ChampVar& cv, int32_t n) { CVSet<int32_t>(cv, kCVOff_ArrayCount, n); }
inline void CVSetArrayHandle(ChampVar& cv, char** h) { CVSet<char**>(cv, kCVOff_ArrayHandle, h); }

// ------------------------------------------------------------------------------------------------
// Kinds and sizes

// The cell's kind; with declaredLength: 24 gives its declared length, 21 its element size − 1,
// 0 gives 255, every other kind 0.
uint8_t GetCVKind(const ChampVar& cv, int16_t* declaredLength = nullptr);
bool SameCVKind(uint8_t kind1, int16_t length1, uint8_t kind2, int16_t length2);
bool SameCVKind(const ChampVar& cv1, const ChampVar& cv2);

bool IsNumericalKind(uint8_t kind);  // 1, 8, 9, 25, 35
bool IsRealKind(uint8_t kind);       // 1, 35
bool IsAlphaKind(uint8_t kind);      // 0, 2, 24, 33
bool IsArrayKind(uint8_t kind);      // 13 to 22, 26, 31, 32, 34, 39, 41

// The kind of one element taken into a cell (14 → 1, 18 → 2, ...); 0 for a non-array kind.
uint8_t GetArrayElementKind(uint8_t arrayKind);
// The element size of an array kind (bytes); 0 for kinds 21 and 22, whose size follows other rules,
// and for non-array kinds.
int32_t GetArrayElementSize(uint8_t arrayKind);

int32_t GetArraySize(const ChampVar& cv);
bool GetArrayInfo(const ChampVar& cv, int32_t* count, int32_t* current);
int32_t GetArrayCurrentIndex(const ChampVar& cv);
void SetArrayCurrentIndex(ChampVar& cv, int32_t index);

// The element size E of a fixed-length string array of a declared length: 2 × ((length + 2) div 2).
inline int32_t FixedStringElementSize(int32_t declaredLength) { return 2 * ((declaredLength + 2) / 2); }
// Handle bytes of a boolean array of n elements.
inline int64_t BooleanArrayHandleSize(int64_t n) { return 2 * ((n + 16) / 16); }

// ------------------------------------------------------------------------------------------------
// Building and releasing

// Turns raw memory into an empty value of the kind; the previous content is ignored, not released.
void BuildEmptyCV(uint8_t kind, int16_t declaredLength, ChampVar& cv);
// A new zero-filled array of count elements; the previous content is ignored. Results: 0; −2 for a
// kind that is not an array kind (13 excluded; cell left kind 5); −3 memory; −5 a fixed-length string
// array whose declared length is outside 1..255.
int32_t NewArray(ChampVar& cv, uint8_t kind, int16_t declaredLength, int32_t count);
// A new two-dimensional array with one row (row 0) of the row kind and no elements.
int32_t New2DArray(ChampVar& cv, uint8_t rowKind, int16_t declaredLength);

// Releases what the cell holds; the payload must not be used again until the cell is rebuilt.
void DisposeCV(ChampVar& cv);
// DisposeCV, then resets the payload and sets kind 5 (undefined).
void effcv(ChampVar& cv);
// For a handle of count + 1 consecutive cells: effcv on each, frees the handle, sets it to null and
// the count to −1.
void effcv_array(char*** cells, int32_t* count);
// Empties the value but keeps the kind.
void ClearCV(ChampVar& cv);

// ------------------------------------------------------------------------------------------------
// Copying (source first, target second)

// Shallow copy: both cells then share the storage; exactly one of them may be released.
void copy2cv(const ChampVar& source, ChampVar& target);
// Deep copy into a target that holds a valid value.
bool copycv(const ChampVar& source, ChampVar& target);
// Copy into a target of the same kind, reusing its storage; false without change otherwise.
bool copycv_update(const ChampVar& source, ChampVar& target);
// copycv into a target taken as undefined, then every reachable object and collection is cloned.
bool copycv_clone(const ChampVar& source, ChampVar& target, int32_t cloneFlags);
// Replaces a non-null object reference by a deep clone; true on success (also for null).
bool CloneJSONObject(kelp::VJSONObject** object, int32_t cloneFlags);
// True when both cells have the same kind and share the same storage.
bool EqualCVReferences(const ChampVar& cv1, const ChampVar& cv2);
// Makes *target a byte copy of source (created, resized or freed); false when memory runs out.
bool UpdateHandle(char** source, char*** target);

// ------------------------------------------------------------------------------------------------
// Text records

// Takes ownership of the handle (cut to 32,000 bytes); a null handle gives an empty record.
void ccrecord_FromHandle(char** handle, ccrecord& record);
// A new handle with a copy of the bytes; false (and an empty record) when memory runs out.
bool ccrecord_From_ccrecord(const ccrecord& source, ccrecord& record);
// A new handle with both byte runs, cut so that the sum does not exceed 32,000 bytes.
bool ccrecord_FromConcat(const char* bytes1, const char* bytes2, int64_t length1, int64_t length2,
                         ccrecord& record);
// Resizes the record's handle to length bytes (created, or freed below 1); stores the length
// (−1 above 32,000) only on success.
bool ccrecord_Allocate(ccrecord& record, int64_t length);

// ------------------------------------------------------------------------------------------------
// Basic array operations (positions count from 1; element 0 is an ordinary element kept apart)

// Inserts count empty elements before position (beyond n + 1: after element n). Results: 0; −5 a
// negative position or count; −2 not an array; −3 memory.
int32_t InsertArrayElems(ChampVar& cv, int32_t position, int32_t count);
// Deletes count elements from position, releasing what they hold. Results: 0; −5 a negative count;
// −7 a position below 1 or above n; −2 not an array.
int32_t DeleteArrayElems(ChampVar& cv, int32_t position, int32_t count);
// Resizes the element handle to exactly n + 1 elements (rows first).
void ShrinkArrayHandleToNbElements(ChampVar& cv);
// Element index (0 to n) of a text (18), fixed-length string (21) or Unicode text (34) array.
bool SetStringInArray(ChampVar& cv, int32_t index, const kelp::VString& text);
int32_t GetStringFromArray(const ChampVar& cv, int32_t index, kelp::VString& text);

// ------------------------------------------------------------------------------------------------
// Typed payload access for the reference kinds

inline kelp::VPicture* CVPicture(const ChampVar& cv) { return CVGet<kelp::VPicture*>(cv, kCVOff_Payload); }
inline kelp::VJSONObject* CVObject(const ChampVar& cv) { return CVGet<kelp::VJSONObject*>(cv, kCVOff_Payload); }
inline kelp::VJSONArray* CVCollection(const ChampVar& cv) { return CVGet<kelp::VJSONArray*>(cv, kCVOff_Payload); }
// Kind 40 holds a counted VQ7Pointer; the value model only adds and drops references to it.
inline kelp::IRefCountable* CVPointer(const ChampVar& cv) { return CVGet<kelp::IRefCountable*>(cv, kCVOff_Payload); }
