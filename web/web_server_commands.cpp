// The commands that start, stop and configure the web server from a method.
#include "web/web_server_commands.h"

#include <arpa/inet.h>

#include <thread>
#include <vector>

#include "components/http/http_server_component.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/syntax/definition/command_table.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/nuvo/vssl_framework.h"
#include "web/web_command_support.h"
#include "web/web_server.h"

using kelp::sLONG;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The open database's HTTP server project, or null when no database is set or it has none; the
// setting commands use it to push a changed value into the running project as well as into the
// global settings.
IHTTPServerProject* ApplicationProject() {
  IWebServerDatabase* database = VWebServer::Get().GetDatabase();
  return database ? database->GetHTTPServerProject() : nullptr;
}

// The listening address as a number: the IPv4 address's 32 bits with their bytes reversed (the
// order older callers stored it in), 0 for any other address.
sLONG AddressToNumber(const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return 0;
  return sLONG(parsed.s_addr);  // network order read as a native number: the bytes reversed
}

std::string NumberToAddress(sLONG number) {
  in_addr address{};
  address.s_addr = uint32_t(number);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

// These selectors hold text: 16 and 23 the listening address, 73, 81 and 82 the session cookie's
// name, domain and path. Selector 17, the character set, has both a number and a name, so it is
// handled apart.
bool IsTextOption(sLONG selector) { return selector == 16 || selector == 23 || selector == 73 || selector == 81 || selector == 82; }

}  // namespace

// The switch fills the text, the number or both, whichever the selector has. The choice between
// them is made only at the end, by asText. Unknown selectors, and 100, leave 0 and an empty text.
WebOptionValue ReadWebOption(sLONG selector, bool asText) {
  VWebSettings& s = VWebSettings::Get();
  WebOptionValue value;
  value.isText = asText;
  std::string text;
  sLONG number = 0;
  switch (selector) {
    case 15: number = s.GetListeningPortNumber(false); break;
    case 16:
    case 23:
      text = s.GetListeningIPAddress().ToUTF8();
      number = AddressToNumber(text);
      break;
    case 17:
      number = kelp::VTextConverters::GetMIBEnumFromCharSet(s.GetDefaultCharSet());
      // The name is looked up only for a nonzero character set, so a zero one reads as an empty
      // text.
      if (s.GetDefaultCharSet() != 0) text = kelp::VTextConverters::GetNameFromCharSet(s.GetDefaultCharSet()).ToUTF8();
      break;
    case 18: number = s.GetMaxWebProcessesCount(); break;
    // The 64-bit limit is clamped so that anything above 2147483647 reads as 2147483647 instead of
    // wrapping negative.
    case 27: number = sLONG(std::min<kelp::uLONG8>(s.GetMaxIncomingDataSize(), INT32_MAX)); break;
    case 29: number = s.GetLogFormat(); break;
    case 39: number = s.GetHTTPSPortNumber(); break;
    case 50: number = s.GetHTTPCompressionLevel(); break;
    case 51: number = s.GetHTTPCompressionMinThreshold(); break;
    case 70: number = s.GetUseAutomaticSessions() ? 1 : 0; break;
    case 71: number = s.GetMaxSessions(); break;
    // The setting holds 60 times the option's value (WriteWebOption multiplies by 60). Dividing
    // truncates, so a stored 90 reads as 1.
    case 72: number = s.GetSessionTimeout() / 60; break;
    case 73: text = s.GetSessionCookieName().ToUTF8(); break;
    case 78: number = s.GetWebProcessTimeout() / 60; break;
    case 81: text = s.GetSessionCookieDomainName().ToUTF8(); break;
    case 82: text = s.GetSessionCookiePath().ToUTF8(); break;
    case 83: number = s.GetEnableIPAddressValidation() ? 1 : 0; break;
    case 84: number = sLONG(s.GetDebugLogOptions()); break;
    case 85: number = s.GetEnableTRACE() ? 1 : 0; break;
    case 100:
      // The component has no numeric setting of its own yet: it reads 0.
      break;
    default: break;
  }
  // A text receives the text options (and the character set's name); a number the numeric ones.
  if (asText) {
    // Read as text, numeric options answer an empty text. Selector 17 answers the character set's
    // name.
    value.text = IsTextOption(selector) || selector == 17 ? text : std::string();
  } else {
    // Read as a number, the address selectors 16 and 23 answer AddressToNumber's value; the other
    // text options answer 0.
    value.number = IsTextOption(selector) && selector != 16 && selector != 23 ? 0 : number;
  }
  return value;
}

