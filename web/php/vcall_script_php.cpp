// The PHP context: runs, the request variables, the reply's header block, error headers and function
// result, parameters to JSON and results back into language values, the options, the php.ini upkeep
// and the stop of the interpreters.
#include "web/php/vcall_script_php.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "core/text/datum.h"
#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/value_proxies.h"
#include "language/syntax/definition/command_table.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vurl.h"
#include "platform/quor/venvironment_variables.h"
#include "process/q7_task.h"
#include "structure/q7_database.h"
#include "structure/q7_folders.h"
#include "web/http_header_tables.h"
#include "web/php/php_ini.h"
#include "web/php/vfastcgi.h"
#include "web/php/vfastcgi_launcher.h"
#include "web/php/vphp_fastcgi_handler.h"

using kelp::VError;
using kelp::VRefPtr;
using kelp::VString;

// Recursive lock that guards the list of live contexts, the quitting flag and the php.ini flag. It
// is taken before the handler's lock.
std::recursive_mutex VCallScriptPHP::sCallScriptPHPMutex;
// Each context constructed and not yet destroyed. Running-script counts and the quit walk over
// this list.
std::vector<VCallScriptPHP*> VCallScriptPHP::sVectorOfCallScriptPHPs;
// True only while QuitQ7HandledFastCGI is working. _RunScript refuses to start a run while it is
// set.
bool VCallScriptPHP::sIsQuittingTheFastCGI = false;
// Set after the first run's php.ini upkeep, so the upkeep happens once until
// ResetPHPiniFileUpdated clears it.
bool VCallScriptPHP::sPHPiniFileUpdated = false;
// Cached helper script path, guarded by sHelperPathMutex. It is empty when the script was not
// found.
VString VCallScriptPHP::sMainScriptPosixPath;
// Both default executable paths are rewritten at each lookup and are empty when the interpreter is
// not executable.
VString VCallScriptPHP::sDefaultExecutablePosixPath;
VString VCallScriptPHP::sDefaultExecutableSystemPath;

