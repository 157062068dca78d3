// The string commands: the text of a value, substrings, case, searching, inserting, deleting,
// replacing, overwriting, keywords and splitting. Positions count UTF-16 code units from 1, and
// positions and counts out of range are clamped, never reported.
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "commands/text/text_command_support.h"
#include "commands/text/text_commands.h"
#include "commands/xml_manager.h"
#include "commands/xml_settings.h"
#include "core/text/dates.h"
#include "core/text/localization_manager.h"
#include "core/text/mac_text.h"
#include "core/text/number_formats.h"
#include "core/text/uni_to_mac_converter.h"
#include "core/value/array_elements.h"
#include "core/value/array_sort.h"
#include "core/value/champvar.h"
#include "core/value/legacy_forms.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vjson_value.h"

using kelp::VIndex;
using kelp::VString;

namespace {

constexpr int32_t kMaxCount = 2147483647;
constexpr int32_t kLastCharCode = 0xFFFD;  // codes above are not characters of a text
constexpr size_t kMaxByteText = 31999;     // the bytes a text handle of the byte mode holds at most

VString StringParam(runtimeq7Link* link, int32_t n) {
  VString text;
  GetStringParam(link, n, text);
  return text;
}

// The shortest text that reads back as the same real, in the XML schema's form.
VString RealToXMLString(double value) {
  if (std::isnan(value)) return VString("NaN");
  if (std::isinf(value)) return VString(value > 0 ? "INF" : "-INF");
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return VString(std::string_view(buffer, ec == std::errc() ? size_t(end - buffer) : 0));
}

// A text format of a number command resolved for the value kind.
VString ResolvedFormat(runtimeq7Link* link, uint8_t kind) {
  VString format = StringParam(link, 2);
  transformat(GetCurrentNumberFormatHost(), format, kind);
  return format;
}

bool IsSpace(kelp::UniChar c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xA0 || c == 0x3000; }

// The pieces of text between occurrences of separator (each code unit a piece when separator is
// empty), with empty pieces kept or not and spaces around pieces trimmed or not.
std::vector<VString> SubStrings(const VString& text, const VString& separator, bool keepEmpty, bool trim) {
  std::vector<VString> pieces;
  auto add = [&](VIndex start, VIndex end) {
    if (trim) {
      while (start < end && IsSpace(text[start])) ++start;
      while (end > start && IsSpace(text[end - 1])) --end;
    }
    if (start < end || keepEmpty) pieces.push_back(text.SubString(start, end - start));
  };
  if (text.IsEmpty()) return pieces;
  if (separator.IsEmpty()) {
    for (VIndex i = 0; i < text.GetLength(); ++i) add(i, i + 1);
    return pieces;
  }
  VIndex start = 0;
  for (;;) {
    VIndex found = text.Find(separator, start);
    if (found < 0) break;
    add(start, found);
    start = found + separator.GetLength();
  }
  add(start, text.GetLength());
  return pieces;
}

// Fills the text array parameter n with the words of text (once each with unique).
void FillKeywords(runtimeq7Link* link, const VString& text, bool unique) {
  std::vector<std::pair<VIndex, VIndex>> words;
  kelp::VIntlMgr* intl = text_commands::IntlMgr(link);
  intl->GetWordBoundariesWithOptions(text, words, intl->GetWordOptions());
  ChampVar array;
  BuildEmptyCV(kCV_Undefined, 0, array);
  // A text array of the language's kind: script bytes in byte mode.
  if (text_commands::IsByteMode(link)) NewStrArray(array, 0);
  else NewStrUnicodeArray(array, 0);
  for (auto [start, end] : words) {
    VString word = text.SubString(start, end - start);
    if (unique && FindStringInArray(array, word, 1, GetLinkContext(link)) > 0) continue;
    AddStringToArray(array, word);
  }
  SetParamCV(link, 2, array);
  DisposeCV(array);
}

}  // namespace

