// The change stream's reading and writing: little-endian numbers, tagged values (see
// strata_replication.h).
#include "engine/strata_replication_codec.h"

#include <cstdio>
#include <sqlite3.h>

#include <cmath>
#include <cstring>

#include "engine/strata_replication.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstream.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

// The four bytes every change stream starts with; ReadHeaderFrom rejects anything else as "not a
// change stream".
constexpr char kMagic[4] = {'Q', '7', 'C', 'S'};
constexpr uLONG kMaxLength = 1u << 30;  // a value, or a whole change set
// The value tags of the stream, one byte before each value; any other tag byte makes ReadCellFrom
// fail.
enum : uBYTE { kTagNull = 0, kTagInt = 1, kTagReal = 2, kTagText = 3, kTagBytes = 4 };

// Copies the value's bytes into a 64-bit word and emits sizeof(T) bytes, lowest first; for example
// a uint64_t 0x0102 gives 02 01 then six zero bytes.
template <class T>
void AppendLE(std::string& out, T value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  for (size_t i = 0; i < sizeof value; ++i) out += char((bits >> (8 * i)) & 0xFF);
}

// Rebuilds a T from sizeof(T) bytes, lowest first, then copies the bits into T, so doubles come
// back bit for bit.
template <class T>
T FromLE(const unsigned char* bytes) {
  uint64_t bits = 0;
  for (size_t i = 0; i < sizeof(T); ++i) bits |= uint64_t(bytes[i]) << (8 * i);
  T value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Raises VE_DB_BAD_CHANGE_STREAM with the text as its "reason" parameter, and returns the same
// code so the readers can return Bad(...) directly.
VError Bad(const char* reason) {
  StThrowError error(VE_DB_BAD_CHANGE_STREAM);
  error.SetParameter("reason", VString(reason));
  return VE_DB_BAD_CHANGE_STREAM;
}

// Bytes read from memory.
struct MemorySource {
  std::string_view fBytes;
  size_t fAt = 0;
  // The test subtracts fAt from the size rather than adding size to fAt, so a huge size cannot
  // wrap around; with 10 bytes and fAt 8, a read of 4 fails and fAt stays 8.
  bool Read(void* data, size_t size) {
    if (fBytes.size() - fAt < size) return false;
    std::memcpy(data, fBytes.data() + fAt, size);
    fAt += size;
    return true;
  }
  size_t Left() const { return fBytes.size() - fAt; }
};

template <class T, class Source>
bool ReadLE(Source& source, T& out) {
  unsigned char bytes[sizeof(T)];
  if (!source.Read(bytes, sizeof bytes)) return false;
  out = FromLE<T>(bytes);
  return true;
}

// One tagged value; false when it does not read.
template <class Source>
bool ReadCellFrom(Source& source, Cell& out) {
  // Text and bytes values are read in pieces of at most 64 KiB: a length of 100000 grows the
  // buffer by 65536, then 34464, and a stream that ends early fails before the whole length is
  // held.
  uBYTE tag = 0;
  if (!source.Read(&tag, 1)) return false;
  out.fBytes.clear();
  switch (tag) {
    case kTagNull: out.fKind = Cell::kNull; out.fInt = 0; return true;
    case kTagInt: out.fKind = Cell::kInt; return ReadLE(source, out.fInt);
    case kTagReal: out.fKind = Cell::kReal; return ReadLE(source, out.fReal);
    case kTagText:
    case kTagBytes: {
      uint32_t length = 0;
      if (!ReadLE(source, length) || length > kMaxLength) return false;
      out.fKind = tag == kTagText ? Cell::kText : Cell::kBlob;
      // Read in pieces: a length the stream does not hold must not allocate it whole first.
      while (out.fBytes.size() < length) {
        size_t piece = std::min<size_t>(length - out.fBytes.size(), 1 << 16);
        size_t at = out.fBytes.size();
        out.fBytes.resize(at + piece);
        if (!source.Read(out.fBytes.data() + at, piece)) return false;
      }
      return true;
    }
    default: return false;
  }
}

template <class Source>
VError ReadHeaderFrom(Source& source, ChangeHeader& out) {
  // The version is checked before anything else is read, and the field count is capped at 32767
  // before the loop, so a damaged count cannot make it push billions of numbers.
  char magic[4];
  uint32_t version = 0, fields = 0;
  unsigned char id[VUUID::kSize];
  if (!source.Read(magic, 4) || std::memcmp(magic, kMagic, 4) != 0) return Bad("not a change stream");
  if (!ReadLE(source, version)) return Bad("truncated");
  if (version != kChangeStreamVersion) return Bad("an unknown version");
  if (!source.Read(id, sizeof id) || !ReadLE(source, fields)) return Bad("truncated");
  if (fields > 32767) return Bad("too many fields");
  out.fTable.FromBuffer(id);
  out.fFields.clear();
  for (uint32_t f = 0; f < fields; ++f) {
    int32_t n = 0;
    if (!ReadLE(source, n)) return Bad("truncated");
    out.fFields.push_back(n);
  }
  if (!ReadLE(source, out.fCount)) return Bad("truncated");
  return VE_OK;
}

// A row after its action byte.
template <class Source>
VError ReadRowFrom(Source& source, uBYTE action, ChangeRow& out) {
  // Only actions 1 and 2 are accepted; the value count is capped at 32767 before the cells are
  // allocated.
  if (action != kStrataReplication_Change && action != kStrataReplication_Deletion) return Bad("an unknown action");
  out.fAction = action;
  uint32_t count = 0;
  if (!ReadLE(source, out.fStamp) || !ReadLE(source, out.fTime) || !ReadLE(source, out.fRecord) ||
      !ReadLE(source, count))
    return Bad("truncated");
  if (count > 32767) return Bad("too many values");
  out.fValues.clear();
  out.fValues.resize(count);
  for (Cell& cell : out.fValues)
    if (!ReadCellFrom(source, cell)) return Bad("a value that does not read");
  return VE_OK;
}

// A stream read through its GetData.
struct StreamSource {
  VStream& fStream;
  // A zero-size read succeeds without touching the stream; otherwise GetData runs in a quiet error
  // context, and an error or a count short of size both give false.
  bool Read(void* data, size_t size) {
    if (size == 0) return true;
    VSize read = 0;
    StErrorContextInstaller quiet(false);
    return fStream.GetData(data, VSize(size), &read) == VE_OK && read == VSize(size);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

void AppendChangeHeader(std::string& out, const VUUID& table, const std::vector<sLONG>& fields, uLONG8 count) {
  // Writes the header in the documented order; the row count goes in before any row, so the writer
  // must know how many rows follow.
  out.append(kMagic, 4);
  AppendLE(out, uint32_t(kChangeStreamVersion));
  out.append(reinterpret_cast<const char*>(table.GetBytes().data()), VUUID::kSize);
  AppendLE(out, uint32_t(fields.size()));
  for (sLONG n : fields) AppendLE(out, int32_t(n));
  AppendLE(out, uint64_t(count));
}

// A row is this head, then AppendChangeCount with the number of values, then that many
// AppendChangeCell or AppendChangeColumn calls, the order ReadRowFrom expects.
void AppendChangeRowHead(std::string& out, uBYTE action, sLONG8 stamp, sLONG8 time, sLONG8 record) {
  out += char(action);
  AppendLE(out, int64_t(stamp));
  AppendLE(out, int64_t(time));
  AppendLE(out, int64_t(record));
}

void AppendChangeCount(std::string& out, uLONG count) { AppendLE(out, uint32_t(count)); }

// Text and bytes are written as a u32 length and the raw bytes; the length is the byte count, not
// a character count.
void AppendChangeCell(std::string& out, const CellRef& cell) {
  switch (cell.fKind) {
    case Cell::kNull: out += char(kTagNull); return;
    case Cell::kInt: out += char(kTagInt); AppendLE(out, int64_t(cell.fInt)); return;
    case Cell::kReal: out += char(kTagReal); AppendLE(out, cell.fReal); return;
    case Cell::kText:
    case Cell::kBlob:
      out += char(cell.fKind == Cell::kText ? kTagText : kTagBytes);
      AppendLE(out, uint32_t(cell.fBytes.size()));
      out.append(cell.fBytes);
      return;
  }
}

// Maps the SQLite column's storage class to a cell; text and blob bytes are viewed in the
// statement's memory, not copied, and are appended before the statement moves on; any other type
// leaves the CellRef as default-constructed.
void AppendChangeColumn(std::string& out, sqlite3_stmt* st, int index) {
  CellRef cell;
  switch (sqlite3_column_type(st, index)) {
    case SQLITE_INTEGER: cell.fKind = Cell::kInt; cell.fInt = sqlite3_column_int64(st, index); break;
    case SQLITE_FLOAT: cell.fKind = Cell::kReal; cell.fReal = sqlite3_column_double(st, index); break;
    case SQLITE_TEXT:
      cell.fKind = Cell::kText;
      cell.fBytes = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, index)),
                                     size_t(sqlite3_column_bytes(st, index)));
      break;
    case SQLITE_BLOB:
      cell.fKind = Cell::kBlob;
      cell.fBytes = std::string_view(static_cast<const char*>(sqlite3_column_blob(st, index)),
                                     size_t(sqlite3_column_bytes(st, index)));
      break;
    default: break;
  }
  AppendChangeCell(out, cell);
}

