// Action calls and web authentication.
#include "web/action_calls.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "components/http/http_server_component.h"
#include "core/text/dates.h"
#include "core/text/localization_manager.h"
#include "core/text/mac_text.h"
#include "core/text/byte_strings.h"
#include "core/text/legacy_handles.h"
#include "core/text/mac_handle_values.h"
#include "core/value/array_elements.h"
#include "core/value/conversions.h"
#include "language/runtime/database_language.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/runtime/parameter_list.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/variables.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/os/handles.h"
#include "process/q7_task.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/security_items.h"
#include "structure/security_token.h"
#include "web/page_cache.h"
#include "web/proc_info_manager.h"
#include "web/soap_context.h"
#include "web/soap_values.h"
#include "web/tags_parser.h"
#include "web/web_messages.h"
#include "web/web_server.h"
#include "web/web_settings.h"

namespace {

using kelp::VString;

// Answered by CallQ7Action when the path names no method, the method is not offered or not
// allowed, or there is no context; authentication refusals leave the answer 0.
constexpr int16_t kActionRefused = -43;
// The language error On Web Authentication may leave without the request being treated as a failure.
constexpr int16_t kErrorMethodAbort = 2000;

// Picks the reason the refusal text gives when the language reports no error of its own.
enum EActionErrorKind { kActionNoError = 0, kActionUnknownMethod = 4, kActionAccessRefused = 5 };

// Each link may be null and then gives null; a database with a host database answers the host, so
// security and the database methods come from there.
VQ7Database* DatabaseOf(VDBLanguageContext* context) {
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  VQ7Database* database = root ? root->GetDatabase() : nullptr;
  if (database && database->GetHostDatabase()) database = database->GetHostDatabase();
  return database;
}

// True without a root, so text cells then default to Unicode; otherwise the root says whether the
// language works in Unicode.
bool UnicodeLanguage(VDBLanguageContext* context) {
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  return !root || root->WithUnicodeLanguage();
}

// Marks the process as running On Web Authentication for the time of the guard.
class StInOnWebAuthentication {
 public:
  // The process is captured once so the destructor clears the flag on the very process it set;
  // with no current task neither end does anything.
  StInOnWebAuthentication() : fProcess(GetCurrentQ7Task()) {
    if (fProcess) fProcess->SetInOnWebAuthentication(true);
  }
  ~StInOnWebAuthentication() {
    if (fProcess) fProcess->SetInOnWebAuthentication(false);
  }