void WriteWebOption(sLONG selector, const WebOptionValue& value) {
  VWebSettings& s = VWebSettings::Get();
  // Only the part matching the value's kind is used. A numeric option given text is set to 0, and
  // a text option given a number gets an empty text. The address is the exception: it converts the
  // number instead.
  sLONG number = value.isText ? 0 : value.number;
  VString text(value.isText ? value.text : std::string());
  switch (selector) {
    case 15: s.SetListeningPortNumber(number, false); break;
    case 16:
    case 23: s.SetListeningIPAddress(value.isText ? text : VString(NumberToAddress(number))); break;
    case 17: {
      // A name takes precedence over a MIB number. Only a positive character set is stored, so an
      // unrecognized name or number leaves the setting unchanged.
      sLONG charset = !text.IsEmpty() ? kelp::VTextConverters::GetCharSetFromName(text)
                                      : kelp::VTextConverters::GetCharSetFromMIBEnum(number);
      if (charset > 0) s.SetDefaultCharSet(charset);
      break;
    }
    case 18: s.SetMaxWebProcessesCount(number); break;
    // Negative sizes are stored as 0.
    case 27: s.SetMaxIncomingDataSize(kelp::uLONG8(std::max<sLONG>(number, 0)), true); break;
    case 29: s.SetLogFormat(number); break;
    case 39: s.SetHTTPSPortNumber(number); break;
    case 50: s.SetHTTPCompressionLevel(number); break;
    case 51: s.SetHTTPCompressionMinThreshold(number); break;
    case 70: s.SetUseAutomaticSessions(number == 1); break;
    case 71: s.SetMaxSessions(number); break;
    // The option is given in minutes; 5 becomes 300 in the settings, the inverse of the division
    // in ReadWebOption.
    case 72: s.SetSessionTimeout(number * 60, true); break;
    case 73: s.SetSessionCookieName(text); break;
    case 78: s.SetWebProcessTimeout(number * 60, true); break;
    case 81: s.SetSessionCookieDomainName(text); break;
    case 82: s.SetSessionCookiePath(text); break;
    case 83: s.SetEnableIPAddressValidation(number == 1); break;
    case 84: s.SetDebugLogOptions(kelp::uLONG(number)); break;
    case 85: s.SetEnableTRACE(number == 1); break;
    default: break;  // 100 and unknown selectors change nothing
  }
}

// A start from a method is never automatic. The OK variable reports whether the server runs
// afterwards.
void do_StartWebServer(runtimeq7Link* link) { SetOKVariable(link, StartWebServer(false)); }

void do_StopWebServer(runtimeq7Link* link) {
  // The server waits for the requests it is serving before it stops: a method answering one of them
  // has the stop done beside it, so that its own request can end.
  if (RetainCurrentResponse(link)) {
    // The thread is detached: the command returns at once, and nothing reports how the stop went.
    std::thread([] { StopWebServer(false); }).detach();
    return;
  }
  StopWebServer(false);
}

void do_WebIsServerRunning(runtimeq7Link* link) { returnBool(link, VWebServer::Get().IsRunning()); }

