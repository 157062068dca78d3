// VDBBaseContext_strata: transactions and relation flags carried to the engine, the engine table
// contexts, related records installed from the engine, the periodic work and the process's bag.
#include "data/strata_base_context.h"

#include "language/runtime/current_process.h"
#include "structure/q7_database.h"

#include "structure/product_version.h"
#include "language/runtime/db_record.h"
#include "data/strata_table_context.h"
#include "engine/strata_base.h"
#include "engine/strata_callbacks.h"
#include "engine/strata_context.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/security_token.h"
#include "structure/strata_bag_keys.h"
#include "structure/strata_table_proxy.h"

namespace {

// Ticks of 1/60 second of the steady clock.
uint32_t SystemTicks() { return uint32_t(kelp::VSystem::GetCurrentTime() * 60 / 1000); }

// The clock that every context of this kind reads for its periodic work; SetTickSource replaces it
// for all of them at once, so a replaced clock stays in place until it is restored.
VDBBaseContext_strata::TickSource sTickSource = SystemTicks;

// The engine's periodic work waits this long after the last record change.
constexpr uint32_t kForgetDelayTicks = 61;

// The engine context of processContext on database's engine base (a new reference), or null.
CStrataBaseContext* RetainEngineContext(VQ7Database* database, CStrataContext* processContext) {
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  // Null when the database is null, when it has no engine base, or when no process context is
  // given; the constructor then leaves the data context without an engine, and every transaction
  // call below answers false or 0.
  return base && processContext ? processContext->RetainBaseContext(base, true, true) : nullptr;
}

}  // namespace

VDBBaseContext_strata::VDBBaseContext_strata(VQ7Database* database, CStrataContext* processContext)
    : VDBBaseContext(database, nullptr) {
  // Adopt takes over the reference that RetainEngineContext returned; it is released when engine
  // goes out of scope at the end of the constructor, so the data context keeps the engine context
  // only through what SetStrataBaseContext holds.
  auto engine = kelp::VRefPtr<CStrataBaseContext>::Adopt(RetainEngineContext(database, processContext));
  VDBBaseContext::SetStrataBaseContext(engine.Get());
}

VDBBaseContext_strata::VDBBaseContext_strata(VQ7Database* database, CStrataBaseContext* engineContext)
    : VDBBaseContext(database, engineContext) {}

VDBBaseContext_strata::~VDBBaseContext_strata() = default;

// A null source puts the system clock back, which is how the tests undo a test clock in TearDown.
void VDBBaseContext_strata::SetTickSource(TickSource source) { sTickSource = source ? source : SystemTicks; }

// ------------------------------------------------------------------------------------------------
// Transactions

