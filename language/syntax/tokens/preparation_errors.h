// Where the preparation of a method for compilation reports a method it cannot read. The compiler
// bridge (design/compiler, ACompiler) implements it and hands itself to the preparation.
#pragma once

#include <cstdint>

class IQ7PreparationErrors {
 public:
  // The method methodId cannot be read for compilation: its object notation does not parse, the
  // rewrite refuses it or its lines cannot be written; line is the line reached (from 1; 0 when
  // unknown). Reported as an error, not a warning.
  virtual void AddUnreadableMethod(int32_t methodId, int32_t line) = 0;

 protected:
  ~IQ7PreparationErrors() = default;
};
