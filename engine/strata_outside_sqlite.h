// Values kept outside the data file (strata_outside.h): their cells and the store of their files.
#pragma once

#include <string_view>

#include "engine/strata_records_sqlite.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VValueOutsideStore;
class VValueSingle;
}  // namespace kelp

namespace strata_sqlite {

class BaseImpl;

// Text (not stored as a UUID), BLOB and picture columns.
bool CanBeOutside(const ColumnInfo& column);
// Whether cell stands for a value kept outside, and the outside path it names. Such a cell has the
// other storage class than the column's values (a BLOB in a text column, a text in a BLOB or picture
// column) and starts with a marker.
bool IsOutsideCell(const ColumnInfo& column, const CellRef& cell, std::string_view* outPath = nullptr);

// The outside store of the base's data (a new reference), or null when it has no data file.
kelp::VValueOutsideStore* RetainOutsideStore(BaseImpl* base);

// Makes value (of column's kind, just decoded from cell) the outside value cell names: its store and
// outside path set, its content read from the file. A file that cannot be read leaves the value null,
// quietly: the record still loads.
void LoadOutsideValue(const ColumnInfo& column, const CellRef& cell, kelp::VValueSingle& value, BaseImpl* base);
// Writes value (which has an outside path) to its file, choosing the file in the external data
// folder for "*" (and setting the value's path to it), and makes out the cell that names the file.
// Refusals and failures are pushed and returned; nothing is written then.
kelp::VError SaveOutsideValue(const ColumnInfo& column, kelp::sWORD tableNumber, kelp::VValueSingle& value,
                              BaseImpl* base, Cell& out);

}  // namespace strata_sqlite
