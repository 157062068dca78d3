// VDuration: a signed length of time in milliseconds, with its ISO 8601 and "hh:mm:ss" text forms.
#pragma once

#include <compare>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_single.h"

namespace kelp {

// A duration in whole milliseconds, negative or positive (value kind VK_DURATION). A default
// duration is zero and not null; a null duration reads as zero everywhere except in IsNull and in
// its text forms (empty). Arithmetic saturates at the limits of sLONG8 instead of wrapping, since a
// wrapped duration would silently turn a very long wait into a negative one.
//
// As a value: GetLong8 and GetReal are the milliseconds, GetString the ISO 8601 text. It takes
// durations, numbers (milliseconds) and ISO 8601 text. Stream and flat forms: the milliseconds as
// 8 bytes.
class VDuration final : public VValueSingle {
 public:
  VDuration() = default;
  explicit VDuration(sLONG8 milliseconds) : fMilliseconds(milliseconds) {}
  VDuration(sLONG8 days, sLONG8 hours, sLONG8 minutes, sLONG8 seconds, sLONG8 milliseconds);

  // --- setting (each clears the null state)
  void FromNbMilliseconds(sLONG8 milliseconds);
  void FromNbSeconds(sLONG8 seconds);
  void FromDuration(sLONG8 days, sLONG8 hours, sLONG8 minutes, sLONG8 seconds, sLONG8 milliseconds);

  // --- reading. The ConvertTo… getters truncate toward zero.
  sLONG8 ConvertToMilliseconds() const { return fMilliseconds; }
  sLONG8 ConvertToSeconds() const { return fMilliseconds / 1000; }
  sLONG8 ConvertToMinutes() const { return fMilliseconds / 60000; }
  sLONG8 ConvertToHours() const { return fMilliseconds / 3600000; }
  sLONG8 ConvertToDays() const { return fMilliseconds / 86400000; }
  // Splits the duration into parts that all carry its sign: -90061001 ms gives
  // -1 day, -1 hour, -1 minute, -1 second, -1 ms.
  void GetDuration(sLONG8& days, sLONG& hours, sLONG& minutes, sLONG& seconds, sLONG& milliseconds) const;

  // Setting null also resets the value to zero.
  void SetNull(bool isNull) override;

  // --- arithmetic (saturating; the result is never null)
  VDuration& operator+=(const VDuration& other);
  VDuration& operator-=(const VDuration& other);
  VDuration& operator*=(sLONG8 factor);
  friend VDuration operator+(VDuration a, const VDuration& b) { return a += b; }
  friend VDuration operator-(VDuration a, const VDuration& b) { return a -= b; }
  friend VDuration operator*(VDuration a, sLONG8 factor) { return a *= factor; }
  VDuration operator-() const;

  // --- comparison: null durations are equal to each other and smaller than any other duration.
  int CompareTo(const VDuration& other) const;
  bool operator==(const VDuration& other) const { return CompareTo(other) == 0; }
  std::strong_ordering operator<=>(const VDuration& other) const { return CompareTo(other) <=> 0; }

  // --- text forms
  // ISO 8601 duration in days and time ("P1DT2H3M4.5S", "-PT0.25S", "PT0S"); empty for a null
  // duration. Days are the largest unit written, because months and years have no fixed length.
  // With XML_DURATION_HOURS, hours are the largest unit and hours, minutes and seconds are always
  // written ("PT26H3M4.5S", "PT0H0M0S").
  enum : uLONG { XML_DURATION_COMPACT = 0, XML_DURATION_HOURS = 1 };
  void GetXMLString(VString& outText, uLONG options = XML_DURATION_COMPACT) const;
  // Reads "[-]P[nY][nM][nW][nD][T[nH][nM][nS]]". Years count as 365 days and months as 30 days (the
  // text does not say which ones were meant). Only the last part may have a fraction ("." or ",");
  // digits beyond the millisecond are dropped. Returns false and changes nothing when the text is
  // not such a duration or does not fit.
  bool FromXMLString(const VString& text);
  // "hh:mm:ss" with as many hour digits as needed ("49:00:00"), "-" in front of a negative
  // duration; milliseconds are dropped. Empty for a null duration.
  void GetTimeString(VString& outText) const;

  // --- value operations
  ValueKind GetValueKind() const override { return VK_DURATION; }
  VDuration* Clone() const override { return new VDuration(*this); }
  VError FromValue(const VValueSingle& source) override;
  VError FromValueSameKind(const VValue* source) override;
  sLONG8 GetLong8() const override { return fMilliseconds; }
  Real GetReal() const override { return Real(fMilliseconds); }
  void GetString(VString& out) const override { GetXMLString(out); }
  void GetDuration(VDuration& out) const override { out = *this; }
  VError WriteToStream(VStream* stream) const override;
  VError ReadFromStream(VStream* stream) override;
  VSize GetSpace() const override { return sizeof(sLONG8); }
  void* WriteToPtr(void* dst) const override;
  const void* LoadFromPtr(const void* src) override;

 private:
  sLONG8 fMilliseconds = 0;  // the value; 0 when null
};

}  // namespace kelp
