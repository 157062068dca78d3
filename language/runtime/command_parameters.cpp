// The command parameter API. An argument passed as a value of the kind a reader wants is read from
// its cell; any other argument is read through a source that converts (a value of another kind
// converts read-only; a reference reads what it designates), so that commands never tell how they
// were called.
#include "language/runtime/command_parameters.h"

#include <cstring>

#include "core/value/conversions.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/operand_reference.h"
#include "platform/basalt/vstring.h"

namespace {

// What "no source could be made" answers in the internal read and write paths.
constexpr EDataSourceError kNoSource = 1;
// The reference mark of a value cell a command may write into.
constexpr uint8_t kMarkWritableValue = 4;
constexpr uint8_t kMarkReference = 1;

ChampVar* ValueCell(const runtimeq7Link* link, int32_t n) {
  if (!IsParamPassed(link, n)) return nullptr;
  auto* cell = reinterpret_cast<ChampVar*>(link->fParameters[n - 1]);
  if (cell == nullptr || cell->refmark == kMarkReference) return nullptr;
  return cell;
}

// Reads parameter n converted to kind into out (which must hold no value); kNoSource when the
// parameter cannot be read.
EDataSourceError SourceRead(runtimeq7Link* link, int32_t n, uint8_t kind, ChampVar& out) {
  BuildEmptyCV(kCV_Undefined, 0, out);
  ChampVar* cell = ValueCell(link, n);
  if (cell == nullptr) return kNoSource;
  if (cell->kind == kCV_Undefined || cell->kind == kCV_Null) return kDS_NoValue;
  if (!copycv_adjustetype_uninitialized(*cell, out, kind, 0, kCVAdjust_Convert)) {
    effcv(out);
    return kDS_KindMismatch;
  }
  return kDS_OK;
}

// Writes value (moved from) into parameter n; kNoSource when the parameter cannot be assigned.
EDataSourceError SourceWrite(runtimeq7Link* link, int32_t n, ChampVar& value) {
  ChampVar* cell = ValueCell(link, n);
  if (cell == nullptr || cell->refmark != kMarkWritableValue) return kNoSource;
  cell->refmark = 0;
  return DataSourceSetValue(*cell, value, true, kCVAdjust_Convert);
}

bool WriteParam(runtimeq7Link* link, int32_t n, ChampVar& value, uint8_t kind) {
  EDataSourceError code = SourceWrite(link, n, value);
  effcv(value);
  if (code == kNoSource) {
    zsyntax(45, link);
    return false;
  }
  return ReportDataSourceError(link->fBlock, code, kind, false, 0);
}

// Sets the result through the value-source rule: a result of kind 5 or 12 takes the value's kind,
// any other converts.
void SetResult(runtimeq7Link* link, ChampVar& value, uint8_t kind) {
  ChampVar* result = link->fResult;
  EDataSourceError code = kDS_Failure;
  if (result != nullptr) {
    bool mayChangeKind = result->kind == kCV_Undefined || result->kind == kCV_AnyNumber;
    if (IsAlphaKind(result->kind) && value.kind == kCV_Longint) {
      // A text result takes the number's text.
      kelp::VString text;
      text.AppendLong(CVGet<int32_t>(value, kCVOff_Payload));
      effcv(value);
      VStringToCV(text, value);
    }
    code = DataSourceSetValue(*result, value, mayChangeKind, kCVAdjust_Convert);
  }
  effcv(value);
  ReportDataSourceError(link->fBlock, code, kind, false, 0);
}

template <class T>
void BuildScalar(ChampVar& cv, uint8_t kind, T value) {
  BuildEmptyCV(kind, 0, cv);
  CVSet<T>(cv, kCVOff_Payload, value);
}

}  // namespace

int16_t KindErrorNumber(uint8_t kind) {
  switch (kind) {
    case kCV_String: case kCV_Text: case kCV_FixedString: case kCV_Unicode: return 8;
    case kCV_Real: case kCV_Integer: case kCV_Longint: return 7;
    case kCV_LegacyPicture: case kCV_Picture: return 64;
    case kCV_Date: return 32;
    case kCV_Boolean: return 55;
    case kCV_RealArray: case kCV_IntegerArray: case kCV_LongintArray: return 73;
    case kCV_LegacyPointerArray: case kCV_PointerArray: return 72;
    default: return IsArrayKind(kind) ? 52 : 54;
  }
}