// ---------------------------------------------------------------------------------------------
// Reading

bool ReadChangeCells(std::string_view bytes, std::vector<Cell>& outCells) {
  // Reads tagged values until the bytes run out: empty input gives no cells and true, and a
  // 32768th value or a value that does not read gives false.
  outCells.clear();
  MemorySource source{bytes};
  while (source.Left() > 0) {
    if (outCells.size() >= 32767) return false;
    outCells.emplace_back();
    if (!ReadCellFrom(source, outCells.back())) return false;
  }
  return true;
}

VError ParseChangeStream(std::string_view bytes, ChangeSet& outSet) {
  // Reads exactly the header's row count; rows are added one at a time, so a huge count in a short
  // buffer ends with "truncated" rather than a large allocation, and any byte left after the last
  // row is rejected.
  MemorySource source{bytes};
  ChangeHeader header;
  if (VError error = ReadHeaderFrom(source, header)) return error;
  outSet.fTable = header.fTable;
  outSet.fFields = header.fFields;
  outSet.fRows.clear();
  for (uint64_t r = 0; r < header.fCount; ++r) {
    uBYTE action = 0;
    if (!source.Read(&action, 1)) return Bad("truncated");
    outSet.fRows.emplace_back();
    if (VError error = ReadRowFrom(source, action, outSet.fRows.back())) return error;
  }
  if (source.Left() != 0) return Bad("bytes after the last row");
  return VE_OK;
}

