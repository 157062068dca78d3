// The tag processor: the page frame, the passes, the single tags and the escaping of what they produce.
#include "web/tags_parser.h"

#include "web/tags_parser_internal.h"

#include <cstring>
#include <mutex>

#include "components/http/http_server_component.h"
#include "core/text/dates.h"
#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "core/text/mac_text.h"
#include "core/text/number_formats.h"
#include "core/value/conversions.h"
#include "core/value/formula_utilities.h"
#include "language/runtime/astack.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/formula_checks.h"
#include "language/runtime/formula_data_sources.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/runtime/line_loop.h"
#include "language/runtime/variables.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/method_tokens.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/basalt/vuuid.h"
#include "platform/pigmo/vpicture.h"
#include "process/q7_task.h"
#include "structure/q7_database.h"
#include "web/action_calls.h"
#include "web/page_cache.h"
#include "web/web_settings.h"

namespace {

using kelp::VString;

// "%1" of string 13 of group 872 replaced by what.
std::u16string MissingCloseMessage(const char* what) {
  // Falls back to the given English text when the resource has none; if the localized text holds
  // no "%1", it is returned unchanged. For example, what "')'" with the fallback gives "The
  // closing ')' is missing."
  std::u16string message = TagsLocalized(872, 13, "The closing %1 is missing.");
  size_t at = message.find(u"%1");
  if (at != std::u16string::npos) message.replace(at, 2, AsciiU16(what));
  return message;
}

// The English definition of the language: code tags use the English command names whatever the
// language of the design environment. Made once for the program.
VLegacyLanguage* EnglishLanguage() {
  // When the shared definition is already English, it is used directly and no second definition is
  // built.
  if (VLegacyLanguage::sInstance.IsEnglishMode()) return &VLegacyLanguage::sInstance;
  static std::once_flag once;
  static VLegacyLanguage* english = nullptr;
  // Runs once even when several threads render. If there is no host or no manager, english stays
  // null, call_once never retries, and every later call returns the shared definition.
  std::call_once(once, [] {
    IQ7LocalizationHost* host = GetQ7LocalizationHost();
    if (!host) return;
    auto manager = kelp::VRefPtr<VQ7LocalizationManager>::Adopt(host->RetainApplicationLocalizationManager());
    if (manager) english = VLegacyLanguage::CreateEnglishUS(manager.Get());
  });
  return english ? english : &VLegacyLanguage::sInstance;
}

// One accepted spelling of a tag opener. The text is compared case-insensitively and includes its
// separator (a space, "/", CR or LF), so "#Q7VARx" matches nothing. The prefix rebuilds the tag in
// value error messages and is empty for kinds that report none.
struct TagOpener {
  const char* text;  // after "<!--"
  ETagKind kind;
  const char* prefix;  // the message prefix of value tags
};

// Longer openers first where one begins another ("Q7HTMLVAR " before "Q7HTML ").
constexpr TagOpener kOpeners[] = {
    {"#Q7VAR ", ETagKind::kVariable, "&lt;!--#Q7VAR "},
    {"Q7VAR ", ETagKind::kVariable, "&lt;!--#Q7VAR "},
    {"#Q7HTMLVAR ", ETagKind::kHTMLVariable, "&lt;!--#Q7HTMLVAR "},
    {"Q7HTMLVAR ", ETagKind::kHTMLVariable, "&lt;!--#Q7HTMLVAR "},
    {"#Q7HTML ", ETagKind::kHTML, "&lt;!--#Q7HTML "},
    {"Q7HTML ", ETagKind::kHTML, "&lt;!--#Q7HTML "},
    {"#Q7TEXT ", ETagKind::kText, "&lt;!--#Q7TEXT "},
    {"Q7TEXT ", ETagKind::kText, "&lt;!--#Q7TEXT "},
    {"#Q7EVAL ", ETagKind::kEval, "&lt;!--#Q7EVAL "},
    {"Q7EVAL ", ETagKind::kEval, "&lt;!--#Q7EVAL "},
    {"Q7ACTION/", ETagKind::kAction, ""},
    {"Q7SCRIPT/", ETagKind::kScript, ""},
    {"#Q7SCRIPT/", ETagKind::kScript, ""},
    {"#Q7SCRIPT /", ETagKind::kScript, ""},
    {"#Q7INCLUDE ", ETagKind::kInclude, ""},
    {"Q7INCLUDE ", ETagKind::kInclude, ""},
    {"#Q7BASE ", ETagKind::kBase, ""},
    {"Q7BASE ", ETagKind::kBase, ""},
    {"#Q7CODE ", ETagKind::kCode, ""},
    {"#Q7CODE\r", ETagKind::kCode, ""},
    {"#Q7CODE\n", ETagKind::kCode, ""},
};

// Returns the prefix of the first opener of that kind in kOpeners, and "" for kinds with no entry.
const char* PrefixOf(ETagKind kind) {
  for (const TagOpener& opener : kOpeners)
    if (opener.kind == kind) return opener.prefix;
  return "";
}

// The opener at text (just after "<!--"), or null.
const TagOpener* MatchOpener(const char16_t* text, size_t available) {
  // Every opener text begins with '#' or 'Q'; since matching folds case, 'q' is accepted too.
  // Anything else is rejected before the table is scanned.
  if (available == 0 || (text[0] != u'#' && text[0] != u'Q' && text[0] != u'q')) return nullptr;
  // The first match in table order wins, so "q7var x" yields kVariable and "#Q7CODE" followed by a
  // line break is still a code tag.
  for (const TagOpener& opener : kOpeners)
    if (AsciiBeginsWith(text, available, opener.text, std::strlen(opener.text))) return &opener;
  return nullptr;
}

// The dollar form at text (a "$"): its kind and length up to and including "(".
bool MatchDollar(const char16_t* text, size_t available, ETagKind& kind, size_t& length) {
  // Only the eval, HTML and text kinds have a dollar form. Each name includes its "(", so "$Q7EVAL
  // x" is not a form.
  static constexpr struct {
    const char* name;
    ETagKind kind;
  } kDollars[] = {{"$Q7EVAL(", ETagKind::kEval}, {"$Q7HTML(", ETagKind::kHTML}, {"$Q7TEXT(", ETagKind::kText}};
  for (const auto& dollar : kDollars) {
    size_t size = std::strlen(dollar.name);
    if (AsciiBeginsWith(text, available, dollar.name, size)) {
      kind = dollar.kind;
      length = size;
      return true;
    }
  }
  return false;
}

// The position of the ")" that closes the parenthesis opened just before from; npos when none.
size_t FindClosingParenthesis(const std::u16string& text, size_t from) {
  // Counts nested parentheses outside string literals. From just after "$Q7EVAL(" in
  // `f("a)")+1)x`, the ")" inside the quotes is ignored, the one after the quotes takes depth from
  // 1 to 0, and the position of the last ")" is returned.
  int depth = 0;
  bool inString = false;
  for (size_t i = from; i < text.size(); ++i) {
    char16_t c = text[i];
    if (inString) {
      // Inside a string, a backslash before a quote skips that quote, so the string does not end
      // there.
      if (c == u'\\' && i + 1 < text.size() && text[i + 1] == u'"') {
        ++i;
      } else if (c == u'"') {
        inString = false;
      }
    } else if (c == u'"') {
      inString = true;
    } else if (c == u'(') {
      ++depth;
    } else if (c == u')') {
      // A ")" at depth zero closes the parenthesis the caller's opener left open.
      if (depth == 0) return i;
      --depth;
    }
  }
  // An unbalanced parenthesis or an unterminated string literal reaches the end of the text and
  // yields npos.
  return std::u16string::npos;
}

// Only A to Z are folded, so accented letters must match exactly.
char16_t FoldASCII(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

}  // namespace

// ------------------------------------------------------------------------------------------------
// Free services

std::u16string AsciiU16(const char* ascii) { return std::u16string(ascii, ascii + std::strlen(ascii)); }

std::u16string TagsLocalized(kelp::sLONG group, kelp::sLONG index, const char* fallback) {
  VString text;
  GetApplicationResourceString(group, index, text, fallback);
  return std::u16string(text.View());
}

// Appends the text form of a language value. Booleans become '1' or '0', and arrays give their
// current index, which is why a finished loop over five elements shows "5". Kinds without a case
// that are not arrays append nothing.
void AppendLanguageValueText(const ChampVar& value, VString& text) {
  switch (value.kind) {
    case kCV_String:
    case kCV_Text:
    case kCV_FixedString:
    case kCV_Unicode: {
      VString part;
      CVToString(value, part);
      text += part;
      break;
    }
    case kCV_Real: {
      VString part;
      strreel(nullptr, CVGet<double>(value, kCVOff_Payload), part, true);
      text += part;
      break;
    }
    case kCV_Date: {
      VString part;
      FormatQ7Date(CVGet<datum>(value, kCVOff_Payload), 0, 1, part);
      text += part;
      break;
    }
    case kCV_Boolean: text.AppendUniChar(CVGet<uint8_t>(value, kCVOff_Payload) != 0 ? u'1' : u'0'); break;
    case kCV_Integer: text.AppendLong(CVGet<int16_t>(value, kCVOff_Payload)); break;
    case kCV_Longint: text.AppendLong(CVGet<int32_t>(value, kCVOff_Payload)); break;
    case kCV_Long8: text.AppendLong(CVGet<int64_t>(value, kCVOff_Payload)); break;
    case kCV_Time: {
      VString part;
      // The stored count is multiplied by 1000 before it becomes a VDuration.
      FormatVDuration(kelp::VDuration(kelp::sLONG8(CVGet<int32_t>(value, kCVOff_Payload)) * 1000), 1, part);
      text += part;
      break;
    }
    case kCV_Blob: {
      // Only a positive size with a non-null handle and data is converted, so an empty BLOB
      // appends nothing.
      int32_t size = CVGet<int32_t>(value, kCVOff_BlobSize);
      char** handle = CVGet<char**>(value, kCVOff_BlobHandle);
      if (size > 0 && handle && *handle) {
        VString part;
        MacStringToVString(*handle, size, part);
        text += part;
      }
      break;
    }
    default:
      if (IsArrayKind(value.kind)) text.AppendLong(GetArrayCurrentIndex(value));
      break;
  }
}

void VStringWithHtmlEscape(const char16_t* characters, size_t count, std::u16string& out, kelp::sLONG charSet,
                           bool sendExtended, bool force) {
  // In numeric mode (charsets 1005 to 1019 without extended characters), every character above
  // 0x7D becomes a numeric reference; 'é' (233) is written as "&#233;".
  bool numeric = !sendExtended && charSet != 0 && charSet >= 1005 && charSet <= 1019;
  // Unless force is set, text that begins with kRawValueMarker is copied without escaping, from
  // after the marker up to the first NUL or the end; the marker followed by "<b>" gives "<b>".
  if (!force && count > 0 && characters[0] == kRawValueMarker) {
    size_t end = 1;
    while (end < count && characters[end] != 0) ++end;
    out.append(characters + 1, end - 1);
    return;
  }
  // run marks the start of the stretch not yet copied, so unchanged characters are appended in
  // blocks. "a<b" appends "a", then "&lt;", then "b" after the loop.
  size_t run = 0;
  for (size_t i = 0; i < count; ++i) {
    char16_t c = characters[i];
    const char16_t* replacement = nullptr;
    switch (c) {
      case u'"': replacement = u"&quot;"; break;
      case u'%': replacement = u"&#37;"; break;
      case u'&': replacement = u"&amp;"; break;
      case u'\'': replacement = u"&#39;"; break;
      case u'<': replacement = u"&lt;"; break;
      case u'=': replacement = u"&#61;"; break;
      case u'>': replacement = u"&gt;"; break;
      default: break;
    }
    // A character that is neither special nor caught by numeric mode stays in the pending run.
    if (!replacement && !(numeric && c > 0x7D)) continue;
    out.append(characters + run, i - run);
    run = i + 1;
    if (replacement) {
      out.append(replacement);
    } else {
      std::string number = "&#" + std::to_string(unsigned(c)) + ";";
      out.append(AsciiU16(number.c_str()));
    }
  }
  out.append(characters + run, count - run);
}

int64_t _FindSomethingInString(const char16_t* text, size_t length, const char* pattern, size_t patternLength) {
  return FindFoldedASCII(text, length, pattern, patternLength);
}

// Returns false when fewer characters remain than the pattern holds. Pattern bytes are read as
// unsigned and both sides are folded, so the pattern's case does not matter.
bool AsciiBeginsWith(const char16_t* text, size_t available, const char* pattern, size_t patternLength) {
  if (available < patternLength) return false;
  for (size_t i = 0; i < patternLength; ++i)
    if (FoldASCII(text[i]) != FoldASCII(char16_t(static_cast<unsigned char>(pattern[i])))) return false;
  return true;
}

// ------------------------------------------------------------------------------------------------
// The context of a rendering

VQ7TagsParserContext::VQ7TagsParserContext(VDBLanguageContext* context, VQ7TaskConcrete* process)
    : fProcess(process ? process : GetCurrentQ7Task()), fContext(context) {
  // The response is retained only to learn that the rendering is a web one and to copy the
  // request's credentials, and it is released right away.
  if (fContext) {
    if (IHTTPResponse* response = fContext->RetainHTTPResponse()) {
      fInWeb = true;
      if (IHTTPRequest* request = response->GetRequest()) {
        fUserName = request->GetAuthenticationInfos().GetUserName();
        fPassword = request->GetAuthenticationInfos().GetPassword();
      }
      response->Release();
    }
  }
  VQ7Database* database = (fContext && fContext->GetRoot()) ? fContext->GetRoot()->GetDatabase() : nullptr;
  // Components and dialogs render with the defaults; the host's pages with the web settings.
  if (fInWeb && database && !database->IsComponent()) {
    VWebSettings& settings = VWebSettings::Get();
    // A default charset of zero or less leaves the constructor's default in place.
    if (settings.GetDefaultCharSet() > 0) fCharSet = settings.GetDefaultCharSet();
    fSendExtended = settings.GetSendExtendedCharacters() ? 1 : 0;
  }
}

// ------------------------------------------------------------------------------------------------
// The processor

VQ7TagsParser::VQ7TagsParser(VDBLanguageContext* context, const kelp::VFilePath* pagePath, bool refuseIncludes,
                             VQ7TaskConcrete* process)
    : VQ7TagsParserContext(context, process), fRefuseIncludes(refuseIncludes) {
  // The path is copied, so the caller's object need not outlive the parser.
  if (pagePath) fPagePath = std::make_unique<kelp::VFilePath>(*pagePath);
}

// Each cached formula and token set is released once, since the map keys are unique.
VQ7TagsParser::~VQ7TagsParser() {
  for (auto& [text, formula] : fFormulas) DisposeFormula(formula);
  for (auto& [text, tokens] : fCodes) tokens->Release();
}

// Live text is parsed again on a later pass; consecutive live text is merged into one piece, and a
// zero count adds nothing.
void VQ7TagsParser::AppendLive(Pieces& output, const char16_t* text, size_t count) {
  if (count == 0) return;
  if (!output.empty() && output.back().live) {
    output.back().text.append(text, count);
  } else {
    output.push_back({std::u16string(text, count), true});
  }
}

// Inert text passes through every later pass unchanged. It is merged like live text, and empty
// text adds no piece.
void VQ7TagsParser::AppendInert(Pieces& output, std::u16string&& text) {
  if (text.empty()) return;
  if (!output.empty() && !output.back().live) {
    output.back().text.append(text);
  } else {
    output.push_back({std::move(text), false});
  }
}

// With force set, a leading raw marker is escaped like any other text.
void VQ7TagsParser::Escape(const std::u16string& text, std::u16string& output, bool force) const {
  VStringWithHtmlEscape(text.data(), text.size(), output, fCharSet, fSendExtended != 0, force);
}

kelp::VError VQ7TagsParser::Parse(const VString& input, VString& output) {
  output.Clear();
  fPassCount = 0;
  VDBLanguageContext_interpreted* interpreted = fContext ? fContext->GetContext_interpreted() : nullptr;
  // Without an interpreted context, nothing has been pushed yet, so error 3 returns with an empty
  // output.
  if (!interpreted) return kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);

