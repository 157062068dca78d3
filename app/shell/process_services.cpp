// The process floor's hooks, bound to the debug log (design) and the print manager (media).
#include "app/shell/process_services.h"

#include "design/debugger/debug_logger.h"
#include "media/print_manager.h"
#include "process/q7_task_launch.h"

void InstallProcessServices() {
  VTaskLifeHooks hooks;
  hooks.didStart = &VDebugLogger::GlobalLogTaskDidStart;
  hooks.willDie = &VDebugLogger::GlobalLogTaskWillDie;
  hooks.killPrinting = [] { VQ7PrintManager_KELP::Get().KillPrinting(); };
  SetTaskLifeHooks(hooks);
}
