// VCallScriptPHP: the PHP context of a process. It runs a PHP script file or one PHP function called
// with language values as JSON parameters through the interpreter (a FastCGI responder), reads the
// reply (header block, body, error output, the function's result) and stores the result; the PHP
// commands (1058 to 1061) and the interpreter's options work through it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VDBLanguageContext;
class VFastCGI;
class VQ7Database;
struct runtimeq7Link;
namespace kelp {
class VFolder;
}

constexpr kelp::OsType kCOMPONENT_PHP = kelp::MakeOsType("PHP_");
// The interpreters are being stopped, or a parameter cannot be converted or read.
constexpr kelp::VError VE_PHP_CANNOT_RUN = kelp::MakeVError(kCOMPONENT_PHP, 2);
constexpr kelp::VError VE_PHP_NOTHING_TO_RUN = kelp::MakeVError(kelp::MakeOsType("kelp"), 3);
constexpr kelp::VError VE_PHP_TEXT_TOO_LONG = kelp::MakeVError(kelp::MakeOsType("kelp"), 107);
constexpr kelp::VError VE_PHP_SCRIPT_NOT_FOUND = kelp::MakeVError(kelp::MakeOsType("kelp"), 600);
// The interpreter could not be started.
constexpr kelp::VError VE_PHP_CANNOT_START = kelp::MakeVError(kelp::MakeOsType("FCGI"), 200);

// The exchange with the helper script.
inline constexpr const char* PHP_MAIN_SCRIPT_FILE_NAME = "_Q7_Execute_PHP.php";
inline constexpr const char* QUIT_PHP_FUNCTION_NAME = "quit_q7_php";
inline constexpr const char* RELAUNCH_PHP_FUNCTION_NAME = "relaunch_q7_php";
inline constexpr const char* COUNT_OF_RUNNING_SCRIPTS_FUNCTION_NAME = "count_of_running_scripts";
inline constexpr const char* ENV_VAR_SCRIPTPATH = "_Q7_ScriptPath";
inline constexpr const char* ENV_VAR_SCRIPTPATH_VALUE_FOR_NATIVE_PHP = "php_command";
inline constexpr const char* ENV_VAR_PROCESSNUM = "_Q7_Process";
inline constexpr const char* ENV_VAR_FUNCTION = "_Q7_FunctionName";
inline constexpr const char* ENV_VAR_PARAM_JSON = "_Q7_FunctionParams";
inline constexpr const char* ENV_VAR_UTF8_AND_JSON = "_Q7_UTF8_AND_JSON";
inline constexpr const char* HEADER_FUNCTION_RESULT = "X-Q7-FunctionResult";
inline constexpr const char* HEADER_ERROR_PREFIX = "X-Q7PHP-Error-";
inline constexpr const char* HEADER_ERROR_PHP_FATAL = "X-Q7PHP-Error-php-interpreter";

// The options of commands 1059 and 1060.
enum : int32_t {
  kPHPOption_Text = 1,
  kPHPOption_RawResult = 2,
  kPHPOption_TimeOut = 3,
  kPHPOption_RefreshHelperPath = -123,
};

// The folder that holds the php.ini the interpreter reads: the database's "Resources" folder; for a
// database this program opens as a client of a server, whose "Resources" folder the server fills,
// the database's own folder in the user's application folder instead. Retained, or null.
kelp::VFolder* RetainPHPiniFolder(VQ7Database* database, bool create);

// An option with a persistent value and a value for the next run only.
template <class T>
struct VPHPOption {
  T fValue{};
  T fNextCallValue{};
  bool fNextCall = false;
  const T& InForce() const { return fNextCall ? fNextCallValue : fValue; }
  void Set(const T& value, bool nextCallOnly) {
    if (nextCallOnly) {
      fNextCallValue = value;
      fNextCall = true;
    } else {
      fValue = value;
      fNextCall = false;
    }
  }
};

class VCallScriptPHP : public kelp::VObject, public kelp::IRefCountable {
 public:
  using HeaderMap = std::multimap<kelp::VString, kelp::VString>;

  // A context of database (retained; may be null) for a language context (not retained) and the
  // language process number of its owner. Registers it among the live contexts and makes its own
  // client for the configured address and port.
  VCallScriptPHP(VQ7Database* database, VDBLanguageContext* context, int32_t processNumber);

  // The commands.
  static void DoCallScript(runtimeq7Link* link);
  static void DoSetOption(runtimeq7Link* link);
  static void DoGetOption(runtimeq7Link* link);
  static void DoGetMoreResults(runtimeq7Link* link);
  // The context of the link's language context, made and attached on first use; null without a
  // command block or a language context.
  static VCallScriptPHP* _Get(runtimeq7Link* link);