  // The page frame: the page's parameters and local variables, shared by every tag of the rendering.
  calcblock* current = fContext->GetCalcBlock();
  calcblock block(fContext, current ? current->GetExecutingFormContext() : nullptr, fParameters.GetParameterCount(),
                  fParameters.GetCells());
  VQ7Database* database = fContext->GetRoot() ? fContext->GetRoot()->GetDatabase() : nullptr;
  cctLink frame;
  frame.fContext = interpreted;
  frame.fBlock = &block;
  frame.fParameterCells = block.fParameterCells;
  frame.fParameterCount = block.fParameterCount;
  // One locals object serves the whole rendering, so a $i set by a CODE tag is seen by later tags
  // and by included files.
  BuildEmptyCV(kCV_Undefined, 0, frame.fWork);
  auto* locals = new VQ7Variables(interpreted->GetRoot_interpreted()->WithUnicodeLanguage());
  auto descriptor = kelp::VRefPtr<VTagParserDesc>::Adopt(new VTagParserDesc(database));
  interpreted->GetStack()->PushCctLink(&frame, locals, descriptor.Get());
  // The previous calc block is swapped back before the link is popped, undoing the setup in
  // reverse order. This also happens when a pass fails.
  calcblock* previous = fContext->SwapCalcBlock(&block);
  fFrame = &frame;

