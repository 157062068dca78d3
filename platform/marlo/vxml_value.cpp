// Reading numbers of XML attribute texts.
#include "platform/marlo/vxml_value.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/basalt/vvalue_single.h"

namespace kelp {

namespace {

bool IsXMLSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

VValueSingle* ParseXMLValue(const VString& text) {
  std::u16string_view s = text.View();
  while (!s.empty() && IsXMLSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsXMLSpace(s.back())) s.remove_suffix(1);
  if (s.empty()) return nullptr;
  if (s == u"INF" || s == u"+INF") return new VReal(std::numeric_limits<double>::infinity());
  if (s == u"-INF") return new VReal(-std::numeric_limits<double>::infinity());
  if (s == u"NaN") return new VReal(std::numeric_limits<double>::quiet_NaN());

  // sign? digits* ("." digits*)? ((e|E) sign? digits+)? with at least one digit in the mantissa.
  size_t i = 0;
  if (s[i] == u'+' || s[i] == u'-') ++i;
  size_t mantissaDigits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++mantissaDigits;
  bool integer = true;
  if (i < s.size() && s[i] == u'.') {
    integer = false;
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++mantissaDigits;
  }
  if (mantissaDigits == 0) return nullptr;
  if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
    integer = false;
    ++i;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) ++i;
    size_t exponentDigits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return nullptr;
  }
  if (i != s.size()) return nullptr;

  std::string ascii(s.begin(), s.end());  // only ASCII is left
  if (integer) {
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(ascii.c_str(), &end, 10);
    if (errno == 0) {
      if (value >= std::numeric_limits<sLONG>::min() && value <= std::numeric_limits<sLONG>::max())
        return new VLong(sLONG(value));
      return new VLong8(sLONG8(value));
    }
  }
  // from_chars reads "." whatever the process locale; a leading "+" is not its form.
  const char* first = ascii.c_str() + (ascii[0] == '+' ? 1 : 0);
  double value = 0;
  if (std::from_chars(first, ascii.c_str() + ascii.size(), value).ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: infinity for large magnitudes, zero for small ones.
    bool small = ascii.find("e-") != std::string::npos || ascii.find("E-") != std::string::npos;
    value = small ? 0.0 : std::numeric_limits<double>::infinity();
    if (ascii[0] == '-') value = -value;
  }
  return new VReal(value);
}

}  // namespace kelp
