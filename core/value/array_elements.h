// Array elements and typed access: single elements read and written through value cells (with kind
// conversion and ownership rules), array growth and resizing, the element kinds an array accepts, and
// the typed builders, appenders and readers that commands and the plug-in interface call instead of
// going through value cells.
//
// Element numbering: element 0 exists in every array and is an ordinary element; elements 1 to n are
// the user's. A valid element index is 0 to n. Results are the value model's codes (champvar.h): 0,
// −2 kind refused, −3 memory, −5 invalid size, −7 index out of range. Nothing here locks: an array
// belongs to one process, and no address into an elements handle is kept across a resize.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "core/value/conversions.h"

namespace kelp {
class VString;
class VPicture;
class VJSONObject;
class IRefCountable;
}  // namespace kelp

// ------------------------------------------------------------------------------------------------
// Element access through value cells

// Reads element index of an array into value, a shallow view of the element: texts, BLOBs, Unicode
// texts, pictures, objects and pointers are shared with the array and must not be released unless
// owns is set (only for an element of a legacy pointer array, which gives a fresh 42-byte record).
// Integer arrays give kind 9, or kind 8 with asInteger. For a two-dimensional array index selects
// the row and column its element (−1 = a shallow view of the whole row); other arrays ignore column.
// Results: 0; −7 index outside 0..n; −2 not an array; −3 memory.
int32_t GetArrayCVElem(const ChampVar& array, int32_t index, int32_t column, ChampVar& value, bool& owns,
                       bool asInteger);

// Writes value into element index (a two-dimensional array: row index, element column, or the whole
// row with column −1). Flags are those of the converting copies (conversions.h), all passed on to the
// conversion: the value must be of the element kind (fixed-length strings: kind 24 of declared length
// element size − 1) unless kCVAdjust_Convert is set; with kCVAdjust_Move the array takes over the
// value's storage, and the value is left empty (kind 5) whatever the result. Results: 0; −7; −2
// (kind, or a conversion that failed); −3 memory.
int32_t SetArrayCVElem(ChampVar& array, int32_t index, int32_t column, ChampVar& value, int32_t flags);

// The shared prologue of the element writes: checks index (0..n) and the value's kind, converting it
// into temp when flags allow. *source is set to the value to store (value itself or temp); *converted
// says whether temp holds a converted value the caller must dispose of unless the array adopted it.
int32_t SetArrayCVElem_sub(ChampVar& array, int32_t index, ChampVar& value, int32_t flags, ChampVar& temp,
                           ChampVar** source, bool* converted);

// Direct access for a caller that reads and writes many elements of a real or longint array with no
// resize in between (a loop's line): the address of element 0 and how many elements the reads and
// writes above accept (0..count − 1: n + 1, or fewer when the handle is shorter than the count says).
// first is null for any other kind and for an array without elements. Elements are stored as the
// element reads give them (native doubles or 32-bit integers); a real stored into a longint element is
// converted by RoundRealToLong, as the converting write does.
struct VNumericElements {
  char* first = nullptr;
  int32_t count = 0;
};
VNumericElements ReachNumericElements(const ChampVar& array);

// ------------------------------------------------------------------------------------------------
// Kinds and sizes

// Whether an array kind accepts elements of a value kind for a resize (a compatible kind never
// converts existing elements).
bool CompatibleKindForArray(uint8_t arrayKind, uint8_t elementKind);
// Rewrites a value kind (with its declared length) as the array kind that best stores it; false when
// there is none.
bool GuessBestArrayKind(uint8_t& kind, int16_t& declaredLength);
// The value kind that best describes an element of an array kind; 5 for a non-array kind and for 13.
uint8_t GuessBestArrayElementKind(uint8_t arrayKind);

