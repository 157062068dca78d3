// The commands a method answering a web request reads the request with.
#include "web/web_request_commands.h"

#include "components/http/http_digest.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/syntax/definition/command_table.h"
#include "platform/nuvo/vmime_message.h"
#include "web/http_header_tables.h"
#include "web/web_command_support.h"

using kelp::sLONG;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The parsed form of the current request (null without a request or a form).
const kelp::VMIMEMessage* FormOf(IHTTPResponse* response) {
  // A null response and a response without a request both give null, which callers treat as having
  // no form.
  IHTTPRequest* request = response ? response->GetRequest() : nullptr;
  return request ? request->GetHTMLForm() : nullptr;
}

// Appends to a text array, reporting a failure; false once one failed.
bool AddText(runtimeq7Link* link, VDataSource_array_link& array, const VString& text) {
  // ReportDataSourceError answers false on a failure. Callers chain these calls with &&, so the
  // first failing append stops the ones after it.
  return ReportDataSourceError(link->fBlock, array.AddString(text), kCV_TextArray, false, 0);
}

// Writes the accumulated elements back to the language array. Both callers flush the values array
// only when the names array flushed.
bool Flush(runtimeq7Link* link, VDataSource_array_link& array) {
  return ReportDataSourceError(link->fBlock, array.Flush(), kCV_TextArray, false, 0);
}

}  // namespace

// With fewer than two parameters it answers the text form: the method, the raw URL and the version
// on one line ending in CRLF, then the header block, for example "GET /a?b=1 HTTP/1.1\r\nHost:
// x\r\n…". Without a request the text is empty.
void do_GetHTTPHeader(runtimeq7Link* link) {
  VRefPtr<IHTTPResponse> response = RetainCurrentResponse(link);
  IHTTPRequest* request = response ? response->GetRequest() : nullptr;
  if (link->fParameterCount < 2) {
    VString text;
    if (request)
      text = request->GetRequestMethodName() + VString(" ") + response->GetRawRequestURL() + VString(" ") +
             request->GetRequestHTTPVersionString() + VString("\r\n") + request->GetHTTPHeaders().ToString();
    SetStringParam(link, 1, text);
    return;
  }
  // Both arrays are resized to zero text elements first. A call without a request therefore still
  // empties both arrays and flushes them.
  VDataSource_array_link names(link, 1), values(link, 2);
  if (!names.ResizeForKindAndReport(0, kCV_Text, 0, true) || !values.ResizeForKindAndReport(0, kCV_Text, 0, true)) return;
  if (request) {
    // The three pseudo-headers X-METHOD, X-URL and X-VERSION are appended first, so on success
    // elements 1 to 3 hold them. The real headers follow in the order of the header list.
    bool ok = AddText(link, names, VString("X-METHOD")) && AddText(link, values, request->GetRequestMethodName()) &&
              AddText(link, names, VString("X-URL")) && AddText(link, values, response->GetRawRequestURL()) &&
              AddText(link, names, VString("X-VERSION")) && AddText(link, values, request->GetRequestHTTPVersionString());
    // Names and values are appended in pairs, so the two arrays keep equal lengths up to the point
    // where a failure stops the loop.
    for (const auto& [name, value] : request->GetHTTPHeaders().GetHeadersList()) {
      if (!ok) break;
      ok = AddText(link, names, name) && AddText(link, values, value);
    }
  }
  if (Flush(link, names)) Flush(link, values);
}

// Unlike do_GetHTTPHeader, the arrays are only checked for kind, not resized. Without a form the
// function returns before any flush.
void do_GetWebFormVariables(runtimeq7Link* link) {
  VDataSource_array_link names(link, 1), values(link, 2);
  if (!names.CompatibleKindAndReport(kCV_Text) || !values.CompatibleKindAndReport(kCV_Text)) return;
  VRefPtr<IHTTPResponse> response = RetainCurrentResponse(link);
  const kelp::VMIMEMessage* form = FormOf(response.Get());
  if (!form) return;
  for (const kelp::VMIMEMessagePart& part : form->GetMIMEParts()) {
    VString value;
    // Only a part of media type kind 2, or a part with no media type, gets a decoded value. Every
    // other part is listed with an empty value, which keeps names and values aligned. The charset
    // falls back on UTF-8 here, whereas the body commands fall back on WebDefaultCharSet.
    if (part.GetMediaTypeKind() == 2 || part.GetMediaType().IsEmpty()) {
      sLONG charset = part.GetMediaTypeCharSet();
      value = WebBytesToText(part.GetData(), charset > 0 ? charset : sLONG(kelp::VTC_UTF_8));
    }
    // A failed append returns before any flush, so neither array is written back.
    if (!AddText(link, names, part.GetName()) || !AddText(link, values, value)) return;
  }
  if (Flush(link, names)) Flush(link, values);
}

