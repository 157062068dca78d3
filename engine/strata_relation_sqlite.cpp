// Relations at work: the lists of a table's relations, the automatic loading of related records
// (CStrataTable::Activate*Relations, CStrataRelation::ActivateManyToOne*), and the relating of whole
// selections (CStrataBase::RelateOneSelection, RelateManySelection) as one join per relation.
#include <algorithm>
#include <set>

#include "engine/strata_errors.h"
#include "engine/strata_query_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "engine/strata_selection_sqlite.h"
#include "platform/basalt/verror.h"

using namespace kelp;
using Locker = StLocker<VCriticalSection>;

// Drops the reference each entry holds on its record and on its selection (either may be null),
// then empties the list. Activate gives every entry exactly one such reference, so the list must
// not be read after this call.
void ReleaseCachedRelatedRecords(std::vector<CachedRelatedRecord>& list) {
  for (CachedRelatedRecord& entry : list) {
    if (entry.fRecord) entry.fRecord->Release();
    if (entry.fSelection) entry.fSelection->Release();
  }
  list.clear();
}

namespace strata_sqlite {

namespace {

// Direction codes passed to IsAutomatic and to the context's forced-flag lookup; they pick the
// Nto1 or the 1toN state and flag.
constexpr sLONG kManyToOne = 1;
constexpr sLONG kOneToMany = 0;

// UUID strings stay outside this test and compare as stored. Every other string, and every text,
// is compared with the q7 collation in Relate.
bool IsTextField(const FieldImpl& field) {
  sLONG type = field.GetType();
  return (type == kStrataField_String && field.GetTextSubKind() != kStrataTextSubKind_UUID) ||
         type == kStrataField_Text;
}

// Whether relation is automatic in ctx for a direction: the context's state for it, else the
// relation's own flag; the context's forced flag makes every relation automatic.
bool IsAutomatic(const RelationImpl& relation, const BaseContextImpl* context, sLONG direction) {
  // The forced flag is checked first, so it wins even over a context state of Manual.
  if (context && context->IsForcedAutoLoad(direction)) return true;
  // With no context, the structure's own flag decides.
  sLONG state = !context                  ? kStrataRelation_AsStructure
                : direction == kManyToOne ? context->GetRelationAutoLoadNto1(&relation)
                                          : context->GetRelationAutoLoad1toN(&relation);
  if (state == kStrataRelation_Automatic) return true;
  // Any other state, such as Manual, turns the relation off whatever the structure says.
  if (state != kStrataRelation_AsStructure) return false;
  return direction == kManyToOne ? relation.IsAutoLoadNto1() : relation.IsAutoLoad1toN();
}

// The relations of table on one side (many: table holds the source), subtable links left out.
std::vector<VRefPtr<RelationImpl>> RelationsOf(const TableImpl& table, bool manySide) {
  std::vector<VRefPtr<RelationImpl>> found;
  BaseImpl* base = table.Owner();
  if (!base) return found;
  // The base's relation list is walked under its critical section. The VRefPtr copies keep each
  // relation alive after the lock is dropped.
  Locker locker(base->Lock().fSection);
  for (const auto& relation : base->Relations()) {
    if (relation->IsSubTableLink()) continue;
    const FieldImpl* side = manySide ? relation->Source() : relation->Destination();
    // A table that has no owner base yields an empty list before any locking.
    if (side->Owner() == &table) found.push_back(relation);
  }
  return found;
}

// Fills outRelations with raw pointers, each retained once; the caller must Release every one.
// With filter false, all non-subtable relations on that side are listed. With filter and no ctx,
// IsAutomatic falls back to the structure flags. A ctx that ContextFor cannot resolve gives
// VE_INVALID_PARAMETER and an empty list.
VError RetainRelations(TableImpl& table, std::vector<CStrataRelation*>& outRelations, bool filter,
                       CStrataBaseContext* ctx, bool manySide) {
  outRelations.clear();
  BaseContextImpl* context = nullptr;
  if (filter && ctx && !(context = ContextFor(table, ctx))) return VE_INVALID_PARAMETER;
  for (const auto& relation : RelationsOf(table, manySide)) {
    if (filter && !IsAutomatic(*relation, context, manySide ? kManyToOne : kOneToMany)) continue;
    relation->Retain();
    outRelations.push_back(relation.Get());
  }
  return VE_OK;
}

// The records of the table of field whose field equals value (strict equality: texts by the
// base's collation), in record order, at most limit (0: all).
CStrataSelection* RecordsWithValue(FieldImpl& field, const VValueSingle& value, CStrataBaseContext* ctx, sLONG limit,
                                   VError& outError) {
  TableImpl* table = field.Owner();
  if (!table) {
    outError = _ThrowError(VE_DB_NO_SUCH_TABLE);
    return nullptr;
  }
  // Adopt takes over the query's initial reference, so the query is released when this function
  // returns.
  VRefPtr<CStrataQuery> query = VRefPtr<CStrataQuery>::Adopt(table->NewQuery());
  if (!query->AddCriteria(&field, kStrataCompare_EqualStrict, value)) {
    outError = GetLastError();
    return nullptr;
  }
  // The caller owns the returned selection. On failure the result is null and outError holds the
  // error.
  return table->ExecuteQuery(query.Get(), ctx, nullptr, nullptr, 0, limit, &outError);
}

// The state byte of a table for the automatic relations.
uBYTE StateOf(const std::vector<uBYTE>& states, sLONG tableNumber) {
  // No states at all means every table loads read-only. A number outside 1..size counts as Normal.
  // Otherwise the 1-based table number indexes the vector; for states {1, 0, 255, 1}, table 2
  // reads states[1], which is 0.
  if (states.empty()) return kStrataTableState_ReadOnly;
  if (tableNumber < 1 || size_t(tableNumber) > states.size()) return kStrataTableState_Normal;
  return states[size_t(tableNumber - 1)];
}

// Follows the automatic relations from record (a record of table) as asked, filling outList; the
// one-to-many ones all of them when automaticOnly is false.
VError Activate(TableImpl& table, CStrataRecord* record, std::vector<CachedRelatedRecord>& outList,
                CStrataBaseContext* ctx, const std::vector<uBYTE>& states, bool manyToOne, bool oneToMany,
                const FieldImpl* onlyField, bool automaticOnly = true) {
  // The context is checked before the record, so a bad ctx fails even when there is no record.
  BaseContextImpl* context = ContextFor(table, ctx);
  if (!context) return VE_INVALID_PARAMETER;
  if (!record) return VE_OK;
  auto* impl = dynamic_cast<RecordImpl*>(record);
  // The record must be of this very table, not just any record implementation.
  if (!impl || &impl->Table() != &table) return _ThrowError(VE_INVALID_PARAMETER);
  // The starting table is reached from the outset, so no relation leading back to it is followed.
  // Each other table is entered at most once over both directions. An excluded table is never
  // inserted, so nothing beyond it is reached.
  std::set<const TableImpl*> reached = {&table};
  auto excluded = [&](const TableImpl& other) {
    return reached.count(&other) || StateOf(states, other.GetID()) == kStrataTableState_Excluded;
  };

  if (oneToMany) {
    for (const auto& relation : RelationsOf(table, false)) {
      // A named field picks exactly the relation whose destination is that field and skips the
      // automatic test. Otherwise automaticOnly decides whether the context's states matter.
      if (onlyField ? relation->Destination() != onlyField
                    : automaticOnly && !IsAutomatic(*relation, context, kOneToMany))
        continue;
      TableImpl* many = relation->Source()->Owner();
      if (!many || excluded(*many)) continue;
      reached.insert(many);
      VError error = VE_OK;
      const VValueSingle* value = record->GetFieldValue(relation->Destination()->GetNumber());
      CStrataSelection* selection = nullptr;
      // A null or missing key gives an empty array selection instead of a query on nulls.
      if (value && !value->IsNull())
        selection = RecordsWithValue(*relation->Source(), *value, ctx, 0, error);
      else
        selection = many->NewSelection(kStrataSelection_Array);
      // On an error, the entries pushed so far stay in outList for the caller to release.
      if (!selection) return error;
      outList.push_back({many->GetID(), nullptr, selection});
    }
  }

  if (manyToOne) {
    // Along the chains: each related record leads on to its own related records.
    std::vector<VRefPtr<CStrataRecord>> from = {VRefPtr<CStrataRecord>(record)};
    // The walk is breadth-first, front to back, so a record's direct relations are listed before
    // those of the records it leads to.
    while (!from.empty()) {
      VRefPtr<CStrataRecord> current = from.front();
      from.erase(from.begin());
      auto* currentImpl = static_cast<RecordImpl*>(current.Get());
      for (const auto& relation : RelationsOf(currentImpl->Table(), true)) {
        if (!IsAutomatic(*relation, context, kManyToOne)) continue;
        TableImpl* one = relation->Destination()->Owner();
        if (!one || excluded(*one)) continue;
        reached.insert(one);
        const VValueSingle* value = current->GetFieldValue(relation->Source()->GetNumber());
        VRefPtr<CStrataRecord> related;
        if (value && !value->IsNull()) {
          VError error = VE_OK;
          // A limit of 1 takes only the first matching record in record order, even when several
          // match.
          auto found = VRefPtr<CStrataSelection>::Adopt(RecordsWithValue(*relation->Destination(), *value, ctx, 1, error));
          if (!found) return error;
          if (!found->IsEmpty()) {
            sLONG mode = StateOf(states, one->GetID()) == kStrataTableState_ReadOnly ? kStrataLoad_ReadOnly
                                                                                      : kStrataLoad_Write;
            related = VRefPtr<CStrataRecord>::Adopt(one->LoadRecord(found->GetSelectedRecordID(1, ctx), mode, ctx));
            if (!related) return GetLastError();
          }
        }
        // An entry is pushed even when nothing matched; its null record tells the caller the
        // relation was followed without result.
        CStrataRecord* held = related.Get();
        // The VRefPtr `related` gives up its reference at the end of the loop, and `from` holds
        // its own, so the list needs one of its own.
        if (held) held->Retain();  // the list's reference
        outList.push_back({one->GetID(), held, nullptr});
        if (related) from.push_back(related);
      }
    }
  }
  return VE_OK;
}

// The selection that filters a relating: the options' filter, of the table expected.
const SelectionImpl* FilterOf(CStrataQueryOptions* options, const TableImpl* table) {
  // Null when there are no options, when the filter is not a SelectionImpl, or when a table is
  // given and the filter's table differs. A null table accepts any filter.
  auto* filter = options ? dynamic_cast<SelectionImpl*>(options->GetFilter()) : nullptr;
  return filter && (!table || filter->Table() == table) ? filter : nullptr;
}

// The records of target related to the records of filter through relations (each joining
// target's column targetSide to the filter table's column), in record order.
CStrataQueryResult* Relate(TableImpl& target, const SelectionImpl& filter,
                           const std::vector<std::pair<const FieldImpl*, const FieldImpl*>>& joins,
                           CStrataBaseContext* ctx, CStrataQueryOptions* options, VError* outErr) {
  // Every failure reports through outErr when given and returns null.
  auto fail = [&](VError error) -> CStrataQueryResult* {
    if (outErr) *outErr = error;
    return nullptr;
  };
  if (outErr) *outErr = VE_OK;
  BaseContextImpl* context = ContextFor(target, ctx);
  if (!context) return fail(VE_INVALID_PARAMETER);
  BaseImpl* base = target.Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return fail(_ThrowError(VE_STREAM_NOT_OPENED));
  const std::string filterTable = filter.Table()->DataTableName();
  std::vector<sLONG8> ids;
  VError error = store->Query(target, base->GetIntlMgr(), [&](Connection& db, const std::string& dataTable) {
    // An empty data table or an empty filter adds no ids, and the result is still built, empty.
    if (dataTable.empty() || filter.IDs().empty()) return SQLITE_OK;
    // The list points straight at the filter's id buffer. It lives for the whole lambda, which
    // covers every statement that is bound to it.
    IDList list{filter.IDs().data(), filter.IDs().size(), nullptr, 0};
    for (const auto& [targetField, filterField] : joins) {
      // One SELECT DISTINCT per join: the filter's record ids come from q7ids, pick the filter
      // table's rows, and every target row whose column equals theirs is returned.
      std::string sql = "SELECT DISTINCT r.rec FROM q7ids(?1) AS s JOIN " + QuoteIdentifier(filterTable) +
                        " AS f ON f.rec = s.value JOIN " + QuoteIdentifier(dataTable) + " AS r ON r." +
                        QuoteIdentifier(targetField->ColumnName()) + " = f." +
                        QuoteIdentifier(filterField->ColumnName());
      // Text keys compare by the collation, so "acme" in an employee matches the company "Acme".
      if (IsTextField(*targetField)) sql += " COLLATE q7";
      Statement st;
      int rc = db.Prepare(sql, st);
      // A failing prepare or step code ends the lambda at once; ids already collected by earlier
      // joins are then left unused.
      if (rc != SQLITE_OK) return rc;
      sqlite3_bind_pointer(st.Get(), 1, &list, kQ7IDsPointerType, nullptr);
      while ((rc = sqlite3_step(st.Get())) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st.Get(), 0));
      if (rc != SQLITE_DONE) return rc;
    }
    return SQLITE_OK;
  });
  if (error) return fail(error);
  // Ids gathered over all joins are sorted and made unique, so a record reached through several
  // relations appears once, in ascending record number.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto defaults = VRefPtr<CStrataQueryOptions>::Adopt(new QueryOptionsImpl);
  const CStrataQueryOptions& settings = options ? *options : *defaults;
  // The limit is applied after sorting, so the lowest record numbers are kept; with a limit of 2
  // and ids {3, 5, 9}, {3, 5} remain.
  if (settings.GetLimit() > 0 && ids.size() > size_t(settings.GetLimit())) ids.resize(size_t(settings.GetLimit()));
  return MakeQueryResult(target, ctx, context, settings, std::move(ids));
}

}  // namespace

