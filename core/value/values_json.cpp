// Values and JSON: cells to JSON values and back, the date options, the program's writer and cloner.
#include "core/value/values_json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtime.h"
#include "platform/pigmo/vjson_picture.h"

using kelp::VJSONArray;
using kelp::VJSONObject;
using kelp::VJSONPicture;
using kelp::VJSONValue;
using kelp::VPicture;
using kelp::VString;
namespace inl = kelp::VInlineString;

namespace {

// Raised when the joined text of an array cannot be built.
constexpr kelp::VError kVE_TextTooLong = kelp::MakeVError(kelp::kCOMPONENT_KELP, 107);

// Builds the decimal text of a whole number; the writer uses it for integer, longint, long8 and
// time cells and for their array elements.
VString Decimal(int64_t value) {
  VString text;
  text.AppendLong(value);
  return text;
}

// Bit i sits in byte i / 8, least significant bit first: element 10 is bit 2 of byte 1. Callers
// pass the element number itself, so element 1 is bit 1 of byte 0.
bool GetBit(const char* bytes, int64_t i) { return (uint8_t(bytes[i / 8]) >> (i % 8)) & 1; }
// Changes only the chosen bit of its byte and leaves the other seven bits as they were.
void SetBit(char* bytes, int64_t i, bool on) {
  if (on) bytes[i / 8] = char(uint8_t(bytes[i / 8]) | (1u << (i % 8)));
  else bytes[i / 8] = char(uint8_t(bytes[i / 8]) & ~(1u << (i % 8)));
}

// Address of element i of an array cell with a byte element size (or kind 21).
char* ElementAt(const ChampVar& cv, int32_t i) { return *CVArrayHandle(cv) + ElementOffset(cv, i); }

// Copies through memcpy, so the element does not have to be aligned for T inside the array block.
template <class T>
T ReadElement(const ChampVar& cv, int32_t i) {
  T value;
  std::memcpy(&value, ElementAt(cv, i), sizeof(T));
  return value;
}

template <class T>
void WriteElement(ChampVar& cv, int32_t i, T value) {
  std::memcpy(ElementAt(cv, i), &value, sizeof(T));
}

// The number truncated toward zero to 32 bits; the most negative 32-bit value when it does not fit
// (NaN included).
int32_t TruncateToLong(double value) {
  // The bounds are exclusive, so every value that truncates into range passes: -2147483648.9 gives
  // -2147483648 and 2147483647.9 gives 2147483647. NaN fails both comparisons and falls to the
  // minimum.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return int32_t(value);
}

// The same in 64 bits.
int64_t TruncateToLong8(double value) {
  // 9223372036854775808.0 is 2^63, so the bound excludes every double that int64_t cannot hold.
  // -2^63 itself is kept.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return int64_t(value);
}

// Milliseconds to seconds of a time cell: truncated when the quotient fits in 32 bits, else 0.
int32_t MillisecondsToSeconds(double value) {
  // 90500 ms gives 90 s and -1500 ms gives -1 s. Out-of-range or NaN input gives 0 here, while
  // TruncateToLong gives the minimum for the same input.
  double seconds = std::trunc(value / 1000.0);
  if (!(seconds >= -2147483648.0 && seconds <= 2147483647.0)) return 0;
  return int32_t(seconds);
}

// The time stamp of 00:00:00.000 of the date, local or UTC; false when no time stamp holds the date.
bool MidnightOf(const datum& date, bool local, kelp::VTime& time) {
  return local ? time.FromLocalTime(date.year, date.month, date.day) : time.FromUTCTime(date.year, date.month, date.day);
}

// The ISO text of midnight of the date; empty when no time stamp holds it.
VString MidnightText(const datum& date, bool local) {
  VString text;
  kelp::VTime time;
  // When MidnightOf fails, GetJSONString is not called and the returned text stays empty; callers
  // test for that.
  if (MidnightOf(date, local, time)) time.GetJSONString(text);
  return text;
}

void DateToJSON(const datum& date, int32_t options, VJSONValue& out) {
  if (options & kCVtoJSON_DateAsString) {
    VString text = MidnightText(date, options & kCVtoJSON_LocalTime);
    if (text.IsEmpty()) out.SetNull();  // the empty date: no time stamp holds it
    else out.SetString(text);
    return;
  }
  // SetDate refuses what a JSON date cannot hold; such a cell date travels as null, without error.
  kelp::StErrorContextInstaller silent(false);
  // The cell date goes in as year, month and day. A date that SetDate refuses, such as the empty
  // date, becomes null.
  if (out.SetDate(date.year, date.month, date.day) != kelp::VE_OK) out.SetNull();
}

// A JSON value as a date: a JSON date gives its parts, anything else is read as an ISO date-time whose
// date is taken in local time or UTC (the empty date when it does not read).
datum JSONToDate(const VJSONValue& value, int32_t options) {
  // A datum holds day, month and year in that order; {0, 0, 0} is the empty date, returned
  // whenever nothing can be read.
  datum date{0, 0, 0};
  kelp::sLONG y, m, d;
  if (value.GetDate(y, m, d)) {
    date = {int16_t(d), int16_t(m), int16_t(y)};
    return date;
  }
  VString text;
  value.GetString(text);
  kelp::VTime time;
  // Text that does not parse as an ISO date-time, including the text of a non-string value, gives
  // the empty date.
  if (!time.FromXMLString(text)) return date;
  kelp::sLONG h, mi, s, ms;
  // Only the date is kept; the hour, minute, second and millisecond are read only because the call
  // returns them together.
  if (options & kCVtoJSON_LocalTime) time.GetLocalTime(y, m, d, h, mi, s, ms);
  else time.GetUTCTime(y, m, d, h, mi, s, ms);
  date = {int16_t(d), int16_t(m), int16_t(y)};
  return date;
}

// The pointer object of a legacy record handle (nil pointer for a null handle); JSON null when the
// interpreter has not installed its services.
void LegacyPointerToJSON(const pointeurrec* record, VJSONValue& out) {
  pointeurrec nil;
  GetNullPointer(nil);
  // A null record is exported as the nil pointer, not as JSON null; only missing services give
  // null.
  VJSONObject* object = CreatePointerJSONObjectFromLegacy(record ? *record : nil);
  out.SetObject(object);
  // Release drops the reference taken when the object was created, after it has been handed to
  // out; the picture and pointer helpers follow the same order.
  if (object) object->Release();
}

// A JSON object over a pointer, or null for the nil pointer.
void PointerToJSON(kelp::IRefCountable* pointer, VJSONValue& out) {
  if (!pointer) {
    out.SetNull();
    return;
  }
  VJSONObject* object = CreatePointerJSONObject(pointer);
  out.SetObject(object);
  if (object) object->Release();
}

// A picture object over a copy of the picture; false when it cannot be made.
bool PictureToJSON(const VPicture& picture, VJSONValue& out) {
  VJSONObject* object = VJSONPicture::CreateJSONObject(picture);
  // On failure out is not touched, so the caller decides what the element or cell becomes.
  if (!object) return false;
  out.SetObject(object);
  object->Release();
  return true;
}

// The pointer of a pointer object held by the JSON value (null when it is not one or is nil).
bool JSONPointer(const VJSONValue& value, kelp::IRefCountable** pointer) {
  return CastPointerJSONObject(value.GetObject(), pointer);
}

int32_t ArrayToJSON(const ChampVar& cv, VJSONValue& out, int32_t options) {
  // Element 0 is never exported, so the number of elements is capped by the storage less one. With
  // a count of 10 and storage for 6, elements 1 to 5 are written.
  int32_t n = std::min(CVArrayCount(cv), ElementCount(cv) - 1);
  if (n < 0) n = 0;
  VJSONArray* array = new (std::nothrow) VJSONArray;
  if (!array) return kCVErr_Memory;
  int32_t result = kCVErr_None;
  // If Resize fails, the loop never runs, and an empty array is still attached below with the
  // memory error.
  if (array->Resize(n) != kelp::VE_OK) result = kCVErr_Memory;
  for (int32_t i = 1; i <= n && result == kCVErr_None; ++i) {
    VJSONValue element;
    switch (cv.kind) {
      case kCV_RealArray: element.SetNumber(ReadElement<double>(cv, i)); break;
      case kCV_IntegerArray: element.SetNumber(ReadElement<int16_t>(cv, i)); break;
      case kCV_LongintArray: element.SetNumber(ReadElement<int32_t>(cv, i)); break;
      // Time cells hold seconds and JSON carries milliseconds: 3600 becomes 3600000.
      case kCV_TimeArray: element.SetNumber(double(ReadElement<int32_t>(cv, i)) * 1000.0); break;
      case kCV_DateArray: DateToJSON(ReadElement<datum>(cv, i), options, element); break;
      case kCV_TextArray: case kCV_StringArray: {
        VString text;
        // A failed read stops the loop before this element is stored, even though SetString has
        // already run on the empty text.
        result = GetStringFromArray(cv, i, text);
        element.SetString(text);
        break;
      }
      // Unicode elements are stored inline in the block, so they are read from the element address
      // rather than through GetStringFromArray.
      case kCV_UnicodeArray: element.SetString(inl::ToString(ElementAt(cv, i))); break;
      case kCV_PictureArray: {
        auto* picture = ReadElement<VPicture*>(cv, i);
        // A missing picture becomes null. A picture whose object cannot be built stops the export
        // with kCVErr_ValueRefused.
        if (picture && !PictureToJSON(*picture, element)) result = kCVErr_ValueRefused;
        else if (!picture) element.SetNull();
        break;
      }
      case kCV_LegacyPointerArray: {
        pointeurrec record = ReadElement<pointeurrec>(cv, i);
        LegacyPointerToJSON(&record, element);
        break;
      }
      case kCV_BooleanArray: element.SetBool(GetBit(*CVArrayHandle(cv), i)); break;
      case kCV_ObjectArray: {
        auto* object = ReadElement<VJSONObject*>(cv, i);
        // The element's object goes in as it is, and nothing is retained or released here; a
        // missing object becomes null.
        if (object) element.SetObject(object);
        else element.SetNull();
        break;
      }
      case kCV_PointerArray: PointerToJSON(ReadElement<kelp::IRefCountable*>(cv, i), element); break;
      default: break;
    }
    // On error, the failed element and all later ones are left as Resize made them.
    if (result != kCVErr_None) break;
    array->SetNth(i - 1, element);
  }
  // The array is attached even when the export stopped early.
  out.SetArray(array);
  array->Release();
  return result;
}

// The JSON array into an array cell (elements 1 to n replaced by the array's values).
int32_t JSONToArray(const VJSONValue& value, ChampVar& cv, int32_t options) {
  // All existing elements are deleted first, so a non-array value leaves the cell empty, not
  // unchanged.
  int32_t n = CVArrayCount(cv);
  if (n > 0) {
    int32_t err = DeleteArrayElems(cv, 1, n);
    if (err != kCVErr_None) return err;
  }
  const VJSONArray* array = value.GetArray();
  if (!array) return kCVErr_None;
  int32_t m = int32_t(array->GetCount());
  if (m == 0) return kCVErr_None;
  // Inserted elements are filled one by one below. A kind that is not handled, or a picture
  // element that is not a picture object, keeps what the insert put there.
  int32_t err = InsertArrayElems(cv, 1, m);
  if (err != kCVErr_None) return err;
  for (int32_t j = 0; j < m; ++j) {
    VJSONValue element = array->GetNth(j);
    int32_t i = j + 1;
    switch (cv.kind) {
      case kCV_RealArray: WriteElement<double>(cv, i, element.GetNumber()); break;
      // The 32-bit result keeps only its low 16 bits: 40000.7 gives 40000, stored as -25536. NaN
      // gives the 32-bit minimum, whose low 16 bits are 0.
      case kCV_IntegerArray: WriteElement<int16_t>(cv, i, int16_t(uint16_t(uint32_t(TruncateToLong(element.GetNumber()))))); break;
      case kCV_LongintArray: WriteElement<int32_t>(cv, i, TruncateToLong(element.GetNumber())); break;
      // Milliseconds are truncated to seconds, so 90500 gives 90. Unlike MillisecondsToSeconds, an
      // out-of-range quotient gives the 32-bit minimum.
      case kCV_TimeArray: WriteElement<int32_t>(cv, i, TruncateToLong(element.GetNumber() / 1000.0)); break;
      case kCV_DateArray: {
        // Elements always read as ISO date-times here: a JSON date's string form is "YYYY-MM-DD".
        VString text;
        element.GetString(text);
        WriteElement<datum>(cv, i, JSONToDate(VJSONValue(text), options));
        break;
      }
      case kCV_TextArray: case kCV_StringArray: case kCV_UnicodeArray: {
        VString text;
        element.GetString(text);
        // A failure returns at once, leaving the earlier elements filled and the later ones as
        // inserted.
        if (!SetStringInArray(cv, i, text)) return kCVErr_Memory;
        break;
      }
      case kCV_PictureArray:
        if (const VJSONPicture* picture = VJSONPicture::CastJSONObject(element.GetObject())) {
          auto* copy = new (std::nothrow) VPicture(picture->GetPicture());
          if (!copy) return kCVErr_Memory;
          WriteElement<VPicture*>(cv, i, copy);
        }
        break;
      case kCV_LegacyPointerArray: {
        pointeurrec record;
        GetNullPointer(record);
        kelp::IRefCountable* pointer = nullptr;
        // Without the legacy conversion service, or for a nil or non-pointer element, the element
        // stays the nil record.
        if (JSONPointer(element, &pointer) && pointer && GetQ7PointerServices().getLegacyPointer)
          GetQ7PointerServices().getLegacyPointer(pointer, record);
        WriteElement<pointeurrec>(cv, i, record);
        break;
      }
      case kCV_BooleanArray: SetBit(*CVArrayHandle(cv), i, element.GetBool()); break;
      case kCV_ObjectArray: {
        VJSONObject* object = element.GetObject();
        // The array cell keeps its own reference to the object, taken here, so the JSON array and
        // the cell each hold one.
        if (object) object->Retain();
        WriteElement<VJSONObject*>(cv, i, object);
        break;
      }
      case kCV_PointerArray: {
        kelp::IRefCountable* pointer = nullptr;
        // The result is ignored: for anything other than a pointer object, the pointer stays null
        // and the element is stored as null.
        JSONPointer(element, &pointer);
        if (pointer) pointer->Retain();
        WriteElement<kelp::IRefCountable*>(cv, i, pointer);
        break;
      }
      default: break;
    }
  }
  return kCVErr_None;
}

bool IsJSONArrayKind(uint8_t kind) {
  // The test covers the contiguous range of kinds from real array to boolean array plus four kinds
  // outside it. The writer refuses picture arrays before calling it.
  return (kind >= kCV_RealArray && kind <= kCV_BooleanArray) || kind == kCV_TimeArray ||
         kind == kCV_UnicodeArray || kind == kCV_ObjectArray || kind == kCV_PointerArray;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Type and option tables

uint8_t JSONTypeToQ7Kind(int32_t jsonType) {
  // Both JSON booleans give one kind, a JSON array gives a collection rather than an array kind,
  // and any type not listed gives kCV_Undefined.
  switch (jsonType) {
    case kelp::JSON_null: return kCV_Null;
    case kelp::JSON_false: case kelp::JSON_true: return kCV_Boolean;
    case kelp::JSON_string: return kCV_Text;
    case kelp::JSON_number: return kCV_Real;
    case kelp::JSON_object: return kCV_Object;
    case kelp::JSON_array: return kCV_Collection;
    case kelp::JSON_date: return kCV_Date;
    default: return kCV_Undefined;
  }
}

// Only the two string settings ask for dates as text. Any other setting, including
// kJSONConversionDate, gives the default, which writes dates as JSON dates.
int32_t ConvertJSONOptions(int32_t setting) {
  switch (setting) {
    case kJSONConversionUTCString: return kCVtoJSON_DateAsString;
    case kJSONConversionLocalString: return kCVtoJSON_DateAsString | kCVtoJSON_LocalTime;
    default: return kCVtoJSON_Default;
  }
}

// 544 is 512 with 32 added, which ConvertSVOOptions reads back as a local string, while 512 alone
// reads back as UTC. The default word, 4, lacks the 512 bit and reads back as the default.
int32_t ConvertToSVOOptions(int32_t setting) {
  switch (setting) {
    case kJSONConversionUTCString: return 512;
    case kJSONConversionLocalString: return 544;
    default: return 4;
  }
}

// Bit 32 counts only when bit 512 is set: 32 alone gives the default, and 544 gives a local
// string.
int32_t ConvertSVOOptions(int32_t word) {
  if (!(word & 512)) return kCVtoJSON_Default;
  return (word & 32) ? (kCVtoJSON_DateAsString | kCVtoJSON_LocalTime) : kCVtoJSON_DateAsString;
}

// Each setting maps to a fixed writer word. kJSONConversionUTCString has no case of its own and
// gets the default word.
int32_t JSONWriterOptionsForSetting(int32_t setting) {
  switch (setting) {
    case kJSONConversionLocalString: return 385;
    case kJSONConversionDate: return 769;
    default: return 257;
  }
}

// ------------------------------------------------------------------------------------------------
// Cell to JSON

int32_t CVToVJSONValue(const ChampVar& cv, VJSONValue& out, int32_t options) {
  // The cell is read, never changed. Strings and pictures can fail; every other scalar kind
  // succeeds, and array kinds go through ArrayToJSON.
  switch (cv.kind) {
    case kCV_String: case kCV_Text: case kCV_FixedString: case kCV_Unicode: {
      VString text;
      if (!CVToString(cv, text)) return kCVErr_Memory;
      out.SetString(text);
      return kCVErr_None;
    }
    case kCV_Real: case kCV_Integer: case kCV_Longint: case kCV_Long8: {
      double value = 0;
      // A long8 is converted straight to double rather than through CVToReal. Beyond 2^53 it takes
      // the nearest double: 9007199254740993 becomes 9007199254740992.
      if (cv.kind == kCV_Long8) value = double(CVGet<int64_t>(cv, kCVOff_Payload));
      else CVToReal(cv, &value, false);
      out.SetNumber(value);
      return kCVErr_None;
    }
    // Seconds are written as milliseconds, matching the time array export.
    case kCV_Time: out.SetNumber(double(CVGet<int32_t>(cv, kCVOff_Payload)) * 1000.0); return kCVErr_None;
    case kCV_Date: DateToJSON(CVGet<datum>(cv, kCVOff_Payload), options, out); return kCVErr_None;
    case kCV_Undefined: out.SetUndefined(); return kCVErr_None;
    case kCV_Boolean: out.SetBool(CVGet<uint8_t>(cv, kCVOff_Payload) != 0); return kCVErr_None;
    case kCV_Null: out.SetNull(); return kCVErr_None;
    case kCV_Picture: {
      VPicture* picture = CVPicture(cv);
      // A cell without a picture still gives a picture object, built over an empty picture rather
      // than null.
      return PictureToJSON(picture ? *picture : VPicture(), out) ? kCVErr_None : kCVErr_ValueRefused;
    }
    case kCV_LegacyPointer: {
      char** h = CVGet<char**>(cv, kCVOff_Payload);
      pointeurrec record;
      // The record is copied only when the handle holds a whole record. A null or short handle
      // gives the nil pointer object.
      if (h && gethsize(h) >= int64_t(sizeof record)) {
        std::memcpy(&record, *h, sizeof record);
        LegacyPointerToJSON(&record, out);
      } else {
        LegacyPointerToJSON(nullptr, out);
      }
      return kCVErr_None;
    }
    case kCV_Pointer: PointerToJSON(CVPointer(cv), out); return kCVErr_None;
    // The cell's object and collection go in as they are; no reference is taken or dropped here.
    case kCV_Object: out.SetObject(CVObject(cv)); return kCVErr_None;
    case kCV_Collection: out.SetArray(CVCollection(cv)); return kCVErr_None;
    default:
      if (IsJSONArrayKind(cv.kind)) return ArrayToJSON(cv, out, options);
      return kCVErr_KindRefused;
  }
}

// ------------------------------------------------------------------------------------------------
// JSON to cell

void VJSONValueToCV_uninitialized(const VJSONValue& value, ChampVar& cv, int32_t options) {
  // The cell is built from scratch, with its kind chosen by the JSON type. A type not listed here
  // leaves cv as it was.
  switch (value.GetType()) {
    case kelp::JSON_null: BuildEmptyCV(kCV_Null, 0, cv); break;
    case kelp::JSON_false: case kelp::JSON_true:
      BuildEmptyCV(kCV_Boolean, 0, cv);
      CVSet<uint8_t>(cv, kCVOff_Payload, value.GetBool() ? 1 : 0);
      break;
    case kelp::JSON_string: {
      VString text;
      value.GetString(text);
      VStringToCV(text, cv);
      break;
    }
    case kelp::JSON_number:
      BuildEmptyCV(kCV_Real, 0, cv);
      CVSet<double>(cv, kCVOff_Payload, value.GetNumber());
      break;
    case kelp::JSON_object: {
      VJSONObject* object = value.GetObject();
      kelp::IRefCountable* pointer = nullptr;
      // Pointer objects are tested first, then picture objects; only an object that is neither
      // becomes an object cell holding a new reference.
      if (CastPointerJSONObject(object, &pointer)) {
        BuildEmptyCV(kCV_Pointer, 0, cv);
        if (pointer) pointer->Retain();
        CVSet<kelp::IRefCountable*>(cv, kCVOff_Payload, pointer);
      } else if (const VJSONPicture* picture = VJSONPicture::CastJSONObject(object)) {
        BuildEmptyCV(kCV_Picture, 0, cv);
        // The picture cell gets its own copy of the picture, so the cell does not share it with
        // the JSON object.
        CVSet<VPicture*>(cv, kCVOff_Payload, new (std::nothrow) VPicture(picture->GetPicture()));
      } else {
        BuildEmptyCV(kCV_Object, 0, cv);
        if (object) object->Retain();
        CVSet<VJSONObject*>(cv, kCVOff_Payload, object);
      }
      break;
    }
    case kelp::JSON_array: {
      BuildEmptyCV(kCV_Collection, 0, cv);
      VJSONArray* array = value.GetArray();
      if (array) array->Retain();
      CVSet<VJSONArray*>(cv, kCVOff_Payload, array);
      break;
    }
    case kelp::JSON_undefined: BuildEmptyCV(kCV_Undefined, 0, cv); break;
    case kelp::JSON_date:
      BuildEmptyCV(kCV_Date, 0, cv);
      CVSet<datum>(cv, kCVOff_Payload, JSONToDate(value, options));
      break;
    default: break;
  }
}

// The cell keeps its kind and only its payload is written. replaced reports that the payload was
// overwritten without its previous contents being released here. The picture case frees its old
// picture itself and leaves replaced false.
int32_t VJSONValueToCV(const VJSONValue& value, ChampVar& cv, int32_t options, bool& replaced) {
  replaced = false;
  switch (cv.kind) {
    case kCV_String: case kCV_FixedString: {
      VString text;
      value.GetString(text);
      bool fixed = cv.kind == kCV_FixedString;
      int32_t capacity = 256;
      // A fixed string of length 20 gets capacity 21. A plain string gets the full 256 bytes.
      if (fixed) capacity = std::clamp<int32_t>(CVGet<int16_t>(cv, kCVOff_FixedLength), 0, 255) + 1;
      // A fixed string's text starts two bytes into the payload.
      auto* target = reinterpret_cast<unsigned char*>(CVPayload(cv)) + (fixed ? 2 : 0);
      VStringToMacPString(text, target, capacity);
      return kCVErr_None;
    }
    case kCV_Text: {
      replaced = true;
      VString text;
      value.GetString(text);
      char** h = nullptr;
      // A failed handle gives an empty record built from a null handle, and the error code is
      // returned.
      int16_t err = VStringToQ7TextHandle(text, &h);
      ccrecord record{0, nullptr};
      ccrecord_FromHandle(err == 0 ? h : nullptr, record);
      std::memcpy(CVPayload(cv), &record, sizeof record);
      return err;
    }
    case kCV_Unicode: {
      replaced = true;
      VString text;
      value.GetString(text);
      VStringToCV(text, cv);
      return kCVErr_None;
    }
    case kCV_Real: CVSet<double>(cv, kCVOff_Payload, value.GetNumber()); return kCVErr_None;
    case kCV_Integer:
      CVSet<int16_t>(cv, kCVOff_Payload, int16_t(uint16_t(uint32_t(TruncateToLong(value.GetNumber())))));
      return kCVErr_None;
    case kCV_Longint: CVSet<int32_t>(cv, kCVOff_Payload, TruncateToLong(value.GetNumber())); return kCVErr_None;
    case kCV_Long8: CVSet<int64_t>(cv, kCVOff_Payload, TruncateToLong8(value.GetNumber())); return kCVErr_None;
    case kCV_Boolean: CVSet<uint8_t>(cv, kCVOff_Payload, value.GetBool() ? 1 : 0); return kCVErr_None;
    // Out-of-range milliseconds give 0 seconds here, unlike the integer kinds, which give their
    // minimum.
    case kCV_Time: CVSet<int32_t>(cv, kCVOff_Payload, MillisecondsToSeconds(value.GetNumber())); return kCVErr_None;
    case kCV_Date: CVSet<datum>(cv, kCVOff_Payload, JSONToDate(value, options)); return kCVErr_None;
    case kCV_Undefined:
      replaced = true;
      // An undefined cell takes the kind of whatever JSON type arrives, as if it were being built
      // for the first time.
      VJSONValueToCV_uninitialized(value, cv, options);
      return kCVErr_None;
    case kCV_Picture: {
      const VJSONPicture* picture = VJSONPicture::CastJSONObject(value.GetObject());
      // Other values are refused before anything changes, so the old picture survives a refused
      // value. Null and undefined clear it.
      if (!picture && !value.IsNull() && !value.IsUndefined()) return kCVErr_KindRefused;
      delete CVPicture(cv);
      VPicture* copy = picture ? new (std::nothrow) VPicture(picture->GetPicture()) : nullptr;
      CVSet<VPicture*>(cv, kCVOff_Payload, copy);
      return picture && !copy ? kCVErr_Memory : kCVErr_None;
    }
    case kCV_LegacyPointer: {
      replaced = true;
      char** h = nullptr;
      kelp::IRefCountable* pointer = nullptr;
      // A value that is not a pointer object leaves a null handle. A pointer object, even a nil
      // one, gets a new handle holding a record.
      if (JSONPointer(value, &pointer)) {
        h = nouvhandle(sizeof(pointeurrec));
        if (!h) {
          CVSet<char**>(cv, kCVOff_Payload, nullptr);
          return kCVErr_Memory;
        }
        pointeurrec record;
        GetNullPointer(record);
        if (pointer && GetQ7PointerServices().getLegacyPointer) GetQ7PointerServices().getLegacyPointer(pointer, record);
        std::memcpy(*h, &record, sizeof record);
      }
      CVSet<char**>(cv, kCVOff_Payload, h);
      return kCVErr_None;
    }
    case kCV_Pointer: {
      replaced = true;
      kelp::IRefCountable* pointer = nullptr;
      JSONPointer(value, &pointer);
      if (pointer) pointer->Retain();
      CVSet<kelp::IRefCountable*>(cv, kCVOff_Payload, pointer);
      return kCVErr_None;
    }
    case kCV_Object: {
      replaced = true;
      VJSONObject* object = value.GetObject();
      if (object) object->Retain();
      CVSet<VJSONObject*>(cv, kCVOff_Payload, object);
      return kCVErr_None;
    }
    case kCV_Collection: {
      replaced = true;
      VJSONArray* array = value.GetArray();
      if (array) array->Retain();
      CVSet<VJSONArray*>(cv, kCVOff_Payload, array);
      return kCVErr_None;
    }
    // Only null is accepted, and the cell is not changed.
    case kCV_Null: return value.IsNull() ? kCVErr_None : kCVErr_KindRefused;
    default:
      // Array kinds are rebuilt from a JSON array; any other kind is refused.
      if (IsJSONArrayKind(cv.kind)) return JSONToArray(value, cv, options);
      return kCVErr_KindRefused;
  }
}

// ------------------------------------------------------------------------------------------------
// The program's writer

kelp::VError VJSONWriterQ7::StringifyCV(const ChampVar& cv, VString& text) {
  text.Clear();
  // Only the local-string setting makes dates local; every other setting writes UTC midnight.
  const bool localDates = fSetting == kJSONConversionLocalString;
  // Empties the output before returning the thrown error, so a caller never sees partial text.
  auto fail = [&text](kelp::VError err) {
    text.Clear();
    return kelp::_ThrowError(err);
  };
  // The writer always writes dates as quoted ISO text, whatever the setting, or as null when no
  // time stamp holds the date.
  auto dateText = [&](const datum& date, VString& out) {
    VString iso = MidnightText(date, localDates);
    if (iso.IsEmpty()) out = VJSONValue::sNullString;
    else StringifyString(iso, out);
  };

  switch (cv.kind) {
    case kCV_String: case kCV_Text: case kCV_FixedString: case kCV_Unicode: {
      VString plain;
      if (!CVToString(cv, plain)) return fail(kelp::VE_MEMORY_FULL);
      return StringifyString(plain, text);
    }
    case kCV_Real: return StringifyReal(CVGet<double>(cv, kCVOff_Payload), text);
    case kCV_Integer: text = Decimal(CVGet<int16_t>(cv, kCVOff_Payload)); return kelp::VE_OK;
    case kCV_Longint: text = Decimal(CVGet<int32_t>(cv, kCVOff_Payload)); return kelp::VE_OK;
    case kCV_Long8: text = Decimal(CVGet<int64_t>(cv, kCVOff_Payload)); return kelp::VE_OK;
    // Widened to 64 bits before multiplying, so that large second counts cannot overflow: 90 gives
    // "90000".
    case kCV_Time: text = Decimal(int64_t(CVGet<int32_t>(cv, kCVOff_Payload)) * 1000); return kelp::VE_OK;
    case kCV_Date: dateText(CVGet<datum>(cv, kCVOff_Payload), text); return kelp::VE_OK;
    case kCV_Boolean: text = VString(CVGet<uint8_t>(cv, kCVOff_Payload) ? "true" : "false"); return kelp::VE_OK;
    case kCV_Null: text = VJSONValue::sNullString; return kelp::VE_OK;
    case kCV_Object:
      // An object or collection cell without a value is written as the undefined text, not as
      // null.
      if (!CVObject(cv)) {
        text = VJSONValue::sUndefinedString;
        return kelp::VE_OK;
      }
      return StringifyObject(CVObject(cv), text);
    case kCV_Collection:
      if (!CVCollection(cv)) {
        text = VJSONValue::sUndefinedString;
        return kelp::VE_OK;
      }
      return StringifyArray(CVCollection(cv), text);
    case kCV_LegacyPointer: case kCV_Pointer: {
      VJSONValue value;
      // Pointers are written through their JSON object form, with default options because dates
      // cannot occur in them.
      CVToVJSONValue(cv, value, 0);
      return StringifyValue(value, text);
    }
    // Picture arrays are refused even though ArrayToJSON can export them.
    case kCV_PictureArray: return fail(kelp::VE_CANNOT_FLATTEN);
    default: break;
  }
  if (!IsJSONArrayKind(cv.kind)) return fail(kelp::VE_CANNOT_FLATTEN);

  // The element count is taken as in ArrayToJSON; an empty or invalid count gives "[]" with no
  // line breaks or indentation.
  int32_t n = std::min(CVArrayCount(cv), ElementCount(cv) - 1);
  if (n <= 0) {
    text = VString("[]");
    return kelp::VE_OK;
  }
  // The indent for the elements is taken one level deeper, and the closing indent is taken after
  // returning to the outer level.
  IncrementIndentLevel();
  VString indent;
  GetIndentString(indent);
  kelp::VError err = kelp::VE_OK;
  VString joined;
  try {
    joined = VString("[");
    for (int32_t i = 1; i <= n && err == kelp::VE_OK; ++i) {
      VString element;
      switch (cv.kind) {
        case kCV_RealArray: err = StringifyReal(ReadElement<double>(cv, i), element); break;
        case kCV_IntegerArray: element = Decimal(ReadElement<int16_t>(cv, i)); break;
        case kCV_LongintArray: element = Decimal(ReadElement<int32_t>(cv, i)); break;
        case kCV_TimeArray: element = Decimal(int64_t(ReadElement<int32_t>(cv, i)) * 1000); break;
        case kCV_DateArray: dateText(ReadElement<datum>(cv, i), element); break;
        case kCV_TextArray: case kCV_StringArray: case kCV_UnicodeArray: {
          VString plain;
          if (cv.kind == kCV_UnicodeArray) plain = inl::ToString(ElementAt(cv, i));
          else if (GetStringFromArray(cv, i, plain) != 0) err = kelp::_ThrowError(kelp::VE_MEMORY_FULL);
          if (err == kelp::VE_OK) err = StringifyString(plain, element);
          break;
        }
        case kCV_BooleanArray: element = VString(GetBit(*CVArrayHandle(cv), i) ? "true" : "false"); break;
        case kCV_ObjectArray: {
          auto* object = ReadElement<VJSONObject*>(cv, i);
          // An element without object is JSON null, as the platform writer gives it: the text must
          // parse back.
          if (object) err = StringifyObject(object, element);
          else element = VJSONValue::sNullString;
          break;
        }
        case kCV_LegacyPointerArray: {
          pointeurrec record = ReadElement<pointeurrec>(cv, i);
          VJSONValue value;
          LegacyPointerToJSON(&record, value);
          err = StringifyValue(value, element);
          break;
        }
        case kCV_PointerArray: {
          VJSONValue value;
          PointerToJSON(ReadElement<kelp::IRefCountable*>(cv, i), value);
          err = StringifyValue(value, element);
          break;
        }
        default: break;
      }
      if (err != kelp::VE_OK) break;
      // Each element is preceded by the comma and then the indent. Two elements give "[", indent,
      // "1", ",", indent, "2", the closing indent and "]".
      if (i > 1) joined += VString(",");
      joined += indent;
      joined += element;
    }
  } catch (const std::bad_alloc&) {
    // An allocation failure while joining becomes kVE_TextTooLong instead of escaping as an
    // exception.
    err = kelp::_ThrowError(kVE_TextTooLong);
  }
  // The level is restored on every path, error included, so later output keeps its indentation.
  DecrementIndentLevel();
  if (err != kelp::VE_OK) {
    text.Clear();
    return err;
  }
  VString closing;
  GetIndentString(closing);
  joined += closing;
  joined += VString("]");
  text = joined;
  return kelp::VE_OK;
}
