// The collection members that call a project method per element (map, filter, find, findIndex, some,
// every, reduce), the queries run by the engine (query, indices) and the statistics (sum, average,
// count, min, max, countValues).
//
// A member on a shared collection claims its storage locker once for its whole run, the calls of
// the project method included; when the claim would close a cycle of processes waiting for each
// other's shared objects, the member raises kErrQ7SharedDeadlock and does nothing.
#include <memory>
#include <vector>

#include "commands/json/collection_members.h"
#include "commands/json/collection_support.h"
#include "commands/json/json_command_support.h"
#include "core/value/conversions.h"
#include "engine/strata_manager.h"
#include "engine/strata_query.h"
#include "language/runtime/command_parameters.h"
#include "platform/basalt/vjson_shared_locker.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/basalt/vsync_event.h"
#include "structure/method_list.h"

using kelp::VJSONArray;
using kelp::VJSONValue;
using kelp::VRefPtr;
using kelp::VString;
using Keys = VCallbackObject;

namespace {

// Every value that find, reduce and the statistics answer goes to returnJSONValue with this kind.
constexpr uint8_t kNaturalKind = 12;

// The element at position, or, past the collection's current end (the method may have shrunk it),
// past for the value.
VJSONValue ElementOrPast(const VJSONArray* array, kelp::VIndex position, const VJSONValue& past) {
  // A position at or past the current count gives past instead of reading beyond the end. map
  // passes an undefined value here, and the other members pass null.
  return position < array->GetCount() ? array->GetNth(position) : past;
}

// The method of parameter n; null (after -10728 unless silent) when it names no runnable method.
VRefPtr<VMethodInfo_resource> MethodParam(runtimeq7Link* link, int32_t n, bool silent) {
  // Adopt takes over the reference returned by RetainMethodInfoParam, so the method info is
  // released when the pointer goes out of scope.
  return VRefPtr<VMethodInfo_resource>::Adopt(RetainMethodInfoParam(link, n, silent));
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// map and filter

void do_mapArray(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  auto result = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  // The lookup is silent, so a map with no runnable method answers an empty collection instead of
  // raising -10728, unlike filter.
  auto method = MethodParam(link, 1, true);
  if (method) {
    // The element object is parameter 1 of each call. The caller's parameters from 2 on are given
    // after it.
    VQ7MethodCaller caller(method.Get(), 1, link, 2);
    Keys keys;
    // count is read once. Elements the method appends are not visited, and removed ones read as
    // past values.
    kelp::VIndex count = array->GetCount();
    for (kelp::VIndex i = 0; i < count; ++i) {
      // result is reset before each call, so a method that sets nothing pushes null, not the
      // previous element's result.
      keys.Set(Keys::Result(), VJSONValue(kelp::JSON_null));
      keys.Set(Keys::Value(), ElementOrPast(array, i, VJSONValue()));
      caller.SetParam(1, VJSONValue(keys.fObject.Get()));
      // On a stop, the current element's result is not pushed. The results gathered before it are
      // still answered.
      if (keys.Stopped(caller.Call())) break;
      result->Push(keys.Get(Keys::Result()));
    }
  }
  returnJSONArray(link, result.Get());
}

void do_FilterCollection(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  auto method = MethodParam(link, 1, false);
  if (!method) return;
  auto result = NewCollectionInGroupOf(array);
  VQ7MethodCaller caller(method.Get(), 1, link, 2);
  Keys keys;
  kelp::VIndex count = array->GetCount();
  for (kelp::VIndex i = 0; i < count; ++i) {
    // The value read before the call is the one pushed, even if the method replaces the element
    // meanwhile.
    VJSONValue element = ElementOrPast(array, i, VJSONValue(kelp::JSON_null));
    keys.Set(Keys::Value(), element);
    // result starts false, so only an element the method marks true is kept.
    keys.Set(Keys::Result(), VJSONValue(false));
    caller.SetParam(1, VJSONValue(keys.fObject.Get()));
    if (keys.Stopped(caller.Call())) break;
    if (keys.Get(Keys::Result()).IsTrue()) result->Push(element);
  }
  returnJSONArray(link, result.Get());
}

// ------------------------------------------------------------------------------------------------
// find, findIndex, some, every: ({start;} method {; params})

namespace {

enum class EFindMember { kFind, kFindIndex, kSome, kEvery };

void FindAny(VJSONArray* array, runtimeq7Link* link, EFindMember member) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  kelp::VIndex count = array->GetCount();
  kelp::VIndex start = 0;
  int32_t methodParam = 1;
  if (IsNumericParam(link, 1)) {
    int32_t given = GetLongParam(link, 1);
    // With count 5: a given of -2 starts at 3, -9 starts at 0, and 7 starts at 5, so nothing is
    // searched.
    start = given < 0 ? std::max<kelp::VIndex>(0, count + given) : std::min<kelp::VIndex>(count, given);
    methodParam = 2;
  }
  auto method = MethodParam(link, methodParam, false);
  if (!method) return;
  VQ7MethodCaller caller(method.Get(), 1, link, methodParam + 1);
  Keys keys;
  kelp::VIndex found = -1;
  VJSONValue foundValue;
  // When start is at or past the end, every answers false. For example, an empty collection gives
  // false, not true.
  bool all = start < count;
  for (kelp::VIndex i = start; i < count; ++i) {
    VJSONValue element = ElementOrPast(array, i, VJSONValue(kelp::JSON_null));
    keys.Set(Keys::Value(), element);
    keys.Set(Keys::Result(), VJSONValue(false));
    caller.SetParam(1, VJSONValue(keys.fObject.Get()));
    bool stopped = keys.Stopped(caller.Call());
    // A stop never counts as accepted. find, findIndex and some then end with nothing found, and
    // every answers false.
    bool accepted = !stopped && keys.Get(Keys::Result()).IsTrue();
    if (member == EFindMember::kEvery) {
      if (!accepted) {
        all = false;
        break;
      }
    } else if (accepted) {
      found = i;
      foundValue = element;
      break;
    } else if (stopped) {
      break;
    }
  }
  switch (member) {
    // foundValue stays undefined and found stays -1 when no element is accepted.
    case EFindMember::kFind: returnJSONValue(link, foundValue, kNaturalKind); break;
    case EFindMember::kFindIndex: returnLong(link, int32_t(found)); break;
    case EFindMember::kSome: returnBool(link, found >= 0); break;
    case EFindMember::kEvery: returnBool(link, all); break;
  }
}

}  // namespace

void do_FindInCollection(VJSONArray* array, runtimeq7Link* link) { FindAny(array, link, EFindMember::kFind); }
void do_FindIndexInCollection(VJSONArray* array, runtimeq7Link* link) { FindAny(array, link, EFindMember::kFindIndex); }
void do_AnyInCollection(VJSONArray* array, runtimeq7Link* link) { FindAny(array, link, EFindMember::kSome); }
void do_EveryInCollection(VJSONArray* array, runtimeq7Link* link) { FindAny(array, link, EFindMember::kEvery); }

// ------------------------------------------------------------------------------------------------
// reduce(method {; initial {; params}})

void do_ReduceInCollection(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  auto method = MethodParam(link, 1, false);
  if (!method) return;
  VJSONValue accumulator;
  // Without an initial value, the accumulator starts undefined, and the first call sees it that
  // way rather than as the first element.
  if (IsParamPassed(link, 2)) GetParamJSONValue(link, 2, accumulator);
  VQ7MethodCaller caller(method.Get(), 1, link, 3);
  Keys keys;
  kelp::VIndex count = array->GetCount();
  for (kelp::VIndex i = 0; i < count; ++i) {
    keys.Set(Keys::Value(), ElementOrPast(array, i, VJSONValue(kelp::JSON_null)));
    keys.Set(Keys::Accumulator(), accumulator);
    caller.SetParam(1, VJSONValue(keys.fObject.Get()));
    if (caller.Call() != 0) break;  // "stop" is not read: only a failure ends a reduction
    // Whatever the method left under the accumulator key becomes the starting value for the next
    // element and the final answer.
    accumulator = keys.Get(Keys::Accumulator());
  }
  returnJSONValue(link, accumulator, kNaturalKind);
}

// ------------------------------------------------------------------------------------------------
// query and indices (text {; values})

namespace {

void RunQuery(VJSONArray* array, runtimeq7Link* link, bool wantPositions) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  VString text;
  GetStringParam(link, 1, text);
  std::vector<std::unique_ptr<kelp::VValueSingle>> values;
  // Each parameter from 2 on becomes, in order, one placeholder value for the query text.
  for (int32_t n = 2; n <= link->fParameterCount; ++n) {
    ChampVar cell;
    GetParamCV(link, n, &cell);
    kelp::VValueSingle* value = nullptr;
    CVToVValue(cell, &value);
    effcv(cell);
    values.emplace_back(value ? value : new kelp::VEmpty);  // a value without a toolbox form: null
  }
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  // With no manager, or with a query that fails to build or run, nothing is answered.
  if (!manager) return;
  auto query = VRefPtr<CStrataCollectionQuery>::Adopt(manager->NewCollectionQuery());
  if (!query || query->BuildFromString(text) != kelp::VE_OK) return;  // the engine has pushed its error
  std::vector<const kelp::VValueSingle*> placeholders;
  for (const auto& value : values) placeholders.push_back(value.get());
  query->SetPlaceholderValues(placeholders);
  VJSONValue found;
  if (query->ExecuteOnCollection(VJSONValue(array), wantPositions, found) != kelp::VE_OK || !found.GetArray()) return;
  // The answer takes the source's storage locker, so a query on a shared collection answers a
  // collection under the same locker.
  found.GetArray()->SetStorageLocker(array->GetStorageLocker());
  returnJSONArray(link, found.GetArray());
}

}  // namespace

