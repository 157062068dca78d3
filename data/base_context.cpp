// VDBBaseContext: the table contexts of a process, the inert fall-backs and the engine context.
#include "data/base_context.h"

#include <algorithm>

#include "app/q7_database.h"
#include "engine/strata_context.h"
#include "structure/strata_table_proxy.h"


VDBBaseContext::VDBBaseContext(VQ7Database* database, CStrataBaseContext* engineContext)
    : fDatabase(database), fEngineContext(engineContext) {
  fTableContexts.max_load_factor(1.0f);
  if (fEngineContext) fEngineContext->Retain();
}

// The qualified call runs the base version. A second call finds an empty map and a null engine
// context and does nothing.
VDBBaseContext::~VDBBaseContext() { VDBBaseContext::ReleaseDependencies(); }

VQ7Database* VDBBaseContext::GetTablesDatabase() const {
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  return application ? application : fDatabase;
}

void VDBBaseContext::PopAllRecords() {
  for (auto& entry : fTableContexts) entry.second->PopAllRecords();
}

void VDBBaseContext::SetForcedLinksAuto(bool manyToOne, bool oneToMany) {
  fForcedManyToOne = manyToOne;
  fForcedOneToMany = oneToMany;
}

// Each context is moved out of the map and erased before ReleaseDependencies runs on it. Any call
// back into this context then finds a consistent map. The loop also stops only once any entries
// added during release are gone too.
void VDBBaseContext::ReleaseDependencies() {
  // One context at a time, out of the map before it lets go of its records: releasing a record may
  // come back to this context.
  while (!fTableContexts.empty()) {
    auto first = fTableContexts.begin();
    kelp::VRefPtr<VDBTableContext> context = std::move(first->second);
    fTableContexts.erase(first);
    if (context) context->ReleaseDependencies();
  }
  if (fEngineContext) fEngineContext->Release();
  fEngineContext = nullptr;
}

// Retaining before releasing keeps a context alive when the same context is set again.
void VDBBaseContext::SetStrataBaseContext(CStrataBaseContext* context) {
  if (context) context->Retain();
  if (fEngineContext) fEngineContext->Release();
  fEngineContext = context;
}

// Returns an existing context even when create is false. A subtable's context is made by its
// master's context, which is made first if needed, with the field returned by GetMasterCritHandle.
// Adopt takes the reference the maker returns, so the map holds exactly one.
VDBTableContext* VDBBaseContext::GetTableContext(VStrataTableProxy* table, bool create) {
  if (table == nullptr) return nullptr;
  auto found = fTableContexts.find(table);
  if (found != fTableContexts.end()) return found->second.Get();
  if (!create) return nullptr;

  kelp::VRefPtr<VDBTableContext> context;
  kelp::sWORD field = 0;
  if (VStrataTableProxy* master = GetMasterCritHandle(table, &field)) {
    if (VDBTableContext* masterContext = GetTableContext(master, true))
      context = kelp::VRefPtr<VDBTableContext>::Adopt(masterContext->CreateSubTableContext(table, field));
  } else {
    context = kelp::VRefPtr<VDBTableContext>::Adopt(DoCreateTableContext(table));
  }
  // The inert context stands in whenever no maker gave a context, so a request with create set
  // gets a non-null result.
  if (!context) context = kelp::VRefPtr<VDBTableContext>::Adopt(new VDBTableContext_void(this, table));

  VDBTableContext* result = context.Get();
  fTableContexts.emplace(table, std::move(context));
  // Only grows: contexts are never removed here except by ReleaseDependencies, which leaves this
  // value as it is.
  fHighestTableNumber = std::max<int32_t>(fHighestTableNumber, result->GetTableNumber());
  return result;
}

VDBTableContext* VDBBaseContext::GetTableContext(int16_t tableNumber, bool create) {
  // The number is looked up in the application database when one is open, else in this context's
  // own.
  VQ7Database* database = GetTablesDatabase();
  return database ? GetTableContext(database->GetCritHandle(tableNumber), create) : nullptr;
}

VDBTableContext* VDBBaseContext::RetainTableContext(VStrataTableProxy* table) {
  VDBTableContext* context = GetTableContext(table, true);
  // One reference for the caller on top of the map's own.
  if (context) context->Retain();
  return context;
}

void VDBBaseContext::Reinit() {
  fForcedManyToOne = false;
  fForcedOneToMany = false;
  for (auto& entry : fTableContexts) entry.second->Reinit();
}
