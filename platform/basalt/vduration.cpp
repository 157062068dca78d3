// VDuration: saturating millisecond arithmetic and the ISO 8601 and "hh:mm:ss" text forms.
#include "platform/basalt/vduration.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

namespace kelp {

namespace {

// The saturation bounds: every sum, difference, product or negation that would leave sLONG8 is
// clamped to one of these two.
constexpr sLONG8 kMax = std::numeric_limits<sLONG8>::max();
constexpr sLONG8 kMin = std::numeric_limits<sLONG8>::min();
constexpr sLONG8 kMsPerSecond = 1000;
constexpr sLONG8 kMsPerMinute = 60 * kMsPerSecond;
constexpr sLONG8 kMsPerHour = 60 * kMsPerMinute;
// 86,400,000 ms, a fixed 24-hour day, so nothing here knows about calendars or clock changes.
constexpr sLONG8 kMsPerDay = 24 * kMsPerHour;

// Only a positive b can overflow upward and only a negative one downward, so b's sign picks the
// bound: kMax + 1 gives kMax.
sLONG8 SaturatingAdd(sLONG8 a, sLONG8 b) {
  sLONG8 r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? kMax : kMin;
}

// The true product is negative exactly when the signs differ, which picks the bound: kMax * -2
// gives kMin.
sLONG8 SaturatingMul(sLONG8 a, sLONG8 b) {
  sLONG8 r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return ((a < 0) != (b < 0)) ? kMin : kMax;
}

// Each part is scaled and added with saturation, so mixed signs are summed: 1 hour and -30 minutes
// give 3,600,000 - 1,800,000 = 1,800,000.
sLONG8 Compose(sLONG8 days, sLONG8 hours, sLONG8 minutes, sLONG8 seconds, sLONG8 ms) {
  sLONG8 total = SaturatingMul(days, kMsPerDay);
  total = SaturatingAdd(total, SaturatingMul(hours, kMsPerHour));
  total = SaturatingAdd(total, SaturatingMul(minutes, kMsPerMinute));
  total = SaturatingAdd(total, SaturatingMul(seconds, kMsPerSecond));
  return SaturatingAdd(total, ms);
}

// The magnitude of a value, valid for kMin too.
uLONG8 Magnitude(sLONG8 v) { return v < 0 ? uLONG8(0) - uLONG8(v) : uLONG8(v); }

}  // namespace

VDuration::VDuration(sLONG8 days, sLONG8 hours, sLONG8 minutes, sLONG8 seconds, sLONG8 milliseconds)
    : fMilliseconds(Compose(days, hours, minutes, seconds, milliseconds)) {}

// FromNbSeconds, FromDuration, the compound operators, FromXMLString, FromValue and both readers
// end here, so GotValue runs for each of them; the constructors and FromValueSameKind set the
// field without it.
void VDuration::FromNbMilliseconds(sLONG8 milliseconds) {
  fMilliseconds = milliseconds;
  GotValue();
}

// Seconds are multiplied with saturation, so a count beyond about 9.2e15 seconds clamps instead of
// wrapping.
void VDuration::FromNbSeconds(sLONG8 seconds) { FromNbMilliseconds(SaturatingMul(seconds, kMsPerSecond)); }

void VDuration::FromDuration(sLONG8 days, sLONG8 hours, sLONG8 minutes, sLONG8 seconds,
                             sLONG8 milliseconds) {
  FromNbMilliseconds(Compose(days, hours, minutes, seconds, milliseconds));
}

void VDuration::GetDuration(sLONG8& days, sLONG& hours, sLONG& minutes, sLONG& seconds,
                            sLONG& milliseconds) const {
  // C++ division truncates toward zero, so every remainder keeps the sign of the whole.
  sLONG8 ms = fMilliseconds;
  // Trace for 93,784,005: 1 day, remainder 7,384,005 gives 2 hours, remainder 184,005 gives 3
  // minutes, remainder 4,005 gives 4 seconds and 5 ms. Every remainder after the days is below one
  // day, so the narrowing to sLONG cannot lose digits.
  days = ms / kMsPerDay;
  ms %= kMsPerDay;
  hours = sLONG(ms / kMsPerHour);
  ms %= kMsPerHour;
  minutes = sLONG(ms / kMsPerMinute);
  ms %= kMsPerMinute;
  seconds = sLONG(ms / kMsPerSecond);
  milliseconds = sLONG(ms % kMsPerSecond);
}

void VDuration::SetNull(bool isNull) {
  // Zeroing comes first so that a null duration reads as zero through every getter.
  if (isNull) fMilliseconds = 0;
  VValueSingle::SetNull(isNull);
}

// ---------------------------------------------------------------------------------------------
// Arithmetic and comparison

VDuration& VDuration::operator+=(const VDuration& other) {
  // A null operand contributes its stored zero, and FromNbMilliseconds makes the result a value
  // again.
  FromNbMilliseconds(SaturatingAdd(fMilliseconds, other.fMilliseconds));
  return *this;
}

VDuration& VDuration::operator-=(const VDuration& other) {
  sLONG8 r;
  // Subtracting a positive value can only overflow downward: kMin - 90,000 stays kMin.
  if (__builtin_sub_overflow(fMilliseconds, other.fMilliseconds, &r)) r = other.fMilliseconds > 0 ? kMin : kMax;
  FromNbMilliseconds(r);
  return *this;
}

VDuration& VDuration::operator*=(sLONG8 factor) {
  FromNbMilliseconds(SaturatingMul(fMilliseconds, factor));
  return *this;
}

VDuration VDuration::operator-() const {
  // -kMin has no sLONG8 form, so it is clamped to kMax. The result is built from the number alone
  // and is never null.
  return VDuration(fMilliseconds == kMin ? kMax : -fMilliseconds);
}

int VDuration::CompareTo(const VDuration& other) const {
  // Both null gives 0, only this null gives -1, only the other null gives 1.
  if (IsNull() || other.IsNull()) return int(other.IsNull()) - int(IsNull());
  if (fMilliseconds < other.fMilliseconds) return -1;
  return fMilliseconds > other.fMilliseconds ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Text forms

void VDuration::GetXMLString(VString& outText, uLONG options) const {
  outText.Clear();
  if (IsNull()) return;
  // Working on the unsigned magnitude lets kMin split without overflow; the sign is written
  // separately as "-".
  uLONG8 ms = Magnitude(fMilliseconds);
  if (options == XML_DURATION_HOURS) {
    uLONG8 hours = ms / kMsPerHour;
    ms %= kMsPerHour;
    unsigned minutes = unsigned(ms / kMsPerMinute);
    ms %= kMsPerMinute;
    char digits[80];
    // For 93,784,500 this writes "PT26H3M4" and the fraction 500 then adds ".5". The 80-byte
    // buffer holds the largest hour count with room to spare, and n is the length written.
    int n = std::snprintf(digits, sizeof digits, "%sPT%lluH%uM%u", fMilliseconds < 0 ? "-" : "",
                          static_cast<unsigned long long>(hours), minutes, unsigned(ms / kMsPerSecond));
    std::string text(digits, size_t(n));
    // A non-zero fraction has at least one non-zero digit, so trimming trailing zeros never
    // reaches the dot.
    if (unsigned fraction = unsigned(ms % kMsPerSecond)) {
      std::snprintf(digits, sizeof digits, ".%03u", fraction);
      std::string f(digits);
      while (f.back() == '0') f.pop_back();
      text += f;
    }
    outText.FromUTF8(text + "S");
    return;
  }
  uLONG8 days = ms / kMsPerDay;
  ms %= kMsPerDay;
  unsigned hours = unsigned(ms / kMsPerHour);
  ms %= kMsPerHour;
  unsigned minutes = unsigned(ms / kMsPerMinute);
  ms %= kMsPerMinute;
  unsigned seconds = unsigned(ms / kMsPerSecond);
  unsigned fraction = unsigned(ms % kMsPerSecond);

  std::string text = fMilliseconds < 0 ? "-P" : "P";
  if (days) text += std::to_string(days) + "D";
  // The time section appears when there is something below a day or no days at all, so zero
  // becomes "PT0S" rather than a bare "P".
  if (hours || minutes || seconds || fraction || !days) {
    text += "T";
    if (hours) text += std::to_string(hours) + "H";
    if (minutes) text += std::to_string(minutes) + "M";
    // Seconds are written when they or the fraction are non-zero, or as "0S" when hours and
    // minutes are absent: 250 ms gives "PT0.25S", while 3,600,000 gives "PT1H".
    if (seconds || fraction || (!hours && !minutes)) {
      text += std::to_string(seconds);
      if (fraction) {
        char digits[8];
        std::snprintf(digits, sizeof digits, ".%03u", fraction);
        std::string f(digits);
        while (f.back() == '0') f.pop_back();
        text += f;
      }
      text += "S";
    }
  }
  outText.FromUTF8(text);
}

// Nothing is stored until the final FromNbMilliseconds, so every early false leaves the duration
// as it was.
bool VDuration::FromXMLString(const VString& text) {
  std::u16string_view s = text.View();
  size_t pos = 0;
  bool negative = false;
  if (pos < s.size() && s[pos] == u'-') {
    negative = true;
    ++pos;
  }
  if (pos >= s.size() || s[pos] != u'P') return false;
  ++pos;

  // Units in the order they must appear; rank 0-3 before "T", 4-6 after.
  struct Unit {
    UniChar letter;
    bool timePart;
    sLONG8 ms;
  };
  // The index into this table is the rank that enforces order; the two 'M' entries differ only by
  // their side of "T".
  static constexpr Unit kUnits[] = {{u'Y', false, 365 * kMsPerDay}, {u'M', false, 30 * kMsPerDay},
                                    {u'W', false, 7 * kMsPerDay},   {u'D', false, kMsPerDay},
                                    {u'H', true, kMsPerHour},       {u'M', true, kMsPerMinute},
                                    {u'S', true, kMsPerSecond}};

  // Each whole part is below 10^18 and each unit below 3.2e10 ms, so a 128-bit total cannot
  // overflow before the range check after each part.
  __int128 total = 0;
  int lastRank = -1;
  bool inTime = false;
  bool anyPart = false;
  bool timePartSeen = false;
  bool hadFraction = false;
  while (pos < s.size()) {
    if (s[pos] == u'T') {
      if (inTime) return false;
      inTime = true;
      ++pos;
      continue;
    }
    if (hadFraction) return false;  // a fraction belongs to the last part only

    // The number: up to 18 integer digits (anything longer cannot fit anyway) and a fraction.
    size_t start = pos;
    __int128 whole = 0;
    while (pos < s.size() && s[pos] >= u'0' && s[pos] <= u'9') {
      // The cap keeps whole below 10^18; a longer number could not fit in milliseconds in any
      // unit.
      if (pos - start >= 18) return false;
      whole = whole * 10 + (s[pos] - u'0');
      ++pos;
    }
    if (pos == start) return false;
    __int128 fraction = 0;
    __int128 scale = 1;
    if (pos < s.size() && (s[pos] == u'.' || s[pos] == u',')) {
      ++pos;
      size_t fracStart = pos;
      while (pos < s.size() && s[pos] >= u'0' && s[pos] <= u'9') {
        // Only the first nine fraction digits count; later ones are consumed and dropped.
        // "PT0.1234S" gives fraction 1234, scale 10000 and 1234 * 1000 / 10000 = 123.
        if (pos - fracStart < 9) {
          fraction = fraction * 10 + (s[pos] - u'0');
          scale *= 10;
        }
        ++pos;
      }
      // A separator must have digits after it: "PT1.S" is refused, and "PT.5S" already failed the
      // empty whole number above.
      if (pos == fracStart) return false;
      hadFraction = true;
    }
    // A number must be followed by its unit letter; "P1" is refused here.
    if (pos >= s.size()) return false;

    int rank = -1;
    for (int i = 0; i < int(std::size(kUnits)); ++i) {
      // No match leaves rank at -1, which is never above lastRank, so the test below refuses it.
      if (kUnits[i].letter == s[pos] && kUnits[i].timePart == inTime) rank = i;
    }
    if (rank <= lastRank) return false;  // unknown unit, wrong side of "T", repeated or out of order
    ++pos;
    lastRank = rank;
    anyPart = true;
    timePartSeen = timePartSeen || inTime;

    // The fraction is scaled by the unit and then divided, truncating: "PT0.5H" gives 5 *
    // 3,600,000 / 10 = 1,800,000.
    total += whole * kUnits[rank].ms + fraction * kUnits[rank].ms / scale;
    // A negative duration reaches one further than a positive one.
    if (total > __int128(kMax) + (negative ? 1 : 0)) return false;
  }
  // Refuses "P" with no part and a "T" with nothing after it, as in "PT" and "P1DT".
  if (!anyPart || (inTime && !timePartSeen)) return false;
  // The negative total may be kMax + 1, whose negation is exactly kMin.
  FromNbMilliseconds(sLONG8(negative ? -total : total));
  return true;
}

void VDuration::GetTimeString(VString& outText) const {
  outText.Clear();
  if (IsNull()) return;
  // Milliseconds are dropped by truncating the magnitude to whole seconds.
  uLONG8 seconds = Magnitude(fMilliseconds) / kMsPerSecond;
  char text[40];
  // The sign appears only for at least one whole second: -999 ms gives "00:00:00", -1500 ms gives
  // "-00:00:01". Hours have at least two digits and no upper limit.
  std::snprintf(text, sizeof text, "%s%02llu:%02u:%02u", fMilliseconds <= -kMsPerSecond ? "-" : "",
                static_cast<unsigned long long>(seconds / 3600), unsigned(seconds / 60 % 60),
                unsigned(seconds % 60));
  outText.FromUTF8(text);
}

// ---------------------------------------------------------------------------------------------
// Value operations

VError VDuration::FromValue(const VValueSingle& source) {
  if (source.IsNull()) {
    SetNull(true);
    return VE_OK;
  }
  // A string that does not parse raises the error, and the value keeps its previous content.
  if (source.GetValueKind() == VK_STRING) {
    VString text;
    source.GetString(text);
    return FromXMLString(text) ? VE_OK : _ThrowError(VE_INVALID_PARAMETER);
  }
  // Durations copy themselves and numbers give their milliseconds; other kinds answer null.
  VDuration value;
  source.GetDuration(value);
  // A null source returned above, so a null answer here means the source kind gives no duration;
  // the value is left unchanged.
  if (value.IsNull()) return _ThrowError(VE_INVALID_PARAMETER);
  FromNbMilliseconds(value.fMilliseconds);
  return VE_OK;
}

VError VDuration::FromValueSameKind(const VValue* source) {
  // A null pointer casts to null as well and so gets the same error.
  const auto* same = dynamic_cast<const VDuration*>(source);
  if (!same) return _ThrowError(VE_INVALID_PARAMETER);
  *this = *same;
  return VE_OK;
}

VError VDuration::WriteToStream(VStream* stream) const {
  if (!stream) return _ThrowError(VE_INVALID_PARAMETER);
  // Only the milliseconds are written, so a null duration goes out as 0 and reads back as a
  // non-null zero.
  return stream->PutLong8(fMilliseconds);
}

VError VDuration::ReadFromStream(VStream* stream) {
  if (!stream) return _ThrowError(VE_INVALID_PARAMETER);
  sLONG8 ms;
  VError err = stream->GetLong8(ms);
  // A failed read leaves the value untouched.
  if (err == VE_OK) FromNbMilliseconds(ms);
  return err;
}

void* VDuration::WriteToPtr(void* dst) const {
  // The 8 bytes are copied in host byte order; the returned pointer is just past them so callers
  // can write the next value there.
  std::memcpy(dst, &fMilliseconds, sizeof fMilliseconds);
  return static_cast<uBYTE*>(dst) + sizeof fMilliseconds;
}

const void* VDuration::LoadFromPtr(const void* src) {
  sLONG8 ms;
  std::memcpy(&ms, src, sizeof ms);
  FromNbMilliseconds(ms);
  return static_cast<const uBYTE*>(src) + sizeof ms;
}

}  // namespace kelp