void do_chaine(runtimeq7Link* link) {
  uint8_t kind = GetParamKind(link, 1);
  bool formatted = link->fParameterCount >= 2;
  VString out;
  switch (kind) {
    case kCV_String:
    case kCV_Text:
    case kCV_FixedString:
    case kCV_Unicode:
      out = StringParam(link, 1);
      break;
    case kCV_Real: {
      double value = GetRealParam(link, 1);
      if (!formatted) {
        strreel(nullptr, value, out, false);
        break;
      }
      VString format = ResolvedFormat(link, kCV_Real);
      if (format.IsASCII() && format.ToUTF8() == "&xml") {
        out = RealToXMLString(value);
        break;
      }
      strreel(nullptr, value, out, false);
      TransUsing(GetCurrentNumberFormatHost(), out, format, &value);
      break;
    }
    case kCV_Integer:
    case kCV_Longint:
    case kCV_Long8: {
      out.AppendLong(GetLongParam(link, 1));
      if (formatted) TransUsing(GetCurrentNumberFormatHost(), out, ResolvedFormat(link, kind), nullptr);
      break;
    }
    case kCV_Date: {
      datum date{};
      GetDateParam(link, 1, &date);
      int32_t seconds = link->fParameterCount >= 3 ? GetLongParam(link, 3) : 0;
      int32_t format = formatted ? GetShortParam(link, 2) : 1;
      FormatQ7Date(date, seconds, format, out);
      break;
    }
    case kCV_Time: {
      kelp::VDuration duration;
      duration.FromNbMilliseconds(kelp::sLONG8(GetTimeParam(link, 1)) * 1000);
      FormatVDuration(duration, formatted ? GetShortParam(link, 2) : 1, out);
      break;
    }
    case kCV_Boolean:
      gs(out, 50, GetBoolParam(link, 1) ? 7 : 8);
      break;
    case kCV_Undefined:
      break;
    case kCV_Null:
      out = VString("null");
      break;
    default:
      zsyntax(54, link);
      return;
  }
  text_commands::ReturnText(link, out);
}

void do_sous_chaine(runtimeq7Link* link) {
  auto range = [link](int64_t length) {
    int64_t start = GetLongParam(link, 2);
    return text_commands::SubstringRange(length, start, link->fParameterCount >= 3 ? GetLongParam(link, 3) : length);
  };
  if (text_commands::IsByteMode(link)) {
    // Other kinds than texts give no result.
    if (!IsAlphaKind(GetParamKind(link, 1))) return;
    std::string bytes = text_commands::BytesParam(link, 1);
    text_commands::Range r = range(int64_t(bytes.size()));
    text_commands::ReturnBytes(link, std::string_view(bytes).substr(size_t(r.from), size_t(r.count)));
    return;
  }
  VString text = StringParam(link, 1);
  text_commands::Range r = range(text.GetLength());
  returnString(link, r.count ? text.SubString(VIndex(r.from), VIndex(r.count)) : VString());
}

void do_majminus(runtimeq7Link* link) {
  VString out;
  text_commands::IntlMgr(link)->ToUpperLowerCase(StringParam(link, 1), out, !IsStarParam(link, 2),
                                                 link->fCommandNumber == 13);
  text_commands::ReturnText(link, out);
}

void do_position(runtimeq7Link* link) {
  // In byte mode the texts are searched as the characters of their bytes; positions and lengths
  // count bytes.
  const bool bytes = text_commands::IsByteMode(link);
  std::string textBytes;
  VString searched = StringParam(link, 1);
  VString text;
  if (bytes) {
    textBytes = text_commands::BytesParam(link, 2);
    MacStringToVString(textBytes.data(), int64_t(textBytes.size()), text);
  } else {
    text = StringParam(link, 2);
  }
  const int64_t length = bytes ? int64_t(textBytes.size()) : text.GetLength();
  bool exact = false;
  int64_t start = 1;
  int32_t lengthTarget = 0;  // the parameter that receives the matched length, or 0
  if (IsStarParam(link, 3)) {
    exact = true;
  } else if (link->fParameterCount >= 3) {
    start = std::max<int64_t>(GetLongParam(link, 3), 1);
    if (IsStarParam(link, 4)) exact = true;
    else if (link->fParameterCount >= 4) {
      lengthTarget = 4;
      exact = IsStarParam(link, 5);
    }
  }
  if (text.IsEmpty() || searched.IsEmpty()) {
    returnLong(link, 0);
    return;
  }
  if (start > length) {
    if (lengthTarget) SetLongParam(link, lengthTarget, 0);
    returnLong(link, 0);
    return;
  }
  VIndex from = VIndex(start - 1), found, matched = 0;
  if (bytes) {
    VString before;
    MacStringToVString(textBytes.data(), start - 1, before);
    from = before.GetLength();
  }
  if (!exact) {
    found = text_commands::Collator(link)->Find(text, from, searched, false, matched);
  } else {
    found = searched.GetLength() == 1 ? text.FindUniChar(searched[0], from) : text.Find(searched, from);
    matched = found >= 0 ? searched.GetLength() : 0;
  }
  if (bytes && found >= 0) {
    int64_t at = GetScriptCharsByteLength(textBytes.data(), length, found);
    matched = VIndex(GetScriptCharsByteLength(textBytes.data() + at, length - at, matched));
    found = VIndex(at);
  }
  if (lengthTarget) SetLongParam(link, lengthTarget, found >= 0 ? matched : 0);
  returnLong(link, found >= 0 ? found + 1 : 0);
}

