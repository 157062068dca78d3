// Value text forms: display texts, kind names, typed text parsed back, clipboard copies, and the small
// text functions around them.
#include "core/value/value_text_forms.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/text/byte_strings.h"
#include "core/text/dates.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "core/text/mac_text.h"
#include "core/text/number_formats.h"
#include "core/value/array_elements.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"
#include "platform/vistra/vscrap.h"

using kelp::VString;

namespace {

// Localized string groups.
constexpr kelp::sLONG kTypeNamesGroup = 22;
constexpr kelp::sLONG kWordsGroup = 50;         // 7 true, 8 false, 9 undefined
constexpr kelp::sLONG kValueTextsGroup = 852;   // 2, 4, 10, 11, 12, 13 below
constexpr kelp::sLONG kCommandNamesGroup = 8;   // the language's command names, by number
constexpr kelp::sLONG kJSONErrorPrefix = 2;
constexpr kelp::sLONG kArraySizeSuffix = 4;
constexpr kelp::sLONG kTypeSeparator = 10;
constexpr kelp::sLONG kPointerTypeName = 11;
constexpr kelp::sLONG kBytesMask = 12;
constexpr kelp::sLONG kKilobytesMask = 13;

// The JSON importer's options for typed text, and the clipboard's line-end mode for texts.
constexpr kelp::sLONG kTypedJSONImportOptions = 129;

// The text LocalizeQ7String gives for the group and index, starting from an empty string.
VString Localized(kelp::sLONG group, kelp::sLONG index) {
  VString text;
  LocalizeQ7String(group, index, text);
  return text;
}


// With the hexadecimal option only the low 32 bits are shown, so -1 gives "0xFFFFFFFF"; otherwise
// the full 64-bit value is written in decimal.
VString IntegerText(int64_t value, int32_t options) {
  if (options & kCVText_Hexadecimal) return HexLong(uint32_t(value));
  VString text;
  text.AppendLong(value);
  return text;
}

// Wraps the text in double quotes only when kCVText_Quoted is set; the text inside is left as it
// is.
VString Quoted(const VString& text, int32_t options) {
  if (!(options & kCVText_Quoted)) return text;
  VString out("\"");
  out.AppendString(text).AppendUniChar(u'"');
  return out;
}

// Indices 7 and 8 of the words group hold the localized true and false.
VString BooleanWord(bool value) { return Localized(kWordsGroup, value ? 7 : 8); }

// The seconds are widened to 64 bits before the multiplication by 1000, so large times do not
// overflow: 3600 seconds become 3600000 milliseconds.
VString DurationText(int32_t seconds) {
  VString text;
  FormatVDuration(kelp::VDuration(int64_t(seconds) * 1000), 1, text);
  return text;
}

// The bytes a kind-30 cell (or a kind-3 cell in the legacy handle form) holds: its handle and the
// usable size (never more than the handle holds).
char** BlobHandle(const ChampVar& value, int64_t& size) {
  char** h = CVGet<char**>(value, kCVOff_BlobHandle);
  // The usable size is the smaller of the stored int32 size and the handle's real size, so a
  // stored size that is too large never reads past the handle; no handle gives 0.
  size = h ? std::min<int64_t>(CVGet<int32_t>(value, kCVOff_BlobSize), gethsize(h)) : 0;
  // A negative stored size counts as an empty BLOB.
  if (size < 0) size = 0;
  return h;
}

// The localized size text of MemSizeToString, as a value.
VString MemSize(int64_t size) {
  VString text;
  MemSizeToString(size, text);
  return text;
}

// The number of elements an array's summary shows (rows for a two-dimensional array).
VString ArraySummary(const ChampVar& array, int32_t options) {
  // The count comes first; a two-dimensional array adds " x " and the element count of row 0, or 0
  // when that row cannot be loaded, so 10 rows of 4 give "10 x 4" before the suffix.
  VString summary;
  summary.AppendLong(CVArrayCount(array));
  if (array.kind == kCV_2DArray) {
    ChampVar row;
    summary.AppendString(VString(" x ")).AppendLong(LoadRow(array, 0, row) ? CVArrayCount(row) : 0);
  }
  summary.AppendString(Localized(kValueTextsGroup, kArraySizeSuffix));
  // With kCVText_CurrentElement the current index leads and the summary follows in parentheses, as
  // in "3 (10 x 4 ...)".
  if (!(options & kCVText_CurrentElement)) return summary;
  VString text;
  text.AppendLong(GetArrayCurrentIndex(array)).AppendString(VString(" (")).AppendString(summary).AppendUniChar(u')');
  return text;
}

// The display text of an array (kinds 13 to 22, 26, 31, 32, 34, 39, 41) at index.
VString ArrayText(const ChampVar& array, int32_t index, int32_t options, VDBLanguageContext* context) {
  VString text;
  // The two special indices give the current index or the whole summary; any other index must lie
  // in 0..count, else the text stays empty.
  if (index == kCVText_CurrentIndex) return text.AppendLong(GetArrayCurrentIndex(array));
  if (index == kCVText_WholeArray) return ArraySummary(array, options);
  if (index < 0 || index > CVArrayCount(array)) return text;
  // The type name and current-element options apply to the array, not to each element, so they are
  // removed for the element's text.
  int32_t elementOptions = options & ~(kCVText_TypeName | kCVText_CurrentElement);
  ChampVar element;
  bool owns = false;
  if (array.kind == kCV_2DArray) {
    // A row shows its own summary.
    if (LoadRow(array, index, element)) wChampVarToString(element, kCVText_WholeArray, text, elementOptions, context);
    return text;
  }
  // An element the array cannot give yields an empty text; owns says the element is a copy to
  // release.
  if (GetArrayCVElem(array, index, 0, element, owns, true) != kCVErr_None) return text;
  wChampVarToString(element, kCVText_WholeArray, text, elementOptions, context);
  if (owns) effcv(element);
  return text;
}

// Kinds without a display text.
bool HasNoText(uint8_t kind) {
  // These kinds and ranges give an empty display text in wChampVarToString.
  return kind == kCV_Subtable || kind == kCV_AnyNumber || (kind >= 27 && kind <= 29) || (kind >= 35 && kind <= 37) ||
         (kind >= 43 && kind <= 254);
}

}  // namespace

