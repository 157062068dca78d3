// VDBBaseContext: the database, the table contexts and the engine context of a process's data context.
#include "data/base_context.h"

#include "engine/strata_context.h"


VDBBaseContext::VDBBaseContext(VQ7Database* database, CStrataBaseContext* engineContext)
    : fDatabase(database), fEngineContext(engineContext) {
  if (fEngineContext) fEngineContext->Retain();
}

VDBBaseContext::~VDBBaseContext() { ReleaseDependencies(); }

void VDBBaseContext::Reinit() {}

void VDBBaseContext::PopAllRecords() {}

void VDBBaseContext::ReleaseDependencies() {
  if (fEngineContext) fEngineContext->Release();
  fEngineContext = nullptr;
  fTableContexts.clear();
}

VDBTableContext* VDBBaseContext::GetTableContext(VStrataTableProxy* table, bool create) {
  if (table == nullptr) return nullptr;
  auto found = fTableContexts.find(table);
  if (found != fTableContexts.end()) return found->second.Get();
  if (!create) return nullptr;
  // No engine-backed context can be made yet: the table is served by the inert context.
  auto context = kelp::VRefPtr<VDBTableContext>::Adopt(new VDBTableContext_void(this, table));
  VDBTableContext* result = context.Get();
  fTableContexts.emplace(table, std::move(context));
  return result;
}

void VDBBaseContext::SetStrataBaseContext(CStrataBaseContext* context) {
  if (context) context->Retain();
  if (fEngineContext) fEngineContext->Release();
  fEngineContext = context;
}
