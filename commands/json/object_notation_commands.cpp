// The commands that object notation is rewritten into: member reads and writes, member calls, and
// the claim of a shared object or collection by a use block.
#include "commands/json/object_notation_commands.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "commands/json/json_command_support.h"
#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "language/runtime/base_context.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/interpreter_errors.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/definition/member_function.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_shared_locker.h"
#include "platform/basalt/vtask.h"

using kelp::VJSONArray;
using kelp::VJSONObject;
using kelp::VJSONValue;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// Where the errors of one read or write go, and the conversion options of the values crossing.
struct Call {
  // May be null, in which case Raise only throws on the block.
  VDBLanguageContext* context;
  calcblock* block;
  // These options convert values between language values and JSON, in both directions.
  int32_t options;

  // Raises code on the block; non-zero when the context is now aborting.
  uint8_t Raise(int16_t code) const {
    // The error is thrown first. Whether the process is aborting is checked only when there is a
    // context.
    ThrowErrorQ7(block, code);
    if (!context) return 0;
    context->CheckErrorStack(true);
    return context->IsAborting() ? 1 : 0;
  }
};

Call CallOf(VDBLanguageContext* context) {
  // Without a context there is no block, and the options come from a setting of 0.
  return Call{context, context ? context->GetCalcBlock() : nullptr,
              ConvertJSONOptions(context ? context->GetJSONConversion() : 0)};
}

bool IsTextKind(uint8_t kind) {
  return kind == kCV_String || kind == kCV_Text || kind == kCV_FixedString || kind == kCV_Unicode;
}

bool IsNumberKind(uint8_t kind) {
  return kind == kCV_Real || kind == kCV_Integer || kind == kCV_Longint || kind == kCV_Long8;
}

// The name is compared as UTF-8, so only the exact lowercase "length" matches.
bool IsLength(const VString& name) { return name.ToUTF8() == "length"; }

// A numeric key as a 64-bit number, rounded toward zero; false when it has no such value (a real
// that is not finite).
bool KeyToLong8(const ChampVar& key, int64_t* out) {
  if (key.kind == kCV_Real) {
    double real = CVGet<double>(key, kCVOff_Payload);
    // The limits keep the cast within the int64 range. The cast rounds toward zero, so 3.9 gives 3
    // and -2.7 gives -2.
    if (!std::isfinite(real) || real < -9.2e18 || real > 9.2e18) return false;
    *out = int64_t(real);
    return true;
  }
  // Every kind other than real is converted by CVToLong8.
  return CVToLong8(key, out, false);
}

// result (released first) becomes the language value of value; undefined stays undefined.
void SetResult(ChampVar& result, const VJSONValue& value, int32_t options) {
  effcv(result);
  BuildEmptyCV(kCV_Undefined, 0, result);
  if (value.IsUndefined()) return;
  // The _uninitialized conversion writes over the cell without releasing it, so the cell is
  // released first.
  effcv(result);
  VJSONValueToCV_uninitialized(value, result, options);
}

void SetUndefined(ChampVar& result) {
  effcv(result);
  BuildEmptyCV(kCV_Undefined, 0, result);
}

bool ErrorStackHoldsError() { return !kelp::GetCurrentErrorContext().IsEmpty(); }

