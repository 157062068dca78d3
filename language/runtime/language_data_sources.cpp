// The data sources over variables and parameters.
#include "language/runtime/language_data_sources.h"

#include <cstdlib>
#include <cstring>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "language/runtime/db_record.h"
#include "language/runtime/astack.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/formula_data_sources.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/variables.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_strings.h"
#include "structure/strata_table_proxy.h"

// ------------------------------------------------------------------------------------------------
// Variables

namespace {

// The kind of one element of an array cell, as element-mode sources report it (with the declared
// length of fixed-length strings); row and column select in a two-dimensional array.
uint8_t GetArrayElementValueKind(const ChampVar& array, int32_t row, int32_t column, int16_t* declaredLength) {
  *declaredLength = 0;
  // Each case gives the kind an element of this array has: a BLOB's element is one byte, reported
  // as a longint. A string array's element is a fixed string whose declared length is the element
  // size minus one, so an element size of 81 gives 80. Every other array kind gives its element
  // kind, and a non-array gives undefined.
  switch (array.kind) {
    case kCV_Blob: return kCV_Longint;  // one byte
    case kCV_StringArray:
      *declaredLength = int16_t(StringArrayElementSize(array) - 1);
      return kCV_FixedString;
    case kCV_2DArray: {
      // Rows 0 through the array's count pass this check; a negative row or one past the count
      // gives undefined without reading the array.
      if (row < 0 || row > CVArrayCount(array)) return kCV_Undefined;
      ChampVar rowCell;
      bool owns = false;
      // A column of -1 fetches the whole row, which is itself an array. owns tells whether the row
      // cell was built for this call and must be released with effcv before returning.
      if (GetArrayCVElem(array, row, -1, rowCell, owns, false) != 0) return kCV_Undefined;
      uint8_t kind = kCV_Undefined;
      // Without a column, the row's own kind is the answer, with its element length when the row
      // is a string array. With a column, the row is queried like a one-dimensional array, so a
      // row of longints gives longint.
      if (column < 0) {
        kind = rowCell.kind;
        if (kind == kCV_StringArray) *declaredLength = int16_t(StringArrayElementSize(rowCell) - 1);
      } else {
        kind = GetArrayElementValueKind(rowCell, -1, -1, declaredLength);
      }
      if (owns) effcv(rowCell);
      return kind;
    }
    default: return IsArrayKind(array.kind) ? GetArrayElementKind(array.kind) : uint8_t(kCV_Undefined);
  }
}

// Token names are length-prefixed: byte 0 holds the length, so it is capped at 255. For example, a
// 300-byte name keeps its first 255 bytes and stores 255 in byte 0. The name buffer must hold 256
// bytes.
void SetTokenName(vardef& definition, const unsigned char* bytes, size_t length) {
  if (length > 255) length = 255;
  definition.name[0] = uint8_t(length);
  if (length > 0) std::memcpy(definition.name + 1, bytes, length);
}

// Zeroing leaves an empty name (length byte 0). Index and index2 of -1 mean the whole variable
// rather than an element.
void InitDefinition(vardef& definition, uint8_t scope) {
  std::memset(&definition, 0, sizeof(definition));
  definition.index = -1;
  definition.index2 = -1;
  definition.scope = scope;
}

}  // namespace

// The definition is copied, then normalized so that fFrame holds the frame the context resolves
// the name to.
VDataSource_variable::VDataSource_variable(VDBLanguageContext* context, const vardef& definition, uint32_t options)
    : VDataSource(options), fContext(context) {
  copy_vardef(definition, fDefinition);
  Normalize();
}

VDataSource_variable::VDataSource_variable(VDBLanguageContext* context, uint8_t scope, const unsigned char* name,
                                           uint32_t options)
    : VDataSource(options), fContext(context) {
  InitDefinition(fDefinition, scope);
  // The name is length-prefixed: name[0] is its length and the bytes follow. A null name leaves
  // the empty name from InitDefinition.
  if (name) SetTokenName(fDefinition, name + 1, name[0]);
  Normalize();
}

