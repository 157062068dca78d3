// The command parameter API. An argument passed as a value of the kind a reader wants is read from
// its cell; any other argument is read through a source that converts (a value of another kind
// converts read-only; a reference reads what it designates), so that commands never tell how they
// were called.
#include "language/runtime/command_parameters.h"

#include <cstdlib>
#include <cstring>
#include <functional>

#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/value/array_elements.h"
#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "language/runtime/base_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/current_process.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/definition/legacy_language.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"
#include "structure/method_list.h"

namespace {

// The option word of the sources bound to parameters: the JSON conversion setting of the process,
// and conversion between kinds (the bit is set, never added: a setting whose word is already 4 stays
// 4 rather than becoming the boolean-number bit).
uint32_t SourceOptions(const runtimeq7Link* link) {
  // Without a block or a language context, the JSON conversion setting defaults to 1.
  VDBLanguageContext* context = link->fBlock ? link->fBlock->GetLanguageContext() : nullptr;
  int32_t setting = context ? context->GetJSONConversion() : 1;
  return ConvertToSVOOptions(setting) | kCVAdjust_Convert;
}

// Returns the cell of a parameter passed as a value. It is null when parameter n (1-based, stored
// at index n - 1) was not passed, is null, or is a reference, so callers fall back to
// CreateDataSource.
ChampVar* ValueCell(const runtimeq7Link* link, int32_t n) {
  if (!IsParamPassed(link, n)) return nullptr;
  auto* cell = reinterpret_cast<ChampVar*>(link->fParameters[n - 1]);
  if (cell == nullptr || cell->refmark == kMarkReference) return nullptr;
  return cell;
}

// A retained source, released when it goes.
struct SourceRef {
  // Takes over the one reference CreateDataSource returns. Copying is deleted so that reference is
  // released exactly once.
  explicit SourceRef(VDataSource* source) : fSource(source) {}
  ~SourceRef() {
    if (fSource) fSource->Release();
  }
  SourceRef(const SourceRef&) = delete;
  SourceRef& operator=(const SourceRef&) = delete;
  VDataSource* operator->() const { return fSource; }
  explicit operator bool() const { return fSource != nullptr; }
  VDataSource* fSource;
};

// Writes through a source that may not be read-only. When none can be made, the command reports
// error 45, the same number ReportDataSourceError gives a not-assignable source; any other outcome
// of write is reported against kind.
bool WriteParam(runtimeq7Link* link, int32_t n, uint8_t kind,
                const std::function<EDataSourceError(VDataSource&)>& write) {
  SourceRef source(CreateDataSource(link, n, false));
  if (!source) {
    zsyntax(45, link);
    return false;
  }
  return ReportDataSourceError(link->fBlock, write(*source.fSource), kind, false, 0);
}

}  // namespace

// Answers a new source with one reference for the caller, or null. A reference gives a field,
// variable or parameter source. A value gives a read-only source when readOnlyAllowed, else a
// writable one only for a cell marked writable.
VDataSource* CreateDataSource(runtimeq7Link* link, int32_t n, bool readOnlyAllowed) {
  if (!IsParamPassed(link, n)) return nullptr;
  uint32_t options = SourceOptions(link);
  auto* cell = reinterpret_cast<ChampVar*>(link->fParameters[n - 1]);
  if (cell == nullptr) return nullptr;
  calcblock* block = link->fBlock;
  if (cell->refmark == kMarkReference) {
    const auto& reference = *reinterpret_cast<const champoper_runtime*>(cell);
    switch (reference.kind) {
      case kRef_Field: {
        VStrataTableProxy* table = nullptr;
        int16_t field = 0;
        // The field reference is resolved against the block's default table; a reference that
        // cannot be resolved gives no source.
        if (!GetFieldFromCy(block ? block->fDefaultTable : nullptr, reference, &table, &field)) return nullptr;
        return new VDataSource_field(link->GetTableContext(table), field, options);
      }
      // Both variable reference kinds need the block's language context.
      case kRef_Variable9:
      case kRef_Variable: {
        VDBLanguageContext* context = block ? block->GetLanguageContext() : nullptr;
        return context ? new VDataSource_variable(context, reference, options) : nullptr;
      }
      case kRef_Parameter: {
        // The stored number may be negative and its magnitude is used, so -3 and 3 both name
        // parameter 3. That number must not exceed the block's parameter count.
        int32_t number = std::abs(int32_t(RefGet<int16_t>(reference, kRefOff_Parameter)));
        if (!block || !block->fParameterCells || number > block->fParameterCount) return nullptr;
        return new VDataSource_parameter(block, number, options);
      }
      // Other reference kinds, operators included, have no source.
      default:
        return nullptr;
    }
  }
  if (readOnlyAllowed) return new VDataSource_const_value(cell, options);
  // The writable mark is cleared before the value source takes the cell.
  if (cell->refmark == kMarkWritableValue) {
    cell->refmark = 0;
    return new VDataSource_value(cell, options, true);
  }
  return nullptr;
}

