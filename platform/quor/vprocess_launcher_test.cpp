// The launcher with sh and cat as real children: the splitting of command lines, input fed and
// output and error drained together (a child filling its error pipe first must not stall), exit
// statuses, the working folder and environment, time limits, and waiting for a detached child.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"
#include "platform/quor/vprocess_launcher.h"

namespace {

using kelp::VProcessLauncher;
using kelp::VString;

TEST(VProcessLauncherSplit, OneRuleForQuotesEscapesAndBlanks) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"sh -c 'echo a; echo $(id)'", {"sh", "-c", "echo a; echo $(id)"}},
      {"  a\t b \n c ", {"a", "b", "c"}},
      {R"(a "b c" d)", {"a", "b c", "d"}},
      {R"("x \"y\" \\ \z")", {R"(x "y" \ \z)"}},
      {R"(a\ b \"c \\)", {"a b", "\"c", "\\"}},
      {R"(pre"mid dle"'po st')", {"premid dlepo st"}},
      {R"(a "" '')", {"a", "", ""}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    ASSERT_TRUE(VProcessLauncher::SplitCommandLine(c.line, words)) << c.line;
    EXPECT_EQ(words, c.words) << c.line;
  }
  for (const char* bad : {"a 'b", "a \"b", "a \"b\\\"", "a\\"}) {
    std::vector<std::string> words{"kept"};
    EXPECT_FALSE(VProcessLauncher::SplitCommandLine(bad, words)) << bad;
    EXPECT_EQ(words, std::vector<std::string>{"kept"});
  }
  VProcessLauncher launcher;
  EXPECT_FALSE(launcher.CreateArgumentsFromFullCommandLine(VString("   ")));
  EXPECT_FALSE(launcher.CreateArgumentsFromFullCommandLine(VString("'unclosed")));
}

// Runs line with all three streams redirected; the output, error and exit status.
struct Outcome {
  std::string output, error;
  int status = -1;
  VProcessLauncher::ECommunicate how = VProcessLauncher::ECommunicate::kTimedOut;
};

Outcome RunLine(const std::string& line, const std::string& input = std::string(),
            std::map<VString, VString> environment = {}, const std::string& folder = std::string(),
            kelp::sLONG timeoutMs = kelp::kWaitForever) {
  VProcessLauncher launcher;
  Outcome run;
  EXPECT_TRUE(launcher.CreateArgumentsFromFullCommandLine(VString(line.c_str())));
  launcher.SetEnvironmentVariables(environment);
  launcher.SetDefaultDirectory(VString(folder.c_str()));
  launcher.SetRedirectStandardInput(true);
  launcher.SetRedirectStandardOutput(true);
  launcher.SetRedirectStandardError(true);
  if (!launcher.Start()) return run;
  run.how = launcher.Communicate(input, &run.output, &run.error, timeoutMs);
  if (run.how == VProcessLauncher::ECommunicate::kEnded) run.status = launcher.GetExitStatus();
  else launcher.Shutdown(true, true);
  return run;
}

TEST(VProcessLauncher, FeedsInputAndCollectsBothStreamsWithTheExitStatus) {
  Outcome echoed = RunLine("cat", std::string(300000, 'x') + "end");
  EXPECT_EQ(echoed.how, VProcessLauncher::ECommunicate::kEnded);
  EXPECT_EQ(echoed.output.size(), 300003u);
  EXPECT_EQ(echoed.output.substr(echoed.output.size() - 3), "end");
  // The error pipe fills long before the output says anything: both are drained in one loop.
  Outcome flood = RunLine("sh -c 'head -c 5000000 /dev/zero >&2; echo done; exit 3'");
  EXPECT_EQ(flood.error.size(), 5000000u);
  EXPECT_EQ(flood.output, "done\n");
  EXPECT_EQ(flood.status, 3);
  EXPECT_EQ(RunLine("sh -c 'kill -9 $$'").status, 128 + 9);
  // A child that reads nothing: the input it does not take is dropped, the program goes on.
  Outcome deaf = RunLine("sh -c 'exit 0'", std::string(1 << 20, 'y'));
  EXPECT_EQ(deaf.how, VProcessLauncher::ECommunicate::kEnded);
  EXPECT_EQ(deaf.status, 0);
}

TEST(VProcessLauncher, ArgumentsArriveAsOneWordUnexpanded) {
  Outcome run = RunLine("sh -c 'printf \"[%s]\" \"$@\"' sh \"a b; echo x $(id) `id` $HOME *\" 'c'");
  EXPECT_EQ(run.output, "[a b; echo x $(id) `id` $HOME *][c]");
}

