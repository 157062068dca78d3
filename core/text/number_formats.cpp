// Number formats: the language's reading and writing of reals, numeric and text masks, named formats
// and stored display formats.
#include "core/text/number_formats.h"

#include <locale.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/text/dates.h"
#include "core/text/mac_text.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vintl_mgr.h"

using kelp::UniChar;
using kelp::VString;

namespace {

// Each thread has its own current host. findstyle prefers it and falls back to the process-wide
// application host.
thread_local INumberFormatHost* tCurrentHost = nullptr;
std::atomic<INumberFormatHost*> sApplicationHost{nullptr};

constexpr UniChar kMinus = u'-';
// U+2212 is accepted wherever a minus sign is read.
constexpr UniChar kMathMinus = 0x2212;
// Used where unfilled '^' positions of a mask are shown.
constexpr UniChar kNoBreakSpace = 0x00A0;

bool IsAsciiDigit(UniChar c) { return c >= u'0' && c <= u'9'; }
bool IsMinus(UniChar c) { return c == kMinus || c == kMathMinus; }
// The mask characters that take a character of the value; every other mask character is copied as
// a literal.
bool IsPlaceholder(UniChar c) { return c == u'#' || c == u'0' || c == u'*' || c == u'^'; }

// The C locale, for the C library's number conversions whatever the process locale is.
locale_t CLocale() {
  // Created once, on the first call; strtod_l and uselocale both use it.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// Reads with '.' as the decimal point whatever the process locale is, which is why EvalReal writes
// '.' into its buffer.
double CStrtod(const std::string& text) { return strtod_l(text.c_str(), nullptr, CLocale()); }

// printf-style formatting of one double in the C locale.
std::string CFormat(const char* format, int precision, double value) {
  // uselocale changes the calling thread's locale only, and it is restored right after, so other
  // threads never see the C locale.
  locale_t previous = uselocale(CLocale());
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, precision, value);
  uselocale(previous);
  return buffer;
}

UniChar SystemDecimalSeparator() {
  const VString& separator = kelp::VIntlMgr::GetCurrent()->GetDecimalSeparator();
  // Only the first unit of the separator is used, and '.' when the international manager gives
  // none.
  return separator.IsEmpty() ? u'.' : separator[0];
}

VString SystemDecimalSeparatorText() {
  const VString& separator = kelp::VIntlMgr::GetCurrent()->GetDecimalSeparator();
  return separator.IsEmpty() ? VString(".") : separator;
}

// 10^p for 0 ≤ p ≤ 18.
uint64_t PowerOfTen(int p) {
  // EvalReal calls this only with p ≤ 15.
  uint64_t r = 1;
  while (p-- > 0) r *= 10;
  return r;
}

std::u16string Str(const VString& s) { return std::u16string(s.View()); }

}  // namespace

void SetCurrentNumberFormatHost(INumberFormatHost* host) { tCurrentHost = host; }
INumberFormatHost* GetCurrentNumberFormatHost() { return tCurrentHost; }
void SetApplicationNumberFormatHost(INumberFormatHost* host) { sApplicationHost.store(host); }
INumberFormatHost* GetApplicationNumberFormatHost() { return sApplicationHost.load(); }

// ================================================================================================
// Text to real