uint8_t Read(const Call& call, const ChampVar& target, const ChampVar& key, ChampVar& result) {
  // The result is cleared first, so every early return leaves it undefined.
  SetUndefined(result);
  switch (target.kind) {
    case kCV_Undefined:
      // Reading a member of an undefined value gives undefined and raises no error.
      return 0;

    case kCV_Object: {
      VJSONObject* object = CVObject(target);
      // A text member of a null object reads as undefined with no error. Any other kind of key
      // raises an error.
      if (!object) return IsTextKind(key.kind) ? 0 : call.Raise(kErrQ7NullObject);
      if (IsNumberKind(key.kind)) {
        int64_t index = -1;
        // The property at that position (GetPropertyByIndex); a position outside the object is
        // status 1.
        if (!KeyToLong8(key, &index) || index < 0 || index >= object->GetCount())
          return call.Raise(kErrQ7NoPropertyAtPosition);
        SetResult(result, object->GetNthValue(kelp::VIndex(index)), call.options);
      } else if (IsTextKind(key.kind)) {
        VString name;
        CVToString(key, name);
        SetResult(result, object->GetProperty(name), call.options);
      } else {
        return call.Raise(kErrQ7NotJSON);
      }
      // An undefined result is a failure only when an error is already on the error stack.
      return (result.kind == kCV_Undefined && ErrorStackHoldsError()) ? 1 : 0;
    }

    case kCV_Collection: {
      VJSONArray* array = CVCollection(target);
      VString name;
      if (IsTextKind(key.kind)) CVToString(key, name);
      if (!array) {
        // A null collection still answers "length", with an empty longint.
        if (IsTextKind(key.kind) && IsLength(name)) {
          effcv(result);
          BuildEmptyCV(kCV_Longint, 0, result);
          return 0;
        }
        return call.Raise(kErrQ7NullCollection);
      }
      const int64_t count = array->GetCount();
      // A longint key is used directly. Other number kinds go through KeyToLong8 below.
      if (key.kind == kCV_Longint) {
        int32_t index = CVGet<int32_t>(key, kCVOff_Payload);
        if (index < 0) return call.Raise(kErrQ7NegativeIndex);
        if (index >= count) return call.Raise(kErrQ7IndexPastEnd);
        SetResult(result, array->GetNth(index), call.options);
        return 0;
      }
      if (IsNumberKind(key.kind)) {
        int64_t index = 0;
        // A number outside the 32-bit range, even a large positive one such as 5e9, is reported as
        // a negative index.
        if (!KeyToLong8(key, &index) || index < INT32_MIN || index > INT32_MAX) return call.Raise(kErrQ7NegativeIndex);
        if (index < 0 || index >= count) return call.Raise(kErrQ7IndexPastEnd);
        // A real index is rounded toward zero. For example, 2.5 on a collection of three elements
        // reads element 2, the last one.
        SetResult(result, array->GetNth(kelp::VIndex(index)), call.options);
        return 0;
      }
      if (IsTextKind(key.kind)) {
        // "length" is the only text member of a collection.
        if (!IsLength(name)) return call.Raise(kErrQ7NoCollectionMember);
        effcv(result);
        BuildEmptyCV(kCV_Longint, 0, result);
        CVSet<int32_t>(result, kCVOff_Payload, int32_t(count));
        return 0;
      }
      return call.Raise(kErrQ7NotCollectionKey);
    }

    default:
      return call.Raise(kErrQ7NotObjectOrCollection);
  }
}

uint8_t Write(const Call& call, const ChampVar& target, const ChampVar& key, const ChampVar& value) {
  VJSONValue json;
  // The value is converted before the target is looked at, so a value that cannot convert raises
  // kErrQ7NotJSON whatever the target is.
  if (value.kind != kCV_Undefined && CVToVJSONValue(value, json, call.options) != 0) return call.Raise(kErrQ7NotJSON);

  switch (target.kind) {
    case kCV_Object: {
      VJSONObject* object = CVObject(target);
      if (!object) return call.Raise(kErrQ7NullObject);
      // Any key kind numbered above kCV_Unicode is refused before the number and text checks.
      if (key.kind > kCV_Unicode) return call.Raise(kErrQ7NotJSON);
      if (IsNumberKind(key.kind)) return call.Raise(kErrQ7NoPropertyAtPosition);
      if (!IsTextKind(key.kind)) return call.Raise(kErrQ7NotJSON);
      VString name;
      CVToString(key, name);
      // Writing undefined to a property removes it.
      if (json.IsUndefined()) {
        object->RemoveProperty(name);  // ClearProperty
        return 0;
      }
      // A failed set is a failure only when the error stack holds an error.
      if (object->SetProperty(name, json) != kelp::VE_OK) return ErrorStackHoldsError() ? 1 : 0;
      return 0;
    }

    case kCV_Collection: {
      VJSONArray* array = CVCollection(target);
      if (!array) return call.Raise(kErrQ7NullCollection);
      if (IsTextKind(key.kind)) {
        VString name;
        CVToString(key, name);
        // Collections take no named members, and writing "length" raises its own error.
        return call.Raise(IsLength(name) ? kErrQ7CollectionLength : kErrQ7CollectionByName);
      }
      if (!IsNumberKind(key.kind)) return call.Raise(kErrQ7NotCollectionKey);
      int64_t index = 0;
      if (key.kind == kCV_Longint) {
        index = CVGet<int32_t>(key, kCVOff_Payload);
      } else if (!KeyToLong8(key, &index)) {
        return call.Raise(kErrQ7NegativeIndex);
      }
      // An index beyond what a collection can hold is refused, not wrapped to another element.
      if (index < 0 || index > INT32_MAX - 1) return call.Raise(kErrQ7NegativeIndex);
      // Undefined is stored as null in a collection, so the element's position is kept.
      if (json.IsUndefined()) json.SetNull();
      // Beyond the end the collection first grows with nulls (Resize), then the element is set
      // (SetAt_unchecked).
      if (array->SetNth(kelp::VIndex(index), json) != kelp::VE_OK) {
        // A failed set is reported through the context's error stack. Without a context, it is
        // ignored.
        if (!call.context) return 0;
        call.context->CheckErrorStack(true);
        return call.context->IsAborting() ? 1 : 0;
      }
      return 0;
    }

    default:
      return call.Raise(kErrQ7NotObjectOrCollection);
  }
}

