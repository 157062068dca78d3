// Saved query files: binary and JSON forms read into the query editor's description, and written.
#include "core/binary/byte_swap.h"
#include "data/query_file.h"

#include <cstring>

#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "core/value/legacy_forms.h"
#include "core/value/value_text_forms.h"
#include "language/runtime/query_lines.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"

using kelp::VJSONObject;
using kelp::VJSONValue;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// Offsets within a line record.
constexpr size_t kOffField = 0;
// Byte offsets within one line record of the current layout, which ReadQueryDescription and
// SwapSearchLineArray read and WriteQueryBytes fills.
constexpr size_t kOffTable = 2;
constexpr size_t kOffComparison = 4;
constexpr size_t kOffValue = 6;  // the cell: kind, reference mark, payload from 8
constexpr size_t kOffPayload = 8;
constexpr size_t kOffLineOperator = 266;
// The number of cell bytes, starting at kOffValue, that ValueText copies into a ChampVar.
constexpr size_t kValueSize = 258;

// Reads a 16-bit word in either order: for the bytes 0x01 0x02, big-endian gives 0x0102 and
// little-endian gives 0x0201.
uint16_t Read16(const uint8_t* p, bool bigEndian) {
  return bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}
// Reads a 32-bit value the same way, with the first byte most significant when big-endian and
// least significant otherwise.
uint32_t Read32(const uint8_t* p, bool bigEndian) {
  return bigEndian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                   : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
// Writing is big-endian only, which is the order the reader tries first.
void Write16BE(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Write32BE(uint8_t* p, uint32_t v) {
  Write16BE(p, uint16_t(v >> 16));
  Write16BE(p + 2, uint16_t(v));
}

// Whether a value kind of a record is held in the cell itself (no reference to memory), so that its
// bytes can be read as a value.
bool IsInlineKind(uint8_t kind) {
  switch (kind) {
    case kCV_String:
    case kCV_Real:
    case kCV_Date:
    case kCV_Boolean:
    case kCV_Integer:
    case kCV_Longint:
    case kCV_Time:
    case kCV_FixedString: return true;
    default: return false;
  }
}

// Whether the line's table (0: the main table) and field exist in the application database.
bool LineResolves(int16_t tableNo, int16_t field, int16_t mainTable) {
  // A table number of 0 in a record means the main table, so it is replaced before the range
  // check.
  if (tableNo == 0) tableNo = mainTable;
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  // Fails when no application database is open or the number lies outside 1 to the last table
  // number; a field number below 1 is also refused.
  if (!database || tableNo < 1 || tableNo > database->GetLastTableNo()) return false;
  VStrataTableProxy* table = GetCritHandle(database, tableNo);
  return table && field >= 1 && table->IsFieldValid(field);
}

// The older 96-byte record as a current one.
SearchLineRecord FromOldRecord(const uint8_t* old, bool bigEndian) {
  // The record starts zeroed, so every byte not copied below reads as 0, including payload bytes
  // past what each kind copies.
  SearchLineRecord record{};
  std::memcpy(record.data(), old, 6);  // field, table, comparison, byte 5
  // In the old record the kind is at byte 6, the same place as in the current layout, and its
  // payload starts at byte 8.
  const uint8_t kind = old[6];
  record[kOffValue] = kind;
  uint8_t* payload = record.data() + kOffPayload;
  const uint8_t* from = old + 8;
  switch (kind) {
    // Copies the length byte and the characters, at most 84 bytes in all.
    case kCV_String: std::memcpy(payload, from, size_t(from[0]) + 1 <= 84 ? size_t(from[0]) + 1 : 84); break;
    case kCV_Real: std::memcpy(payload, from, 8); break;  // the two low bytes of the significand stay 0
    case kCV_Date:
      std::memcpy(payload, from, 4);
      // The third date word comes from old bytes 12 and 13, right after the first four bytes, so
      // the date fills payload bytes 0 to 5.
      std::memcpy(payload + 4, old + 12, 2);
      break;
    case kCV_Boolean:
    case kCV_Integer: std::memcpy(payload, from, 2); break;
    case kCV_Longint:
    case kCV_Time: std::memcpy(payload, from, 4); break;
    case kCV_FixedString: {
      std::memcpy(payload, from, 2);
      // The declared string's length byte is at old byte 10, just after the 2-byte declared size
      // copied above; the current layout keeps it at payload byte 2.
      const uint8_t* string = old + 10;
      // The older layout keeps one character of a declared string.
      uint8_t length = string[0] > 1 ? 1 : string[0];
      payload[2] = length;
      std::memcpy(payload + 3, string + 1, length);
      break;
    }
    // Any other kind is not carried over, so the line keeps no value.
    default: record[kOffValue] = kCV_Undefined; break;
  }
  (void)bigEndian;
  // The four bytes from old offset 92 land at offset 266, with the line operator byte first.
  std::memcpy(record.data() + kOffLineOperator, old + 92, 4);
  return record;
}

// The comparison code of a record as the form's "criterion" (0: none).
int32_t CriterionOf(uint8_t comparison) {
  // Remaps the file's comparison codes to the form's criterion numbers: 3 and 4 swap (3 gives 4),
  // as do 5 and 6; 7, 8 and 10 become 11, 12 and 13; 9 and any other unlisted code give 0, so the
  // line gets no criterion.
  switch (comparison) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    case 4: return 3;
    case 5: return 6;
    case 6: return 5;
    case 7: return 11;
    case 8: return 12;
    case 10: return 13;
    default: return 0;
  }
}

// The value of a converted record as text.
VString ValueText(const SearchLineRecord& record, bool converted) {
  // converted says whether SwapSearchLineArray brought the payload into native order, which it
  // does only for lines that resolve.
  const uint8_t kind = record[kOffValue];
  // A value left in the file's order reads only as a byte string.
  if (!IsInlineKind(kind) || (!converted && kind != kCV_String && kind != kCV_FixedString)) return VString();
  // The cell is zeroed, then filled with the record's kind, mark and payload bytes, so that
  // wChampVarToString reads it as a native value.
  ChampVar cell;
  std::memset(&cell, 0, sizeof cell);
  std::memcpy(&cell, record.data() + kOffValue, kValueSize);
  // The file's reference mark is cleared; IsInlineKind has already required the value to be held
  // in the cell itself.
  cell.refmark = 0;
  VString text;
  wChampVarToString(cell, -1, text, 0, nullptr);
  return text;
}

// Sets the reason only when the caller asked for one, and answers false so callers can return its
// result directly.
bool Fail(VString* problem, const char* reason) {
  if (problem) *problem = VString(reason);
  return false;
}

}  // namespace

