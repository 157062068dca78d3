// The first process of a pass.
#include "app/shell/first_process.h"

#include "app/shell/core_application.h"

void premieretache(VQ7TaskConcrete*, kelp::IRefCountable*) {
  // Nothing can be opened yet: the first process leaves at once and lets the pass end.
  NotifyQ7StartupStep("first-process");
  quit = 1;
  peutquit = 1;
}