Call CallOf(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  // Errors go to the link's block, and the options come from the link.
  return Call{context, link->fBlock, GetJSONConversionOptions(link)};
}

// Parameter n as a plain value cell (a copy; undefined when it was not passed).
struct Param {
  ChampVar cell;
  Param(runtimeq7Link* link, int32_t n) {
    BuildEmptyCV(kCV_Undefined, 0, cell);
    // An omitted parameter leaves the cell undefined, and Read then treats it as an undefined
    // target or key.
    if (IsParamPassed(link, n)) GetParamCV(link, n, &cell);
  }
  ~Param() { effcv(cell); }
  Param(const Param&) = delete;
  Param& operator=(const Param&) = delete;
};

}  // namespace

// ------------------------------------------------------------------------------------------------
// The use lock

VQ7UseLockObject::~VQ7UseLockObject() { EndUse(); }

void VQ7UseLockObject::EndUse() {
  // The locker is taken out and cleared in one step, so a second EndUse, or the destructor after
  // EndUse, does nothing.
  kelp::VJSONSharedLocker* locker = std::exchange(fLocker, nullptr);
  if (!locker) return;
  locker->EndUse();
  // This release matches the Retain in do_Use.
  locker->Release();
}

// False after EndUse, because fLocker is then null.
bool VQ7UseLockObject::IsInUse() const { return fLocker && fLocker->IsInUse(); }

// ------------------------------------------------------------------------------------------------
// Reads and writes

uint8_t do_ObGet(VDBLanguageContext* context, const ChampVar& target, const ChampVar& key, ChampVar& result) {
  return Read(CallOf(context), target, key, result);
}

uint8_t do_ObSet(VDBLanguageContext* context, const ChampVar& target, const ChampVar& key, const ChampVar& value) {
  return Write(CallOf(context), target, key, value);
}

void do_ObGet(runtimeq7Link* link) {
  Param target(link, 1), key(link, 2);
  Read(CallOf(link), target.cell, key.cell, *link->fResult);
}

void do_ObSet(runtimeq7Link* link) {
  Param target(link, 1), key(link, 2), value(link, 3);
  Write(CallOf(link), target.cell, key.cell, value.cell);
}

// ------------------------------------------------------------------------------------------------
// Member calls