void do_longueur(runtimeq7Link* link) {
  int32_t length = 0;
  bool characters = !text_commands::IsByteMode(link);
  // An argument the call already evaluated into a cell is measured where it lies: a per-record
  // formula calls this once per record, and a copy of the text only to count it is most of the cost.
  if (IsParamPassed(link, 1)) {
    const auto* cell = reinterpret_cast<const ChampVar*>(link->fParameters[0]);
    if (cell && cell->refmark != kMarkReference) {
      GetCVCharLength(*cell, &length, characters);
      returnLong(link, length);
      return;
    }
  }
  ChampVar value;
  GetParamCV(link, 1, &value);
  GetCVCharLength(value, &length, characters);
  DisposeCV(value);
  returnLong(link, length);
}

void do_carac(runtimeq7Link* link) {
  int32_t code = GetLongParam(link, 1);
  if (text_commands::IsByteMode(link)) {
    // A double-byte script takes the code's big-endian bytes without their leading zeros; a
    // single-byte script one byte below 256.
    std::string bytes;
    VUniToMacConverter* converter = GetApplicationConverter();
    if (converter && converter->IsDoubleByte()) {
      uint32_t value = uint32_t(code);
      for (int shift = 24; shift >= 0; shift -= 8)
        if (!bytes.empty() || (value >> shift) != 0 || shift == 0) bytes.push_back(char(value >> shift));
    } else if (code >= 0 && code < 256) {
      bytes.push_back(char(code));
    }
    text_commands::ReturnBytes(link, bytes);
    return;
  }
  if (code < 0 || code > kLastCharCode) {
    returnString(link, VString());
    return;
  }
  kelp::UniChar c = kelp::UniChar(code);
  returnString(link, &c, 1);
}

void do_ascii(runtimeq7Link* link) {
  if (text_commands::IsByteMode(link)) {
    std::string bytes = text_commands::BytesParam(link, 1);
    returnLong(link, firstAsciiDoubleByteValue(bytes.data(), kelp::sLONG(bytes.size())));
    return;
  }
  VString text = StringParam(link, 1);
  returnLong(link, text.IsEmpty() ? 0 : text[0]);
}

void do_insertstring(runtimeq7Link* link) {
  if (text_commands::IsByteMode(link)) {
    std::string text = text_commands::BytesParam(link, 1);
    std::string inserted = text_commands::BytesParam(link, 2);
    int64_t position = GetLongParam(link, 3);
    // A text handle holds at most 31,999 bytes: a longer result leaves the text as it was.
    if (!inserted.empty() && text.size() + inserted.size() <= kMaxByteText)
      text.insert(size_t(text_commands::InsertionIndex(int64_t(text.size()), position)), inserted);
    text_commands::ReturnBytes(link, text);
    return;
  }
  VString text = StringParam(link, 1);
  VString inserted = StringParam(link, 2);
  int64_t position = GetLongParam(link, 3);
  if (!inserted.IsEmpty()) text.Insert(inserted, VIndex(text_commands::InsertionIndex(text.GetLength(), position)));
  returnString(link, text);
}

void do_deletestring(runtimeq7Link* link) {
  if (text_commands::IsByteMode(link)) {
    std::string text = text_commands::BytesParam(link, 1);
    text_commands::Range r =
        text_commands::DeletedRange(int64_t(text.size()), GetLongParam(link, 2), GetLongParam(link, 3));
    text.erase(size_t(r.from), size_t(r.count));
    text_commands::ReturnBytes(link, text);
    return;
  }
  VString text = StringParam(link, 1);
  text_commands::Range r = text_commands::DeletedRange(text.GetLength(), GetLongParam(link, 2), GetLongParam(link, 3));
  if (r.count) text.Remove(VIndex(r.from), VIndex(r.count));
  returnString(link, text);
}

