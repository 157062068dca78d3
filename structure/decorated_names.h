// Decorated names: how method text names tables and fields. A table is written «[Table]»; a subtable
// «[Table]Subtable field»; a field «[Table]Field», and a field of a subtable «[Table]Subtable
// field'Field».
#pragma once

#include <cstdint>

#include "platform/basalt/types.h"

namespace kelp {
class VString;
}
class VStrataTableProxy;

// "[" + table name + "]", or for a subtable proxy its parent's decorated name followed by the name of
// the parent's field that holds it; "[]" for a null proxy or a proxy without engine table.
// virtualNames: the names of the language's virtual structure.
void GetDecoratedTableName(const VStrataTableProxy* table, kelp::VString& out, bool virtualNames = false);
// The decorated table name; for a field number other than 0, an apostrophe for a subtable proxy,
// then the field's name (empty for an invalid field).
void GetDecoratedFieldName(const VStrataTableProxy* table, kelp::sWORD field, kelp::VString& out,
                           bool virtualNames = false);

// The name of field of table followed, for each of the count entries of path, by an apostrophe and
// the name of that field inside the subtable reached so far. False, out unchanged, when a field does
// not exist or a level is not a subtable.
bool GetFieldPathName(const VStrataTableProxy* table, kelp::sWORD field, const int16_t* path, int32_t count,
                      kelp::VString& out, bool virtualNames);