 private:
  VQ7TaskConcrete* fProcess;
};

// A text cell of the database's kind holding text.
void SetTextCell(VLanguageParameterList& parameters, int32_t index, const VString& text, bool unicode) {
  // An index the list lacks is ignored. The old content is freed, then the cell is rebuilt as
  // Unicode or Text so WebVStringtoCv takes the matching branch: Text stores Mac Roman bytes,
  // Unicode goes through VStringToCV.
  ChampVar* cell = parameters.GetElement(index);
  if (!cell) return;
  effcv(*cell);
  BuildEmptyCV(unicode ? kCV_Unicode : kCV_Text, 0, *cell);
  WebVStringtoCv(text, cell);
}


// The scope and name of a variable a prototype names: "<>name" is interprocess.
uint8_t SplitVariableName(const VString& written, VString& outName) {
  // Example: "<>counter" gives "counter" and 2; "counter" gives itself and 1; "<>" alone gives an
  // empty name and 2.
  if (written.GetLength() >= 2 && written[0] == u'<' && written[1] == u'>') {
    outName = written.SubString(2, written.GetLength() - 2);
    return 2;
  }
  outName = written;
  return 1;
}

// The kind of the cell that takes an argument of a declared kind: an any-type argument arrives as the
// text of its XML or of its DOM reference.
uint8_t CellKind(uint8_t declared) {
  // Other kinds pass unchanged, so the cell has the declared kind.
  return declared == kSOAPKind_AnyTypeText || declared == kSOAPKind_AnyTypeDOM ? uint8_t(kCV_Unicode) : declared;
}

// The value of a request argument's text in the declared kind: BLOBs from Base64 (an empty BLOB when
// it does not decode), other kinds through the SOAP conversions. A document/literal request types
// nothing: an untyped argument declared as a BLOB is Base64 too, as the description says.
void ArgumentValue(VQ7Database* database, const VSOAPArgument& argument, uint8_t kind, ChampVar& value) {
  // The cell is built first so TextToCv converts into its kind; an argument without a value
  // converts from empty text.
  BuildEmptyCV(CellKind(kind), 0, value);
  VString text;
  if (argument.value) argument.value->GetString(text);
  // Only a BLOB declaration whose argument is typed BLOB or untyped is Base64-decoded; any other
  // pairing goes through TextToCv below.
  if (kind == kCV_Blob && (argument.kind == kCV_Blob || argument.kind == kCV_Undefined)) {
    std::string encoded = text.ToUTF8();
    // Base64Decode works on a handle, so the UTF-8 text is copied into one; that handle is freed
    // once decoding is done, whatever it gave.
    char** source = nouvhandle(int64_t(encoded.size()));
    if (source && !encoded.empty()) std::memcpy(*source, encoded.data(), encoded.size());
    char** bytes = source ? Base64Decode(source) : nullptr;
    if (source) effhandle(&source);
    // A failed decode leaves value as the empty BLOB built above; the decoded handle is freed
    // after its bytes are put in the cell.
    if (bytes) {
      VSOAPClient::BufferToCv(*bytes, int32_t(os::GetHandleSize(bytes)), value);
      effhandle(&bytes);
    }
    return;
  }
  VSOAPClient::TextToCv(database, text, value);
}

// Puts the arguments of the SOAP request into the method's parameters and input variables, by the
// prototype soap holds: matched by SOAP name; a declared parameter the request lacks gets an empty
// value of its kind; arrays go only into array variables, appended after their elements.
void PlaceSOAPArguments(VDBLanguageContext* context, VQ7Database* database, VSOAPContext& soap,
                        VLanguageParameterList& parameters, int32_t parameterCount) {
  // Without a prototype nothing is placed and every parameter cell keeps the kind the caller gave.
  const VProcInfoCell* prototype = soap.GetPrototype();
  if (!prototype) return;
  // Arguments past kSOAPMaxArguments are never read.
  int32_t count = std::min(soap.GetArgumentCount(), kSOAPMaxArguments);
  // Writes value (taken over) into the argument's parameter cell or variable.
  auto store = [&](const VProcInfoArgument& declared, ChampVar& value) {
    if (declared.isRealArgument()) {
      if (declared.fNumber >= 1 && declared.fNumber <= parameterCount) {
        ChampVar* cell = parameters.GetElement(declared.fNumber);
        effcv(*cell);
        std::memcpy(cell, &value, sizeof(ChampVar));
        return;
      }
    } else if (!declared.fQ7Name.IsEmpty()) {
      VString name;
      uint8_t scope = SplitVariableName(declared.fQ7Name, name);
      context->SetVariable(scope, name, 0, &value, kSetValueConvert);
    }
    effcv(value);
  };
  // Positions up to count take request arguments, matched by name rather than position; positions
  // past count look the prototype up by id to give missing parameters empty values. Example: count
  // 2 and parameterCount 4 reads two request arguments, then fills declared non-array ids 3 and 4.
  for (int32_t r = 1; r <= std::max(count, parameterCount); ++r) {
    if (count < r) {
      const VProcInfoArgument* declared = prototype->getArgumentById(int16_t(r));
      // Array declarations get no empty value, so an array variable keeps its elements.
      if (!declared || SOAP_IsArray(declared->GetKind())) continue;
      ChampVar empty;
      BuildEmptyCV(CellKind(declared->GetKind()), 0, empty);
      store(*declared, empty);
      continue;
    }
    const VSOAPArgument* argument = soap.getArg(r - 1);
    // A request argument whose name the prototype lacks is dropped.
    const VProcInfoArgument* declared = argument ? prototype->GetArgumentByName(argument->name) : nullptr;
    if (!declared) continue;
    // An array argument goes only into the array variable its declaration names; a declaration
    // that is a real parameter or has no variable name drops it.
    if (argument->isArray) {
      if (declared->isRealArgument() || declared->fQ7Name.IsEmpty()) continue;
      VString name;
      uint8_t scope = SplitVariableName(declared->fQ7Name, name);
      ChampVar* array = context->GetVariableValue(scope, name, 0);
      // The variable must already exist as an array; each item is converted into the declared
      // element kind and appended after the existing elements, and the temporary element is freed
      // after each append.
      if (!array || !IsArrayKind(array->kind) || !argument->items) continue;
      for (const VString& item : *argument->items) {
        ChampVar element;
        BuildEmptyCV(SOAP_LookupArrayType(declared->GetKind()), 0, element);
        VSOAPClient::TextToCv(database, item, element);
        AddCVToArray(*array, element);
        effcv(element);
      }
      continue;
    }
    // A scalar argument never fills an array declaration.
    if (SOAP_IsArray(declared->GetKind())) continue;
    ChampVar value;
    ArgumentValue(database, *argument, declared->GetKind(), value);
    store(*declared, value);
  }
}

}  // namespace

