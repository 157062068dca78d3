// The language commands on a table's records and selection (moving through the current selection,
// creating, saving, deleting, pushing and popping records, read-only states, emptying a table,
// sending and receiving the current record over the process's channel) and those that ask about the
// current record, the selection and who holds a record's lock, as the command table binds them. Each
// works on the calling process's table context; a table that cannot be determined makes it do nothing.
#pragma once

struct runtimeq7Link;

// ----- Records and selection (record_commands.cpp). The table is the optional first parameter, else
// the process's default table.

// 47 all records, 50 first, 51 next, 52 reload the current record, 53 save, 58 delete the current
// record, 66 delete the selection, 68 create, 110 previous, 176 push (nothing to push: syntax error
// 42), 177 pop, 189 reduce the selection to the current record, 200 last, 212 unload (and let the
// engine run its periodic tasks), 225 detach the current record.
void do_general(runtimeq7Link* link);
// 242: go to a record by number and make it the only record of the selection (no such record:
// -10503 and an empty one-record selection). 245: go to a position of the selection from 1 (0
// unloads the record; a position out of range changes nothing).
void do_gotorec(runtimeq7Link* link);
// 145 read-only, 146 read-write: one table, or with * every table (145 makes every table's context;
// 146 changes only those that exist).
void do_SetReadOnly(runtimeq7Link* link);
// 1051: deletes every record of the table; OK tells whether it was done.
void do_TruncateTable(runtimeq7Link* link);
// 78: sends the current record, packed, on the channel (nibble-encoded on a serial port). OK 1 when
// sent.
void do_envfic(runtimeq7Link* link);
// 79: receives a record sent by 78 as the current record. A count or data that cannot be a record
// sent by 78 (negative, more than the document holds, more than a serial port may carry, damaged)
// gives OK 0 and a new empty current record, before anything is allocated for it.
void do_recfic(runtimeq7Link* link);

// ----- Record state (record_state_commands.cpp)

// 36 past the end of the selection, 147 a loaded record that is read-only, 198 before the start, 314
// the record was modified, 668 the record is new (not saved), 669 a record is loaded.
void do_TableFlags(runtimeq7Link* link);
// 76: the count of records in the selection. 83: in the table.
void do_RecordsInSelection(runtimeq7Link* link);
void do_RecordsInTable(runtimeq7Link* link);
// 243 the current record's number (-3 new, -1 none), 244 the table's sequence number, 246 the
// position of the current record in the selection from 1.
void do_recnum(runtimeq7Link* link);
// 362: whether the table is read-only in this process.
void do_readonlystate(runtimeq7Link* link);
// 32: whether the field was modified in the current record.
void do_IsFiedModified(runtimeq7Link* link);
// 35: the field's value as it was loaded, before the process changed it.
void do_ancien(runtimeq7Link* link);
// 964: whether the field is null in the current record. 965: makes it null (OK).
void do_IsFieldNull(runtimeq7Link* link);
void do_SetFieldToNull(runtimeq7Link* link);
// 353: who holds the lock on the current record: process number (-1 for a lock the engine holds for
// itself), user name, the user name the engine recorded, process name.
void do_wholockedrec(runtimeq7Link* link);
