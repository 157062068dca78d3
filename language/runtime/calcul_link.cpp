// calculLink: construction, token reading, Execute, statement execution with its assignment
// targets, syntax and adjustetype.
#include "language/runtime/calcul_link.h"

#include <algorithm>
#include <cstring>

#include "core/value/conversions.h"
#include "core/value/legacy_forms.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calls.h"
#include "language/runtime/expression_evaluator.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/interpreter_errors.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/object_paths.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/operators.h"
#include "language/runtime/prepared_method.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/variables.h"
#include "platform/basalt/vinline_string.h"

calculLink::calculLink(cctLink* frame, calcrec** line)
    : fDefaultTable(frame->fDefaultTable),
      fLine(line),
      fLineLength(GetTokenLineLength(line)),
      fRootTableNumber(frame->fRootTableNumber),
      fFormEvent(frame->fFormEvent),
      fParameterCount(int16_t(frame->fParameterCount)),
      fParameterCells(frame->fParameterCells),
      fBlock(frame->fBlock),
      fFrame(frame) {}

calculLink::calculLink(calcblock* block, calcrec** line)
    : fLine(line), fLineLength(GetTokenLineLength(line)), fBlock(block) {
  if (!block) return;
  fDefaultTable = block->fDefaultTable;
  fRootTableNumber = block->fRootTableNumber;
  fFormEvent = block->fFormEvent;
  fParameterCount = int16_t(block->fParameterCount < 0 ? 0 : block->fParameterCount);
  fParameterCells = block->fParameterCells;
}

VDBLanguageContext* calculLink::GetContext() const {
  if (fFrame) return fFrame->fContext;
  if (fBlock && fBlock->GetLanguageContext()) return fBlock->GetLanguageContext();
  return VDBLanguageContext::GetCurrent();
}

int16_t calculLink::FindError() const {
  VDBLanguageContext* context = GetContext();
  if (!context) return 0;
  fHostError = context->GetErrorWord();
  return *fHostError;
}

namespace {

bool IsControlToken(uint8_t kind) {
  return (kind >= kToken_While && kind <= kToken_EndCase) || (kind >= kToken_For && kind <= kToken_Until);
}

}  // namespace

const champoper* calculLink::nextchamp() {
  int32_t position = fReadPosition;
  get2champ(fLine, fLineLength, fToken, position);
  if (IsControlToken(fToken->kind)) get2champ(fLine, fLineLength, fToken, position);
  fReadPosition = int16_t(position);
  fErrorPosition = int16_t(position);
  return fToken;
}

const champoper* calculLink::peekchamp() {
  int16_t saved = fReadPosition;
  const champoper* token = nextchamp();
  fReadPosition = saved;
  return token;
}

namespace {

bool IsStatementSeparator(const champoper* token) {
  return token->kind == kToken_ErrorChars && GetTokenName(token).IsEmpty();
}

}  // namespace

int16_t calculLink::Execute(ChampVar* result) {
  if (GetError() != 0 || !fLine) {
    if (result) BuildEmptyCV(kCV_Undefined, 0, *result);
    return GetError();
  }
  calcrec** saved = fBlock ? fBlock->fCurrentFormula : nullptr;
  if (fBlock) fBlock->fCurrentFormula = fLine;
  if (result) {
    calcul_subexpress(result, this, false, nullptr);
  } else {
    ExecuteStatement();
    // Statements that share a line (the rewrite of a use block declares its variable and claims the
    // object on the block's line) are kept apart by an error-character token without text.
    while (GetError() == 0 && IsStatementSeparator(peekchamp())) {
      nextchamp();
      ExecuteStatement();
    }
  }
  if (fBlock) fBlock->fCurrentFormula = saved;
  return GetError();
}

// ------------------------------------------------------------------------------------------------
// Errors and conversion

int16_t syntax(int16_t code, calculLink* link) {
  if (!link) return 0;
  SyntaxError(link->fBlock, code, link->fRootTableNumber);
  VDBLanguageContext* context = link->GetContext();
  if (context) context->GetParentOwner()->CheckErrorStack();
  return link->GetError();
}