namespace {

// A JSON string of UTF-8 text: quotes, backslashes and control characters escaped.
void AppendJSONString(std::string& out, std::string_view text) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

void AppendJSONCell(std::string& out, const Cell& cell) {
  static const char* kHex = "0123456789abcdef";
  switch (cell.fKind) {
    case Cell::kNull: out += "null"; break;
    case Cell::kInt: out += std::to_string(cell.fInt); break;
    case Cell::kReal: {
      // Infinities and NaN have no JSON number form, so they are written as null.
      if (!std::isfinite(cell.fReal)) {
        out += "null";
        break;
      }
      char buffer[32];
      // %.17g writes enough digits for the double to read back exactly; 3.0 prints "3", and the
      // ".0" added below makes it "3.0", while "1e+20" already has an exponent and is left alone.
      std::snprintf(buffer, sizeof buffer, "%.17g", cell.fReal);
      out += buffer;
      // Read back as a real, never as an integer.
      if (std::string_view(buffer).find_first_of(".eE") == std::string_view::npos) out += ".0";
      break;
    }
    case Cell::kText: AppendJSONString(out, cell.fBytes); break;
    // Bytes become lowercase hex, two digits per byte: 0x0A 0xFF gives {"hex":"0aff"}.
    case Cell::kBlob:
      out += "{\"hex\":\"";
      for (char c : cell.fBytes) {
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
      }
      out += "\"}";
      break;
  }
}

}  // namespace

