// VQ7MemberFunction: construction, which compiles the prototype.
#include "language/syntax/definition/member_function.h"

#include <cstdint>

#include "language/syntax/definition/prototype_compilers.h"

VQ7MemberFunction::VQ7MemberFunction(Q7CollectionRoutine routine, const kelp::VString& name,
                                     const kelp::VString& prototype)
    : fCollectionRoutine(routine), fName(name), fPrototype(prototype) {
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
  VMakeSYNT().CompilePrototype(fPrototype, fCommandPrototype, compiledName, theme);
  VMakeGRAM().CompilePrototype(fPrototype, fGrammarForm);
}
