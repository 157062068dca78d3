// The command table: the one list that binds every language command number to the routine that
// implements it, with the flag that lets it run in a preemptive process.
#pragma once

#include <cstdint>
#include <span>

#include "language/runtime/runtime_link.h"
#include "language/syntax/definition/language_command.h"

class VLegacyLanguage;

// One binding of the table: a run of numbers (a single number has first == last), its routine and
// its flags. While a routine is not built its binding keeps the routine's name and no pointer, so
// that its numbers stay unbound (they raise syntax error 33) but keep their flags.
struct VCommandBinding {
  int32_t first;              // first number of the run
  int32_t last;               // last number of the run, at least first
  const char* routineName;    // the routine as the table names it
  Q7CommandRoutine routine;   // null while the routine is not built
  uint32_t flags;             // 0, or kCommandFlagPreemptive: may run in a preemptive process
};

// A private command: a command whose prototype is built into the program (see private_commands.h).
struct VPrivateCommandDeclaration {
  int32_t number;
  const char* routineName;    // the routine as the list names it
  Q7CommandRoutine routine;   // null while the routine is not built
  uint32_t flags;             // 0 or kCommandFlagPreemptive; kCommandFlagPrivate is added when declared
  const char* prototype;      // the built-in prototype, exactly as declared
};

// The entries of the lists. A routine that is built is named with Q7_BOUND / Q7_PRIVATE (its
// declaration must be in scope); one that is not yet, with the _NOT_BUILT forms.
#define Q7_BOUND(first, last, routine, flags) VCommandBinding{first, last, #routine, &routine, flags}
#define Q7_NOT_BUILT(first, last, routine, flags) VCommandBinding{first, last, #routine, nullptr, flags}
#define Q7_PRIVATE(number, routine, flags, prototype) \
  VPrivateCommandDeclaration{number, #routine, &routine, flags, prototype}
#define Q7_PRIVATE_NOT_BUILT(number, routine, flags, prototype) \
  VPrivateCommandDeclaration{number, #routine, nullptr, flags, prototype}

// Binds every entry of the table with VLegacyLanguage::DeclareCommand, and declares private command
// 1520, which the table carries with its own prototype.
void DeclareCoreRuntimeCommands(VLegacyLanguage* language);

// The table's bindings (private command 1520 aside), in number order.
std::span<const VCommandBinding> GetCoreCommandBindings();
// The highest number the table binds: a prototypes file must have at least that many lines.
int32_t GetHighestCoreCommandNumber();

// Command 311: does nothing.
void do_nop(runtimeq7Link* link);

// Runs the command of a parameter block that its caller filled, as the interpreter does: through
// ExecuteCommand of the language context of the block's calcblock. Answers that call's language
// error; without a calcblock or a context, raises syntax error 33 and answers 33.
int16_t runtimeq7(runtimeq7Link* link);
