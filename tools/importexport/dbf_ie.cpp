// The dBASE engine: the header and field descriptors, fixed-length records with their deletion flags,
// numbers right-aligned in their widths, dates as eight digits, logicals as one letter.
#include "tools/importexport/dbf_ie.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/text/dates.h"
#include "core/value/conversions.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtext_converters.h"
#include "structure/strata_table_proxy.h"
#include "tools/importexport/ie_field.h"

using kelp::VString;

namespace {

constexpr uint8_t kVersion = 3;
constexpr uint8_t kTerminator = 0x0D;
constexpr uint8_t kEndOfFile = 0x1A;
constexpr size_t kHeaderSize = 32;
constexpr size_t kDescriptorSize = 32;
constexpr size_t kNameSize = 11;
constexpr int32_t kMaxTextWidth = 254;

void PutLE16(std::string& out, uint32_t value) {
  out.push_back(char(value & 0xFF));
  out.push_back(char((value >> 8) & 0xFF));
}

void PutLE32(std::string& out, uint32_t value) {
  PutLE16(out, value & 0xFFFF);
  PutLE16(out, value >> 16);
}

uint32_t LE16(const uint8_t* bytes) { return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8; }
uint32_t LE32(const uint8_t* bytes) { return LE16(bytes) | LE16(bytes + 2) << 16; }

// The number the digits of bytes make, other characters ignored.
int32_t DigitsOf(const uint8_t* bytes, size_t count) {
  int32_t value = 0;
  for (size_t k = 0; k < count; ++k)
    if (bytes[k] >= '0' && bytes[k] <= '9') value = value * 10 + (bytes[k] - '0');
  return value;
}

// The kind of the values a field holds: a table field's own kind (its values are read as that kind,
// whatever the settings call it), else the field's kind in the settings.
uint8_t ValueKind(const IE_Field& field) {
  const IE_Item* item = field.GetLinkItem();
  return item && item->IsTableField() ? item->GetType() : field.GetKind();
}

}  // namespace

kelp::sLONG DBF_IE::GetSettingsCharSet() const {
  if (fSettings && fSettings->fEncoding.IsEmpty()) return kelp::VTextConverters::GetCharSetFromName(VString("IBM437"));
  return IE::GetSettingsCharSet();
}

// ------------------------------------------------------------------------------------------------
// Export

char DBF_IE::TypeLetter(uint8_t kind) {
  switch (kind) {
    case 1: case 25: case 35: return 'F';
    case 4: return 'D';
    case 6: return 'L';
    case 8: case 9: return 'N';
    default: return 'C';
  }
}

int32_t DBF_IE::FieldWidth(const IE_Field& field) {
  uint8_t kind = ValueKind(field);
  switch (TypeLetter(kind)) {
    case 'L': return 1;
    case 'D': return 8;
    default: break;
  }
  // A fixed size the settings give wins over the standard width of the kind.
  int32_t width = field.GetFxLen();
  if (width <= 0 || width == field.GetDfltLen()) {
    switch (kind) {
      case 1: case 35: width = 16; break;
      case 11: width = 8; break;
      case 8: case 9: case 25: width = 10; break;
      case 0: case 2: case 24: case 33: width = 15; break;
      default: width = 0; break;
    }
    // An alpha field keeps its declared length: the standard width of 15 would cut its values.
    const IE_Item* item = field.GetLinkItem();
    if ((kind == 0 || kind == 24) && item && item->IsTableField()) {
      kelp::sWORD declared = 0;
      VStrataTableProxy::GetFieldKind(item->GetTable(), item->GetField(), &declared, false);
      if (declared > 0) width = declared;
    }
  }
  int32_t most = TypeLetter(kind) == 'C' ? kMaxTextWidth : 255;
  return width > most ? most : width;
}

bool DBF_IE::Write_DBF_StringFile(const VString& text, int32_t width, uint8_t padding) {
  if (width <= 0) return true;
  std::string bytes;
  EncodeTextCut(text, size_t(width), bytes);
  bytes.append(size_t(width) - bytes.size(), char(padding));
  return Write_File(bytes.data(), width);
}

