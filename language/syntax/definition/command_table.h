// The command table: the one list that binds every language command number to the routine that
// implements it, with the flag that lets it run in a preemptive process, and the registration through
// which the command families hand their routines to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "language/syntax/definition/command_routine.h"
#include "language/syntax/definition/language_command.h"

class VLegacyLanguage;

// One binding of the table: a run of numbers (a single number has first == last), the routine that
// serves them, as the table names it, and its flags. The routine itself is registered from above by
// the command family that builds it (RegisterCommandRoutines). While a routine is not built its
// binding is marked so: its numbers stay unbound (they raise syntax error 33) but keep their flags.
struct VCommandBinding {
  int32_t first;              // first number of the run
  int32_t last;               // last number of the run, at least first
  const char* routineName;    // the routine as the table names it
  bool built;                 // false while the routine is not built: never bound, even if registered
  uint32_t flags;             // 0, or kCommandFlagPreemptive: may run in a preemptive process
};

// A private command: a command whose prototype is built into the program (see private_commands.h).
struct VPrivateCommandDeclaration {
  int32_t number;
  const char* routineName;    // the routine as the list names it
  bool built;                 // false while the routine is not built
  uint32_t flags;             // 0 or kCommandFlagPreemptive; kCommandFlagPrivate is added when declared
  const char* prototype;      // the built-in prototype, exactly as declared
};

// The entries of the lists. A routine that is built is named with Q7_BOUND / Q7_PRIVATE; one that
// is not yet, with the _NOT_BUILT forms.
#define Q7_BOUND(first, last, routine, flags) VCommandBinding{first, last, #routine, true, flags}
#define Q7_NOT_BUILT(first, last, routine, flags) VCommandBinding{first, last, #routine, false, flags}
#define Q7_PRIVATE(number, routine, flags, prototype) \
  VPrivateCommandDeclaration{number, #routine, true, flags, prototype}
#define Q7_PRIVATE_NOT_BUILT(number, routine, flags, prototype) \
  VPrivateCommandDeclaration{number, #routine, false, flags, prototype}

// ------------------------------------------------------------------------------------------------
// Registration: the command families bind their routines from above
//
// Each command family's library has a registration function that hands its built routines to the
// table by the names the lists give them (Q7_ROUTINE); the program and the test harness call every
// registration once at start-up, before the language definition is built (VLegacyLanguage::Init
// binds the registered routines to the numbers that the lists mark built). Registering is not
// thread-safe: it happens on the main thread before any process runs.

// A routine as its family registers it.
struct VCommandRoutineEntry {
  const char* name;           // as the lists name it; a string with static storage
  Q7CommandRoutine routine;
};
#define Q7_ROUTINE(routine) VCommandRoutineEntry{#routine, &routine}

// Adds (or replaces) the routines of a family.
void RegisterCommandRoutines(std::span<const VCommandRoutineEntry> routines);
// The routine registered under name; null when none is. The table's own routine do_nop is always
// registered.
Q7CommandRoutine FindCommandRoutine(std::string_view name);
// The number of routines registered under distinct names (do_nop included).
size_t CountRegisteredCommandRoutines();

// Binds every entry of the table with VLegacyLanguage::DeclareCommand (the registered routine of an
// entry marked built, else none), and declares private command 1520, which the table carries with its
// own prototype.
void DeclareCoreRuntimeCommands(VLegacyLanguage* language);

// The table's bindings (private command 1520 aside), in number order.
std::span<const VCommandBinding> GetCoreCommandBindings();
// The highest number the table binds: a prototypes file must have at least that many lines.
int32_t GetHighestCoreCommandNumber();

// Command 311: does nothing.
void do_nop(runtimeq7Link* link);
