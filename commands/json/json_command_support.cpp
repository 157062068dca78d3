// What the JSON and object commands share.
#include "commands/json/json_command_support.h"

#include "structure/q7_database.h"
#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/runtime/operand_reference.h"
#include "platform/basalt/vjson_shared_locker.h"
#include "language/runtime/interpreter_errors.h"
#include "platform/basalt/vjson_value.h"

// Follows context, then root, then database; a null at any step gives null.
VQ7Database* GetLinkDatabase(const runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  return root ? root->GetDatabase() : nullptr;
}

kelp::VJSONObject* RetainObjectOfParam(runtimeq7Link* link, int32_t n, bool create, VDataSource** outSource) {
  // Cleared first so that every early return leaves the caller's source pointer null.
  if (outSource) *outSource = nullptr;
  VDataSource* source = CreateDataSource(link, n, !create);
  if (!source) {
    // A missing source raises an error only when create is asked for; otherwise it gives null
    // quietly.
    if (create) zsyntax(45, link);
    return nullptr;
  }
  ChampVar value;  // borrowed
  EDataSourceError code = source->GetValue(&value);
  // A source with no value yet counts as empty, so it gets a new object with create and null
  // without.
  if (code == kDS_NoValue) code = kDS_OK;
  kelp::VJSONObject* object = nullptr;
  // An object kind with a null payload falls through to the create branch, like undefined and
  // null.
  if (code == kDS_OK && value.kind == kCV_Object && CVObject(value)) {
    object = CVObject(value);
    object->Retain();
  } else if (code == kDS_OK && value.kind != kCV_Object && value.kind != kCV_Undefined && value.kind != kCV_Null) {
    code = kDS_KindMismatch;
  } else if (code == kDS_OK && create) {
    // The object ends with two references: one goes into the stored cell handed to the source, and
    // one is returned. If the store fails, the returned reference is dropped and the answer is
    // null.
    object = new kelp::VJSONObject();
    ChampVar stored;
    BuildEmptyCV(kCV_Object, 0, stored);
    object->Retain();
    CVSet<kelp::VJSONObject*>(stored, kCVOff_Payload, object);
    code = source->SetValue(stored, source->GetOptions() | kDSOption_HandOver);
    if (code != kDS_OK) {
      object->Release();
      object = nullptr;
    }
  }
  // Every error path has already left object null, so only the source needs releasing here.
  if (!ReportDataSourceError(link->fBlock, code, kCV_Object, false, 0)) {
    source->Release();
    return nullptr;
  }
  // A requested source stays retained for the caller, who must release it.
  if (outSource) *outSource = source;
  else source->Release();
  return object;
}

kelp::VRefPtr<kelp::VJSONSharedLocker> ClaimShared(kelp::VJSONObject* object) {
  return kelp::VRefPtr<kelp::VJSONSharedLocker>::Adopt(new kelp::VJSONSharedLocker(object, object->GetStorageLocker()));
}

kelp::VRefPtr<kelp::VJSONSharedLocker> ClaimShared(kelp::VJSONArray* array) {
  return kelp::VRefPtr<kelp::VJSONSharedLocker>::Adopt(new kelp::VJSONSharedLocker(array, array->GetStorageLocker()));
}

namespace {

kelp::VRefPtr<kelp::VJSONSharedLocker> ClaimedOrReported(runtimeq7Link* link, kelp::VRefPtr<kelp::VJSONSharedLocker> locked,
                                                         bool shared) {
  // A collection or object that is not shared passes with its locker as is. A shared one passes
  // only when the claim is in use. Otherwise the language error is raised only for a deadlock, and
  // the answer is null.
  if (!shared || locked->IsInUse()) return locked;
  if (locked->IsDeadlocked()) zsyntax(kErrQ7SharedDeadlock, link);
  return nullptr;
}

}  // namespace

kelp::VRefPtr<kelp::VJSONSharedLocker> ClaimSharedForCall(runtimeq7Link* link, kelp::VJSONArray* array) {
  // "Shared" means the array has a storage locker.
  return ClaimedOrReported(link, ClaimShared(array), array->GetStorageLocker() != nullptr);
}

kelp::VRefPtr<kelp::VJSONSharedLocker> ClaimSharedForCall(runtimeq7Link* link, kelp::VJSONObject* object) {
  return ClaimedOrReported(link, ClaimShared(object), object->GetStorageLocker() != nullptr);
}

bool SetParamJSONValue(runtimeq7Link* link, int32_t n, const kelp::VJSONValue& json, uint8_t expectedKind) {
  VDataSource* source = CreateDataSource(link, n, false);
  if (!source) {
    zsyntax(45, link);
    return false;
  }
  int32_t options = GetJSONConversionOptions(link);
  ChampVar borrowed;
  EDataSourceError code = source->GetValue(&borrowed);
  ChampVar value;
  BuildEmptyCV(kCV_Undefined, 0, value);
  // With no value, the conversion starts from an undefined cell.
  if (code == kDS_NoValue) code = kDS_OK;
  else if (code == kDS_OK && !copycv(borrowed, value)) code = kDS_Memory;
  if (code == kDS_OK) {
    // The cell is a private copy: what the conversion overwrites without releasing is released here.
    ChampVar previous;
    copy2cv(value, previous);
    bool replaced = false;
    code = VJSONValueToCV(json, value, options, replaced);
    if (replaced) effcv(previous);
    if (code == kDS_OK) {
      // After the hand-over, the cell is emptied so that the release below does not free what the
      // source now holds.
      code = source->SetValue(value, source->GetOptions() | kDSOption_HandOver);
      BuildEmptyCV(kCV_Undefined, 0, value);
    }
  }
  // On the error paths this releases the private copy or the partly converted value.
  effcv(value);
  source->Release();
  return ReportDataSourceError(link->fBlock, code, expectedKind, false, 0);
}

std::vector<kelp::VString> SplitPath(const kelp::VString& path) {
  std::vector<kelp::VString> names;
  std::u16string_view text = path.View();
  size_t start = 0;
  // The loop runs to i == size so the last name is flushed. Every dot splits and empty names are
  // kept: "a..b" gives "a", "", "b", and "" gives one empty name.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == u'.') {
      names.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return names;
}

// The value at path inside object; undefined when a step is missing or not an object.
kelp::VJSONValue GetPropertyWithPath(const kelp::VJSONObject* object, const kelp::VString& path) {
  kelp::VJSONValue current;
  // Each step reads a property and then treats it as the next object. For {a:{b:3}} and "a.b.c",
  // step b gives 3, which is no object, so step c returns undefined.
  for (const kelp::VString& name : SplitPath(path)) {
    if (!object) return kelp::VJSONValue();
    current = object->GetProperty(name);
    object = current.GetObject();
  }
  return current;
}
