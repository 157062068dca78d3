// The commands a method answering a web request writes its answer with.
#include "web/web_answer_commands.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/text/mac_text.h"
#include "core/text/uni_to_mac_converter.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/parameter_list.h"
#include "language/runtime/path_parameters.h"
#include "language/syntax/definition/command_table.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vmemory_buffer.h"
#include "process/q7_task.h"
#include "web/http_header_tables.h"
#include "web/tags_parser.h"
#include "web/url_handler.h"
#include "web/web_command_support.h"
#include "web/web_server.h"

using kelp::sLONG;
using kelp::VError;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The language error of a header the answer refuses (a name that is no token, a value holding a line
// break or NUL): the header would end the answer's framing.
void ReportRefusedHeader(runtimeq7Link* link, const VString& what) {
  // The language error carries the header name, or for a whole header block the block itself; -50
  // is passed as given.
  ThrowErrorQ7(link->fBlock, -50, VString("The web answer refuses this header (a line break or a character a header may not hold): ") + what);
}

// An empty path counts as relative, so it is resolved as a URL path of the web folder.
bool IsRelativeWebPath(const VString& path) { return path.IsEmpty() || IsQ7LanguageRelativePath(path); }

// The real path of path when it lies inside the real folder root, compared by whole components.
bool RealPathInside(const std::string& path, const std::string& root, std::string& outReal) {
  char buffer[PATH_MAX];
  // Both paths go through realpath, so symbolic links and ".." are resolved before comparing. A
  // path that does not exist fails.
  if (root.empty() || !realpath(path.c_str(), buffer)) return false;
  outReal = buffer;
  char rootBuffer[PATH_MAX];
  if (!realpath(root.c_str(), rootBuffer)) return false;
  std::string realRoot = rootBuffer;
  if (realRoot.size() > 1 && realRoot.back() == '/') realRoot.pop_back();
  // With root "/srv/web/" trimmed to "/srv/web", "/srv/web/a.html" is inside. "/srv/webx/a.html"
  // is not, because the next character is not '/'. "/srv/web" itself is not, because it is not
  // longer than the root.
  return outReal.size() > realRoot.size() && outReal.compare(0, realRoot.size(), realRoot) == 0 && outReal[realRoot.size()] == '/';
}

std::string ExtensionOf(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/a.b/c" gives "" and "/x/page.shtml" gives
  // "shtml".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return path.substr(dot + 1);
}

// Text of the application's script to bytes, as many as the text gives.
std::string TextToScriptBytes(const VString& text) {
  std::u16string_view units = text.View();
  std::string bytes;
  if (VUniToMacConverter* converter = GetApplicationConverter()) {
    // Four bytes are reserved per UTF-16 unit, plus ten spare. The converter advances destination
    // past what it wrote, so the resize keeps just those bytes.
    bytes.resize(4 * units.size() + 10);
    const kelp::UniChar* source = reinterpret_cast<const kelp::UniChar*>(units.data());
    char* destination = bytes.data();
    converter->Uni2Mac(source, destination, bytes.data() + bytes.size(), kelp::sLONG(units.size()));
    bytes.resize(size_t(destination - bytes.data()));
    return bytes;
  }
  // Without a converter, units below 256 become single bytes and all others become '?'.
  for (char16_t unit : units) bytes += unit < 256 ? char(unit) : '?';
  return bytes;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

// Every line of a header block holds a ':' (lines split at LF, else at CR).
bool EveryLineHoldsColon(std::string_view block) {
  // Lines split at LF when the block holds one, so "A: 1\r\nB: 2" gives "A: 1" and "B: 2" once the
  // CR is dropped. A block using only CR splits at CR.
  char separator = block.find('\n') != std::string_view::npos ? '\n' : '\r';
  size_t start = 0;
  while (start <= block.size()) {
    size_t end = block.find(separator, start);
    std::string_view line = block.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Empty lines, including a trailing one, do not fail the check.
    if (!line.empty() && line.find(':') == std::string_view::npos) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string EncodeURLText(const std::string& text, bool encodeReserved) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    // '%' counts as reserved. With encodeReserved false, an existing escape such as "%20" passes
    // unchanged instead of becoming "%2520". "a b/c" gives "a%20b/c", or "a%20b%2Fc" when reserved
    // characters are encoded.
    bool reserved = std::string_view(":/?#[]@!$&'()*+,;=%").find(char(c)) != std::string_view::npos;
    if (unreserved || (reserved && !encodeReserved)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ConvertURLForCmd(const VString& url, bool noEncoding, bool encodeReserved) {
  std::string text = url.ToUTF8();
  bool mailto = StartsWithNoCase(text, "mailto:");
  bool encode = !noEncoding && !mailto;
  // "mailto:" is never encoded and its scheme is seven characters. For other URLs the scheme ends
  // after "://".
  size_t separator = mailto ? 7 : text.find("://");
  if (!mailto && separator != std::string::npos) separator += 3;
  // Without a scheme, the whole text is encoded as one piece.
  if (separator == std::string::npos) return encode ? EncodeURLText(text, encodeReserved) : text;
  std::string prefix = text.substr(0, separator);
  for (char& c : prefix) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = text.substr(separator);
  if (prefix == "file://") {
    std::string path = rest;
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    struct stat info;
    if (!path.empty() && stat(("/" + path).c_str(), &info) == 0) rest = "/" + path;
  }
  return prefix + (encode ? EncodeURLText(rest, encodeReserved) : rest);
}

void _SendResponse(VDBLanguageContext* context, IHTTPResponse* response, const void* bytes, size_t length,
                   const VString& contentType, sLONG charset) {
  if (!response) return;
  // Without the server component the answer is a bare 500.
  if (!VWebServer::Get().GetComponent()) {
    response->ReplyWithStatusCode(500);
    return;
  }
  VString mime = contentType;
  std::u16string_view type = contentType.View();
  // A content type starting with '.' is an extension, so ".html" is looked up as a MIME type.
  if (!type.empty() && type.rfind(u'.') == 0) mime = CHTTPServerComponent::GetMIMETypeFromExtension(contentType);
  bool compressible = CHTTPServerComponent::IsMIMETypeCompressible(mime);
  // With no charset given, the response's content type supplies one. Failing that, a "charset="
  // carried in the MIME string is used, and the MIME is stripped to its bare type.
  if (charset == 0) {
    VString responseType;
    if (!response->GetResponseContentType(responseType, &charset)) {
      VString bare;
      sLONG carried = 0;
      if (ExtractMimeTypeAndCharset(mime, bare, carried)) {
        mime = bare;
        charset = carried;
      }
    }
  }
  std::string body(static_cast<const char*>(bytes), length);
  if (context && CHTTPServerComponent::IsMIMETypeParsable(mime)) {
    VQ7TagsParser parser(context, nullptr, false, GetCurrentQ7Task());
    parser.SetDollarForms(false);
    // Rendering needs a charset to decode the bytes; the web default is used when none was found.
    if (charset == 0) charset = WebDefaultCharSet();
    VString decoded = WebBytesToText(body, charset), rendering;
    parser.Parse(decoded, rendering);
    // The rendering replaces the bytes when it is not empty, or when the input decoded to nothing.
    // A non-empty input whose rendering is empty keeps its original bytes.
    if (decoded.IsEmpty() || !rendering.IsEmpty()) body = WebTextToBytes(rendering, charset);
  }
  response->SetResponseBody(std::move(body));
  response->SetResponseStatusCode(200);
  // An Expires or Content-Type the method already set is kept.
  if (!response->IsResponseHeaderSet(kelp::HEADER_EXPIRES)) response->SetHeader45Default();
  if (!response->IsResponseHeaderSet(kelp::HEADER_CONTENT_TYPE)) response->SetContentTypeHeader(mime, charset);
  response->AllowCompression(compressible, -1, -1);
}

VError _HTTPAwareSendData(IHTTPResponse* response, const void* data, size_t length, bool keepOpen) {
  // Once raw sending has started, later data is sent without looking for a status line or headers.
  if (response->IsSendingRawData()) return response->SendRawData(data, kelp::VSize(length), keepOpen);
  std::string_view bytes(static_cast<const char*>(data), length);
  size_t offset = 0;
  if (!bytes.empty()) {
    size_t blockStart = 0;
    // A leading "HTTP/1.0" or "HTTP/1.1" sets the answer's version. Three digits after it set the
    // status, so "HTTP/1.1 404 Not Found" sets 404.
    if (bytes.size() > 8 && StartsWithNoCase(bytes, "HTTP/")) {
      std::string_view version = bytes.substr(5, 3);
      if (version == "1.0" || version == "1.1") {
        response->SetResponseHTTPVersion(version == "1.0" ? VERSION_1_0 : VERSION_1_1);
        size_t at = 8;
        while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t')) ++at;
        // The test at + 3 < bytes.size() also requires a character after the three digits.
        if (at + 3 < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])) &&
            std::isdigit(static_cast<unsigned char>(bytes[at + 1])) && std::isdigit(static_cast<unsigned char>(bytes[at + 2])))
          response->SetResponseStatusCode((bytes[at] - '0') * 100 + (bytes[at + 1] - '0') * 10 + (bytes[at + 2] - '0'));
        size_t lineEnd = bytes.find("\r\n", at);
        blockStart = lineEnd == std::string_view::npos ? at : lineEnd + 2;
      } else {
        // Another version sets nothing; its status line is still not part of the header block.
        size_t lineEnd = bytes.find("\r\n");
        blockStart = lineEnd == std::string_view::npos ? 0 : lineEnd + 2;
      }
    }
    // The header block ends at the first blank line.
    size_t blockEnd = bytes.find("\r\n\r\n", blockStart);
    if (blockEnd != std::string_view::npos) {
      std::string_view block = bytes.substr(blockStart, blockEnd - blockStart);
      VString text;
      text.FromUTF8(block);
      // The block is consumed only when it is not empty, every line holds a colon and the header
      // parser accepts it. Otherwise offset stays 0, and everything, including any status line,
      // goes out as raw data. "HTTP/1.1 404 X\r\nA: b\r\n\r\nbody" sends just "body".
      if (!text.IsEmpty() && EveryLineHoldsColon(block) && response->GetResponseHeader().FromString(text))
        offset = blockEnd + 4;
    }
  }
  // A header-only block leaves nothing to send: a null pointer with length 0.
  const char* rest = offset < bytes.size() ? bytes.data() + offset : nullptr;
  return response->SendRawData(rest, rest ? kelp::VSize(bytes.size() - offset) : 0, keepOpen);
}

void do_SendHTMLFile(runtimeq7Link* link) {
  VString path;
  GetStringParam(link, 1, path);
  VRefPtr<IHTTPResponse> response = RetainCurrentResponse(link);
  if (!response) {
    SetOKVariable(link, false);
    return;
  }
  IVirtualHost* host = response->GetVirtualHost();
  if (!host) {
    response->ReplyWithStatusCode(404);
    SetOKVariable(link, false);
    return;
  }
  // A URL path resolves inside the web folder; a disk path must lie there too, so that a path a
  // request brought never answers with a file outside it.
  VString filePath;
  bool valid = false;
  // A disk path counts only when its real path lies inside the web folder's real path. The file
  // sent is that real path.
  if (!IsRelativeWebPath(path)) {
    kelp::VFilePath diskPath;
    GetVFilePathFromLanguagePath(link->GetDatabase(), path, diskPath, false);
    IHTTPServerProject* project = host->GetProject();
    std::string real;
    if (!diskPath.IsEmpty() && project &&
        RealPathInside(kelp::GetSystemPath(diskPath), project->GetSettings()->GetWebFolderPath().ToUTF8(), real)) {
      filePath = VString(real);
      valid = true;
    }
  }
  // A path that names no file of the web folder on the disk is a URL path of the web folder ("/" paths
  // are both here: "/page.html" is the web folder's page).
  if (!valid && (IsRelativeWebPath(path) || path.View().starts_with(u"/"))) {
    std::string url = path.ToUTF8();
    if (url.empty() || url.front() != '/') url.insert(0, "/");
    valid = host->ResolveURLPath(VString(url), filePath) == 0 && !filePath.IsEmpty();
  }
  VError outcome = MakeHTTPStatusError(404);
  if (valid) {
    bool parsable = false;
    // The extension decides the path taken. Parsable types are loaded and rendered with fullPath
    // true; every other type is sent as a file.
    VString mime = CHTTPServerComponent::GetMIMETypeFromExtension(VString(ExtensionOf(filePath.ToUTF8())), &parsable);
    response->SetContentTypeHeader(mime, 0);
    if (parsable) {
      // A rendered page is never answered 304 or in parts: its text changes though its file does not.
      response->SetConditionalAnswersAllowed(false);
      outcome = host->LoadFileIntoResponse(filePath, response.Get());
      if (outcome == 0)
        outcome = VQ7URLHTTPRequestHandler::CallVQ7TagsParser(GetLinkContext(link), response.Get(), &filePath, true, false);
    } else {
      struct stat info;
      // Only a regular file is sent; a folder or a missing file leaves the 404.
      if (stat(filePath.ToUTF8().c_str(), &info) == 0 && S_ISREG(info.st_mode)) outcome = response->SendResponseFile(filePath);
    }
  }
  if (outcome == 0) {
    // The file send may have answered 304 or 206 to a conditional or range request; those statuses
    // are kept and every other status becomes 200.
    if (response->GetResponseStatusCode() != 304 && response->GetResponseStatusCode() != 206) response->SetResponseStatusCode(200);
  } else {
    response->SetResponseBody(std::string());
    // Any failure other than the 404 becomes a 500 with an empty body.
    response->ReplyWithStatusCode(outcome == MakeHTTPStatusError(404) ? 404 : 500);
  }
  SetOKVariable(link, true);
}

void do_SendHTMLText(runtimeq7Link* link) {
  VString text, type;
  GetStringParam(link, 1, text);
  // The second parameter, the content type, is optional and defaults to "text/html".
  if (link->fParameterCount > 1) GetStringParam(link, 2, type);
  if (type.IsEmpty()) type = VString("text/html");
  if (VRefPtr<IHTTPResponse> response = RetainCurrentResponse(link)) {
    sLONG charset = WebDefaultCharSet();
    std::string bytes = WebTextToBytes(text, charset);
    _SendResponse(GetLinkContext(link), response.Get(), bytes.data(), bytes.size(), type, charset);
  }
  SetOKVariable(link, false);
}

void do_SendHTMLBLOB(runtimeq7Link* link) {
  VString type;
  if (link->fParameterCount > 1) GetStringParam(link, 2, type);
  // The optional third parameter is read only to consume it; its value is not used.
  if (link->fParameterCount > 2) GetBoolParam(link, 3);
  VRefPtr<IHTTPResponse> response = RetainCurrentResponse(link);
  // Only a BLOB first parameter is sent; any other kind leaves the response as it was.
  if (response && GetParamKind(link, 1) == kCV_Blob) {
    kelp::VMemoryBuffer blob;
    GetBlobParam(link, 1, blob);
    _SendResponse(GetLinkContext(link), response.Get(), blob.GetDataPtr(), blob.GetDataSize(), type, 0);
  }
  SetOKVariable(link, false);
}

void do_SendHTTPRedirect(runtimeq7Link* link) {
  VString url;
  GetStringParam(link, 1, url);
  // With the star parameter the URL is sent as given. Otherwise it is encoded with reserved
  // characters kept, so "/a b?x=1" becomes "/a%20b?x=1".
  bool star = link->fParameterCount > 1 && IsStarParam(link, 2);
  VRefPtr<IHTTPResponse> response = RetainCurrentResponse(link);
  if (!response) return;
  std::string target = url.ToUTF8();
  if (!star) target = EncodeURLText(target, false);
  // An empty target leaves the response unchanged, with no error raised.
  if (target.empty()) return;
  // A Location holding a line break would split the answer: refused, the answer left as it was.
  if (!kelp::IsSafeHTTPHeaderValue(VString(target).View())) {
    ReportRefusedHeader(link, VString("Location"));
    return;
  }
  response->SetResponseStatusCode(302);
  response->AddResponseHeader(kelp::HEADER_LOCATION, VString(target), true);
  response->SetResponseBody(std::string());
  response->FinishRedirect();
}

void do_SendHTTPRawData(runtimeq7Link* link) {
  VRefPtr<IHTTPResponse> response = RetainCurrentResponse(link);
  if (!response) {
    SetOKVariable(link, false);
    return;
  }
  // The star parameter keeps the connection open for further raw sends.
  bool star = link->fParameterCount > 1 && IsStarParam(link, 2);
  std::string bytes;
  if (GetParamKind(link, 1) == kCV_Blob) {
    kelp::VMemoryBuffer blob;
    GetBlobParam(link, 1, blob);
    bytes.assign(reinterpret_cast<const char*>(blob.GetDataPtr()), blob.GetDataSize());
  } else {
    VString text;
    GetStringParam(link, 1, text);
    // Text is sent in the web default charset; a BLOB is sent byte for byte.
    bytes = WebTextToBytes(text, WebDefaultCharSet());
  }
  SetOKVariable(link, _HTTPAwareSendData(response.Get(), bytes.data(), bytes.size(), star) == 0);
}

void do_SetHTTPHeader(runtimeq7Link* link) {
  VRefPtr<IHTTPResponse> response = RetainCurrentResponse(link);
  if (!response) return;
  // With one parameter, the text is a whole header block, parsed at once.
  if (link->fParameterCount < 2) {
    VString block;
    GetStringParam(link, 1, block);
    if (!response->GetResponseHeader().FromString(block)) ReportRefusedHeader(link, block);
    return;
  }
  VDataSource_array_link names(link, 1), values(link, 2);
  if (!names.CompatibleKindAndReport(kCV_Text) || !values.CompatibleKindAndReport(kCV_Text)) return;
  int32_t count = names.GetCount();
  // The name and value arrays must have the same length; otherwise a syntax error is raised with
  // code 74 as given.
  if (count != values.GetCount()) {
    zsyntax(74, link);
    return;
  }
  for (int32_t i = 1; i <= count; ++i) {
    VString name, value;
    names.GetString(i, name);
    values.GetString(i, value);
    // A pair with an empty name or an empty value is skipped.
    if (name.IsEmpty() || value.IsEmpty()) continue;
    bool cookie = kelp::EqualASCIINoCase(name.View(), u"SET-COOKIE");
    // Set-Cookie is the only name set with false as the third argument. The first header the
    // response refuses stops the loop, so pairs after it are not set.
    if (!response->GetResponseHeader().SetHeaderValue(name, value, !cookie)) {
      ReportRefusedHeader(link, name);
      return;
    }
  }
}

void do_ProcessHTMLTags(runtimeq7Link* link) {
  VString input;
  if (GetParamKind(link, 1) == kCV_Blob) {
    kelp::VMemoryBuffer blob;
    GetBlobParam(link, 1, blob);
    // BLOB bytes are read as text of the application's script; a text parameter is taken as it is.
    MacStringToVString(reinterpret_cast<const char*>(blob.GetDataPtr()), int64_t(blob.GetDataSize()), input);
  } else {
    GetStringParam(link, 1, input);
  }
  // Empty input sets OK to false without parsing.
  if (input.IsEmpty()) {
    SetOKVariable(link, false);
    return;
  }
  VQ7TagsParser parser(GetLinkContext(link), nullptr, false, GetCurrentQ7Task());
  int32_t count = link->fParameterCount;
  if (count > 2) {
    // Parameters 3 to count become the parser's values 1 to count - 2. With five parameters,
    // parameters 3, 4 and 5 become values 1, 2 and 3.
    VLanguageParameterList values(count - 1, kCV_Undefined);
    for (int32_t n = 3; n <= count; ++n) {
      ChampVar cell;
      cell.kind = kCV_Undefined;
      GetParamCV(link, n, &cell);
      values.SetValue(n - 2, cell);
    }
    parser.GetParameters().swap(values);
  }
  VString output;
  // A failed rendering sets OK to false and leaves the second parameter untouched.
  if (parser.Parse(input, output) != 0) {
    SetOKVariable(link, false);
    return;
  }
  // A BLOB destination gets the rendering as script bytes; otherwise the second parameter receives
  // the text.
  if (GetParamKind(link, 2) == kCV_Blob) {
    std::string bytes = TextToScriptBytes(output);
    SetOKVariable(link, SetBlobParam(link, 2, bytes.data(), int64_t(bytes.size())));
  } else {
    SetStringParam(link, 2, output);
    SetOKVariable(link, true);
  }
}

void RegisterWebAnswerCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_SendHTMLFile),     Q7_ROUTINE(do_SendHTMLBLOB),    Q7_ROUTINE(do_SendHTMLText),
      Q7_ROUTINE(do_SendHTTPRedirect), Q7_ROUTINE(do_SendHTTPRawData), Q7_ROUTINE(do_SetHTTPHeader),
      Q7_ROUTINE(do_ProcessHTMLTags),
  };
  // Registers the seven answer commands in one call.
  RegisterCommandRoutines(kRoutines);
}
