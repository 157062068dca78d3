// The HTTP client commands: requests and their bodies by kind, header arrays, options, credentials
// and the certificates folder.
#include "web/http_client_commands.h"

#include <filesystem>
#include <string>
#include <vector>

#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/value_proxies.h"
#include "language/syntax/definition/command_table.h"
#include "core/text/localization_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/nuvo/vhttp_client.h"
#include "platform/pigmo/vpicture.h"
#include "web/http_client_services.h"
#include "web/http_header_tables.h"
#include "web/page_charset.h"
#include "web/web_process_objects.h"
#include "web/web_settings.h"

using kelp::VString;

namespace {

// Syntax errors of the commands.
constexpr int16_t kErrorWrongKind = 54;
// Raised by RunExchange when the names and values arrays differ in size; the check comes before
// anything is sent, so the response variable keeps its value.
constexpr int16_t kErrorArraySizes = 74;

// The option selectors.
enum : int32_t {
  // The numbers given to "HTTP get option" and "HTTP set option". A selector outside this list
  // reads back as 0 and is ignored when set.
  kOptionTimeout = 1,
  kOptionFollowRedirect = 2,
  kOptionMaxRedirect = 3,
  kOptionDisplayAuthDialog = 4,
  kOptionResetAuthSettings = 5,
  kOptionCompression = 6,
};

// The client of a process: the network framework's, with the language's own flag of option 5.
class VQ7HTTPClient : public kelp::VHTTPClient {
 public:
  // When true, RunExchange clears both the server and the proxy credentials after each exchange,
  // whether it succeeded or failed. A login then serves only the next request.
  bool fResetCredentials = false;
};

// The static_cast holds because GetLanguageContextHTTPClient only ever hands back a VQ7HTTPClient.
// Each call also runs Clear on a client that already exists, so each command starts from a cleared
// client.
VQ7HTTPClient* ClientOf(VDBLanguageContext* context) {
  return static_cast<VQ7HTTPClient*>(GetLanguageContextHTTPClient(context));
}

// The four text kinds. Only these take a decoded text as a response or a request body.
bool IsAlphaKind(uint8_t kind) {
  return kind == kCV_String || kind == kCV_Text || kind == kCV_FixedString || kind == kCV_Unicode;
}
// The kinds "HTTP request" accepts for both its body and its response variable. Any other kind
// raises error 54 before the client is touched.
bool IsBodyKind(uint8_t kind) {
  return IsAlphaKind(kind) || kind == kCV_Picture || kind == kCV_Blob || kind == kCV_Object || kind == kCV_Collection;
}
// Kinds accepted for the header name and value arrays.
bool IsTextArrayKind(uint8_t kind) {
  return kind == kCV_TextArray || kind == kCV_StringArray || kind == kCV_UnicodeArray;
}

// path when such a file exists, else empty.
std::string ExistingFile(const std::string& path) {
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) ? path : std::string();
}

// The language error of a failed send.
void ThrowHTTPClientError(runtimeq7Link* link, kelp::sLONG code, const VString& clientText) {
  VString message;
  // No exchange took place: the message is resource text (94, 10) followed by the client's own
  // text.
  if (code == kelp::kHTTPClientNoExchange) {
    gs(message, 94, 10);
    message.AppendUTF8(": ").AppendString(clientText);
  } else if (code >= 401 && code <= 598) {
    message = clientText;
  } else {
    gs(message, 94, 5);
    std::string text = message.ToUTF8();
    // Only the first "SOAP" in the generic resource text becomes "HTTP".
    if (size_t at = text.find("SOAP"); at != std::string::npos) text.replace(at, 4, "HTTP");
    message = VString(text);
    message.AppendUTF8(": ").AppendString(clientText);
  }
  (void)link;
  // The language error number is the code itself: 404 for a not-found answer, -10021 for a failed
  // connection, as the tests show.
  ThrowErrorAndReleaseNoDisplay(new VErrorQ7_generic(int16_t(code), message, message));
}