// Gives an array n elements 1..n (element 0 is kept). An undefined cell becomes a new array of the
// best kind for elementKind; an array kind given as elementKind stands for its element kind; an
// elementKind other than 5 must be compatible with the array. With emptyFirst all elements are
// deleted first. Results: 0; −2; −3; −5 for a negative n.
int32_t ResizeArrayCV(ChampVar& cv, uint8_t elementKind, int16_t declaredLength, int32_t n, bool emptyFirst);

// Grows a handle to hold at least needed bytes, rounded up to a multiple of 64 bytes (up to 511), of
// 1,024 bytes (up to 102,399) or of 8,192 bytes above; never shrinks it. Returns the handle layer's
// error word (0 when the handle was large enough).
int16_t EnlargeArray(char** handle, int64_t neededBytes);

// Inserts howMany zero-filled elements before position (1 to count + 1; beyond that: appended) into
// an elements handle holding a header of headerSize bytes and count + 1 elements of elementSize
// bytes, and adds them to count. Results: 0; −3 (nothing changed) when the size passes 32 bits or
// memory runs out; −5 a negative howMany.
int32_t InsertArrayElements_sub(char** handle, int32_t& count, int32_t howMany, int32_t position,
                                int32_t elementSize, int32_t headerSize);
// Removes howMany elements from position (cut at the count) and sets the handle to exactly the size
// of what remains. The caller releases what the removed elements held. Results: 0; −7 position
// outside 1..count; −5 a negative howMany.
int32_t DeleteArrayElems_sub(char** handle, int32_t& count, int32_t position, int32_t howMany,
                             int32_t elementSize, int32_t headerSize);

// ------------------------------------------------------------------------------------------------
// Typed builders: a new array of n zero elements and current element 0. The cell's previous content
// is not released. When memory runs out the cell is undefined (kind 5) and the result −3.

int32_t NewRealArray(ChampVar& cv, int32_t n);
int32_t NewShortArray(ChampVar& cv, int32_t n);
int32_t NewLongArray(ChampVar& cv, int32_t n);
int32_t NewDateArray(ChampVar& cv, int32_t n);
int32_t NewStrArray(ChampVar& cv, int32_t n);
int32_t NewPictArray(ChampVar& cv, int32_t n);
int32_t NewPtrArray(ChampVar& cv, int32_t n);  // always kind 41
// −5 (kind 5) for a declared length outside 1..255.
int32_t NewStrFixArray(ChampVar& cv, int16_t declaredLength, int32_t n);
int32_t NewBoolArray(ChampVar& cv, int32_t n);
int32_t NewLong8Array(ChampVar& cv, int32_t n);
int32_t NewBlobArray(ChampVar& cv, int32_t n);
int32_t NewTimeArray(ChampVar& cv, int32_t n);
int32_t NewStrUnicodeArray(ChampVar& cv, int32_t n);
int32_t NewObjectArray(ChampVar& cv, int32_t n);

// ------------------------------------------------------------------------------------------------
// Typed appenders: one element after element n. When growth fails the array is unchanged and the
// result −3; a kind the appender does not serve gives −2. Numbers cut to 16 or 32 bits keep their
// low-order bits; "rounded" is to the nearest integer, halfway cases to the even neighbour.

