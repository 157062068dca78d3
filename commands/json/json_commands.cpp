// The JSON commands: language values to JSON text and back, references inside objects resolved, and
// objects checked against a JSON Schema.
#include <cstring>

#include "structure/q7_database.h"
#include "commands/json/json_command_support.h"
#include "commands/json/json_commands.h"
#include "core/text/localization_manager.h"
#include "core/value/values_json.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_cloner.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_pointer_resolver.h"
#include "platform/basalt/vjson_validator.h"

using kelp::VJSONArray;
using kelp::VJSONObject;
using kelp::VJSONValue;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The JSON date setting of the call's process: 0 UTC texts, 1 local texts, 2 JSON dates.
int32_t DateSetting(const runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  // Without a language context, the setting falls back to local texts. A call with no process
  // therefore still writes local dates.
  return context ? context->GetJSONConversion() : kJSONConversionLocalString;
}

// The writer options of a setting, indented or not.
int32_t WriterOptions(const runtimeq7Link* link, bool indented) {
  // The setting is read here and again by Stringify for the writer itself, so both reads must see
  // the same process setting.
  int32_t setting = DateSetting(link);
  int32_t options = kelp::JSON_WRITER_BASE;
  if (indented) options |= kelp::JSON_WRITER_INDENT;
  // Setting 2 gives BASE|DATE_TEXT and setting 1 gives BASE|LOCAL_DATES. Setting 0 (UTC texts)
  // adds no date flag and leaves BASE alone, plus INDENT when asked.
  if (setting == kJSONConversionLocalString) options |= kelp::JSON_WRITER_LOCAL_DATES;
  else if (setting == kJSONConversionDate) options |= kelp::JSON_WRITER_DATE_TEXT;
  return options;
}

// The importer options of the setting.
int32_t ImporterOptions(const runtimeq7Link* link, bool pathsAndLines) {
  int32_t options = kelp::JSON_IMPORT_BASE | kelp::JSON_IMPORT_BASE2;
  // Only the JSON-date setting asks the importer to read date texts back as dates. The tests show
  // the same text read back with a different kind under setting 2 than under UTC.
  if (DateSetting(link) == kJSONConversionDate) options |= kelp::JSON_IMPORT_DATES;
  // With this flag the importer records where each value was found, and do_JSONParse later
  // attaches that record to the parsed object.
  if (pathsAndLines) options |= kelp::JSON_IMPORT_PATHS_LINES;
  return options;
}

VString Stringify(runtimeq7Link* link, const ChampVar& value, bool indented) {
  // The writer receives both the flag set built above and the raw setting.
  VJSONWriterQ7 writer(GetLinkContext(link), WriterOptions(link, indented), DateSetting(link));
  VString text;
  writer.StringifyCV(value, text);
  return text;
}

// A deep copy of an object, so that resolving references never changes the caller's own value.
VRefPtr<VJSONObject> CloneObject(VJSONObject* object) {
  VJSONObject* copy = nullptr;
  kelp::VJSONCloner cloner;
  // A failed clone answers an empty pointer. do_JSONResolvePointers then answers only "success":
  // false, and do_JSONValidate answers false with an empty errors array.
  if (cloner.CloneObject(object, &copy) != kelp::VE_OK) return VRefPtr<VJSONObject>();
  return VRefPtr<VJSONObject>::Adopt(copy);
}

VRefPtr<VJSONObject> NewObject() { return VRefPtr<VJSONObject>::Adopt(new VJSONObject()); }

}  // namespace

void do_JSONStringify(runtimeq7Link* link) {
  ChampVar value;
  GetParamCV(link, 1, &value);
  // A star as the second parameter asks for indented text; for example, a one-element collection
  // gives "[\n\t1\n]".
  VString text = Stringify(link, value, IsStarParam(link, 2));
  // The value read from parameter 1 is freed once the text exists; nothing here keeps it
  // afterwards.
  effcv(value);
  returnString(link, text);
}

