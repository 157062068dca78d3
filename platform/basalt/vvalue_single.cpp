// The scalar values: numbers (one template for every integer size and the two real kinds), booleans
// and strings, with their conversions and serial forms.
#include "platform/basalt/vvalue_single.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "platform/basalt/vduration.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

namespace kelp {

namespace {

// Clamps a 64-bit integer into T's range. For example, Saturate<sBYTE>(300) gives 127 and
// Saturate<sBYTE>(-300) gives -128.
template <class T>
T Saturate(sLONG8 v) {
  if (v < sLONG8(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v > sLONG8(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return T(v);
}

// The number in decimal, or for doubles in the shortest form that reads back exactly.
template <class T>
VString NumberToString(T value) {
  // 64 bytes exceed the longest decimal form of a 64-bit integer (20 characters) and the shortest
  // form of a double, so result.ptr marks the end of the written text.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return VString(std::string_view(buffer, size_t(result.ptr - buffer)));
}

// The text without surrounding ASCII spaces and tabs, as UTF-8, with one leading "+" dropped
// (from_chars does not take it).
std::string NumberText(const VString& text) {
  std::string s = text.ToUTF8();
  size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  size_t end = s.find_last_not_of(" \t");
  s = s.substr(begin, end - begin + 1);
  // Only a "+" followed by something other than "-" is dropped. "+5" becomes "5", "+-5" keeps its
  // "+" and then fails to parse, and a lone "+" stays as it is.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.erase(0, 1);
  return s;
}

// True when the whole of text is one number of type T.
template <class T>
bool ParseWhole(const std::string& text, T& out) {
  const char* end = text.data() + text.size();
  auto result = std::from_chars(text.data(), end, out);
  // Both a clean parse and the use of every character are required: "12x" parses 12 but leaves
  // "x", so it is refused.
  return result.ec == std::errc() && result.ptr == end;
}

VError CheckStream(const VStream* stream) {
  // A null stream is refused with a pushed VE_INVALID_PARAMETER before any read or write.
  return stream ? VE_OK : _ThrowError(VE_INVALID_PARAMETER);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// VNumberValue

template <class T, ValueKind K>
void VNumberValue<T, K>::SetNull(bool isNull) {
  // A number made null also holds zero, so its getters and serial forms give 0.
  if (isNull) fValue = T();
  VValueSingle::SetNull(isNull);
}

template <class T, ValueKind K>
VError VNumberValue<T, K>::FromValue(const VValueSingle& source) {
  if (source.IsNull()) {
    SetNull(true);
    return VE_OK;
  }
  // Reals copy GetReal. Integers go through GetLong8 and are clamped, so a source holding 70000
  // stored into a VK_WORD value becomes 32767.
  if constexpr (std::is_floating_point_v<T>)
    Set(source.GetReal());
  else
    Set(Saturate<T>(source.GetLong8()));
  return VE_OK;
}

template <class T, ValueKind K>
VError VNumberValue<T, K>::FromValueSameKind(const VValue* source) {
  // Only the exact same instantiation matches. VK_REAL and VK_FLOAT, or VK_LONG and
  // VK_SUBTABLE_KEY, are distinct types despite sharing T, so mixing them is refused.
  const auto* same = dynamic_cast<const VNumberValue*>(source);
  if (!same) return _ThrowError(VE_INVALID_PARAMETER);
  if (same->IsNull()) {
    SetNull(true);
  } else {
    Set(same->fValue);
  }
  return VE_OK;
}

template <class T, ValueKind K>
sLONG8 VNumberValue<T, K>::GetLong8() const {
  if constexpr (std::is_floating_point_v<T>)
    return VValueSingle::GetLong8();  // rounds and saturates GetReal()
  else
    return fValue;
}

template <class T, ValueKind K>
Real VNumberValue<T, K>::GetReal() const {
  return Real(fValue);
}

template <class T, ValueKind K>
void VNumberValue<T, K>::GetString(VString& out) const {
  // Null is not checked here, so a number nulled through SetNull gives "0".
  out = NumberToString(fValue);
}

template <class T, ValueKind K>
void VNumberValue<T, K>::GetDuration(VDuration& out) const {
  // The number counts milliseconds: 1500 gives a duration of 1.5 seconds.
  if (IsNull())
    out.SetNull(true);
  else
    out.FromNbMilliseconds(GetLong8());
}

template <class T, ValueKind K>
VError VNumberValue<T, K>::WriteToStream(VStream* stream) const {
  if (VError err = CheckStream(stream)) return err;
  // The width written follows sizeof(T): 1, 2, 4 or 8 bytes for integers, and PutReal for both
  // real kinds. ReadFromStream uses the same dispatch, so the two must change together.
  if constexpr (std::is_floating_point_v<T>)
    return stream->PutReal(fValue);
  else if constexpr (sizeof(T) == 1)
    return stream->PutByte(uBYTE(fValue));
  else if constexpr (sizeof(T) == 2)
    return stream->PutWord(fValue);
  else if constexpr (sizeof(T) == 4)
    return stream->PutLong(fValue);
  else
    return stream->PutLong8(fValue);
}

template <class T, ValueKind K>
VError VNumberValue<T, K>::ReadFromStream(VStream* stream) {
  if (VError err = CheckStream(stream)) return err;
  VError err;
  T value;
  if constexpr (std::is_floating_point_v<T>) {
    err = stream->GetReal(value);
  } else if constexpr (sizeof(T) == 1) {
    // The byte is read unsigned and then converted, so 0xFF read into a VK_BYTE value gives -1.
    uBYTE b;
    err = stream->GetByte(b);
    value = T(b);
  } else if constexpr (sizeof(T) == 2) {
    err = stream->GetWord(value);
  } else if constexpr (sizeof(T) == 4) {
    err = stream->GetLong(value);
  } else {
    err = stream->GetLong8(value);
  }
  // On a failed read the value keeps its old content.
  if (err == VE_OK) Set(value);
  return err;
}

template <class T, ValueKind K>
void* VNumberValue<T, K>::WriteToPtr(void* dst) const {
  // Native bytes are copied with no byte-order conversion. The returned pointer is just past them,
  // so values can be packed end to end and read back by LoadFromPtr in the same order.
  std::memcpy(dst, &fValue, sizeof(T));
  return static_cast<uBYTE*>(dst) + sizeof(T);
}

template <class T, ValueKind K>
const void* VNumberValue<T, K>::LoadFromPtr(const void* src) {
  T value;
  // Copying through memcpy lets src be unaligned.
  std::memcpy(&value, src, sizeof(T));
  Set(value);
  return static_cast<const uBYTE*>(src) + sizeof(T);
}

// Explicit instantiations for every number kind; other T and K pairs have no definitions for these
// members.
template class VNumberValue<sBYTE, VK_BYTE>;
template class VNumberValue<sWORD, VK_WORD>;
template class VNumberValue<sLONG, VK_LONG>;
template class VNumberValue<sLONG8, VK_LONG8>;
template class VNumberValue<Real, VK_REAL>;
template class VNumberValue<Real, VK_FLOAT>;
template class VNumberValue<sLONG, VK_SUBTABLE_KEY>;

// ---------------------------------------------------------------------------------------------
// VBoolean

void VBoolean::SetNull(bool isNull) {
  // A null boolean holds false.
  if (isNull) fValue = false;
  VValueSingle::SetNull(isNull);
}

VError VBoolean::FromValue(const VValueSingle& source) {
  if (source.IsNull())
    SetNull(true);
  else
    Set(source.GetBoolean());
  return VE_OK;
}

VError VBoolean::FromValueSameKind(const VValue* source) {
  const auto* same = dynamic_cast<const VBoolean*>(source);
  if (!same) return _ThrowError(VE_INVALID_PARAMETER);
  if (same->IsNull())
    SetNull(true);
  else
    Set(same->fValue);
  return VE_OK;
}

void VBoolean::GetString(VString& out) const { out = fValue ? "true" : "false"; }

VError VBoolean::WriteToStream(VStream* stream) const {
  if (VError err = CheckStream(stream)) return err;
  // One byte, 1 or 0. On reading, any non-zero byte counts as true.
  return stream->PutByte(fValue ? 1 : 0);
}

VError VBoolean::ReadFromStream(VStream* stream) {
  if (VError err = CheckStream(stream)) return err;
  uBYTE b;
  VError err = stream->GetByte(b);
  if (err == VE_OK) Set(b != 0);
  return err;
}

void* VBoolean::WriteToPtr(void* dst) const {
  *static_cast<uBYTE*>(dst) = fValue ? 1 : 0;
  return static_cast<uBYTE*>(dst) + 1;
}

const void* VBoolean::LoadFromPtr(const void* src) {
  // Reads the one-byte form WriteToPtr writes; any non-zero byte is true.
  Set(*static_cast<const uBYTE*>(src) != 0);
  return static_cast<const uBYTE*>(src) + 1;
}

// ---------------------------------------------------------------------------------------------
// VStringValue

void VStringValue::SetNull(bool isNull) {
  // A null string holds no characters.
  if (isNull) fValue.Clear();
  VValueSingle::SetNull(isNull);
}

VError VStringValue::FromValue(const VValueSingle& source) {
  if (source.IsNull()) {
    SetNull(true);
    return VE_OK;
  }
  VString text;
  // Any scalar source is converted through its own GetString, so a true VBoolean becomes "true"
  // and a VK_LONG of 42 becomes "42".
  source.GetString(text);
  Set(text);
  return VE_OK;
}

VError VStringValue::FromValueSameKind(const VValue* source) {
  const auto* same = dynamic_cast<const VStringValue*>(source);
  if (!same) return _ThrowError(VE_INVALID_PARAMETER);
  if (same->IsNull())
    SetNull(true);
  else
    Set(same->fValue);
  return VE_OK;
}

bool VStringValue::GetBoolean() const {
  std::string text = NumberText(fValue);
  // "  True " trims to "True". Since |0x20 lowercases ASCII letters, "TRUE" matches as well. Any
  // other text is true only when it parses whole as a non-zero real, so "2" is true and "yes" is
  // false.
  if (text.size() == 4) {
    bool isTrue = true;
    for (size_t i = 0; i < 4; ++i)
      isTrue = isTrue && (text[i] | 0x20) == "true"[i];
    if (isTrue) return true;
  }
  return GetReal() != 0;
}

sLONG8 VStringValue::GetLong8() const {
  sLONG8 value;
  // "42" gives 42 directly. Text that is not a whole integer, such as "2.5", goes to the base
  // class, whose comment says it rounds GetReal.
  if (ParseWhole(NumberText(fValue), value)) return value;
  return VValueSingle::GetLong8();  // a real in the text, rounded; 0 when none
}

Real VStringValue::GetReal() const {
  Real value;
  // Text that is not one whole number, such as "" or "1.5 m", reads as 0.
  return ParseWhole(NumberText(fValue), value) ? value : 0;
}

VError VStringValue::WriteToStream(VStream* stream) const {
  if (VError err = CheckStream(stream)) return err;
  return stream->PutString(fValue);
}

VError VStringValue::ReadFromStream(VStream* stream) {
  if (VError err = CheckStream(stream)) return err;
  VString text;
  VError err = stream->GetString(text);
  if (err == VE_OK) Set(text);
  return err;
}

// The layout is a 4-byte unit count followed by UTF-16 units, so "ab" takes 4 + 2*2 = 8 bytes.
// WriteToPtr and LoadFromPtr use the same layout.
VSize VStringValue::GetSpace() const { return 4 + VSize(fValue.GetLength()) * sizeof(UniChar); }

void* VStringValue::WriteToPtr(void* dst) const {
  uLONG count = uLONG(fValue.GetLength());
  uBYTE* p = static_cast<uBYTE*>(dst);
  std::memcpy(p, &count, 4);
  std::memcpy(p + 4, fValue.GetCPointer(), count * sizeof(UniChar));
  return p + 4 + count * sizeof(UniChar);
}

const void* VStringValue::LoadFromPtr(const void* src) {
  const uBYTE* p = static_cast<const uBYTE*>(src);
  uLONG count;
  std::memcpy(&count, p, 4);
  // A count larger than VIndex can hold is refused as bad data, and null is returned instead of
  // the next position.
  if (count > uLONG(std::numeric_limits<VIndex>::max())) {
    _ThrowError(VE_STREAM_BAD_DATA);
    return nullptr;
  }
  // The units may be unaligned: copy them out before the string reads them.
  std::u16string units(count, u'\0');
  std::memcpy(units.data(), p + 4, count * sizeof(UniChar));
  VString text(units);
  // A string shorter than the units copied into it is taken as an allocation failure.
  if (text.GetLength() != VIndex(count)) {
    _ThrowError(VE_MEMORY_FULL);
    return nullptr;
  }
  Set(text);
  return p + 4 + count * sizeof(UniChar);
}

// ---------------------------------------------------------------------------------------------
// XML forms of reals

void VReal::RealToXMLString(Real value, VString& outText) {
  // Only NaN compares unequal to itself.
  if (value != value) {
    outText.FromUTF8("NaN");
    return;
  }
  if (value == std::numeric_limits<Real>::infinity()) {
    outText.FromUTF8("INF");
    return;
  }
  if (value == -std::numeric_limits<Real>::infinity()) {
    outText.FromUTF8("-INF");
    return;
  }
  char digits[64];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  // If to_chars fails, the text is left empty.
  std::string text(digits, ec == std::errc() ? end : digits);
  // XML Schema writes the exponent with a capital E.
  for (char& c : text)
    if (c == 'e') c = 'E';
  outText.FromUTF8(text);
}

Real VReal::XMLStringToReal(const VString& text) {
  std::string utf8;
  for (UniChar c : text.View()) {
    // Reading stops at the first non-ASCII unit, and everything after it is ignored.
    if (c >= 0x80) break;  // only ASCII can belong to a number
    utf8.push_back(char(c));
  }
  size_t start = utf8.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return 0;
  std::string_view rest(utf8.data() + start, utf8.size() - start);
  // These are case-sensitive matches of "INF", "-INF" and "NaN", tried before any "+" is removed.
  if (rest.starts_with("INF")) return std::numeric_limits<Real>::infinity();
  if (rest.starts_with("-INF")) return -std::numeric_limits<Real>::infinity();
  if (rest.starts_with("NaN")) return std::numeric_limits<Real>::quiet_NaN();
  // from_chars refuses a leading "+", so it is removed first: "+2.5" reads 2.5.
  bool plus = rest.starts_with('+');
  if (plus) rest.remove_prefix(1);
  Real value = 0;
  // from_chars reads the longest leading number and its end is not checked, so "2.5xyz" gives 2.5.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone: too large is infinite, too small is zero
    bool negative = rest.starts_with('-');
    size_t e = rest.find_first_of("eE");
    // "1e400" gives infinity and "-1e400" minus infinity, while "1e-400" gives zero and "-1e-400"
    // negative zero.
    bool tiny = e != std::string_view::npos && rest.substr(e + 1).starts_with('-');
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<Real>::infinity() : std::numeric_limits<Real>::infinity();
  }
  // Text that does not start with a number reads as 0.
  return ec == std::errc() ? value : 0;
}

}  // namespace kelp
