// The trigger manager: whether a table has a trigger, and running it in the process that owns the call.
#include "data/trigger_manager.h"

#include "structure/q7_database.h"
#include "language/runtime/base_context.h"
#include "language/runtime/current_process.h"
#include "language/runtime/db_record.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vmessage.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtask.h"
#include "structure/strata_table_proxy.h"
#include "data/web_session_manager.h"

namespace {

// Seconds a REST session opened for the engine context would be kept.
constexpr int32_t kRESTSessionTimeout = 3600;

// The kind the base context receives: the engine's kinds 1 to 3, any other as 0.
uint8_t BaseContextEvent(kelp::sLONG kind) {
  return kind >= kStrataTrigger_SaveNew && kind <= kStrataTrigger_Delete ? uint8_t(kind) : 0;
}

// The language context attached to the process context that owns ctx; null when none.
VDBLanguageContext* OwningLanguageContext(CStrataBaseContext* ctx) {
  if (!ctx || !ctx->GetOwner()) return nullptr;
  CStrataContext* process = ctx->GetContextOwner();
  return process ? process->GetLanguageContext() : nullptr;
}

// The call handed to a web process's task; the caller reads the answer once it ran.
class VTriggerMessage : public kelp::VMessage {
 public:
  VTriggerMessage(VBQ7TriggerManager* manager, VQ7WebProcess* webProcess, kelp::sLONG kind, CStrataRecord* record,
                  CStrataBaseContext* ctx)
      : fManager(manager), fWebProcess(webProcess), fKind(kind), fRecord(record), fContext(ctx) {}

  kelp::VError GetResult() const { return fResult; }

 protected:
  void DoExecute() override { fResult = fManager->CallTriggerInWebProcess(fWebProcess, fKind, fRecord, fContext); }

 private:
  VBQ7TriggerManager* fManager;  // borrowed: the caller waits for the message
  VQ7WebProcess* fWebProcess;    // borrowed: the caller holds it
  kelp::sLONG fKind;
  CStrataRecord* fRecord;        // borrowed
  CStrataBaseContext* fContext;  // borrowed
  kelp::VError fResult = kTriggerNoOwningProcessError;
};

}  // namespace

kelp::VError VBQ7TriggerManager::CallTrigger(kelp::sLONG kind, CStrataRecord* record, CStrataBaseContext* ctx) {
  kelp::VTask* current = kelp::VTask::GetCurrent();
  VDBLanguageContext* language = OwningLanguageContext(ctx);
  if (language && !(current && current->GetKind() == kStrataSessionTaskKind))
    return CallTriggerInCurrentTask(language, kind, record, ctx);

  // An engine thread serving another session: the trigger runs in the web process of that session.
  CStrataContext* process = ctx ? ctx->GetContextOwner() : nullptr;
  VQ7WebSessionManager* sessions = VQ7WebSessionManager::Get();
  VQ7WebProcess* webProcess =
      process ? sessions->RetainWebProcessWithDBJ6ContextUUID(process->GetID(), kRESTSessionTimeout,
                                                              kelp::VString("REST"), kelp::VUUID())
              : nullptr;
  // No process may run the trigger: the operation is refused rather than done without its checks.
  if (!webProcess) return kelp::_ThrowError(kTriggerNoOwningProcessError);

  kelp::VError result;
  kelp::VTask* task = webProcess->GetMessagingTask();
  if (task && task == current) {
    result = CallTriggerInWebProcess(webProcess, kind, record, ctx);
  } else if (!task) {
    result = kelp::_ThrowError(kTriggerNoOwningProcessError);
  } else {
    auto message =
        kelp::VRefPtr<VTriggerMessage>::Adopt(new VTriggerMessage(this, webProcess, kind, record, ctx));
    kelp::VError posted = message->PostToAndWaitExecutingMessages(task);
    result = posted != kelp::VE_OK ? kelp::_ThrowError(posted) : message->GetResult();
  }
  sessions->ReleaseWebProcess(webProcess);
  return result;
}

bool VBQ7TriggerManager::IsTriggerExisting(kelp::sLONG kind, kelp::sWORD tableNumber) {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  VStrataTableProxy* table = database ? database->GetCritHandle(tableNumber) : nullptr;
  if (!table || !table->AreTriggersEnabled() || !database->AreAllTriggersEnabled()) return false;
  switch (kind) {
    case kStrataTrigger_SaveNew: return table->HasTriggerOnSavingNew();
    case kStrataTrigger_SaveExisting: return table->HasTriggerOnSavingExisting();
    case kStrataTrigger_Delete: return table->HasTriggerOnDeleting();
    default: return false;
  }
}

kelp::VError VBQ7TriggerManager::CallTriggerInWebProcess(VQ7WebProcess* webProcess, kelp::sLONG kind,
                                                         CStrataRecord* record, CStrataBaseContext* ctx) {
  VLanguageProcess* process = webProcess ? webProcess->GetProcess() : nullptr;
  return CallTriggerInCurrentTask(process ? process->GetProcessLanguageContext() : nullptr, kind, record, ctx);
}

kelp::VError VBQ7TriggerManager::CallTriggerInCurrentTask(VDBLanguageContext* languageContext, kelp::sLONG kind,
                                                          CStrataRecord* record, CStrataBaseContext* ctx) {
  VDBBaseContext* base = languageContext ? languageContext->GetBaseContext() : nullptr;
  if (!base || !ctx || base->GetStrataBaseContext() != ctx) return kelp::_ThrowError(kTriggerNoOwningProcessError);
  if (!record) return kelp::VE_OK;

  VDBTableContext* tableContext = base->GetTableContext(record->GetTableNumber(), true);
  if (!tableContext) return kelp::VE_OK;
  auto wrapper = kelp::VRefPtr<VDBRecord>::Adopt(new VDBRecord_strata(tableContext, record));
  int16_t error = base->CallTrigger(languageContext, wrapper.Get(), BaseContextEvent(kind));
  wrapper = nullptr;
  if (error == 0) return kelp::VE_OK;
  auto languageError = kelp::VRefPtr<VErrorQ7_generic>::Adopt(new VErrorQ7_generic(error));
  kelp::_ThrowError(languageError.Get());
  return MakeErrorQ7(error);
}

// ------------------------------------------------------------------------------------------------
// Installation on the database's engine base

namespace {

// Deletes a manager the engine gave back when it is one of ours.
void DeleteReturnedManager(StrataTriggerManager* previous) { delete dynamic_cast<VBQ7TriggerManager*>(previous); }

}  // namespace

void InstallTriggerManager(VQ7Database* database) {
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  if (!base) return;
  DeleteReturnedManager(base->SetTriggerManager(new VBQ7TriggerManager(base)));
}

void UninstallTriggerManager(VQ7Database* database) { UninstallTriggerManager(database ? database->GetStrataBase() : nullptr); }

void UninstallTriggerManager(CStrataBase* base) {
  if (base) DeleteReturnedManager(base->SetTriggerManager(nullptr));
}