VDataSource_variable::VDataSource_variable(VDBLanguageContext* context, uint8_t scope, const char* name,
                                           uint32_t options)
    : VDataSource(options), fContext(context) {
  InitDefinition(fDefinition, scope);
  if (name) SetTokenName(fDefinition, reinterpret_cast<const unsigned char*>(name), std::strlen(name));
  Normalize();
}

VDataSource_variable::VDataSource_variable(VDBLanguageContext* context, uint8_t scope, const kelp::VString& name,
                                           uint32_t options)
    : VDataSource(options), fContext(context) {
  InitDefinition(fDefinition, scope);
  VStringToTokenString(name, fDefinition.name, 256);
  Normalize();
}

VDataSource_variable::VDataSource_variable(VDBLanguageContext* context, uint8_t scope, const unsigned char* name,
                                           int32_t element, int32_t column, uint32_t options)
    : VDataSource(options), fContext(context) {
  InitDefinition(fDefinition, scope);
  if (name) SetTokenName(fDefinition, name + 1, name[0]);
  // -2 selects the current-element mode: index stays -1 and the column is ignored. IsElementMode
  // is still true through fCurrentElement, and ElementIndex asks the array for its current index
  // at each access.
  if (element == -2) {
    fCurrentElement = true;
  } else {
    fDefinition.index = element;
    fDefinition.index2 = column;
  }
  Normalize();
}

VDataSource_variable::VDataSource_variable(VDBLanguageContext* context, const champoper_runtime& reference,
                                           uint32_t options)
    : VDataSource(options), fContext(context), fFromOperand(true) {
  // Scope starts at 1, and GetVarDef overwrites definition and frame from the operand. Normalize
  // is not called, so the operand's frame is kept as given.
  InitDefinition(fDefinition, 1);
  ::GetVarDef(&reference, &fDefinition, &fFrame);
}

VDataSource_variable::VDataSource_variable(VDBLanguageContext* context, const VQ7Pointer* pointer, uint32_t options)
    : VDataSource(options), fContext(context), fFromOperand(true) {
  InitDefinition(fDefinition, 1);
  uint8_t scope = 1;
  int32_t index = -1, index2 = -1;
  uint32_t frame = 0;
  kelp::VString name;
  // When resolution fails, the definition keeps scope 1, the empty name, index -1 and frame 0.
  if (pointer && pointer->ResolveVariablePointer(context, scope, name, index, index2, frame)) {
    fDefinition.scope = scope;
    VStringToTokenString(name, fDefinition.name, 256);
    // The pointer's column is kept: a pointer to an element of a two-dimensional array reaches that
    // element, not its row.
    fDefinition.index = index;
    fDefinition.index2 = index2;
    fFrame = frame;
  }
}

// fCache is left out of the copy and starts null. Each copy owns its own cache, which its
// destructor deletes; sharing the pointer would make two destructors free the same cell.
VDataSource_variable::VDataSource_variable(const VDataSource_variable& other)
    : VDataSource(other),
      fContext(other.fContext),
      fFrame(other.fFrame),
      fCurrentElement(other.fCurrentElement),
      fFromOperand(other.fFromOperand) {
  copy_vardef(other.fDefinition, fDefinition);
}

VDataSource_variable::~VDataSource_variable() {
  if (fCache) {
    // The cached cell's contents are released with effcv before the ChampVar itself is deleted.
    effcv(*fCache);
    delete fCache;
  }
}

VDataSource* VDataSource_variable::Clone() const { return new VDataSource_variable(*this); }

// The frame is reset to 0 (the current one) first, so without a context, or when the context does
// not set it, no earlier frame remains.
void VDataSource_variable::Normalize() {
  fFrame = 0;
  if (fContext) fContext->NormalizeVariableName(fDefinition.scope, fDefinition.name, &fFrame);
}

kelp::VString VDataSource_variable::Name() const {
  kelp::VString name;
  TokenStringToVString(fDefinition.name, name);
  return name;
}

bool VDataSource_variable::ReadVariable(ChampVar& cell, bool* kindFixed) {
  // The cell is made undefined before the lookup, so a failed read still leaves a defined empty
  // cell. kindFixed defaults to true, so a missing context or variable counts as a fixed kind.
  BuildEmptyCV(kCV_Undefined, 0, cell);
  if (kindFixed) *kindFixed = true;
  return fContext && fContext->GetVariable(fDefinition.scope, Name(), fFrame, &cell, kindFixed);
}