TEST(VProcessLauncher, WorkingFolderEnvironmentAndProgramsMissing) {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("q7_launch_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  Outcome run = RunLine("sh -c 'pwd; echo \"$Q7_ONE\"'", "", {{VString("Q7_ONE"), VString("one value")}}, folder.string());
  EXPECT_EQ(run.output, std::filesystem::canonical(folder).string() + "\none value\n");
  // A relative program runs from the working folder.
  std::filesystem::path script = folder / "tool";
  FILE* file = fopen(script.c_str(), "w");
  fputs("#!/bin/sh\necho tool ran\n", file);
  fclose(file);
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  EXPECT_EQ(RunLine("./tool", "", {}, folder.string()).output, "tool ran\n");
  std::filesystem::remove_all(folder);

  VProcessLauncher launcher;
  ASSERT_TRUE(launcher.CreateArgumentsFromFullCommandLine(VString("no-such-program-q7 a")));
  EXPECT_FALSE(launcher.Start());
  ASSERT_TRUE(launcher.CreateArgumentsFromFullCommandLine(VString("sh -c true")));
  launcher.SetDefaultDirectory(VString("/no/such/folder/q7"));
  EXPECT_FALSE(launcher.Start());
}

TEST(VProcessLauncher, ATimeLimitEndsTheWaitWhileTheChildRuns) {
  VProcessLauncher launcher;
  ASSERT_TRUE(launcher.CreateArgumentsFromFullCommandLine(VString("sh -c 'echo early; exec sleep 10'")));
  launcher.SetRedirectStandardOutput(true);
  ASSERT_TRUE(launcher.Start());
  std::string output;
  kelp::sLONG8 start = kelp::VSystem::GetCurrentTime();
  EXPECT_EQ(launcher.Communicate("", &output, nullptr, 300), VProcessLauncher::ECommunicate::kTimedOut);
  EXPECT_LT(kelp::VSystem::GetCurrentTime() - start, 5000);
  EXPECT_EQ(output, "early\n");
  EXPECT_TRUE(launcher.IsRunning());
  // Given up, it is watched by pid; once ended it is known as ended.
  int pid = launcher.GetPid();
  launcher.Detach();
  EXPECT_EQ(VProcessLauncher::WaitForProcess(pid, 10), VProcessLauncher::EWait::kRunning);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(VProcessLauncher::WaitForProcess(pid, 5000), VProcessLauncher::EWait::kEnded);
  EXPECT_EQ(VProcessLauncher::WaitForProcess(999999999, 0), VProcessLauncher::EWait::kNoProcess);
}

// Reading without waiting: nothing before the child writes, then its bytes, then the end of the
// stream, which closes it.
TEST(VProcessLauncher, ReadsTheOutputWithoutWaiting) {
  VProcessLauncher launcher;
  char buffer[16];
  EXPECT_EQ(launcher.ReadFromChild(buffer, sizeof buffer), -1);
  ASSERT_TRUE(launcher.CreateArgumentsFromFullCommandLine(VString("sh -c 'sleep 0.5; printf abc'")));
  launcher.SetRedirectStandardOutput(true);
  ASSERT_TRUE(launcher.Start());
  EXPECT_EQ(launcher.ReadFromChild(buffer, sizeof buffer), 0);
  EXPECT_FALSE(launcher.IsOutputClosed());
  std::string got;
  for (int round = 0; round < 500 && !launcher.IsOutputClosed(); ++round) {
    kelp::sLONG count = launcher.ReadFromChild(buffer, sizeof buffer);
    if (count > 0) got.append(buffer, size_t(count));
    if (count == 0) usleep(10000);
  }
  EXPECT_EQ(got, "abc");
  EXPECT_TRUE(launcher.IsOutputClosed());
  EXPECT_TRUE(launcher.WaitForExit(5000));
}

TEST(VProcessLauncher, ALaunchThatDoesNotWaitStillHandsOverItsInput) {
  std::filesystem::path file = std::filesystem::temp_directory_path() / ("q7_launch_in_" + std::to_string(getpid()));
  VProcessLauncher launcher;
  ASSERT_TRUE(launcher.CreateArgumentsFromFullCommandLine(VString(("sh -c 'cat > \"$0\"' " + file.string()).c_str())));
  launcher.SetRedirectStandardInput(true);
  ASSERT_TRUE(launcher.Start());
  EXPECT_EQ(launcher.Communicate("handed over", nullptr, nullptr, 0), VProcessLauncher::ECommunicate::kTimedOut);
  int pid = launcher.GetPid();
  launcher.Detach();
  EXPECT_EQ(VProcessLauncher::WaitForProcess(pid, 5000), VProcessLauncher::EWait::kEnded);
  FILE* in = fopen(file.c_str(), "r");
  ASSERT_TRUE(in);
  char text[64] = {};
  size_t got = fread(text, 1, sizeof text - 1, in);
  fclose(in);
  EXPECT_EQ(std::string(text, got), "handed over");
  std::filesystem::remove(file);
}

}  // namespace

namespace {

// A fiber that launches and waits, and one that counts while the first waits.
std::atomic<bool> sLaunchDone{false};
std::atomic<int> sTurns{0};
std::string sFiberOutput;

kelp::sLONG LaunchingFiber(kelp::VTask*) {
  VProcessLauncher launcher;
  launcher.CreateArgumentsFromFullCommandLine(VString("sh -c 'sleep 0.3; echo slept'"));
  launcher.SetRedirectStandardOutput(true);
  if (launcher.Start()) launcher.Communicate("", &sFiberOutput, nullptr, kelp::kWaitForever);
  sLaunchDone = true;
  return 0;
}

kelp::sLONG CountingFiber(kelp::VTask*) {
  while (!sLaunchDone) {
    ++sTurns;
    kelp::VTask::Sleep(5);
  }
  return 0;
}

TEST(VProcessLauncher, AFiberWaitingForItsChildLetsTheOtherFibersRun) {
  auto launching = kelp::VRefPtr<kelp::VTask>::Adopt(new kelp::VTask(nullptr, 256 * 1024, kelp::eTaskStyleFiber, &LaunchingFiber));
  auto counting = kelp::VRefPtr<kelp::VTask>::Adopt(new kelp::VTask(nullptr, 256 * 1024, kelp::eTaskStyleFiber, &CountingFiber));
  ASSERT_TRUE(launching->Run());
  ASSERT_TRUE(counting->Run());
  while (!launching->IsDead() || !counting->IsDead()) kelp::VTask::Sleep(1);
  EXPECT_EQ(sFiberOutput, "slept\n");
  // 300 ms of waiting at 5 ms a turn: far more than a handful of turns unless the wait blocked.
  EXPECT_GT(sTurns.load(), 10);
}

}  // namespace
