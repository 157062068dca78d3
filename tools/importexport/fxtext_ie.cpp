// The fixed-length text engine: padded columns on export; on import the check of the first lines, the
// columns found in the title line or the first record, and every line cut into the columns' widths.
#include "tools/importexport/fxtext_ie.h"

#include <algorithm>
#include <string>

#include "core/text/localization_manager.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtext_converters.h"
#include "tools/importexport/ie_field.h"

using kelp::VString;

namespace {

constexpr int32_t kMaxColumns = 32767;
constexpr int32_t kChunk = 255;
// The check reads lines of at most this many bytes, lines 3 to 102.
constexpr int32_t kCheckLimit = 1024;
constexpr int32_t kCheckedLines = 100;
// The width of the line-number column.
constexpr int32_t kLineNumberWidth = 8;

// The bytes of a 16- or 32-bit unit in the order the character set stores them.
void PutUnit(std::string& out, uint32_t code, int width, bool bigEndian) {
  for (int k = 0; k < width; ++k) {
    int shift = bigEndian ? 8 * (width - 1 - k) : 8 * k;
    out.push_back(char((code >> shift) & 0xFF));
  }
}

// text without the trailing characters equal to padding (a padding of 0 is a space: files written with
// NUL bytes lose those too).
void StripPadding(VString& text, uint8_t padding) {
  std::u16string_view chars = text.View();
  size_t end = chars.size();
  auto isPadding = [&](char16_t c) { return padding == 0 ? (c == u' ' || c == 0) : c == char16_t(padding); };
  while (end > 0 && isPadding(chars[end - 1])) --end;
  if (end < chars.size()) text = VString(chars.substr(0, end));
}

// The kind of the values an export field holds: a table field's own kind, else the field's kind in the
// settings.
uint8_t ValueKind(const IE_Field& field) {
  const IE_Item* item = field.GetLinkItem();
  return item && item->IsTableField() ? item->GetType() : field.GetKind();
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Paddings

bool FxTEXT_IE::PaddingOf(uint8_t kind, uint8_t& padding) const {
  switch (kind) {
    case 1: case 8: case 9: case 25: case 35: padding = fSettings->fNumericPadding; break;
    case 4: case 11: padding = fSettings->fDatePadding; break;
    // 33 is a text variable's kind: a text like the others.
    case 0: case 2: case 6: case 24: case 33: padding = fSettings->fAlphaPadding; break;
    default: padding = fSettings->fAlphaPadding; return false;
  }
  return true;
}

// ------------------------------------------------------------------------------------------------
// Export

bool FxTEXT_IE::Write_PaddedStringFile(const VString& text, int32_t width, uint8_t padding) {
  if (width <= 0) return true;
  std::string bytes;
  EncodeTextCut(text, size_t(width), bytes);
  if (BlankEndMarkers(reinterpret_cast<uint8_t*>(bytes.data()), int32_t(bytes.size()))) ++fBlankedValues;
  // A NUL byte has no place in a text file: no padding in the settings pads with spaces.
  bytes.append(size_t(width) - bytes.size(), char(padding ? padding : ' '));
  return Write_File(bytes.data(), width);
}

int32_t FxTEXT_IE::WriteHeader() {
  // No byte-order mark in this format, whatever the settings say.
  fEndRec = GetActualEndRec();
  const IE_Delimiter& field = fSettings->fFieldDelimiter;
  int fieldLength = DelimiterLength(field), recordLength = DelimiterLength(fEndRec);
  bool ok = true;
  if (fSettings->fHasTitle) ok = Write_StringFile(fSettings->fTitle) && Write_File(fEndRec.data(), recordLength);
  if (fSettings->fWithColumnTitles) {
    bool first = true;
    if (fSettings->fWithLineNumbers) {
      VString title;
      gs(title, 440, 9);
      ok = Write_PaddedStringFile(title, kLineNumberWidth, fSettings->fAlphaPadding) && ok;
      first = false;
    }
    for (IE_Field* base : fSettings->GetBaseFields()) {
      if (!first) ok = Write_File(field.data(), fieldLength) && ok;
      first = false;
      // A column whose values write nothing has no title either, or the title line would be longer than
      // every record and the file would fail the check of its own lines.
      uint8_t padding = 0;
      int32_t width = PaddingOf(ValueKind(*base), padding) ? base->GetFxLen() : 0;
      VString name;
      base->GetName(name, false, false);
      ok = Write_PaddedStringFile(name, width, fSettings->fAlphaPadding) && ok;
    }
    ok = Write_File(fEndRec.data(), recordLength) && ok;
  }
  return ok ? 0 : -1;
}

int32_t FxTEXT_IE::WriteRecord(int32_t n) {
  const IE_Delimiter& field = fSettings->fFieldDelimiter;
  int fieldLength = DelimiterLength(field);
  bool ok = true, first = true;
  if (fSettings->fWithLineNumbers) {
    VString number;
    number.AppendLong(fBatchStart + n + 1);
    ok = Write_PaddedStringFile(number, kLineNumberWidth, fSettings->fNumericPadding);
    first = false;
  }
  VString value;
  for (IE_Field* base : fSettings->GetBaseFields()) {
    if (!first) ok = Write_File(field.data(), fieldLength) && ok;
    first = false;
    uint8_t padding = 0;
    if (!PaddingOf(ValueKind(*base), padding)) continue;
    value.Clear();
    base->GetFormattedValue(value, n, false, false);
    ok = Write_PaddedStringFile(value, base->GetFxLen(), padding) && ok;
  }
  ok = Write_File(fEndRec.data(), DelimiterLength(fEndRec)) && ok;
  return ok ? 0 : -1;
}

// ------------------------------------------------------------------------------------------------
// Import

bool FxTEXT_IE::ReadLineBytes(std::string& bytes, int32_t limit, bool skipRest, bool* control, bool* any) {
  bytes.clear();
  if (control) *control = false;
  if (any) *any = false;
  kelp::sLONG charSet = GetActualCharSet();
  bool bigEndian = charSet == 1 || charSet == 3 || charSet == 5;
  int length = DelimiterLength(fEndRec);
  int matched = 0;
  size_t stored = 0;  // bytes of the matched delimiter characters kept in bytes
  uint32_t code = 0;
  int width = 1;
  while (GetChar(code, &width) == kelp::VE_OK) {
    if (any) *any = true;
    if (length > 0) {
      if (code == fEndRec[size_t(matched)]) {
        if (++matched == length) {
          bytes.resize(bytes.size() - stored);
          if (code == 13) SkipNL();
          return true;
        }
      } else {
        // A character that breaks a match is not tried as the start of a new one.
        matched = 0;
        stored = 0;
      }
    }
    // Line feeds outside the record delimiter are no part of a line.
    if (code == 10) continue;
    if (code < 0x20 && control && !matched) *control = true;
    if (int64_t(bytes.size()) < limit) {
      size_t before = bytes.size();
      if (width == 1) bytes.push_back(char(code));
      else PutUnit(bytes, code, width, bigEndian);
      if (matched) stored += bytes.size() - before;
    } else if (!skipRest) {
      SetPos(GetPos() - width);
      return false;
    }
  }
  return false;
}

int32_t FxTEXT_IE::ReadHeader() {
  fLine2Length = 0;
  fTitleLineFound = false;
  if (int32_t answer = TEXT_IE::ReadHeader()) return answer;
  fEndRec = GetActualEndRec();
  SetPos(fDataStart);
  std::string line1, line2, line;
  bool control = false, any = false;
  ReadLineBytes(line1, kCheckLimit, false, &control, &any);
  bool ended = ReadLineBytes(line2, kCheckLimit, false, &control, &any);
  fLine2Length = int32_t(line2.size());
  // Widths count bytes of the file's character set, so lines of one width are lines of one byte length
  // (with a one-byte set, the same as one length in characters).
  int32_t answer = ended ? 0 : -1;
  for (int32_t k = 0; answer != kIE_EndOfData && ended && k < kCheckedLines; ++k) {
    bool lineEnded = ReadLineBytes(line, kCheckLimit, false, &control, &any);
    if (!lineEnded && int32_t(line.size()) < kCheckLimit) {
      answer = kIE_EndOfData;
      break;
    }
    if (int32_t(line.size()) != fLine2Length) {
      answer = -1;
      break;
    }
    if (control) answer = -1;
  }
  SetPos(fDataStart);
  if (answer == 0 && line1.size() != line2.size()) {
    // The first line is no record of the file: a title line.
    fSettings->fFirstImportedLine = 2;
    fTitleLineFound = true;
  }
  return answer;
}

int32_t FxTEXT_IE::BuildCurrentRecord() {
  fActualCharSet = 0;
  fActualCharSet = GetActualCharSet();
  int32_t first = fSettings->fFirstImportedLine;
  // Settings read after the check do not bring back the title line it found.
  if (fTitleLineFound && first < 2) first = 2;
  fBatchStart = kIE_NoBatch;
  fRecordCount = 0;
  fTotalRecords = 0;
  fCurrentRecord = 0;
  fEndRec = GetActualEndRec();
  CalcEndLen();
  fSettings->InitStreamFieldList();
  const IE_Delimiter& field = fSettings->fFieldDelimiter;
  SetPos(GetBOMLength());

  if (fSettings->fWithColumnTitles) {
    for (int32_t k = 0; k < first - 2; ++k) Skip_Line(&fEndRec);
    IE_Field* last = nullptr;
    for (int32_t columns = 0; columns < kMaxColumns;) {
      VString name;
      uint16_t stop = kIEStop_Field;
      int32_t width = 0;
      bool more = Read_Fx(name, &stop, kChunk, field, fEndRec, &width);
      if (!name.IsEmpty()) {
        last = fSettings->AddStreamField(0, name, int16_t(width), last);
        ++columns;
      }
      if (!more || stop != kIEStop_Field) break;
    }
  } else {
    for (int32_t k = 0; k < first - 1; ++k) Skip_Line(&fEndRec);
  }
  fDataStart = GetPos();

  // The kinds (and, without titles, the columns) from the first record.
  bool ended = false;
  const auto& streamFields = fSettings->GetStreamFields();
  IE_Field* last = streamFields.empty() ? nullptr : streamFields.back();
  for (int32_t column = 0; column < kMaxColumns; ++column) {
    VString value;
    uint16_t stop = kIEStop_Field;
    int32_t width = 0;
    bool more = Read_Fx(value, &stop, kChunk, field, fEndRec, &width);
    if (!more) ended = true;
    // The kind is the value's, not its padding's: "42" and then spaces is a number.
    VString bare = value;
    for (uint8_t padding : {fSettings->fAlphaPadding, fSettings->fNumericPadding, fSettings->fDatePadding})
      StripPadding(bare, padding);
    if (fSettings->fWithColumnTitles) {
      if (size_t(column) < streamFields.size()) streamFields[size_t(column)]->SetKind(GetFieldType(bare));
    } else if (!value.IsEmpty()) {
      last = fSettings->AddStreamField(GetFieldType(bare), VString(), int16_t(width), last);
    }
    if (!more || stop != kIEStop_Field) break;
  }
  kelp::sLONG8 afterFirst = GetPos();
  if (fRecordCount <= 0) {
    // An estimate (negative): the run refreshes it as it reads.
    fFileSize = fInputStream ? fInputStream->GetSize() : fFileSize;
    kelp::sLONG8 line = fLine2Length > 0 ? fLine2Length + DelimiterLength(fEndRec) : afterFirst - fDataStart;
    fRecordCount = line > 0 ? -int32_t(std::max<kelp::sLONG8>(1, (fFileSize - fDataStart) / line)) : 0;
  }
  SetPos(fDataStart);
  return ended ? kIE_EndOfData : 0;
}

int32_t FxTEXT_IE::ReTypeStreamFields() {
  InitBaseRecord();
  SetPos(fDataStart);
  const IE_Delimiter& field = fSettings->fFieldDelimiter;
  for (IE_Field* stream : fSettings->GetStreamFields()) {
    if (stream->GetFxLen() <= 0) continue;
    VString value;
    uint16_t stop = kIEStop_Field;
    bool more = Read_Fx(value, &stop, stream->GetFxLen(), field, fEndRec);
    uint8_t padding = 0;
    PaddingOf(stream->GetKind(), padding);
    StripPadding(value, padding);
    stream->SetKind(GetFieldType(value));
    if (!more || stop == kIEStop_Record) break;
  }
  SetPos(fDataStart);
  return 0;
}

int32_t FxTEXT_IE::GetStreamRecord() {
  const auto& fields = fSettings->GetStreamFields();
  if (fields.empty()) {
    fRecordCount = fCurrentRecord;
    return kIE_EndOfData;
  }
  int64_t total = 0;
  for (IE_Field* stream : fields) total += std::max<int16_t>(stream->GetFxLen(), 0);
  std::string line;
  bool any = false;
  bool ended = ReadLineBytes(line, int32_t(std::min<int64_t>(total, kIE_NoLimit)), true, nullptr, &any);
  if (!ended && (!any || GetInputError() != kelp::VE_OK)) {
    // Nothing left; or a line that a failing medium cut short, which is no record.
    fRecordCount = fCurrentRecord;
    return kIE_EndOfData;
  }
  if (ended && line.empty()) {
    // An empty line is a record of empty values, unless it is the last thing in the file.
    kelp::sLONG8 here = GetPos();
    uint32_t code = 0;
    int width = 0;
    if (GetChar(code, &width) != kelp::VE_OK) {
      fRecordCount = fCurrentRecord;
      return kIE_EndOfData;
    }
    SetPos(here);
  }
  int32_t row = fCurrentRecord - fBatchStart;
  size_t offset = 0;
  for (IE_Field* stream : fields) {
    VString text;
    size_t width = size_t(std::max<int16_t>(stream->GetFxLen(), 0));
    if (offset < line.size()) {
      size_t take = std::min(width, line.size() - offset);
      DecodeText(reinterpret_cast<const uint8_t*>(line.data()) + offset, take, text);
      offset += take;
      uint8_t padding = 0;
      PaddingOf(stream->GetKind(), padding);
      StripPadding(text, padding);
    }
    // The columns a short line lacks are empty for this record.
    stream->SetValue(text, row, fPreview);
  }
  return CountRecord(!ended);
}
