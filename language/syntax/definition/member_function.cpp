// VQ7MemberFunction: construction, which compiles the prototype.
#include "language/syntax/definition/member_function.h"

#include <cstdint>

#include "language/syntax/definition/prototype_compilers.h"

// Only fCollectionRoutine is set here. fObjectRoutine keeps its null default, and that null is how
// GetObjectRoutine later tells the two kinds of function apart.
VQ7MemberFunction::VQ7MemberFunction(Q7CollectionRoutine routine, const kelp::VString& name,
                                     const kelp::VString& prototype)
    : fCollectionRoutine(routine), fName(name), fPrototype(prototype) {
  // Compile reads fPrototype, so it has to run in the body, after the initializer list has filled
  // every field.
  Compile();
}

VQ7MemberFunction::VQ7MemberFunction(Q7ObjectRoutine routine, const kelp::VString& name,
                                     const kelp::VString& prototype)
    : fObjectRoutine(routine), fName(name), fPrototype(prototype) {
  Compile();
}

void VQ7MemberFunction::Compile() {
  kelp::VString compiledName;
  uint64_t theme = 0;
  // The syntax compiler writes the byte code into fCommandPrototype. The name it extracts and the
  // theme number it reads land in locals, so a member function keeps neither.
  VMakeSYNT().CompilePrototype(fPrototype, fCommandPrototype, compiledName, theme);
  // A separate grammar compiler reads the same prototype text again into fGrammarForm. Each
  // compiler is a fresh temporary, so no state carries over between the two passes.
  VMakeGRAM().CompilePrototype(fPrototype, fGrammarForm);
}

// ------------------------------------------------------------------------------------------------
// Member functions as values

VQ7MemberFunctionObject::VQ7MemberFunctionObject(const VQ7MemberFunction* function) : fFunction(function) {
  SetProperty(kelp::VString("name"), kelp::VJSONValue(function->GetName()));
  SetProperty(kelp::VString("prototype"), kelp::VJSONValue(function->GetPrototype()));
}

void VQ7MemberFunctionObject::IJSON_GetDescription(kelp::VString& text) const {
  text = kelp::VString("<<Native Function: ");
  text += fFunction->GetName();
  text += kelp::VString(" >>");
}

bool VQ7MemberFunctionObject::GetSubstituteText(kelp::VString& text) const {
  IJSON_GetDescription(text);
  return true;
}

kelp::VJSONObject* VQ7MemberFunctionObject::CreateEmptyCopy() const {
  // A new member function with the same routine and texts; the cloner copies the properties into
  // the new object (which already holds "name" and "prototype").
  const VQ7MemberFunction& f = *fFunction;
  kelp::VRefPtr<VQ7MemberFunction> copy;
  // A non-null object routine selects the object constructor and anything else selects the
  // collection one, so the copy holds the same kind of routine as the original.
  if (f.GetObjectRoutine()) {
    // Adopt takes the new function's single reference. The new object then retains its own
    // reference, so the function outlives copy when copy is released at return.
    copy = kelp::VRefPtr<VQ7MemberFunction>::Adopt(new VQ7MemberFunction(f.GetObjectRoutine(), f.GetName(), f.GetPrototype()));
  } else {
    copy = kelp::VRefPtr<VQ7MemberFunction>::Adopt(
        new VQ7MemberFunction(f.GetCollectionRoutine(), f.GetName(), f.GetPrototype()));
  }
  return new VQ7MemberFunctionObject(copy.Get());
}

const VQ7MemberFunction* GetMemberFunctionOfValue(const kelp::VJSONValue& value) {
  // A value holding no object, or an object of another class, casts to null, and the answer is
  // then null.
  auto* object = dynamic_cast<const VQ7MemberFunctionObject*>(value.GetObject());
  return object ? object->GetFunction() : nullptr;
}
