// Language errors: the errors of the language's own component 'Q7RT', the functions that raise them
// for a running method, the translation of platform and system error codes into the language's legacy
// numbers, the lookup of their texts, and the notice of a failed method run on the server.
//
// A language error is an error object pushed on the current task's error stack; the language context
// checks the stack after each command. Its number is the 16-bit language error number, sign-extended
// to 32 bits in the code.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class calcblock;
class VDBLanguageContext;
class VStrataTableProxy;
struct calcrec;
struct runtimeq7Link;

namespace kelp {
class VFile;
class VFolder;
class VValueBag;
}  // namespace kelp

// The component of the language's errors.
inline constexpr kelp::OsType kCOMPONENT_Q7RT = kelp::MakeOsType("Q7RT");

// The code of language error number: 'Q7RT' in the upper 32 bits, the number sign-extended to 32 bits
// in the lower ones (-43 is stored as 0xFFFFFFD5).
constexpr kelp::VError MakeErrorQ7(int16_t number) {
  return kelp::MakeVError(kCOMPONENT_Q7RT, kelp::uLONG(int32_t(number)));
}
// The language error number of a code: its low 16 bits read as a signed number.
constexpr int16_t ErrorQ7Number(kelp::VError code) { return int16_t(kelp::NumberOfError(code) & 0xFFFF); }

// Syntax errors raised by the command dispatch.
inline constexpr int16_t kErrorQ7UnknownCommand = 33;         // no routine for the command number
inline constexpr int16_t kErrorQ7NotPreemptiveSafe = -10530;  // the command may not run in a preemptive process

// String groups of the language's error texts.
enum : int32_t {
  kSTR_LanguageErrors = 29,       // index = error number, 1 to 999
  kSTR_LanguageErrors1000 = 35,   // index = error number - 1000
  kSTR_SystemErrors = 90,         // texts of system error numbers; 1 is the generic prefix
  kSTR_CommandActions = 91,       // action texts of command errors
  kSTR_DetailPrefixes = 92,       // 1 path or name, 6 number, 7 table name, 8 field number
  kSTR_SQLActions = 93,           // SQL and XML actions
  kSTR_SOAPActions = 94,
  kSTR_Notifications = 100,       // 11: a method run on the server failed
  kSTR_SyntaxFrame = 142,         // 3 opening, 5 separator, 4 closing
  kSTR_TokenKinds = 143,          // names of token kinds, index = kind
  kSTR_CompilerRuntimeErrors = 159,  // index = -number - 20000
};

// ------------------------------------------------------------------------------------------------
// Error classes

// A language error with a detail text; its description is the text of its number (with the
// placeholders "{name}" filled from its parameters) followed by " (detail)".
class VErrorQ7_generic : public kelp::VErrorBase {
 public:
  explicit VErrorQ7_generic(int16_t number);
  // The action text goes to the parameter "action_description".
  VErrorQ7_generic(int16_t number, const kelp::VString& action, const kelp::VString& detail);

  const kelp::VString& GetDetail() const { return fDetail; }
  void GetErrorDescription(kelp::VString& out) const override;

 private:
  kelp::VString fDetail;  // may be empty
};

// An error that points into a formula: its text and the faulty part [start, end) in characters.
class VErrorQ7_formula : public kelp::VErrorBase {
 public:
  // The text of a token line, the token at byte position marked (-1: none). Without a line the text
  // is null and the part 0..0.
  VErrorQ7_formula(kelp::VError code, VStrataTableProxy* table, calcrec** line, int32_t position);
  VErrorQ7_formula(kelp::VError code, const kelp::VString& formula, int32_t start, int32_t end);

  // False when the error carries no formula.
  bool HasFormula() const { return fHasFormula; }
  const kelp::VString& GetFormula() const { return fFormula; }
  int32_t GetStart() const { return fStart; }
  int32_t GetEnd() const { return fEnd; }

 private:
  kelp::VString fFormula;
  bool fHasFormula = false;
  int32_t fStart = 0;  // -1 when no token is marked
  int32_t fEnd = 0;
};

// A syntax error: its number, the table the failing code ran for (0 = none), or the token kinds that
// were expected instead.
class VSyntaxErrorQ7 : public VErrorQ7_formula {
 public:
  VSyntaxErrorQ7(int16_t number, int16_t tableNumber, VStrataTableProxy* table = nullptr, calcrec** line = nullptr,
                 int32_t position = -1);
  VSyntaxErrorQ7(int16_t number, VStrataTableProxy* table, calcrec** line, int32_t position,
                 const std::vector<uint8_t>& expected);

  int16_t GetTableNumber() const { return fTableNumber; }
  const std::vector<uint8_t>& GetExpectedKinds() const { return fExpected; }
  void GetErrorDescription(kelp::VString& out) const override;