int16_t syntax(int16_t code, calcblock* block) {
  if (!block) return 0;
  SyntaxError(block, code, block->fRootTableNumber);
  VDBLanguageContext* context = block->GetLanguageContext();
  if (!context) return 0;
  context->GetParentOwner()->CheckErrorStack();
  return context->GetParentOwner()->GetError();
}

bool adjustetype(ChampVar* source, ChampVar* target, calculLink* link) {
  if (SameCVKind(*source, *target)) {
    uint8_t mark = target->refmark;
    DisposeCV(*target);
    std::memcpy(target, source, sizeof(ChampVar));
    target->refmark = mark;
    BuildEmptyCV(kCV_Undefined, 0, *source);
    return true;
  }
  bool ok = copycv_adjustetype(*source, *target, true, true);
  effcv(*source);
  if (!ok) syntax(kErrQ7CannotConvert, link);
  return ok;
}

// ------------------------------------------------------------------------------------------------
// Statements

namespace {

// An assignment target found while reading a statement.
struct Target {
  enum Kind { kNone, kVariable, kParameter, kField, kPath } kind = kNone;
  vardef variable{};       // kVariable: the variable, with its element indexes
  uint32_t stamp = 0;      // kVariable: its stack frame (0 the innermost)
  int32_t position = -1;   // kVariable: where its token starts in the line, when the token names it
  int32_t parameter = 0;   // kParameter: $n
  int32_t charIndex = -1;  // a character index in [[ ]], -1 none
  champoper field{};       // kField: the field token (table, field, subtable path)
};

// Makes target the variable or field a pointer value designates; false when it designates nothing.
bool TargetFromPointer(const ChampVar& value, Target& target) {
  kelp::IRefCountable* counted = nullptr;
  if (!CVToPointer(value, &counted) || !counted) return false;
  VQ7Pointer* pointer = static_cast<VQ7Pointer*>(counted);
  uint8_t scope;
  kelp::VString name;
  int32_t index, index2, frame;
  int16_t table, field;
  bool found = true;
  if (pointer->ResolveVariablePointer(scope, name, index, index2, frame)) {
    target = Target{};
    target.kind = Target::kVariable;
    target.variable.scope = scope;
    target.variable.index = index;
    target.variable.index2 = index2;
    SetVarDefName(target.variable, name);
    target.stamp = uint32_t(frame);
  } else if (pointer->ResolveFieldPointer(table, field)) {
    target = Target{};
    target.kind = Target::kField;
    FieldTokenOfPointer(pointer, &target.field);
  } else {
    found = false;
  }
  counted->Release();
  return found;
}

// The commands whose result may designate an assignment target: Table, Field, the current form
// object, a pointer made of a name, Self, an object's data source and a list box's array.
bool IsReferenceCommand(int16_t number) {
  switch (number) {
    case 252: case 253: case 278: case 304: case 308: case 1124: case 1265: case 1278:
      return true;
    default:
      return false;
  }
}

// Reads the element indexes in braces after a variable target.
void ReadTargetIndexes(calculLink* link, Target& target) {
  int32_t index;
  if (ParseArrayIndex(kToken_LeftBracket, &index, link)) {
    target.variable.index = index;
    if (ParseArrayIndex(kToken_LeftBracket, &index, link)) target.variable.index2 = index;
  }
}

// Parses the reference operand at start (a variable, or a parameter holding a pointer, with every
// "->" that follows) into target. False after an error, and when a "->" is left unread: the value
// before it is no pointer, or a nil one (85).
bool ParseReferenceTarget(calculLink* link, int16_t start, Target& target, const champoper* token = nullptr) {
  link->fReadPosition = start;
  champoper reference;
  if (getvar(&target.variable, &reference, &target.stamp, link)) {
    target.kind = Target::kVariable;
    // The variable the token itself names (not one a pointer after it designates) has a slot.
    const uint8_t* name = token ? reinterpret_cast<const uint8_t*>(token) + kTokenOff_Name : nullptr;
    if (name && IsVariableToken(token->kind) && target.variable.scope == ScopeOfVariableToken(token->kind) &&
        target.stamp == 0 &&
        std::memcmp(name, target.variable.name, size_t(name[0]) + 1) == 0)
      target.position = link->PositionOf(token);
  } else if (reference.kind == kToken_Field) {
    target.kind = Target::kField;
    target.field = reference;
  }
  if (link->GetError() != 0) return false;
  if (link->peekchamp()->kind == kToken_Pointer) {
    syntax(kErrQ7NilPointer, link);
    return false;
  }
  return true;
}

void AssignParameter(calculLink* link, const Target& target, ChampVar& value) {
  int32_t n = target.parameter;
  if (n < 0 || n > link->fParameterCount || !link->fParameterCells) {
    effcv(value);
    return;
  }
  ChampVar* cell = ParameterCell(link->fParameterCells, n);
  if (target.charIndex >= 0) {
    SetIndexedChar(cell, target.charIndex, &value, link);
    effcv(value);
    return;
  }
  if (cell->refmark != 0 && cell->kind != value.kind) {
    adjustetype(&value, cell, link);
    return;
  }
  if (value.kind == kCV_Null) {
    syntax(kErrQ7NullToParameter, link);
    return;
  }
  if (value.kind == kCV_Undefined) return;
  int16_t length1 = 0, length2 = 0;
  if (cell->kind == kCV_FixedString && value.kind == kCV_FixedString && GetCVKind(*cell, &length1) &&
      GetCVKind(value, &length2) && length1 != length2) {
    adjustetype(&value, cell, link);
    return;
  }
  uint8_t mark = cell->refmark;
  DisposeCV(*cell);
  std::memcpy(cell, &value, sizeof(ChampVar));
  cell->refmark = mark;
  BuildEmptyCV(kCV_Undefined, 0, value);
}

void AssignVariable(calculLink* link, const Target& target, ChampVar& value) {
  VDBLanguageContext* context = link->GetContext();
  kelp::VString name;
  if (target.variable.index >= 0 || target.charIndex >= 0) name = GetVarDefName(target.variable);
  uint8_t scope = target.variable.scope;
  uint32_t stamp = target.stamp;

  // An element of an array or a byte of a BLOB.
  if (target.variable.index >= 0) {
    ChampVar array;
    context->GetVariable(scope, name, stamp, &array, nullptr);
    if (IsArrayKind(array.kind) || array.kind == kCV_Blob) {
      if (target.charIndex >= 0) {
        ChampVar element;
        BuildEmptyCV(kCV_Undefined, 0, element);
        gettabvar(&array, &element, link, target.variable.index, target.variable.index2);
        if (link->GetError() == 0) SetIndexedChar(&element, target.charIndex, &value, link);
        if (link->GetError() == 0) settabvar(&array, &element, link, target.variable.index, target.variable.index2);
        effcv(element);
        effcv(value);
      } else {
        settabvar(&array, &value, link, target.variable.index, target.variable.index2);
        effcv(value);
      }
      context->ReplaceVariable(scope, name, stamp, nullptr);
      return;
    }
    syntax(kErrQ7NotAnArray, link);
  }

  // A character of a text: changed on a copy that replaces the variable's value.
  if (target.charIndex >= 0) {
    ChampVar shared, copy;
    BuildEmptyCV(kCV_Undefined, 0, copy);
    context->GetVariable(scope, name, stamp, &shared, nullptr);
    copycv(shared, copy);
    SetIndexedChar(&copy, target.charIndex, &value, link);
    effcv(value);
    if (link->GetError() == 0 && context->SetVariable(scope, name, stamp, &copy, kSetValueTakePayload) == 0) return;
    effcv(copy);
    return;
  }

  // The variable found by the exact bytes of its name is written in its table directly; any other
  // goes through the context by name.
  bool frozen = false;
  ChampVar current;
  VQ7Variables* table = nullptr;
  VQ7Variable* exact = FindFrameVariable(link, target.position, target.variable, stamp, &table);
  bool found = true;
  if (exact) {
    frozen = (exact->GetAttributes() & VQ7Variable::kTypeFrozen) != 0;
    copy2cv(*exact->GetValue(), current);
    current.refmark = 0;
  } else {
    name = GetVarDefName(target.variable);
    found = context->GetVariable(scope, name, stamp, &current, &frozen);
  }
  if (!found) frozen = false;
  auto set = [&](ChampVar* cell) {
    return exact ? table->SetExistingValue(exact, cell, kSetValueTakePayload)
                 : context->SetVariable(scope, name, stamp, cell, kSetValueTakePayload);
  };
  auto replace = [&](ChampVar* cell) {
    return exact ? table->ReplaceExistingValue(exact, cell) : context->ReplaceVariable(scope, name, stamp, cell);
  };
  if (value.kind == kCV_Null) {
    uint8_t k = current.kind;
    if (k != kCV_Picture && k != kCV_Object && k != kCV_Pointer && k != kCV_Collection) {
      syntax(kErrQ7NullToVariable, link);
      return;
    }
    ChampVar empty;
    BuildEmptyCV(k, 0, empty);
    set(&empty);
    return;
  }
  if (IsArrayKind(current.kind)) {
    // A number selects an element of an array.
    int32_t selected;
    if (value.kind == kCV_Longint) {
      selected = CVGet<int32_t>(value, kCVOff_Payload);
    } else if (value.kind == kCV_Long8) {
      selected = int32_t(CVGet<int64_t>(value, kCVOff_Payload));
    } else if (value.kind == kCV_Real) {
      const double real = CVGet<double>(value, kCVOff_Payload);
      selected = Num2Integer(&real);
    } else {
      effcv(value);
      syntax(kErrQ7CannotConvert, link);
      return;
    }
    CVSet<int16_t>(current, kCVOff_ArrayCurrent, int16_t(selected));
    replace(&current);
    return;
  }
  if (!found && value.kind == kCV_Undefined) return;
  bool keepKind = found && (frozen || (current.kind == kCV_Text && IsAlphaKind(value.kind)) ||
                            value.kind == kCV_Undefined);
  if (keepKind) {
    // current shares the variable's storage: the conversion replaces it, and the variable takes the
    // converted cell without releasing the old payload a second time.
    if (adjustetype(&value, &current, link)) replace(&current);
    return;
  }
  if (value.kind == kCV_Long8) {
    double real = double(CVGet<int64_t>(value, kCVOff_Payload));
    BuildEmptyCV(kCV_Real, 0, value);
    CVSet<double>(value, kCVOff_Payload, real);
  }
  if (set(&value) != 0) effcv(value);
}

bool IsVariableToken(uint8_t kind) {
  return kind == kToken_LocalVariable || kind == kToken_ProcessVariable || kind == kToken_InterprocessVariable;
}

// Names that may designate one variable: equal bytes, or equal letters but for ASCII case; any other
// byte beyond ASCII counts as a possible match, since the collator may equal it.
bool MaySameName(const uint8_t* a, const uint8_t* b) {
  if (a[0] != b[0]) return false;
  for (int i = 1; i <= a[0]; ++i) {
    uint8_t x = a[i], y = b[i];
    if ((x | y) & 0x80) continue;
    if (x >= 'A' && x <= 'Z') x = uint8_t(x + 32);
    if (y >= 'A' && y <= 'Z') y = uint8_t(y + 32);
    if (x != y) return false;
  }
  return true;
}

// "$t:=$t+piece", piece a text constant or another variable, both texts of the Unicode language:
// the piece is appended to the variable's own text, which grows by a fraction of its size, so that
// building a text of n pieces is linear rather than copying the whole text at every step. The
// variable's stamp rises as with any assignment. Anything else answers false with nothing read,
// and the line runs the general way.
bool AppendTextInPlace(calculLink* link, const Target& target) {
  if (target.kind != Target::kVariable || target.variable.index >= 0 || target.charIndex >= 0 ||
      !IsUnicodeLanguage(link))
    return false;
  const int16_t start = link->fReadPosition;
  auto giveUp = [&] {
    link->fReadPosition = start;
    return false;
  };
  // The shape first, by the kinds of the tokens alone: a variable directly followed by "+".
  if (!IsVariableToken(link->nextchamp()->kind)) return giveUp();
  const champoper* plus = link->peekchamp();
  if (plus->kind != kToken_Operation || plus->payload[0] != kOperPlus) return giveUp();
  link->fReadPosition = start;
  vardef left{};
  champoper reference;
  uint32_t leftStamp = 0;
  if (!getvar(&left, &reference, &leftStamp, link) || link->GetError() != 0) return giveUp();
  if (left.index >= 0 || left.scope != target.variable.scope || leftStamp != target.stamp ||
      left.name[0] != target.variable.name[0] ||
      std::memcmp(left.name + 1, target.variable.name + 1, left.name[0]) != 0)
    return giveUp();
  link->nextchamp();
  VDBLanguageContext* context = link->GetContext();
  ChampVar piece;
  BuildEmptyCV(kCV_Undefined, 0, piece);
  const champoper* token = link->peekchamp();
  if (token->kind == kToken_Constant) {
    if (token->payload[0] != kTokenConst_Text) return giveUp();
    link->nextchamp();
    link->GetConstanteValue(token, &piece);
  } else if (IsVariableToken(token->kind)) {
    // A plain variable and the end of the line: nothing a pointer or an index could evaluate.
    const int16_t pieceStart = link->fReadPosition;
    link->nextchamp();
    if (link->peekchamp()->kind != kToken_End) return giveUp();
    link->fReadPosition = pieceStart;
    vardef right{};
    uint32_t rightStamp = 0;
    if (!getvar(&right, &reference, &rightStamp, link) || link->GetError() != 0 || right.index >= 0 ||
        MaySameName(right.name, target.variable.name))
      return giveUp();
    ChampVar shared;
    if (!context->GetVariable(right.scope, GetVarDefName(right), rightStamp, &shared, nullptr) ||
        shared.kind != kCV_Unicode)
      return giveUp();
    copycv(shared, piece);
  } else {
    return giveUp();
  }
  kelp::VString name = GetVarDefName(target.variable);
  ChampVar current;
  bool ok = piece.kind == kCV_Unicode && link->peekchamp()->kind == kToken_End &&
            context->GetVariable(target.variable.scope, name, target.stamp, &current, nullptr) &&
            current.kind == kCV_Unicode;
  if (!ok) {
    effcv(piece);
    return giveUp();
  }
  // The variable's reference to its characters moves into text, which then appends in place unless
  // another value shares them; the grown text goes back as the variable's new cell.
  kelp::VString text = kelp::VInlineString::ToString(CVPayload(current));
  kelp::VInlineString::Dispose(CVPayload(current));
  text.AppendString(kelp::VInlineString::ToString(CVPayload(piece)));
  kelp::VInlineString::InitFromString(CVPayload(current), text);
  context->ReplaceVariable(target.variable.scope, name, target.stamp, &current);
  effcv(piece);
  return true;
}

void Assign(calculLink* link, const Target& target, ChampVar& value) {
  switch (target.kind) {
    case Target::kVariable:
      AssignVariable(link, target, value);
      return;
    case Target::kParameter:
      AssignParameter(link, target, value);
      return;
    case Target::kField:
      WriteFieldOperand(link, target.field, target.charIndex, value);
      return;
    default:
      effcv(value);
      return;
  }
}

// The number n of an indirect parameter ${n}.
bool ReadIndirectParameter(calculLink* link, int32_t& n) {
  if (link->peekchamp()->kind != kToken_LeftBracket) return false;
  link->nextchamp();
  return EvaluateNumericIndex(link, kErrQ7IndirectIndexNotNumeric, n);
}

}  // namespace

