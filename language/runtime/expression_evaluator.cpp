// calcul_subexpress and GetConstanteValue: the expression evaluator and the values of constant
// tokens.
#include "language/runtime/expression_evaluator.h"

#include <cstring>

#include "core/text/mac_text.h"
#include "core/value/conversions.h"
#include "core/value/legacy_forms.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/calls.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/interpreter_errors.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/operators.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/stack_alert.h"
#include "language/syntax/tokens/language_constants.h"
#include "language/syntax/tokens/token_line.h"

namespace {

// Whether token ends the expression; sets the link's flags of target mode.
bool Terminates(const subexpressLink& sub, const champoper* token) {
  // Closing tokens always end the expression; an assignment ends it in target or reference mode, a
  // pointer only in reference mode, and a member or subscript only in target mode. The flags are
  // written through the link pointer, so a const sub can still record them.
  switch (token->kind) {
    case kToken_CloseParen:
    case kToken_Separator:
    case kToken_End:
    case kToken_RightBracket:
    case kToken_RightString:
    case kToken_RightSubscript:
      return true;
    case kToken_Assign:
      // In target mode the caller gets the stop flag and the token itself, so it knows what the
      // evaluated target ended at.
      if (sub.fTargetMode) {
        sub.fLink->fStoppedAtAssignment = 1;
        sub.fLink->fStopToken = token;
        return true;
      }
      // Outside target mode, an assignment that does not end the expression reaches the
      // kToken_Assign case of the main loop. That case raises an error unless it is the
      // expression's first token.
      return sub.fReferenceMode != 0;
    case kToken_Pointer:
      return sub.fReferenceMode != 0;
    case kToken_Member:
    case kToken_LeftSubscript:
      if (sub.fTargetMode) {
        sub.fLink->fStoppedAtMember = 1;
        sub.fLink->fStopToken = token;
        return true;
      }
      return false;
    default:
      return false;
  }
}

// After an error: reads on to the terminator of this expression, over nested groups, so that the
// caller finds the line where it expects it.
const champoper* SkipToTerminator(subexpressLink& sub) {
  // Depth counts the groups opened since the error. A closing token at depth 0 is not counted down
  // but tested as a terminator. Example: for "+(b;c))", the "(" raises depth to 1, the ";" inside
  // is passed over, the first ")" brings depth back to 0 and the second ")" ends the skip.
  int32_t depth = 0;
  for (;;) {
    int16_t saved = sub.fLink->fReadPosition;
    const champoper* token = sub.fLink->nextchamp();
    uint8_t k = token->kind;
    // The end of the line is returned at any depth, so an unbalanced group never reads past it.
    if (k == kToken_End) return token;
    if (k == kToken_OpenParen || k == kToken_LeftBracket || k == kToken_LeftString || k == kToken_LeftSubscript) {
      ++depth;
      continue;
    }
    if (depth > 0 && (k == kToken_CloseParen || k == kToken_RightBracket || k == kToken_RightString ||
                      k == kToken_RightSubscript)) {
      --depth;
      continue;
    }
    if (depth == 0 && Terminates(sub, token)) {
      // As in the main loop, in reference mode an assignment or pointer is put back for the caller
      // to read next.
      if (sub.fReferenceMode && (k == kToken_Assign || k == kToken_Pointer)) sub.fLink->fReadPosition = saved;
      return token;
    }
  }
}

// Moves a cell: a scalar's bytes lie in the first few bytes of its 260, and a whole copy per
// operator is most of what a comparison costs in a per-record formula. What lies past a scalar's
// payload was never part of its value.
constexpr size_t kScalarCellBytes = 16;
// Only the listed kinds are moved as their first kScalarCellBytes; every other kind moves the
// whole cell. Nothing is disposed here, so the caller must reset or forget the source, as Combine
// does.
void MoveCell(ChampVar* to, const ChampVar& from) {
  switch (from.kind) {
    case kCV_Real:
    case kCV_Text:
    case kCV_Date:
    case kCV_Undefined:
    case kCV_Boolean:
    case kCV_Integer:
    case kCV_Longint:
    case kCV_Time:
    case kCV_Long8:
      std::memcpy(to, &from, kScalarCellBytes);
      break;
    default:
      std::memcpy(to, &from, sizeof(ChampVar));
      break;
  }
}

// accumulator <pending operator> operand, into the accumulator.
void Combine(subexpressLink& sub) {
  calculLink* link = sub.fLink;
  // Once the link holds an error, the operand is only disposed and the accumulator keeps its
  // value; the main loop then skips to the terminator.
  if (link->GetError() != 0) {
    effcv(sub.fOperand);
    return;
  }
  if (sub.fAccumulator->kind == kCV_Undefined && sub.fOperator == kOperMultiply && !sub.fNegate) {
    // "* on an undefined value" (how every expression starts) answers the operand as it is: it moves
    // into the accumulator instead of being copied there and disposed.
    MoveCell(sub.fAccumulator, sub.fOperand);
    // The accumulator now owns a fresh value, so the mark carried over from the operand is
    // cleared, and the operand is reset so it is not disposed twice.
    sub.fAccumulator->refmark = 0;
    BuildEmptyCV(kCV_Undefined, 0, sub.fOperand);
    sub.fExpectOperand = 0;
    return;
  }
  // do_oper writes into the scratch cell. The old accumulator and operand are then disposed, and
  // the scratch is moved in and reset, so the final effcv of the scratch never frees the new
  // accumulator.
  BuildEmptyCV(kCV_Undefined, 0, sub.fScratch);
  int16_t code = do_oper(sub.fAccumulator, &sub.fOperand, sub.fOperator, &sub.fScratch, sub.fNegate, link->GetContext());
  effcv(*sub.fAccumulator);
  effcv(sub.fOperand);
  MoveCell(sub.fAccumulator, sub.fScratch);
  BuildEmptyCV(kCV_Undefined, 0, sub.fScratch);
  sub.fOperator = kOperMultiply;
  sub.fNegate = 0;
  sub.fExpectOperand = 0;
  // The error is raised only after the cells are consistent again, so the skip that follows leaves
  // nothing to double-dispose.
  if (code != 0) syntax(code, link);
}

// A character index applied to the accumulator: [[n]] after a complete operand.
void AccumulatorCharacter(subexpressLink& sub) {
  calculLink* link = sub.fLink;
  int32_t n = 0;
  // When the index cannot be read as a number, the accumulator is left unchanged.
  if (!EvaluateNumericIndex(link, kErrQ7CharIndexNotNumeric, n)) return;
  ChampVar* acc = sub.fAccumulator;
  if (acc->kind != kCV_Text && acc->kind != kCV_FixedString && acc->kind != kCV_Unicode) {
    syntax(kErrQ7CharIndexNotText, link);
    return;
  }
  ChampVar character;
  BuildEmptyCV(kCV_Undefined, 0, character);
  // Unicode cells are indexed as UTF-16; other text kinds are indexed through the same call with
  // the last flag false. On failure the character cell is disposed and the accumulator keeps its
  // text.
  if (GetCVIndexedChar(*acc, n, character, acc->kind == kCV_Unicode) != 0) {
    effcv(character);
    syntax(kErrQ7IndexOutOfRange, link);
    return;
  }
  // The whole text is replaced by the one-character cell, which takes it over byte for byte.
  effcv(*acc);
  std::memcpy(acc, &character, sizeof(ChampVar));
}

// "->" where an operand is expected: a pointer to the field or variable that follows.
void MakePointer(subexpressLink& sub) {
  calculLink* link = sub.fLink;
  const champoper* token = link->nextchamp();
  VQ7Pointer* pointer = nullptr;
  // A field token with its own table gives a pointer built from the token; table 0 falls back to
  // the link's root table. With neither, the pointer stays null, and a pointer cell holding null
  // is still built below.
  if (token->kind == kToken_Field) {
    int16_t table = TokenGet<int16_t>(*token, kTokenOff_FieldTable);
    int16_t field = TokenGet<int16_t>(*token, kTokenOff_FieldNumber);
    if (table != 0) {
      pointer = VQ7Pointer::CreateFieldPointer(*token);  // with its subtable path
    } else if (link->fRootTableNumber != 0) {
      pointer = VQ7Pointer::CreateFieldPointer(link->fRootTableNumber, field);
    }
  } else if (IsVariableToken(token->kind)) {
    vardef variable;
    VarDefFromToken(token, variable);
    int32_t index = -1, index2 = -1;
    // A second index is read only when a first one was.
    if (ParseArrayIndex(kToken_LeftBracket, &index, link)) ParseArrayIndex(kToken_LeftBracket, &index2, link);
    if (link->GetError() != 0) return;
    VDBLanguageContext* context = link->GetContext();
    kelp::VString name = GetTokenName(token);
    // An index applies only when the variable's current value is an array or a blob; otherwise an
    // error is raised and the pointer is made to the whole variable.
    if (index >= 0) {
      ChampVar value;
      context->GetVariable(variable.scope, name, 0, &value, nullptr);
      if (!IsArrayKind(value.kind) && value.kind != kCV_Blob) {
        syntax(kErrQ7NotAnArray, link);
        index = index2 = -1;
      }
    }
    // A pointer to a member or subscript of a variable is refused before any pointer is made.
    uint8_t next = link->peekchamp()->kind;
    if (next == kToken_Member || next == kToken_LeftSubscript) {
      syntax(kErrQ7PointerToMember, link);
      return;
    }
    VDBLanguageContext_interpreted* interpreted = context->GetContext_interpreted();
    pointer = interpreted ? interpreted->CreateVariablePointer(variable.scope, name, index, index2)
                          : VQ7Pointer::CreateVariablePointer(variable.scope, name, index, index2);
  } else {
    syntax(kErrQ7BadPointer, link);
    return;
  }
  // The operand becomes a pointer cell holding the pointer, which may be null for a field without
  // a table.
  BuildEmptyCV(kCV_Pointer, 0, sub.fOperand);
  CVSet<VQ7Pointer*>(sub.fOperand, kCVOff_Payload, pointer);
}

// A method parameter $n into the operand cell.
void ReadParameter(subexpressLink& sub, const champoper* token) {
  calculLink* link = sub.fLink;
  // A payload of -1 is the indirect form $[n]. Without a following bracket the operand stays
  // undefined.
  int32_t n = TokenGet<int16_t>(*token, kTokenOff_Payload);
  if (n == -1) {
    if (link->peekchamp()->kind != kToken_LeftBracket) return;
    link->nextchamp();
    if (!EvaluateNumericIndex(link, kErrQ7IndirectIndexNotNumeric, n)) return;
  }
  // An out-of-range number leaves the operand undefined. Example: with two parameters, $3 reads
  // nothing.
  if (n < 0 || n > link->fParameterCount || !link->fParameterCells) return;
  const ChampVar* cell = ParameterCell(link->fParameterCells, n);
  // An array parameter given an index yields the element; an element that is itself an array
  // yields its current element number as a real. Without an index, the array's current element
  // number is read as a real.
  if (IsArrayKind(cell->kind)) {
    int32_t index;
    if (ParseArrayIndex(kToken_LeftBracket, &index, link)) {
      gettabvar(cell, &sub.fOperand, link, index, -1);
      if (IsArrayKind(sub.fOperand.kind)) {
        double selected = CVGet<int16_t>(sub.fOperand, kCVOff_ArrayCurrent);
        effcv(sub.fOperand);
        BuildEmptyCV(kCV_Real, 0, sub.fOperand);
        CVSet<double>(sub.fOperand, kCVOff_Payload, selected);
      }
    } else {
      BuildEmptyCV(kCV_Real, 0, sub.fOperand);
      CVSet<double>(sub.fOperand, kCVOff_Payload, double(CVGet<int16_t>(*cell, kCVOff_ArrayCurrent)));
    }
    return;
  }
  copycv(*cell, sub.fOperand);
  sub.fOperand.refmark = 0;
}

}  // namespace