void do_GetWebServerInfo(runtimeq7Link* link) {
  // An object parameter is used as the options. A boolean becomes {"cacheInfo": value}. With any
  // other kind, or with no parameter, the options stay null.
  VRefPtr<kelp::VJSONObject> options;
  if (link->fParameterCount > 0) {
    uint8_t kind = GetParamKind(link, 1);
    if (kind == kCV_Object) {
      options = VRefPtr<kelp::VJSONObject>::Adopt(RetainJSONObjectParam(link, 1, true));
    } else if (kind == kCV_Boolean) {
      options = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
      options->SetProperty(VString("cacheInfo"), kelp::VJSONValue(GetBoolParam(link, 1)));
    }
  }
  // Adopt takes over the new reference RetainWebServerInfo answers, so it is released when info
  // goes out of scope.
  auto info = VRefPtr<kelp::VJSONObject>::Adopt(VWebServer::Get().RetainWebServerInfo(options.Get()));
  returnJSONObject(link, info.Get());
}

void do_WebGetSetOption(runtimeq7Link* link) {
  sLONG selector = GetLongParam(link, 1);
  uint8_t kind = GetParamKind(link, 2);
  // The kind of the second parameter decides whether the option is read or written as text or as a
  // number.
  bool asText = kind == kCV_Text || kind == kCV_String || kind == kCV_Unicode || kind == kCV_FixedString;
  // Command 1210 writes the option from parameter 2. Any other command number reads the option
  // into parameter 2.
  if (link->fCommandNumber == 1210) {
    WebOptionValue value;
    value.isText = asText;
    if (asText) {
      VString text;
      GetStringParam(link, 2, text);
      value.text = text.ToUTF8();
    } else {
      value.number = GetLongParam(link, 2);
    }
    WriteWebOption(selector, value);
    return;
  }
  WebOptionValue value = ReadWebOption(selector, asText);
  if (asText)
    SetStringParam(link, 2, VString(value.text));
  else
    SetLongParam(link, 2, value.number);
}

void do_SetHomePage(runtimeq7Link* link) {
  VString name;
  if (!GetStringParam(link, 1, name)) return;
  VWebSettings& settings = VWebSettings::Get();
  settings.SetIndexPageName(name, true);
  // The project receives the value the settings kept, not the raw name passed in, so both hold the
  // same value.
  if (IHTTPServerProject* project = ApplicationProject()) project->GetSettings()->SetIndexPageName(settings.GetIndexPageName());
}

void do_SetHTMLRoot(runtimeq7Link* link) {
  VString path;
  if (!GetStringParam(link, 1, path)) return;
  VWebSettings& settings = VWebSettings::Get();
  // A web folder that is, or holds, the structure's, the data file's or the certificates' folder
  // would serve them: the settings refuse it and the folder stays as it was.
  if (kelp::VError error = settings.SetWebFolderPath(path, true); error != 0) {
    ThrowErrorQ7(link->fBlock, -50, VString("The web folder cannot be the folder of the database, its data or its certificates, nor hold them: ") + path);
    return;
  }
  if (IHTTPServerProject* project = ApplicationProject()) project->GetSettings()->SetWebFolderPath(settings.GetWebFolderPath());
}

void do_WebCacheStatistics(runtimeq7Link* link) {
  VDataSource_array_link names(link, 1), hits(link, 2);
  // On a mismatch the kind check has already reported the error; nothing is written, not even
  // parameter 3.
  if (!names.CompatibleKindAndReport(kCV_Text) || !hits.CompatibleKindAndReport(kCV_Longint)) return;
  std::vector<VString> pages;
  std::vector<sLONG> counts;
  sLONG usage = 0;
  // Without the HTTP component the arrays end up empty and the usage is 0.
  if (CHTTPServerComponent* component = VWebServer::Get().GetComponent())
    component->GetCacheManager()->GetStatistics(pages, counts, usage);
  SetLongParam(link, 3, usage);
  int32_t count = int32_t(pages.size());
  if (!names.ResizeForKindAndReport(count, kCV_Text, 0, true) || !hits.ResizeForKindAndReport(count, kCV_Longint, 0, true)) return;
  for (int32_t i = 0; i < count; ++i) {
    names.SetString(i + 1, pages[size_t(i)]);
    // The arrays are 1-based. A page without a matching count gets 0 hits.
    hits.SetLong(i + 1, i < int32_t(counts.size()) ? counts[size_t(i)] : 0);
  }
  // Flush writes the resized arrays back to the method's variables; any failure is reported
  // against the array kind.
  ReportDataSourceError(link->fBlock, names.Flush(), kCV_TextArray, false, 0);
  ReportDataSourceError(link->fBlock, hits.Flush(), kCV_LongintArray, false, 0);
}

