// Data sources: one typed accessor bound to a place that holds a language value (a field, a
// variable or one of its elements, a method parameter, a formula's result, a bare cell ...). Form
// objects, list box columns and command routines read and write through it without knowing where
// the value lives. This header holds the contract every kind keeps (VDataSource) and the kinds that
// need nothing but a value cell (null, value, constant). See data/README.md for the flags, the errors
// and who owns which payload.
#pragma once

#include <cstdint>
#include <vector>

#include "core/text/datum.h"
#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VString;
class VMemoryBuffer;
class VPicture;
class VTime;
class VJSONValue;
class VJSONObject;
class VJSONArray;
class VValueSingle;
}  // namespace kelp
class VDBLanguageContext;
class VQ7Pointer;
struct calcrec;
// A legacy picture handle holds the picture's bytes; nothing reads through the type itself.
struct Picture;

// The result of every read and write.
using EDataSourceError = int32_t;
enum : EDataSourceError {
  kDS_OK = 0,
  kDS_NoValue = -1,           // unbound: no parent, no such parameter or variable, no stack frame
  kDS_KindMismatch = -2,      // the value cannot be read as, or written into, that kind
  kDS_Memory = -3,            // a handle, buffer or copy could not be made
  kDS_NoValueObject = -4,     // no value object or JSON value, or a JSON property not set
  kDS_Invalid = -5,           // out of range: BLOB read past the end, array kind refused, no owned value
  kDS_NotAssignable = -6,     // read-only
  kDS_IndexOutOfRange = -7,   // array or collection index
};

// Bits of the options word, which are also the flags of SetValue.
enum : uint32_t {
  kDSOption_Touch = 0x1,          // a write bumps the stamp of the bound storage
  kDSOption_HandOver = 0x2,       // the written value's payload passes to the source (adopted or freed)
  kDSOption_Convert = 0x4,        // convert into the storage's kind when that kind cannot change
  kDSOption_BoolNumbers = 0x8,    // booleans read as 0/1 and numbers as booleans; conversions between them
  kDSOption_JSONLocalTime = 0x20, // with 0x200: JSON dates in local time
  kDSOption_TouchParent = 0x100,  // element and property sources bump their parent's stamp
  kDSOption_JSONDates = 0x200,    // JSON conversions take dates as date-time strings
};

// The contract of a data source. Reference counted: the constructor leaves the count at 1.
//
// Values returned by GetValue are borrowed: the cell shares the storage's payload, which the caller
// must neither free nor use after its next call on the source or any change of the storage. A write
// with kDSOption_HandOver passes the payload to the source, which adopts it or frees it, exactly once
// whatever the result; without it the source copies and the caller keeps its own.
class VDataSource : public kelp::VObject, public kelp::IRefCountable {
 public:
  explicit VDataSource(uint32_t options) : fOptions(options) {}
  VDataSource(const VDataSource& other) : kelp::VObject(), kelp::IRefCountable(), fOptions(other.fOptions) {}
  VDataSource& operator=(const VDataSource&) = delete;
  ~VDataSource() override = default;