namespace {

// The helper path cache is read by the probe while the handler's lock is held, so it has a lock of
// its own that is taken last (never the contexts' lock, which comes before the handler's).
std::mutex sHelperPathMutex;

// A text longer than this is refused with VE_PHP_TEXT_TOO_LONG before it goes into the JSON
// parameters.
constexpr int64_t kMaxJSONTextLength = 357913940;  // 6n + 4 must stay within 2^31 - 1
// Syntax error number raised through zsyntax when a result that must be JSON does not parse.
constexpr int16_t kErrorSyntaxJSON = 59;
// Error code passed to procerr5 when the script file is not found.
constexpr int16_t kErrorFileNotFound = -43;
// Name of the error entry added when the function-result header does not decode.
constexpr const char* kFunctionResultNotBase64 = "X-Q7PHP-Error-FunctionResult";

// These four kinds all travel as JSON numbers and are read with GetReal.
bool IsNumberKind(uint8_t kind) {
  return kind == kCV_Real || kind == kCV_Integer || kind == kCV_Longint || kind == kCV_Float;
}

// ASCII-only lowering. Bytes of UTF-8 text outside A–Z are left as they are.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

bool BeginsWithNoCase(const VString& text, const char* prefix) {
  // rfind with a start of 0 can only match at position 0, so this is a case-blind prefix test.
  return Lower(text.ToUTF8()).rfind(Lower(prefix), 0) == 0;
}

// Strict Base64 (RFC 4648, padding optional, white space ignored); false on any other byte.
bool DecodeBase64(const std::string& text, std::string& out) {
  // Each four symbols give 24 bits and three bytes. For example "TWFu" yields the bytes 'M', 'a',
  // 'n'.
  out.clear();
  uint32_t bits = 0;
  int count = 0;
  size_t padding = 0;
  for (unsigned char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else if (c == '=') { ++padding; continue; }
    else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    else return false;
    // Any symbol after an '=' fails the decode, so padding may only end the text.
    if (padding) return false;  // data after padding
    bits = (bits << 6) | uint32_t(value);
    if (++count == 4) {
      out.push_back(char(bits >> 16));
      out.push_back(char(bits >> 8));
      out.push_back(char(bits));
      bits = 0;
      count = 0;
    }
  }
  // A single leftover symbol holds 6 bits, too few for a byte, so it is rejected. More than two
  // '=' is also rejected.
  if (count == 1 || padding > 2) return false;
  // Two leftover symbols hold 12 bits: one byte, plus 4 padding bits that are shifted away.
  if (count == 2) out.push_back(char(bits >> 4));
  // Three leftover symbols hold 18 bits: two bytes, plus 2 padding bits. For example "TWE=" gives
  // 'M', 'a'.
  if (count == 3) {
    out.push_back(char(bits >> 10));
    out.push_back(char(bits >> 2));
  }
  return true;
}

// An XML Schema number ("12.9", "-3.7e2", "INF", "-INF", "NaN"); 0 for any other text.
double ReadXMLNumber(const std::string& text) {
  // Text made only of blanks, or empty text, reads as 0. Otherwise the blanks at both ends are cut
  // before parsing.
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return 0;
  std::string trimmed = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (trimmed == "INF" || trimmed == "+INF") return HUGE_VAL;
  if (trimmed == "-INF") return -HUGE_VAL;
  if (trimmed == "NaN") return std::nan("");
  char* end = nullptr;
  double value = std::strtod(trimmed.c_str(), &end);
  // strtod also accepts "inf", "nan" and hex forms like "0x1p3". Any i, n or x in the text
  // therefore makes it 0, so only the XML Schema spellings above give infinities or NaN. Trailing
  // garbage also gives 0.
  if (end != trimmed.c_str() + trimmed.size() || Lower(trimmed).find_first_of("inx") != std::string::npos) return 0;
  return value;
}

// The date of a result: a date alone ("2024-03-05") as written; a date and time as the local date of
// that instant, which is how dates are sent (local midnight), so a date sent back comes back the same.
bool ReadResultDate(const std::string& text, datum& out) {
  kelp::VTime time;
  if (!time.FromXMLString(VString(text))) return false;
  kelp::sLONG year, month, day, hour, minute, second, millisecond;
  size_t first = text.find_first_not_of(" \t");
  // A text with no 'T' after its leading blanks is a date alone. The UTC fields are read for it
  // and the local fields otherwise.
  bool dateOnly = first != std::string::npos && text.find('T', first) == std::string::npos;
  if (dateOnly)
    time.GetUTCTime(year, month, day, hour, minute, second, millisecond);
  else
    time.GetLocalTime(year, month, day, hour, minute, second, millisecond);
  // datum takes day, month, year in that order.
  out = datum{int16_t(day), int16_t(month), int16_t(year)};
  return true;
}

// The seconds of a time result: "hh:mm:ss" (as times are sent), else the local wall clock of an XML
// Schema date and time.
bool ReadResultTime(const std::string& text, int32_t& outSeconds) {
  int hours = 0, minutes = 0, seconds = 0, consumed = 0;
  // %n records how far the three numbers reached, and only blanks may follow them. For example
  // "25:30:05" gives 25*3600 + 30*60 + 5 = 91805. A negative hour falls through to the XML
  // reading.
  if (std::sscanf(text.c_str(), " %d:%2d:%2d%n", &hours, &minutes, &seconds, &consumed) == 3 &&
      text.find_first_not_of(" \t", size_t(consumed)) == std::string::npos && hours >= 0) {
    outSeconds = hours * 3600 + minutes * 60 + seconds;
    return true;
  }
  kelp::VTime time;
  if (!time.FromXMLString(VString(text))) return false;
  kelp::sLONG year, month, day, hour, minute, second, millisecond;
  time.GetLocalTime(year, month, day, hour, minute, second, millisecond);
  outSeconds = hour * 3600 + minute * 60 + second;
  return true;
}

VString DateToJSONText(const datum& date) {
  kelp::VTime time;
  // The all-zero date has no instant. It gives an empty text, which the callers send as JSON null.
  if (date.year == 0 && date.month == 0 && date.day == 0) return VString();
  if (!time.FromLocalTime(date.year, date.month, date.day)) return VString();
  VString text;
  time.GetXMLString(text, kelp::XML_TIME_WITH_MILLISECONDS);
  return text;
}

VString TimeToJSONText(int32_t seconds) {
  char text[32];
  // Hours are not wrapped at 24. For example 3725 seconds gives "01:02:05".
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
  return VString(text);
}

// One scalar value of a source as JSON, by its kind.
VError ScalarToJSON(VDataSource* source, uint8_t kind, kelp::VJSONValue& out) {
  if (IsAlphaKind(kind)) {
    VString text;
    // Any non-zero code from the source becomes VE_PHP_CANNOT_RUN, for every kind below.
    if (source->GetString(text) != 0) return VE_PHP_CANNOT_RUN;
    if (text.GetLength() > kMaxJSONTextLength) return VE_PHP_TEXT_TOO_LONG;
    out.SetString(text);
    return kelp::VE_OK;
  }
  if (IsNumberKind(kind)) {
    double number = 0;
    if (source->GetReal(&number) != 0) return VE_PHP_CANNOT_RUN;
    out.SetNumber(number);
    return kelp::VE_OK;
  }
  if (kind == kCV_Boolean) {
    bool flag = false;
    if (source->GetBool(&flag) != 0) return VE_PHP_CANNOT_RUN;
    out.SetBool(flag);
    return kelp::VE_OK;
  }
  if (kind == kCV_Date) {
    datum date{};
    if (source->GetDate(&date) != 0) return VE_PHP_CANNOT_RUN;
    VString text = DateToJSONText(date);
    if (text.IsEmpty()) out.SetNull();
    else out.SetString(text);
    return kelp::VE_OK;
  }
  if (kind == kCV_Time) {
    int32_t seconds = 0;
    if (source->GetTime(&seconds) != 0) return VE_PHP_CANNOT_RUN;
    out.SetString(TimeToJSONText(seconds));
    return kelp::VE_OK;
  }
  if (kind == kCV_Object || kind == kCV_Collection) {
    // Objects and collections are JSON already: PHP receives them as associative and plain arrays.
    if (source->GetJSONValue(out) != 0) return VE_PHP_CANNOT_RUN;
    // An undefined object or collection is sent as JSON null.
    if (out.IsUndefined()) out.SetNull();
    return kelp::VE_OK;
  }
  // Kinds not handled above, such as blobs or pictures, cannot be sent.
  return VE_PHP_CANNOT_RUN;
}

// The pointed array as a nested JSON array of its elements 1 to n.
VError ArrayToJSON(VDataSource* source, uint8_t kind, kelp::VJSONValue& out) {
  VDataSource_array array(source);
  // out keeps its own reference to the array, so the creation reference is released. Elements
  // pushed afterwards still reach out.
  auto* elements = new kelp::VJSONArray();
  out.SetArray(elements);
  elements->Release();
  int32_t count = array.GetCount();
  // Language arrays are read from 1 to count. Element 0 is not sent.
  for (int32_t i = 1; i <= count; ++i) {
    kelp::VJSONValue element;
    switch (kind) {
      // Integer and longint arrays are read as reals, so every numeric array becomes JSON numbers.
      case kCV_RealArray: case kCV_IntegerArray: case kCV_LongintArray: {
        double number = 0;
        if (array.GetReal(i, &number) != 0) return VE_PHP_CANNOT_RUN;
        element.SetNumber(number);
        break;
      }
      case kCV_DateArray: {
        datum date{};
        if (array.GetDate(i, &date) != 0) return VE_PHP_CANNOT_RUN;
        VString text = DateToJSONText(date);
        if (text.IsEmpty()) element.SetNull();
        else element.SetString(text);
        break;
      }
      case kCV_TextArray: case kCV_StringArray: case kCV_UnicodeArray: {
        VString text;
        if (array.GetString(i, text) != 0) return VE_PHP_CANNOT_RUN;
        if (text.GetLength() > kMaxJSONTextLength) return VE_PHP_TEXT_TOO_LONG;
        element.SetString(text);
        break;
      }
      case kCV_BooleanArray: {
        bool flag = false;
        if (array.GetBool(i, &flag) != 0) return VE_PHP_CANNOT_RUN;
        element.SetBool(flag);
        break;
      }
      // Array kinds with no case here, time arrays among them, stop the whole conversion.
      default: return VE_PHP_CANNOT_RUN;
    }
    elements->Push(std::move(element));
  }
  return kelp::VE_OK;
}

VString ProgramSecretForOutsideInterpreter() {
  // Empty when the variable is not set.
  const char* secret = getenv(kFastCGISecretEnvironment);
  return secret ? VString(secret) : VString();
}

// Empties the two text arrays, then fills them with the pairs; false (errors reported) otherwise.
bool FillPairArrays(runtimeq7Link* link, int32_t names, int32_t values, const VCallScriptPHP::HeaderMap& pairs) {
  VDataSource_array_link nameArray(link, names), valueArray(link, values);
  // Resizing to 0 first drops the old elements, so no earlier value survives into the new ones.
  if (!nameArray.ResizeForKindAndReport(0, kCV_Text, 0, true) || !valueArray.ResizeForKindAndReport(0, kCV_Text, 0, true))
    return false;
  if (!nameArray.ResizeForKindAndReport(int32_t(pairs.size()), kCV_Text, 0, true) ||
      !valueArray.ResizeForKindAndReport(int32_t(pairs.size()), kCV_Text, 0, true))
    return false;
  // Array elements are numbered from 1, in the map's iteration order.
  int32_t i = 1;
  for (const auto& [name, value] : pairs) {
    if (!ReportDataSourceError(link->fBlock, nameArray.SetString(i, name), kCV_TextArray, false, 0) ||
        !ReportDataSourceError(link->fBlock, valueArray.SetString(i, value), kCV_TextArray, false, 0))
      return false;
    ++i;
  }
  // The writes reach the language arrays only through Flush. A failure there is reported like any
  // other.
  return ReportDataSourceError(link->fBlock, nameArray.Flush(), kCV_TextArray, false, 0) &&
         ReportDataSourceError(link->fBlock, valueArray.Flush(), kCV_TextArray, false, 0);
}

// An option's value as the commands pass it: the parameter's kind decides the form.
struct OptionValue {
  enum Kind { kText, kBool, kNumber, kNone } kind = kNone;
  VString text;
  bool flag = false;
  int32_t number = 0;
  VString AsText() const {
    if (kind == kBool) return VString(flag ? "true" : "false");
    if (kind == kNumber) return VString(std::to_string(number));
    return text;
  }
  bool AsBool() const {
    // Text is true when it is exactly "true" or a non-zero number. "TRUE" reads as 0 and so as
    // false.
    if (kind == kText) return text.ToUTF8() == "true" || ReadXMLNumber(text.ToUTF8()) != 0;
    return kind == kBool ? flag : number != 0;
  }
  int32_t AsNumber() const {
    // Text is truncated toward zero after clamping to the 32-bit range. For example "12.9" gives
    // 12 and "INF" gives 2147483647.
    if (kind == kText) return int32_t(std::trunc(std::clamp(ReadXMLNumber(text.ToUTF8()), -2147483648.0, 2147483647.0)));
    return kind == kBool ? (flag ? 1 : 0) : number;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Folders and default paths

kelp::VFolder* RetainPHPiniFolder(VQ7Database* database, bool create) {
  if (!database) return nullptr;
  // A remote database keeps its php.ini in its preferences folder and a local one in its resources
  // folder.
  return RetainQ7Folder(database->IsRemote() ? kQ7Folder_DatabasePreferences : kQ7Folder_DatabaseResources, create,
                        database);
}

void VCallScriptPHP::GetDefaultExecutablePath(VString& outSystemPath, VString& outPosixPath) {
  // Looked up each time (a file test): an interpreter installed or removed meanwhile is seen at the
  // next start.
  std::lock_guard lock(sHelperPathMutex);
  // Cleared before the test, so an interpreter that is missing or not executable leaves both
  // outputs empty.
  sDefaultExecutableSystemPath = VString();
  sDefaultExecutablePosixPath = VString();
  kelp::VFilePath path = VFastCGILauncher::GetInterpreterPath();
  if (access(path.GetPath().ToUTF8().c_str(), X_OK) == 0) {
    sDefaultExecutableSystemPath = path.GetPath();
    sDefaultExecutablePosixPath = path.GetPath();
  }
  outSystemPath = sDefaultExecutableSystemPath;
  outPosixPath = sDefaultExecutablePosixPath;
}

void VCallScriptPHP::GetDefaultMainScriptPosixPath(VString& outPath, bool refresh) {
  std::lock_guard lock(sHelperPathMutex);
  // An empty cache is looked up again at every call, so a helper script installed later is found
  // without a refresh.
  if (sMainScriptPosixPath.IsEmpty() || refresh) {
    sMainScriptPosixPath = VString();
    auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_PHP, false, nullptr));
    kelp::VFilePath path = folder ? folder->GetPath() : kelp::VFilePath();
    if (folder && path.ToSubFile(VString(PHP_MAIN_SCRIPT_FILE_NAME)) &&
        VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path))->Exists())
      sMainScriptPosixPath = path.GetPath();
  }
  outPath = sMainScriptPosixPath;
}