void do_JSONStringifyArray(runtimeq7Link* link) {
  // When the source is null, the read is skipped and the undefined value built below is
  // stringified.
  VDataSource* source = CreateDataSource(link, 1, true);
  ChampVar value;
  BuildEmptyCV(kCV_Undefined, 0, value);
  if (source) {
    ChampVar borrowed;
    EDataSourceError code = source->GetValue(&borrowed);
    // A read that succeeded but could not be copied is reported as a memory error.
    if (code == kDS_OK && !copycv(borrowed, value)) code = kDS_Memory;
    // The source is released before the error is reported, so it is released on every path,
    // including the early return below.
    source->Release();
    // When the report answers false, the command ends without setting any result.
    if (!ReportDataSourceError(link->fBlock, code, kCV_AnyNumber, false, 0)) return;
  }
  VString text = Stringify(link, value, IsStarParam(link, 2));
  effcv(value);
  // The answer always reads as a JSON array. Empty text becomes "[]", text that does not start
  // with "[" is wrapped (a lone "5" would become "[5]"), and text already starting with "[" is
  // kept.
  if (text.IsEmpty()) {
    text = VString("[]");
  } else if (text.View().front() != u'[') {
    VString wrapped("[");
    wrapped.AppendString(text);
    wrapped.AppendUTF8("]");
    text = wrapped;
  }
  returnString(link, text);
}

void do_JSONParse(runtimeq7Link* link) {
  VString text;
  GetStringParam(link, 1, text);
  uint8_t kind = kCV_AnyNumber;
  bool star = IsStarParam(link, 2);
  // Parameter 2 is either a star or a kind. When it is a kind, the star is looked for in parameter
  // 3, as in JSON to value(text;Is object;*). With no kind, kCV_AnyNumber stays as the asked kind.
  if (!star && IsParamPassed(link, 2)) {
    kind = uint8_t(GetLongParam(link, 2));
    star = IsStarParam(link, 3);
  }
  kelp::VJSONImporter importer(text, ImporterOptions(link, star));
  VJSONValue value;
  kelp::VError err = importer.Parse(value);
  // The paths-and-lines record is added only after a successful parse, only to an object result,
  // and only when the asked kind allows an object. Parsing "[1]" with Is collection and a star
  // adds nothing.
  if (star && err == kelp::VE_OK && (kind == kCV_Object || kind == kCV_AnyNumber) && value.IsObject())
    value.GetObject()->SetProperty(kelp::VJSONImporter::sNameOfThePropertyWithPathsAndLines,
                                   VJSONValue(importer.GetPathsLines()));
  // The value is answered even when Parse failed, in the asked kind.
  returnJSONValue(link, value, kind);
}

void do_JSONParseArray(runtimeq7Link* link) {
  // The target must be an array; anything else raises syntax error 52 before the text is read.
  if (!IsArrayKind(GetParamKind(link, 2))) {
    zsyntax(52, link);
    return;
  }
  VString text;
  if (!GetStringParam(link, 1, text)) return;
  VJSONValue value;
  kelp::VJSONImporter importer(text, ImporterOptions(link, false));
  if (importer.Parse(value) != kelp::VE_OK) return;  // the importer's error; the array keeps its elements
  // Only a successful parse reaches this line, which writes the parsed value into the array of
  // parameter 2.
  SetParamJSONValue(link, 2, value, kCV_2DArray);
}

