// VQ7MemberFunction: a function called as a member of a collection value: a native routine with a
// name and a prototype, compiled like a command's prototype.
#pragma once

#include "language/runtime/runtime_link.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

// Immutable after construction; shared by counted reference between its holders.
class VQ7MemberFunction : public kelp::VObject, public kelp::IRefCountable {
 public:
  // A collection member function (one reference for the caller). routine must not be null: a function
  // that cannot be called is not made. The prototype is compiled into the command prototype and into
  // the grammar form.
  VQ7MemberFunction(Q7CollectionRoutine routine, const kelp::VString& name, const kelp::VString& prototype);

  Q7CollectionRoutine GetCollectionRoutine() const { return fCollectionRoutine; }
  const kelp::VString& GetName() const { return fName; }
  const kelp::VString& GetPrototype() const { return fPrototype; }
  // The syntax code with which the evaluator gathers a call's arguments, as a command's.
  const kelp::VMemoryBuffer& GetCommandPrototype() const { return fCommandPrototype; }
  const kelp::VMemoryBuffer& GetGrammarForm() const { return fGrammarForm; }

 protected:
  ~VQ7MemberFunction() override = default;

 private:
  Q7CollectionRoutine fCollectionRoutine;  // never null
  kelp::VString fName;
  kelp::VString fPrototype;
  kelp::VMemoryBuffer fGrammarForm;        // VMakeGRAM's output
  kelp::VMemoryBuffer fCommandPrototype;   // VMakeSYNT's output
};