int32_t VDataSource_variable::ElementIndex(const ChampVar& array) const {
  // In current-element mode the index comes from the array at this moment; for a value that is not
  // an array the result is -1.
  if (!fCurrentElement) return fDefinition.index;
  return IsArrayKind(array.kind) ? GetArrayCurrentIndex(array) : -1;
}

void VDataSource_variable::GetVarDef(vardef& out) const { copy_vardef(fDefinition, out); }

EDataSourceError VDataSource_variable::GetValue(ChampVar* cell) {
  ChampVar variable;
  // The variable is looked up again by scope, name and frame on every read, so a re-created
  // variable is found under the same name.
  if (!ReadVariable(variable)) {
    BuildEmptyCV(kCV_Undefined, 0, *cell);
    return kDS_NoValue;
  }
  if (!IsElementMode()) {
    copy2cv(variable, *cell);
    return kDS_OK;
  }
  bool built = false;
  // In current-element mode the column is always -1, so only the current element of a
  // one-dimensional array is addressed. Otherwise both stored indexes are used.
  EDataSourceError code = GetArrayCVElem(variable, ElementIndex(variable), fCurrentElement ? -1 : fDefinition.index2,
                                         *cell, built, true);
  if (code != kDS_OK) {
    BuildEmptyCV(kCV_Undefined, 0, *cell);
    return code;
  }
  // A built element is copied into fCache, replacing and releasing the previous one. The value
  // handed back therefore stays valid until the next GetValue on this source.
  if (built) {
    // A built element (a legacy pointer record) must outlive the read: the cache keeps it.
    if (!fCache) fCache = new ChampVar;
    else effcv(*fCache);
    copy2cv(*cell, *fCache);
  }
  return kDS_OK;
}

EDataSourceError VDataSource_variable::SetValue(const ChampVar& value, uint32_t flags) {
  if (!fContext) {
    // With no context there is nowhere to store the value, so a payload handed over with the flags
    // is disposed here rather than leaked.
    DisposeHandedOver(value, flags);
    return kDS_NoValue;
  }
  kelp::VString name = Name();
  if (IsElementMode()) {
    // The element is written in place in the variable's own array: the variable keeps its stamp.
    ChampVar* array = fContext->GetVariableValue(fDefinition.scope, name, fFrame);
    if (!array) {
      DisposeHandedOver(value, flags);
      return kDS_NoValue;
    }
    ChampVar incoming;
    copy2cv(value, incoming);
    // The copy's mark is cleared so a mark carried by the source cell does not travel into the
    // array element.
    incoming.refmark = 0;
    // Only the hand-over, convert and boolean-number flags reach SetArrayCVElem; touch and the
    // other options do not apply to an element write.
    int32_t conversion = int32_t(flags & (kDSOption_HandOver | kDSOption_Convert | kDSOption_BoolNumbers));
    return SetArrayCVElem(*array, ElementIndex(*array), fCurrentElement ? -1 : fDefinition.index2, incoming,
                          conversion);
  }
  // Writing a number to a whole array makes that element current. For example, writing 3 sets the
  // current index to 3 and leaves the elements unchanged. The stamp is bumped only when
  // kDSOption_Touch is set.
  if (IsNumericalKind(value.kind)) {
    ChampVar* array = fContext->GetVariableValue(fDefinition.scope, name, fFrame);
    if (array && IsArrayKind(array->kind)) {
      // A number written to a whole array selects its current element.
      SetArrayCurrentIndex(*array, int16_t(cv2long(value)));
      if (flags & kDSOption_Touch) fContext->SetVariable(fDefinition.scope, name, fFrame, nullptr, kSetValueTouchAlways);
      return kDS_OK;
    }
  }
  // Only the touch, take-payload and conversion options are passed to SetVariable.
  uint32_t options = flags & (kSetValueTouchAlways | kSetValueTakePayload | kSetValueConvert | kSetValueConvertFlag);
  // Converting is for a variable whose kind is fixed; any other takes the value's kind.
  ChampVar current;
  bool kindFixed = true;
  // When the variable exists and its kind is not fixed, conversion is dropped so it takes the
  // written value's kind. When the read fails, conversion is kept as requested.
  if (ReadVariable(current, &kindFixed) && !kindFixed) options &= ~kSetValueConvert;
  int32_t code = fContext->SetVariable(fDefinition.scope, name, fFrame, &value, options);
  // -1 means no context holds the name, so the handed-over payload was not consumed and is
  // disposed here.
  if (code == -1) {
    // No context owns the name: nothing took the payload.
    DisposeHandedOver(value, flags);
    return kDS_NoValue;
  }
  // kVariablesFrozenKind maps to a kind mismatch, 0 to success, and any other code to a memory
  // error.
  return code == kVariablesFrozenKind ? kDS_KindMismatch : code == 0 ? kDS_OK : kDS_Memory;
}

