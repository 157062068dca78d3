// The language commands on the per-process settings kept in the process's data context
// (data/base_context.h): where and how the next queries answer (limit, lock, destination), the
// triggers in progress, the forced automatic state of relations and the relation states of each
// table context; and three service commands of the family: the administration window and the
// engine's memory-leak tracking (private commands). All but those three run in preemptive processes.
#pragma once

struct runtimeq7Link;

// 395 and 1156: the highest number of records a query may answer.
void do_SetQueryLimit(runtimeq7Link* link);
void do_GetQueryLimit(runtimeq7Link* link);
// 661: whether queries also lock the records they find.
void do_SetQueryAndLock(runtimeq7Link* link);
// 396: the destination of the next queries: 0 the current selection, 1 a set and 2 a named
// selection (by name), 3 a variable (a pointer, or the variable written as parameter 2). Error 30
// when kind 3 names no variable, 48 for another kind.
void do_SetQueryDestination(runtimeq7Link* link);
// 1155: the destination kind, the name (kinds 1 and 2) and the pointer (kind 3).
void do_GetQueryDestination(runtimeq7Link* link);
// 369: the event of the innermost trigger in progress (0 outside triggers).
void do_TriggerAction(runtimeq7Link* link);
// 398: the number of triggers in progress.
void do_TriggerLevel(runtimeq7Link* link);
// 399: event, table number and record number of the trigger at a level (1 the outermost); nothing is
// written for a level that names no trigger in progress.
void do_TriggerAttributes(runtimeq7Link* link);
// 899 and 310: the process's forced automatic relations (many-to-one, one-to-many). Without a
// usable second parameter 310 keeps the one-to-many flag.
void do_GetAutomaticRelation(runtimeq7Link* link);
void do_SetLinkAutoLoad(runtimeq7Link* link);
// 920: the relation states of a field for the process (2 manual, 3 automatic, 1 the structure's
// choice); with "*" the effective states (2 or 3). 919: sets them for a field, or for every
// relation of a table; a state 0 leaves that direction alone, a state outside 0 to 3 is error 48.
void do_GetFieldAutomaticRelation(runtimeq7Link* link);
void do_SetFieldAutomaticRelation(runtimeq7Link* link);
// 1047: opens the activity monitor of the server a client database is connected to; OK 0 for a
// stand-alone database or a user not allowed to see it.
void do_OpenAdministrationWindow(runtimeq7Link* link);
// 1119 (private): the engine's memory-leak report, as the result and into an optional BLOB.
void do_GetMemoryLeaks(runtimeq7Link* link);
// 1120 (private): starts (true) or stops (false) the engine's memory-leak tracking.
void do_SetMemoryLeaks(runtimeq7Link* link);
