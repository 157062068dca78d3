// VDBBaseContext: its table contexts and engine context.
#include "data/base_context.h"

#include "engine/strata_context.h"

VDBBaseContext::VDBBaseContext() = default;

VDBBaseContext::~VDBBaseContext() { SetStrataBaseContext(nullptr); }

void VDBBaseContext::Reinit() {}

void VDBBaseContext::PopAllRecords() {}

VDBTableContext* VDBBaseContext::GetTableContext(VStrataTableProxy* table, bool create) {
  if (table == nullptr) return nullptr;
  auto found = fTableContexts.find(table);
  if (found != fTableContexts.end()) return found->second.Get();
  if (!create) return nullptr;
  auto context = kelp::VRefPtr<VDBTableContext>::Adopt(new VDBTableContext(table));
  VDBTableContext* result = context.Get();
  fTableContexts.emplace(table, std::move(context));
  return result;
}

void VDBBaseContext::SetStrataBaseContext(CStrataBaseContext* context) {
  if (context) context->Retain();
  if (fStrataContext) fStrataContext->Release();
  fStrataContext = context;
}
