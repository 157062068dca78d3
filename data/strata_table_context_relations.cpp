// The automatic relations of an engine table context: the process's states of each relation and
// direction, the loading of related records into the other contexts, the walks over the chain of
// automatic contexts, the saving of related records and the choice of a related "one" record.
#include <vector>

#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "data/query_conversion.h"
#include "data/strata_base_context.h"
#include "data/record_chooser.h"
#include "data/strata_table_context.h"
#include "engine/strata_callbacks.h"
#include "engine/strata_context.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/field_attributes.h"
#include "structure/strata_table_proxy.h"

using kelp::VRefPtr;

namespace {

// Relations listed by the engine, one reference each, given back on scope exit.
struct RelationList {
  RelationList() = default;
  // Copying is deleted so that each listed reference is released by exactly one list.
  RelationList(const RelationList&) = delete;
  RelationList& operator=(const RelationList&) = delete;
  // Releases every non-null entry when the list leaves scope, including on early returns and on
  // loops that break part way.
  ~RelationList() {
    for (CStrataRelation* relation : fItems)
      if (relation) relation->Release();
  }
  std::vector<CStrataRelation*> fItems;
};

// Related records handed back by the engine, given back on scope exit.
struct CachedList {
  CachedList() = default;
  CachedList(const CachedList&) = delete;
  // Copying is deleted so that ReleaseCachedRelatedRecords runs once for each handed-back list.
  CachedList& operator=(const CachedList&) = delete;
  ~CachedList() { ReleaseCachedRelatedRecords(fItems); }
  std::vector<CachedRelatedRecord> fItems;
};

// The relation that starts at field of table (a new reference held by the answer), or null.
VRefPtr<CStrataRelation> RetainFieldRelation(VStrataTableProxy* table, int16_t field) {
  // Adopt takes over the reference that RetainManyToOneStrataRelation returns, so the caller must
  // not release it again. With a null table the engine is not asked and the answer is null.
  return VRefPtr<CStrataRelation>::Adopt(table ? RetainManyToOneStrataRelation(table, field) : nullptr);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// States

int32_t VDBTableContext_strata::LinkAutoLoadStateToStrata(ELinkAutoLoadState state) {
  // Program states 1, 2 and 3 become 4 - state, that is 3, 2 and 1. Any other value, such as 0 or
  // 7, becomes kStrataRelation_AsStructure.
  return state >= 1 && state <= 3 ? 4 - state : kStrataRelation_AsStructure;
}

ELinkAutoLoadState VDBTableContext_strata::StrataToLinkAutoLoadState(int32_t state) {
  // Reverses the mapping above on 1 to 3, so a state set through LinkAutoLoadStateToStrata reads
  // back unchanged (program 1 goes to engine 3, then back to 1). Any out-of-range engine value
  // reads as 1.
  return state >= 1 && state <= 3 ? 4 - state : 1;
}

// Reads the process's own state for the relation. Automatic answers true and AsStructure defers to
// the relation's flag. Any other state, a null relation or a missing engine context answers false.
bool VDBTableContext_strata::_IsRelationAutoLoadNto1InContext(CStrataRelation* relation) {
  CStrataBaseContext* engine = GetStrataBaseContext();
  if (!relation || !engine) return false;
  switch (engine->GetRelationAutoLoadNto1(relation)) {
    case kStrataRelation_Automatic:
      return true;
    case kStrataRelation_AsStructure:
      return relation->IsAutoLoadNto1();
    default:
      return false;
  }
}

// Same rule as _IsRelationAutoLoadNto1InContext, applied to the one-to-many state and flag.
bool VDBTableContext_strata::_IsRelationAutoLoad1toNInContext(CStrataRelation* relation) {
  CStrataBaseContext* engine = GetStrataBaseContext();
  if (!relation || !engine) return false;
  switch (engine->GetRelationAutoLoad1toN(relation)) {
    case kStrataRelation_Automatic:
      return true;
    case kStrataRelation_AsStructure:
      return relation->IsAutoLoad1toN();
    default:
      return false;
  }
}

// The base context's forced many-to-one flag overrides the relation's state. It only applies when
// field starts a relation, so a field with no relation answers false even when links are forced.
bool VDBTableContext_strata::WithAutoManyToOneLink(int16_t field) {
  auto relation = RetainFieldRelation(GetTable(), field);
  if (!relation) return false;
  VDBBaseContext* base = GetBaseContext();
  return (base && base->GetForcedLinksAutoManyToOne()) || _IsRelationAutoLoadNto1InContext(relation.Get());
}

// The one-to-many counterpart: the forced flag wins only for a field that starts a relation.
bool VDBTableContext_strata::WithAutoOneToManyLink(int16_t field) {
  auto relation = RetainFieldRelation(GetTable(), field);
  if (!relation) return false;
  VDBBaseContext* base = GetBaseContext();
  return (base && base->GetForcedLinksAutoOneToMany()) || _IsRelationAutoLoad1toNInContext(relation.Get());
}

// Answers 0 when there is no relation or engine. StrataToLinkAutoLoadState only yields 1 to 3, so
// 0 always means "no relation here".
int32_t VDBTableContext_strata::GetAutoAller(int16_t field) {
  auto relation = RetainFieldRelation(GetTable(), field);
  CStrataBaseContext* engine = GetStrataBaseContext();
  if (!relation || !engine) return 0;
  return StrataToLinkAutoLoadState(engine->GetRelationAutoLoadNto1(relation.Get()));
}

int32_t VDBTableContext_strata::GetAutoRetour(int16_t field) {
  auto relation = RetainFieldRelation(GetTable(), field);
  CStrataBaseContext* engine = GetStrataBaseContext();
  if (!relation || !engine) return 0;
  return StrataToLinkAutoLoadState(engine->GetRelationAutoLoad1toN(relation.Get()));
}

// A direction whose state is 0 is left unchanged, so (field, 0, 3) touches only the one-to-many
// state. The answer is true even when there is no engine or no relation.
bool VDBTableContext_strata::SetLinkAutoLoad(int16_t field, ELinkAutoLoadState manyToOne,
                                             ELinkAutoLoadState oneToMany) {
  CStrataBaseContext* engine = GetStrataBaseContext();
  if (!engine) return true;
  if (manyToOne != 0) {
    if (auto relation = RetainFieldRelation(GetTable(), field))
      engine->SetRelationAutoLoadNto1(relation.Get(), LinkAutoLoadStateToStrata(manyToOne));
  }
  if (oneToMany != 0) {
    if (auto relation = RetainFieldRelation(GetTable(), field))
      engine->SetRelationAutoLoad1toN(relation.Get(), LinkAutoLoadStateToStrata(oneToMany));
  }
  return true;
}

// A state of 0 skips that direction. For each other direction, the relations in that direction are
// listed and set one by one. The first failing set stops the loop, leaving the later relations as
// they were.
void VDBTableContext_strata::SetLinkAutoLoadAllFields(ELinkAutoLoadState manyToOne, ELinkAutoLoadState oneToMany) {
  CStrataBaseContext* engine = GetStrataBaseContext();
  CStrataTable* table = GetStrataTable();
  if (!engine || !table) return;
  if (manyToOne != 0) {
    RelationList relations;
    if (table->RetainManyToOneRelations(relations.fItems, false, engine) == kelp::VE_OK) {
      for (CStrataRelation* relation : relations.fItems)
        if (engine->SetRelationAutoLoadNto1(relation, LinkAutoLoadStateToStrata(manyToOne)) != kelp::VE_OK) break;
    }
  }
  if (oneToMany != 0) {
    RelationList relations;
    if (table->RetainOneToManyRelations(relations.fItems, false, engine) == kelp::VE_OK) {
      for (CStrataRelation* relation : relations.fItems)
        if (engine->SetRelationAutoLoad1toN(relation, LinkAutoLoadStateToStrata(oneToMany)) != kelp::VE_OK) break;
    }
  }
}

// Looks at relations ending at field, not starting there. The forced one-to-many flag counts only
// once at least one such relation exists; otherwise any relation whose one-to-many state resolves
// to automatic makes the answer true.
bool VDBTableContext_strata::IsAutoOneToManyLinkTarget(int16_t field) {
  auto engineField = VRefPtr<CStrataField>::Adopt(GetTable() ? GetTable()->RetainStrataField(field) : nullptr);
  if (!engineField) return false;
  RelationList relations;
  engineField->RetainRelationsIn(relations.fItems, false);
  if (relations.fItems.empty()) return false;
  VDBBaseContext* base = GetBaseContext();
  if (base && base->GetForcedLinksAutoOneToMany()) return true;
  for (CStrataRelation* relation : relations.fItems)
    if (_IsRelationAutoLoad1toNInContext(relation)) return true;
  return false;
}

// ------------------------------------------------------------------------------------------------
// Activation

void VDBTableContext_strata::ActivateAutomaticLinks(bool manyToOne, bool oneToMany, bool third) {
  // The visited set starts with this context, so walks that come back to it stop here.
  VisitedContexts visited{this};
  _ActivateLinks(manyToOne, oneToMany, third, visited);
}

// Does nothing when neither direction is asked for. The third flag reaches the engine, negated,
// only in the one-to-many-only case.
void VDBTableContext_strata::_ActivateLinks(bool manyToOne, bool oneToMany, bool third, VisitedContexts&) {
  if (!manyToOne && !oneToMany) return;
  VDBBaseContext_strata* base = GetStrataBase();
  CStrataBaseContext* engine = GetStrataBaseContext();
  CStrataTable* table = GetStrataTable();
  if (!base || !engine || !table) return;
  std::vector<uint8_t> states;
  // Each table's read-only state is gathered before activation. If gathering fails, nothing is
  // activated.
  if (base->FillTableReadOnlyStates(states) != kelp::VE_OK) return;

  // A relation that cannot be followed leaves the related contexts as they were, without a word.
  CachedList related;
  kelp::VError error = kelp::VE_OK;
  {
    kelp::StErrorContextInstaller quiet(false);
    CStrataRecord* record = GetCurrentStrataRecord();
    if (manyToOne && oneToMany)
      error = table->ActivateAllRelations(record, related.fItems, engine, states);
    else if (manyToOne)
      error = table->ActivateManyToOneRelations(record, related.fItems, engine, states);
    else
      error = table->ActivateOneToManyRelations(record, related.fItems, engine, states, nullptr, false, 1, !third);
  }
  // Related records reach the other contexts only on success. The CachedList gives them back to
  // the engine either way once this scope ends.
  if (error == kelp::VE_OK) base->InstallCachedRecords(related.fItems);
}

namespace {

// The one-to-many activation of the relations ending at field, or of every one-to-many relation of
// the table, automatic or not, without it.
void ActivateOneToMany(VDBBaseContext_strata* base, CStrataBaseContext* engine, CStrataTable* table,
                       CStrataRecord* record, CStrataField* field, bool flag) {
  // A null field activates every one-to-many relation of the table; otherwise only the relations
  // ending at field.
  if (!base || !engine || !table) return;
  std::vector<uint8_t> states;
  if (base->FillTableReadOnlyStates(states) != kelp::VE_OK) return;
  CachedList related;
  kelp::VError error = kelp::VE_OK;
  {
    kelp::StErrorContextInstaller quiet(false);
    // Unlike _ActivateLinks, this call passes 0 and true as its last two arguments, whatever the
    // caller wants.
    error = table->ActivateOneToManyRelations(record, related.fItems, engine, states, field, flag, 0, true);
  }
  if (error == kelp::VE_OK) base->InstallCachedRecords(related.fItems);
}

}  // namespace

void VDBTableContext_strata::ActivateOneToManyLinks() {
  ActivateOneToMany(GetStrataBase(), GetStrataBaseContext(), GetStrataTable(), GetCurrentStrataRecord(), nullptr,
                    false);
}

void VDBTableContext_strata::ActivateOneToManyLinks(int16_t field, bool flag) {
  // If field cannot be found, engineField is null and the helper then activates every one-to-many
  // relation instead of none.
  auto engineField = VRefPtr<CStrataField>::Adopt(GetTable() ? GetTable()->RetainStrataField(field) : nullptr);
  ActivateOneToMany(GetStrataBase(), GetStrataBaseContext(), GetStrataTable(), GetCurrentStrataRecord(),
                    engineField.Get(), flag);
}

void VDBTableContext_strata::ActivateManyToOneLink(int16_t field, bool flag) {
  auto relation = RetainFieldRelation(GetTable(), field);
  VDBBaseContext_strata* base = GetStrataBase();
  if (!relation || !base) return;
  // The target is the context holding the relation's "one" side. Nothing happens when there is no
  // such context or when it is this context itself.
  auto* target = dynamic_cast<VDBTableContext_strata*>(base->_GetRelationTarget(relation.Get(), true, nullptr));
  if (!target || target == this) return;
  VRefPtr<CStrataQueryResult> result;
  // With no current record, result stays null and the target is handed a null result, which
  // empties its selection.
  if (CStrataRecord* record = GetCurrentStrataRecord()) {
    // The query options follow the target's table and whether the target is read-only.
    auto options = VRefPtr<CStrataQueryOptions>::Adopt(
        CreateStandardQueryOptions(target->GetStrataTable(), target->IsReadOnly()));
    CStrataQueryResult* raw = nullptr;
    kelp::StErrorContextInstaller quiet(false);
    relation->ActivateManyToOne(record, options.Get(), &raw, GetStrataBaseContext(), flag, 1);
    // The engine's out-parameter reference is adopted only after the call, so a null raw gives a
    // null result.
    result = VRefPtr<CStrataQueryResult>::Adopt(raw);
  }
  target->_InstallStandardQueryResult(result.Get());
}

VDBTableContext* VDBTableContext_strata::GetLinkDestination(int16_t field, int16_t* outField) {
  // The destination field is zeroed first, so callers see 0 whenever no relation or base context
  // is found.
  if (outField) *outField = 0;
  auto relation = RetainFieldRelation(GetTable(), field);
  VDBBaseContext_strata* base = GetStrataBase();
  if (!relation || !base) return nullptr;
  return base->_GetRelationTarget(relation.Get(), true, outField);
}

void VDBTableContext_strata_Table::_InstallStandardQueryResult(CStrataQueryResult* result) {
  // A null result sets a null selection and moves to a null first record, which unloads the
  // context's current record.
  SetStrataSelection(result ? result->GetSelection() : nullptr);
  _GotoFirstSelectedRecord(result ? result->GetFirstRecord() : nullptr, 0);
}

// ------------------------------------------------------------------------------------------------
// Walks of the automatic contexts

bool VDBTableContext_strata::GetAutomaticManyToOneContexts(std::set<VDBTableContext*>& out) {
  // The set is cleared before the checks, so a false answer always comes with an empty set.
  out.clear();
  CStrataTable* table = GetStrataTable();
  CStrataBaseContext* engine = GetStrataBaseContext();
  if (!table || !engine) return false;
  // This context is passed as origin, so the walk never adds it back, even through a cycle.
  _GetAutomaticContexts(out, this, true);
  return true;
}

bool VDBTableContext_strata::GetAutomaticOneToManyContexts(std::set<VDBTableContext*>& out) {
  out.clear();
  CStrataTable* table = GetStrataTable();
  CStrataBaseContext* engine = GetStrataBaseContext();
  if (!table || !engine) return false;
  _GetAutomaticContexts(out, this, false);
  return true;
}

// Depth-first walk in which contexts serves both as the answer and as the visited set. A target is
// skipped if it is this context, the origin, already collected or excluded; a skipped excluded
// context also hides everything reachable only through it. Example: from A in an A-B cycle, B is
// added, then B's walk finds A, which is the origin and is skipped, so the answer is {B}.
void VDBTableContext_strata::_GetAutomaticContexts(VisitedContexts& contexts, VDBTableContext* origin,
                                                   bool manyToOne) {
  CStrataTable* table = GetStrataTable();
  VDBBaseContext_strata* base = GetStrataBase();
  if (!table || !base) return;
  RelationList relations;
  kelp::VError error = manyToOne ? table->RetainManyToOneRelations(relations.fItems, true, GetStrataBaseContext())
                                 : table->RetainOneToManyRelations(relations.fItems, true, GetStrataBaseContext());
  if (error != kelp::VE_OK) return;
  for (CStrataRelation* relation : relations.fItems) {
    auto* target = dynamic_cast<VDBTableContext_strata*>(base->_GetRelationTarget(relation, manyToOne, nullptr));
    if (!target || target == this || target == origin || contexts.count(target) != 0 ||
        target->IsExcludedFromAutoLinkActivation())
      continue;
    // The target is inserted before the recursion so that a cycle cannot enter it twice.
    contexts.insert(target);
    target->_GetAutomaticContexts(contexts, origin, manyToOne);
  }
}

// ------------------------------------------------------------------------------------------------
// Saving the related records

bool VDBTableContext_strata_Table::SaveManyToOneLinkedRecords() {
  // The visited set starts with this context, so a chain that comes back here does not save this
  // record.
  VisitedContexts visited{this};
  return _SaveManyToOneLinkedRecords(visited);
}

bool VDBTableContext_strata_Table::_SaveManyToOneLinkedRecords(VisitedContexts& visited) {
  CStrataTable* table = GetStrataTable();
  VDBBaseContext_strata* base = GetStrataBase();
  // A missing table or base context counts as success, but a failure to list the relations answers
  // false.
  if (!table || !base) return true;
  RelationList relations;
  if (table->RetainManyToOneRelations(relations.fItems, true, GetStrataBaseContext()) != kelp::VE_OK) return false;
  for (CStrataRelation* relation : relations.fItems) {
    auto* target = dynamic_cast<VDBTableContext_strata_Table*>(base->_GetRelationTarget(relation, true, nullptr));
    if (!target || target == this || visited.count(target) != 0 || target->IsExcludedFromAutoLinkActivation())
      continue;
    visited.insert(target);
    // A target without a current record is skipped, yet stays visited, so no later relation
    // reaches it.
    CStrataRecord* record = target->GetCurrentStrataRecord();
    if (!record) continue;
    // Each target is saved first, then its own many-to-one chain, before the next relation. The
    // first failure returns false, and records already saved stay saved.
    if (!target->_SaveRecord(record) || !target->_SaveManyToOneLinkedRecords(visited)) return false;
  }
  return true;
}

// ------------------------------------------------------------------------------------------------
// Choosing the related "one" record

bool VDBTableContext_strata::ChooseManyToOneRecord(bool activate, int16_t field, bool flag, int16_t choiceField,
                                                   bool allFields, VFormContext* form) {
  // The choice runs first. On success, the chosen record's destination value is copied into this
  // record, and the one-to-many links may then be reloaded.
  VisitedContexts visited{this};
  auto relation = RetainFieldRelation(GetTable(), field);
  bool answer = true;
  VDBBaseContext_strata* base = GetStrataBase();
  if (relation && base) {
    int16_t destinationField = 0;
    auto* target =
        dynamic_cast<VDBTableContext_strata*>(base->_GetRelationTarget(relation.Get(), true, &destinationField));
    answer = _ChooseManyToOneRecord(relation.Get(), activate, target, destinationField, flag, choiceField, allFields,
                                    form, visited);
    if (answer) {
      // The chosen record's destination value becomes this record's value of field.
      CStrataRecord* chosen = target ? target->GetCurrentStrataRecord() : nullptr;
      CStrataRecord* record = GetCurrentStrataRecord();
      kelp::VValueSingle* from = chosen ? chosen->GetFieldValue(destinationField) : nullptr;
      kelp::VValueSingle* to = record ? record->GetFieldValue(field) : nullptr;
      // Fails when either record or value is missing, when this record is read-only, or when the
      // conversion fails. TouchField marks field as modified only after a successful copy.
      answer = from && to && !record->IsReadOnly() && to->FromValue(*from) == kelp::VE_OK;
      if (answer) record->TouchField(field);
    }
  }
  // A fresh visited set is needed because the choice has filled the first one. This runs whether
  // or not a record was chosen.
  if (activate) {
    VisitedContexts again{this};
    _ActivateLinks(false, true, false, again);
  }
  return answer;
}

bool VDBTableContext_strata::_ChooseManyToOneRecord(CStrataRelation* relation, bool activate,
                                                    VDBTableContext_strata* target, int16_t destinationField,
                                                    bool flag, int16_t choiceField, bool allFields,
                                                    VFormContext* form, VisitedContexts& visited) {
  // This context keeps its related records while the user chooses and the target moves.
  ExcludeFromAutoLinkActivation();
  bool answer = true;
  // A target already visited ends this branch with true. This context is included again on this
  // path too, as on the final path.
  if (target && visited.count(target) != 0) {
    IncludeInAutoLinkActivation();
    return true;
  }
  if (target) visited.insert(target);
  if (relation && target && target != this) {
    VRefPtr<CStrataSelection> candidates;
    kelp::VError error = kelp::VE_OK;
    {
      kelp::StErrorContextInstaller quiet(false);
      CStrataSelection* raw = nullptr;
      error = relation->ActivateManyToOneForChoice(GetCurrentStrataRecord(), &raw, GetStrataBaseContext(), flag, 0);
      candidates = VRefPtr<CStrataSelection>::Adopt(raw);
    }
    if (error == kelp::VE_OK && candidates) {
      CStrataBaseContext* engine = GetStrataBaseContext();
      int64_t count = candidates->CountRecordsInSelection(engine);
      int64_t recordID = -1;
      // One candidate is taken without asking and zero answers false. With several, the chooser
      // returns a position counted from 1; a position of 0 leaves recordID at -1, so no record is
      // moved to.
      if (count == 1) {
        recordID = candidates->GetSelectedRecordID(1, engine);
      } else if (count == 0) {
        answer = false;
      } else {
        int64_t position = 0;
        answer = ChooseRelatedRecord(engine, candidates.Get(), destinationField, choiceField, form,
                                                &position);
        if (position >= 1) recordID = candidates->GetSelectedRecordID(position, engine);
      }
      if (answer && recordID >= 0) {
        // The engine record ID is turned into a record number for GotoRecord. OneRecordSelect then
        // makes the chosen record the target's whole selection.
        if (target->GotoRecord(RecordIDToRecordNumber(recordID), 0)) {
          target->OneRecordSelect();
          // With allFields, the target chooses in turn for its own many-to-one relations, sharing
          // the same visited set.
          if (allFields) target->_ChooseManyToOneRecordAllFields(activate, form, visited);
        }
        answer = true;
      }
    }
  }
  // Runs even when nothing was chosen. The target's one-to-many links are reloaded using the same
  // visited set.
  if (activate && target) target->_ActivateLinks(false, true, allFields, visited);
  IncludeInAutoLinkActivation();
  return answer;
}

// Chooses a record for each of this context's many-to-one relations, passing each relation's
// choice field. The first false answer stops the loop, and a failure to list the relations counts
// as true.
bool VDBTableContext_strata::_ChooseManyToOneRecordAllFields(bool activate, VFormContext* form,
                                                             VisitedContexts& visited) {
  CStrataTable* table = GetStrataTable();
  VDBBaseContext_strata* base = GetStrataBase();
  if (!table || !base) return true;
  RelationList relations;
  if (table->RetainManyToOneRelations(relations.fItems, true, GetStrataBaseContext()) != kelp::VE_OK) return true;
  for (CStrataRelation* relation : relations.fItems) {
    int16_t destinationField = 0;
    auto* target = dynamic_cast<VDBTableContext_strata*>(base->_GetRelationTarget(relation, true, &destinationField));
    if (!target || target == this) continue;
    kelp::sWORD choiceField = 0;
    GetFieldLinkChoiceField(relation, nullptr, &choiceField);
    if (!_ChooseManyToOneRecord(relation, activate, target, destinationField, false, choiceField, true, form,
                                visited))
      return false;
  }
  return true;
}
