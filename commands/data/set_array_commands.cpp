// Record numbers between language arrays and sets or selections. The arrays hand their element
// storage to callbacks in one block; element 0 of a longint or real array is no record, element r of
// a boolean array is record r.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "commands/data/set_commands.h"
#include "core/value/champvar.h"
#include "language/runtime/base_context.h"
#include "data/named_selection.h"
#include "data/named_selections.h"
#include "data/named_sets.h"
#include "language/runtime/table_context.h"
#include "data/user_set.h"
#include "engine/strata_errors.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "language/runtime/value_proxies.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

constexpr int16_t kErrNoSet = 39;
constexpr int16_t kErrNoRecord = -10503;
constexpr int16_t kErrMemory = -108;
constexpr int16_t kErrNoNamedSelection = -9977;

// The actions (group 91) errors are raised with.
constexpr int16_t kActionToArray = 62;
constexpr int16_t kActionFromArray = 86;
constexpr int16_t kActionSelectionToArray = 87;
// The kind a data-source error of an array to read is reported for.
constexpr uint8_t kKindAnyArray = 13;

// What the callbacks fill: a set, or a selection in the process's engine context.
struct FillTarget {
  CStrataSet* set = nullptr;
  CStrataSelection* selection = nullptr;
  CStrataBaseContext* context = nullptr;
};

int16_t EngineAnswer(kelp::VError error) {
  if (error == kelp::VE_OK) return 0;
  return error == VE_DB_RECORD_OUT_OF_RANGE ? kErrNoRecord : kErrMemory;
}

int16_t FillFromNumbers(const kelp::sLONG* numbers, kelp::sLONG8 count, FillTarget& target) {
  if (target.set) return EngineAnswer(target.set->FillFromArrayOfLongs(numbers, count));
  return EngineAnswer(target.selection->FillFromArray(target.context, numbers, count));
}

int16_t FillFromLongsCallback(int32_t* elements, int32_t count, void* data) {
  if (count < 2) return 0;
  return FillFromNumbers(elements + 1, count - 1, *static_cast<FillTarget*>(data));
}

int16_t FillFromRealsCallback(double* elements, int32_t count, void* data) {
  if (count < 2) return 0;
  std::unique_ptr<kelp::sLONG[]> numbers(new (std::nothrow) kelp::sLONG[size_t(count - 1)]);
  if (!numbers) return kErrMemory;
  for (int32_t i = 1; i < count; ++i) {
    // Truncated to a 32-bit record number; what no record number can be stays out of range.
    double value = elements[i];
    numbers[size_t(i - 1)] = value >= -2147483648.0 && value < 2147483648.0 ? kelp::sLONG(value) : -1;
  }
  return FillFromNumbers(numbers.get(), count - 1, *static_cast<FillTarget*>(data));
}

int16_t FillFromBoolsCallback(unsigned char* bits, int32_t count, void* data) {
  FillTarget& target = *static_cast<FillTarget*>(data);
  kelp::VError error = target.set ? target.set->FillFromArrayOfBits(bits, count)
                                  : target.selection->FillFromArrayOfBits(bits, count);
  return error == kelp::VE_OK ? 0 : kErrMemory;
}

// Fills target from the array by its kind; the callback's answer in *answer, the data source's in
// the result.
EDataSourceError FillFromArray(VDataSource_array& array, FillTarget& target, int16_t* answer) {
  *answer = 0;
  switch (array.GetValueKind()) {
    case kCV_RealArray: return array.ApplyOnReals(FillFromRealsCallback, &target, answer);
    case kCV_LongintArray: return array.ApplyOnLongs(FillFromLongsCallback, &target, answer);
    case kCV_BooleanArray: return array.ApplyOnBools(FillFromBoolsCallback, &target, answer);
    default: return kDS_KindMismatch;
  }
}

// Raises a failure of building from an array; true when there was none.
bool ReportFromArray(runtimeq7Link* link, EDataSourceError code, int16_t answer) {
  if (code != kDS_OK) return ReportDataSourceError(link->fBlock, code, kKindAnyArray, false, kActionFromArray);
  if (answer != 0) {
    procerr7(link->fBlock, kActionFromArray, answer);
    return false;
  }
  return true;
}

