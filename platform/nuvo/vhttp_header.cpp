// VHTTPHeader and the common header codes of the HTTP server.
#include "platform/nuvo/vhttp_header.h"

#include <algorithm>
#include <array>

namespace kelp {

namespace {

// Header names indexed by HTTPCommonHeaderCode, so the position of each name must match its enum
// value; a code added to the enum needs its name at the same place here.
constexpr std::array<const char*, HEADER_COUNT> kHeaderNames = {
    "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization", "Cookie",
    "Expect", "From", "Host", "If-Match", "If-Modified-Since", "If-None-Match", "If-Range",
    "If-Unmodified-Since", "Keep-Alive", "Max-Forwards", "Proxy-Authorization", "Range", "Referer",
    "TE", "Upgrade", "Origin", "X-Forwarded-For", "User-Agent", "Accept-Ranges", "Age", "ETag",
    "Proxy-Authenticate", "Retry-After", "Server", "Set-Cookie", "Vary", "WWW-Authenticate", "Allow",
    "Cache-Control", "Connection", "Content-Disposition", "Content-Encoding", "Content-Language",
    "Content-Length", "Content-Location", "Content-MD5", "Content-Range", "Content-Transfer-Encoding",
    "Content-Type", "Expires", "Last-Modified", "Location", "Pragma", "Date", "Status",
    "Transfer-Encoding", "Via", "Warning"};

// Only A to Z are folded (adding 32 turns 'A', 0x41, into 'a', 0x61); every other code unit,
// non-ASCII letters included, comes back unchanged, so comparisons built on this are exact outside
// ASCII.
char16_t LowerASCII(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

}  // namespace

// Only space and tab count as blanks, so "\t x \t" gives "x" and a text of blanks only gives an
// empty view; the result views the caller's characters and must not outlive them.
std::u16string_view TrimHTTPBlanks(std::u16string_view text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
  return text;
}

VString TextOfHTTPBytes(std::string_view bytes) {
  VString text;
  // When FromUTF8 rejects the bytes, they are read again with each byte as one ISO-8859-1
  // character.
  if (!text.FromUTF8(bytes)) text.FromBytes(bytes.data(), bytes.size(), CharSet::ISO8859_1);
  return text;
}

VString GetHTTPHeaderName(sLONG code) {
  // Negative codes and codes from HEADER_COUNT up give an empty name, which callers use to reject
  // the code.
  if (code < 0 || code >= HEADER_COUNT) return VString();
  return VString(kHeaderNames[size_t(code)]);
}

bool IsHTTPToken(std::u16string_view text) {
  if (text.empty()) return false;
  // The non-alphanumeric characters a token may hold; anything else, including space, colon and
  // every non-ASCII character, fails the text.
  static constexpr std::u16string_view kSpecials = u"!#$%&'*+-.^_`|~";
  return std::all_of(text.begin(), text.end(), [](char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
           kSpecials.find(c) != std::u16string_view::npos;
  });
}

bool IsSafeHTTPHeaderValue(std::u16string_view text) {
  // The explicit length 3 keeps the NUL in the set; without it the literal would end before the
  // NUL and only CR and LF would be searched.
  return text.find_first_of(std::u16string_view(u"\r\n\0", 3)) == std::u16string_view::npos;
}

bool EqualASCIINoCase(std::u16string_view a, std::u16string_view b) {
  // Texts of different lengths never match, since folding keeps one code unit per character.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

// Linear scan in insertion order, so among repeated lines (Set-Cookie may have several) the first
// one is returned.
bool VHTTPHeader::GetHeaderValue(const VString& name, VString& outValue) const {
  for (const Entry& entry : fEntries) {
    if (EqualASCIINoCase(entry.first.View(), name.View())) {
      outValue = entry.second;
      return true;
    }
  }
  // Emptied on a miss so the caller never keeps a value from an earlier call.
  outValue.Clear();
  return false;
}

bool VHTTPHeader::GetHeaderValue(sLONG code, VString& outValue) const {
  // An out-of-range code becomes an empty name, which matches no entry because SetHeaderValue
  // stores only non-empty tokens.
  return GetHeaderValue(GetHTTPHeaderName(code), outValue);
}

bool VHTTPHeader::IsHeaderSet(const VString& name) const {
  return std::any_of(fEntries.begin(), fEntries.end(),
                     [&](const Entry& entry) { return EqualASCIINoCase(entry.first.View(), name.View()); });
}

bool VHTTPHeader::IsHeaderSet(sLONG code) const {
  VString name = GetHTTPHeaderName(code);
  return !name.IsEmpty() && IsHeaderSet(name);
}

bool VHTTPHeader::SetHeaderValue(const VString& name, const VString& value, bool override) {
  // Checked before anything changes, so a refused call leaves the list as it was; a CR or LF in a
  // value would otherwise start a new line in ToString.
  if (!IsHTTPToken(name.View()) || !IsSafeHTTPHeaderValue(value.View())) return false;
  if (override) {
    // The first matching line is updated in place, keeping its position and its stored spelling:
    // [Host:a, Accept:b, host:c] set "HOST" to d gives [Host:d, Accept:b].
    auto first = std::find_if(fEntries.begin(), fEntries.end(),
                              [&](const Entry& entry) { return EqualASCIINoCase(entry.first.View(), name.View()); });
    if (first != fEntries.end()) {
      first->second = value;
      // Searching from first + 1 keeps the updated line while every later line of that name is
      // dropped.
      fEntries.erase(std::remove_if(first + 1, fEntries.end(),
                                    [&](const Entry& entry) {
                                      return EqualASCIINoCase(entry.first.View(), name.View());
                                    }),
                     fEntries.end());
      return true;
    }
  }
  // Reached without override, or with override when no line of that name exists; the line goes
  // last.
  fEntries.emplace_back(name, value);
  return true;
}

bool VHTTPHeader::SetHeaderValue(sLONG code, const VString& value, bool override) {
  VString name = GetHTTPHeaderName(code);
  return !name.IsEmpty() && SetHeaderValue(name, value, override);
}

bool VHTTPHeader::RemoveHeader(const VString& name) {
  size_t before = fEntries.size();
  // Every match is removed in one pass; comparing sizes tells whether there was any.
  std::erase_if(fEntries, [&](const Entry& entry) { return EqualASCIINoCase(entry.first.View(), name.View()); });
  return fEntries.size() != before;
}

bool VHTTPHeader::RemoveHeader(sLONG code) { return RemoveHeader(GetHTTPHeaderName(code)); }

VString VHTTPHeader::ToString() const {
  VString text;
  for (const Entry& entry : fEntries) {
    // No blank line follows the last header, so whoever ends the header block must add that CR LF.
    text.AppendString(entry.first).AppendUTF8(": ").AppendString(entry.second).AppendUTF8("\r\n");
  }
  return text;
}

bool VHTTPHeader::FromString(const VString& text) {
  // Lines are collected first and applied only once the whole block parsed, so a bad line leaves
  // the header untouched.
  std::vector<Entry> lines;
  std::u16string_view rest = text.View();
  while (!rest.empty()) {
    size_t end = rest.find(u'\n');
    std::u16string_view line = rest.substr(0, end);
    // A last line without LF is still read; rest is then empty and the loop stops.
    rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
    // Drops the CR of a CR LF ending; a bare LF ending works too.
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    // The empty line ends the block; anything after it, such as a body, is ignored.
    if (line.empty()) break;
    // Split at the first colon only: "Host: a:80" gives name "Host" and value "a:80".
    size_t colon = line.find(u':');
    if (colon == std::u16string_view::npos) return false;
    VString name(TrimHTTPBlanks(line.substr(0, colon)));
    VString value(TrimHTTPBlanks(line.substr(colon + 1)));
    if (!IsHTTPToken(name.View()) || !IsSafeHTTPHeaderValue(value.View())) return false;
    lines.emplace_back(name, value);
  }
  for (Entry& line : lines) {
    // Set-Cookie lines stay separate; any other repeated name keeps its last value.
    bool repeatable = EqualASCIINoCase(line.first.View(), u"Set-Cookie");
    // With override the last line of a repeated name wins and lines of that name already in the
    // header are replaced; the result is not checked because every line already passed the same
    // rules.
    SetHeaderValue(line.first, line.second, !repeatable);
  }
  return true;
}

bool VHTTPHeader::SplitParameters(const VString& input, VString& outValue,
                                  std::vector<std::pair<VString, VString>>& outParameters) {
  outParameters.clear();
  std::u16string_view text = input.View();
  // npos when there is no ';'; substr then keeps the whole input as the value.
  size_t semicolon = text.find(u';');
  outValue = VString(TrimHTTPBlanks(text.substr(0, semicolon)));
  size_t pos = semicolon;
  // pos sits on the ';' before the next parameter, or is npos once the text is used up;
  // "text/html; charset=utf-8; q" gives value "text/html", then charset=utf-8, then q with an
  // empty value.
  while (pos != std::u16string_view::npos && pos < text.size()) {
    ++pos;  // past ";"
    // Stopping at ';' too lets a name without '=' end at the next separator.
    size_t equal = text.find_first_of(u"=;", pos);
    std::u16string_view name = TrimHTTPBlanks(text.substr(pos, equal == std::u16string_view::npos ? text.npos : equal - pos));
    std::u16string value;
    if (equal != std::u16string_view::npos && text[equal] == u'=') {
      pos = equal + 1;
      while (pos < text.size() && (text[pos] == u' ' || text[pos] == u'\t')) ++pos;
      if (pos < text.size() && text[pos] == u'"') {
        // A backslash takes the next character literally, so "a\"b" yields a"b; an unclosed quote
        // runs to the end of the text.
        for (++pos; pos < text.size() && text[pos] != u'"'; ++pos) {
          if (text[pos] == u'\\' && pos + 1 < text.size()) ++pos;
          value.push_back(text[pos]);
        }
        // Whatever follows the closing quote up to the next ';' is skipped.
        pos = text.find(u';', pos);
      } else {
        size_t next = text.find(u';', pos);
        value = TrimHTTPBlanks(text.substr(pos, next == std::u16string_view::npos ? text.npos : next - pos));
        pos = next;
      }
    } else {
      // No '=' before the next ';': the parameter is a bare name and pos moves on to that ';' or
      // npos.
      pos = equal;
    }
    // Empty names, as in "a;;b" or a trailing ';', are dropped; repeated names are all kept, in
    // order.
    if (!name.empty()) outParameters.emplace_back(VString(name), VString(std::u16string_view(value)));
  }
  // "a;" yields only an empty name, so it returns false although it holds a ';'.
  return !outParameters.empty();
}

}  // namespace kelp
