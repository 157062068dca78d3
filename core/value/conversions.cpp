// Value conversions: scalar and text readers, platform values, converting copies and data-source
// assignment.
#include "core/value/conversions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/text/dates.h"
#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/value/array_elements.h"
#include "core/value/champvar_elements.h"
#include "core/value/pointer_services.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject_value.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"

namespace inl = kelp::VInlineString;
using kelp::VString;
using kelp::VValueSingle;

// ================================================================================================
// Rounding

int32_t RoundRealToLong(double value) {
  // nearbyint rounds in the current rounding mode (ties to even by default, so 2.5 gives 2); NaN
  // and results outside 32 bits both fail the range test and give INT32_MIN.
  double r = std::nearbyint(value);
  if (!(r >= double(INT32_MIN) && r <= double(INT32_MAX))) return INT32_MIN;
  return int32_t(r);
}

int16_t RoundRealToWord(double value) {
  // The range test is against ±2^63, so any finite value that fits in 64 bits keeps its low 16
  // bits: 70000.4 rounds to 70000 and gives 70000 − 65536 = 4464; NaN and values outside the range
  // give 0.
  double r = std::nearbyint(value);
  if (!(r >= -9.2233720368547758e18 && r < 9.2233720368547758e18)) return 0;
  return int16_t(uint16_t(uint64_t(int64_t(r))));
}

namespace {

double RealOf(const ChampVar& cv) { return CVGet<double>(cv, kCVOff_Payload); }
int16_t WordOf(const ChampVar& cv) { return CVGet<int16_t>(cv, kCVOff_Payload); }
int32_t LongOf(const ChampVar& cv) { return CVGet<int32_t>(cv, kCVOff_Payload); }
int64_t Long8Of(const ChampVar& cv) { return CVGet<int64_t>(cv, kCVOff_Payload); }
bool BoolOf(const ChampVar& cv) { return cv.payload[0] != 0; }

// A real truncated toward zero into 64 bits; the most negative value when it does not fit.
int64_t TruncateRealToLong8(double value) {
  // The bounds are −2^63 inclusive and 2^63 exclusive, the exact range of int64_t; NaN fails both
  // tests.
  double t = std::trunc(value);
  if (!(t >= -9.2233720368547758e18 && t < 9.2233720368547758e18)) return INT64_MIN;
  return int64_t(t);
}

template <class T>
bool Accept(T* out, T value) {
  if (out) *out = value;
  return true;
}
template <class T>
bool Refuse(T* out) {
  if (out) *out = T(0);
  return false;
}

// The bytes of an alphanumeric byte kind (0, 2, 24); false for other kinds. A text without handle
// has no bytes.
bool AlphaBytes(const ChampVar& cv, const char*& bytes, int64_t& length) {
  // For the three kinds the bytes point into the cell or its text handle and stay valid only while
  // the cell is unchanged; the length byte of a plain string sits at payload[0], that of a fixed
  // string at payload[2] after its declared length.
  const char* p = CVPayload(cv);
  switch (cv.kind) {
    case kCV_String:
      length = uint8_t(p[0]);
      bytes = p + 1;
      return true;
    case kCV_FixedString:
      length = uint8_t(p[2]);
      bytes = p + 3;
      return true;
    case kCV_Text: {
      ccrecord r = CVGet<ccrecord>(cv, kCVOff_Payload);
      length = r.GetLength();
      bytes = length > 0 ? *r.h : nullptr;
      return true;
    }
    default:
      return false;
  }
}

// The whole script conversion of a text, without the 32,000-byte limit of text records.
std::string ScriptBytesOf(const VString& text) {
  // A scratch handle of size 0 receives the conversion and is freed whatever the outcome; a failed
  // conversion gives an empty string.
  std::string bytes;
  if (text.IsEmpty()) return bytes;
  char** h = nouvhandle(0);
  if (!h) return bytes;
  if (VStringToQ7TextHandleUnbounded(text, h) == 0) bytes.assign(*h, size_t(gethsize(h)));
  effhandle(h);
  return bytes;
}

// Writes bytes as a length-prefixed string of capacity bytes (length byte included). When they do not
// fit they are cut back to a character boundary; returns whether they fitted.
bool StoreAsPString(const char* bytes, int64_t length, unsigned char* out, int32_t capacity) {
  // capacity counts the length byte, so room is what is left for text; callers keep capacity
  // between 1 and 256, so any length stored fits in the length byte.
  int32_t room = capacity - 1;
  if (length <= room) {
    out[0] = uint8_t(length);
    if (length > 0) std::memcpy(out + 1, bytes, size_t(length));
    return true;
  }
  // Cut at the last whole character that fits, judged on the full text.
  int64_t cut = GetScriptCutLength(bytes, length, room);
  out[0] = uint8_t(cut);
  std::memcpy(out + 1, bytes, size_t(cut));
  return false;
}

VString InlineText(const ChampVar& cv) { return inl::ToString(CVPayload(cv)); }

}  // namespace

// ================================================================================================
// Scalar readers

int32_t cv2long(const ChampVar& cv) {
  // Every kind other than real, longint and long8 reads as 0; a long8 keeps only its low 32 bits,
  // so 2^32 + 5 reads as 5.
  switch (cv.kind) {
    case kCV_Real: return RoundRealToLong(RealOf(cv));
    case kCV_Longint: return LongOf(cv);
    case kCV_Long8: return int32_t(uint32_t(uint64_t(Long8Of(cv))));
    default: return 0;
  }
}

