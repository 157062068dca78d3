// Sorting arrays together and searching them.
#include <cstring>
#include <memory>
#include <vector>

#include "commands/language/language_command_support.h"
#include "commands/language/language_commands.h"
#include "core/text/legacy_handles.h"
#include "core/value/array_sort.h"
#include "core/value/champvar.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/structured_parameters.h"

namespace {

// The action text of a sort that fails (group 91).
constexpr int16_t kActionSort = 68;

// The arrays of one sort, bound and loaded, and its keys.
class ArraySort {
 public:
  explicit ArraySort(runtimeq7Link* link) : fLink(link) {}

  // Adds the array of a source (retained by the working copy); false when it holds no array.
  bool Add(std::unique_ptr<VDataSource_array> array) {
    // The array was moved in, so a source holding no array is destroyed here when false is
    // returned; only arrays are kept.
    array->GetCount();  // loads the working copy
    if (!IsArrayKind(array->GetWorkingCopy().kind)) return false;
    fArrays.push_back(std::move(array));
    return true;
  }
  int32_t Count() const { return int32_t(fArrays.size()); }
  // Index i runs from 0 in the order arrays were added, with no bounds check.
  const ChampVar& Array(int32_t i) const { return fArrays[size_t(i)]->GetWorkingCopy(); }
  // Position is an index into the added arrays as Array takes it; ascending is true for the
  // greater-than order.
  void AddKey(int32_t position, bool ascending) { fKeys.push_back({position, ascending}); }
  bool HasKeys() const { return !fKeys.empty(); }
  // Only valid once a key exists; do_sortarrays adds key 0 before any caller reaches this.
  sortarraysKey& LastKey() { return fKeys.back(); }

  // Sorts (the header handle holds as many arrays as were bound), then marks every array modified.
  void Run() {
    // One row of kCVRowSize bytes per array, e.g. three arrays give a handle of 3 * kCVRowSize; on
    // allocation failure -108 is raised and no array is sorted or touched.
    char** headers = nouvhandle(int64_t(fArrays.size()) * kCVRowSize, 0);
    if (!headers) {
      procerr7(fLink->fBlock, kActionSort, -108);
      return;
    }
    // Each array's ChampVar header is copied bytewise into its row, in the order the arrays were
    // added, so key positions match rows.
    for (size_t i = 0; i < fArrays.size(); ++i)
      std::memcpy(*headers + int64_t(i) * kCVRowSize, &fArrays[i]->GetWorkingCopy(), kCVRowSize);
    sortarraysLink block;
    VDBLanguageContext* context = GetLinkContext(fLink);
    // Without a language context the sort gets a null collator.
    block.collator = context ? context->GetCollator() : nullptr;
    block.arrayCount = int32_t(fArrays.size());
    block.arrays = headers;
    block.keyCount = int32_t(fKeys.size());
    block.keys = fKeys.data();
    int16_t error = QuickSortArrayCV(&block);
    // The header handle is freed whether or not the sort failed, and the arrays are touched even
    // after an error.
    effhandle(headers);
    if (error != 0) procerr7(fLink->fBlock, kActionSort, error);
    Touch();
  }

  void Touch() {
    for (auto& array : fArrays)
      if (array->GetSource()) array->GetSource()->TouchStamp();
  }