double EvalReal(const VString& text, UniChar separator) {
  // A zero separator means the system one; evalreel passes '.' to force the point.
  if (separator == 0) separator = SystemDecimalSeparator();
  std::u16string_view t = text.View();
  const size_t n = t.size();
  std::string buffer;  // the C-locale text handed to strtod when exact integer arithmetic cannot do
  auto push = [&buffer](char c) {
    // Characters past 199 are not added to the buffer.
    if (buffer.size() < 199) buffer.push_back(c);
  };
  auto isDigitAt = [&](size_t i) { return i < n && IsAsciiDigit(t[i]); };
  auto startsExponent = [&](size_t i) {
    // An 'e' starts an exponent only when a digit, '+' or a minus follows it; otherwise it is
    // passed over.
    return (t[i] == u'e' || t[i] == u'E') && i + 1 < n && (IsAsciiDigit(t[i + 1]) || t[i + 1] == u'+' || IsMinus(t[i + 1]));
  };

  bool negative = false, tooManyDigits = false;
  uint64_t mantissa = 0;     // committed digits
  int integerDigits = 0;     // digits of the integer part taken into the mantissa
  int fractionDigits = 0;    // committed fraction digits
  int64_t exponent = 0;
  size_t i = 0;

  // 1. Sign, skipping whatever comes before the number.
  if (n > 0 && !IsAsciiDigit(t[0])) {
    // Runs only when the text does not start with a digit. It passes over leading characters until
    // a sign, a digit, or a separator followed by a digit. For example "$-12" sets negative and
    // stops after the '-'.
    while (i < n) {
      UniChar c = t[i];
      if (c == u'+') { ++i; break; }
      if (IsMinus(c)) { negative = true; push('-'); ++i; break; }
      if ((c == separator && isDigitAt(i + 1)) || IsAsciiDigit(c)) break;
      ++i;
    }
  }

  enum class Next { End, Fraction, Exponent } next = Next::End;
  // 2. Integer part.
  for (; i < n; ++i) {
    UniChar c = t[i];
    if (IsAsciiDigit(c)) {
      // At most 15 integer digits go into the mantissa, which keeps it below 10^15 and exact as a
      // double. Longer numbers fall back to strtod on the buffer.
      if (integerDigits < 15) {
        mantissa = mantissa * 10 + uint64_t(c - u'0');
        ++integerDigits;
      } else {
        tooManyDigits = true;
      }
      push(char(c));
    } else if (c == separator && isDigitAt(i + 1)) {
      ++i;
      next = Next::Fraction;
      break;
    } else if (startsExponent(i)) {
      ++i;
      next = Next::Exponent;
      break;
    } else if (IsMinus(c)) {
      // Any other character is passed over, so "1 234" reads 1234, while "12-5" stops at the minus
      // and reads 12.
      break;  // the number ends here
    }
  }

  // 3. Fraction: trailing zeros are not committed.
  if (next == Next::Fraction) {
    next = Next::End;
    push('.');
    // Pending digits are committed only when a non-zero digit arrives. For "1.500" this gives
    // mantissa 15 and fractionDigits 1; for "2.000" it gives mantissa 2 and no fraction digits.
    uint64_t pending = mantissa;
    int totalDigits = integerDigits, pendingFraction = 0;
    for (; i < n; ++i) {
      UniChar c = t[i];
      if (IsAsciiDigit(c)) {
        push(char(c));
        // totalDigits counts integer and fraction digits together, so the 15-digit limit covers
        // both. Non-digit characters inside the fraction are passed over.
        if (totalDigits < 15) {
          pending = pending * 10 + uint64_t(c - u'0');
          ++pendingFraction;
          if (c != u'0') {
            mantissa = pending;
            fractionDigits = pendingFraction;
          }
        } else {
          tooManyDigits = true;
        }
        ++totalDigits;
      } else if (startsExponent(i)) {
        ++i;
        next = Next::Exponent;
        break;
      }
    }
  }

  // 4. Exponent: the sign, then every digit of the rest of the text.
  if (next == Next::Exponent) {
    push('E');
    bool expNegative = false;
    if (i < n && IsMinus(t[i])) {
      expNegative = true;
      push('-');
      ++i;
    } else if (i < n && t[i] == u'+') {
      ++i;
    }
    for (; i < n; ++i) {
      if (!IsAsciiDigit(t[i])) continue;
      // Digits stop adding to the exponent once it reaches 100000, so it cannot overflow; they
      // still go into the buffer.
      if (exponent < 100000) exponent = exponent * 10 + (t[i] - u'0');
      push(char(t[i]));
    }
    if (expNegative) exponent = -exponent;
  }

  // 5. Exact integer arithmetic when the digits allow it, else the C library.
  if (!tooManyDigits) {
    // The exact path needs a non-negative power and at most 15 digits overall. "1.5e3" gives
    // mantissa 15, one fraction digit, p = 2, and 15 × 100 = 1500. "1.500" has p = -1 and goes to
    // strtod instead.
    int64_t p = exponent - fractionDigits;
    int digits = integerDigits + fractionDigits;
    if (p >= 0 && digits + p <= 15) {
      auto value = int64_t(mantissa * PowerOfTen(int(p)));
      return double(negative ? -value : value);
    }
  }
  // Text with no digits, such as "abc" or "-", reads 0.
  if (buffer.empty() || buffer == "-") return 0.0;
  return CStrtod(buffer);
}