VError ChangeSetToJSON(std::string_view bytes, std::string& outJSON) {
  // The whole stream is parsed before any JSON is written, so on a stream that does not read,
  // outJSON is left as it was.
  ChangeSet set;
  if (VError error = ParseChangeStream(bytes, set)) return error;
  VString table;
  set.fTable.GetString(table);
  outJSON = "{\"version\":" + std::to_string(kChangeStreamVersion) + ",\"table\":";
  AppendJSONString(outJSON, table.ToUTF8());
  outJSON += ",\"fields\":[";
  for (size_t i = 0; i < set.fFields.size(); ++i) outJSON += (i ? "," : "") + std::to_string(set.fFields[i]);
  outJSON += "],\"rows\":[";
  for (size_t r = 0; r < set.fRows.size(); ++r) {
    const ChangeRow& row = set.fRows[r];
    // Deletions list their values under "keys" and changes under "values", the names
    // ParseChangeJSON reads; "stamp", "time" and "record" are extra and that parser ignores them.
    const bool deletion = row.fAction == kStrataReplication_Deletion;
    outJSON += std::string(r ? "," : "") + "{\"action\":" + std::to_string(int(row.fAction)) +
               ",\"stamp\":" + std::to_string(row.fStamp) + ",\"time\":" + std::to_string(row.fTime) +
               ",\"record\":" + std::to_string(row.fRecord) + (deletion ? ",\"keys\":[" : ",\"values\":[");
    for (size_t v = 0; v < row.fValues.size(); ++v) {
      if (v) outJSON += ',';
      AppendJSONCell(outJSON, row.fValues[v]);
    }
    outJSON += "]}";
  }
  outJSON += "]}";
  return VE_OK;
}

namespace {

// Booleans become integers 1 and 0; an integral number below 9.2e18 in magnitude becomes an
// integer, so it stays inside the sLONG8 range, while 2.5 or 1e19 stays a real.
bool CellFromJSON(const VJSONValue& value, Cell& out) {
  out = Cell();
  if (value.IsNull()) return true;
  if (value.IsBool()) {
    out.fKind = Cell::kInt;
    out.fInt = value.GetBool() ? 1 : 0;
    return true;
  }
  if (value.IsNumber()) {
    Real n = value.GetNumber();
    if (std::trunc(n) == n && std::fabs(n) < 9.2e18) {
      out.fKind = Cell::kInt;
      out.fInt = sLONG8(n);
    } else {
      out.fKind = Cell::kReal;
      out.fReal = n;
    }
    return true;
  }
  if (value.IsString()) {
    VString text;
    value.GetString(text);
    out.fKind = Cell::kText;
    out.fBytes = text.ToUTF8();
    return true;
  }
  // Beyond null, booleans, numbers and strings, only an object with exactly one property, "hex",
  // is accepted; an odd digit count or a non-hex digit fails, and upper- and lowercase digits both
  // read.
  VJSONObject* object = value.GetObject();
  if (!object || object->GetCount() != 1) return false;
  VJSONValue hex = object->GetProperty(VString("hex"));
  if (!hex.IsString()) return false;
  VString text;
  hex.GetString(text);
  std::string digits = text.ToUTF8();
  if (digits.size() % 2) return false;
  out.fKind = Cell::kBlob;
  for (size_t i = 0; i < digits.size(); i += 2) {
    auto nibble = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10)) : -1; };
    int high = nibble(digits[i]), low = nibble(digits[i + 1]);
    if (high < 0 || low < 0) return false;
    out.fBytes += char(high * 16 + low);
  }
  return true;
}

// A missing property or a non-array gives false, as do more than 32767 values or any value
// CellFromJSON rejects.
bool CellsFromJSON(const VJSONValue& value, std::vector<Cell>& out) {
  VJSONArray* array = value.GetArray();
  if (!array || array->GetCount() > 32767) return false;
  out.resize(size_t(array->GetCount()));
  for (VIndex i = 0; i < array->GetCount(); ++i)
    if (!CellFromJSON(array->GetNth(i), out[size_t(i)])) return false;
  return true;
}

}  // namespace

