// The index commands: they hand index creations, deletions, pauses and resumes of the application
// database to its engine base, and wait for the engine's tasks as the caller asked.
#include "commands/data/index_commands.h"

#include <vector>

#include "structure/q7_database.h"
#include "core/value/champvar.h"
#include "language/runtime/base_context.h"
#include "engine/strata_base.h"
#include "engine/strata_errors.h"
#include "engine/strata_index.h"
#include "engine/strata_structure.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vsync_event.h"
#include "structure/strata_table_proxy.h"

using kelp::VError;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VSyncEvent;

namespace {

// The engine base of the application database; null when no database or no base is open.
CStrataBase* ApplicationBase() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database ? database->GetStrataBase() : nullptr;
}

// The engine base context of the running process; null when it has none (the engine then works
// outside any context).
CStrataBaseContext* EngineContextOf(runtimeq7Link* link) {
  VDBBaseContext* base = link->fBlock ? link->fBlock->GetBaseContext() : nullptr;
  return base ? base->GetStrataBaseContext() : nullptr;
}

// The proxy of table number n of the application database, or null.
VStrataTableProxy* ApplicationTable(int16_t n) {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database && n > 0 ? GetCritHandle(database, n) : nullptr;
}

// The completion event of an engine operation the command waits for; empty when it does not wait.
VRefPtr<VSyncEvent> MakeEvent(bool wait) { return wait ? VRefPtr<VSyncEvent>::Adopt(new VSyncEvent) : nullptr; }

// Waits for the engine to signal the end of an operation it accepted (error VE_OK). The wait goes
// through the task layer: a fiber hands the thread to the other cooperative processes meanwhile.
// A killed process stops waiting; the engine finishes on its own.
void WaitForEngine(VError error, VSyncEvent* event) {
  if (error == kelp::VE_OK && event) event->Wait();
}

// The outcome of an index creation: the call's error, else, once the build was waited for, the
// build's (a unique index over duplicate keys is removed by its task). An error of the build ran in
// the engine's task, so it is put on the caller's error stack here.
VError CreationOutcome(VError error, bool waited, CStrataIndex* index) {
  if (error != kelp::VE_OK || !waited || !index) return error;
  VError built = index->GetBuildError();
  if (built != kelp::VE_OK) kelp::_ThrowError(built);
  return built;
}

// The engine field pointer designates, provided it is a field of a table with an engine field (and,
// when table is given, a field of that engine table); null otherwise.
VRefPtr<CStrataField> FieldOfPointer(VQ7Pointer* pointer, CStrataTable* table) {
  VStrataTableProxy* proxy = nullptr;
  int16_t number = 0;
  if (!pointer || pointer->IsVariablePointer() || !pointer->ResolveFieldPointer(&proxy, &number) || !proxy ||
      number <= 0)
    return nullptr;
  auto field = VRefPtr<CStrataField>::Adopt(proxy->RetainStrataField(number));
  if (field && table && field->GetOwner() != table) return nullptr;
  return field;
}

