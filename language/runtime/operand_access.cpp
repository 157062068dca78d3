// Operand access: variables, elements, characters, parameters and pointers for the evaluator and the
// statement executor.
#include "language/runtime/operand_access.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/value/array_elements.h"
#include "core/value/conversions.h"
#include "core/value/legacy_forms.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/expression_evaluator.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/interpreter_errors.h"
#include "language/runtime/object_paths.h"
#include "language/runtime/prepared_method.h"
#include "language/runtime/astack.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/variables.h"
#include "language/syntax/tokens/token_line.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

namespace {

// Errors are raised only when a link exists; with a null link the failure stays silent, and
// callers learn of it from their own return values, such as the null of BlobByte.
void Raise(int16_t code, calculLink* link) {
  if (link) syntax(code, link);
}

// A whole array used as a value: its selected element number, as a real.
void SelectedElement(const ChampVar& array, ChampVar& out) {
  double selected = CVGet<int16_t>(array, kCVOff_ArrayCurrent);
  BuildEmptyCV(kCV_Real, 0, out);
  CVSet<double>(out, kCVOff_Payload, selected);
}

// Byte index of a BLOB cell; null (error 53 raised) outside 0..size - 1.
char* BlobByte(const ChampVar& blob, int32_t index, calculLink* link) {
  // The range and the handle are checked together; for a BLOB of size 4, index 4 is refused and
  // index 3 gives its last byte.
  int32_t size = CVGet<int32_t>(blob, kCVOff_BlobSize);
  char** data = CVGet<char**>(blob, kCVOff_BlobHandle);
  if (index < 0 || index >= size || !data) {
    Raise(kErrQ7IndexOutOfRange, link);
    return nullptr;
  }
  // The data is reached through a handle, dereferenced on each call, so the address is taken from
  // the handle as it is at that moment.
  return *data + index;
}

bool IsNumber(const ChampVar& value) {
  // Only these three kinds count: a text that CVToLong could convert is still refused by
  // EvaluateNumericIndex, because this test comes first.
  return value.kind == kCV_Real || value.kind == kCV_Longint || value.kind == kCV_Long8;
}

}  // namespace

bool IsUnicodeLanguage(calculLink* link) {
  VDBLanguageContext* context = link ? link->GetContext() : nullptr;
  // A null link, a null context or a context with no root all answer false.
  return context && context->GetRoot() && context->GetRoot()->WithUnicodeLanguage();
}

VQ7Variable* FindVariableExact(VDBLanguageContext* context, const vardef& variable, uint32_t stamp,
                               VQ7Variables** table) {
  *table = nullptr;
  // The name starts with a length byte (see VariableToken); an empty name, or one whose first byte
  // is 7 or below, is left to the general lookup.
  if (!context || variable.name[0] == 0 || variable.name[1] <= 7) return nullptr;
  VDBLanguageContext* owner = context->GetOwner();
  // Locals come from the owner's interpreted context, or from this context when there is none, and
  // the stamp selects their table; other scopes take no stamp, so a nonzero one answers null.
  if (variable.scope == 0) {
    owner = owner ? owner->GetContext_interpreted() : context;
  } else {
    if (stamp != 0) return nullptr;
    if (!owner || context->GetContextNumber() == 0) owner = context;
  }
  VDBLanguageContext_interpreted* interpreted = owner ? owner->GetContext_interpreted() : nullptr;
  *table = interpreted ? interpreted->GetVariables(variable.scope, variable.scope == 0 ? stamp : 0) : nullptr;
  VQ7Variable* found = *table ? (*table)->FindExact(variable.name) : nullptr;
  // A miss clears table, so a caller never gets a table without a variable.
  if (!found) *table = nullptr;
  return found;
}

namespace {

// Forgets every slot the frame kept: a variable was removed from one of its tables (rare).
void ForgetSlots(cctLink* frame) {
  // Every kept slot is cleared; table 0 is reset to the frame's own locals with their current
  // removal count, and the other two are dropped so the next lookup adopts whatever table it
  // finds.
  std::fill(frame->fSlots, frame->fSlots + frame->fSlotCount, nullptr);
  frame->fSlotTables[0] = frame->fLocals;
  frame->fSlotTables[1] = frame->fSlotTables[2] = nullptr;
  frame->fSlotRemovals[0] = frame->fLocals->GetRemovalCount();
}

}  // namespace