VError ParseChangeJSON(std::string_view text, ChangeSet& outSet) {
  VJSONValue json;
  {
    // The parse runs in a quiet error context, so only "not JSON" is reported.
    StErrorContextInstaller quiet(false);
    if (VJSONImporter::ParseUTF8(text, json, JSON_IMPORT_BASE) != VE_OK) return Bad("not JSON");
  }
  VJSONObject* root = json.GetObject();
  if (!root) return Bad("not a JSON object");
  VJSONValue version = root->GetProperty(VString("version"));
  // The version must be a number equal to kChangeStreamVersion, and "table" must be a string that
  // FromString takes as a UUID.
  if (!version.IsNumber() || version.GetNumber() != kChangeStreamVersion) return Bad("an unknown version");
  VJSONValue table = root->GetProperty(VString("table"));
  VString tableText;
  table.GetString(tableText);
  if (!table.IsString() || !outSet.fTable.FromString(tableText)) return Bad("no table");
  VJSONArray* fields = root->GetProperty(VString("fields")).GetArray();
  VJSONArray* rows = root->GetProperty(VString("rows")).GetArray();
  if (!fields || !rows || fields->GetCount() > 32767) return Bad("no fields or no rows");
  outSet.fFields.clear();
  for (VIndex i = 0; i < fields->GetCount(); ++i) {
    VJSONValue n = fields->GetNth(i);
    // Field numbers must be whole numbers no larger than 32767 in magnitude, so the sLONG
    // conversion below cannot overflow.
    if (!n.IsNumber() || std::trunc(n.GetNumber()) != n.GetNumber() || std::fabs(n.GetNumber()) > 32767)
      return Bad("a field that is no number");
    outSet.fFields.push_back(sLONG(n.GetNumber()));
  }
  outSet.fRows.clear();
  for (VIndex i = 0; i < rows->GetCount(); ++i) {
    VJSONObject* row = rows->GetNth(i).GetObject();
    if (!row) return Bad("a row that is no object");
    // Action 2 reads "keys" and action 1 reads "values"; other properties of the row are not read,
    // so rows from ChangeSetToJSON read back with their stamp, time and record left as a new
    // ChangeRow has them.
    VJSONValue action = row->GetProperty(VString("action"));
    ChangeRow out;
    if (action.IsNumber() && action.GetNumber() == Real(kStrataReplication_Deletion)) {
      out.fAction = kStrataReplication_Deletion;
      if (!CellsFromJSON(row->GetProperty(VString("keys")), out.fValues)) return Bad("a deletion without keys");
    } else if (action.IsNumber() && action.GetNumber() == Real(kStrataReplication_Change)) {
      out.fAction = kStrataReplication_Change;
      if (!CellsFromJSON(row->GetProperty(VString("values")), out.fValues)) return Bad("a change without values");
    } else {
      return Bad("an unknown action");
    }
    outSet.fRows.push_back(std::move(out));
  }
  return VE_OK;
}

// Opens the stream for reading only when it is not already open, then reads in 64 KiB chunks,
// keeping each chunk's bytes before the checks; a chunk shorter than the buffer ends the loop.
VError ReadWholeStream(VStream& stream, std::string& outBytes) {
  outBytes.clear();
  if (!stream.IsReading())
    if (VError error = stream.OpenReading()) return error;
  char buffer[1 << 16];
  for (;;) {
    VSize read = 0;
    VError error;
    {
      StErrorContextInstaller quiet(false);
      error = stream.GetData(buffer, sizeof buffer, &read);
    }
    outBytes.append(buffer, size_t(read));
    // The total is checked after each append, so it may pass kMaxLength by at most one chunk
    // before "too long" is returned.
    if (outBytes.size() > kMaxLength) return Bad("too long");
    if (read < VSize(sizeof buffer)) break;
    if (error) return error;
  }
  return VE_OK;
}

// ReadHeader must come first: the stream is read from its current position with no rewinding, and
// ReadRow then reads rows one at a time.
VError StreamChangeReader::ReadHeader(ChangeHeader& outHeader) {
  StreamSource source{fStream};
  return ReadHeaderFrom(source, outHeader);
}

VError StreamChangeReader::ReadRow(ChangeRow& outRow, bool& outEnd) {
  outEnd = false;
  StreamSource source{fStream};
  uBYTE action = 0;
  // The end of the data is found by the missing action byte, not by the header's row count; a
  // stream that ends inside a row is still "truncated".
  if (!source.Read(&action, 1)) {
    outEnd = true;
    return VE_OK;
  }
  return ReadRowFrom(source, action, outRow);
}

}  // namespace strata_sqlite

// Exported entry point declared in strata_replication.h; it passes straight to ChangeSetToJSON.
kelp::VError ChangeStreamToJSON(std::string_view bytes, std::string& outJSON) {
  return strata_sqlite::ChangeSetToJSON(bytes, outJSON);
}