  // ----- Typed access. Reads leave the out value zero, empty or null on failure.
  virtual EDataSourceError GetLong(int32_t* out);
  virtual EDataSourceError SetLong(int32_t value);
  virtual EDataSourceError GetLong8(int64_t* out);
  virtual EDataSourceError SetLong8(int64_t value);
  virtual EDataSourceError GetWord(int16_t* out);
  virtual EDataSourceError SetWord(int16_t value);
  virtual EDataSourceError GetReal(double* out);
  virtual EDataSourceError SetReal(double value);
  virtual EDataSourceError GetBool(bool* out);
  virtual EDataSourceError SetBool(bool value);
  virtual EDataSourceError GetString(kelp::VString& out);
  virtual EDataSourceError SetString(const kelp::VString& value);
  virtual EDataSourceError GetDate(datum* out);
  virtual EDataSourceError SetDate(const datum& value);
  // A date as the time stamp of its midnight (UTC), and back.
  virtual EDataSourceError GetVTime(kelp::VTime& out);
  virtual EDataSourceError SetVTime(const kelp::VTime& value);
  virtual EDataSourceError GetTime(int32_t* seconds);
  virtual EDataSourceError SetTime(int32_t seconds);
  // A new legacy picture handle (the caller's) made from the picture; SetPicHandle copies the handle's
  // bytes into a new picture (the caller keeps the handle).
  virtual EDataSourceError GetPicHandle(Picture*** out, bool flag);
  virtual EDataSourceError SetPicHandle(Picture** handle, bool flag);
  virtual EDataSourceError GetVPicture(kelp::VPicture& out);
  virtual EDataSourceError SetVPicture(const kelp::VPicture& picture);
  virtual EDataSourceError SetEmptyVPicture();
  // SetBlob takes the handle (a null handle writes an empty BLOB); SetBlobData copies the bytes (-3
  // above 2,147,483,647 bytes or when memory runs out, nothing written).
  virtual EDataSourceError SetBlob(char** handle);
  virtual EDataSourceError SetBlobData(const void* bytes, uint64_t size);
  virtual EDataSourceError GetBlobSize(uint64_t* size);
  virtual EDataSourceError SetBlobSize(uint64_t size, bool fill, char fillByte);
  virtual EDataSourceError GetJSONValue(kelp::VJSONValue& out);
  // kind 12 keeps the current kind (or picks one from the JSON type when there is none).
  virtual EDataSourceError SetJSONValue(const kelp::VJSONValue& value, uint8_t kind);
  // A value object the caller owns (-4 when none can be made).
  virtual EDataSourceError GetVValue(const kelp::VValueSingle** out);
  // A value object; owned says whether the caller owns it.
  virtual EDataSourceError GetVValueVolatile(const kelp::VValueSingle** out, bool* owned);
  // With kDSOption_HandOver in flags the value object is deleted afterwards.
  virtual EDataSourceError SetVValue(const kelp::VValueSingle* value, uint32_t flags);
  // Characters of the text (unicode) or bytes of its legacy form.
  virtual EDataSourceError GetStringLength(int32_t* length, bool unicode);

  // ----- The binding
  // A new source bound to the same place with the same options (count 1, caches empty).
  virtual VDataSource* Clone() const = 0;
  // The bound value, borrowed (see above). The base has none: kind 5 and -1.
  virtual EDataSourceError GetValue(ChampVar* cell);
  // Stores value under flags (the option bits). The base is read-only: -6.
  virtual EDataSourceError SetValue(const ChampVar& value, uint32_t flags);
  virtual bool IsDimmed() { return false; }
  virtual void SetDimmed(bool) {}
  // The kind of the value (5 when there is none); the declared length for kind 24, else 0.
  virtual uint8_t GetValueKind(int16_t* declaredLength = nullptr);
  // Whether the bound storage may take a value of another kind.
  virtual bool CanChangeKind() { return false; }
  // Whether the source can be written at all.
  virtual bool CanChangeValue() { return true; }
  // A new pointer designating the bound storage (the caller's), or null.
  virtual VQ7Pointer* RetainSourcePointer() { return nullptr; }
  virtual VDBLanguageContext* GetLanguageContext() { return nullptr; }
  // The modification stamp of the bound storage, and its bump.
  virtual uint32_t GetStamp() { return 0; }
  virtual void TouchStamp() {}
  // Replaces the value by an empty value of its kind (a two-dimensional array keeps the kind of its
  // rows), handed over and touching the stamp.
  virtual EDataSourceError Clear();
  // A new token formula (the caller's) that reads the same value, or null.
  virtual calcrec** CreateFormula() { return nullptr; }
  // Appends new sources (with this one's options) for the parts of the current value: array elements
  // up to maxIndex (after the current element number with withCurrentElement), BLOB bytes, a pointer's
  // target, object properties by name (the locker first), a collection's "length" and items. Defined
  // with the element and property sources (language/runtime/formula_data_sources.cpp).
  virtual void CreateChildrenDataSources(int32_t maxIndex, bool withCurrentElement,
                                         std::vector<kelp::VRefPtr<VDataSource>>& children);
  // Rebinds to another stack frame of the process (locals, parameters, formulas).
  virtual void Recompute(uint32_t) {}
  // The parent of an element or property source, retained; null.
  virtual VDataSource* RetainParentSource() { return nullptr; }

