// The data sources over variables, parameters and fields.
#include "language/runtime/language_data_sources.h"

#include <cstring>

#include "core/value/array_elements.h"
#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/variables.h"

VDataSource_variable::VDataSource_variable(VDBLanguageContext* context, const champoper_runtime& reference,
                                           int32_t options)
    : VDataSource(options),
      fContext(context),
      fScope(RefGet<uint8_t>(reference, kRefOff_VarScope)),
      fIndex(RefGet<int32_t>(reference, kRefOff_VarIndex)),
      fIndex2(reference.kind == kRef_Variable ? RefGet<int32_t>(reference, kRefOff_VarIndex2) : -1),
      fFrame(RefGet<uint32_t>(reference, kRefOff_VarFrame)) {
  const char* name = reinterpret_cast<const char*>(&reference) + kRefOff_VarName;
  fName.FromUTF8(std::string_view(name + 1, size_t(uint8_t(name[0]))));
}

VDataSource_variable::VDataSource_variable(VDBLanguageContext* context, const VQ7Pointer* pointer, int32_t options)
    : VDataSource(options), fContext(context), fScope(1), fIndex(-1), fIndex2(-1), fFrame(0) {
  if (!pointer || !pointer->ResolveVariablePointer(context, fScope, fName, fIndex, fIndex2, fFrame)) fContext = nullptr;
}

EDataSourceError VDataSource_variable::GetValue(ChampVar& out) {
  BuildEmptyCV(kCV_Undefined, 0, out);
  ChampVar shared;
  if (!fContext || !fContext->GetVariable(fScope, fName, fFrame, &shared, nullptr)) return kDS_NoValue;
  if (fIndex < 0) return copycv(shared, out) ? kDS_OK : kDS_Memory;
  if (!IsArrayKind(shared.kind)) return kDS_Invalid;
  ChampVar element;
  bool owns = false;
  EDataSourceError code = GetArrayCVElem(shared, fIndex, fIndex2, element, owns, false);
  if (code != kDS_OK) return code;
  if (!copycv(element, out)) code = kDS_Memory;
  if (owns) effcv(element);
  return code;
}

EDataSourceError VDataSource_variable::SetValue(ChampVar& value) {
  if (!fContext) {
    effcv(value);
    return kDS_NotAssignable;
  }
  ChampVar current;
  bool frozen = false;
  bool found = fContext->GetVariable(fScope, fName, fFrame, &current, &frozen);
  if (fIndex >= 0) {
    if (!found || !IsArrayKind(current.kind)) {
      effcv(value);
      return kDS_Invalid;
    }
    // current shares the array's storage: the element is written in place.
    EDataSourceError code = SetArrayCVElem(current, fIndex, fIndex2, value, fOptions | kCVAdjust_Move);
    BuildEmptyCV(kCV_Undefined, 0, value);
    fContext->ReplaceVariable(fScope, fName, fFrame, &current);
    return code;
  }
  if (found && (frozen || IsArrayKind(current.kind)) && current.kind != value.kind) {
    if (IsArrayKind(current.kind)) {
      // An array keeps its kind: another kind cannot replace it.
      effcv(value);
      return kDS_Invalid;
    }
    int32_t code = fContext->SetVariable(fScope, fName, fFrame, &value, kSetValueTakePayload | kSetValueConvert);
    if (code != 0) effcv(value);
    BuildEmptyCV(kCV_Undefined, 0, value);
    return code == 0 ? kDS_OK : code == kVariablesFrozenKind ? kDS_KindMismatch : kDS_Failure;
  }
  int32_t code = fContext->SetVariable(fScope, fName, fFrame, &value, kSetValueTakePayload);
  if (code != 0) effcv(value);
  BuildEmptyCV(kCV_Undefined, 0, value);
  return code == 0 ? kDS_OK : kDS_Failure;
}

uint32_t VDataSource_variable::GetStamp() {
  return fContext ? fContext->GetVariableStamp(fScope, fName, fFrame) : 0;
}

ChampVar* VDataSource_parameter::Cell() const {
  if (!fBlock || !fBlock->fParameterCells || fNumber < 0 || fNumber > fBlock->fParameterCount) return nullptr;
  return ParameterCell(fBlock->fParameterCells, fNumber);
}

