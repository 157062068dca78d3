// The current selection of an engine table context: counting, replacing, reducing, extending and
// emptying it, deleting its records (or a set's) with the records another process holds reported,
// truncating the table, finding who holds the current record, and installing what a server sent.
#include <vector>

#include "language/runtime/db_record.h"
#include "data/filtered_errors.h"
#include "data/field_copies.h"
#include "data/named_sets.h"
#include "data/query_conversion.h"
#include "data/strata_base_context.h"
#include "data/strata_table_context.h"
#include "data/user_set.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_record.h"
#include "engine/strata_remote.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/strata_bag_keys.h"

using kelp::VRefPtr;

namespace {

// The progress action of deletions and truncation.
constexpr int16_t kActionDelete = 27;
// The engine's answers that are part of how a deletion ends rather than failures: a record another
// process holds, the user's stop, a record already deleted.
constexpr kelp::VError kStoppedByUser = MakeStrataError(1093);

// The process set that receives the records a deletion had to leave.
const kelp::VString& LockedSetName() {
  static const kelp::VString name("LockedSet");
  return name;
}

// Stream tags of a server's reply.
constexpr kelp::uBYTE kTagSelection = 's';
constexpr kelp::uBYTE kTagRecord = 'r';

using kelp::AdoptRef;

}  // namespace

// ------------------------------------------------------------------------------------------------
// Counting and replacing

int32_t VDBTableContext_strata_Table::CountRecords() {
  CStrataTable* table = GetStrataTable();
  return table ? int32_t(table->CountRecordsInTable(GetStrataBaseContext())) : 0;
}

int32_t VDBTableContext_strata_Table::CountSelectedRecords() {
  return fSelection ? int32_t(fSelection->CountRecordsInSelection(GetStrataBaseContext())) : 0;
}

void VDBTableContext_strata_Table::CheckSelectionStamp() {
  if (!fSelection) return;
  uint32_t stamp = fSelection->GetModificationStamp();
  if (stamp != fLastEngineSelectionStamp) {
    fLastEngineSelectionStamp = stamp;
    ++fSelectionStamp;
  }
}

uint32_t VDBTableContext_strata_Table::GetSelectionStamp() {
  CheckSelectionStamp();
  return fSelectionStamp;
}

void VDBTableContext_strata_Table::SetStrataSelection(CStrataSelection* selection) {
  if (selection == fSelection) return;
  if (selection) selection->Retain();
  if (fSelection) fSelection->Release();
  fSelection = selection;
  fLastEngineSelectionStamp = fSelection ? fSelection->GetModificationStamp() : 0;
  ++fSelectionStamp;
}

void VDBTableContext_strata_Table::DropSelection() {
  if (!fSelection) return;
  ++fSelectionStamp;
  CStrataSelection* old = fSelection;
  fSelection = nullptr;
  old->Release();
}

CStrataSelection* VDBTableContext_strata_Table::GetAndForgetStrataSelection() {
  CStrataSelection* selection = fSelection;
  fSelection = nullptr;
  ++fSelectionStamp;
  return selection;
}

// ------------------------------------------------------------------------------------------------
// Whole table, reduction, one record, additions

void VDBTableContext_strata_Table::AllRecords(uint32_t loadOptions) {
  CStrataTable* table = GetStrataTable();
  if (!table) return;
  kelp::VError error = kelp::VE_OK;
  CStrataRecord* first = nullptr;
  VRefPtr<CStrataSelection> selection;
  if (loadOptions & kDBLoad_PositionOnly) {
    selection = AdoptRef(table->SelectAllRecords(GetStrataBaseContext(), &error, 0, 0));
  } else {
    bool readOnly = (loadOptions & kDBLoad_ReadOnly) || IsReadOnly();
    selection = AdoptRef(table->SelectAllRecordsWithOptions(GetStrataBaseContext(), &error, readOnly, &first));
  }
  // Without an answer from the engine the selection stays as it was.
  if (selection) SetStrataSelection(selection.Get());
  _GotoFirstSelectedRecord(first, loadOptions);
  if (first) first->Release();
}

void VDBTableContext_strata_Table::ReduceCurrentSelection(int32_t count) {
  if (!fSelection) return;
  if (count <= 0) {
    DropSelection();
    return;
  }
  fSelection->ReduceSelection(count, GetStrataBaseContext());
  ++fSelectionStamp;
}