// Digits are collected from the least significant end and written out in reverse; the loop always
// runs once, so 0 gives "0x0", and 8 digits suffice for 32 bits, as in 255 giving "0xFF".
VString HexLong(uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  char buffer[8];
  int n = 0;
  do {
    buffer[n++] = kDigits[value & 15];
    value >>= 4;
  } while (value != 0);
  VString text("0x");
  while (n > 0) text.AppendUniChar(kelp::UniChar(buffer[--n]));
  return text;
}

// ------------------------------------------------------------------------------------------------
// Display text

void wChampVarToString(const ChampVar& value, int32_t index, VString& text, int32_t options,
                       VDBLanguageContext* context) {
  // The text is cleared first, so kinds without a display text leave it empty.
  text.Clear();
  uint8_t kind = value.kind;
  if (HasNoText(kind)) return;
  int16_t typeLength = 0;
  VString body;
  switch (kind) {
    case kCV_String:
    case kCV_Text:
    case kCV_FixedString:
    case kCV_Unicode:
      CVToString(value, body);
      body = Quoted(body, options);
      // The declared length shows as it was declared (a short string holds 255 bytes).
      if (kind == kCV_String) typeLength = 255;
      if (kind == kCV_FixedString) typeLength = CVGet<int16_t>(value, kCVOff_FixedLength);
      break;
    case kCV_Real: strreel(nullptr, CVGet<double>(value, kCVOff_Payload), body, false); break;
    case kCV_LegacyPicture: {
      int64_t size = 0;
      BlobHandle(value, size);
      body = MemSize(size);
      break;
    }
    case kCV_Picture: {
      const kelp::VPicture* picture = CVPicture(value);
      body = MemSize(picture ? int64_t(picture->GetBytes().size()) : 0);
      break;
    }
    case kCV_Date: FormatQ7Date(CVGet<datum>(value, kCVOff_Payload), 0, 4, body); break;
    case kCV_Undefined: body = Localized(kWordsGroup, 9); break;
    case kCV_Boolean: body = BooleanWord(CVGet<uint8_t>(value, kCVOff_Payload) != 0); break;
    case kCV_Integer: body = IntegerText(CVGet<int16_t>(value, kCVOff_Payload), options); break;
    case kCV_Longint: body = IntegerText(CVGet<int32_t>(value, kCVOff_Payload), options); break;
    case kCV_Time: body = DurationText(CVGet<int32_t>(value, kCVOff_Payload)); break;
    case kCV_LegacyPointer: {
      char** h = CVGet<char**>(value, kCVOff_Payload);
      // Only a handle large enough for a whole record is read; a shorter or missing one shows as
      // the text of a null pointer.
      bool whole = h && gethsize(h) >= int64_t(sizeof(pointeurrec));
      wPointerToString(whole ? reinterpret_cast<const pointeurrec*>(*h) : nullptr, body, context);
      break;
    }
    case kCV_Long8: body.AppendLong(CVGet<int64_t>(value, kCVOff_Payload)); break;
    case kCV_Blob: {
      int64_t size = 0;
      char** h = BlobHandle(value, size);
      // A negative index shows the BLOB's size; an index inside it shows that byte as a number, in
      // hex if asked; an index past the end gives an empty body.
      if (index < 0) body = MemSize(size);
      else if (index < size) body = IntegerText(uint8_t((*h)[index]), options);
      break;
    }
    case kCV_Object:
      // The quoted option asks for the full description rather than the compact JSON text.
      GetJSONValueDescription(kelp::VJSONValue(CVObject(value)), !(options & kCVText_Quoted), body);
      break;
    case kCV_Collection:
      GetJSONValueDescription(kelp::VJSONValue(CVCollection(value)), !(options & kCVText_Quoted), body);
      break;
    case kCV_Pointer: Q7PointerToString(CVPointer(value), context, body); break;
    case kCV_Null: body = kelp::VJSONValue::sNullString; break;
    default:
      // Non-array kinds not handled above give no text at all, not even a type name.
      if (!IsArrayKind(kind)) return;
      // For a string array the declared element length comes from GetCVKind, for the "(length)"
      // suffix.
      if (kind == kCV_StringArray) GetCVKind(value, &typeLength);
      body = ArrayText(value, index, options, context);
      break;
  }
  // With kCVText_TypeName the kind's name and a localized separator go before the body.
  if (options & kCVText_TypeName) {
    TypeKindToString(kind, typeLength, text);
    text.AppendString(Localized(kValueTextsGroup, kTypeSeparator));
  }
  text.AppendString(body);
}