// The texts of a text array parameter.
std::vector<VString> ReadTextArray(runtimeq7Link* link, int32_t n) {
  // Elements are read from 1 to the count; element 0 is not read.
  std::vector<VString> texts;
  VDataSource_array_link array(link, n);
  int32_t count = array.GetCount();
  for (int32_t i = 1; i <= count; ++i) {
    VString text;
    array.GetString(i, text);
    texts.push_back(text);
  }
  return texts;
}

// Empties the two arrays, then fills them with the pairs; false (errors reported) when they cannot
// be resized.
bool FillHeaderArrays(runtimeq7Link* link, int32_t names, int32_t values,
                      const std::vector<std::pair<VString, VString>>& pairs) {
  // Both arrays are resized to the number of pairs, so an empty list leaves two arrays of size 0.
  // Filling stops at the first error, which has already been reported.
  VDataSource_array_link nameArray(link, names), valueArray(link, values);
  if (!nameArray.ResizeForKindAndReport(int32_t(pairs.size()), kCV_Text, 0, true) ||
      !valueArray.ResizeForKindAndReport(int32_t(pairs.size()), kCV_Text, 0, true))
    return false;
  // Array elements are 1-based, so pair i goes into element i + 1.
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!ReportDataSourceError(link->fBlock, nameArray.SetString(int32_t(i + 1), pairs[i].first), kCV_TextArray, false, 0) ||
        !ReportDataSourceError(link->fBlock, valueArray.SetString(int32_t(i + 1), pairs[i].second), kCV_TextArray, false, 0))
      return false;
  }
  // Flush writes the arrays back to the variables. Both flushes must succeed for the body to be
  // stored afterwards.
  return ReportDataSourceError(link->fBlock, nameArray.Flush(), kCV_TextArray, false, 0) &&
         ReportDataSourceError(link->fBlock, valueArray.Flush(), kCV_TextArray, false, 0);
}

// Decodes bytes: the declared set, else the one found in them, else UTF-8 (or, with latinFallback,
// ISO-8859-1 for bytes that are not valid UTF-8).
VString DecodeBody(const std::string& bytes, kelp::sLONG declared, bool latinFallback) {
  // With no declared set, the set is guessed from the bytes. A failed guess resets charSet to
  // unknown, in case the guess wrote into it.
  kelp::sLONG charSet = declared;
  if (charSet == kelp::VTC_UNKNOWN && !GuessCharsetFromContent(bytes.data(), bytes.size(), charSet))
    charSet = kelp::VTC_UNKNOWN;
  VString text;
  // A byte-order mark says more than a declaration ("utf-16" names no byte order).
  kelp::VSize bomSize = 0;
  kelp::sLONG bomSet = kelp::VTC_UNKNOWN;
  // The conversion starts after the mark, so the mark itself never reaches the text.
  if (kelp::VTextConverters::ParseBOM(bytes.data(), bytes.size(), bomSize, bomSet)) {
    kelp::VTextConverters::ConvertToVString(bomSet, bytes.data() + bomSize, bytes.size() - bomSize, text);
    return text;
  }
  if (charSet != kelp::VTC_UNKNOWN && kelp::VTextConverters::IsKnownCharSet(charSet)) {
    kelp::VTextConverters::ConvertToVString(charSet, bytes.data(), bytes.size(), text);
    return text;
  }
  // No set known: UTF-8 when the bytes are, else ISO-8859-1 (the HTTP default of older servers).
  if (latinFallback) return kelp::TextOfHTTPBytes(bytes);
  kelp::VTextConverters::ConvertToVString(kelp::VTC_UTF_8, bytes.data(), bytes.size(), text);
  return text;
}