bool CVToLong(const ChampVar& cv, int32_t* out, bool booleans, bool* lossy) {
  if (lossy) *lossy = false;
  switch (cv.kind) {
    case kCV_Real: {
      double r = RealOf(cv);
      int32_t v = RoundRealToLong(r);
      // lossy reports a real outside 32 bits (rounded to INT32_MIN), not a dropped fraction,
      // because it compares the rounded value: 2.6 gives 3 and is not lossy.
      if (lossy) *lossy = std::nearbyint(r) != double(v);
      return Accept(out, v);
    }
    case kCV_Boolean:
      if (!booleans) return Refuse(out);
      return Accept<int32_t>(out, BoolOf(cv) ? 1 : 0);
    case kCV_Integer: return Accept<int32_t>(out, WordOf(cv));
    case kCV_Longint: case kCV_Time: return Accept(out, LongOf(cv));
    case kCV_Long8: {
      int64_t v = Long8Of(cv);
      auto low = int32_t(uint32_t(uint64_t(v)));
      // Only the low 32 bits are kept; lossy is set when they do not give back the 64-bit value,
      // as with 2^32 + 5, which yields 5.
      if (lossy) *lossy = int64_t(low) != v;
      return Accept(out, low);
    }
    default: return Refuse(out);
  }
}

bool CVToWord(const ChampVar& cv, int16_t* out, bool booleans) {
  switch (cv.kind) {
    case kCV_Real: return Accept(out, RoundRealToWord(RealOf(cv)));
    case kCV_Boolean:
      if (!booleans) return Refuse(out);
      return Accept<int16_t>(out, BoolOf(cv) ? 1 : 0);
    case kCV_Integer: return Accept(out, WordOf(cv));
    // A longint keeps only its low 16 bits, so 70000 becomes 4464.
    case kCV_Longint: return Accept(out, int16_t(uint16_t(uint32_t(LongOf(cv)))));
    case kCV_Long8: return Accept(out, int16_t(uint16_t(uint64_t(Long8Of(cv)))));
    default: return Refuse(out);
  }
}

bool CVToReal(const ChampVar& cv, double* out, bool booleans) {
  switch (cv.kind) {
    case kCV_Real: return Accept(out, RealOf(cv));
    case kCV_Date: return Accept(out, ConvertDateToDays(CVGet<datum>(cv, kCVOff_Payload)));
    case kCV_Boolean:
      if (!booleans) return Refuse(out);
      return Accept(out, BoolOf(cv) ? 1.0 : 0.0);
    case kCV_Integer: return Accept(out, double(WordOf(cv)));
    case kCV_Longint: case kCV_Time: return Accept(out, double(LongOf(cv)));
    case kCV_Long8: return Accept(out, double(Long8Of(cv)));
    default: return Refuse(out);
  }
}

bool CVToLong8(const ChampVar& cv, int64_t* out, bool booleans) {
  switch (cv.kind) {
    case kCV_Real: return Accept(out, TruncateRealToLong8(RealOf(cv)));
    case kCV_Boolean:
      if (!booleans) return Refuse(out);
      return Accept<int64_t>(out, BoolOf(cv) ? 1 : 0);
    case kCV_Integer: return Accept<int64_t>(out, WordOf(cv));
    case kCV_Longint: return Accept<int64_t>(out, LongOf(cv));
    case kCV_Long8: return Accept(out, Long8Of(cv));
    default: return Refuse(out);
  }
}

bool CVToBool(const ChampVar& cv, bool* out, bool numbers) {
  // A boolean is always accepted; numbers only when the caller allows them, a real being rounded
  // first, so 0.4 is false and 0.6 is true.
  if (cv.kind == kCV_Boolean) return Accept(out, BoolOf(cv));
  if (!numbers) return Refuse(out);
  switch (cv.kind) {
    case kCV_Real: return Accept(out, std::nearbyint(RealOf(cv)) != 0.0);
    case kCV_Integer: return Accept(out, WordOf(cv) != 0);
    case kCV_Longint: return Accept(out, LongOf(cv) != 0);
    case kCV_Long8: return Accept(out, Long8Of(cv) != 0);
    default: return Refuse(out);
  }
}

// ================================================================================================
// Text

bool CVToMacPString(const ChampVar& cv, unsigned char* out, int32_t capacity, bool cutAllowed) {
  // The capacity is clamped so that room stays within what a length byte can hold, and out[0] is
  // cleared so a refused kind leaves an empty string.
  capacity = std::clamp(capacity, 1, 256);
  out[0] = 0;
  const char* bytes;
  int64_t length;
  // A cut string is still stored, but is reported as failure unless the caller accepts cuts.
  if (AlphaBytes(cv, bytes, length)) return StoreAsPString(bytes, length, out, capacity) || cutAllowed;
  if (cv.kind == kCV_Unicode) {
    std::string converted = ScriptBytesOf(InlineText(cv));
    return StoreAsPString(converted.data(), int64_t(converted.size()), out, capacity) || cutAllowed;
  }
  return false;
}

bool CVToMacTextHandle(const ChampVar& cv, char*** out) {
  *out = nullptr;
  const char* bytes;
  int64_t length;
  if (AlphaBytes(cv, bytes, length)) {
    char** h = nouvhandle(length);
    if (!h) return false;
    if (length > 0) std::memcpy(*h, bytes, size_t(length));
    *out = h;
    return true;
  }
  if (cv.kind != kCV_Unicode) return false;
  VString text = InlineText(cv);
  // An empty Unicode text still yields a handle, of size 0, so success always hands back a handle
  // the caller must free.
  if (text.IsEmpty()) {
    *out = nouvhandle(0);
    return *out != nullptr;
  }
  return VStringToQ7TextHandle(text, out) == 0 && *out;
}

bool CVToString(const ChampVar& cv, VString& out) {
  const char* bytes;
  int64_t length;
  if (AlphaBytes(cv, bytes, length)) {
    MacStringToVString(bytes, length, out);
    return true;
  }
  if (cv.kind == kCV_Unicode) {
    out = InlineText(cv);
    return true;
  }
  out.Clear();
  return false;
}

void VStringToCV(const VString& text, ChampVar& cv) {
  // The payload is initialised rather than assigned, so the cell must not hold a Unicode text that
  // still needs releasing.
  cv.kind = kCV_Unicode;
  inl::InitFromString(CVPayload(cv), text);
}

