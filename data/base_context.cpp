// VDBBaseContext: the database and the engine context of a process's data context.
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
}
