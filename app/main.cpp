// Entry point of the Q7 program.
#include <cstdio>

#include "app/command_line.h"
#include "core/binary/byte_swap.h"
#include "core/text/resources_folder.h"
#include "language/runtime/language_errors.h"
#include "language/syntax/parser/parser.h"

int main(int argc, char** argv) {
  kelp::sProcessCommandLineArgc = argc;
  kelp::sProcessCommandLineArgv = argv;

  kelp::VCommandLineParser parser;
  StartOptions options;
  int result = ParseQ7CommandLine(parser, options);
  if (result == kelp::VCommandLineParser::kRefused) return 2;
  if (result != 0) return 0;  // the version or the help was printed

  // Records read from other machines and written for them are converted by the byte-order
  // descriptions; without them no stored record could be trusted, so the program does not start.
  if (int16_t err = InitTokens(); err != 0) {
    kelp::VFilePath folder = GetResourcesFolder();
    kelp::VFilePath extensions = GetExtensionsFolder();
    std::fprintf(stderr,
                 "Q7: cannot start: the byte-order descriptions \"ByteSwap.TXT\" in \"%s\" or \"%s\" %s (error %d).\n",
                 folder.IsValid() ? folder.GetPath().ToUTF8().c_str() : "(no resources folder)",
                 extensions.IsValid() ? extensions.GetPath().ToUTF8().c_str() : "(no extensions folder)",
                 err == kSwapBadDescription ? "are malformed" : "cannot be read", int(err));
    return 1;
  }

  // Formulas typed in forms, lists and web requests are tokenized by the language's parser.
  InstallParserAsFormulaTokenizer();
  // Errors of the language describe themselves in the user's language.
  VErrorLocalizer::Register();

  std::fputs("Q7: no database can be opened yet.\n", stderr);
  return 1;
}