  // The first pass sees the whole input as one live piece.
  Pieces working;
  working.push_back({std::u16string(input.View()), true});
  kelp::VError error = kelp::VE_OK;
  do {
    ++fPassCount;
    fRepass = false;
    Pieces pass;
    pass.reserve(working.size());
    for (Piece& piece : working) {
      if (!piece.live) {
        AppendInert(pass, std::move(piece.text));
        continue;
      }
      error = _LookupLoop(piece.text, pass);
      // An error stops the pass, and the loop below ends before the frame is torn down.
      if (error != kelp::VE_OK) break;
    }
    if (error != kelp::VE_OK) break;
    if (fRepass || !pass.empty()) working = std::move(pass);
  } while (fRepass && fPassCount < kMaxTagPasses);

  fFrame = nullptr;
  fContext->SwapCalcBlock(previous);
  interpreted->GetStack()->PopCctLink(&frame);
  DisposeCV(frame.fWork);
  locals->Release();
  if (error != kelp::VE_OK) return error;
  // The final output joins every piece, live or inert, with a single reservation.
  size_t size = 0;
  for (const Piece& piece : working) size += piece.text.size();
  std::u16string result;
  result.reserve(size);
  for (const Piece& piece : working) result += piece.text;
  output = VString(std::u16string_view(result));
  return kelp::VE_OK;
}

