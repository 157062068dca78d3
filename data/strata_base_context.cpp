// VDBBaseContext_strata: transactions and relation flags carried to the engine, and the engine
// table contexts.
#include "data/strata_base_context.h"

#include "app/q7_database.h"
#include "data/db_record.h"
#include "data/strata_table_context.h"
#include "engine/strata_context.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "structure/strata_table_proxy.h"

VDBBaseContext_strata::VDBBaseContext_strata(VQ7Database* database, CStrataBaseContext* engineContext)
    : VDBBaseContext(database, engineContext) {}

VDBBaseContext_strata::~VDBBaseContext_strata() = default;

bool VDBBaseContext_strata::StartTransaction() {
  CStrataBaseContext* engine = GetStrataBaseContext();
  return engine && engine->StartTransaction(0) == kelp::VE_OK;
}

bool VDBBaseContext_strata::CommitTransaction() {
  CStrataBaseContext* engine = GetStrataBaseContext();
  return engine && engine->CommitTransaction() == kelp::VE_OK;
}

bool VDBBaseContext_strata::RollBackTransaction() {
  CStrataBaseContext* engine = GetStrataBaseContext();
  return engine && engine->RollBackTransaction() == kelp::VE_OK;
}

int32_t VDBBaseContext_strata::GetTransactionLevel() {
  CStrataBaseContext* engine = GetStrataBaseContext();
  return engine ? engine->GetTransactionLevel() : 0;
}

bool VDBBaseContext_strata::CurrentTransActive() {
  CStrataBaseContext* engine = GetStrataBaseContext();
  return engine && engine->IsTransactionActive();
}

void VDBBaseContext_strata::PauseTransaction() {
  CStrataBaseContext* engine = GetStrataBaseContext();
  if (!engine) return;
  std::vector<CStrataRecord*> records;
  GetCurrentRecords(records);
  engine->PauseTransaction(records);
}

void VDBBaseContext_strata::ResumeTransaction() {
  CStrataBaseContext* engine = GetStrataBaseContext();
  if (!engine) return;
  std::vector<CStrataRecord*> records;
  GetCurrentRecords(records);
  engine->ResumeTransaction(records);
}

void VDBBaseContext_strata::SetForcedLinksAuto(bool manyToOne, bool oneToMany) {
  VDBBaseContext::SetForcedLinksAuto(manyToOne, oneToMany);
  if (CStrataBaseContext* engine = GetStrataBaseContext()) {
    engine->SetAllRelationsAutoLoad(1, manyToOne);
    engine->SetAllRelationsAutoLoad(0, oneToMany);
  }
}

VDBTableContext* VDBBaseContext_strata::DoCreateTableContext(VStrataTableProxy* table) {
  if (!table) return nullptr;
  auto engineTable = kelp::VRefPtr<CStrataTable>::Adopt(table->RetainStrataTable());
  if (!engineTable) return nullptr;
  return new VDBTableContext_strata_Table(this, table);
}

void VDBBaseContext_strata::GetCurrentRecords(std::vector<CStrataRecord*>& out) {
  VQ7Database* database = GetTablesDatabase();
  if (!database) return;
  for (int16_t n = 1, last = database->GetLastTableNo(); n > 0 && n <= last; ++n) {
    VDBTableContext* context = GetTableContext(n, false);
    if (CStrataRecord* record = context ? context->GetCurrentRecord()->GetStrataRecord() : nullptr)
      out.push_back(record);
  }
}

void VDBBaseContext_strata::DidThingsToForget() {
  fForgetPending = true;
}