bool ReportDataSourceError(calcblock* block, EDataSourceError code, uint8_t expectedKind, bool, int16_t actionText) {
  int16_t number = 0;
  switch (code) {
    case kDS_OK: return true;
    case kDS_Failure: number = 48; break;
    case kDS_KindMismatch: number = KindErrorNumber(expectedKind); break;
    case kDS_Invalid: number = 59; break;
    case kDS_NotAssignable: number = 45; break;
    case kDS_IndexOutOfRange: number = 53; break;
    default:
      procerr7(block, actionText == 0 ? 110 : actionText, -108);
      return false;
  }
  SyntaxError(block, number, 0);
  return false;
}

bool IsParamPassed(const runtimeq7Link* link, int32_t n) {
  return link != nullptr && n >= 1 && n <= link->fParameterCount && link->fParameters != nullptr;
}

uint8_t GetParamKind(runtimeq7Link* link, int32_t n) {
  if (!IsParamPassed(link, n)) return kCV_Undefined;
  if (ChampVar* cell = ValueCell(link, n)) return cell->kind;
  return kCV_Undefined;
}

void GetParamCV(runtimeq7Link* link, int32_t n, ChampVar* out) {
  BuildEmptyCV(kCV_Undefined, 0, *out);
  if (ChampVar* cell = ValueCell(link, n)) {
    if (!copycv(*cell, *out)) ReportDataSourceError(link->fBlock, kDS_Memory, kCV_AnyNumber, false, 0);
  }
}

int32_t GetLongParam(runtimeq7Link* link, int32_t n) {
  int32_t value = 0;
  if (ChampVar* cell = ValueCell(link, n)) {
    if (!CVToLong(*cell, &value, false)) {
      zsyntax(7, link);
      return 0;
    }
  }
  return value;
}

int16_t GetShortParam(runtimeq7Link* link, int32_t n) {
  int32_t value = GetLongParam(link, n);
  if (value < -32768 || value > 32767) {
    zsyntax(53, link);
    return 0;
  }
  return int16_t(value);
}

namespace {

// A reader of one kind: the value path when the cell already has it, else the converting source.
template <class T>
T ReadAs(runtimeq7Link* link, int32_t n, uint8_t kind, T empty) {
  ChampVar* cell = ValueCell(link, n);
  if (cell != nullptr && cell->kind == kind) return CVGet<T>(*cell, kCVOff_Payload);
  ChampVar value;
  EDataSourceError code = SourceRead(link, n, kind, value);
  if (code == kNoSource) return empty;
  T result = empty;
  if (ReportDataSourceError(link->fBlock, code, kind, false, 0)) result = CVGet<T>(value, kCVOff_Payload);
  effcv(value);
  return result;
}

}  // namespace

double GetRealParam(runtimeq7Link* link, int32_t n) { return ReadAs<double>(link, n, kCV_Real, 0.0); }

bool GetBoolParam(runtimeq7Link* link, int32_t n) {
  if (IsNumericalKind(GetParamKind(link, n))) return GetLongParam(link, n) != 0;
  return ReadAs<uint8_t>(link, n, kCV_Boolean, 0) != 0;
}

void GetDateParam(runtimeq7Link* link, int32_t n, datum* out) {
  *out = ReadAs<datum>(link, n, kCV_Date, datum{0, 0, 0});
}

int32_t GetTimeParam(runtimeq7Link* link, int32_t n) { return ReadAs<int32_t>(link, n, kCV_Time, 0); }

bool GetStringParam(runtimeq7Link* link, int32_t n, kelp::VString& out) {
  ChampVar* cell = ValueCell(link, n);
  if (cell == nullptr) return false;
  if (!CVToString(*cell, out)) {
    zsyntax(8, link);
    return false;
  }
  return true;
}

bool GetLongOptParam(runtimeq7Link* link, int32_t n, int32_t* out) {
  ChampVar* cell = ValueCell(link, n);
  int32_t value = 0;
  if (cell == nullptr || !CVToLong(*cell, &value, false)) return false;
  *out = value;
  return true;
}

bool GetShortOptParam(runtimeq7Link* link, int32_t n, int16_t* out) {
  if (!IsParamPassed(link, n) || !IsNumericalKind(GetParamKind(link, n))) return false;
  *out = GetShortParam(link, n);
  return true;
}

bool GetRealOptParam(runtimeq7Link* link, int32_t n, double* out) {
  if (!IsParamPassed(link, n) || !IsNumericalKind(GetParamKind(link, n))) return false;
  *out = GetRealParam(link, n);
  return true;
}