 private:
  runtimeq7Link* fLink;
  std::vector<std::unique_ptr<VDataSource_array>> fArrays;
  std::vector<sortarraysKey> fKeys;
};

bool LanguageErrorSet(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  // False when the link has no language context.
  return context && context->GetError() != 0;
}

// Two-dimensional arrays are refused by both sort forms.
bool IsOneDimensional(const ChampVar& array) { return IsArrayKind(array.kind) && array.kind != kCV_2DArray; }

// The list form of the multi-array sort: arrays, each a key when an order follows it.
void SortListForm(runtimeq7Link* link, ArraySort& sort) {
  for (int32_t n = 1; n <= link->fParameterCount; ++n) {
    auto array = std::make_unique<VDataSource_array_link>(link, n);
    // Each parameter must be a one-dimensional array (syntax 76), with the same size as the first
    // (syntax 74).
    if (!sort.Add(std::move(array)) || !IsOneDimensional(sort.Array(sort.Count() - 1))) {
      zsyntax(76, link);
      return;
    }
    int32_t index = sort.Count() - 1;
    if (GetArraySize(sort.Array(index)) != GetArraySize(sort.Array(0))) {
      zsyntax(74, link);
      return;
    }
    // An operator right after an array makes it a key, and the operator is then skipped: for
    // (a;>;b;c;<) a is an ascending key, b is sorted along, c is a descending key.
    if (n < link->fParameterCount && ReferenceParam(link, n + 1) && ReferenceParam(link, n + 1)->kind == kRef_Operator) {
      uint8_t order = OperatorParam(link, n + 1);
      if (order != kOperatorGreater && order != kOperatorLess) {
        zsyntax(78, link);
        return;
      }
      sort.AddKey(index, order == kOperatorGreater);
      ++n;
    }
  }
  // A sort with no key at all is refused with syntax 78.
  if (!sort.HasKeys()) {
    zsyntax(78, link);
    return;
  }
  sort.Run();
}

// The pointer form: an array of pointers to the arrays and an array of their orders.
void SortPointerForm(runtimeq7Link* link, ArraySort& sort) {
  SourceHolder pointers(CreateDataSource(link, 1, true));
  SourceHolder orders(CreateDataSource(link, 2, true));
  ChampVar pointerArray, orderArray;
  // The orders must be a numeric array; otherwise a kind mismatch is reported as for a longint
  // array.
  if (!orders || orders->GetValue(&orderArray) != kDS_OK ||
      (orderArray.kind != kCV_RealArray && orderArray.kind != kCV_IntegerArray &&
       orderArray.kind != kCV_LongintArray && orderArray.kind != kCV_Long8Array)) {
    ReportDataSourceError(link->fBlock, kDS_KindMismatch, kCV_LongintArray, false, 0);
    return;
  }
  pointers->GetValue(&pointerArray);
  int32_t count = GetArraySize(pointerArray);
  if (count != GetArraySize(orderArray)) {
    zsyntax(74, link);
    return;
  }
  VDBLanguageContext* context = GetLinkContext(link);
  VDataSource_array elements(pointers.Get());
  VDataSource_array orderElements(orders.Get());
  for (int32_t i = 1; i <= count; ++i) {
    double order = 0;
    orderElements.GetReal(i, &order);
    // Order 1 is ascending, -1 descending, and 0 sorts the array along without making it a key;
    // any other value is syntax 78.
    if (order != 1 && order != -1 && order != 0) {
      zsyntax(78, link);
      return;
    }
    kelp::VRefPtr<VQ7Pointer> pointer;
    elements.GetPointer(i, pointer);
    VDataSource* source = pointer ? CreateDataSourceFromPointer(context, pointer.Get()) : nullptr;
    auto array = std::make_unique<VDataSource_array>(source);
    if (source) source->Release();
    // A null pointer, a pointer with no source, or a target that is not a one-dimensional array
    // each give syntax 76.
    if (!source || !sort.Add(std::move(array)) || !IsOneDimensional(sort.Array(sort.Count() - 1))) {
      zsyntax(76, link);
      return;
    }
    if (order != 0) sort.AddKey(sort.Count() - 1, order == 1);
  }
  if (!sort.HasKeys()) {
    zsyntax(78, link);
    return;
  }
  sort.Run();
}

// The array of parameter 1, read for a search (borrowed; kind 5 when there is none).
bool ReadArray(runtimeq7Link* link, SourceHolder& source, ChampVar* array) {
  // The result starts undefined, so it is valid to free even when reading fails; a missing source
  // reports kDS_NoValue.
  BuildEmptyCV(kCV_Undefined, 0, *array);
  EDataSourceError code = source ? source->GetValue(array) : kDS_NoValue;
  return ReportDataSourceError(link->fBlock, code, kCV_Undefined, false, 0);
}

}  // namespace