void do_GenerateDHparams(runtimeq7Link* link) {
  // Without the optional parameters, the defaults are 2048 bits and generator 2.
  int32_t bits = 2048, generator = 2;
  if (link->fParameterCount > 1) GetLongOptParam(link, 2, &bits);
  if (link->fParameterCount > 2) GetLongOptParam(link, 3, &generator);
  std::string pem;
  if (unsigned long error = kelp::SslFramework::GenerateDHparams(bits, generator, pem); error != 0) {
    ThrowErrorQ7(link->fBlock, -50, VString("The Diffie-Hellman parameters could not be made (" + std::to_string(bits) + " bits, generator " +
                                             std::to_string(generator) + ")"));
    returnBool(link, false);
    return;
  }
  // The result tells whether the blob parameter accepted the PEM text.
  returnBool(link, SetBlobParam(link, 1, pem.data(), int64_t(pem.size())));
}

void do_VerifyDHparams(runtimeq7Link* link) {
  kelp::VMemoryBuffer blob;
  bool read = GetBlobParam(link, 1, blob);
  // The buffer is copied whether or not the read succeeded; the result is still false unless the
  // read worked and produced non-empty text that passes the check.
  std::string pem(reinterpret_cast<const char*>(blob.GetDataPtr()), blob.GetDataSize());
  returnBool(link, read && !pem.empty() && kelp::SslFramework::CheckDHparams(pem));
}

void do_SetDisplayLimits(runtimeq7Link* link) { zsyntax(33, link); }
void do_SetWebTimeout(runtimeq7Link* link) { zsyntax(33, link); }
void do_SetCGIExecutable(runtimeq7Link* link) { zsyntax(33, link); }
// Unlike the three routines above, this one also sets a false result after the zsyntax call.
void do_WebContext(runtimeq7Link* link) {
  zsyntax(33, link);
  returnBool(link, false);
}

namespace {
// The conversions between the old Mac and ISO scripts have no work in a Unicode language: the text
// is answered as it is. Otherwise the result is not set.
void UnchangedInUnicode(runtimeq7Link* link) {
  // With no context, no root, or a non-Unicode language, the routine returns without setting any
  // result.
  VDBLanguageContext* context = GetLinkContext(link);
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  if (!root || !root->WithUnicodeLanguage()) return;
  VString text;
  GetStringParam(link, 1, text);
  returnString(link, text);
}
}  // namespace

void do_MacToIso(runtimeq7Link* link) { UnchangedInUnicode(link); }
void do_IsoToMac(runtimeq7Link* link) { UnchangedInUnicode(link); }

void RegisterWebServerCommands() {
  // The table lists all sixteen do_ routines of this file, and they are registered in one call.
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_StartWebServer),   Q7_ROUTINE(do_StopWebServer),     Q7_ROUTINE(do_WebIsServerRunning),
      Q7_ROUTINE(do_GetWebServerInfo), Q7_ROUTINE(do_WebGetSetOption),   Q7_ROUTINE(do_SetHomePage),
      Q7_ROUTINE(do_SetHTMLRoot),      Q7_ROUTINE(do_WebCacheStatistics), Q7_ROUTINE(do_GenerateDHparams),
      Q7_ROUTINE(do_VerifyDHparams),   Q7_ROUTINE(do_SetDisplayLimits),  Q7_ROUTINE(do_SetWebTimeout),
      Q7_ROUTINE(do_SetCGIExecutable), Q7_ROUTINE(do_WebContext),        Q7_ROUTINE(do_MacToIso),
      Q7_ROUTINE(do_IsoToMac),
  };
  RegisterCommandRoutines(kRoutines);
}
