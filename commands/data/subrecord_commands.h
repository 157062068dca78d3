// The language commands on the subrecords of the current record: navigation, creation, deletion,
// counting, entry through the subtable's form, formulas, searches and sorts over the subselection,
// and the subtable key of a field. Each works on the process's context of the subtable given as its
// first argument (data/strata_subtable_context.h); without one (no master record, a subtable the
// process cannot reach) navigation does nothing, the functions answer 0 or true and OK becomes 0.
// Changes to subrecords are saved with their master record.
#pragma once

struct runtimeq7Link;

// 61 first, 62 next, 111 previous and 201 last subrecord; 72 creates a subrecord at the end of the
// subselection; 96 deletes the current subrecord (and empties the subselection); 109 selects every
// subrecord.
void do_genesous(runtimeq7Link* link);
// 7: the number of subrecords in the subselection; 0 without subtable.
void do_nbrede(runtimeq7Link* link);
// 37: past the end of the subselection; 199: before its beginning. True without subtable.
void do_findesous(runtimeq7Link* link);
// 202 enters a new subrecord, 203 edits the current one, through the subtable form named by the
// second argument, which becomes the subtable's input form. A form that does not exist raises 81, one
// the user may not use shows the alert; OK 0 for both. 202 cancelled deletes the new subrecord again
// and goes back to the subrecord that was current. OK 1 when the entry was accepted.
void do_addsub(runtimeq7Link* link);
// 73 runs the formula once for every subrecord of the subselection; 108 keeps in the subselection
// the subrecords for which it is true. OK tells whether it ran.
void do_FormulaOnSubRecords(runtimeq7Link* link);
// 107: sorts the subselection by fields of the subtable (another table's field: 22, order kept) and
// goes to the first subrecord.
void do_trisous(runtimeq7Link* link);
// 1137: the longint value of an integer field or the key of a subtable field of the current record;
// any other field raises 6 and answers 0.
void do_GetSubtableKey(runtimeq7Link* link);