// A new set of the table filled from the array (the caller's reference), or null after an error
// (raised).
CStrataSet* ArrayToSet(runtimeq7Link* link, VDBTableContext* context, VDataSource_array& array) {
  CStrataTable* table = context ? context->GetStrataTable() : nullptr;
  auto set = VRefPtr<CStrataSet>::Adopt(table ? table->NewSet() : nullptr);
  if (!set) {
    procerr7(link->fBlock, kActionFromArray, kErrMemory);
    return nullptr;
  }
  FillTarget target;
  target.set = set.Get();
  int16_t answer = 0;
  EDataSourceError code = FillFromArray(array, target, &answer);
  return ReportFromArray(link, code, answer) ? set.Forget() : nullptr;
}

CStrataSelection* ArrayToSelection(runtimeq7Link* link, VDBTableContext* context, VDataSource_array& array) {
  CStrataTable* table = context ? context->GetStrataTable() : nullptr;
  auto selection = VRefPtr<CStrataSelection>::Adopt(table ? table->NewSelection(kStrataSelection_Array) : nullptr);
  if (!selection) {
    procerr7(link->fBlock, kActionFromArray, kErrMemory);
    return nullptr;
  }
  FillTarget target;
  target.selection = selection.Get();
  target.context = context->GetStrataBaseContext();
  int16_t answer = 0;
  EDataSourceError code = FillFromArray(array, target, &answer);
  return ReportFromArray(link, code, answer) ? selection.Forget() : nullptr;
}

// The optional table argument, the array after it and the optional name after that.
struct ArrayArguments {
  int16_t table = 0;
  int32_t arrayParam = 0;
  VString name;
  bool named = false;
};

bool ReadArrayArguments(runtimeq7Link* link, ArrayArguments& out) {
  int32_t next = ParseFirstTableParam(link, &out.table, true);
  if (out.table <= 0) return false;
  out.arrayParam = next;
  out.named = GetStringOptParam(link, next + 1, out.name) && !out.name.IsEmpty();
  return true;
}

// The highest record number the table has given, plus one, and at least its record count: deleted
// records leave their numbers unused below it.
int32_t RecordNumberBound(VDBTableContext* context) {
  int32_t bound = std::max(0, context->CountRecords());
  CStrataTable* table = context->GetStrataTable();
  if (!table) return bound;
  kelp::VError error = kelp::VE_OK;
  auto all = VRefPtr<CStrataSelection>::Adopt(table->SelectAllRecords(context->GetStrataBaseContext(), &error));
  if (!all || error != kelp::VE_OK) return bound;
  kelp::sLONG8 count = all->CountRecordsInSelection(context->GetStrataBaseContext());
  kelp::sLONG8 last = count > 0 ? all->GetSelectedRecordID(count, context->GetStrataBaseContext()) : -1;
  if (last >= 0 && last < 0x7FFFFFFF) bound = std::max(bound, int32_t(last + 1));
  return bound;
}

struct BitsSource {
  const std::vector<kelp::uBYTE>* bits;
};

// Copies the set's bits into the array's bit storage, never past it.
int16_t FillBoolsCallback(unsigned char* storage, int32_t count, void* data) {
  const std::vector<kelp::uBYTE>& bits = *static_cast<BitsSource*>(data)->bits;
  size_t bytes = std::min(bits.size(), size_t((kelp::sLONG8(count) + 7) / 8));
  std::copy(bits.begin(), bits.begin() + std::ptrdiff_t(bytes), storage);
  // Bits of the last byte past the last element stay clear.
  if (count % 8 != 0 && bytes == size_t((count + 7) / 8)) storage[bytes - 1] &= uint8_t((1u << (count % 8)) - 1);
  return 0;
}

}  // namespace

void do_SelFromArray(runtimeq7Link* link) {
  ArrayArguments args;
  if (!ReadArrayArguments(link, args)) return;
  VDBTableContext* context = link->GetTableContext(args.table);
  if (!context) return;
  VDataSource_array_link array(link, args.arrayParam);
  auto selection = VRefPtr<CStrataSelection>::Adopt(ArrayToSelection(link, context, array));
  if (!selection) return;
  if (!args.named) {
    context->SetStrataSelection(selection.Get());
    context->GotoSelectedRecord(selection->IsEmpty() ? -1 : 0, 16);
    return;
  }
  if (int16_t error = sel_creselect(GetLinkContext(link), args.name, args.table, selection.Get(), -1, false))
    procerr7(link->fBlock, kActionFromArray, error);
}