bool GetBoolOptParam(runtimeq7Link* link, int32_t n, bool* out) {
  uint8_t kind = GetParamKind(link, n);
  if (!IsParamPassed(link, n) || (kind != kCV_Boolean && !IsNumericalKind(kind))) return false;
  *out = GetBoolParam(link, n);
  return true;
}

bool GetStringOptParam(runtimeq7Link* link, int32_t n, kelp::VString& out) {
  if (!IsParamPassed(link, n) || !IsAlphaKind(GetParamKind(link, n))) return false;
  return GetStringParam(link, n, out);
}

bool SetLongParam(runtimeq7Link* link, int32_t n, int32_t value) {
  ChampVar cv;
  BuildScalar<int32_t>(cv, kCV_Longint, value);
  return WriteParam(link, n, cv, kCV_Longint);
}

bool SetBoolParam(runtimeq7Link* link, int32_t n, bool value) {
  ChampVar cv;
  BuildScalar<uint8_t>(cv, kCV_Boolean, value ? 1 : 0);
  return WriteParam(link, n, cv, kCV_Boolean);
}

bool SetTimeParam(runtimeq7Link* link, int32_t n, int32_t seconds) {
  ChampVar cv;
  BuildScalar<int32_t>(cv, kCV_Time, seconds);
  return WriteParam(link, n, cv, kCV_Time);
}

bool SetDateParam(runtimeq7Link* link, int32_t n, const datum& value) {
  ChampVar cv;
  BuildScalar<datum>(cv, kCV_Date, value);
  return WriteParam(link, n, cv, kCV_Date);
}

bool SetRealParam(runtimeq7Link* link, int32_t n, double value) {
  ChampVar cv;
  BuildScalar<double>(cv, kCV_Real, value);
  return WriteParam(link, n, cv, kCV_Real);
}

bool SetStringParam(runtimeq7Link* link, int32_t n, const kelp::VString& value) {
  ChampVar cv;
  BuildEmptyCV(kCV_Undefined, 0, cv);
  VStringToCV(value, cv);
  return WriteParam(link, n, cv, kCV_Text);
}

namespace {

// The direct case of the numeric setters: an undefined result, or one of the value's own kind.
template <class T>
bool SetResultDirectly(runtimeq7Link* link, uint8_t kind, T value) {
  ChampVar* result = link->fResult;
  if (result == nullptr || (result->kind != kCV_Undefined && result->kind != kind)) return false;
  DisposeCV(*result);
  BuildScalar<T>(*result, kind, value);
  return true;
}

template <class T>
void ReturnScalar(runtimeq7Link* link, uint8_t kind, T value, bool direct) {
  if (direct && SetResultDirectly<T>(link, kind, value)) return;
  ChampVar cv;
  BuildScalar<T>(cv, kind, value);
  SetResult(link, cv, kind);
}

}  // namespace

void returnLong(runtimeq7Link* link, int32_t value) { ReturnScalar<int32_t>(link, kCV_Longint, value, true); }
void returnReal(runtimeq7Link* link, double value) { ReturnScalar<double>(link, kCV_Real, value, true); }
void returnBool(runtimeq7Link* link, bool value) { ReturnScalar<uint8_t>(link, kCV_Boolean, value ? 1 : 0, false); }
void returnDate(runtimeq7Link* link, const datum& value) { ReturnScalar<datum>(link, kCV_Date, value, false); }
void returnTime(runtimeq7Link* link, int32_t seconds) { ReturnScalar<int32_t>(link, kCV_Time, seconds, false); }

void returnString(runtimeq7Link* link, const kelp::VString& value) {
  ChampVar* result = link->fResult;
  if (result != nullptr && (result->kind == kCV_Undefined || result->kind == kCV_Unicode)) {
    DisposeCV(*result);
    BuildEmptyCV(kCV_Undefined, 0, *result);
    VStringToCV(value, *result);
    return;
  }
  ChampVar cv;
  BuildEmptyCV(kCV_Undefined, 0, cv);
  VStringToCV(value, cv);
  SetResult(link, cv, kCV_Text);
}

void SetOKVariable(runtimeq7Link* link, bool ok) {
  if (link->fBlock != nullptr && link->fBlock->GetLanguageContext() != nullptr)
    link->fBlock->GetLanguageContext()->SetOKVariable(ok);
}