void VCallScriptPHP::ResetPHPiniFileUpdated() {
  std::lock_guard lock(sCallScriptPHPMutex);
  // The next run then does the php.ini upkeep again.
  sPHPiniFileUpdated = false;
}

// ---------------------------------------------------------------------------------------------
// Life

VCallScriptPHP::VCallScriptPHP(VQ7Database* database, VDBLanguageContext* context, int32_t processNumber)
    : fDatabase(database), fContext(context), fProcessNumber(processNumber) {
  // The context keeps a reference on the database until the destructor.
  if (fDatabase) fDatabase->Retain();
  fTimeOut.fValue = kPHPClientTimeOut;
  {
    std::lock_guard lock(sCallScriptPHPMutex);
    // The context is registered before its first run can start, so quits and running counts see
    // it.
    sVectorOfCallScriptPHPs.push_back(this);
  }
  GetDefaultMainScriptPosixPath(fHelperPath, false);
  _CreateMyFastCGIClient();
}

VCallScriptPHP::~VCallScriptPHP() {
  bool last = false;
  {
    std::lock_guard lock(sCallScriptPHPMutex);
    auto& live = sVectorOfCallScriptPHPs;
    // Removed first, so last tells whether this was the final live context.
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    last = live.empty();
    if (fClient) {
      fClient->CloseConnexion();
      fClient->Release();
      fClient = nullptr;
    }
    // The application quits the interpreters itself when it quits; a second Quit then finds nothing.
    if (last && VPHPFastCGIHandler::Get().GetSettingBool(kPHPSetting_DynamicInterpreter, fDatabase))
      VPHPFastCGIHandler::Get().Quit();
  }
  if (fDatabase) fDatabase->Release();
}