void do_replacestring(runtimeq7Link* link) {
  VString text = StringParam(link, 1);
  VString old = StringParam(link, 2);
  VString replacement = StringParam(link, 3);
  int32_t count = kMaxCount;
  bool exact = false;
  if (IsStarParam(link, 4)) {
    exact = true;
  } else if (link->fParameterCount >= 4) {
    count = GetLongParam(link, 4);
    exact = IsStarParam(link, 5);
  }
  if (old.IsEmpty() || old.GetLength() > text.GetLength() || count <= 0) {
    text_commands::ReturnText(link, text);
    return;
  }
  if (exact) {
    VString out;
    VIndex from = 0, replaced = 0;
    for (; replaced < count; ++replaced) {
      VIndex found = text.Find(old, from);
      if (found < 0) break;
      out.AppendUniChars(text.GetCPointer() + from, found - from);
      out.AppendString(replacement);
      from = found + old.GetLength();
    }
    out.AppendUniChars(text.GetCPointer() + from, text.GetLength() - from);
    text_commands::ReturnText(link, out);
    return;
  }
  text_commands::Collator(link)->Exchange(text, old, replacement, count, false);
  text_commands::ReturnText(link, text);
}

void do_changechar(runtimeq7Link* link) {
  if (text_commands::IsByteMode(link)) {
    std::string text = text_commands::BytesParam(link, 1);
    std::string chars = text_commands::BytesParam(link, 2);
    text_commands::Range r =
        text_commands::OverwrittenRange(int64_t(text.size()), GetLongParam(link, 3), int64_t(chars.size()));
    text.replace(size_t(r.from), size_t(r.count), chars, 0, size_t(r.count));
    text_commands::ReturnBytes(link, text);
    return;
  }
  VString text = StringParam(link, 1);
  VString chars = StringParam(link, 2);
  text_commands::Range r = text_commands::OverwrittenRange(text.GetLength(), GetLongParam(link, 3), chars.GetLength());
  if (r.count) text.Replace(chars.SubString(0, VIndex(r.count)), VIndex(r.from), VIndex(r.count));
  returnString(link, text);
}

void do_convertcase(runtimeq7Link* link) {
  if (text_commands::IsByteMode(link)) {
    // The byte mode reads the text, the script and the conversion, and answers an empty text handle.
    text_commands::BytesParam(link, 1);
    GetShortParam(link, 2);
    GetLongParam(link, 3);
    text_commands::ReturnBytes(link, std::string_view());
    return;
  }
  // Unicode texts come back unchanged.
  returnString(link, StringParam(link, 1));
}

void do_GetTextKeywords(runtimeq7Link* link) { FillKeywords(link, StringParam(link, 1), IsStarParam(link, 3)); }

void do_GetPictureKeywords(runtimeq7Link* link) {
  // Pictures keep no keywords yet: the array is emptied.
  FillKeywords(link, VString(), IsStarParam(link, 3));
}

void do_ConcatString(runtimeq7Link* link) {
  // The values' texts, under the XML settings of the process.
  kelp::VRefPtr<VXMLSettings> settings = VXMLMgr::RetainSettings(link);
  VString pieces;
  for (int32_t n = 2; n <= link->fParameterCount; ++n) {
    VString piece;
    if (VXMLMgr::GetXMLTextParam(link, n, piece, true, *settings, false)) pieces += piece;
  }
  kelp::VRefPtr<VDataSource> target = kelp::VRefPtr<VDataSource>::Adopt(CreateDataSource(link, 1, false));
  if (!target) {
    ReportDataSourceError(link->fBlock, kDS_NotAssignable, kCV_Text, false, 0);
    return;
  }
  // A text grows; anything else becomes the pieces alone.
  VString text;
  EDataSourceError code = kDS_OK;
  if (IsAlphaKind(target->GetValueKind())) code = target->GetString(text);
  if (code == kDS_OK) {
    text += pieces;
    code = target->SetString(text);
  }
  ReportDataSourceError(link->fBlock, code, kCV_Text, false, 0);
}

void do_SplitString(runtimeq7Link* link) {
  VString text = StringParam(link, 1);
  VString separator = StringParam(link, 2);
  int32_t options = link->fParameterCount >= 3 ? GetLongParam(link, 3) : 0;
  auto* array = new kelp::VJSONArray();
  for (VString& piece : SubStrings(text, separator, (options & 1) == 0, (options & 2) != 0))
    array->Push(kelp::VJSONValue(std::move(piece)));
  ChampVar* result = link->fResult;
  if (result) {
    DisposeCV(*result);
    BuildEmptyCV(kCV_Collection, 0, *result);
    CVSet<kelp::VJSONArray*>(*result, kCVOff_Payload, array);  // the cell takes the reference
  } else {
    array->Release();
  }
}