 private:
  int16_t fTableNumber;           // 0 when the error names no table
  std::vector<uint8_t> fExpected;  // token kinds; 0 entries are skipped
};

// An error of an SQL statement: the server's message is its description.
class VErrorQ7_SQL : public VErrorQ7_formula {
 public:
  VErrorQ7_SQL(kelp::VError code, const kelp::VString& message, const kelp::VString& formula, int32_t start,
               int32_t end);
  VErrorQ7_SQL(kelp::VError code, const kelp::VString& message);

  const kelp::VString& GetMessage() const { return fMessage; }
  void GetErrorDescription(kelp::VString& out) const override;

 private:
  kelp::VString fMessage;
};

// An error of an outside SQL data source, with the driver's native number and message.
class VErrorQ7_odbc : public kelp::VErrorBase {
 public:
  VErrorQ7_odbc(kelp::VError code, int32_t nativeNumber, const kelp::VString& message, const kelp::VString& action);

  int32_t GetNativeNumber() const { return fNativeNumber; }
  void GetErrorDescription(kelp::VString& out) const override;

 private:
  int32_t fNativeNumber;
  kelp::VString fMessage;
};

// A runtime error n of compiled code: number -20000 - n, text (159, n).
class VErrorQ7_compiler_runtime : public kelp::VErrorBase {
 public:
  explicit VErrorQ7_compiler_runtime(int16_t number) : kelp::VErrorBase(MakeErrorQ7(number)) {}
  void GetErrorDescription(kelp::VString& out) const override;
};

// The localizer of the component 'Q7RT': describes any code by its number (errorStringLookup, then the
// language's error messages). Registered by the raisers on first use, or by Register.
class VErrorLocalizer : public kelp::VObject, public kelp::ILocalizer {
 public:
  static void Register();

  kelp::DialectCode GetLocalizationLanguage() const override;
  bool LocalizeErrorMessage(kelp::VError code, kelp::VString& text) const override;
  bool LocalizeStringWithKey(const kelp::VString& key, kelp::VString& text) const override;
  bool LocalizeStringWithDotStringsKey(const kelp::VString& key, kelp::VString& text) const override;
  kelp::VValueBag* RetainGroupBag(const kelp::VString& name) const override;
};

// ------------------------------------------------------------------------------------------------
// Pushing

// Pushes the error on the current task's error stack and drops the caller's reference; answers its
// code (0 for a null error, which pushes nothing). Without a block the error is shown at once; with a
// block and display it is shown at once in the application database's process context; otherwise
// it waits for the language context's check after the command.
kelp::VError ThrowErrorAndRelease(calcblock* block, kelp::VErrorBase* error, bool display);
// The same push; never shows anything.
kelp::VError ThrowErrorAndReleaseNoDisplay(kelp::VErrorBase* error);

// How errors are shown at once (the error dialog): called with the language context to show them in,
// null outside any execution. Until one is installed, errors shown at once stay on the stack.
using ErrorQ7Displayer = void (*)(VDBLanguageContext* context);
void SetErrorQ7Displayer(ErrorQ7Displayer displayer);
// The process language context of the application database, for errors shown at once; until one is
// installed, none (the error is then shown without a context).
using ProcessLanguageContextReader = VDBLanguageContext* (*)();
void SetProcessLanguageContextReader(ProcessLanguageContextReader reader);

// ------------------------------------------------------------------------------------------------
// Raising by number (each pushes without display and answers the code)

kelp::VError ThrowErrorQ7(calcblock* block, int16_t number);
kelp::VError ThrowErrorQ7(calcblock* block, int16_t number, const kelp::VString& action);
// Action = string (group, index), "STR# group,index" when missing; detail = the text (null: none).
kelp::VError ThrowErrorQ7(calcblock* block, int16_t number, int32_t group, int32_t index, const kelp::VString* detail);
// The error's parameters receive every attribute of the bag, as text.
kelp::VError ThrowErrorQ7(calcblock* block, int16_t number, const kelp::VValueBag& bag);
kelp::VError ThrowErrorQ7WithPath(calcblock* block, int16_t number, const kelp::VString& path);

// Raises syntax error number for the block (null: outside any execution) on the line it executes,
// with tableNumber.
kelp::VError SyntaxError(calcblock* block, int16_t number, int16_t tableNumber);
// SyntaxError on the calcblock of a command call, table 0. A null link raises it without a block.
kelp::VError zsyntax(int16_t number, runtimeq7Link* link);

