// The data entry and current form commands: entering a new record or the current one in the
// table's input form, showing or editing the current selection in its list form, the row a list
// form is displaying, and the input and output forms a table context keeps. The loops themselves
// are the form runtime's (forms/runtime/record_loops.h); these routines prepare the table context
// and pass what the command gives. None may run in a preemptive process.
#pragma once

struct runtimeq7Link;

// 59 show, 204 edit the current selection: optional table, list mode (0 to 2; 2 when left out),
// boolean (rows entered in the list), up to two "*". A mode out of range or a parameter left over:
// syntax error 48; too little stack for a list: -9996. OK tells whether the list was not cancelled.
void do_Visualise(runtimeq7Link* link);
// 56: a new record (both directions of its automatic relations on) in the record loop; "*" after
// the table hides the scroll bars. OK 0 in a printing process.
void do_ajout(runtimeq7Link* link);
// 57: the current record in the record loop, as 56. OK 0 without a current position, for a record
// gone since (an alert) and for a record another process holds (the in-use message).
void do_modif(runtimeq7Link* link);
// 897: the row (from 1) a list form is displaying, from the code of its display-detail event; 0
// anywhere else.
void do_DisplayedLineNumber(runtimeq7Link* link);
// 54: the table's output form; 55: its input form, and with "*" after the form the process keeps
// the form's size and title for its next windows.
void do_OutputForm(runtimeq7Link* link);
void do_InputForm(runtimeq7Link* link);