// Kinds 28 and 29 share the names of reals and real arrays; any kind not listed leaves text as it
// was, without the length suffix.
void TypeKindToString(uint8_t kind, int16_t length, VString& text) {
  auto typeName = [](kelp::sLONG index) { return Localized(kTypeNamesGroup, index); };
  auto commandName = [](kelp::sLONG number) { return Localized(kCommandNamesGroup, number); };
  switch (kind) {
    case kCV_String:
    case kCV_FixedString: text = typeName(19); break;
    case kCV_Real:
    case 28: text = typeName(20); break;
    case kCV_Text:
    case kCV_Unicode: text = typeName(22); break;
    case kCV_LegacyPicture:
    case kCV_Picture: text = typeName(23); break;
    case kCV_Date: text = typeName(21); break;
    case kCV_Undefined: text = Localized(kWordsGroup, 9); break;
    case kCV_Boolean: text = typeName(38); break;
    case kCV_Subtable: text = typeName(24); break;
    case kCV_Integer: text = typeName(33); break;
    case kCV_Longint: text = typeName(34); break;
    case kCV_Time: text = typeName(37); break;
    case kCV_RealArray:
    case 29: text = commandName(219); break;
    case kCV_IntegerArray: text = commandName(220); break;
    case kCV_LongintArray:
    case kCV_Long8Array: text = commandName(221); break;
    case kCV_DateArray: text = commandName(224); break;
    case kCV_TextArray:
    case kCV_UnicodeArray: text = commandName(222); break;
    case kCV_PictureArray: text = commandName(279); break;
    case kCV_LegacyPointerArray:
    case kCV_PointerArray: text = commandName(280); break;
    case kCV_StringArray: text = commandName(218); break;
    case kCV_BooleanArray: text = commandName(223); break;
    case kCV_LegacyPointer:
    case kCV_Pointer: text = Localized(kValueTextsGroup, kPointerTypeName); break;
    case kCV_Long8: text = typeName(40); break;
    case kCV_Blob: text = typeName(41); break;
    case kCV_BlobArray: text = commandName(1222); break;
    case kCV_TimeArray: text = commandName(1223); break;
    case kCV_Object: text = typeName(42); break;
    case kCV_ObjectArray: text = commandName(1221); break;
    case kCV_Collection: text = typeName(43); break;
    case kCV_Null: text = VString("null"); break;
    default: return;
  }
  // Only the string kinds show their declared length, as in "(80)".
  if (kind == kCV_String || kind == kCV_FixedString || kind == kCV_StringArray)
    text.AppendUniChar(u'(').AppendLong(length).AppendUniChar(u')');
}