VQ7Variable* FindSlotVariable(cctLink* frame, int32_t line, int32_t position, const vardef& variable,
                              VQ7Variables** table) {
  // Slot -1 when the frame has no slots or no prepared method; FindVariableInSlot then takes the
  // exact lookup.
  const int32_t slot = frame->fSlots && frame->fPrepared ? frame->fPrepared->SlotAt(line, position) : -1;
  return FindVariableInSlot(frame, slot, variable, table);
}

bool FrameLocalsInnermost(const cctLink& frame) {
  // A null stack answers false, so the frame's locals are then never served from slots.
  return frame.fStack && frame.fStack->GetLocals() == frame.fLocals;
}

VQ7Variable* FindVariableInSlot(cctLink* frame, int32_t slot, const vardef& variable, VQ7Variables** table) {
  int8_t innermost = -1;
  // innermost is passed by reference, so a FrameLocalsInnermost answer computed here is reused
  // below instead of being asked again.
  if (VQ7Variable* kept = KeptSlotVariable(*frame, slot, variable.scope, innermost)) {
    *table = frame->fSlotTables[variable.scope];
    return kept;
  }
  VDBLanguageContext* context = frame->fContext;
  if (!frame->fSlots || !frame->fPrepared || slot < 0 || slot >= frame->fSlotCount)
    return FindVariableExact(context, variable, 0, table);
  const uint8_t scope = frame->fPrepared->SlotScope(slot);
  // A slot of another scope than the variable's (a reference reached through a pointer, for
  // instance) is not used.
  if (scope != variable.scope) return FindVariableExact(context, variable, 0, table);
  if (scope == 0 && innermost < 0) innermost = FrameLocalsInnermost(*frame) ? 1 : 0;
  // When the frame is not innermost, a local's name reaches another frame's locals, so nothing is
  // cached for it.
  if (scope == 0 && innermost == 0) return FindVariableExact(context, variable, 0, table);
  // Something still kept here was not served: its table lost a variable since.
  if (frame->fSlots[slot]) ForgetSlots(frame);
  VQ7Variable* found = FindVariableExact(context, variable, 0, table);
  // Only a local found in the frame's own locals table is cached; one found in another table is
  // returned uncached.
  if (!found || (scope == 0 && *table != frame->fLocals)) return found;
  // holder refers into fSlotTables, so the reset ForgetSlots makes below is seen through it.
  VQ7Variables*& holder = frame->fSlotTables[scope];
  // Each scope keeps a single table; a variable found in a different table is returned without
  // caching.
  if (holder && holder != *table) return found;
  if (holder && holder->GetRemovalCount() != frame->fSlotRemovals[scope]) ForgetSlots(frame);
  // After ForgetSlots a local's holder is already the frame's locals; other scopes adopt the table
  // just found and record its removal count.
  if (!holder) {
    holder = *table;
    frame->fSlotRemovals[scope] = holder->GetRemovalCount();
  }
  frame->fSlots[slot] = found;
  return found;
}

VQ7Variable* FindFrameVariable(calculLink* link, int32_t position, const vardef& variable, uint32_t stamp,
                               VQ7Variables** table) {
  cctLink* frame = link->fFrame;
  VDBLanguageContext* context = link->GetContext();
  // A position only names a slot in the line the frame is running; with a stamp, another context
  // or a different line, the exact lookup is used.
  if (position < 0 || !frame || !frame->fSlots || stamp != 0 || context != frame->fContext ||
      frame->fCurrentLine < 1 || link->fLine != frame->GetLine(frame->fCurrentLine))
    return FindVariableExact(context, variable, stamp, table);
  return FindSlotVariable(frame, frame->fCurrentLine, position, variable, table);
}