void transhandle(const unsigned char* pstring, ChampVar& cv) {
  uint8_t length = pstring[0];
  if (cv.kind == kCV_FixedString) {
    // The fixed string's declared length, clamped to 0..255, bounds the bytes kept; the length
    // byte goes at payload[2], the bytes after it.
    int16_t declared = std::clamp<int16_t>(CVGet<int16_t>(cv, kCVOff_FixedLength), 0, 255);
    unsigned char* target = reinterpret_cast<unsigned char*>(CVPayload(cv)) + 2;
    // The cut is on a character boundary: with declared length 2, "hello" keeps "he".
    auto n = uint8_t(GetScriptCutLength(reinterpret_cast<const char*>(pstring + 1), length, declared));
    target[0] = n;
    std::memcpy(target + 1, pstring + 1, n);
    return;
  }
  // The cell becomes a text with a fresh record; the old payload is overwritten, so
  // copycv_adjustetype empties the target with effcv before calling here.
  cv.kind = kCV_Text;
  ccrecord record;
  ccrecord_FromConcat(reinterpret_cast<const char*>(pstring + 1), nullptr, length, 0, record);
  CVSet<ccrecord>(cv, kCVOff_Payload, record);
}

bool CVToPointer(const ChampVar& cv, kelp::IRefCountable** out) {
  // Any reference already in out is released before it is replaced, so the caller must pass null
  // or a reference it owns.
  if (*out) (*out)->Release();
  *out = nullptr;
  if (cv.kind == kCV_Pointer) {
    *out = CVPointer(cv);
    // The pointer kind hands out the cell's own pointer with one more reference for the caller.
    if (*out) (*out)->Retain();
    return true;
  }
  if (cv.kind != kCV_LegacyPointer) return false;
  char** h = CVGet<char**>(cv, kCVOff_Payload);
  const auto& services = GetQ7PointerServices();
  // A legacy cell yields a pointer only when its record handle is large enough and a creation
  // service is registered; otherwise out stays null, yet the kind still counts as accepted.
  if (h && gethsize(h) >= int64_t(sizeof(pointeurrec)) && services.createFromLegacy) {
    pointeurrec record;
    std::memcpy(&record, *h, sizeof record);
    *out = services.createFromLegacy(record);
  }
  return true;
}

// ================================================================================================
// Platform values

namespace {

// The time stamp of 00:00 UTC of a date; null for the null date or an invalid one.
void DateToTime(const datum& date, kelp::VTime& time) {
  // A date that VTime refuses, the null date among them, gives a null time.
  if (!time.FromUTCTime(date.year, date.month, date.day)) time.SetNull(true);
}

datum TimeToDate(const kelp::VTime& time) {
  datum date{0, 0, 0};
  // A null time gives the all-zero date.
  if (time.IsNull()) return date;
  kelp::sLONG y, m, d, hh, mm, ss, ms;
  time.GetUTCTime(y, m, d, hh, mm, ss, ms);
  date.year = int16_t(y);
  date.month = int16_t(m);
  date.day = int16_t(d);
  return date;
}

// Copies a BLOB cell's bytes into a BLOB value; false when they cannot be stored (it is then emptied).
bool StoreBlob(const ChampVar& cv, kelp::VBlob& blob) {
  char** h = CVGet<char**>(cv, kCVOff_BlobHandle);
  // The size is taken from the handle itself, not from the cell's size field; a missing or empty
  // handle gives an empty BLOB and success.
  int64_t size = h ? gethsize(h) : 0;
  blob.SetSize(0);
  if (size == 0) return true;
  if (blob.PutData(*h, kelp::VSize(size), 0) != kelp::VE_OK) {
    blob.SetSize(0);
    return false;
  }
  return true;
}

}  // namespace

int32_t CVToVValue(const ChampVar& cv, VValueSingle** out) {
  *out = nullptr;
  std::unique_ptr<VValueSingle> value;
  int32_t result = kCVErr_None;
  switch (cv.kind) {
    case kCV_Null: value = std::make_unique<kelp::VEmpty>(); break;
    case kCV_String: case kCV_Text: case kCV_FixedString: case kCV_Unicode: {
      VString text;
      CVToString(cv, text);
      value = std::make_unique<kelp::VStringValue>(text);
      break;
    }
    case kCV_Real: value = std::make_unique<kelp::VReal>(RealOf(cv)); break;
    case kCV_Long8: value = std::make_unique<kelp::VLong8>(Long8Of(cv)); break;
    case kCV_Date: {
      auto time = std::make_unique<kelp::VTime>();
      DateToTime(CVGet<datum>(cv, kCVOff_Payload), *time);
      value = std::move(time);
      break;
    }
    case kCV_Boolean: value = std::make_unique<kelp::VBoolean>(BoolOf(cv)); break;
    case kCV_Integer: value = std::make_unique<kelp::VWord>(WordOf(cv)); break;
    case kCV_Longint: value = std::make_unique<kelp::VLong>(LongOf(cv)); break;
    case kCV_Picture: {
      kelp::VPicture* picture = CVPicture(cv);
      // The picture is copied, so the value does not depend on the cell's picture; a cell without
      // a picture gives an empty one.
      value = picture ? std::make_unique<kelp::VPicture>(*picture) : std::make_unique<kelp::VPicture>();
      break;
    }
    case kCV_Time: {
      auto duration = std::make_unique<kelp::VDuration>();
      duration->FromNbSeconds(LongOf(cv));
      value = std::move(duration);
      break;
    }
    case kCV_Blob: {
      auto blob = std::make_unique<kelp::VBlobWithPtr>();
      if (!StoreBlob(cv, *blob)) result = kCVErr_ValueRefused;
      value = std::move(blob);
      break;
    }
    case kCV_Object: value = std::make_unique<kelp::VObjectValue>(CVObject(cv)); break;
    default: return kCVErr_KindRefused;
  }
  *out = value.release();
  return result;
}