bool VDataSource_variable::IsDimmed() {
  return fContext && fContext->IsVariableDimmed(fDefinition.scope, Name(), fFrame);
}

void VDataSource_variable::SetDimmed(bool dimmed) {
  if (fContext) fContext->SetVariableDimmed(fDefinition.scope, Name(), fFrame, dimmed);
}

uint8_t VDataSource_variable::GetValueKind(int16_t* declaredLength) {
  int16_t length = 0;
  uint8_t kind = kCV_Undefined;
  ChampVar variable;
  if (ReadVariable(variable)) {
    // For a whole variable, the declared length is reported only for a fixed string and zeroed
    // otherwise. In element mode the element's length is kept, for example the element size of a
    // string array.
    if (!IsElementMode()) kind = GetCVKind(variable, &length);
    else
      kind = GetArrayElementValueKind(variable, ElementIndex(variable), fCurrentElement ? -1 : fDefinition.index2,
                                      &length);
    if (!IsElementMode() && kind != kCV_FixedString) length = 0;
  }
  if (declaredLength) *declaredLength = length;
  return kind;
}

bool VDataSource_variable::CanChangeKind() {
  // An element always keeps its array's element kind. A whole variable may change kind only when
  // the context reports it as not fixed; a missing variable leaves kindFixed true and answers
  // false.
  if (IsElementMode()) return false;
  ChampVar variable;
  bool kindFixed = true;
  ReadVariable(variable, &kindFixed);
  return !kindFixed;
}

VQ7Pointer* VDataSource_variable::RetainSourcePointer() {
  int32_t element = fDefinition.index, column = fDefinition.index2;
  // The current element is frozen to its index at this moment, so the pointer designates that
  // element even after the array's current index moves. A non-array in this mode gives no pointer.
  if (fCurrentElement) {
    ChampVar variable;
    if (!ReadVariable(variable) || !IsArrayKind(variable.kind)) return nullptr;
    element = GetArrayCurrentIndex(variable);
    column = -1;
  }
  uint32_t frame = fFrame;
  // An unresolved frame is filled in before the pointer is made. A local (scope 0) takes the
  // interpreted context's current stack stamp; any other scope takes the context's number.
  if (frame == 0 && fContext) {
    if (fDefinition.scope == 0) {
      VDBLanguageContext_interpreted* interpreted = fContext->GetContext_interpreted();
      frame = interpreted ? interpreted->GetCurrentStackStamp() : 0;
    } else {
      frame = fContext->GetContextNumber();
    }
  }
  return VQ7Pointer::CreateVariablePointerWithStackFrame(fDefinition.scope, Name(), element, column, frame);
}

uint32_t VDataSource_variable::GetStamp() {
  return fContext ? fContext->GetVariableStamp(fDefinition.scope, Name(), fFrame) : 0;
}

void VDataSource_variable::TouchStamp() {
  if (fContext) fContext->SetVariable(fDefinition.scope, Name(), fFrame, nullptr, kSetValueTouchAlways);
}

calcrec** VDataSource_variable::CreateFormula() {
  VQ7FormulaBuilder builder;
  return builder.PutVariable(fDefinition) ? builder.Create() : nullptr;
}

