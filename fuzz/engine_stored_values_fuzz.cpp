// Stored field values as another tool may have left them in a data file: each input is one cell of
// a column of some field type, read into a record's value and written back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "engine/strata_records_sqlite.h"
#include "platform/basalt/verror.h"

using namespace kelp;
using namespace strata_sqlite;

// Byte 0: the cell's storage class (low 3 bits) and the column's flags (never_null 0x08, stored as a
// UUID 0x10). Byte 1: the field type. The rest: the cell's content (8 bytes for a number).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  StErrorContextInstaller quiet(false);
  const StrataFieldStorage* storage = GetStrataFieldStorage(data[1]);
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  if (storage && storage->fColumnType) {
    ColumnInfo column;
    column.fType = storage->fType;
    column.fValueKind = storage->fValueKind;
    column.fNeverNull = (data[0] & 0x08) != 0;
    column.fAsUUID = (data[0] & 0x10) != 0 && storage->fType == kStrataField_String;
    Cell cell;
    cell.fKind = Cell::Kind((data[0] & 0x07) % 5);
    if ((cell.fKind == Cell::kInt || cell.fKind == Cell::kReal) && rest.size() >= 8)
      std::memcpy(cell.fKind == Cell::kInt ? static_cast<void*>(&cell.fInt) : &cell.fReal, rest.data(), 8);
    else if (cell.fKind == Cell::kText || cell.fKind == Cell::kBlob)
      cell.fBytes.assign(rest);
    std::unique_ptr<VValueSingle> value(DecodeCell(column, cell));
    if (value) {
      Cell again;
      EncodeValue(column, value.get(), again);
    }
  }
  return 0;
}
