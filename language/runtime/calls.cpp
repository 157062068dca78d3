// Command calls from expressions: a command's arguments parsed against its compiled prototype into
// the parameter block and the command run through the context's jump table; collection member
// functions the same way. Nothing else lives in this file, so that a test double of the command call
// links in its place.
#include "language/runtime/calls.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "language/runtime/base_context.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/expression_evaluator.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/interpreter_errors.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/syntax/definition/member_function.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/definition/prototype_compilers.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vtask.h"
#include "structure/method_list.h"

namespace {

constexpr int32_t kAssertCommand = 1129;
// Parameter slots of one call; a formula takes three.
constexpr int32_t kMaxSlots = 128;

enum : int16_t {
  kErrMissingParenthesis = 1,
  kErrNotNumeric = 7,
  kErrSeparatorExpected = 24,
  kErrUnclosedFormula = 48,
  kErrParenthesisOrSeparator = 58,
  kErrArgumentRefused = 59,
};

// One entry of a compiled prototype (entries numbered from 1).
struct ProtoEntry {
  uint8_t kind = 0;
  int16_t alternative = -1;
  uint8_t continueFlag = 0;
  uint8_t transition = 0;
  uint8_t separatorRequired = 0;
  int16_t nextA = -1;
  int16_t nextB = -1;
};

class Prototype {
 public:
  explicit Prototype(const uint8_t* code) : fCode(code) {
    if (fCode) std::memcpy(&fCount, fCode, sizeof fCount);
  }
  int16_t Count() const { return fCount; }
  ProtoEntry Entry(int16_t n) const {
    ProtoEntry e;
    const uint8_t* p = fCode + kSyntaxHeaderSize + size_t(n - 1) * kSyntaxEntrySize;
    e.kind = p[0];
    std::memcpy(&e.alternative, p + 2, 2);
    e.continueFlag = p[4];
    e.transition = p[5];
    e.separatorRequired = p[6];
    std::memcpy(&e.nextA, p + 8, 2);
    std::memcpy(&e.nextB, p + 10, 2);
    return e;
  }

 private:
  const uint8_t* fCode;
  int16_t fCount = 0;
};

// The operator code each operator keyword of a prototype wants (kinds 23 to 35; 33 takes 4 or 5).
int OperatorCodeOfKind(uint8_t kind) {
  switch (kind) {
    case 23: return 3;
    case 24: return 5;
    case 25: return 4;
    case 26: return 12;
    case 27: return 11;
    case 28: return 7;
    case 29: return 8;
    case 30: return 9;
    case 31: return 6;
    case 32: return 13;
    case 35: return 17;
    default: return -1;
  }
}

// The call being parsed: its slots and what each holds.
class CallArguments {
 public:
  explicit CallArguments(calculLink* link) : fLink(link) { fSlots[0] = 0; }
  ~CallArguments() {
    for (int32_t i = 0; i < fCount; ++i) FreeSlot(i);
  }
  CallArguments(const CallArguments&) = delete;
  CallArguments& operator=(const CallArguments&) = delete;

  bool Full(int32_t needed = 1) const { return fCount + needed > kMaxSlots - 1; }
  int32_t Count() const { return fCount; }
  uint64_t* Slots() { return fSlots.data(); }
  const uint64_t* Slots() const { return fSlots.data(); }
  // Whether slot i holds a value cell (not a reference block or a formula).
  bool IsValue(int32_t i) const { return fWhat[size_t(i)] == kValue; }

