// The field descriptors of imports and exports and their conversions between values and text.
#include "tools/importexport/ie_field.h"

#include <cstdlib>
#include <string>

#include "core/text/dates.h"
#include "core/text/localization_manager.h"
#include "core/text/number_formats.h"
#include "core/value/array_elements.h"
#include "core/value/array_statistics.h"
#include "core/value/conversions.h"
#include "core/value/value_text_forms.h"
#include "language/runtime/base_context.h"
#include "language/runtime/field_data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/table_context.h"
#include "platform/basalt/vduration.h"
#include "structure/strata_table_proxy.h"
#include "tools/importexport/ie.h"

using kelp::VString;

namespace {

// The flags of an element stored from a converted value: convert, booleans and numbers into each other.
constexpr int32_t kStoreConverted = kCVAdjust_Convert | kCVAdjust_BoolNumbers;

// Kind codes are grouped for GetFxValue. Each group takes its own padding byte from the settings,
// and a kind in none of the three groups is not padded.
bool IsNumericPadKind(uint8_t kind) { return kind == 1 || kind == 8 || kind == 9 || kind == 25 || kind == 35; }
bool IsAlphaPadKind(uint8_t kind) { return kind == 0 || kind == 2 || kind == 6 || kind == 24; }
bool IsDatePadKind(uint8_t kind) { return kind == 4 || kind == 11; }

// The scope of a variable by its name: "<>" interprocess, else process.
uint8_t VariableScope(const VString& name) { return name.BeginsWith(VString("<>")) ? 2 : 1; }

// A real read from a file: the first comma is the decimal point, the text read in the XML number
// form (C locale); empty or unreadable text gives 0.
double RealFromText(const VString& text) {
  // Only the first comma becomes a point, and leading blanks are skipped: " 3,25" reads 3.25, and
  // "1,234,5" becomes "1.234,5", which reads 1.234.
  std::string bytes = text.ToUTF8();
  if (size_t comma = bytes.find(','); comma != std::string::npos) bytes[comma] = '.';
  size_t begin = bytes.find_first_not_of(" \t");
  if (begin == std::string::npos) return 0;
  char* end = nullptr;
  double value = std::strtod(bytes.c_str() + begin, &end);
  // If strtod consumed nothing the answer is 0. Text after the number is ignored, so "12abc" reads
  // 12.
  return end == bytes.c_str() + begin ? 0 : value;
}

}  // namespace

// Strings and texts get Unicode-text arrays and times get time arrays; every other kind keeps its
// own code. MakeColumn uses this to pick a column's kind.
uint8_t ConverType(uint8_t kind) {
  switch (kind) {
    case kCV_String:
    case kCV_Text:
      return kCV_UnicodeArray;
    case kCV_Time:
      return kCV_TimeArray;
    default:
      return kind;
  }
}

// ------------------------------------------------------------------------------------------------
// IE_Field

IE_Field::IE_Field(IE* engine) : fEngine(engine) { BuildEmptyCV(kCV_Undefined, 0, fColumn); }

// The column starts undefined, so the first write builds it through MakeColumn.
IE_Field::IE_Field(uint8_t kind, const VString& name, IE* engine) : fEngine(engine), fKind(kind), fName(name) {
  BuildEmptyCV(kCV_Undefined, 0, fColumn);
}

// Frees the column and the link item the field owns.
IE_Field::~IE_Field() {
  effcv(fColumn);
  delete fLinkItem;
}

// Gives the default fixed widths by kind. For kinds 0 and 24 linked to a table field, the field's
// declared length is used when it lies from 1 to 14, otherwise 15: a length of 8 gives 8 and a
// length of 40 gives 15.
int16_t IE_Field::GetDfltLen() const {
  switch (fKind) {
    case 0:
    case 24: {
      if (fLinkItem && fLinkItem->IsTableField()) {
        kelp::sWORD length = 0;
        VStrataTableProxy::GetFieldKind(fLinkItem->GetTable(), fLinkItem->GetField(), &length, false);
        if (length > 0 && length < 15) return length;
      }
      return 15;
    }
    case 2: return 15;
    case 1: case 35: return 16;
    case 4: case 11: return 8;
    case 6: case 8: case 9: case 25: return 10;
    default: return 0;
  }
}