// Any error left in the language context after a tag aborts the rendering with error 1.
kelp::VError VQ7TagsParser::_ErrorAfterTag() {
  if (fContext && fContext->GetError() != 0) return kelp::MakeVError(kelp::kCOMPONENT_KELP, 1);
  return kelp::VE_OK;
}

kelp::VError VQ7TagsParser::_ParseVariables(const std::u16string& segment, Pieces& output) {
  const char16_t* text = segment.data();
  size_t size = segment.size();
  size_t copied = 0;
  size_t i = 0;
  // Dollar forms are recognized only on the first pass and only when fDollarForms is set.
  bool dollars = fDollarForms && fPassCount == 1;
  while (i < size) {
    char16_t c = text[i];
    if (c == u'$' && dollars) {
      ETagKind kind;
      size_t openerLength;
      // A "$" that begins no form stays in the pending text.
      if (!MatchDollar(text + i, size - i, kind, openerLength)) {
        ++i;
        continue;
      }
      size_t close = FindClosingParenthesis(segment, i + openerLength);
      AppendLive(output, text + copied, i - copied);
      // Without a closing parenthesis, the message and the rest of the segment are inert, so the
      // rest is never parsed.
      if (close == std::u16string::npos) {
        AppendInert(output, u"ERROR: " + MissingCloseMessage("')'"));
        // What follows can never close: it is shown as it stands.
        AppendInert(output, segment.substr(i));
        return kelp::VE_OK;
      }
      std::u16string expression = segment.substr(i + openerLength, close - i - openerLength);
      copied = i = close + 1;
      // "$Q7EVAL()" produces nothing.
      if (expression.empty()) continue;
      std::u16string produced;
      _GetVariableContent(expression, kind, produced);
      AppendInert(output, std::move(produced));
      if (kelp::VError error = _ErrorAfterTag()) return error;
      continue;
    }
    if (c != u'<' || !AsciiBeginsWith(text + i, size - i, "<!--", 4)) {
      ++i;
      continue;
    }
    const TagOpener* opener = MatchOpener(text + i + 4, size - i - 4);
    // A comment that is no tag stays text; scanning resumes after its "<!--".
    if (!opener) {
      i += 4;
      continue;
    }
    size_t openerLength = std::strlen(opener->text);
    // Action tags keep their "/" in the content.
    size_t contentStart = i + 4 + openerLength;
    // Moving back one character leaves the "/" at the start of the content: "<!--Q7ACTION/go-->"
    // has the content "/go".
    if (opener->kind == ETagKind::kAction || opener->kind == ETagKind::kScript) --contentStart;
    int64_t end = _FindSomethingInString(text + contentStart, size - contentStart, "-->", 3);
    AppendLive(output, text + copied, i - copied);
    // With no "-->", the message repeats the opener, as in "&lt;!--#Q7VAR  ... : ", and the rest
    // of the segment becomes inert.
    if (end < 0) {
      std::u16string message = u"&lt;";
      message.append(text + i + 1, contentStart - i - 1);
      message += u" ... : " + MissingCloseMessage("--&gt;");
      AppendInert(output, std::move(message));
      AppendInert(output, segment.substr(i));
      return kelp::VE_OK;
    }
    size_t contentEnd = contentStart + size_t(end);
    size_t trimmed = contentEnd;
    while (trimmed > contentStart && text[trimmed - 1] == u' ') --trimmed;
    copied = i = contentEnd + 3;
    // This does not set fRepass itself, so the remainder is parsed only if another tag of this
    // pass asked for a pass.
    if (trimmed == contentStart) {
      // An empty tag: nothing for it, and the rest waits for another pass.
      AppendLive(output, text + copied, size - copied);
      return kelp::VE_OK;
    }
    std::u16string content(text + contentStart, trimmed - contentStart);
    std::u16string produced;
    switch (opener->kind) {
      case ETagKind::kAction:
      case ETagKind::kScript: {
        // The tag's text between "<!--" and "-->", trailing spaces included.
        std::u16string action(text + contentStart - (openerLength - 1), contentEnd - contentStart + openerLength - 1);
        _GetActionContent(action, produced);
        AppendInert(output, std::move(produced));
        break;
      }
      case ETagKind::kInclude:
        // What a tag produces is never parsed again: only an included file's text asks for a pass.
        fRepass = _GetIncludeContent(content, output) || fRepass;
        break;
      case ETagKind::kBase: fRepass = _ChangeBaseFolder(content); break;
      // Code tags produce no text, only side effects on variables.
      case ETagKind::kCode: _EvalScriptCode(content); break;
      default:
        _GetVariableContent(content, opener->kind, produced);
        AppendInert(output, std::move(produced));
        break;
    }
    if (kelp::VError error = _ErrorAfterTag()) return error;
  }
  // The text after the last tag stays live.
  AppendLive(output, text + copied, size - copied);
  return kelp::VE_OK;
}