// Command errors: the action is string (91, index).
kelp::VError procerr(calcblock* block, int32_t index, int16_t number);
// As procerr, then the process's language error becomes number.
kelp::VError procerr7(calcblock* block, int32_t index, int16_t number);
kelp::VError procerr8(calcblock* block, int32_t index, int16_t number);
kelp::VError procerr10(calcblock* block, int32_t index, int16_t number, const kelp::VString& detail);
// Detail = string (92, 6) + value.
kelp::VError procerr3(calcblock* block, int32_t index, int16_t number, int32_t value);
// Detail = string (92, 7) + the table's name [+ string (92, 8) + field when field >= 0]; sets the
// language error.
kelp::VError procerr4(calcblock* block, int32_t index, int16_t number, int16_t table, int32_t field);
// Detail = string (92, 1) + the text, file path or folder path; sets the language error.
kelp::VError procerr5(calcblock* block, int32_t index, int16_t number, const kelp::VString& text);
kelp::VError procerr5(calcblock* block, int32_t index, int16_t number, const kelp::VFile* file);
kelp::VError procerr5(calcblock* block, int32_t index, int16_t number, const kelp::VFolder* folder);
// procerr5 with the legacy number of a platform error code (never 0).
kelp::VError ThrowFileErrorQ7IfNecessary(calcblock* block, int32_t index, kelp::VError code, const kelp::VString& text);
kelp::VError ThrowFileErrorQ7IfNecessary(calcblock* block, int32_t index, kelp::VError code, const kelp::VFile* file);
kelp::VError ThrowFileErrorQ7IfNecessary(calcblock* block, int32_t index, kelp::VError code,
                                         const kelp::VFolder* folder);
// A plug-in command whose plug-in did not load: a user error (-1) with string (91, index), then the
// language error with the plug-in's failure message (VQ7Plugin::GetFailureMessage) and its name and
// version ("name (version)", or the name alone without a version).
kelp::VError procerr_plugin_notloaded(calcblock* block, int32_t index, int16_t number, const kelp::VString& failure,
                                      const kelp::VString& name, const kelp::VString& version);
kelp::VError procerrSQL(calcblock* block, int32_t index, int16_t number, const kelp::VString& text);
kelp::VError procerrXML(calcblock* block, int32_t index, int16_t number, const kelp::VString& text);
kelp::VError procerrSQLODBCCmdLang(calcblock* block, int32_t nativeNumber, const kelp::VString& message,
                                   kelp::VError code, const kelp::VString& action);
// An SQL error with every "%" of message doubled; formula may be null.
kelp::VError procerrBeginEndSQL(calcblock* block, kelp::VError code, const kelp::VString& message,
                                const kelp::VString* formula, int32_t start, int32_t end, bool display);
kelp::VError procerrQueryBySQL(calcblock* block, kelp::VError code, const kelp::VString& message);
// outText = string (94, index) + " : " + the UTF-8 bytes; it is also the detail.
kelp::VError procerrSOAP(calcblock* block, int32_t index, int16_t number, const char* bytes, int32_t length,
                         kelp::VString& outText);

// ------------------------------------------------------------------------------------------------
// Reading and translating

// The language error number that a list of errors stands for: 0 for none; the newest error's number
// when it is a language error; else the oldest's when that one is; else -1.
int16_t GetErrorQ7FromErrorContext(const kelp::VErrorContext* context);
// The legacy number of a platform error, by the system errors pushed with it on the current task's
// stack (at or below it), else by the code itself; -1 when nothing maps. Never 0.
int16_t CurrentTaskErrorToErrorQ7(kelp::VError code);
// The legacy number of a platform file error from the code alone; 0 when it has none.
int16_t GenericVFileErrorToMacErr(kelp::VError code);
// The legacy number of a system (errno) error; 0 when it has none.
int16_t PosixErrorToErrorQ7(int systemError);
// The text of a system or legacy number into text; true when a specific text was found. Otherwise the
// text is the generic prefix followed by the number ("Error " and the number from 9001 on, either
// sign).
bool errorStringLookup(int32_t number, kelp::VString& text);

// ------------------------------------------------------------------------------------------------
// Notifications

// Tells the user that a method run on the server (number, 0 for none) failed with error number (0:
// nothing is shown).
void NotifyStoredProcError(int32_t methodNumber, int32_t number);
// Shows text (nothing when empty) as a system notification, urgent when critical. While the program
// is in the background the user notifications of the window layer tell the person first.
void InstallNotification(const kelp::VString& text, bool critical);

// What the window layer gives the notifications (ui installs it: InstallUserNotifications). Until
// then the program is never in the background.
struct VUserNotificationHost {
  bool (*isApplicationInBackground)();
  // Delivers a user notification; whether it was delivered.
  bool (*deliver)(const kelp::VString& title, const kelp::VString& text);
  void (*requestUserAttention)(bool critical);
};
void SetUserNotificationHost(const VUserNotificationHost* host);