// Stores a clone, so the caller keeps its item, and fKind follows the linked item's type. A null
// item clears the link. clearColumn is not used at this level.
void IE_Field::SetLinkItem(const IE_Item* item, bool /*clearColumn*/) {
  delete fLinkItem;
  fLinkItem = item ? item->Clone() : nullptr;
  if (fLinkItem) fKind = fLinkItem->GetType();
}

// The output is cleared first, so an unlinked field yields an empty name.
void IE_Field::GetName(VString& out, bool decorated, bool withLength) const {
  out.Clear();
  if (fLinkItem) fLinkItem->GetName(out, decorated, withLength);
}

// An unlinked field yields a null table, field 0 and an empty variable.
void IE_Field::Get(VStrataTableProxy*& table, int16_t& field, VString& variable) const {
  table = nullptr;
  field = 0;
  variable.Clear();
  if (fLinkItem) fLinkItem->Get(table, field, variable);
}

// Only array columns hold values. A held count of -1, or one at or past the array's count, means
// the whole array: with 200 elements, 37 gives 37 and -1 gives 200.
int32_t IE_Field::GetValuesHeld() const {
  if (!IsArrayKind(fColumn.kind)) return 0;
  int32_t count = CVArrayCount(fColumn);
  return (fValuesHeld >= 0 && fValuesHeld < count) ? fValuesHeld : count;
}

// n counts from 0.
bool IE_Field::HasValue(int32_t n) const { return n >= 0 && n < GetValuesHeld(); }

void IE_Field::ClearColumn() {
  effcv(fColumn);
  // The held count goes back to -1, so a rebuilt column counts in full.
  fValuesHeld = -1;
}

// Builds the column only once: when a column exists it answers 0 and changes nothing. The first
// write's kind therefore fixes the column's kind for every later write.
int32_t IE_Field::MakeColumn(uint8_t kind, int32_t count) {
  if (fColumn.kind != kCV_Undefined) return 0;
  uint8_t arrayKind = ConverType(kind);
  // Fixed-length and Unicode texts keep their characters in a Unicode text column.
  if (arrayKind == kCV_FixedString || arrayKind == kCV_Unicode || arrayKind == kCV_Undefined)
    arrayKind = kCV_UnicodeArray;
  // Legacy pictures are kept in picture arrays.
  if (arrayKind == kCV_LegacyPicture) arrayKind = kCV_Picture;
  fValuesHeld = -1;
  // On error the column is freed and stays undefined, so the next write tries again.
  int32_t error = ResizeArrayCV(fColumn, arrayKind, 0, count, true);
  if (error != 0) effcv(fColumn);
  return error;
}

// Only kinds 1 and 35 have decimals. It counts the '#' and '0' characters that directly follow the
// first '.' of the display format: "0.0#%" gives 2.
int32_t IE_Field::GetDecimal() const {
  if ((fKind != 1 && fKind != 35) || fDisplayFormat.IsEmpty()) return 0;
  kelp::VIndex point = fDisplayFormat.FindUniChar('.');
  if (point < 0) return 0;
  int32_t count = 0;
  for (kelp::VIndex i = point + 1; i < fDisplayFormat.GetLength(); ++i) {
    kelp::UniChar c = fDisplayFormat[i];
    if (c != '#' && c != '0') break;
    ++count;
  }
  return count;
}

// --- element reads