void VCallScriptPHP::_CreateMyFastCGIClient() {
  VPHPFastCGIHandler& handler = VPHPFastCGIHandler::Get();
  VString address;
  handler.GetSettingString(kPHPSetting_Address, fDatabase, address);
  int32_t port = handler.GetSettingLong(kPHPSetting_Port, fDatabase);
  // A port outside 1–65535, including an unset one read as 0, falls back to kPHPDefaultPort.
  if (port <= 0 || port > 65535) port = kPHPDefaultPort;
  fClient = new VFastCGI();
  fClient->SetServerAddress(address);
  fClient->SetServerPort(kelp::uWORD(port));
  // An interpreter the program does not start shares its secret through the environment both are
  // started with; one the program starts gets its secret at each start (PrepareClient).
  fClient->SetSecret(ProgramSecretForOutsideInterpreter());
}

VCallScriptPHP* VCallScriptPHP::_Get(runtimeq7Link* link) {
  if (!link || !link->fBlock) return nullptr;
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return nullptr;
  // There is one object per language context, created on the first command that needs it.
  if (VCallScriptPHP* existing = context->GetCallScriptPHP()) return existing;
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  auto* created = new VCallScriptPHP(link->GetHostDatabase(), context, process ? process->GetNumber() : 0);
  context->SetCallScriptPHP(created);
  // Drops the creation reference once the context has been given the object.
  created->Release();
  return created;
}

// ---------------------------------------------------------------------------------------------
// Runs

void VCallScriptPHP::_ClearScriptParameters() {
  fScriptPosixPath = VString();
  fScriptSystemPath = VString();
  fFunctionName = VString();
  fParameters = VString();
  // The helper path is cleared too. _RunScript fetches it again only for a run that names a
  // function and no script.
  fHelperPath = VString();
}

VError VCallScriptPHP::RunScript(const VString& path, const VString& function, const VString* parameters) {
  _ClearScriptParameters();
  if (path.IsEmpty()) {
    if (function.IsEmpty()) return VE_PHP_NOTHING_TO_RUN;
  } else {
    kelp::VFilePath file;
    bool named = false;
    if (BeginsWithNoCase(path, "file://")) {
      VString url("file://");
      url += path.SubString(7, path.GetLength() - 7);
      named = kelp::VURL::FileURLToPath(url, file);
    } else {
      file = kelp::VFilePath(path);
      named = file.IsValid();
    }
    std::error_code error;
    // The path must name an existing regular file, not a folder, or the run fails with
    // VE_PHP_SCRIPT_NOT_FOUND.
    if (!named || !file.IsFile() || !std::filesystem::is_regular_file(file.GetPath().ToUTF8(), error))
      return VE_PHP_SCRIPT_NOT_FOUND;
    fScriptSystemPath = file.GetPath();
    fScriptPosixPath = file.GetPath();
  }
  fFunctionName = function;
  if (parameters) fParameters = *parameters;
  return _RunScript();
}

VError VCallScriptPHP::_Start() {
  // The outside-interpreter setting is read once per context and kept for later runs.
  if (!fSettingsRead) {
    fOutsideInterpreter = VPHPFastCGIHandler::Get().GetSettingBool(kPHPSetting_OutsideInterpreter, fDatabase);
    fSettingsRead = true;
  }
  if (fOutsideInterpreter) {
    // An outside interpreter is never started here. Only the client is made again if the
    // destructor-side close left none.
    if (!fClient) _CreateMyFastCGIClient();
    return kelp::VE_OK;
  }
  if (!VPHPFastCGIHandler::Get().Start(fDatabase, fContext)) return VE_PHP_CANNOT_START;
  // For an interpreter the program starts, PrepareClient gives the client that start's secret.
  if (fClient && !VPHPFastCGIHandler::Get().PrepareClient(fClient)) return VE_PHP_CANNOT_START;
  return kelp::VE_OK;
}

VError VCallScriptPHP::_RunScript() {
  {
    std::lock_guard lock(sCallScriptPHPMutex);
    // Runs are refused while a quit closes the clients and stops the interpreters.
    if (sIsQuittingTheFastCGI) return VE_PHP_CANNOT_RUN;
  }
  _UpdatePHPini();
  fRunning = true;
  fHasErrors = false;
  fOutput.clear();
  fErrorOutput.clear();
  fFunctionResult.clear();
  fHeaders.clear();
  fErrors.clear();

  VError result = kelp::VE_OK;
  VRefPtr<VFastCGI> client;
  const std::string function = fFunctionName.ToUTF8();
  bool send = true;
  if (fScriptPosixPath.IsEmpty()) {
    if (function.empty()) {
      result = VE_PHP_NOTHING_TO_RUN;
      send = false;
    } else if (function == QUIT_PHP_FUNCTION_NAME || function == RELAUNCH_PHP_FUNCTION_NAME) {
      send = false;
      if (!fSettingsRead) {
        fOutsideInterpreter = VPHPFastCGIHandler::Get().GetSettingBool(kPHPSetting_OutsideInterpreter, fDatabase);
        fSettingsRead = true;
      }
      if (!fOutsideInterpreter) {
        // This context stops counting as running before the quit, or it would block its own quit,
        // which refuses while any context runs.
        fRunning = false;
        bool stopped = QuitQ7HandledFastCGI(false, false);
        fHasErrors = !stopped;
        // The relaunch starts the handler again only when the quit succeeded.
        if (stopped && function == RELAUNCH_PHP_FUNCTION_NAME) VPHPFastCGIHandler::Get().Start(fDatabase, fContext);
      }
    } else if (function == COUNT_OF_RUNNING_SCRIPTS_FUNCTION_NAME) {
      send = false;
      // Cleared before counting, so the calling context is not counted itself.
      fRunning = false;
      std::vector<int32_t> running;
      GetRunningScriptsInfos(running);
      // As the output and as the function's result, which is what a receiver of the call gets.
      fOutput = std::to_string(running.size());
      fFunctionResult = fOutput;
    } else {
      // With no script, the helper script runs and is told the function name through the
      // environment.
      GetDefaultMainScriptPosixPath(fHelperPath, false);
    }
  }
  if (send && result == kelp::VE_OK) result = _Start();
  if (send && result == kelp::VE_OK) {
    if (fClient) {
      // The context's own client is used when it has one. Otherwise the handler's lowest-port
      // client is used, and only for an interpreter the program starts.
      client = VRefPtr<VFastCGI>(fClient);
    } else if (!fOutsideInterpreter) {
      client = VRefPtr<VFastCGI>::Adopt(VPHPFastCGIHandler::Get().RetainLowestPortClient());
    }
    if (!client) result = VE_PHP_NOTHING_TO_RUN;
  }
  if (send && result == kelp::VE_OK) {
    // HandleRelaunch is called before the request, and only when the program runs the interpreter.
    if (!fOutsideInterpreter) VPHPFastCGIHandler::Get().HandleRelaunch(client.Get());
    client->BeginRequest(VFastCGI::NewUniqueID(), 1);
    _SetCurrentFCGIEnvironmentVariables(client.Get());
    if (!fInputData.empty()) client->SetStdIn(fInputData.data(), kelp::sLONG8(fInputData.size()));
    client->SetConnexionTimeOut(fTimeOut.InForce());
    client->SetSendRequestTimeOut(fTimeOut.InForce());
    {
      // Installed around the request; the parsed headers carry the script's errors into fErrors.
      kelp::StErrorContextInstaller silent(false);
      result = client->SendRequest(&fOutput, &fErrorOutput, &fApplicationStatus, &fProtocolStatus);
    }
    _ParseResult();
  }

  fRunning = false;
  // Options set for the next call only end with this run, whether it succeeded, failed or sent
  // nothing.
  fRawResult.fNextCall = false;
  fTextOption.fNextCall = false;
  fTimeOut.fNextCall = false;
  fScriptPosixPath = VString();
  fScriptSystemPath = VString();
  fFunctionName = VString();
  fParameters = VString();
  if (fContext) {
    // The environment variables set for this run are cleared afterwards, so each run must set its
    // own.
    if (kelp::VEnvironmentVariables* environment = fContext->GetEnvironmentVariables()) environment->Clear();
  }
  return result;
}

