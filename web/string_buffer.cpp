// The SOAP string buffer.
#include "web/string_buffer.h"

#include <cstring>
#include <new>

#include "core/text/dates.h"
#include "platform/basalt/vpassword_hash.h"
#include "platform/basalt/vtime.h"

// Every append passes through here. Null or empty input does nothing, and a failed allocation
// leaves the buffer as it was before the call.
void StStringBuffer::Append(const char* bytes, size_t length) {
  if (!bytes || length == 0) return;
  try {
    fBytes.append(bytes, length);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

StStringBuffer& StStringBuffer::FromCString(const char* bytes, int64_t length) {
  // Swapping with an empty string releases the old storage, where clear() would keep its capacity.
  std::string().swap(fBytes);
  return AppendCString(bytes, length);
}

StStringBuffer& StStringBuffer::AppendCString(const char* bytes, int64_t length) {
  if (!bytes) return *this;
  // A length of -1 is measured with strlen. Any other negative length becomes 0, which Append
  // ignores.
  Append(bytes, length == -1 ? std::strlen(bytes) : size_t(length < 0 ? 0 : length));
  return *this;
}

StStringBuffer& StStringBuffer::AppendString(const kelp::VString& text) {
  std::string encoded;
  text.ToBytes(encoded, fCharSet);
  Append(encoded.data(), encoded.size());
  return *this;
}

StStringBuffer& StStringBuffer::AppendXMLString(const kelp::VString& text) {
  kelp::VString escaped;
  // Characters are checked one at a time, so "a<b" becomes "a&lt;b" before it is encoded in the
  // buffer's character set.
  for (kelp::VIndex i = 0; i < text.GetLength(); ++i) {
    kelp::UniChar c = text[i];
    switch (c) {
      case '&': escaped.AppendUTF8("&amp;"); break;
      case '<': escaped.AppendUTF8("&lt;"); break;
      case '>': escaped.AppendUTF8("&gt;"); break;
      case '"': escaped.AppendUTF8("&quot;"); break;
      case '\'': escaped.AppendUTF8("&apos;"); break;
      case '\r': escaped.AppendUTF8("&#13;"); break;
      default: escaped.AppendUniChar(c);
    }
  }
  return AppendString(escaped);
}

StStringBuffer& StStringBuffer::AppendLong(int32_t value) {
  std::string digits = std::to_string(value);
  Append(digits.data(), digits.size());
  return *this;
}

StStringBuffer& StStringBuffer::AppendStringBuffer(const StStringBuffer& other) {
  // With equal character sets the bytes are copied unchanged. Otherwise they are decoded from the
  // other buffer's set and re-encoded into this one.
  if (other.fCharSet == fCharSet) {
    Append(other.fBytes.data(), other.fBytes.size());
    return *this;
  }
  kelp::VString text;
  text.FromBytes(other.fBytes.data(), other.fBytes.size(), other.fCharSet);
  return AppendString(text);
}

StStringBuffer& StStringBuffer::Base64EncodeAndAppendData(const void* bytes, int64_t length) {
  // A null pointer or a length of zero or less appends nothing.
  if (!bytes || length <= 0) return *this;
  return AppendString(kelp::EncodeBase64(bytes, kelp::VSize(length)));
}

StStringBuffer& StStringBuffer::AppendRawData(const void* bytes, int64_t length) {
  if (length > 0) Append(static_cast<const char*>(bytes), size_t(length));
  return *this;
}

StStringBuffer& StStringBuffer::AppendDateTime(const kelp::VTime& time, bool rfc3339) {
  kelp::VString text;
  // The rfc3339 flag chooses the format passed to FormatVTime. The text is then encoded like any
  // other string.
  FormatVTime(time, rfc3339 ? 9 : 10, text, false);
  return AppendString(text);
}
