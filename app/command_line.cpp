// The program's command-line options: the files to open, the dialog to show and --version.
#include "app/command_line.h"

#include "structure/product_version.h"

using kelp::VCommandLineParser;
using kelp::VString;

int ParseQ7CommandLine(VCommandLineParser& parser, StartOptions& options) {
  using Kind = VCommandLineParser::Kind;
  // Paragraphs and options appear in the help in the order they are added: the product name first,
  // then the file options, then the "Help:" heading over --version.
  parser.AddHelpParagraph(VString(Q7_PRODUCT_NAME).AppendUTF8("\n\n\n"));
  parser.AddOption("structure", u's', Kind::FilePath, "Structure file");
  parser.AddOption("data", u'd', Kind::FilePath, "Data file");
  // Hidden options are parsed but left out of the help.
  parser.AddOption("custom-dialog", 0, Kind::Text, "dialog to show on startup")->SetHidden(true);
  parser.AddOption("custom-dialog-param", 0, Kind::Text, "param to pass to custom dialog")->SetHidden(true);
  parser.AddOption("open-request", 0, Kind::Text, "Path or URL to open in the running program");
  parser.AcceptBareArguments(true);
  parser.AddHelpParagraph("\nHelp:\n");
  parser.AddOption("version", 0, Kind::Flag, "Print the version and exits");

  int result = parser.Parse();
  if (result == VCommandLineParser::kRefused)
    parser.PrintError(VString("usage: Q7 [--structure FILE] [--data FILE] [--open-request PATH-OR-URL] [--version] [--help] [STRUCTURE [DATA]]\n"));
  // Any result other than kParsed, a refusal among them, goes back unchanged with options left
  // empty.
  if (result != VCommandLineParser::kParsed) return result;

  // Checked before options are filled, so --version leaves them empty whatever else was given.
  if (parser.IsSet("version")) {
    parser.Print(VString(Q7_PRODUCT_VERSION).AppendUTF8("\n"));
    return 2;
  }

  options.customDialog = parser.GetValue("custom-dialog");
  options.customDialogParam = parser.GetValue("custom-dialog-param");
  options.openRequest = parser.GetValue("open-request");
  options.structure = parser.GetValue("structure");
  options.data = parser.GetValue("data");
  const auto& paths = parser.GetBareArguments();
  // Bare paths win over the options: "--data /b /c" gives structure /c and data /b, while "/c /d"
  // sets both; a data path is taken from bare arguments only when there are exactly two.
  if (!paths.empty()) options.structure = paths[0];
  if (paths.size() == 2) options.data = paths[1];
  return 0;
}
