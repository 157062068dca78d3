// The process floor's hooks, bound to the debug log (design), the print manager (media) and the
// window layer (ui); the utility process's view of the application; whether the user environment
// runs, for the formula editor (data); what the field menus ask of the application; how entry
// attributes copy and free their lists.
#include "app/shell/process_services.h"

#include "app/parameter_record.h"
#include "app/shell/core_application.h"
#include "app/shell/quitting.h"
#include "commands/methods/utility_task.h"
#include "data/formula_editor.h"
#include "design/debugger/debug_logger.h"
#include "forms/document/entry_attributes.h"
#include "media/print_manager.h"
#include "process/q7_scheduler.h"
#include "process/q7_task_launch.h"
#include "structure/field_menus.h"
#include "structure/tree_model.h"
#include "ui/process_windows.h"

void InstallProcessServices() {
  VTaskLifeHooks hooks;
  hooks.didStart = &VDebugLogger::GlobalLogTaskDidStart;
  hooks.willDie = &VDebugLogger::GlobalLogTaskWillDie;
  hooks.killPrinting = [] { VQ7PrintManager_KELP::Get().KillPrinting(); };
  SetTaskLifeHooks(hooks);
  InstallProcessWindows();
  VUtilityTaskHooks utility;
  utility.isRunning = [] { return VQ7CoreApplication::sSingleton != nullptr; };
  utility.isQuitting = [] { return VQ7CoreApplication::sSingleton && VQ7CoreApplication::sSingleton->IsQuitting(); };
  SetUtilityTaskHooks(utility);
  SetUserEnvironmentReader([] { return inusermode != 0 && instartup == 0; });
  VFieldMenuHooks fieldMenus;
  fieldMenus.isStructureProcess = [] { return structprocess != -1 && theprocessid == structprocess; };
  fieldMenus.reloadParameters = &ReloadParameterRecord;
  SetFieldMenuHooks(fieldMenus);
  SetEntryListHandlers([](const VTree* source) { return source->Copy(); }, [](VTree* list) { list->Release(); });
}
