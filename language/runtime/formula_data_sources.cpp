// Data sources from formulas: the reducer, the expression, element, pointer and member sources, the
// evaluation of formulas with silenced errors, and variable definitions of operand references.
#include "language/runtime/formula_data_sources.h"

#include <cstring>
#include <vector>

#include "app/q7_database.h"
#include "core/value/array_elements.h"
#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "data/base_context.h"
#include "design/debugger/astack.h"
#include "forms/runtime/form_context.h"
#include "language/runtime/calcblock.h"
#include "core/text/localization_manager.h"
#include "language/runtime/formula_checks.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"
#include "process/q7_task.h"
#include "structure/structure.h"

namespace {

// The options every field, pointer and expression source gets on top of the caller's: the JSON
// conversion of the context (its owner's when it has one).
int32_t WithJSONOptions(VDBLanguageContext* context, int32_t options) {
  return context ? options | ConvertToSVOOptions(context->GetJSONConversion()) : options;
}

// The interpreted frame numbered stackFrame of context (0 the innermost), or null.
cctLink* FindStackFrame(VDBLanguageContext* context, uint32_t stackFrame) {
  VDBLanguageContext_interpreted* interpreted = context ? context->GetContext_interpreted() : nullptr;
  AStack* stack = interpreted ? interpreted->GetStack() : nullptr;
  if (!stack) return nullptr;
  if (stackFrame == 0) return stack->GetCurrentLink();
  AStack::Entry entry;
  for (int32_t i = stack->GetCount() - 1; i >= 0; --i)
    if (stack->GetStackDesc(i, entry) && entry.fFrameNumber == stackFrame) return entry.fLink;
  return nullptr;
}

// A new token line (owned by the caller) with the tokens of line, or null.
calcrec** CopyFormula(calcrec** line) {
  if (!line) return nullptr;
  VQ7FormulaBuilder builder;
  return builder.PutFormula(line) ? builder.Create() : nullptr;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Evaluation with silenced errors

int16_t _EvalExpression(VDBLanguageContext* context, VFormContext* formContext, cctLink* link, calcrec** tokens,
                        ChampVar* result, kelp::VString* errorText) {
  if (result) BuildEmptyCV(kCV_Undefined, 0, *result);
  if (!context || !tokens) return 0;
  StLanguageContextErrorDisabler disabler(context);
  int16_t error = 0;
  if (link) {
    VDBLanguageContext_interpreted* interpreted = context->GetContext_interpreted();
    if (!interpreted) return 0;
    error = interpreted->ExecuteFormulaInArbitraryStackFrame(link, tokens, result);
  } else {
    error = context->ExecuteFormula(tokens, formContext ? formContext->GetTable() : nullptr, formContext, 0, result,
                                    0, nullptr);
  }
  if (error == 0) error = context->GetError();
  if (error != 0 && errorText) {
    errorText->Clear();
    if (kelp::VErrorBase* last = kelp::GetCurrentErrorContext().GetLast()) last->GetErrorDescription(*errorText);
    if (errorText->IsEmpty()) {
      *errorText = kelp::VString("Error ");
      errorText->AppendLong(error);
    }
  }
  return error;
}

int16_t wEvalExpression(cctLink* link, calcrec** tokens, ChampVar* result) {
  VDBLanguageContext* context = link ? link->fContext : nullptr;
  if (!context) {
    VQ7TaskConcrete* process = GetCurrentQ7Task();
    context = process ? process->GetLanguageContext() : nullptr;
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
  GetApplicationResourceString(852, 2, text, "Error ");
  text.AppendLong(error);
}

VDataSource_expression::VDataSource_expression(VDBLanguageContext* context, VFormContext* formContext,
                                               calcrec** formula, bool errorAsText, uint32_t options)
    : VDataSource(context ? options | uint32_t(ConvertToSVOOptions(context->GetJSONConversion())) : options),
      fContext(context),
      fFormContext(formContext),
      fFormula(CopyFormula(formula)),
      fErrorAsText(errorAsText) {
  BuildEmptyCV(kCV_Undefined, 0, fResult);
}

VDataSource_expression::~VDataSource_expression() {
  effcv(fResult);
  DisposeFormula(fFormula);
}

VDataSource* VDataSource_expression::Clone() const {
  // The options already hold the JSON setting's bits.
  auto* clone = new VDataSource_expression(fContext, fFormContext, fFormula, fErrorAsText, fOptions);
  clone->fInFrame = fInFrame;
  return clone;
}

void VDataSource_expression::SetEvaluateInStackFrame(uint32_t stackFrameID) {
  fInFrame = true;
  fStackFrameID = stackFrameID;
}

void VDataSource_expression::Execute() {
  effcv(fResult);
  BuildEmptyCV(kCV_Undefined, 0, fResult);
  if (fContext && fFormula) {
    StLanguageContextErrorDisabler disabler(fContext);
    // An assignment only assigns: it has no result.
    ChampVar* target = IsAssignmentFormula(fFormula) ? nullptr : &fResult;
    bool evaluated = true;
    int16_t error = 0;
    if (fInFrame && fStackFrameID != 0) {
      VDBLanguageContext_interpreted* interpreted = fContext->GetContext_interpreted();
      AStack* stack = interpreted ? interpreted->GetStack() : nullptr;
      cctLink* link = stack ? stack->GetLinkByStackFrameID(fStackFrameID) : nullptr;
      if (link && link->fBlock) error = interpreted->ExecuteFormulaInArbitraryStackFrame(link, fFormula, target);
      else evaluated = false;  // the frame has returned: nothing runs, the last error stays
    } else if (fInFrame) {
      calcblock* block = fContext->GetParentOwner()->GetCalcBlock();
      if (block) error = fContext->DoExecuteFormulaInContext(*block, fFormula, target);
      else evaluated = false;
    } else {
      error = fContext->ExecuteFormula(fFormula, fFormContext ? fFormContext->GetTable() : nullptr, fFormContext, 0,
                                       target, -1, nullptr);
    }
    if (evaluated) {
      if (error == 0) error = fContext->GetError();
      fLastError = error;
    }
  }
  if (fErrorAsText && fLastError != 0) {
    effcv(fResult);
    kelp::VString text;
    GetExpressionErrorText(fLastError, text);
    BuildEmptyCV(kCV_Undefined, 0, fResult);
    VStringToCV(text, fResult);
  }
  ++fStamp;
  fEvaluated = true;
}

EDataSourceError VDataSource_expression::GetValue(ChampVar* cell) {
  if (!fEvaluated) Execute();
  copy2cv(fResult, *cell);
  return kDS_OK;
}

EDataSourceError VDataSource_expression::SetValue(const ChampVar& value, uint32_t flags) {
  DisposeHandedOver(value, flags);
  return kDS_NotAssignable;
}

calcrec** VDataSource_expression::CreateFormula() { return CopyFormula(fFormula); }

void VDataSource_expression::Recompute(uint32_t stackFrameID) {
  if (fInFrame) fStackFrameID = stackFrameID;
  Execute();
}

int16_t VDataSource_expression::GetLastExecutionError(kelp::VString* text) const {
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

VDataSource_element::VDataSource_element(VDataSource* array, int32_t index, VDataSource* indexSource,
                                         bool objectMode, uint32_t options)
    : VDataSource_through(options, array, kDS_NoValue, kDS_NotAssignable),
      fIndex(index),
      fIndexSource(indexSource),
      fObjectMode(objectMode) {
  if (fSource) fSource->Retain();
  if (fIndexSource) fIndexSource->Retain();
  BuildEmptyCV(kCV_Undefined, 0, fCache);
}

VDataSource_element::~VDataSource_element() {
  effcv(fCache);
  if (fIndexSource) fIndexSource->Release();
}

VDataSource* VDataSource_element::Clone() const {
  kelp::VRefPtr<VDataSource> array = kelp::VRefPtr<VDataSource>::Adopt(fSource ? fSource->Clone() : nullptr);
  kelp::VRefPtr<VDataSource> index =
      kelp::VRefPtr<VDataSource>::Adopt(fIndexSource ? fIndexSource->Clone() : nullptr);
  return new VDataSource_element(array.Get(), fIndex, index.Get(), fObjectMode, fOptions);
}

VDataSource* VDataSource_element::RetainParentSource() {
  if (fSource) fSource->Retain();
  return fSource;
}

VDataSource_element* VDataSource_element::CreateWithIndex(VDataSource* array, int32_t index, bool objectMode,
                                                          uint32_t options) {
  return new VDataSource_element(array, index, nullptr, objectMode, options);
}

VDataSource_element* VDataSource_element::CreateWithSpecialIndex(VDataSource* array, int32_t special,
                                                                 uint32_t options) {
  return new VDataSource_element(array, special, nullptr, false, options);
}

VDataSource_element* VDataSource_element::CreateWithIndexSource(VDataSource* array, VDataSource* index,
                                                                bool objectMode, uint32_t options) {
  return new VDataSource_element(array, -1, index, objectMode, options);
}

EDataSourceError VDataSource_element::ResolveIndex(const ChampVar& container, int32_t& number, kelp::VString& name) {
  number = fIndex;
  if (fIndex == -2 && !fIndexSource) {
    number = GetArrayCurrentIndex(container);
    return kDS_OK;
  }
  if (!fIndexSource) {
    name.Clear();
    name.AppendLong(fIndex);
    return kDS_OK;
  }
  if (fObjectMode && container.kind == kCV_Object) return fIndexSource->GetString(name);
  return fIndexSource->GetLong(&number);
}

EDataSourceError VDataSource_element::GetValue(ChampVar* cell) {
  BuildEmptyCV(kCV_Undefined, 0, *cell);
  if (!fSource) return kDS_NoValue;
  ChampVar container;  // borrowed
  EDataSourceError code = fSource->GetValue(&container);
  if (code != kDS_OK) return code;
  int32_t number = -1;
  kelp::VString name;
  code = ResolveIndex(container, number, name);
  if (code != kDS_OK) return code;
  // Values converted from the object layer are built here: the cache keeps them while they are lent.
  effcv(fCache);
  BuildEmptyCV(kCV_Undefined, 0, fCache);
  if (fObjectMode && container.kind == kCV_Object && CVObject(container)) {
    VJSONValueToCV_uninitialized(CVObject(container)->GetProperty(name), fCache, int32_t(fOptions));
  } else if (fObjectMode && container.kind == kCV_Collection && CVCollection(container)) {
    kelp::VJSONArray* items = CVCollection(container);
    if (number < 0 || number >= items->GetCount()) return kDS_IndexOutOfRange;
    VJSONValueToCV_uninitialized(items->GetNth(number), fCache, int32_t(fOptions));
  } else if (!IsArrayKind(container.kind)) {
    return kDS_Invalid;
  } else {
    bool owns = false;
    code = GetArrayCVElem(container, number, -1, *cell, owns, false);
    if (code != kDS_OK) {
      BuildEmptyCV(kCV_Undefined, 0, *cell);
      return code;
    }
    if (owns) copy2cv(*cell, fCache);
    return kDS_OK;
  }
  copy2cv(fCache, *cell);
  return kDS_OK;
}

EDataSourceError VDataSource_element::SetValue(const ChampVar& value, uint32_t flags) {
  if (!fSource) {
    DisposeHandedOver(value, flags);
    return kDS_NotAssignable;
  }
  ChampVar container;  // borrowed
  EDataSourceError code = fSource->GetValue(&container);
  int32_t number = -1;
  kelp::VString name;
  if (code == kDS_OK) code = ResolveIndex(container, number, name);
  if (code != kDS_OK) {
    DisposeHandedOver(value, flags);
    return code;
  }
  if (fObjectMode && (container.kind == kCV_Object || container.kind == kCV_Collection)) {
    // Objects and collections are shared: the change is made in place.
    kelp::VJSONValue json;
    code = CVToVJSONValue(value, json, int32_t(fOptions)) == 0 ? kDS_OK : kDS_KindMismatch;
    if (code == kDS_OK && container.kind == kCV_Object && CVObject(container))
      code = CVObject(container)->SetProperty(name, json) == kelp::VE_OK ? kDS_OK : kDS_Memory;
    else if (code == kDS_OK && CVCollection(container))
      code = number < 0 ? kDS_IndexOutOfRange
                        : CVCollection(container)->SetNth(number, json) == kelp::VE_OK ? kDS_OK : kDS_Memory;
    else if (code == kDS_OK)
      code = kDS_NoValueObject;
    DisposeHandedOver(value, flags);
    return code;
  }
  if (!IsArrayKind(container.kind)) {
    DisposeHandedOver(value, flags);
    return kDS_Invalid;
  }
  // The element is written into a copy of the array, which is handed back to the container's source.
  ChampVar array;
  BuildEmptyCV(kCV_Undefined, 0, array);
  if (!copycv(container, array)) {
    DisposeHandedOver(value, flags);
    return kDS_Memory;
  }
  ChampVar incoming;
  copy2cv(value, incoming);
  incoming.refmark = 0;
  int32_t conversion = int32_t(flags & (kDSOption_HandOver | kDSOption_BoolNumbers)) | kCVAdjust_Convert;
  code = SetArrayCVElem(array, number, -1, incoming, conversion);
  if (code != kDS_OK) {
    effcv(array);
    return code;
  }
  return fSource->SetValue(array, (fOptions | kDSOption_HandOver) & ~kDSOption_Touch);
}

// ------------------------------------------------------------------------------------------------
// Pointers and members

VDataSource_pointer::VDataSource_pointer(VDBLanguageContext* context, VDataSource* source, uint32_t options)
    : VDataSource_through(options, source, kDS_NoValue, kDS_NotAssignable), fContext(context) {
  if (fSource) fSource->Retain();
}

VDataSource* VDataSource_pointer::Clone() const {
  kelp::VRefPtr<VDataSource> source = kelp::VRefPtr<VDataSource>::Adopt(fSource ? fSource->Clone() : nullptr);
  return new VDataSource_pointer(fContext, source.Get(), fOptions);
}

VDataSource* VDataSource_pointer::Resolve(EDataSourceError& code) {
  code = kDS_NoValue;
  if (!fSource) return nullptr;
  ChampVar value;  // borrowed
  code = fSource->GetValue(&value);
  if (code != kDS_OK) return nullptr;
  VDataSource* target = nullptr;
  if (value.kind != kCV_Pointer) code = kDS_KindMismatch;
  else if (!(target = CreateDataSourceFromPointer(fContext, static_cast<VQ7Pointer*>(CVPointer(value)))))
    code = kDS_NoValue;
  return target;
}

EDataSourceError VDataSource_pointer::GetValue(ChampVar* cell) {
  BuildEmptyCV(kCV_Undefined, 0, *cell);
  EDataSourceError code;
  fTarget = kelp::VRefPtr<VDataSource>::Adopt(Resolve(code));
  if (!fTarget) return code;
  return fTarget->GetValue(cell);
}

EDataSourceError VDataSource_pointer::SetValue(const ChampVar& value, uint32_t flags) {
  EDataSourceError code;
  kelp::VRefPtr<VDataSource> target = kelp::VRefPtr<VDataSource>::Adopt(Resolve(code));
  if (!target) {
    DisposeHandedOver(value, flags);
    return code == kDS_NoValue ? kDS_NotAssignable : code;
  }
  return target->SetValue(value, flags);
}

uint32_t VDataSource_pointer::GetStamp() {
  EDataSourceError code;
  kelp::VRefPtr<VDataSource> target = kelp::VRefPtr<VDataSource>::Adopt(Resolve(code));
  return target ? target->GetStamp() : 0;
}

VDataSource_ds::VDataSource_ds(VDataSource* source, const kelp::VString& member, uint32_t options)
    : VDataSource_through(options, source, kDS_NoValue, kDS_NotAssignable), fMember(member) {
  if (fSource) fSource->Retain();
  BuildEmptyCV(kCV_Undefined, 0, fCache);
}

VDataSource_ds::~VDataSource_ds() { effcv(fCache); }

VDataSource* VDataSource_ds::Clone() const {
  kelp::VRefPtr<VDataSource> source = kelp::VRefPtr<VDataSource>::Adopt(fSource ? fSource->Clone() : nullptr);
  return new VDataSource_ds(source.Get(), fMember, fOptions);
}

VDataSource* VDataSource_ds::RetainParentSource() {
  if (fSource) fSource->Retain();
  return fSource;
}

EDataSourceError VDataSource_ds::GetValue(ChampVar* cell) {
  BuildEmptyCV(kCV_Undefined, 0, *cell);
  if (!fSource) return kDS_NoValue;
  ChampVar object;  // borrowed
  EDataSourceError code = fSource->GetValue(&object);
  if (code != kDS_OK) return code;
  if (object.kind != kCV_Object || !CVObject(object)) return kDS_Invalid;
  effcv(fCache);
  BuildEmptyCV(kCV_Undefined, 0, fCache);
  VJSONValueToCV_uninitialized(CVObject(object)->GetProperty(fMember), fCache, int32_t(fOptions));
  copy2cv(fCache, *cell);
  return kDS_OK;
}

EDataSourceError VDataSource_ds::SetValue(const ChampVar& value, uint32_t flags) {
  ChampVar object;  // borrowed
  EDataSourceError code = fSource ? fSource->GetValue(&object) : kDS_NotAssignable;
  if (code == kDS_OK && (object.kind != kCV_Object || !CVObject(object))) code = kDS_Invalid;
  if (code == kDS_OK) {
    // The object is shared with the variable that holds it: the property changes in place.
    kelp::VJSONValue json;
    if (CVToVJSONValue(value, json, int32_t(fOptions)) != 0) code = kDS_KindMismatch;
    else if (CVObject(object)->SetProperty(fMember, json) != kelp::VE_OK) code = kDS_Memory;
  }
  DisposeHandedOver(value, flags);
  return code;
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
  std::vector<champoper> tokens;
};

bool IsVariableKind(uint8_t kind) {
  return kind == kToken_ProcessVariable || kind == kToken_LocalVariable || kind == kToken_InterprocessVariable;
}

// An expression source of tokens first..last (inclusive), with extra options.
VDataSource* ExpressionOf(FormulaReduction& r, int32_t first, int32_t last, int32_t extraOptions) {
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
  uint8_t scope = token.kind == kToken_LocalVariable ? 0 : token.kind == kToken_ProcessVariable ? 1 : 2;
  RefSet<uint8_t>(reference, kRefOff_VarScope, scope);
  RefSet<int32_t>(reference, kRefOff_VarIndex, -1);
  RefSet<int32_t>(reference, kRefOff_VarIndex2, -1);
  RefSet<uint32_t>(reference, kRefOff_VarFrame, scope == 0 && r.inFrame ? r.stackFrame : 0);
  const uint8_t* name = reinterpret_cast<const uint8_t*>(&token) + kTokenOff_Name;
  std::memcpy(reinterpret_cast<uint8_t*>(&reference) + kRefOff_VarName, name, size_t(name[0]) + 1);
  return new VDataSource_variable(r.context, reference, r.options);
}

// The field source of a field token on the table context of the base context; null when there is
// none (subtable paths need the data-access layer's record stacks).
VDataSource* FieldOf(FormulaReduction& r, const champoper& token) {
  int16_t table = TokenGet<int16_t>(token, kTokenOff_FieldTable);
  int16_t field = TokenGet<int16_t>(token, kTokenOff_FieldNumber);
  VDBBaseContext* base = r.context->GetBaseContext();
  if (!base || field < 1 || TokenGet<int16_t>(token, kTokenOff_FieldPathCount) != 0) return nullptr;
  VStrataTableProxy* proxy = table > 0 ? GetCritHandle(kelp::sWORD(table))
                                       : (r.formContext ? r.formContext->GetTable() : nullptr);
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
  if (last >= 3 && t[size_t(last - 2)].kind == open && GetNumericConstant(t[size_t(last - 1)], constant) &&
      constant > -2147483648.0 && constant < 2147483648.0) {
    VDataSource* array = ReduceFormula(r, last - 3, true);
    if (!array) return nullptr;
    VDataSource* element = VDataSource_element::CreateWithIndex(array, int32_t(constant), objectMode, r.options);
    array->Release();
    return element;
  }
  if (open == kToken_LeftBracket && last == 3 && IsVariableKind(t[0].kind) && t[1].kind == open &&
      SameVariableToken(t[0], t[2])) {
    VDataSource* array = ReduceFormula(r, 0, true);
    if (!array) return nullptr;
    VDataSource* element = VDataSource_element::CreateWithSpecialIndex(array, -2, r.options);
    array->Release();
    return element;
  }
  int32_t depth = 0, openAt = -1;
  for (int32_t i = last; i >= 0 && openAt < 0; --i) {
    if (t[size_t(i)].kind == close) ++depth;
    else if (t[size_t(i)].kind == open && --depth == 0) openAt = i;
  }
  if (openAt < 1 || openAt + 1 > last - 1) return nullptr;
  VDataSource* index = ExpressionOf(r, openAt + 1, last - 1, kCVAdjust_Convert);
  if (!index) return nullptr;
  VDataSource* array = ReduceFormula(r, openAt - 1, true);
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
      if (last == 0) source = FieldOf(r, token);
      break;
    case kToken_ProcessVariable:
    case kToken_InterprocessVariable:
    case kToken_LocalVariable:
      if (last == 0) source = VariableOf(r, token);
      break;
    case kToken_Parameter:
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
      if (VDataSource* inner = ReduceFormula(r, last - 1, true)) {
        source = new VDataSource_pointer(r.context, inner, WithJSONOptions(r.context, r.options));
        inner->Release();
      }
      break;
    case kToken_Member:
      if (VDataSource* inner = ReduceFormula(r, last - 1, true)) {
        const char* name = reinterpret_cast<const char*>(&token) + kTokenOff_Name;
        kelp::VString member;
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
  if (inFrame) source->SetEvaluateInStackFrame(stackFrame);
  DisposeFormula(tokens);
  return source;
}

VDataSource* _CreateDataSourceFromCalc(VDBLanguageContext* context, VFormContext* formContext, calcrec** tokens,
                                       bool errorTextAsValue, bool inFrame, uint32_t stackFrame, int32_t options) {
  if (!tokens) return nullptr;
  if (!context && formContext) context = formContext->GetLanguageContext();
  if (!context) return nullptr;
  FormulaReduction r{context, formContext, errorTextAsValue, inFrame, stackFrame, options, {}};
  for (VQ7TokenIterator it(tokens); it.IsValid(); ++it) r.tokens.push_back(*it);
  if (r.tokens.empty()) return nullptr;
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
  if (!reference || (reference->kind != kRef_Variable9 && reference->kind != kRef_Variable)) return false;
  if (definition) {
    definition->index = RefGet<int32_t>(*reference, kRefOff_VarIndex);
    definition->index2 = reference->kind == kRef_Variable ? RefGet<int32_t>(*reference, kRefOff_VarIndex2) : -1;
    definition->scope = RefGet<uint8_t>(*reference, kRefOff_VarScope);
    const uint8_t* name = reinterpret_cast<const uint8_t*>(reference) + kRefOff_VarName;
    std::memcpy(definition->name, name, size_t(name[0]) + 1);
  }
  if (frame) *frame = RefGet<uint32_t>(*reference, kRefOff_VarFrame);
  return true;
}

void copy_vardef(const vardef& source, vardef& destination) {
  std::memcpy(destination.name, source.name, size_t(source.name[0]) + 1);
  destination.index = source.index;
  destination.index2 = source.index2;
  destination.scope = source.scope;
  destination.flags = source.flags;
}