void subvar1(subexpressLink* sub, const vardef& variable, uint32_t stamp, int32_t position) {
  calculLink* link = sub->fLink;
  VDBLanguageContext* context = link->GetContext();
  ChampVar shared;
  // The operand is made undefined first, so each early return leaves it undefined.
  BuildEmptyCV(kCV_Undefined, 0, sub->fOperand);
  if (!context) return;
  VQ7Variables* table;
  if (VQ7Variable* found = FindFrameVariable(link, position, variable, stamp, &table)) {
    const ChampVar* cell = found->GetValue();
    // The direct copy is used only for a whole variable that is not an array; an element or an
    // array goes through shared below.
    if (variable.index < 0 && !IsArrayKind(cell->kind)) {
      // The whole variable: one independent copy straight from its cell.
      copycv(*cell, sub->fOperand);
      sub->fOperand.refmark = 0;
      return;
    }
    copy2cv(*cell, shared);
    shared.refmark = 0;
  } else {
    // Without a variable from the exact lookup, the context's general lookup by name decides.
    context->GetVariable(variable.scope, GetVarDefName(variable), stamp, &shared, nullptr);
  }
  if (variable.index >= 0) {
    if (IsArrayKind(shared.kind) || shared.kind == kCV_Blob) {
      gettabvar(&shared, &sub->fOperand, link, variable.index, variable.index2);
      // A two-dimensional array indexed once gives its row, an array; the row's selected element
      // replaces it and the row is freed; a row whose selected element is 3 gives the real 3.
      if (IsArrayKind(sub->fOperand.kind)) {
        // A row of a two-dimensional array without its column: the row's selected element.
        ChampVar row = sub->fOperand;
        SelectedElement(row, sub->fOperand);
        effcv(row);
      }
      return;
    }
    Raise(kErrQ7NotAnArray, link);
  }
  if (IsArrayKind(shared.kind)) {
    SelectedElement(shared, sub->fOperand);
    return;
  }
  // An independent copy: the operand outlives any change to the variable.
  copycv(shared, sub->fOperand);
  sub->fOperand.refmark = 0;
}

void gettabvar(const ChampVar* array, ChampVar* result, calculLink* link, int32_t index, int32_t index2) {
  // result is made undefined first, so every failure leaves it undefined.
  BuildEmptyCV(kCV_Undefined, 0, *result);
  if (array->kind == kCV_Blob) {
    char* byte = BlobByte(*array, index, link);
    if (!byte) return;
    BuildEmptyCV(kCV_Longint, 0, *result);
    // The byte is read as unsigned: a byte 0xFF gives the longint 255, not -1.
    CVSet<int32_t>(*result, kCVOff_Payload, uint8_t(*byte));
    return;
  }
  ChampVar element;
  bool owns = false;
  int32_t status = GetArrayCVElem(*array, index, index2, element, owns, false);
  if (status != 0) {
    // An index out of range has its own error; every other failure of the element read is reported
    // as not an array.
    Raise(status == kCVErr_IndexOutOfRange ? kErrQ7IndexOutOfRange : kErrQ7NotAnArray, link);
    return;
  }
  // An element the call made for us, or a row array, is moved bytewise into result; any other
  // element is copied so result owns its value.
  if (owns || IsArrayKind(element.kind)) {
    std::memcpy(result, &element, sizeof(ChampVar));
  } else {
    copycv(element, *result);
  }
  // A fixed string is turned into a text and the fixed string freed, so callers never see that
  // kind.
  if (result->kind == kCV_FixedString) {
    ChampVar text;
    BuildEmptyCV(kCV_Text, 0, text);
    copycv_adjustetype(*result, text, false, true);
    effcv(*result);
    std::memcpy(result, &text, sizeof(ChampVar));
  } else if (result->kind == kCV_Integer) {
    // An integer is widened to a longint, keeping its sign: -5 stays -5.
    int32_t value = CVGet<int16_t>(*result, kCVOff_Payload);
    BuildEmptyCV(kCV_Longint, 0, *result);
    CVSet<int32_t>(*result, kCVOff_Payload, value);
  }
}

void settabvar(ChampVar* array, ChampVar* value, calculLink* link, int32_t index, int32_t index2) {
  if (array->kind == kCV_Blob) {
    char* byte = BlobByte(*array, index, link);
    if (!byte) return;
    int32_t number;
    // The value is converted to a longint; on failure the byte is left unchanged.
    if (!CVToLong(*value, &number, false)) {
      Raise(kErrQ7CannotConvert, link);
      return;
    }
    *byte = char(uint8_t(number));
    return;
  }
  // kCVAdjust_Convert lets the element convert the value; any failure other than the range is
  // reported as a conversion error.
  int32_t status = SetArrayCVElem(*array, index, index2, *value, kCVAdjust_Convert);
  if (status == kCVErr_IndexOutOfRange) {
    Raise(kErrQ7IndexOutOfRange, link);
  } else if (status != 0) {
    Raise(kErrQ7CannotConvert, link);
  }
}

