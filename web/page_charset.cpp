// Character-set sniffing of page bytes and the BODY part of an HTML text.
#include "web/page_charset.h"

#include <cstring>

#include "platform/basalt/vtext_converters.h"
#include "web/tags_parser_internal.h"

namespace {

// The position of pattern in bytes from from on; -1 when absent.
int64_t FindFrom(const char* bytes, size_t length, size_t from, const char* pattern) {
  // A start at or past the end finds nothing, which keeps bytes + from within the buffer. A match
  // in the tail is shifted back to a position in the whole buffer.
  if (from >= length) return -1;
  int64_t found = _FindSomethingInBytes(bytes + from, length - from, pattern, std::strlen(pattern));
  return found < 0 ? -1 : int64_t(from) + found;
}

bool IsASCIIAlphanumeric(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// Only a to z move, by 32, to A to Z; every other character stays as it is.
char16_t UpperASCII(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

}  // namespace

int64_t _FindSomethingInBytes(const char* bytes, size_t length, const char* pattern, size_t patternLength) {
  return FindFoldedASCII(bytes, length, pattern, patternLength);
}

// The bytes are read as UTF-8, every single and double quote is removed wherever it stands, and
// spaces are trimmed at both ends. "\"Shift_JIS\"" becomes Shift_JIS, and text of only quotes and
// spaces names nothing.
kelp::sLONG _GetCharSetFromName(const char* bytes, size_t length) {
  kelp::VString name;
  name.FromUTF8(std::string_view(bytes, length));
  std::u16string text;
  for (char16_t c : name.View())
    if (c != u'"' && c != u'\'') text += c;
  size_t first = text.find_first_not_of(u' ');
  if (first == std::u16string::npos) return kelp::VTC_UNKNOWN;
  size_t last = text.find_last_not_of(u' ');
  std::u16string_view trimmed = std::u16string_view(text).substr(first, last - first + 1);
  // Only what a character set's name may hold: the toolbox's lookup would otherwise match "= utf-8"
  // by its letters, and a declaration written with spaces around "=" must name nothing.
  for (char16_t c : trimmed)
    if (!IsASCIIAlphanumeric(c) && std::u16string_view(u"-_.:+()").find(c) == std::u16string_view::npos) return kelp::VTC_UNKNOWN;
  return kelp::VTextConverters::GetCharSetFromName(kelp::VString(trimmed));
}

bool _ExtractCharset(const void* data, size_t length, kelp::sLONG& outCharSet) {
  const char* bytes = static_cast<const char*>(data);
  // outCharSet is reset first, so every return of false leaves it unknown.
  outCharSet = kelp::VTC_UNKNOWN;
  size_t position = 0;
  // Each pass looks for the next meta element from position and, only when none is left, for an
  // XML declaration from there. A declaration naming no known set leaves position past it and the
  // loop goes on. A missing "=" ends the search, and the first known set stops it.
  for (;;) {
    int64_t meta = FindFrom(bytes, length, position, "<meta http-equiv");
    if (meta >= 0) {
      // 16 and 12 are the lengths of "<meta http-equiv" and "content-type", so the next search
      // starts right after each match.
      position = size_t(meta) + 16;
      int64_t type = FindFrom(bytes, length, position, "content-type");
      if (type >= 0) {
        position = size_t(type) + 12;
        int64_t charset = FindFrom(bytes, length, position, "charset");
        if (charset >= 0) {
          size_t nameEnd = size_t(charset) + 7;
          // The "=" may stand anywhere later, not only next to the name. For "charset = utf-8" the
          // value read then starts at "=" and is "= utf-8", which _GetCharSetFromName rejects.
          if (FindFrom(bytes, length, nameEnd, "=") < 0) break;
          // The value starts just after "charset=" and runs to the character before the next ">".
          size_t start = nameEnd + 1;
          int64_t close = FindFrom(bytes, length, start, ">");
          // For charset=utf-8"> the one character dropped before ">" is the closing quote, leaving
          // utf-8. The test close > start keeps a ">" right at start from giving a negative
          // length.
          if (close > int64_t(start)) outCharSet = _GetCharSetFromName(bytes + start, size_t(close) - start - 1);
        }
      }
    } else {
      int64_t xml = FindFrom(bytes, length, position, "<?xml");
      if (xml < 0) break;
      position = size_t(xml) + 5;
      int64_t encoding = FindFrom(bytes, length, position, "encoding");
      if (encoding >= 0) {
        // 8 is the length of "encoding".
        size_t nameEnd = size_t(encoding) + 8;
        if (FindFrom(bytes, length, nameEnd, "=") < 0) break;
        size_t start = nameEnd + 1;
        // The first ">" is preferred even when a quote comes earlier. For encoding="Shift_JIS"?>
        // the text before "?>" is "Shift_JIS" with its quotes, and the name reader removes the
        // quotes.
        int64_t end = FindFrom(bytes, length, start, ">");
        if (end < 0) end = FindFrom(bytes, length, start, "\"");
        if (end < 0) end = FindFrom(bytes, length, start, "'");
        if (end < 0) end = FindFrom(bytes, length, start, " ");
        if (end > int64_t(start)) outCharSet = _GetCharSetFromName(bytes + start, size_t(end) - start - 1);
      }
    }
    // Only a known set ends the loop; an unknown one lets the search go on past it.
    if (outCharSet != kelp::VTC_UNKNOWN) break;
  }
  return outCharSet != kelp::VTC_UNKNOWN;
}

bool GuessCharsetFromContent(const void* bytes, size_t length, kelp::sLONG& outCharSet) {
  kelp::VSize markSize = 0;
  // The mark is checked first, so a byte-order mark wins over any declaration in the bytes.
  if (kelp::VTextConverters::ParseBOM(bytes, kelp::VSize(length), markSize, outCharSet)) return true;
  return _ExtractCharset(bytes, length, outCharSet);
}

void DecodePageBytes(const std::string& bytes, kelp::sLONG fallback, kelp::VString& outText) {
  kelp::VSize mark = 0;
  kelp::sLONG charSet = kelp::VTC_UNKNOWN;
  if (!kelp::VTextConverters::ParseBOM(bytes.data(), bytes.size(), mark, charSet)) {
    // Without a mark there is nothing to skip, so mark is set back to 0 whatever ParseBOM left in
    // it.
    mark = 0;
    if (!_ExtractCharset(bytes.data(), bytes.size(), charSet)) charSet = fallback;
  }
  outText.Clear();
  // The UTF-8 reading applies only when the conversion failed, produced nothing and bytes follow
  // the mark. A partial result is kept as it is.
  if (!kelp::VTextConverters::ConvertToVString(charSet, bytes.data() + mark, bytes.size() - mark, outText) &&
      outText.IsEmpty() && bytes.size() > mark) {
    outText.FromUTF8(std::string_view(bytes).substr(mark));
  }
}

void GetNextHTMLToken(const std::u16string& text, std::u16string& outToken, size_t& position) {
  outToken.clear();
  while (position < text.size()) {
    char16_t c = text[position];
    // Exactly these four code units are skipped; any other control character becomes a token of
    // its own.
    if (c != 0x09 && c != 0x10 && c != 0x13 && c != 0x20) break;
    ++position;
  }
  if (position >= text.size()) return;
  char16_t first = text[position++];
  outToken += UpperASCII(first);
  // A first character that is not a letter or digit is a token alone, so "</BODY" reads as "<",
  // "/", "BODY".
  if (!IsASCIIAlphanumeric(first)) return;
  while (position < text.size() && IsASCIIAlphanumeric(text[position])) outToken += UpperASCII(text[position++]);
}

void GetHTMLBodyRange(const std::u16string& text, size_t& outStart, size_t& outEnd) {
  outStart = 0;
  outEnd = text.size();
  std::u16string token, next;
  size_t position = 0;
  bool found = false;
  // Start: after the ">" that closes "<BODY ...".
  for (GetNextHTMLToken(text, token, position); !token.empty(); GetNextHTMLToken(text, token, position)) {
    // The name after "<" is read through a copy of position, so when it is not BODY the scan
    // resumes right after the "<". A name such as BODYX is one token and does not match.
    if (token != u"<") continue;
    size_t after = position;
    GetNextHTMLToken(text, next, after);
    if (next != u"BODY") continue;
    position = after;
    // Tokens are skipped up to the closing ">". With no ">", position reaches the end and the body
    // starts there.
    do {
      GetNextHTMLToken(text, next, position);
    } while (!next.empty() && next != u">");
    outStart = position;
    found = true;
    break;
  }
  // End: where "</BODY" (or "<BODY") begins, counted back from the end of the name.
  position = found ? outStart : 0;
  for (GetNextHTMLToken(text, token, position); !token.empty(); GetNextHTMLToken(text, token, position)) {
    if (token != u"<") continue;
    size_t after = position;
    GetNextHTMLToken(text, next, after);
    if (next == u"/") GetNextHTMLToken(text, next, after);
    if (next != u"BODY") continue;
    // after lies just past the name, and 6 is the length of "</BODY" written without spaces, so
    // for "in</body>" the end lands on "<". With spaces inside the tag the count lands inside it
    // instead, and the end never goes below outStart.
    outEnd = after >= outStart + 6 ? after - 6 : outStart;
    return;
  }
}
