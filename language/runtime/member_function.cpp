// VQ7MemberFunction: construction, which compiles the prototype.
#include "language/runtime/member_function.h"

#include <cstdint>

#include "language/syntax/definition/prototype_compilers.h"

// Compiles the prototype twice: VMakeSYNT fills the command prototype and VMakeGRAM fills the
// grammar form.
VQ7MemberFunction::VQ7MemberFunction(Q7CollectionRoutine routine, const kelp::VString& name,
                                     const kelp::VString& prototype)
    : fCollectionRoutine(routine), fName(name), fPrototype(prototype) {
  // The compiled name and theme are outputs CompilePrototype requires; this constructor discards
  // them.
  kelp::VString compiledName;
  uint64_t theme = 0;
  VMakeSYNT().CompilePrototype(prototype, fCommandPrototype, compiledName, theme);
  VMakeGRAM().CompilePrototype(prototype, fGrammarForm);
}
