// The tag processor: renders a text (a page, an XML or SVG template, any text) whose server-side
// tags, written as HTML comments ("<!--#Q7VAR vName-->", "<!--#Q7EVAL ...-->", "<!--Q7ACTION/m/x-->",
// "<!--#Q7CODE ...-->", ...) or as dollar forms ("$Q7EVAL(...)"), are replaced by what they produce,
// evaluated in the language context of the calling process inside a page frame of their own.
//
// What a tag produces is inert: it is kept apart from the template's text and never parsed again, so
// a value holding "<!--#Q7CODE ...-->" or "$Q7EVAL(...)" is shown, never run. Only the template's own
// text and the text an include hook hands back as template text are parsed; a rendering makes at most
// kMaxTagPasses passes over that text.
#pragma once

#include <cstdint>
#include <functional>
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

// What an include or base tag does until the includes are built: the include hook answers the
// rendered template text of the file the tag names (parsed again in the next pass) and false when it
// could not; the base hook changes the base folder and answers whether another pass is needed.
class VQ7TagsParser;
using TagsIncludeHook = std::function<bool(VQ7TagsParser& parser, const kelp::VString& content, kelp::VString& outText)>;
using TagsBaseHook = std::function<bool(VQ7TagsParser& parser, const kelp::VString& content)>;
// Installs the hooks (empty: none). Called at start-up and by tests.
void SetTagsIncludeHooks(TagsIncludeHook include, TagsBaseHook base);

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

  kelp::VError _ParseVariables(const std::u16string& segment, Pieces& output);
  void _GetVariableContent(const std::u16string& expression, ETagKind kind, std::u16string& output);
  bool _GetActionContent(const std::u16string& action, std::u16string& output);
  void _EvalScriptCode(const std::u16string& code);
  bool _GetIncludeContent(const std::u16string& content, Pieces& output);
  bool _ChangeBaseFolder(const std::u16string& content);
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
  std::unordered_map<std::u16string, calcrec**> fFormulas;
  std::unordered_map<std::u16string, VQ7Tokens*> fCodes;  // retained
  cctLink* fFrame = nullptr;  // the page frame while Parse runs
};