void evalreel(const unsigned char* text, double* out, bool usePoint) {
  VString s;
  // The text is a length-prefixed byte string in the application's script.
  MacStringToVString(reinterpret_cast<const char*>(text + 1), text[0], s);
  *out = EvalReal(s, usePoint ? u'.' : 0);
}

// ================================================================================================
// Real to text

void strreel(const void*, double value, VString& out, bool usePoint) {
  out.Clear();
  // A not-a-number shows as one, in the form the XML one of reals writes, never as nothing.
  if (std::isnan(value)) {
    out = VString("NaN");
    return;
  }
  if (std::isinf(value)) {
    out = value > 0 ? VString("INF") : VString("-INF");
    return;
  }
  // Whole values in the int32 range are written as integers; anything else is written as a real.
  if (value >= double(INT32_MIN) && value <= double(INT32_MAX) && value == std::trunc(value)) {
    out.AppendLong(int32_t(value));  // "-0" is written "0"
    return;
  }
  UniChar separator = usePoint ? u'.' : SystemDecimalSeparator();
  double magnitude = std::fabs(value);
  // Magnitudes from 1e-16 up to below 1 are written in decimal form.
  if (magnitude >= 1e-16 && magnitude < 1) {
    // Fractions are written without exponent, with 13 significant digits.
    int p = int(std::trunc(std::fabs(std::log10(magnitude)))) + 13;
    auto m = int64_t(std::floor(magnitude * std::pow(10.0, p) + 0.5));
    std::string digits = std::to_string(m);
    // Rounding can reach 10^p. For 0.99999999999999, p = 13 and m = 10000000000000 has 14 digits,
    // so the text is "1" (or "-1").
    if (int(digits.size()) > p) {
      out = value < 0 ? VString("-1") : VString("1");
      return;
    }
    int zeros = p - int(digits.size());
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (value < 0) out.AppendUniChar(u'-');
    out.AppendUniChar(u'0').AppendUniChar(separator);
    for (int k = 0; k < zeros; ++k) out.AppendUniChar(u'0');
    out.AppendUTF8(digits);
    return;
  }
  // Any other value gets 13 significant digits from %g, which may use exponent form such as
  // "1e+20". The C locale's '.' is then replaced by the separator.
  std::string text = CFormat("%.*g", 13, value);
  for (char c : text) out.AppendUniChar(c == '.' ? separator : UniChar(uint8_t(c)));
}

void strreel2(const double* value, unsigned char* out, bool usePoint) {
  VString text;
  strreel(nullptr, *value, text, usePoint);
  // A size of 81 caps the text at 80 bytes.
  VStringToMacPString(text, out, 81);
}

bool bonreel(const double* value) { return std::isfinite(*value); }
bool isundefreal(const double* value) { return std::isnan(*value); }

double maxr(const double* a, const double* b) {
  // A NaN operand is ignored in favour of the other one; when both are NaN the result is *b, a
  // NaN.
  if (std::isnan(*a)) return *b;
  if (std::isnan(*b)) return *a;
  return *a >= *b ? *a : *b;
}

