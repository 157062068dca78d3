// The SYLK engine: the "ID;" line, one cell line per value, the "E" line; texts quoted with their
// carriage returns escaped, numbers read with either decimal separator.
#include "tools/importexport/sylk_ie.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vstream.h"
#include "tools/importexport/ie_field.h"
#include "tools/importexport/q7_ie.h"

using kelp::VString;

namespace {

constexpr char16_t kEscape = 0x1B;

// The number after a part's letter (0 when there is none).
int32_t PartNumber(std::u16string_view part) {
  int64_t value = 0;
  for (size_t k = 1; k < part.size() && part[k] >= u'0' && part[k] <= u'9'; ++k) {
    value = value * 10 + (part[k] - u'0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return int32_t(value);
}

// Walks the parts of a cell line after its first ";": calls part(letter, text) for each; a K part
// whose value is quoted runs to the last quotation mark of the line.
template <class Part>
void WalkParts(std::u16string_view line, Part part) {
  size_t k = line.find(u';');
  while (k != std::u16string_view::npos && k + 1 < line.size()) {
    size_t start = k + 1;
    if (line[start] == u'K' && start + 1 < line.size() && line[start + 1] == u'"') {
      size_t last = line.rfind(u'"');
      std::u16string_view text = last > start + 1 ? line.substr(start + 2, last - start - 2) : std::u16string_view();
      if (!part(u'"', text)) return;
      k = line.find(u';', std::max(last, start + 1));
      continue;
    }
    size_t end = line.find(u';', start);
    std::u16string_view text = line.substr(start, end == std::u16string_view::npos ? end : end - start);
    if (!text.empty() && !part(text[0], text)) return;
    k = end;
  }
}

// The effective line-ending platform of an export.
bool WindowsLines(const IE& engine) {
  uint8_t platform = engine.GetSettings()->fPlatform;
  if (platform == kIEPlatform_Automatic) platform = engine.fLinePlatform;
  return platform == kIEPlatform_Windows;
}

// An unquoted number as the process reads numbers: every "." becomes the locale's decimal
// separator, and a "," before the last of them (a thousands separator) is dropped.
VString LocalNumber(std::u16string_view text) {
  kelp::VIntlMgr* intl = kelp::VIntlMgr::GetCurrent();
  std::u16string separator = intl ? std::u16string(intl->GetDecimalSeparator().View()) : std::u16string(u".");
  if (separator.empty()) separator = u".";
  std::u16string out;
  for (char16_t c : text) {
    if (c == u'.') out += separator;
    else out.push_back(c);
  }
  size_t last = out.rfind(separator);
  if (last != std::u16string::npos) {
    size_t comma = out.find(u',');
    if (comma != std::u16string::npos && comma < last) out.erase(comma, 1);
  }
  return VString(std::u16string_view(out));
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Export

bool SYLK_IE::Write_SYLK_StringFile(const VString& text) {
  const char16_t* escape = WindowsLines(*this) ? u"\x1B :" : u"\x1B =";
  std::u16string value(u"\"");
  std::u16string_view chars = text.View();
  for (size_t k = 0; k < chars.size(); ++k) {
    // A line break inside a value would end the cell's line and lose the rest of the value: every
    // break (CR, LF or both) is written as the escape of a line break.
    if (chars[k] == u'\r') {
      value += escape;
      if (k + 1 < chars.size() && chars[k + 1] == u'\n') ++k;
    } else if (chars[k] == u'\n') {
      value += escape;
    } else {
      value.push_back(chars[k]);
    }
  }
  value.push_back(u'"');
  return Write_StringFile(VString(std::u16string_view(value)));
}

bool SYLK_IE::WriteField(IE_Field* field, int32_t n) {
  if (!Write_File(";K", 2)) return false;
  uint8_t kind = field->GetKind();
  bool formatted = field->GetDisplayFormatNumber() != 0 || !field->GetDisplayFormat().IsEmpty();
  bool text = kind == 0 || kind == 2 || kind == 24 || kind == 33 || kind == 4 || kind == 11 || formatted;
  char number[64];
  number[0] = 0;
  if (text) {
    VString value;
    field->GetFormattedValue(value, n, false, false);
    return Write_SYLK_StringFile(value);
  }
  switch (kind) {
    case 1: case 25: case 35: std::snprintf(number, sizeof number, "%.18G", field->GetRealValue(n)); break;
    case 8: case 9: std::snprintf(number, sizeof number, "%d", field->GetLongValue(n)); break;
    case 6: std::snprintf(number, sizeof number, "%s", field->GetBoolValue(n) ? "TRUE" : "FALSE"); break;
    default: break;
  }
  return Write_File(number, int32_t(std::strlen(number)));
}

int32_t SYLK_IE::WriteHeader() {
  VString producer;
  GetQ7VersionString(producer);
  return Write_File("ID;P", 4) && Write_StringFile(producer) && Write_CR() ? 0 : -1;
}

int32_t SYLK_IE::WriteRecord(int32_t n) {
  int32_t column = 0;
  for (IE_Field* field : fSettings->GetBaseFields()) {
    ++column;
    std::string start = column == 1 ? "C;Y" + std::to_string(fBatchStart + n + 1) + ";X1" : "C;X" + std::to_string(column);
    if (!Write_File(start.data(), int32_t(start.size())) || !WriteField(field, n) || !Write_CR()) return -1;
  }
  return 0;
}

int32_t SYLK_IE::WriteEOF() { return Write_File("E", 1) && Write_CR() ? 0 : -1; }

// ------------------------------------------------------------------------------------------------
// Import

void SYLK_IE::Parse_SYLK_StringFile(VString& text) {
  std::u16string_view chars = text.View();
  std::u16string out;
  for (size_t k = 0; k < chars.size(); ++k) {
    if (chars[k] == kEscape && k + 2 < chars.size() && chars[k + 1] == u' ' && (chars[k + 2] == u'=' || chars[k + 2] == u':')) {
      out.push_back(u'\r');
      k += 2;
    } else {
      out.push_back(chars[k]);
    }
  }
  text = VString(std::u16string_view(out));
}

bool SYLK_IE::NextLine(VString& line, kelp::sLONG8& lineStart) {
  lineStart = GetPos();
  bool ended = Read_Line(line);
  return ended || GetPos() != lineStart;
}

int32_t SYLK_IE::ReadHeader() {
  fDataStart = 0;
  fEnded = false;
  if (!OpenInputStream()) return -1;
  kelp::sLONG8 size = fInputStream->GetSize();
  // The file ends with an "E" line: LF E LF, CR E CR or CR LF E CR LF.
  uint8_t tail[5] = {0, 0, 0, 0, 0};
  bool ends = false;
  if (size >= 3) {
    int count = size >= 5 ? 5 : 3;
    SetPos(size - count);
    for (int k = 0; k < count; ++k) ReadByte(tail[5 - count + k]);
    ends = (tail[2] == tail[4] && (tail[4] == 10 || tail[4] == 13) && tail[3] == 'E') ||
           (size >= 5 && std::memcmp(tail, "\r\nE\r\n", 5) == 0);
  }
  SetPos(0);
  if (!ends) return -1;
  VString first;
  Read_Line(first);
  std::u16string_view chars = first.View();
  if (chars.size() < 3 || (chars[0] != u'I' && chars[0] != u'i') || (chars[1] != u'D' && chars[1] != u'd') || chars[2] != u';') {
    SetPos(0);
    return -1;
  }
  fDataStart = GetPos();
  return 0;
}

int32_t SYLK_IE::BuildCurrentRecord() {
  fCurrentRecord = 0;
  fBatchStart = kIE_NoBatch;
  fRecordCount = 0;
  fEnded = false;
  fSettings->InitStreamFieldList();
  SetPos(fDataStart);
  int32_t answer = 0, firstRow = 0;
  bool stop = false;
  IE_Field* last = nullptr;
  VString line;
  kelp::sLONG8 lineStart = fDataStart;
  while (!stop && NextLine(line, lineStart)) {
    std::u16string_view chars = line.View();
    if (chars.empty()) continue;
    if (chars[0] == u'E') {
      answer = kIE_EndOfData;
      break;
    }
    // Format lines ("F") hold no value; their rows may run ahead of the cells.
    if (chars[0] != u'C') continue;
    WalkParts(chars, [&](char16_t letter, std::u16string_view text) {
      if (letter == u'Y') {
        int32_t row = PartNumber(text);
        if (firstRow == 0) firstRow = row;
        else if (row != firstRow) return !(stop = true);
      } else if (letter == u'"') {
        VString value{text};
        Parse_SYLK_StringFile(value);
        last = fSettings->AddStreamField(GetFieldType(value), VString(), 0, last);
      } else if (letter == u'K') {
        std::u16string_view value = text.substr(1);
        bool boolean = value == u"TRUE" || value == u"FALSE";
        last = fSettings->AddStreamField(boolean ? 6 : 1, VString(), 0, last);
      }
      return true;
    });
  }
  kelp::sLONG8 rowLength = (stop ? lineStart : GetPos()) - fDataStart;
  kelp::sLONG8 size = fInputStream ? fInputStream->GetSize() : 0;
  if (rowLength > 0) fRecordCount = -int32_t(std::clamp<kelp::sLONG8>((size - fDataStart) / rowLength, 1, INT32_MAX));
  SetPos(fDataStart);
  return answer;
}

void SYLK_IE::GiveValue(const VString& value, size_t& current, int32_t row, bool giveValues) {
  const auto& fields = fSettings->GetStreamFields();
  if (current >= fields.size()) return;
  if (giveValues) fields[current]->SetValue(value, row, fPreview);
  ++current;
}

int32_t SYLK_IE::ReadRecord(bool giveValues) {
  const auto& fields = fSettings->GetStreamFields();
  if (fields.empty() || (fEnded && fCurrentRecord >= std::abs(fRecordCount))) {
    fRecordCount = fCurrentRecord;
    return kIE_EndOfData;
  }
  int32_t row = fCurrentRecord - fBatchStart;
  size_t current = 0;
  // A record is one row of cells: it ends at a cell of a later row. A row number that goes back
  // stays in the record (taking it as a new record would read the same line for ever).
  int32_t recordRow = 0;
  bool any = false;
  VString line;
  kelp::sLONG8 lineStart = 0;
  while (true) {
    if (!NextLine(line, lineStart)) {
      // The end of the file: this record is not counted.
      fRecordCount = fCurrentRecord;
      return kIE_EndOfData;
    }
    std::u16string_view chars = line.View();
    if (std::all_of(chars.begin(), chars.end(), [](char16_t c) { return c < 0x20; })) continue;
    if (chars[0] == u'E') {
      if (any) ++fCurrentRecord;
      fRecordCount = -fCurrentRecord;
      fEnded = true;
      return kIE_EndOfData;
    }
    if (chars[0] != u'C') continue;
    bool next = false;
    WalkParts(chars, [&](char16_t letter, std::u16string_view text) {
      switch (letter) {
        case u'Y': {
          int32_t cellRow = PartNumber(text);
          // Only a line after the record's first one can begin the next record: a line naming two
          // rows would otherwise be read again for ever.
          if (recordRow == 0) recordRow = cellRow;
          else if (cellRow > recordRow && any) return !(next = true);
          break;
        }
        case u'X': {
          size_t column = size_t(std::max(PartNumber(text), 1));
          if (column - 1 > current) current = std::min(column - 1, fields.size());
          break;
        }
        case u'"': {
          VString value{text};
          Parse_SYLK_StringFile(value);
          GiveValue(value, current, row, giveValues);
          break;
        }
        case u'K': GiveValue(LocalNumber(text.substr(1)), current, row, giveValues); break;
        default: break;
      }
      return true;
    });
    if (next) {
      SetPos(lineStart);
      ++fCurrentRecord;
      // A later row follows: the estimate of the count is at least one more than the records read.
      if (fRecordCount <= 0 && fCurrentRecord >= -fRecordCount) fRecordCount = -(fCurrentRecord + 1);
      return 0;
    }
    any = true;
    // A first cell without its row is on the row after the records read.
    if (recordRow == 0) recordRow = fCurrentRecord + 1;
  }
}

int32_t SYLK_IE::GetStreamRecord() { return ReadRecord(true); }

int32_t SYLK_IE::SkipStreamRecord() { return ReadRecord(false); }