void do_queryArray(VJSONArray* array, runtimeq7Link* link) { RunQuery(array, link, false); }
void do_IndicesArray(VJSONArray* array, runtimeq7Link* link) { RunQuery(array, link, true); }

// ------------------------------------------------------------------------------------------------
// Statistics

namespace {

enum class EStatistic { kSum, kAverage, kCount, kMin, kMax, kCountValues };

// Sum, average, min and max of a collection holding numbers only, in one tight pass with the same
// rules as the general loop below; false (nothing set) as soon as an element is not a number.
bool NumbersOnlyStatistic(const VJSONArray* array, EStatistic statistic, double epsilon, double& total,
                          int64_t& counted, VJSONValue& current) {
  kelp::VIndex count = array->GetCount();
  switch (statistic) {
    case EStatistic::kSum:
    case EStatistic::kAverage: {
      double sum = 0;
      for (kelp::VIndex i = 0; i < count; ++i) {
        const VJSONValue& value = array->GetNthRef(i);
        // A non-number ends the fast pass with total, counted and current untouched, so the
        // general loop starts from zero.
        if (!value.IsNumber()) return false;
        sum += value.GetNumber();
      }
      total = sum;
      // Every element is counted for the average, since all of them are numbers.
      counted = count;
      return true;
    }
    case EStatistic::kMin:
    case EStatistic::kMax: {
      // An empty collection is left to the general loop, which keeps current undefined.
      if (count == 0) return false;
      bool min = statistic == EStatistic::kMin;
      kelp::VIndex best = 0;
      double y = 0;
      for (kelp::VIndex i = 0; i < count; ++i) {
        const VJSONValue& value = array->GetNthRef(i);
        if (!value.IsNumber()) return false;
        double x = value.GetNumber();
        // The first element is always taken. A later one replaces it only when it is beyond the
        // tolerance, so near ties keep the earliest. Example with epsilon 0.01 for min: 1.0 then
        // 0.995 keeps 1.0.
        if (i == 0 || (min ? x < y - epsilon : x > y + epsilon)) {
          best = i;
          y = x;
        }
      }
      current = array->GetNthRef(best);
      return true;
    }
    default:
      // count and countValues always run the general loop.
      return false;
  }
}

void StatsOnCollection(VJSONArray* array, runtimeq7Link* link, EStatistic statistic) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  int32_t pathParam = 1;
  VJSONValue searched;
  if (statistic == EStatistic::kCountValues) {
    GetParamJSONValue(link, 1, searched);
    // An undefined searched value is treated as null, which also counts the undefined values (see
    // the countValues case).
    if (searched.IsUndefined()) searched.SetNull();
    pathParam = 2;
  }
  VString path;
  // A path is used only when it is passed and can be read as text.
  bool withPath = IsParamPassed(link, pathParam) && GetStringParam(link, pathParam, path);
  kelp::VCompareOptions options =
      CollectionCompareOptions(link, statistic == EStatistic::kCountValues, false);
  double total = 0;
  int64_t counted = 0;
  VJSONValue current;
  kelp::VIndex count = array->GetCount();
  if (!withPath && NumbersOnlyStatistic(array, statistic, options.fEpsilon, total, counted, current)) {
    // A count of 0 skips the loop, leaving the fast pass's results for the final switch.
    count = 0;  // done: a collection of numbers only, the common case, without the general loop
  }
  for (kelp::VIndex i = 0; i < count; ++i) {
    const VJSONValue& element = array->GetNthRef(i);
    VJSONValue atPath;
    // A non-object element gives undefined at the path. sum, average, count, min and max skip
    // undefined, but countValues counts it when searching for null.
    if (withPath) atPath = element.GetObject() ? ValueAtCriterionPath(element, path) : VJSONValue();
    const VJSONValue& value = withPath ? atPath : element;
    switch (statistic) {
      case EStatistic::kSum:
      case EStatistic::kAverage:
        if (value.IsNumber()) {
          total += value.GetNumber();
          ++counted;
        }
        break;
      case EStatistic::kCount:
        // null and undefined values are not counted.
        if (!value.IsNull() && !value.IsUndefined()) ++counted;
        break;
      case EStatistic::kMin:
      case EStatistic::kMax:
        // The first value is taken whatever its kind. While current is undefined, each next value
        // takes its place.
        if (current.IsUndefined()) {
          current = value;
        } else if (value.IsNumber() && current.IsNumber()) {
          // The comparison's rule for two numbers, without its switch: apart by the tolerance at least.
          double x = value.GetNumber(), y = current.GetNumber();
          if (statistic == EStatistic::kMin ? x < y - options.fEpsilon : x > y + options.fEpsilon) current = value;
        } else if (!value.IsUndefined()) {
          // Values of other kinds go through CompareJSONValues with the collection options. An
          // equal value keeps the one already held.
          kelp::EJSONCompare order = kelp::CompareJSONValues(value, current, options);
          if (order == (statistic == EStatistic::kMin ? kelp::EJSONCompare::kSmaller : kelp::EJSONCompare::kBigger))
            current = value;
        }
        break;
      case EStatistic::kCountValues: {
        if (value.IsUndefined()) {
          if (searched.IsNull()) ++counted;
        } else if (kelp::CompareJSONValues(value, searched, options) == kelp::EJSONCompare::kEqual) {
          ++counted;
        }
        break;
      }
    }
  }
  VJSONValue result;
  switch (statistic) {
    // A sum over no numbers answers 0.
    case EStatistic::kSum: result = VJSONValue(total); break;
    // An average with no numbers leaves result undefined.
    case EStatistic::kAverage: if (counted > 0) result = VJSONValue(total / double(counted)); break;
    case EStatistic::kCount:
    // Counts are answered as numbers (doubles).
    case EStatistic::kCountValues: result = VJSONValue(double(counted)); break;
    case EStatistic::kMin:
    case EStatistic::kMax: result = current; break;
  }
  returnJSONValue(link, result, kNaturalKind);
}

}  // namespace

void do_SumCollection(VJSONArray* array, runtimeq7Link* link) { StatsOnCollection(array, link, EStatistic::kSum); }
void do_AverageCollection(VJSONArray* array, runtimeq7Link* link) { StatsOnCollection(array, link, EStatistic::kAverage); }
void do_CountCollection(VJSONArray* array, runtimeq7Link* link) { StatsOnCollection(array, link, EStatistic::kCount); }
void do_MinCollection(VJSONArray* array, runtimeq7Link* link) { StatsOnCollection(array, link, EStatistic::kMin); }
void do_MaxCollection(VJSONArray* array, runtimeq7Link* link) { StatsOnCollection(array, link, EStatistic::kMax); }
void do_CountValuesCollection(VJSONArray* array, runtimeq7Link* link) {
  StatsOnCollection(array, link, EStatistic::kCountValues);
}