bool VDBBaseContext_strata::StartTransaction() {
  CStrataBaseContext* engine = GetStrataBaseContext();
  // False both without an engine context and when the engine answers anything other than VE_OK;
  // the 0 is passed to the engine as it stands.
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
  // Without an engine context the level is 0, as if no transaction were open.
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
  // The engine receives the records current in every table context, gathered just before the call,
  // so that it can move them to the paused transaction or back.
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

void VDBBaseContext_strata::GetCurrentRecords(std::vector<CStrataRecord*>& out) {
  VQ7Database* database = GetTablesDatabase();
  if (!database) return;
  // GetNextTableNo(0) gives the first table and 0 ends the walk, so records come out in table
  // number order.
  for (int16_t n = database->GetNextTableNo(0); n != 0; n = database->GetNextTableNo(n)) {
    VDBTableContext* context = GetTableContext(n, false);
    // Tables without a context, and contexts whose current record has no engine record (the null
    // record), add nothing to out.
    if (CStrataRecord* record = context ? context->GetCurrentRecord()->GetStrataRecord() : nullptr)
      out.push_back(record);
  }
}

// ------------------------------------------------------------------------------------------------
// Relations

void VDBBaseContext_strata::SetForcedLinksAuto(bool manyToOne, bool oneToMany) {
  // The base class stores both flags first; the engine then gets the many-to-one flag with
  // direction 1 and the one-to-many flag with direction 0.
  VDBBaseContext::SetForcedLinksAuto(manyToOne, oneToMany);
  if (CStrataBaseContext* engine = GetStrataBaseContext()) {
    engine->SetAllRelationsAutoLoad(1, manyToOne);
    engine->SetAllRelationsAutoLoad(0, oneToMany);
  }
}

VDBTableContext* VDBBaseContext_strata::_GetRelationTarget(CStrataRelation* relation, bool manyToOne,
                                                          int16_t* outField) {
  if (!relation) return nullptr;
  // Many-to-one takes the destination field and otherwise the source field. For Invoices.Customer
  // to Customers.Number, true gives Customers with field 1 and false gives Invoices with field 2.
  // The field reference is released when the method returns.
  auto field = kelp::VRefPtr<CStrataField>::Adopt(manyToOne ? relation->RetainDestination() : relation->RetainSource());
  CStrataTable* table = field ? field->GetOwner() : nullptr;
  if (!table) return nullptr;
  if (outField) *outField = field->GetNumber();
  // The table's ID is asked relative to this process's engine context and narrowed to a table
  // number; the context is made when missing.
  return GetTableContext(int16_t(table->GetID(GetStrataBaseContext())), true);
}

int16_t VDBBaseContext_strata::InstallCachedRecords(const std::vector<CachedRelatedRecord>& entries) {
  for (const CachedRelatedRecord& entry : entries) {
    // Entries whose table has no engine table context, or whose context is excluded from automatic
    // relations, are skipped and leave that table untouched.
    auto* context = dynamic_cast<VDBTableContext_strata*>(GetTableContext(int16_t(entry.fTableNumber), true));
    if (!context || context->IsExcludedFromAutoLinkActivation()) continue;
    // The selection is installed before the record and even when it is null, so an entry without a
    // selection empties the table's selection.
    context->SetStrataSelection(entry.fSelection);
    CStrataRecord* current = context->GetCurrentStrataRecord();
    if (entry.fRecord && current && current->GetID() == entry.fRecord->GetID() && entry.fRecord->IsReadOnly() &&
        !current->IsReadOnly()) {
      // The process already holds the record for writing: a read-only copy would lose its changes.
      context->SetPosition(1);
      continue;
    }
    // A null record unloads the table's current record; otherwise the engine's record, read-only
    // or not, becomes current.
    context->_SetCurrentRecord(entry.fRecord ? 1 : 0, entry.fRecord);
  }
  // No path in this method answers anything but 0.
  return 0;
}

void VDBBaseContext_strata::IncludeTableInAutoLinkActivation(VDBTableContext_strata_Table* context) {
  auto found = fExclusions.find(context);
  // An include without a matching entry does nothing; a count that drops to 0 is erased, so the
  // map holds only positive counts. Exclude, exclude, include leaves 1, so the table is still
  // excluded.
  if (found != fExclusions.end() && --found->second <= 0) fExclusions.erase(found);
}

bool VDBBaseContext_strata::IsTableExcludedFromAutoLinkActivation(VDBTableContext_strata_Table* context) const {
  auto found = fExclusions.find(context);
  return found != fExclusions.end() && found->second > 0;
}

// ------------------------------------------------------------------------------------------------
// Table contexts and periodic work

VDBTableContext* VDBBaseContext_strata::DoCreateTableContext(VStrataTableProxy* table) {
  if (!table) return nullptr;
  // The engine table is retained only to learn whether the engine serves this table and is
  // released at once; the new context works from the proxy.
  auto engineTable = kelp::VRefPtr<CStrataTable>::Adopt(table->RetainStrataTable());
  if (!engineTable) return nullptr;
  return new VDBTableContext_strata_Table(this, table);
}

void VDBBaseContext_strata::DidThingsToForget() {
  // Each change moves the stamp forward, so a burst of changes postpones the work until 61 ticks
  // after the last one.
  fForgetStamp = sTickSource();
  fForgetPending = true;
}

void VDBBaseContext_strata::ExecutePeriodicActions() {
  // The unsigned difference survives a wrap of the counter: stamp 0xFFFFFFF0 and now 0x30 give
  // 0x40, which is 64 ticks, so the work runs.
  if (!fForgetPending || uint32_t(sTickSource() - fForgetStamp) < kForgetDelayTicks) return;
  CStrataBaseContext* engine = GetStrataBaseContext();
  if (CStrataBase* base = engine ? engine->GetOwner() : nullptr) base->ExecutePeriodicTasks(engine);
  // The pending flag is cleared even when there is no engine base, so the next try waits for a new
  // change.
  fForgetPending = false;
}

// ------------------------------------------------------------------------------------------------
// The bag that describes the process to the engine

void VDBBaseContext_strata::UpdateStrataBaseContextExtraData(CStrataBaseContext* engineContext, VQ7Database* database,
                                                             VLanguageProcess* task, bool force) {
  if (!engineContext || !database || !task) return;
  CStrataContext* process = engineContext->GetContextOwner();
  if (!process) return;
  auto existing = kelp::VRefPtr<kelp::VValueBag>::Adopt(process->RetainExtraData());
  // Without force an existing bag is left exactly as it is, even when the task has changed since
  // it was written.
  if (existing && !force) return;  // the first writer wins
  kelp::VRefPtr<kelp::VValueBag> bag;
  if (existing) {
    // The existing bag is cloned rather than edited, so keys written by others stay, and the
    // finished bag is handed over only at the end; a failed clone writes nothing.
    bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(existing->Clone());
    if (!bag) return;
  } else {
    bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  }

  // Every key is written, default values too: whoever reads the bag sees the whole description.
  using namespace StrataBagKeys;
  bag->SetAttribute(task_id.GetName(), kelp::sLONG(task->GetProcessNumber()));
  kelp::VString text;
  kelp::VSystem::GetLoginUserName(text);
  bag->SetAttribute(user_name.GetName(), text);
  if (auto token = kelp::VRefPtr<VSecurityToken>::Adopt(task->RetainProcessLoginToken()))
    bag->SetAttribute(userq7_id.GetName(), kelp::sLONG(token->GetUserID()));
  text.Clear();
  kelp::VSystem::GetHostName(text);
  bag->SetAttribute(host_name.GetName(), text);
  text.Clear();
  task->GetProcessName(text);
  bag->SetAttribute(task_name.GetName(), text);
  bag->SetAttribute(is_remote_context.GetName(), engineContext->IsRemote());
  VQ7Database* host = database->GetHostApplicationDatabase();
  // Without a host application database the client key holds an empty UUID, so the key is still
  // present.
  kelp::VUUID client = host ? host->GetClientUUID() : kelp::VUUID();
  bag->SetAttribute(client_uid.GetName(), static_cast<const kelp::VValueSingle&>(client));
  bag->SetAttribute(client_version.GetName(), kelp::sLONG(Q7_PROGRAM_VERSION_WORD));
  // The bag goes on the process's engine context, the owner of engineContext, not on engineContext
  // itself.
  process->SetExtraData(bag.Get());
}