// Formulas are cached by expression text and owned by the map until the destructor runs. A failed
// tokenization is not cached and is tried again each time.
calcrec** VQ7TagsParser::_Tokenize(const VString& expression) {
  std::u16string key(expression.View());
  auto found = fFormulas.find(key);
  if (found != fFormulas.end()) return found->second;
  VQ7Database* database = (fContext && fContext->GetRoot()) ? fContext->GetRoot()->GetDatabase() : nullptr;
  calcrec** formula = wTokenize(nullptr, expression, database, fInWeb, false);
  if (formula) fFormulas.emplace(std::move(key), formula);
  return formula;
}

// error starts true and is cleared only when execution returns 0 with a boolean result. So
// "vFalse" returns false without an error, while "1" returns false with error set.
bool VQ7TagsParser::_IsConditionTrue(const VString& expression, bool& error) {
  error = true;
  calcrec** formula = _Tokenize(expression);
  if (!formula || !fContext) return false;
  ChampVar result;
  BuildEmptyCV(kCV_Undefined, 0, result);
  int16_t code;
  {
    StLanguageContextErrorDisabler silence(fContext);
    calcblock* block = fContext->GetCalcBlock();
    // Without a calc block, the code is -1 and the condition is treated as failed.
    code = block ? fContext->DoExecuteFormulaInContext(*block, formula, &result) : int16_t(-1);
  }
  _CollectError(code);
  bool value = false;
  if (code == 0 && result.kind == kCV_Boolean && CVToBool(result, &value, false)) error = false;
  DisposeCV(result);
  return !error && value;
}