// The caller's result cell is the accumulator. Target mode is taken from the link once and cleared
// there, so only this level sees it.
int16_t calcul_subexpress(ChampVar* result, calculLink* link, bool referenceMode, bool* operandPresent) {
  subexpressLink sub;
  sub.fLink = link;
  sub.fAccumulator = result;
  sub.fReferenceMode = referenceMode ? 1 : 0;
  sub.fTargetMode = link->fTargetMode;
  link->fTargetMode = 0;  // nested evaluations run in normal mode

  // The depth of nested expressions and of methods called from them is bounded by the machine stack.
  if (IsStackAtGuard(kMinimumFreeStack)) {
    AlertStack();
    if (VDBLanguageContext* context = link->GetContext(); context && context->GetParentOwner()->GetError() == 0)
      context->GetParentOwner()->SetError(kErrQ7StackFull);
    link->fEndedByParenthesis = 1;
    link->fEndedByComma = 0;
    BuildEmptyCV(kCV_Undefined, 0, *result);
    if (operandPresent) *operandPresent = false;
    return link->GetError();
  }

  // An undefined accumulator lets Combine move the first operand in instead of computing with it.
  BuildEmptyCV(kCV_Undefined, 0, *result);
  BuildEmptyCV(kCV_Undefined, 0, sub.fOperand);
  BuildEmptyCV(kCV_Undefined, 0, sub.fScratch);
  link->fEndedByComma = 0;
  link->fEndedByParenthesis = 0;
  bool lastWasOperand = false;
  bool first = true;
  const champoper* terminator = nullptr;

  // Each round reads one token. After an error, the rest of the expression is skipped up to its
  // terminator.
  for (;;) {
    if (link->GetError() != 0) {
      terminator = SkipToTerminator(sub);
      break;
    }
    int16_t saved = link->fReadPosition;
    const champoper* token = link->nextchamp();
    sub.fToken = token;
    if (Terminates(sub, token)) {
      if (sub.fReferenceMode && (token->kind == kToken_Assign || token->kind == kToken_Pointer))
        link->fReadPosition = saved;
      terminator = token;
      break;
    }
    uint8_t kind = token->kind;
    bool wasFirst = first;
    first = false;
    // The kind of the last token decides operandPresent. Example: "a+" ends on an operation token,
    // so the caller is told false.
    lastWasOperand = kind != kToken_Operation && kind != kToken_Assign;
    switch (kind) {
      case kToken_Operation: {
        uint8_t code = token->payload[0];
        // The first operator after an operand becomes pending. While an operand is still expected,
        // a minus toggles negation (so "a - - b" passes fNegate 1 to do_oper), a multiply is let
        // through, and any other operator is an error.
        if (!sub.fExpectOperand) {
          sub.fOperator = code;
          sub.fExpectOperand = 1;
        } else if (code == kOperMinus) {
          sub.fNegate ^= 1;
        } else if (code != kOperMultiply) {
          syntax(kErrQ7OperatorExpected, link);
        }
        break;
      }
      case kToken_Command:
        calcul_subanalyse(TokenGet<int16_t>(*token, kTokenOff_Payload), &sub.fOperand, link->fBlock, link, nullptr,
                          nullptr, nullptr);
        subpointeur(&sub);
        subMember(&sub);
        Combine(sub);
        break;
      case kToken_Constant:
        link->GetConstanteValue(token, &sub.fOperand);
        subleftstring(&sub);
        Combine(sub);
        break;
      case kToken_Field:
        ReadFieldOperand(link, *token, &sub.fOperand);
        subMember(&sub);
        subleftstring(&sub);
        Combine(sub);
        break;
      case kToken_OpenParen:
        // A parenthesised group is evaluated recursively into the operand; the nested call reads
        // its own closing parenthesis as its terminator.
        calcul_subexpress(&sub.fOperand, link, false, nullptr);
        subpointeur(&sub);
        subleftstring(&sub);
        Combine(sub);
        break;
      case kToken_Assign:
        // An assignment token is accepted only as the very first token of the expression.
        if (!wasFirst) syntax(kErrQ7AssignmentInExpression, link);
        break;
      case kToken_ProcessVariable:
      case kToken_LocalVariable:
      case kToken_InterprocessVariable: {
        vardef variable;
        VarDefFromToken(token, variable);
        int32_t index;
        if (ParseArrayIndex(kToken_LeftBracket, &index, link)) {
          variable.index = index;
          if (ParseArrayIndex(kToken_LeftBracket, &index, link)) variable.index2 = index;
        }
        if (link->GetError() != 0) break;
        // The variable is read only when its indices were parsed without error.
        subvar1(&sub, variable, 0, link->PositionOf(token));
        subpointeur(&sub);
        subMember(&sub);
        subpointeur(&sub);
        subleftstring(&sub);
        Combine(sub);
        break;
      }
      case kToken_ProjectMethod:
        CallProjectMethod(token, &sub.fOperand, link);
        subpointeur(&sub);
        subMember(&sub);
        subleftstring(&sub);
        Combine(sub);
        break;
      case kToken_Spec1:
        syntax(kErrQ7BadToken, link);
        break;
      case kToken_ErrorChars:
        syntax(kErrQ7BadToken, link);
        break;
      case kToken_Parameter:
        ReadParameter(sub, token);
        subpointeur(&sub);
        subMember(&sub);
        subleftstring(&sub);
        Combine(sub);
        break;
      case kToken_PluginCommand:
        // No plug-in is loaded: every plug-in command is unknown.
        syntax(kErrQ7UnknownPluginCommand, link);
        break;
      case kToken_Pointer:
        // "->" makes a pointer only where an operand is expected; after a complete operand it is
        // ignored here.
        if (sub.fExpectOperand) {
          MakePointer(sub);
          Combine(sub);
        }
        break;
      case kToken_LeftString:
        // A character index after a complete operand applies to the accumulator; where an operand
        // is expected it is ignored.
        if (!sub.fExpectOperand) AccumulatorCharacter(sub);
        break;
      case kToken_NamedConstant:
        VQ7ConstantsManager::Get()->GetValue(*token, sub.fOperand);
        subleftstring(&sub);
        Combine(sub);
        break;
      case kToken_Member:
        // A member after a complete operand rewinds the position, moves the accumulator into the
        // operand slot for subMember, then moves the result back and leaves the operand undefined,
        // so no cell is owned twice.
        if (!sub.fExpectOperand) {
          link->fReadPosition = saved;  // the member suffix reads the member token itself
          ChampVar* acc = sub.fAccumulator;
          std::memcpy(&sub.fOperand, acc, sizeof(ChampVar));
          BuildEmptyCV(kCV_Undefined, 0, *acc);
          subMember(&sub);
          std::memcpy(acc, &sub.fOperand, sizeof(ChampVar));
          BuildEmptyCV(kCV_Undefined, 0, sub.fOperand);
        }
        break;
      default:
        break;
    }
  }

  // A command called inside the expression left its own ending in the flags: only this expression's
  // terminator counts.
  link->fEndedByComma = terminator && terminator->kind == kToken_Separator ? 1 : 0;
  link->fEndedByParenthesis = terminator && terminator->kind == kToken_CloseParen ? 1 : 0;
  // Only the working cells are disposed; the accumulator stays with the caller as the result.
  effcv(sub.fOperand);
  effcv(sub.fScratch);
  if (operandPresent) *operandPresent = lastWasOperand;
  return link->GetError();
}

