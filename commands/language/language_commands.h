// The language commands on variables, pointers and arrays, and those with which a method handles
// errors and runs other code.
#pragma once

#include <cstdint>

struct runtimeq7Link;

// ----- Declarations, values and pointers (variable_commands.cpp)
// Declares the variables and method parameters passed (the kind by command number; Unicode text in
// a Unicode language for texts and fixed strings).
void do_forcetyp(runtimeq7Link* link);
// Makes an array of the command's kind and size, with a second dimension when asked.
void do_genarray(runtimeq7Link* link);
void do_indefini(runtimeq7Link* link);
void do_efface(runtimeq7Link* link);
void do_TrueFalse(runtimeq7Link* link);
void do_copyarray(runtimeq7Link* link);
void do_insdelrows(runtimeq7Link* link);
void do_countparams(runtimeq7Link* link);
void do_arraysize(runtimeq7Link* link);
void do_isavar(runtimeq7Link* link);
void do_type(runtimeq7Link* link);
void do_ValueType(runtimeq7Link* link);
void do_stringtoptr(runtimeq7Link* link);
void do_self(runtimeq7Link* link);
void do_selfname(runtimeq7Link* link);
void do_isnil(runtimeq7Link* link);
void do_ResolvePointer(runtimeq7Link* link);
void do_AppendToArray(runtimeq7Link* link);
void do_Select(runtimeq7Link* link);
void do_Null(runtimeq7Link* link);
void do_Bool(runtimeq7Link* link);

// ----- Sorting and searching arrays (array_commands.cpp)
void do_sortarrays(runtimeq7Link* link);
void do_multisortarrays(runtimeq7Link* link);
void do_findinarray(runtimeq7Link* link);
void do_FindInSortedArray(runtimeq7Link* link);

// The type number of a value kind: the kind itself, except picture 3, Unicode text 2, Unicode text
// array 18, pointer 23 and pointer array 20.
int32_t TypeNumberOfKind(uint8_t kind);

// ----- Error handling and execution (error_commands.cpp)
void do_exec(runtimeq7Link* link);
void do_OnErrorCall(runtimeq7Link* link);
void do_GetOnErrorCall(runtimeq7Link* link);
void do_Abort(runtimeq7Link* link);
void do_Trace(runtimeq7Link* link);
void do_NoTrace(runtimeq7Link* link);
void do_CommandName(runtimeq7Link* link);
void do_GetCurrentMethodName(runtimeq7Link* link);
void do_ExecuteMethod(runtimeq7Link* link);
void do_GetLastError(runtimeq7Link* link);
void do_CallMethodInSubform(runtimeq7Link* link);
void do_Assert(runtimeq7Link* link);
void do_GetAssertEnabled(runtimeq7Link* link);
void do_SetAssertEnabled(runtimeq7Link* link);
void do_Asserted(runtimeq7Link* link);

class VDBLanguageContext;
// Whether the process of context asked to be traced (157) and has not stopped it (158) since: with
// no debugger window the request is only kept.
bool IsTraceRequested(const VDBLanguageContext* context);

// Registers the routines of this family in the language's command table; the program and the test
// harness call it once at start-up, before the language definition is built.
void RegisterLanguageCommands();