// Subtable links are skipped by RelationsOf and refused by RelateManySelection.
bool RelationImpl::IsSubTableLink() const { return fDestination->GetType() == kStrataField_SubTable; }

VError TableImpl::RetainManyToOneRelations(std::vector<CStrataRelation*>& outRelations, bool filter,
                                           CStrataBaseContext* ctx) {
  return RetainRelations(*this, outRelations, filter, ctx, true);
}

VError TableImpl::RetainOneToManyRelations(std::vector<CStrataRelation*>& outRelations, bool filter,
                                           CStrataBaseContext* ctx) {
  return RetainRelations(*this, outRelations, filter, ctx, false);
}

VError TableImpl::ActivateAllRelations(CStrataRecord* record, std::vector<CachedRelatedRecord>& outList,
                                       CStrataBaseContext* ctx, const std::vector<uBYTE>& states) {
  return Activate(*this, record, outList, ctx, states, true, true, nullptr);
}

VError TableImpl::ActivateManyToOneRelations(CStrataRecord* record, std::vector<CachedRelatedRecord>& outList,
                                             CStrataBaseContext* ctx, const std::vector<uBYTE>& states) {
  return Activate(*this, record, outList, ctx, states, true, false, nullptr);
}

// The unnamed parameters are ignored. A zero automatic follows every one-to-many relation, and a
// field that is not a FieldImpl is refused.
VError TableImpl::ActivateOneToManyRelations(CStrataRecord* record, std::vector<CachedRelatedRecord>& outList,
                                             CStrataBaseContext* ctx, const std::vector<uBYTE>& states,
                                             CStrataField* field, bool, sLONG automatic, bool) {
  const FieldImpl* only = nullptr;
  if (field && !(only = dynamic_cast<FieldImpl*>(field))) return _ThrowError(VE_INVALID_PARAMETER);
  return Activate(*this, record, outList, ctx, states, false, true, only, automatic != 0);
}

