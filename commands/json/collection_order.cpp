// The ordering of JSON values that collections sort by, and the members built on it: orderBy,
// orderByMethod, sort and distinct.
//
// Every sort goes through SortTolerant on positions: a comparator that is no strict weak order (a
// project method answering at random, or always true, or failing half way) cannot make it read
// outside the collection, and the result always holds each element once. A sort that a method's
// error interrupts leaves an in-place collection as it was.
#include <string>
#include <vector>

#include "commands/json/collection_members.h"
#include "commands/json/collection_support.h"
#include "commands/json/json_command_support.h"
#include "language/runtime/command_parameters.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vjson_shared_locker.h"
#include "structure/method_list.h"

using kelp::VJSONArray;
using kelp::VJSONValue;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// ------------------------------------------------------------------------------------------------
// JsonArraySortPredicate: the order by criteria

// One criterion: a path in each element ("*" or empty: the element itself) and a direction.
struct SortCriterion {
  VString fPath;
  bool fDescending = false;
};

// The values that criteria read in the elements, read once before sorting, texts with their
// collation keys so that comparing two of them is comparing bytes.
class JsonArraySortPredicate {
 public:
  JsonArraySortPredicate(std::vector<SortCriterion> criteria, const kelp::VCollator* collator)
      : fCriteria(std::move(criteria)), fCollator(collator) {}

  // Reads the criteria's values in elements.
  void Prepare(const std::vector<VJSONValue>& elements) {
    fKeys.assign(fCriteria.size(), {});
    fTextKeys.assign(fCriteria.size(), {});
    for (size_t c = 0; c < fCriteria.size(); ++c) {
      std::vector<VJSONValue>& keys = fKeys[c];
      keys.reserve(elements.size());
      for (const VJSONValue& element : elements) keys.push_back(ValueAtCriterionPath(element, fCriteria[c].fPath));
      if (!fCollator) continue;
      std::vector<std::string>& texts = fTextKeys[c];
      texts.resize(elements.size());
      for (size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i].IsString()) continue;
        std::u16string_view text = keys[i].GetStringView();
        fCollator->GetSortKey(reinterpret_cast<const kelp::UniChar*>(text.data()), kelp::VIndex(text.size()), true,
                              texts[i]);
      }
    }
  }

  // Whether element i goes before element j.
  bool operator()(uint32_t i, uint32_t j) const {
    for (size_t c = 0; c < fCriteria.size(); ++c) {
      int order = Compare(c, i, j);
      if (order != 0) return fCriteria[c].fDescending ? order > 0 : order < 0;
    }
    return false;
  }

 private:
  // Kinds by their number (null, false, true, text, number, object, collection, undefined, date);
  // within a kind, texts by collation (accents count), numbers within 1e-6 equal, dates by day; any
  // two values of the other kinds are equal.
  int Compare(size_t c, uint32_t i, uint32_t j) const {
    const VJSONValue& a = fKeys[c][i];
    const VJSONValue& b = fKeys[c][j];
    if (a.GetType() != b.GetType()) return a.GetType() < b.GetType() ? -1 : 1;
    switch (a.GetType()) {
      case kelp::JSON_string:
        if (fCollator) return fTextKeys[c][i].compare(fTextKeys[c][j]) < 0 ? -1 : fTextKeys[c][i] == fTextKeys[c][j] ? 0 : 1;
        return kelp::CompareJSONTexts(a, b, nullptr, true);
      case kelp::JSON_number:
      case kelp::JSON_date: {
        kelp::VCompareOptions options;
        kelp::EJSONCompare order = kelp::CompareJSONValues(a, b, options);
        return order == kelp::EJSONCompare::kSmaller ? -1 : order == kelp::EJSONCompare::kBigger ? 1 : 0;
      }
      default:
        return 0;
    }
  }

  std::vector<SortCriterion> fCriteria;
  const kelp::VCollator* fCollator;
  std::vector<std::vector<VJSONValue>> fKeys;        // per criterion, per element
  std::vector<std::vector<std::string>> fTextKeys;   // per criterion, per element: texts' collation keys
};

// ------------------------------------------------------------------------------------------------
// JsonArraySortWithFunctionPredicate: the order a project method answers

class JsonArraySortWithFunctionPredicate {
 public:
  // The member's parameters after the method's (firstPassed on) go to each call as $2, $3 ...
  JsonArraySortWithFunctionPredicate(VMethodInfo_resource* method, runtimeq7Link* link, int32_t firstPassed,
                                     const std::vector<VJSONValue>& elements)
      : fCaller(method, 1, link, firstPassed), fElements(elements) {}