void VQ7TagsParser::_AppendVariableValue(const ChampVar& value, std::u16string& text) const {
  VString part;
  AppendLanguageValueText(value, part);
  text.append(part.View());
}

// Shows at most 16 characters starting at position, force-escaped, then the message with its first
// "%" and the next character replaced by "--&gt;". "<!--#Q7IF vTrue" gives "&lt;!--#Q7IF vTrue :
// The tag has no end --&gt;." Nothing is written when position is past the end.
void VQ7TagsParser::_CommentEndError(const std::u16string& text, size_t position, std::u16string& output) const {
  std::u16string shown;
  if (position < text.size()) Escape(text.substr(position, 16), shown, true);
  if (shown.empty()) return;
  output += shown;
  output += u" : ";
  std::u16string message = TagsLocalized(872, 14, "The tag has no end %s.");
  size_t at = message.find(u'%');
  if (at != std::u16string::npos) message.replace(at, std::min<size_t>(2, message.size() - at), u"--&gt;");
  output += message;
}

void VQ7TagsParser::_GetVariableContent(const std::u16string& expression, ETagKind kind, std::u16string& output) {
  VString expressionText{std::u16string_view(expression)};
  ChampVar result;
  BuildEmptyCV(kCV_Undefined, 0, result);
  bool owned = true;  // the evaluation's result is ours; a source's value is borrowed
  std::u16string errorText;
  kelp::VRefPtr<VDataSource> source;
  calcrec** formula = _Tokenize(expressionText);
  // An expression that cannot be tokenized reports "Undefined".
  if (!formula) {
    errorText = TagsLocalized(50, 9, "Undefined");
  } else if (kind == ETagKind::kEval) {
    StLanguageContextErrorDisabler silence(fContext);
    calcblock* block = fContext->GetCalcBlock();
    // An assignment executes with no result, so "x:=1" leaves the result undefined with no message
    // and writes nothing.
    int16_t code = block ? fContext->DoExecuteFormulaInContext(*block, formula, IsAssignmentFormula(formula) ? nullptr : &result)
                         : int16_t(-1);
    if (code != 0) {
      _CollectError(code);
      VString text;
      GetExpressionErrorText(code, text);
      errorText = std::u16string(text.View());
      // The result is reset so that the undefined branch below writes the message.
      DisposeCV(result);
      BuildEmptyCV(kCV_Undefined, 0, result);
    }
  } else {
    // An expression source evaluates with its errors silenced and keeps them.
    source = kelp::VRefPtr<VDataSource>::Adopt(CreateDataSourceFromCalcInContext(fContext, formula, false, 0, 0));
    // Without a data source, nothing is written.
    if (!source) return;
    owned = false;
    source->GetValue(&result);
    if (auto* expressionSource = dynamic_cast<VDataSource_expression*>(source.Get())) {
      VString text;
      if (expressionSource->GetLastExecutionError(&text) != 0) errorText = std::u16string(text.View());
    }
    if (result.kind == kCV_Undefined && errorText.empty()) errorText = TagsLocalized(50, 9, "Undefined");
  }

  if (result.kind == kCV_Undefined) {
    if (!errorText.empty()) {
      // The message is already HTML: written as it stands whatever the tag.
      output += AsciiU16(PrefixOf(kind));
      Escape(expression, output, true);
      output += u"--&gt; : ";
      Escape(errorText, output, true);
    }
  } else if (result.kind == kCV_Picture) {
    // A picture is written only for a data source with an HTTP response and a virtual host. It is
    // cached under a fresh UUID URL, and the img tag appears only if the cache accepts it.
    kelp::VPicture* picture = CVPicture(result);
    IHTTPResponse* response = source && picture && fContext ? fContext->RetainHTTPResponse() : nullptr;
    IVirtualHost* host = response ? response->GetVirtualHost() : nullptr;
    if (host) {
      kelp::VUUID uuid;
      uuid.Regenerate();
      VString id;
      uuid.GetString(id);
      std::u16string url = u"/Q7Img/" + std::u16string(id.View());
      if (PushPictureContentInCache(VString(std::u16string_view(url)), host->GetCacheKey(), picture))
        output += u"<img src=\"" + url + u"\" alt=\"Image\" >";
    }
    if (response) response->Release();
  } else {
    std::u16string value;
    _AppendVariableValue(result, value);
    // HTML kinds and eval write the value raw, TEXT always escapes, and VAR escapes but honors a
    // leading raw marker.
    switch (kind) {
      case ETagKind::kHTML:
      case ETagKind::kHTMLVariable:
      case ETagKind::kEval: output += value; break;
      case ETagKind::kText: Escape(value, output, true); break;
      default: Escape(value, output, false); break;
    }
  }
  if (owned) DisposeCV(result);
}