// The kind of parameter 1 picks the form of the answer: a BLOB gets the raw bytes, any other kind
// gets the body decoded as text. An empty body leaves a BLOB untouched but sets a text parameter
// to empty.
void do_GetHTTPBody(runtimeq7Link* link) {
  VRefPtr<IHTTPResponse> response = RetainCurrentResponse(link);
  IHTTPRequest* request = response ? response->GetRequest() : nullptr;
  if (!request) return;
  const std::string& body = request->GetRequestBody();
  if (GetParamKind(link, 1) == kCV_Blob) {
    if (!body.empty()) SetBlobParam(link, 1, body.data(), int64_t(body.size()));
    return;
  }
  VString text;
  if (!body.empty()) {
    VString contentType, mime;
    sLONG charset = 0;
    // The charset comes from the Content-Type header. When there is no such header, or its charset
    // is not above 0, the settings' default charset is used.
    if (request->GetContentTypeHeader(contentType)) ExtractMimeTypeAndCharset(contentType, mime, charset);
    text = WebBytesToText(body, charset > 0 ? charset : WebDefaultCharSet());
  }
  SetStringParam(link, 1, text);
}

void do_WebGetBodyPartCount(runtimeq7Link* link) {
  VRefPtr<IHTTPResponse> response = RetainCurrentResponse(link);
  const kelp::VMIMEMessage* form = FormOf(response.Get());
  // Answers 0 both without a request and for a request that has no parsed form.
  returnLong(link, form ? int32_t(form->GetMIMEParts().size()) : 0);
}

// number is one-based. When it falls outside 1 to the part count, or there is no form, no
// parameter is changed. For example, with 3 parts, number 3 reads index 2, and number 4 returns at
// once.
void do_WebGetBodyPart(runtimeq7Link* link) {
  int32_t number = GetLongParam(link, 1);
  VRefPtr<IHTTPResponse> response = RetainCurrentResponse(link);
  const kelp::VMIMEMessage* form = FormOf(response.Get());
  if (!form || number < 1 || size_t(number) > form->GetMIMEParts().size()) return;
  const kelp::VMIMEMessagePart& part = form->GetMIMEParts()[size_t(number - 1)];
  uint8_t kind = GetParamKind(link, 2);
  bool alphanumeric = kind == kCV_Text || kind == kCV_String || kind == kCV_Unicode;
  // A destination that is not alphanumeric receives the raw bytes, whatever the part's media type.
  if (!alphanumeric) {
    SetBlobParam(link, 2, part.GetData().data(), int64_t(part.GetData().size()));
  } else if (kelp::GetMediaTypeKindOf(part.GetMediaType()) == 2 || part.GetMediaType().IsEmpty()) {
    sLONG charset = part.GetMediaTypeCharSet();
    SetStringParam(link, 2, WebBytesToText(part.GetData(), charset > 0 ? charset : WebDefaultCharSet()));
  } else {
    // The contents of a part that is no text cannot be given as text; the rest is still set.
    zsyntax(54, link);
  }
  // The name is set, and so are the media type and file name when those parameters are passed,
  // even after the syntax error raised for a non-text part.
  SetStringParam(link, 3, part.GetName());
  if (link->fParameterCount > 3) SetStringParam(link, 4, part.GetMediaType());
  if (link->fParameterCount > 4) SetStringParam(link, 5, part.GetFileName());
}

void do_SecuredWebConnection(runtimeq7Link* link) {
  VRefPtr<IHTTPResponse> response = RetainCurrentResponse(link);
  // Answers false when there is no current response.
  returnBool(link, response && response->IsSecured());
}

// Answers true only when the request carries Digest credentials for exactly this user name and
// IsDigestResponseRight accepts the password together with the request's method.
void do_ValidateDigestWebPassword(runtimeq7Link* link) {
  VString user, password;
  GetStringParam(link, 1, user);
  GetStringParam(link, 2, password);
  bool right = false;
  VRefPtr<IHTTPResponse> response = RetainCurrentResponse(link);
  IHTTPRequest* request = response ? response->GetRequest() : nullptr;
  // The user the credentials name is the one the password is checked for.
  if (request && request->GetAuthenticationInfos().GetAuthenticationMethod() == AUTH_DIGEST &&
      request->GetAuthenticationInfos().GetUserName() == user)
    right = IsDigestResponseRight(request->GetAuthenticationInfos(), password, request->GetRequestMethodName());
  returnBool(link, right);
}

void RegisterWebRequestCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_GetHTTPHeader),        Q7_ROUTINE(do_GetWebFormVariables),  Q7_ROUTINE(do_GetHTTPBody),
      Q7_ROUTINE(do_WebGetBodyPartCount),  Q7_ROUTINE(do_WebGetBodyPart),       Q7_ROUTINE(do_SecuredWebConnection),
      Q7_ROUTINE(do_ValidateDigestWebPassword),
  };
  // The commands can be dispatched only once this registration has run.
  RegisterCommandRoutines(kRoutines);
}