void xdo_ObCall(runtimeq7Link* link, bool noReturn) {
  // A result cell that is still typed to accept any number is made undefined, so a call that finds
  // no function returns undefined.
  if (!noReturn && link->fResult && link->fResult->kind == kCV_AnyNumber) SetUndefined(*link->fResult);
  // Without a target and a member name there is nothing to call.
  if (link->fParameterCount < 2) return;
  Param target(link, 1);
  VString name;
  if (!GetStringParam(link, 2, name)) return;

  if (target.cell.kind == kCV_Object && CVObject(target.cell)) {
    VRefPtr<VJSONObject> object(CVObject(target.cell));
    VJSONValue property = object->GetProperty(name);
    const VQ7MemberFunction* function = GetMemberFunctionOfValue(property);
    // A property that holds no member function with an object routine is silently skipped.
    if (!function || !function->GetObjectRoutine()) return;
    std::vector<VJSONValue> arguments;
    // The arguments are the parameters from 3 on, in order.
    for (int32_t n = 3; n <= link->fParameterCount; ++n) {
      arguments.emplace_back();
      GetParamJSONValue(link, n, arguments.back());
    }
    VDBLanguageContext* context = GetLinkContext(link);
    VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
    void* engineContext = base ? static_cast<void*>(base->GetStrataBaseContext()) : nullptr;
    VJSONValue answer = function->GetObjectRoutine()(object.Get(), arguments, engineContext, nullptr);
    if (!noReturn && link->fResult) SetResult(*link->fResult, answer, GetJSONConversionOptions(link));
    return;
  }

  if (target.cell.kind == kCV_Collection && CVCollection(target.cell)) {
    VRefPtr<VJSONArray> array(CVCollection(target.cell));
    const VQ7MemberFunction* function = VLegacyLanguage::sInstance.GetArrayMemberFunction(name);
    if (!function || !function->GetCollectionRoutine()) return;
    ChampVar scratch;
    BuildEmptyCV(kCV_Undefined, 0, scratch);
    runtimeq7Link call;
    // When no result is wanted, the routine writes into scratch, which is released below.
    call.fResult = noReturn || !link->fResult ? &scratch : link->fResult;
    call.fBlock = link->fBlock;
    // The routine gets its own link with the parameters shifted past the target and the name, so
    // its first argument is parameter 1.
    call.fParameters = link->fParameters + 2;
    call.fParameterCount = link->fParameterCount - 2;
    call.fCommandNumber = -1;
    call.fCallPosition = link->fCallPosition;
    function->GetCollectionRoutine()(array.Get(), &call);
    effcv(scratch);
  }
}

void do_ObCall(runtimeq7Link* link) { xdo_ObCall(link, false); }
void do_ObCallNoReturn(runtimeq7Link* link) { xdo_ObCall(link, true); }

// ------------------------------------------------------------------------------------------------
// Use and end use

void do_Use(runtimeq7Link* link) {
  VRefPtr<kelp::VJSONSharedLocker> claim;
  bool shared = false;
  // Only objects and collections can be claimed. Any other kind, like an unshared value, raises
  // kErrQ7NotShared.
  if (GetParamKind(link, 1) == kCV_Object) {
    auto object = VRefPtr<VJSONObject>::Adopt(RetainJSONObjectParam(link, 1, true));
    if (object && object->GetStorageLocker()) {
      shared = true;
      claim = ClaimSharedForCall(link, object.Get());
    }
  } else if (GetParamKind(link, 1) == kCV_Collection) {
    auto array = VRefPtr<VJSONArray>::Adopt(RetainJSONArrayParam(link, 1, true));
    if (array && array->GetStorageLocker()) {
      shared = true;
      claim = ClaimSharedForCall(link, array.Get());
    }
  }
  if (!shared) {
    ThrowErrorQ7(link->fBlock, kErrQ7NotShared);
    return;
  }
  if (!claim) return;  // a wait that would deadlock was reported; a killed process just ends
  kelp::VJSONSharedLocker* locker = claim.Get();
  // The lock object keeps the locker, and this retain is balanced by the Release in EndUse.
  locker->Retain();
  // The returned lock ends the use when EndUse is called on it or when the lock is destroyed.
  auto lock = VRefPtr<VJSONObject>::Adopt(new VQ7UseLockObject(locker));
  returnJSONObject(link, lock.Get());
}

void do_EndUse(runtimeq7Link* link) {
  if (!IsParamPassed(link, 1) || GetParamKind(link, 1) != kCV_Object) return;
  auto object = VRefPtr<VJSONObject>::Adopt(RetainJSONObjectParam(link, 1, true));
  // Any object that is not a use lock is ignored.
  if (auto* lock = dynamic_cast<VQ7UseLockObject*>(object.Get())) lock->EndUse();
}