int32_t CVToVValue(const ChampVar& cv, VValueSingle& value) {
  // This overload fills an existing value, so each cell kind needs a value of the matching class
  // or kind; anything else gives kCVErr_KindRefused and leaves it unchanged.
  kelp::ValueKind kind = value.GetValueKind();
  switch (cv.kind) {
    case kCV_String: case kCV_Text: case kCV_FixedString: case kCV_Unicode: {
      auto* s = dynamic_cast<kelp::VStringValue*>(&value);
      if (!s) return kCVErr_KindRefused;
      VString text;
      CVToString(cv, text);
      s->Set(text);
      return kCVErr_None;
    }
    case kCV_Real:
      if (kind != kelp::VK_REAL && kind != kelp::VK_FLOAT) return kCVErr_KindRefused;
      return value.FromValue(kelp::VReal(RealOf(cv))) == kelp::VE_OK ? kCVErr_None : kCVErr_ValueRefused;
    case kCV_Date: {
      auto* t = dynamic_cast<kelp::VTime*>(&value);
      if (!t) return kCVErr_KindRefused;
      DateToTime(CVGet<datum>(cv, kCVOff_Payload), *t);
      return kCVErr_None;
    }
    case kCV_Boolean: {
      auto* b = dynamic_cast<kelp::VBoolean*>(&value);
      if (!b) return kCVErr_KindRefused;
      b->Set(BoolOf(cv));
      return kCVErr_None;
    }
    case kCV_Integer: {
      auto* w = dynamic_cast<kelp::VWord*>(&value);
      if (!w) return kCVErr_KindRefused;
      w->Set(WordOf(cv));
      return kCVErr_None;
    }
    case kCV_Longint:
      // A longint goes into long, long8, byte or subtable-key values; FromValue decides whether
      // the number fits, and a refusal is kCVErr_ValueRefused.
      if (kind != kelp::VK_LONG && kind != kelp::VK_LONG8 && kind != kelp::VK_BYTE && kind != kelp::VK_SUBTABLE_KEY)
        return kCVErr_KindRefused;
      return value.FromValue(kelp::VLong(LongOf(cv))) == kelp::VE_OK ? kCVErr_None : kCVErr_ValueRefused;
    case kCV_Picture: {
      auto* p = dynamic_cast<kelp::VPicture*>(&value);
      if (!p) return kCVErr_KindRefused;
      // A cell without a picture empties the target picture rather than leaving its old bytes.
      if (kelp::VPicture* picture = CVPicture(cv)) *p = *picture;
      else p->SetBytes({});
      return kCVErr_None;
    }
    case kCV_Time: {
      auto* d = dynamic_cast<kelp::VDuration*>(&value);
      if (!d) return kCVErr_KindRefused;
      d->FromNbSeconds(LongOf(cv));
      return kCVErr_None;
    }
    case kCV_Long8: {
      auto* l = dynamic_cast<kelp::VLong8*>(&value);
      if (!l) return kCVErr_KindRefused;
      l->Set(Long8Of(cv));
      return kCVErr_None;
    }
    case kCV_Blob: {
      auto* blob = dynamic_cast<kelp::VBlob*>(&value);
      if (!blob) return kCVErr_KindRefused;
      return StoreBlob(cv, *blob) ? kCVErr_None : kCVErr_ValueRefused;
    }
    case kCV_Object: {
      auto* o = dynamic_cast<kelp::VObjectValue*>(&value);
      if (!o) return kCVErr_KindRefused;
      o->SetObject(CVObject(cv));
      return kCVErr_None;
    }
    default:
      return kCVErr_KindRefused;
  }
}

int32_t VValueToCV(const VValueSingle* value, ChampVar& cv) {
  // A null value leaves the cell undefined; every accepted kind rebuilds the cell, so its old
  // payload must hold nothing that needs releasing.
  if (!value) {
    cv.kind = kCV_Undefined;
    return kCVErr_KindRefused;
  }
  // A null value of any kind gives the zero or empty value of the matching cell kind.
  bool isNull = value->IsNull();
  switch (value->GetValueKind()) {
    case kelp::VK_BOOLEAN:
      BuildEmptyCV(kCV_Boolean, 0, cv);
      cv.payload[0] = !isNull && value->GetBoolean();
      return kCVErr_None;
    case kelp::VK_BYTE: case kelp::VK_WORD: case kelp::VK_LONG: case kelp::VK_SUBTABLE_KEY:
      BuildEmptyCV(kCV_Longint, 0, cv);
      CVSet<int32_t>(cv, kCVOff_Payload, isNull ? 0 : value->GetLong());
      return kCVErr_None;
    case kelp::VK_LONG8:
      BuildEmptyCV(kCV_Long8, 0, cv);
      CVSet<int64_t>(cv, kCVOff_Payload, isNull ? 0 : value->GetLong8());
      return kCVErr_None;
    case kelp::VK_REAL: case kelp::VK_FLOAT:
      BuildEmptyCV(kCV_Real, 0, cv);
      CVSet<double>(cv, kCVOff_Payload, isNull ? 0.0 : value->GetReal());
      return kCVErr_None;
    case kelp::VK_TIME: {
      BuildEmptyCV(kCV_Date, 0, cv);
      kelp::VTime time;
      if (!isNull) value->GetTime(time);
      CVSet<datum>(cv, kCVOff_Payload, TimeToDate(time));
      return kCVErr_None;
    }
    case kelp::VK_DURATION: {
      BuildEmptyCV(kCV_Time, 0, cv);
      kelp::VDuration duration;
      if (!isNull) value->GetDuration(duration);
      int64_t seconds = duration.ConvertToSeconds();
      // Durations whose seconds do not fit in 32 bits are stored as 0.
      CVSet<int32_t>(cv, kCVOff_Payload, seconds >= INT32_MIN && seconds <= INT32_MAX ? int32_t(seconds) : 0);
      return kCVErr_None;
    }
    case kelp::VK_STRING: {
      VString text;
      if (!isNull) value->GetString(text);
      VStringToCV(text, cv);
      return kCVErr_None;
    }
    // A UUID is stored as its text form in a Unicode cell.
    case kelp::VK_UUID: {
      VString text;
      if (!isNull) value->GetString(text);
      VStringToCV(text, cv);
      return kCVErr_None;
    }
    case kelp::VK_BLOB: {
      BuildEmptyCV(kCV_Blob, 0, cv);
      const auto* blob = dynamic_cast<const kelp::VBlob*>(value);
      kelp::VSize size = blob && !isNull ? blob->GetSize() : 0;
      if (size == 0) return kCVErr_None;
      // The cell's size field is 32 bits, so a larger BLOB is refused and the cell stays an empty
      // BLOB.
      if (size > kelp::VSize(INT32_MAX)) return kCVErr_ValueRefused;
      char** h = nouvhandle(int64_t(size));
      if (!h) return kCVErr_Memory;
      // A failed read frees the new handle, leaving the cell an empty BLOB.
      if (blob->GetData(*h, size, 0) != kelp::VE_OK) {
        effhandle(h);
        return kCVErr_ValueRefused;
      }
      CVSet<int32_t>(cv, kCVOff_BlobSize, int32_t(size));
      CVSet<char**>(cv, kCVOff_BlobHandle, h);
      return kCVErr_None;
    }
    case kelp::VK_IMAGE: {
      BuildEmptyCV(kCV_Picture, 0, cv);
      const auto* picture = dynamic_cast<const kelp::VPicture*>(value);
      // The picture is copied, so the cell owns it independently of the value.
      if (picture && !isNull) CVSet<kelp::VPicture*>(cv, kCVOff_Payload, new kelp::VPicture(*picture));
      return kCVErr_None;
    }
    case kelp::VK_OBJECT: {
      BuildEmptyCV(kCV_Object, 0, cv);
      const auto* object = dynamic_cast<const kelp::VObjectValue*>(value);
      if (!object) return kCVErr_ValueRefused;
      if (kelp::VJSONObject* o = object->GetObject()) {
        // The cell takes a reference of its own to the object.
        o->Retain();
        CVSet<kelp::VJSONObject*>(cv, kCVOff_Payload, o);
      }
      return kCVErr_None;
    }
    default:
      cv.kind = kCV_Undefined;
      return kCVErr_KindRefused;
  }
}

