// Whole columns between the current selection of an engine table context and language arrays: the
// engine does the per-record work through a collection over the arrays.
#include <vector>

#include "data/filtered_errors.h"
#include "data/query_conversion.h"
#include "data/strata_array_sources.h"
#include "data/strata_table_context.h"
#include "engine/strata_base.h"
#include "engine/strata_errors.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vvalue_single.h"

using kelp::VRefPtr;

namespace {

// The progress action of transfers between a selection and arrays; its window is never shown.
constexpr int16_t kActionArrays = 25;
// The conversion options of every element the columns move.
constexpr uint32_t kColumnOptions = 20;
// The user's stop ends a transfer without being an error to report.
constexpr kelp::VError kStoppedByUser = MakeStrataError(1093);

using kelp::AdoptRef;

}  // namespace

bool VDBTableContext_strata_Table::SelectionToArrays(std::vector<FieldAndSourceArray>& arrays, int32_t from,
                                                     int32_t to) {
  if (!fSelection) return VDBTableContext::SelectionToArrays(arrays, from, to);
  kelp::VError error;
  {
    StFilteredErrors errors({kStoppedByUser});
    auto progress = AdoptRef(CreateProgressIndicator(kActionArrays, false));
    // Field 0 is the record number here, not the primary key.
    VCollection_ArraySources columns(arrays, kColumnOptions, true);
    error = fSelection->DataToArrays(columns, GetStrataBaseContext(), from, to, progress.Get());
  }
  return error == kelp::VE_OK;
}

void VDBTableContext_strata_Table::ArraysToSelection(VDBLanguageContext* context,
                                                     std::vector<FieldAndSourceArray>& arrays, bool flag1,
                                                     bool flag2) {
  // New records may be made below: a spare one made earlier would no longer be the next.
  if (fSpareRecord) {
    fSpareRecord->Release();
    fSpareRecord = nullptr;
  }
  CStrataTable* table = GetStrataTable();
  if (arrays.empty() || !table) return;
  if (!fSelection) {
    auto empty = AdoptRef(table->NewSelection(kStrataSelection_Array));
    if (!empty) return;
    SetStrataSelection(empty.Get());
  }
  VRefPtr<CStrataSet> locked;
  if (IsReadOnly()) {
    // Nothing may be written: every selected record counts as left.
    locked = AdoptRef(fSelection->GenerateSet());
  } else {
    StFilteredErrors errors({VE_DB_RECORD_LOCKED, kStoppedByUser});
    auto progress = AdoptRef(CreateProgressIndicator(kActionArrays, false));
    VCollection_ArraySources columns(arrays, kColumnOptions, true);
    CStrataSet* left = nullptr;
    fSelection->ArraysToData(columns, GetStrataBaseContext(), flag1, flag2, &left, progress.Get());
    locked = AdoptRef(left);
  }
  // Records appended to the selection change its stamp.
  CheckSelectionStamp();
  _SetLockedSet(context, locked.Get());
}