  bool operator()(uint32_t i, uint32_t j) {
    if (fStop != 0) return false;
    fKeys.Set(VCallbackObject::Result(), VJSONValue(false));
    fKeys.Set(VCallbackObject::Value(), fElements[i]);
    fKeys.Set(VCallbackObject::Value2(), fElements[j]);
    fCaller.SetParam(1, VJSONValue(fKeys.fObject.Get()));
    int16_t error = fCaller.Call();
    if (error != 0) {
      fStop = error;
      fFailed = true;
      return false;
    }
    if (fKeys.Get(VCallbackObject::Stop()).IsTrue()) {
      fStop = -1;
      return false;
    }
    return fKeys.Get(VCallbackObject::Result()).IsTrue();
  }

  // Whether a call failed (rather than asked to stop).
  bool Failed() const { return fFailed; }

 private:
  VQ7MethodCaller fCaller;
  VCallbackObject fKeys;
  const std::vector<VJSONValue>& fElements;
  int32_t fStop = 0;
  bool fFailed = false;
};

// ------------------------------------------------------------------------------------------------
// Sorting

std::vector<VJSONValue> ElementsOf(const VJSONArray* array) {
  std::vector<VJSONValue> elements;
  elements.reserve(size_t(array->GetCount()));
  for (kelp::VIndex i = 0; i < array->GetCount(); ++i) elements.push_back(array->GetNthRef(i));
  return elements;
}

std::vector<uint32_t> Positions(size_t count) {
  std::vector<uint32_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = uint32_t(i);
  return order;
}

// The elements in order, into array (emptied first).
void StoreInOrder(VJSONArray* array, const std::vector<VJSONValue>& elements, const std::vector<uint32_t>& order) {
  array->Clear();
  array->Reserve(kelp::VIndex(order.size()));
  for (uint32_t i : order) array->Push(elements[i]);
}

const kelp::VCollator* CollatorOf(runtimeq7Link* link) { return CollectionCompareOptions(link, false, false).fCollator; }

// The positions of elements sorted by criteria.
std::vector<uint32_t> SortedByCriteria(runtimeq7Link* link, const std::vector<VJSONValue>& elements,
                                       std::vector<SortCriterion> criteria) {
  JsonArraySortPredicate less(std::move(criteria), CollatorOf(link));
  less.Prepare(elements);
  std::vector<uint32_t> order = Positions(elements.size());
  SortTolerant(order, less);
  return order;
}

// The positions of elements sorted by the method; failed tells whether a call of the method failed.
std::vector<uint32_t> SortedByMethod(runtimeq7Link* link, const std::vector<VJSONValue>& elements,
                                     VMethodInfo_resource* method, int32_t firstPassed, bool* failed) {
  JsonArraySortWithFunctionPredicate less(method, link, firstPassed, elements);
  std::vector<uint32_t> order = Positions(elements.size());
  SortTolerant(order, less);
  *failed = less.Failed();
  return order;
}

