// VQ7LanguageCommand: one command of the language definition: its number, theme, flags, name,
// compiled prototype and routine.
#pragma once

#include <cstdint>
#include <vector>

#include "language/syntax/definition/command_routine.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

// Flag bits of a command.
enum : uint32_t {
  kCommandFlagPrivate = 1,     // built into the program: no theme, never offered, name not reported
  kCommandFlagPreemptive = 2,  // may run in a preemptive process
  kCommandFlagUndefined = 4,   // the placeholder of a number without a command
};

class VLegacyLanguage;

// Shared by counted reference; the language definition changes a command only while it is built
// (DeclareCommand), on the main thread at start-up.
class VQ7LanguageCommand : public kelp::VObject, public kelp::IRefCountable {
 public:
  // A new command (one reference for the caller) from a prototype line: the name, theme and syntax
  // code come from VMakeSYNT, the grammar code from VMakeGRAM. When localizedNames is given, holds
  // an entry for number that is not empty and the prototype names the command, that entry becomes
  // the name.
  static VQ7LanguageCommand* Create(int32_t number, const kelp::VString& prototype, uint32_t flags,
                                    Q7CommandRoutine routine, const std::vector<kelp::VString>* localizedNames);

  // The placeholder of the numbers that no prototype line or private command fills: number 0, flags
  // 4, no name, empty codes, no routine.
  static VQ7LanguageCommand sUndefined;

  int32_t GetNumber() const { return fNumber; }
  uint64_t GetThemaID() const { return fThemaID; }
  uint32_t GetFlags() const { return fFlags; }
  bool IsPrivate() const { return (fFlags & kCommandFlagPrivate) != 0; }
  bool IsUndefined() const { return (fFlags & kCommandFlagUndefined) != 0; }
  const kelp::VString& GetName() const { return fName; }
  // The syntax code that the interpreter walks (VMakeSYNT's output). The placeholder's empty buffer
  // reads as a code of no entries, so that a caller never reads through a null pointer.
  const uint8_t* GetCommandPrototype() const;
  const kelp::VMemoryBuffer& GetSyntaxCode() const { return fSyntax; }
  // The grammar code handed to the compiler with the preemptive flag (VMakeGRAM's output).
  const kelp::VMemoryBuffer& GetGrammarCode() const { return fGrammar; }
  // The routine; null while the command is not bound.
  Q7CommandRoutine GetRoutine() const { return fRoutine; }

 protected:
  ~VQ7LanguageCommand() override = default;

 private:
  friend class VLegacyLanguage;

  VQ7LanguageCommand() : fFlags(kCommandFlagUndefined) {}
  VQ7LanguageCommand(int32_t number, kelp::VString name, uint64_t themaID, uint32_t flags, Q7CommandRoutine routine,
                     kelp::VMemoryBuffer syntax, kelp::VMemoryBuffer grammar);

  int32_t fNumber = 0;                  // 1-based; 0 in the placeholder
  uint64_t fThemaID = 0;                // theme number of the prototype line; 0 = none
  uint32_t fFlags = 0;                  // kCommandFlag... bits
  kelp::VString fName;                  // from the prototype, or the localized name
  kelp::VMemoryBuffer fSyntax;          // syntax code
  kelp::VMemoryBuffer fGrammar;         // grammar code
  Q7CommandRoutine fRoutine = nullptr;  // null while unbound
};