// Stores the answer's body into the response variable n; errors are reported.
void StoreResponseBody(runtimeq7Link* link, int32_t n, const kelp::VHTTPClient& client) {
  uint8_t kind = GetParamKind(link, n);
  const std::string& body = client.GetResponseBody();
  VString contentType, mediaType;
  kelp::sLONG charSet = kelp::VTC_UNKNOWN;
  if (client.GetResponseHeaderValue(VString("Content-Type"), contentType))
    ExtractMimeTypeAndCharset(contentType, mediaType, charSet);
  // Without a Content-Type header the media type stays empty, and an empty type is not a text
  // kind. A non-empty answer without that header therefore raises 54 for a text variable.
  int32_t mimeKind = GetMimeTypeKind(mediaType);
  // Adopt takes over the reference CreateDataSource returns. A null source means the variable
  // cannot be written, which is reported as 54.
  auto source = kelp::VRefPtr<VDataSource>::Adopt(CreateDataSource(link, n, false));
  if (!source) {
    zsyntax(kErrorWrongKind, link);
    return;
  }
  if (IsAlphaKind(kind)) {
    // An empty body is accepted whatever the media type and stores an empty text. A non-empty body
    // needs a text media type, or the variable keeps its value.
    if (!body.empty() && mimeKind != MIMETYPE_TEXT) {
      zsyntax(kErrorWrongKind, link);
      return;
    }
    ReportDataSourceError(link->fBlock, source->SetString(DecodeBody(body, charSet, true)), kind, false, 0);
  } else if (kind == kCV_Object || kind == kCV_Collection) {
    // Unlike texts, objects and collections need a text media type even for an empty body. An
    // empty decoded text then leaves the variable unchanged.
    if (mimeKind != MIMETYPE_TEXT) {
      zsyntax(kErrorWrongKind, link);
      return;
    }
    VString text = DecodeBody(body, charSet, false);
    if (text.IsEmpty()) return;
    kelp::VJSONValue value;
    kelp::VError parsed;
    {
      // A body that is not JSON leaves the variable as it was, without an error.
      kelp::StErrorContextInstaller quiet(false);
      parsed = kelp::VJSONImporter::ParseString(text, value, kelp::JSON_IMPORT_BASE | kelp::JSON_IMPORT_BASE2);
    }
    if (parsed == kelp::VE_OK) ReportDataSourceError(link->fBlock, source->SetJSONValue(value, kind), kind, false, 0);
  } else if (kind == kCV_Blob) {
    // A BLOB takes the raw bytes whatever the media type.
    ReportDataSourceError(link->fBlock, source->SetBlobData(body.data(), body.size()), kind, false, 0);
  } else if (kind == kCV_Picture) {
    // A picture needs an image media type unless the body is empty. An empty body stores an empty
    // picture.
    if (!body.empty() && mimeKind != MIMETYPE_IMAGE) {
      zsyntax(kErrorWrongKind, link);
      return;
    }
    if (body.empty()) {
      ReportDataSourceError(link->fBlock, source->SetEmptyVPicture(), kind, false, 0);
    } else if (!GetPictureMediaTypeOfBytes(body).IsEmpty()) {
      ReportDataSourceError(link->fBlock, source->SetVPicture(kelp::VPicture(body)), kind, false, 0);
    }
  } else {
    // Kinds other than text, object, collection, BLOB or picture cannot hold an answer.
    zsyntax(kErrorWrongKind, link);
  }
}

// The content type and character set a "Content-Type" header given to the request names.
bool RequestContentType(kelp::VHTTPClient& client, VString& outType, kelp::sLONG& outCharSet) {
  // This reads a Content-Type the header arrays already added, so RunExchange must add the headers
  // before building the body. Without that header, outType is untouched and outCharSet stays
  // unknown.
  VString given;
  outCharSet = kelp::VTC_UNKNOWN;
  if (!client.GetRequestHeader().GetContentType(given)) return false;
  ExtractMimeTypeAndCharset(given, outType, outCharSet);
  return true;
}