// The words of a text criterion list: pieces between commas, words between spaces, empty ones left out.
std::vector<std::vector<VString>> CriteriaWords(const VString& text) {
  std::vector<std::vector<VString>> pieces;
  std::u16string_view all = text.View();
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(u',', start);
    std::u16string_view piece = all.substr(start, comma == std::u16string_view::npos ? std::u16string_view::npos : comma - start);
    std::vector<VString> words;
    size_t at = 0;
    while (at < piece.size()) {
      size_t end = piece.find_first_of(u" \t", at);
      if (end == std::u16string_view::npos) end = piece.size();
      if (end > at) words.emplace_back(piece.substr(at, end - at));
      at = end + 1;
    }
    if (!words.empty()) pieces.push_back(std::move(words));
    if (comma == std::u16string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

bool IsDescWord(const VString& word) {
  std::u16string_view text = word.View();
  if (text.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char16_t c = text[i] >= u'A' && text[i] <= u'Z' ? char16_t(text[i] + 32) : text[i];
    if (c != u"desc"[i]) return false;
  }
  return true;
}

// The criteria of orderBy's parameters.
std::vector<SortCriterion> OrderByCriteria(runtimeq7Link* link) {
  std::vector<SortCriterion> criteria;
  if (!IsParamPassed(link, 1)) return {SortCriterion{}};
  if (IsNumericParam(link, 1)) return {SortCriterion{VString(), (GetLongParam(link, 1) & 1) != 0}};
  if (GetParamKind(link, 1) == kCV_Collection) {
    auto list = VRefPtr<VJSONArray>::Adopt(RetainJSONArrayParam(link, 1, false));
    for (kelp::VIndex i = 0; list && i < list->GetCount(); ++i) {
      const kelp::VJSONObject* object = list->GetNthRef(i).GetObject();
      if (!object) continue;
      SortCriterion criterion;
      object->GetProperty(VString("propertyPath")).GetString(criterion.fPath);
      if (!object->GetProperty(VString("propertyPath")).IsString() || criterion.fPath.IsEmpty()) continue;
      criterion.fDescending = object->GetProperty(VString("descending")).IsTrue();
      criteria.push_back(std::move(criterion));
    }
    return criteria;
  }
  for (int32_t n = 1; n <= link->fParameterCount; ++n) {
    VString text;
    if (!GetStringParam(link, n, text)) continue;
    for (std::vector<VString>& words : CriteriaWords(text))
      criteria.push_back(SortCriterion{words[0], words.size() > 1 && IsDescWord(words[1])});
  }
  return criteria;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The members

void do_SortCollection(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  std::vector<SortCriterion> criteria = OrderByCriteria(link);
  std::vector<VJSONValue> elements = ElementsOf(array);
  auto result = NewCollectionInGroupOf(array);
  StoreInOrder(result.Get(), elements, SortedByCriteria(link, elements, std::move(criteria)));
  returnJSONArray(link, result.Get());
}

void do_SortCollectionWithFunction(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  std::vector<VJSONValue> elements = ElementsOf(array);
  std::vector<uint32_t> order = Positions(elements.size());
  if (!IsParamPassed(link, 1)) {
    order = SortedByCriteria(link, elements, {SortCriterion{}});
  } else if (auto method = VRefPtr<VMethodInfo_resource>::Adopt(RetainMethodInfoParam(link, 1, true))) {
    bool failed = false;
    order = SortedByMethod(link, elements, method.Get(), 2, &failed);
  }
  auto result = NewCollectionInGroupOf(array);
  StoreInOrder(result.Get(), elements, order);
  returnJSONArray(link, result.Get());
}

void do_SortCollectionInPlace(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  std::vector<VJSONValue> elements = ElementsOf(array);
  bool sorted = true;
  std::vector<uint32_t> order;
  if (!IsParamPassed(link, 1)) {
    order = SortedByCriteria(link, elements, {SortCriterion{}});
  } else if (IsNumericParam(link, 1)) {
    order = SortedByCriteria(link, elements, {SortCriterion{VString(), (GetLongParam(link, 1) & 1) != 0}});
  } else if (auto method = VRefPtr<VMethodInfo_resource>::Adopt(RetainMethodInfoParam(link, 1, true))) {
    bool failed = false;
    order = SortedByMethod(link, elements, method.Get(), 2, &failed);
    sorted = !failed;  // a method that failed leaves the collection as it was; one that stopped does not
  } else {
    sorted = false;
  }
  if (sorted) StoreInOrder(array, elements, order);
  returnJSONArray(link, array);
}

void do_DistinctCollection(VJSONArray* array, runtimeq7Link* link) {
  auto claim = ClaimSharedForCall(link, array);
  if (!claim) return;
  VString path;
  int32_t option = 0;
  if (IsNumericParam(link, 1)) {
    option = GetLongParam(link, 1);
  } else if (IsParamPassed(link, 1)) {
    GetStringParam(link, 1, path);
    if (IsParamPassed(link, 2)) option = GetLongParam(link, 2);
  }
  std::vector<VJSONValue> values;
  values.reserve(size_t(array->GetCount()));
  for (kelp::VIndex i = 0; i < array->GetCount(); ++i)
    values.push_back(path.IsEmpty() ? array->GetNthRef(i) : ValueAtCriterionPath(array->GetNthRef(i), path));
  std::vector<uint32_t> order = SortedByCriteria(link, values, {SortCriterion{}});
  kelp::VCompareOptions options = CollectionCompareOptions(link, false, (option & 8) != 0);
  auto result = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  const VJSONValue* previous = nullptr;
  for (uint32_t i : order) {
    const VJSONValue& value = values[i];
    bool fresh = !previous || kelp::CompareJSONValues(value, *previous, options) != kelp::EJSONCompare::kEqual;
    previous = &value;
    if (fresh && !value.IsNull() && !value.IsUndefined()) result->Push(value);
  }
  returnJSONArray(link, result.Get());
}
