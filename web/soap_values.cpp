// The SOAP value conversions: kinds to XML Schema names and back, values to SOAP texts and back.
#include "web/soap_values.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "core/text/byte_strings.h"
#include "core/text/dates.h"
#include "core/text/legacy_handles.h"
#include "core/text/mac_handle_values.h"
#include "core/value/array_elements.h"
#include "core/value/conversions.h"
#include "core/value/legacy_forms.h"
#include "language/runtime/database_language.h"
#include "platform/basalt/vsystem.h"

namespace {

// The position of needle in text, ASCII letters folded; -1 when absent.
kelp::VIndex FindASCIINoCase(const kelp::VString& text, const char* needle) {
  // Builds a lowered copy with exactly one byte per character of text. ASCII capitals are folded,
  // other ASCII is kept, and every non-ASCII character becomes 0x7f, so an ASCII letter of the
  // needle never matches it. A position found in lower is therefore the same index in text.
  std::string lower;
  for (kelp::VIndex i = 0; i < text.GetLength(); ++i) {
    kelp::UniChar c = text[i];
    lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : (c < 128 ? char(c) : '\x7f');
  }
  std::string n(needle);
  for (char& c : n)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  size_t at = lower.find(n);
  return at == std::string::npos ? -1 : kelp::VIndex(at);
}

bool Has(const kelp::VString& text, const char* needle) { return FindASCIINoCase(text, needle) >= 0; }

// The sign goes before the zero padding, and width counts only digits. So -5 at width 2 gives
// "-05", and 2024 at width 2 stays "2024".
void AppendPadded(std::string& out, int64_t value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  if (int(digits.size()) < width) out.append(size_t(width) - digits.size(), '0');
  out += digits;
}

// The shortest text that reads back as the same double, with the XML Schema names of the specials.
std::string RealText(double value) {
  // NaN and the infinities are handled before to_chars, because XML Schema spells them "NaN",
  // "INF" and "-INF".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  char buffer[64];
  // to_chars with no format gives the shortest text that reads back to the same double: 1.0/3.0
  // gives "0.3333333333333333" and -2.5e300 gives "-2.5e+300". A failed conversion writes "0".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

double ParseReal(const kelp::VString& text) {
  std::string s = text.ToUTF8();
  // Whitespace is trimmed at both ends. An empty or all-blank text reads as 0.
  size_t start = s.find_first_not_of(" \t\r\n"), end = s.find_last_not_of(" \t\r\n");
  if (start == std::string::npos) return 0;
  s = s.substr(start, end - start + 1);
  // The specials are matched exactly and case-sensitively. "+INF" is tested here because the
  // leading plus is only removed afterwards.
  if (s == "INF" || s == "+INF") return HUGE_VAL;
  if (s == "-INF") return -HUGE_VAL;
  if (s == "NaN") return std::nan("");
  // from_chars refuses a leading '+', so one is dropped first: "+2.5" reads 2.5.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  double value = 0;
  // ptr is ignored, so anything after the number is dropped: "2.5abc" reads 2.5. A text with no
  // number, or one out of range, reads 0.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  (void)ptr;
  return ec == std::errc() ? value : 0;
}

// Only leading whitespace is skipped and one '+' dropped. from_chars stops at the first non-digit,
// so "12.7" gives 12. On failure or overflow value keeps its 0.
kelp::sLONG8 ParseInteger(const kelp::VString& text) {
  std::string s = text.ToUTF8();
  size_t start = s.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return 0;
  size_t i = start;
  if (s[i] == '+') ++i;
  int64_t value = 0;
  std::from_chars(s.data() + i, s.data() + s.size(), value);
  return value;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Type names

const char* SOAP_LookupTypeName(uint8_t kind, int32_t mode) {
  // An array kind shares the name of its element kind: 14 and its element kind 1 are both
  // "double".
  switch (kind) {
    case 0: case 2: case 5: case 12: case 18: case 21: case 24: case 33: case 34:
      return "string";
    case 1: case 14:
      // Strict peers read "float" as single precision and lose digits: reals go out as doubles.
      return "double";
    case 4: case 17:
      return "date";
    case 6: case 22:
      return "boolean";
    case 8: case 9: case 15: case 16: case 25:
      return "int";
    case 11: case 32:
      return "time";
    case 30:
      return mode == 2 ? "string" : "base64Binary";
    case kSOAPKind_AnyTypeText: case kSOAPKind_AnyTypeDOM:
      return "anyType";
    // Unknown kinds give "string" only in mode 0. In any other mode the caller receives null and
    // must handle it.
    default:
      return mode == 0 ? "string" : nullptr;
  }
}

// The prefix is stripped only when the colon is past position 0. The tests below are substring
// searches, so their order decides the kind.
uint8_t SOAP_LookupNameType(const kelp::VString& typeName, bool asArray) {
  kelp::VString name = typeName;
  kelp::VIndex colon = name.FindUniChar(':');
  if (colon > 0) name = name.SubString(colon + 1, name.GetLength() - colon - 1);
  if (asArray) {
    if (Has(name, "boolean")) return 22;
    // "int" and "time" both give 16, so "xsd:dateTime[2]" is an int array. "date" is reached only
    // by names containing neither.
    if (Has(name, "int") || Has(name, "time")) return 16;
    if (Has(name, "float") || Has(name, "double")) return 14;
    if (Has(name, "date")) return 17;
    if (Has(name, "string")) return 34;
    return 2;
  }
  // The order resolves overlaps: "dateTime" contains both "time" and "date" and gives 11.
  // "unsignedInt" and "integer" contain "int" and give 9.
  if (Has(name, "boolean")) return 6;
  if (Has(name, "int")) return 9;
  if (Has(name, "time")) return 11;
  if (Has(name, "float") || Has(name, "double")) return 1;
  if (Has(name, "date")) return 4;
  if (Has(name, "string")) return 33;
  if (Has(name, "base64Binary")) return 30;
  if (Has(name, "anyType")) return kSOAPKind_AnyTypeText;
  // Any other name, such as "xsd:decimal", falls back to 2.
  return 2;
}

uint8_t SOAP_LookupArrayType(uint8_t arrayKind) {
  switch (arrayKind) {
    case 14: return 1;
    case 15: case 16: return 9;
    case 17: return 4;
    case 18: return 2;
    case 21: return 0;
    case 22: return 6;
    // Kind 34 falls here with every non-array kind, giving 33.
    default: return 33;
  }
}

bool SOAP_IsArray(uint8_t kind) {
  switch (kind) {
    case 14: case 15: case 16: case 17: case 18: case 21: case 22: case 34:
      return true;
    default:
      return false;
  }
}

// The element is zeroed before GetArrayCVElem fills it. owns says whether it holds storage to
// dispose. A failed read leaves out untouched.
void SOAP_GetTabElem(const ChampVar& array, int32_t index, VStringOrBlob& out) {
  if (!SOAP_IsArray(array.kind)) return;
  ChampVar element;
  std::memset(&element, 0, sizeof element);
  bool owns = false;
  if (GetArrayCVElem(array, index, -1, element, owns, false) != 0) return;
  VSOAPClient::CVtoText(element, out);
  if (owns) DisposeCV(element);
}

// The first '[' and the first ']' are found independently. "x]3[" gives 0 because close comes
// before open, and "int[]" gives 0.
int32_t GetArraySizeFromArrayType(const kelp::VString& text) {
  kelp::VIndex open = text.FindUniChar('['), close = text.FindUniChar(']');
  if (open < 0 || close < 0 || close <= open) return 0;
  return int32_t(text.SubString(open + 1, close - open - 1).GetLong8());
}

bool SOAP_CheckTagCharacters(const kelp::VString& text) {
  // Only the space is refused. Tabs and punctuation pass.
  if (text.IsEmpty() || text.FindUniChar(' ') >= 0) return false;
  return !(text[0] >= '0' && text[0] <= '9');
}

// ------------------------------------------------------------------------------------------------
// Values to texts

void VSOAPClient::CVtoText(const ChampVar& value, VStringOrBlob& out) {
  // Asked at each conversion: the offset changes with daylight saving while the program runs.
  CVtoText(value, out, kelp::VSystem::GetGMTOffset());
}

void VSOAPClient::CVtoText(const ChampVar& value, VStringOrBlob& out, int32_t gmtOffset) {
  std::string text;
  switch (value.kind) {
    case kCV_String:
    case kCV_Text:
    case kCV_FixedString:
    // Text kinds go through CVToString straight into out, skipping the std::string path below.
    case kCV_Unicode: {
      kelp::VString s;
      CVToString(value, s);
      out.SetString(s);
      return;
    }
    case kCV_Real:
      text = RealText(CVGet<double>(value, kCVOff_Payload));
      break;
    // Each field is zero-padded: year 1, December 31 gives "0001-12-31".
    case kCV_Date: {
      datum d = CVGet<datum>(value, kCVOff_Payload);
      AppendPadded(text, d.year, 4);
      text += '-';
      AppendPadded(text, d.month, 2);
      text += '-';
      AppendPadded(text, d.day, 2);
      break;
    }
    // Unlike default, Undefined falls through with empty text, so out becomes an empty string.
    case kCV_Undefined:
      break;
    case kCV_Boolean:
      // Any nonzero byte writes "1".
      text = CVGet<uint8_t>(value, kCVOff_Payload) ? "1" : "0";
      break;
    case kCV_Integer:
      text = std::to_string(CVGet<int16_t>(value, kCVOff_Payload));
      break;
    case kCV_Longint:
      text = std::to_string(CVGet<int32_t>(value, kCVOff_Payload));
      break;
    case kCV_Long8:
      text = std::to_string(CVGet<int64_t>(value, kCVOff_Payload));
      break;
    case kCV_Time: {
      // The seconds are widened to 64 bits before negation. Hours are not wrapped, so 90000 gives
      // "25:00:00". Example: 3661 with offset 7200 gives "01:01:01+02:00".
      int64_t seconds = CVGet<int32_t>(value, kCVOff_Payload);
      if (seconds < 0) text += '-';
      int64_t s = seconds < 0 ? -seconds : seconds;
      AppendPadded(text, s / 3600, 2);
      text += ':';
      AppendPadded(text, (s / 60) % 60, 2);
      text += ':';
      AppendPadded(text, s % 60, 2);
      int64_t offset = gmtOffset;
      text += offset < 0 ? '-' : '+';
      // For offset -16200: 16200/3600 is 4, and (16200%3600)/60 is 30, giving "-04:30". Leftover
      // seconds of the offset are dropped.
      if (offset < 0) offset = -offset;
      AppendPadded(text, offset / 3600, 2);
      text += ':';
      AppendPadded(text, (offset % 3600) / 60, 2);
      break;
    }
    case kCV_Blob: {
      char** handle = CVGet<char**>(value, kCVOff_BlobHandle);
      // A null handle leaves out as it was.
      if (handle) out.SetBlob(handle);
      return;
    }
    default:
      return;  // no SOAP text: the holder stays as it was
  }
  out.SetString(kelp::VString(std::string_view(text)));
}

// ------------------------------------------------------------------------------------------------
// Texts to values

void VSOAPClient::TextToCv(const VQ7Database* database, const kelp::VString& rawText, ChampVar& value) {
  kelp::VString text = rawText.Composed();
  // The target kind is the one the caller already set in value.
  switch (value.kind) {
    case kCV_String:
    case kCV_Text:
    case kCV_FixedString:
    case kCV_Unicode:
    case kSOAPKind_AnyTypeText:
    case kSOAPKind_AnyTypeDOM: {
      VStringToCV(text, value);
      bool changed = false;
      // With no database, the Unicode policy argument is true. The changed flag is not used.
      ConformToUnicodePolicy(database ? WithUnicodeLanguage(database) : true, value, true, &changed);
      return;
    }
    case kCV_Real:
      CVSet<double>(value, kCVOff_Payload, ParseReal(text));
      return;
    case kCV_Date: {
      // Starts from the current payload, so fields that ExtractDate does not reach keep their
      // values.
      datum d = CVGet<datum>(value, kCVOff_Payload);
      ExtractDate(text, d);
      CVSet<datum>(value, kCVOff_Payload, d);
      return;
    }
    case kCV_Boolean: {
      // An empty text is no "true": a peer that sends <flag/> means false.
      bool isFalse = text.IsEmpty() || text == kelp::VString("0") ||
                     text.EqualTo(kelp::VString("false"), kelp::CompareOptions::Insensitive);
      // Only an empty text, "0" and "false" in any case read false. "no" and "yes" both read true.
      CVSet<uint8_t>(value, kCVOff_Payload, isFalse ? 0 : 1);
      return;
    }
    case kCV_Integer:
      // Parsed at 64 bits, then cast to the field's width.
      CVSet<int16_t>(value, kCVOff_Payload, int16_t(ParseInteger(text)));
      return;
    case kCV_Longint:
      CVSet<int32_t>(value, kCVOff_Payload, int32_t(ParseInteger(text)));
      return;
    case kCV_Long8:
      CVSet<int64_t>(value, kCVOff_Payload, int64_t(ParseInteger(text)));
      return;
    case kCV_Time: {
      int32_t seconds = 0;
      // The result of ExtractTime is ignored, so an unreadable text keeps 0 seconds.
      ExtractTime(text, seconds);
      CVSet<int32_t>(value, kCVOff_Payload, seconds);
      return;
    }
    case kCV_Blob: {
      // The UTF-8 bytes of the text are stored as they are, not Base64-decoded: "hé" gives 3
      // bytes.
      std::string bytes = text.ToUTF8();
      BufferToCv(bytes.data(), int32_t(bytes.size()), value);
      return;
    }
    default:
      return;
  }
}

void VSOAPClient::BufferToCv(const void* bytes, int32_t length, ChampVar& value) {
  // Non-BLOB kinds, negative lengths and a failed allocation all leave value unchanged. A length
  // of 0 still allocates an empty handle.
  if (value.kind != kCV_Blob || length < 0) return;
  char** handle = nouvhandle(length);
  if (!handle) return;
  if (length > 0) std::memcpy(*handle, bytes, size_t(length));
  CVSet<int32_t>(value, kCVOff_BlobSize, length);
  CVSet<char**>(value, kCVOff_BlobHandle, handle);
}

// The year runs up to the first '-', the month up to the second, and the day up to 'T' or the end.
// "2024-3-5T10:00:00" gives 2024, 3, 5. With only one '-', just the year is set.
bool VSOAPClient::ExtractDate(const kelp::VString& text, datum& date) {
  kelp::VIndex p = text.FindUniChar('-');
  if (p < 0) return true;
  date.year = int16_t(text.SubString(0, p).GetLong8());
  kelp::VIndex q = text.FindUniChar('-', p + 1);
  if (q < 0) return true;
  date.month = int16_t(text.SubString(p + 1, q - p - 1).GetLong8());
  kelp::VIndex t = text.FindUniChar('T', q + 1);
  kelp::VIndex end = t >= 0 ? t : text.GetLength();
  date.day = int16_t(text.SubString(q + 1, end - q - 1).GetLong8());
  return true;
}

// Returns the reader's own result, unlike ExtractDate.
bool VSOAPClient::ExtractTime(const kelp::VString& text, int32_t& seconds) { return EvalTime(text, &seconds); }