double minr(const double* a, const double* b) {
  if (std::isnan(*a)) return *b;
  if (std::isnan(*b)) return *a;
  return *a <= *b ? *a : *b;
}

// ================================================================================================
// Numeric masks

namespace {

// The hexadecimal text of a 32-bit value: with the prefix form "0x" when prefixed, digits only
// otherwise; upper-case digits, no leading zeros.
std::string HexText(int32_t value, bool prefixed) {
  char digits[16];
  // The cast to unsigned shows negative values in two's complement: -1 gives FFFFFFFF.
  std::snprintf(digits, sizeof digits, "%X", uint32_t(value));
  return prefixed ? std::string("0x") + digits : std::string(digits);
}

int32_t TruncateToLong(double r) {
  // The negated test also catches NaN. NaN and values outside the int32 range give INT32_MIN;
  // others are truncated toward zero.
  if (!(r > -2147483649.0 && r < 2147483648.0)) return INT32_MIN;
  return int32_t(r);
}

// The special formats, which begin with '&'.
VString SpecialFormat(const std::u16string& mask, const VString& value, const double* real) {
  // A given real is used as is; otherwise the value text is read with the system separator.
  double r = real ? *real : EvalReal(value, SystemDecimalSeparator());
  // The mask "&" alone gives an empty string.
  if (mask.size() == 1) return VString();
  if (mask.compare(0, 4, u"&xml") == 0) {
    // The XML Schema form of a double: shortest round trip, INF/-INF/NaN.
    if (std::isnan(r)) return VString("NaN");
    if (std::isinf(r)) return VString(r > 0 ? "INF" : "-INF");
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, r);
    return VString(std::string_view(buffer, size_t(result.ptr - buffer)));
  }
  if (mask[1] == u'x' || mask[1] == u'X') return VString(HexText(TruncateToLong(r), true));
  if (mask[1] == u'$') {
    std::string digits = HexText(TruncateToLong(r), false);
    // The pad width is the mask length minus "&$", at most 32. "&$0000" with 255 gives "$00FF".
    size_t width = std::min<size_t>(mask.size() - 2, 32);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return VString("$" + digits);
  }
  if (mask[1] == u'/' && mask.size() > 2 && IsAsciiDigit(mask[2])) {
    kelp::VDuration duration;
    duration.FromNbSeconds(TruncateToLong(r));
    VString text;
    // The digit after "&/" selects the duration form; the value is taken as a whole number of
    // seconds.
    FormatVDuration(duration, mask[2] - u'0', text);
    return text;
  }
  // What follows '&' is read as a count of significant digits: 3 when 0 or less, at most 18. "&4"
  // with 1500 gives "1.500e+03" in the C locale.
  int digits = int(VString(std::u16string_view(mask).substr(1)).GetLong8());
  if (digits <= 0) digits = 3;
  digits = std::min(digits, 18);
  return VString(CFormat("%.*e", digits - 1, r));
}

// Positions of a mask kept with the placeholder they came from, so that "unfilled" can be told apart
// from a digit that happens to equal the mask character.
struct Cell {
  UniChar ch;
  UniChar mask;  // the placeholder of this position, or 0 for a literal
  bool filled;
};

bool Unfilled(const Cell& c, UniChar kind) { return c.mask == kind && !c.filled; }
// A digit counts when it came from the value, or when it sits unfilled under a '0' placeholder,
// which shows as a zero.
bool CountsAsDigit(const Cell& c) {
  return IsAsciiDigit(c.ch) && (c.filled || c.mask == u'0');
}