// ------------------------------------------------------------------------------------------------
// Typed text

int32_t EvalIntHexa(const VString& text) {
  // After "0x" hex digits are read up to the first other character, so "0x1G" gives 1; more than 8
  // digits keep only the last 8, since higher bits are shifted out.
  std::u16string_view t = text.View();
  if (t.size() >= 2 && t[0] == u'0' && (t[1] == u'x' || t[1] == u'X')) {
    uint32_t value = 0;
    for (size_t k = 2; k < t.size(); ++k) {
      char16_t c = t[k];
      int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                  : c >= u'a' && c <= u'f' ? c - u'a' + 10
                  : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                           : -1;
      if (digit < 0) break;
      value = (value << 4) | uint32_t(digit);
    }
    return int32_t(value);
  }
  // Any other text is read as a 64-bit number and cut to its low 32 bits, so 4294967297 gives 1.
  return int32_t(uint32_t(uint64_t(text.GetLong8())));
}

namespace {

// The byte at position of a BLOB (or of a legacy picture handle) set from typed text, when the
// position lies within it and the number within 0..255.
void SetTypedByte(const VString& text, ChampVar& value, int32_t position) {
  int64_t size = 0;
  char** h = BlobHandle(value, size);
  if (!h || position < 0 || position >= size) return;
  int32_t byte = EvalIntHexa(text);
  // Numbers outside 0..255 are ignored, so "0x100" leaves the byte unchanged, as does a position
  // outside the BLOB.
  if (byte < 0 || byte > 255) return;
  (*h)[position] = char(byte);
}

// The text into a kind-2 value: the new handle replaces the old one only once it exists.
void SetTypedText(const VString& text, ChampVar& value) {
  char** h = nullptr;
  // When the text cannot be turned into a handle the cell keeps its old text.
  if (VStringToQ7TextHandle(text, &h) != 0) return;
  ccrecord old = CVGet<ccrecord>(value, kCVOff_Payload);
  ccrecord record{0, nullptr};
  ccrecord_FromHandle(h, record);
  CVSet<ccrecord>(value, kCVOff_Payload, record);
  // The old handle is freed only after the new record is stored, so the cell never points to freed
  // memory.
  effhandle(old.h);
}

// Typed text into an object reference kept in a cell's payload at offset.
void UpdateObjectInCell(const VString& text, ChampVar& cell) {
  kelp::VJSONObject* object = CVObject(cell);
  // UpdateJSONObject may fill the object in place, create one, or release it and leave null;
  // whichever pointer results is stored back in the cell.
  UpdateJSONObject(object, text);
  CVSet<kelp::VJSONObject*>(cell, kCVOff_Payload, object);
}

// The JSON array typed text holds, or null.
kelp::VJSONArray* RetainTypedArray(const VString& text) {
  // Parse errors are kept out of the caller's error context; text that parses as something other
  // than an array also gives null. The caller owns the retained reference.
  kelp::StErrorContextInstaller silence(false);
  kelp::VJSONValue parsed;
  if (kelp::VJSONImporter::ParseString(text, parsed, kTypedJSONImportOptions) != kelp::VE_OK) return nullptr;
  kelp::VJSONArray* array = parsed.GetArray();
  if (array) array->Retain();
  return array;
}

// A scalar element of an array set from typed text.
template <class T>
void SetTypedElement(ChampVar& array, int32_t index, uint8_t kind, T payload) {
  // A fresh cell of the element kind carries the payload, and SetArrayCVElem stores it with no
  // adjust flags.
  ChampVar cell;
  BuildEmptyCV(kind, 0, cell);
  CVSet<T>(cell, kCVOff_Payload, payload);
  SetArrayCVElem(array, index, 0, cell, 0);
}

// The integer reading of the language's byte texts (every digit counts, any other character is
// skipped, each '-' changes the sign) over the first 255 bytes of the text, in the full 64 bits: the
// 32-bit reading would turn 12345678901 into another number.
int64_t TypedLong8(const VString& text) {
  unsigned char bytes[256];
  VStringToMacPString(text, bytes, 256);
  uint64_t magnitude = 0;
  bool negative = false;
  // bytes[0] is the Pascal length; for "1-2" the digits give 12 and one '-' makes it -12, while
  // "--5" gives 5. Overflow wraps in the unsigned magnitude.
  for (int i = 1; i <= bytes[0]; ++i) {
    if (bytes[i] >= '0' && bytes[i] <= '9') magnitude = magnitude * 10 + uint64_t(bytes[i] - '0');
    else if (bytes[i] == '-') negative = !negative;
  }
  // The negation is done on the unsigned value before conversion, so it is defined even for the
  // largest magnitude.
  return int64_t(negative ? 0 - magnitude : magnitude);
}

void SetTypedArrayElement(const VString& text, ChampVar& array, int32_t index) {
  // The current index is set from the typed number cut to 16 bits.
  if (index == kCVText_CurrentIndex) {
    SetArrayCurrentIndex(array, int16_t(EvalIntHexa(text)));
    return;
  }
  // Only indices 0..count are typed in; others leave the array unchanged.
  if (index < 0 || index > CVArrayCount(array)) return;
  switch (array.kind) {
    case kCV_RealArray: SetTypedElement<double>(array, index, kCV_Real, EvalReal(text)); break;
    case kCV_IntegerArray: SetTypedElement<int16_t>(array, index, kCV_Integer, int16_t(EvalIntHexa(text))); break;
    case kCV_LongintArray: SetTypedElement<int32_t>(array, index, kCV_Longint, EvalIntHexa(text)); break;
    case kCV_DateArray: {
      datum date{0, 0, 0};
      EvalDate(text, &date);
      SetTypedElement<datum>(array, index, kCV_Date, date);
      break;
    }
    case kCV_TextArray:
    case kCV_StringArray:
    case kCV_UnicodeArray: SetStringInArray(array, index, text); break;
    case kCV_BooleanArray: SetTypedElement<uint8_t>(array, index, kCV_Boolean, EvalBool(text) ? 1 : 0); break;
    case kCV_Long8Array: SetTypedElement<int64_t>(array, index, kCV_Long8, TypedLong8(text)); break;
    case kCV_TimeArray: {
      int32_t seconds = 0;
      EvalTime(text, &seconds);
      SetTypedElement<int32_t>(array, index, kCV_Time, seconds);
      break;
    }
    case kCV_ObjectArray: {
      ChampVar element;
      bool owns = false;
      if (GetArrayCVElem(array, index, 0, element, owns, false) != kCVErr_None) return;
      kelp::VJSONObject* before = CVObject(element);
      // When empty text clears the object, UpdateJSONObject releases this extra reference rather
      // than the one the element holds.
      kelp::RetainRefCountable(before);  // our own reference while the text is applied
      ChampVar updated = element;
      UpdateObjectInCell(text, updated);
      // A different pointer means a new object or none, which the element takes over; the same
      // pointer means the object was updated in place and the extra reference is dropped.
      if (CVObject(updated) != before) {
        // A new object, or none: the element takes it over.
        SetArrayCVElem(array, index, 0, updated, kCVAdjust_Move);
      } else {
        kelp::ReleaseRefCountable(before);
      }
      break;
    }
    default: break;  // pictures and pointers are not typed in
  }
}

}  // namespace