void VDataSource_variable::Recompute(uint32_t stackFrameID) {
  // Frame 0 and a missing context leave the source unchanged, as does a frame that no link on the
  // stack matches.
  if (stackFrameID == 0 || !fContext) return;
  VDBLanguageContext_interpreted* interpreted = fContext->GetContext_interpreted();
  AStack* stack = interpreted ? interpreted->GetStack() : nullptr;
  cctLink* link = stack ? stack->GetLinkByStackFrameID(stackFrameID) : nullptr;
  if (!link) return;
  // The link's context replaces the source's context when the link has one. Only a local also
  // moves to the new frame; other scopes keep their frame.
  if (link->fContext) fContext = link->fContext;
  if (fDefinition.scope == 0) fFrame = stackFrameID;
}

// ------------------------------------------------------------------------------------------------
// Parameters

ChampVar* GetBlockParameterCell(calcblock* block, int32_t number) {
  // Numbers 0 through fParameterCount are accepted, $0 being the result. A block with a count of 3
  // therefore has cells 0 to 3.
  if (!block || !block->fParameterCells || number < 0 || number > block->fParameterCount) return nullptr;
  return ParameterCell(block->fParameterCells, number);
}

namespace {

// A parameter cell's second byte marks a declared kind.
bool IsDeclared(const ChampVar& cell) { return cell.refmark != 0; }

// Whether the parameter exists and takes the kind written.
bool MayChangeKind(const ChampVar* cell) { return cell && !IsDeclared(*cell); }

// The write rule of a parameter cell (null: no such parameter): a declared parameter keeps its kind,
// and its mark.
EDataSourceError WriteParameterCell(ChampVar* cell, const ChampVar& value, uint32_t flags) {
  if (!cell) {
    VDataSource::DisposeHandedOver(value, flags);
    return kDS_NoValue;
  }
  // The cell is wrapped in a value source. Its last argument is true only for an undeclared cell,
  // so a declared parameter keeps its kind and a write cannot replace it.
  VDataSource_value storage(cell, 0, !IsDeclared(*cell));
  return storage.SetValue(value, flags);
}

// The parameter's value lent (null: no such parameter, kind 5 and -1).
EDataSourceError ReadParameter(ChampVar* cell, ChampVar* out) { return VDataSource_value(cell, 0, false).GetValue(out); }

calcrec** ParameterFormula(int32_t number) {
  VQ7FormulaBuilder builder;
  // The builder takes a 16-bit number, so a parameter beyond INT16_MAX, such as 40000, or a
  // negative one gives no formula.
  return number >= 0 && number <= INT16_MAX && builder.PutParameter(int16_t(number)) ? builder.Create() : nullptr;
}

// The block of stack frame stackFrameID of context's process, or null.
calcblock* FrameBlock(VDBLanguageContext* context, uint32_t stackFrameID) {
  // Each step can fail: no interpreted context, no stack, or no link for the frame gives a null
  // block.
  VDBLanguageContext_interpreted* interpreted = context ? context->GetContext_interpreted() : nullptr;
  AStack* stack = interpreted ? interpreted->GetStack() : nullptr;
  cctLink* link = stack ? stack->GetLinkByStackFrameID(stackFrameID) : nullptr;
  return link ? link->fBlock : nullptr;
}

}  // namespace

ChampVar* VDataSource_parameter::Cell() const { return GetBlockParameterCell(fBlock, fNumber); }

EDataSourceError VDataSource_parameter::GetValue(ChampVar* cell) { return ReadParameter(Cell(), cell); }

EDataSourceError VDataSource_parameter::SetValue(const ChampVar& value, uint32_t flags) {
  return WriteParameterCell(Cell(), value, flags);
}

bool VDataSource_parameter::CanChangeKind() { return MayChangeKind(Cell()); }

VDBLanguageContext* VDataSource_parameter::GetLanguageContext() {
  return fBlock ? fBlock->GetLanguageContext() : nullptr;
}

calcrec** VDataSource_parameter::CreateFormula() { return ParameterFormula(fNumber); }