  // Runs a script file (path: a system path, or a "file://" URL of a POSIX path; empty: none) or,
  // without one, the function with parameters (a JSON array text; null: none).
  kelp::VError RunScript(const kelp::VString& path, const kelp::VString& function, const kelp::VString* parameters);
  void RunScript(runtimeq7Link* link);
  void GetMoreResults(runtimeq7Link* link);

  // What the last run left.
  const std::string& GetOutput() const { return fOutput; }
  const std::string& GetErrorOutput() const { return fErrorOutput; }
  const std::string& GetFunctionResult() const { return fFunctionResult; }
  const HeaderMap& GetHeaders() const { return fHeaders; }
  const HeaderMap& GetErrors() const { return fErrors; }
  bool HasErrors() const { return fHasErrors; }
  // The variables of the last request sent (kept for the tests; the secret is not among them).
  const std::map<kelp::VString, kelp::VString>& GetLastRequestVariables() const { return fLastVariables; }

  // The process numbers of the live contexts that run a script.
  static void GetRunningScriptsInfos(std::vector<int32_t>& outProcesses);
  // Stops the interpreters (see the .cpp); false when a quit is under way or, without force, when a
  // context runs a script. The application calls it with (true, true) when it quits and when a
  // database is about to close.
  static bool QuitQ7HandledFastCGI(bool force, bool resetForcedSettings);
  // The probe: true when the interpreter answered "phpversion" through the helper with output and
  // without error output.
  static bool SendDummyRequest(VFastCGI* client);
  // The interpreter to launch ("php-fcgi-q7" of the interpreter folder, else the system's php-cgi);
  // empty when it does not exist.
  static void GetDefaultExecutablePath(kelp::VString& outSystemPath, kelp::VString& outPosixPath);
  // The helper script of the interpreter folder; empty when it does not exist.
  static void GetDefaultMainScriptPosixPath(kelp::VString& outPath, bool refresh);
  // A database opened: the php.ini upkeep runs again at the next run.
  static void ResetPHPiniFileUpdated();

  // Converts parameters first..count of link into a JSON array text; the first failure is answered
  // and empties out ("[]" with no parameter).
  static kelp::VError _ParametersToJSON(runtimeq7Link* link, int32_t first, kelp::VString& out);

 protected:
  ~VCallScriptPHP() override;

 private:
  kelp::VError _RunScript();
  kelp::VError _Start();
  void _ClearScriptParameters();
  void _SetCurrentFCGIEnvironmentVariables(VFastCGI* client);
  void _ParseResult();
  bool _DecodeResult(runtimeq7Link* link, int32_t index, const std::string& buffer);
  void _UpdatePHPini();
  void _CreateMyFastCGIClient();

  VFastCGI* fClient = nullptr;  // own reference
  bool fSettingsRead = false;
  bool fOutsideInterpreter = false;
  VQ7Database* fDatabase = nullptr;  // retained
  VDBLanguageContext* fContext = nullptr;
  bool fRunning = false;
  kelp::VString fHelperPath;
  kelp::VString fScriptPosixPath;
  kelp::VString fScriptSystemPath;
  kelp::VString fFunctionName;
  kelp::VString fParameters;
  int32_t fProcessNumber = 0;
  VPHPOption<bool> fRawResult;
  VPHPOption<kelp::VString> fTextOption;
  VPHPOption<int32_t> fTimeOut;
  bool fHasErrors = false;
  std::string fInputData;
  std::string fOutput;
  std::string fErrorOutput;
  std::string fFunctionResult;
  kelp::sLONG fApplicationStatus = -1;
  kelp::sLONG fProtocolStatus = -1;
  HeaderMap fHeaders;
  HeaderMap fErrors;
  std::map<kelp::VString, kelp::VString> fLastVariables;

  static std::recursive_mutex sCallScriptPHPMutex;
  static std::vector<VCallScriptPHP*> sVectorOfCallScriptPHPs;
  static bool sIsQuittingTheFastCGI;
  static bool sPHPiniFileUpdated;
  static kelp::VString sMainScriptPosixPath;
  static kelp::VString sDefaultExecutablePosixPath;
  static kelp::VString sDefaultExecutableSystemPath;
};

// Reads a reply of the interpreter: the leading header block of ioOutput into headers (and out of
// ioOutput unless rawResult), the "X-Q7PHP-Error-*" headers and any error output into errors, the
// Base64 "X-Q7-FunctionResult" into functionResult (one that is not Base64 is an error). Answers
// whether there are errors.
bool ParsePHPReply(std::string& ioOutput, const std::string& errorOutput, bool rawResult,
                   std::multimap<kelp::VString, kelp::VString>& outHeaders,
                   std::multimap<kelp::VString, kelp::VString>& outErrors, std::string& outFunctionResult);

// Registers the PHP commands in the language's command table.
void RegisterPHPCommands();