// The request body from parameter n, by its kind.
void SetRequestBodyFromParam(runtimeq7Link* link, int32_t n, kelp::VHTTPClient& client) {
  uint8_t kind = GetParamKind(link, n);
  VString mediaType;
  kelp::sLONG charSet = kelp::VTC_UNKNOWN;
  bool hasContentType = RequestContentType(client, mediaType, charSet);
  auto setContentType = [&](const std::string& type) { client.GetRequestHeader().SetContentType(VString(type)); };
  auto charSetName = [](kelp::sLONG set) { return kelp::VTextConverters::GetNameFromCharSet(set).ToUTF8(); };
  // Every branch sets the Content-Type only when the caller gave none. A given one is kept as it
  // stands.
  if (IsAlphaKind(kind)) {
    VString text;
    GetStringParam(link, n, text);
    // An empty text sends no body and no Content-Type.
    if (text.IsEmpty()) return;
    // With no given set, the set is guessed from the text's UTF-8 bytes, and UTF-8 is used when
    // the guess fails or names an unknown set. The test's "déjà" goes out as "text/plain;
    // charset=UTF-8".
    if (charSet == kelp::VTC_UNKNOWN) {
      std::string utf8 = text.ToUTF8();
      if (!GuessCharsetFromContent(utf8.data(), utf8.size(), charSet) || !kelp::VTextConverters::IsKnownCharSet(charSet))
        charSet = kelp::VTC_UTF_8;
    }
    std::string bytes;
    kelp::VTextConverters::ConvertFromVString(charSet, text, bytes);
    client.SetRequestBody(bytes.data(), bytes.size());
    if (!hasContentType) setContentType("text/plain; charset=" + charSetName(charSet));
  } else if (kind == kCV_Picture) {
    kelp::VPicture picture;
    GetVPictureParam(link, n, picture);
    // A given type becomes the wished type. Otherwise the picture is offered as PNG, JPEG or GIF.
    VString wished = hasContentType ? mediaType : VString("image/png;image/jpeg;image/gif");
    std::string bytes;
    VString chosen;
    if (ExtractBestPictureForWeb(picture, wished, bytes, chosen) && !bytes.empty()) {
      client.SetRequestBody(bytes.data(), bytes.size());
      // Without a given type the wished list never equals the chosen type, so the chosen one (for
      // example "image/png") is set. A given type equal to the chosen one, ignoring ASCII case, is
      // left as given.
      if (!kelp::EqualASCIINoCase(chosen.View(), wished.View())) client.GetRequestHeader().SetContentType(chosen);
    }
  } else if (kind == kCV_Object || kind == kCV_Collection) {
    kelp::VJSONValue value;
    GetParamJSONValue(link, n, value);
    VString json;
    kelp::VJSONWriter writer(kelp::JSON_WRITER_BASE | kelp::JSON_WRITER_INDENT);
    // A value that cannot be stringified sends no body.
    if (writer.StringifyValue(value, json) != kelp::VE_OK) return;
    // A known given set is kept and the JSON encoded in it, for example ISO-8859-1. Otherwise
    // UTF-8 is used.
    if (charSet == kelp::VTC_UNKNOWN || !kelp::VTextConverters::IsKnownCharSet(charSet)) charSet = kelp::VTC_UTF_8;
    std::string bytes;
    kelp::VTextConverters::ConvertFromVString(charSet, json, bytes);
    client.SetRequestBody(bytes.data(), bytes.size());
    if (!hasContentType) setContentType("application/json; charset=" + charSetName(charSet));
  } else if (kind == kCV_Blob) {
    kelp::VMemoryBuffer buffer;
    GetBlobParam(link, n, buffer);
    // An empty BLOB sends no body and no Content-Type.
    if (buffer.GetDataSize() == 0) return;
    client.SetRequestBody(buffer.GetDataPtr(), buffer.GetDataSize());
    if (!hasContentType) setContentType("application/octet-stream");
  }
}

// What a request command read from its parameters.
struct RequestParams {
  // The defaults are those of "HTTP get". do_HTTPRequest overwrites the method and the positions.
  int32_t method = kelp::HTTP_GET;
  VString methodName;
  int32_t urlParam = 1;
  int32_t bodyParam = 0;      // 0: none
  int32_t responseParam = 2;
  // The values array always follows the names array, at namesParam + 1.
  int32_t namesParam = 0;     // 0: no header arrays
  bool keepAlive = false;
};

