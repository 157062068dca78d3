// The settings commands: the query settings, the triggers in progress and the relation states of the
// running process, the administration window and the engine's memory-leak tracking.
#include "commands/data/settings_commands.h"

#include "structure/q7_database.h"
#include "language/runtime/base_context.h"
#include "language/runtime/query_lines.h"
#include "language/runtime/table_context.h"
#include "engine/strata_manager.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtext_converters.h"
#include "server/monitor.h"

namespace {

// Syntax errors of these commands.
constexpr int16_t kErrNoVariable = 30;
constexpr int16_t kErrBadValue = 48;
constexpr int16_t kErrNoRelation = 16;
// A user not allowed to use the activity monitor: language error -9991, message 129 of the
// command errors.
constexpr int16_t kErrMonitorRefused = -9991;
constexpr int32_t kMessageMonitorRefused = 129;

// The relation states a setter accepts: 0 leaves the direction alone, 1 to 3 are the states.
constexpr uint32_t kRelationStateCount = 4;

// The data context of the running code; null without an execution block.
VDBBaseContext* BaseContextOf(runtimeq7Link* link) { return link->fBlock ? link->fBlock->GetBaseContext() : nullptr; }

VQuerySettings* QuerySettingsOf(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContextOf(link);
  return base ? &base->GetQuerySettings() : nullptr;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Query settings

void do_SetQueryLimit(runtimeq7Link* link) {
  VQuerySettings* settings = QuerySettingsOf(link);
  if (!settings) return;
  settings->SetLimit(GetLongParam(link, 1));
  settings->IncrementChangeCounter();
}

void do_GetQueryLimit(runtimeq7Link* link) {
  VQuerySettings* settings = QuerySettingsOf(link);
  returnLong(link, settings ? settings->GetLimit() : 0);
}

void do_SetQueryAndLock(runtimeq7Link* link) {
  VQuerySettings* settings = QuerySettingsOf(link);
  if (!settings) return;
  settings->SetLockFlag(GetBoolParam(link, 1));
  settings->IncrementChangeCounter();
}

void do_SetQueryDestination(runtimeq7Link* link) {
  VQuerySettings* settings = QuerySettingsOf(link);
  if (!settings) return;
  kelp::VString name;
  switch (GetLongParam(link, 1)) {
    case kQueryDest_CurrentSelection:
      settings->SetContainerCurrentSelection();
      break;
    case kQueryDest_Set:
      if (IsParamPassed(link, 2) && GetStringParam(link, 2, name)) settings->SetContainerSet(name);
      break;
    case kQueryDest_NamedSelection:
      if (IsParamPassed(link, 2) && GetStringParam(link, 2, name)) settings->SetContainerSelection(name);
      break;
    case kQueryDest_Variable: {
      // A pointer given as the third parameter wins, even an empty one; otherwise the variable
      // written as the second.
      if (link->fParameterCount == 3) {
        kelp::VRefPtr<VQ7Pointer> pointer;
        GetPointerParam(link, 3, pointer);
        settings->SetContainerVariable(pointer.Get());
        break;
      }
      VQ7Pointer* pointer = CreatePointerFromVariableParam(link, 2);
      if (!pointer) {
        zsyntax(kErrNoVariable, link);
        break;
      }
      settings->SetContainerVariable(pointer);
      pointer->Release();
      break;
    }
    default:
      zsyntax(kErrBadValue, link);
      break;
  }
}

void do_GetQueryDestination(runtimeq7Link* link) {
  VQuerySettings* settings = QuerySettingsOf(link);
  if (!settings) return;
  VQ7Pointer* pointer = nullptr;
  kelp::VString name;
  uint8_t kind = settings->GetDestination(&pointer, &name);
  if (!SetLongParam(link, 1, kind)) return;
  if (IsParamPassed(link, 2) && !SetStringParam(link, 2, name)) return;
  if (IsParamPassed(link, 3)) SetPointerParam(link, 3, pointer);
}

// ------------------------------------------------------------------------------------------------
// Triggers in progress

void do_TriggerAction(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContextOf(link);
  returnLong(link, base ? base->GetCurrentTriggerAction() : 0);
}

void do_TriggerLevel(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContextOf(link);
  returnLong(link, base ? base->CountTriggersInProgress() : 0);
}

void do_TriggerAttributes(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContextOf(link);
  if (!base) return;
  int16_t table = 0;
  uint8_t event = 0;
  int32_t record = 0;
  if (!base->GetNthTriggerAttributes(GetLongParam(link, 1), &table, &event, &record)) return;
  if (SetLongParam(link, 2, event) && SetLongParam(link, 3, table)) SetLongParam(link, 4, record);
}

// ------------------------------------------------------------------------------------------------
// Relations

void do_GetAutomaticRelation(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContextOf(link);
  if (!base) return;
  if (SetBoolParam(link, 1, base->GetForcedLinksAutoManyToOne())) SetBoolParam(link, 2, base->GetForcedLinksAutoOneToMany());
}

void do_SetLinkAutoLoad(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContextOf(link);
  if (!base) return;
  bool manyToOne = GetBoolParam(link, 1);
  // A second parameter that reads neither as a boolean nor as a number keeps the flag, as a
  // missing one does.
  bool oneToMany = base->GetForcedLinksAutoOneToMany();
  GetBoolOptParam(link, 2, &oneToMany);
  base->SetForcedLinksAuto(manyToOne, oneToMany);
}

void do_GetFieldAutomaticRelation(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  if (!GetFieldParam(link, 1, &table, &field, true)) return;
  VDBTableContext* context = link->GetTableContext(table);
  int32_t manyToOne = context ? context->GetAutoAller(field) : 0;
  int32_t oneToMany = context ? context->GetAutoRetour(field) : 0;
  bool ok = manyToOne != 0 && oneToMany != 0;
  if (context && !ok) zsyntax(kErrNoRelation, link);
  if (ok && link->fParameterCount >= 4 && IsStarParam(link, 4)) {
    manyToOne = context->WithAutoManyToOneLink(field) ? 3 : 2;
    oneToMany = context->WithAutoOneToManyLink(field) ? 3 : 2;
  }
  if (!ok) manyToOne = oneToMany = 0;
  SetOKVariable(link, ok);
  if (SetLongParam(link, 2, manyToOne)) SetLongParam(link, 3, oneToMany);
}

void do_SetFieldAutomaticRelation(runtimeq7Link* link) {
  int32_t manyToOne = GetLongParam(link, 2);
  int32_t oneToMany = GetLongParam(link, 3);
  // Negative states read as large unsigned ones: out of range too.
  if (uint32_t(manyToOne) >= kRelationStateCount || uint32_t(oneToMany) >= kRelationStateCount) {
    zsyntax(kErrBadValue, link);
    SetOKVariable(link, false);
    return;
  }
  if (manyToOne == 0 && oneToMany == 0) {
    SetOKVariable(link, false);
    return;
  }
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  VDBTableContext* context = nullptr;
  if (GetFieldOrTableParam(link, 1, &table, &field, true)) context = link->GetTableContext(table);
  if (!context) {
    SetOKVariable(link, false);
    return;
  }
  if (field == 0) {
    context->SetLinkAutoLoadAllFields(manyToOne, oneToMany);
    SetOKVariable(link, true);
    return;
  }
  // The engine-backed context answers true for any field, so the relation is looked for first: a
  // field that starts none must not read as done.
  bool ok = context->GetAutoAller(field) != 0 && context->SetLinkAutoLoad(field, manyToOne, oneToMany);
  if (!ok) zsyntax(kErrNoRelation, link);
  SetOKVariable(link, ok);
}

// ------------------------------------------------------------------------------------------------
// Services

void do_OpenAdministrationWindow(runtimeq7Link* link) {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  if (!database) return;
  if (database->IsStandAlone()) {
    SetOKVariable(link, false);
    return;
  }
  if (VQ7Monitor::Get()->IsCurrentUserAuthorized()) {
    VQ7MonitorDialogTask::StartTaskAndShow();
    return;
  }
  SetOKVariable(link, false);
  procerr7(link->fBlock, kMessageMonitorRefused, kErrMonitorRefused);
}

void do_SetMemoryLeaks(runtimeq7Link* link) {
  if (link->fParameterCount >= 2 && IsStarParam(link, 2)) return;
  auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!manager) return;
  if (GetBoolParam(link, 1))
    manager->StartMemoryLeakTracking();
  else
    manager->StopMemoryLeakTracking();
}

void do_GetMemoryLeaks(runtimeq7Link* link) {
  int32_t count = link->fParameterCount;
  bool star = count >= 1 && IsStarParam(link, count);
  kelp::VString report;
  if (!star) {
    if (auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager()))
      manager->GetMemoryLeaks(report);
  }
  // The BLOB is the first parameter; a lone "*" is no BLOB.
  if (count >= (star ? 2 : 1)) {
    std::string bytes;
    kelp::VTextConverters::ConvertFromVString(kelp::VTC_UTF_8, report, bytes);
    if (!SetBlobParam(link, 1, bytes.data(), int64_t(bytes.size()))) return;
  }
  returnString(link, report);
}
