// The language errors the interpreter raises on a line, by number.
#pragma once

#include <cstdint>

enum : int16_t {
  kErrQ7CharIndexNotNumeric = 7,
  kErrQ7CharIndexNotText = 8,
  kErrQ7FieldValueRefused = 18,
  kErrQ7UnknownPluginCommand = 21,
  kErrQ7CallAfterTarget = 37,          // a call after an assignment target, or a target alone
  kErrQ7BadCounter = 45,               // the counted loop's counter is not a numeric variable
  kErrQ7IndirectIndexNotNumeric = 46,
  kErrQ7BadToken = 48,
  kErrQ7AssignmentInExpression = 49,
  kErrQ7OperatorExpected = 50,         // an operator other than minus where an operand is expected
  kErrQ7NotAnArray = 52,
  kErrQ7IndexOutOfRange = 53,
  kErrQ7CannotConvert = 54,
  kErrQ7NotBoolean = 55,
  kErrQ7BadPointer = 56,
  kErrQ7NoFrameInCompiled = 60,
  kErrQ7NullToParameter = 84,
  kErrQ7NilPointer = 85,
  kErrQ7BadVariableText = 77,         // a variable's written form that names no variable
  kErrQ7NotAFunction = 317,
  kErrQ7NoEndFor = 322,
  kErrQ7Aborted = -1000,
  kErrQ7EditRequested = 2001,
  kErrQ7StackFull = -9996,
  kErrQ7NullObject = -10701,
  kErrQ7NoPropertyAtPosition = -10706,
  kErrQ7NotJSON = -10707,
  kErrQ7NullCollection = -10708,
  kErrQ7CollectionByName = -10709,
  kErrQ7CollectionLength = -10711,
  kErrQ7NegativeIndex = -10712,
  kErrQ7IndexPastEnd = -10713,
  kErrQ7NotCollectionKey = -10714,
  kErrQ7NoCollectionMember = -10715,
  kErrQ7NotObjectOrCollection = -10716,
  kErrQ7PointerToMember = -10717,
  kErrQ7NullToVariable = -10718,
  kErrQ7NotShared = -10722,
  kErrQ7NoUseBlock = -10723,
  kErrQ7BraceInPath = -10726,
  kErrQ7CallOfNonFunction = -10729,
  kErrQ7SharedDeadlock = -10730,       // waiting for a shared object would close a cycle of waiting processes
};
