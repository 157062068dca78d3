// The program's command line: the options it accepts and what they ask for.
#pragma once

#include "platform/basalt/vstring.h"
#include "platform/quor/vcommand_line_parser.h"

// What the command line asks the program to open or show at start.
struct StartOptions {
  kelp::VString structure;
  kelp::VString data;
  kelp::VString customDialog;
  kelp::VString customDialogParam;
  // A path or URL to hand to the program already running for this user (opened here when none runs).
  kelp::VString openRequest;
};

// Declares the program's options on parser, parses the process arguments and fills options.
// Returns 0 when the program may go on, 2 after the version (or the help) was printed, and the
// parser's non-zero result for a command line it refused.
int ParseQ7CommandLine(kelp::VCommandLineParser& parser, StartOptions& options);
