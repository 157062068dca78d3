// A program for the signal tests: the application's main loop runs a first process that waits for
// events until the quit; the test sends SIGINT or SIGTERM once "ready" is printed. The program
// prints what it received and on which thread, and ends with the application's exit status.
#include <unistd.h>

#include <cstdio>

#include "app/shell/application.h"
#include "platform/basalt/vtask.h"
#include "process/q7_event.h"
#include "process/q7_scheduler.h"
#include "process/q7_signals.h"

namespace {

void WaitingFirstProcess(VQ7TaskConcrete*, kelp::IRefCountable*) {
  std::printf("ready %d\n", int(getpid()));
  std::fflush(stdout);
  // A busy process would not get here often; the quit does not wait for it.
  while (!quitglobal) VQ7Scheduler::sInstance->WaitForEvent(6);
  quit = peutquit = 1;
}

class SignalTestApplication : public VQ7Application {
 public:
  bool Start() override { return true; }
  bool ProcessQ7Command(VQ7Command* command) override {
    std::printf("command %08x %d main=%d\n", unsigned(command->GetCode()), int(command->GetParameter()),
                kelp::VTask::GetCurrent()->IsMain() ? 1 : 0);
    std::fflush(stdout);
    return VQ7Application::ProcessQ7Command(command);
  }

 protected:
  Q7TaskEntry GetFirstProcessEntry() override { return &WaitingFirstProcess; }
};

}  // namespace

int main(int argc, char** argv) {
  kelp::sProcessCommandLineArgc = 1;
  kelp::sProcessCommandLineArgv = argv;
  (void)argc;
  int status = 1;
  {
    SignalTestApplication application;
    InstallQ7SignalHandlers();
    application.SetExitStatus(1);
    if (application.Init(700)) {
      application.SetExitStatus(0);
      application.Run();
    }
    status = application.GetExitStatus();
    std::printf("passes %d\n", application.GetPassCount());
  }
  std::printf("exit %d\n", status);
  return status;
}