int32_t IE_Field::GetValue(ChampVar& value, int32_t n) const {
  // The value is set to undefined first, so on every error the caller still holds a value it can
  // free.
  BuildEmptyCV(kCV_Undefined, 0, value);
  if (!IsArrayKind(fColumn.kind)) return kCVErr_KindRefused;
  ChampVar element;
  bool owns = false;
  // Array elements count from 1: n = 0 reads element 1.
  int32_t error = GetArrayCVElem(fColumn, n + 1, 0, element, owns, false);
  if (error != 0) return error;
  // An element the read owns is moved bit for bit into value. Otherwise copycv copies it, and a
  // false answer is reported as kCVErr_Memory.
  if (owns) {
    std::memcpy(&value, &element, sizeof value);
    return 0;
  }
  return copycv(element, value) ? 0 : kCVErr_Memory;
}

namespace {

// Element n + 1 of field's column read through a scalar reader (numbers and booleans convert into
// each other); T() when there is none.
template <class T>
T ReadScalar(const IE_Field& field, int32_t n, bool (*reader)(const ChampVar&, T*, bool)) {
  // A failed read leaves T{} (false, 0 or 0.0). The value is freed either way.
  ChampVar value;
  T out{};
  if (field.GetValue(value, n) == 0) reader(value, &out, true);
  effcv(value);
  return out;
}

// Wraps CVToLong with the reader signature that ReadScalar takes.
bool ReadLong(const ChampVar& cv, int32_t* out, bool booleans) { return CVToLong(cv, out, booleans); }

}  // namespace

// Each reader is called with true, so booleans and numbers read as each other.
bool IE_Field::GetBoolValue(int32_t n) const { return ReadScalar<bool>(*this, n, CVToBool); }
int32_t IE_Field::GetLongValue(int32_t n) const { return ReadScalar<int32_t>(*this, n, ReadLong); }
double IE_Field::GetRealValue(int32_t n) const { return ReadScalar<double>(*this, n, CVToReal); }

// A failed read, or an element that is not a date, gives the zero date.
void IE_Field::GetDateValue(int32_t n, datum* out) const {
  *out = datum{0, 0, 0};
  ChampVar value;
  if (GetValue(value, n) == 0 && value.kind == kCV_Date) *out = CVGet<datum>(value, kCVOff_Payload);
  effcv(value);
}

// --- element writes

int32_t IE_Field::SetValue(const ChampVar* value, int32_t n) {
  // Unlinked fields and null values are ignored with 0.
  if (!fLinkItem || !value) return 0;
  // The first write creates a column of 200 elements of the value's kind. Storing with
  // kStoreConverted lets a boolean land in a number column.
  if (int32_t error = MakeColumn(value->kind, 200)) return error;
  ChampVar copy;
  copy2cv(*value, copy);
  return SetArrayCVElem(fColumn, n + 1, 0, copy, kStoreConverted);
}

int32_t IE_Field::SetValueAsString(const ChampVar& value, int32_t n) {
  VString text;
  // Alpha values convert through CVToString. Any other value, or a failed conversion, goes through
  // wChampVarToString. The text is then parsed as the link's kind.
  if (!IsAlphaKind(value.kind) || !CVToString(value, text)) wChampVarToString(value, 0, text, 0, nullptr);
  return SetValue(text, n, false);
}

int32_t IE_Field::SetBoolValue(int32_t n, bool value) {
  ChampVar cell;
  BuildEmptyCV(kCV_Boolean, 0, cell);
  CVSet<uint8_t>(cell, kCVOff_Payload, value ? 1 : 0);
  int32_t error = SetValue(&cell, n);
  // A column that refuses the kind receives the value as text instead.
  return error == kCVErr_KindRefused ? SetValueAsString(cell, n) : error;
}

int32_t IE_Field::SetDateValue(int32_t n, const datum& value) {
  ChampVar cell;
  BuildEmptyCV(kCV_Date, 0, cell);
  CVSet<datum>(cell, kCVOff_Payload, value);
  int32_t error = SetValue(&cell, n);
  return error == kCVErr_KindRefused ? SetValueAsString(cell, n) : error;
}