// ================================================================================================
// Converting copies

namespace {

// Numbers into the numeric kinds (1, 8, 9, 11, 25) and booleans (6). Returns false for a source kind
// the target does not take; the target's value is then unchanged.
bool ConvertNumber(const ChampVar& source, ChampVar& target, bool booleans) {
  // The target's kind picks the conversion and the source's kind the reading, all with the same
  // truncations as the readers above: a real going into an integer is first rounded to 32 bits and
  // then cut to 16, so 70000.0 gives 4464.
  uint8_t s = source.kind;
  bool isBool = s == kCV_Boolean;
  // A boolean source is refused for numeric targets unless booleans is set; a boolean target
  // always takes one.
  if (isBool && !booleans && target.kind != kCV_Boolean) return false;
  bool numeric = s == kCV_Real || s == kCV_Integer || s == kCV_Longint || s == kCV_Time || s == kCV_Long8;
  switch (target.kind) {
    case kCV_Real: {
      double d;
      if (s == kCV_Real) d = RealOf(source);
      else if (isBool) d = BoolOf(source) ? 1.0 : 0.0;
      else if (s == kCV_Integer) d = WordOf(source);
      else if (s == kCV_Longint || s == kCV_Time) d = LongOf(source);
      else if (s == kCV_Long8) d = double(Long8Of(source));
      else return false;
      CVSet<double>(target, kCVOff_Payload, d);
      return true;
    }
    case kCV_Integer: {
      int16_t w;
      if (s == kCV_Real) w = int16_t(uint16_t(uint32_t(RoundRealToLong(RealOf(source)))));
      else if (isBool) w = BoolOf(source) ? 1 : 0;
      else if (s == kCV_Integer) w = WordOf(source);
      else if (s == kCV_Longint || s == kCV_Time) w = int16_t(uint16_t(uint32_t(LongOf(source))));
      else if (s == kCV_Long8) w = int16_t(uint16_t(uint64_t(Long8Of(source))));
      else return false;
      CVSet<int16_t>(target, kCVOff_Payload, w);
      return true;
    }
    case kCV_Longint: case kCV_Time: {
      int32_t l;
      if (s == kCV_Real) l = RoundRealToLong(RealOf(source));
      else if (isBool) l = BoolOf(source) ? 1 : 0;
      else if (s == kCV_Integer) l = WordOf(source);
      else if (s == kCV_Longint || s == kCV_Time) l = LongOf(source);
      else if (s == kCV_Long8) l = int32_t(uint32_t(uint64_t(Long8Of(source))));
      else return false;
      CVSet<int32_t>(target, kCVOff_Payload, l);
      return true;
    }
    case kCV_Long8: {
      int64_t q;
      if (s == kCV_Real) q = TruncateRealToLong8(RealOf(source));
      else if (isBool) q = BoolOf(source) ? 1 : 0;
      else if (s == kCV_Integer) q = WordOf(source);
      else if (s == kCV_Longint || s == kCV_Time) q = LongOf(source);
      else if (s == kCV_Long8) q = Long8Of(source);
      else return false;
      CVSet<int64_t>(target, kCVOff_Payload, q);
      return true;
    }
    case kCV_Boolean: {
      if (isBool) {
        target.payload[0] = source.payload[0];
        return true;
      }
      // A number goes into a boolean only when booleans is set; a time is tested on its own, since
      // CVToBool does not read times.
      if (!booleans || !numeric) return false;
      bool b;
      CVToBool(source, &b, true);
      if (s == kCV_Time) b = LongOf(source) != 0;
      target.payload[0] = b;
      return true;
    }
    default:
      return false;
  }
}

bool IsTextArrayKind(uint8_t kind) {
  return kind == kCV_TextArray || kind == kCV_StringArray || kind == kCV_UnicodeArray;
}
bool IsPointerArrayKind(uint8_t kind) { return kind == kCV_LegacyPointerArray || kind == kCV_PointerArray; }

// Drops what a reference kind (10, 23, 38, 40, 42) holds and nulls it, keeping the kind.
void NullReference(ChampVar& target) {
  // effcv releases the storage and leaves the cell undefined; restoring the kind keeps the
  // target's kind with an empty reference.
  uint8_t kind = target.kind;
  effcv(target);
  target.kind = kind;
}

// Stores a pointer (or nil) into a legacy pointer cell's record handle.
bool StoreLegacyPointer(kelp::IRefCountable* pointer, ChampVar& target) {
  char** h = CVGet<char**>(target, kCVOff_Payload);
  const auto& services = GetQ7PointerServices();
  // With no pointer, or no service to describe one, the record handle is freed and nulled, and the
  // call still succeeds.
  if (!pointer || !services.getLegacyPointer) {
    effhandle(h);
    CVSet<char**>(target, kCVOff_Payload, nullptr);
    return true;
  }
  if (!h) {
    // A record handle is created only when the cell has none; an existing one is overwritten in
    // place.
    h = nouvhandle(int64_t(sizeof(pointeurrec)), 0);
    if (!h) return false;
    CVSet<char**>(target, kCVOff_Payload, h);
  }
  pointeurrec record;
  services.getLegacyPointer(pointer, record);
  std::memcpy(*h, &record, sizeof record);
  return true;
}

// A new pointer from a legacy pointer cell (null for none).
kelp::IRefCountable* PointerFromLegacy(const ChampVar& source) {
  kelp::IRefCountable* pointer = nullptr;
  // pointer starts null, so CVToPointer has nothing to release before filling it.
  CVToPointer(source, &pointer);
  return pointer;
}

}  // namespace

