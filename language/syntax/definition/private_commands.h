// The private commands, whose prototypes are built into the program, and the collection member
// functions of the language.
#pragma once

#include <span>
#include <string_view>

#include "language/syntax/definition/command_routine.h"
#include "language/syntax/definition/command_table.h"

class VLegacyLanguage;

// A collection member function: its name, routine and prototype.
struct VMemberFunctionDeclaration {
  const char* name;
  const char* routineName;       // the routine as the list names it
  bool built;                    // false while the routine is not built: the function is then not registered
  const char* prototype;         // exactly as registered
};

#define Q7_MEMBER(name, routine, prototype) VMemberFunctionDeclaration{name, #routine, true, prototype}
#define Q7_MEMBER_NOT_BUILT(name, routine, prototype) VMemberFunctionDeclaration{name, #routine, false, prototype}

// The routine of a collection member function as its family registers it (see RegisterCommandRoutines).
struct VCollectionRoutineEntry {
  const char* name;              // as the list names it; a string with static storage
  Q7CollectionRoutine routine;
};
#define Q7_COLLECTION_ROUTINE(routine) VCollectionRoutineEntry{#routine, &routine}

// Adds (or replaces) the collection routines of a family; called from above at start-up, before the
// language definition is built.
void RegisterCollectionRoutines(std::span<const VCollectionRoutineEntry> routines);
// The collection routine registered under name; null when none is.
Q7CollectionRoutine FindCollectionRoutine(std::string_view name);

// Declares every private command with VLegacyLanguage::DeclarePrivateCommand: hidden from themes and
// completion, found by name, called through the same jump tables. A command's routine is the one
// registered under its name (RegisterCommandRoutines) when the list marks it built, else none.
void DeclareCoreRuntimePrivateCommands(VLegacyLanguage* language);
// Registers the collection member functions in list order; a function whose routine is not built (or
// not registered) is left out, so that the interpreter finds no such function rather than one it cannot call.
void DeclareCoreRuntimeArrayMemberFunctions(VLegacyLanguage* language);

// The lists, in their order (private command 1520 is with the command table).
std::span<const VPrivateCommandDeclaration> GetCoreRuntimePrivateCommands();
std::span<const VMemberFunctionDeclaration> GetCoreRuntimeArrayMemberFunctions();