void do_SetFromArray(runtimeq7Link* link) {
  ArrayArguments args;
  if (!ReadArrayArguments(link, args)) return;
  if (!args.named) args.name = VUserSet::Name;
  VDBTableContext* context = link->GetTableContext(args.table);
  if (!context) return;
  VDataSource_array_link array(link, args.arrayParam);
  auto set = VRefPtr<CStrataSet>::Adopt(ArrayToSet(link, context, array));
  // Nothing is stored after an error.
  if (!set) return;
  int16_t error = ens_createset(GetLinkContext(link), args.name, args.table, set.Get(), -1, -1);
  if (error > 0) zsyntax(error, link);
}

void do_SetToArrayBoolean(runtimeq7Link* link) {
  VDataSource_array_link array(link, 1);
  VString name = VUserSet::Name;
  GetStringOptParam(link, 2, name);
  VRefPtr<VNamedSet> set = ens_GetNamedSet(GetLinkContext(link), name);
  if (!set) {
    EDataSourceError code = array.Redefine(kCV_BooleanArray, 0);
    if (code == kDS_OK) code = array.ResizeForKind(0, kCV_BooleanArray, 0, true);
    if (code == kDS_OK) code = array.Flush();
    zsyntax(kErrNoSet, link);
    return;
  }
  VDBTableContext* context = link->GetTableContext(set->GetTableNumber());
  int32_t bound = context ? RecordNumberBound(context) : 0;
  // Elements 0 to bound - 1 (an array of no element but element 0 for an empty table).
  EDataSourceError code = array.Redefine(kCV_BooleanArray, 0);
  if (code == kDS_OK) code = array.ResizeForKind(std::max(0, bound - 1), kCV_BooleanArray, 0, true);
  if (code == kDS_OK) code = array.SetBool(0, false);
  int16_t answer = 0;
  if (code == kDS_OK && bound > 0) {
    std::vector<kelp::uBYTE> bits;
    set->FillArrayOfBits(bits, bound);
    BitsSource source{&bits};
    code = array.ApplyOnBools(FillBoolsCallback, &source, &answer);
    // Element 0 again, so that the change of the storage reaches the array's owner.
    bool first = false;
    if (code == kDS_OK) code = array.GetBool(0, &first);
    if (code == kDS_OK) code = array.SetBool(0, first);
  }
  if (code == kDS_OK) code = array.Flush();
  if (!ReportDataSourceError(link->fBlock, code, kCV_BooleanArray, false, kActionToArray)) return;
  if (answer != 0) procerr7(link->fBlock, kActionToArray, answer);
}

void do_SelToArrayLongint(runtimeq7Link* link) {
  ArrayArguments args;
  if (!ReadArrayArguments(link, args)) return;
  VDBTableContext* context = link->GetTableContext(args.table);
  if (!context) return;
  VDataSource_array_link array(link, args.arrayParam);
  std::vector<kelp::sLONG> numbers;
  if (args.named) {
    VRefPtr<VNamedSelection> selection = sel_GetNamedSelection(GetLinkContext(link), args.name);
    if (!selection) {
      procerr7(link->fBlock, kActionSelectionToArray, kErrNoNamedSelection);
      return;
    }
    VDBLanguageContext* language = GetLinkContext(link);
    selection->FillArray(language ? language->GetBaseContext() : nullptr, numbers, -1);
  } else if (CStrataSelection* current = context->GetStrataSelection()) {
    current->FillArray(context->GetStrataBaseContext(), numbers, -1);
  }
  EDataSourceError code = array.Redefine(kCV_LongintArray, 0);
  if (code == kDS_OK)
    code = numbers.empty() ? array.ResizeForKind(0, kCV_LongintArray, 0, true)
                           : array.SetLongs(numbers.data(), int32_t(numbers.size()), 1, true);
  if (code == kDS_OK) code = array.SetLong(0, -1);
  if (code == kDS_OK) code = array.Flush();
  ReportDataSourceError(link->fBlock, code, kCV_LongintArray, false, kActionSelectionToArray);
}
