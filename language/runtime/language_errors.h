// Language errors: the error code of the language's own component and the syntax errors that the
// language definition's jump-table fillers and the command dispatcher raise.
#pragma once

#include <cstdint>

#include "platform/basalt/types.h"
#include "platform/basalt/verror.h"

class calcblock;
struct runtimeq7Link;

// The component of the language's errors.
inline constexpr kelp::OsType kCOMPONENT_Q7RT = kelp::MakeOsType("Q7RT");

// The code of language error number: 'Q7RT' in the upper 32 bits, the number sign-extended to 32 bits
// in the lower ones (-43 is stored as 0xFFFFFFD5).
constexpr kelp::VError MakeErrorQ7(int16_t number) {
  return kelp::MakeVError(kCOMPONENT_Q7RT, kelp::uLONG(int32_t(number)));
}
// The language error number of a code: its low 16 bits read as a signed number.
constexpr int16_t ErrorQ7Number(kelp::VError code) { return int16_t(kelp::NumberOfError(code) & 0xFFFF); }

// Syntax errors raised by the command dispatch.
inline constexpr int16_t kErrorQ7UnknownCommand = 33;         // no routine for the command number
inline constexpr int16_t kErrorQ7NotPreemptiveSafe = -10530;  // the command may not run in a preemptive process

// A syntax error: the error number, and the table the failing code ran for (0 = none). The text of
// the failing formula joins it when the token lines can be turned back into text.
class VSyntaxErrorQ7 : public kelp::VErrorBase {
 public:
  VSyntaxErrorQ7(int16_t number, int16_t tableNumber)
      : kelp::VErrorBase(MakeErrorQ7(number)), fTableNumber(tableNumber) {}

  int16_t GetTableNumber() const { return fTableNumber; }

 private:
  int16_t fTableNumber;  // 0 when the error names no table
};

// Raises syntax error number for the block (null: outside any execution) with tableNumber: pushes it
// on the current task's error stack and returns its code.
kelp::VError SyntaxError(calcblock* block, int16_t number, int16_t tableNumber);
// SyntaxError on the calcblock of a command call, table 0. A null link raises it without a block.
kelp::VError zsyntax(int16_t number, runtimeq7Link* link);

// The language error number that a list of errors stands for: 0 for none; the newest error's number
// when it is a language error; else the oldest's when that one is; else -1.
int16_t GetErrorQ7FromErrorContext(const kelp::VErrorContext* context);