// Whether the base has an index of that form on field alone: a one-field index (keyword false), or
// a keyword index (keyword true); the same indexes the engine's field deletions remove.
bool HasIndexOnField(CStrataBase* base, CStrataField* field, bool keyword) {
  std::vector<CStrataIndex*> indexes;
  if (base->RetainIndexes(indexes) != kelp::VE_OK) return false;
  bool found = false;
  for (CStrataIndex* index : indexes) {
    std::vector<CStrataField*> fields;
    index->RetainFields(fields);
    const bool isKeyword = index->GetKind() == kStrataIndex_Keyword;
    if (isKeyword == keyword && !fields.empty() && fields.front() == field && (keyword || fields.size() == 1))
      found = true;
    for (CStrataField* each : fields) each->Release();
    index->Release();
  }
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 344

void do_setindex(runtimeq7Link* link) {
  VStrataTableProxy* proxy = nullptr;
  int16_t fieldNumber = 0;
  if (!GetFieldParam(link, 1, &proxy, &fieldNumber, true)) {
    SetOKVariable(link, false);
    return;
  }
  bool create = true;
  int32_t kind = kStrataIndex_Default;
  if (GetParamKind(link, 2) == kCV_Boolean) {
    create = GetBoolParam(link, 2);
  } else {
    kind = GetLongParam(link, 2);
    if (kind == 0) kind = kStrataIndex_Default;
    if (kind < kStrataIndex_Keyword) {
      SetOKVariable(link, false);
      return;
    }
  }
  // The third parameter only matters as `*`; a number there, and the fourth parameter, are read for
  // the callers that pass them and change nothing but the waiting.
  bool wait = true;
  if (IsParamPassed(link, 3)) {
    if (IsStarParam(link, 3)) wait = false;
    else GetLongParam(link, 3);
  }
  if (IsParamPassed(link, 4)) wait = false;

  CStrataBase* base = ApplicationBase();
  auto field = VRefPtr<CStrataField>::Adopt(base && proxy ? proxy->RetainStrataField(fieldNumber) : nullptr);
  if (!field) {
    SetOKVariable(link, false);
    return;
  }
  CStrataBaseContext* context = EngineContextOf(link);
  VRefPtr<VSyncEvent> event = MakeEvent(wait);
  VError error = kelp::VE_OK;
  if (!create) {
    error = base->DeleteIndexOnOneField(field.Get(), nullptr, 0, event.Get(), context);
    WaitForEngine(error, event.Get());
  } else {
    CStrataIndex* index = nullptr;
    if (kind == kStrataIndex_Keyword)
      error = base->CreateKeywordIndexOnOneField(field.Get(), nullptr, nullptr, &index, 0, event.Get(), context);
    else
      error = base->CreateIndexOnOneField(field.Get(), kind, VStrataTableProxy::IsFieldUnique(proxy, fieldNumber),
                                          nullptr, 0, nullptr, &index, 0, event.Get(), context);
    WaitForEngine(error, event.Get());
    error = CreationOutcome(error, wait, index);
    if (index) index->Release();
  }
  SetOKVariable(link, error == kelp::VE_OK);
}

// ---------------------------------------------------------------------------------------------
// 966

void do_CreateIndex(runtimeq7Link* link) {
  int16_t tableNumber = 0;
  GetTableParam(link, 1, &tableNumber, true);
  VDataSource_array_link pointers(link, 2);
  const int32_t kind = GetLongParam(link, 3);
  VString name;
  GetStringParam(link, 4, name);
  const bool wait = !IsStarParam(link, 5);

  CStrataBase* base = ApplicationBase();
  VStrataTableProxy* proxy = ApplicationTable(tableNumber);
  auto table = VRefPtr<CStrataTable>::Adopt(base && proxy ? proxy->RetainStrataTable() : nullptr);
  if (!table || !pointers.CompatibleKindAndReport(kCV_LegacyPointer)) {
    SetOKVariable(link, false);
    return;
  }
  const int32_t count = pointers.GetCount();
  const bool keyword = kind == kStrataIndex_Keyword;
  if ((kind < 0 && !keyword) || count < 1 || (keyword && count != 1)) {
    SetOKVariable(link, false);
    return;
  }
  // Every element, in array order, must be a field of the table: the first that is not refuses the
  // whole index. A field of another table is refused too, so that an index meant for this table is
  // never made on another one.
  std::vector<VRefPtr<CStrataField>> fields;
  for (int32_t i = 1; i <= count; ++i) {
    VRefPtr<VQ7Pointer> pointer;
    pointers.GetPointer(i, pointer);
    VRefPtr<CStrataField> field = FieldOfPointer(pointer.Get(), table.Get());
    if (!field) {
      SetOKVariable(link, false);
      return;
    }
    fields.push_back(field);
  }

  CStrataBaseContext* context = EngineContextOf(link);
  VRefPtr<VSyncEvent> event = MakeEvent(wait);
  CStrataIndex* index = nullptr;
  VError error = kelp::VE_OK;
  if (count == 1 && keyword) {
    error = base->CreateKeywordIndexOnOneField(fields[0].Get(), nullptr, &name, &index, 0, event.Get(), context);
  } else if (count == 1) {
    error = base->CreateIndexOnOneField(fields[0].Get(), kind, false, nullptr, 0, &name, &index, 0, event.Get(),
                                        context);
  } else {
    std::vector<CStrataField*> list;
    for (const auto& field : fields) list.push_back(field.Get());
    error = base->CreateIndexOnMultipleFields(list, kind, false, nullptr, &name, &index, 0, event.Get(), context);
  }
  WaitForEngine(error, event.Get());
  error = CreationOutcome(error, wait, index);
  if (index) index->Release();
  SetOKVariable(link, error == kelp::VE_OK);
}

// ---------------------------------------------------------------------------------------------
// 967

void do_DropIndex(runtimeq7Link* link) {
  CStrataBase* base = ApplicationBase();
  if (!base) {
    SetOKVariable(link, false);
    return;
  }
  CStrataBaseContext* context = EngineContextOf(link);
  if (IsAlphaKind(GetParamKind(link, 1))) {
    VString name;
    GetStringParam(link, 1, name);
    SetOKVariable(link, base->DeleteIndexByName(name, nullptr, 0, context) == kelp::VE_OK);
    return;
  }
  VRefPtr<VQ7Pointer> pointer;
  GetPointerParam(link, 1, pointer);
  VRefPtr<CStrataField> field = FieldOfPointer(pointer.Get(), nullptr);
  if (!field) {
    SetOKVariable(link, false);
    return;
  }
  const bool wait = !IsStarParam(link, 2);
  // Both deletions always run: a field with only one kind of index loses that one. The engine takes
  // "no index of that kind" as nothing to do, so OK tells whether the field had an index and every
  // one it had is gone.
  const bool hadIndex = HasIndexOnField(base, field.Get(), false) || HasIndexOnField(base, field.Get(), true);
  VRefPtr<VSyncEvent> event = MakeEvent(wait);
  VError plain = base->DeleteIndexOnOneField(field.Get(), nullptr, 0, event.Get(), context);
  WaitForEngine(plain, event.Get());
  event = MakeEvent(wait);
  VError keyword = base->DeleteKeywordIndexOnOneField(field.Get(), nullptr, event.Get(), context);
  WaitForEngine(keyword, event.Get());
  SetOKVariable(link, hadIndex && plain == kelp::VE_OK && keyword == kelp::VE_OK);
}

// ---------------------------------------------------------------------------------------------
// 1293 and 1294

namespace {

// The engine table of the table parameter 1 names, or null.
VRefPtr<CStrataTable> EngineTableParam(runtimeq7Link* link) {
  int16_t tableNumber = 0;
  GetTableParam(link, 1, &tableNumber, true);
  VStrataTableProxy* proxy = ApplicationTable(tableNumber);
  return VRefPtr<CStrataTable>::Adopt(proxy ? proxy->RetainStrataTable() : nullptr);
}

}  // namespace

void do_PauseIndexes(runtimeq7Link* link) {
  if (!CheckForbiddenCommandFromRemote(link)) return;
  VRefPtr<CStrataTable> table = EngineTableParam(link);
  if (table) table->PauseIndexes(IsStarParam(link, 2));
}

void do_ResumeIndexes(runtimeq7Link* link) {
  if (!CheckForbiddenCommandFromRemote(link)) return;
  VRefPtr<CStrataTable> table = EngineTableParam(link);
  if (!table) return;
  std::vector<CStrataIndex*> tasks;
  table->ResumeIndexes(tasks, nullptr, !IsStarParam(link, 2));
  for (CStrataIndex* task : tasks) task->Release();
}