void StringToChampVar(const VString& text, ChampVar& value, int32_t index, int32_t column) {
  switch (value.kind) {
    // A short string takes the text as a Pascal string in its 256-byte payload.
    case kCV_String: VStringToMacPString(text, reinterpret_cast<unsigned char*>(CVPayload(value)), 256); break;
    case kCV_FixedString: {
      // The declared length is clamped to 0..255, and the buffer is one byte longer for the Pascal
      // length byte.
      int16_t declared = std::clamp<int16_t>(CVGet<int16_t>(value, kCVOff_FixedLength), 0, 255);
      VStringToMacPString(text, reinterpret_cast<unsigned char*>(&value) + kCVOff_FixedString, declared + 1);
      break;
    }
    case kCV_Real: CVSet<double>(value, kCVOff_Payload, EvalReal(text)); break;
    case kCV_Text: SetTypedText(text, value); break;
    case kCV_Blob:
    case kCV_LegacyPicture: SetTypedByte(text, value, index); break;
    case kCV_Date: {
      datum date{0, 0, 0};
      EvalDate(text, &date);
      CVSet<datum>(value, kCVOff_Payload, date);
      break;
    }
    case kCV_Boolean: CVSet<uint8_t>(value, kCVOff_Payload, EvalBool(text) ? 1 : 0); break;
    // Integers are read in decimal only and cut to 16 bits, unlike longints, which also take hex.
    case kCV_Integer: CVSet<int16_t>(value, kCVOff_Payload, int16_t(text.GetLong8())); break;
    case kCV_Longint: CVSet<int32_t>(value, kCVOff_Payload, EvalIntHexa(text)); break;
    case kCV_Time: {
      int32_t seconds = 0;
      EvalTime(text, &seconds);
      CVSet<int32_t>(value, kCVOff_Payload, seconds);
      break;
    }
    case kCV_Long8: CVSet<int64_t>(value, kCVOff_Payload, TypedLong8(text)); break;
    case kCV_Unicode:
      // The Unicode cell is released and rebuilt from the text.
      DisposeCV(value);
      VStringToCV(text, value);
      break;
    case kCV_Object: UpdateObjectInCell(text, value); break;
    case kCV_Collection: {
      kelp::VJSONArray* old = CVCollection(value);
      kelp::VJSONArray* typed = nullptr;
      // Empty text clears the collection; text that is not a JSON array leaves it unchanged.
      if (!text.IsEmpty()) {
        typed = RetainTypedArray(text);
        if (!typed) return;  // not a JSON array: unchanged
      }
      CVSet<kelp::VJSONArray*>(value, kCVOff_Payload, typed);
      // The old array is released only after the new one is stored.
      kelp::ReleaseRefCountable(old);
      break;
    }
    case kCV_2DArray:
      // A non-negative index picks a row, column names the element within it, and the edited row
      // is stored back; a negative index, such as the current index, applies to the array itself.
      if (index >= 0) {
        ChampVar row;
        if (index > CVArrayCount(value) || !LoadRow(value, index, row)) return;
        SetTypedArrayElement(text, row, column);
        StoreRow(value, index, row);
      } else {
        SetTypedArrayElement(text, value, index);
      }
      break;
    default:
      if (IsArrayKind(value.kind)) SetTypedArrayElement(text, value, index);
      break;
  }
}