EDataSourceError VDataSource_parameter::GetValue(ChampVar& out) {
  BuildEmptyCV(kCV_Undefined, 0, out);
  ChampVar* cell = Cell();
  if (!cell) return kDS_NoValue;
  ChampVar copy = *cell;
  copy.refmark = 0;
  return copycv(copy, out) ? kDS_OK : kDS_Memory;
}

EDataSourceError VDataSource_parameter::SetValue(ChampVar& value) {
  ChampVar* cell = Cell();
  if (!cell) {
    effcv(value);
    return kDS_NotAssignable;
  }
  // A parameter takes the kind of what is written, unless its cell is bound to a typed slot.
  return StoreInto(*cell, value, cell->refmark == 0);
}

EDataSourceError VDataSource_field::GetValue(ChampVar& out) {
  BuildEmptyCV(kCV_Undefined, 0, out);
  return kDS_NoValue;
}

EDataSourceError VDataSource_field::SetValue(ChampVar& value) {
  effcv(value);
  return kDS_NoValue;
}

// ------------------------------------------------------------------------------------------------
// Views of command parameters

VDataSource_array_link::VDataSource_array_link(runtimeq7Link* link, int32_t n)
    : VDataSource_array(CreateDataSource(link, n, false), 0), fLink(link) {}

bool VDataSource_array_link::ResizeForKindAndReport(int32_t size, uint8_t kind, int16_t declaredLength,
                                                    bool emptyFirst) {
  return ResizeArrayForKindAndReport(this, fLink->fBlock, size, kind, declaredLength, emptyFirst);
}

bool VDataSource_array_link::CompatibleKindAndReport(uint8_t kind) {
  if (CompatibleKind(kind)) return true;
  int16_t error = 52;
  if (kind == kCV_Real || kind == kCV_Integer || kind == kCV_Longint) error = 73;
  else if (kind == kCV_LegacyPointerArray || kind == kCV_PointerArray) error = 72;
  zsyntax(error, fLink);
  return false;
}

VDataSource_blob_link::VDataSource_blob_link(runtimeq7Link* link, int32_t n, bool readOnlyAllowed)
    : VDataSource_through(CreateDataSource(link, n, readOnlyAllowed), 0, kDS_KindMismatch, kDS_KindMismatch),
      fLink(link) {}

EDataSourceError VDataSource_blob_link::GetBlob(char*** out) {
  *out = nullptr;
  ChampVar value;
  EDataSourceError code = GetValue(value);
  if (code == kDS_OK && value.kind != kCV_Blob) code = kDS_KindMismatch;
  if (code == kDS_OK) {
    *out = CVGet<char**>(value, kCVOff_BlobHandle);  // the read is a copy: its handle goes to the caller
    BuildEmptyCV(kCV_Undefined, 0, value);
  }
  effcv(value);
  return code;
}

char** VDataSource_blob_link::GetBlobAndReport() {
  char** handle = nullptr;
  ReportDataSourceError(fLink->fBlock, GetBlob(&handle), kCV_Blob, false, 0);
  return handle;
}

bool VDataSource_blob_link::SetBlobAndReport(char** handle, bool flag) {
  return ReportDataSourceError(fLink->fBlock, SetBlob(handle), kCV_Blob, flag, 0);
}

bool VDataSource_blob_link::IsValidAndReport(bool clearWhenWrong) {
  if (GetValueKind() == kCV_Blob) return true;
  EDataSourceError code = clearWhenWrong ? Clear() : kDS_KindMismatch;
  return ReportDataSourceError(fLink->fBlock, code, kCV_Blob, false, 0);
}

VDataSource* CreateDataSourceFromPointer(VDBLanguageContext* context, VQ7Pointer* pointer) {
  if (context == nullptr || pointer == nullptr) return nullptr;
  int32_t options = ConvertToSVOOptions(context->GetJSONConversion()) | kCVAdjust_Convert;
  if (pointer->IsVariablePointer()) return new VDataSource_variable(context, pointer, options);
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  VDBBaseContext* base = context->GetBaseContext();
  if (!pointer->ResolveFieldPointer(&table, &field) || table == nullptr || field < 1 || base == nullptr) return nullptr;
  return new VDataSource_field(base->GetTableContext(table, true), field, options);
}
