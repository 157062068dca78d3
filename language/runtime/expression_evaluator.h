// calcul_subexpress: the expression evaluator. One expression of a token line, from the link's read
// position up to its terminating token, is evaluated strictly left to right (no precedence: every
// operator combines the value so far with the next operand; only parentheses group).
#pragma once

#include <cstdint>

#include "core/value/champvar.h"

class calculLink;
struct champoper;

// The working record of one evaluation, in automatic storage.
struct subexpressLink {
  const champoper* fToken = nullptr;  // current token
  ChampVar* fAccumulator = nullptr;   // the caller's result cell
  ChampVar fOperand;                  // the operand being read
  ChampVar fScratch;                  // result of each operation; an array while its element is read
  uint8_t fOperator = 3;              // pending operator
  uint8_t fExpectOperand = 1;         // at the start and after an operator
  uint8_t fNegate = 0;                // unary minus for the next operand
  uint8_t fReferenceMode = 0;         // stop in front of := and ->
  calculLink* fLink = nullptr;
  uint8_t fTargetMode = 0;            // taken from the link
};

// The free stack below which an evaluation refuses to start (the stack alert, -9996).
constexpr size_t kMinimumFreeStack = 32767;

// Evaluates the next expression of link into result. referenceMode stops in front of an assignment
// or a dereference so that a caller parsing a target sees them. operandPresent, when given, tells
// whether the last token before the terminator was an operand (false for an empty expression).
// Sets the link's ended-by-comma and ended-by-parenthesis flags. Answers the pending error.
int16_t calcul_subexpress(ChampVar* result, calculLink* link, bool referenceMode, bool* operandPresent);
