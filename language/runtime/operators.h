// The language's binary operators over value cells (do_oper), the text repetition they use and the
// numeric helpers the language shares (rounding to integers, powers, the rounding mode).
//
// do_oper is the one place that decides what an operator means for a pair of value kinds. It never
// raises: it answers a code that the expression evaluator raises as a syntax error.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "platform/basalt/types.h"

class VDBLanguageContext;

// Operator codes: the type byte of an operator token.
enum : uint8_t {
  kOperPlus = 0,          // "+"
  kOperMinus = 1,         // "-"
  kOperDivide = 2,        // "/"
  kOperMultiply = 3,      // "*"
  kOperLess = 4,          // "<"
  kOperGreater = 5,       // ">"
  kOperEqual = 6,         // "="
  kOperNotEqual = 7,      // "#"
  kOperAnd = 8,           // "&"
  kOperOr = 9,            // "|"
  kOperPower = 10,        // "^"
  kOperLessOrEqual = 11,  // "<="
  kOperGreaterOrEqual = 12,  // ">="
  kOperPlusMinus = 13,    // U+00B1: no operation
  kOperScaleH = 14,       // "*+"
  kOperScaleV = 15,       // "*/"
  kOperIntDivide = 16,    // "\"
  kOperModulo = 17,       // "%" (contains-word for texts and pictures)
  kOperXor = 18,          // "^|"
  kOperTilde = 19,        // "~": no operation
  kOperShiftRight = 20,   // ">>"
  kOperShiftLeft = 21,    // "<<"
  kOperSetBit = 22,       // "?+"
  kOperClearBit = 23,     // "?-"
  kOperTestBit = 24,      // "??"
};

// Codes answered by do_oper.
enum : int16_t {
  kOperErr_None = 0,
  kOperErr_Booleans = 11,   // operator not defined for two booleans
  kOperErr_Numbers = 12,    // ... for numbers, times or 64-bit integers
  kOperErr_Texts = 13,      // ... for two texts
  kOperErr_Dates = 14,      // ... for two dates
  kOperErr_Kinds = 15,      // the pair of kinds (or the operator for it) has no operation
  kOperErr_Pictures = 70,   // ... for two pictures
  kOperErr_Memory = -108,   // a copy could not be made
};

// The working record of one operation, handed to the functions of one pair of kinds.
struct do_operLink {
  uint8_t fUnhandled;        // true until a kind-pair function takes the operation
  ChampVar* fSaved;          // an operand kept aside while a function swaps the operands
  int16_t fError;            // the answer when taken with an error
  ChampVar* fLeft;
  ChampVar* fRight;
  uint8_t fOperator;
  ChampVar* fResult;
};

// Computes left op right into result. result must be a cell distinct from both operands that holds
// no value (its previous content is not released); it ends as kind 5 when the answer is not 0. With
// negate, the right operand is negated in place first (64-bit integers and longints by two's
// complement, reals by their sign). Undefined * x copies x (how an expression starts). Answers one of
// the codes above.
int16_t do_oper(ChampVar* left, ChampVar* right, uint8_t op, ChampVar* result, uint8_t negate,
                VDBLanguageContext* context);

// The kind-pair functions: two legacy texts or strings of declared length; a text and a number; a
// date and a number; a time and a number; a picture and a number (each pair in either order). Each
// clears fUnhandled when it takes the operator, and may set fError.
void oper_quelq(do_operLink* link);
void oper_quelqreel(do_operLink* link, VDBLanguageContext* context);
void oper_datereel(do_operLink* link);
void oper_timereel(do_operLink* link, VDBLanguageContext* context);
void oper_graphreel(do_operLink* link);

// Repetition into result (which holds no value) of a byte string as legacy text, cut to the whole
// copies that fit in 32,000 bytes, or of UTF-16 characters as Unicode text, cut to the whole copies
// that fit in 2^31 - 1 characters. A count below 1 or an empty string gives the empty text. False
// when memory runs out or the text passes what a string holds (about 2^30 characters); result is
// then the empty text.
bool do_oper_mulquelq(ChampVar* result, int count, const uint8_t* bytes, int length);
bool do_oper_mulunicode(ChampVar* result, int count, const kelp::UniChar* characters, uint64_t length);

// The real rounded in the current rounding mode (to nearest, ties to even by default), keeping the
// low 16 or 32 bits as a signed number.
int16_t Num2Integer(const double* value);
int32_t Num2Longint(const double* value);
// Sets the rounding mode to entry index of the table {to nearest, toward zero, upward, downward};
// another index changes nothing.
void SetRound(int16_t index);
// x raised to y.
double XpwrY(const double* x, const double* y);
// The real rounded to an integral real in the current rounding mode.
double Rint(const double* value);

// --- what the operators read of the context's language root

// The tolerance of real comparisons and whether the language works on Unicode texts: by default
// those of the context's language root (GetEpsilon, WithUnicodeLanguage), and 0.000001 and Unicode
// with no context or root. Tests may install other readers.
double GetOperatorEpsilon(VDBLanguageContext* context);
bool IsOperatorLanguageUnicode(VDBLanguageContext* context);
using OperatorEpsilonReader = double (*)(VDBLanguageContext* context);
using OperatorUnicodeReader = bool (*)(VDBLanguageContext* context);
// Null restores the default.
void SetOperatorRootReaders(OperatorEpsilonReader epsilon, OperatorUnicodeReader unicode);

// --- unboxed numbers: what the fast evaluator of prepared lines computes without value cells

// A real (1), boolean (6), longint (9) or 64-bit integer (25) held without a value cell.
struct VUnboxed {
  uint8_t kind = kCV_Undefined;
  union {
    double real;
    int32_t longint;
    int64_t long8;
    uint8_t boolean;
  };
  VUnboxed() : long8(0) {}
};

// A comparison (= # < > <= >=) of two reals through the tolerance e; false for another operator.
[[gnu::always_inline]] inline bool CompareReals(double a, double b, uint8_t op, double e, bool* answer) {
  const bool equal = __builtin_fabs(a - b) <= e;
  switch (op) {
    case kOperEqual: *answer = equal; return true;
    case kOperNotEqual: *answer = !equal; return true;
    case kOperLess: *answer = (b - a) > e; return true;
    case kOperGreater: *answer = (a - b) > e; return true;
    case kOperLessOrEqual: *answer = equal || (b - a) > e; return true;
    case kOperGreaterOrEqual: *answer = equal || (a - b) > e; return true;
    default: return false;
  }
}

// The unary minus do_oper applies to its right operand (longints and 64-bit integers by two's
// complement, reals by their sign; a boolean is unchanged).
void NegateUnboxed(VUnboxed& value);
// left op right into left, exactly as do_oper answers it for cells of the same kinds and values; false
// (left unchanged) for an operator or a pair of kinds do_oper would treat otherwise or answer an error
// for, so that the caller runs the general way.
bool do_oper_unboxed(VUnboxed& left, const VUnboxed& right, uint8_t op, VDBLanguageContext* context);