// The mask is taken by value because the section and clean-up steps change it. v receives the
// result.
void ApplyMask(std::u16string& v, std::u16string m, const VString& decimalText) {
  bool hasSections = m.find(u';') != std::u16string::npos;
  // 6. Sections.
  if (hasSections) {
    size_t s1 = m.find(u';');
    if (s1 + 1 < m.size()) {
      size_t s2 = m.find(u';', s1 + 1);
      if (s2 != std::u16string::npos) {
        // With three sections, a value of exactly "0" shows the third section as is.
        if (v == u"0") {
          v = m.substr(s2 + 1);
          return;
        }
        m.resize(s2);
      }
    }
    // A minus in the value is removed and the second section is used. With "###;(###);zero" and
    // "-5", the value becomes "5" and the mask "(###)".
    size_t minus = v.find(kMinus);
    if (minus != std::u16string::npos) {
      v.erase(minus, 1);
      m = m.substr(s1 + 1);
    } else {
      m.resize(s1);
    }
  }

  // 7. Split the value at the decimal separator.
  std::u16string sep(decimalText.View());
  // The value is split at the full separator text, while only its first unit marks the point in
  // the mask.
  UniChar maskPoint = sep.empty() ? u'.' : sep[0];
  std::u16string integer = v, fraction;
  if (size_t at = v.find(sep); !sep.empty() && at != std::u16string::npos) {
    integer = v.substr(0, at);
    fraction = v.substr(at + sep.size());
  }
  std::vector<Cell> o;
  o.reserve(m.size());
  for (UniChar c : m) o.push_back({c, IsPlaceholder(c) ? c : UniChar(0), false});
  size_t d = std::u16string::npos;
  // Only the first point of the mask is the decimal point; its cell becomes a literal.
  for (size_t k = 0; k < o.size(); ++k) {
    if (o[k].ch == maskPoint) {
      d = k;
      o[k].mask = 0;
      break;
    }
  }
  bool hasFraction = d != std::u16string::npos && d + 1 < o.size();
  size_t integerEnd = d == std::u16string::npos ? o.size() : d;

  // 8. Fraction fill: the mask truncates.
  bool fractionAbsent = true;
  if (hasFraction) {
    size_t f = 0;
    std::vector<size_t> written;
    // Fraction characters go left to right into the placeholders after the point. Extra digits are
    // dropped, not rounded: 1.256 with "#.##" keeps ".25".
    for (size_t k = d + 1; k < o.size() && f < fraction.size(); ++k) {
      if (!o[k].mask) continue;
      o[k].ch = fraction[f++];
      o[k].filled = true;
      written.push_back(k);
      if (IsAsciiDigit(o[k].ch) && o[k].ch != u'0') fractionAbsent = false;
    }
    // A fraction with no non-zero digit is put back as unfilled, so the clean-up treats "5.00"
    // like "5".
    if (fractionAbsent) {
      for (size_t k : written) {
        o[k].ch = o[k].mask;
        o[k].filled = false;
      }
    }
  }

  // 9. Integer fill from the right; a units digit of 0 waits for a non-zero digit to its left.
  size_t taken = 0;
  size_t heldZero = std::u16string::npos;
  bool first = true;
  for (size_t k = integerEnd; k-- > 0 && taken < integer.size();) {
    if (!o[k].mask) continue;
    UniChar c = integer[integer.size() - 1 - taken++];
    // A units digit of 0 is held back. A value of 0 therefore leaves its placeholders unfilled,
    // and "10" fills the held cell once the '1' arrives.
    if (first && c == u'0') {
      heldZero = k;
      first = false;
      continue;
    }
    first = false;
    o[k].ch = c;
    o[k].filled = true;
    if (IsAsciiDigit(c) && c != u'0' && heldZero != std::u16string::npos) {
      o[heldZero].ch = u'0';
      o[heldZero].filled = true;
      heldZero = std::u16string::npos;
    }
  }
  // 12. Overflow: a value whose integer digits do not all fit shows the marker over the whole
  // mask, even when the digits that did fit are zeros (10 through «0»). Without any integer
  // placeholder nothing was taken and the integer part is simply dropped.
  if (integer.size() > taken && taken > 0) {
    // "123" into "##" fills two cells and leaves one digit, giving "<<".
    v.assign(o.size(), u'<');
    return;
  }

  // 10. Fraction clean-up.
  if (hasFraction) {
    auto span = [&](UniChar kind, size_t& firstAt, size_t& lastAt) {
      firstAt = lastAt = std::u16string::npos;
      for (size_t k = d + 1; k < o.size(); ++k) {
        if (!Unfilled(o[k], kind)) continue;
        if (firstAt == std::u16string::npos) firstAt = k;
        lastAt = k;
      }
      return firstAt != std::u16string::npos;
    };
    size_t a, b;
    // Every cell from the first to the last unfilled '*' after the point becomes '*'.
    if (span(u'*', a, b))
      for (size_t k = a; k <= b; ++k) o[k].ch = u'*';
    if (span(u'^', a, b)) {
      // With no fraction digit, the no-break spaces start right after the point.
      if (fractionAbsent) a = d + 1;
      for (size_t k = a; k <= b; ++k) o[k].ch = kNoBreakSpace;
    }
    if (span(u'#', a, b)) {
      // When the removed '#' run starts right after the point and no fraction was written, the
      // point goes too: "5" with "#.##" gives "5".
      size_t from = (fractionAbsent && a == d + 1) ? d : a;
      o.erase(o.begin() + long(from), o.begin() + long(b) + 1);
    }
  }

  // 11. Integer clean-up.
  for (UniChar kind : {u'*', u'^', u'#'}) {
    size_t firstAt = std::u16string::npos, lastAt = std::u16string::npos;
    for (size_t k = 0; k < integerEnd; ++k) {
      if (!Unfilled(o[k], kind)) continue;
      if (firstAt == std::u16string::npos) firstAt = k;
      lastAt = k;
    }
    if (firstAt == std::u16string::npos) continue;
    bool notedMinus = false;
    size_t end = lastAt;
    while (end + 1 < integerEnd && !CountsAsDigit(o[end + 1])) {
      ++end;
      // A minus met in the stretch is put back. "-5" with "###" removes "#-" and inserts '-' to
      // give "-5"; with "***" it gives "*-5".
      if (!hasSections && o[end].ch == kMinus) notedMinus = true;
    }
    if (kind == u'#') {
      o.erase(o.begin() + long(firstAt), o.begin() + long(end) + 1);
      integerEnd -= end + 1 - firstAt;
      if (notedMinus) {
        o.insert(o.begin() + long(firstAt), Cell{kMinus, 0, true});
        ++integerEnd;
      }
    } else {
      UniChar fill = kind == u'*' ? u'*' : kNoBreakSpace;
      for (size_t k = firstAt; k <= end; ++k) o[k] = {fill, 0, true};
      if (notedMinus) o[end].ch = kMinus;
    }
  }
  bool hasUnfilledHash = false;  // after the clean-up above, only a '#' region without digits remains
  for (size_t k = 0; k < integerEnd; ++k) hasUnfilledHash |= Unfilled(o[k], u'#');
  // A leading minus followed by cells that are not digits has them removed, so that it stands
  // right before the digits.
  if (!hasUnfilledHash && !hasSections && !o.empty() && o[0].ch == kMinus) {
    size_t k = 1;
    while (k < integerEnd && !CountsAsDigit(o[k])) ++k;
    o.erase(o.begin(), o.begin() + long(k));
    o.insert(o.begin(), Cell{kMinus, 0, true});
  }

  std::u16string result;
  for (const Cell& c : o) result.push_back(c.ch);
  v = result;
}

}  // namespace

