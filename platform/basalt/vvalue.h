// VValue: the root of the value family, the value kinds and the operations every value answers.
//
// A value holds one piece of typed data (a number, a text, a BLOB, a time stamp...) and can be null.
// Every value converts to the scalar forms (GetLong, GetString...), copies itself, and has two
// serial forms:
//   - the stream form (WriteToStream / ReadFromStream), written in the stream's byte order, which is
//     what files, BLOBs, bags and network messages carry;
//   - the flat form (GetSpace / WriteToPtr / LoadFromPtr), the same layout in the machine's own byte
//     order into a caller's memory block, for packing values in memory.
// Neither form carries the kind nor the null flag: whoever stores a value stores its kind beside it
// (see VValue::NewValueFromKind) and its null flag when that matters.
#pragma once

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

namespace kelp {

class VDuration;
class VStream;
class VString;
class VTime;
class VValueSingle;

// The kinds of values. The numbers are stored by callers (records, settings, streams): they never change.
enum ValueKind : sLONG {
  VK_EMPTY = 0,
  VK_BOOLEAN = 1,
  VK_BYTE = 2,
  VK_WORD = 3,   // 16-bit integer
  VK_LONG = 4,   // 32-bit integer
  VK_LONG8 = 5,  // 64-bit integer
  VK_REAL = 6,
  VK_FLOAT = 7,  // a second real kind, held as a double like VK_REAL
  VK_TIME = 8,   // time stamp
  VK_DURATION = 9,
  VK_STRING = 10,
  VK_BLOB = 11,
  VK_IMAGE = 12,     // a picture (VPicture, in the graphics layer)
  VK_UUID = 13,
  VK_TEXT = 14,      // reserved
  VK_SUBTABLE = 15,  // reserved
  VK_SUBTABLE_KEY = 16,  // a 32-bit integer
  VK_OBJECT = 21,    // a JSON object (VObjectValue)
};

// The interface of every value. Errors are pushed on the task's error stack and returned; nothing
// here throws.
class VValue : public VObject {
 public:
  VValue() = default;
  VValue(const VValue&) = default;
  VValue& operator=(const VValue&) = default;
  ~VValue() override = default;

  // A new empty value of this kind, owned by the caller; null for the reserved kinds, pictures and objects
  // (and for any number that is not a kind), so that readers of stored kinds can refuse them.
  static VValueSingle* NewValueFromKind(ValueKind kind);

  virtual ValueKind GetValueKind() const = 0;

  // A new value equal to this one (kind, content and null flag), owned by the caller.
  virtual VValue* Clone() const = 0;

  // A null value answers the scalar readers as its empty content (0, false, "", no bytes). The base
  // keeps the flag; a subclass that keeps its own null state overrides both functions.
  virtual bool IsNull() const { return fIsNull; }
  // Setting null also resets the content to its empty form; clearing the flag keeps the content.
  // Subclasses that hold content override this to reset it and call the base.
  virtual void SetNull(bool isNull) { fIsNull = isNull; }

  // --- assignment
  // Converting assignment from any single value: numbers convert between each other (through the
  // scalar readers below, so a source with no numeric form gives 0), booleans come from numbers
  // (non-zero is true), strings take the text form of anything. A null source makes this value null.
  // A target that cannot take the source's kind (a BLOB from a number) returns VE_INVALID_PARAMETER
  // and stays unchanged.
  virtual VError FromValue(const VValueSingle& source);
  // Copies a value of the same kind; VE_INVALID_PARAMETER (nothing changes) for another kind or null.
  virtual VError FromValueSameKind(const VValue* source);
  // Converting assignment the other way: target.FromValue(*this).
  virtual VError GetValue(VValueSingle& target) const;

  // --- scalar readers
  // Integers convert between sizes by saturating at the bounds of the narrower type; reals convert to
  // integers by rounding to nearest (halves away from zero), saturating, NaN giving 0. The base
  // versions derive the integer readers from GetLong8, GetLong8 from GetReal, and GetBoolean from
  // GetReal; a value with no numeric form answers 0 / false / "" / null time / null duration.
  virtual bool GetBoolean() const;
  virtual sWORD GetWord() const;
  virtual sLONG GetLong() const;
  virtual sLONG8 GetLong8() const;
  virtual Real GetReal() const;
  virtual void GetString(VString& out) const;
  virtual void GetTime(VTime& out) const;
  virtual void GetDuration(VDuration& out) const;

  // --- stream form, in the stream's byte order. Reading leaves the value unchanged on failure and
  // clears the null flag on success. Values with no stream form return VE_CANNOT_FLATTEN.
  virtual VError WriteToStream(VStream* stream) const = 0;
  virtual VError ReadFromStream(VStream* stream) = 0;

  // --- flat form, in the machine's byte order; unaligned pointers are fine.
  // The bytes WriteToPtr writes.
  virtual VSize GetSpace() const = 0;
  // Writes GetSpace() bytes at dst; returns the byte after them, or null (error pushed) when the value
  // has no flat form.
  virtual void* WriteToPtr(void* dst) const = 0;
  // Reads a flat form written by WriteToPtr (the caller guarantees it is complete); returns the byte
  // after it, or null (error pushed, value unchanged) when memory runs out. Clears the null flag.
  virtual const void* LoadFromPtr(const void* src) = 0;

 protected:
  // Marks the value as holding content (clears the null flag without touching the content).
  void GotValue() { fIsNull = false; }

 private:
  bool fIsNull = false;
};

}  // namespace kelp
