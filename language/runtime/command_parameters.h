// The command parameter API: what a command routine uses to read its arguments, write back the ones
// passed by reference, set its result and report failures, whatever way each argument was passed.
#pragma once

#include <cstdint>
#include <vector>

#include "core/text/datum.h"
#include "core/value/champvar.h"
#include "language/runtime/data_source.h"
#include "language/runtime/runtime_link.h"

namespace kelp {
class VString;
class VMemoryBuffer;
class VPicture;
class VFile;
}
class VDBLanguageContext;
class VDataSource_array;
class VDataSource_variable;
class VMethodInfo_resource;
class VQ7Pointer;
class VStrataTableProxy;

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
// The source of the variable parameter n names, in the process of target (the process-variable
// commands): a process variable is looked up in target (a local of another frame only in a context
// of the same database), any other variable in the calling context. Null for a value, an operand
// that is no variable, or a variable target cannot reach. Retained.
VDataSource_variable* CreateVariableDataSource(runtimeq7Link* link, int32_t n, VDBLanguageContext* target);
// The source of what the pointer in parameter n designates (a variable or a field); null when the
// parameter holds no pointer or the pointer cannot be resolved. Retained.
VDataSource* CreateDataSourceFromPointerParam(runtimeq7Link* link, int32_t n);
// Resizes the array of source to size elements of kind (texts take the language's text array kind);
// a failure is reported with the array kind that best holds kind, and answers false.
bool ResizeArrayForKindAndReport(VDataSource_array* source, calcblock* block, int32_t size, uint8_t kind,
                                 int16_t declaredLength, bool flag);

// The process variable Document: the text, the file's path in the language's form
// (GetLanguagePathFromVFilePath), or empty text for no file.
void SetDocumentVariable(runtimeq7Link* link, const kelp::VString& path);
void SetDocumentVariable(runtimeq7Link* link, const kelp::VFile* file);

// Checks made by command routines, which return at once on false.
// Whether the command may open a modal dialog now: not while formulas are applied over records
// (syntax error 79).
bool IsModalDialogOK(runtimeq7Link* link);
// Whether the command may run in the block's database: a component without unrestricted access to
// its host refuses it (-10511, shown at once); a remote client's database refuses it (-10513).
bool CheckForbiddenCommandFromComponent(runtimeq7Link* link);
bool CheckForbiddenCommandFromRemote(runtimeq7Link* link);
// Has the engine run its periodic tasks for the process's base context at once (when a base is open).
void SyncThingsToForget(runtimeq7Link* link);


// Whether parameter n (from 1) was passed.
bool IsParamPassed(const runtimeq7Link* link, int32_t n);
// Whether parameter n is passed as the operator `*`.
bool IsStarParam(const runtimeq7Link* link, int32_t n);
// The language context the command runs in, or null.
VDBLanguageContext* GetLinkContext(const runtimeq7Link* link);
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
// A length-prefixed string in the application's script, of at most size bytes in all (a longer text
// is cut at a whole character); an argument that is no text raises 8. False and empty otherwise.
bool GetMacPStringParam(runtimeq7Link* link, int32_t n, uint8_t* out, int32_t size);
// A new handle (the caller frees it) with the text in the application's script; null otherwise.
char** GetTextParam(runtimeq7Link* link, int32_t n);
// A new handle (the caller frees it) with the bytes of the BLOB parameter n passes by reference; a
// value, a missing parameter or another kind raises the kind error. Null for an empty BLOB too.
char** GetBlobParam(runtimeq7Link* link, int32_t n);
// The bytes of a BLOB parameter passed in any way.
bool GetBlobParam(runtimeq7Link* link, int32_t n, kelp::VMemoryBuffer& out);
// A copy of a picture parameter (emptied when there is none).
bool GetVPictureParam(runtimeq7Link* link, int32_t n, kelp::VPicture& out);
// The pointer parameter n holds (emptied when it holds none).
void GetPointerParam(runtimeq7Link* link, int32_t n, kelp::VRefPtr<VQ7Pointer>& out);
// The project method named by parameter n in the block's database (retained); null, with syntax
// error -10728 unless silent, when there is none.
VMethodInfo_resource* RetainMethodInfoParam(runtimeq7Link* link, int32_t n, bool silent);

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
// Texts in the application's script: a length-prefixed string, or bytes.
bool SetMacPStringParam(runtimeq7Link* link, int32_t n, const uint8_t* pstring);
bool SetTextParamFromMacBytes(runtimeq7Link* link, int32_t n, const char* bytes, int64_t size);
// A BLOB: the handle is taken (freed also on failure); the bytes are copied.
bool SetBlobParam(runtimeq7Link* link, int32_t n, char** handle);
bool SetBlobParam(runtimeq7Link* link, int32_t n, const void* bytes, int64_t size);
bool SetVPictureParam(runtimeq7Link* link, int32_t n, const kelp::VPicture& picture);
bool SetPointerParam(runtimeq7Link* link, int32_t n, VQ7Pointer* pointer);
// Makes the array parameter n (a passed parameter) exactly values.size() longint elements holding
// values; a failure is reported for the longint array kind.
bool SetParam_ArrayLong(runtimeq7Link* link, int32_t n, const std::vector<int32_t>& values);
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
void returnString(runtimeq7Link* link, const kelp::UniChar* chars, int32_t count);
// A string in the application's script: an undefined result becomes Unicode text in a Unicode
// language, else a string of declared length 255; a string result keeps its declared length (the
// text is cut at a whole character).
void returnMacPString(runtimeq7Link* link, const uint8_t* pstring);
// Text bytes in the application's script; with adopt the handle is taken, otherwise copied. An
// undefined result becomes a text of those bytes in a language that does not run in Unicode, else a
// Unicode text.
void returnMacTextHandle(runtimeq7Link* link, char** text, bool adopt);
void returnPointer(runtimeq7Link* link, VQ7Pointer* pointer);
void returnTablePointer(runtimeq7Link* link, VStrataTableProxy* table);
void returnFieldPointer(runtimeq7Link* link, VStrataTableProxy* table, int16_t field);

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
