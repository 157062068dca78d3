// The first process of a pass.
#include "app/shell/first_process.h"

#include "app/shell/application.h"

void premieretache(VQ7TaskConcrete*, kelp::IRefCountable*) {
  // The pass was started for the waiting start-up parameters (if any): this process takes them.
  if (VQ7Application* application = VQ7Application::sSingleton) {
    if (VDatabaseStartupParameters* parameters = application->ForgetNextStartupParameters()) parameters->Release();
  }
  // Nothing can be opened yet: the first process leaves at once and lets the pass end.
  NotifyQ7StartupStep("first-process");
  quit = 1;
  peutquit = 1;
}