// Field and table numbers are swapped for every record, whether it resolves or not, because
// LineResolves needs them in native order.
void SwapSearchLineArray(SearchLineRecord* records, int32_t count, int16_t mainTable, bool bigEndian) {
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* r = records[i].data();
    const int16_t field = int16_t(Read16(r + kOffField, bigEndian));
    const int16_t table = int16_t(Read16(r + kOffTable, bigEndian));
    StoreNative<int16_t>(r + kOffField, field);
    StoreNative<int16_t>(r + kOffTable, table);
    // A line whose table or field no longer exists keeps its payload in file order; ValueText then
    // reads only its strings.
    if (!LineResolves(table, field, mainTable)) continue;
    uint8_t* payload = r + kOffPayload;
    switch (r[kOffValue]) {
      case kCV_Real: {
        uint16_t words[5];
        // An extended real is five 16-bit words in the file; Convert10To8 turns them into a
        // double, which is stored over the payload's first 8 bytes.
        for (int w = 0; w < 5; ++w) words[w] = Read16(payload + 2 * w, bigEndian);
        double value = 0;
        Convert10To8(words, &value);
        StoreNative<double>(payload, value);
        break;
      }
      case kCV_Date:
        for (int w = 0; w < 3; ++w) StoreNative<int16_t>(payload + 2 * w, int16_t(Read16(payload + 2 * w, bigEndian)));
        break;
      case kCV_Boolean: {
        // A boolean is a 16-bit word in the file but a single byte in the cell: both bytes are
        // cleared, then byte 0 is set to 1 for any nonzero word.
        const uint16_t value = Read16(payload, bigEndian);
        StoreNative<uint16_t>(payload, 0);
        payload[0] = value != 0 ? 1 : 0;
        break;
      }
      case kCV_Integer: StoreNative<int16_t>(payload, int16_t(Read16(payload, bigEndian))); break;
      case kCV_Longint:
      case kCV_Time: StoreNative<int32_t>(payload, int32_t(Read32(payload, bigEndian))); break;
      // Only the 2-byte declared size is swapped; the length byte and the characters after it are
      // single bytes.
      case kCV_FixedString: StoreNative<int16_t>(payload, int16_t(Read16(payload, bigEndian))); break;
      case kCV_Unicode:
        // The cell referred to text in the writer's memory: nothing of it is in the file.
        std::memset(payload, 0, kValueSize - 2);
        // The emptied cell is relabelled so that the line reads as an empty declared string.
        r[kOffValue] = kCV_FixedString;
        break;
      default: break;
    }
    if (r[kOffValue] == kCV_String) r[kOffPayload] = std::min<uint8_t>(r[kOffPayload], 255);
  }
}