void do_sortarrays(runtimeq7Link* link) {
  ArraySort sort(link);
  if (!IsParamPassed(link, 1)) return;
  if (!sort.Add(std::make_unique<VDataSource_array_link>(link, 1))) {
    zsyntax(52, link);
    return;
  }
  // Only the first array ever gets a key, ascending unless an operator says otherwise.
  sort.AddKey(0, true);
  // The loop stops reading parameters once the context holds an error.
  for (int32_t n = 2; n <= link->fParameterCount && !LanguageErrorSet(link); ++n) {
    const champoper_runtime* reference = ReferenceParam(link, n);
    if (reference && reference->kind == kRef_Operator) {
      // Every operator parameter sets the direction of that one key, wherever it stands and the
      // last one winning: for (a;b;<) a is sorted descending.
      sort.LastKey().ascending = OperatorParam(link, n) == kOperatorGreater;
      continue;
    }
    if (!sort.Add(std::make_unique<VDataSource_array_link>(link, n))) zsyntax(52, link);
  }
  if (!LanguageErrorSet(link)) sort.Run();
  else sort.Touch();
}

void do_multisortarrays(runtimeq7Link* link) {
  if (link->fParameterCount < 1) {
    zsyntax(52, link);
    return;
  }
  ArraySort sort(link);
  uint8_t first = GetParamKind(link, 1);
  // The kind of the first parameter alone chooses the pointer form or the list form.
  if (first == kCV_PointerArray || first == kCV_LegacyPointerArray) SortPointerForm(link, sort);
  else SortListForm(link, sort);
}

void do_findinarray(runtimeq7Link* link) {
  // Command 907 answers the number of matches instead of the index of the first match.
  bool counting = link->fCommandNumber == 907;
  int32_t start = 1;
  GetLongOptParam(link, 3, &start);
  // Start defaults to 1; a negative start answers 0 when counting, -1 otherwise, without reading
  // the array.
  if (start < 0) {
    returnLong(link, counting ? 0 : -1);
    return;
  }
  SourceHolder source(CreateDataSource(link, 1, true));
  ChampVar array;
  if (!ReadArray(link, source, &array)) return;
  ChampVar value;
  GetParamCV(link, 2, &value);
  int32_t index = -1, count = 0;
  EDataSourceError code = FindCVInArray(array, value, start, &index, counting ? &count : nullptr,
                                        GetLinkContext(link), false, true, nullptr);
  effcv(value);
  // After a reported error no result is returned.
  if (!ReportDataSourceError(link->fBlock, code, kCV_Undefined, false, 0)) return;
  returnLong(link, counting ? count : index);
}

void do_FindInSortedArray(runtimeq7Link* link) {
  SourceHolder source(CreateDataSource(link, 1, true));
  ChampVar array;
  if (!ReadArray(link, source, &array)) return;
  uint8_t order = OperatorParam(link, 3);
  // Only > or < marks the array as sorted, and the search is treated as ascending unless the order
  // is <.
  bool sorted = order == kOperatorGreater || order == kOperatorLess;
  bool withLast = link->fParameterCount >= 5;
  ChampVar value;
  GetParamCV(link, 2, &value);
  int32_t index = -1, count = 0;
  bool found = false;
  EDataSourceError code = FindCVInArray(array, value, 1, &index, withLast ? &count : nullptr, GetLinkContext(link),
                                        sorted, order != kOperatorLess, &found);
  effcv(value);
  if (!ReportDataSourceError(link->fBlock, code, kCV_Undefined, false, 0)) return;
  returnBool(link, found);
  if (link->fParameterCount >= 4) SetLongParam(link, 4, index);
  // The fifth parameter gets the last matching index: a first match at 3 with a count of 2 gives 3
  // + 2 - 1 = 4; when not found it gets the same index as the fourth.
  if (withLast) SetLongParam(link, 5, found ? index + count - 1 : index);
}