int32_t AddRealToArray(ChampVar& array, double value);
int32_t AddLongToArray(ChampVar& array, int32_t value);
int32_t AddShortToArray(ChampVar& array, int16_t value);
int32_t AddBoolToArray(ChampVar& array, bool value);
int32_t AddLong8ToArray(ChampVar& array, int64_t value);
int32_t AddTimeToArray(ChampVar& array, int32_t seconds);
int32_t AddDateToArray(ChampVar& array, const datum& date);
// Text arrays: the string in the script (its conversion error as is); fixed-length arrays: at most
// 255 bytes, then cut to the element; Unicode arrays share its buffer.
int32_t AddStringToArray(ChampVar& array, const kelp::VString& text);
// Bytes in the script: Unicode arrays convert them; text and fixed-length arrays take them as they are.
int32_t AddMacPStringToArray(ChampVar& array, const unsigned char* byteString);
int32_t AddMacStringToArray(ChampVar& array, const char* bytes, int32_t length);
// Picture arrays: a new copy of the picture (null stays null).
int32_t AddPictToArray(ChampVar& array, const kelp::VPicture* picture);
// Picture arrays and a picture value: the element shares the value's picture data.
int32_t AddPictToArray(ChampVar& array, const ChampVar& picture);
// BLOB arrays: a copy of the handle's bytes; picture arrays: a picture of them.
int32_t AddBlobToArray(ChampVar& array, char** handle);
// Object arrays: a reference is added (null is stored as null).
int32_t AddObjectToArray(ChampVar& array, kelp::VJSONObject* object);
// Pointer arrays store the pointer with a reference added; legacy pointer arrays its legacy record.
int32_t AddPointerToArray(ChampVar& array, kelp::IRefCountable* pointer);
// Pointer arrays get a pointer made from the record; legacy pointer arrays a copy of it.
int32_t AddPointerToArray(ChampVar& array, const pointeurrec& record);
// Chooses the appender from the value's kind.
int32_t AddCVToArray(ChampVar& array, const ChampVar& value);

// The internal appenders: they assume the array is of the right kind.
int32_t _AddRealToArray(ChampVar& array, double value);
int32_t _AddLongToArray(ChampVar& array, int32_t value);  // longint and time arrays
int32_t _AddShortToArray(ChampVar& array, int16_t value);
int32_t _AddBoolToArray(ChampVar& array, bool value);
int32_t _AddTimeToArray(ChampVar& array, int32_t seconds);
int32_t _AddDateToArray(ChampVar& array, const datum& date);
// Unicode arrays: the element shares the string's buffer, with a fresh tag.
int32_t _AddStringToArray_tableau_unicode(ChampVar& array, const kelp::VString& text);
// Fixed-length arrays: a string longer than the element is cut to a whole character.
int32_t _AddMacStringToArray_tableaufix(ChampVar& array, const char* bytes, int32_t length);
// Text arrays: a new handle with a copy of the bytes (cut at 32,000 bytes); none without bytes.
int32_t _AddMacStringToArray_tableaua(ChampVar& array, const char* bytes, int32_t length);
int32_t _AddPointerToArray(ChampVar& array, const pointeurrec& record);  // legacy pointer arrays

// ------------------------------------------------------------------------------------------------
// Typed readers

// Real arrays: truncated toward zero; integer arrays sign-extended; longint arrays as is; 0 for other
// kinds and outside 0..n.
int32_t GetLongFromArray(const ChampVar& array, int32_t index);
// Real arrays: the element (0 outside 0..n); other kinds: GetLongFromArray.
double GetRealFromArray(const ChampVar& array, int32_t index);
// Boolean arrays only; false otherwise.
bool GetBoolFromArray(const ChampVar& array, int32_t index);
// Date arrays: the element; anything else the null date.
void GetDateFromArray(const ChampVar& array, int32_t index, datum& date);
// Element index as a byte string in a buffer of capacity bytes (length byte included, at most 256),
// cut to a whole character when it fills the buffer. Text, fixed-length and Unicode arrays; −7, −2.
int32_t GetStrFromArray(const ChampVar& array, int32_t index, unsigned char* buffer, int32_t capacity);
int32_t GetStrFixFromArray(const ChampVar& array, int32_t index, unsigned char* buffer, int32_t capacity);
// Element index's bytes into a handle (emptied first): −7 (tested first), −2, −3.
int32_t GetTextFromArray(const ChampVar& array, int32_t index, char** handle);
// Picture arrays only: the element shares the picture's data (a null element gets a copy). False for
// other kinds and outside 0..n.
bool SetPictInArray(ChampVar& array, int32_t index, const kelp::VPicture& picture);