bool ReadQueryDescription(std::string_view bytes, int16_t mainTable, VJSONValue& out, VString* problem) {
  // out is reset first, so it is left undefined on every failure path.
  out = VJSONValue();
  if (bytes.size() < 2) return Fail(problem, "the file is too short for a saved query");
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // The first word is read both ways to tell the layout and the byte order: the magic read
  // big-endian means a big-endian current file, and the magic read swapped means a little-endian
  // one.
  const uint16_t first = Read16(data, true);
  const uint16_t swapped = Read16(data, false);
  bool bigEndian = true;
  bool current = false;
  uint32_t count = 0;
  size_t offset = 0;
  if (first == kQueryFileMagic || swapped == kQueryFileMagic) {
    bigEndian = first == kQueryFileMagic;
    current = true;
    if (bytes.size() < 4) return Fail(problem, "the saved query has no line count");
    count = Read16(data + 2, bigEndian);
    offset = 4;
  } else if (first <= kQueryFileMaxOldLines) {
    count = first;
    offset = 2;
  } else if (data[1] == 0 && swapped <= kQueryFileMaxOldLines) {
    bigEndian = false;
    count = swapped;
    offset = 2;
  } else {
    // Anything else is tried as a UTF-8 JSON text, copied into a string for the parser.
    VJSONValue value;
    std::string utf8(bytes);
    if (kelp::VJSONImporter::ParseUTF8(utf8, value) != kelp::VE_OK) return Fail(problem, "the saved query is not JSON");
    if (!value.IsObject()) return Fail(problem, "the saved query's JSON holds no object");
    out = value;
    return true;
  }
  const size_t recordSize = current ? kSearchLineSize : kOldSearchLineSize;
  // Each line needs its record plus a block, so 2 current lines need at least 4 + 2 × (270 + 12) =
  // 568 bytes.
  const size_t needed = offset + size_t(count) * (recordSize + kSearchLineBlockSize);
  if (bytes.size() < needed) return Fail(problem, "the saved query is shorter than its line count says");

  std::vector<SearchLineRecord> records(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Records are read back to back, recordSize apart, starting right after the header.
    const uint8_t* at = data + offset + size_t(i) * recordSize;
    if (current)
      std::memcpy(records[i].data(), at, kSearchLineSize);
    else
      records[i] = FromOldRecord(at, bigEndian);
  }
  SwapSearchLineArray(records.data(), int32_t(count), mainTable, bigEndian);

  // This is the description's root object; for binary files the version and the destination are
  // always set to 1.
  auto root = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  auto lines = VRefPtr<kelp::VJSONArray>::Adopt(new kelp::VJSONArray);
  root->SetProperty(VString("version"), VJSONValue(kelp::Real(1)));
  root->SetProperty(VString("mainTable"), VJSONValue(kelp::Real(mainTable)));
  root->SetProperty(VString("queryDestination"), VJSONValue(kelp::Real(1)));
  for (const SearchLineRecord& record : records) {
    const int16_t field = LoadNative<int16_t>(record.data() + kOffField);
    const int16_t table = LoadNative<int16_t>(record.data() + kOffTable);
    auto line = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
    // A table number of 0 is written out as mainTable, so the form gets the main table's number
    // for such lines rather than 0.
    line->SetProperty(VString("tableNumber"), VJSONValue(kelp::Real(table == 0 ? mainTable : table)));
    line->SetProperty(VString("fieldNumber"), VJSONValue(kelp::Real(field)));
    const uint8_t lineOperator = record[kOffLineOperator];
    // Only operator codes 1 to 3 are written; any other code leaves the property out.
    if (lineOperator >= 1 && lineOperator <= 3)
      line->SetProperty(VString("lineOperator"), VJSONValue(kelp::Real(lineOperator)));
    if (int32_t criterion = CriterionOf(record[kOffComparison]))
      line->SetProperty(VString("criterion"), VJSONValue(kelp::Real(criterion)));
    // The value text uses the same resolve test as SwapSearchLineArray, so converted payloads are
    // read as values and unconverted ones only as strings.
    line->SetProperty(VString("oneBox"), VJSONValue(ValueText(record, LineResolves(table, field, mainTable))));
    lines->Push(VJSONValue(line.Get()));
  }
  root->SetProperty(VString("lines"), VJSONValue(lines.Get()));
  out = VJSONValue(root.Get());
  return true;
}