int32_t _CopyAndAdjustTypeArrayElements(const ChampVar& source, ChampVar& target) {
  // The target is emptied down to element 0, takes the source's current index and is regrown to
  // the source's count, so every index 0..n exists before the element-by-element conversion.
  int32_t n = CVArrayCount(source);
  int32_t targetCount = CVArrayCount(target);
  if (targetCount > 0) {
    if (int32_t err = DeleteArrayElems(target, 1, targetCount)) return err;
  }
  SetArrayCurrentIndex(target, GetArrayCurrentIndex(source));
  if (n > 0) {
    if (int32_t err = InsertArrayElems(target, 1, n)) return err;
  }
  // Element 0 is converted along with elements 1..n; the first error stops the loop and is
  // returned, with the elements already converted left in place.
  for (int32_t i = 0; i <= n; ++i) {
    ChampVar element;
    bool owns = false;
    if (int32_t err = GetArrayCVElem(source, i, -1, element, owns, true)) return err;
    // An element with storage of its own (a legacy pointer record) is handed over to the target.
    int32_t flags = kCVAdjust_Convert | (owns ? kCVAdjust_Move : 0);
    if (int32_t err = SetArrayCVElem(target, i, -1, element, flags)) return err;
  }
  return kCVErr_None;
}

bool copycv_adjustetype(const ChampVar& source, ChampVar& target, bool booleans, bool cutAllowed) {
  uint8_t s = source.kind;
  bool ok = false;
  switch (target.kind) {
    // A plain string target has the full 256-byte capacity, one length byte and up to 255 bytes of
    // text.
    case kCV_String: {
      auto* out = reinterpret_cast<unsigned char*>(CVPayload(target));
      ok = CVToMacPString(source, out, 256, cutAllowed);
      break;
    }
    case kCV_FixedString: {
      int16_t declared = std::clamp<int16_t>(CVGet<int16_t>(target, kCVOff_FixedLength), 0, 255);
      auto* out = reinterpret_cast<unsigned char*>(CVPayload(target)) + 2;
      // The declared length plus the length byte is the capacity, with the string written after
      // the 2-byte declared length.
      ok = CVToMacPString(source, out, declared + 1, cutAllowed);
      break;
    }
    case kCV_Real: case kCV_Integer: case kCV_Longint: case kCV_Time: case kCV_Long8: case kCV_Boolean:
      ok = ConvertNumber(source, target, booleans);
      break;
    case kCV_Text:
      if (s == kCV_Text) return copycv(source, target);
      if (s == kCV_String || s == kCV_FixedString) {
        // The target's text handle is released first, because transhandle writes a new record over
        // the payload.
        effcv(target);
        const char* bytes;
        int64_t length;
        AlphaBytes(source, bytes, length);
        unsigned char pstring[256];
        // Plain and fixed strings are at most 255 bytes, so their bytes always fit in this
        // length-prefixed buffer.
        pstring[0] = uint8_t(length);
        std::memcpy(pstring + 1, bytes, size_t(length));
        transhandle(pstring, target);
        return true;
      }
      if (s == kCV_Unicode) {
        ccrecord record = CVGet<ccrecord>(target, kCVOff_Payload);
        // The old handle is freed before the new record replaces it; when no handle is produced
        // the target is left as an empty text.
        effhandle(record.h);
        record = ccrecord{0, nullptr};
        VString text = InlineText(source);
        char** h = nullptr;
        if (inl::GetBuffer(CVPayload(source)) && VStringToQ7TextHandle(text, &h) == 0) ccrecord_FromHandle(h, record);
        CVSet<ccrecord>(target, kCVOff_Payload, record);
        return true;
      }
      break;
    case kCV_Unicode: {
      if (s == kCV_Unicode) {
        inl::AssignInline(CVPayload(target), CVPayload(source));
        return true;
      }
      VString text;
      // Byte texts are converted through CVToString; a source that is not text falls through to
      // the final rule.
      if (CVToString(source, text)) {
        inl::Assign(CVPayload(target), text);
        return true;
      }
      break;
    }
    case kCV_Picture:
      if (s == kCV_Picture) return copycv(source, target);
      if (s == kCV_Null) {
        // A null source empties the picture but keeps the target's kind.
        NullReference(target);
        return true;
      }
      break;
    case kCV_LegacyPointer:
      if (s == kCV_LegacyPointer) return copycv(source, target);
      if (s == kCV_Pointer) return StoreLegacyPointer(CVPointer(source), target);
      if (s == kCV_Null) {
        NullReference(target);
        return true;
      }
      break;
    case kCV_Pointer:
      if (s == kCV_Pointer) return copycv(source, target);
      if (s == kCV_LegacyPointer) {
        // The pointer is read before the target is emptied, so a source that shares storage with
        // the target is still read intact.
        kelp::IRefCountable* pointer = PointerFromLegacy(source);
        NullReference(target);
        CVSet<kelp::IRefCountable*>(target, kCVOff_Payload, pointer);
        return true;
      }
      if (s == kCV_Null) {
        NullReference(target);
        return true;
      }
      break;
    case kCV_Object: case kCV_Collection:
      if (s == target.kind) return copycv(source, target);
      if (s == kCV_Null) {
        NullReference(target);
        return true;
      }
      break;
    case kCV_TextArray: case kCV_StringArray: case kCV_UnicodeArray:
      if (s == target.kind) return copycv(source, target);
      if (IsTextArrayKind(s)) {
        // A different text array kind is converted element by element, each element going through
        // the element conversion.
        _CopyAndAdjustTypeArrayElements(source, target);
        return true;
      }
      break;
    case kCV_LegacyPointerArray: case kCV_PointerArray:
      if (s == target.kind) return copycv(source, target);
      if (IsPointerArrayKind(s)) {
        _CopyAndAdjustTypeArrayElements(source, target);
        return true;
      }
      break;
    default:
      // The target kinds with no case above accept only a source of the same kind, unless the
      // target is the any-number or undefined kind, which takes any source through copycv.
      if (s == target.kind || target.kind == kCV_AnyNumber || target.kind == kCV_Undefined)
        return copycv(source, target);
      break;
  }
  // ok is set only by the string and number cases; every other case has returned or fallen
  // through.
  if (ok) return true;
  // The final rule: an undefined source empties a target that is not an array.
  if (s == kCV_Undefined && !IsArrayKind(target.kind)) {
    ClearCV(target);
    return true;
  }
  return false;
}