// Reads the flag StInOnWebAuthentication sets, so it is true only inside the method call of
// CallWebAuthentification; false with no current task.
bool IsInOnWebAuthentication() {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  return process && process->IsInOnWebAuthentication();
}

// ------------------------------------------------------------------------------------------------
// Parameters

int16_t WebVStringtoCv(const VString& text, ChampVar* cell) {
  // A null cell is ignored and still answers 0.
  if (!cell) return 0;
  std::string utf8 = text.ToUTF8();
  uint8_t kind = cell->kind;
  // The cell's existing kind picks the conversion, so a caller chooses the result kind by building
  // the cell first, as SetTextCell does.
  switch (kind) {
    case kCV_String:
    case kCV_FixedString: {
      // The text becomes a Pascal string of at most 255 bytes, length byte first. A fixed string
      // is cut to its declared length: declared 10 with 14 bytes of text sets the length byte to
      // 10 and copies 11 bytes.
      unsigned char bytes[256] = {};
      ChampVar source;
      VStringToCV(text, source);
      CVToMacPString(source, bytes, 256, true);
      effcv(source);
      if (kind == kCV_FixedString) {
        int16_t declared = CVGet<int16_t>(*cell, kCVOff_FixedLength);
        if (bytes[0] > declared) bytes[0] = uint8_t(declared);
        std::memcpy(reinterpret_cast<char*>(cell) + kCVOff_FixedString, bytes, size_t(bytes[0]) + 1);
      } else {
        std::memcpy(CVPayload(*cell), bytes, size_t(bytes[0]) + 1);
      }
      return 0;
    }
    // strtod reads the leading number: "3.5kg" gives 3.5 and text with no number gives 0.
    case kCV_Real: CVSet<double>(*cell, kCVOff_Payload, std::strtod(utf8.c_str(), nullptr)); return 0;
    // The old text is freed and an empty one built, then the Mac Roman bytes of text are assigned
    // to a record copied into the payload.
    case kCV_Text: {
      effcv(*cell);
      BuildEmptyCV(kCV_Text, 0, *cell);
      std::string bytes;
      text.ToBytes(bytes, kelp::CharSet::MacRoman);
      ccrecord record{};
      record.Assign(bytes.data(), int64_t(bytes.size()));
      std::memcpy(CVPayload(*cell), &record, sizeof(record));
      return 0;
    }
    // Year-month-day with dashes is tried first, then month/day/year with slashes, on at most 80
    // bytes; when neither reads three numbers the date stays all zero.
    case kCV_Date: {
      datum date{};
      int32_t day = 0, month = 0, year = 0;
      if (std::sscanf(utf8.substr(0, 80).c_str(), "%d-%d-%d", &year, &month, &day) == 3 ||
          std::sscanf(utf8.substr(0, 80).c_str(), "%d/%d/%d", &month, &day, &year) == 3) {
        date.day = int16_t(day);
        date.month = int16_t(month);
        date.year = int16_t(year);
      }
      CVSet<datum>(*cell, kCVOff_Payload, date);
      return 0;
    }
    case kCV_Boolean: {
      // Only "0" and "false" in any case give false; any other text, empty included, gives true.
      bool isFalse = utf8 == "0" || text.EqualTo(VString("false"), kelp::CompareOptions::Insensitive);
      CVSet<uint8_t>(*cell, kCVOff_Payload, isFalse ? 0 : 1);
      return 0;
    }
    // Text without a leading number gives 0; the long result is narrowed to the cell's width.
    case kCV_Integer: CVSet<int16_t>(*cell, kCVOff_Payload, int16_t(std::strtol(utf8.c_str(), nullptr, 10))); return 0;
    case kCV_Longint: CVSet<int32_t>(*cell, kCVOff_Payload, int32_t(std::strtol(utf8.c_str(), nullptr, 10))); return 0;
    case kCV_Long8: CVSet<int64_t>(*cell, kCVOff_Payload, std::strtoll(utf8.c_str(), nullptr, 10)); return 0;
    case kCV_Time: {
      // "HH:MM:SS" or a number of seconds.
      int32_t hours = 0, minutes = 0, seconds = 0;
      int read = std::sscanf(utf8.c_str(), "%d:%d:%d", &hours, &minutes, &seconds);
      // Example: "01:02:03" gives 3723 and "90" gives 90 seconds; "1:30" reads two numbers and
      // keeps only the first, 1. Text with no leading number stores 0 and answers -1.
      int32_t total = read == 3 ? hours * 3600 + minutes * 60 + seconds : hours;
      CVSet<int32_t>(*cell, kCVOff_Payload, total);
      return read >= 1 ? 0 : int16_t(-1);
    }
    // The BLOB is built in a one-cell holder, moved bitwise into the cell after the cell's old
    // content is freed, and the holder's cell is reset to undefined so the cell alone holds the
    // BLOB.
    case kCV_Blob: {
      VLanguageParameterList holder(1, kCV_Undefined);
      holder.SetVValue(0, kelp::VBlobWithPtr(utf8.data(), utf8.size()));
      effcv(*cell);
      std::memcpy(cell, holder.GetElement(0), sizeof(ChampVar));
      BuildEmptyCV(kCV_Undefined, 0, *holder.GetElement(0));
      return 0;
    }
    // Any other kind, Unicode text included, is replaced by a text built by VStringToCV.
    default:
      effcv(*cell);
      VStringToCV(text, *cell);
      return 0;
  }
}

