// The language commands that move whole columns between a table's current selection and language
// arrays, and that list the distinct values of a field or the distinct attribute paths of an object
// field. The transfers gather their (field, array) pairs in the process's base context
// (data/transfer_settings.h) over as many calls as end with "*", then run them all at once in the
// table context; every command here runs in preemptive processes too.
#pragma once

struct runtimeq7Link;

// 260: the fields (a table: its record numbers) of the whole current selection into the arrays that
// follow each of them; 368: the same over the selection's positions first to last (1-based), given
// first. A final "*" (260 only) gathers the pairs for a later call without it. An array that cannot
// take its field's kind raises its kind error and fills nothing.
void do_seltoarray(runtimeq7Link* link);
// 261: writes each array into the field after it, element i into the selection's record i (records
// are appended when the arrays are longer). A final "*" gathers the pairs for a later call. A pair
// that is refused raises its error and drops every pair gathered so far: nothing is written. Records
// another process holds are left as they were and make up the table's "LockedSet".
void do_arrtosel(runtimeq7Link* link);
// 339: the distinct values of a field in its table's current selection into an array of the field's
// kind (texts of any kind into a text array), and with a third array the number of records of each.
// A BLOB field raises 59, a non-indexed field of a subtable 19. OK is the success.
void do_builddistinct(runtimeq7Link* link);
// 1395: the distinct attribute paths of an object field over the current selection into a text
// array. OK is the success.
void do_DistinctAttributePaths(runtimeq7Link* link);
// 1397: the distinct values that an attribute path of an object field takes over the current
// selection; an array keeps its kind, a variable that is no array yet becomes a text array. OK is
// the success.
void do_DistinctAttributeValues(runtimeq7Link* link);
