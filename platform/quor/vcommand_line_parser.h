// VCommandLineParser: declares the options a program accepts, parses the process arguments and
// prints the help text.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/basalt/vstring.h"

namespace kelp {

// The process arguments, stored by main before anything parses them.
extern int sProcessCommandLineArgc;
extern char** sProcessCommandLineArgv;

class VCommandLineParser {
 public:
  // Results of Parse.
  static constexpr int kParsed = 0;       // the program may go on
  static constexpr int kRefused = 1;      // the command line was refused; the error was printed
  static constexpr int kHelpPrinted = 2;  // --help was given and the help was printed

  enum class Kind {
    Text,      // takes a value
    FilePath,  // takes a value: a path, made absolute against the current folder
    Flag,      // takes no value; "--name=v" accepts v = 0, 1, true or false
  };

  // One declared option.
  class Option {
   public:
    const VString& GetLongName() const { return fLong; }
    UniChar GetShortName() const { return fShort; }
    Kind GetKind() const { return fKind; }
    // Hidden options are parsed as usual but left out of the help listing.
    void SetHidden(bool hidden) { fHidden = hidden; }
    bool IsHidden() const { return fHidden; }
    bool IsSet() const { return fSet; }
    const VString& GetValue() const { return fValue; }
    bool GetFlag() const { return fFlag; }

   private:
    friend class VCommandLineParser;
    VString fLong, fHelp, fValue;
    UniChar fShort = 0;
    Kind fKind = Kind::Text;
    bool fHidden = false, fSet = false, fFlag = false;
  };

  VCommandLineParser();
  ~VCommandLineParser();
  VCommandLineParser(const VCommandLineParser&) = delete;
  VCommandLineParser& operator=(const VCommandLineParser&) = delete;

  // Adds text to the help output at this point, between the options declared before and after.
  void AddHelpParagraph(const VString& text);
  // Declares an option; shortName 0 means none. The returned option stays owned by the parser.
  Option* AddOption(const VString& longName, UniChar shortName, Kind kind, const VString& help);
  // Arguments that are not options are collected (as paths when asPaths) instead of being refused.
  void AcceptBareArguments(bool asPaths);

  // Parses argv[1..argc-1]. Errors go to the error routine, the help to the print routine.
  int Parse(int argc, const char* const* argv);
  // Parses the process arguments.
  int Parse();

  const Option* GetOption(const VString& longName) const;
  bool IsSet(const VString& longName) const;
  VString GetValue(const VString& longName) const;
  const std::vector<VString>& GetBareArguments() const { return fBare; }

  // The text Parse prints for --help.
  VString GetHelpText() const;

  // Where the parser prints: standard output and standard error unless replaced.
  void SetPrintRoutine(std::function<void(const VString&)> print) { fPrint = std::move(print); }
  void SetErrorRoutine(std::function<void(const VString&)> error) { fError = std::move(error); }
  void Print(const VString& text) const { fPrint(text); }
  void PrintError(const VString& text) const { fError(text); }

 private:
  Option* FindLong(std::u16string_view name) const;
  Option* FindShort(UniChar c) const;
  int Refuse(const VString& message) const;
  bool SetValue(Option& option, const VString& value, bool hasValue);

  struct HelpItem {
    VString paragraph;
    Option* option = nullptr;
  };
  std::vector<std::unique_ptr<Option>> fOptions;
  std::vector<HelpItem> fHelp;
  std::vector<VString> fBare;
  bool fAcceptBare = false, fBareArePaths = false;
  std::function<void(const VString&)> fPrint, fError;
};

}  // namespace kelp