void TransUsing(const INumberFormatHost* context, VString& value, const VString& mask, const double* real) {
  std::u16string m = Str(mask);
  // 1. Preparation.
  if (m.size() == 1 && m[0] < 32) m.clear();
  if (!m.empty() && m[0] == u'|') {
    // A '|' mask names a format of the host. With no host, or a host without filters, the mask is
    // dropped and the value stays unformatted.
    if (context && context->CountFilters() > 0) {
      VString prepared(m);
      transformat(context, prepared, 5);
      m = Str(prepared);
    } else {
      m.clear();
    }
  }
  // 2. Special formats.
  if (!m.empty() && m[0] == u'&') {
    // Special formats run even on an empty value, since the real may be given separately.
    value = SpecialFormat(m, value, real);
    return;
  }
  // 3-5.
  if (value.IsEmpty()) return;
  std::u16string v = Str(value);
  // Only a lowercase 'e' is detected. "1e-20" shows as "0" through a mask, while "1e+20" is left
  // as it is.
  if (size_t e = v.find(u'e'); e != std::u16string::npos) {
    // Tiny values show as zero through a mask; large ones keep their exponent form, unformatted.
    bool tiny = e + 1 < v.size() && v[e + 1] == u'-';
    if (!tiny || m.empty()) return;
    v = u"0";
  }
  if (m.empty()) return;
  ApplyMask(v, m, SystemDecimalSeparatorText());
  value = VString(std::u16string_view(v));
}

