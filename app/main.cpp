// Entry point of the Q7 program.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/shell/application.h"
#include "app/shell/core_application.h"
#include "app/shell/design_deletion_report.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/method_tokens.h"
#include "platform/quor/vcommand_line_parser.h"
#include "process/q7_signals.h"

namespace {

const auto sMainEntered = std::chrono::steady_clock::now();

// With Q7_TRACE_STEPS set, each step of the start and the quit is written to stderr with the
// milliseconds since the program's statics were made: where a slow start spends its time. When its
// value is a steady-clock reading in nanoseconds taken by whoever launched the program, the time from
// there to the statics comes first (the launch, the dynamic loader, the static constructors).
void TraceLaunch(const char* launched) {
  char* end = nullptr;
  long long nanos = std::strtoll(launched, &end, 10);
  if (end == launched || *end != '\0' || nanos <= 0) return;
  auto launch = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos));
  double ms = std::chrono::duration<double, std::milli>(sMainEntered - launch).count();
  std::fprintf(stderr, "step %9.2f ms  launch-to-statics\n", -ms);
}

void TraceStep(const char* step) {
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sMainEntered).count();
  std::fprintf(stderr, "step %9.2f ms  %s\n", ms, step);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* trace = std::getenv("Q7_TRACE_STEPS")) {
    TraceLaunch(trace);
    SetQ7StartupStepListener(&TraceStep);
  }
  kelp::sProcessCommandLineArgc = argc;
  kelp::sProcessCommandLineArgv = argv;
  int status = 1;
  {
    VQ7Application application;
    // The handlers only raise a flag, which the main loop turns into a quit: installed before Init so
    // that an interrupt during the start quits as soon as the loop runs, instead of killing the
    // program half-started.
    InstallQ7SignalHandlers();
    // The database objects read their methods' token streams through the tokens floor.
    InstallMethodTokensLoader();
    // A form deleted reports what it could not remove, and refreshes its table's forms.
    InstallFormDeletionReport();
    // Pointers as values: their texts, their legacy and JSON forms (the JSON commands' field
    // templates among them) come from the runtime floor.
    VQ7Pointer::InstallValueServices();
    // A start that fails ends with status 1.
    application.SetExitStatus(1);
    if (application.Init(700)) {
      // Formulas typed in forms, lists and web requests are tokenized by the language's parser.
      InstallParserAsFormulaTokenizer();
      application.SetExitStatus(0);
      application.Run();
    }
    status = application.GetExitStatus();
  }
  RemoveQ7SignalHandlers();
  return status;
}