// The exchange both request commands share; answers the command's result.
int32_t RunExchange(runtimeq7Link* link, const RequestParams& params, bool isGet) {
  VDBLanguageContext* context = GetLinkContext(link);
  // Without a language context the command answers 0 and raises no error.
  if (!context) return 0;
  std::vector<VString> names, values;
  // Both array kinds are checked before either array is read, so a wrong kind raises 54 and
  // nothing is sent.
  if (params.namesParam) {
    if (!IsTextArrayKind(GetParamKind(link, params.namesParam)) ||
        !IsTextArrayKind(GetParamKind(link, params.namesParam + 1))) {
      zsyntax(kErrorWrongKind, link);
      return 0;
    }
    names = ReadTextArray(link, params.namesParam);
    values = ReadTextArray(link, params.namesParam + 1);
    if (names.size() != values.size()) {
      zsyntax(kErrorArraySizes, link);
      return 0;
    }
  }
  VString url;
  GetStringParam(link, params.urlParam, url);
  // From here the process's client is cleared and set up afresh for this request.
  VQ7HTTPClient* client = ClientOf(context);
  VAuthInfos* server = context->GetAuthenticationInfos();
  VAuthInfos* proxy = context->GetProxyAuthenticationInfos();
  // The last argument of Init is true when a dialog callback or either set of credentials could
  // answer a challenge.
  bool credentials = client->HasAuthenticationCallback() || server->HasCredentials() || proxy->HasCredentials();
  client->Init(url, VString(), false, params.keepAlive, true, credentials);
  // The client certificate of the certificates folder, for a server that asks for one; a CA file
  // there ("ca.pem") is trusted besides the system's store.
  VWebSettings& settings = VWebSettings::Get();
  client->SetClientCertificate(settings.GetClientKeyPEM(), settings.GetClientCertificatePEM());
  VString folder = settings.RetainCertificatesFolder();
  // The folder is joined to "ca.pem" by plain concatenation, so it must end with a separator, as
  // the test's "…/" answer shows. With no folder, or no such file, the CA path is empty.
  client->SetCAFile(folder.IsEmpty() ? std::string() : ExistingFile(folder.ToUTF8() + "ca.pem"));
  if (server->HasCredentials())
    client->SetAuthenticationValues(server->GetUser(), server->GetPassword(), server->GetMethod(), false);
  if (proxy->HasCredentials())
    client->SetAuthenticationValues(proxy->GetUser(), proxy->GetPassword(), proxy->GetMethod(), true);
  // A pair with an empty name or an empty value is skipped. The test's "X-Empty" never reaches the
  // peer.
  for (size_t i = 0; i < names.size(); ++i)
    if (!names[i].IsEmpty() && !values[i].IsEmpty()) client->AddHeader(names[i], values[i]);
  // The body comes after the headers so that SetRequestBodyFromParam sees a Content-Type given in
  // the arrays.
  if (params.bodyParam) SetRequestBodyFromParam(link, params.bodyParam, *client);
  if (params.method == kelp::HTTP_CUSTOM) client->SetCustomMethod(params.methodName);
  // The tests show that a status of 401 or more comes back as a non-zero error here, for example
  // 404, and so takes the failure branch.
  kelp::sLONG error = client->Send(params.method);
  int32_t result = 0;
  if (error == 0) {
    result = client->GetResponseStatusCode();
    bool arraysDone = true;
    // The response headers are copied into pairs before the arrays are resized.
    if (params.namesParam) {
      std::vector<std::pair<VString, VString>> pairs(client->GetResponseHeader().GetHeadersList().begin(),
                                                      client->GetResponseHeader().GetHeadersList().end());
      arraysDone = FillHeaderArrays(link, params.namesParam, params.namesParam + 1, pairs);
    }
    // The body is stored only when the header arrays were filled without error.
    if (arraysDone) StoreResponseBody(link, params.responseParam, *client);
  } else {
    ThrowHTTPClientError(link, error, client->GetLastErrorText());
    // After a failed GET the result stays 0 and its arrays are emptied. "HTTP request" instead
    // answers the status, and its response variable keeps its value.
    if (isGet) {
      if (params.namesParam) FillHeaderArrays(link, params.namesParam, params.namesParam + 1, {});
    } else {
      result = client->GetResponseStatusCode();
    }
  }
  if (client->fResetCredentials) {
    server->Clear();
    proxy->Clear();
  }
  // A failed exchange always closes the connection, even when the star asked to keep it.
  if (!params.keepAlive || error != 0) client->CloseConnection();
  return result;
}