  ChampVar* NewValue() {
    // The frame's free list is looked up at the first value: calls with references only never need it.
    if (!fCellsKnown) {
      if (fLink->fFrame) fCells = dynamic_cast<VDBLanguageContext_interpreted*>(fLink->fFrame->fContext);
      fCellsKnown = true;
    }
    ChampVar* cell = fCells                             ? fCells->AllocateChampvar()
                     : fInlineUsed < fInlineCells.size() ? &fInlineCells[fInlineUsed++]
                                                         : new ChampVar;
    BuildEmptyCV(kCV_Undefined, 0, *cell);
    cell->refmark = 0;
    Push(reinterpret_cast<uintptr_t>(cell), kValue);
    return cell;
  }
  champoper_runtime* NewReference() {
    auto* block = new champoper_runtime{};
    block->refmark = 1;
    Push(reinterpret_cast<uintptr_t>(block), kReference);
    return block;
  }
  void PushFormula(calcrec** line, int16_t position) {
    Push(reinterpret_cast<uintptr_t>(line), kFormula);
    Push(uint64_t(uint16_t(position)), kFormula);
    Push(0, kFormula);
  }
  // Drops the last slot (an argument an entry refused after it was stored).
  void DropLast() {
    if (fCount > 0) {
      FreeSlot(--fCount);
      fSlots[size_t(fCount)] = 0;
    }
  }

 private:
  enum What : uint8_t { kValue, kReference, kFormula };
  // Value cells go back to the free list, reference blocks are deleted; formula slots hold nothing.
  void FreeSlot(int32_t i) {
    if (fWhat[size_t(i)] == kValue) {
      ChampVar* cell = reinterpret_cast<ChampVar*>(fSlots[size_t(i)]);
      DisposeCV(*cell);
      if (fCells) {
        fCells->FreeChampvar(cell);
      } else if (IsInline(cell)) {
        // Values are dropped last first, so the inline cells are given back in the order taken.
        --fInlineUsed;
      } else {
        delete cell;
      }
    } else if (fWhat[size_t(i)] == kReference) {
      delete reinterpret_cast<champoper_runtime*>(fSlots[size_t(i)]);
    }
  }
  void Push(uint64_t slot, What what) {
    fSlots[size_t(fCount)] = slot;
    fWhat[size_t(fCount)] = what;
    ++fCount;
    // Full() keeps one slot spare, so the slot after the last is always there to clear.
    fSlots[size_t(fCount)] = 0;
  }

  bool IsInline(const ChampVar* cell) const {
    return cell >= fInlineCells.data() && cell < fInlineCells.data() + fInlineCells.size();
  }

  calculLink* fLink;
  VDBLanguageContext_interpreted* fCells = nullptr;
  bool fCellsKnown = false;
  // Value cells of a call made without a method frame (a formula run by a query or a form): most
  // calls take one or two values, and a heap cell each cost as much as a short command.
  std::array<ChampVar, 3> fInlineCells;
  size_t fInlineUsed = 0;
  // Left uninitialised: a call fills only the slots it uses, and commands read no slot past the count.
  // Clearing the whole block cost more than many commands' own work.
  std::array<uint64_t, kMaxSlots> fSlots;
  std::array<What, kMaxSlots> fWhat;
  int32_t fCount = 0;
};

// The entries tried on the current argument, in order, and which of them were: the order names them
// in the error when none takes it. Each entry is tried at most once per argument, so a prototype's
// count bounds both; the common prototypes fit the inline room and a call allocates nothing.
class TriedEntries {
 public:
  explicit TriedEntries(int16_t count) : fCount(size_t(std::max<int16_t>(count, 0)) + 1) {
    if (fCount > kInline) {
      fSeenHeap.assign(fCount, false);
      fKindsHeap.reserve(fCount);
    } else {
      fSeen.fill(false);
    }
  }
  bool Seen(int16_t n) const { return fCount > kInline ? bool(fSeenHeap[size_t(n)]) : fSeen[size_t(n)]; }
  void Try(int16_t n, uint8_t kind) {
    if (fCount > kInline) {
      fSeenHeap[size_t(n)] = true;
      fKindsHeap.push_back(kind);
    } else {
      fSeen[size_t(n)] = true;
      fKinds[fKindCount++] = kind;
    }
  }
  // A new argument: nothing tried on it yet.
  void Clear() {
    if (fCount > kInline) {
      std::fill(fSeenHeap.begin(), fSeenHeap.end(), false);
      fKindsHeap.clear();
    } else {
      std::fill(fSeen.begin(), fSeen.begin() + std::ptrdiff_t(fCount), false);
      fKindCount = 0;
    }
  }
  std::vector<uint8_t> Kinds() const {
    if (fCount > kInline) return fKindsHeap;
    return std::vector<uint8_t>(fKinds.begin(), fKinds.begin() + std::ptrdiff_t(fKindCount));
  }