// ------------------------------------------------------------------------------------------------
// Clipboard

void CopyChampVarToScrap(const ChampVar& value, int32_t index, int32_t options, kelp::VScrap& clipboard) {
  // The display text is made without a language context, so pointers to variables show as they do
  // without one.
  auto putDisplayText = [&](int32_t at) {
    VString text;
    wChampVarToString(value, at, text, options, nullptr);
    clipboard.PutText(text, kelp::eCRM_NATIVE);
  };
  uint8_t kind = value.kind;
  switch (kind) {
    case kCV_String:
    case kCV_Text:
    case kCV_FixedString:
    case kCV_Unicode: {
      VString text;
      CVToString(value, text);
      // String kinds copy their plain text, quoted only when asked, rather than their display
      // text.
      clipboard.PutText(Quoted(text, options), kelp::eCRM_NATIVE);
      return;
    }
    case kCV_Picture:
      if (const kelp::VPicture* picture = CVPicture(value)) clipboard.PutPicture(*picture);
      return;
    case kCV_LegacyPicture: {
      int64_t size = 0;
      // A legacy picture's bytes are wrapped as a picture, using the clipped size of BlobHandle.
      if (char** h = BlobHandle(value, size)) clipboard.PutPicture(kelp::VPicture(std::string_view(*h, size_t(size))));
      return;
    }
    case kCV_2DArray: {
      // The whole array or its current index copies the display text; a valid row is copied as a
      // whole, which puts the row's own summary.
      if (index == kCVText_WholeArray || index == kCVText_CurrentIndex) {
        putDisplayText(index);
      } else if (index >= 0 && index <= CVArrayCount(value)) {
        ChampVar row;
        if (LoadRow(value, index, row)) CopyChampVarToScrap(row, kCVText_WholeArray, options, clipboard);
      }
      return;
    }
    case kCV_TextArray:
    case kCV_PictureArray:
    case kCV_StringArray:
    case kCV_BlobArray:
    case kCV_UnicodeArray: {
      if (index == kCVText_WholeArray || index == kCVText_CurrentIndex) {
        putDisplayText(index);
        return;
      }
      // Elements must lie in 0..count, and BLOB array elements put nothing on the clipboard.
      if (index < 0 || index > CVArrayCount(value) || kind == kCV_BlobArray) return;
      if (kind == kCV_PictureArray) {
        ChampVar element;
        bool owns = false;
        if (GetArrayCVElem(value, index, 0, element, owns, false) == kCVErr_None && CVPicture(element))
          clipboard.PutPicture(*CVPicture(element));
        return;
      }
      VString text;
      if (GetStringFromArray(value, index, text) == kCVErr_None) clipboard.PutText(Quoted(text, options), kelp::eCRM_NATIVE);
      return;
    }
    case kCV_Blob: {
      int64_t size = 0;
      char** h = BlobHandle(value, size);
      // The whole BLOB is copied as a hex dump; a byte index, or a BLOB without a handle, copies
      // the display text instead.
      if (index < 0 && h) {
        VString dump;
        if (EncodeAscii(*h, int32_t(size), dump)) clipboard.PutText(dump, kelp::eCRM_NATIVE);
      } else {
        putDisplayText(index);
      }
      return;
    }
    default:
      // These kinds put nothing on the clipboard; every other kind copies its display text at
      // index.
      if (kind == kCV_Subtable || kind == kCV_Integer || kind == kCV_AnyNumber || (kind >= 27 && kind <= 29) ||
          (kind >= 35 && kind <= 39) || kind > kCV_PointerArray)
        return;
      putDisplayText(index);
      return;
  }
}