// Where the optional arrays and the star of a request command stand, from the first optional
// position.
void ReadOptionalTail(runtimeq7Link* link, int32_t first, RequestParams& params) {
  // The star in the first optional place keeps the connection open with no arrays. Otherwise, for
  // "HTTP get(url; t; names; values; *)", first is 3: the names are at 3, the values at 4, and the
  // star is looked for at 5.
  if (IsStarParam(link, first)) {
    params.keepAlive = true;
    return;
  }
  if (IsParamPassed(link, first)) {
    params.namesParam = first;
    params.keepAlive = IsStarParam(link, first + 2);
  }
}

}  // namespace

int32_t GetHTTPMethod(const VString& name) {
  // The index in this list is the answer, which gives the codes 0 to 6 the header lists.
  static const char16_t* const kNames[] = {u"get", u"head", u"post", u"put", u"delete", u"trace", u"options"};
  for (int32_t i = 0; i < 7; ++i)
    if (kelp::EqualASCIINoCase(name.View(), kNames[i])) return i;
  return kelp::HTTP_CUSTOM;
}

kelp::VHTTPClient* GetLanguageContextHTTPClient(VDBLanguageContext* context) {
  // A client of another type is not reused: a new VQ7HTTPClient replaces it in the context.
  auto* client = dynamic_cast<VQ7HTTPClient*>(context->GetHTTPClient());
  if (client) {
    client->Clear();
    return client;
  }
  client = new VQ7HTTPClient;
  // The receive time-out starts equal to the connection time-out, which option 1 later sets
  // together.
  client->SetReceiveTimeout(client->GetConnectionTimeout());
  // Long transfers give the thread to the other processes; a process being ended stops its request.
  client->SetProgressCallback([] {
    kelp::VTaskMgr::YieldNow();
    return !kelp::VTask::GetCurrent()->IsDying();
  });
  context->SetHTTPClient(client);
  return client;
}

void do_HTTPGet(runtimeq7Link* link) {
  RequestParams params;
  params.method = kelp::HTTP_GET;
  params.urlParam = 1;
  params.responseParam = 2;
  ReadOptionalTail(link, 3, params);
  returnLong(link, RunExchange(link, params, true));
}

void do_HTTPRequest(runtimeq7Link* link) {
  RequestParams params;
  GetStringParam(link, 1, params.methodName);
  // The name is kept as well, because a custom method (code -1, for example "PATCH") is sent by
  // name in RunExchange.
  params.method = GetHTTPMethod(params.methodName);
  params.urlParam = 2;
  params.bodyParam = 3;
  params.responseParam = 4;
  // Both kinds are checked before anything is read or sent. A wrong kind answers 0 along with
  // error 54.
  if (!IsBodyKind(GetParamKind(link, 3)) || !IsBodyKind(GetParamKind(link, 4))) {
    zsyntax(kErrorWrongKind, link);
    returnLong(link, 0);
    return;
  }
  ReadOptionalTail(link, 5, params);
  returnLong(link, RunExchange(link, params, false));
}

