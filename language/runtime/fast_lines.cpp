// VFastLine: preparing a line's statement or condition as a postfix program, and running it on unboxed
// numbers.
#include "language/runtime/fast_lines.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "core/value/array_elements.h"
#include "core/value/conversions.h"
#include "core/value/legacy_forms.h"
#include "language/runtime/astack.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/calls.h"
#include "language/runtime/expression_evaluator.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/operators.h"
#include "language/runtime/prepared_method.h"
#include "language/runtime/stack_alert.h"
#include "language/runtime/variables.h"

namespace {

// The deepest operand stack a prepared line may need; a deeper expression runs the general way.
constexpr int32_t kMaxDepth = 16;
// Parentheses and indexes nested deeper than this are left to the general evaluator, which guards
// its own stack.
constexpr int32_t kMaxNesting = 64;

bool IsControlToken(uint8_t kind) {
  return (kind >= kToken_While && kind <= kToken_EndCase) || (kind >= kToken_For && kind <= kToken_Until);
}

// The operators the unboxed evaluator takes (do_oper_unboxed may still refuse a pair of kinds).
bool IsFastOperator(uint8_t op) {
  switch (op) {
    case kOperPlus: case kOperMinus: case kOperMultiply: case kOperDivide: case kOperIntDivide: case kOperModulo:
    case kOperLess: case kOperGreater: case kOperEqual: case kOperNotEqual: case kOperLessOrEqual:
    case kOperGreaterOrEqual:
      return true;
    default:
      return false;
  }
}

// A value cell of a kind the evaluator takes, unboxed.
bool Load(const ChampVar& cell, VUnboxed& out) {
  switch (cell.kind) {
    case kCV_Real: out.kind = kCV_Real; out.real = CVGet<double>(cell, kCVOff_Payload); return true;
    case kCV_Longint: out.kind = kCV_Longint; out.longint = CVGet<int32_t>(cell, kCVOff_Payload); return true;
    case kCV_Long8: out.kind = kCV_Long8; out.long8 = CVGet<int64_t>(cell, kCVOff_Payload); return true;
    case kCV_Boolean: out.kind = kCV_Boolean; out.boolean = CVGet<uint8_t>(cell, kCVOff_Payload); return true;
    default: return false;
  }
}

// The payload of an unboxed value written into a cell (its kind too); the cell must hold no payload.
void Store(const VUnboxed& value, ChampVar& cell) {
  cell.kind = value.kind;
  switch (value.kind) {
    case kCV_Real: CVSet<double>(cell, kCVOff_Payload, value.real); break;
    case kCV_Longint: CVSet<int32_t>(cell, kCVOff_Payload, value.longint); break;
    case kCV_Long8: CVSet<int64_t>(cell, kCVOff_Payload, value.long8); break;
    default: CVSet<uint8_t>(cell, kCVOff_Payload, value.boolean); break;
  }
}

// from into to, member by member: a whole-value copy would read back, at once, bytes just written in
// pieces, which the processor cannot forward.
inline void CopyUnboxed(VUnboxed& to, const VUnboxed& from) {
  to.kind = from.kind;
  switch (from.kind) {
    case kCV_Real: to.real = from.real; break;
    case kCV_Longint: to.longint = from.longint; break;
    case kCV_Long8: to.long8 = from.long8; break;
    default: to.boolean = from.boolean; break;
  }
}

// Whether two unboxed values of one kind are equal (the variable's stamp rises only on a change).
bool SameValue(const VUnboxed& a, const VUnboxed& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case kCV_Real: return a.real == b.real;
    case kCV_Longint: return a.longint == b.longint;
    case kCV_Long8: return a.long8 == b.long8;
    default: return a.boolean == b.boolean;
  }
}

// IndexOf for the kinds other than a longint and a whole real.
[[gnu::noinline]] bool OtherIndexOf(const VUnboxed& value, int32_t& n) {
  ChampVar cell;
  if (value.kind == kCV_Boolean) return false;
  Store(value, cell);
  return CVToLong(cell, &n, false) && n != -1;
}

// Whether value is a whole number in the longint range, itself in out: such a real rounds to itself
// in every rounding mode, without the call of a rounding function.
[[gnu::always_inline]] inline bool WholeLongint(double value, int32_t& out) {
  if (!(value >= -2147483648.0 && value <= 2147483647.0)) return false;  // NaN too
  const int32_t whole = int32_t(value);
  if (double(whole) != value) return false;
  out = whole;
  return true;
}

// An element index as the general way reads it (a number rounded to a longint; -1 is out of range).
// Inline: a loop's line reads an index for every element it touches.
[[gnu::always_inline]] inline bool IndexOf(const VUnboxed& value, int32_t& n) {
  if (value.kind == kCV_Longint) {
    n = value.longint;
    return n != -1;
  }
  if (value.kind == kCV_Real && WholeLongint(value.real, n)) return n != -1;
  return OtherIndexOf(value, n);
}

bool IsDirectArray(uint8_t kind) { return kind == kCV_RealArray || kind == kCV_LongintArray; }