 private:
  static constexpr size_t kInline = 64;
  size_t fCount;
  std::array<bool, kInline> fSeen;
  std::array<uint8_t, kInline> fKinds;
  size_t fKindCount = 0;
  std::vector<bool> fSeenHeap;
  std::vector<uint8_t> fKindsHeap;
};

bool IsUndefinedAccepted(const ProtoEntry& e) {
  bool lastChance = e.alternative == -1 && e.continueFlag == 0 && e.nextA == -1 &&
                    (e.nextB == -1 || (e.transition != 2 && e.transition != 3));
  return !lastChance;
}

void ToReal(ChampVar& value) {
  double real = 0;
  if (value.kind == kCV_Real) return;
  if (value.kind == kCV_Longint || value.kind == kCV_Time) real = CVGet<int32_t>(value, kCVOff_Payload);
  else if (value.kind == kCV_Long8) real = double(CVGet<int64_t>(value, kCVOff_Payload));
  else return;
  BuildEmptyCV(kCV_Real, 0, value);
  CVSet<double>(value, kCVOff_Payload, real);
}

// Converts one value into another kind through the value model; false when it cannot.
bool ConvertInPlace(ChampVar& value, uint8_t kind) {
  ChampVar converted;
  BuildEmptyCV(kCV_Undefined, 0, converted);
  if (!copycv_adjustetype_uninitialized(value, converted, kind, 0, kCVAdjust_Convert)) {
    effcv(converted);
    return false;
  }
  effcv(value);
  std::memcpy(&value, &converted, sizeof(ChampVar));
  return true;
}

// Whether an evaluated argument suits an entry of kinds 1 to 13, converting it where the kind wants.
bool AcceptValue(uint8_t entryKind, ChampVar& value, bool operandPresent, bool unicode) {
  uint8_t k = value.kind;
  switch (entryKind) {
    case 1:
      if (k == kCV_Time || k == kCV_Long8) ToReal(value);
      return value.kind == kCV_Real || value.kind == kCV_Longint;
    case 2:
      ToReal(value);
      return value.kind == kCV_Real;
    case 3:
    case 4:
      if (!IsAlphaKind(k)) return false;
      if (unicode) return k == kCV_Unicode || ConvertInPlace(value, kCV_Unicode);
      if (k == kCV_Unicode) return ConvertInPlace(value, kCV_Text);
      if (k == kCV_FixedString && entryKind == 4) return ConvertInPlace(value, kCV_Text);
      return true;
    case 5: return k == kCV_Date;
    case 6: return k == kCV_Boolean;
    case 7: return k == kCV_Time;
    case 8: return k == kCV_Object;
    case 9: return k == kCV_Pointer || k == kCV_LegacyPointer;
    case 10: return operandPresent;
    case 11: return k != kCV_Undefined;
    case 12: return k == kCV_Collection;
    case 13: return k == kCV_Picture;
    default: return false;
  }
}

// A variable reference block from a parsed variable.
void VariableBlock(const vardef& variable, uint32_t stamp, champoper_runtime& block) {
  block.kind = kRef_Variable;
  block.refmark = 1;
  RefSet<uint8_t>(block, kRefOff_VarScope, variable.scope);
  RefSet<int32_t>(block, kRefOff_VarIndex, variable.index);
  RefSet<int32_t>(block, kRefOff_VarIndex2, variable.index2);
  RefSet<uint32_t>(block, kRefOff_VarFrame, stamp);
  std::memcpy(reinterpret_cast<char*>(&block) + kRefOff_VarName, variable.name, size_t(variable.name[0]) + 1);
}

// A field reference block from a parsed field token.
void FieldBlock(const champoper& token, champoper_runtime& block) {
  block.kind = kRef_Field;
  block.refmark = 1;
  int16_t levels = TokenGet<int16_t>(token, kTokenOff_FieldPathCount);
  if (levels < 0) levels = 0;
  if (levels > kMaxRefFieldPath) levels = int16_t(kMaxRefFieldPath);
  std::memcpy(reinterpret_cast<char*>(&block) + 2, reinterpret_cast<const char*>(&token) + 2, size_t(6 + 2 * levels));
  RefSet<int16_t>(block, kRefOff_FieldPathCount, levels);
}

bool NextIsSeparatorOrClose(calculLink* link) {
  uint8_t kind = link->peekchamp()->kind;
  return kind == kToken_Separator || kind == kToken_CloseParen;
}

// Consumes a "," or ")" after a reference; answers which (0 none, 1 comma, 2 parenthesis).
int ConsumeSeparator(calculLink* link) {
  uint8_t kind = link->peekchamp()->kind;
  if (kind == kToken_Separator) {
    link->nextchamp();
    link->fEndedByComma = 1;
    link->fEndedByParenthesis = 0;
    return 1;
  }
  if (kind == kToken_CloseParen) {
    link->nextchamp();
    link->fEndedByComma = 0;
    link->fEndedByParenthesis = 1;
    return 2;
  }
  link->fEndedByComma = 0;
  link->fEndedByParenthesis = 0;
  return 0;
}

void ArgumentRefused(calculLink* link, const TriedEntries& tried) {
  VSyntaxErrorQ7* error = new VSyntaxErrorQ7(kErrArgumentRefused, link->fDefaultTable, link->fLine,
                                             link->fErrorPosition, tried.Kinds());
  ThrowErrorAndRelease(link->fBlock, error, false);
  if (VDBLanguageContext* context = link->GetContext()) context->GetParentOwner()->CheckErrorStack();
}

// Parses a method parameter given as a reference: $n, or ${index}.
bool ParseParameterReference(int32_t command, calculLink* link, champoper_runtime& out) {
  if (link->peekchamp()->kind != kToken_Parameter) return false;
  const champoper* token = link->nextchamp();
  int16_t n = TokenGet<int16_t>(*token, kTokenOff_Payload);
  out.kind = kRef_Parameter;
  out.refmark = 1;
  if (n >= 0) {
    RefSet<int16_t>(out, kRefOff_Parameter, n);
    // A declaration may name parameters the call did not pass.
    bool isArray = false;
    if (n <= link->fParameterCount || IsDeclaration(command, isArray)) return true;
    if (link->fFrame == nullptr && link->GetContext() && link->GetContext()->IsCompiled())
      syntax(kErrQ7NoFrameInCompiled, link);
    return false;
  }
  if (link->peekchamp()->kind != kToken_LeftBracket) return false;
  link->nextchamp();
  int32_t index = 0;
  if (!EvaluateNumericIndex(link, kErrNotNumeric, index)) return false;
  RefSet<int16_t>(out, kRefOff_Parameter, int16_t(index > 0 ? -index : index));
  return true;
}

// Whether the reference parsed from the link suits an entry of kinds 14 to 22; fills block.
bool AcceptReference(int32_t command, uint8_t entryKind, calculLink* link, champoper_runtime& block) {
  if (entryKind == 19) return ParseParameterReference(command, link, block);
  champoper token;
  vardef variable;
  uint32_t stamp = 0;
  int32_t fieldIndex = -1;
  getfieldvar(&token, &variable, &stamp, &fieldIndex, link);
  if (link->GetError() != 0) return false;
  bool isVariable = token.kind == kRef_Variable9 && variable.name[0] > 0;
  bool isField = token.kind == kRef_Field;
  int16_t field = isField ? TokenGet<int16_t>(token, kTokenOff_FieldNumber) : 0;
  int16_t table = isField ? TokenGet<int16_t>(token, kTokenOff_FieldTable) : 0;
  bool accepted = false;
  switch (entryKind) {
    case 14: case 22: accepted = isVariable; break;
    case 15: accepted = isField && field != 0 && fieldIndex < 0; break;
    case 16: case 21: accepted = isVariable || (isField && field != 0); break;
    case 17: accepted = isField && field != 0 && table != 0 && fieldIndex < 0; break;
    case 18: accepted = isField && table != 0 && field == 0 && fieldIndex < 0; break;
    case 20: accepted = isField && fieldIndex < 0; break;
    default: break;
  }
  if (accepted) {
    if (isVariable) {
      VariableBlock(variable, stamp, block);
    } else {
      FieldBlock(token, block);
    }
  }
  return accepted;
}

// Skips a formula argument up to the parenthesis that closes the argument list; false at the end of
// the line.
bool SkipFormula(calculLink* link) {
  int depth = 0;
  for (;;) {
    uint8_t kind = link->peekchamp()->kind;
    if (kind == kToken_End) return false;
    link->nextchamp();
    if (kind == kToken_OpenParen) ++depth;
    if (kind == kToken_CloseParen && depth-- == 0) return true;
  }
}

// Runs the prototype's entries over the arguments; false after an error.
bool ParseArguments(int32_t command, const Prototype& proto, calculLink* link, CallArguments& args) {
  const bool unicode = IsUnicodeLanguage(link);
  int16_t current = 1;
  bool closed = false;
  bool evaluated = false;        // the current argument has been evaluated into the last value slot
  bool operandPresent = false;
  int16_t argumentStart = link->fReadPosition;
  // The entries tried on the current argument: links that lead back to one of them would try it
  // again for ever.
  TriedEntries tried(proto.Count());
  while (current > 0 && current <= proto.Count() && link->GetError() == 0) {
    if (tried.Seen(current)) {
      ArgumentRefused(link, tried);
      return false;
    }
    ProtoEntry e = proto.Entry(current);
    tried.Try(current, e.kind);
    bool accepted = false;
    bool separatorSeen = true;  // the argument ended at "," or ")"
    if (args.Full(e.kind == 34 ? 3 : 1)) {
      accepted = false;
    } else if (e.kind == 0) {
      accepted = current != 1;
      if (accepted) closed = true;
    } else if (closed) {
      accepted = false;
    } else if (e.kind == 34) {
      args.PushFormula(link->fLine, link->fReadPosition);
      if (!SkipFormula(link)) {
        syntax(kErrUnclosedFormula, link);
        return false;
      }
      accepted = true;
      closed = true;
    } else if (e.kind >= 1 && e.kind <= 13) {
      if (!evaluated) {
        ChampVar* cell = args.NewValue();
        calcul_subexpress(cell, link, false, &operandPresent);
        cell->refmark = 0;
        if (link->GetError() != 0) return false;
        evaluated = true;
      }
      ChampVar* cell = reinterpret_cast<ChampVar*>(args.Slots()[args.Count() - 1]);
      accepted = AcceptValue(e.kind, *cell, operandPresent, unicode) ||
                 (cell->kind == kCV_Undefined && operandPresent && IsUndefinedAccepted(e));
      separatorSeen = link->fEndedByComma || link->fEndedByParenthesis;
      if (accepted) {
        evaluated = false;
        if (link->fEndedByParenthesis) closed = true;
      }
    } else if (e.kind >= 14 && e.kind <= 22) {
      if (evaluated) {
        args.DropLast();
        evaluated = false;
      }
      link->fReadPosition = argumentStart;
      champoper_runtime* block = args.NewReference();
      accepted = AcceptReference(command, e.kind, link, *block);
      if (link->GetError() != 0) return false;
      if (!accepted && (e.kind == 21 || e.kind == 22)) {
        link->fReadPosition = argumentStart;
        int16_t save = link->fReadPosition;
        if (link->peekchamp()->kind == kToken_Parameter) {
          *block = champoper_runtime{};
          accepted = ParseParameterReference(command, link, *block) && NextIsSeparatorOrClose(link);
          if (link->GetError() != 0) return false;
          if (!accepted) link->fReadPosition = save;
        }
      }
      if (accepted) {
        int separator = ConsumeSeparator(link);
        separatorSeen = separator != 0;
        if (separator == 2) closed = true;
        if (!separatorSeen && e.separatorRequired) accepted = false;
      }
      if (!accepted) args.DropLast();
    } else {
      if (evaluated) {
        args.DropLast();
        evaluated = false;
      }
      link->fReadPosition = argumentStart;
      const champoper* token = link->peekchamp();
      int code = token->kind == kToken_Operation ? token->payload[0] : -1;
      int wanted = OperatorCodeOfKind(e.kind);
      accepted = token->kind == kToken_Operation && (code == wanted || (e.kind == 33 && (code == 4 || code == 5)));
      if (accepted) {
        link->nextchamp();
        champoper_runtime* block = args.NewReference();
        block->kind = kRef_Operator;
        RefSet<uint8_t>(*block, kRefOff_Operator, uint8_t(code));
        int separator = ConsumeSeparator(link);
        separatorSeen = separator != 0;
        if (separator == 2) closed = true;
      }
    }

    if (accepted) {
      if (e.kind != 0 && e.separatorRequired && !separatorSeen) {
        int16_t following = e.transition == 1 ? (e.nextA == -1 ? current : e.nextA)
                                              : (e.transition == 2 || e.transition == 3) ? e.nextB : e.nextA;
        syntax(following == -1 ? kErrParenthesisOrSeparator : kErrSeparatorExpected, link);
        return false;
      }
      if (e.kind != 0) {
        argumentStart = link->fReadPosition;
        tried.Clear();
      }
      if (e.transition == 1) {
        current = e.nextA == -1 ? current : e.nextA;
      } else if (e.transition == 2 || e.transition == 3) {
        current = e.nextB;
      } else {
        current = e.nextA;
      }
      continue;
    }

    // Refused: the argument is read again from its start by the next entry tried.
    if (!evaluated) link->fReadPosition = argumentStart;
    if (e.alternative != -1) {
      current = e.alternative;
      continue;
    }
    if (evaluated) {
      args.DropLast();
      evaluated = false;
      link->fReadPosition = argumentStart;
    }
    if (e.continueFlag == 0) {
      if (e.transition == 1) {
        current = e.nextB;
      } else if (e.transition == 2) {
        current = e.nextA;
      } else if (e.transition == 3) {
        current = int16_t(current + 1);
      } else {
        ArgumentRefused(link, tried);
        return false;
      }
    } else {
      if (e.transition == 2) {
        // An optional last entry left out ends this way through its group, which starts over; when
        // the group's first entry has refused this argument already, the group is left instead.
        current = e.nextB > 0 && e.nextB <= proto.Count() && tried.Seen(e.nextB) ? e.nextA : e.nextB;
      } else if (e.transition == 3) {
        current = int16_t(current + 1);
      } else {
        current = e.nextA;
        if (current == -1 && !closed && link->peekchamp()->kind != kToken_Separator) {
          ArgumentRefused(link, tried);
          return false;
        }
      }
    }
  }
  if (link->GetError() != 0) return false;
  if (!closed) {
    // Arguments left over that no entry took.
    ArgumentRefused(link, tried);
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Calls an object's member function: the value arguments go as JSON values (references as
// undefined values) with the process's JSON options, and the JSON result comes back into result.
void CallObjectFunction(Q7ObjectRoutine routine, kelp::VJSONObject* object, const CallArguments& args,
                        ChampVar* result, calcblock* block, VDBLanguageContext* context) {
  int32_t options = ConvertJSONOptions(context ? context->GetJSONConversion() : 0);
  std::vector<kelp::VJSONValue> values(size_t(args.Count()));
  for (int32_t i = 0; i < args.Count(); ++i) {
    if (!args.IsValue(i)) continue;
    const auto* cell = reinterpret_cast<const ChampVar*>(args.Slots()[i]);
    CVToVJSONValue(*cell, values[size_t(i)], options);
  }
  VDBLanguageContext* language = block ? block->GetLanguageContext() : nullptr;
  VDBBaseContext* base = language ? language->GetBaseContext() : nullptr;
  void* engineContext = base ? static_cast<void*>(base->GetStrataBaseContext()) : nullptr;
  kelp::VJSONValue answer = routine(object, values, engineContext, nullptr);
  effcv(*result);
  if (!answer.IsUndefined()) VJSONValueToCV_uninitialized(answer, *result, options);
  if (context) context->CheckErrorStack();
}

}  // namespace

void calcul_subanalyse(int32_t commandNumber, ChampVar* result, calcblock* block, calculLink* link,
                       VQ7MemberFunction* function, kelp::VJSONObject* receiverObject,
                       kelp::VJSONArray* receiverCollection) {
  VDBLanguageContext* context = link->GetContext();
  if (function == nullptr && commandNumber == kAssertCommand && context && !context->IsAssertEnabled()) {
    while (link->peekchamp()->kind != kToken_End) link->nextchamp();
    return;
  }
  const uint8_t* code = function ? function->GetCommandPrototype().GetDataPtr()
                                 : VLegacyLanguage::sInstance.GetCommandPrototype(commandNumber);
  static const uint8_t kNoEntries[kSyntaxHeaderSize] = {};
  Prototype proto(code ? code : kNoEntries);
  int16_t position = link->fReadPosition;

  // A command whose arguments may all be left out is called with none when it is written bare or
  // with empty parentheses; one that needs arguments wants its "(".
  bool opened = false;
  if (proto.Count() == 0) {
    if (link->peekchamp()->kind == kToken_OpenParen) {
      link->nextchamp();
      if (link->peekchamp()->kind != kToken_CloseParen) {
        syntax(kErrParenthesisOrSeparator, link);
        return;
      }
      link->nextchamp();
    }
  } else if (link->peekchamp()->kind == kToken_OpenParen) {
    link->nextchamp();
    opened = true;
    if (link->peekchamp()->kind == kToken_CloseParen && VMakeSYNT::AcceptsNoArguments(code)) {
      link->nextchamp();
      opened = false;
    }
  } else if (!VMakeSYNT::AcceptsNoArguments(code)) {
    syntax(kErrMissingParenthesis, link);
    return;
  }

  CallArguments args(link);
  if (opened && link->GetError() == 0 && !ParseArguments(commandNumber, proto, link, args)) return;
  if (link->GetError() != 0) return;

  runtimeq7Link call;
  call.fResult = result;
  call.fBlock = block;
  call.fParameters = args.Slots();
  call.fParameterCount = args.Count();
  call.fCommandNumber = function ? -1 : commandNumber;
  call.fCallPosition = position;
  if (function == nullptr) {
    context->ExecuteCommand(&call);
    return;
  }
  if (receiverCollection && function->GetCollectionRoutine()) {
    function->GetCollectionRoutine()(receiverCollection, &call);
    context->CheckErrorStack();
  } else if (!receiverCollection && function->GetObjectRoutine()) {
    CallObjectFunction(function->GetObjectRoutine(), receiverObject, args, result, block, context);
  }
}
