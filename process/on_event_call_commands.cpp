// The language commands of the on-event-call process: install (or remove) the method, name it, and
// keep the current event from its window.
#include "core/text/localization_manager.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vstring.h"
#include "process/on_event_call.h"
#include "process/process_commands.h"
#include "structure/q7_database.h"

namespace {

// The host database, or the application database when there is none.
VOnEventCallBackController* Controller(runtimeq7Link* link) {
  VQ7Database* database = link->GetHostDatabase();
  return GetOnEventCallBackController(database ? database : VQ7Database::GetApplicationDatabase());
}

}  // namespace

void do_OnEventCall(runtimeq7Link* link) {
  VQ7Database* database = link->GetHostDatabase();
  if (!database) database = VQ7Database::GetApplicationDatabase();
  VOnEventCallBackController* controller = GetOnEventCallBackController(database);
  if (!controller) return;
  kelp::VString method;
  GetStringParam(link, 1, method);
  // An empty method name kills the task but keeps the installed method and name. do_GetOnEventCall
  // still answers empty, since the process is no longer active.
  if (method.IsEmpty()) {
    controller->KillTask();
    return;
  }
  kelp::VString name;
  if (IsParamPassed(link, 2)) GetStringParam(link, 2, name);
  // A missing or empty parameter 2 falls back to localized string 170 of group 4. When that lookup
  // fails or gives an empty text, "Event Manager" is used.
  if (name.IsEmpty() && !(LocalizeQ7String(4, 170, name) && !name.IsEmpty())) name = kelp::VString("Event Manager");
  if (!controller->Start(database, name, method)) procerr7(link->fBlock, 93, -9958);
}

void do_GetOnEventCall(runtimeq7Link* link) {
  VOnEventCallBackController* controller = Controller(link);
  // The name is answered only while the process is active.
  returnString(link, controller && controller->IsActive() ? controller->GetMethodName() : kelp::VString());
}

// Affects whatever event the on-event loop is handling at that moment.
void do_filtreevent(runtimeq7Link*) { SetKeepEvent(false); }