void calculLink::AssignStatementTarget(ChampVar& value) {
  calcrec** saved = fBlock ? fBlock->fCurrentFormula : nullptr;
  if (fBlock) fBlock->fCurrentFormula = fLine;
  fReadPosition = 0;
  Target target;
  const int16_t start = fReadPosition;
  const champoper* token = nextchamp();
  bool found = false;
  switch (token->kind) {
    case kToken_ProcessVariable:
    case kToken_LocalVariable:
    case kToken_InterprocessVariable:
      found = ParseReferenceTarget(this, start, target, token);
      break;
    case kToken_Parameter: {
      const int32_t n = TokenGet<int16_t>(*token, kTokenOff_Payload);
      if (n >= 0 && peekchamp()->kind == kToken_Assign) {
        target.kind = Target::kParameter;
        target.parameter = n;
        found = true;
      }
      break;
    }
    default:
      break;
  }
  if (found && GetError() == 0)
    Assign(this, target, value);
  else
    effcv(value);
  if (fBlock) fBlock->fCurrentFormula = saved;
}

void calculLink::ExecuteStatement() {
  // Pre-scan: a member or subscript at depth 0 before any assignment makes an object-path statement.
  // A line of the running method is scanned once: the answer is kept with its shared lines.
  int16_t start = fReadPosition;
  const VPreparedMethod* prepared = nullptr;
  int32_t lineNumber = 0;
  if (fFrame && fFrame->fPrepared && start == 0 && fFrame->fCurrentLine > 0 &&
      fLine == fFrame->GetLine(fFrame->fCurrentLine)) {
    prepared = fFrame->fPrepared;
    lineNumber = fFrame->fCurrentLine;
  }
  int8_t shape = prepared ? prepared->GetShape(lineNumber) : int8_t(VPreparedMethod::kUnknown);
  bool objectPath = shape == VPreparedMethod::kShapeObjectPath;
  if (shape == VPreparedMethod::kUnknown) {
    int32_t depth = 0;
    for (const champoper* token = nextchamp(); token->kind != kToken_End; token = nextchamp()) {
      uint8_t k = token->kind;
      if (k == kToken_OpenParen || k == kToken_LeftBracket || k == kToken_LeftString) {
        ++depth;
      } else if (k == kToken_CloseParen || k == kToken_RightBracket || k == kToken_RightString) {
        --depth;
      } else if (depth == 0 && (k == kToken_Member || k == kToken_LeftSubscript)) {
        objectPath = true;
        break;
      } else if (depth == 0 && k == kToken_Assign) {
        break;
      }
    }
    if (prepared)
      prepared->SetShape(lineNumber, objectPath ? VPreparedMethod::kShapeObjectPath : VPreparedMethod::kShapePlain);
  }
  fReadPosition = start;
  Target target;
  if (objectPath) {
    ChampVar pointer;
    BuildEmptyCV(kCV_Undefined, 0, pointer);
    switch (ExecuteObjectPathStatement(this, &pointer)) {
      case EPathStatement::kDone:
        return;
      case EPathStatement::kPlain:
        fReadPosition = start;
        break;
      case EPathStatement::kPointerTarget: {
        bool designates = TargetFromPointer(pointer, target);
        effcv(pointer);
        if (!designates) {
          syntax(kErrQ7NilPointer, this);
          return;
        }
        if (target.kind == Target::kVariable && target.variable.index < 0) ReadTargetIndexes(this, target);
        break;
      }
    }
  }

  for (;;) {
    if (GetError() != 0) return;
    int16_t tokenStart = fReadPosition;
    const champoper* token = nextchamp();
    uint8_t kind = token->kind;
    if (kind == kToken_End) {
      if (target.kind != Target::kNone) syntax(kErrQ7CallAfterTarget, this);
      return;
    }
    if (kind == kToken_Spec1 || kind == kToken_ErrorChars || kind >= 52) {
      syntax(kErrQ7BadToken, this);
      continue;
    }
    switch (kind) {
      case kToken_Comment:
        break;
      case kToken_ProcessVariable:
      case kToken_LocalVariable:
      case kToken_InterprocessVariable:
        // The variable, its elements, and whatever its pointers designate.
        if (target.kind == Target::kNone && !ParseReferenceTarget(this, tokenStart, target, token)) return;
        break;
      case kToken_Field:
        if (target.kind == Target::kNone) {
          target.kind = Target::kField;
          std::memcpy(&target.field, token, std::min(sizeof(champoper), size_t(std::max(GetTokenSize(*token), 2))));
        }
        break;
      case kToken_Parameter:
        if (target.kind == Target::kNone) {
          int32_t n = TokenGet<int16_t>(*token, kTokenOff_Payload);
          if (n == -1 && !ReadIndirectParameter(this, n)) return;
          if (peekchamp()->kind == kToken_Pointer) {
            // $n-> designates what the pointer in the parameter designates.
            if (!ParseReferenceTarget(this, tokenStart, target)) return;
            break;
          }
          target.kind = Target::kParameter;
          target.parameter = n;
        }
        break;
      case kToken_LeftString: {
        int32_t n = -1;
        if (!EvaluateNumericIndex(this, kErrQ7CharIndexNotNumeric, n)) return;
        target.charIndex = n;
        break;
      }
      case kToken_ProjectMethod: {
        if (target.kind != Target::kNone) {
          syntax(kErrQ7CallAfterTarget, this);
          return;
        }
        ChampVar result;
        BuildEmptyCV(kCV_Undefined, 0, result);
        CallProjectMethod(token, &result, this);
        // A method that answers a pointer followed by "->" designates the target.
        if (peekchamp()->kind == kToken_Pointer && TargetFromPointer(result, target)) {
          nextchamp();
          effcv(result);
          break;
        }
        effcv(result);
        return;
      }
      case kToken_OpenParen:
        // A parenthesised pointer followed by "->" designates the target; anything else is no target.
        if (target.kind == Target::kNone) {
          ChampVar value;
          BuildEmptyCV(kCV_Undefined, 0, value);
          calcul_subexpress(&value, this, false, nullptr);
          if (peekchamp()->kind == kToken_Pointer && TargetFromPointer(value, target)) {
            nextchamp();
            if (target.kind == Target::kVariable && target.variable.index < 0) ReadTargetIndexes(this, target);
          }
          effcv(value);
        }
        break;
      case kToken_Command: {
        if (target.kind != Target::kNone) {
          syntax(kErrQ7CallAfterTarget, this);
          return;
        }
        int16_t number = TokenGet<int16_t>(*token, kTokenOff_Payload);
        ChampVar result;
        BuildEmptyCV(kCV_Undefined, 0, result);
        calcul_subanalyse(number, &result, fBlock, this, nullptr, nullptr, nullptr);
        // The commands that answer a reference (a field, a table, Self, a pointer made of a name...)
        // designate the target when "->" follows.
        if (IsReferenceCommand(number) && peekchamp()->kind == kToken_Pointer && TargetFromPointer(result, target)) {
          nextchamp();
          effcv(result);
          break;
        }
        effcv(result);
        return;
      }
      case kToken_PluginCommand:
        // No plug-in is loaded: every plug-in command is unknown.
        syntax(target.kind != Target::kNone ? kErrQ7CallAfterTarget : kErrQ7UnknownPluginCommand, this);
        return;
      case kToken_Assign:
        if (target.kind != Target::kNone) {
          if (AppendTextInPlace(this, target)) return;
          ChampVar value;
          BuildEmptyCV(kCV_Undefined, 0, value);
          calcul_subexpress(&value, this, false, nullptr);
          if (GetError() != 0) {
            effcv(value);
            return;
          }
          Assign(this, target, value);
          return;
        }
        break;
      default:
        break;
    }
  }
}
