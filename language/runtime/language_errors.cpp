// Language errors: the error classes of 'Q7RT', their raisers, the translation of platform and system
// codes into legacy numbers, the error texts, and notifications of failed server-side methods.
#include "language/runtime/language_errors.h"

#include <cerrno>
#include <mutex>

#include "structure/q7_database.h"
#include "core/text/localization_manager.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/language_context.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/parser/tokens_to_text.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vstring_format.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/plugin_host.h"
#include "structure/method_list.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

using kelp::VError;
using kelp::VString;

namespace {

// A numbered string; empty when missing.
VString Str(int32_t group, int32_t index) {
  VString text;
  gs(text, group, index);
  return text;
}

// The language's own message of a number: group 29 up to 999, group 35 from 1000.
bool LanguageErrorMessage(int32_t number, VString& text) {
  if (number >= 1000) return gs(text, kSTR_LanguageErrors1000, number - 1000);
  if (number >= 1) return gs(text, kSTR_LanguageErrors, number);
  return false;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Error classes

VErrorQ7_generic::VErrorQ7_generic(int16_t number) : kelp::VErrorBase(MakeErrorQ7(number)) {}

VErrorQ7_generic::VErrorQ7_generic(int16_t number, const VString& action, const VString& detail)
    : kelp::VErrorBase(MakeErrorQ7(number)), fDetail(detail) {
  SetParameter(kelp::kErrorActionDescriptionKey, action);
}

// The number's text comes from errorStringLookup, so it is a system text or the generic prefix
// followed by the number; any placeholder such as "{path}" is then filled from the parameters.
void VErrorQ7_generic::GetErrorDescription(VString& out) const {
  errorStringLookup(ErrorQ7Number(GetError()), out);
  // Placeholders with no matching parameter stay in the text as written, and the detail is
  // appended last, so a detail "x.txt" ends the text with " (x.txt)".
  if (!GetParameters().empty()) {
    auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
    for (const auto& [name, value] : GetParameters()) bag->SetAttribute(name, value);
    kelp::FormatStringWithBag(out, *bag, kelp::kFORMAT_KEEP_UNKNOWN_PLACEHOLDERS);
  }
  if (!fDetail.IsEmpty()) out.AppendUTF8(" (").AppendString(fDetail).AppendUTF8(")");
}

// Rebuilds the formula's text token by token from the line, so the marked part is in characters of
// the rebuilt text and not in bytes of the line.
VErrorQ7_formula::VErrorQ7_formula(VError code, VStrataTableProxy* table, calcrec** line, int32_t position)
    : kelp::VErrorBase(code) {
  if (!line) return;
  fHasFormula = true;
  // Both ends stay -1 when no token reaches the position, including every call with position -1.
  fStart = fEnd = -1;
  champoper token, previous{};
  bool first = true;
  uint32_t options = 0;
  int32_t offset = 0;
  for (;;) {
    // getchamp advances offset, so the test below compares the offset reached after reading this
    // token with the byte position.
    getchamp(line, token, offset);
    const kelp::VIndex before = fFormula.GetLength();
    // The previous token is passed so that the conversion can judge spacing between neighbours;
    // the first token has none.
    CTokens2Text::ChampOperToString(table, token, fFormula, options, first ? nullptr : &previous);
    // Only the first token to reach the position is marked, and the mark covers exactly the
    // characters that this token added.
    if (fStart < 0 && position >= 0 && offset >= position) {
      fStart = before;
      fEnd = fFormula.GetLength();
    }
    // The end token is converted before the loop stops, so whatever text it yields is part of the
    // formula.
    if (token.kind == kToken_End) break;
    previous = token;
    first = false;
  }
}

VErrorQ7_formula::VErrorQ7_formula(VError code, const VString& formula, int32_t start, int32_t end)
    : kelp::VErrorBase(code), fFormula(formula), fHasFormula(true), fStart(start), fEnd(end) {}

VSyntaxErrorQ7::VSyntaxErrorQ7(int16_t number, int16_t tableNumber, VStrataTableProxy* table, calcrec** line,
                               int32_t position)
    : VErrorQ7_formula(MakeErrorQ7(number), table, line, position), fTableNumber(tableNumber) {}

VSyntaxErrorQ7::VSyntaxErrorQ7(int16_t number, VStrataTableProxy* table, calcrec** line, int32_t position,
                               const std::vector<uint8_t>& expected)
    : VErrorQ7_formula(MakeErrorQ7(number), table, line, position), fTableNumber(0), fExpected(expected) {}

// Three cases: a list of expected kinds, a number below 1000, or a number from 1000 on.
void VSyntaxErrorQ7::GetErrorDescription(VString& out) const {
  out.Clear();
  const int16_t number = ErrorQ7Number(GetError());
  if (!fExpected.empty()) {
    // For expected kinds {2, 7} the text is opening (142,3), name (143,2), separator (142,5), name
    // (143,7), closing (142,4).
    out = Str(kSTR_SyntaxFrame, 3);
    bool written = false;
    for (uint8_t kind : fExpected) {
      if (written) out.AppendString(Str(kSTR_SyntaxFrame, 5));
      if (kind != 0) {
        out.AppendString(Str(kSTR_TokenKinds, kind));
        written = true;
      }
    }
    out.AppendString(Str(kSTR_SyntaxFrame, 4));
    return;
  }
  if (number < 1000) {
    // Numbers below 1 skip group 29, and so does a missing string; both fall back to the system
    // text or generic prefix.
    if (number < 1 || !gs(out, kSTR_LanguageErrors, number)) errorStringLookup(number, out);
    return;
  }
  // For example, 1012 reads string (35, 12).
  gs(out, kSTR_LanguageErrors1000, number - 1000);
  if (fTableNumber != 0) {
    // Only the first "^" is replaced, and only when a table number was given.
    const kelp::VIndex caret = kelp::VIndex(out.View().find(u'^'));
    if (caret >= 0) {
      VString name;
      // The name stays empty when no table answers to the number, so the "^" is then just removed.
      if (VStrataTableProxy* table = GetCritHandle(fTableNumber)) table->GetName(name);
      out.Remove(caret, 1);
      out.Insert(name, caret);
    }
  }
}

VErrorQ7_SQL::VErrorQ7_SQL(VError code, const VString& message, const VString& formula, int32_t start, int32_t end)
    : VErrorQ7_formula(code, formula, start, end), fMessage(message) {}

// Without a formula the part is 0..0 and HasFormula still answers true.
VErrorQ7_SQL::VErrorQ7_SQL(VError code, const VString& message) : VErrorQ7_formula(code, VString(), 0, 0), fMessage(message) {}

void VErrorQ7_SQL::GetErrorDescription(VString& out) const { out = fMessage; }

VErrorQ7_odbc::VErrorQ7_odbc(VError code, int32_t nativeNumber, const VString& message, const VString& action)
    : kelp::VErrorBase(code), fNativeNumber(nativeNumber), fMessage(message) {
  SetParameter(kelp::kErrorActionDescriptionKey, action);
}

void VErrorQ7_odbc::GetErrorDescription(VString& out) const {
  // Native number 9918 gets the prefix "SQL error ", any other "ODBC error ", followed by the
  // number, ". " and the message.
  out = VString(fNativeNumber == 9918 ? "SQL error " : "ODBC error ");
  out.AppendLong(fNativeNumber).AppendUTF8(". ").AppendString(fMessage);
}

void VErrorQ7_compiler_runtime::GetErrorDescription(VString& out) const {
  out.Clear();
  // Numbers from -20001 down map to index -number - 20000, so -20005 reads string (159, 5).
  LocalizeQ7String(kSTR_CompilerRuntimeErrors, -ErrorQ7Number(GetError()) - 20000, out);
}

// ------------------------------------------------------------------------------------------------
// The localizer of 'Q7RT'

void VErrorLocalizer::Register() {
  // The localizer is created once and never deleted, so the registered pointer stays valid for the
  // whole run.
  static VErrorLocalizer* localizer = new VErrorLocalizer;  // lives as long as the program
  static std::once_flag once;
  // call_once lets every raiser call Register on each push while registering only once, even
  // across threads.
  std::call_once(once, [] { kelp::RegisterErrorLocalizer(kCOMPONENT_Q7RT, localizer); });
}

kelp::DialectCode VErrorLocalizer::GetLocalizationLanguage() const { return kelp::DC_NONE; }

// Always answers true: when neither lookup finds a text, the generic prefix with the number from
// errorStringLookup remains.
bool VErrorLocalizer::LocalizeErrorMessage(VError code, VString& text) const {
  const int16_t number = ErrorQ7Number(code);
  if (!errorStringLookup(number, text)) {
    VString message;
    // The language text replaces the fallback only when one exists, so 5 falls back to group 29
    // only if the system table has no entry for 5.
    if (LanguageErrorMessage(number, message)) text = message;
  }
  return true;
}

bool VErrorLocalizer::LocalizeStringWithKey(const VString&, VString&) const { return false; }
bool VErrorLocalizer::LocalizeStringWithDotStringsKey(const VString&, VString&) const { return false; }
kelp::VValueBag* VErrorLocalizer::RetainGroupBag(const VString&) const { return nullptr; }

// ------------------------------------------------------------------------------------------------
// Pushing

namespace {

ErrorQ7Displayer sDisplayer = nullptr;
ProcessLanguageContextReader sProcessContextReader = nullptr;

// Every push passes here, which guarantees the localizer is registered before the error can be
// described.
VError Push(kelp::VErrorBase* error) {
  VErrorLocalizer::Register();
  kelp::VTask* task = kelp::VTask::GetCurrent();
  // The task's push counter is raised for the duration of the push and lowered after it, in that
  // order, around the single throw.
  task->RaiseErrorPushCounter();
  VError code = kelp::_ThrowError(error);
  task->LowerErrorPushCounter();
  // The caller's one reference is given up after the push, so callers must not use the error
  // pointer afterwards.
  error->Release();
  return code;
}

// Pushes a new error (one reference, taken over) without display.
VError Raise(kelp::VErrorBase* error) { return ThrowErrorAndReleaseNoDisplay(error); }

void SetLanguageError(calcblock* block, int16_t number) {
  // Without a block or a language context the language error is simply not set; the push has
  // already happened.
  if (block && block->GetLanguageContext()) block->GetLanguageContext()->SetError(number);
}

}  // namespace

void SetErrorQ7Displayer(ErrorQ7Displayer displayer) { sDisplayer = displayer; }
void SetProcessLanguageContextReader(ProcessLanguageContextReader reader) { sProcessContextReader = reader; }

VError ThrowErrorAndRelease(calcblock* block, kelp::VErrorBase* error, bool display) {
  if (!error) return kelp::VE_OK;
  VError code = Push(error);
  // Without a block the displayer runs at once with a null context, whatever display says.
  if (!block) {
    if (sDisplayer) sDisplayer(nullptr);
  } else if (display && VQ7Database::GetApplicationDatabase()) {
    // No installed reader means the displayer gets a null context.
    VDBLanguageContext* context = sProcessContextReader ? sProcessContextReader() : nullptr;
    if (sDisplayer) sDisplayer(context);
  }
  return code;
}

VError ThrowErrorAndReleaseNoDisplay(kelp::VErrorBase* error) { return error ? Push(error) : kelp::VE_OK; }

// ------------------------------------------------------------------------------------------------
// Raising by number

VError ThrowErrorQ7(calcblock*, int16_t number) { return Raise(new VErrorQ7_generic(number)); }

VError ThrowErrorQ7(calcblock*, int16_t number, const VString& action) {
  return Raise(new VErrorQ7_generic(number, action, VString()));
}

VError ThrowErrorQ7(calcblock*, int16_t number, int32_t group, int32_t index, const VString* detail) {
  VString action;
  LocalizeQ7String(group, index, action);
  return Raise(new VErrorQ7_generic(number, action, detail ? *detail : VString()));
}

VError ThrowErrorQ7(calcblock*, int16_t number, const kelp::VValueBag& bag) {
  auto* error = new VErrorQ7_generic(number);
  // Each attribute becomes a parameter of the same name; an attribute without a value gives an
  // empty text.
  for (kelp::VIndex i = 0; i < bag.GetAttributesCount(); ++i) {
    VString name, value;
    if (const kelp::VValueSingle* v = bag.GetNthAttribute(i, &name)) v->GetString(value);
    error->SetParameter(name, value);
  }
  return Raise(error);
}

VError ThrowErrorQ7WithPath(calcblock* block, int16_t number, const VString& path) {
  auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  // The attribute "path" fills the "{path}" placeholder of the number's text.
  bag->SetAttribute(VString("path"), path);
  return ThrowErrorQ7(block, number, *bag);
}

VError SyntaxError(calcblock* block, int16_t number, int16_t tableNumber) {
  VStrataTableProxy* table = block ? block->fDefaultTable : nullptr;
  calcrec** line = block ? block->fCurrentFormula : nullptr;
  // Position -1 marks no token; only the formula text of the block's current line is kept.
  return Raise(new VSyntaxErrorQ7(number, tableNumber, table, line, -1));
}

VError zsyntax(int16_t number, runtimeq7Link* link) { return SyntaxError(link ? link->fBlock : nullptr, number, 0); }

VError procerr(calcblock* block, int32_t index, int16_t number) {
  return ThrowErrorQ7(block, number, kSTR_CommandActions, index, nullptr);
}

VError procerr7(calcblock* block, int32_t index, int16_t number) {
  VError code = procerr(block, index, number);
  // The push comes first, then the process's language error is set to the same number.
  SetLanguageError(block, number);
  return code;
}

VError procerr8(calcblock* block, int32_t index, int16_t number) { return procerr7(block, index, number); }

VError procerr10(calcblock* block, int32_t index, int16_t number, const VString& detail) {
  VError code = ThrowErrorQ7(block, number, kSTR_CommandActions, index, &detail);
  SetLanguageError(block, number);
  return code;
}

VError procerr3(calcblock*, int32_t index, int16_t number, int32_t value) {
  // Value 42 gives the detail string (92, 6) followed by "42".
  VString detail = Str(kSTR_DetailPrefixes, 6);
  detail.AppendLong(value);
  return Raise(new VErrorQ7_generic(number, Str(kSTR_CommandActions, index), detail));
}

VError procerr4(calcblock* block, int32_t index, int16_t number, int16_t table, int32_t field) {
  VString detail = Str(kSTR_DetailPrefixes, 7), name;
  if (VStrataTableProxy* proxy = GetCritHandle(table)) proxy->GetName(name);
  detail.AppendString(name);
  // Table 3 and field 5 give the detail (92, 7), the table name, (92, 8), then "5"; field -1
  // leaves the field out.
  if (field >= 0) detail.AppendString(Str(kSTR_DetailPrefixes, 8)).AppendLong(field);
  VError code = Raise(new VErrorQ7_generic(number, Str(kSTR_CommandActions, index), detail));
  SetLanguageError(block, number);
  return code;
}

VError procerr5(calcblock* block, int32_t index, int16_t number, const VString& text) {
  VString detail = Str(kSTR_DetailPrefixes, 1);
  detail.AppendString(text);
  VError code = Raise(new VErrorQ7_generic(number, Str(kSTR_CommandActions, index), detail));
  SetLanguageError(block, number);
  return code;
}

VError procerr5(calcblock* block, int32_t index, int16_t number, const kelp::VFile* file) {
  return procerr5(block, index, number, file ? file->GetPath().GetPath() : VString());
}

VError procerr5(calcblock* block, int32_t index, int16_t number, const kelp::VFolder* folder) {
  return procerr5(block, index, number, folder ? folder->GetPath().GetPath() : VString());
}

VError ThrowFileErrorQ7IfNecessary(calcblock* block, int32_t index, VError code, const VString& text) {
  // CurrentTaskErrorToErrorQ7 never answers 0, so a language error is always raised here, -1 when
  // nothing maps.
  return procerr5(block, index, CurrentTaskErrorToErrorQ7(code), text);
}

VError ThrowFileErrorQ7IfNecessary(calcblock* block, int32_t index, VError code, const kelp::VFile* file) {
  return procerr5(block, index, CurrentTaskErrorToErrorQ7(code), file);
}

VError ThrowFileErrorQ7IfNecessary(calcblock* block, int32_t index, VError code, const kelp::VFolder* folder) {
  return procerr5(block, index, CurrentTaskErrorToErrorQ7(code), folder);
}

VError procerr_plugin_notloaded(calcblock*, int32_t index, int16_t number, const VString& failure, const VString& name,
                                const VString& version) {
  // The user-generated error that says which command failed.
  auto* user = new kelp::VErrorBase(kelp::MakeVError(kCOMPONENT_Q7RT, kelp::uLONG(-1)));
  // This first error has the number -1 and names the failing command; its code is dropped and the
  // second push's code is returned.
  user->SetParameter(kelp::kErrorActionDescriptionKey, Str(kSTR_CommandActions, index));
  Raise(user);
  VString detail = name;
  // Name "Tool" with version "2" gives "Tool (2)"; an empty version leaves "Tool".
  if (!version.IsEmpty()) detail.AppendUTF8(" (").AppendString(version).AppendUTF8(")");
  return Raise(new VErrorQ7_generic(number, failure, detail));
}

VError procerrSQL(calcblock* block, int32_t index, int16_t number, const VString& text) {
  return ThrowErrorQ7(block, number, kSTR_SQLActions, index, &text);
}

VError procerrXML(calcblock* block, int32_t index, int16_t number, const VString& text) {
  return ThrowErrorQ7(block, number, kSTR_SQLActions, index, &text);
}

VError procerrSQLODBCCmdLang(calcblock*, int32_t nativeNumber, const VString& message, VError code,
                             const VString& action) {
  return Raise(new VErrorQ7_odbc(code, nativeNumber, message, action));
}

VError procerrBeginEndSQL(calcblock* block, VError code, const VString& message, const VString* formula, int32_t start,
                          int32_t end, bool display) {
  // The message becomes a format text later: its own percent signs must stay literal.
  VString doubled;
  for (kelp::VIndex i = 0; i < message.GetLength(); ++i) {
    doubled.AppendUniChar(message[i]);
    // "50% done" becomes "50%% done", so a later formatting pass turns it back into a single
    // percent sign.
    if (message[i] == u'%') doubled.AppendUniChar(u'%');
  }
  kelp::VErrorBase* error = formula ? new VErrorQ7_SQL(code, doubled, *formula, start, end) : new VErrorQ7_SQL(code, doubled);
  // Unlike the other raisers, this one goes through the display path and can show the error at
  // once.
  return ThrowErrorAndRelease(block, error, display);
}

VError procerrQueryBySQL(calcblock* block, VError code, const VString& message) {
  return procerrBeginEndSQL(block, code, message, nullptr, 0, 0, false);
}

VError procerrSOAP(calcblock*, int32_t index, int16_t number, const char* bytes, int32_t length, VString& outText) {
  const VString action = Str(kSTR_SOAPActions, index);
  outText = action;
  // Null bytes or a length of 0 or less give an empty text, so outText is then the action followed
  // by " : ".
  outText.AppendUTF8(" : ").AppendString(VString(std::string_view(bytes ? bytes : "", bytes && length > 0 ? size_t(length) : 0)));
  // The action is both the parameter and the start of the detail, so the description repeats it
  // inside the parentheses.
  return Raise(new VErrorQ7_generic(number, action, outText));
}

// ------------------------------------------------------------------------------------------------
// Reading and translating

int16_t GetErrorQ7FromErrorContext(const kelp::VErrorContext* context) {
  // A null or empty context means no error, 0; -1 means errors exist but none belongs to the
  // language.
  if (!context || context->IsEmpty()) return 0;
  const auto& errors = context->GetErrors();
  // The newest error is checked first, so a language error pushed last wins over one pushed
  // earlier.
  if (errors.back()->GetComponent() == kCOMPONENT_Q7RT) return ErrorQ7Number(errors.back()->GetError());
  if (errors.front()->GetComponent() == kCOMPONENT_Q7RT) return ErrorQ7Number(errors.front()->GetError());
  return -1;
}

int16_t PosixErrorToErrorQ7(int systemError) {
  switch (systemError) {
    case EPERM: case EACCES: return -45;  // locked
    case ENOENT: return -43;              // file not found
    case EEXIST: return -48;              // duplicate name
    case EINVAL: return -50;              // bad parameter
    case ENOTEMPTY: return -47;           // busy (a folder that is not empty)
    default: return 0;
  }
}

int16_t GenericVFileErrorToMacErr(VError code) {
  switch (code) {
    case kelp::VE_FILE_LOCKED: case kelp::VE_FILE_ACCESS_DENIED: return -45;
    case kelp::VE_MEMORY_FULL: return -108;
    case kelp::VE_STREAM_EOF: return -39;
    case kelp::VE_RESOURCE_NOT_FOUND: return -192;
    case kelp::VE_FILE_NOT_FOUND: return -43;
    case kelp::VE_INVALID_PATH: return -37;
    case kelp::VE_FOLDER_NOT_FOUND: return -120;
    case kelp::VE_FOLDER_NOT_EMPTY: case kelp::VE_FILE_BUSY: return -47;
    case kelp::VE_DISK_FULL: return -34;
    default: return 0;
  }
}

int16_t CurrentTaskErrorToErrorQ7(VError code) {
  // The copy keeps the walk safe from pushes made by whatever it calls.
  const auto errors = kelp::GetCurrentErrorContext().GetErrors();
  bool eligible = false;
  // The walk starts from the newest error and only counts from the first one whose code equals the
  // given code, so errors pushed after it are ignored.
  for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
    const kelp::VErrorBase* error = it->Get();
    if (error->GetError() == code) eligible = true;
    if (!eligible) continue;
    if (error->GetComponent() == kelp::kCOMPONENT_CARBON) {
      // A platform error keeps its low 16 bits; one whose low bits are 0 is passed over and the
      // walk goes on.
      if (int16_t number = int16_t(int32_t(error->GetNumber()))) return number;
    } else if (error->GetComponent() == kelp::kCOMPONENT_POSIX) {
      // For example, a POSIX ENOENT pushed below a VE_FILE_NOT_FOUND with the same code yields
      // -43.
      if (int16_t number = PosixErrorToErrorQ7(int(error->GetNumber()))) return number;
    }
  }
  // When no stacked error maps, the code alone decides; for example VE_DISK_FULL gives -34.
  if (int16_t number = GenericVFileErrorToMacErr(code)) return number;
  return -1;
}

bool errorStringLookup(int32_t number, VString& text) {
  text.Clear();
  // The table is searched by absolute value, so -43 and 43 both read string (90, 9).
  const int32_t m = number < 0 ? -number : number;
  // From 9001 on either sign the key carries the sign, so -9002 looks up "Error-9002" and
  // otherwise falls back to "Error -9002".
  if (m >= 9001) {
    VString key("Error");
    key.AppendLong(number);
    if (LocalizeQ7String(key, text)) return true;
    text = VString("Error ");
    text.AppendLong(number);
    return false;
  }
  static const struct {
    int32_t number, index;
  } kTexts[] = {{17, 21},  {27, 22},   {33, 2},    {34, 3},    {35, 49},   {36, 4},   {37, 5},  {38, 50},
                {39, 6},   {40, 7},    {42, 8},    {43, 9},    {44, 10},   {45, 11},  {46, 10}, {47, 12},
                {48, 13},  {49, 12},   {51, 51},   {54, 52},   {108, 23},  {120, 53}, {124, 54}, {128, 24},
                {200, 47}, {201, 48},  {1000, 19}, {4100, 25}, {4101, 26}, {8150, 27}, {8151, 28}};
  bool found = false;
  for (const auto& entry : kTexts) {
    if (entry.number == m) {
      found = gs(text, kSTR_SystemErrors, entry.index);
      break;
    }
  }
  // A known number whose string is missing or empty still gets the generic prefix (90, 1) followed
  // by the number, and answers false.
  if (!found || text.IsEmpty()) {
    text = Str(kSTR_SystemErrors, 1);
    text.AppendLong(number);
    return false;
  }
  return true;
}

// ------------------------------------------------------------------------------------------------
// Notifications

void NotifyStoredProcError(int32_t methodNumber, int32_t number) {
  // Error 0 means success, so nothing is shown.
  if (number == 0) return;
  VString methodName;
  if (methodNumber != 0) {
    if (VQ7Database* database = VQ7Database::GetApplicationDatabase()) {
      if (VMethodList_resource* methods = database->GetMethodList()) {
        // Adopting the retained info releases it when method goes out of scope; the name stays
        // empty when the number is unknown.
        auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(methods->RetainMethodInfo(methodNumber));
        if (method) method->GetName(methodName);
      }
    }
  }
  VString errorText;
  // For example, 1005 reads (35, 5), 12 reads (29, 12), -43 is written as "-43", and -20005 reads
  // (159, 5).
  if (number >= 1001) gs(errorText, kSTR_LanguageErrors1000, number - 1000);
  else if (number >= 1) gs(errorText, kSTR_LanguageErrors, number);
  else if (number >= -20000) errorText.AppendLong(number);
  else gs(errorText, kSTR_CompilerRuntimeErrors, -20000 - number);
  // "^0" takes the error text and "^1" the method name, in one pass so that neither is searched
  // inside the other.
  const VString pattern = Str(kSTR_Notifications, 11);
  VString message;
  for (kelp::VIndex i = 0; i < pattern.GetLength(); ++i) {
    // A "^" not followed by 0 or 1, or standing last, is copied as is.
    if (pattern[i] == u'^' && i + 1 < pattern.GetLength() && (pattern[i + 1] == u'0' || pattern[i + 1] == u'1')) {
      // With the pattern "^1 failed: ^0", the method name and error text are placed in that order,
      // and a "^" inside either is not expanded again.
      message.AppendString(pattern[i + 1] == u'0' ? errorText : methodName);
      ++i;
    } else {
      message.AppendUniChar(pattern[i]);
    }
  }
  InstallNotification(message, true);
}

namespace {
const VUserNotificationHost* sNotificationHost = nullptr;
}  // namespace

void SetUserNotificationHost(const VUserNotificationHost* host) { sNotificationHost = host; }

void InstallNotification(const VString& text, bool critical) {
  if (text.IsEmpty()) return;
  // Without a host, or in the foreground, only the system notification is shown.
  if (sNotificationHost && sNotificationHost->isApplicationInBackground()) {
    // A delivered user notification ends the call; otherwise attention is requested and the system
    // notification follows.
    if (sNotificationHost->deliver(VString(), text)) return;
    sNotificationHost->requestUserAttention(critical);
  }
  // The critical flag is the only option passed; a non-critical notice passes 0.
  kelp::VSystem::DisplayNotification(VString(), text, critical ? kelp::uLONG(kelp::kNOTIFICATION_CRITICAL) : 0u);
}
