// Data sources from formulas: the reducer, the expression, element, pointer and member sources, the
// evaluation of formulas with silenced errors, and variable definitions of operand references.
#include "language/runtime/formula_data_sources.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "core/value/array_elements.h"
#include "core/value/conversions.h"
#include "core/value/legacy_forms.h"
#include "core/value/values_json.h"
#include "language/runtime/base_context.h"
#include "language/runtime/astack.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/current_process.h"
#include "language/runtime/formula_checks.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/subsystem_hooks.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vsync_event.h"
#include "structure/structure.h"

namespace {

// The options every field, pointer and expression source gets on top of the caller's: the JSON
// conversion of the context (its owner's when it has one).
int32_t WithJSONOptions(VDBLanguageContext* context, int32_t options) {
  // Without a context the caller's options pass through unchanged. Otherwise the conversion bits
  // are OR-ed in, so adding them twice changes nothing.
  return context ? options | ConvertToSVOOptions(context->GetJSONConversion()) : options;
}

// The interpreted frame numbered stackFrame of context (0 the innermost), or null.
cctLink* FindStackFrame(VDBLanguageContext* context, uint32_t stackFrame) {
  // Only an interpreted context has a stack of frames; any other context, or none, gives null.
  VDBLanguageContext_interpreted* interpreted = context ? context->GetContext_interpreted() : nullptr;
  AStack* stack = interpreted ? interpreted->GetStack() : nullptr;
  if (!stack) return nullptr;
  if (stackFrame == 0) return stack->GetCurrentLink();
  AStack::Entry entry;
  // Walks the entries from the top of the stack down and answers the first whose frame number
  // matches. An entry GetStackDesc cannot read is skipped.
  for (int32_t i = stack->GetCount() - 1; i >= 0; --i)
    if (stack->GetStackDesc(i, entry) && entry.fFrameNumber == stackFrame) return entry.fLink;
  return nullptr;
}

// A new token line (owned by the caller) with the tokens of line, or null.
calcrec** CopyFormula(calcrec** line) {
  if (!line) return nullptr;
  VQ7FormulaBuilder builder;
  // The builder copies the tokens, so the answer is a separate line that the caller frees with
  // DisposeFormula.
  return builder.PutFormula(line) ? builder.Create() : nullptr;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Evaluation with silenced errors

int16_t _EvalExpression(VDBLanguageContext* context, VFormContext* formContext, cctLink* link, calcrec** tokens,
                        ChampVar* result, kelp::VString* errorText) {
  // Made undefined before anything else, so every early return still leaves result in a defined
  // state.
  if (result) BuildEmptyCV(kCV_Undefined, 0, *result);
  // Nothing to evaluate counts as no error: 0, with result undefined.
  if (!context || !tokens) return 0;
  // The guard disables the context's error handling for the rest of this call, so a failing
  // formula only yields its error number.
  StLanguageContextErrorDisabler disabler(context);
  int16_t error = 0;
  if (link) {
    VDBLanguageContext_interpreted* interpreted = context->GetContext_interpreted();
    // Running in a link's frame needs an interpreted context. Any other context answers 0 without
    // evaluating.
    if (!interpreted) return 0;
    error = interpreted->ExecuteFormulaInArbitraryStackFrame(link, tokens, result);
  } else {
    error = context->ExecuteFormula(tokens, GetFormContextTable(formContext), formContext, 0, result,
                                    0, nullptr);
  }
  // An error that the execution did not return, but left on the context, still counts.
  if (error == 0) error = context->GetError();
  if (error != 0 && errorText) {
    errorText->Clear();
    // The text is the description of the current error context's last error. When that is empty it
    // becomes "Error " and the number, such as "Error 12".
    if (kelp::VErrorBase* last = kelp::GetCurrentErrorContext().GetLast()) last->GetErrorDescription(*errorText);
    if (errorText->IsEmpty()) {
      *errorText = kelp::VString("Error ");
      errorText->AppendLong(error);
    }
  }
  return error;
}

int16_t wEvalExpression(cctLink* link, calcrec** tokens, ChampVar* result) {
  // The link's own context comes first. With no link, or a link without a context, the current
  // process's context is used.
  VDBLanguageContext* context = link ? link->fContext : nullptr;
  if (!context) {
    context = GetCurrentProcessLanguageContext();
  }
  return _EvalExpression(context, nullptr, link, tokens, result);
}

int16_t wEvalExpression(VDBLanguageContext* context, VFormContext* formContext, calcrec** tokens, ChampVar* result) {
  return _EvalExpression(context, formContext, nullptr, tokens, result);
}

// ------------------------------------------------------------------------------------------------
// The expression source

void GetExpressionErrorText(int16_t error, kelp::VString& text) {
  text.Clear();
  // The resource string has "Error " as its fallback, and the number is appended after it.
  GetApplicationResourceString(852, 2, text, "Error ");
  text.AppendLong(error);
}

// The formula is copied, so the caller keeps and frees its own line.
VDataSource_expression::VDataSource_expression(VDBLanguageContext* context, VFormContext* formContext,
                                               calcrec** formula, bool errorAsText, uint32_t options)
    : VDataSource(context ? options | uint32_t(ConvertToSVOOptions(context->GetJSONConversion())) : options),
      fContext(context),
      fFormContext(formContext),
      fFormula(CopyFormula(formula)),
      fErrorAsText(errorAsText) {
  // fResult must always hold a valid value, because Execute and the destructor free it with effcv.
  BuildEmptyCV(kCV_Undefined, 0, fResult);
}

VDataSource_expression::~VDataSource_expression() {
  effcv(fResult);
  DisposeFormula(fFormula);
}

VDataSource* VDataSource_expression::Clone() const {
  // The options already hold the JSON setting's bits.
  auto* clone = new VDataSource_expression(fContext, fFormContext, fFormula, fErrorAsText, fOptions);
  // Only the in-frame flag is copied onto the clone after construction.
  clone->fInFrame = fInFrame;
  return clone;
}

void VDataSource_expression::SetEvaluateInStackFrame(uint32_t stackFrameID) {
  // Only marks the source. The next Execute chooses its path from fInFrame and fStackFrameID.
  fInFrame = true;
  fStackFrameID = stackFrameID;
}

void VDataSource_expression::Execute() {
  // The previous result is freed and replaced by undefined, so a failed run never leaves an
  // earlier value behind.
  effcv(fResult);
  BuildEmptyCV(kCV_Undefined, 0, fResult);
  if (fContext && fFormula) {
    StLanguageContextErrorDisabler disabler(fContext);
    // An assignment only assigns: it has no result.
    ChampVar* target = IsAssignmentFormula(fFormula) ? nullptr : &fResult;
    bool evaluated = true;
    int16_t error = 0;
    // Three paths. A nonzero frame ID runs in that frame of the interpreted stack. In-frame with
    // ID 0 runs in the calc block of the context's parent owner. Otherwise the formula runs at top
    // level against the form context's table.
    if (fInFrame && fStackFrameID != 0) {
      VDBLanguageContext_interpreted* interpreted = fContext->GetContext_interpreted();
      AStack* stack = interpreted ? interpreted->GetStack() : nullptr;
      cctLink* link = stack ? stack->GetLinkByStackFrameID(fStackFrameID) : nullptr;
      // A link without a block is treated the same as a missing link.
      if (link && link->fBlock) error = interpreted->ExecuteFormulaInArbitraryStackFrame(link, fFormula, target);
      else evaluated = false;  // the frame has returned: nothing runs, the last error stays
    } else if (fInFrame) {
      calcblock* block = fContext->GetParentOwner()->GetCalcBlock();
      if (block) error = fContext->DoExecuteFormulaInContext(*block, fFormula, target);
      else evaluated = false;
    } else {
      error = fContext->ExecuteFormula(fFormula, GetFormContextTable(fFormContext), fFormContext, 0,
                                       target, -1, nullptr);
    }
    if (evaluated) {
      // fLastError changes only after a run that happened, and a clean run sets it back to 0.
      if (error == 0) error = fContext->GetError();
      fLastError = error;
    }
  }
  // Runs even when nothing was evaluated, so a kept error still shows as text. The result then
  // becomes a text value that GetValue hands out like any other.
  if (fErrorAsText && fLastError != 0) {
    effcv(fResult);
    kelp::VString text;
    GetExpressionErrorText(fLastError, text);
    BuildEmptyCV(kCV_Undefined, 0, fResult);
    VStringToCV(text, fResult);
  }
  // The stamp moves on every Execute, even when the value is unchanged, so watchers see each
  // evaluation.
  ++fStamp;
  fEvaluated = true;
}

EDataSourceError VDataSource_expression::GetValue(ChampVar* cell) {
  // The first read evaluates. Later reads return the stored result until Execute or Recompute runs
  // again.
  if (!fEvaluated) Execute();
  copy2cv(fResult, *cell);
  return kDS_OK;
}

EDataSourceError VDataSource_expression::SetValue(const ChampVar& value, uint32_t flags) {
  // An expression cannot be written, but a value handed over through flags is still disposed.
  DisposeHandedOver(value, flags);
  return kDS_NotAssignable;
}

// A fresh copy on each call; the caller owns it.
calcrec** VDataSource_expression::CreateFormula() { return CopyFormula(fFormula); }

void VDataSource_expression::Recompute(uint32_t stackFrameID) {
  // Only an in-frame source takes the new frame ID, but every source evaluates again.
  if (fInFrame) fStackFrameID = stackFrameID;
  Execute();
}

int16_t VDataSource_expression::GetLastExecutionError(kelp::VString* text) const {
  // Built from fLastError, so the text describes the last run that happened and is cleared when
  // that run had no error.
  if (text) {
    if (fLastError != 0) GetExpressionErrorText(fLastError, *text);
    else text->Clear();
  }
  return fLastError;
}

bool VDataSource_expression::GetExpressionAsSingleToken(champoper& token) const {
  VQ7TokenIterator it(fFormula);
  token = *it;
  if (!it.IsValid()) return false;
  ++it;
  return !it.IsValid();
}

// ------------------------------------------------------------------------------------------------
// Elements

namespace {

// With booleans and numbers interchanging, a write keeps the kind of what it replaces: 0 or 1 over a
// boolean becomes false or true, a boolean over a number becomes 0 or 1; anything else stays as it is.
void KeepBooleanOrNumber(const kelp::VJSONValue& current, kelp::VJSONValue& json) {
  // Writing 1 over true gives true, 2 over true stays the number 2, and false over 7 gives 0.
  if (current.IsBool() && json.IsNumber() && (json.GetNumber() == 0 || json.GetNumber() == 1))
    json.SetBool(json.GetNumber() == 1);
  else if (current.IsNumber() && json.IsBool())
    json.SetNumber(json.IsTrue() ? 1 : 0);
}

// The flags of SetValue that an array element write passes on to the value model.
constexpr uint32_t kElementWriteFlags = kCVAdjust_Move | kCVAdjust_Convert | kCVAdjust_BoolNumbers;

// A formula of the parent's followed by what the builder adds; null when the parent has none.
template <class Extend>
calcrec** ExtendParentFormula(VDataSource* parent, Extend extend) {
  // The parent's formula is created for this call and freed below whatever happens.
  calcrec** base = parent ? parent->CreateFormula() : nullptr;
  if (!base) return nullptr;
  VQ7FormulaBuilder builder;
  // extend runs only if the base was put, and it receives the base again so it can repeat it, as
  // the a{a} form does.
  bool built = builder.PutFormula(base) && extend(builder, base);
  DisposeFormula(base);
  return built ? builder.Create() : nullptr;
}

}  // namespace

int32_t GetLockerIDForLanguage(kelp::VStorageLocker* locker) {
  // The low 32 bits are the number, negated when any of bits 32 to 47 is set. Owner 0x100000005
  // gives -5, owner 5 gives 5, and no locker gives 0.
  uint64_t owner = locker ? locker->GetOwnerID() : 0;
  int32_t id = int32_t(uint32_t(owner));
  return (owner >> 32) & 0xFFFF ? -id : id;
}

VDataSource_element::VDataSource_element(VDataSource* parent, EIndexingMode mode, int32_t index,
                                         VDataSource* indexSource, bool collection, uint32_t options)
    : VDataSource(options),
      fParent(parent),
      fMode(mode),
      fIndex(index),
      fIndexSource(indexSource),
      fCollection(collection) {
  // Parent and index source stay alive as long as the element does; the destructor releases them.
  if (fParent) fParent->Retain();
  if (fIndexSource) fIndexSource->Retain();
  BuildEmptyCV(kCV_Undefined, 0, fCache);
}

VDataSource_element::~VDataSource_element() {
  effcv(fCache);
  if (fIndexSource) fIndexSource->Release();
  if (fParent) fParent->Release();
}

VDataSource_element* VDataSource_element::CreateWithIndex(VDataSource* parent, int32_t index, bool collection,
                                                          uint32_t options) {
  return new VDataSource_element(parent, kIndex, index, nullptr, collection, options);
}

VDataSource_element* VDataSource_element::CreateWithSpecialIndex(VDataSource* parent, EIndexingMode mode,
                                                                 uint32_t options) {
  // A special mode takes its index from the array itself, so the stored index is only -1.
  return new VDataSource_element(parent, mode, -1, nullptr, false, options);
}

VDataSource_element* VDataSource_element::CreateWithIndexSource(VDataSource* parent, VDataSource* indexSource,
                                                                bool collection, uint32_t options) {
  // With a source, GetIndex replaces the stored 0 on every read.
  return new VDataSource_element(parent, kIndex, 0, indexSource, collection, options);
}

VDataSource* VDataSource_element::Clone() const {
  // The clone shares the parent and the index source, which its constructor retains again.
  return new VDataSource_element(fParent, fMode, fIndex, fIndexSource, fCollection, fOptions);
}

VDataSource* VDataSource_element::RetainParentSource() {
  // The caller receives its own reference and must release it.
  if (fParent) fParent->Retain();
  return fParent;
}

VDBLanguageContext* VDataSource_element::GetLanguageContext() {
  return fParent ? fParent->GetLanguageContext() : nullptr;
}

void VDataSource_element::TouchStamp() {
  // An element has no stamp of its own, so touching goes to the parent.
  if (fParent) fParent->TouchStamp();
}

void VDataSource_element::Recompute(uint32_t stackFrameID) {
  // Both the container and the index formula are evaluated again.
  if (fParent) fParent->Recompute(stackFrameID);
  if (fIndexSource) fIndexSource->Recompute(stackFrameID);
}

bool VDataSource_element::GetIndex(int32_t& index, kelp::VString& name) {
  // Without an index source, index keeps fIndex. With a source, a number sets index. A kind
  // mismatch whose text can be read answers true, with name holding that text and index 0. Any
  // other failure gives index 0 and false.
  name.Clear();
  index = fIndex;
  if (!fIndexSource) return false;
  int32_t number = 0;
  EDataSourceError code = fIndexSource->GetLong(&number);
  index = code == kDS_OK ? number : 0;
  if (code == kDS_KindMismatch && fIndexSource->GetString(name) == kDS_OK) return true;
  name.Clear();
  return false;
}

int32_t VDataSource_element::EffectiveIndex(const ChampVar& parent, bool* byName, kelp::VString* name) {
  if (byName) *byName = false;
  switch (fMode) {
    case kCurrentElement:
      // An array's own current index; a parent that is not an array has none, so -1.
      return IsArrayKind(parent.kind) ? GetArrayCurrentIndex(parent) : -1;
    case kCurrentElementNumber:
      // For arrays, GetValue and SetValue handle this mode before asking for an index; for other
      // parents, -1 selects nothing.
      return -1;
    default: {
      int32_t index = 0;
      kelp::VString text;
      bool named = GetIndex(index, text);
      if (byName) *byName = named;
      if (name) *name = text;
      return index;
    }
  }
}

EDataSourceError VDataSource_element::GetValue(ChampVar* cell) {
  // cell is undefined on every failure path, here and at each return below.
  BuildEmptyCV(kCV_Undefined, 0, *cell);
  if (!fParent) return kDS_NoValue;
  ChampVar parent;  // borrowed
  EDataSourceError code = fParent->GetValue(&parent);
  if (code != kDS_OK) {
    BuildEmptyCV(kCV_Undefined, 0, *cell);
    return code;
  }
  // What a reader borrowed from the last read goes now.
  effcv(fCache);
  BuildEmptyCV(kCV_Undefined, 0, fCache);
  if (IsArrayKind(parent.kind)) {
    if (fMode == kCurrentElementNumber) {
      // Reading the current element number yields a longint, not an element.
      BuildEmptyCV(kCV_Longint, 0, *cell);
      CVSet<int32_t>(*cell, kCVOff_Payload, GetArrayCurrentIndex(parent));
      return kDS_OK;
    }
    bool built = false;
    // When built says the element was made for this read, it is recorded in fCache. The next read,
    // or the destructor, frees it, so the caller's cell is valid only until then.
    code = GetArrayCVElem(parent, EffectiveIndex(parent, nullptr, nullptr), -1, *cell, built, true);
    if (code != kDS_OK) {
      BuildEmptyCV(kCV_Undefined, 0, *cell);
      return code;
    }
    if (built) copy2cv(*cell, fCache);
    return kDS_OK;
  }
  int32_t jsonOptions = ConvertSVOOptions(int32_t(fOptions));
  switch (parent.kind) {
    case kCV_Object: {
      kelp::VJSONObject* object = CVObject(parent);
      if (!object) return kDS_OK;
      bool byName = false;
      kelp::VString name;
      int32_t index = EffectiveIndex(parent, &byName, &name);
      // A text index reads the property of that name, a number reads the value at that position,
      // and a negative number reads undefined. There is no range check here, unlike collections.
      kelp::VJSONValue property = byName ? object->GetProperty(name)
                                  : index >= 0 ? object->GetNthValue(index)
                                               : kelp::VJSONValue();
      VJSONValueToCV_uninitialized(property, fCache, jsonOptions);
      break;
    }
    case kCV_Collection: {
      kelp::VJSONArray* items = CVCollection(parent);
      int32_t index = EffectiveIndex(parent, nullptr, nullptr);
      // A collection rejects any index outside 0 to count-1.
      if (!items || index < 0 || index >= items->GetCount()) return kDS_IndexOutOfRange;
      VJSONValueToCV_uninitialized(items->GetNthRef(index), fCache, jsonOptions);
      break;
    }
    case kCV_Blob:
      // A blob answers one byte straight into cell, without the cache.
      return GetByteInBlob(parent, EffectiveIndex(parent, nullptr, nullptr), *cell);
    default:
      // Any other parent has no elements: the answer is OK with cell undefined.
      return kDS_OK;
  }
  copy2cv(fCache, *cell);
  return kDS_OK;
}

EDataSourceError VDataSource_element::WriteItem(const ChampVar& parent, const ChampVar& value, uint32_t flags) {
  // The write goes into the parent's own items, so the collection changes in place.
  kelp::VJSONArray* items = CVCollection(parent);
  int32_t index = EffectiveIndex(parent, nullptr, nullptr);
  if (!items || index < 0 || index >= items->GetCount()) return kDS_IndexOutOfRange;
  kelp::VJSONValue json;
  if (EDataSourceError code = CVToVJSONValue(value, json, ConvertSVOOptions(int32_t(fOptions))); code != kDS_OK)
    return code;
  if (flags & kDSOption_BoolNumbers) KeepBooleanOrNumber(items->GetNthRef(index), json);
  // A failed SetNth is reported as kDS_NoValueObject.
  return items->SetNth(index, json) == kelp::VE_OK ? kDS_OK : kDS_NoValueObject;
}

EDataSourceError VDataSource_element::WriteProperty(const ChampVar& parent, const ChampVar& value) {
  kelp::VJSONObject* object = CVObject(parent);
  bool byName = false;
  kelp::VString name;
  EffectiveIndex(parent, &byName, &name);
  if (!object || !byName) return kDS_OK;  // a property is written only by its name
  kelp::VJSONValue json;
  if (EDataSourceError code = CVToVJSONValue(value, json, ConvertSVOOptions(int32_t(fOptions))); code != kDS_OK)
    return code;
  // A value with no JSON form is dropped without error, leaving the property as it was.
  if (json.IsUndefined()) return kDS_OK;
  return object->SetProperty(name, json) == kelp::VE_OK ? kDS_OK : kDS_NoValueObject;
}

EDataSourceError VDataSource_element::SetValue(const ChampVar& value, uint32_t flags) {
  ChampVar parent;  // borrowed: element storage, items and properties are the parent's own
  // value was handed to this call, so each early return disposes it first.
  if (!fParent || fParent->GetValue(&parent) != kDS_OK) {
    DisposeHandedOver(value, flags);
    return kDS_NoValue;
  }
  EDataSourceError code = kDS_OK;
  if (IsArrayKind(parent.kind)) {
    // A collection-style element cannot address an array.
    if (fCollection) {
      DisposeHandedOver(value, flags);
      return kDS_KindMismatch;
    }
    if (fMode == kCurrentElementNumber) {
      int16_t number = 0;
      // Booleans are converted only when the source's own options allow it.
      bool converted = CVToWord(value, &number, (fOptions & kDSOption_BoolNumbers) != 0);
      DisposeHandedOver(value, flags);
      if (!converted) return kDS_KindMismatch;
      // Only the header changes: written back without hand-over, the storage being the parent's own.
      SetArrayCurrentIndex(parent, number);
      code = fParent->SetValue(parent, 0);
    } else {
      ChampVar incoming;
      // SetArrayCVElem receives a local copy with refmark cleared, because value itself is const.
      copy2cv(value, incoming);
      incoming.refmark = 0;
      // Written in the parent's storage; a handed-over payload is adopted or freed here.
      code = SetArrayCVElem(parent, EffectiveIndex(parent, nullptr, nullptr), -1, incoming,
                            int32_t(flags & kElementWriteFlags));
    }
    // The parent's stamp moves only after a successful array write.
    if (code == kDS_OK) fParent->TouchStamp();
    return code;
  }
  switch (parent.kind) {
    case kCV_Collection:
    case kCV_Object:
      // Objects and collections accept only collection-style elements; an array-style one is a
      // kind mismatch.
      if (!fCollection) code = kDS_KindMismatch;
      else if (parent.kind == kCV_Collection) code = WriteItem(parent, value, flags | fOptions);
      else code = WriteProperty(parent, value);
      // Touching depends only on the merged option, so it happens even after a failed write.
      if ((flags | fOptions) & kDSOption_TouchParent) fParent->TouchStamp();
      break;
    case kCV_Blob:
      // A blob byte needs an array-style element. The byte is written in place, and the stamp
      // moves on success.
      code = fCollection ? kDS_KindMismatch : SetByteInBlob(parent, EffectiveIndex(parent, nullptr, nullptr), value);
      if (code == kDS_OK) fParent->TouchStamp();
      break;
    default:
      break;
  }
  // Every object, collection, blob or other parent reaches this point, so value is disposed here
  // for all of them.
  DisposeHandedOver(value, flags);
  return code;
}

uint32_t VDataSource_element::GetStamp() {
  if (!fParent) return 0;
  // A collection item carries its own stamp, so watching one item ignores changes to its
  // neighbours. An index outside the items gives 0.
  if (fCollection) {
    ChampVar parent;  // borrowed
    if (fParent->GetValue(&parent) == kDS_OK && parent.kind == kCV_Collection) {
      kelp::VJSONArray* items = CVCollection(parent);
      int32_t index = EffectiveIndex(parent, nullptr, nullptr);
      if (!items || index < 0 || index >= items->GetCount()) return 0;
      return items->GetNthRef(index).GetStamp();
    }
  }
  // Arrays, blobs, objects and anything else share the parent's stamp.
  return fParent->GetStamp();
}

calcrec** VDataSource_element::CreateFormula() {
  return ExtendParentFormula(fParent, [this](VQ7FormulaBuilder& builder, calcrec** parent) {
    switch (fMode) {
      case kCurrentElement:  // a{a}
        return builder.PutKeyword(kToken_LeftBracket) && builder.PutFormula(parent) &&
               builder.PutKeyword(kToken_RightBracket);
      case kCurrentElementNumber:  // the array itself reads as its current element number
        return true;
      default: {
        // Collection elements use subscript tokens and array elements use brackets, so the formula
        // reads back as the same kind of element. With parent $a and fIndex 3 it reads $a{3}.
        if (!builder.PutKeyword(fCollection ? kToken_LeftSubscript : kToken_LeftBracket)) return false;
        bool index = false;
        if (fIndexSource) {
          calcrec** formula = fIndexSource->CreateFormula();
          index = formula && builder.PutFormula(formula);
          DisposeFormula(formula);
        } else {
          index = builder.PutConstant(double(fIndex));
        }
        return index && builder.PutKeyword(fCollection ? kToken_RightSubscript : kToken_RightBracket);
      }
    }
  });
}

// ------------------------------------------------------------------------------------------------
// Pointers

VDataSource_pointer::VDataSource_pointer(VDataSource* parent, uint32_t options)
    : VDataSource(options), fParent(parent) {
  if (fParent) fParent->Retain();
}

VDataSource_pointer::~VDataSource_pointer() {
  // The target is dropped before the parent is released.
  fTarget = nullptr;
  if (fParent) fParent->Release();
}

VDataSource* VDataSource_pointer::Clone() const { return new VDataSource_pointer(fParent, fOptions); }

VDataSource& VDataSource_pointer::Target() {
  // Resolved from the parent's pointer only once, then kept until Recompute. When the parent has
  // no usable pointer a VDataSource_null is used, so reads and writes always have a source to go
  // to.
  if (!fTarget) {
    kelp::VRefPtr<VQ7Pointer> pointer;
    VDataSource* target = nullptr;
    if (fParent && fParent->GetPointer(pointer) == kDS_OK && pointer)
      target = CreateDataSourceFromPointer(fParent->GetLanguageContext(), pointer.Get());
    fTarget = kelp::VRefPtr<VDataSource>::Adopt(target ? target : new VDataSource_null());
  }
  return *fTarget;
}

EDataSourceError VDataSource_pointer::GetValue(ChampVar* cell) { return Target().GetValue(cell); }

EDataSourceError VDataSource_pointer::SetValue(const ChampVar& value, uint32_t flags) {
  return Target().SetValue(value, flags);
}

VQ7Pointer* VDataSource_pointer::RetainSourcePointer() {
  kelp::VRefPtr<VQ7Pointer> pointer;
  if (!fParent || fParent->GetPointer(pointer) != kDS_OK) return nullptr;
  // Forget passes the pointer's reference to the caller, who must release it.
  return pointer.Forget();
}

VDBLanguageContext* VDataSource_pointer::GetLanguageContext() {
  return fParent ? fParent->GetLanguageContext() : nullptr;
}

// Stamps, like reads and writes, go to whatever the pointer points at.
uint32_t VDataSource_pointer::GetStamp() { return Target().GetStamp(); }

void VDataSource_pointer::TouchStamp() { Target().TouchStamp(); }

calcrec** VDataSource_pointer::CreateFormula() {
  return ExtendParentFormula(fParent, [](VQ7FormulaBuilder& builder, calcrec**) {
    return builder.PutKeyword(kToken_Pointer);
  });
}

void VDataSource_pointer::Recompute(uint32_t stackFrameID) {
  if (fParent) fParent->Recompute(stackFrameID);
  // Clearing fTarget makes the next access resolve the pointer again, since the parent's value may
  // now point elsewhere.
  fTarget = nullptr;
}

// ------------------------------------------------------------------------------------------------
// Properties

namespace {

const kelp::VString& LengthName() {
  // Built once, on first use, and shared by every later call.
  static const kelp::VString name("length");
  return name;
}

const kelp::VString& LockerIDName() {
  static const kelp::VString name("__LockerID");
  return name;
}

// Whether a process holds the locker of a shared object or collection.
bool IsLocked(kelp::VStorageLocker* locker) { return locker && locker->GetOwnerID() != 0; }

}  // namespace

VDataSource_ds::VDataSource_ds(VDataSource* parent, const kelp::VString& name, uint32_t options)
    : VDataSource(options), fParent(parent), fName(name) {
  if (fParent) fParent->Retain();
  BuildEmptyCV(kCV_Undefined, 0, fCache);
}

VDataSource_ds::~VDataSource_ds() {
  effcv(fCache);
  if (fParent) fParent->Release();
}

VDataSource* VDataSource_ds::Clone() const { return new VDataSource_ds(fParent, fName, fOptions); }

VDataSource* VDataSource_ds::RetainParentSource() {
  if (fParent) fParent->Retain();
  return fParent;
}

VQ7Pointer* VDataSource_ds::RetainSourcePointer() { return fParent ? fParent->RetainSourcePointer() : nullptr; }

VDBLanguageContext* VDataSource_ds::GetLanguageContext() {
  return fParent ? fParent->GetLanguageContext() : nullptr;
}

void VDataSource_ds::Recompute(uint32_t stackFrameID) {
  if (fParent) fParent->Recompute(stackFrameID);
}

EDataSourceError VDataSource_ds::GetValue(ChampVar* cell) {
  // A local error context is installed for the length of this call.
  kelp::StErrorContextInstaller silence(false);
  BuildEmptyCV(kCV_Undefined, 0, *cell);
  if (!fParent) return kDS_NoValue;
  kelp::VJSONObject* held = nullptr;
  // The parent hands back a retained object; Adopt takes that reference, so it is released on
  // every return.
  EDataSourceError code = fParent->RetainJSONObject(&held);
  auto object = kelp::VRefPtr<kelp::VJSONObject>::Adopt(held);
  if (code == kDS_OK) {
    // A parent holding a null object, or an object without this property, gives kDS_NoValue.
    if (!object) return kDS_NoValue;
    kelp::VJSONValue property = object->GetProperty(fName);
    if (property.IsUndefined()) return kDS_NoValue;
    effcv(fCache);
    VJSONValueToCV_uninitialized(property, fCache, ConvertSVOOptions(int32_t(fOptions)));
    copy2cv(fCache, *cell);
    return kDS_OK;
  }
  // A collection has two properties of its own.
  bool length = fName == LengthName();
  // Any other name over a parent with no object returns the object's error.
  if (!length && !(fName == LockerIDName())) return code;
  kelp::VJSONArray* heldItems = nullptr;
  EDataSourceError collection = fParent->RetainJSONArray(&heldItems);
  auto items = kelp::VRefPtr<kelp::VJSONArray>::Adopt(heldItems);
  if (collection != kDS_OK) return collection;
  // "length" gives the item count, or 0 for a null collection; "__LockerID" gives the locker
  // owner's number as GetLockerIDForLanguage computes it.
  int32_t answer = length ? (items ? int32_t(items->GetCount()) : 0)
                          : GetLockerIDForLanguage(items ? items->GetStorageLocker() : nullptr);
  BuildEmptyCV(kCV_Longint, 0, *cell);
  CVSet<int32_t>(*cell, kCVOff_Payload, answer);
  return kDS_OK;
}

EDataSourceError VDataSource_ds::SetValue(const ChampVar& value, uint32_t flags) {
  kelp::StErrorContextInstaller silence(false);
  kelp::VJSONObject* held = nullptr;
  EDataSourceError code = fParent ? fParent->RetainJSONObject(&held) : kDS_NoValue;
  auto object = kelp::VRefPtr<kelp::VJSONObject>::Adopt(held);
  if (code != kDS_OK) {
    DisposeHandedOver(value, flags);
    return code;
  }
  // A parent holding a null object receives a new one, even when nothing is stored in it.
  bool made = !object;
  if (made) object = kelp::VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  kelp::VJSONValue json;
  code = CVToVJSONValue(value, json, ConvertSVOOptions(int32_t(fOptions)));
  if (code == kDS_OK && !json.IsUndefined()) {
    if ((flags | fOptions) & kDSOption_BoolNumbers) KeepBooleanOrNumber(object->GetProperty(fName), json);
    // A failed SetProperty is reported as kDS_NoValueObject.
    if (object->SetProperty(fName, json) != kelp::VE_OK) code = kDS_NoValueObject;
  }
  // The new object is given to the parent only after a successful write.
  if (code == kDS_OK && made) code = fParent->SetJSONObject(object.Get());
  // fParent cannot be null here: without a parent, code was kDS_NoValue and the function has
  // already returned.
  if ((flags | fOptions) & kDSOption_TouchParent) fParent->TouchStamp();
  DisposeHandedOver(value, flags);
  return code;
}

uint32_t VDataSource_ds::GetStamp() {
  kelp::StErrorContextInstaller silence(false);
  kelp::VJSONObject* held = nullptr;
  if (!fParent || fParent->RetainJSONObject(&held) != kDS_OK) return 0;
  auto object = kelp::VRefPtr<kelp::VJSONObject>::Adopt(held);
  // Each property has its own stamp, so watching one member ignores writes to its siblings. The
  // answer is 0 when the parent has no object.
  return object ? object->GetPropertyStamp(fName) : 0;
}

void VDataSource_ds::TouchStamp() {
  if (!fParent) return;
  {
    kelp::StErrorContextInstaller silence(false);
    kelp::VJSONObject* held = nullptr;
    // The object is not adopted here, so it is released by hand, also when the retain call failed
    // but still set held.
    if (fParent->RetainJSONObject(&held) == kDS_OK && held) held->TouchPropertyStamp(fName);
    if (held) held->Release();
  }
  if (fOptions & kDSOption_TouchParent) fParent->TouchStamp();
}

calcrec** VDataSource_ds::CreateFormula() {
  return ExtendParentFormula(fParent, [this](VQ7FormulaBuilder& builder, calcrec**) {
    return builder.PutMember(fName);
  });
}

// ------------------------------------------------------------------------------------------------
// Children of a value

void VDataSource::CreateChildrenDataSources(int32_t maxIndex, bool withCurrentElement,
                                            std::vector<kelp::VRefPtr<VDataSource>>& children) {
  ChampVar value;  // borrowed
  if (GetValue(&value) != kDS_OK) return;
  // Each child arrives with its creation reference, which the vector adopts. A null child is
  // skipped.
  auto add = [&children](VDataSource* child) {
    if (child) children.push_back(kelp::VRefPtr<VDataSource>::Adopt(child));
  };
  if (IsArrayKind(value.kind)) {
    if (withCurrentElement)
      add(VDataSource_element::CreateWithSpecialIndex(this, VDataSource_element::kCurrentElementNumber, fOptions));
    // Indexes run from 0 to the smaller of the size and maxIndex, both included. Size 3 with
    // maxIndex 10 gives elements 0 to 3, four children.
    int32_t last = std::min(GetArraySize(value), maxIndex);
    for (int32_t i = 0; i <= last; ++i) add(VDataSource_element::CreateWithIndex(this, i, false, fOptions));
    return;
  }
  switch (value.kind) {
    case kCV_Blob: {
      char** handle = CVGet<char**>(value, kCVOff_BlobHandle);
      // Bytes run from 0 to the smaller of size - 1 and maxIndex. An empty or missing blob gives
      // -1, so no children.
      int64_t last = std::min<int64_t>((handle ? gethsize(handle) : 0) - 1, maxIndex);
      for (int32_t i = 0; i <= last; ++i) add(VDataSource_element::CreateWithIndex(this, i, false, fOptions));
      break;
    }
    case kCV_Pointer:
    case kCV_LegacyPointer: {
      kelp::VRefPtr<VQ7Pointer> pointer;
      // A pointer's only child is the source of what it points to.
      if (GetPointer(pointer) == kDS_OK && pointer) add(CreateDataSourceFromPointer(GetLanguageContext(), pointer.Get()));
      break;
    }
    case kCV_Object: {
      kelp::VRefPtr<kelp::VJSONObject> object(CVObject(value));
      if (!object) break;
      std::vector<kelp::VString> names;
      // Properties come by sorted name, not in the object's order. The locker ID comes first, and
      // only while a process holds the locker.
      for (kelp::VJSONPropertyConstOrderedIterator it(object.Get()); it.IsValid(); ++it) names.push_back(it.GetName());
      std::sort(names.begin(), names.end());
      if (IsLocked(object->GetStorageLocker())) add(new VDataSource_ds(this, LockerIDName(), fOptions));
      for (const kelp::VString& name : names) add(new VDataSource_ds(this, name, fOptions));
      break;
    }
    case kCV_Collection: {
      kelp::VRefPtr<kelp::VJSONArray> items(CVCollection(value));
      if (items && IsLocked(items->GetStorageLocker())) add(new VDataSource_ds(this, LockerIDName(), fOptions));
      add(new VDataSource_ds(this, LengthName(), fOptions));
      // At most maxIndex items are listed, after "length": maxIndex 2 over 5 items gives items 0
      // and 1.
      int32_t count = std::min(items ? int32_t(items->GetCount()) : 0, maxIndex);
      for (int32_t i = 0; i < count; ++i) add(VDataSource_element::CreateWithIndex(this, i, true, fOptions));
      break;
    }
    default:
      break;
  }
}

// ------------------------------------------------------------------------------------------------
// Reduction

namespace {

// One reduction: the formula's tokens unpacked in order (the end token left out) and what every
// source made from it needs.
struct FormulaReduction {
  VDBLanguageContext* context;
  VFormContext* formContext;
  bool errorTextAsValue;
  bool inFrame;
  uint32_t stackFrame;
  int32_t options;
  // Reductions work on index ranges into this vector, reading each range from its end backwards.
  std::vector<champoper> tokens;
};

bool IsVariableKind(uint8_t kind) {
  return kind == kToken_ProcessVariable || kind == kToken_LocalVariable || kind == kToken_InterprocessVariable;
}

// An expression source of tokens first..last (inclusive), with extra options.
VDataSource* ExpressionOf(FormulaReduction& r, int32_t first, int32_t last, int32_t extraOptions) {
  // Each token is put into a new builder. If a put fails, the answer is null.
  VQ7FormulaBuilder builder;
  for (int32_t i = first; i <= last; ++i)
    if (!builder.Put(r.tokens[size_t(i)])) return nullptr;
  return CreateDataSourceExpression(r.context, r.formContext, builder, r.errorTextAsValue, r.inFrame, r.stackFrame,
                                    r.options | extraOptions);
}

// The variable source of a variable token.
VDataSource* VariableOf(FormulaReduction& r, const champoper& token) {
  champoper_runtime reference{};
  reference.kind = kRef_Variable;
  reference.refmark = 1;
  // Local gives scope 0, process 1, interprocess 2.
  uint8_t scope = token.kind == kToken_LocalVariable ? 0 : token.kind == kToken_ProcessVariable ? 1 : 2;
  RefSet<uint8_t>(reference, kRefOff_VarScope, scope);
  RefSet<int32_t>(reference, kRefOff_VarIndex, -1);
  RefSet<int32_t>(reference, kRefOff_VarIndex2, -1);
  // Only a local variable evaluated in a frame is tied to that frame; every other variable uses
  // frame 0.
  RefSet<uint32_t>(reference, kRefOff_VarFrame, scope == 0 && r.inFrame ? r.stackFrame : 0);
  const uint8_t* name = reinterpret_cast<const uint8_t*>(&token) + kTokenOff_Name;
  // The name is copied with its length byte, name[0] + 1 bytes in all.
  std::memcpy(reinterpret_cast<uint8_t*>(&reference) + kRefOff_VarName, name, size_t(name[0]) + 1);
  return new VDataSource_variable(r.context, reference, r.options);
}

// The field source of a field token on the table context of the base context; null when there is
// none (subtable paths need the data-access layer's record stacks).
VDataSource* FieldOf(FormulaReduction& r, const champoper& token) {
  int16_t table = TokenGet<int16_t>(token, kTokenOff_FieldTable);
  int16_t field = TokenGet<int16_t>(token, kTokenOff_FieldNumber);
  VDBBaseContext* base = r.context->GetBaseContext();
  // Only a plain field (number at least 1, no path), in a context that has a base context, becomes
  // a field source.
  if (!base || field < 1 || TokenGet<int16_t>(token, kTokenOff_FieldPathCount) != 0) return nullptr;
  // A table number above 0 names its table; otherwise the field belongs to the form context's
  // table.
  VStrataTableProxy* proxy = table > 0 ? GetCritHandle(kelp::sWORD(table))
                                       : GetFormContextTable(r.formContext);
  VDBTableContext* tableContext = proxy ? base->GetTableContext(proxy, true) : nullptr;
  if (!tableContext) return nullptr;
  return new VDataSource_field(tableContext, field, WithJSONOptions(r.context, r.options));
}

VDataSource* ReduceFormula(FormulaReduction& r, int32_t last, bool nested);

// The source of a formula ending with a subscript (open/close "{"/"}" or 43/44), or null.
VDataSource* ReduceFormulaForSubscript(FormulaReduction& r, int32_t last, uint8_t open, uint8_t close) {
  const std::vector<champoper>& t = r.tokens;
  bool objectMode = open == kToken_LeftSubscript;
  double constant = 0;
  // The last three tokens are the opening, a numeric constant that fits 32 bits, and the closing,
  // with a container before them. For $a{3} (last 3) the container is token 0 and the index 3; 2.7
  // would give 2.
  if (last >= 3 && t[size_t(last - 2)].kind == open && GetNumericConstant(t[size_t(last - 1)], constant) &&
      constant > -2147483648.0 && constant < 2147483648.0) {
    VDataSource* array = ReduceFormula(r, last - 3, true);
    if (!array) return nullptr;
    VDataSource* element = VDataSource_element::CreateWithIndex(array, int32_t(constant), objectMode, r.options);
    array->Release();
    return element;
  }
  // A variable that indexes itself follows the array's current element.
  if (open == kToken_LeftBracket && last == 3 && IsVariableKind(t[0].kind) && t[1].kind == open &&
      SameVariableToken(t[0], t[2])) {
    VDataSource* array = ReduceFormula(r, 0, true);
    if (!array) return nullptr;
    VDataSource* element = VDataSource_element::CreateWithSpecialIndex(array, VDataSource_element::kCurrentElement, r.options);
    array->Release();
    return element;
  }
  int32_t depth = 0, openAt = -1;
  // Scans back from the closing token, counting nested closings, to the opening that matches it.
  // For $a{$i+1} (last 5), openAt is 1, the index is tokens 2 to 4 and the container is token 0.
  for (int32_t i = last; i >= 0 && openAt < 0; --i) {
    if (t[size_t(i)].kind == close) ++depth;
    else if (t[size_t(i)].kind == open && --depth == 0) openAt = i;
  }
  // With no container before the opening, or nothing between the brackets, there is no element.
  if (openAt < 1 || openAt + 1 > last - 1) return nullptr;
  VDataSource* index = ExpressionOf(r, openAt + 1, last - 1, kCVAdjust_Convert);
  if (!index) return nullptr;
  VDataSource* array = ReduceFormula(r, openAt - 1, true);
  // The element retains both sources, so the local references are released.
  VDataSource* element = array ? VDataSource_element::CreateWithIndexSource(array, index, objectMode, r.options) : nullptr;
  if (array) array->Release();
  index->Release();
  return element;
}

// Whether tokens 0..last are one call of a command or project method: the call, "(", its arguments
// and the ")" at last that closes that "(".
bool IsWholeCall(const FormulaReduction& r, int32_t last) {
  const std::vector<champoper>& t = r.tokens;
  if (last < 2 || (t[0].kind != kToken_Command && t[0].kind != kToken_ProjectMethod) ||
      t[1].kind != kToken_OpenParen)
    return false;
  int32_t depth = 0;
  // Counting starts at the call's "(", and the call is whole only when the ")" closing it is the
  // last token. f(1) is true; in f(1)+g(2) the first call closes at token 3, not the last, so it
  // is false.
  for (int32_t i = 1; i <= last; ++i) {
    if (t[size_t(i)].kind == kToken_OpenParen) ++depth;
    else if (t[size_t(i)].kind == kToken_CloseParen && --depth == 0) return i == last;
  }
  return false;
}

// The source of tokens 0..last. A nested reduction (the container of an element, a pointer or a
// member) answers null where the formula is no container; the top one falls back to the expression.
VDataSource* ReduceFormula(FormulaReduction& r, int32_t last, bool nested) {
  if (last < 0) return nullptr;
  const champoper& token = r.tokens[size_t(last)];
  VDataSource* source = nullptr;
  switch (token.kind) {
    case kToken_Field:
      // A field or variable is a source only when it is the whole range, so $a+$b becomes an
      // expression.
      if (last == 0) source = FieldOf(r, token);
      break;
    case kToken_ProcessVariable:
    case kToken_InterprocessVariable:
    case kToken_LocalVariable:
      if (last == 0) source = VariableOf(r, token);
      break;
    case kToken_Parameter:
      // Parameters are read only in a frame, from the block of the frame that FindStackFrame
      // finds.
      if (last == 0 && r.inFrame) {
        cctLink* link = FindStackFrame(r.context, r.stackFrame);
        if (link && link->fBlock)
          source = new VDataSource_parameter(link->fBlock, TokenGet<int16_t>(token, kTokenOff_Payload), r.options);
      }
      break;
    case kToken_RightBracket:
      source = ReduceFormulaForSubscript(r, last, kToken_LeftBracket, kToken_RightBracket);
      break;
    case kToken_RightSubscript:
      source = ReduceFormulaForSubscript(r, last, kToken_LeftSubscript, kToken_RightSubscript);
      break;
    case kToken_Pointer:
      // The container is reduced first. The new source retains it, so the local reference is
      // released.
      if (VDataSource* inner = ReduceFormula(r, last - 1, true)) {
        source = new VDataSource_pointer(inner, WithJSONOptions(r.context, r.options));
        inner->Release();
      }
      break;
    case kToken_Member:
      if (VDataSource* inner = ReduceFormula(r, last - 1, true)) {
        const char* name = reinterpret_cast<const char*>(&token) + kTokenOff_Name;
        kelp::VString member;
        // The member name is stored in the token as length-prefixed UTF-8.
        member.FromUTF8(std::string_view(name + 1, size_t(uint8_t(name[0]))));
        source = new VDataSource_ds(inner, member, r.options);
        inner->Release();
      }
      break;
    case kToken_CloseParen:
      // A call's result can hold a pointer or an object: the call is the container.
      if (nested && IsWholeCall(r, last)) return ExpressionOf(r, 0, last, 0);
      break;
    default:
      break;
  }
  // At top level, $a+1 ends with a constant, reduces to nothing and becomes one expression over
  // tokens 0 to 2.
  if (source || nested) return source;
  return ExpressionOf(r, 0, last, 0);
}

}  // namespace

VDataSource* CreateDataSourceExpression(VDBLanguageContext* context, VFormContext* formContext,
                                        const VQ7FormulaBuilder& builder, bool errorTextAsValue, bool inFrame,
                                        uint32_t stackFrame, int32_t options) {
  if (!context) return nullptr;
  calcrec** tokens = builder.Create();
  if (!tokens) return nullptr;
  auto* source = new VDataSource_expression(context, formContext, tokens, errorTextAsValue,
                                            WithJSONOptions(context, options));
  // An in-frame source starts with the given frame.
  if (inFrame) source->SetEvaluateInStackFrame(stackFrame);
  // The source holds its own copy, so the line made here is freed.
  DisposeFormula(tokens);
  return source;
}

VDataSource* _CreateDataSourceFromCalc(VDBLanguageContext* context, VFormContext* formContext, calcrec** tokens,
                                       bool errorTextAsValue, bool inFrame, uint32_t stackFrame, int32_t options) {
  if (!tokens) return nullptr;
  // Without a context, the form context's language context is used.
  if (!context) context = GetFormContextLanguageContext(formContext);
  if (!context) return nullptr;
  FormulaReduction r{context, formContext, errorTextAsValue, inFrame, stackFrame, options, {}};
  for (VQ7TokenIterator it(tokens); it.IsValid(); ++it) r.tokens.push_back(*it);
  // A formula with no token before its end gives no source.
  if (r.tokens.empty()) return nullptr;
  // Reduction starts from the last token, as a top-level reduction.
  return ReduceFormula(r, int32_t(r.tokens.size()) - 1, false);
}

VDataSource* CreateDataSourceFromCalc(VFormContext* formContext, calcrec** tokens, bool errorTextAsValue,
                                      int32_t options) {
  return _CreateDataSourceFromCalc(nullptr, formContext, tokens, errorTextAsValue, false, 0, options);
}

VDataSource* CreateDataSourceFromCalc(VDBLanguageContext* context, calcrec** tokens, bool errorTextAsValue,
                                      int32_t options) {
  return _CreateDataSourceFromCalc(context, nullptr, tokens, errorTextAsValue, false, 0, options);
}

VDataSource* CreateDataSourceFromCalcInContext(VDBLanguageContext* context, calcrec** tokens, bool errorTextAsValue,
                                               uint32_t stackFrame, int32_t options) {
  return _CreateDataSourceFromCalc(context, nullptr, tokens, errorTextAsValue, true, stackFrame, options);
}

// ------------------------------------------------------------------------------------------------
// Variable definitions

bool GetVarDef(const champoper_runtime* reference, vardef* definition, uint32_t* frame) {
  // Only the two variable reference kinds answer true. Any other kind, or null, answers false and
  // leaves the outputs untouched.
  if (!reference || (reference->kind != kRef_Variable9 && reference->kind != kRef_Variable)) return false;
  if (definition) {
    definition->index = RefGet<int32_t>(*reference, kRefOff_VarIndex);
    // Only kRef_Variable references have a second index; the other kind reads -1.
    definition->index2 = reference->kind == kRef_Variable ? RefGet<int32_t>(*reference, kRefOff_VarIndex2) : -1;
    definition->scope = RefGet<uint8_t>(*reference, kRefOff_VarScope);
    const uint8_t* name = reinterpret_cast<const uint8_t*>(reference) + kRefOff_VarName;
    std::memcpy(definition->name, name, size_t(name[0]) + 1);
  }
  if (frame) *frame = RefGet<uint32_t>(*reference, kRefOff_VarFrame);
  return true;
}

void copy_vardef(const vardef& source, vardef& destination) {
  // Only the length byte and the bytes it counts are copied, not the whole name buffer.
  std::memcpy(destination.name, source.name, size_t(source.name[0]) + 1);
  destination.index = source.index;
  destination.index2 = source.index2;
  destination.scope = source.scope;
  destination.flags = source.flags;
}
