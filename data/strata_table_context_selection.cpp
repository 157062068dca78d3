// The current selection of an engine table context: counting, replacing, reducing, extending and
// emptying it, deleting its records (or a set's) with the records another process holds reported,
// truncating the table, finding who holds the current record, and installing what a server sent.
#include "data/strata_table_context.h"

#include "engine/strata_selection.h"

CStrataSelection* VDBTableContext_strata_Table::GetAndForgetStrataSelection() { return nullptr; }
bool VDBTableContext_strata_Table::AddRecordToSelection(int32_t) { return false; }
bool VDBTableContext_strata_Table::AddNewRecordToSelection() { return false; }
bool VDBTableContext_strata_Table::DeleteSelectedRecords(VDBLanguageContext*) { return false; }
bool VDBTableContext_strata_Table::DeleteRecordsInSet(VDBLanguageContext*, VNamedSet*, int32_t* outLockedCount) {
  if (outLockedCount) *outLockedCount = 0;
  return false;
}
bool VDBTableContext_strata_Table::Truncate() { return false; }
int32_t VDBTableContext_strata_Table::WhoLockedCurrentRecord(int32_t*, int32_t*, kelp::VString&, kelp::VString&,
                                                             kelp::VString&) {
  return 0;
}
kelp::VError VDBTableContext_strata_Table::SetStrataSelectionFromStream(kelp::VStream*, bool, int32_t) {
  return kelp::VE_UNIMPLEMENTED;
}
kelp::VError VDBTableContext_strata_Table::LoadAndInstallCachedRecords(CStrataRemoteRecordCache*, int32_t) {
  return kelp::VE_UNIMPLEMENTED;
}
void VDBTableContext_strata_Table::DropSelection() { SetStrataSelection(nullptr); }
bool VDBTableContext_strata_Table::_BuildSingleRecordSelection(int64_t) { return false; }
void VDBTableContext_strata_Table::_SetLockedSet(VDBLanguageContext*, CStrataSet*) {}