// ------------------------------------------------------------------------------------------------
// Constants

void calculLink::GetConstanteValue(const champoper* token, ChampVar* result) {
  // The first payload byte selects the constant's type; the value bytes start at
  // kTokenOff_ConstValue.
  uint8_t type = token->payload[0];
  switch (type) {
    case kTokenConst_Text: {
      // Text is stored length-first: one byte of length, then at most 255 bytes of UTF-8.
      const uint8_t* p = reinterpret_cast<const uint8_t*>(token) + kTokenOff_ConstValue;
      std::string_view bytes(reinterpret_cast<const char*>(p + 1), p[0]);
      // In Unicode mode the bytes are decoded into a text cell. Otherwise a 255-byte fixed string
      // is built: 7-bit text is copied as is after its length byte, and any byte with the high bit
      // set sends the whole text through UTF-8 decoding and VStringToMacPString.
      if (IsUnicodeLanguage(this)) {
        kelp::VString text;
        text.FromUTF8(bytes);
        VStringToCV(text, *result);
        return;
      }
      BuildEmptyCV(kCV_FixedString, 255, *result);
      unsigned char* out = reinterpret_cast<unsigned char*>(result) + kCVOff_FixedString;
      bool plain = true;
      for (char c : bytes) plain = plain && (uint8_t(c) & 0x80) == 0;
      if (plain) {
        out[0] = uint8_t(bytes.size());
        std::memcpy(out + 1, bytes.data(), bytes.size());
      } else {
        kelp::VString text;
        text.FromUTF8(bytes);
        VStringToMacPString(text, out, 256);
      }
      return;
    }
    case kTokenConst_Real: {
      double value;
      Convert10To8(reinterpret_cast<const uint8_t*>(token) + kTokenOff_ConstValue, &value);
      BuildEmptyCV(kCV_Real, 0, *result);
      CVSet<double>(*result, kCVOff_Payload, value);
      return;
    }
    case kTokenConst_Date: {
      // The date is three 16-bit values at offsets 0, 2 and 4 of the value, in the order of
      // datum's fields.
      datum date{TokenGet<int16_t>(*token, kTokenOff_ConstValue), TokenGet<int16_t>(*token, kTokenOff_ConstValue + 2),
                 TokenGet<int16_t>(*token, kTokenOff_ConstValue + 4)};
      BuildEmptyCV(kCV_Date, 0, *result);
      CVSet<datum>(*result, kCVOff_Payload, date);
      return;
    }
    case kTokenConst_Longint:
    case kTokenConst_Time:
      // Longint and time share the same 32-bit payload; only the cell kind differs.
      BuildEmptyCV(type == kTokenConst_Longint ? kCV_Longint : kCV_Time, 0, *result);
      CVSet<int32_t>(*result, kCVOff_Payload, TokenGet<int32_t>(*token, kTokenOff_ConstValue));
      return;
    case kTokenConst_Long8:
      BuildEmptyCV(kCV_Long8, 0, *result);
      CVSet<int64_t>(*result, kCVOff_Payload, TokenGet<int64_t>(*token, kTokenOff_ConstValue));
      return;
    // An unknown constant type gives an undefined value rather than an error.
    default:
      BuildEmptyCV(kCV_Undefined, 0, *result);
      return;
  }
}