std::unique_ptr<VLanguageParameterList> PrepareWebMethParams(VDBLanguageContext* context, const VString& path,
                                                             int32_t& parameterCount) {
  // Seven cells because index 0 is $0; all start Boolean, and $0 stays false until
  // CallWebAuthentification sets it.
  parameterCount = 6;
  auto parameters = std::make_unique<VLanguageParameterList>(7, kCV_Boolean);
  bool unicode = UnicodeLanguage(context);
  parameters->SetBool(0, false);
  VString header, peer, local;
  // $2 is the request line and the headers, each followed by CRLF; without an HTTP response $2 to
  // $4 stay empty. The retained response is released once read.
  if (IHTTPResponse* response = context ? context->RetainHTTPResponse() : nullptr) {
    if (IHTTPRequest* request = response->GetRequest()) {
      header = VString(request->GetRequestLine().ToUTF8() + "\r\n" + request->GetHTTPHeaders().ToString().ToUTF8() + "\r\n");
      peer = request->GetPeerIP();
      local = request->GetLocalIP();
    }
    response->Release();
  }
  SetTextCell(*parameters, 1, path, unicode);
  SetTextCell(*parameters, 2, header, unicode);
  SetTextCell(*parameters, 3, peer, unicode);
  SetTextCell(*parameters, 4, local, unicode);
  // $5 and $6 are the user name and password slots CallWebAuthentification fills before calling
  // the method.
  SetTextCell(*parameters, 5, VString(), unicode);
  SetTextCell(*parameters, 6, VString(), unicode);
  return parameters;
}