void TransUsing(VString& value, const VString& mask, const double* real) {
  TransUsing(GetCurrentNumberFormatHost(), value, mask, real);
}

void transusing(unsigned char* value, const unsigned char* mask) {
  VString v, m;
  MacStringToVString(reinterpret_cast<const char*>(value + 1), value[0], v);
  MacStringToVString(reinterpret_cast<const char*>(mask + 1), mask[0], m);
  TransUsing(v, m, nullptr);
  // The result is written back into the value's own buffer, which is treated as 256 bytes.
  VStringToMacPString(v, value, 256);
}

// ================================================================================================
// Text masks

void TextTransUsing(VString& text, const VString& mask) {
  if (text.IsEmpty() || mask.IsEmpty()) return;
  std::u16string o = Str(mask), t = Str(text);
  std::vector<bool> filled(o.size(), false);
  size_t taken = 0;
  // Text characters fill the placeholders from the right, and extra text on the left is dropped:
  // "12345" with "(###) ##" gives "(123) 45".
  for (size_t k = o.size(); k-- > 0 && taken < t.size();) {
    if (!IsPlaceholder(o[k])) continue;
    o[k] = t[t.size() - 1 - taken++];
    filled[k] = true;
  }
  size_t firstHash = std::u16string::npos, lastHash = std::u16string::npos;
  for (size_t k = 0; k < o.size(); ++k) {
    if (filled[k] || o[k] != u'#') continue;
    if (firstHash == std::u16string::npos) firstHash = k;
    lastHash = k;
  }
  // Everything from the first to the last unfilled '#' is removed, literals between included: "45"
  // with "(###) ##" gives "() 45". Unfilled '0', '*' and '^' stay as they are.
  if (firstHash != std::u16string::npos) o.erase(firstHash, lastHash - firstHash + 1);
  text = VString(std::u16string_view(o));
}

// ================================================================================================
// Mask preparation

