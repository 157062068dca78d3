// The operator function of the language and the numeric helpers the interpreter shares with it.
// Operator codes are the type byte of an operator token: 0 addition and concatenation, 1
// subtraction, 2 division, 3 multiplication, the comparisons and the others up to 24.
#pragma once

#include <cstdint>

struct champvar_template;
using ChampVar = champvar_template;
class VDBLanguageContext;

// Operator codes the interpreter itself names.
enum : uint8_t {
  kOperatorAdd = 0,
  kOperatorSubtract = 1,
  kOperatorMultiply = 3,
};

// Computes left <op> right into result (overwritten); with negate the right operand is negated first
// (in place). With an undefined left operand and operator 3 the result is a copy of the right one,
// which is how the first operand of an expression enters it. Answers 0 or the language error that
// the caller raises.
int16_t do_oper(ChampVar* left, ChampVar* right, uint8_t op, ChampVar* result, uint8_t negate,
                VDBLanguageContext* context);

// A real rounded to the nearest integer, halves to even, as a 16-bit and as a 32-bit integer.
int16_t Num2Integer(double value);
int32_t Num2Longint(double value);
