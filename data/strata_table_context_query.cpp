// The searches and sorts of an engine table context: the language's query lines, query formulas and
// sort lines are converted (query_conversion.h), run by the engine, and the result installed where
// the query settings send it.
#include <algorithm>
#include <memory>
#include <vector>

#include "core/value/conversions.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "data/named_selections.h"
#include "data/named_sets.h"
#include "data/query_conversion.h"
#include "data/strata_array_sources.h"
#include "data/strata_table_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_index.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_remote.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vref_adopt.h"
#include "structure/strata_table_proxy.h"

using kelp::VRefPtr;

namespace {

// Progress actions.
constexpr int16_t kActionQuery = 7;
constexpr int16_t kActionQueryByFormula = 8;
constexpr int16_t kActionSort = 12;
// The records a remote base brings in one request during a search by formula.
constexpr int64_t kRemoteBatch = 200;

// The engine's "record locked" and "stopped by the user" are part of how a search ends, not errors
// to report: a scope that drops them and passes the others on.
class StSearchErrors {
 public:
  // Default construction installs the filtering error context, so a search body only needs a local
  // StSearchErrors for the scope of the engine call.
  StSearchErrors() = default;
  // Copying is deleted because each instance owns one installed error context, which its
  // destructor rewrites once.
  StSearchErrors(const StSearchErrors&) = delete;
  StSearchErrors& operator=(const StSearchErrors&) = delete;
  // Collects every error raised while the scope lived, keeps all except the two engine codes named
  // above, and puts the kept ones back in their original order. Clearing first and appending
  // afterwards is what removes the dropped codes from the middle of the list.
  ~StSearchErrors() {
    kelp::VErrorContext& context = fInstaller.GetContext();
    kelp::VErrorContext kept;
    for (const auto& error : context.GetErrors()) {
      kelp::VError code = error->GetError();
      if (code != MakeStrataError(1066) && code != MakeStrataError(1093)) kept.Push(error.Get());
    }
    context.Clear();
    context.Append(kept);
  }

 private:
  // Constructed when the enclosing scope begins, so errors from the engine call inside that scope
  // gather in this context until the destructor filters them.
  kelp::StErrorContextInstaller fInstaller{true};
};

using kelp::AdoptRef;

}  // namespace

// ------------------------------------------------------------------------------------------------
// Running and installing

bool VDBTableContext_strata_Table::_Query(CStrataQuery* query, const VQuerySettings& settings,
                                          CStrataQueryResult** outResult) {
  *outResult = nullptr;
  CStrataTable* table = GetStrataTable();
  // A query that failed to convert arrives here as null: the call fails with *outResult left null,
  // and the caller still installs that empty result.
  if (!query || !table) return false;
  // Starts as a failure code so that when the settings cannot be turned into options, neither
  // branch runs and the method returns false.
  kelp::VError error = kelp::MakeVError(kelp::kCOMPONENT_KELP, 1);
  auto progress = AdoptRef(CreateProgressIndicator(kActionQuery, true));
  auto options = AdoptRef(ConvertQuerySettingsToQueryOptions(settings, table, fSelection, IsReadOnly()));
  // With zero tokens the engine is not asked at all; _SelectEveryRecord applies the filter, limit
  // and destinations of the options by itself.
  if (options && query->CountTokens() == 0) {
    // A query without criterion finds every record it searches.
    error = kelp::VE_OK;
    *outResult = _SelectEveryRecord(options.Get(), &error);
  } else if (options) {
    // Lock and user-stop errors raised by the engine are not reported, but the error value still
    // decides the returned result.
    StSearchErrors errors;
    error = kelp::VE_OK;
    *outResult = table->ExecuteQueryForResult(query, GetStrataBaseContext(), options.Get(), progress.Get(), &error);
  }
  return error == kelp::VE_OK;
}

