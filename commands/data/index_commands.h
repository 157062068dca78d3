// The language commands on the indexes of the application database: create and delete the index of
// a field, create an index over several fields under a name, delete an index by name or by field,
// and suspend or resume the upkeep of a table's indexes. The engine builds and deletes indexes in
// tasks of its own; a command waits for the end (its completion event, waited on through the task
// layer, so a cooperative process hands the thread to the others meanwhile) unless the caller
// passed `*`. OK is 1 when the engine accepted and, when waited for, carried out the operation; 0
// for every refusal, with the engine's error left on the error stack. All of them run in preemptive
// processes too.
#pragma once

struct runtimeq7Link;

// 344: field; true, false or an index kind (0 default, -1 keyword, above 0 that kind); optional
// number or `*`; optional fourth parameter. Waits with two parameters, with three unless the third
// is `*`, never with four. A kind below -1 does nothing (OK 0).
void do_setindex(runtimeq7Link* link);
// 966: table; array of pointers to its fields (in key order); kind (-1 keyword, one field only);
// index name; optional `*`.
void do_CreateIndex(runtimeq7Link* link);
// 967: an index name (never waits), or a pointer to a field whose one-field and keyword indexes are
// both deleted; optional `*`. OK 0 when the field has no index or one of its indexes stays.
void do_DropIndex(runtimeq7Link* link);
// 1293 and 1294: table; optional `*`. Resuming waits for the rebuilt indexes unless `*`. Refused
// (nothing done) where the command may not run for the caller.
void do_PauseIndexes(runtimeq7Link* link);
void do_ResumeIndexes(runtimeq7Link* link);