bool WriteQueryBytes(const VQueryLines& lines, VStrataTableProxy* mainTable, std::string& out, VString* problem) {
  // out is cleared up front, so any failure leaves it empty.
  out.clear();
  if (lines.GetFormula()) return Fail(problem, "a query by formula has no line to save");
  if (lines.Count() > 0x7FFF) return Fail(problem, "too many lines for a saved query");
  // The buffer is zero-filled, so every byte not written below, including the reference mark and
  // the unused payload, is 0.
  std::string bytes(4 + size_t(lines.Count()) * (kSearchLineSize + kSearchLineBlockSize), '\0');
  auto* data = reinterpret_cast<uint8_t*>(bytes.data());
  Write16BE(data, kQueryFileMagic);
  Write16BE(data + 2, uint16_t(lines.Count()));
  // Lines in VQueryLines are numbered from 1.
  for (int32_t i = 1; i <= lines.Count(); ++i) {
    const VQueryLines::LineDef* line = lines.GetLine(i);
    if (!line->fAttributePath.empty()) return Fail(problem, "a query line on an object attribute cannot be saved");
    uint8_t* r = data + 4 + size_t(i - 1) * kSearchLineSize;
    Write16BE(r + kOffField, uint16_t(line->fField));
    // The main table is stored as 0, and the reader turns 0 back into the main table.
    Write16BE(r + kOffTable, uint16_t(line->fTable == mainTable ? 0 : GetTableNo(line->fTable)));
    r[kOffComparison] = line->fComparison;
    r[kOffLineOperator] = line->fLineOperator;
    uint8_t* payload = r + kOffPayload;
    const ChampVar& value = line->fValue;
    switch (value.kind) {
      // Every text kind is saved as kind kCV_String, a length-prefixed string converted into a
      // 256-byte buffer.
      case kCV_String:
      case kCV_Text:
      case kCV_FixedString:
      case kCV_Unicode: {
        unsigned char string[256] = {};
        CVToMacPString(value, string, 256, true);
        r[kOffValue] = kCV_String;
        std::memcpy(payload, string, size_t(string[0]) + 1);
        break;
      }
      case kCV_Real: {
        uint16_t words[5];
        const double real = CVGet<double>(value, kCVOff_Payload);
        // Doubles go back into the five-word extended form that the reader's Convert10To8 expects.
        Convert8To10(&real, words);
        r[kOffValue] = kCV_Real;
        for (int w = 0; w < 5; ++w) Write16BE(payload + 2 * w, words[w]);
        break;
      }
      case kCV_Date: {
        const datum date = CVGet<datum>(value, kCVOff_Payload);
        r[kOffValue] = kCV_Date;
        // Date words are written in the order day, month, year, each as 16 bits.
        Write16BE(payload, uint16_t(date.day));
        Write16BE(payload + 2, uint16_t(date.month));
        Write16BE(payload + 4, uint16_t(date.year));
        break;
      }
      case kCV_Boolean:
        r[kOffValue] = kCV_Boolean;
        // A boolean is widened back to a 16-bit 0 or 1.
        Write16BE(payload, CVGet<uint8_t>(value, kCVOff_Payload) != 0 ? 1 : 0);
        break;
      case kCV_Integer:
        r[kOffValue] = kCV_Integer;
        Write16BE(payload, uint16_t(CVGet<int16_t>(value, kCVOff_Payload)));
        break;
      case kCV_Longint:
      case kCV_Time:
        r[kOffValue] = value.kind;
        Write32BE(payload, uint32_t(CVGet<int32_t>(value, kCVOff_Payload)));
        break;
      // Any other kind fails the whole write and leaves out empty.
      default: return Fail(problem, "a query line's value cannot be saved in a query file");
    }
  }
  // out is set only after every line has been written.
  out = std::move(bytes);
  return true;
}
