// The language commands that follow the relations of the structure from the current record of a
// table in the running process: loading the related "one" records (directly, or through a choice
// field that lets the user pick one), building the related "many" selections, saving the related one
// record, and finding or creating it. They work through the relation operations of the process's
// table contexts (data/table_context.h).
//
// A field "starts a relation" when a many-to-one relation goes from it to a field of another table
// (VDBTableContext::GetLinkDestination); a field that starts none raises syntax error 16.
#pragma once

#include <cstdint>

struct runtimeq7Link;
class VDBTableContext;

// 42 and 44: with a table (or none: the default table), loads every automatic many-to-one related
// record of its current record; with a field, the one record its relation relates; with a second
// field, the choice field, through which the user picks the related record when several match (one is
// loaded without asking). OK 1 when loaded, 0 when nothing was chosen (the related table is then left
// without a current record) or after an error: 5 no table, 16 no relation, 26 a picture or subtable
// choice field, 36 a choice field of another table than the related one. 42 and 44 differ only by the flag
// they hand the engine's relation activation.
void do_charge(runtimeq7Link* link);
// 43 and 45: saves the current record of the table the field's relation leads to; OK unchanged.
void do_stock(runtimeq7Link* link);
// 65: makes the record that the field's value relates to current in the related table: found, it
// becomes the related table's one-record selection; not found, a new record holding that value in
// the related field is created and saved. OK unchanged.
void do_cresur(runtimeq7Link* link);
// 262: builds the related many selections of the current record: through the relations that end at a
// field, or, for a table (none: the default table), through every one-to-many relation of it.
void do_retour(runtimeq7Link* link);
// 263: the same for the relations that end at a field, with the engine's other activation flag
// (the old value).
void do_retour_old(runtimeq7Link* link);

// What 65 does on a table context: false (nothing done) when field starts no relation.
bool FindOrCreateRelatedOneRecord(VDBTableContext* context, int16_t field);