EDataSourceError VDataSource_parameter::Redefine(uint8_t kind, int16_t declaredLength) {
  // Arrays cannot be declared here. A missing parameter returns before anything changes.
  if (IsArrayKind(kind)) return kDS_Invalid;
  ChampVar* cell = Cell();
  if (!cell) return kDS_NoValue;
  // A fixed string counts as the same kind only when the declared length also matches, so
  // redeclaring an 80-byte string as 40 bytes converts it.
  bool sameKind = cell->kind == kind &&
                  (kind != kCV_FixedString || CVGet<int16_t>(*cell, kCVOff_FixedLength) == declaredLength);
  if (!sameKind) {
    ChampVar converted;
    BuildEmptyCV(kCV_Undefined, 0, converted);
    ChampVar current;
    // The conversion works on a copy whose mark is cleared. When the value cannot convert, an
    // empty value of the requested kind and length replaces it.
    copy2cv(*cell, current);
    current.refmark = 0;
    if (!copycv_adjustetype_uninitialized(current, converted, kind, declaredLength, 0)) {
      effcv(converted);
      BuildEmptyCV(kind, declaredLength, converted);
    }
    effcv(current);
    copy2cv(converted, *cell);
  }
  // The declared mark is set even when the kind already matched, so later writes through
  // WriteParameterCell keep this kind.
  cell->refmark = 1;
  return kDS_OK;
}

ChampVar* VDataSource_contextParameter::Cell() const {
  // The block is looked up from the stack frame at each access, so a Recompute to another frame
  // takes effect on the next read or write.
  return GetBlockParameterCell(FrameBlock(fContext, fStackFrameID), fNumber);
}

EDataSourceError VDataSource_contextParameter::GetValue(ChampVar* cell) { return ReadParameter(Cell(), cell); }

EDataSourceError VDataSource_contextParameter::SetValue(const ChampVar& value, uint32_t flags) {
  return WriteParameterCell(Cell(), value, flags);
}

bool VDataSource_contextParameter::CanChangeKind() { return MayChangeKind(Cell()); }

calcrec** VDataSource_contextParameter::CreateFormula() { return ParameterFormula(fNumber); }

// ------------------------------------------------------------------------------------------------
// Views of command parameters

// Working copies over a variable of the context.
VDataSource_proxy::VDataSource_proxy(VDBLanguageContext* context, const vardef& definition)
    : VDataSource_proxy(static_cast<VDataSource*>(nullptr)) {
  // The proxy is first built with no source, then adopts a variable source with conversion on, so
  // values written to it convert to the variable's fixed kind.
  AdoptSource(new VDataSource_variable(context, definition, kDSOption_Convert));
}

VDataSource_proxy::VDataSource_proxy(VDBLanguageContext* context, uint8_t scope, const unsigned char* name)
    : VDataSource_proxy(static_cast<VDataSource*>(nullptr)) {
  AdoptSource(new VDataSource_variable(context, scope, name, kDSOption_Convert));
}

VDataSource_proxy::VDataSource_proxy(VDBLanguageContext* context, uint8_t scope, const kelp::VString& name)
    : VDataSource_proxy(static_cast<VDataSource*>(nullptr)) {
  AdoptSource(new VDataSource_variable(context, scope, name, kDSOption_Convert));
}

VDataSource_proxy::VDataSource_proxy(VDBLanguageContext* context, champoper_runtime* operand)
    : VDataSource_proxy(static_cast<VDataSource*>(nullptr)) {
  // A missing context or operand leaves the proxy without a source.
  if (!context || !operand) return;
  if (operand->refmark == kMarkWritableValue) {
    // A value to work on in place: the operand cell itself.
    operand->refmark = 0;
    AdoptSource(new VDataSource_value(reinterpret_cast<ChampVar*>(operand),
                                      uint32_t(ConvertToSVOOptions(context->GetJSONConversion())), true));
    return;
  }
  // A plain value holds no name or number to follow: its bytes are never read as a reference.
  if (operand->refmark != kMarkReference) return;
  // Only variable references (both kinds) and parameter references produce a source. Any other
  // reference kind, or a parameter when the context has no calc block, leaves the proxy without
  // one.
  switch (operand->kind) {
    case kRef_Variable9:
    case kRef_Variable:
      AdoptSource(new VDataSource_variable(context, *operand, kDSOption_Convert));
      break;
    case kRef_Parameter:
      if (calcblock* block = context->GetCalcBlock()) {
        // The 16-bit number is widened before abs, so a negative number names the same parameter:
        // -2 gives $2.
        int32_t number = std::abs(int32_t(RefGet<int16_t>(*operand, kRefOff_Parameter)));
        AdoptSource(new VDataSource_parameter(block, number, kDSOption_Convert));
      }
      break;
    default:
      break;
  }
}