void transformat(const INumberFormatHost* context, VString& mask, uint8_t kind) {
  // With no host, an empty mask, or a mask starting with a control character, the mask is left
  // unchanged.
  if (!context || mask.IsEmpty() || mask[0] < 32) return;
  if (mask[0] == u'|' && mask.GetLength() >= 2) {
    VString pattern;
    // An unknown name gives an empty mask.
    if (!context->GetFilterValue(mask.SubString(1, mask.GetLength()), pattern)) pattern.Clear();
    mask = pattern;
  }
  context->ResolveLocalizedReference(mask);
  bool numeric = kind == 5 || kind == 1 || kind == 8 || kind == 9 || kind == 25 || kind == 35;
  // The rewriting applies only to the numeric kinds, and only when the host asks for it.
  if (!numeric || !context->PeriodAndCommasInNumerics()) return;
  const auto* intl = kelp::VIntlMgr::GetCurrent();
  VString thousands = intl->GetThousandsSeparator(), decimal = intl->GetDecimalSeparator();
  VString out;
  std::u16string_view m = mask.View();
  bool afterTrigger = true;  // the first character counts as following a trigger
  for (size_t k = 0; k < m.size(); ++k) {
    UniChar c = m[k];
    // Example: with thousands " " and decimal ",", "###,##0.00" becomes "### ##0,00". A ',' after
    // a letter is kept as is.
    if (c == u',' && afterTrigger) {
      out.AppendString(thousands);
      continue;  // the condition still holds after a replaced ','
    }
    if (c == u'.' && afterTrigger) {
      out.AppendString(decimal);
      // Up to and including the next ';', the rest is copied unchanged.
      // The copy ends on that ';', which is itself a trigger for the next section.
      afterTrigger = false;
      for (++k; k < m.size(); ++k) {
        out.AppendUniChar(m[k]);
        if (m[k] == u';') {
          afterTrigger = true;
          break;
        }
      }
      continue;
    }
    out.AppendUniChar(c);
    // A space, ';' or a placeholder make the next ',' or '.' a separator.
    afterTrigger = c == u' ' || c == u';' || c == u'0' || c == u'#' || c == u'^' || c == u'*';
  }
  mask = out;
}

void transformat(const INumberFormatHost* context, unsigned char* mask, uint8_t kind) {
  if (mask[0] == 0 || mask[1] < 32) return;
  VString m;
  MacStringToVString(reinterpret_cast<const char*>(mask + 1), mask[0], m);
  transformat(context, m, kind);
  // The result goes back into the same buffer, at most 80 bytes.
  VStringToMacPString(m, mask, 81);
}

VString findstyle(const VString& name) {
  VString out;
  findstyle(out, name);
  return out;
}

void findstyle(VString& out, const VString& name) {
  out.Clear();
  INumberFormatHost* application = GetApplicationNumberFormatHost();
  // Without an application host that has filters the result is empty. Otherwise the name is
  // resolved as a numeric mask with the current host, or with the application host when no current
  // one is set.
  if (!application || application->CountFilters() <= 0) return;
  out = name;
  INumberFormatHost* current = GetCurrentNumberFormatHost();
  transformat(current ? current : application, out, 5);
}

int32_t GetNumFormatsResID() {
  INumberFormatHost* application = GetApplicationNumberFormatHost();
  // The resource number depends only on the application host's separator setting.
  return application && application->PeriodAndCommasInNumerics() ? 82 : 74;
}

// ================================================================================================
// Stored display formats

bool updateFormat(BinaryUnion* format, uint8_t& kind) {
  if (!format) return false;
  unsigned char* b = format->bytes;
  // A record tagged 1 is rewritten in place as one tagged 4. Codes 0 to 8 keep their number with
  // kind 4. Codes 9 to 15 get code − 8 (14 gives 8) with kind 11. Codes 16 to 31 get code − 16
  // with kind 3, so code 20 gives 4. The last two ranges also set the caller's kind.
  if (b[0] == 1) {
    uint8_t code = b[1];
    if (code >= 32) return false;
    uint8_t number, recordKind;
    if (code <= 8) {
      number = code;
      recordKind = 4;
    } else if (code <= 15) {
      number = code == 14 ? 8 : uint8_t(code - 8);
      recordKind = 11;
      kind = 11;
    } else {
      number = uint8_t(code - 16);
      recordKind = 3;
      kind = 3;
    }
    b[0] = 4;
    b[1] = 0;
    b[2] = 0;
    b[3] = number;
    b[4] = recordKind;
  } else if (b[0] != 4) {
    // Tags other than 1 and 4, and a non-zero second byte, are rejected.
    return false;
  }
  if (b[1] != 0) return false;
  // A caller kind of 3, 4 or 11 replaces a different stored kind. Moving to kind 11 turns number 6
  // into 8.
  if ((kind == 3 || kind == 4 || kind == 11) && kind != b[4]) {
    if (kind == 11 && b[3] == 6) b[3] = 8;
    b[4] = kind;
  }
  return true;
}