// Adapts a raw result to the selection mode of the settings. The caller adopts the returned
// pointer, so a new converted result or the original result, retained once more, both come back
// owned. A null input gives null.
CStrataQueryResult* VDBTableContext_strata_Table::_TransformStrataResult(const VQuerySettings& settings,
                                                                         CStrataQueryResult* result) {
  if (!result) return nullptr;
  CStrataTable* table = GetStrataTable();
  CStrataBaseContext* engine = GetStrataBaseContext();
  uint8_t mode = settings.GetSelectionMode();
  CStrataSet* found = result->GetSet();
  kelp::sLONG lockMode = IsReadOnly() ? kStrataLoad_ReadOnly : kStrataLoad_Write;
  // Remove mode: a clone of the current selection loses every record of the found set, and the
  // clone becomes the result's selection.
  if (table && found && fSelection && mode == kQueryMode_RemoveFromSelection) {
    auto copy = AdoptRef(fSelection->Clone());
    if (copy && copy->RemoveRecordsInSet(engine, found) == kelp::VE_OK) {
      // A removed record never stays current.
      VRefPtr<CStrataRecord> first(result->GetFirstRecord());
      // The engine's first record is one of those just removed, so it cannot be the current record
      // of what remains.
      if (first && found->IsOn(first->GetID())) first = nullptr;
      // Falls back to the first remaining record, loaded at position 1 with the lock mode of this
      // context.
      if (!first && !copy->IsEmpty()) first = AdoptRef(copy->LoadSelectedRecord(1, lockMode, engine, true, 0));
      // The converted result carries no set; if conversion fails the original result is returned
      // unchanged.
      if (CStrataQueryResult* converted = table->ConvertQueryResult(copy.Get(), nullptr, nullptr, first.Get()))
        return converted;
    }
  } else if (table && found && fSelection && mode == kQueryMode_AddToSelection) {
    // Add mode: the set of the current selection is ORed with the found set, so the result holds
    // both without duplicates.
    auto all = AdoptRef(fSelection->GenerateSet());
    if (all && all->Or(*found) == kelp::VE_OK) {
      // The lowest marked record ID becomes the first record; a negative value means the union is
      // empty and no record is loaded.
      int64_t firstID = all->FindNextMarked(0);
      VRefPtr<CStrataRecord> first(result->GetFirstRecord());
      // The engine's first record is kept only when it is that lowest ID; otherwise that record is
      // loaded.
      if (!first || first->GetID() != firstID) {
        first = nullptr;
        if (firstID >= 0) first = AdoptRef(table->LoadRecord(firstID, lockMode, engine, true, 0));
      }
      VRefPtr<CStrataSelection> selection;
      uint8_t destination = settings.GetDestination();
      // A selection is built only for the destinations that install one; a set destination uses
      // the union set directly.
      if (destination == kQueryDest_CurrentSelection || destination == kQueryDest_NamedSelection)
        selection = AdoptRef(all->ConvertToSelection(nullptr, engine));
      if (CStrataQueryResult* converted = table->ConvertQueryResult(selection.Get(), all.Get(), nullptr, first.Get()))
        return converted;
    }
  }
  // Other modes, and transforms that failed, hand back the original result with an extra retain to
  // balance the caller's adopt.
  result->Retain();
  return result;
}

// Sends a search result to the destination named by the settings and returns 0 on success. The
// result is transformed first, then cut to the limit, and the locked set comes from the
// untransformed result.
int16_t VDBTableContext_strata_Table::_InstallQueryResult(VDBLanguageContext* context, const VQuerySettings& settings,
                                                          CStrataQueryResult* result) {
  CStrataTable* table = GetStrataTable();
  CStrataBaseContext* engine = GetStrataBaseContext();
  auto transformed = AdoptRef(_TransformStrataResult(settings, result));
  VQ7Pointer* variable = nullptr;
  kelp::VString name;
  uint8_t destination = settings.GetDestination(&variable, &name);
  CStrataSelection* selection = transformed ? transformed->GetSelection() : nullptr;
  CStrataSet* set = transformed ? transformed->GetSet() : nullptr;
  int32_t limit = settings.GetLimit();
  // Example: limit 10 and 25 selected records leave the first 10 in the selection.
  if (limit > 0 && selection && selection->CountRecordsInSelection(engine) > limit) {
    selection->ReduceSelection(limit, engine);
    set = nullptr;  // it holds the records the limit dropped
  }
  int16_t code = 0;
  switch (destination) {
    // The current selection is replaced, then the first record goes current through
    // _GotoFirstSelectedRecord.
    case kQueryDest_CurrentSelection: {
      SetStrataSelection(selection);
      CStrataRecord* first = transformed ? transformed->GetFirstRecord() : nullptr;
      // A first record the limit dropped is not the selection's first any more.
      if (first && selection && selection->GetRecordPos(first->GetID(), engine) != 0) first = nullptr;
      _GotoFirstSelectedRecord(first, 0);
      break;
    }
    case kQueryDest_Set:
      // The set is preferred because it is the search's own result; after a limit cut it is null,
      // and the set is built from the selection.
      code = set ? ens_createset(context, name, GetTableNumber(), set, -1, -1)
                 : ens_createset(context, name, GetTableNumber(), selection, -1, -1);
      break;
    case kQueryDest_NamedSelection: {
      VRefPtr<CStrataSelection> given(selection);
      // A named selection is always created, empty and array-typed when there is no result.
      if (!given && table) given = AdoptRef(table->NewSelection(kStrataSelection_Array));
      code = sel_creselect(context, name, GetTableNumber(), given.Get(), -1, true);
      break;
    }
    case kQueryDest_Variable: {
      // The count comes from the transformed result and is capped at the limit: 300 found with
      // limit 100 writes 100.
      int64_t count = transformed ? transformed->GetCount() : 0;
      if (limit > 0 && count > limit) count = limit;
      auto target = AdoptRef(new VDataSource_variable(context, variable, 4));
      // A count that cannot be written is not installed.
      if (target->SetLong(int32_t(count)) != kDS_OK) code = -1;
      break;
    }
    default:
      break;
  }
  // Also runs for a null result, passing null, which is how a search that found nothing still
  // replaces the locked set.
  if (settings.GetLockFlag()) _SetLockedSet(context, result ? result->GetLockedSet() : nullptr);
  return code;
}

