// The run of a table's trigger method of a database.
#include "language/runtime/database_language.h"

#include "structure/q7_database.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vtask_mgr.h"
#include "structure/strata_table_proxy.h"

namespace {

// Screen updates wait while a trigger runs.
class StNoDirectUpdate {
 public:
  // Without a task manager there is no scheduler, and then nothing is switched off or back on.
  StNoDirectUpdate() : fScheduler(kelp::VTaskMgr::Get() ? kelp::VTaskMgr::Get()->GetFiberScheduler() : nullptr) {
    if (fScheduler) fScheduler->SetDirectUpdate(false);
  }
  // Turns direct updates back on whenever the trigger run leaves its scope, whatever its result.
  ~StNoDirectUpdate() {
    if (fScheduler) fScheduler->SetDirectUpdate(true);
  }
  StNoDirectUpdate(const StNoDirectUpdate&) = delete;
  StNoDirectUpdate& operator=(const StNoDirectUpdate&) = delete;

 private:
  kelp::IFiberScheduler* fScheduler;
};

}  // namespace

// Returns 0 when there is no database or context, or when the table has no trigger for event. The
// context's error is reset before that check, so a trigger that is not defined still leaves no
// stale error behind.
int16_t ExecuteTrigger(VQ7Database* database, VDBLanguageContext* context, VStrataTableProxy* table, uint8_t event,
                       int32_t argument, char** resultCells) {
  if (!database || !context) return 0;
  context->SetError(0);
  if (!database->IsTriggerDefined(table, event)) return 0;
  StNoDirectUpdate noDirectUpdate;
  // The table is pushed as the self pointer only for the length of Execute and is popped before
  // the result is returned. The descriptor is adopted, so it is released when the function
  // returns.
  context->PushSelfPointer(table);
  auto descriptor =
      kelp::VRefPtr<VTriggerMethodDesc>::Adopt(new VTriggerMethodDesc(database, table, database->GetTriggerMethodID(table)));
  int16_t result = context->Execute(table, nullptr, GetTableNo(table), argument, 0, resultCells, descriptor.Get());
  context->PopSelfPointer();
  return result;
}
