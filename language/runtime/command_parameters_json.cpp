// The JSON readers and result setters of the command parameter API: parameters read as JSON values,
// objects and collections, and results set from them, with the date options of the process's JSON
// setting, whatever way each argument was passed.
#include <cstring>

#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vjson_value.h"

namespace {

constexpr uint8_t kMarkReference = 1;

// The value cell of parameter n when it was passed as a value; null for a reference or a parameter
// not passed.
ChampVar* JSONValueCell(const runtimeq7Link* link, int32_t n) {
  if (!IsParamPassed(link, n)) return nullptr;
  auto* cell = reinterpret_cast<ChampVar*>(link->fParameters[n - 1]);
  if (cell == nullptr || cell->refmark == kMarkReference) return nullptr;
  return cell;
}

// A copy of parameter n (kind 5 when it cannot be read); the source's error in code.
void ReadParamCell(runtimeq7Link* link, int32_t n, ChampVar& out, EDataSourceError& code) {
  BuildEmptyCV(kCV_Undefined, 0, out);
  code = kDS_OK;
  if (ChampVar* cell = JSONValueCell(link, n)) {
    ChampVar view = *cell;
    view.refmark = 0;
    if (!copycv(view, out)) code = kDS_Memory;
    return;
  }
  VDataSource* source = CreateDataSource(link, n, true);
  if (source == nullptr) {
    code = kDS_NoValue;
    return;
  }
  ChampVar borrowed;
  code = source->GetValue(&borrowed);
  if (code == kDS_OK && !copycv(borrowed, out)) code = kDS_Memory;
  source->Release();
}

// The reference that a cell of kind holds, retained; null for another kind or an empty cell.
template <class T>
T* RetainCellReference(runtimeq7Link* link, int32_t n, uint8_t kind, bool silent) {
  ChampVar value;
  EDataSourceError code = kDS_OK;
  ReadParamCell(link, n, value, code);
  T* held = nullptr;
  if (code == kDS_OK && value.kind == kind) {
    held = CVGet<T*>(value, kCVOff_Payload);
    if (held) held->Retain();
  } else if (!silent) {
    ReportDataSourceError(link->fBlock, code == kDS_OK || code == kDS_NoValue ? kDS_KindMismatch : code, kind,
                          false, 0);
  }
  effcv(value);
  return held;
}

// Sets the result to value (taken over) by the value-source rule: a result of kind 5 or 12 takes the
// value's kind, one of a fixed kind converts; a failure reports the kind error of kind.
void SetResultCell(runtimeq7Link* link, ChampVar& value, uint8_t kind) {
  EDataSourceError code = kDS_NotAssignable;
  if (link->fResult != nullptr) {
    VDataSource_value source(link->fResult, kDSOption_Convert, false);
    code = source.SetValue(value, kDSOption_Convert | kDSOption_HandOver);
  } else {
    effcv(value);
  }
  ReportDataSourceError(link->fBlock, code, kind, false, 0);
}

}  // namespace

int32_t GetJSONConversionOptions(const runtimeq7Link* link) {
  VDBLanguageContext* context = link && link->fBlock ? link->fBlock->GetLanguageContext() : nullptr;
  return ConvertJSONOptions(context ? context->GetJSONConversion() : kJSONConversionLocalString);
}

void GetParamJSONValue(runtimeq7Link* link, int32_t n, kelp::VJSONValue& out) {
  if (!IsParamPassed(link, n)) return;
  ChampVar value;
  EDataSourceError code = kDS_OK;
  ReadParamCell(link, n, value, code);
  if (code == kDS_NoValue) code = kDS_OK;  // a variable that holds nothing reads as undefined
  if (code == kDS_OK) code = CVToVJSONValue(value, out, GetJSONConversionOptions(link));
  effcv(value);
  ReportDataSourceError(link->fBlock, code, kCV_AnyNumber, false, 0);
}

kelp::VJSONObject* RetainJSONObjectParam(runtimeq7Link* link, int32_t n, bool silent) {
  return RetainCellReference<kelp::VJSONObject>(link, n, kCV_Object, silent);
}

kelp::VJSONArray* RetainJSONArrayParam(runtimeq7Link* link, int32_t n, bool silent) {
  return RetainCellReference<kelp::VJSONArray>(link, n, kCV_Collection, silent);
}

void returnJSONObject(runtimeq7Link* link, kelp::VJSONObject* object) {
  ChampVar value;
  BuildEmptyCV(kCV_Object, 0, value);
  if (object) object->Retain();
  CVSet<kelp::VJSONObject*>(value, kCVOff_Payload, object);
  SetResultCell(link, value, kCV_Object);
}

void returnJSONArray(runtimeq7Link* link, kelp::VJSONArray* array) {
  ChampVar value;
  BuildEmptyCV(kCV_Collection, 0, value);
  if (array) array->Retain();
  CVSet<kelp::VJSONArray*>(value, kCVOff_Payload, array);
  SetResultCell(link, value, kCV_Collection);
}

void returnJSONValue(runtimeq7Link* link, const kelp::VJSONValue& json, uint8_t kind) {
  if (IsAlphaKind(kind)) kind = kCV_Unicode;
  else if (kind == kCV_LegacyPointer) kind = kCV_Pointer;
  int32_t options = GetJSONConversionOptions(link);
  ChampVar value;
  if (kind == kCV_AnyNumber || kind == kCV_Undefined) {
    VJSONValueToCV_uninitialized(json, value, options);
    SetResultCell(link, value, kind);
    return;
  }
  if (IsArrayKind(kind) && kind != kCV_2DArray) {
    if (NewArray(value, kind, 0, 0) != 0) {
      ReportDataSourceError(link->fBlock, kDS_Memory, kind, false, 0);
      return;
    }
  } else {
    BuildEmptyCV(kind, 0, value);
  }
  bool replaced = false;
  int32_t code = VJSONValueToCV(json, value, options, replaced);
  if (code != 0) {
    effcv(value);
    ReportDataSourceError(link->fBlock, code, kind, false, 0);
    return;
  }
  SetResultCell(link, value, kind);
}