// Installs a selection the caller already built, with no mode transform. The limit trims the
// selection in place, and the count written to a variable is the trimmed count, or 0 when no
// selection is given.
int16_t VDBTableContext_strata_Table::InstallQueryResult(VDBLanguageContext* context, const VQuerySettings& settings,
                                                         CStrataSelection* selection, CStrataSet* lockedSet) {
  CStrataTable* table = GetStrataTable();
  CStrataBaseContext* engine = GetStrataBaseContext();
  VQ7Pointer* variable = nullptr;
  kelp::VString name;
  uint8_t destination = settings.GetDestination(&variable, &name);
  int64_t count = 0;
  if (selection) {
    count = selection->CountRecordsInSelection(engine);
    int32_t limit = settings.GetLimit();
    if (limit > 0 && limit < count) {
      selection->ReduceSelection(limit, engine);
      count = limit;
    }
  }
  int16_t code = 0;
  switch (destination) {
    case kQueryDest_CurrentSelection:
      SetStrataSelection(selection);
      // No record selected unloads the current record; otherwise position 0 goes current.
      if (count < 1)
        UnloadCurrentRecord(false);
      else
        GotoSelectedRecord(0, 0);
      break;
    case kQueryDest_Set:
      code = ens_createset(context, name, GetTableNumber(), selection, -1, -1);
      break;
    case kQueryDest_NamedSelection: {
      VRefPtr<CStrataSelection> given(selection);
      if (!given && table) given = AdoptRef(table->NewSelection(kStrataSelection_Array));
      code = sel_creselect(context, name, GetTableNumber(), given.Get(), -1, true);
      break;
    }
    case kQueryDest_Variable: {
      auto target = AdoptRef(new VDataSource_variable(context, variable, 4));
      if (target->SetLong(int32_t(count)) != kDS_OK) code = -1;
      break;
    }
    default:
      break;
  }
  if (settings.GetLockFlag()) _SetLockedSet(context, lockedSet);
  return code;
}

// Builds the result of a criterion-free query from the options alone: the filter selection cloned,
// or every record of the table when there is no filter.
CStrataQueryResult* VDBTableContext_strata_Table::_SelectEveryRecord(CStrataQueryOptions* options,
                                                                     kelp::VError* outError) {
  CStrataTable* table = GetStrataTable();
  CStrataBaseContext* engine = GetStrataBaseContext();
  CStrataSelection* filter = options->GetFilter();
  auto selection = AdoptRef(filter ? filter->Clone(outError) : table->SelectAllRecords(engine, outError));
  if (!selection) return nullptr;
  // A limit keeps the first records of the selection in its existing order.
  if (options->GetLimit() > 0) selection->ReduceSelection(options->GetLimit(), engine);
  kelp::sLONG mask = options->GetDestination();
  VRefPtr<CStrataSet> set;
  if (mask & kStrataDestination_Set) set = AdoptRef(selection->GenerateSet(outError));
  VRefPtr<CStrataRecord> first;
  // The first record is loaded at position 1, for writing only when the options ask for write
  // access.
  if (options->WantsFirstRecord() && !selection->IsEmpty())
    first = AdoptRef(selection->LoadSelectedRecord(1, options->WantsWriteAccess() ? kStrataLoad_Write : kStrataLoad_ReadOnly,
                                                engine));
  // A selection is kept for the selection or count destinations, and also when the mask is 0.
  // Example: a mask holding only the set bit gives a result with a set and no selection.
  bool withSelection = (mask & (kStrataDestination_Selection | kStrataDestination_Count)) || mask == 0;
  return table->ConvertQueryResult(withSelection ? selection.Get() : nullptr, set.Get(), nullptr, first.Get());
}