namespace {

// Sets the result through the value-source rule: a result of kind 5 or 12 takes the value's kind,
// any other converts.
void SetResult(runtimeq7Link* link, ChampVar& value, uint8_t kind) {
  // With no result cell the code stays kDS_NotAssignable, reported as error 45, and the value goes
  // to effcv.
  EDataSourceError code = kDS_NotAssignable;
  if (link->fResult != nullptr) {
    // The value is set with both the convert and hand-over options, and the outcome is reported
    // against kind.
    VDataSource_value source(link->fResult, kDSOption_Convert, false);
    code = source.SetValue(value, kDSOption_Convert | kDSOption_HandOver);
  } else {
    effcv(value);
  }
  ReportDataSourceError(link->fBlock, code, kind, false, 0);
}

// Builds an empty cell of kind, then writes value at the payload offset.
template <class T>
void BuildScalar(ChampVar& cv, uint8_t kind, T value) {
  BuildEmptyCV(kind, 0, cv);
  CVSet<T>(cv, kCVOff_Payload, value);
}

}  // namespace

// Gives the error number for a value that is not of the expected kind. It is 8 for any text kind
// and 7 for numbers; e.g. an expected longint array gives 73, another array kind 52, anything else
// 54.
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

// Answers true only for kDS_OK. The listed codes raise a syntax error with their number; any other
// code, such as kDS_Memory, raises procerr7 with actionText (110 when it is 0) and -108.
bool ReportDataSourceError(calcblock* block, EDataSourceError code, uint8_t expectedKind, bool, int16_t actionText) {
  int16_t number = 0;
  switch (code) {
    case kDS_OK: return true;
    case kDS_NoValue: number = 48; break;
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

// Parameters are numbered from 1: n must lie in 1..fParameterCount and the parameter array must
// exist.
bool IsParamPassed(const runtimeq7Link* link, int32_t n) {
  return link != nullptr && n >= 1 && n <= link->fParameterCount && link->fParameters != nullptr;
}

bool IsStarParam(const runtimeq7Link* link, int32_t n) {
  constexpr uint8_t kStarOperatorCode = 3;  // the code of `*` in an operator reference
  // Only a non-null entry that is an operator reference qualifies; a value or any other reference
  // gives false.
  if (!IsParamPassed(link, n) || link->fParameters[n - 1] == 0) return false;
  const auto* block = reinterpret_cast<const champoper_runtime*>(link->fParameters[n - 1]);
  return block->refmark == 1 && block->kind == kRef_Operator &&
         RefGet<uint8_t>(*block, kRefOff_Operator) == kStarOperatorCode;
}

VDBLanguageContext* GetLinkContext(const runtimeq7Link* link) {
  return link && link->fBlock ? link->fBlock->GetLanguageContext() : nullptr;
}

// A value cell answers its own kind. Any other argument answers the kind its read-only source
// reports, or kCV_Undefined when no source can be made.
uint8_t GetParamKind(runtimeq7Link* link, int32_t n) {
  if (!IsParamPassed(link, n)) return kCV_Undefined;
  if (ChampVar* cell = ValueCell(link, n)) return cell->kind;
  SourceRef source(CreateDataSource(link, n, true));
  return source ? source->GetValueKind() : uint8_t(kCV_Undefined);
}

void GetParamCV(runtimeq7Link* link, int32_t n, ChampVar* out) {
  // out is made an empty undefined cell first, so it is defined even when reading fails.
  BuildEmptyCV(kCV_Undefined, 0, *out);
  if (ChampVar* cell = ValueCell(link, n)) {
    // The copy drops the cell's mark, so out receives a plain value. A failed copy reports
    // kDS_Memory, that is procerr7 110, -108.
    ChampVar copy = *cell;
    copy.refmark = 0;
    if (!copycv(copy, *out)) ReportDataSourceError(link->fBlock, kDS_Memory, kCV_AnyNumber, false, 0);
    return;
  }
  SourceRef source(CreateDataSource(link, n, true));
  if (!source) return;
  ChampVar borrowed;
  // The source's value is copied into out; a failed copy turns an OK read into kDS_Memory.
  EDataSourceError code = source->GetValue(&borrowed);
  if (code == kDS_OK && !copycv(borrowed, *out)) code = kDS_Memory;
  ReportDataSourceError(link->fBlock, code, kCV_AnyNumber, false, 0);
}

// A value cell converts through CVToLong and reports error 7 with 0 answered when it cannot. An
// unpassed parameter gives no source and answers 0 without any error.
int32_t GetLongParam(runtimeq7Link* link, int32_t n) {
  int32_t value = 0;
  if (ChampVar* cell = ValueCell(link, n)) {
    if (!CVToLong(*cell, &value, false)) {
      zsyntax(7, link);
      return 0;
    }
    return value;
  }
  SourceRef source(CreateDataSource(link, n, true));
  // Any reported source error leaves 0.
  if (source && !ReportDataSourceError(link->fBlock, source->GetLong(&value), kCV_Longint, false, 0)) value = 0;
  return value;
}

int16_t GetShortParam(runtimeq7Link* link, int32_t n) {
  int32_t value = GetLongParam(link, n);
  // Values outside the int16 range report error 53 and answer 0: e.g. 40000 gives 0, while 32767
  // passes. A failed long read has already answered 0, which passes this check.
  if (value < -32768 || value > 32767) {
    zsyntax(53, link);
    return 0;
  }
  return int16_t(value);
}

namespace {

// A reader of one kind: the value path when the cell already has it, else the converting source.
template <class T>
T ReadAs(runtimeq7Link* link, int32_t n, uint8_t kind, T empty,
         EDataSourceError (VDataSource::*read)(T*)) {
  ChampVar* cell = ValueCell(link, n);
  // This is the fast path: a value cell of exactly kind is read from its payload without
  // conversion. A longint cell read as a real, for example, goes through the converting source
  // instead.
  if (cell != nullptr && cell->kind == kind) return CVGet<T>(*cell, kCVOff_Payload);
  SourceRef source(CreateDataSource(link, n, true));
  if (!source) return empty;
  T value = empty;
  // Any error is reported against kind, and the empty value is answered.
  if (!ReportDataSourceError(link->fBlock, ((*source.fSource).*read)(&value), kind, false, 0)) return empty;
  return value;
}

}  // namespace

double GetRealParam(runtimeq7Link* link, int32_t n) {
  return ReadAs<double>(link, n, kCV_Real, 0.0, &VDataSource::GetReal);
}

bool GetBoolParam(runtimeq7Link* link, int32_t n) {
  // Any numerical argument is read as a long, so 2 or -1 gives true and 0 gives false.
  if (IsNumericalKind(GetParamKind(link, n))) return GetLongParam(link, n) != 0;
  ChampVar* cell = ValueCell(link, n);
  // A boolean cell answers its payload byte directly.
  if (cell != nullptr && cell->kind == kCV_Boolean) return CVGet<uint8_t>(*cell, kCVOff_Payload) != 0;
  return ReadAs<bool>(link, n, kCV_Boolean, false, &VDataSource::GetBool);
}

// On failure the date is all zeros.
void GetDateParam(runtimeq7Link* link, int32_t n, datum* out) {
  *out = ReadAs<datum>(link, n, kCV_Date, datum{0, 0, 0}, &VDataSource::GetDate);
}

int32_t GetTimeParam(runtimeq7Link* link, int32_t n) {
  return ReadAs<int32_t>(link, n, kCV_Time, 0, &VDataSource::GetTime);
}

bool GetStringParam(runtimeq7Link* link, int32_t n, kelp::VString& out) {
  // Any value cell converts through CVToString, reporting error 8 when it cannot. After a failed
  // source read, out keeps its old contents.
  if (ChampVar* cell = ValueCell(link, n)) {
    if (!CVToString(*cell, out)) {
      zsyntax(8, link);
      return false;
    }
    return true;
  }
  SourceRef source(CreateDataSource(link, n, true));
  if (!source) return false;
  kelp::VString text;
  if (!ReportDataSourceError(link->fBlock, source->GetString(text), kCV_Text, false, 0)) return false;
  out = text;
  return true;
}

// A value that cannot convert reports no error here, and out is written only when the answer is
// true. An unpassed parameter answers false.
bool GetLongOptParam(runtimeq7Link* link, int32_t n, int32_t* out) {
  if (!IsParamPassed(link, n)) return false;
  int32_t value = 0;
  if (ChampVar* cell = ValueCell(link, n)) {
    if (!CVToLong(*cell, &value, false)) return false;
  } else {
    SourceRef source(CreateDataSource(link, n, true));
    if (!source || source->GetLong(&value) != kDS_OK) return false;
  }
  *out = value;
  return true;
}

bool GetShortOptParam(runtimeq7Link* link, int32_t n, int16_t* out) {
  // Only numerical arguments are taken. GetShortParam may still report error 53 and store 0 for a
  // number outside the int16 range, while true is answered.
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
  if (!IsParamPassed(link, n)) return false;
  uint8_t kind = GetParamKind(link, n);
  // Only boolean and numerical arguments are taken; a number is true when it is nonzero.
  if (kind != kCV_Boolean && !IsNumericalKind(kind)) return false;
  *out = GetBoolParam(link, n);
  return true;
}

bool GetStringOptParam(runtimeq7Link* link, int32_t n, kelp::VString& out) {
  // Only alphanumeric arguments are taken.
  if (!IsParamPassed(link, n) || !IsAlphaKind(GetParamKind(link, n))) return false;
  return GetStringParam(link, n, out);
}

bool SetLongParam(runtimeq7Link* link, int32_t n, int32_t value) {
  // Each setter writes through a writable source of the parameter; the kind given is the one named
  // in a mismatch error.
  return WriteParam(link, n, kCV_Longint, [value](VDataSource& s) { return s.SetLong(value); });
}

bool SetBoolParam(runtimeq7Link* link, int32_t n, bool value) {
  return WriteParam(link, n, kCV_Boolean, [value](VDataSource& s) { return s.SetBool(value); });
}

bool SetTimeParam(runtimeq7Link* link, int32_t n, int32_t seconds) {
  return WriteParam(link, n, kCV_Time, [seconds](VDataSource& s) { return s.SetTime(seconds); });
}

bool SetDateParam(runtimeq7Link* link, int32_t n, const datum& value) {
  return WriteParam(link, n, kCV_Date, [&value](VDataSource& s) { return s.SetDate(value); });
}

bool SetRealParam(runtimeq7Link* link, int32_t n, double value) {
  return WriteParam(link, n, kCV_Real, [value](VDataSource& s) { return s.SetReal(value); });
}

bool SetStringParam(runtimeq7Link* link, int32_t n, const kelp::VString& value) {
  return WriteParam(link, n, kCV_Text, [&value](VDataSource& s) { return s.SetString(value); });
}

bool SetParamCV(runtimeq7Link* link, int32_t n, const ChampVar& value) {
  // The value is written with the source's own options rather than a fixed set.
  return WriteParam(link, n, kCV_AnyNumber,
                    [&value](VDataSource& s) { return s.SetValue(value, s.GetOptions()); });
}

namespace {

// The direct case of the numeric setters: an undefined result, or one of the value's own kind.
template <class T>
bool SetResultDirectly(runtimeq7Link* link, uint8_t kind, T value) {
  // Succeeds only when the result cell exists and is undefined or already of kind. Its old content
  // is disposed and the scalar is built in place without conversion; otherwise it answers false
  // and the caller converts.
  ChampVar* result = link->fResult;
  if (result == nullptr || (result->kind != kCV_Undefined && result->kind != kind)) return false;
  DisposeCV(*result);
  BuildScalar<T>(*result, kind, value);
  return true;
}

template <class T>
void ReturnScalar(runtimeq7Link* link, uint8_t kind, T value, bool direct) {
  // direct false skips the in-place path and always converts through SetResult.
  if (direct && SetResultDirectly<T>(link, kind, value)) return;
  ChampVar cv;
  BuildScalar<T>(cv, kind, value);
  SetResult(link, cv, kind);
}

}  // namespace

// Longs and reals try the in-place path first; booleans, dates and times always go through
// SetResult.
void returnLong(runtimeq7Link* link, int32_t value) { ReturnScalar<int32_t>(link, kCV_Longint, value, true); }
void returnReal(runtimeq7Link* link, double value) { ReturnScalar<double>(link, kCV_Real, value, true); }
void returnBool(runtimeq7Link* link, bool value) { ReturnScalar<uint8_t>(link, kCV_Boolean, value ? 1 : 0, false); }
void returnDate(runtimeq7Link* link, const datum& value) { ReturnScalar<datum>(link, kCV_Date, value, false); }
void returnTime(runtimeq7Link* link, int32_t seconds) { ReturnScalar<int32_t>(link, kCV_Time, seconds, false); }

void returnString(runtimeq7Link* link, const kelp::VString& value) {
  // An undefined or Unicode result is rebuilt in place from value. Any other result receives it
  // through the converting value source, a failure reported against the text kind.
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
  // Without a block or a language context, nothing is set.
  if (link->fBlock != nullptr && link->fBlock->GetLanguageContext() != nullptr)
    link->fBlock->GetLanguageContext()->SetOKVariable(ok);
}

// ------------------------------------------------------------------------------------------------
// Readers of texts in the script, BLOBs, pictures, pointers and methods

bool GetMacPStringParam(runtimeq7Link* link, int32_t n, uint8_t* out, int32_t size) {
  // The length byte is zeroed first, so a failed read leaves an empty string; with a size of 0 the
  // buffer is not touched.
  if (size > 0) out[0] = 0;
  if (ChampVar* cell = ValueCell(link, n)) {
    // Only text kinds are taken from a value cell; any other kind reports error 8.
    if (!IsAlphaKind(cell->kind)) {
      zsyntax(8, link);
      return false;
    }
    CVToMacPString(*cell, out, size, true);
    return true;
  }
  SourceRef source(CreateDataSource(link, n, true));
  if (!source) return false;
  return ReportDataSourceError(link->fBlock, source->GetMacPString(out, size), kCV_Text, false, 0);
}

char** GetTextParam(runtimeq7Link* link, int32_t n) {
  char** text = nullptr;
  // A value cell of a text kind converts into a handle. A failed conversion reports a memory error
  // and answers the handle as it stands.
  if (ChampVar* cell = ValueCell(link, n)) {
    if (!IsAlphaKind(cell->kind)) {
      zsyntax(8, link);
      return nullptr;
    }
    if (!CVToMacTextHandle(*cell, &text)) ReportDataSourceError(link->fBlock, kDS_Memory, kCV_Text, false, 0);
    return text;
  }
  SourceRef source(CreateDataSource(link, n, true));
  // When the source read fails, its handle goes to effhandle and null is answered.
  if (source && !ReportDataSourceError(link->fBlock, source->GetMacTextHandle(&text), kCV_Text, false, 0)) {
    effhandle(text);
    return nullptr;
  }
  return text;
}

char** GetBlobParam(runtimeq7Link* link, int32_t n) {
  VDataSource_blob_link source(link, n, false);
  return source.GetBlobAndReport();
}

bool GetBlobParam(runtimeq7Link* link, int32_t n, kelp::VMemoryBuffer& out) {
  // Always reads through a source, even for a blob value cell, and reports an error against
  // kCV_Blob.
  SourceRef source(CreateDataSource(link, n, true));
  if (!source) return false;
  return ReportDataSourceError(link->fBlock, source->GetBlob(out), kCV_Blob, false, 0);
}

bool GetVPictureParam(runtimeq7Link* link, int32_t n, kelp::VPicture& out) {
  ChampVar* cell = ValueCell(link, n);
  // A picture cell is copied directly, and a cell holding no picture gives an empty one.
  if (cell != nullptr && cell->kind == kCV_Picture) {
    out = CVPicture(*cell) ? *CVPicture(*cell) : kelp::VPicture();
    return true;
  }
  SourceRef source(CreateDataSource(link, n, true));
  if (!source) {
    out = kelp::VPicture();
    return false;
  }
  // out is emptied first, so a failed read leaves an empty picture rather than the old one.
  out = kelp::VPicture();
  return ReportDataSourceError(link->fBlock, source->GetVPicture(out), kCV_Picture, false, 0);
}

void GetPointerParam(runtimeq7Link* link, int32_t n, kelp::VRefPtr<VQ7Pointer>& out) {
  // out is cleared first and cleared again on a reported error, so it holds a pointer only on
  // success.
  out = kelp::VRefPtr<VQ7Pointer>();
  SourceRef source(CreateDataSource(link, n, true));
  if (!source) return;
  if (!ReportDataSourceError(link->fBlock, source->GetPointer(out), kCV_LegacyPointer, false, 0)) out = nullptr;
}

VMethodInfo_resource* RetainMethodInfoParam(runtimeq7Link* link, int32_t n, bool silent) {
  kelp::VString name;
  VQ7Database* database = link->GetDatabase();
  VMethodInfo_resource* method = nullptr;
  // The name comes from an optional text parameter, so a missing or non-text argument finds no
  // method. A name not found among the database's runnable methods raises -10728 unless silent.
  if (GetStringOptParam(link, n, name) && database != nullptr) method = database->RetainRunnableMethodInfo(name);
  if (method == nullptr && !silent) zsyntax(-10728, link);
  return method;
}

// ------------------------------------------------------------------------------------------------
// Writers of texts in the script, BLOBs, pictures, pointers and arrays

bool SetMacPStringParam(runtimeq7Link* link, int32_t n, const uint8_t* pstring) {
  return WriteParam(link, n, kCV_Text, [pstring](VDataSource& s) { return s.SetMacPString(pstring); });
}

bool SetTextParamFromMacBytes(runtimeq7Link* link, int32_t n, const char* bytes, int64_t size) {
  return WriteParam(link, n, kCV_Text, [bytes, size](VDataSource& s) { return s.SetMacString(bytes, size); });
}

bool SetBlobParam(runtimeq7Link* link, int32_t n, char** handle) {
  // taken records whether a writable source existed. Without one the lambda never runs, so the
  // handle goes to effhandle here instead of to SetBlob.
  bool taken = false;
  bool written = WriteParam(link, n, kCV_Blob, [handle, &taken](VDataSource& s) {
    taken = true;
    return s.SetBlob(handle);
  });
  if (!taken) effhandle(handle);
  return written;
}

bool SetBlobParam(runtimeq7Link* link, int32_t n, const void* bytes, int64_t size) {
  return WriteParam(link, n, kCV_Blob, [bytes, size](VDataSource& s) { return s.SetBlobData(bytes, size); });
}

bool SetVPictureParam(runtimeq7Link* link, int32_t n, const kelp::VPicture& picture) {
  return WriteParam(link, n, kCV_Picture, [&picture](VDataSource& s) { return s.SetVPicture(picture); });
}

bool SetPointerParam(runtimeq7Link* link, int32_t n, VQ7Pointer* pointer) {
  return WriteParam(link, n, kCV_LegacyPointer, [pointer](VDataSource& s) { return s.SetPointer(pointer); });
}

bool SetParam_ArrayLong(runtimeq7Link* link, int32_t n, const std::vector<int32_t>& values) {
  VDataSource_array_link array(link, n);
  // The longs are written, and the array is flushed only when that succeeds. A failure is reported
  // as a longint-array error, with action text 62 for codes that have no syntax number.
  EDataSourceError code = array.SetLongs(values.data(), int32_t(values.size()), 1, true);
  if (code == kDS_OK) code = array.Flush();
  return ReportDataSourceError(link->fBlock, code, kCV_LongintArray, false, 62);
}

// ------------------------------------------------------------------------------------------------
// Result setters of texts in the script and pointers

namespace {

// Sets the result through a value source over the result cell (which converts into a fixed kind),
// reporting a failure for kind.
void ReturnThrough(runtimeq7Link* link, uint8_t kind, const std::function<EDataSourceError(VDataSource&)>& write) {
  // The source converts into the result cell's kind, and the outcome is reported against kind.
  VDataSource_value source(link->fResult, kDSOption_Convert, false);
  ReportDataSourceError(link->fBlock, write(source), kind, false, 0);
}

bool IsUnicodeRoot(const runtimeq7Link* link) {
  // False when there is no block, context or root.
  VDBLanguageContext* context = link->fBlock ? link->fBlock->GetLanguageContext() : nullptr;
  return context && context->GetRoot() && context->GetRoot()->WithUnicodeLanguage();
}

// Stores a length-prefixed string into a string cell of its declared length: cut to that length, and
// a string that reaches it cut back to a whole character.
void StoreFixedString(ChampVar& cell, const uint8_t* pstring) {
  // Stores at most declared bytes: a 15-byte string in a cell declared 10 keeps 10 bytes, and
  // because it reached 10 _truncate cuts it back to a whole character. A 6-byte string is copied
  // whole.
  int16_t declared = CVGet<int16_t>(cell, kCVOff_FixedLength);
  uint8_t length = pstring[0] <= declared ? pstring[0] : uint8_t(declared);
  unsigned char* stored = reinterpret_cast<unsigned char*>(&cell) + kCVOff_FixedString;
  stored[0] = length;
  std::memcpy(stored + 1, pstring + 1, length);
  if (length >= declared) _truncate(stored, declared);
}

}  // namespace

void returnString(runtimeq7Link* link, const kelp::UniChar* chars, int32_t count) {
  // A count of 0 or less answers an empty string.
  returnString(link, count > 0 ? kelp::VString(chars, count) : kelp::VString());
}

void returnMacPString(runtimeq7Link* link, const uint8_t* pstring) {
  ChampVar* result = link->fResult;
  // An undefined result takes a Unicode string in a Unicode root. Otherwise it becomes a fixed
  // string of declared length 255, which any length-prefixed string fits.
  if (result != nullptr && result->kind == kCV_Undefined) {
    if (IsUnicodeRoot(link)) {
      kelp::VString text;
      MacStringToVString(reinterpret_cast<const char*>(pstring + 1), pstring[0], text);
      VStringToCV(text, *result);
    } else {
      BuildEmptyCV(kCV_FixedString, 255, *result);
      StoreFixedString(*result, pstring);
    }
    return;
  }
  // A fixed-string result keeps its kind and declared length, and the text is cut to fit.
  if (result != nullptr && result->kind == kCV_FixedString) {
    StoreFixedString(*result, pstring);
    return;
  }
  // Any other result receives the bytes through the converting value source.
  ReturnThrough(link, kCV_Text, [pstring](VDataSource& s) { return s.SetMacPString(pstring); });
}

void returnMacTextHandle(runtimeq7Link* link, char** text, bool adopt) {
  // Without adopt a copy of the handle is made, so the caller's own handle is left alone. A failed
  // copy reports 110, -108 and returns nothing.
  if (!adopt && text != nullptr) {
    char** copy = nullptr;
    if (handletohandle(text, &copy) != 0) {
      procerr(link->fBlock, 110, -108);
      return;
    }
    text = copy;
  }
  ChampVar* result = link->fResult;
  // An undefined result in a root that is not Unicode receives the bytes as a text cell.
  if (result != nullptr && result->kind == kCV_Undefined && !IsUnicodeRoot(link)) {
    // A language that does not run in Unicode keeps the bytes as a text.
    ccrecord record{0, nullptr};
    // The bytes are copied into the record, and the handle then goes to effhandle whether or not
    // that copy succeeded.
    bool stored = record.Assign(text ? *text : nullptr, gethsize(text));
    effhandle(text);
    if (!stored) {
      procerr(link->fBlock, 110, -108);
      return;
    }
    BuildEmptyCV(kCV_Text, 0, *result);
    CVSet<ccrecord>(*result, kCVOff_Payload, record);
    return;
  }
  ReturnThrough(link, kCV_Text, [text](VDataSource& s) { return s.SetMacTextHandle(text); });
}

void returnPointer(runtimeq7Link* link, VQ7Pointer* pointer) {
  ReturnThrough(link, kCV_LegacyPointer, [pointer](VDataSource& s) { return s.SetPointer(pointer); });
}

void returnTablePointer(runtimeq7Link* link, VStrataTableProxy* table) {
  // The pointer created here is released after returnPointer, and a null pointer is passed on all
  // the same.
  VQ7Pointer* pointer = VQ7Pointer::CreateTablePointer(table);
  returnPointer(link, pointer);
  if (pointer) pointer->Release();
}

void returnFieldPointer(runtimeq7Link* link, VStrataTableProxy* table, int16_t field) {
  VQ7Pointer* pointer = VQ7Pointer::CreateFieldPointer(table, field);
  returnPointer(link, pointer);
  if (pointer) pointer->Release();
}

// ------------------------------------------------------------------------------------------------
// Sources bound for commands

VDataSource_variable* CreateVariableDataSource(runtimeq7Link* link, int32_t n, VDBLanguageContext* target) {
  // Only variable references qualify: a value cell or any other reference kind gives null, as does
  // a block without a language context.
  if (!IsParamPassed(link, n) || ValueCell(link, n) != nullptr) return nullptr;
  const auto& reference = *reinterpret_cast<const champoper_runtime*>(link->fParameters[n - 1]);
  if (reference.kind != kRef_Variable && reference.kind != kRef_Variable9) return nullptr;
  VDBLanguageContext* own = link->fBlock ? link->fBlock->GetLanguageContext() : nullptr;
  if (own == nullptr) return nullptr;
  int32_t options = SourceOptions(link);
  // A scope byte other than 1, or no target, binds the variable in the calling context.
  if (RefGet<uint8_t>(reference, kRefOff_VarScope) != 1 || target == nullptr)
    return new VDataSource_variable(own, reference, options);
  champoper_runtime copy = reference;
  uint32_t frame = RefGet<uint32_t>(reference, kRefOff_VarFrame);
  // A nonzero frame names a variable that is looked up again in target by name and frame; if none
  // is found, the answer is null.
  if (frame != 0) {
    const char* name = reinterpret_cast<const char*>(&reference) + kRefOff_VarName;
    kelp::VString text;
    // The name is length-prefixed UTF-8 whose first byte is the byte count; e.g. bytes 3, 'a',
    // 'b', 'c' read as "abc".
    text.FromUTF8(std::string_view(name + 1, size_t(uint8_t(name[0]))));
    VDBLanguageContext* holder = target->GetVariableContext(1, text, frame);
    if (holder == nullptr) return nullptr;
    // A holder under another parent owner is accepted only when both roots belong to the same
    // database. The copy's frame is then reset to 0.
    if (holder->GetParentOwner() != target->GetParentOwner()) {
      VDBLanguageRoot* holderRoot = holder->GetRoot();
      VDBLanguageRoot* targetRoot = target->GetRoot();
      if (!holderRoot || !targetRoot || holderRoot->GetDatabase() != targetRoot->GetDatabase()) return nullptr;
      RefSet<uint32_t>(copy, kRefOff_VarFrame, 0);
    }
  }
  return new VDataSource_variable(target, copy, options);
}

VDataSource* CreateDataSourceFromPointerParam(runtimeq7Link* link, int32_t n) {
  // Null when the parameter holds no pointer or reading it failed; otherwise the source is made in
  // the calling block's context.
  kelp::VRefPtr<VQ7Pointer> pointer;
  GetPointerParam(link, n, pointer);
  VDBLanguageContext* context = link->fBlock ? link->fBlock->GetLanguageContext() : nullptr;
  return pointer ? CreateDataSourceFromPointer(context, pointer.Get()) : nullptr;
}

bool ResizeArrayForKindAndReport(VDataSource_array* source, calcblock* block, int32_t size, uint8_t kind,
                                 int16_t declaredLength, bool flag) {
  // Text kinds, single or array, become the Unicode array kind in a Unicode root and the text
  // array kind otherwise.
  if (kind == kCV_Text || kind == kCV_TextArray || kind == kCV_Unicode || kind == kCV_UnicodeArray) {
    VDBLanguageContext* context = block ? block->GetLanguageContext() : nullptr;
    bool unicode = context && context->GetRoot() && context->GetRoot()->WithUnicodeLanguage();
    kind = unicode ? kCV_UnicodeArray : kCV_TextArray;
  }
  // A null source is reported as kDS_NoValue, error 48. Flush runs only after a successful resize,
  // which implies a source.
  EDataSourceError code = source ? source->ResizeForKind(size, kind, declaredLength, flag) : kDS_NoValue;
  if (code == kDS_OK) code = source->Flush();
  if (code == kDS_OK) return true;
  uint8_t arrayKind = kind;
  int16_t length = declaredLength;
  // GuessBestArrayKind refines the kind named in a mismatch error using the declared length.
  // Action text 62 covers errors without a syntax number.
  GuessBestArrayKind(arrayKind, length);
  return ReportDataSourceError(block, code, arrayKind, false, 62);
}

// ------------------------------------------------------------------------------------------------
// System variables and the checks made by command routines

void SetDocumentVariable(runtimeq7Link* link, const kelp::VString& path) {
  if (link->fBlock != nullptr && link->fBlock->GetLanguageContext() != nullptr)
    link->fBlock->GetLanguageContext()->SetDocumentVariable(path);
}

void SetDocumentVariable(runtimeq7Link* link, const kelp::VFile* file) {
  // A null file empties the document variable.
  SetDocumentVariable(link, file ? GetLanguagePathFromVFilePath(file->GetPath()) : kelp::VString());
}

bool IsModalDialogOK(runtimeq7Link* link) {
  // Outside a language process, a dialog is always allowed.
  if (!RunsLanguageProcess()) return true;
  // No drag context exists yet, so a drag-over event never forbids a dialog.
  VDBLanguageContext* context = link->fBlock ? link->fBlock->GetLanguageContext() : nullptr;
  // A positive refusal depth in the context refuses the dialog with error 79.
  if (context != nullptr && context->GetDialogRefusalDepth() > 0) {
    zsyntax(79, link);
    return false;
  }
  return true;
}

namespace {

// The error that refuses the command here, with the command's name.
VErrorQ7_generic* NewForbiddenCommandError(runtimeq7Link* link, int16_t number) {
  // The error carries the command's name under "command_name", looked up by the link's command
  // number.
  auto* error = new VErrorQ7_generic(number);
  kelp::VString name;
  VLegacyLanguage::sInstance.GetCommandName(link->fCommandNumber, name);
  error->SetParameter(kelp::VString("command_name"), name);
  return error;
}

}  // namespace

bool CheckForbiddenCommandFromComponent(runtimeq7Link* link) {
  VQ7Database* database = link->GetDatabase();
  // Only a component without unrestricted host access is refused, with -10511; a link without a
  // database passes.
  if (database == nullptr || !database->IsComponent() || database->IsUnrestrictedAccessToHostFromCommands())
    return true;
  ThrowErrorAndRelease(nullptr, NewForbiddenCommandError(link, -10511), false);
  return false;
}

bool CheckForbiddenCommandFromRemote(runtimeq7Link* link) {
  // A link whose host database is remote is refused with -10513, raised on the link's block.
  if (!link->IsHostDatabaseRemote()) return true;
  ThrowErrorAndRelease(link->fBlock, NewForbiddenCommandError(link, -10513), false);
  return false;
}

void SyncThingsToForget(runtimeq7Link* link) {
  // Runs the engine base's periodic tasks for this process's engine context; if any step of the
  // chain is missing, nothing runs.
  VDBLanguageContext* context = link->fBlock ? link->fBlock->GetLanguageContext() : nullptr;
  VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
  CStrataBaseContext* engineContext = base ? base->GetStrataBaseContext() : nullptr;
  CStrataBase* engineBase = engineContext ? engineContext->GetOwner() : nullptr;
  if (engineBase) engineBase->ExecutePeriodicTasks(engineContext);
}