// *outResult is null on every early return. No record, or a null key, means VE_OK with no result.
// The caller owns any result built.
VError RelationImpl::ActivateManyToOne(CStrataRecord* record, CStrataQueryOptions* options,
                                       CStrataQueryResult** outResult, CStrataBaseContext* ctx, bool, sLONG) {
  if (!outResult) return _ThrowError(VE_INVALID_PARAMETER);
  *outResult = nullptr;
  const VValueSingle* value = record ? record->GetFieldValue(fSource->GetNumber()) : nullptr;
  if (!value || value->IsNull()) return VE_OK;
  TableImpl* one = fDestination->Owner();
  if (!one) return _ThrowError(VE_DB_NO_SUCH_TABLE);
  VRefPtr<CStrataQuery> query = VRefPtr<CStrataQuery>::Adopt(one->NewQuery());
  if (!query->AddCriteria(fDestination.Get(), kStrataCompare_EqualStrict, *value)) return GetLastError();
  VError error = VE_OK;
  *outResult = one->ExecuteQueryForResult(query.Get(), ctx, options, nullptr, &error);
  return error;
}

// Unlike ActivateManyToOne, it returns every matching record, not just the first. The destination
// table is checked before the key, so a missing table fails even when the key is null.
VError RelationImpl::ActivateManyToOneForChoice(CStrataRecord* record, CStrataSelection** outSelection,
                                                CStrataBaseContext* ctx, bool, sLONG) {
  if (!outSelection) return _ThrowError(VE_INVALID_PARAMETER);
  *outSelection = nullptr;
  const VValueSingle* value = record ? record->GetFieldValue(fSource->GetNumber()) : nullptr;
  TableImpl* one = fDestination->Owner();
  if (!one) return _ThrowError(VE_DB_NO_SUCH_TABLE);
  if (!value || value->IsNull()) {
    *outSelection = one->NewSelection(kStrataSelection_Array);
    return VE_OK;
  }
  VError error = VE_OK;
  *outSelection = RecordsWithValue(*fDestination, *value, ctx, 0, error);
  return error;
}