void SetIndexedChar(ChampVar* cell, int32_t index, const ChampVar* value, calculLink* link) {
  if (!IsAlphaKind(cell->kind)) {
    Raise(kErrQ7CharIndexNotText, link);
    return;
  }
  // Characters are counted as Unicode when the language runs in Unicode or the cell already holds
  // Unicode.
  int32_t status = SetCVIndexedChar(*cell, index, *value, IsUnicodeLanguage(link) || cell->kind == kCV_Unicode);
  // An empty character for value is reported as an index out of range.
  if (status == kCVErr_IndexOutOfRange || status == kCVErr_EmptyCharacter) {
    Raise(kErrQ7IndexOutOfRange, link);
  } else if (status != 0) {
    Raise(kErrQ7CharIndexNotNumeric, link);
  }
}

bool EvaluateNumericIndex(calculLink* link, int16_t notNumeric, int32_t& n) {
  ChampVar index;
  BuildEmptyCV(kCV_Undefined, 0, index);
  calcul_subexpress(&index, link, false, nullptr);
  bool numeric = IsNumber(index) && CVToLong(index, &n, false);
  // The temporary is freed before any check, so no path leaks it.
  effcv(index);
  // An error raised while evaluating wins: notNumeric is then not raised on top of it.
  if (link->GetError() != 0) return false;
  if (!numeric) syntax(notNumeric, link);
  return numeric;
}

// True whenever the opening token was consumed, even after an error, so callers know an index was
// written; index stays -1 on every error.
bool ParseArrayIndex(uint8_t openingKind, int32_t* index, calculLink* link) {
  *index = -1;
  if (link->peekchamp()->kind != openingKind) return false;
  link->nextchamp();
  ChampVar value;
  BuildEmptyCV(kCV_Undefined, 0, value);
  calcul_subexpress(&value, link, false, nullptr);
  int32_t n = -1;
  // Unlike EvaluateNumericIndex, any value CVToLong converts is accepted here.
  bool numeric = CVToLong(value, &n, false);
  effcv(value);
  if (link->GetError() != 0) return true;
  if (!numeric) {
    syntax(kErrQ7CharIndexNotNumeric, link);
  } else if (n == -1) {
    syntax(kErrQ7IndexOutOfRange, link);
  } else {
    *index = n;
  }
  return true;
}

void subpointeur(subexpressLink* sub) {
  // In reference mode the "->" is left for the reference parser.
  if (sub->fReferenceMode) return;
  calculLink* link = sub->fLink;
  if (link->peekchamp()->kind != kToken_Pointer) return;
  ChampVar& operand = sub->fOperand;
  bool wasPointer = operand.kind == kCV_Pointer || operand.kind == kCV_LegacyPointer;
  kelp::IRefCountable* counted = nullptr;
  if (!CVToPointer(operand, &counted) || !counted) {
    // A nil pointer raises only when the operand was of a pointer kind; any other operand that
    // gives no pointer leaves the token unconsumed.
    if (wasPointer) syntax(kErrQ7NilPointer, link);
    return;
  }
  auto* pointer = static_cast<VQ7Pointer*>(counted);
  uint8_t scope;
  kelp::VString name;
  int32_t index, index2, frame;
  int16_t table, field;
  if (pointer->ResolveVariablePointer(scope, name, index, index2, frame)) {
    link->nextchamp();  // "->"
    vardef variable;
    std::memset(&variable, 0, sizeof variable);
    variable.scope = scope;
    variable.index = index;
    variable.index2 = index2;
    SetVarDefName(variable, name);
    // A pointer to a whole variable may take one element index in braces.
    if (index < 0) {
      int32_t selected;
      if (ParseArrayIndex(kToken_LeftBracket, &selected, link)) variable.index = selected;
    }
    // The operand is freed before subvar1 rebuilds it in place.
    effcv(operand);
    subvar1(sub, variable, uint32_t(frame));
  } else if (pointer->ResolveFieldPointer(table, field) && field != 0) {
    link->nextchamp();
    champoper token;
    FieldTokenOfPointer(pointer, &token);
    effcv(operand);
    BuildEmptyCV(kCV_Undefined, 0, operand);
    ReadFieldOperand(link, token, &operand);
  }
  // The reference CVToPointer gave is released after both kinds of pointer and after a pointer
  // that resolves to neither.
  counted->Release();
}

