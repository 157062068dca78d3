// The collection members that reshape or read a collection directly: push, unshift (pushFront), pop,
// shift (popFront), insert, remove, clear, resize, fill, combine, concat, reverse, slice, copy, join,
// indexOf, lastIndexOf, equal, extract and setProperty.
//
// Positions count from 0. Wherever a member takes a position, a negative one p means size + p (and
// 0 when that is still negative) and one past the size means the size. A member on a shared
// collection claims its storage locker once for its whole run (equal and combine also claim the
// other collection's); when a claim would close a cycle of processes waiting for each other's shared
// objects, the member raises kErrQ7SharedDeadlock and does nothing.
#include <algorithm>
#include <utility>
#include <vector>

#include "commands/json/collection_members.h"
#include "commands/json/collection_support.h"
#include "commands/json/json_command_support.h"
#include "core/value/values_json.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/interpreter_errors.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/vjson_shared_locker.h"

using kelp::VIndex;
using kelp::VJSONArray;
using kelp::VJSONObject;
using kelp::VJSONValue;
using kelp::VRefPtr;
using kelp::VString;

namespace {

constexpr uint8_t kNaturalKind = 12;
constexpr int16_t kErrKindMismatch = 54;
constexpr int16_t kErrMemory = -108;
constexpr int32_t kMemoryMessage = 110;
// The largest size resize gives a collection: beyond it the request is refused before anything is
// allocated (each element takes a few dozen bytes).
constexpr int64_t kMaxResize = 100'000'000;

// A position after the negative-position rule, clamped to 0 … size.
VIndex PositionIn(int64_t position, VIndex size) {
  if (position < 0) position += size;
  return VIndex(std::clamp<int64_t>(position, 0, size));
}

// Parameter n as a value to store: undefined becomes null.
VJSONValue StoredParam(runtimeq7Link* link, int32_t n) {
  VJSONValue value;
  GetParamJSONValue(link, n, value);
  if (value.IsUndefined()) value.SetNull();
  return value;
}

std::vector<VJSONValue> ElementsOf(const VJSONArray* array) {
  std::vector<VJSONValue> elements;
  elements.reserve(size_t(array->GetCount()));
  for (VIndex i = 0; i < array->GetCount(); ++i) elements.push_back(array->GetNthRef(i));
  return elements;
}

// Deep equality with the collections' comparison options: texts by the collator, numbers within the
// tolerance, objects with the same property names bound to equal values, collections element by
// element. Walks with its own stack, and a pair of containers met again while it is being compared
// counts as equal, so that cycles end.
bool DeepEqual(const VJSONValue& a, const VJSONValue& b, const kelp::VCompareOptions& options) {
  std::vector<std::pair<VJSONValue, VJSONValue>> pending{{a, b}};
  std::vector<std::pair<const void*, const void*>> seen;
  while (!pending.empty()) {
    auto [x, y] = std::move(pending.back());
    pending.pop_back();
    if (x.GetType() != y.GetType()) return false;
    const void* left = x.IsObject() ? static_cast<const void*>(x.GetObject()) : x.GetArray();
    const void* right = y.IsObject() ? static_cast<const void*>(y.GetObject()) : y.GetArray();
    if (!left) {
      if (kelp::CompareJSONValues(x, y, options) != kelp::EJSONCompare::kEqual) return false;
      continue;
    }
    if (left == right || std::find(seen.begin(), seen.end(), std::make_pair(left, right)) != seen.end()) continue;
    seen.emplace_back(left, right);
    if (x.IsArray()) {
      const VJSONArray* first = x.GetArray();
      const VJSONArray* second = y.GetArray();
      if (first->GetCount() != second->GetCount()) return false;
      for (VIndex i = 0; i < first->GetCount(); ++i) pending.emplace_back(first->GetNthRef(i), second->GetNthRef(i));
    } else {
      const VJSONObject* first = x.GetObject();
      const VJSONObject* second = y.GetObject();
      if (first->GetCount() != second->GetCount()) return false;
      for (VIndex i = 0; i < first->GetCount(); ++i) {
        VJSONValue other = second->GetProperty(first->GetNthName(i));
        if (other.IsUndefined() && !first->GetNthValue(i).IsUndefined()) return false;
        pending.emplace_back(first->GetNthValue(i), std::move(other));
      }
    }
  }
  return true;
}

// The text join writes for an element: texts as they are, numbers, booleans and dates as the
// toolbox writes them, objects and collections as JSON, null and undefined as "null".
VString JoinedText(const VJSONValue& value) {
  VString text;
  if (value.IsUndefined() || value.IsNull()) return VString("null");
  if (value.IsObject() || value.IsArray()) value.Stringify(text);
  else value.GetString(text);
  return text;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Adding and removing

void do_pushInArray(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  for (int32_t n = 1; n <= link->fParameterCount; ++n) array->Push(StoredParam(link, n));
  returnJSONArray(link, array);
}

void do_pushFrontInArray(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  for (int32_t n = 1; n <= link->fParameterCount; ++n) array->Insert(VIndex(n - 1), StoredParam(link, n));
  returnJSONArray(link, array);
}

namespace {

// pop and shift: the element at the end or at the front, removed; undefined when there is none.
void TakeElement(VJSONArray* array, runtimeq7Link* link, bool front) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  VJSONValue taken;
  if (!array->IsEmpty()) {
    VIndex position = front ? 0 : array->GetCount() - 1;
    taken = array->GetNth(position);
    array->Remove(position);
  }
  returnJSONValue(link, taken, kNaturalKind);
}

}  // namespace

void do_popArray(VJSONArray* array, runtimeq7Link* link) { TakeElement(array, link, false); }

void do_popFrontArray(VJSONArray* array, runtimeq7Link* link) { TakeElement(array, link, true); }

void do_insertArray(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  VIndex position = PositionIn(GetLongParam(link, 1), array->GetCount());
  array->Insert(position, StoredParam(link, 2));
  returnJSONArray(link, array);
}

void do_removeArray(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  int64_t count = 1;
  if (IsParamPassed(link, 2)) count = GetLongParam(link, 2);
  VIndex size = array->GetCount();
  VIndex position = PositionIn(GetLongParam(link, 1), size);
  if (count > 0 && position < size) array->Remove(position, VIndex(std::min<int64_t>(count, size - position)));
  returnJSONArray(link, array);
}

void do_ClearCollection(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  array->Clear();
  returnJSONArray(link, array);
}

void do_InitCollection(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  int64_t size = GetLongParam(link, 1);
  if (size < 0) {
    zsyntax(kErrQ7NegativeIndex, link);
    return;
  }
  if (size > kMaxResize) {
    procerr(link->fBlock, kMemoryMessage, kErrMemory);
    return;
  }
  VJSONValue filler;
  if (IsParamPassed(link, 2)) GetParamJSONValue(link, 2, filler);
  VIndex before = array->GetCount();
  if (array->Resize(VIndex(size)) != kelp::VE_OK) {
    procerr(link->fBlock, kMemoryMessage, kErrMemory);
    return;
  }
  if (!filler.IsNull() && !filler.IsUndefined())
    for (VIndex i = before; i < VIndex(size); ++i) array->SetNth(i, filler);
  returnJSONArray(link, array);
}

void do_FillCollection(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  VJSONValue value;
  GetParamJSONValue(link, 1, value);
  VIndex size = array->GetCount();
  VIndex start = IsParamPassed(link, 2) ? PositionIn(GetLongParam(link, 2), size) : 0;
  VIndex end = IsParamPassed(link, 3) ? PositionIn(GetLongParam(link, 3), size) : size;
  for (VIndex i = start; i < end; ++i) array->SetNth(i, value);
  returnJSONArray(link, array);
}

// ------------------------------------------------------------------------------------------------
// Combining

void do_concatArray(VJSONArray* array, runtimeq7Link* link) {
  auto other = VRefPtr<VJSONArray>::Adopt(RetainJSONArrayParam(link, 1, false));
  if (!other) return;
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  auto otherClaim = ClaimSharedForCall(link, other.Get());
  if (!otherClaim) return;
  VIndex position = IsParamPassed(link, 2) ? PositionIn(GetLongParam(link, 2), array->GetCount()) : array->GetCount();
  // Read first: the other collection may be this one.
  for (const VJSONValue& element : ElementsOf(other.Get())) array->Insert(position++, element);
  returnJSONArray(link, array);
}

void do_concatAlaJSArray(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  auto result = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  for (VIndex i = 0; i < array->GetCount(); ++i) result->Push(array->GetNthRef(i));
  for (int32_t n = 1; n <= link->fParameterCount; ++n) {
    VJSONValue value = StoredParam(link, n);
    VJSONArray* items = value.GetArray();
    if (!items) {
      result->Push(std::move(value));
      continue;
    }
    auto itemsClaim = items == array ? VRefPtr<kelp::VJSONSharedLocker>() : ClaimSharedForCall(link, items);
    if (items != array && !itemsClaim) return;
    for (const VJSONValue& element : ElementsOf(items)) result->Push(element);
  }
  returnJSONArray(link, result.Get());
}

void do_reverseArray(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  VRefPtr<VJSONArray> result = NewCollectionInGroupOf(array);
  result->Reserve(array->GetCount());
  for (VIndex i = array->GetCount(); i-- > 0;) result->Push(array->GetNthRef(i));
  returnJSONArray(link, result.Get());
}

void do_SliceCollection(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  VIndex size = array->GetCount();
  VIndex start = PositionIn(GetLongParam(link, 1), size);
  VIndex end = IsParamPassed(link, 2) ? PositionIn(GetLongParam(link, 2), size) : size;
  VRefPtr<VJSONArray> result = NewCollectionInGroupOf(array);
  for (VIndex i = start; i < end; ++i) result->Push(array->GetNthRef(i));
  returnJSONArray(link, result.Get());
}

void do_CopyCollection(VJSONArray* array, runtimeq7Link* link) {
  int32_t option = IsParamPassed(link, 1) ? GetLongParam(link, 1) : 0;
  bool resolvePointers = (option & 1) != 0;
  VJSONClonerQ7 cloner(GetLinkContext(link), resolvePointers ? 1 : 0);
  VJSONArray* copy = nullptr;
  {
    auto claim = ClaimSharedForCall(link, array);
    if (!claim) return;
    if (cloner.CloneArray(array, &copy) != kelp::VE_OK) return;
  }
  auto owned = VRefPtr<VJSONArray>::Adopt(copy);
  if (resolvePointers) ResolvePointersInCopy(VJSONValue(copy), GetLinkContext(link), GetJSONConversionOptions(link));
  returnJSONArray(link, copy);
}

// ------------------------------------------------------------------------------------------------
// Reading

void do_joinArray(VJSONArray* array, runtimeq7Link* link) {
  VString separator;
  GetStringParam(link, 1, separator);
  bool skipEmpty = IsParamPassed(link, 2) && (GetLongParam(link, 2) & 1) != 0;
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  VString joined;
  bool wroteAny = false;
  for (VIndex i = 0; i < array->GetCount(); ++i) {
    const VJSONValue& element = array->GetNthRef(i);
    if (skipEmpty && (element.IsNull() || element.IsUndefined())) continue;
    VString text = JoinedText(element);
    if (skipEmpty && text.IsEmpty()) continue;
    if (wroteAny) joined.AppendString(separator);
    joined.AppendString(text);
    wroteAny = true;
  }
  returnString(link, joined);
}

void do_IndexOfCollection(VJSONArray* array, runtimeq7Link* link) {
  VJSONValue searched;
  GetParamJSONValue(link, 1, searched);
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  kelp::VCompareOptions options = CollectionCompareOptions(link, true, false);
  VIndex size = array->GetCount();
  VIndex start = IsParamPassed(link, 2) ? PositionIn(GetLongParam(link, 2), size) : 0;
  int32_t found = -1;
  for (VIndex i = start; i < size && found < 0; ++i)
    if (kelp::CompareJSONValues(array->GetNthRef(i), searched, options) == kelp::EJSONCompare::kEqual) found = int32_t(i);
  returnLong(link, found);
}

void do_LastIndexOfCollection(VJSONArray* array, runtimeq7Link* link) {
  VJSONValue searched;
  GetParamJSONValue(link, 1, searched);
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  kelp::VCompareOptions options = CollectionCompareOptions(link, true, false);
  int64_t size = array->GetCount();
  int64_t start = size - 1;
  if (IsParamPassed(link, 2)) {
    start = GetLongParam(link, 2);
    if (start >= size) start = size - 1;
    else if (start < 0) start = std::max<int64_t>(start + size, 0);
  }
  int32_t found = -1;
  for (int64_t i = start; i >= 0 && size > 0 && found < 0; --i)
    if (kelp::CompareJSONValues(array->GetNthRef(VIndex(i)), searched, options) == kelp::EJSONCompare::kEqual)
      found = int32_t(i);
  returnLong(link, found);
}

void do_EqualCollection(VJSONArray* array, runtimeq7Link* link) {
  if (GetParamKind(link, 1) != kCV_Collection) {
    zsyntax(kErrKindMismatch, link);
    returnBool(link, false);
    return;
  }
  auto other = VRefPtr<VJSONArray>::Adopt(RetainJSONArrayParam(link, 1, true));
  int32_t option = IsParamPassed(link, 2) ? GetLongParam(link, 2) : 0;
  bool equal = false;
  if (other) {
    auto claim = ClaimSharedForCall(link, array);
    if (!claim) return;
    auto otherClaim = other.Get() == array ? VRefPtr<kelp::VJSONSharedLocker>() : ClaimSharedForCall(link, other.Get());
    if (other.Get() != array && !otherClaim) return;
    equal = DeepEqual(VJSONValue(array), VJSONValue(other.Get()), CollectionCompareOptions(link, false, (option & 8) != 0));
  }
  returnBool(link, equal);
}

void do_extractArray(VJSONArray* array, runtimeq7Link* link) {
  bool firstForm = link->fParameterCount == 1 || (link->fParameterCount == 2 && IsNumericParam(link, 2));
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  auto result = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  if (firstForm) {
    VString path;
    GetStringParam(link, 1, path);
    bool keepNull = link->fParameterCount == 2 && (GetLongParam(link, 2) & 2) != 0;
    for (VIndex i = 0; i < array->GetCount(); ++i) {
      const VJSONObject* object = array->GetNthRef(i).GetObject();
      VJSONValue value = object ? GetPropertyWithPath(object, path) : VJSONValue();
      if (value.IsUndefined()) value.SetNull();
      if (!value.IsNull() || keepNull) result->Push(std::move(value));
    }
  } else {
    std::vector<std::pair<VString, VString>> pairs;  // path in the element, path in the new object
    for (int32_t n = 1; n + 1 <= link->fParameterCount; n += 2) {
      VString path, name;
      GetStringParam(link, n, path);
      GetStringParam(link, n + 1, name);
      pairs.emplace_back(std::move(path), std::move(name));
    }
    for (VIndex i = 0; i < array->GetCount(); ++i) {
      const VJSONObject* object = array->GetNthRef(i).GetObject();
      if (!object) continue;
      auto extracted = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
      for (const auto& [path, name] : pairs) {
        VJSONValue value = GetPropertyWithPath(object, path);
        if (!value.IsUndefined()) SetPropertyWithPath(extracted.Get(), name, value);
      }
      if (extracted->GetCount() > 0) result->Push(VJSONValue(extracted.Get()));
    }
  }
  returnJSONArray(link, result.Get());
}

void do_SetPropertyCollection(VJSONArray* array, runtimeq7Link* link) {
  VString name;
  GetStringParam(link, 1, name);  // read, as the member's prototype asks; nothing is changed
  returnJSONArray(link, array);
}