// ------------------------------------------------------------------------------------------------
// Searches

bool VDBTableContext_strata_Table::Query(VDBLanguageContext* context, const VQueryLines& lines,
                                         const VQuerySettings& settings) {
  // When the settings show from the current selection that nothing can be found, the search is
  // skipped and an empty result is installed.
  if (settings.QueryProduceEmptySelection(fSelection)) return _InstallQueryResult(context, settings, nullptr) == 0;
  CStrataTable* table = GetStrataTable();
  auto query = AdoptRef(table ? ConvertQueryLinesToStrataQuery(context, lines, table) : nullptr);
  CStrataQueryResult* raw = nullptr;
  bool ok = _Query(query.Get(), settings, &raw);
  auto result = AdoptRef(raw);
  // Installing runs even after a failed search, so the destination always receives the result,
  // empty when none was made.
  int16_t code = _InstallQueryResult(context, settings, result.Get());
  return ok && code == 0;
}

bool VDBTableContext_strata_Table::QueryByFormula(VDBLanguageContext* context, calcrec** formula, int32_t count,
                                                  ChampVar** parameters, const VQuerySettings& settings) {
  if (settings.QueryProduceEmptySelection(fSelection)) return _InstallQueryResult(context, settings, nullptr) == 0;
  CStrataTable* table = GetStrataTable();
  if (!table) return false;
  CStrataQueryResult* raw = nullptr;
  bool ok = false;
  // A local base always tries to convert the formula for the engine. A remote one tries only when
  // formulas are to run on the server and no parameter is a variable pointer.
  bool tryEngine = !IsRemote() || (ShouldExecuteQueryFormulaOnServer() &&
                                   !ParametersContainsVariablePointer(count, parameters));
  auto query = AdoptRef(tryEngine ? ConvertFormulaToStrataQuery(context, formula, count, parameters, table) : nullptr);
  // A formula that cannot be converted, or was not tried, is evaluated record by record instead.
  if (query)
    ok = _Query(query.Get(), settings, &raw);
  else
    ok = _QueryByFormulaPerRecord(context, formula, count, parameters, settings, &raw);
  auto result = AdoptRef(raw);
  int16_t code = _InstallQueryResult(context, settings, result.Get());
  return ok && code == 0;
}

// Searches a field for any value of an array. The field kind and the first array element's kind
// choose between the language-value adapter, which uses the parent owner's collator, and the
// generic value adapter.
bool VDBTableContext_strata_Table::QueryWithArray(VDBLanguageContext* context, int16_t fieldNumber,
                                                  const VDataSource_array& values, const VQuerySettings& settings) {
  if (settings.QueryProduceEmptySelection(fSelection)) return _InstallQueryResult(context, settings, nullptr) == 0;
  CStrataTable* table = GetStrataTable();
  auto field = AdoptRef(GetTable() ? GetTable()->RetainStrataField(fieldNumber) : nullptr);
  CStrataQueryResult* raw = nullptr;
  bool ok = false;
  if (table && field) {
    uint8_t fieldKind = uint8_t(field->GetType());
    uint8_t arrayKind = kCV_Undefined;
    {
      std::unique_ptr<VDataSource_array> reader(values.Clone());
      ChampVar value;
      // Only the first element is read; when the array yields nothing, the kind stays undefined.
      if (reader && reader->GetValue(&value) == kDS_OK) arrayKind = value.kind;
    }
    VDBLanguageContext* owner = context ? context->GetParentOwner() : nullptr;
    VRefPtr<StrataArrayOfValues> list;
    if (VStrataDataSourceArray_cv::IsCompatibleKind(fieldKind, arrayKind))
      list = AdoptRef<StrataArrayOfValues>(
          new VStrataDataSourceArray_cv(values, fieldKind, owner ? owner->GetCollator() : nullptr));
    else
      list = AdoptRef<StrataArrayOfValues>(new VStrataDataSourceArray_vvalue(values, fieldKind));
    // An empty list leaves raw null with ok true, so an empty result is installed as a success.
    if (list->Count() >= 1) {
      auto query = AdoptRef(table->NewQuery());
      // Adding the criterion must succeed before the query runs; a refused criterion fails without
      // searching.
      ok = query && query->AddCriteriaWithArray(field.Get(), kStrataCompare_Equal, list.Get(), false) &&
           _Query(query.Get(), settings, &raw);
    } else {
      // No value: nothing is searched and nothing is found.
      ok = true;
    }
  }
  auto result = AdoptRef(raw);
  int16_t code = _InstallQueryResult(context, settings, result.Get());
  return ok && code == 0;
}