void VCallScriptPHP::_SetCurrentFCGIEnvironmentVariables(VFastCGI* client) {
  const VString& script = fScriptPosixPath.IsEmpty() ? fHelperPath : fScriptPosixPath;
  std::map<VString, VString> variables;
  // A map, so a later put replaces an earlier one with the same name. Empty names are skipped.
  auto put = [&](const VString& name, const VString& value) {
    if (!name.IsEmpty()) variables[name] = value;
  };
  put(VString("_Q7_IsCalledFromQ7"), VString("yes"));
  put(VString("PATH_TRANSLATED"), script);
  // The interpreter runs the script that SCRIPT_FILENAME names, and only for a request that says it
  // was redirected by a server (its protection against being called as a plain CGI program).
  put(VString("SCRIPT_FILENAME"), script);
  put(VString("REDIRECT_STATUS"), VString("200"));
  if (fContext) {
    if (kelp::VEnvironmentVariables* environment = fContext->GetEnvironmentVariables())
      for (const auto& [name, value] : environment->GetAll()) put(name, value);
  }
  put(VString(ENV_VAR_SCRIPTPATH), fScriptPosixPath.IsEmpty() ? VString(ENV_VAR_SCRIPTPATH_VALUE_FOR_NATIVE_PHP)
                                                              : fScriptPosixPath);
  // The program's process id and the language process number, apart.
  put(VString(ENV_VAR_PROCESSNUM), VString(std::to_string(getpid()) + ":" + std::to_string(fProcessNumber)));
  put(VString(ENV_VAR_FUNCTION), fFunctionName);
  put(VString(ENV_VAR_PARAM_JSON), fParameters);
  // A copy of what was sent is kept in fLastVariables.
  fLastVariables = variables;
  client->AddEnvironmentVariables(variables);
}

bool ParsePHPReply(std::string& ioOutput, const std::string& errorOutput, bool rawResult,
                   VCallScriptPHP::HeaderMap& outHeaders, VCallScriptPHP::HeaderMap& outErrors,
                   std::string& outFunctionResult) {
  outHeaders.clear();
  outErrors.clear();
  outFunctionResult.clear();
  size_t blockLength = 0;
  HTTPHeaderMultimap headers;
  if (!ioOutput.empty()) {
    kelp::VSize consumed = 0;
    bool incomplete = WEB_PopulateArraysFromHttpHeaders(ioOutput.data(), ioOutput.data() + ioOutput.size(), headers, &consumed);
    // An incomplete header block, or one that consumed nothing, yields no headers and leaves the
    // output whole.
    if (!incomplete && consumed > 0) blockLength = size_t(consumed);
    else headers.clear();
  }
  // With the raw-result option the header block stays in the output. Otherwise only the body
  // remains.
  if (!rawResult && blockLength > 0) ioOutput.erase(0, blockLength);
  for (const auto& [name, value] : headers) {
    if (BeginsWithNoCase(name, HEADER_ERROR_PREFIX)) {
      outErrors.emplace(name, value);
    } else if (Lower(name.ToUTF8()) == Lower(HEADER_FUNCTION_RESULT)) {
      // The function result travels Base64 encoded in a header. A value that does not decode is
      // replaced by an error entry and leaves the result empty.
      if (!DecodeBase64(value.ToUTF8(), outFunctionResult)) {
        outFunctionResult.clear();
        outErrors.emplace(VString(kFunctionResultNotBase64), VString("The function's result is not Base64."));
      }
    } else {
      outHeaders.emplace(name, value);
    }
  }
  if (!errorOutput.empty()) {
    // Any text on the error stream counts as a fatal error and makes the reply erroneous even
    // without error headers.
    outErrors.emplace(VString(HEADER_ERROR_PHP_FATAL), VString(std::string_view(errorOutput)));
    return true;
  }
  return !outErrors.empty();
}

void VCallScriptPHP::_ParseResult() {
  fHasErrors = ParsePHPReply(fOutput, fErrorOutput, fRawResult.InForce(), fHeaders, fErrors, fFunctionResult);
}

