// Decorated names: how method text names tables and fields. A table is written «[Table]»; a field
// «[Table]Field»; a field inside a subtable «[Table]Subtable field'Field», one apostrophe per level.
#pragma once

#include <cstdint>

#include "platform/basalt/types.h"

namespace kelp {
class VString;
}
class VStrataTableProxy;

// The table's name between square brackets; "[]" for a null table. virtualNames: the name shown
// through the virtual structure.
void GetDecoratedTableName(const VStrataTableProxy* table, kelp::VString& out, bool virtualNames = false);
// «[Table]Field»; the table's decorated name alone when the field does not exist.
void GetDecoratedFieldName(const VStrataTableProxy* table, kelp::sWORD field, kelp::VString& out,
                           bool virtualNames = false);
void GetVirtualDecoratedTableName(const VStrataTableProxy* table, kelp::VString& out);
void GetVirtualDecoratedFieldName(const VStrataTableProxy* table, kelp::sWORD field, kelp::VString& out);

// The name of field of table followed, for each of the count entries of path, by an apostrophe and
// the name of that field inside the subtable reached so far. False, out unchanged, when a field does
// not exist or a level is not a subtable.
bool GetFieldPathName(const VStrataTableProxy* table, kelp::sWORD field, const int16_t* path, int32_t count,
                      kelp::VString& out, bool virtualNames);
