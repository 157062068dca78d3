// VQ7MemberFunction: a function called as a member of a collection or an object value: a native
// routine with a name and a prototype, compiled like a command's prototype.
#pragma once

#include <vector>

#include "language/syntax/definition/command_routine.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

// The routine of an object's member function: the object it is applied to, the call's arguments as
// JSON values (a reference argument as an undefined value), the engine base context of the calling
// process (may be null) and a spare pointer (null); it answers the result.
using Q7ObjectRoutine = kelp::VJSONValue (*)(kelp::VJSONObject* object, const std::vector<kelp::VJSONValue>& arguments,
                                             void* engineBaseContext, void* spare);

// Immutable after construction; shared by counted reference between its holders. Exactly one of the
// two routines is set.
class VQ7MemberFunction : public kelp::VObject, public kelp::IRefCountable {
 public:
  // A collection or an object member function (one reference for the caller). routine must not be
  // null: a function that cannot be called is not made. The prototype is compiled into the command
  // prototype and into the grammar form.
  VQ7MemberFunction(Q7CollectionRoutine routine, const kelp::VString& name, const kelp::VString& prototype);
  VQ7MemberFunction(Q7ObjectRoutine routine, const kelp::VString& name, const kelp::VString& prototype);

  // Null for an object's function.
  Q7CollectionRoutine GetCollectionRoutine() const { return fCollectionRoutine; }
  // Null for a collection's function.
  Q7ObjectRoutine GetObjectRoutine() const { return fObjectRoutine; }
  const kelp::VString& GetName() const { return fName; }
  const kelp::VString& GetPrototype() const { return fPrototype; }
  // The syntax code with which the evaluator gathers a call's arguments, as a command's.
  const kelp::VMemoryBuffer& GetCommandPrototype() const { return fCommandPrototype; }
  const kelp::VMemoryBuffer& GetGrammarForm() const { return fGrammarForm; }

 protected:
  ~VQ7MemberFunction() override = default;

 private:
  // Compiles the prototype into both forms.
  void Compile();

  Q7CollectionRoutine fCollectionRoutine = nullptr;
  Q7ObjectRoutine fObjectRoutine = nullptr;
  kelp::VString fName;
  kelp::VString fPrototype;
  kelp::VMemoryBuffer fGrammarForm;        // VMakeGRAM's output
  kelp::VMemoryBuffer fCommandPrototype;   // VMakeSYNT's output
};

// A member function as a value: an object whose properties are the function's "name" and
// "prototype", which stringifies as its description ("<<Native Function: name >>", not a JSON
// string) and which copies into a new member function object with the same routine, name and
// prototype (and the properties the object was given since), so that a copy can still be called.
class VQ7MemberFunctionObject : public kelp::VJSONObject {
 public:
  // Retains function, which must not be null.
  explicit VQ7MemberFunctionObject(const VQ7MemberFunction* function);

  const VQ7MemberFunction* GetFunction() const { return fFunction.Get(); }
  // "<<Native Function: " + name + " >>".
  void IJSON_GetDescription(kelp::VString& text) const;

  bool GetSubstituteText(kelp::VString& text) const override;
  bool IsSubstituteTextVerbatim() const override { return true; }
  kelp::VJSONObject* CreateEmptyCopy() const override;

 protected:
  ~VQ7MemberFunctionObject() override = default;

 private:
  kelp::VRefPtr<const VQ7MemberFunction> fFunction;
};

// The member function a value holds (a VQ7MemberFunctionObject), or null.
const VQ7MemberFunction* GetMemberFunctionOfValue(const kelp::VJSONValue& value);