void subleftstring(subexpressLink* sub) {
  calculLink* link = sub->fLink;
  ChampVar& operand = sub->fOperand;
  uint8_t next = link->peekchamp()->kind;
  if (operand.kind == kCV_Blob) {
    int32_t index;
    // A BLOB without an index in braces is left as it is.
    if (!ParseArrayIndex(kToken_LeftBracket, &index, link)) return;
    ChampVar byte;
    gettabvar(&operand, &byte, link, index, -1);
    effcv(operand);
    // A byte out of range leaves the result undefined; it becomes an empty longint so the operand
    // keeps a numeric kind.
    if (byte.kind == kCV_Undefined) {
      BuildEmptyCV(kCV_Longint, 0, byte);
    }
    std::memcpy(&operand, &byte, sizeof(ChampVar));
    return;
  }
  // A character index applies only to text kinds followed by the character-bracket token.
  if (next != kToken_LeftString || !IsAlphaKind(operand.kind)) return;
  link->nextchamp();
  int32_t n = 0;
  if (!EvaluateNumericIndex(link, kErrQ7CharIndexNotNumeric, n)) return;
  ChampVar character;
  BuildEmptyCV(kCV_Undefined, 0, character);
  // On failure the character is freed and the operand keeps its text.
  if (GetCVIndexedChar(operand, n, character, operand.kind == kCV_Unicode) != 0) {
    effcv(character);
    syntax(kErrQ7IndexOutOfRange, link);
    return;
  }
  effcv(operand);
  std::memcpy(&operand, &character, sizeof(ChampVar));
}

void subMember(subexpressLink* sub) {
  // In target mode the members are left to the caller.
  if (sub->fTargetMode) return;
  ApplyMembers(&sub->fOperand, sub->fLink);
}

// ------------------------------------------------------------------------------------------------
// Reference operands

namespace {

// Makes token the variable token (kind 9) of variable.
void VariableToken(const vardef& variable, champoper* token) {
  token->kind = kRef_Variable9;
  token->flag = 0;
  // The length byte is copied with the name: a name of length 5 copies 6 bytes.
  std::memcpy(reinterpret_cast<uint8_t*>(token) + kTokenOff_Name, variable.name, size_t(variable.name[0]) + 1);
}


// Sets variable (and stamp) to what a variable pointer designates.
void VarDefFromPointer(const VQ7Pointer* pointer, vardef& variable, uint32_t* stamp) {
  // These defaults (process scope, no indexes, frame 0) remain when the pointer does not resolve,
  // since its answer is not checked.
  uint8_t scope = 1;
  kelp::VString name;
  int32_t index = -1, index2 = -1, frame = 0;
  pointer->ResolveVariablePointer(scope, name, index, index2, frame);
  std::memset(&variable, 0, sizeof variable);
  variable.scope = scope;
  variable.index = index;
  variable.index2 = index2;
  SetVarDefName(variable, name);
  if (stamp) *stamp = uint32_t(frame);
}

// Reads the indexes in braces that a pointed variable without element may take.
void ReadMissingIndexes(vardef& variable, calculLink* link) {
  int32_t index;
  // A second index is read only after a first one.
  if (variable.index < 0 && ParseArrayIndex(kToken_LeftBracket, &index, link)) {
    variable.index = index;
    if (ParseArrayIndex(kToken_LeftBracket, &index, link)) variable.index2 = index;
  }
}

// The pointer a value holds (one reference), or null; wasPointer tells whether it was of a pointer
// kind at all.
VQ7Pointer* PointerOf(const ChampVar& value, bool* wasPointer) {
  if (wasPointer) *wasPointer = value.kind == kCV_Pointer || value.kind == kCV_LegacyPointer;
  kelp::IRefCountable* counted = nullptr;
  // The caller owns the reference returned and must release it.
  if (!CVToPointer(value, &counted)) return nullptr;
  return static_cast<VQ7Pointer*>(counted);
}

// The current value of a variable reference (its element when it has an index), an independent copy.
void ReadReference(const vardef& variable, uint32_t stamp, ChampVar& out, calculLink* link) {
  BuildEmptyCV(kCV_Undefined, 0, out);
  VDBLanguageContext* context = link->GetContext();
  if (!context) return;
  ChampVar shared;
  context->GetVariable(variable.scope, GetVarDefName(variable), stamp, &shared, nullptr);
  if (variable.index >= 0) {
    // An index on a value that is neither an array nor a BLOB leaves out undefined and raises
    // nothing, unlike subvar1.
    if (IsArrayKind(shared.kind) || shared.kind == kCV_Blob) gettabvar(&shared, &out, link, variable.index, variable.index2);
    return;
  }
  copycv(shared, out);
  out.refmark = 0;
}

}  // namespace

