// Copies between the fields of the current records and language values: resolving a field
// reference through subtable levels (convcrit2), reading a field into a value (movecrit), assigning a
// value to a field (setcrit), and filling the foreign keys of a new record from the current records
// of the related tables (updatechamps). The interpreter, the compiled-code runtime, the debugger's
// field watches and record creation call them.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"

class VDBLanguageContext;
class VDBTableContext;
class VStrataTableProxy;

// The number of subtable levels a field reference may cross.
constexpr int16_t kMaxFieldLevels = 5;

// The (sub)table and field a field reference designates: the table of tableNumber in the
// application's structure (defaultTable for 0), then for each of levels levels the subtable of the
// current field, whose field becomes the next entry of path. Without a table the field is 0. levels
// is taken within 0 to kMaxFieldLevels.
void convcrit2(int16_t tableNumber, int16_t field, int16_t levels, const int16_t path[kMaxFieldLevels],
               VStrataTableProxy** outTable, int16_t* outField, VStrataTableProxy* defaultTable);

// Reads field of the current record of table, in the process of context (the table context is
// made when missing), into out, whose previous payload is the caller's to free.
//   Without keepKind (the interpreter's way): numbers other than reals become reals, strings of kind
//   0 and 24 a text (kind 2), other kinds are taken as read; a failed read leaves kind 5.
//   With keepKind: out's kind (and declared length) is a request. Kinds 5 and 12, or the field
//   value's own, take the value; another kind takes the value converted when it converts, else the
//   value as read. A failed read leaves out as it was.
// No table, context or data context gives kind 5. A read that runs out of memory sets the process's
// language error -108.
void movecrit(VStrataTableProxy* table, int16_t field, ChampVar* out, VDBLanguageContext* context, bool keepKind);

// Assigns value (copied, converted to the field's kind when it differs) to field of the current
// record of table in the process of context; the result is not reported. Field 0 does nothing.
void setcrit(VStrataTableProxy* table, int16_t field, const ChampVar& value, VDBLanguageContext* context);

// For each field of the context's table, in field order, that starts a many-to-one relation marked
// to fill itself automatically towards a field of the same kind: the field takes the value of the
// related field in the current record of the related table (its context in the same data context,
// made when missing). A related field that cannot be read leaves the field alone.
void updatechamps(VDBTableContext* tableContext);
