// The primary key check of a database's tables and the list of its problems.
#include "structure/primary_key_validator.h"

#include <chrono>
#include <thread>

#include "core/text/localization_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vuuid.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// The engine's primaryKeyValidityState for a table without a key. BuildErrorList tests the same
// value to decide compiledOnly.
constexpr int32_t kStateMissingKey = 4;

// One table the engine reported: its number in the database when the database knows it and it is
// not trashed (0 otherwise), whether the journal records it, its name and state.
struct ReportedTable {
  int16_t number = 0;
  bool journaled = false;
  VString name;
  // The engine's JSON number, converted to an integer.
  int32_t state = 0;
};

// The engine's "tables" entries that name a live table of database; the others are left out.
std::vector<ReportedTable> ReportedTables(const kelp::VJSONObject* result, VQ7Database* database, CStrataBase* base) {
  // An entry is kept only when it is an object, its ID is a string that parses as a UUID, the base
  // finds a table for that UUID, and the database holds a proxy for that table number that is not
  // trashed. Any failed step skips just that entry, so one malformed entry never empties the list.
  std::vector<ReportedTable> tables;
  if (!result) return tables;
  const kelp::VJSONValue list = result->GetProperty(VString("tables"));
  const kelp::VJSONArray* array = list.GetArray();
  if (!array) return tables;
  for (kelp::VIndex i = 0; i < array->GetCount(); ++i) {
    const kelp::VJSONObject* entry = array->GetNthRef(i).GetObject();
    if (!entry) continue;
    const kelp::VJSONValue id = entry->GetProperty(VString("ID"));
    if (!id.IsString()) continue;
    VString text;
    id.GetString(text);
    kelp::VUUID uuid;
    if (!uuid.FromString(text)) continue;
    // Adopt takes over the reference that RetainTableByUUID returns, so the table is released at
    // the end of each pass.
    auto table = VRefPtr<CStrataTable>::Adopt(base->RetainTableByUUID(uuid, nullptr));
    if (!table) continue;
    VStrataTableProxy* proxy = database->GetCritHandle(table->GetID(nullptr));
    if (!proxy || proxy->IsTrashed()) continue;
    ReportedTable reported;
    reported.number = table->GetID(nullptr);
    // A table counts as journaled unless it is kept out of the journal.
    reported.journaled = !table->IsKeptOutOfJournal();
    const kelp::VJSONValue name = entry->GetProperty(VString("name"));
    // A missing or non-string name leaves the name empty.
    if (name.IsString()) name.GetString(reported.name);
    reported.state = int32_t(entry->GetProperty(VString("primaryKeyValidityState")).GetNumber());
    tables.push_back(reported);
  }
  return tables;
}

}  // namespace

VString PrimaryKeyStateMessage(int32_t state) {
  switch (state) {
    case 2: return gs(VString("PrimaryKeyContainsDuplicateValuesMsg"), "The primary key contains duplicate values.");
    case 3: return gs(VString("PrimaryKeyContainsNullValuesMsg"), "The primary key contains null values.");
    // State 4 is the only one that BuildErrorList also uses to decide compiledOnly.
    case kStateMissingKey: return gs(VString("PrimaryKeyIsMissingMsg"), "The table has no primary key.");
    default: return VString();
  }
}

// Drops the single reference held on the last result.
VPrimaryKeyValidator::~VPrimaryKeyValidator() {
  if (fResult) fResult->Release();
}

kelp::VError VPrimaryKeyValidator::CheckValidity() {
  // The previous result and counts are cleared before anything can fail. A call that fails then
  // leaves no stale result and zero counts, and BuildErrorList refuses until a check succeeds.
  if (fResult) fResult->Release();
  fResult = nullptr;
  fTablesWithProblem = fJournaledTablesWithProblem = 0;
  CStrataBase* base = fDatabase ? fDatabase->GetStrataBase() : nullptr;
  if (!base) return kelp::VE_UNIMPLEMENTED;
  fResult = new kelp::VJSONObject();
  while (base->IsIndexing()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    // The context lives only for the check and is released when this block ends.
    auto context = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
    // The engine's own errors (a transaction open elsewhere) leave the result as it filled it.
    kelp::StErrorContextInstaller silent(false);
    base->CheckPrimaryKeys(context.Get(), nullptr, nullptr, fResult, 0);
  }
  // Every kept entry counts as a problem, whatever its state. The journaled count is therefore
  // part of the total.
  for (const ReportedTable& table : ReportedTables(fResult, fDatabase, base)) {
    ++fTablesWithProblem;
    if (table.journaled) ++fJournaledTablesWithProblem;
  }
  return kelp::VE_OK;
}

bool VPrimaryKeyValidator::BuildErrorList(ErrorList& outList, kelp::VError& outError) const {
  // outList is reset first, so the failure path also answers an empty list.
  outList = ErrorList();
  CStrataBase* base = fDatabase ? fDatabase->GetStrataBase() : nullptr;
  if (!base || !fResult) {
    outError = kelp::VE_UNIMPLEMENTED;
    return false;
  }
  bool missingKey = false;
  for (const ReportedTable& table : ReportedTables(fResult, fDatabase, base)) {
    outList.tables.push_back(table.name);
    outList.messages.push_back(PrimaryKeyStateMessage(table.state));
    missingKey = missingKey || table.state == kStateMissingKey;
  }
  const int32_t type = fDatabase->GetType(nullptr);
  // compiledOnly is false only when the type is 0 or 2 and at least one listed table lacks its
  // key. Type 2 with states 2 and 4 gives false, type 2 with only state 2 gives true, and type 1
  // gives true whatever the states.
  outList.compiledOnly = (type != 0 && type != 2) || !missingKey;
  outError = kelp::VE_OK;
  return true;
}

int VPrimaryKeyValidator::ShowErrorDialog(kelp::VError& outError, unsigned int) {
  ErrorList list;
  // The list is built only so that outError tells whether a check exists. The answer is 1 whatever
  // the list holds.
  BuildErrorList(list, outError);
  return 1;
}