void do_HTTPGetOption(runtimeq7Link* link) {
  int32_t selector = GetLongParam(link, 1);
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return;
  VQ7HTTPClient* client = ClientOf(context);
  int32_t value = 0;
  // An unknown selector leaves value at 0, and 0 is still written to the second parameter.
  switch (selector) {
    // The answer is the connection time-out only; option 1 sets both time-outs to the same value.
    case kOptionTimeout: value = client->GetConnectionTimeout(); break;
    case kOptionFollowRedirect: value = client->GetFollowRedirect() ? 1 : 0; break;
    case kOptionMaxRedirect: value = client->GetMaxRedirect(); break;
    case kOptionDisplayAuthDialog: value = client->HasAuthenticationCallback() ? 1 : 0; break;
    case kOptionResetAuthSettings: value = client->fResetCredentials ? 1 : 0; break;
    case kOptionCompression: value = client->GetUseCompression() ? 1 : 0; break;
    default: break;
  }
  SetLongParam(link, 2, value);
}

void do_HTTPSetOption(runtimeq7Link* link) {
  int32_t selector = GetLongParam(link, 1);
  int32_t value = GetLongParam(link, 2);
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return;
  VQ7HTTPClient* client = ClientOf(context);
  // Only exactly 1 turns a flag on, so a value of 5 or 2 turns it off, as the options test reads
  // back.
  bool flag = value == 1;
  switch (selector) {
    case kOptionTimeout:
      client->SetConnectionTimeout(value);
      client->SetReceiveTimeout(value);
      break;
    case kOptionFollowRedirect: client->SetFollowRedirect(flag); break;
    case kOptionMaxRedirect: client->SetMaxRedirect(value); break;
    case kOptionDisplayAuthDialog:
      if (flag) {
        // The dialog callback is handed the credentials record with a null second argument. In the
        // tests, where no dialog is shown, the request still fails with its 401.
        client->SetAuthenticationCallback(
            [](kelp::VAuthInfos& record, bool) { VQ7HTTPRequestAuthenticationDialogCallBack(record, nullptr); });
      } else {
        client->SetAuthenticationCallback(nullptr);
      }
      break;
    case kOptionResetAuthSettings: client->fResetCredentials = flag; break;
    case kOptionCompression: client->SetUseCompression(flag); break;
    default: break;
  }
}

void do_HTTPAuthenticate(runtimeq7Link* link) {
  VString user, password;
  GetStringParam(link, 1, user);
  GetStringParam(link, 2, password);
  int32_t method = kelp::AUTH_METHOD_ANY;
  int32_t starAt = 3;
  // A third parameter that is passed and is not a star is the method, which moves the star's place
  // to 4. For "HTTP set login("pat"; "pw"; *)", the method stays "any" and the proxy's record is
  // used.
  if (IsParamPassed(link, 3) && !IsStarParam(link, 3)) {
    method = GetLongParam(link, 3);
    starAt = 4;
  }
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return;
  VAuthInfos* record = IsStarParam(link, starAt) ? context->GetProxyAuthenticationInfos()
                                                 : context->GetAuthenticationInfos();
  // The record is set as a whole, replacing any earlier user, password and method.
  record->Set(user, password, method);
}

void do_HTTPSetActiveCertificatesFolder(runtimeq7Link* link) {
  kelp::VFolder* folder = nullptr;
  bool made = RetainVFolderParam(link, 1, false, true, &folder);
  // Only a folder that exists changes the setting; otherwise the earlier folder stays.
  if (made && folder && folder->Exists()) VWebSettings::Get().SetCertificatesFolder(folder->GetPath().GetPath());
  // The retained folder is released whether or not it was used.
  if (folder) folder->Release();
}

void do_HTTPGetActiveCertificatesFolder(runtimeq7Link* link) {
  returnString(link, VWebSettings::Get().RetainCertificatesFolder());
}

void RegisterHTTPClientCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_HTTPGet),          Q7_ROUTINE(do_HTTPRequest),
      Q7_ROUTINE(do_HTTPGetOption),    Q7_ROUTINE(do_HTTPSetOption),
      Q7_ROUTINE(do_HTTPAuthenticate), Q7_ROUTINE(do_HTTPSetActiveCertificatesFolder),
      Q7_ROUTINE(do_HTTPGetActiveCertificatesFolder)};
  RegisterCommandRoutines(kRoutines);
}