bool VDBTableContext_strata_Table::_BuildSingleRecordSelection(int64_t recordID) {
  CStrataBaseContext* engine = GetStrataBaseContext();
  if (fSelection) {
    // A record the engine refuses (deleted meanwhile) leaves an empty selection rather than the
    // previous records under a position that would name one of them.
    if (fSelection->ReplaceWithOneRecord(recordID, engine) != kelp::VE_OK) fSelection->ReduceSelection(0, engine);
    return true;
  }
  CStrataTable* table = GetStrataTable();
  if (!table) return false;
  auto selection = AdoptRef(table->NewSelection(kStrataSelection_Bits));
  if (!selection) return false;
  selection->AddRecord(recordID, true, engine);
  SetStrataSelection(selection.Get());
  return true;
}

bool VDBTableContext_strata_Table::OneRecordSelect() {
  CStrataRecord* record = GetCurrentStrataRecord();
  if (!record || record->IsNew()) {
    DropSelection();
    SetPosition(0);
    return true;
  }
  _BuildSingleRecordSelection(record->GetID());
  SetPosition(CountSelectedRecords() == 1 ? 1 : 0);
  return true;
}

bool VDBTableContext_strata_Table::AddRecordToSelection(int32_t recordNumber) {
  int64_t recordID = RecordNumberToRecordID(recordNumber);
  bool added;
  if (fSelection)
    added = fSelection->AddRecord(recordID, true, GetStrataBaseContext()) == kelp::VE_OK;
  else
    added = _BuildSingleRecordSelection(recordID) && CountSelectedRecords() == 1;
  // The engine refused a number that names no record: nothing was added, and the caller is told.
  if (!added) return false;
  if (GetCurrentLoadedRecordNumber() == recordNumber) SetPosition(CountSelectedRecords());
  return true;
}

bool VDBTableContext_strata_Table::AddNewRecordToSelection() {
  if (!CreateRecord(kDBLoad_ManyToOneLinks)) return false;
  updatechamps(this);
  CStrataRecord* record = GetCurrentStrataRecord();
  if (!record || !_SaveRecord(record) || record->IsNew()) {
    UnloadCurrentRecord(false);
    return false;
  }
  return AddRecordToSelection(RecordIDToRecordNumber(record->GetID()));
}

// ------------------------------------------------------------------------------------------------
// Deletions

void VDBTableContext_strata_Table::_SetLockedSet(VDBLanguageContext* context, CStrataSet* set) {
  if (!context) return;
  if (set) set->Compact();
  ens_createset(context, LockedSetName(), GetTableNumber(), set, -1, -1);
}

bool VDBTableContext_strata_Table::DeleteSelectedRecords(VDBLanguageContext* context) {
  UnloadCurrentRecord(false);
  if (!fSelection) return true;
  CStrataTable* table = GetStrataTable();
  auto progress = AdoptRef(CreateProgressIndicator(kActionDelete, true));
  VRefPtr<CStrataSet> locked;
  if (IsReadOnly() || !table) {
    // Nothing can be deleted: every record counts as left.
    locked = AdoptRef(fSelection->GenerateSet());
  } else {
    StFilteredErrors errors({VE_DB_RECORD_LOCKED, kStoppedByUser, VE_DB_RECORD_DELETED});
    locked = AdoptRef(table->NewSet());
    fSelection->DeleteRecords(GetStrataBaseContext(), locked.Get(), progress.Get());
  }
  _SetLockedSet(context, locked.Get());
  // Even with records left the selection is empty afterwards: they are in "LockedSet".
  DropSelection();
  return true;
}

bool VDBTableContext_strata_Table::DeleteRecordsInSet(VDBLanguageContext* context, VNamedSet* set,
                                                       int32_t* outLockedCount) {
  if (outLockedCount) *outLockedCount = 0;
  // A set of another table names records of that table by number: deleting them here would delete
  // records nobody asked for.
  if (set && set->GetTableNumber() != GetTableNumber()) return false;
  UnloadCurrentRecord(false);
  CStrataBaseContext* engine = GetStrataBaseContext();
  CStrataTable* table = GetStrataTable();
  int32_t lockedCount = 0;
  auto taken = AdoptRef(set ? set->ForgetStrataSet() : nullptr);
  kelp::VError error = kelp::VE_OK;
  auto selection = AdoptRef(taken ? taken->ConvertToSelection(&error, engine) : nullptr);
  if (selection && table) {
    auto progress = AdoptRef(CreateProgressIndicator(kActionDelete, true));
    auto locked = AdoptRef(table->NewSet());
    if (locked) {
      {
        StFilteredErrors errors({VE_DB_RECORD_LOCKED, kStoppedByUser, VE_DB_RECORD_DELETED});
        selection->DeleteRecords(engine, locked.Get(), progress.Get());
      }
      lockedCount = int32_t(locked->CountMarkedRecords());
      // What was taken less what was left is what is gone: the current selection loses it too.
      if (taken->Minus(*locked) == kelp::VE_OK && fSelection) {
        fSelection->RemoveRecordsInSet(engine, taken.Get());
        ++fSelectionStamp;
      }
    }
  }
  if (outLockedCount) *outLockedCount = lockedCount;
  return !context || context->GetError() == 0;
}

