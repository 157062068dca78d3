// The language's binary operators: do_oper and the functions of each pair of value kinds, the text
// repetition, and the numeric helpers shared with the commands.
#include "language/runtime/operators.h"

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/text/dates.h"
#include "core/text/mac_text.h"
#include "core/text/text_compare.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"

using kelp::VString;

// ------------------------------------------------------------------------------------------------
// What the operators read of the language root

namespace {

// The tolerance used when there is no context or no root.
constexpr double kDefaultEpsilon = 0.000001;

// The root's own settings when the context has one.
double DefaultEpsilon(VDBLanguageContext* context) {
  // A null context or a context without a root falls back to kDefaultEpsilon.
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  return root ? root->GetEpsilon() : kDefaultEpsilon;
}
bool DefaultUnicode(VDBLanguageContext* context) {
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  // With no root, the language is taken to be Unicode.
  return root ? root->WithUnicodeLanguage() : true;
}

// These file-level readers are shared by every operator call. SetOperatorRootReaders can replace
// them, which changes how all later comparisons and text operations read the root.
OperatorEpsilonReader sEpsilonReader = DefaultEpsilon;
OperatorUnicodeReader sUnicodeReader = DefaultUnicode;

}  // namespace

double GetOperatorEpsilon(VDBLanguageContext* context) { return sEpsilonReader(context); }
bool IsOperatorLanguageUnicode(VDBLanguageContext* context) { return sUnicodeReader(context); }

void SetOperatorRootReaders(OperatorEpsilonReader epsilon, OperatorUnicodeReader unicode) {
  // Passing null for either reader restores that reader's default.
  sEpsilonReader = epsilon ? epsilon : DefaultEpsilon;
  sUnicodeReader = unicode ? unicode : DefaultUnicode;
}

// ------------------------------------------------------------------------------------------------
// Numeric helpers

int16_t Num2Integer(const double* value) { return int16_t(uint16_t(uint64_t(std::llrint(*value)))); }

int32_t Num2Longint(const double* value) { return int32_t(uint32_t(uint64_t(std::llrint(*value)))); }

void SetRound(int16_t index) {
  static const int kModes[] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
  // Indexes 0 to 3 choose to-nearest, toward-zero, upward or downward; any other index changes
  // nothing. The mode also affects Rint, Num2Longint and Num2Integer.
  if (index >= 0 && index < 4) std::fesetround(kModes[index]);
}

double XpwrY(const double* x, const double* y) { return std::pow(*x, *y); }

double Rint(const double* value) { return std::rint(*value); }

