// The language commands that compute statistics of a field over the current selection or of an
// array, apply a formula to every selected record, and sort the current selection by fields or
// formulas. They work on the calling process's table contexts (data/table_context.h); all of them run
// in preemptive processes too.
//
// Statistics over the records being printed come from the printing's break accumulator, which exists
// only while a form prints. No form prints yet, so a field's statistic always comes from its table
// context, a variable's sum or average computes nothing, and the deviation, variance and sum of
// squares of a table's field answer those of an empty accumulator (0).
#pragma once

struct runtimeq7Link;

// 1 to 4: the sum, average, maximum or minimum (the command number is the statistic) of a field over
// its table's current selection (an attribute path may follow for an object field), or of an array's
// elements. OK 1 on success; 0 when the statistic cannot be computed.
void do_sommoy(runtimeq7Link* link);
// 26 to 28: the standard deviation, variance or sum of squares of a numeric field (error 28 for any
// other) or of an array (error 52 for anything else), as a real.
void do_stati(runtimeq7Link* link);
// 70: runs a formula once for every record of the table's current selection; OK is whether every
// run succeeded.
void do_apply(runtimeq7Link* link);
// 300: sorts the table's current selection by the arguments of its formula: each a field or a
// formula, which "<" after it makes descending and ">" ascending. OK is the sort's success.
void do_triparformule(runtimeq7Link* link);
// 49 and 1407: sorts the current selection by fields, each optionally followed by ">" or "<". Without
// any field 49 opens the order-by editor (a cancel leaves OK 0) and 1407 leaves the selection as it is.
void do_tri(runtimeq7Link* link);