bool VCallScriptPHP::SendDummyRequest(VFastCGI* client) {
  if (!client) return false;
  VString helper;
  {
    std::lock_guard lock(sHelperPathMutex);
    // The helper path is read from the cache only. Looking it up again would take the folder
    // lookup under the handler's lock.
    helper = sMainScriptPosixPath;
  }
  client->BeginRequest(VFastCGI::NewUniqueID(), 1);
  client->AddEnvironmentVariables({
      {VString("PATH_TRANSLATED"), helper},
      {VString("SCRIPT_FILENAME"), helper},
      {VString("REDIRECT_STATUS"), VString("200")},
      {VString(ENV_VAR_SCRIPTPATH), VString(ENV_VAR_SCRIPTPATH_VALUE_FOR_NATIVE_PHP)},
      {VString(ENV_VAR_PROCESSNUM), VString("123456")},
      {VString(ENV_VAR_FUNCTION), VString("phpversion")},
      {VString(ENV_VAR_PARAM_JSON), VString()},
      {VString(ENV_VAR_UTF8_AND_JSON), VString("true")},
  });
  std::string out, err;
  kelp::sLONG application = 0, protocol = 0;
  VError result = client->SendRequest(&out, &err, &application, &protocol);
  // The probe succeeds only when the interpreter wrote something and nothing to its error stream.
  return result == kelp::VE_OK && !out.empty() && err.empty();
}

// ---------------------------------------------------------------------------------------------
// php.ini

void VCallScriptPHP::_UpdatePHPini() {
  std::lock_guard lock(sCallScriptPHPMutex);
  if (sPHPiniFileUpdated) return;
  auto databaseFolder = VRefPtr<kelp::VFolder>::Adopt(RetainPHPiniFolder(fDatabase, true));
  auto interpreterFolder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_PHP, false, nullptr));
  if (databaseFolder && interpreterFolder && interpreterFolder->Exists()) {
    std::filesystem::path ini = databaseFolder->GetPath().GetPath().ToUTF8();
    std::filesystem::path shipped = interpreterFolder->GetPath().GetPath().ToUTF8();
    // The template and the helper script both come from the interpreter's folder, and the ini goes
    // to the database's folder, which is created when missing.
    UpdatePHPini(ini / "php.ini", shipped / "php.ini", (shipped / PHP_MAIN_SCRIPT_FILE_NAME).string());
  }
  // Set even when a folder was missing or the update failed, so it is not tried again until
  // ResetPHPiniFileUpdated.
  sPHPiniFileUpdated = true;
}

// ---------------------------------------------------------------------------------------------
// Stopping

void VCallScriptPHP::GetRunningScriptsInfos(std::vector<int32_t>& outProcesses) {
  std::lock_guard lock(sCallScriptPHPMutex);
  outProcesses.clear();
  for (VCallScriptPHP* context : sVectorOfCallScriptPHPs)
    if (context->fRunning) outProcesses.push_back(context->fProcessNumber);
}

bool VCallScriptPHP::QuitQ7HandledFastCGI(bool force, bool resetForcedSettings) {
  std::lock_guard lock(sCallScriptPHPMutex);
  // Forced settings are reset even when another quit is already under way.
  if (resetForcedSettings) VPHPFastCGIHandler::Get().ResetForcedSettings();
  // Guards against a quit reached again from within the quit.
  if (sIsQuittingTheFastCGI) return false;
  sIsQuittingTheFastCGI = true;
  bool anyRunning = std::any_of(sVectorOfCallScriptPHPs.begin(), sVectorOfCallScriptPHPs.end(),
                                [](VCallScriptPHP* context) { return context->fRunning; });
  // Without force a running script prevents the quit altogether, and the flag is cleared again.
  if (anyRunning && !force) {
    sIsQuittingTheFastCGI = false;
    return false;
  }
  for (VCallScriptPHP* context : sVectorOfCallScriptPHPs)
    if (context->fClient && (force || !context->fRunning)) context->fClient->CloseConnexion();
  VPHPFastCGIHandler::Get().Quit();
  sIsQuittingTheFastCGI = false;
  // True only when nothing was running. A forced quit over running scripts still stops them but
  // returns false.
  return !anyRunning;
}

// ---------------------------------------------------------------------------------------------
// Options

namespace {

OptionValue ReadOptionParam(runtimeq7Link* link, int32_t n) {
  OptionValue value;
  // Other parameter kinds leave kNone, which DoSetOption ignores.
  uint8_t kind = GetParamKind(link, n);
  if (IsAlphaKind(kind)) {
    value.kind = OptionValue::kText;
    GetStringParam(link, n, value.text);
  } else if (kind == kCV_Boolean) {
    value.kind = OptionValue::kBool;
    value.flag = GetBoolParam(link, n);
  } else if (IsNumberKind(kind)) {
    value.kind = OptionValue::kNumber;
    value.number = GetLongParam(link, n);
  }
  return value;
}

}  // namespace

void VCallScriptPHP::DoSetOption(runtimeq7Link* link) {
  VCallScriptPHP* context = _Get(link);
  if (!context) return;
  int32_t number = GetLongParam(link, 1);
  OptionValue value = ReadOptionParam(link, 2);
  if (value.kind == OptionValue::kNone) return;
  // A star as third parameter limits the option to the next run, which _RunScript ends.
  bool nextCallOnly = link->fParameterCount >= 3 && IsStarParam(link, 3);
  switch (number) {
    case kPHPOption_Text: context->fTextOption.Set(value.AsText(), nextCallOnly); break;
    case kPHPOption_RawResult: context->fRawResult.Set(value.AsBool(), nextCallOnly); break;
    case kPHPOption_TimeOut: {
      int32_t ms = value.AsNumber();
      // A timeout of zero or less, for example from the text "0", sets kPHPClientTimeOut.
      context->fTimeOut.Set(ms <= 0 ? kPHPClientTimeOut : ms, nextCallOnly);
      break;
    }
    // Refreshes the helper path whatever the value passed.
    case kPHPOption_RefreshHelperPath: GetDefaultMainScriptPosixPath(context->fHelperPath, true); break;
    default: break;
  }
}

