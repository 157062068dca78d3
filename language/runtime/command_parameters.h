// The command parameter API: what a command routine uses to read its arguments, write back the ones
// passed by reference, set its result and report failures, whatever way each argument was passed.
#pragma once

#include <cstdint>

#include "core/text/datum.h"
#include "core/value/champvar.h"
#include "data/data_source.h"
#include "language/runtime/runtime_link.h"

namespace kelp {
class VString;
}

// The language error for a data-source code (true for 0, else raised on the block and false):
// -1 48; -2 the kind error of the expected kind; -5 59; -6 45; -7 53; any other code -108 with the
// action text (110 when 0). The flag has no effect.
bool ReportDataSourceError(calcblock* block, EDataSourceError code, uint8_t expectedKind, bool flag,
                           int16_t actionText);
// The syntax error that a -2 for a kind raises.
int16_t KindErrorNumber(uint8_t kind);

// The source of parameter n (retained, or null): a reference gives the source of what it designates
// (a variable or element, a parameter $n of the calling method, a field); a value gives a read-only
// source when readOnlyAllowed, else, for a cell the caller marked writable (mark 4, cleared here), a
// source that writes into it; otherwise null. Sources convert between kinds.
VDataSource* CreateDataSource(runtimeq7Link* link, int32_t n, bool readOnlyAllowed);

// Whether parameter n (from 1) was passed.
bool IsParamPassed(const runtimeq7Link* link, int32_t n);
// The kind of parameter n; 5 when it was not passed or cannot be read.
uint8_t GetParamKind(runtimeq7Link* link, int32_t n);
// A deep copy of parameter n into out (kind 5 first).
void GetParamCV(runtimeq7Link* link, int32_t n, ChampVar* out);

// Typed readers: an argument of a kind the reader refuses raises its error and gives the empty value.
int32_t GetLongParam(runtimeq7Link* link, int32_t n);
int16_t GetShortParam(runtimeq7Link* link, int32_t n);
double GetRealParam(runtimeq7Link* link, int32_t n);
bool GetBoolParam(runtimeq7Link* link, int32_t n);
void GetDateParam(runtimeq7Link* link, int32_t n, datum* out);
int32_t GetTimeParam(runtimeq7Link* link, int32_t n);
bool GetStringParam(runtimeq7Link* link, int32_t n, kelp::VString& out);

// Optional readers: each answers whether it wrote its output, which is left alone otherwise.
bool GetLongOptParam(runtimeq7Link* link, int32_t n, int32_t* out);
bool GetShortOptParam(runtimeq7Link* link, int32_t n, int16_t* out);
bool GetRealOptParam(runtimeq7Link* link, int32_t n, double* out);
bool GetBoolOptParam(runtimeq7Link* link, int32_t n, bool* out);
bool GetStringOptParam(runtimeq7Link* link, int32_t n, kelp::VString& out);

// Writers of parameters passed by reference (or of a cell the caller marked writable, mark 4): a
// parameter that cannot be assigned raises 45; a conversion failure the kind error.
bool SetLongParam(runtimeq7Link* link, int32_t n, int32_t value);
bool SetBoolParam(runtimeq7Link* link, int32_t n, bool value);
bool SetTimeParam(runtimeq7Link* link, int32_t n, int32_t seconds);
bool SetDateParam(runtimeq7Link* link, int32_t n, const datum& value);
bool SetRealParam(runtimeq7Link* link, int32_t n, double value);
bool SetStringParam(runtimeq7Link* link, int32_t n, const kelp::VString& value);
// Writes a copy of a value of any kind (a variable not typed takes the value's kind).
bool SetParamCV(runtimeq7Link* link, int32_t n, const ChampVar& value);

// Result setters: an undefined (or untyped) result takes the value's kind; a result of a fixed kind
// converts the value into its kind or reports the kind error.
void returnLong(runtimeq7Link* link, int32_t value);
void returnReal(runtimeq7Link* link, double value);
void returnBool(runtimeq7Link* link, bool value);
void returnDate(runtimeq7Link* link, const datum& value);
void returnTime(runtimeq7Link* link, int32_t seconds);
void returnString(runtimeq7Link* link, const kelp::VString& value);

// The process variable OK of the block's language context: 1 or 0.
void SetOKVariable(runtimeq7Link* link, bool ok);

// ---------------------------------------------------------------------------------------------
// JSON readers and result setters (command_parameters_json.cpp). Values cross with the conversion
// options of the process's JSON date setting (ConvertJSONOptions).

namespace kelp {
class VJSONValue;
class VJSONObject;
class VJSONArray;
}  // namespace kelp

// The conversion options of the JSON date setting of the link's process (its host context's).
int32_t GetJSONConversionOptions(const runtimeq7Link* link);
// Parameter n as a JSON value; a conversion error is reported with kind 12. A parameter that was not
// passed, or that no source reaches, leaves out as it was.
void GetParamJSONValue(runtimeq7Link* link, int32_t n, kelp::VJSONValue& out);
// Parameter n as an object (kind 38) or a collection (42), retained (null when the value holds
// none). Any other kind, or a parameter not passed, gives null and, unless silent, the kind error
// (54 for objects, 52 for collections).
kelp::VJSONObject* RetainJSONObjectParam(runtimeq7Link* link, int32_t n, bool silent);
kelp::VJSONArray* RetainJSONArrayParam(runtimeq7Link* link, int32_t n, bool silent);
// The result becomes the object or the collection (null allowed); the caller keeps its reference.
void returnJSONObject(runtimeq7Link* link, kelp::VJSONObject* object);
void returnJSONArray(runtimeq7Link* link, kelp::VJSONArray* array);
// The result becomes the value converted to kind: 12 (or 5) the value's natural kind (null 255,
// booleans 6, numbers 1, strings 33, objects 38, collections 42, undefined 5, dates 4); an
// alphanumeric kind gives Unicode text (33), kind 23 the pointer kind 40. A value that does not
// convert reports the kind error of the target kind.
void returnJSONValue(runtimeq7Link* link, const kelp::VJSONValue& value, uint8_t kind);