// ------------------------------------------------------------------------------------------------
// Small text functions

void wPointerToString(const pointeurrec* record, VString& text, VDBLanguageContext* context) {
  kelp::IRefCountable* pointer = nullptr;
  // A temporary pointer is built from the record through the pointer services when they are
  // installed; with no record or no service the text is that of a null pointer.
  if (record && GetQ7PointerServices().createFromLegacy) pointer = GetQ7PointerServices().createFromLegacy(*record);
  Q7PointerToString(pointer, context, text);
  kelp::ReleaseRefCountable(pointer);
}

void MemSizeToString(int64_t size, VString& text) {
  // Below 10240 bytes the size is shown in bytes; from there on in whole kilobytes, truncated, so
  // 10240 gives 10 and 15000 gives 14.
  bool small = size < 10240;
  int64_t shown = small ? size : size >> 10;
  VString mask = Localized(kValueTextsGroup, small ? kBytesMask : kKilobytesMask);
  text.Clear();
  text.AppendLong(shown);
  double real = double(shown);
  TransUsing(text, mask, &real);
}

int32_t Percentage(double part, double whole, VString* text) {
  int32_t percent = 0;
  if (whole != 0) {
    // The share is truncated toward zero, so 1 of 3 gives 33 and -1 of 3 gives -33; a zero whole,
    // or a result that is not finite, gives 0, and the rest is clamped to the int32 range.
    double value = std::trunc(part * 100.0 / whole);
    if (std::isfinite(value))
      percent = int32_t(std::clamp(value, double(std::numeric_limits<int32_t>::min()),
                                   double(std::numeric_limits<int32_t>::max())));
  }
  if (text) {
    text->Clear();
    text->AppendLong(percent);
  }
  return percent;
}

