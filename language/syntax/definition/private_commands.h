// The private commands, whose prototypes are built into the program, and the collection member
// functions of the language.
#pragma once

#include <span>

#include "language/runtime/runtime_link.h"
#include "language/syntax/definition/command_table.h"

class VLegacyLanguage;

// A collection member function: its name, routine and prototype.
struct VMemberFunctionDeclaration {
  const char* name;
  const char* routineName;       // the routine as the list names it
  Q7CollectionRoutine routine;   // null while the routine is not built: the function is then not registered
  const char* prototype;         // exactly as registered
};

#define Q7_MEMBER(name, routine, prototype) VMemberFunctionDeclaration{name, #routine, &routine, prototype}
#define Q7_MEMBER_NOT_BUILT(name, routine, prototype) VMemberFunctionDeclaration{name, #routine, nullptr, prototype}

// Declares every private command with VLegacyLanguage::DeclarePrivateCommand: hidden from themes and
// completion, found by name, called through the same jump tables.
void DeclareCoreRuntimePrivateCommands(VLegacyLanguage* language);
// Registers the collection member functions in list order; a function whose routine is not built is
// left out, so that the interpreter finds no such function rather than one it cannot call.
void DeclareCoreRuntimeArrayMemberFunctions(VLegacyLanguage* language);

// The lists, in their order (private command 1520 is with the command table).
std::span<const VPrivateCommandDeclaration> GetCoreRuntimePrivateCommands();
std::span<const VMemberFunctionDeclaration> GetCoreRuntimeArrayMemberFunctions();
