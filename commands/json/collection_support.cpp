// The claim, comparison options, criterion values and method caller of the collection members.
#include "commands/json/collection_support.h"

#include "core/value/values_json.h"
#include "commands/json/json_command_support.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/interpreter_errors.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vsync_event.h"
#include "structure/method_list.h"

// Takes the collator from the process's language context and falls back to the current collator
// when there is no context or it has none; byReference and withDiacritics are copied through
// unchanged.
kelp::VCompareOptions CollectionCompareOptions(runtimeq7Link* link, bool byReference, bool withDiacritics) {
  kelp::VCompareOptions options;
  VDBLanguageContext* context = GetLinkContext(link);
  options.fCollator = context && context->GetCollator() ? context->GetCollator() : kelp::VCollator::GetCurrent();
  options.fByReference = byReference;
  options.fWithDiacritics = withDiacritics;
  return options;
}

// An empty path or "*" gives the element itself, whatever its kind. For any other path, an element
// that is not an object gives a default value. A path without a dot is read as a single property.
// A path like "a.b" on {a:{b:3}} goes through GetPropertyWithPath and gives 3.
kelp::VJSONValue ValueAtCriterionPath(const kelp::VJSONValue& element, const kelp::VString& path) {
  std::u16string_view text = path.View();
  if (text.empty() || text == u"*") return element;
  const kelp::VJSONObject* object = element.GetObject();
  if (!object) return kelp::VJSONValue();
  // A plain name, the common case, needs no split.
  if (text.find(u'.') == std::u16string_view::npos) return object->GetProperty(path);
  return GetPropertyWithPath(object, path);
}

// The result takes the source's storage locker, so a copy of a shared collection is guarded by the
// same locker. A source with a null locker gives a collection that is not shared.
kelp::VRefPtr<kelp::VJSONArray> NewCollectionInGroupOf(const kelp::VJSONArray* source) {
  auto result = kelp::VRefPtr<kelp::VJSONArray>::Adopt(new kelp::VJSONArray);
  result->SetStorageLocker(source->GetStorageLocker());
  return result;
}

bool IsNumericParam(runtimeq7Link* link, int32_t n) {
  switch (GetParamKind(link, n)) {
    case kCV_Real:
    case kCV_Integer:
    case kCV_Longint:
    case kCV_Long8:
      return true;
    default:
      return false;
  }
}

// ------------------------------------------------------------------------------------------------
// VQ7MethodCaller

VQ7MethodCaller::VQ7MethodCaller(VMethodInfo_resource* method, int32_t leading, runtimeq7Link* link,
                                 int32_t firstPassed)
    : fMethod(method),
      fContext(GetLinkContext(link)),
      fOptions(GetJSONConversionOptions(link)),
      fCells(1 + leading + std::max(0, link->fParameterCount - firstPassed + 1), kCV_Undefined) {
  // This retain is balanced by the release in the destructor. Copying is deleted, so the release
  // happens once.
  if (fMethod) fMethod->Retain();
  // Each passed parameter from firstPassed on is copied into the cells after the leading ones. For
  // example, with leading 1, firstPassed 2 and 4 parameters there are 1+1+3 = 5 cells, and
  // parameter 4 lands in cell 4. Fewer parameters than firstPassed leave no extra cells.
  for (int32_t n = firstPassed; n <= link->fParameterCount; ++n) {
    ChampVar value;
    GetParamCV(link, n, &value);
    fCells.SetValue(1 + leading + (n - firstPassed), value);
  }
}

VQ7MethodCaller::~VQ7MethodCaller() {
  if (fMethod) fMethod->Release();
}

// The conversion runs on every call and overwrites cell n, so a caller that reuses one cell per
// comparison sees only the latest value.
void VQ7MethodCaller::SetParam(int32_t n, const kelp::VJSONValue& value) {
  ChampVar cell;
  VJSONValueToCV_uninitialized(value, cell, fOptions);
  fCells.SetValue(n, cell);
}

// Cell 0 is reset before every call, so a $0 left by an earlier call is never read back as this
// call's result.
int16_t VQ7MethodCaller::Call(kelp::VJSONValue* result) {
  ChampVar empty;
  BuildEmptyCV(kCV_Undefined, 0, empty);
  fCells.SetValue(0, empty);
  if (result) result->SetUndefined();
  // With no method or no context nothing runs and the answer is 0 (no error), with result left
  // undefined.
  if (!fMethod || !fContext) return 0;
  // The refusal count is read before the call so the comparison below can see a refusal that
  // happened during this call.
  uint64_t refusals = kelp::VStorageLocker::GetRefusedWaitCount();
  int16_t error = fContext->ExecuteProjectMethod(fMethod, fCells.GetParameterCount(), fCells.GetCells(), nullptr,
                                                 nullptr, 0, 0);
  // A method that waited for a shared object in vain (it would have closed a cycle of waiting
  // processes) has failed, even when its error method let it go on.
  if (error == 0 && kelp::VStorageLocker::GetRefusedWaitCount() != refusals) error = kErrQ7SharedDeadlock;
  // $0 is read only when the call succeeded; after an error result stays undefined.
  if (error == 0 && result) fCells.GetJSONValue(0, *result, fOptions);
  return error;
}

// ------------------------------------------------------------------------------------------------
// The parameter object

const kelp::VString& VCallbackObject::Value() {
  // Each key is built once, on the first call, and the same string is shared by every later call.
  static const kelp::VString key("value");
  return key;
}
const kelp::VString& VCallbackObject::Value2() {
  static const kelp::VString key("value2");
  return key;
}
const kelp::VString& VCallbackObject::Result() {
  static const kelp::VString key("result");
  return key;
}
const kelp::VString& VCallbackObject::Stop() {
  static const kelp::VString key("stop");
  return key;
}
const kelp::VString& VCallbackObject::Accumulator() {
  static const kelp::VString key("accumulator");
  return key;
}
