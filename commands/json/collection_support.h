// What the collection member functions share: the claim of a shared collection, the comparison
// options of the process, the value a sort criterion reads in an element, the sort that any
// comparator leaves sound, and the caller of a project method per element (VQ7MethodCaller).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/value/champvar.h"
#include "language/runtime/parameter_list.h"
#include "platform/basalt/vjson_compare.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

struct runtimeq7Link;
class VDBLanguageContext;
class VMethodInfo_resource;

// The comparison options of the link's process: its database's collator, a tolerance of 1e-6 on
// numbers, objects and collections compared by reference with byReference, and accents significant
// with withDiacritics.
kelp::VCompareOptions CollectionCompareOptions(runtimeq7Link* link, bool byReference, bool withDiacritics);

// The value a criterion path designates in an element: the element itself for "*" or an empty path,
// else the value at the dotted path inside an element that is an object (undefined for any other).
kelp::VJSONValue ValueAtCriterionPath(const kelp::VJSONValue& element, const kelp::VString& path);

// A new collection that belongs to the shared group of source (when source is shared).
kelp::VRefPtr<kelp::VJSONArray> NewCollectionInGroupOf(const kelp::VJSONArray* source);

// Whether parameter n holds a number (real, integer, longint or 64-bit integer).
bool IsNumericParam(runtimeq7Link* link, int32_t n);

// Sorts order with less, a merge sort that compares only two elements it holds and moves each
// element exactly once per pass: whatever less answers (no strict weak order, random, always true,
// throwing nothing but changing its mind), order ends as a permutation of what it held. Stable for a
// comparator that is a strict weak order.
template <class T, class Less>
void SortTolerant(std::vector<T>& order, Less&& less) {
  const size_t count = order.size();
  constexpr size_t kRun = 16;
  // Runs of kRun sorted by insertion, each shift bounded by the run's start.
  for (size_t start = 0; start < count; start += kRun) {
    size_t end = std::min(count, start + kRun);
    for (size_t i = start + 1; i < end; ++i) {
      T held = std::move(order[i]);
      size_t j = i;
      while (j > start && less(held, order[j - 1])) {
        order[j] = std::move(order[j - 1]);
        --j;
      }
      order[j] = std::move(held);
    }
  }
  if (count <= kRun) return;
  std::vector<T> buffer(count);
  std::vector<T>* from = &order;
  std::vector<T>* to = &buffer;
  for (size_t width = kRun; width < count; width *= 2) {
    for (size_t low = 0; low < count; low += 2 * width) {
      size_t middle = std::min(count, low + width), high = std::min(count, low + 2 * width);
      size_t i = low, j = middle, k = low;
      while (i < middle && j < high) (*to)[k++] = less((*from)[j], (*from)[i]) ? std::move((*from)[j++]) : std::move((*from)[i++]);
      while (i < middle) (*to)[k++] = std::move((*from)[i++]);
      while (j < high) (*to)[k++] = std::move((*from)[j++]);
    }
    std::swap(from, to);
  }
  if (from != &order) order = std::move(*from);
}

// Calls a project method with a parameter block that the caller fills: cell 0 the result, cells 1 to
// leading the caller's own parameters ($1 ...), then a copy of the member's parameters from
// firstPassed on ($leading+1 ...). The cells live as long as the caller.
class VQ7MethodCaller {
 public:
  VQ7MethodCaller(VMethodInfo_resource* method, int32_t leading, runtimeq7Link* link, int32_t firstPassed);
  ~VQ7MethodCaller();
  VQ7MethodCaller(const VQ7MethodCaller&) = delete;
  VQ7MethodCaller& operator=(const VQ7MethodCaller&) = delete;

  // Cell n (1 to leading) receives value, converted with the process's conversion options.
  void SetParam(int32_t n, const kelp::VJSONValue& value);
  // Runs the method in the process's context; 0, or the error that stopped it (kErrQ7SharedDeadlock
  // when the method's wait for a shared object was refused, even if its error method let it go on).
  // With result, the method's $0 as JSON.
  int16_t Call(kelp::VJSONValue* result = nullptr);

 private:
  VMethodInfo_resource* fMethod;  // retained
  VDBLanguageContext* fContext;
  int32_t fOptions;  // the process's conversion options
  VLanguageParameterList fCells;
};

// The parameter object ($1) of the calls of one member: the same object for every call, with its
// keys.
struct VCallbackObject {
  kelp::VRefPtr<kelp::VJSONObject> fObject = kelp::VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject);
  static const kelp::VString& Value();
  static const kelp::VString& Value2();
  static const kelp::VString& Result();
  static const kelp::VString& Stop();
  static const kelp::VString& Accumulator();

  void Set(const kelp::VString& key, const kelp::VJSONValue& value) { fObject->SetProperty(key, value); }
  kelp::VJSONValue Get(const kelp::VString& key) const { return fObject->GetProperty(key); }
  // The call failed, or the method set "stop" to true.
  bool Stopped(int16_t callError) const { return callError != 0 || Get(Stop()).IsTrue(); }
};
