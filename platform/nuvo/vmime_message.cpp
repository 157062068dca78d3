// Form fields from url-encoded texts and multipart/form-data bodies.
#include "platform/nuvo/vmime_message.h"

#include "platform/basalt/vtext_converters.h"
#include "platform/nuvo/vhttp_header.h"
#include "platform/nuvo/vhttp_server.h"

namespace kelp {

namespace {

// Upper bound on one part's header block, its final blank line not counted. A larger block makes
// LoadMultipart fail as a whole.
constexpr size_t kMaxPartHeaderBytes = 8 * 1024;

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualASCIINoCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsNoCase(std::u16string_view text, std::u16string_view what) {
  if (what.size() > text.size()) return false;
  for (size_t i = 0; i + what.size() <= text.size(); ++i)
    if (EqualASCIINoCase(text.substr(i, what.size()), what)) return true;
  return false;
}

// Tries a full decode with "+" as space. When that fails, only the "+" are turned to spaces:
// "50%+off" fails on "%+o" and becomes "50% off".
std::string DecodeFormComponent(std::string_view raw) {
  std::string decoded;
  // A stray "%" is kept as it stands: a form value is data, not a path to judge.
  if (!DecodePercentEscapes(raw, true, decoded)) {
    decoded.assign(raw);
    for (char& c : decoded)
      if (c == '+') c = ' ';
  }
  return decoded;
}

}  // namespace

// Only the bare type of mediaType is kept. A charset parameter becomes a character set number, and
// the last one wins. A name GetCharSetFromName answers negatively for is stored as 0, as for no
// charset.
VMIMEMessagePart::VMIMEMessagePart(const VString& name, const VString& fileName, const VString& mediaType,
                                   std::string data)
    : fName(name), fFileName(fileName), fData(std::move(data)) {
  VString type;
  std::vector<std::pair<VString, VString>> parameters;
  VHTTPHeader::SplitParameters(mediaType, type, parameters);
  fMediaType = type;
  for (const auto& [parameter, value] : parameters) {
    if (EqualASCIINoCase(parameter.View(), u"charset")) {
      sLONG charSet = VTextConverters::GetCharSetFromName(value);
      fCharSet = charSet < 0 ? 0 : charSet;
    }
  }
}

sLONG VMIMEMessagePart::GetMediaTypeKind() const { return GetMediaTypeKindOf(fMediaType); }

sLONG GetMediaTypeKindOf(const VString& mediaType) {
  std::u16string_view type = mediaType.View();
  // The image test comes first, so "image/svg+xml" gives 3 even though it also holds "+xml".
  if (StartsWithNoCase(type, u"image/")) return 3;
  if (StartsWithNoCase(type, u"text/") || ContainsNoCase(type, u"message/http") || ContainsNoCase(type, u"/json") ||
      ContainsNoCase(type, u"/javascript") || ContainsNoCase(type, u"+xml") ||
      StartsWithNoCase(type, u"application/xml") || StartsWithNoCase(type, u"application/x-www-form-urlencoded"))
    return 2;
  return 1;
}

// Fields are gathered in a local vector and appended only on success, so a failure leaves fParts
// untouched. Empty pairs are skipped: "a=1&&b" yields two fields, and "b", having no "=", gets an
// empty value.
bool VMIMEMessage::LoadURLEncoded(std::string_view text, size_t maxParts) {
  std::vector<VMIMEMessagePart> parts;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Checked before adding, so exactly maxParts non-empty pairs still succeed.
    if (parts.size() >= maxParts) return false;
    size_t equal = pair.find('=');
    std::string name = DecodeFormComponent(pair.substr(0, equal));
    std::string value = equal == std::string_view::npos ? std::string() : DecodeFormComponent(pair.substr(equal + 1));
    parts.emplace_back(TextOfHTTPBytes(name), VString(), VString(), std::move(value));
  }
  fParts.insert(fParts.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  // Set only from None, so a multipart load that follows still overrides it.
  if (!fParts.empty() && fEncoding == MIMEMessageEncoding::None) fEncoding = MIMEMessageEncoding::URLEncoded;
  return true;
}

bool VMIMEMessage::LoadMultipart(std::string_view boundary, std::string_view body, size_t maxParts) {
  if (boundary.empty() || boundary.size() > 200) return false;
  const std::string delimiter = "--" + std::string(boundary);
  // The CRLF before each later delimiter belongs to the delimiter, not to the data of the part it
  // ends.
  const std::string innerDelimiter = "\r\n" + delimiter;
  size_t pos = body.find(delimiter);
  // The first delimiter may follow a preamble only after a line end.
  if (pos == std::string_view::npos || (pos != 0 && (pos < 2 || body.substr(pos - 2, 2) != "\r\n"))) return false;
  pos += delimiter.size();
  std::vector<VMIMEMessagePart> parts;
  for (;;) {
    // After the close delimiter nothing more is read, whatever follows.
    if (body.substr(pos, 2) == "--") break;  // the close delimiter
    // Transport padding, then the line end after the delimiter.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    size_t headerEnd = body.find("\r\n\r\n", pos);
    std::string_view headerBlock;
    // A blank line right after the delimiter line means no headers. The header end found above is
    // then replaced.
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      headerEnd = pos;
      pos += 2;
    } else {
      if (headerEnd == std::string_view::npos || headerEnd - pos > kMaxPartHeaderBytes) return false;
      // The +2 keeps the CRLF that ends the last header line, leaving out the blank line.
      headerBlock = body.substr(pos, headerEnd - pos + 2);
      pos = headerEnd + 4;
    }
    size_t dataEnd = body.find(innerDelimiter, pos);
    // A part never followed by a delimiter makes the whole body malformed.
    if (dataEnd == std::string_view::npos) return false;
    if (parts.size() >= maxParts) return false;

    VHTTPHeader headers;
    if (!headers.FromString(TextOfHTTPBytes(headerBlock))) return false;
    VString disposition, name, fileName, mediaType;
    headers.GetHeaderValue(HEADER_CONTENT_DISPOSITION, disposition);
    headers.GetHeaderValue(HEADER_CONTENT_TYPE, mediaType);
    VString dispositionKind;
    std::vector<std::pair<VString, VString>> parameters;
    VHTTPHeader::SplitParameters(disposition, dispositionKind, parameters);
    for (const auto& [parameter, value] : parameters) {
      if (EqualASCIINoCase(parameter.View(), u"name")) name = value;
      else if (EqualASCIINoCase(parameter.View(), u"filename")) fileName = value;
    }
    // A file part without Content-Type defaults to application/octet-stream.
    if (!fileName.IsEmpty() && mediaType.IsEmpty()) mediaType = "application/octet-stream";
    parts.emplace_back(name, fileName, mediaType, std::string(body.substr(pos, dataEnd - pos)));
    pos = dataEnd + innerDelimiter.size();
  }
  fParts.insert(fParts.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  // Set even when the query already gave url-encoded fields.
  fEncoding = MIMEMessageEncoding::Multipart;
  return true;
}

bool VMIMEMessage::Load(std::string_view contentType, std::string_view query, std::string_view body,
                        size_t maxParts) {
  // Clearing first means a failed Load never leaves fields from an earlier call.
  Clear();
  VString type;
  std::vector<std::pair<VString, VString>> parameters;
  VHTTPHeader::SplitParameters(TextOfHTTPBytes(contentType), type, parameters);
  // The query always uses the full limit, and the body gets what is left. With maxParts 1000 and 3
  // query fields, the body may add 997. A body of another content type is not read.
  bool ok = LoadURLEncoded(query, maxParts);
  if (ok && EqualASCIINoCase(type.View(), u"application/x-www-form-urlencoded")) {
    ok = LoadURLEncoded(body, maxParts > fParts.size() ? maxParts - fParts.size() : 0);
  } else if (ok && EqualASCIINoCase(type.View(), u"multipart/form-data")) {
    std::string boundary;
    for (const auto& [parameter, value] : parameters)
      if (EqualASCIINoCase(parameter.View(), u"boundary")) boundary = value.ToUTF8();
    ok = LoadMultipart(boundary, body, maxParts > fParts.size() ? maxParts - fParts.size() : 0);
  }
  // Any failure also drops the query fields, keeping the result all or nothing.
  if (!ok) Clear();
  return ok;
}

}  // namespace kelp