void do_JSONResolvePointers(runtimeq7Link* link) {
  // A first parameter that is not an object leaves object null, which ends below as "success":
  // false.
  VRefPtr<VJSONObject> object = VRefPtr<VJSONObject>::Adopt(RetainJSONObjectParam(link, 1, false));
  VString rootFolder;
  bool merge = false;
  if (IsParamPassed(link, 2)) {
    VRefPtr<VJSONObject> options = VRefPtr<VJSONObject>::Adopt(RetainJSONObjectParam(link, 2, false));
    if (options) {
      // A missing "rootFolder" leaves the text empty, and "merge" is on only when its property
      // IsTrue, so both options default to off.
      options->GetProperty(VString("rootFolder")).GetString(rootFolder);
      merge = options->GetProperty(VString("merge")).IsTrue();
    }
  }
  VQ7Database* database = GetLinkDatabase(link);
  VRefPtr<kelp::VFolder> folder = VRefPtr<kelp::VFolder>::Adopt(
      rootFolder.IsEmpty() ? RetainQ7Folder(40, false, database) : CreateVFolderFromLanguagePath(database, rootFolder, false));
  // A root folder that does not exist is treated the same as no folder.
  if (folder && !folder->Exists()) folder = nullptr;
  VRefPtr<VJSONObject> result = NewObject();
  VRefPtr<VJSONObject> copy = object ? CloneObject(object.Get()) : VRefPtr<VJSONObject>();
  // With no object, no clone or no folder, the answer holds only "success": false, with neither
  // "errors" nor "value".
  if (!copy || !folder) {
    result->SetProperty(VString("success"), VJSONValue(false));
    returnJSONObject(link, result.Get());
    return;
  }
  VJSONValue value(copy.Get());
  // The resolver gets the whole document for "#/..." references and the folder path as the base
  // for file references. In the tests, "y": {"$ref": "#/x"} ends as 3 once x's file reference
  // gives 3.
  kelp::VJSONPointerResolver resolver(value, folder->GetPath());
  resolver.ResolveRecursively(value, merge);
  bool success = !resolver.HasErrors();
  result->SetProperty(VString("success"), VJSONValue(success));
  if (!success) result->SetProperty(VString("errors"), VJSONValue(resolver.GetErrors()));
  // The value is answered even on failure, and unresolved references stay as written, for example
  // {"$ref":"../secret.json"}.
  result->SetProperty(VString("value"), value);
  returnJSONObject(link, result.Get());
}

void do_JSONValidate(runtimeq7Link* link) {
  VJSONValue value;
  VJSONValue schema;
  GetParamJSONValue(link, 1, value);
  GetParamJSONValue(link, 2, schema);
  // Value and schema must both be objects; otherwise error 59 is raised and false is answered.
  if (!value.IsObject() || !schema.IsObject()) {
    zsyntax(59, link);
    returnBool(link, false);
    return;
  }
  // The schema's references first, in a copy: files come from the Resources folder.
  VRefPtr<VJSONObject> resolvedSchema = CloneObject(schema.GetObject());
  VRefPtr<VJSONArray> errors = VRefPtr<VJSONArray>::Adopt(new VJSONArray());
  bool success = false;
  if (resolvedSchema) {
    // Schema files are always read from folder 40, since no root folder option exists here.
    // Without that folder the resolver gets an empty path.
    VRefPtr<kelp::VFolder> resources = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(40, false, GetLinkDatabase(link)));
    VJSONValue schemaValue(resolvedSchema.Get());
    kelp::VJSONPointerResolver resolver(schemaValue, resources ? resources->GetPath() : kelp::VFilePath());
    // Merge is always on when resolving a schema.
    resolver.ResolveRecursively(schemaValue, true);
    // A resolution error replaces validation. One error object (code 1, a localized message, null
    // path fields) becomes the only entry, and success stays false.
    if (resolver.HasErrors()) {
      VRefPtr<VJSONObject> error = NewObject();
      error->SetProperty(kelp::VJSONValidator::ErrorInfo_code, VJSONValue(kelp::Real(1)));
      error->SetProperty(kelp::VJSONValidator::ErrorInfo_message,
                         VJSONValue(gs(VString("VJSONValidatorValError_System3"), "The schema's references could not be resolved.")));
      error->SetProperty(kelp::VJSONValidator::ErrorInfo_jsonPath, VJSONValue());
      error->SetProperty(kelp::VJSONValidator::ErrorInfo_schemaPaths, VJSONValue());
      errors->Push(VJSONValue(error.Get()));
    } else {
      // Validate appends its findings to errors and answers whether none were found.
      success = kelp::VJSONValidator(value, schemaValue).Validate(errors);
    }
  }
  // If cloning failed, the answer is success false with an empty errors array.
  VRefPtr<VJSONObject> result = NewObject();
  result->SetProperty(kelp::VJSONValidator::ErrorInfo_success, VJSONValue(success));
  result->SetProperty(kelp::VJSONValidator::ErrorInfo_errors, VJSONValue(errors.Get()));
  returnJSONObject(link, result.Get());
}