bool VDBTableContext_strata_Table::QueryByString(VDBLanguageContext* context, const kelp::VString& text,
                                                 const VQuerySettings& settings, calcblock&, VQ7Database*) {
  if (settings.QueryProduceEmptySelection(fSelection)) return _InstallQueryResult(context, settings, nullptr) == 0;
  CStrataTable* table = GetStrataTable();
  // The query text is parsed against the table's owner; when either is missing, raw stays null and
  // an empty result is installed.
  auto query = AdoptRef(table ? table->NewQuery() : nullptr);
  auto parser = AdoptRef(table ? table->RetainOwner() : nullptr);
  CStrataQueryResult* raw = nullptr;
  bool ok = true;
  if (query && parser) {
    kelp::VString message;
    // A refused text finds nothing; the engine's error says why.
    if (query->BuildFromString(text, message, false, parser.Get(), nullptr) != kelp::VE_OK)
      ok = false;
    else
      ok = _Query(query.Get(), settings, &raw);
  } else if (!query) {
    ok = false;
  }
  auto result = AdoptRef(raw);
  int16_t code = _InstallQueryResult(context, settings, result.Get());
  return ok && code == 0;
}

namespace {

// Whether an index may answer for value: not for a text with the wildcard before its last character,
// which an index lookup cannot follow.
bool IndexMayFind(const kelp::VValueSingle& value) {
  kelp::ValueKind kind = value.GetValueKind();
  if (kind != kelp::VK_STRING) return true;
  kelp::VString text;
  value.GetString(text);
  kelp::VIndex at = text.FindUniChar(kelp::VCollator::kWildChar);
  // Example with a wildcard at index 2: in a 4-character text, 2 < 3, so the index is not used; a
  // wildcard at index 3 is the last character, and the index is used.
  return at < 0 || at >= text.GetLength() - 1;
}

}  // namespace

// Finds the record whose field equals value, through an index when one exists and may answer, or a
// query otherwise. Returns true and the record number when found, and -1 otherwise. *outValue
// receives a clone the caller owns.
bool VDBTableContext_strata_Table::QuerySingle(int16_t fieldNumber, const kelp::VValueSingle& value, bool inSelection,
                                               kelp::VValueSingle** outValue, int32_t* outRecordNumber) {
  if (outValue) *outValue = nullptr;
  int64_t recordID = -1;
  CStrataTable* table = GetStrataTable();
  CStrataBaseContext* engine = GetStrataBaseContext();
  auto field = AdoptRef(GetTable() ? GetTable()->RetainStrataField(fieldNumber) : nullptr);
  // A search limited to the selection while there is no selection searches nothing and reports -1.
  if (table && field && !(inSelection && !fSelection)) {
    CStrataSelection* filter = inSelection ? fSelection : nullptr;
    bool searched = false;
    if (IndexMayFind(value)) {
      if (auto index = AdoptRef(field->RetainIndex(false, engine, true, true))) {
        // Index errors are kept quiet; any error sends the search on to the query below instead.
        kelp::StErrorContextInstaller silent(false);
        kelp::VError error = kelp::VE_OK;
        StrataCompareOptions options;
        // Like-matching and a tolerance of 0.000001 are passed to the index lookup.
        options.fLike = true;
        options.fEpsilon = 0.000001;
        int64_t found = index->FindKey(value, &error, engine, nullptr, filter, options);
        if (error == kelp::VE_OK) {
          searched = true;
          recordID = found < 0 ? -1 : found;
        }
        // Balances the retain of RetainIndex once the lookup is done.
        index->ReleaseFromUse();
      }
    }
    if (!searched) {
      StSearchErrors errors;
      auto query = AdoptRef(table->NewQuery());
      if (query && query->AddCriteria(field.Get(), kStrataCompare_Equal, value, false)) {
        auto progress = AdoptRef(CreateProgressIndicator(kActionQuery, true));
        auto selection = AdoptRef(table->ExecuteQuery(query.Get(), engine, filter, progress.Get(), 0, 0, nullptr));
        // Position 1 is the first selected record, so the first match wins.
        if (selection && !selection->IsEmpty()) recordID = selection->GetSelectedRecordID(1, engine);
      }
    }
    if (outValue && recordID >= 0) {
      // A copy of the value as stored, read without taking the record from anyone.
      auto record = AdoptRef(table->LoadRecord(recordID, kStrataLoad_ReadOnly, engine, true, 0));
      kelp::VValueSingle* stored = record ? record->GetFieldValue(fieldNumber) : nullptr;
      if (stored) *outValue = stored->Clone();
    }
  }
  // The internal record ID becomes the record number the language uses.
  int32_t number = recordID < 0 ? -1 : RecordIDToRecordNumber(recordID);
  if (outRecordNumber) *outRecordNumber = number;
  return number != -1;
}

