// StStringBuffer: the growing byte buffer in which SOAP envelopes, replies and WSDL texts are built, in
// one character set.
#pragma once

#include <cstdint>
#include <string>

#include "platform/basalt/vstring.h"

namespace kelp {
class VTime;
}

class StStringBuffer {
 public:
  explicit StStringBuffer(kelp::CharSet charSet = kelp::CharSet::UTF8) : fCharSet(charSet) {}

  // Replaces the content by the bytes.
  StStringBuffer& FromCString(const char* bytes, int64_t length);
  // Appends the bytes; a length of -1 means up to the terminating zero.
  StStringBuffer& AppendCString(const char* bytes, int64_t length = -1);
  // Appends the text in the buffer's character set.
  StStringBuffer& AppendString(const kelp::VString& text);
  // Appends the text escaped for XML character data and attribute values ("&", "<", ">", '"', "'"
  // and carriage returns as references).
  StStringBuffer& AppendXMLString(const kelp::VString& text);
  StStringBuffer& AppendLong(int32_t value);
  // The other buffer's bytes as they are in the same character set, else decoded and converted.
  StStringBuffer& AppendStringBuffer(const StStringBuffer& other);
  // The standard Base64 text of the bytes (RFC 4648 alphabet, padded, no line breaks).
  StStringBuffer& Base64EncodeAndAppendData(const void* bytes, int64_t length);
  StStringBuffer& AppendRawData(const void* bytes, int64_t length);
  // The time in RFC 3339 form (in UTC) when rfc3339, else in RFC 822 form.
  StStringBuffer& AppendDateTime(const kelp::VTime& time, bool rfc3339);

  const char* GetCPointer() const { return fBytes.c_str(); }
  int64_t GetLength() const { return int64_t(fBytes.size()); }
  kelp::CharSet GetCharSet() const { return fCharSet; }
  const std::string& GetBytes() const { return fBytes; }

 private:
  // Appends; when memory runs out the append is dropped, as the buffer cannot report it.
  void Append(const char* bytes, size_t length);

  kelp::CharSet fCharSet;
  std::string fBytes;
};