void FieldTokenOfPointer(const VQ7Pointer* pointer, champoper* token) {
  // A null pointer gives a field token with table 0, field 0 and an empty path.
  std::memset(token, 0, sizeof(champoper));
  token->kind = kToken_Field;
  if (!pointer) return;
  int16_t table = 0, field = 0;
  pointer->ResolveFieldPointer(table, field);
  TokenSet<int16_t>(*token, kTokenOff_FieldNumber, field);
  TokenSet<int16_t>(*token, kTokenOff_FieldTable, table);
  const std::vector<int16_t>& path = pointer->GetFieldPath();
  // The path is cut to kMaxFieldPathCount steps of two bytes each: step i goes at
  // kTokenOff_FieldPath + 2 * i.
  int16_t count = int16_t(std::min<size_t>(path.size(), size_t(kMaxFieldPathCount)));
  TokenSet<int16_t>(*token, kTokenOff_FieldPathCount, count);
  for (int16_t i = 0; i < count; ++i) TokenSet<int16_t>(*token, kTokenOff_FieldPath + 2 * i, path[size_t(i)]);
}

bool getvar(vardef* variable, champoper* token, uint32_t* stamp, calculLink* link) {
  std::memset(variable, 0, sizeof(vardef));
  variable->index = -1;
  variable->index2 = -1;
  if (stamp) *stamp = 0;
  const champoper* first = link->peekchamp();
  ChampVar value;
  BuildEmptyCV(kCV_Undefined, 0, value);
  bool haveValue = false;
  if (IsVariableToken(first->kind)) {
    link->nextchamp();
    VarDefFromToken(first, *variable);
    ReadMissingIndexes(*variable, link);
  } else if (first->kind == kToken_Parameter) {
    // A parameter designates a variable only through the pointer it holds.
    calcul_subexpress(&value, link, true, nullptr);
    haveValue = true;
  } else {
    return false;
  }
  VariableToken(*variable, token);
  while (link->GetError() == 0 && link->peekchamp()->kind == kToken_Pointer) {
    // Each "->" reads the current value of the reference; only the parameter's value, already
    // held, is used as it is.
    if (!haveValue) ReadReference(*variable, stamp ? *stamp : 0, value, link);
    haveValue = false;
    VQ7Pointer* pointer = PointerOf(value, nullptr);
    effcv(value);
    // A value that holds no pointer ends the walk with the "->" unconsumed.
    if (!pointer) break;
    link->nextchamp();  // "->"
    if (pointer->IsVariablePointer()) {
      VarDefFromPointer(pointer, *variable, stamp);
      ReadMissingIndexes(*variable, link);
      VariableToken(*variable, token);
      pointer->Release();
      continue;
    }
    FieldTokenOfPointer(pointer, token);
    // Emptying the name makes the answer false while token keeps the field reference.
    variable->name[0] = 0;
    pointer->Release();
    break;
  }
  // The value is still held only when the loop never ran: a parameter with no "->" after it, or an
  // error.
  if (haveValue) effcv(value);
  return token->kind == kRef_Variable9 && variable->name[0] != 0;
}