bool VDBTableContext_strata_Table::ScanIndex(VDBLanguageContext* context, int16_t fieldNumber, bool ascending,
                                             const VQuerySettings& settings) {
  CStrataTable* table = GetStrataTable();
  CStrataBaseContext* engine = GetStrataBaseContext();
  auto field = AdoptRef(GetTable() ? GetTable()->RetainStrataField(fieldNumber) : nullptr);
  auto index = AdoptRef(field ? field->RetainIndex(true, engine, true, true) : nullptr);
  // Without a usable index nothing is installed and the current selection stays as it was, yet the
  // call reports success.
  if (!table || !index || !index->IsUsable()) return true;
  // The empty-selection shortcut also installs nothing here, unlike the other searches; the index
  // retain is released on this path too.
  if (settings.QueryProduceEmptySelection(fSelection)) {
    index->ReleaseFromUse();
    return true;
  }
  kelp::VError error = kelp::MakeVError(kelp::kCOMPONENT_KELP, 1);
  CStrataQueryResult* raw = nullptr;
  if (auto options = AdoptRef(ConvertQuerySettingsToQueryOptions(settings, table, fSelection, IsReadOnly()))) {
    StSearchErrors errors;
    error = kelp::VE_OK;
    raw = index->ScanIndex(options.Get(), ascending, engine, &error);
  }
  auto result = AdoptRef(raw);
  int16_t code = _InstallQueryResult(context, settings, result.Get());
  // Released after installing, so the index stays retained for the whole scan and install.
  index->ReleaseFromUse();
  return error == kelp::VE_OK && code == 0;
}

bool VDBTableContext_strata_Table::RelateOneSelection(VDBLanguageContext* context, int16_t tableNumber,
                                                      const VQuerySettings& settings) {
  CStrataTable* table = GetStrataTable();
  CStrataBaseContext* engine = GetStrataBaseContext();
  VDBBaseContext* base = GetBaseContext();
  // The other table's current selection is the filter whose related records are found in this
  // table.
  VDBTableContext* other = base ? base->GetTableContext(tableNumber, true) : nullptr;
  CStrataSelection* many = other ? other->GetStrataSelection() : nullptr;
  CStrataBase* owner = table ? table->GetOwner() : nullptr;
  // With no such selection, or no owning base, the result is empty and success follows from the
  // install code alone.
  if (!many || !owner) return _InstallQueryResult(context, settings, nullptr) == 0;
  kelp::VError error = kelp::MakeVError(kelp::kCOMPONENT_KELP, 1);
  CStrataQueryResult* raw = nullptr;
  {
    StSearchErrors errors;
    if (auto options = AdoptRef(ConvertQuerySettingsToQueryOptions(settings, table, nullptr, IsReadOnly()))) {
      options->SetFilter(many);
      auto progress = AdoptRef(CreateProgressIndicator(kActionQuery, true));
      error = kelp::VE_OK;
      raw = owner->RelateOneSelection(GetTableNumber(), &error, engine, options.Get(), progress.Get(), nullptr);
    }
  }
  auto result = AdoptRef(raw);
  int16_t code = _InstallQueryResult(context, settings, result.Get());
  return error == kelp::VE_OK && code == 0;
}

