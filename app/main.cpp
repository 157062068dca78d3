// Entry point of the Q7 program.
#include <cstdio>

#include "app/command_line.h"

int main(int argc, char** argv) {
  kelp::sProcessCommandLineArgc = argc;
  kelp::sProcessCommandLineArgv = argv;

  kelp::VCommandLineParser parser;
  StartOptions options;
  int result = ParseQ7CommandLine(parser, options);
  if (result == kelp::VCommandLineParser::kRefused) return 2;
  if (result != 0) return 0;  // the version or the help was printed

  std::fputs("Q7: no database can be opened yet.\n", stderr);
  return 1;
}