bool DBF_IE::WriteNumber(const std::string& digits, size_t integerDigits, int32_t width) {
  std::string text;
  if (digits.size() <= size_t(width)) {
    text.assign(size_t(width) - digits.size(), ' ');
    text += digits;
  } else if (integerDigits <= size_t(width)) {
    // Only decimals are lost.
    text = digits.substr(0, size_t(width));
  } else {
    // The number does not fit: a right-aligned 0, told once for the run (DoExport).
    text.assign(size_t(width) - 1, ' ');
    text += '0';
    ++fNumbersReplaced;
  }
  return Write_File(text.data(), width);
}

bool DBF_IE::DoExport() {
  fNumbersReplaced = 0;
  bool result = IE::DoExport();
  if (fNumbersReplaced > 0) {
    VString line("Export to ");
    line += fSettings->fFilePath;
    line.AppendUTF8(": ").AppendLong(fNumbersReplaced).AppendUTF8(
        fNumbersReplaced == 1 ? " number did not fit its width and was written as 0"
                              : " numbers did not fit their width and were written as 0");
    if (kelp::VProcess* process = kelp::VProcess::Get()) process->GetLogger()->Log(kelp::kMessageWarning, line);
  }
  return result;
}

int32_t DBF_IE::WriteHeader() {
  const auto& fields = fSettings->GetBaseFields();
  uint32_t recordLength = 1;
  for (IE_Field* field : fields) recordLength += uint32_t(FieldWidth(*field));
  uint32_t headerLength = uint32_t(kHeaderSize + 1 + kDescriptorSize * fields.size());
  if (headerLength > 0xFFFF || recordLength > 0xFFFF) {
    // The header's 16-bit lengths cannot hold so many fields: no file rather than a damaged one.
    if (fOutputError == kelp::VE_OK) fOutputError = kelp::VE_INVALID_PARAMETER;
    return -1;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string header;
  header.push_back(char(kVersion));
  header.push_back(char(uint8_t(local.tm_year % 256)));
  header.push_back(char(local.tm_mon + 1));
  header.push_back(char(local.tm_mday));
  PutLE32(header, uint32_t(std::abs(fRecordCount)));
  PutLE16(header, headerLength);
  PutLE16(header, recordLength);
  header.append(20, '\0');
  for (IE_Field* field : fields) {
    char letter = TypeLetter(ValueKind(*field));
    VString name;
    field->GetName(name, false, false);
    std::string descriptor;
    EncodeTextCut(name, kNameSize, descriptor);
    descriptor.append(kNameSize - descriptor.size(), '\0');
    descriptor.push_back(letter);
    descriptor.append(4, '\0');
    descriptor.push_back(char(uint8_t(FieldWidth(*field))));
    descriptor.push_back(char(letter == 'F' ? 2 : field->GetDecimal()));
    descriptor.append(14, '\0');
    header += descriptor;
    // Numbers and dates are written by the engine itself, not through the field's display format.
    if (letter == 'F' || letter == 'N' || letter == 'D') {
      field->SetDisplayFormat(VString());
      field->SetDisplayFormatNumber(letter == 'D' ? 7 : 0);
    }
  }
  header.push_back(char(kTerminator));
  return Write_File(header.data(), int32_t(header.size())) ? 0 : -1;
}

int32_t DBF_IE::WriteRecord(int32_t n) {
  bool ok = Write_File(" ", 1);
  for (IE_Field* field : fSettings->GetBaseFields()) {
    uint8_t kind = ValueKind(*field);
    int32_t width = FieldWidth(*field);
    switch (TypeLetter(kind)) {
      case 'F': {
        std::string digits;
        if (kind == 25) {
          // A 64-bit integer keeps all its digits: a real holds only 53 bits of them.
          ChampVar value;
          int64_t number = 0;
          if (field->GetValue(value, n) == 0) CVToLong8(value, &number, true);
          effcv(value);
          digits = std::to_string(number);
        } else {
          double value = field->GetRealValue(n);
          if (std::isfinite(value)) {
            char buffer[512];
            std::snprintf(buffer, sizeof buffer, "%.18f", value);
            digits = buffer;
          }
        }
        size_t point = digits.find('.');
        // Not finite: no digits fit.
        size_t integer = digits.empty() ? size_t(width) + 1 : (point == std::string::npos ? digits.size() : point);
        ok = WriteNumber(digits, integer, width) && ok;
        break;
      }
      case 'N': {
        std::string digits = std::to_string(field->GetLongValue(n));
        ok = WriteNumber(digits, digits.size(), width) && ok;
        break;
      }
      case 'D': {
        datum date{};
        field->GetDateValue(n, &date);
        char buffer[32] = "00000000";
        if (date.year > 0 && date.year <= 9999 && date.month > 0 && date.day > 0)
          std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", date.year, date.month, date.day);
        ok = Write_File(buffer, 8) && ok;
        break;
      }
      case 'L':
        ok = Write_File(field->GetBoolValue(n) ? "T" : "F", 1) && ok;
        break;
      default: {
        VString value;
        field->GetFormattedValue(value, n, false, false);
        ok = Write_DBF_StringFile(value, width, ' ') && ok;
        break;
      }
    }
  }
  return ok ? 0 : -1;
}

int32_t DBF_IE::WriteEOF() {
  char end = char(kEndOfFile);
  return Write_File(&end, 1) ? 0 : -1;
}

// ------------------------------------------------------------------------------------------------
// Import

int32_t DBF_IE::ReadHeader() {
  fDataStart = 0;
  fFieldCount = 0;
  fRecordLength = 0;
  fHeaderCount = 0;
  fDescriptors.clear();
  if (!OpenInputStream()) return -1;
  SetPos(0);
  uint8_t header[kHeaderSize];
  size_t got = 0;
  while (got < kHeaderSize && ReadByte(header[got])) ++got;
  if (got < 4) return -1;
  // Signed, as the older readers take them: a version byte of 0x80 or more is refused.
  if (int8_t(header[0]) < 3 || int8_t(header[2]) > 12 || int8_t(header[3]) > 31) return -1;
  if (got < kHeaderSize) {
    SetPos(0);
    return kIE_EndOfData;
  }
  uint32_t count = LE32(header + 4);
  uint32_t headerLength = LE16(header + 8);
  uint32_t recordLength = LE16(header + 10);
  uint32_t offset = 0;
  while (true) {
    uint8_t descriptor[kDescriptorSize];
    if (!ReadByte(descriptor[0])) {
      SetPos(0);
      return kIE_EndOfData;
    }
    if (descriptor[0] == kTerminator) break;
    size_t read = 1;
    while (read < kDescriptorSize && ReadByte(descriptor[read])) ++read;
    if (read < kDescriptorSize) {
      SetPos(0);
      return kIE_EndOfData;
    }
    // Descriptors past the header's length, or values past the record's: the lengths disagree with the
    // descriptors, and the records could not be cut.
    if (kHeaderSize + kDescriptorSize * (fDescriptors.size() + 1) + 1 > headerLength) return -1;
    Descriptor field;
    size_t nameLength = 0;
    while (nameLength < kNameSize && descriptor[nameLength] != 0) ++nameLength;
    field.rawName.assign(reinterpret_cast<const char*>(descriptor), nameLength);
    field.type = char(descriptor[11]);
    field.width = descriptor[16];
    field.decimals = descriptor[17];
    field.offset = offset;
    offset += field.width;
    if (1 + offset > recordLength) return -1;
    fDescriptors.push_back(field);
  }
  if (kHeaderSize + kDescriptorSize * fDescriptors.size() + 1 > headerLength) return -1;
  // Every writer makes a record its flag and its values: another length says the header is no dBASE
  // header (a text file that passed the first checks) or a damaged one.
  if (1 + offset != recordLength) return -1;
  fFieldCount = int32_t(fDescriptors.size());
  fRecordLength = uint16_t(recordLength);
  fHeaderCount = count;
  fDataStart = headerLength;
  fRecordCount = count > uint32_t(kIE_NoLimit) ? kIE_NoLimit : int32_t(count);
  return 0;
}

int32_t DBF_IE::BuildCurrentRecord() {
  // The names are in the settings' character set as it is now.
  fActualCharSet = 0;
  fActualCharSet = GetActualCharSet();
  fCurrentRecord = 0;
  fBatchStart = kIE_NoBatch;
  fSettings->InitStreamFieldList();
  IE_Field* last = nullptr;
  for (const Descriptor& field : fDescriptors) {
    VString name;
    DecodeText(reinterpret_cast<const uint8_t*>(field.rawName.data()), field.rawName.size(), name);
    VString bare = name;
    while (!bare.IsEmpty() && bare.View().back() == u' ') bare = VString(bare.View().substr(0, bare.View().size() - 1));
    uint8_t kind = 0;
    switch (field.type) {
      case 'D': kind = 4; break;
      case 'L': kind = 6; break;
      case 'N': kind = field.decimals == 0 ? 9 : 1; break;
      case 'F': kind = 1; break;
      default: kind = 0; break;
    }
    last = fSettings->AddStreamField(kind, bare, int16_t(field.width), last);
  }
  fRecordCount = fHeaderCount > uint32_t(kIE_NoLimit) ? kIE_NoLimit : int32_t(fHeaderCount);
  SetPos(fDataStart);
  return 0;
}

void DBF_IE::Read_DBF_StringFile(const uint8_t* bytes, size_t width, VString& text) {
  while (width > 0 && (bytes[width - 1] == ' ' || bytes[width - 1] == 0)) --width;
  DecodeText(bytes, width, text);
}

int32_t DBF_IE::NextLiveRecord(std::string& record) {
  if (fRecordLength == 0) return kIE_EndOfData;
  while (true) {
    // Where the input stands tells how many records have been passed, deleted ones included.
    kelp::sLONG8 passed = (GetPos() - fDataStart) / fRecordLength;
    if (passed < 0 || uint64_t(passed) >= fHeaderCount) return kIE_EndOfData;
    uint8_t flag = 0;
    bool whole = ReadByte(flag) && flag != kEndOfFile;
    record.clear();
    for (uint32_t k = 1; whole && k < fRecordLength; ++k) {
      uint8_t byte = 0;
      whole = ReadByte(byte);
      record.push_back(char(byte));
    }
    if (!whole) {
      // The file ends before the records its header counts: the records read stay, the run says so.
      if (fInputError == kelp::VE_OK) fInputError = kelp::VE_STREAM_BAD_DATA;
      return kIE_EndOfData;
    }
    if (flag == ' ') return 0;
  }
}

int32_t DBF_IE::GetStreamRecord() {
  std::string record;
  if (NextLiveRecord(record) != 0) {
    fRecordCount = fCurrentRecord;
    return kIE_EndOfData;
  }
  int32_t row = fCurrentRecord - fBatchStart;
  const auto& fields = fSettings->GetStreamFields();
  const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
  for (size_t k = 0; k < fields.size(); ++k) {
    IE_Field* target = fields[k];
    if (k >= fDescriptors.size()) {
      target->SetValue(VString(), row, false);
      continue;
    }
    const Descriptor& field = fDescriptors[k];
    const uint8_t* value = bytes + field.offset;
    switch (field.type) {
      case 'D': {
        uint8_t digits[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
        for (size_t i = 0; i < 8 && i < field.width; ++i) digits[i] = value[i];
        datum date{int16_t(DigitsOf(digits + 6, 2)), int16_t(DigitsOf(digits + 4, 2)), int16_t(DigitsOf(digits, 4))};
        // A blank or impossible date is the null date.
        if (!datevalide(&date)) date = datum{0, 0, 0};
        target->SetDateValue(row, date);
        break;
      }
      case 'L': {
        uint8_t letter = field.width > 0 ? value[0] : ' ';
        target->SetBoolValue(row, letter == 'T' || letter == 't' || letter == 'Y' || letter == 'y');
        break;
      }
      default: {
        size_t width = field.width;
        if (field.type == 'N' || field.type == 'F') {
          // Numbers are right-aligned.
          while (width > 0 && *value == ' ') {
            ++value;
            --width;
          }
        }
        VString text;
        Read_DBF_StringFile(value, width, text);
        target->SetValue(text, row, false);
        break;
      }
    }
  }
  ++fCurrentRecord;
  kelp::sLONG8 passed = (GetPos() - fDataStart) / fRecordLength;
  if (uint64_t(passed) >= fHeaderCount) {
    fRecordCount = fCurrentRecord;
    return kIE_EndOfData;
  }
  return 0;
}

int32_t DBF_IE::SkipStreamRecord() {
  std::string record;
  if (NextLiveRecord(record) != 0) {
    fRecordCount = fCurrentRecord;
    return kIE_EndOfData;
  }
  ++fCurrentRecord;
  return 0;
}
