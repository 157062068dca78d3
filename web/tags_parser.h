// The tag processor: renders a text (a page, an XML or SVG template, any text) whose server-side
// tags, written as HTML comments ("<!--#Q7VAR vName-->", "<!--#Q7EVAL ...-->", "<!--Q7ACTION/m/x-->",
// "<!--#Q7CODE ...-->", ...) or as dollar forms ("$Q7EVAL(...)"), are replaced by what they produce,
// evaluated in the language context of the calling process inside a page frame of their own.
//
// What a tag produces is inert: it is kept apart from the template's text and never parsed again, so
// a value holding "<!--#Q7CODE ...-->" or "$Q7EVAL(...)" is shown, never run. Only the template's own
// text and the text of included files are parsed; a rendering makes at most kMaxTagPasses passes over
// that text. Rendering works on three levels: loop blocks (and IF blocks enclosing a loop), IF blocks,
// then single tags; a loop body or a chosen branch is rendered again by the level that took it, so
// blocks nest in any order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/value/champvar.h"
#include "language/runtime/parameter_list.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VDBLanguageContext;
class VQ7TaskConcrete;
class VQ7Tokens;
struct calcrec;
struct cctLink;

// The most passes of one rendering.
constexpr int32_t kMaxTagPasses = 65;
// The deepest nesting of included files: an include below it renders the include message.
constexpr int32_t kMaxIncludeDepth = 16;
// The marker a value may begin with to be written without HTML escaping (not honoured by the text tag).
constexpr char16_t kRawValueMarker = 0x0001;

// The kinds of single tags.
enum class ETagKind : uint8_t {
  kVariable,      // escaped value
  kHTMLVariable,  // raw value
  kHTML,          // raw value
  kText,          // value always escaped
  kEval,          // result of an expression or assignment, raw
  kAction,        // project method's result, escaped
  kScript,        // as kAction
  kInclude,       // rendered file
  kBase,          // changes the base folder
  kCode,          // runs method code
};

// The text of a language value as the processor writes it: texts as they are, reals with a decimal
// point, dates and times in display format 1, booleans "1"/"0", integers in decimal, a BLOB's bytes as
// text of the application's script, an array's current element number; nothing for other kinds.
void AppendLanguageValueText(const ChampVar& value, kelp::VString& text);

// Appends characters to out with HTML escaping (" % & ' < = > become references, and every character
// above U+007D too in numeric mode: send-extended off and a character set from 1005 to 1019). Unless
// force is set, a text beginning with kRawValueMarker is written as it stands after the marker, up to
// its first NUL.
void VStringWithHtmlEscape(const char16_t* characters, size_t count, std::u16string& out, kelp::sLONG charSet,
                           bool sendExtended, bool force);
// The 0-based position of pattern (ASCII) in text, ASCII letters compared without case; -1 when absent
// (or when the pattern is empty or longer than the text). Linear (a failure table).
int64_t _FindSomethingInString(const char16_t* text, size_t length, const char* pattern, size_t patternLength);
// Whether text (of available characters) begins with pattern, ASCII letters compared without case.
bool AsciiBeginsWith(const char16_t* text, size_t available, const char* pattern, size_t patternLength);

// The settings of a rendering taken from the calling process.
class VQ7TagsParserContext : public kelp::VObject {
 public:
  VQ7TagsParserContext(VDBLanguageContext* context, VQ7TaskConcrete* process);

  VDBLanguageContext* GetLanguageContext() const { return fContext; }
  bool IsInWeb() const { return fInWeb; }
  const kelp::VString& GetUserName() const { return fUserName; }
  kelp::sLONG GetCharSet() const { return fCharSet; }
  bool GetSendExtended() const { return fSendExtended != 0; }
  void SetCharSet(kelp::sLONG charSet, bool sendExtended) {
    fCharSet = charSet;
    fSendExtended = sendExtended ? 1 : 0;
  }

 protected:
  VQ7TaskConcrete* fProcess;
  VDBLanguageContext* fContext;
  bool fInWeb = false;
  kelp::VString fUserName;
  kelp::VString fPassword;  // kept in memory only, for the tags that authenticate
  kelp::sLONG fSendExtended = 1;
  kelp::sLONG fCharSet = 7;  // UTF-8
};

class VQ7TagsParser : public VQ7TagsParserContext {
 public:
  // A processor for one rendering of the page at pagePath (null: none) in context for process (null:
  // the current one). refuseIncludes makes every include tag produce its error message.
  VQ7TagsParser(VDBLanguageContext* context, const kelp::VFilePath* pagePath, bool refuseIncludes,
                VQ7TaskConcrete* process);
  ~VQ7TagsParser() override;
  VQ7TagsParser(const VQ7TagsParser&) = delete;
  VQ7TagsParser& operator=(const VQ7TagsParser&) = delete;

  // Renders input into output; 0 or the first error that stopped the rendering (output then left as
  // it was).
  kelp::VError Parse(const kelp::VString& input, kelp::VString& output);