bool VDBTableContext_strata_Table::Truncate() {
  UnloadCurrentRecord(false);
  CStrataBaseContext* engine = GetStrataBaseContext();
  CStrataTable* table = GetStrataTable();
  bool ok = false;
  if (table && engine && !IsReadOnly() && engine->GetTransactionLevel() == 0) {
    StFilteredErrors errors({kStoppedByUser});
    auto progress = AdoptRef(CreateProgressIndicator(kActionDelete, true));
    ok = table->Truncate(engine, progress.Get()) == kelp::VE_OK;
  }
  DropSelection();
  return ok;
}

// ------------------------------------------------------------------------------------------------
// Who holds the current record

int32_t VDBTableContext_strata_Table::WhoLockedCurrentRecord(int32_t* outProcess, int32_t* outUserId,
                                                             kelp::VString& user, kelp::VString& host,
                                                             kelp::VString& processName) {
  if (outProcess) *outProcess = 0;
  if (outUserId) *outUserId = 0;
  CStrataRecord* record = GetCurrentStrataRecord();
  CStrataTable* table = GetStrataTable();
  if (!record || !table) return 6;
  kelp::sLONG state = 0;
  kelp::VValueBag* raw = nullptr;
  table->WhoLockedRecord(record->GetID(), GetStrataBaseContext(), state, &raw);
  auto holder = AdoptRef(raw);
  if (state != 0) {
    using namespace StrataBagKeys;
    if (outProcess) *outProcess = task_id.Get(holder.Get());
    if (outUserId) *outUserId = userq7_id.Get(holder.Get());
    user = user_name.Get(holder.Get());
    host = host_name.Get(holder.Get());
    processName = task_name.Get(holder.Get());
  }
  return int32_t(state);
}

// ------------------------------------------------------------------------------------------------
// What a server sent

kelp::VError VDBTableContext_strata_Table::SetStrataSelectionFromStream(kelp::VStream* stream, bool withRecord,
                                                                        int32_t position) {
  CStrataTable* table = GetStrataTable();
  CStrataBase* owner = table ? table->GetOwner() : nullptr;
  CStrataBaseContext* engine = GetStrataBaseContext();
  if (!stream || !owner) return kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);
  kelp::VError error = kelp::VE_OK;
  VRefPtr<CStrataSelection> selection;
  VRefPtr<CStrataRecord> record;
  kelp::uBYTE tag = 0;
  error = stream->GetByte(tag);
  if (error == kelp::VE_OK && tag == kTagSelection) {
    selection = AdoptRef(owner->BuildSelectionFromServer(*stream, engine, table, &error));
    if (!selection && error == kelp::VE_OK) error = kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);
    if (error == kelp::VE_OK) error = stream->GetByte(tag);
  }
  if (error == kelp::VE_OK && tag == kTagRecord) {
    record = AdoptRef(owner->BuildRecordFromServer(*stream, engine, table, &error));
    if (!record && error == kelp::VE_OK) error = kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);
    kelp::uBYTE end = 0;
    if (error == kelp::VE_OK) error = stream->GetByte(end);
  }
  // A reply cut short or that does not read leaves the selection and the record as they were.
  if (error != kelp::VE_OK) return error;
  SetStrataSelection(selection.Get());
  if (withRecord) {
    if (record)
      _GotoRecord(record.Get(), record->GetID(), position == -1 ? 0 : int64_t(position) + 1, 0);
    else
      UnloadCurrentRecord(false);
  }
  return kelp::VE_OK;
}

kelp::VError VDBTableContext_strata_Table::LoadAndInstallCachedRecords(CStrataRemoteRecordCache* cache, int32_t index) {
  if (!cache) return kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);
  CStrataRecord* raw = nullptr;
  std::vector<CachedRelatedRecord> related;
  kelp::VError error = cache->RetainCachedRecord(index, &raw, related);
  auto record = AdoptRef(raw);
  if (error == kelp::VE_OK) {
    _SetCurrentRecord(int64_t(index) + 1, record.Get());
    if (VDBBaseContext_strata* base = GetStrataBase()) base->InstallCachedRecords(related);
  }
  ReleaseCachedRelatedRecords(related);
  return error;
}
