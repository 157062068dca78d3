// The command-line parser: GNU-style long options ("--name value", "--name=value"), short options
// ("-n value", "-nvalue"), "--" to end the options, and a generated help listing.
#include "platform/quor/vcommand_line_parser.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelp {

// While main leaves these at 0 and null, Parse() sees no arguments and returns kParsed.
int sProcessCommandLineArgc = 0;
char** sProcessCommandLineArgv = nullptr;

namespace {

// Flushes after each write, so nothing waits in the stream buffer.
void WriteTo(FILE* f, const VString& text) {
  std::string utf8 = text.ToUTF8();
  std::fwrite(utf8.data(), 1, utf8.size(), f);
  std::fflush(f);
}

// Makes a relative path absolute against the current folder; other texts are kept.
VString AbsolutePath(const VString& path) {
  // Empty and absolute paths are kept, and so is a relative one when the current folder cannot be
  // read. In /home/u, "rel/x" becomes "/home/u/rel/x"; in "/" the slash test avoids "//rel/x".
  if (path.IsEmpty() || path[0] == u'/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  VString full(cwd);
  if (!full.EndsWith("/")) full.AppendUniChar(u'/');
  return full.AppendString(path);
}

}  // namespace

VCommandLineParser::VCommandLineParser()
    : fPrint([](const VString& t) { WriteTo(stdout, t); }),
      fError([](const VString& t) { WriteTo(stderr, t); }) {}

VCommandLineParser::~VCommandLineParser() = default;

void VCommandLineParser::AddHelpParagraph(const VString& text) { fHelp.push_back({text, nullptr}); }

// Options are held by unique_ptr, so the returned pointer and the help list's pointer stay valid
// as fOptions grows. FindLong answers the first of repeated long names.
VCommandLineParser::Option* VCommandLineParser::AddOption(const VString& longName, UniChar shortName,
                                                          Kind kind, const VString& help) {
  auto option = std::make_unique<Option>();
  option->fLong = longName;
  option->fShort = shortName;
  option->fKind = kind;
  option->fHelp = help;
  Option* raw = option.get();
  fOptions.push_back(std::move(option));
  fHelp.push_back({VString(), raw});
  return raw;
}

void VCommandLineParser::AcceptBareArguments(bool asPaths) {
  fAcceptBare = true;
  fBareArePaths = asPaths;
}

VCommandLineParser::Option* VCommandLineParser::FindLong(std::u16string_view name) const {
  for (const auto& o : fOptions)
    if (o->fLong.View() == name) return o.get();
  return nullptr;
}

VCommandLineParser::Option* VCommandLineParser::FindShort(UniChar c) const {
  for (const auto& o : fOptions)
    if (c != 0 && o->fShort == c) return o.get();
  return nullptr;
}

int VCommandLineParser::Refuse(const VString& message) const {
  fError(VString(message).AppendUTF8("\n"));
  return kRefused;
}

// fSet is marked before the check, so after a refused flag value the option is marked given but
// fFlag is unchanged. Flag values match exactly, so "TRUE" is refused. A repeated option keeps its
// last value.
bool VCommandLineParser::SetValue(Option& option, const VString& value, bool hasValue) {
  option.fSet = true;
  if (option.fKind == Kind::Flag) {
    if (!hasValue || value == "1" || value == "true") {
      option.fFlag = true;
    } else if (value == "0" || value == "false") {
      option.fFlag = false;
    } else {
      return false;
    }
    return true;
  }
  option.fValue = option.fKind == Kind::FilePath ? AbsolutePath(value) : value;
  return true;
}

int VCommandLineParser::Parse() {
  return Parse(sProcessCommandLineArgc, sProcessCommandLineArgv);
}

int VCommandLineParser::Parse(int argc, const char* const* argv) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    VString arg(argv[i]);
    // Bare means everything after "--", a lone "-", or text not starting with '-'. It is refused
    // unless AcceptBareArguments was called.
    if (optionsEnded || arg.GetLength() < 2 || arg[0] != u'-') {
      if (!fAcceptBare) return Refuse(VString("unexpected argument '").AppendString(arg).AppendUTF8("'"));
      fBare.push_back(fBareArePaths ? AbsolutePath(arg) : arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Checked before the declared options, so an option named "help" or 'h' is unreachable;
    // options parsed earlier keep their values.
    if (arg == "--help" || arg == "-h") {
      fPrint(GetHelpText());
      return kHelpPrinted;
    }
    Option* option = nullptr;
    VString value, shown;
    bool hasValue = false;
    if (arg[1] == u'-') {
      // Only the first '=' splits. For "--secret=s=t", eq is 8, so the name is the 6 characters
      // from index 2, "secret", and the value starts at 9, "s=t".
      VIndex eq = arg.FindUniChar(u'=');
      VString name = arg.SubString(2, eq < 0 ? arg.GetLength() : eq - 2);
      option = FindLong(name.View());
      shown = VString("--").AppendString(name);
      if (eq >= 0) {
        value = arg.SubString(eq + 1, arg.GetLength());
        hasValue = true;
      }
    } else {
      // The letter after '-' names the option and the rest is its value: "-f/abs/x" gives
      // "/abs/x". Short flags cannot be grouped.
      option = FindShort(arg[1]);
      shown = arg.SubString(0, 2);
      if (arg.GetLength() > 2) {
        value = arg.SubString(2, arg.GetLength());
        hasValue = true;
      }
    }
    if (!option) return Refuse(VString("unknown option '").AppendString(shown).AppendUTF8("'"));
    // Text and path options take the next argument whatever it is: "--name --file" sets name to
    // "--file".
    if (option->fKind != Kind::Flag && !hasValue) {
      if (i + 1 >= argc)
        return Refuse(VString("option '").AppendString(shown).AppendUTF8("' expects a value"));
      value = VString(argv[++i]);
      hasValue = true;
    }
    if (!SetValue(*option, value, hasValue))
      return Refuse(VString("option '").AppendString(shown).AppendUTF8("': expected 0, 1, true or false"));
  }
  return kParsed;
}

const VCommandLineParser::Option* VCommandLineParser::GetOption(const VString& longName) const {
  return FindLong(longName.View());
}

// A flag counts only when true, so "--verbose=0" answers false. Other options count once given,
// even with an empty value.
bool VCommandLineParser::IsSet(const VString& longName) const {
  const Option* o = GetOption(longName);
  return o && o->IsSet() && (o->GetKind() != Kind::Flag || o->GetFlag());
}

// Empty for an unknown or unset option as well; IsSet tells these apart.
VString VCommandLineParser::GetValue(const VString& longName) const {
  const Option* o = GetOption(longName);
  return o ? o->GetValue() : VString();
}

VString VCommandLineParser::GetHelpText() const {
  VString text;
  for (const HelpItem& item : fHelp) {
    if (!item.option) {
      text.AppendString(item.paragraph);
      continue;
    }
    const Option& o = *item.option;
    if (o.fHidden) continue;
    VString line("  ");
    if (o.fShort) line.AppendUTF8("-").AppendUniChar(o.fShort).AppendUTF8(", ");
    line.AppendUTF8("--").AppendString(o.fLong);
    if (o.fKind == Kind::FilePath) line.AppendUTF8(" <path>");
    if (o.fKind == Kind::Text) line.AppendUTF8(" <text>");
    while (line.GetLength() < 34) line.AppendUniChar(u' ');
    text.AppendString(line).AppendUTF8(" ").AppendString(o.fHelp).AppendUTF8("\n");
  }
  return text;
}

}  // namespace kelp