bool VQ7TagsParser::_GetActionContent(const std::u16string& action, std::u16string& output) {
  if (action.empty()) return true;
  VString result;
  CallQ7Action(fContext, VString(std::u16string_view(action)), nullptr, nullptr, &result, fProcess);
  // Escaping without force lets an action's result that begins with the raw marker pass unescaped.
  if (!result.IsEmpty()) Escape(std::u16string(result.View()), output, false);
  return true;
}

void VQ7TagsParser::_EvalScriptCode(const std::u16string& code) {
  // fFrame is set only during Parse, so code outside a rendering does nothing.
  if (!fFrame || !fContext) return;
  VQ7Tokens* tokens = nullptr;
  auto found = fCodes.find(code);
  if (found != fCodes.end()) {
    tokens = found->second;
  } else {
    std::u16string lines;
    lines.reserve(code.size());
    // Line ends become CR: "a\r\nb\nc" becomes "a\rb\rc". The cache is still keyed by the original
    // text.
    for (size_t i = 0; i < code.size(); ++i) {
      if (code[i] == u'\r' && i + 1 < code.size() && code[i + 1] == u'\n') continue;
      lines += code[i] == u'\n' ? u'\r' : code[i];
    }
    VQ7Database* database = fContext->GetRoot() ? fContext->GetRoot()->GetDatabase() : nullptr;
    tokens = VQ7Tokens::CreateTokens(database, EnglishLanguage(), false, nullptr, VString(std::u16string_view(lines)));
    if (!tokens) return;
    fCodes.emplace(code, tokens);
  }
  // The code runs in the page frame, so it shares the page's locals and parameters; the code
  // pointers are cleared afterwards.
  fFrame->fCode = tokens->GetLines();
  fFrame->fLineCount = tokens->GetCount();
  fFrame->fFormatVersion = tokens->GetVersion();
  fFrame->fCurrentLine = 0;
  cct_interpreted(*fFrame);
  fFrame->fCode = nullptr;
  fFrame->fLineCount = 0;
}