bool VDBTableContext_strata_Table::RelateManySelection(VDBLanguageContext* context, int16_t fieldNumber,
                                                       VStrataTableProxy* otherTable, const VQuerySettings& settings) {
  CStrataTable* table = GetStrataTable();
  CStrataBaseContext* engine = GetStrataBaseContext();
  auto field = AdoptRef(GetTable() ? GetTable()->RetainStrataField(fieldNumber) : nullptr);
  CStrataBase* owner = table ? table->GetOwner() : nullptr;
  // A missing field or owning base installs an empty result and fails.
  if (!field || !owner) {
    _InstallQueryResult(context, settings, nullptr);
    return false;
  }
  VDBBaseContext* base = GetBaseContext();
  VDBTableContext* other = base && otherTable ? base->GetTableContext(otherTable, true) : nullptr;
  CStrataSelection* ones = other ? other->GetStrataSelection() : nullptr;
  // With no selection in the other table, an empty result is installed and counts as success.
  if (!ones) {
    _InstallQueryResult(context, settings, nullptr);
    return true;
  }
  kelp::VError error = kelp::MakeVError(kelp::kCOMPONENT_KELP, 1);
  CStrataQueryResult* raw = nullptr;
  {
    StSearchErrors errors;
    if (auto options = AdoptRef(ConvertQuerySettingsToQueryOptions(settings, table, nullptr, IsReadOnly()))) {
      options->SetFilter(ones);
      auto progress = AdoptRef(CreateProgressIndicator(kActionQuery, true));
      error = kelp::VE_OK;
      raw = owner->RelateManySelection(field.Get(), &error, engine, options.Get(), progress.Get());
    }
  }
  auto result = AdoptRef(raw);
  int16_t code = _InstallQueryResult(context, settings, result.Get());
  return error == kelp::VE_OK && code == 0;
}

