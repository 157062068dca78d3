// The language commands on named sets and named selections (making, combining, testing and using
// sets, saving a set to a file and reading it back, copying and highlighting the records a user
// marked in a list; copying, moving, using and clearing named selections) and those that move record
// numbers between language arrays and sets or selections, as the command table binds them.
//
// Sets live by name through the named-set functions (data/named_sets.h) and named selections
// through the named-selection functions (data/named_selections.h), for the process or, with the
// interprocess prefix, for every process. A positive answer of a set function is raised as that
// language error; a named-selection function's error is raised with the action of its command.
#pragma once

struct runtimeq7Link;

// ----- Sets and named selections (set_commands.cpp)

// 140: an empty set of the table. 116: a set of the table's selection, remembering its current
// record.
void do_createemptyset(runtimeq7Link* link);
void do_createset(runtimeq7Link* link);
// 273: whether the current record of the set's table is in the set.
void do_isdedans(runtimeq7Link* link);
// 195: the number of records in the set.
void do_cardinal(runtimeq7Link* link);
// 119 adds, 561 removes the current record (the record at the current position when none is loaded
// or it is new).
void do_addtoset(runtimeq7Link* link);
// 600: a copy of the first set under the second name.
void do_copyset(runtimeq7Link* link);
// 118: the set ("UserSet" by default) becomes the current selection of its table.
void do_useset(runtimeq7Link* link);
// 117: removes the set ("UserSet" by default); a missing set is no error.
void do_deleteset(runtimeq7Link* link);
// 120 union, 121 intersection, 122 difference of two sets into the third name.
void do_melangeset(runtimeq7Link* link);
// 185: reads a set file (an empty path opens the open dialog) as a set of the table. 184: writes
// the set to a file (an empty path opens the save dialog); an existing file is replaced whole or
// not at all. Both set OK.
void do_loadset(runtimeq7Link* link);
void do_saveset(runtimeq7Link* link);
// 351: keeps the first n records of the selection and goes to the first one.
void do_reducesel(runtimeq7Link* link);
// 331 copies, 334 moves the table's selection into a named selection; 333 clears a named selection;
// 332 makes it the current selection of its table.
void do_copysel(runtimeq7Link* link);
void do_cutsel(runtimeq7Link* link);
void do_killsel(runtimeq7Link* link);
void do_usesel(runtimeq7Link* link);
// 902: the table's user set copied into a named set ("UserSet" by default). 656: a named set copied
// into its table's user set, which a list then shows highlighted (and scrolled to, unless the call
// ends with *). Without a table argument both take the table of the calling form. Both set OK.
void do_CopyUserSet(runtimeq7Link* link);
void do_HighlightRecords(runtimeq7Link* link);

// ----- Record numbers in arrays (set_array_commands.cpp)

// 640: a selection from an array of record numbers (longint or real, from element 1) or a boolean
// array indexed by record number: the table's current selection, or a named selection when a name
// is given. 641: a named set ("UserSet" by default) from such an array.
void do_SelFromArray(runtimeq7Link* link);
void do_SetFromArray(runtimeq7Link* link);
// 646: a boolean array, element r true when record r is in the set ("UserSet" by default).
// 647: the record numbers of the current selection, or of a named selection, in a longint array
// from element 1 (element 0 is -1).
void do_SetToArrayBoolean(runtimeq7Link* link);
void do_SelToArrayLongint(runtimeq7Link* link);