const VString& IE_Field::BooleanWord(bool value) const {
  // The words are read once per field and cached for every later call.
  if (!fBooleanWordsRead) {
    gs(fTrueWord, 50, 7);
    gs(fFalseWord, 50, 8);
    fBooleanWordsRead = true;
  }
  return value ? fTrueWord : fFalseWord;
}

bool IE_Field::GetBoolFromString(const VString& text) const {
  // Only a field linked to a boolean table field can read true; every other field reads false.
  if (!fLinkItem || !fLinkItem->IsTableField() || fLinkItem->GetType() != kCV_Boolean) return false;
  auto equal = [&](const VString& word) { return text.EqualTo(word, kelp::CompareOptions::Insensitive); };
  // Without a format, "TRUE", "VRAI", "1" or the localized true word count as true, whatever their
  // case: "true" gives true and "yes" gives false unless it is the localized word.
  if (fDisplayFormat.IsEmpty()) {
    const VString& localized = BooleanWord(true);
    return equal(VString("TRUE")) || equal(VString("VRAI")) || equal(VString("1")) ||
           (!localized.IsEmpty() && equal(localized));
  }
  // With a format such as "Yes;No", only text equal to the part before ';' is true. A format
  // without ';' always reads false.
  kelp::VIndex semicolon = fDisplayFormat.FindUniChar(';');
  if (semicolon < 0) return false;
  return equal(fDisplayFormat.SubString(0, semicolon));
}

int32_t IE_Field::SetValue(const VString& text, int32_t n, bool asText) {
  if (!fLinkItem) return 0;
  // The batch size is the engine's ArraySize, or 200 without an engine.
  int32_t batch = fEngine ? fEngine->ArraySize() : 200;
  if (asText) {
    // asText stores into a text column whatever the link's kind.
    if (int32_t error = MakeColumn(kCV_Text, batch)) return error;
    return SetStringInArray(fColumn, n + 1, text) ? 0 : kCVErr_KindRefused;
  }
  uint8_t kind = fLinkItem->GetType();
  if (int32_t error = MakeColumn(kind, batch)) return error;
  // A column that already exists keeps its size: with 200 elements, n = 200 answers out of range.
  if (n + 1 > CVArrayCount(fColumn)) return kCVErr_IndexOutOfRange;
  ChampVar cell;
  switch (kind) {
    case kCV_String:
    case kCV_Text:
    case kCV_FixedString:
    case kCV_Unicode:
      return SetStringInArray(fColumn, n + 1, text) ? 0 : kCVErr_KindRefused;
    case kCV_Integer:
    case kCV_Longint:
      BuildEmptyCV(kCV_Longint, 0, cell);
      // The 64-bit reading is cut to 32 bits.
      CVSet<int32_t>(cell, kCVOff_Payload, int32_t(text.GetLong8()));
      break;
    case kCV_Boolean:
      BuildEmptyCV(kCV_Boolean, 0, cell);
      CVSet<uint8_t>(cell, kCVOff_Payload, GetBoolFromString(text) ? 1 : 0);
      break;
    case kCV_Real:
    case kCV_Float:
      BuildEmptyCV(kCV_Real, 0, cell);
      CVSet<double>(cell, kCVOff_Payload, RealFromText(text));
      break;
    default:
      // Every other kind reads the text the way the language reads typed values.
      StringToChampVar(text, fColumn, n + 1, 0);
      return 0;
  }
  return SetArrayCVElem(fColumn, n + 1, 0, cell, kStoreConverted);
}

// --- formatting

void IE_Field::GetFormattedValue(VString& out, int32_t n, bool asText, bool withBinary) {
  // Engines whose GetKind answers 6 take the XML path.
  if (fEngine && fEngine->GetKind() == 6) {
    GetXMLFormattedValue(out, n, asText, withBinary);
    return;
  }
  _GetFormattedValue(fKind, fDisplayFormat, out, n, asText, withBinary);
}