CStrataQueryResult* BaseImpl::RelateOneSelection(sLONG tableNumber, VError* outErr, CStrataBaseContext* ctx,
                                                 CStrataQueryOptions* options, VProgressIndicator*, void*) {
  auto target = VRefPtr<CStrataTable>::Adopt(RetainNthTable(tableNumber, ctx));
  auto* one = static_cast<TableImpl*>(target.Get());
  const SelectionImpl* filter = FilterOf(options, nullptr);
  std::vector<std::pair<const FieldImpl*, const FieldImpl*>> joins;
  // Joins come from each relation whose one side is the target and whose many side is the filter's
  // table. Each pair is (destination, source), so the target column is the one side; several such
  // relations give several joins.
  if (one && filter)
    for (const auto& relation : RelationsOf(*one, false))
      if (relation->Source()->Owner() == filter->Table()) joins.emplace_back(relation->Destination(), relation->Source());
  // No target table, no filter, or no relation between the two: refused.
  if (joins.empty()) {
    VError error = _ThrowError(VE_INVALID_PARAMETER);
    if (outErr) *outErr = error;
    return nullptr;
  }
  return Relate(*one, *filter, joins, ctx, options, outErr);
}

CStrataQueryResult* BaseImpl::RelateManySelection(CStrataField* relationField, VError* outErr, CStrataBaseContext* ctx,
                                                  CStrataQueryOptions* options, VProgressIndicator*) {
  auto* field = dynamic_cast<FieldImpl*>(relationField);
  // The target is the field's own table, and the filter must be a selection of the relation's
  // one-side table.
  auto relation = VRefPtr<CStrataRelation>::Adopt(field ? field->RetainManyToOneRelation() : nullptr);
  auto* impl = static_cast<RelationImpl*>(relation.Get());
  TableImpl* many = field ? field->Owner() : nullptr;
  const SelectionImpl* filter = impl ? FilterOf(options, impl->Destination()->Owner()) : nullptr;
  if (!many || !filter || impl->IsSubTableLink()) {
    VError error = _ThrowError(VE_INVALID_PARAMETER);
    if (outErr) *outErr = error;
    return nullptr;
  }
  // A single join, from the many-side column to the one-side column.
  return Relate(*many, *filter, {{impl->Source(), impl->Destination()}}, ctx, options, outErr);
}

}  // namespace strata_sqlite