  // ----- Built on GetValue and SetValue
  // A pointer value (kind 40, or a legacy pointer 23 made a pointer); null and 0 for the nil pointer.
  EDataSourceError GetPointer(kelp::VRefPtr<VQ7Pointer>& out);
  // The storage retains the pointer (no hand-over).
  EDataSourceError SetPointer(VQ7Pointer* pointer);
  EDataSourceError RetainJSONObject(kelp::VJSONObject** out);
  EDataSourceError SetJSONObject(kelp::VJSONObject* object);
  EDataSourceError RetainJSONArray(kelp::VJSONArray** out);
  EDataSourceError SetJSONArray(kelp::VJSONArray* array);
  // A new copy of the BLOB's handle (the caller's; null for an empty BLOB), or its bytes.
  EDataSourceError GetBlob(char*** out);
  EDataSourceError GetBlob(kelp::VMemoryBuffer& out);
  // Texts in the application's script: a length-prefixed string in a buffer of size bytes.
  EDataSourceError GetMacPString(unsigned char* out, uint64_t size);
  EDataSourceError SetMacPString(const unsigned char* pstring);
  // Up to 255 bytes a string of declared length 255, longer a text value.
  EDataSourceError SetMacString(const void* bytes, uint64_t length);
  // Takes the handle (a text value made of it).
  EDataSourceError SetMacTextHandle(char** text);
  // A new text handle (the caller's).
  EDataSourceError GetMacTextHandle(char*** out);

  uint32_t GetOptions() const { return fOptions; }

  // Frees the payload of value when flags hand it over: what a write that stores nothing does.
  static void DisposeHandedOver(const ChampVar& value, uint32_t flags);

 protected:
  // Stores value into a storage cell by the common write rule (DataSourceSetValue) and returns its
  // result; the payload handed over with flags is adopted or freed. The cell's second byte is kept.
  static EDataSourceError StoreInCell(ChampVar& storage, const ChampVar& value, bool mayChangeKind, uint32_t flags);

  const uint32_t fOptions;
};

// A source bound to nothing: reads give kind 5 and -1, writes -6.
class VDataSource_null : public VDataSource {
 public:
  VDataSource_null() : VDataSource(kDSOption_Convert) {}
  VDataSource* Clone() const override { return new VDataSource_null(); }
};

// A bare value cell, read and written in place with the write rule of sources. The cell belongs to
// the caller and must outlive the source. Its kind may change when the flag is set or when the cell
// holds nothing yet (kind 5 or 12).
class VDataSource_value : public VDataSource {
 public:
  VDataSource_value(ChampVar* cell, uint32_t options, bool mayChangeKind)
      : VDataSource(options), fCell(cell), fMayChangeKind(mayChangeKind) {}
  VDataSource* Clone() const override { return new VDataSource_value(fCell, fOptions, fMayChangeKind); }
  EDataSourceError GetValue(ChampVar* cell) override;
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override;
  uint8_t GetValueKind(int16_t* declaredLength = nullptr) override;
  bool CanChangeKind() override;
  calcrec** CreateFormula() override;

 private:
  ChampVar* fCell;  // the caller's
  bool fMayChangeKind;
};

// A constant: reads the cell, refuses every write with -6.
class VDataSource_const_value : public VDataSource {
 public:
  VDataSource_const_value(const ChampVar* cell, uint32_t options) : VDataSource(options), fCell(cell) {}
  VDataSource* Clone() const override { return new VDataSource_const_value(fCell, fOptions); }
  EDataSourceError GetValue(ChampVar* cell) override;
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override;
  bool CanChangeValue() override { return false; }
  calcrec** CreateFormula() override;

 private:
  const ChampVar* fCell;  // the caller's
};