void VCallScriptPHP::DoGetOption(runtimeq7Link* link) {
  VCallScriptPHP* context = _Get(link);
  if (!context) return;
  int32_t number = GetLongParam(link, 1);
  OptionValue value;
  switch (number) {
    case kPHPOption_Text: {
      // Only what comes before the first colon (a name before its password) is told.
      std::string text = context->fTextOption.InForce().ToUTF8();
      value.kind = OptionValue::kText;
      // For example "user:secret" is told as "user". A text with no colon is told whole.
      value.text = VString(text.substr(0, text.find(':')));
      break;
    }
    case kPHPOption_RawResult:
      value.kind = OptionValue::kBool;
      value.flag = context->fRawResult.InForce();
      break;
    case kPHPOption_TimeOut:
      value.kind = OptionValue::kNumber;
      value.number = context->fTimeOut.InForce();
      break;
    // Refreshes the helper path and writes nothing back.
    case kPHPOption_RefreshHelperPath: GetDefaultMainScriptPosixPath(context->fHelperPath, true); return;
    default: return;
  }
  // The value is written in the second parameter's own kind. For example the timeout into a text
  // parameter gives its decimal digits, and other kinds get nothing.
  uint8_t kind = GetParamKind(link, 2);
  if (IsAlphaKind(kind)) SetStringParam(link, 2, value.AsText());
  else if (kind == kCV_Boolean) SetBoolParam(link, 2, value.AsBool());
  else if (IsNumberKind(kind)) SetLongParam(link, 2, value.AsNumber());
}

// ---------------------------------------------------------------------------------------------
// Commands

VError VCallScriptPHP::_ParametersToJSON(runtimeq7Link* link, int32_t first, VString& out) {
  // With no parameters from first on, the text stays "[]". On any error it is emptied.
  out = VString("[]");
  auto* array = new kelp::VJSONArray();
  kelp::VJSONValue all(array);
  array->Release();
  for (int32_t n = first; n <= link->fParameterCount; ++n) {
    uint8_t kind = GetParamKind(link, n);
    VRefPtr<VDataSource> source;
    if (kind == kCV_Pointer || kind == kCV_LegacyPointer) {
      // A pointer parameter is followed to its variable, and its kind replaces the pointer's.
      source = VRefPtr<VDataSource>::Adopt(CreateDataSourceFromPointerParam(link, n));
      kind = source ? source->GetValueKind() : uint8_t(kCV_Undefined);
      if (IsArrayKind(kind)) {
        kelp::VJSONValue element;
        VError error = ArrayToJSON(source.Get(), kind, element);
        if (error != kelp::VE_OK) {
          out = VString();
          return error;
        }
        array->Push(std::move(element));
        continue;
      }
    } else if (IsArrayKind(kind)) {
      out = VString();
      // An array passed directly, not through a pointer, stops the conversion.
      return VE_PHP_CANNOT_RUN;  // arrays travel through a pointer only
    } else {
      source = VRefPtr<VDataSource>::Adopt(CreateDataSource(link, n, true));
    }
    kelp::VJSONValue element;
    // For example parameters 3 and "a" give the JSON [3,"a"].
    VError error = source ? ScalarToJSON(source.Get(), kind, element) : VE_PHP_CANNOT_RUN;
    if (error != kelp::VE_OK) {
      out = VString();
      return error;
    }
    array->Push(std::move(element));
  }
  if (all.Stringify(out) != kelp::VE_OK) {
    out = VString();
    return VE_PHP_CANNOT_RUN;
  }
  return kelp::VE_OK;
}

bool VCallScriptPHP::_DecodeResult(runtimeq7Link* link, int32_t index, const std::string& buffer) {
  // Success is judged by whether the current error context gained entries, so errors raised by the
  // setters below also count.
  size_t errorsBefore = kelp::GetCurrentErrorContext().GetCount();
  uint8_t kind = GetParamKind(link, index);
  // A blob receives the reply's bytes unchanged.
  if (kind == kCV_Blob) return SetBlobParam(link, index, buffer.data(), int64_t(buffer.size()));
  if (IsArrayKind(kind)) {
    VDataSource_array_link array(link, index);
    uint8_t arrayKind = array.GetValueKind();
    static const uint8_t kReadable[] = {kCV_RealArray, kCV_IntegerArray, kCV_LongintArray, kCV_DateArray, kCV_TextArray,
                                        kCV_StringArray, kCV_BooleanArray, kCV_TimeArray, kCV_UnicodeArray};
    // Time arrays and unlisted kinds are refused before the reply is parsed.
    if (std::find(std::begin(kReadable), std::end(kReadable), arrayKind) == std::end(kReadable) ||
        arrayKind == kCV_TimeArray) {
      ReportDataSourceError(link->fBlock, EDataSourceError(-2), arrayKind, false, 0);
      return false;
    }
    kelp::VJSONValue parsed;
    VError error = kelp::VJSONImporter(VString(std::string_view(buffer))).Parse(parsed);
    // Valid JSON that is not an array is treated as a syntax error too.
    if (error == kelp::VE_OK && !parsed.IsArray()) error = kelp::_ThrowError(kelp::MakeVError(kelp::kCOMPONENT_KELP, 900));
    if (error != kelp::VE_OK) {
      zsyntax(kErrorSyntaxJSON, link);
      return false;
    }
    kelp::VJSONArray* elements = parsed.GetArray();
    int32_t count = int32_t(elements->GetCount());
    uint8_t elementKind = arrayKind == kCV_RealArray      ? kCV_Real
                          : arrayKind == kCV_IntegerArray ? kCV_Integer
                          : arrayKind == kCV_LongintArray ? kCV_Longint
                          : arrayKind == kCV_DateArray    ? kCV_Date
                          : arrayKind == kCV_BooleanArray ? kCV_Boolean
                                                          : kCV_Text;
    if (!array.ResizeForKindAndReport(count, elementKind, 0, true)) return false;
    for (int32_t i = 0; i < count; ++i) {
      const kelp::VJSONValue& element = elements->GetNthRef(i);
      VString text;
      // Strings give their text, and other non-null values their JSON form. Null leaves empty text
      // and so the number 0.
      if (element.IsString()) element.GetString(text);
      else if (!element.IsNull()) element.Stringify(text);
      double number = element.IsNumber() ? element.GetNumber() : element.IsBool() ? (element.IsTrue() ? 1 : 0)
                                                                                 : ReadXMLNumber(text.ToUTF8());
      EDataSourceError stored = EDataSourceError(0);
      switch (arrayKind) {
        case kCV_RealArray: stored = array.SetReal(i + 1, number); break;
        // Numbers are truncated toward zero. For example 3.9 gives 3 and -3.9 gives -3.
        case kCV_IntegerArray: stored = array.SetWord(i + 1, int16_t(std::trunc(number))); break;
        case kCV_LongintArray: stored = array.SetLong(i + 1, int32_t(std::trunc(number))); break;
        // A boolean element keeps its value. Any other element is true only as the text "true" or
        // a non-zero number.
        case kCV_BooleanArray: stored = array.SetBool(i + 1, element.IsBool() ? element.IsTrue() : text.ToUTF8() == "true" || number != 0); break;
        case kCV_DateArray: {
          datum date{};
          // An unreadable date leaves the all-zero date.
          ReadResultDate(text.ToUTF8(), date);
          stored = array.SetDate(i + 1, date);
          break;
        }
        default: stored = array.SetString(i + 1, text); break;
      }
      if (!ReportDataSourceError(link->fBlock, stored, arrayKind, false, 0)) return false;
    }
    return ReportDataSourceError(link->fBlock, array.Flush(), arrayKind, false, 0);
  }
  std::string text = buffer;
  switch (kind) {
    case kCV_Real: SetRealParam(link, index, ReadXMLNumber(text)); break;
    case kCV_Integer: case kCV_Longint: {
      double number = std::trunc(ReadXMLNumber(text));
      // NaN becomes 0 and other values are clamped to the 32-bit range. For example "1e12" gives
      // 2147483647.
      SetLongParam(link, index, int32_t(std::clamp(std::isnan(number) ? 0.0 : number, -2147483648.0, 2147483647.0)));
      break;
    }
    case kCV_Date: {
      datum date{};
      ReadResultDate(text, date);
      SetDateParam(link, index, date);
      break;
    }
    case kCV_Boolean: SetBoolParam(link, index, text == "true" || ReadXMLNumber(text) != 0); break;
    case kCV_Time: {
      int32_t seconds = 0;
      // An unreadable time leaves 0 seconds.
      ReadResultTime(text, seconds);
      SetTimeParam(link, index, seconds);
      break;
    }
    case kCV_Object: case kCV_Collection: {
      // A JSON text comes back as the object or collection it describes.
      kelp::VJSONValue parsed;
      if (kelp::VJSONImporter(VString(std::string_view(buffer))).Parse(parsed) != kelp::VE_OK) {
        zsyntax(kErrorSyntaxJSON, link);
        return false;
      }
      auto source = VRefPtr<VDataSource>::Adopt(CreateDataSource(link, index, false));
      if (!source) return false;
      if (!ReportDataSourceError(link->fBlock, source->SetJSONValue(parsed, kind), kind, false, 0)) return false;
      break;
    }
    // Text and other kinds receive the reply as UTF-8 text.
    default: SetStringParam(link, index, VString(std::string_view(buffer))); break;
  }
  return kelp::GetCurrentErrorContext().GetCount() == errorsBefore;
}