void IE_Field::GetXMLFormattedValue(VString& out, int32_t n, bool asText, bool withBinary) {
  // The XML forms of dates, times and binaries come with the XML format; until then its values take the
  // plain forms.
  _GetFormattedValue(fKind, fDisplayFormat, out, n, asText, withBinary);
}

void IE_Field::_GetFormattedValue(uint8_t kind, const VString& format, VString& out, int32_t n, bool asText,
                                  bool withBinary) {
  // asText formats as a string, except for fixed-length and Unicode texts, which keep their kind.
  if (asText && kind != kCV_FixedString && kind != kCV_Unicode) kind = kCV_String;
  out.Clear();
  // An element past the held values gives empty text.
  if (!HasValue(n)) return;
  switch (kind) {
    case kCV_String:
    case kCV_Text:
    case kCV_FixedString:
    case kCV_Unicode:
      GetStringFromArrayWithFormat(fColumn, n + 1, out, fDisplayFormatNumber, format.IsEmpty() ? nullptr : &format,
                                   nullptr);
      break;
    case kCV_Real:
    case kCV_Float: {
      double value = GetRealValue(n);
      // The number is written plainly first, then TransUsing applies the format to it.
      strreel(nullptr, value, out, false);
      if (!format.IsEmpty()) TransUsing(out, format, &value);
      break;
    }
    case kCV_Integer:
    case kCV_Longint:
    case kCV_Long8: {
      int64_t number = ReadScalar<int64_t>(*this, n, CVToLong8);
      // The whole 64 bits: the legacy byte-string writer keeps only the low 32.
      out.AppendLong(number);
      if (!format.IsEmpty()) {
        double real = double(number);
        TransUsing(out, format, &real);
      }
      break;
    }
    case kCV_Date: {
      datum date;
      GetDateValue(n, &date);
      FormatQ7Date(date, 0, fDisplayFormatNumber, out);
      break;
    }
    case kCV_Time:
      // The element's long is scaled by 1000 for VDuration: 90 becomes 90000.
      FormatVDuration(kelp::VDuration(kelp::sLONG8(GetLongValue(n)) * 1000), fDisplayFormatNumber, out);
      break;
    case kCV_Boolean: {
      bool value = GetBoolValue(n);
      // With "Yes;No", true gives "Yes" and false gives "No". Without ';' the cached words are
      // used.
      kelp::VIndex semicolon = format.FindUniChar(';');
      if (semicolon >= 0)
        out = value ? format.SubString(0, semicolon)
                    : format.SubString(semicolon + 1, format.GetLength() - semicolon - 1);
      else
        out = BooleanWord(value);
      break;
    }
    case kCV_LegacyPicture:
    case kCV_Blob:
      // Pictures and blobs are written only with withBinary; otherwise the text stays empty.
      if (withBinary) wChampVarToString(fColumn, n + 1, out, 0, nullptr);
      break;
    case kCV_Object:
      if (withBinary) out = VString("[Object]");
      break;
    default:
      break;
  }
}

// Fits the formatted value to fFixedLength; 0 or less leaves it as it is. A longer value is cut:
// with length 5, "123456" becomes "12345". A shorter one is padded by its kind's group, with 32
// when there are no settings.
void IE_Field::GetFxValue(VString& out, int32_t n, bool asText) {
  VString value;
  GetFormattedValue(value, n, asText, false);
  int32_t length = fFixedLength;
  if (length <= 0 || value.GetLength() == length) {
    out = value;
    return;
  }
  if (value.GetLength() > length) {
    out = value.SubString(0, length);
    return;
  }
  IE_Settings* settings = fEngine ? fEngine->GetSettings() : nullptr;
  uint8_t pad = 0;
  bool padded = true;
  if (IsNumericPadKind(fKind)) pad = settings ? settings->fNumericPadding : 32;
  else if (IsAlphaPadKind(fKind)) pad = settings ? settings->fAlphaPadding : 32;
  else if (IsDatePadKind(fKind)) pad = settings ? settings->fDatePadding : 32;
  else padded = false;
  out = value;
  if (!padded) return;
  // A padding byte of 0 would write NUL characters into a text file: a space stands for it.
  kelp::UniChar c = pad ? kelp::UniChar(pad) : kelp::UniChar(' ');
  for (kelp::VIndex i = value.GetLength(); i < length; ++i) out.AppendUniChar(c);
}