namespace {

// The bytes of an alphanumeric byte source as a length-prefixed string of at most room bytes, cut
// back to a character boundary when the cut reaches room.
void PStringFromBytes(const char* bytes, int64_t length, unsigned char* out, int32_t room) {
  // room + 1 is the capacity StoreAsPString expects, its length byte included.
  StoreAsPString(bytes, length, out, room + 1);
}

// copycv into a target that holds nothing yet.
bool FreshCopy(const ChampVar& source, ChampVar& target) {
  // The target's kind is reset first, so copycv is given a cell whose kind says it holds nothing
  // rather than uninitialised bytes.
  target.kind = kCV_Undefined;
  return copycv(source, target);
}

}  // namespace

bool copycv_adjustetype_uninitialized(const ChampVar& source, ChampVar& target, uint8_t kind,
                                      int16_t declaredLength, int32_t flags) {
  uint8_t s = source.kind;
  bool booleans = (flags & kCVAdjust_BoolNumbers) != 0;
  // The target's kind is written before any case runs, and the cell is otherwise treated as raw
  // memory; each failure path below sets it back to undefined.
  target.kind = kind;
  bool ok = false;
  switch (kind) {
    case kCV_String: case kCV_FixedString: {
      int32_t room = 255;
      unsigned char* out = reinterpret_cast<unsigned char*>(CVPayload(target));
      if (kind == kCV_FixedString) {
        // The declared length is clamped to 0..255 and stored in the cell, then used as the room
        // for the text after the 2-byte declared length.
        room = std::clamp<int32_t>(declaredLength, 0, 255);
        CVSet<int16_t>(target, kCVOff_FixedLength, int16_t(room));
        out += 2;
      }
      const char* bytes;
      int64_t length;
      if (AlphaBytes(source, bytes, length)) {
        PStringFromBytes(bytes, length, out, room);
        ok = true;
      } else if (s == kCV_Unicode) {
        std::string converted = ScriptBytesOf(InlineText(source));
        PStringFromBytes(converted.data(), int64_t(converted.size()), out, room);
        ok = true;
      }
      break;
    }
    case kCV_Text: {
      // The record starts empty and is stored even when no conversion happens, but a failed
      // conversion leaves ok false, so the target ends undefined.
      ccrecord record{0, nullptr};
      if (s == kCV_Text) {
        ok = ccrecord_From_ccrecord(CVGet<ccrecord>(source, kCVOff_Payload), record);
      } else if (s == kCV_String || s == kCV_FixedString) {
        const char* bytes;
        int64_t length;
        AlphaBytes(source, bytes, length);
        ok = ccrecord_FromConcat(bytes, nullptr, length, 0, record);
      } else if (s == kCV_Unicode) {
        char** h = nullptr;
        ok = VStringToQ7TextHandle(InlineText(source), &h) == 0;
        if (ok) ccrecord_FromHandle(h, record);
      }
      CVSet<ccrecord>(target, kCVOff_Payload, record);
      break;
    }
    case kCV_Unicode: {
      if (s == kCV_Unicode) {
        inl::InitFromInline(CVPayload(target), CVPayload(source));
        ok = true;
      } else if (s == kCV_String || s == kCV_Text || s == kCV_FixedString) {
        VString text;
        CVToString(source, text);
        inl::InitFromString(CVPayload(target), text);
        ok = true;
      }
      break;
    }
    case kCV_Real: case kCV_Integer: case kCV_Longint: case kCV_Long8:
      // Each numeric target is first built empty, so ConvertNumber writes into a valid cell.
      BuildEmptyCV(kind, 0, target);
      ok = ConvertNumber(source, target, booleans);
      break;
    case kCV_Time:
      BuildEmptyCV(kind, 0, target);
      // A time never takes a boolean, whatever the flags.
      ok = s != kCV_Boolean && ConvertNumber(source, target, false);
      break;
    case kCV_Boolean:
      BuildEmptyCV(kind, 0, target);
      // A boolean never takes a time, whatever the flags.
      ok = s != kCV_Time && ConvertNumber(source, target, booleans);
      break;
    case kCV_Date:
      if (s == kCV_Date) {
        ok = FreshCopy(source, target);
      } else if (s == kCV_Unicode && (flags & (kCVAdjust_TextToLocalDate | kCVAdjust_TextToUTCDate))) {
        kelp::VTime time;
        if (time.FromXMLString(InlineText(source))) {
          kelp::sLONG y, m, d, hh, mm, ss, ms;
          if (flags & kCVAdjust_TextToLocalDate) time.GetLocalTime(y, m, d, hh, mm, ss, ms);
          else time.GetUTCTime(y, m, d, hh, mm, ss, ms);
          CVSet<datum>(target, kCVOff_Payload, datum{int16_t(d), int16_t(m), int16_t(y)});
          ok = true;
        }
      }
      break;
    case kCV_Picture:
      if (s == kCV_Picture) {
        ok = FreshCopy(source, target);
      } else if (s == kCV_Blob && (flags & kCVAdjust_BlobToPicture)) {
        char** h = CVGet<char**>(source, kCVOff_BlobHandle);
        int64_t size = h ? gethsize(h) : 0;
        // An empty or missing BLOB gives a picture cell with no picture, which still counts as
        // success.
        auto* picture = size > 0 ? new kelp::VPicture(std::string_view(*h, size_t(size))) : nullptr;
        CVSet<kelp::VPicture*>(target, kCVOff_Payload, picture);
        ok = true;
      }
      break;
    case kCV_TextArray: case kCV_StringArray: case kCV_UnicodeArray:
      if (s == kind) {
        ok = FreshCopy(source, target);
      } else if (IsTextArrayKind(s)) {
        // The new array takes the requested declared length and starts with no elements; the
        // elements are then converted from the source.
        ok = NewArray(target, kind, declaredLength, 0) == kCVErr_None;
        if (ok) _CopyAndAdjustTypeArrayElements(source, target);
      }
      break;
    case kCV_LegacyPointerArray: case kCV_PointerArray:
      if (s == kind) {
        ok = FreshCopy(source, target);
      } else if (IsPointerArrayKind(s)) {
        ok = NewArray(target, kind, declaredLength, 0) == kCVErr_None;
        if (ok) _CopyAndAdjustTypeArrayElements(source, target);
      }
      break;
    case kCV_LegacyPointer:
      // The record handle is nulled first so that copycv_adjustetype finds a valid empty legacy
      // pointer cell, with cuts allowed.
      CVSet<char**>(target, kCVOff_Payload, nullptr);
      ok = copycv_adjustetype(source, target, false, true);
      break;
    case kCV_Pointer:
      if (s == kCV_LegacyPointer) {
        CVSet<kelp::IRefCountable*>(target, kCVOff_Payload, PointerFromLegacy(source));
        ok = true;
      } else if (s == kCV_Pointer) {
        kelp::IRefCountable* p = CVPointer(source);
        // The target takes a reference of its own, as does the object and collection case below.
        if (p) p->Retain();
        CVSet<kelp::IRefCountable*>(target, kCVOff_Payload, p);
        ok = true;
      }
      break;
    case kCV_Object: case kCV_Collection:
      if (s == kind) {
        auto* ref = CVGet<kelp::IRefCountable*>(source, kCVOff_Payload);
        if (ref) ref->Retain();
        CVSet<kelp::IRefCountable*>(target, kCVOff_Payload, ref);
        ok = true;
      }
      break;
    case kCV_Null:
      ok = s == kCV_Null;
      break;
    default:
      if (s == kind) ok = FreshCopy(source, target);
      break;
  }
  // A success that still leaves the target undefined counts as failure.
  if (ok && target.kind != kCV_Undefined) return true;
  // Failed: the target is left undefined, unless an undefined source builds an empty value.
  target.kind = kCV_Undefined;
  // An undefined source builds the empty value of the requested kind, except for arrays; the
  // result says whether building gave a defined cell.
  if (s == kCV_Undefined && !IsArrayKind(kind)) {
    BuildEmptyCV(kind, declaredLength, target);
    return target.kind != kCV_Undefined;
  }
  return false;
}