void VCallScriptPHP::RunScript(runtimeq7Link* link) {
  const int32_t count = link->fParameterCount;
  fLastVariables.clear();
  VString path, function, json;
  bool read = GetStringParam(link, 1, path);
  if (read && !path.IsEmpty() && !BeginsWithNoCase(path, "file://")) {
    // A language path (relative to the database's folder, or in the language's form) becomes the
    // file's system path; a text that names no file is left for the run to report.
    kelp::VFile* file = nullptr;
    RetainVFileParam(link, 1, false, &file);
    if (file) {
      path = file->GetPath().GetPath();
      file->Release();
    }
  }
  if (read && count >= 2) read = GetStringParam(link, 2, function);
  // A missing third parameter, or a star there, means no result is wanted.
  bool wantResult = count >= 3 && !IsStarParam(link, 3);
  if (read && count >= 4) {
    VError converted = _ParametersToJSON(link, 4, json);
    if (converted != kelp::VE_OK) {
      kelp::_ThrowError(converted);
      read = false;
    }
  }
  if (!read) {
    returnBool(link, false);
    return;
  }
  if (wantResult) {
    uint8_t kind = GetParamKind(link, 3);
    // Typed results must be read from the body alone, so raw result is switched off for this run
    // only.
    if (kind == kCV_Real || kind == kCV_Date || kind == kCV_Boolean || kind == kCV_Integer || kind == kCV_Longint ||
        kind == kCV_Time || IsArrayKind(kind))
      fRawResult.Set(false, true);
  }
  VError result = RunScript(path, function, json.IsEmpty() ? nullptr : &json);
  bool ok = result == kelp::VE_OK;
  // A script run returns its output, while a function call returns its decoded function result.
  if (ok && wantResult) ok = _DecodeResult(link, 3, function.IsEmpty() ? fOutput : fFunctionResult);
  // The boolean result is set before the error is raised.
  returnBool(link, ok && !fHasErrors);
  if (result == VE_PHP_SCRIPT_NOT_FOUND) {
    procerr5(link->fBlock, 104, kErrorFileNotFound, path);
  } else if (result != kelp::VE_OK) {
    kelp::_ThrowError(result);
  }
}

void VCallScriptPHP::GetMoreResults(runtimeq7Link* link) {
  const int32_t count = link->fParameterCount;
  // A star as first parameter skips the output and still fills the arrays.
  if (count >= 1 && !IsStarParam(link, 1)) _DecodeResult(link, 1, fOutput);
  // Parameters 2 and 3 get the error names and values, and 4 and 5 the header names and values,
  // each pair only when both are passed.
  if (count >= 3) FillPairArrays(link, 2, 3, fErrors);
  if (count >= 5) FillPairArrays(link, 4, 5, fHeaders);
}

void VCallScriptPHP::DoCallScript(runtimeq7Link* link) {
  if (VCallScriptPHP* context = _Get(link)) context->RunScript(link);
}

void VCallScriptPHP::DoGetMoreResults(runtimeq7Link* link) {
  if (VCallScriptPHP* context = _Get(link)) context->GetMoreResults(link);
}

void RegisterPHPCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(VCallScriptPHP::DoCallScript), Q7_ROUTINE(VCallScriptPHP::DoSetOption),
      Q7_ROUTINE(VCallScriptPHP::DoGetOption), Q7_ROUTINE(VCallScriptPHP::DoGetMoreResults)};
  // Registers the four language commands: call, set option, get option and more results.
  RegisterCommandRoutines(kRoutines);
}