bool EncodeAscii(const void* bytes, int32_t length, VString& text) {
  text.Clear();
  if (length <= 0 || !bytes) return true;
  // The capacity fits exactly: n bytes take 2n digits and n - 1 separators. Empty or null input
  // gives an empty text and true; false only when the capacity cannot be reserved.
  if (!text.EnsureCapacity(kelp::VIndex(3 * int64_t(length) - 1))) return false;
  static const char kDigits[] = "0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (int32_t i = 0; i < length; ++i) {
    // A newline starts each group of 16 bytes and a space separates the others, so 17 bytes make
    // one full line and then a second line with one pair.
    if (i > 0) text.AppendUniChar(i % 16 == 0 ? u'\n' : u' ');
    text.AppendUniChar(kelp::UniChar(kDigits[p[i] >> 4])).AppendUniChar(kelp::UniChar(kDigits[p[i] & 15]));
  }
  return true;
}

void GetJSONValueDescription(const kelp::VJSONValue& value, bool compact, VString& text) {
  text.Clear();
  // Errors raised while describing go to this local context instead of the caller's.
  kelp::StErrorContextInstaller errors(false);
  // Non-compact objects use their own description; an undefined value shows its name only when not
  // compact.
  if (value.IsObject() && !compact) {
    value.GetObject()->GetDescription(text);
  } else if (value.IsUndefined()) {
    if (!compact) text = kelp::VJSONValue::sUndefinedString;
  } else {
    // Compact text uses the default writer options, otherwise the base options.
    kelp::VJSONWriter writer(compact ? kelp::JSON_WRITER_DEFAULT : kelp::JSON_WRITER_BASE);
    writer.StringifyValue(value, text);
  }
  // Any error replaces the whole text with the localized prefix and the error's description.
  if (kelp::VErrorBase* error = errors.GetContext().GetLast()) {
    text = Localized(kValueTextsGroup, kJSONErrorPrefix);
    text.AppendString(error->GetDescription());
  }
}

void UpdateJSONObject(kelp::VJSONObject*& object, const VString& text) {
  // Empty text releases the object and leaves null.
  if (text.IsEmpty()) {
    kelp::ReleaseRefCountable(object);
    object = nullptr;
    return;
  }
  kelp::VJSONValue parsed;
  {
    kelp::StErrorContextInstaller silence(false);
    // Text that does not parse, or parses to something other than an object, leaves the object and
    // its pointer untouched.
    if (kelp::VJSONImporter::ParseString(text, parsed, kTypedJSONImportOptions) != kelp::VE_OK) return;
  }
  const kelp::VJSONObject* source = parsed.GetObject();
  if (!source) return;
  // An existing object keeps its identity: names missing from the typed object are removed, then
  // every typed property is set in the typed order, so holders of the same pointer see the update.
  if (object) {
    std::vector<VString> lacking;
    for (kelp::VIndex i = 0; i < object->GetCount(); ++i) {
      VString name = object->GetNthName(i);
      if (!source->HasProperty(name)) lacking.push_back(name);
    }
    for (const VString& name : lacking) object->RemoveProperty(name);
  } else {
    // With no object yet a new one is created, and the caller's pointer now owns it.
    object = new kelp::VJSONObject;
  }
  for (kelp::VJSONPropertyConstOrderedIterator it(source); it.IsValid(); ++it)
    object->SetProperty(it.GetName(), it.GetValue());
}

void EscapeControlChars(VString& text) {
  static const struct {
    const char* what;
    const char* with;
  } kEscapes[] = {{"\\", "\\\\"}, {"\n", "\\n"}, {"\r", "\\r"}, {"\t", "\\t"}, {"\f", "\\f"}, {"\v", "\\v"}};
  // The backslash is escaped first, so the backslashes inserted for the other characters are not
  // doubled again; a newline becomes the two characters "\n".
  for (const auto& e : kEscapes) text.ReplaceAll(VString(e.what), VString(e.with));
}