// ================================================================================================
// Data-source assignment

int32_t DataSourceSetValue(ChampVar& target, ChampVar& source, bool allowKindChange, int32_t flags) {
  // With the move flag the source's storage is handed to the target, and the caller treats the
  // source as empty afterwards.
  bool move = (flags & kCVAdjust_Move) != 0;
  if (SameCVKind(target, source)) {
    if (move) {
      // With distinct storage the target's own is released before the shallow copy takes over the
      // source's; when both cells share storage nothing is released.
      if (!EqualCVReferences(source, target)) {
        effcv(target);
      } else if (source.kind == kCV_Object || source.kind == kCV_Pointer || source.kind == kCV_Collection) {
        // A value stored into the cell it came from (p:=p): the source's own reference is one too many.
        if (auto* ref = CVGet<kelp::IRefCountable*>(source, kCVOff_Payload)) ref->Release();
      }
      copy2cv(source, target);
      return kCVErr_None;
    }
    // Without move, a same-kind value is updated in place, and a failed update is reported as a
    // memory error.
    return copycv_update(source, target) ? kCVErr_None : kCVErr_Memory;
  }
  int32_t result = kCVErr_KindRefused;
  bool taken = false;
  bool converted = false;
  if (flags & kCVAdjust_Convert) {
    // cutAllowed is the opposite of allowKindChange: when the kind may change, a string too long
    // for the target fails here and the target is replaced by a copy of the full source instead,
    // as with a 300-byte text into a plain string.
    converted = copycv_adjustetype(source, target, (flags & kCVAdjust_BoolNumbers) != 0, !allowKindChange);
    if (converted) result = kCVErr_None;
  }
  if (!converted && allowKindChange) {
    if (move) {
      effcv(target);
      copy2cv(source, target);
      taken = true;
      result = kCVErr_None;
    } else {
      result = copycv(source, target) ? kCVErr_None : kCVErr_Memory;
    }
  }
  if (move && !taken) {
    // The caller treats the source as empty: release what it held.
    ChampVar scratch;
    copy2cv(source, scratch);
    effcv(scratch);
  }
  return result;
}
