// Entry point of the Q7 program.
#include "app/shell/application.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/method_tokens.h"
#include "platform/quor/vcommand_line_parser.h"
#include "process/q7_signals.h"

int main(int argc, char** argv) {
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
