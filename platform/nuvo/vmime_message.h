// VMIMEMessage: the fields of an HTML form, read from a URL query, an url-encoded body or a
// multipart/form-data body, in the order they were sent. Each field is a VMIMEMessagePart with its
// name, file name, media type and bytes. Parsing is bounded (a part count limit) and all or nothing:
// a malformed body delivers no part.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VMIMEMessagePart {
 public:
  VMIMEMessagePart() = default;
  VMIMEMessagePart(const VString& name, const VString& fileName, const VString& mediaType, std::string data);

  const VString& GetName() const { return fName; }
  const VString& GetFileName() const { return fFileName; }
  // The media type without its parameters ("text/plain"); empty for a field of an url-encoded form.
  const VString& GetMediaType() const { return fMediaType; }
  // 3 for images, 2 for text-like types, 1 for any other.
  sLONG GetMediaTypeKind() const;
  // The character set the media type names, 0 when it names none.
  sLONG GetMediaTypeCharSet() const { return fCharSet; }
  const std::string& GetData() const { return fData; }
  bool IsFile() const { return !fFileName.IsEmpty(); }

 private:
  VString fName;
  VString fFileName;
  VString fMediaType;
  sLONG fCharSet = 0;
  std::string fData;
};

// The kind of a media type text: 3 when it starts with "image/"; 2 when it starts with "text/", holds
// "message/http", "/json", "/javascript" or "+xml", or starts with "application/xml" or
// "application/x-www-form-urlencoded"; 1 otherwise (ASCII letter case ignored).
sLONG GetMediaTypeKindOf(const VString& mediaType);

enum class MIMEMessageEncoding { None, URLEncoded, Multipart };

class VMIMEMessage {
 public:
  // Reads the form of a request: the fields of query (the URL's query without "?"), then those of the
  // body when contentType announces an url-encoded or multipart form. On a malformed body or more than
  // maxParts parts the message stays empty and the answer is false.
  bool Load(std::string_view contentType, std::string_view query, std::string_view body, size_t maxParts = 1000);
  // The parts of a multipart/form-data body with that boundary; false (and no part) when malformed.
  bool LoadMultipart(std::string_view boundary, std::string_view body, size_t maxParts = 1000);
  // The fields of an url-encoded text ("a=1&b=2").
  bool LoadURLEncoded(std::string_view text, size_t maxParts = 1000);

  const std::vector<VMIMEMessagePart>& GetMIMEParts() const { return fParts; }
  MIMEMessageEncoding GetEncoding() const { return fEncoding; }
  void Clear() { fParts.clear(); fEncoding = MIMEMessageEncoding::None; }

 private:
  std::vector<VMIMEMessagePart> fParts;
  MIMEMessageEncoding fEncoding = MIMEMessageEncoding::None;
};

}  // namespace kelp