void getfieldvar(champoper* token, vardef* variable, uint32_t* stamp, int32_t* fieldIndex, calculLink* link) {
  *fieldIndex = -1;
  std::memset(variable, 0, sizeof(vardef));
  variable->index = -1;
  variable->index2 = -1;
  if (stamp) *stamp = 0;
  std::memset(token, 0, sizeof(champoper));
  token->kind = kRef_NotAReference;
  const champoper* first = link->peekchamp();
  switch (first->kind) {
    case kToken_Command:
    case kToken_OpenParen:
    case kToken_ProjectMethod:
    case kToken_PluginCommand: {
      // The read position is saved so that a non-reference can be read again from the same token.
      int16_t start = link->fReadPosition;
      ChampVar value;
      BuildEmptyCV(kCV_Undefined, 0, value);
      calcul_subexpress(&value, link, true, nullptr);
      bool wasPointer = false;
      VQ7Pointer* pointer = PointerOf(value, &wasPointer);
      bool arrow = link->GetError() == 0 && link->peekchamp()->kind == kToken_Pointer;
      effcv(value);
      // Without "->", or with a value of no pointer kind, nothing is consumed and token stays not
      // a reference; a pointer-kind value that is null still takes the "->" and gives field 0
      // below.
      if (!arrow || (!pointer && !wasPointer)) {
        // Not a reference: reading goes on from the same token.
        if (pointer) pointer->Release();
        link->fReadPosition = start;
        return;
      }
      link->nextchamp();  // "->"
      if (pointer && pointer->IsVariablePointer()) {
        VarDefFromPointer(pointer, *variable, stamp);
        ReadMissingIndexes(*variable, link);
        VariableToken(*variable, token);
      } else {
        FieldTokenOfPointer(pointer, token);  // a null pointer: table and field 0
      }
      if (pointer) pointer->Release();
      return;
    }
    case kToken_Field: {
      const champoper* field = link->nextchamp();
      int32_t size = GetTokenSize(*field);
      // The copy is bounded by the token structure's size; a size outside it copies only two
      // bytes.
      std::memcpy(token, field, size_t(size > 0 && size <= int32_t(sizeof(champoper)) ? size : 2));
      token->kind = kToken_Field;
      // A field token with table -1 takes no element index.
      if (TokenGet<int16_t>(*token, kTokenOff_FieldTable) != -1) ParseArrayIndex(kToken_LeftBracket, fieldIndex, link);
      return;
    }
    case kToken_ProcessVariable:
    case kToken_LocalVariable:
    case kToken_InterprocessVariable:
    case kToken_Parameter: {
      bool parsed = getvar(variable, token, stamp, link);
      // getvar ended at a field pointer; an element index in braces may follow.
      if (token->kind == kToken_Field) {
        ParseArrayIndex(kToken_LeftBracket, fieldIndex, link);
      } else if (!parsed) {
        // getvar leaves a variable kind in token even when it answers false, so the kind is reset
        // here.
        token->kind = kRef_NotAReference;
      }
      return;
    }
    case kToken_Spec1:
      syntax(kErrQ7BadToken, link);
      return;
    default:
      return;
  }
}


// ------------------------------------------------------------------------------------------------
// Field operands

namespace {
// One slot per thread, so formulas run on different threads never share a run.
thread_local FieldOperandRun* tFieldOperandRun = nullptr;
}  // namespace

// Runs nest: each guard restores the run installed before it.
StFieldOperandRun::StFieldOperandRun(FieldOperandRun* run) : fPrevious(tFieldOperandRun) { tFieldOperandRun = run; }
StFieldOperandRun::~StFieldOperandRun() { tFieldOperandRun = fPrevious; }

