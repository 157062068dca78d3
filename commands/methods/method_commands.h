// The method commands built so far: reading and writing method code as text (1190, 1194), the way
// the process waits for design locks (1191) and the path of the running code (1201). Bound in the
// command table (RegisterMethodCommands); each reads its parameters through the command parameter
// API. A trailing `*` works on the host database when called from a component.
#pragma once

#include "language/runtime/runtime_link.h"

// The language errors of the method commands' common checks and locks.
constexpr int16_t kErrorDatabaseCompiled = -9762;
constexpr int16_t kErrorDatabaseIsComponent = -9763;
constexpr int16_t kErrorMethodLocked = -9766;
constexpr int16_t kErrorMethodListLocked = -9767;

// Get method code (1190): path or text array of paths; text variable or text array; [options];
// [*]. A compiled database raises -9762 and gives the empty text. In the array form an element whose
// path resolves to nothing, or whose code cannot be rendered, stays empty and the others are read.
void do_MethodGetCode(runtimeq7Link* link);
// Set method code (1194): path or text array of paths; text or text array; [*]. Refused for a
// component (-9763) and a compiled database (-9762). The locks come first: the project method list
// for a project method (-9767), the method's own for existing code (-9766; one lock over all of
// them in the array form, -9767), what making the code needs for new code (-9767); then each text
// is stored. Arrays of different sizes raise syntax error 74 and change nothing.
void do_MethodSetCode(runtimeq7Link* link);
// Set method access mode (1191): 0 fail at once, 1 wait, 2 the lock alert; other values are ignored.
void do_MethodSetAccessMode(runtimeq7Link* link);
// Running method path (1201): the path of the code the process runs; empty when it has none.
void do_CurrentMethodPath(runtimeq7Link* link);

// Binds the routines above in the language's command table.
void RegisterMethodCommands();