  // Element 0 is the result, elements 1 to n the page's $1 to $n. Swap a list in before Parse.
  VLanguageParameterList& GetParameters() { return fParameters; }
  // Enables $Q7EVAL, $Q7HTML and $Q7TEXT (on by default).
  void SetDollarForms(bool enabled) { fDollarForms = enabled; }
  // The language errors of the failed conditions and evaluation tags, in order.
  const std::vector<int16_t>& GetErrors() const { return fErrors; }
  int32_t GetPassCount() const { return fPassCount; }
  const kelp::VFilePath* GetPagePath() const { return fPagePath.get(); }
  const kelp::VFilePath* GetBaseFolder() const { return fBaseFolder.get(); }
  void SetBaseFolder(const kelp::VFilePath& folder) { fBaseFolder = std::make_unique<kelp::VFilePath>(folder); }

  // The character set declared in page bytes (a meta element or an XML declaration); true when found.
  static bool GuessFileCharset(const void* bytes, size_t length, kelp::sLONG& outCharSet);

  // ----- Services of the rendering levels
  // The token formula of an expression (cached for the rendering; the processor owns it); null when
  // the text does not tokenize.
  calcrec** _Tokenize(const kelp::VString& expression);
  // Evaluates a condition: true only for a boolean true; error set when it does not tokenize, fails
  // or is not a boolean.
  bool _IsConditionTrue(const kelp::VString& expression, bool& error);
  void _CollectError(int16_t code) {
    if (code != 0) fErrors.push_back(code);
  }
  void _AppendVariableValue(const ChampVar& value, std::u16string& text) const;
  // The message of a block tag without its comment end, at position of text.
  void _CommentEndError(const std::u16string& text, size_t position, std::u16string& output) const;
  void Escape(const std::u16string& text, std::u16string& output, bool force) const;

 private:
  // One piece of the working text: template text (parsed) or produced text (inert).
  struct Piece {
    std::u16string text;
    bool live = true;
  };
  using Pieces = std::vector<Piece>;

  // An IF block as the scan of a level found it: positions in the text, npos when absent.
  struct IfBlock;
  // What a loop left to report (0 none).
  enum ELoopState : int32_t {
    kLoopOK = 0,
    kLoopNotBoolean = 1,
    kLoopBadTable = 2,
    kLoopNotArray = 3,
    kLoopUnknownMethod = 4,
    kLoopRefused = 5,
    kLoopMethodFailed = 6,
  };

  kelp::VError _LookupLoop(const std::u16string& text, Pieces& output);
  kelp::VError _LookupIf(const std::u16string& text, Pieces& output);
  kelp::VError _ParseVariables(const std::u16string& segment, Pieces& output);
  // Chooses the branch of a complete IF block whose IF expression was true (ifTrue) or false: the
  // range [outBegin, outEnd) of text, empty when none. True when no branch was chosen and the last
  // ELSEIF tried failed to evaluate; failedElseIf then receives its expression.
  bool _ChooseBranch(const std::u16string& text, const IfBlock& block, bool ifTrue, size_t& outBegin, size_t& outEnd,
                     std::u16string& failedElseIf, Pieces& output);
  kelp::VError _RunLoop(const std::u16string& expression, const std::u16string& body, Pieces& output,
                        ELoopState& state);
  bool _IterateLoopMethod(const kelp::VString& name, int32_t number, ELoopState& state);
  // Between two iterations: serves the process's requests; false (and error set) once it aborts.
  bool _MayIterate(kelp::VError& error);
  void _AppendBlockMessage(const char* prefix, const std::u16string& expression, const std::u16string& message,
                           Pieces& output) const;
  void _GetVariableContent(const std::u16string& expression, ETagKind kind, std::u16string& output);
  bool _GetActionContent(const std::u16string& action, std::u16string& output);
  void _EvalScriptCode(const std::u16string& code);
  bool _GetIncludeContent(const std::u16string& content, Pieces& output);
  bool _ChangeBaseFolder(const std::u16string& content);
  // The folder includes start from without a base folder: in a web rendering the web folder (forced,
  // or without page) or the page's folder, else the folder of the structure file. True when it is an
  // existing folder.
  bool _GetDefaultBaseFolderPath(kelp::VFilePath& outFolder, bool forceWebFolder) const;
  // The error that stops the rendering after a tag: the task's last error, else ('kelp', 1) when a
  // language error is pending.
  kelp::VError _ErrorAfterTag();
  static void AppendLive(Pieces& output, const char16_t* text, size_t count);
  static void AppendInert(Pieces& output, std::u16string&& text);

  VLanguageParameterList fParameters{1, kCV_Undefined};
  std::unique_ptr<kelp::VFilePath> fPagePath;
  std::unique_ptr<kelp::VFilePath> fBaseFolder;
  bool fRefuseIncludes;
  bool fRepass = false;
  bool fDollarForms = true;
  std::vector<int16_t> fErrors;
  int32_t fPassCount = 0;
  int32_t fIncludeDepth = 0;  // included files being rendered
  std::unordered_map<std::u16string, calcrec**> fFormulas;
  std::unordered_map<std::u16string, VQ7Tokens*> fCodes;  // retained
  cctLink* fFrame = nullptr;  // the page frame while Parse runs
};
