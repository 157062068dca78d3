// The commands that build a table's current selection from another table's selection through the
// relations between them or from the order of an index, and that move the selection to and from a
// JSON text. They read their arguments and leave the work to the process's table contexts
// (data/table_context.h), which install each result as the current selection of the table they
// search.
#pragma once

struct runtimeq7Link;

// 340: field starting a many-to-one relation. The records of the field's table whose field relates
// them to a record of the related table's current selection. A field that starts no relation raises
// -9951 (55585 as 16 bits). OK 1 when the search ran.
void do_groupselect(runtimeq7Link* link);
// 349: source table, destination table. The records of the destination table that the records of the
// source table's selection relate to. OK 1 when the search ran.
void do_joinsel(runtimeq7Link* link);
// 350: indexed field, number of records (0: all), optional "<" (descending). The table's records in
// the order of the field's index; a field without index changes nothing. OK 1 when the scan ran.
void do_scanindex(runtimeq7Link* link);
// 701: the engine keeps its indexes consistent itself: nothing to do.
void do_checkindex(runtimeq7Link* link);
// 1234: table, then an object template, or fields, or nothing (every field of a kind JSON holds, in
// field order). The JSON array of the table's selection, one object per record; "" after a failure.
// OK 1 when the text was made.
void do_SelectionToJSON(runtimeq7Link* link);
// 1235: table, JSON text of an array of objects: the first objects update the selected records in
// order, the others become new records added to the selection. OK 1 when all went through.
void do_JSONToSelection(runtimeq7Link* link);
