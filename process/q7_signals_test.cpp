// The signal handlers: an interrupt or terminate signal reaches the main thread's scheduler cycle as
// one 'QUIT' command with parameter -1; signals before the cycle count once; without a handler the
// request waits.
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "platform/basalt/vtask.h"
#include "process/q7_event.h"
#include "process/q7_scheduler.h"
#include "process/q7_signals.h"

namespace {

struct Received {
  uint32_t code;
  int16_t parameter;
  bool onMain;
};
std::vector<Received> sReceived;

void Handler(VQ7Command* command) {
  sReceived.push_back({command->GetCode(), command->GetParameter(), kelp::VTask::GetCurrent()->IsMain()});
}

TEST(Q7Signals, InterruptAndTerminateBecomeOneQuitOnTheMainThread) {
  initprocesses();
  InstallQ7SignalHandlers();
  SetQ7SignalCommandHandler(&Handler);
  for (int signal : {SIGINT, SIGTERM}) {
    sReceived.clear();
    std::raise(signal);
    std::raise(signal);  // a second one before the cycle changes nothing
    EXPECT_TRUE(HasPendingQ7QuitSignal());
    VQ7Scheduler::sInstance->scanprocess(true, true);
    VQ7Scheduler::sInstance->scanprocess(true, true);
    ASSERT_EQ(sReceived.size(), 1u) << signal;
    EXPECT_EQ(sReceived[0].code, kelp::MakeOsType("QUIT"));
    EXPECT_EQ(sReceived[0].parameter, -1);
    EXPECT_TRUE(sReceived[0].onMain);
  }
  // Without a handler the request waits for one.
  sReceived.clear();
  SetQ7SignalCommandHandler(nullptr);
  std::raise(SIGINT);
  VQ7Scheduler::sInstance->scanprocess(true, true);
  EXPECT_TRUE(sReceived.empty());
  SetQ7SignalCommandHandler(&Handler);
  VQ7Scheduler::sInstance->scanprocess(true, true);
  EXPECT_EQ(sReceived.size(), 1u);
  // The broken pipe does not end the program.
  std::raise(SIGPIPE);
  SetQ7SignalCommandHandler(nullptr);
  RemoveQ7SignalHandlers();
  deinitprocesses();
}

}  // namespace