// ------------------------------------------------------------------------------------------------
// Authentication

bool CallWebAuthentification(VDBLanguageContext* context, const VString& userName, const VString& password,
                             VLanguageParameterList& parameters, int32_t& parameterCount, VSecurityToken** outToken) {
  // Cleared first so every early return leaves no token.
  if (outToken) *outToken = nullptr;
  VQ7Database* database = DatabaseOf(context);
  // Without a database the request is refused.
  if (!database) return false;
  VSecurityManager* security = database->GetSecurityManager();
  VWebSettings& settings = VWebSettings::Get();
  bool defined = database->IsDatabaseMethodDefined(kDBMethod_OnWebAuthentication);
  EWebAuthentificationMethod method = settings.GetAuthentificationMethod();
  VString user = userName, secret = password;
  bool accepted = true;
  kelp::VRefPtr<VSecurityToken> token;

  // With no authentication asked, the method still runs but sees empty credentials, and accepted
  // stays true.
  if (method == eWebAuthNone) {
    user.Clear();
    secret.Clear();
  } else {
    // Digest requests are never checked against the database's passwords here, nor is any request
    // when the security manager grants free access.
    bool checkPasswords = settings.GetUseQ7Passwords() && security && !security->IsFreeAccess() && method != eWebAuthDigest;
    // Authentication is asked for: a request that brings no user name and that no On Web
    // Authentication method can accept is refused.
    if (!defined && user.IsEmpty()) return false;
    if (checkPasswords) {
      VSecurityManager::ETokenError why = VSecurityManager::kTokenOK;
      // A token means the password matched; secret is then blanked.
      token = kelp::VRefPtr<VSecurityToken>::Adopt(security->RetainToken(user, secret, false, &why));
      if (token) {
        // A password the program checked never reaches the method.
        secret.Clear();
      } else if (auto known = kelp::VRefPtr<VUser>::Adopt(security->FindUserByName(user))) {
        // A known user with a wrong password is refused outright, so the method is not called; an
        // unknown user leaves accepted true for the method to decide.
        accepted = false;
      }
    }
    // With no method to decide, only a password the program accepted lets the request through.
    if (!defined && !token) accepted = false;
  }
  // An accepted request without its own token gets the web user's token, when there is a security
  // manager.
  if (!token && accepted && security) token = kelp::VRefPtr<VSecurityToken>::Adopt(security->RetainTokenForWebUser());

  if (defined && accepted) {
    bool unicode = UnicodeLanguage(context);
    // $0 starts true, so a method that never sets $0 accepts.
    parameters.SetBool(0, true);
    SetTextCell(parameters, 5, user, unicode);
    SetTextCell(parameters, 6, secret, unicode);
    int16_t error;
    {
      // The guard's block ends with the call, so IsInOnWebAuthentication is false again before the
      // cleanup below.
      StInOnWebAuthentication running;
      error = ExecuteDatabaseMethod(database, context, kDBMethod_OnWebAuthentication, parameterCount, parameters.GetCells());
    }
    context->CancelAbort();
    context->HideDebugWindow();
    // A method that failed accepts nothing (error 2000 is the method's own way of stopping).
    accepted = (error == 0 || error == kErrorMethodAbort) && parameters.GetBool(0);
    // $0 is read first, then its content freed and the cell left undefined.
    ChampVar* result = parameters.GetElement(0);
    if (result) {
      effcv(*result);
      BuildEmptyCV(kCV_Undefined, 0, *result);
    }
    // A failing method leaves no language error behind; error 2000 stays in the context.
    if (error != 0 && error != kErrorMethodAbort) context->SetError(0);
  }
  // The token is handed over even for a refused request; the caller owns it.
  if (outToken) *outToken = token.Forget();
  kelp::VTask* task = kelp::VTask::GetCurrent();
  // A null or dying task refuses the request whatever the rules decided.
  return accepted && task && !task->IsDying();
}