namespace {

// llrint of NaN, infinities and reals beyond 64 bits is left to the processor (which gives the
// smallest 64-bit integer); the low bits of that are what the callers keep.
int32_t RealToLong(double value) { return Num2Longint(&value); }

// ------------------------------------------------------------------------------------------------
// Results

void SetBool(do_operLink* l, bool value) {
  // Clearing fUnhandled marks the operation as answered. do_oper turns a link still unhandled into
  // kOperErr_Kinds.
  BuildEmptyCV(kCV_Boolean, 0, *l->fResult);
  CVSet<uint8_t>(*l->fResult, kCVOff_Payload, value ? 1 : 0);
  l->fUnhandled = false;
}

void SetReal(do_operLink* l, double value) {
  BuildEmptyCV(kCV_Real, 0, *l->fResult);
  CVSet<double>(*l->fResult, kCVOff_Payload, value);
  l->fUnhandled = false;
}

// The kind parameter lets time arithmetic store its result as kCV_Time with the same 32-bit
// payload.
void SetLong(do_operLink* l, int32_t value, uint8_t kind = kCV_Longint) {
  BuildEmptyCV(kind, 0, *l->fResult);
  CVSet<int32_t>(*l->fResult, kCVOff_Payload, value);
  l->fUnhandled = false;
}

void SetLong8(do_operLink* l, int64_t value) {
  BuildEmptyCV(kCV_Long8, 0, *l->fResult);
  CVSet<int64_t>(*l->fResult, kCVOff_Payload, value);
  l->fUnhandled = false;
}

void SetError(do_operLink* l, int16_t error) {
  // Clearing fUnhandled here makes do_oper report this error rather than the generic kinds error.
  l->fError = error;
  l->fUnhandled = false;
}

// Takes = and # with the answer of =; every other operator stays unhandled.
void EqualityOnly(do_operLink* l, bool equal) {
  // Any other operator leaves fUnhandled set, which do_oper reports as kOperErr_Kinds.
  if (l->fOperator == kOperEqual) SetBool(l, equal);
  else if (l->fOperator == kOperNotEqual) SetBool(l, !equal);
}

// The right operand is null: = is false and # true.
void NullRule(do_operLink* l) { EqualityOnly(l, false); }

// ------------------------------------------------------------------------------------------------
// Integers. Arithmetic wraps; the quotient of the smallest value by -1 wraps to it, with remainder 0.

template <class T>
T Wrap(T a, T b, uint8_t op) {
  using U = std::make_unsigned_t<T>;
  // Going through the unsigned type makes overflow wrap without undefined behaviour. For example,
  // INT32_MAX + 1 gives INT32_MIN.
  switch (op) {
    case kOperPlus: return T(U(a) + U(b));
    case kOperMinus: return T(U(a) - U(b));
    default: return T(U(a) * U(b));
  }
}

template <class T>
T Quotient(T a, T b) {
  // Dividing by 0 gives 0. Dividing by -1 negates through the unsigned type, so INT32_MIN / -1
  // gives INT32_MIN instead of trapping.
  if (b == 0) return 0;
  if (b == -1) return T(std::make_unsigned_t<T>(0) - std::make_unsigned_t<T>(a));
  return a / b;
}

template <class T>
T Remainder(T a, T b) {
  // Divisors 0 and -1 both give 0. Otherwise the sign follows the left operand, as in C++: -7 % 3
  // is -1.
  if (b == 0 || b == -1) return 0;
  return a % b;
}

// The comparison operators on two ordered values; false when op is not one.
template <class T>
bool Compare(do_operLink* l, T a, T b) {
  // Returns false for a non-comparison operator so that each caller can report its own error.
  switch (l->fOperator) {
    case kOperLess: SetBool(l, a < b); return true;
    case kOperGreater: SetBool(l, a > b); return true;
    case kOperEqual: SetBool(l, a == b); return true;
    case kOperNotEqual: SetBool(l, a != b); return true;
    case kOperLessOrEqual: SetBool(l, a <= b); return true;
    case kOperGreaterOrEqual: SetBool(l, a >= b); return true;
    default: return false;
  }
}

void Long8WithLong8(do_operLink* l, int64_t a, int64_t b) {
  // / and ^ always give reals: 7 / 2 is 3.5. Dividing by 0 follows IEEE rules, so 1 / 0 gives
  // infinity.
  double ra = double(a), rb = double(b);
  switch (l->fOperator) {
    case kOperPlus: case kOperMinus: case kOperMultiply: SetLong8(l, Wrap(a, b, l->fOperator)); return;
    case kOperDivide: SetReal(l, ra / rb); return;
    case kOperPower: SetReal(l, XpwrY(&ra, &rb)); return;
    case kOperIntDivide: SetLong8(l, Quotient(a, b)); return;
    case kOperModulo: SetLong8(l, Remainder(a, b)); return;
    default:
      if (!Compare(l, a, b)) SetError(l, kOperErr_Numbers);
  }
}

void LongWithLong(do_operLink* l, int32_t a, int32_t b) {
  const uint32_t ua = uint32_t(a);
  double ra = a, rb = b;
  switch (l->fOperator) {
    case kOperPlus: case kOperMinus: case kOperMultiply: SetLong(l, Wrap(a, b, l->fOperator)); return;
    case kOperDivide: SetReal(l, ra / rb); return;
    case kOperPower: SetReal(l, XpwrY(&ra, &rb)); return;
    case kOperAnd: SetLong(l, a & b); return;
    case kOperOr: SetLong(l, a | b); return;
    case kOperXor: SetLong(l, a ^ b); return;
    case kOperIntDivide: SetLong(l, Quotient(a, b)); return;
    case kOperModulo: SetLong(l, Remainder(a, b)); return;
    case kOperShiftRight: case kOperShiftLeft: {
      // A count above 31 shifts everything out; a negative one counts modulo 32.
      int32_t n = b > 31 ? 32 : (b & 31);
      // The shift works on the unsigned bits, so a right shift brings in zeros: -8 >> 1 gives
      // 0x7FFFFFFC. With b = -1, n is 31.
      uint32_t v = n > 31 ? 0 : (l->fOperator == kOperShiftRight ? ua >> n : ua << n);
      SetLong(l, int32_t(v));
      return;
    }
    case kOperSetBit: case kOperClearBit: {
      // A bit above 31 changes nothing; a negative one counts modulo 64.
      int32_t n = b > 31 ? 32 : (b & 63);
      uint32_t v = ua;
      // Examples: b = 3 sets bit 3; b = -33 gives 63 & -33 = 31, so bit 31; b = -1 gives 63, which
      // is 32 or more, so nothing changes.
      if (n < 32) v = l->fOperator == kOperSetBit ? (v | (1u << n)) : (v & ~(1u << n));
      SetLong(l, int32_t(v));
      return;
    }
    case kOperTestBit: {
      // A negative b is taken modulo 64 on the sign-extended 64-bit value. For example, b = -1
      // tests bit 63, which is the sign of a.
      if (b > 31) SetBool(l, false);
      else SetBool(l, ((uint64_t(int64_t(a)) >> (b & 63)) & 1) != 0);
      return;
    }
    default:
      if (!Compare(l, a, b)) SetError(l, kOperErr_Numbers);
  }
}

// ------------------------------------------------------------------------------------------------
// Reals

void RealInto(VUnboxed& out, double value) {
  out.kind = kCV_Real;
  out.real = value;
}

// The operations on two reals but power (which goes through XpwrY) into out: a real, or a boolean for
// the comparisons, which go through the tolerance; false when op is not one of them. Cells and the
// unboxed evaluator both answer through it.
bool RealOperation(VUnboxed& out, double a, double b, uint8_t op, VDBLanguageContext* context) {
  switch (op) {
    case kOperPlus: RealInto(out, a + b); return true;
    case kOperMinus: RealInto(out, a - b); return true;
    case kOperMultiply: RealInto(out, a * b); return true;
    case kOperDivide: RealInto(out, a / b); return true;
    case kOperIntDivide: RealInto(out, std::floor(a / b)); return true;
    case kOperModulo: {
      // Both operands are rounded to longints first: 7.6 % 3 becomes 8 % 3 = 2. A divisor that
      // rounds to 0 gives 0.
      int32_t d = RealToLong(b);
      RealInto(out, d == 0 ? 0.0 : double(Remainder(RealToLong(a), d)));
      return true;
    }
    case kOperEqual: case kOperNotEqual: case kOperLess: case kOperGreater: case kOperLessOrEqual:
    case kOperGreaterOrEqual: {
      bool answer = false;
      // The answer starts as false and is set by CompareReals using the tolerance the reader gives
      // for this context.
      CompareReals(a, b, op, GetOperatorEpsilon(context), &answer);
      out.kind = kCV_Boolean;
      out.boolean = answer ? 1 : 0;
      return true;
    }
    default: return false;
  }
}

void RealWithReal(do_operLink* l, double a, double b, VDBLanguageContext* context) {
  // Power is taken before RealOperation because RealOperation does not handle it.
  if (l->fOperator == kOperPower) {
    SetReal(l, XpwrY(&a, &b));
    return;
  }
  VUnboxed value;
  if (!RealOperation(value, a, b, l->fOperator, context)) SetError(l, kOperErr_Numbers);
  else if (value.kind == kCV_Boolean) SetBool(l, value.boolean != 0);
  else SetReal(l, value.real);
}

// The number of a numeric cell (real, longint, 64-bit integer) as a real.
bool NumberOf(const ChampVar& cv, double* out) {
  // Returns false for other kinds without writing, so callers first set their default value.
  switch (cv.kind) {
    case kCV_Real: *out = CVGet<double>(cv, kCVOff_Payload); return true;
    case kCV_Longint: *out = CVGet<int32_t>(cv, kCVOff_Payload); return true;
    case kCV_Long8: *out = double(CVGet<int64_t>(cv, kCVOff_Payload)); return true;
    default: return false;
  }
}

bool IsNumberKind(uint8_t kind) { return kind == kCV_Real || kind == kCV_Longint || kind == kCV_Long8; }
bool IsTextKind(uint8_t kind) { return kind == kCV_Text || kind == kCV_FixedString || kind == kCV_Unicode; }

// A real, longint or 64-bit integer on the left, taken as a real, with any right kind.
void NumberWithAny(do_operLink* l, VDBLanguageContext* context) {
  double a = 0, b = 0;
  NumberOf(*l->fLeft, &a);
  const uint8_t rk = l->fRight->kind;
  // The right kind decides: a text can only be repeated, a date gets days added, and a number
  // makes both sides reals. For example, longint 3 + real 2.5 gives 5.5. A right kind that no
  // branch takes leaves the link unhandled.
  if (IsTextKind(rk)) oper_quelqreel(l, context);
  else if (rk == kCV_Date) oper_datereel(l);
  else if (NumberOf(*l->fRight, &b)) RealWithReal(l, a, b, context);
  else if (rk == kCV_Picture) oper_graphreel(l);
  else if (rk == kCV_Time) oper_timereel(l, context);
  else if (rk == kCV_Null) NullRule(l);
}

// ------------------------------------------------------------------------------------------------
// Texts

// The bytes of a legacy text (2) or string of declared length (24).
void BytesOf(const ChampVar& cv, const char** bytes, int64_t* length) {
  if (cv.kind == kCV_FixedString) {
    *length = uint8_t(CVPayload(cv)[2]);
    *bytes = CVPayload(cv) + 3;
    return;
  }
  // A null handle gives null bytes and a length of 0.
  ccrecord r = CVGet<ccrecord>(cv, kCVOff_Payload);
  *bytes = r.h ? *r.h : nullptr;
  *length = r.h ? r.GetLength() : 0;
}

// A temporary legacy text (kind 2) of a Unicode text, in tmp; false when memory runs out.
bool ToLegacyText(const ChampVar& source, ChampVar& tmp) {
  // tmp is filled here, but the caller owns it and must dispose of it, as TextWithText does.
  VString text;
  CVToString(source, text);
  char** h = nullptr;
  if (VStringToQ7TextHandle(text, &h) != 0) return false;
  BuildEmptyCV(kCV_Text, 0, tmp);
  ccrecord r{0, nullptr};
  ccrecord_FromHandle(h, r);
  CVSet<ccrecord>(tmp, kCVOff_Payload, r);
  return true;
}

// Works on Unicode strings through the current collator. With no collator, = and ordering compare
// code units exactly, and % is false.
void UnicodeTexts(do_operLink* l) {
  VString a, b;
  CVToString(*l->fLeft, a);
  CVToString(*l->fRight, b);
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  switch (l->fOperator) {
    case kOperPlus: {
      a.AppendString(b);
      VStringToCV(a, *l->fResult);
      l->fUnhandled = false;
      return;
    }
    case kOperModulo: SetBool(l, collator && collator->FindWord(a, b, true)); return;
    case kOperEqual: case kOperNotEqual: {
      bool equal = collator ? collator->EqualString_Like(a, b, false) : a.View() == b.View();
      SetBool(l, l->fOperator == kOperEqual ? equal : !equal);
      return;
    }
    case kOperLess: case kOperGreater: case kOperLessOrEqual: case kOperGreaterOrEqual: {
      kelp::sLONG c = collator ? collator->CompareString_Like(a, b, false) : a.View().compare(b.View());
      // The collator's result is normalised to -1, 0 or 1 before the four ordering operators read
      // it.
      c = c < 0 ? -1 : (c > 0 ? 1 : 0);
      if (l->fOperator == kOperLess) SetBool(l, c == -1);
      else if (l->fOperator == kOperGreater) SetBool(l, c == 1);
      else if (l->fOperator == kOperLessOrEqual) SetBool(l, c <= 0);
      else SetBool(l, c >= 0);
      return;
    }
    default: SetError(l, kOperErr_Texts);
  }
}

// The answer of a text comparison operator from a comparison result (kCompareEqual, After, Before).
void CompareTexts(do_operLink* l, uint8_t c) {
  switch (l->fOperator) {
    case kOperLess: SetBool(l, c == kCompareBefore); return;
    case kOperGreater: SetBool(l, c == kCompareAfter); return;
    case kOperEqual: SetBool(l, c == kCompareEqual); return;
    case kOperNotEqual: SetBool(l, c != kCompareEqual); return;
    case kOperLessOrEqual: SetBool(l, c != kCompareAfter); return;
    case kOperGreaterOrEqual: SetBool(l, c != kCompareBefore); return;
    default: SetError(l, kOperErr_Texts);
  }
}

// The result becomes the legacy text of both byte runs.
void ConcatLegacyTexts(do_operLink* l, const char* a, int64_t la, const char* b, int64_t lb) {
  BuildEmptyCV(kCV_Text, 0, *l->fResult);
  ccrecord rec{0, nullptr};
  // A failed allocation leaves the result as an empty text and reports a memory error. do_oper
  // then disposes of the result.
  if (!ccrecord_FromConcat(a, b, la, lb, rec)) return SetError(l, kOperErr_Memory);
  CVSet<ccrecord>(*l->fResult, kCVOff_Payload, rec);
  l->fUnhandled = false;
}

// Two strings of declared length in a language that is not Unicode.
void FixedStrings(do_operLink* l) {
  const char *a, *b;
  int64_t la, lb;
  BytesOf(*l->fLeft, &a, &la);
  BytesOf(*l->fRight, &b, &lb);
  if (l->fOperator == kOperPlus) {
    ChampVar& r = *l->fResult;
    // Up to 255 bytes the result stays a string of declared length. 200 + 100 bytes gives 300, so
    // the result becomes a legacy text instead.
    if (la + lb < 256) {
      BuildEmptyCV(kCV_FixedString, int16_t(la + lb), r);
      CVSet<int16_t>(r, kCVOff_FixedLength, int16_t(la + lb));
      char* p = CVPayload(r) + 2;
      p[0] = char(la + lb);
      std::memcpy(p + 1, a, size_t(la));
      std::memcpy(p + 1 + la, b, size_t(lb));
      l->fUnhandled = false;
    } else {
      ConcatLegacyTexts(l, a, la, b, lb);
    }
    return;
  }
  // Every non-+ operator goes through CompareStringQ7 on the raw bytes, then CompareTexts maps the
  // result.
  CompareTexts(l, CompareStringQ7(a, b, kelp::sLONG(la), kelp::sLONG(lb), true));
}

void TextWithText(do_operLink* l, VDBLanguageContext* context) {
  // In a Unicode language, or for % (word search), every text kind takes the Unicode path.
  if (IsOperatorLanguageUnicode(context) || l->fOperator == kOperModulo) return UnicodeTexts(l);
  if (l->fLeft->kind == kCV_FixedString && l->fRight->kind == kCV_FixedString) return FixedStrings(l);
  // Unicode operands take part as temporary legacy texts.
  ChampVar tmpLeft, tmpRight;
  ChampVar* left = l->fLeft;
  ChampVar* right = l->fRight;
  bool ok = true;
  // If converting the left text fails, ok is false and the right text is not converted. The result
  // is a memory error.
  if (left->kind == kCV_Unicode && (ok = ToLegacyText(*left, tmpLeft))) left = &tmpLeft;
  if (ok && right->kind == kCV_Unicode && (ok = ToLegacyText(*right, tmpRight))) right = &tmpRight;
  if (ok) {
    // A copy of the link carries the temporary operands, so l keeps the caller's cells. Only the
    // outcome is copied back.
    do_operLink sub = *l;
    sub.fLeft = left;
    sub.fRight = right;
    oper_quelq(&sub);
    l->fUnhandled = sub.fUnhandled;
    l->fError = sub.fError;
  } else {
    SetError(l, kOperErr_Memory);
  }
  // Only the temporaries created above are disposed of; the caller's cells are left alone.
  if (left == &tmpLeft) DisposeCV(tmpLeft);
  if (right == &tmpRight) DisposeCV(tmpRight);
}

// ------------------------------------------------------------------------------------------------
// Dates and times

datum DateOf(const ChampVar& cv) { return CVGet<datum>(cv, kCVOff_Payload); }

void DateWithDate(do_operLink* l) {
  const datum a = DateOf(*l->fLeft), b = DateOf(*l->fRight);
  const bool equal = egald(a, b);
  switch (l->fOperator) {
    // Subtracting dates gives the number of days between them as a real.
    case kOperMinus: SetReal(l, ConvertDateToDays(a) - ConvertDateToDays(b)); return;
    // < and > also test egald to exclude equal dates, while <= and >= use infd and supd alone.
    case kOperLess: SetBool(l, infd(a, b) && !equal); return;
    case kOperGreater: SetBool(l, supd(a, b) && !equal); return;
    case kOperEqual: SetBool(l, equal); return;
    case kOperNotEqual: SetBool(l, !equal); return;
    case kOperLessOrEqual: SetBool(l, infd(a, b)); return;
    case kOperGreaterOrEqual: SetBool(l, supd(a, b)); return;
    default: SetError(l, kOperErr_Dates);
  }
}

void TimeWithTime(do_operLink* l) {
  const int32_t a = CVGet<int32_t>(*l->fLeft, kCVOff_Payload), b = CVGet<int32_t>(*l->fRight, kCVOff_Payload);
  double ra = a, rb = b;
  switch (l->fOperator) {
    case kOperPlus: case kOperMinus: SetLong(l, Wrap(a, b, l->fOperator), kCV_Time); return;
    case kOperDivide: SetReal(l, ra / rb); return;
    case kOperMultiply: SetReal(l, double(Wrap(a, b, kOperMultiply))); return;
    case kOperPower: SetReal(l, XpwrY(&ra, &rb)); return;
    case kOperIntDivide: SetLong(l, Quotient(a, b), kCV_Time); return;
    case kOperModulo: SetLong(l, Remainder(a, b), kCV_Time); return;
    default:
      if (!Compare(l, a, b)) SetError(l, kOperErr_Numbers);
  }
}

// ------------------------------------------------------------------------------------------------
// Pictures

bool HasPicture(const ChampVar& cv) { return CVPicture(cv) && CVPicture(cv)->HasContent(); }

// The result becomes a picture value; picture is owned by it (null: no picture).
void SetPicture(do_operLink* l, kelp::VPicture* picture) {
  BuildEmptyCV(kCV_Picture, 0, *l->fResult);
  CVSet<kelp::VPicture*>(*l->fResult, kCVOff_Payload, picture);
  l->fUnhandled = false;
}

void PictureWithPicture(do_operLink* l) {
  // A picture with no content is treated as absent.
  const kelp::VPicture* a = HasPicture(*l->fLeft) ? CVPicture(*l->fLeft) : nullptr;
  const kelp::VPicture* b = HasPicture(*l->fRight) ? CVPicture(*l->fRight) : nullptr;
  switch (l->fOperator) {
    // +, / and & combine two pictures in superimpose, beside and below modes. With only one
    // picture the result is a clone of it, and with none the result is a null picture.
    case kOperPlus: case kOperDivide: case kOperAnd: {
      auto mode = l->fOperator == kOperPlus ? kelp::ePC_Superimpose
                  : l->fOperator == kOperDivide ? kelp::ePC_Beside : kelp::ePC_Below;
      if (a && b) SetPicture(l, kelp::VPicture::CreateCombined(*a, *b, mode));
      else if (a || b) SetPicture(l, (a ? a : b)->Clone());
      else SetPicture(l, nullptr);
      return;
    }
    // | gives a picture only when both sides have content; otherwise the result is a null picture.
    case kOperOr: SetPicture(l, a && b ? kelp::VPicture::CreateDifference(*a, *b) : nullptr); return;
    default: SetError(l, kOperErr_Pictures);
  }
}

void PictureWithText(do_operLink* l) {
  // Only % is defined for a picture and a text: it searches the picture's keywords for the word.
  if (l->fOperator != kOperModulo) return SetError(l, kOperErr_Numbers);
  VString keywords, word;
  if (const kelp::VPicture* picture = CVPicture(*l->fLeft)) picture->GetKeywords(keywords);
  CVToString(*l->fRight, word);
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  SetBool(l, collator && collator->FindWord(keywords, word, true));
}

// ------------------------------------------------------------------------------------------------
// Pointers, objects and null

// Whether a pointer, object, collection or picture cell designates nothing.
bool IsNullReference(const ChampVar& cv) {
  // A legacy pointer holds a handle to a pointeurrec. Either a null handle or a null record counts
  // as null.
  if (cv.kind == kCV_LegacyPointer) {
    char** h = CVGet<char**>(cv, kCVOff_Payload);
    return !h || IsPointerNull(*reinterpret_cast<const pointeurrec*>(*h));
  }
  return CVGet<void*>(cv, kCVOff_Payload) == nullptr;
}

void PointerWithAny(do_operLink* l, VDBLanguageContext* context) {
  // Any operator other than = and # stays unhandled, so do_oper reports a kinds error.
  if (l->fOperator != kOperEqual && l->fOperator != kOperNotEqual) return;
  if (l->fRight->kind == kCV_Null) return EqualityOnly(l, IsNullReference(*l->fLeft));
  if (l->fLeft->kind == kCV_Pointer && l->fRight->kind == kCV_Pointer) {
    return EqualityOnly(l, VQ7Pointer::Equal(context, dynamic_cast<VQ7Pointer*>(CVPointer(*l->fLeft)),
                                             dynamic_cast<VQ7Pointer*>(CVPointer(*l->fRight))));
  }
  kelp::IRefCountable *a = nullptr, *b = nullptr;
  // Whatever CVToPointer gave is released below, even when the second conversion fails.
  if (CVToPointer(*l->fLeft, &a) && CVToPointer(*l->fRight, &b))
    EqualityOnly(l, VQ7Pointer::Equal(context, dynamic_cast<VQ7Pointer*>(a), dynamic_cast<VQ7Pointer*>(b)));
  if (a) a->Release();
  if (b) b->Release();
}

void NullWithAny(do_operLink* l) {
  switch (l->fRight->kind) {
    // An undefined or null right side equals null, and reference kinds are equal to null when they
    // designate nothing.
    case kCV_Undefined: case kCV_Null: EqualityOnly(l, true); return;
    case kCV_Picture: case kCV_Object: case kCV_Pointer: case kCV_Collection:
      EqualityOnly(l, IsNullReference(*l->fRight));
      return;
    default: EqualityOnly(l, false);
  }
}

// ------------------------------------------------------------------------------------------------
// Dispatch on the left kind

void Dispatch(do_operLink* l, VDBLanguageContext* context) {
  // Dispatches on the left kind, then on the right kind. Pairs with no branch leave fUnhandled
  // set.
  ChampVar& left = *l->fLeft;
  ChampVar& right = *l->fRight;
  const uint8_t rk = right.kind;
  switch (left.kind) {
    case kCV_Longint:
      if (rk == kCV_Longint)
        return LongWithLong(l, CVGet<int32_t>(left, kCVOff_Payload), CVGet<int32_t>(right, kCVOff_Payload));
      // A longint meeting a 64-bit integer is widened, and the result is a 64-bit integer.
      if (rk == kCV_Long8)
        return Long8WithLong8(l, CVGet<int32_t>(left, kCVOff_Payload), CVGet<int64_t>(right, kCVOff_Payload));
      return NumberWithAny(l, context);
    case kCV_Long8:
      if (rk == kCV_Long8)
        return Long8WithLong8(l, CVGet<int64_t>(left, kCVOff_Payload), CVGet<int64_t>(right, kCVOff_Payload));
      if (rk == kCV_Longint)
        return Long8WithLong8(l, CVGet<int64_t>(left, kCVOff_Payload), CVGet<int32_t>(right, kCVOff_Payload));
      return NumberWithAny(l, context);
    case kCV_Real:
      return NumberWithAny(l, context);
    case kCV_Text: case kCV_FixedString: case kCV_Unicode:
      // A text with a number goes to oper_quelqreel, which answers only *.
      if (IsNumberKind(rk)) return oper_quelqreel(l, context);
      if (IsTextKind(rk)) return TextWithText(l, context);
      if (rk == kCV_Null) NullRule(l);
      return;
    case kCV_Date:
      if (IsNumberKind(rk)) return oper_datereel(l);
      if (rk == kCV_Date) return DateWithDate(l);
      if (rk == kCV_Null) NullRule(l);
      return;
    case kCV_Time:
      if (IsNumberKind(rk)) return oper_timereel(l, context);
      if (rk == kCV_Time) return TimeWithTime(l);
      if (rk == kCV_Null) NullRule(l);
      return;
    case kCV_Boolean:
      if (rk == kCV_Boolean) {
        const bool a = CVGet<uint8_t>(left, kCVOff_Payload) != 0, b = CVGet<uint8_t>(right, kCVOff_Payload) != 0;
        switch (l->fOperator) {
          case kOperEqual: return SetBool(l, a == b);
          case kOperNotEqual: return SetBool(l, a != b);
          case kOperAnd: return SetBool(l, a && b);
          case kOperOr: return SetBool(l, a || b);
          default: return SetError(l, kOperErr_Booleans);
        }
      }
      if (rk == kCV_Null) NullRule(l);
      return;
    case kCV_Picture:
      if (IsNumberKind(rk)) return oper_graphreel(l);
      if (IsTextKind(rk)) return PictureWithText(l);
      if (rk == kCV_Picture) return PictureWithPicture(l);
      if (rk == kCV_Null) {
        const kelp::VPicture* p = CVPicture(left);
        // A missing, null or empty picture equals null.
        EqualityOnly(l, !p || p->IsNull() || !p->HasContent());
      }
      return;
    case kCV_LegacyPointer: case kCV_Pointer:
      return PointerWithAny(l, context);
    case kCV_Object: case kCV_Collection:
      if (rk == kCV_Null) EqualityOnly(l, IsNullReference(left));
      return;
    case kCV_Blob:
      if (rk == kCV_Null) NullRule(l);
      return;
    case kCV_Undefined:
      if (rk == kCV_Null) EqualityOnly(l, true);
      return;
    case kCV_Null:
      return NullWithAny(l);
    default:
      return;
  }
}

bool IsBitOperator(uint8_t op) {
  // The range test depends on the operator codes from kOperShiftRight through kOperTestBit being
  // consecutive.
  return op == kOperAnd || op == kOperOr || op == kOperXor || (op >= kOperShiftRight && op <= kOperTestBit);
}

// A longint cell holding the real of a real cell, rounded.
ChampVar LongintOfReal(const ChampVar& real) {
  // The real is rounded through Num2Longint, so 5.7 becomes 6 under to-nearest rounding.
  ChampVar cv;
  double value = CVGet<double>(real, kCVOff_Payload);
  BuildEmptyCV(kCV_Longint, 0, cv);
  CVSet<int32_t>(cv, kCVOff_Payload, Num2Longint(&value));
  return cv;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Kind-pair functions

void oper_quelq(do_operLink* l) {
  const ChampVar& left = *l->fLeft;
  const ChampVar& right = *l->fRight;
  if (l->fOperator == kOperPlus) {
    const char *a, *b;
    int64_t la, lb;
    BytesOf(left, &a, &la);
    BytesOf(right, &b, &lb);
    // Legacy texts: + concatenates the byte runs, and every other operator compares them through
    // relquelq.
    return ConcatLegacyTexts(l, a, la, b, lb);
  }
  CompareTexts(l, relquelq(left, right));
}

void oper_quelqreel(do_operLink* l, VDBLanguageContext* context) {
  // Other operators stay unhandled, which gives a kinds error.
  if (l->fOperator != kOperMultiply) return;
  const bool textLeft = IsTextKind(l->fLeft->kind);
  const ChampVar& text = textLeft ? *l->fLeft : *l->fRight;
  double number = 0;
  NumberOf(textLeft ? *l->fRight : *l->fLeft, &number);
  // The count is rounded, so "ab" * 2.6 gives "ababab". A count of 0 or less gives an empty text.
  const int count = Num2Longint(&number);
  bool ok;
  // Either a Unicode operand or a Unicode language gives a Unicode result.
  if (text.kind == kCV_Unicode || IsOperatorLanguageUnicode(context)) {
    VString s;
    CVToString(text, s);
    ok = do_oper_mulunicode(l->fResult, count, s.GetCPointer(), uint64_t(s.GetLength()));
  } else {
    const char* bytes;
    int64_t length;
    BytesOf(text, &bytes, &length);
    ok = do_oper_mulquelq(l->fResult, count, reinterpret_cast<const uint8_t*>(bytes), int(length));
  }
  if (ok) l->fUnhandled = false;
  else SetError(l, kOperErr_Memory);
}

void oper_datereel(do_operLink* l) {
  if (l->fOperator != kOperPlus && l->fOperator != kOperMinus) return;
  const bool dateLeft = l->fLeft->kind == kCV_Date;
  double days = 0;
  NumberOf(dateLeft ? *l->fRight : *l->fLeft, &days);
  // Minus negates the days whichever side the date is on. So number - date gives the same date as
  // date - number.
  if (l->fOperator == kOperMinus) days = -days;
  datum result;
  AddDaysToDate(DateOf(dateLeft ? *l->fLeft : *l->fRight), days, &result);
  BuildEmptyCV(kCV_Date, 0, *l->fResult);
  CVSet<datum>(*l->fResult, kCVOff_Payload, result);
  l->fUnhandled = false;
}

void oper_timereel(do_operLink* l, VDBLanguageContext* context) {
  // Each time becomes its number of seconds.
  double a = 0, b = 0;
  // A time counts as its seconds and any other kind as its number, so both comparisons and
  // arithmetic are done on reals.
  if (l->fLeft->kind == kCV_Time) a = CVGet<int32_t>(*l->fLeft, kCVOff_Payload);
  else NumberOf(*l->fLeft, &a);
  if (l->fRight->kind == kCV_Time) b = CVGet<int32_t>(*l->fRight, kCVOff_Payload);
  else NumberOf(*l->fRight, &b);
  switch (l->fOperator) {
    case kOperLess: return SetBool(l, a < b);
    case kOperGreater: return SetBool(l, a > b);
    case kOperLessOrEqual: return SetBool(l, a <= b);
    case kOperGreaterOrEqual: return SetBool(l, a >= b);
    case kOperModulo: {
      int32_t d = RealToLong(b);
      return SetReal(l, d == 0 ? 0.0 : double(Remainder(RealToLong(a), d)));
    }
    case kOperPlus: case kOperMinus: case kOperMultiply: case kOperDivide: case kOperPower:
    case kOperEqual: case kOperNotEqual: case kOperIntDivide:
      return RealWithReal(l, a, b, context);
    default: return SetError(l, kOperErr_Numbers);
  }
}

void oper_graphreel(do_operLink* l) {
  const bool pictureLeft = l->fLeft->kind == kCV_Picture;
  const ChampVar& cell = pictureLeft ? *l->fLeft : *l->fRight;
  double x = 0;
  NumberOf(pictureLeft ? *l->fRight : *l->fLeft, &x);
  kelp::VAffineTransform t;
  switch (l->fOperator) {
    // + moves the picture right by x, - moves it left, / moves it down (along y), * scales both
    // axes, and the two scale operators scale one axis each.
    case kOperPlus: t = kelp::VAffineTransform::Translation(x, 0); break;
    case kOperMinus: t = kelp::VAffineTransform::Translation(-x, 0); break;
    case kOperDivide: t = kelp::VAffineTransform::Translation(0, x); break;
    case kOperMultiply: t = kelp::VAffineTransform::Scaling(x, x); break;
    case kOperScaleH: t = kelp::VAffineTransform::Scaling(x, 1); break;
    case kOperScaleV: t = kelp::VAffineTransform::Scaling(1, x); break;
    default: return;
  }
  // A missing picture gives a null picture; multiplying by 0 gives a new empty picture.
  if (!HasPicture(cell)) return SetPicture(l, nullptr);
  if (l->fOperator == kOperMultiply && x == 0) return SetPicture(l, new kelp::VPicture);
  kelp::VPicture* copy = CVPicture(cell)->Clone();
  // The new transform is multiplied onto the existing one, so it combines with earlier moves
  // instead of replacing them.
  copy->SetTransform(t.Multiply(copy->GetTransform()));
  SetPicture(l, copy);
}

// ------------------------------------------------------------------------------------------------
// Repetition

bool do_oper_mulquelq(ChampVar* result, int count, const uint8_t* bytes, int length) {
  // The result starts as an empty text, which is what a count or length of 0 or less returns.
  BuildEmptyCV(kCV_Text, 0, *result);
  if (count <= 0 || length <= 0) return true;
  // The total is kept to 32000 bytes or less. For example, length 10 with count 5000 gives 50000,
  // so count becomes 3200.
  if (int64_t(count) * length >= 32001) count = 32000 / length;
  if (count <= 0) return true;
  ccrecord rec{0, nullptr};
  if (!ccrecord_Allocate(rec, int64_t(count) * length)) return false;
  for (int i = 0; i < count; ++i) std::memcpy(*rec.h + int64_t(i) * length, bytes, size_t(length));
  CVSet<ccrecord>(*result, kCVOff_Payload, rec);
  return true;
}

bool do_oper_mulunicode(ChampVar* result, int count, const kelp::UniChar* characters, uint64_t length) {
  BuildEmptyCV(kCV_Unicode, 0, *result);
  if (count <= 0 || length == 0) return true;
  constexpr uint64_t kMax = 2147483647;
  // The total is kept to 2147483647 characters. For example, length 3 with count 1000000000 gives
  // count 715827882.
  if (uint64_t(count) * length > kMax) count = int(kMax / length);
  if (count <= 0) return true;
  // One buffer of the final size; a text beyond what a string can hold is a memory failure.
  VString s;
  const uint64_t total = uint64_t(count) * length;
  if (!s.EnsureCapacity(kelp::VIndex(total))) return false;
  for (int i = 0; i < count; ++i) s.AppendUniChars(characters, kelp::VIndex(length));
  // A string shorter than expected after appending means an append failed, which is reported as a
  // memory failure.
  if (uint64_t(s.GetLength()) != total) return false;
  VStringToCV(s, *result);
  return true;
}

// ------------------------------------------------------------------------------------------------
// do_oper

int16_t do_oper(ChampVar* left, ChampVar* right, uint8_t op, ChampVar* result, uint8_t negate,
                VDBLanguageContext* context) {
  // The result is reset to undefined first, so an early return or an error leaves no partial
  // value.
  BuildEmptyCV(kCV_Undefined, 0, *result);
  do_operLink link{true, nullptr, kOperErr_None, left, right, op, result};

  if (negate) {
    switch (right->kind) {
      // Negation changes the caller's right cell in place, wrapping like the integer operations:
      // negating INT32_MIN leaves INT32_MIN.
      case kCV_Long8: CVSet<int64_t>(*right, kCVOff_Payload, Wrap<int64_t>(0, CVGet<int64_t>(*right, kCVOff_Payload), kOperMinus)); break;
      case kCV_Longint: CVSet<int32_t>(*right, kCVOff_Payload, Wrap<int32_t>(0, CVGet<int32_t>(*right, kCVOff_Payload), kOperMinus)); break;
      case kCV_Real: CVSet<double>(*right, kCVOff_Payload, -CVGet<double>(*right, kCVOff_Payload)); break;
      default: break;
    }
  }

  // How the evaluator starts an expression: its pending operator is * on an undefined value.
  if (left->kind == kCV_Undefined && op == kOperMultiply)
    return copycv(*right, *result) ? kOperErr_None : kOperErr_Memory;

  ChampVar leftLong, rightLong;
  if (IsBitOperator(op)) {
    // A real operand of a bit operator is replaced by a rounded longint temporary, while the
    // caller's cell is not changed.
    if (left->kind == kCV_Real) link.fLeft = &(leftLong = LongintOfReal(*left));
    if (right->kind == kCV_Real) link.fRight = &(rightLong = LongintOfReal(*right));
  }

  Dispatch(&link, context);
  // A link still unhandled becomes kOperErr_Kinds. Any error disposes of the result and leaves it
  // undefined.
  if (link.fUnhandled) link.fError = kOperErr_Kinds;
  if (link.fError != kOperErr_None) {
    DisposeCV(*result);
    BuildEmptyCV(kCV_Undefined, 0, *result);
  }
  return link.fError;
}

// ------------------------------------------------------------------------------------------------
// Unboxed numbers: the same helpers as the cells' operations above.

void NegateUnboxed(VUnboxed& value) {
  switch (value.kind) {
    // Negation wraps like do_oper's, so INT64_MIN stays INT64_MIN.
    case kCV_Long8: value.long8 = Wrap<int64_t>(0, value.long8, kOperMinus); break;
    case kCV_Longint: value.longint = Wrap<int32_t>(0, value.longint, kOperMinus); break;
    case kCV_Real: value.real = -value.real; break;
    default: break;
  }
}

namespace {

template <class T>
bool UnboxedCompare(VUnboxed& out, T a, T b, uint8_t op) {
  bool answer;
  switch (op) {
    case kOperLess: answer = a < b; break;
    case kOperGreater: answer = a > b; break;
    case kOperEqual: answer = a == b; break;
    case kOperNotEqual: answer = a != b; break;
    case kOperLessOrEqual: answer = a <= b; break;
    case kOperGreaterOrEqual: answer = a >= b; break;
    default: return false;
  }
  out.kind = kCV_Boolean;
  out.boolean = answer ? 1 : 0;
  return true;
}

template <class T>
bool UnboxedIntegers(VUnboxed& out, T a, T b, uint8_t op) {
  const uint8_t kind = sizeof(T) == 8 ? kCV_Long8 : kCV_Longint;
  T value;
  switch (op) {
    case kOperPlus: case kOperMinus: case kOperMultiply: value = Wrap(a, b, op); break;
    // Integer / gives a real, as it does for cells.
    case kOperDivide: RealInto(out, double(a) / double(b)); return true;
    case kOperIntDivide: value = Quotient(a, b); break;
    case kOperModulo: value = Remainder(a, b); break;
    // Operators other than the arithmetic ones are tried as comparisons, which give false for
    // anything else.
    default: return UnboxedCompare(out, a, b, op);
  }
  out.kind = kind;
  if constexpr (sizeof(T) == 8) out.long8 = value;
  else out.longint = value;
  return true;
}

bool UnboxedNumber(const VUnboxed& v, double* out) {
  switch (v.kind) {
    case kCV_Real: *out = v.real; return true;
    case kCV_Longint: *out = v.longint; return true;
    case kCV_Long8: *out = double(v.long8); return true;
    default: return false;
  }
}

}  // namespace

// The result is written into left. Two longints stay 32-bit, a mix with a 64-bit integer is
// widened, and any real goes through RealOperation. Booleans take only = and #. Returning false
// sends the caller to do_oper.
bool do_oper_unboxed(VUnboxed& left, const VUnboxed& right, uint8_t op, VDBLanguageContext* context) {
  // The bit operators turn reals into longints first, and power goes through XpwrY: the general way.
  if (IsBitOperator(op) || op == kOperPower) return false;
  const uint8_t lk = left.kind, rk = right.kind;
  if (lk == kCV_Longint && rk == kCV_Longint) return UnboxedIntegers<int32_t>(left, left.longint, right.longint, op);
  if ((lk == kCV_Longint || lk == kCV_Long8) && (rk == kCV_Longint || rk == kCV_Long8)) {
    const int64_t a = lk == kCV_Long8 ? left.long8 : left.longint;
    const int64_t b = rk == kCV_Long8 ? right.long8 : right.longint;
    return UnboxedIntegers<int64_t>(left, a, b, op);
  }
  double a, b;
  if (UnboxedNumber(left, &a) && UnboxedNumber(right, &b)) return RealOperation(left, a, b, op, context);
  if (lk == kCV_Boolean && rk == kCV_Boolean && (op == kOperEqual || op == kOperNotEqual)) {
    const bool equal = (left.boolean != 0) == (right.boolean != 0);
    // left keeps the boolean kind, and only its value is replaced by the answer.
    left.boolean = (op == kOperEqual) == equal ? 1 : 0;
    return true;
  }
  return false;
}
