// VHTTPHeader: an ordered list of HTTP header lines (name and value), looked up by name with ASCII
// letter case ignored or by the common header code of the HTTP server. Names must be tokens and
// values may not hold CR, LF or NUL, so a header set here can never split into two lines on the wire.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

// The common header codes of the HTTP server: request headers first, then response and entity ones.
enum HTTPCommonHeaderCode : sLONG {
  HEADER_ACCEPT = 0,
  HEADER_ACCEPT_CHARSET = 1,
  HEADER_ACCEPT_ENCODING = 2,
  HEADER_ACCEPT_LANGUAGE = 3,
  HEADER_AUTHORIZATION = 4,
  HEADER_COOKIE = 5,
  HEADER_EXPECT = 6,
  HEADER_FROM = 7,
  HEADER_HOST = 8,
  HEADER_IF_MATCH = 9,
  HEADER_IF_MODIFIED_SINCE = 10,
  HEADER_IF_NONE_MATCH = 11,
  HEADER_IF_RANGE = 12,
  HEADER_IF_UNMODIFIED_SINCE = 13,
  HEADER_KEEP_ALIVE = 14,
  HEADER_MAX_FORWARDS = 15,
  HEADER_PROXY_AUTHORIZATION = 16,
  HEADER_RANGE = 17,
  HEADER_REFERER = 18,
  HEADER_TE = 19,
  HEADER_UPGRADE = 20,
  HEADER_ORIGIN = 21,
  HEADER_X_FORWARDED_FOR = 22,
  HEADER_USER_AGENT = 23,
  HEADER_ACCEPT_RANGES = 24,
  HEADER_AGE = 25,
  HEADER_ETAG = 26,
  HEADER_PROXY_AUTHENTICATE = 27,
  HEADER_RETRY_AFTER = 28,
  HEADER_SERVER = 29,
  HEADER_SET_COOKIE = 30,
  HEADER_VARY = 31,
  HEADER_WWW_AUTHENTICATE = 32,
  HEADER_ALLOW = 33,
  HEADER_CACHE_CONTROL = 34,
  HEADER_CONNECTION = 35,
  HEADER_CONTENT_DISPOSITION = 36,
  HEADER_CONTENT_ENCODING = 37,
  HEADER_CONTENT_LANGUAGE = 38,
  HEADER_CONTENT_LENGTH = 39,
  HEADER_CONTENT_LOCATION = 40,
  HEADER_CONTENT_MD5 = 41,
  HEADER_CONTENT_RANGE = 42,
  HEADER_CONTENT_TRANSFER_ENCODING = 43,
  HEADER_CONTENT_TYPE = 44,
  HEADER_EXPIRES = 45,
  HEADER_LAST_MODIFIED = 46,
  HEADER_LOCATION = 47,
  HEADER_PRAGMA = 48,  // the cache directive: "no-cache"
  HEADER_DATE = 49,
  HEADER_STATUS = 50,
  HEADER_TRANSFER_ENCODING = 51,
  HEADER_VIA = 52,
  HEADER_WARNING = 53,
  HEADER_COUNT
};

// The name of a common header code; empty for a code outside the list.
VString GetHTTPHeaderName(sLONG code);
// Whether text is an HTTP token (the characters a header name, a method or a cookie name may use).
bool IsHTTPToken(std::u16string_view text);
// Whether text may stand in a header value: no CR, LF or NUL.
bool IsSafeHTTPHeaderValue(std::u16string_view text);
// Compares two texts with ASCII letter case ignored (every other character exactly).
bool EqualASCIINoCase(std::u16string_view a, std::u16string_view b);
// text without its leading and trailing spaces and tabs.
std::u16string_view TrimHTTPBlanks(std::u16string_view text);
// The text of bytes a client sent: UTF-8, or ISO-8859-1 when they are not valid UTF-8.
VString TextOfHTTPBytes(std::string_view bytes);

class VHTTPHeader {
 public:
  using Entry = std::pair<VString, VString>;

  // The value of the first line of that name; false (value emptied) when there is none.
  bool GetHeaderValue(const VString& name, VString& outValue) const;
  bool GetHeaderValue(sLONG code, VString& outValue) const;
  bool IsHeaderSet(const VString& name) const;
  bool IsHeaderSet(sLONG code) const;
  // Sets a header. With override, the lines of that name are replaced by one; without, a line is
  // added. False, and nothing changes, when the name is not a token or the value holds CR, LF or NUL.
  bool SetHeaderValue(const VString& name, const VString& value, bool override = true);
  bool SetHeaderValue(sLONG code, const VString& value, bool override = true);
  // Removes every line of that name; false when there was none.
  bool RemoveHeader(const VString& name);
  bool RemoveHeader(sLONG code);
  void Clear() { fEntries.clear(); }
  bool IsEmpty() const { return fEntries.empty(); }

  const std::vector<Entry>& GetHeadersList() const { return fEntries; }
  // The lines as "Name: value", each ended by CR LF.
  VString ToString() const;
  // Adds the lines of a header block ("Name: value" lines ended by LF or CR LF; an empty line ends
  // it). False, with nothing added, when a line has no colon or fails the rules of SetHeaderValue.
  bool FromString(const VString& text);

  bool GetContentType(VString& outContentType) const { return GetHeaderValue(HEADER_CONTENT_TYPE, outContentType); }
  bool SetContentType(const VString& contentType) { return SetHeaderValue(HEADER_CONTENT_TYPE, contentType); }

  // Splits "value; name=param; name2="quoted param"" into the value and its parameters (names as
  // written, quotes and escapes removed). False when there is no parameter.
  static bool SplitParameters(const VString& input, VString& outValue,
                              std::vector<std::pair<VString, VString>>& outParameters);

 private:
  std::vector<Entry> fEntries;
};

}  // namespace kelp