bool IsNumericArray(uint8_t kind) {
  return kind == kCV_RealArray || kind == kCV_LongintArray || kind == kCV_Long8Array || kind == kCV_IntegerArray;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Preparing

namespace {

// Whether two variable tokens name the same variable: its scope and the bytes of its name, as the
// lookup reads them.
bool SameVariable(const vardef& a, const vardef& b) {
  return a.scope == b.scope && std::memcmp(a.name, b.name, size_t(a.name[0]) + 1) == 0;
}

}  // namespace

class VFastLineBuilder {
 public:
  VFastLineBuilder(calcrec** line, VFastLine& out, const VPreparedMethod* slots, int32_t lineNumber)
      : fLine(line), fLength(GetTokenLineLength(line)), fOut(out), fSlots(slots), fLineNumber(lineNumber) {}

  bool Statement() {
    const champoper* token = Next();
    if (token->kind == kToken_LocalVariable) {
      fOut.fTargetPosition = fStart;
      fOut.fTargetSlot = SlotOf(fStart);
      fOut.fTargetVariable = AddVariable(token);
      fOut.fTarget = VFastLine::kLocalTarget;
      if (Peek()->kind == kToken_LeftBracket) {
        Next();
        int32_t depth = 0;
        if (!Expression(fOut.fIndex, kToken_RightBracket, depth)) return false;
        if (Peek()->kind == kToken_LeftBracket) return false;  // a row and its column
        fOut.fTarget = VFastLine::kElementTarget;
      }
    } else if (token->kind == kToken_Parameter) {
      int32_t n = TokenGet<int16_t>(*token, kTokenOff_Payload);
      if (n < 0) return false;
      fOut.fTarget = VFastLine::kParameterTarget;
      fOut.fTargetVariable = n;
    } else {
      return false;
    }
    if (Next()->kind != kToken_Assign) return false;
    int32_t depth = 0;
    fAllowCalls = true;
    if (!Expression(fOut.fValue, kToken_End, depth)) return false;
    // A line that calls keeps to whole variables and parameters: their kinds are checked before the
    // first call, and nothing read after it can fail where the general way would not.
    return !fOut.fHasCalls || (!fHasElements && fOut.fTarget != VFastLine::kElementTarget);
  }

  // Whether the fused statement fast is "$a{$j}:=$a{$j} op operand" (a local or a constant): the
  // element it reads is the one it writes.
  static bool IsElementUpdate(const VFastLine& fast) {
    using Step = VFastLine::Step;
    if (fast.fTarget != VFastLine::kElementTarget || fast.fIndex.size() != 1 || fast.fValue.size() != 3) return false;
    const Step &index = fast.fIndex[0], &read = fast.fValue[0], &element = fast.fValue[1], &operand = fast.fValue[2];
    auto same = [&](int32_t a, int32_t b) { return SameVariable(fast.fVariables[size_t(a)], fast.fVariables[size_t(b)]); };
    return index.code == Step::kLocal && read.code == Step::kLocal && same(index.variable, read.variable) &&
           element.code == Step::kElement && same(element.variable, fast.fTargetVariable) &&
           (operand.code == Step::kOperationLocal || operand.code == Step::kOperationConstant);
  }

  bool Condition() {
    int32_t depth = 0;
    return Expression(fOut.fValue, kToken_End, depth);
  }

  // The arguments of the call whose method token starts at position.
  bool Arguments(int32_t position) {
    fPosition = position;
    if (Next()->kind != kToken_ProjectMethod || Next()->kind != kToken_OpenParen) return false;
    for (;;) {
      fOut.fArgumentStarts.push_back(fPosition);
      if (fOut.fArguments.size() >= size_t(VFastLine::kMaxArguments)) break;
      std::vector<VFastLine::Step> code;
      int32_t depth = 0;
      uint8_t ended = 0;
      if (!Expression(code, kToken_Separator, depth, kToken_CloseParen, &ended)) break;
      fOut.fArguments.push_back(std::move(code));
      if (ended == kToken_CloseParen) {
        fOut.fAllArguments = true;
        fOut.fAfterCall = fPosition;
        break;
      }
    }
    return !fOut.fArguments.empty();
  }

 private:
  const champoper* Next() {
    const champoper* token;
    do {
      fStart = fPosition;
      get2champ(fLine, fLength, token, fPosition);
    } while (IsControlToken(token->kind));
    return token;
  }
  const champoper* Peek() {
    int32_t position = fPosition, start = fStart;
    const champoper* token = Next();
    fPosition = position;
    fStart = start;
    return token;
  }

  int32_t SlotOf(int32_t position) const { return fSlots ? fSlots->SlotAt(fLineNumber, position) : -1; }

  int32_t AddVariable(const champoper* token) {
    vardef variable{};
    VarDefFromToken(token, variable);
    fOut.fVariables.push_back(variable);
    return int32_t(fOut.fVariables.size() - 1);
  }

  // An expression up to its terminator (read), left to right as the general evaluator reads it,
  // pushing one value. depth: the operand stack used before it, raised to what it needs.
  // alternate: a second terminator (*ended: which one ended it).
  bool Expression(std::vector<VFastLine::Step>& out, uint8_t terminator, int32_t& depth,
                  uint8_t alternate = kToken_End, uint8_t* ended = nullptr) {
    struct Nested {
      int32_t& fLevel;
      ~Nested() { --fLevel; }
    } nested{++fNesting};
    // Near the stack's guard (a line may be prepared deep in the general evaluator) the general way
    // goes on, and raises the stack alert where it always has.
    if (fNesting > kMaxNesting || IsStackAtGuard(kMinimumFreeStack)) return false;
    const int32_t base = depth;
    bool expectOperand = true, first = true;
    uint8_t pending = kOperMultiply, negate = 0;
    for (;;) {
      const champoper* token = Next();
      const uint8_t kind = token->kind;
      if (kind == terminator || kind == alternate) {
        if (ended) *ended = kind;
        return !expectOperand;
      }
      if (kind == kToken_Operation) {
        const uint8_t code = token->payload[0];
        if (!expectOperand) {
          if (!IsFastOperator(code)) return false;
          pending = code;
          expectOperand = true;
        } else if (code == kOperMinus) {
          negate ^= 1;
        } else {
          return false;
        }
        continue;
      }
      if (!expectOperand) return false;
      int32_t operandDepth = first ? base : base + 1;
      VFastLine::Step step;
      switch (kind) {
        case kToken_Constant:
          switch (token->payload[0]) {
            case kTokenConst_Longint:
              step.constantKind = kCV_Longint;
              step.longint = TokenGet<int32_t>(*token, kTokenOff_ConstValue);
              break;
            case kTokenConst_Long8:
              step.constantKind = kCV_Long8;
              step.long8 = TokenGet<int64_t>(*token, kTokenOff_ConstValue);
              break;
            case kTokenConst_Real:
              step.constantKind = kCV_Real;
              Convert10To8(reinterpret_cast<const uint8_t*>(token) + kTokenOff_ConstValue, &step.real);
              break;
            default:
              return false;
          }
          step.code = VFastLine::Step::kConstant;
          out.push_back(step);
          break;
        case kToken_LocalVariable: {
          step.position = fStart;
          step.slot = SlotOf(fStart);
          step.variable = AddVariable(token);
          step.code = VFastLine::Step::kLocal;
          if (Peek()->kind == kToken_LeftBracket) {
            Next();
            int32_t inner = operandDepth;
            if (!Expression(out, kToken_RightBracket, inner)) return false;
            if (Peek()->kind == kToken_LeftBracket) return false;  // a row and its column
            depth = std::max(depth, inner);
            step.code = VFastLine::Step::kElement;
            fHasElements = true;
          }
          out.push_back(step);
          break;
        }
        case kToken_Parameter: {
          const int32_t n = TokenGet<int16_t>(*token, kTokenOff_Payload);
          if (n < 0) return false;  // ${i}
          step.code = VFastLine::Step::kParameter;
          step.variable = n;
          out.push_back(step);
          break;
        }
        case kToken_ProjectMethod: {
          if (!fAllowCalls) return false;
          // The call reads its own arguments (the call site's fast form or the general way): skipped.
          step.code = VFastLine::Step::kCall;
          step.position = fStart;
          step.variable = fPosition;
          if (Peek()->kind == kToken_OpenParen) {
            int32_t open = 0;
            do {
              const uint8_t k = Next()->kind;
              if (k == kToken_End) return false;
              if (k == kToken_OpenParen) ++open;
              if (k == kToken_CloseParen) --open;
            } while (open > 0);
          }
          // What follows a call's result must be an operator or the end (not "->", a member or [[ ]]).
          const uint8_t after = Peek()->kind;
          if (after != kToken_Operation && after != terminator && after != alternate) return false;
          fOut.fHasCalls = true;
          out.push_back(step);
          break;
        }
        case kToken_OpenParen: {
          int32_t inner = operandDepth;
          if (!Expression(out, kToken_CloseParen, inner)) return false;
          depth = std::max(depth, inner);
          break;
        }
        default:
          return false;
      }
      depth = std::max(depth, operandDepth + 1);
      if (depth > kMaxDepth) return false;
      VFastLine::Step combine;
      if (first) {
        combine.code = VFastLine::Step::kNegate;
        if (negate) out.push_back(combine);
      } else {
        combine.code = VFastLine::Step::kOperation;
        combine.oper = pending;
        combine.negate = negate;
        out.push_back(combine);
      }
      first = false;
      expectOperand = false;
      negate = 0;
    }
  }

  calcrec** fLine;
  int32_t fLength;
  int32_t fPosition = 0;
  int32_t fStart = 0;  // where the token last read starts
  int32_t fNesting = 0;  // expressions being read, one inside the other
  bool fAllowCalls = false;   // a statement's value may call methods
  bool fHasElements = false;  // the line reads array elements
  VFastLine& fOut;
  const VPreparedMethod* fSlots;
  int32_t fLineNumber;
};

namespace {

// A constant or a local followed by an operation becomes one step: the operand is the operation's
// right one, read at the same point of the program.
void FuseOperands(std::vector<VFastLine::Step>& code) {
  std::vector<VFastLine::Step> fused;
  fused.reserve(code.size());
  for (size_t i = 0; i < code.size(); ++i) {
    const VFastLine::Step& step = code[i];
    const bool operand = step.code == VFastLine::Step::kConstant || step.code == VFastLine::Step::kLocal;
    if (operand && i + 1 < code.size() && code[i + 1].code == VFastLine::Step::kOperation) {
      VFastLine::Step combined = step;
      combined.code = step.code == VFastLine::Step::kConstant ? VFastLine::Step::kOperationConstant
                                                              : VFastLine::Step::kOperationLocal;
      combined.oper = code[i + 1].oper;
      combined.negate = code[i + 1].negate;
      fused.push_back(combined);
      ++i;
    } else {
      fused.push_back(step);
    }
  }
  // Then a local with a constant at once combined with it: one step (the local and the constant keep
  // their own fields).
  code.clear();
  for (size_t i = 0; i < fused.size(); ++i) {
    const VFastLine::Step& step = fused[i];
    if (step.code == VFastLine::Step::kLocal && i + 1 < fused.size() &&
        fused[i + 1].code == VFastLine::Step::kOperationConstant) {
      VFastLine::Step combined = fused[i + 1];
      combined.code = VFastLine::Step::kLocalOperationConstant;
      combined.position = step.position;
      combined.variable = step.variable;
      combined.slot = step.slot;
      code.push_back(combined);
      ++i;
    } else {
      code.push_back(step);
    }
  }
}

// The turn number of variable among distinct, the variables numbered so far: one that names the same
// variable (its scope and the bytes of its name, as the lookup reads them) shares its number.
uint8_t ShareId(std::vector<const vardef*>& distinct, const vardef& variable) {
  for (size_t n = 0; n < distinct.size(); ++n) {
    if (SameVariable(*distinct[n], variable)) return uint8_t(n);
  }
  if (distinct.size() >= size_t(VFastTurn::kVariables)) return VFastTurn::kNotShared;
  distinct.push_back(&variable);
  return uint8_t(distinct.size() - 1);
}

}  // namespace

VFastLine* VFastLine::Prepare(calcrec** line, bool condition, const VPreparedMethod* slots, int32_t lineNumber) {
  if (!line) return nullptr;
  VFastLine* fast = new (std::nothrow) VFastLine;
  if (!fast) return nullptr;
  VFastLineBuilder builder(line, *fast, slots, lineNumber);
  if (condition ? builder.Condition() : builder.Statement()) {
    // A line that calls runs its steps one by one (RunWithCalls): only the others are fused.
    if (!fast->fHasCalls) {
      FuseOperands(fast->fValue);
      FuseOperands(fast->fIndex);
      fast->fElementUpdate = VFastLineBuilder::IsElementUpdate(*fast);
    }
    return fast;
  }
  delete fast;
  return nullptr;
}

void VFastLine::ShareVariables(const std::vector<const VFastLine*>& lines, std::vector<std::vector<uint8_t>>& ids) {
  std::vector<const vardef*> distinct;
  ids.assign(lines.size(), {});
  for (size_t k = 0; k < lines.size(); ++k)
    for (const vardef& variable : lines[k]->fVariables) ids[k].push_back(ShareId(distinct, variable));
}

VFastLine* VFastLine::PrepareArguments(calcrec** line, int32_t position, const VPreparedMethod* slots,
                                       int32_t lineNumber) {
  if (!line) return nullptr;
  VFastLine* fast = new (std::nothrow) VFastLine;
  if (!fast) return nullptr;
  VFastLineBuilder builder(line, *fast, slots, lineNumber);
  if (builder.Arguments(position)) return fast;
  delete fast;
  return nullptr;
}

// ------------------------------------------------------------------------------------------------
// Running

namespace {

std::atomic<bool> sEnabled{true};
thread_local uint64_t tFastCount = 0;

// A real rounded to a longint as Num2Longint rounds it.
[[gnu::always_inline]] inline int32_t RoundedLongint(double value) {
  int32_t whole;
  return WholeLongint(value, whole) ? whole : Num2Longint(&value);
}

// The remainder of two numbers as reals: of the operands rounded to longints, a real. Inline: a
// loop's line may take one per turn.
[[gnu::always_inline]] inline double RealRemainder(double a, double b) {
  const int32_t d = RoundedLongint(b);
  const int32_t n = RoundedLongint(a);
  return (d == 0 || d == -1) ? 0.0 : double(n % d);
}

// left <op> right into left for the pairs of kinds most lines meet, as do_oper_unboxed answers them
// (a longint pair wraps; a real with a real or an integer operates on doubles); false for the rest,
// which do_oper_unboxed answers.
inline bool CommonOperation(VUnboxed& left, const VUnboxed& right, uint8_t op) {
  const uint8_t lk = left.kind, rk = right.kind;
  if (lk == kCV_Longint && rk == kCV_Longint) {
    const int32_t a = left.longint, b = right.longint;
    switch (op) {
      case kOperPlus: left.longint = int32_t(uint32_t(a) + uint32_t(b)); return true;
      case kOperMinus: left.longint = int32_t(uint32_t(a) - uint32_t(b)); return true;
      case kOperMultiply: left.longint = int32_t(uint32_t(a) * uint32_t(b)); return true;
      case kOperModulo: left.longint = (b == 0 || b == -1) ? 0 : a % b; return true;
      default: return false;
    }
  }
  if (op > kOperMultiply && op != kOperModulo) return false;
  double a, b;
  if (lk == kCV_Real) a = left.real;
  else if (lk == kCV_Longint) a = left.longint;
  else return false;
  if (rk == kCV_Real) b = right.real;
  else if (rk == kCV_Longint) b = right.longint;
  else return false;
  switch (op) {
    case kOperPlus: left.real = a + b; break;
    case kOperMinus: left.real = a - b; break;
    case kOperDivide: left.real = a / b; break;
    case kOperMultiply: left.real = a * b; break;
    default: left.real = RealRemainder(a, b); break;
  }
  left.kind = kCV_Real;
  return true;
}

// Element n (in range) of a real or longint array's elements, unboxed.
inline void LoadElement(uint8_t arrayKind, const VNumericElements& held, int32_t n, VUnboxed& out) {
  if (arrayKind == kCV_RealArray) {
    out.kind = kCV_Real;
    std::memcpy(&out.real, held.first + size_t(n) * sizeof(double), sizeof(double));
  } else {
    out.kind = kCV_Longint;
    std::memcpy(&out.longint, held.first + size_t(n) * sizeof(int32_t), sizeof(int32_t));
  }
}

// A number (not a boolean) into element n (in range) of a real or longint array's elements, with the
// conversions of the converting element write (ConvertNumber), value kind by value kind.
inline void StoreElement(uint8_t arrayKind, const VNumericElements& held, int32_t n, const VUnboxed& value) {
  if (arrayKind == kCV_RealArray) {
    const double d = value.kind == kCV_Real      ? value.real
                     : value.kind == kCV_Longint ? double(value.longint)
                                                 : double(value.long8);
    std::memcpy(held.first + size_t(n) * sizeof(double), &d, sizeof(double));
  } else {
    int32_t l;
    if (value.kind == kCV_Real) {
      if (!WholeLongint(value.real, l)) l = RoundRealToLong(value.real);
    } else {
      l = value.kind == kCV_Longint ? value.longint : int32_t(uint32_t(uint64_t(value.long8)));
    }
    std::memcpy(held.first + size_t(n) * sizeof(int32_t), &l, sizeof(int32_t));
  }
}

struct Evaluation {
  cctLink& frame;
  const std::vector<vardef>& variables;
  // A line run alone keeps its own turn (and shares no variable): whether the frame's locals are the
  // innermost ones and the tolerance of real comparisons are read at the first need, and nothing a
  // line without calls does changes them, so one answer serves every operand of the line.
  mutable VFastTurn own;
  // The loop's turn (or own) and the turn numbers of the line's variables (null for a line run alone).
  VFastTurn* const turn;
  const uint8_t* const ids;
  // The elements of the last real or longint array reached: a line without calls resizes no array,
  // so one look at the handle serves every element the line reads and writes.
  mutable const ChampVar* elementsOf = nullptr;
  mutable VNumericElements elements;

  const VNumericElements& Elements(const ChampVar& array) const {
    if (&array != elementsOf) {
      elements = ReachNumericElements(array);
      elementsOf = &array;
    }
    return elements;
  }

  Evaluation(cctLink& f, int32_t, const std::vector<vardef>& v, VFastTurn* shared = nullptr,
             const uint8_t* i = nullptr)
      : frame(f), variables(v), turn(shared ? shared : &own), ids(shared ? i : nullptr) {}
  Evaluation(const Evaluation&) = delete;

  // Inline: a loop's lines find a variable per operand.
  [[gnu::always_inline]] VQ7Variable* Variable(int32_t slot, int32_t index) const {
    const uint8_t id = ids ? ids[index] : VFastTurn::kNotShared;
    if (id < VFastTurn::kVariables && ((turn->found >> id) & 1u) != 0) return turn->variables[id];
    const vardef& variable = variables[size_t(index)];
    // Only what a slot kept is shared: a variable found by a look-up is kept by its slot, and shared
    // from the next turn on.
    if (VQ7Variable* kept = KeptSlotVariable(frame, slot, variable.scope, turn->innermost)) {
      if (id < VFastTurn::kVariables) {
        turn->variables[id] = kept;
        turn->found |= 1u << id;
      }
      return kept;
    }
    VQ7Variables* table = nullptr;
    return FindVariableInSlot(&frame, slot, variable, &table);
  }
  [[gnu::always_inline]] VQ7Variable* Variable(const VFastLine::Step& step) const {
    return Variable(step.slot, step.variable);
  }

  // left <step's operation> right into left (right first negated when the step says so). Inline in
  // every step that combines: the common pairs then cost no call.
  [[gnu::always_inline]] bool Combine(VUnboxed& left, VUnboxed& right, const VFastLine::Step& step) const {
    const uint8_t oper = step.oper;
    if (step.negate) NegateUnboxed(right);
    // Two reals, the usual pair (numeric literals and counters are reals), are combined here.
    if (left.kind == kCV_Real && right.kind == kCV_Real) {
      switch (oper) {
        case kOperPlus: left.real += right.real; return true;
        case kOperMinus: left.real -= right.real; return true;
        case kOperMultiply: left.real *= right.real; return true;
        case kOperDivide: left.real /= right.real; return true;
        case kOperModulo: left.real = RealRemainder(left.real, right.real); return true;
        default: {
          bool answer;
          if (!CompareReals(left.real, right.real, oper, Epsilon(), &answer)) break;
          left.kind = kCV_Boolean;
          left.boolean = answer ? 1 : 0;
          return true;
        }
      }
    }
    return CombineOther(left, right, oper);
  }
  double Epsilon() const {
    if (!turn->hasEpsilon) {
      turn->epsilon = GetOperatorEpsilon(frame.fContext);
      turn->hasEpsilon = true;
    }
    return turn->epsilon;
  }
  // Combine for the other pairs and operators.
  [[gnu::noinline]] bool CombineOther(VUnboxed& left, const VUnboxed& right, uint8_t op) const {
    return CommonOperation(left, right, op) || do_oper_unboxed(left, right, op, frame.fContext);
  }

  // The program into result; false when an operand or an operation is not for the fast way.
  // Inline: a local with a constant ($i+1, $i<=n), the commonest program, needs no stack, nor the
  // entry of the general loop over the steps, which saves and sets up much more than it uses.
  [[gnu::always_inline]] bool Run(const std::vector<VFastLine::Step>& code, VUnboxed& result) const {
    if (code.size() == 1 && code[0].code == VFastLine::Step::kLocalOperationConstant) {
      const VFastLine::Step& step = code[0];
      VQ7Variable* variable = Variable(step);
      VUnboxed left, right;
      if (!variable || !Load(*variable->GetValue(), left)) return false;
      right.kind = step.constantKind;
      right.long8 = step.long8;
      if (!Combine(left, right, step)) return false;
      CopyUnboxed(result, left);
      return true;
    }
    // A lone local (an index $j) needs no stack either.
    if (code.size() == 1 && code[0].code == VFastLine::Step::kLocal) {
      VQ7Variable* variable = Variable(code[0]);
      return variable && Load(*variable->GetValue(), result);
    }
    return RunSteps(code, result);
  }
  // Run for a statement's value. A local with a local and a constant ($n+($i%7)), the commonest value
  // of a loop's line, runs as RunSteps runs it, step by step in the same order, without the stack.
  [[gnu::always_inline]] bool RunValue(const std::vector<VFastLine::Step>& code, VUnboxed& result) const {
    if (code.size() == 3 && code[0].code == VFastLine::Step::kLocal &&
        code[1].code == VFastLine::Step::kLocalOperationConstant && code[2].code == VFastLine::Step::kOperation) {
      VUnboxed left, middle, right;
      VQ7Variable* first = Variable(code[0]);
      if (!first || !Load(*first->GetValue(), left)) return false;
      VQ7Variable* second = Variable(code[1]);
      if (!second || !Load(*second->GetValue(), middle)) return false;
      right.kind = code[1].constantKind;
      right.long8 = code[1].long8;
      if (!Combine(middle, right, code[1]) || !Combine(left, middle, code[2])) return false;
      CopyUnboxed(result, left);
      return true;
    }
    return Run(code, result);
  }
  [[gnu::noinline]] bool RunSteps(const std::vector<VFastLine::Step>& code, VUnboxed& result) const {
    // Raw room for the values: only what is pushed is read, and a line pays for no zeroing.
    alignas(VUnboxed) unsigned char room[sizeof(VUnboxed) * kMaxDepth];
    VUnboxed* const stack = reinterpret_cast<VUnboxed*>(room);
    int32_t top = 0;  // the number of values on the stack
    for (const VFastLine::Step& step : code) {
      switch (step.code) {
        case VFastLine::Step::kConstant: {
          VUnboxed& v = stack[top++];
          v.kind = step.constantKind;
          v.long8 = step.long8;
          break;
        }
        case VFastLine::Step::kLocal: {
          VQ7Variable* variable = Variable(step);
          if (!variable || !Load(*variable->GetValue(), stack[top])) return false;
          ++top;
          break;
        }
        case VFastLine::Step::kElement: {
          int32_t index;
          if (!IndexOf(stack[top - 1], index)) return false;
          VQ7Variable* variable = Variable(step);
          if (!variable) return false;
          const ChampVar& array = *variable->GetValue();
          if (IsDirectArray(array.kind)) {
            // An index outside the elements held is left to the general way, which raises its error.
            const VNumericElements& held = Elements(array);
            if (uint32_t(index) >= uint32_t(held.count)) return false;
            LoadElement(array.kind, held, index, stack[top - 1]);
            break;
          }
          if (!IsNumericArray(array.kind)) return false;
          ChampVar element;
          bool owns = false;
          if (GetArrayCVElem(*variable->GetValue(), index, -1, element, owns, false) != 0 ||
              !Load(element, stack[top - 1]))
            return false;
          break;
        }
        case VFastLine::Step::kParameter: {
          if (step.variable > frame.fParameterCount || !frame.fParameterCells) return false;
          if (!Load(*ParameterCell(frame.fParameterCells, step.variable), stack[top])) return false;
          ++top;
          break;
        }
        case VFastLine::Step::kNegate:
          NegateUnboxed(stack[top - 1]);
          break;
        case VFastLine::Step::kOperation: {
          // In place: the right operand is popped, so negating it there changes nothing else.
          VUnboxed& right = stack[--top];
          if (!Combine(stack[top - 1], right, step)) return false;
          break;
        }
        case VFastLine::Step::kOperationConstant: {
          VUnboxed right;
          right.kind = step.constantKind;
          right.long8 = step.long8;
          if (!Combine(stack[top - 1], right, step)) return false;
          break;
        }
        case VFastLine::Step::kLocalOperationConstant: {
          VQ7Variable* variable = Variable(step);
          if (!variable || !Load(*variable->GetValue(), stack[top])) return false;
          VUnboxed right;
          right.kind = step.constantKind;
          right.long8 = step.long8;
          if (!Combine(stack[top], right, step)) return false;
          ++top;
          break;
        }
        case VFastLine::Step::kOperationLocal: {
          VQ7Variable* variable = Variable(step);
          VUnboxed right;
          if (!variable || !Load(*variable->GetValue(), right) || !Combine(stack[top - 1], right, step)) return false;
          break;
        }
        case VFastLine::Step::kCall:  // a line that calls runs through RunWithCalls
          return false;
      }
    }
    if (top != 1) return false;
    CopyUnboxed(result, stack[0]);
    return true;
  }
};

}  // namespace

void VFastLine::SetEnabled(bool enabled) { sEnabled.store(enabled, std::memory_order_relaxed); }
bool VFastLine::IsEnabled() { return sEnabled.load(std::memory_order_relaxed); }
uint64_t VFastLine::CountOnThisThread() { return tFastCount; }

bool VFastLine::EvaluateCondition(cctLink& frame, int32_t lineNumber, bool* isTrue) const {
  // Near the stack's guard the general way raises the stack alert on this line, as it always has.
  if (IsStackAtGuard(kMinimumFreeStack)) return false;
  return EvaluateBodyCondition(frame, lineNumber, isTrue);
}

namespace {
// More than a body line's own frames take below the loop that asks (with the sanitizers' frames).
constexpr size_t kBodyStackMargin = 16384;
}  // namespace

bool VFastLine::StackHasRoomForBody() { return !IsStackAtGuard(kMinimumFreeStack + kBodyStackMargin); }

bool VFastLine::EvaluateBodyCondition(cctLink& frame, int32_t lineNumber, bool* isTrue, VFastTurn* turn,
                                      const uint8_t* ids) const {
  VUnboxed value;
  if (!Evaluation{frame, lineNumber, fVariables, turn, ids}.Run(fValue, value) ||
      value.kind != kCV_Boolean)
    return false;
  *isTrue = value.boolean != 0;
  ++tFastCount;
  return true;
}

bool VFastLine::RunStatement(cctLink& frame, int32_t lineNumber) const {
  if (IsStackAtGuard(kMinimumFreeStack)) return false;
  if (fHasCalls) return RunWithCalls(frame, lineNumber);  // counts itself when it ran
  if (!Run(frame, lineNumber)) return false;
  ++tFastCount;
  return true;
}

bool VFastLine::RunBodyStatement(cctLink& frame, int32_t lineNumber, VFastTurn* turn, const uint8_t* ids) const {
  if (fHasCalls || !Run(frame, lineNumber, turn, ids)) return false;
  ++tFastCount;
  return true;
}

int32_t VFastLine::RunArguments(cctLink& frame, char** cells, int32_t* next) const {
  int32_t n = 0;
  // Near the stack's guard the general way raises the stack alert while reading the arguments.
  if (!IsStackAtGuard(kMinimumFreeStack)) {
    const Evaluation evaluation{frame, 0, fVariables};
    for (; n < int32_t(fArguments.size()); ++n) {
      VUnboxed value;
      if (!evaluation.Run(fArguments[size_t(n)], value)) break;
      ChampVar* cell = ParameterCell(cells, n + 1);
      BuildEmptyCV(kCV_Undefined, 0, *cell);
      Store(value, *cell);
      cell->refmark = 0;
    }
  }
  *next = AllArguments(n) ? fAfterCall : fArgumentStarts[size_t(n)];
  if (n > 0) ++tFastCount;
  return n;
}

namespace {

// The fast assignment of value to a local variable (null: none, false): whether the variable takes it
// without the general assignment; if so, assigns it. Inline: a loop's body assigns a local per line.
inline bool AssignLocal(VQ7Variable* variable, VUnboxed value) {
  if (!variable) return false;
  ChampVar* cell = variable->GetValue();
  VUnboxed current;
  if (!Load(*cell, current)) return false;
  if ((variable->GetAttributes() & VQ7Variable::kTypeFrozen) != 0) {
    // A declared variable keeps its kind: the same kind moves in and always counts as a change.
    if (current.kind != value.kind) return false;
    Store(value, *cell);
    variable->TouchStamp();
    return true;
  }
  // A free variable takes the value's kind; a 64-bit integer is stored as a real.
  if (value.kind == kCV_Long8) {
    const double real = double(value.long8);
    value.kind = kCV_Real;
    value.real = real;
  }
  const bool changed = !SameValue(current, value);
  Store(value, *cell);
  if (changed) variable->TouchStamp();
  return true;
}

}  // namespace

bool VFastLine::AssignUnboxed(cctLink& frame, VUnboxed value) const {
  VQ7Variable* local = nullptr;
  if (fTarget == kLocalTarget) {
    VQ7Variables* table = nullptr;
    local = FindVariableInSlot(&frame, fTargetSlot, fVariables[size_t(fTargetVariable)], &table);
  }
  return AssignUnboxed(frame, value, local);
}

bool VFastLine::AssignUnboxed(cctLink& frame, VUnboxed value, VQ7Variable* local) const {
  switch (fTarget) {
    case kLocalTarget:
      return AssignLocal(local, value);
    case kParameterTarget: {
      const int32_t n = fTargetVariable;
      if (n > frame.fParameterCount || !frame.fParameterCells) return false;
      ChampVar* cell = ParameterCell(frame.fParameterCells, n);
      VUnboxed current;
      // A cell without a payload to release; a parameter passed by reference keeps its kind.
      if (cell->kind != kCV_Undefined && !Load(*cell, current)) return false;
      if (cell->refmark != 0 && cell->kind != value.kind) return false;
      const uint8_t mark = cell->refmark;
      Store(value, *cell);
      cell->refmark = mark;
      return true;
    }
    default:
      return false;
  }
}

bool VFastLine::TargetIsFast(cctLink& frame) const {
  VUnboxed current;
  switch (fTarget) {
    case kLocalTarget: {
      VQ7Variables* table = nullptr;
      VQ7Variable* variable =
          FindVariableInSlot(&frame, fTargetSlot, fVariables[size_t(fTargetVariable)], &table);
      return variable && Load(*variable->GetValue(), current);
    }
    case kParameterTarget: {
      if (fTargetVariable > frame.fParameterCount || !frame.fParameterCells) return false;
      const ChampVar* cell = ParameterCell(frame.fParameterCells, fTargetVariable);
      return cell->kind == kCV_Undefined || Load(*cell, current);
    }
    default:
      return false;
  }
}

namespace {

// The values of a line that calls: unboxed, or in a cell (a result or an operand the unboxed
// evaluator does not take, met after a call). Cells are made at the first need.
class CallLineStack {
 public:
  ~CallLineStack() {
    if (!fCells) return;
    for (int32_t i = 0; i <= kMaxDepth; ++i) effcv(fCells[i]);
  }
  VUnboxed& operator[](int32_t i) { return fValues[i]; }
  ChampVar* Cell(int32_t i) const { return fBoxed[i]; }
  // Value i in its cell (made from the unboxed value when it has none).
  ChampVar* Box(int32_t i) {
    if (!fBoxed[i]) {
      ChampVar* cell = Take(i);
      Store(fValues[i], *cell);
      cell->refmark = 0;
    }
    return fBoxed[i];
  }
  // An empty cell for value i (replacing what it held).
  ChampVar* Take(int32_t i) {
    if (!fCells) {
      fCells.reset(new ChampVar[kMaxDepth + 1]);
      for (int32_t n = 0; n <= kMaxDepth; ++n) BuildEmptyCV(kCV_Undefined, 0, fCells[n]);
    }
    effcv(fCells[i]);
    BuildEmptyCV(kCV_Undefined, 0, fCells[i]);
    fBoxed[i] = &fCells[i];
    return fBoxed[i];
  }
  // Value i unboxed again when its cell holds a kind the evaluator takes.
  void Unbox(int32_t i) {
    if (fBoxed[i] && Load(*fBoxed[i], fValues[i])) {
      effcv(*fBoxed[i]);
      fBoxed[i] = nullptr;
    }
  }
  void Drop(int32_t i) {
    if (fBoxed[i]) effcv(*fBoxed[i]);
    fBoxed[i] = nullptr;
  }
  ChampVar* Scratch() { Take(kMaxDepth); fBoxed[kMaxDepth] = nullptr; return &fCells[kMaxDepth]; }

 private:
  VUnboxed fValues[kMaxDepth];
  ChampVar* fBoxed[kMaxDepth + 1] = {};
  std::unique_ptr<ChampVar[]> fCells;
};

// left <op> right into left, as the general evaluator combines its accumulator with an operand: an
// undefined accumulator times an operand (how every expression starts) is the operand. Answers the
// operators' error code.
int16_t CombineCells(ChampVar* left, ChampVar* right, uint8_t op, uint8_t negate, ChampVar* scratch,
                     VDBLanguageContext* context) {
  if (left->kind == kCV_Undefined && op == kOperMultiply && !negate) {
    effcv(*left);
    std::memcpy(left, right, sizeof(ChampVar));
    left->refmark = 0;
    BuildEmptyCV(kCV_Undefined, 0, *right);
    return 0;
  }
  const int16_t code = do_oper(left, right, op, scratch, negate, context);
  effcv(*left);
  effcv(*right);
  std::memcpy(left, scratch, sizeof(ChampVar));
  BuildEmptyCV(kCV_Undefined, 0, *scratch);
  return code;
}

}  // namespace

bool VFastLine::RunWithCalls(cctLink& frame, int32_t lineNumber) const {
  const Evaluation evaluation{frame, lineNumber, fVariables};
  // Before any call: the operands and the target of kinds the fast form takes, else nothing has run
  // and the general way runs the line.
  VUnboxed probe;
  for (const Step& step : fValue) {
    if (step.code == Step::kLocal) {
      VQ7Variable* variable = evaluation.Variable(step);
      if (!variable || !Load(*variable->GetValue(), probe)) return false;
    } else if (step.code == Step::kParameter) {
      if (step.variable > frame.fParameterCount || !frame.fParameterCells ||
          !Load(*ParameterCell(frame.fParameterCells, step.variable), probe))
        return false;
    }
  }
  if (!TargetIsFast(frame)) return false;

  calculLink link(&frame, frame.GetLine(lineNumber));
  calcblock* block = frame.fBlock;
  calcrec** savedFormula = block ? block->fCurrentFormula : nullptr;
  if (block) block->fCurrentFormula = link.fLine;
  struct RestoreFormula {
    calcblock* block;
    calcrec** saved;
    ~RestoreFormula() {
      if (block) block->fCurrentFormula = saved;
    }
  } restore{block, savedFormula};

  CallLineStack stack;
  int32_t top = 0;
  bool called = false;
  for (const Step& step : fValue) {
    switch (step.code) {
      case Step::kConstant: {
        VUnboxed& v = stack[top++];
        v.kind = step.constantKind;
        v.long8 = step.long8;
        break;
      }
      case Step::kLocal:
      case Step::kParameter: {
        const ChampVar* cell = nullptr;
        if (step.code == Step::kLocal) {
          VQ7Variable* variable = evaluation.Variable(step);
          if (variable) cell = variable->GetValue();
        } else if (step.variable <= frame.fParameterCount && frame.fParameterCells) {
          cell = ParameterCell(frame.fParameterCells, step.variable);
        }
        if (cell && Load(*cell, stack[top])) {
          ++top;
          break;
        }
        if (!called) return false;
        // Changed by a call (through a pointer): read as the general way reads a whole variable.
        ChampVar* copy = stack.Take(top++);
        if (cell) copycv(*cell, *copy);
        copy->refmark = 0;
        break;
      }
      case Step::kNegate:
        if (!stack.Cell(top - 1)) {
          NegateUnboxed(stack[top - 1]);
        } else {
          ChampVar start;
          BuildEmptyCV(kCV_Undefined, 0, start);
          ChampVar* operand = stack.Cell(top - 1);
          const int16_t code = CombineCells(&start, operand, kOperMultiply, 1, stack.Scratch(), frame.fContext);
          std::memcpy(operand, &start, sizeof(ChampVar));
          stack.Unbox(top - 1);
          if (code != 0) {
            syntax(code, &link);
            return true;
          }
        }
        break;
      case Step::kOperation: {
        const int32_t r = --top;
        const int32_t l = top - 1;
        if (!stack.Cell(l) && !stack.Cell(r)) {
          VUnboxed right = stack[r];
          if (step.negate) NegateUnboxed(right);
          VUnboxed left = stack[l];
          if (do_oper_unboxed(left, right, step.oper, frame.fContext)) {
            stack[l] = left;
            break;
          }
          if (!called) return false;
        }
        const int16_t code =
            CombineCells(stack.Box(l), stack.Box(r), step.oper, step.negate, stack.Scratch(), frame.fContext);
        stack.Drop(r);
        stack.Unbox(l);
        if (code != 0) {
          syntax(code, &link);
          return true;
        }
        break;
      }
      case Step::kCall: {
        called = true;
        const champoper* token = reinterpret_cast<const champoper*>(GetTokenBytes(link.fLine) + step.position);
        link.fReadPosition = int16_t(step.variable);
        ChampVar result;
        CallProjectMethod(token, &result, &link);
        // An error (in the arguments or the method, or an abort) stops the line there.
        if (link.GetError() != 0) {
          effcv(result);
          return true;
        }
        if (Load(result, stack[top])) {
          ++top;  // a number or boolean: no payload to release
        } else {
          std::memcpy(stack.Take(top++), &result, sizeof(ChampVar));
        }
        break;
      }
      default:
        return false;
    }
  }
  if (top != 1) return false;  // not reached: the program leaves one value
  ++tFastCount;
  if (!stack.Cell(0) && AssignUnboxed(frame, stack[0])) return true;
  ChampVar value;
  std::memcpy(&value, stack.Box(0), sizeof(ChampVar));
  BuildEmptyCV(kCV_Undefined, 0, *stack.Cell(0));
  stack.Drop(0);
  link.AssignStatementTarget(value);
  return true;
}

bool VFastLine::Run(cctLink& frame, int32_t lineNumber, VFastTurn* turn, const uint8_t* ids) const {
  const Evaluation evaluation{frame, lineNumber, fVariables, turn, ids};
  VUnboxed value;
  switch (fTarget) {
    case kLocalTarget:
      return evaluation.RunValue(fValue, value) && AssignLocal(evaluation.Variable(fTargetSlot, fTargetVariable), value);
    case kParameterTarget:
      return evaluation.Run(fValue, value) && AssignUnboxed(frame, value, nullptr);
    case kElementTarget: {
      VUnboxed index;
      int32_t n;
      if (!evaluation.Run(fIndex, index) || !IndexOf(index, n)) return false;
      VQ7Variable* variable = evaluation.Variable(fTargetSlot, fTargetVariable);
      if (fElementUpdate && variable && IsDirectArray(variable->GetValue()->kind)) {
        // $a{$j}:=$a{$j} op operand: the element read is the one written, so the index read above and
        // the array found serve both; the steps are those of the value's program, in its order.
        const ChampVar& array = *variable->GetValue();
        const VNumericElements& held = evaluation.Elements(array);
        if (uint32_t(n) >= uint32_t(held.count)) return false;
        LoadElement(array.kind, held, n, value);
        const Step& step = fValue[2];
        VUnboxed right;
        if (step.code == Step::kOperationConstant) {
          right.kind = step.constantKind;
          right.long8 = step.long8;
        } else {
          VQ7Variable* operand = evaluation.Variable(step);
          if (!operand || !Load(*operand->GetValue(), right)) return false;
        }
        // As Combine answers for every pair, with no call for a longint element and a real operand.
        if (step.negate) NegateUnboxed(right);
        if (!(CommonOperation(value, right, step.oper) || do_oper_unboxed(value, right, step.oper, frame.fContext)) ||
            value.kind == kCV_Boolean)
          return false;
        StoreElement(array.kind, held, n, value);
        variable->TouchStamp();
        return true;
      }
      if (!variable || !IsNumericArray(variable->GetValue()->kind) || !evaluation.Run(fValue, value) ||
          value.kind == kCV_Boolean)
        return false;
      ChampVar* array = variable->GetValue();
      if (IsDirectArray(array->kind)) {
        const VNumericElements& held = evaluation.Elements(*array);
        if (uint32_t(n) >= uint32_t(held.count)) return false;
        StoreElement(array->kind, held, n, value);
        variable->TouchStamp();
        return true;
      }
      if (n < 0 || n > CVArrayCount(*array)) return false;
      ChampVar element;
      element.refmark = 0;
      Store(value, element);
      if (SetArrayCVElem(*array, n, -1, element, kCVAdjust_Convert) != 0) return false;
      variable->TouchStamp();
      return true;
    }
    default:
      return false;
  }
}