VDBTableContext* GetFieldOperandContext(calculLink* link, const champoper& token, int16_t* field) {
  *field = 0;
  if (token.kind != kToken_Field) return nullptr;
  FieldOperandRun* run = tFieldOperandRun;
  // Only tokens without a subtable path go through the run's cache.
  if (run && TokenGet<int16_t>(token, kTokenOff_FieldPathCount) == 0) {
    calcblock* block = link->fBlock;
    VDBBaseContext* base = block ? block->GetBaseContext() : nullptr;
    if (!base) {
      VDBLanguageContext* context = link->GetContext();
      base = context ? context->GetBaseContext() : nullptr;
    }
    int16_t tableNumber = TokenGet<int16_t>(token, kTokenOff_FieldTable);
    int16_t fieldNumber = TokenGet<int16_t>(token, kTokenOff_FieldNumber);
    // The default table matters only for table 0, so only then is it part of an entry's key.
    VStrataTableProxy* defaultTable = tableNumber == 0 && block ? block->fDefaultTable : nullptr;
    for (int i = 0; i < run->fCount; ++i) {
      const FieldOperandRun::Entry& entry = run->fEntries[i];
      if (entry.base == base && entry.table == tableNumber && entry.token == fieldNumber &&
          entry.defaultTable == defaultTable) {
        *field = entry.field;
        return entry.context;
      }
    }
    // Without a base context nothing is resolved or kept.
    if (!base) return nullptr;
    // First use in this run: resolved the ordinary way below, kept when there is room.
    FieldOperandRun* outer = tFieldOperandRun;
    // The run is taken off the thread so the recursive call resolves the ordinary way, then put
    // back.
    tFieldOperandRun = nullptr;
    VDBTableContext* context = GetFieldOperandContext(link, token, field);
    tFieldOperandRun = outer;
    // When all kEntries are used, later first uses are resolved on each call and never kept.
    if (context && run->fCount < FieldOperandRun::kEntries)
      run->fEntries[run->fCount++] = {base, defaultTable, tableNumber, fieldNumber, *field, context};
    return context;
  }
  // A field token and a field reference share the layout of number, table and path.
  champoper_runtime reference;
  std::memset(&reference, 0, sizeof(reference));
  reference.kind = kRef_Field;
  // The path count is bounded by both the token's and the reference's maximum; a negative count
  // becomes 0.
  int16_t count = std::clamp<int16_t>(TokenGet<int16_t>(token, kTokenOff_FieldPathCount), 0,
                                      int16_t(std::min(kMaxFieldPathCount, kMaxRefFieldPath)));
  RefSet<int16_t>(reference, kRefOff_FieldNumber, TokenGet<int16_t>(token, kTokenOff_FieldNumber));
  RefSet<int16_t>(reference, kRefOff_FieldTable, TokenGet<int16_t>(token, kTokenOff_FieldTable));
  RefSet<int16_t>(reference, kRefOff_FieldPathCount, count);
  for (int16_t i = 0; i < count; ++i)
    RefSet<int16_t>(reference, kRefOff_FieldPath + 2 * i, TokenGet<int16_t>(token, kTokenOff_FieldPath + 2 * i));
  calcblock* block = link->fBlock;
  VStrataTableProxy* table = nullptr;
  // A token that names no field of a table, or reaches no table proxy, gives null.
  if (!GetFieldFromCy(block ? block->fDefaultTable : nullptr, reference, &table, field) || !table) return nullptr;
  VDBBaseContext* base = block ? block->GetBaseContext() : nullptr;
  if (!base) {
    VDBLanguageContext* context = link->GetContext();
    base = context ? context->GetBaseContext() : nullptr;
  }
  return base ? base->GetTableContext(table, true) : nullptr;
}

void ReadFieldOperand(calculLink* link, const champoper& token, ChampVar* out) {
  int16_t field = 0;
  VDBTableContext* context = GetFieldOperandContext(link, token, &field);
  // No table context or a failed read both leave out undefined.
  if (!context || context->GetCurrentRecord()->GetFieldValue(field, false, out) != kDS_OK)
    BuildEmptyCV(kCV_Undefined, 0, *out);
}

bool WriteFieldOperand(calculLink* link, const champoper& token, int32_t charIndex, ChampVar& value) {
  int16_t field = 0;
  VDBTableContext* context = GetFieldOperandContext(link, token, &field);
  // With no table context the value is freed and the write is dropped, still answering true.
  if (!context) {
    effcv(value);
    return true;
  }
  VDBRecord* record = context->GetCurrentRecord();
  EDataSourceError code;
  if (charIndex >= 0) {
    code = record->SetFieldIndexedValue(field, charIndex, value, IsUnicodeLanguage(link));
    // The indexed write frees the value here; the whole-field write hands it to SetFieldValue.
    effcv(value);
  } else {
    code = record->SetFieldValue(field, value, 2 | kCVAdjust_Convert);
  }
  switch (code) {
    case kDS_OK:
      return true;
    case kDS_KindMismatch:
      // The record refuses the value: one error whatever the field's kind.
      syntax(kErrQ7FieldValueRefused, link);
      return false;
    case kDS_NotAssignable:
      syntax(45, link);
      return false;
    case kDS_IndexOutOfRange:
      syntax(53, link);
      return false;
    default:
      // Every other code goes to ReportDataSourceError, whose answer is returned.
      return ReportDataSourceError(link->fBlock, code, 0, false, 0);
  }
}