// Evaluates the formula on each record of a base selection and marks the matches in a set. The
// current record is pushed before the loop and pulled after it, so the caller's current record
// returns.
bool VDBTableContext_strata_Table::_QueryByFormulaPerRecord(VDBLanguageContext* context, calcrec** formula,
                                                            int32_t count, ChampVar** parameters,
                                                            const VQuerySettings& settings,
                                                            CStrataQueryResult** outResult) {
  *outResult = nullptr;
  CStrataTable* table = GetStrataTable();
  CStrataBaseContext* engine = GetStrataBaseContext();
  if (!table || !context) return false;
  uint8_t mode = settings.GetSelectionMode();
  VRefPtr<CStrataSelection> base;
  // Searching within or removing from the selection scans the current selection; every other mode
  // scans all records, and the add transform later merges the matches.
  if (mode == kQueryMode_InSelection || mode == kQueryMode_RemoveFromSelection)
    base = VRefPtr<CStrataSelection>(fSelection);
  else
    base = AdoptRef(table->SelectAllRecords(engine, nullptr, 0, 0));
  // With nothing to scan, an empty result is returned as a success.
  if (!base) {
    *outResult = table->ConvertQueryResult(nullptr, nullptr, nullptr, nullptr);
    return true;
  }

  PushCurrentRecordInternally();
  auto found = AdoptRef(table->NewSet());
  bool lock = settings.GetLockFlag();
  auto locked = AdoptRef(lock ? table->NewSet() : nullptr);
  // Asking for the locked set loads every record for writing, so that one another process holds
  // comes back read-only and can be told apart.
  kelp::sLONG loadMode = lock ? kStrataLoad_WriteForLockedSet : kStrataLoad_ReadOnly;
  int32_t limit = settings.GetLimit();
  // Compared after every formula run, to see whether the formula changed the scanned selection.
  uint32_t stamp = base->GetModificationStamp();
  int64_t n = base->CountRecordsInSelection(engine);
  auto progress = AdoptRef(CreateProgressIndicator(kActionQueryByFormula, true));
  progress->BeginSession(n, kelp::VString());

  // A remote base brings the records in batches rather than one request each; the locked set needs
  // every record loaded for writing, which a batch does not do.
  VRefPtr<CStrataFieldCacheCollection> fieldCache;
  // Batching is used only on a remote base and only without a locked set.
  if (IsRemote() && !locked) fieldCache = AdoptRef(table->NewFieldCacheCollection(kelp::VString()));
  VRefPtr<CStrataRemoteRecordCache> batch;
  int64_t batchLast = -1;

  // Paired with the decrement after the loop, so formulas run in a state where dialogs are
  // refused.
  context->IncrementDialogRefusalDepth();
  bool ok = found && (!lock || locked);
  int64_t foundCount = 0;
  for (int64_t i = 0; ok && i < n; ++i) {
    // A limit stops the scan once that many records have matched: with limit 3, the third match
    // ends the loop.
    if (limit > 0 && foundCount >= limit) break;
    // A false return from Progress ends the search as a failure.
    if (!progress->Progress(i + 1)) {
      ok = false;
      break;
    }
    if (fieldCache && !batch) {
      std::vector<uint8_t> states;
      if (VDBBaseContext* data = GetBaseContext()) data->FillTableReadOnlyStates(states);
      // The first batch holds the first record alone; the next ones end at multiples of 200.
      int64_t last = i == 0 ? 0 : std::min((i / kRemoteBatch + 1) * kRemoteBatch, n) - 1;
      batch = AdoptRef(engine ? engine->StartCachingRemoteRecords(base.Get(), kelp::sLONG(i), kelp::sLONG(last),
                                                                fieldCache.Get(), states)
                           : nullptr);
      // A batch that cannot be started drops the cache, so the remaining records load one at a
      // time.
      if (batch)
        batchLast = last;
      else
        fieldCache = nullptr;
    }
    int64_t id = -1;
    bool loaded = false;
    // A cached load installs the current record itself, so its ID is read back from the context.
    if (batch && LoadAndInstallCachedRecords(batch.Get(), int32_t(i)) == kelp::VE_OK) {
      CStrataRecord* current = GetCurrentStrataRecord();
      id = current ? current->GetID() : -1;
      loaded = true;
    }
    if (!loaded) {
      id = base->GetSelectedRecordID(i + 1, engine);
      if (id >= 0) {
        // Prepares the reads that follow this position before loading the record.
        table->ReadAhead(base.Get(), i + 1, engine);
        auto record = AdoptRef(table->LoadRecord(id, loadMode, engine, true, 0));
        if (!record) {
          // A record that cannot be loaded is reported with its table and record number, and the
          // search stops.
          procerr4(context->GetCalcBlock(), 22, -10503, GetTableNumber(), RecordIDToRecordNumber(id));
          ok = false;
          break;
        }
        // A record held elsewhere is reported, and still searched: it may be found too.
        if (locked && record->IsReadOnly()) locked->SetOrClear(id, true);
        _SetCurrentRecord(i + 1, record.Get());
        // Relations are followed for the new current record before the formula runs.
        ActivateAutomaticLinks(true, true, true);
      }
    }
    ChampVar result;
    BuildEmptyCV(kCV_Undefined, 0, result);
    int16_t error = context->ExecuteFormula(formula, GetTable(), nullptr, 0, &result, parameters ? count : 0,
                                            reinterpret_cast<char**>(parameters));
    // Only a Boolean true result matches; a result of any other kind is no match, and a formula
    // error ends the search.
    bool match = error == 0 && result.kind == kCV_Boolean && CVGet<uint8_t>(result, kCVOff_Payload) != 0;
    DisposeCV(result);
    if (error != 0) ok = false;
    if (ok && match && id >= 0) {
      found->SetOrClear(id, true);
      ++foundCount;
    }
    // A formula that changed the selection it is searching makes the positions meaningless.
    if (base->GetModificationStamp() != stamp) ok = false;
    // After the batch's last position it is released, so the next iteration starts the next batch.
    if (batch && i >= batchLast) batch = nullptr;
  }
  context->DecrementDialogRefusalDepth();

  VRefPtr<CStrataSelection> selection;
  // No match leaves the selection null; the found set still goes into the result when the search
  // succeeded.
  if (ok && foundCount > 0) {
    kelp::VError error = kelp::VE_OK;
    selection = AdoptRef(found->ConvertToSelection(&error, engine));
    if (error != kelp::VE_OK) ok = false;
  }
  progress->EndSession();
  batch = nullptr;
  fieldCache = nullptr;
  // Cleanup order: the scan's record is unloaded, links are reset for no record, and the pushed
  // record is restored.
  UnloadCurrentRecord(false);
  ActivateAutomaticLinks(true, true, true);
  PullCurrentRecordInternally();
  // The found set goes with the selection: removing the found records from the current selection, or
  // adding them to it, works on the set.
  *outResult = table->ConvertQueryResult(selection.Get(), ok ? found.Get() : nullptr, locked.Get(), nullptr);
  return ok;
}

// ------------------------------------------------------------------------------------------------
// Sorts

bool VDBTableContext_strata_Table::SortCurrentSelection(const VSortLines& lines) {
  // Without a selection there is nothing to sort, and the call succeeds.
  if (!fSelection) return true;
  bool plain = true;
  auto criteria = AdoptRef(ConvertSortLinesToStrataSortingCriteria(lines, GetTable(), &plain));
  if (!criteria) return false;
  // User stops and lock errors during the sort are not reported.
  StSearchErrors errors;
  auto progress = AdoptRef(CreateProgressIndicator(kActionSort, true));
  // Criteria that are plain fields, with no formula line, use the engine's field sort; otherwise
  // the sort evaluates expressions.
  if (plain && !lines.HasFormula())
    return fSelection->SortSelection(criteria.Get(), progress.Get(), GetStrataBaseContext());
  return fSelection->SortSelectionWithExpressions(criteria.Get(), progress.Get(), GetStrataBaseContext());
}
