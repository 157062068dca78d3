// The outside path commands: a field value of the current record kept in a file of its own instead
// of the data file (see engine/strata_outside.h for where such files may be). Every one of them may
// run in a preemptive process.
#pragma once

struct runtimeq7Link;

// 1133: field: the outside path of the field's value in the current record, as a full path, or "".
void do_GetOutsidePath(runtimeq7Link* link);
// 1134: field; 0 (kept in the data file) | 1 (in a file the engine chooses) | path: the file named
// (a path beginning with ".." is relative to the data's external data folder and need not exist;
// any other must name an existing file), whose content the value then takes. A mode other than 0
// or 1 raises syntax error 48; a folder -37 and a missing file -43; a path the engine refuses
// (leaving the data file's folder, a link, a device...) the file error of the refusal.
void do_SetOutsidePath(runtimeq7Link* link);
// 1135: field: the value takes the content of its outside file again.
void do_ReloadFromOutsidePath(runtimeq7Link* link);