// ------------------------------------------------------------------------------------------------
// Action calls

int16_t CallQ7Action(VDBLanguageContext* context, const VString& path, kelp::VRefPtr<VStringOrBlob>* outResult,
                     uint8_t* outKind, VString* outText, VQ7TaskConcrete* process) {
  // With no process given the current one is used; it may still be null, and each use below checks
  // it.
  if (!process) process = GetCurrentQ7Task();
  // Without a context the application database is used directly, with no host database looked up.
  VQ7Database* database = context ? DatabaseOf(context) : VQ7Database::GetApplicationDatabase();
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  auto soap = kelp::VRefPtr<VSOAPContext>::Adopt(context ? context->RetainSOAPContext() : nullptr);
  // Both a SOAP context and the case-insensitive "/q7soap" prefix are needed: "/Q7SOAP/x"
  // qualifies, a plain action path in a SOAP context does not.
  bool soapCall = soap && path.GetLength() >= 7 && kelp::EqualASCIINoCase(path.View().substr(0, 7), u"/q7soap");
  int16_t result = 0;
  EActionErrorKind errorKind = kActionNoError;
  kelp::VRefPtr<VSecurityToken> token;
  bool loggedIn = false;
  VString resultText;
  bool haveResult = false;
  // Cleared first so a refusal that gives no message leaves no holder.
  if (outResult) *outResult = nullptr;

  // A block run once: each refusal breaks out to the shared logout and message code below.
  do {
    // Authentication, for a call that serves a web request.
    IHTTPResponse* response = context ? context->RetainHTTPResponse() : nullptr;
    // Only a call serving a web request is authenticated; other calls go straight to the method
    // checks.
    if (response) {
      context->SetError(0);
      int32_t count = 0;
      std::unique_ptr<VLanguageParameterList> parameters = PrepareWebMethParams(context, path, count);
      VString user, password;
      if (IHTTPRequest* request = response->GetRequest()) {
        user = request->GetAuthenticationInfos().GetUserName();
        password = request->GetAuthenticationInfos().GetPassword();
      }
      VSecurityToken* given = nullptr;
      bool accepted = CallWebAuthentification(context, user, password, *parameters, count, &given);
      token = kelp::VRefPtr<VSecurityToken>::Adopt(given);
      response->Release();
      // The refusal is recorded on the process and the call ends with 0 and the access refused
      // reason.
      if (!accepted) {
        if (process) process->SetWebAuthenticationRefused(1);
        errorKind = kActionAccessRefused;
        break;
      }
    }
    if (process) process->SetWebAuthenticationRefused(0);
    // Login happens only with a token and a security manager; loggedIn pairs it with the Logout
    // after the block.
    if (token && security) loggedIn = security->Login(token.Get(), 0, true);

    // "/prefix/method/rest?query"
    std::string full = path.ToUTF8();
    std::string withoutQuery = full.substr(0, full.find('?'));
    VString bare(withoutQuery);
    kelp::sLONG position = -1;
    VString prefix = URL_GetNextToken(bare, position);
    VString name = prefix.IsEmpty() ? VString() : URL_GetNextToken(bare, position);
    if (prefix.IsEmpty() || name.IsEmpty()) {
      result = kActionRefused;
      break;
    }
    // A name holding '@' is refused as an unknown method before any lookup.
    if (name.FindUniChar(u'@') >= 0) {
      result = kActionRefused;
      errorKind = kActionUnknownMethod;
      break;
    }
    auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(database ? database->RetainRunnableMethodInfo(name) : nullptr);
    // A web service call needs the web service attribute, any other call the web attribute.
    if (!method || !(soapCall ? method->IsPublishedSoap() : method->GetPublishedWeb() != 0)) {
      result = kActionRefused;
      errorKind = kActionUnknownMethod;
      break;
    }
    // A published method the current user may not run is refused with the access reason.
    if (!method->IsAllowed()) {
      result = kActionRefused;
      errorKind = kActionAccessRefused;
      break;
    }
    // A call with no context is refused with no reason, after the method checks, since the method
    // needs a context to run in.
    if (!context) {
      result = kActionRefused;
      break;
    }

    // parameterCount counts $1 onward; the list is one longer for $0.
    int32_t parameterCount = 1;
    std::unique_ptr<VLanguageParameterList> parameters;
    if (soapCall) {
      _CallCompilerWeb(context);
      const VProcInfoCell* prototype = soap->GetPrototype();
      // A SOAP call without a prototype runs with no parameters.
      parameterCount = prototype ? prototype->getNbRealArgs() : 0;
      parameters = std::make_unique<VLanguageParameterList>(parameterCount + 1, kCV_Undefined);
      PlaceSOAPArguments(context, database, *soap, *parameters, parameterCount);
    } else {
      // $1: the rest of the path from where the method's name ended, query included.
      size_t end = position >= 0 && size_t(position) < withoutQuery.size() ? size_t(position) : withoutQuery.size();
      // $0 is an emptied Unicode text when a result is wanted, otherwise undefined. When position
      // is negative or past the query-less part, $1 is only the query, or empty.
      parameters = std::make_unique<VLanguageParameterList>(2, outResult ? kCV_Unicode : kCV_Undefined);
      if (outResult) parameters->SetText(0, VString());
      parameters->SetText(1, VString(full.substr(end)));
    }
    context->ExecuteProjectMethod(method.Get(), parameterCount, parameters->GetCells(), nullptr, nullptr, 0, 0);
    // $0 is read only when the method left no language error; otherwise the message code below
    // reports it.
    if (context->GetError() == 0) {
      const ChampVar* value = parameters->GetElement(0);
      if (outKind) *outKind = value->kind;
      // A pointer result gives the name of the variable it points to, "<>" before an interprocess
      // one (scope 2); a pointer that does not resolve gives empty text. This path sets no
      // haveResult, so outText is left alone.
      if (value->kind == kCV_Pointer || value->kind == kCV_LegacyPointer) {
        if (outResult) {
          kelp::VString pointed;
          kelp::IRefCountable* held = nullptr;
          uint8_t scope = 0;
          if (CVToPointer(*value, &held) && held) {
            int32_t index = 0, index2 = 0;
            uint32_t frame = 0;
            static_cast<VQ7Pointer*>(held)->ResolveVariablePointer(context, scope, pointed, index, index2, frame);
          }
          // The reference CVToPointer gave is released whether or not it resolved.
          if (held) held->Release();
          if (scope == 2 && !pointed.IsEmpty()) pointed = VString("<>") + pointed;
          *outResult = kelp::VRefPtr<VStringOrBlob>::Adopt(new VStringOrBlob);
          (*outResult)->SetString(pointed);
        }
      } else if (soapCall && outResult) {
        *outResult = kelp::VRefPtr<VStringOrBlob>::Adopt(new VStringOrBlob);
        // A SOAP call's result is its SOAP text.
        VSOAPClient::CVtoText(*value, **outResult);
      } else {
        // Any other result becomes text appended to resultText, which outText and outResult both
        // receive below.
        AppendLanguageValueText(*value, resultText);
        haveResult = true;
      }
      context->HideDebugWindow();
      context->CancelAbort();
    }
  } while (false);

  // Logout pairs the Login above, refused or not.
  if (loggedIn && security) security->Logout();

  // A message is built only when the caller wants text and something went wrong: a positive
  // language error takes resource 29's text, a negative one resource 90's first string plus the
  // number, else the refusal kind picks unknown method or access refused. A -43 with no kind and
  // no language error gives none.
  int16_t languageError = context ? context->GetError() : 0;
  if ((outText || outResult) && (errorKind != kActionNoError || languageError != 0)) {
    VString message;
    if (languageError >= 1) {
      GetApplicationResourceString(29, languageError, message, "Error");
    } else if (languageError < 0) {
      GetApplicationResourceString(90, 1, message, "Error ");
      message.AppendLong(languageError);
    } else if (errorKind == kActionUnknownMethod) {
      // The language's own message for a method it does not know (its error 36).
      GetApplicationResourceString(29, 36, message, "The method is not known.");
    } else {
      GetApplicationResourceString(90, 31, message, "Access refused.");
    }
    // Example: an unknown "/act/Nope" gives "<!--/act/Nope--> : " followed by the unknown method
    // text.
    resultText = VString("<!--") + path + VString("--> : ") + message;
    haveResult = true;
  }
  // outResult is replaced by a new holder of resultText, which is the message when there is one.
  if (haveResult) {
    if (outText) *outText = resultText;
    if (outResult) {
      *outResult = kelp::VRefPtr<VStringOrBlob>::Adopt(new VStringOrBlob);
      (*outResult)->SetString(resultText);
    }
  }
  // 0 even for authentication refusals and language errors; only the refusals above set -43.
  return result;
}