VDataSource_array_link::VDataSource_array_link(runtimeq7Link* link, int32_t n)
    : VDataSource_array(static_cast<VDataSource*>(nullptr)), fLink(link) {
  // A parameter that is no place to write into answers as a read-only source: "not assignable".
  VDataSource* source = CreateDataSource(link, n, false);
  // When no writable source can be made, a null source is adopted, so the view always has a source
  // to answer through.
  AdoptSource(source ? source : new VDataSource_null());
}

bool VDataSource_array_link::ResizeForKindAndReport(int32_t size, uint8_t kind, int16_t declaredLength,
                                                    bool emptyFirst) {
  return ResizeArrayForKindAndReport(this, fLink->fBlock, size, kind, declaredLength, emptyFirst);
}

bool VDataSource_array_link::CompatibleKindAndReport(uint8_t kind) {
  if (CompatibleKind(kind)) return true;
  // The error depends on the kind asked for: 73 for real, integer and longint, 72 for the two
  // pointer-array kinds, and 52 for any other kind.
  int16_t error = 52;
  if (kind == kCV_Real || kind == kCV_Integer || kind == kCV_Longint) error = 73;
  else if (kind == kCV_LegacyPointerArray || kind == kCV_PointerArray) error = 72;
  zsyntax(error, fLink);
  return false;
}

VDataSource_blob_link::VDataSource_blob_link(runtimeq7Link* link, int32_t n, bool readOnlyAllowed)
    : VDataSource_blob(static_cast<VDataSource*>(nullptr)), fLink(link) {
  VDataSource* source = CreateDataSource(link, n, readOnlyAllowed);
  AdoptSource(source ? source : new VDataSource_null());
}

char** VDataSource_blob_link::GetBlobAndReport() {
  char** borrowed = nullptr;
  EDataSourceError code = GetBlob(&borrowed);
  char** copy = nullptr;
  // The borrowed handle is duplicated so the caller owns the result. A failed copy becomes a
  // memory error and null. An OK read with no handle gives null.
  if (code == kDS_OK && borrowed && handletohandle(borrowed, &copy) != 0) {
    copy = nullptr;
    code = kDS_Memory;
  }
  // The outcome is passed to ReportDataSourceError on the link's block for the BLOB kind, whatever
  // the code.
  ReportDataSourceError(fLink->fBlock, code, kCV_Blob, false, 0);
  return copy;
}

bool VDataSource_blob_link::SetBlobAndReport(char** handle, bool flag) {
  // SetBlob is called with true, so the handle is taken over by the source. The caller's flag is
  // passed on to the report.
  return ReportDataSourceError(fLink->fBlock, SetBlob(handle, true), kCV_Blob, flag, 0);
}

bool VDataSource_blob_link::IsValidAndReport(bool clearWhenWrong) {
  if (GetValueKind() == kCV_Blob) return true;
  // A wrong kind is either cleared to an empty BLOB, reporting the clear's result, or reported as
  // a kind mismatch.
  EDataSourceError code = clearWhenWrong ? Clear() : kDS_KindMismatch;
  return ReportDataSourceError(fLink->fBlock, code, kCV_Blob, false, 0);
}

VDataSource* CreateDataSourceFromPointer(VDBLanguageContext* context, VQ7Pointer* pointer) {
  if (context == nullptr || pointer == nullptr) return nullptr;
  // Every source made here carries the context's JSON conversion options plus conversion.
  int32_t options = ConvertToSVOOptions(context->GetJSONConversion()) | kCVAdjust_Convert;
  if (pointer->IsVariablePointer()) return new VDataSource_variable(context, pointer, options);
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  VDBBaseContext* base = context->GetBaseContext();
  // A field pointer must resolve to a table and a field numbered from 1, and the context needs a
  // base context. Otherwise no source is made.
  if (!pointer->ResolveFieldPointer(&table, &field) || table == nullptr || field < 1 || base == nullptr) return nullptr;
  return new VDataSource_field(base->GetTableContext(table, true), field, options);
}