// Does nothing here; IE_CritField and IE_VarField fill element n.
void IE_Field::SetValue(int32_t /*n*/) {}

// ------------------------------------------------------------------------------------------------
// Subclasses

IE_StreamField::IE_StreamField(uint8_t kind, const VString& name, int16_t fixedLength, IE* engine)
    : IE_Field(kind, name, engine) {
  fFixedLength = fixedLength;
}

void IE_StreamField::SetLinkItem(const IE_Item* item, bool clearColumn) {
  // A stream field keeps its own kind over the link's type. clearColumn drops the values it held.
  uint8_t kind = fKind;
  IE_Field::SetLinkItem(item, clearColumn);
  fKind = kind;
  if (clearColumn) ClearColumn();
}

void IE_StreamField::GetFormattedValue(VString& out, int32_t n, bool asText, bool /*withBinary*/) {
  // asText gives the plain string with no display format. Otherwise the linked type is used, so
  // values format as the linked field's kind with the stream field's own format.
  if (asText) {
    _GetFormattedValue(kCV_String, VString(), out, n, true, false);
    return;
  }
  uint8_t kind = fLinkItem ? fLinkItem->GetType() : fKind;
  _GetFormattedValue(kind, fDisplayFormat, out, n, false, false);
}

IE_BaseField::IE_BaseField(IE_Item* item, IE* engine) : IE_Field(engine) {
  // The item is taken as it is, not cloned, and ~IE_Field deletes it, so the field owns it.
  fLinkItem = item;
  if (item) fKind = item->GetType();
  // The fixed length defaults by the item's kind through GetDfltLen.
  fFixedLength = GetDfltLen();
}

// Reads the linked table field's current value through a data source and stores it as element n. A
// missing context, base or table leaves the element as it was.
void IE_CritField::SetValue(int32_t n) {
  if (!fLinkItem || !fEngine) return;
  uint8_t kind = fLinkItem->GetType();
  if (MakeColumn(kind, 200) != 0) return;
  VDBLanguageContext* context = fEngine->GetLanguageContext();
  VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
  VDBTableContext* table = base ? base->GetTableContext(fLinkItem->GetTable(), true) : nullptr;
  if (!table) return;
  // The data source is created with new and given back through Release.
  auto* source = new VDataSource_field(table, fLinkItem->GetField(), kDSOption_Convert);
  ChampVar value;
  BuildEmptyCV(kCV_Undefined, 0, value);
  if (source->GetValue(&value) == kDS_OK) {
    ChampVar copy;
    copy2cv(value, copy);
    SetArrayCVElem(fColumn, n + 1, 0, copy, kCVAdjust_Convert);
  }
  source->Release();
}

void IE_VarField::SetValue(int32_t n) {
  if (!fLinkItem || !fEngine) return;
  const VString& name = fLinkItem->GetVariable();
  // The scope follows the name: "<>total" is 2, and any other name is 1.
  auto* source = new VDataSource_variable(fEngine->GetLanguageContext(), VariableScope(name), name, kDSOption_Convert);
  ChampVar value;
  BuildEmptyCV(kCV_Undefined, 0, value);
  // An undefined variable leaves the element as it was.
  if (source->GetValue(&value) == kDS_OK && value.kind != kCV_Undefined) {
    // fKind follows the variable's kind, but the column's kind is fixed by the first defined
    // value.
    fKind = value.kind;
    if (MakeColumn(value.kind, 200) == 0) {
      ChampVar copy;
      copy2cv(value, copy);
      SetArrayCVElem(fColumn, n + 1, 0, copy, kCVAdjust_Convert);
    }
  }
  source->Release();
}