// ------------------------------------------------------------------------------------------------
// The XML error answer

void WebSendErrorFromXml(VDBLanguageContext* context, const std::string* xmlText) {
  // Without an HTTP response nothing is sent.
  IHTTPResponse* response = context ? context->RetainHTTPResponse() : nullptr;
  if (!response) return;
  // A null xmlText sends nothing and only releases the response.
  if (xmlText) {
    VString text;
    // The bytes are read as Mac text, while the answer is written in UTF-8.
    MacStringToVString(xmlText->data(), int64_t(xmlText->size()), text);
    if (IVirtualHost* host = response->GetVirtualHost()) {
      VString folder = VWebSettings::Get().GetWebFolderPath();
      // The style sheet reference is added only when the file could be put in the virtual host's
      // cache.
      if (PushXSLFileInCache(VString("web_error_to_html.xsl"), host->GetCacheKey(), folder))
        AppendXSLReferenceInXMLString(text, VString("web_error_to_html.xsl"));
    }
    response->SetResponseStatusCode(500);
    response->SetResponseBody(text.ToUTF8());
    response->SetExpiresHeader(nullptr);
    response->AddResponseHeader(kelp::HEADER_PRAGMA, VString("no-cache"), true);
    response->SetContentTypeHeader(VString("application/xml"), kelp::VTC_UTF_8);
    response->AllowCompression(true, -1, -1);
  }
  response->Release();
}

bool AnswerWebError(VDBLanguageContext* context, const std::string& xml) {
  // The response is retained only to learn it exists and is released at once.
  IHTTPResponse* response = context ? context->RetainHTTPResponse() : nullptr;
  if (!response) return false;
  response->Release();
  // A SOAP request answers with its own fault.
  if (kelp::VRefPtr<VSOAPContext>::Adopt(context->RetainSOAPContext())) return false;
  // true tells the caller the client got the XML answer.
  WebSendErrorFromXml(context, &xml);
  return true;
}
