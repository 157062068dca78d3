// VIntlMgr on ICU: the locale's date order and separators from its short date and time patterns,
// the digits of every script from the Unicode character data, and date formatting in a proleptic
// Gregorian calendar kept in UTC, so that the fields the caller gives are the fields shown.
#include "platform/basalt/vintl_mgr.h"

#include <unicode/uchar.h>
#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/unum.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/basalt/vtask.h"
#include "platform/basalt/vtime.h"

namespace kelp {

namespace {

constexpr UChar kUTC[] = u"UTC";
// The earliest instant ICU's calendars accept: as the Julian-to-Gregorian change date it makes the
// calendar Gregorian throughout.
constexpr UDate kProlepticChange = -184303902528000000.0;
constexpr double kMsPerDay = 86400000.0;

struct DateFormatCloser {
  void operator()(UDateFormat* f) const { udat_close(f); }
};
using DateFormatPtr = std::unique_ptr<UDateFormat, DateFormatCloser>;

// Reads a UTF-16 result of an ICU function that fills a buffer, growing the buffer once when the
// first one was too small. Empty on failure.
template <class Fill>
std::u16string ReadICUText(Fill fill) {
  std::vector<UChar> buffer(64);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = fill(buffer.data(), int32_t(buffer.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    buffer.resize(size_t(length) + 1);
    status = U_ZERO_ERROR;
    length = fill(buffer.data(), int32_t(buffer.size()), &status);
  }
  if (U_FAILURE(status) || length < 0) return {};
  return std::u16string(buffer.data(), size_t(length));
}

// Makes the formatter's calendar Gregorian for every year and keeps it in UTC.
bool MakeProleptic(UDateFormat* format, const char* locale) {
  UErrorCode status = U_ZERO_ERROR;
  UCalendar* calendar = ucal_open(kUTC, -1, locale, UCAL_GREGORIAN, &status);
  if (U_FAILURE(status)) return false;
  ucal_setGregorianChange(calendar, kProlepticChange, &status);
  if (U_SUCCESS(status)) udat_setCalendar(format, calendar);
  ucal_close(calendar);
  return U_SUCCESS(status);
}

DateFormatPtr OpenStyleFormat(UDateFormatStyle timeStyle, UDateFormatStyle dateStyle, const char* locale) {
  UErrorCode status = U_ZERO_ERROR;
  DateFormatPtr format(udat_open(timeStyle, dateStyle, locale, kUTC, -1, nullptr, 0, &status));
  if (U_FAILURE(status) || !MakeProleptic(format.get(), locale)) return nullptr;
  return format;
}

DateFormatPtr OpenPatternFormat(std::u16string_view pattern, const char* locale) {
  UErrorCode status = U_ZERO_ERROR;
  DateFormatPtr format(udat_open(UDAT_PATTERN, UDAT_PATTERN, locale, kUTC, -1, pattern.data(),
                                 int32_t(pattern.size()), &status));
  if (U_FAILURE(status) || !MakeProleptic(format.get(), locale)) return nullptr;
  return format;
}

std::u16string PatternOf(const UDateFormat* format) {
  return ReadICUText([format](UChar* buffer, int32_t capacity, UErrorCode* status) {
    return udat_toPattern(format, false, buffer, capacity, status);
  });
}

// The instant at which the UTC calendar shows the given fields.
UDate InstantOf(sLONG year, sLONG month, sLONG day, sLONG hour, sLONG minute, sLONG second) {
  static const sLONG8 kUnixEpochDay = VTime::DaysFromDate(1970, 1, 1);
  double days = double(VTime::DaysFromDate(year, month, day) - kUnixEpochDay);
  return days * kMsPerDay + ((double(hour) * 60 + minute) * 60 + second) * 1000.0;
}

std::u16string FormatInstant(const UDateFormat* format, UDate instant) {
  return ReadICUText([format, instant](UChar* buffer, int32_t capacity, UErrorCode* status) {
    return udat_format(format, instant, buffer, capacity, nullptr, status);
  });
}

// A pattern letter outside quoted text, with the position where its run of letters starts.
struct PatternField {
  UChar letter;
  size_t start;
  size_t end;  // one past the run
};

// The fields of a date pattern in order, skipping quoted literals ('...' and '' for a quote).
std::vector<PatternField> FieldsOf(std::u16string_view pattern) {
  std::vector<PatternField> fields;
  bool quoted = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    UChar c = pattern[i];
    if (c == u'\'') {
      quoted = !quoted;
      continue;
    }
    bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (quoted || !letter) continue;
    if (!fields.empty() && fields.back().letter == c && fields.back().end == i)
      fields.back().end = i + 1;
    else
      fields.push_back({c, i, i + 1});
  }
  return fields;
}

// The literal text between two positions of a pattern, with its quoting removed.
std::u16string LiteralBetween(std::u16string_view pattern, size_t from, size_t to) {
  std::u16string text;
  for (size_t i = from; i < to && i < pattern.size(); ++i) {
    if (pattern[i] != u'\'') {
      text += pattern[i];
    } else if (i + 1 < to && pattern[i + 1] == u'\'') {
      text += u'\'';
      ++i;
    }
  }
  return text;
}

// Order and separator of numeric dates from the locale's short date pattern ("M/d/yy").
void ReadDateOrder(std::u16string_view pattern, DateOrder& order, std::u16string& separator) {
  int dayAt = -1, monthAt = -1, yearAt = -1, rank = 0;
  std::vector<PatternField> fields = FieldsOf(pattern);
  std::vector<const PatternField*> used;
  for (const PatternField& f : fields) {
    int* slot = nullptr;
    if (f.letter == u'd')
      slot = &dayAt;
    else if (f.letter == u'M' || f.letter == u'L')
      slot = &monthAt;
    else if (f.letter == u'y' || f.letter == u'u' || f.letter == u'Y')
      slot = &yearAt;
    if (slot && *slot < 0) {
      *slot = rank++;
      used.push_back(&f);
    }
  }
  order = DO_MONTH_DAY_YEAR;
  if (dayAt >= 0 && monthAt >= 0 && yearAt >= 0) {
    if (monthAt < dayAt && dayAt < yearAt) order = DO_MONTH_DAY_YEAR;
    else if (dayAt < monthAt && monthAt < yearAt) order = DO_DAY_MONTH_YEAR;
    else if (yearAt < monthAt && monthAt < dayAt) order = DO_YEAR_MONTH_DAY;
    else if (monthAt < yearAt && yearAt < dayAt) order = DO_MONTH_YEAR_DAY;
    else if (dayAt < yearAt && yearAt < monthAt) order = DO_DAY_YEAR_MONTH;
    else order = DO_YEAR_DAY_MONTH;
  }
  separator = used.size() >= 2 ? LiteralBetween(pattern, used[0]->end, used[1]->start) : u"/";
}

// The separator between hours and minutes of the locale's short time pattern ("h:mm a").
std::u16string ReadTimeSeparator(std::u16string_view pattern) {
  std::vector<PatternField> fields = FieldsOf(pattern);
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    UChar c = fields[i].letter;
    if ((c == u'h' || c == u'H' || c == u'k' || c == u'K') && fields[i + 1].letter == u'm')
      return LiteralBetween(pattern, fields[i].end, fields[i + 1].start);
  }
  return u":";
}

bool IsPatternSpace(UChar c) { return c == u' ' || c == 0x00A0 || c == 0x202F || c == 0x2009; }

// The pattern without its time-zone fields and the spaces that lead to them.
std::u16string WithoutZone(std::u16string_view pattern) {
  static constexpr std::u16string_view kZoneLetters = u"zZvVOXx";
  std::u16string out(pattern);
  std::vector<PatternField> fields = FieldsOf(pattern);
  for (auto f = fields.rbegin(); f != fields.rend(); ++f) {
    if (kZoneLetters.find(f->letter) == std::u16string_view::npos) continue;
    size_t start = f->start;
    while (start > 0 && IsPatternSpace(out[start - 1])) --start;
    out.erase(start, f->end - start);
  }
  while (!out.empty() && IsPatternSpace(out.back())) out.pop_back();
  return out;
}

// True when ICU has locale data for the language ("fr").
bool HasLocaleData(const char* language) {
  if (!*language) return false;
  for (int32_t i = 0, n = uloc_countAvailable(); i < n; ++i) {
    const char* available = uloc_getAvailable(i);
    size_t length = std::strlen(language);
    if (std::strncmp(available, language, length) == 0 && (available[length] == 0 || available[length] == '_'))
      return true;
  }
  return false;
}

// "fr_FR.UTF-8@euro" → "fr_FR"; the C and POSIX locales, an empty one and one without data →
// "en_US".
std::string CanonicalLocale(const VString& localeID) {
  std::string id = localeID.ToUTF8();
  size_t cut = id.find_first_of(".@");
  if (cut != std::string::npos) id.resize(cut);
  for (char& c : id) {
    if (c == '-') c = '_';
  }
  if (id.empty() || id == "C" || id == "POSIX") return "en_US";
  char canonical[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uloc_canonicalize(id.c_str(), canonical, int32_t(sizeof canonical), &status);
  if (U_FAILURE(status) || length <= 0 || length >= int32_t(sizeof canonical)) return "en_US";
  // ICU answers a locale it has no data for with the process's default locale, which would make
  // the settings depend on the environment: such a locale is read as the C locale instead.
  char language[ULOC_LANG_CAPACITY];
  status = U_ZERO_ERROR;
  uloc_getLanguage(canonical, language, int32_t(sizeof language), &status);
  if (U_FAILURE(status) || !HasLocaleData(language)) return "en_US";
  return std::string(canonical, size_t(length));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The locale's settings

struct VIntlMgr::Impl {
  std::string locale;  // ICU locale identifier
  VString localeID;    // the same, as given back to callers
  DateOrder dateOrder = DO_MONTH_DAY_YEAR;
  VString dateSeparator;
  VString timeSeparator;
  VString decimalSeparator;
  VString thousandsSeparator;

  // ICU formatters may not be used by two threads at once; each is created on first use.
  mutable std::mutex lock;
  mutable DateFormatPtr dateStyles[3];  // by EDateStyle
  mutable DateFormatPtr timeStyles[3];  // by ETimeStyle, zone fields removed

  explicit Impl(std::string localeName) : locale(std::move(localeName)), localeID(locale) {
    std::u16string separator = u"/";
    if (DateFormatPtr shortDate = OpenStyleFormat(UDAT_NONE, UDAT_SHORT, locale.c_str()))
      ReadDateOrder(PatternOf(shortDate.get()), dateOrder, separator);
    dateSeparator = VString(separator);

    timeSeparator = ":";
    if (DateFormatPtr shortTime = OpenStyleFormat(UDAT_SHORT, UDAT_NONE, locale.c_str()))
      timeSeparator = VString(ReadTimeSeparator(PatternOf(shortTime.get())));

    decimalSeparator = ".";
    thousandsSeparator = ",";
    UErrorCode status = U_ZERO_ERROR;
    UNumberFormat* number = unum_open(UNUM_DECIMAL, nullptr, 0, locale.c_str(), nullptr, &status);
    if (U_SUCCESS(status)) {
      auto symbolOf = [number](UNumberFormatSymbol which) {
        return ReadICUText([number, which](UChar* buffer, int32_t capacity, UErrorCode* st) {
          return unum_getSymbol(number, which, buffer, capacity, st);
        });
      };
      std::u16string symbol = symbolOf(UNUM_DECIMAL_SEPARATOR_SYMBOL);
      if (!symbol.empty()) decimalSeparator = VString(symbol);
      symbol = symbolOf(UNUM_GROUPING_SEPARATOR_SYMBOL);
      if (!symbol.empty()) thousandsSeparator = VString(symbol);
    }
    unum_close(number);
  }

  // The settings of other, read from ICU once per locale; the formatters are opened on first use.
  Impl(const Impl& other)
      : locale(other.locale),
        localeID(other.localeID),
        dateOrder(other.dateOrder),
        dateSeparator(other.dateSeparator),
        timeSeparator(other.timeSeparator),
        decimalSeparator(other.decimalSeparator),
        thousandsSeparator(other.thousandsSeparator) {}
  Impl& operator=(const Impl&) = delete;

  // The formatter of a date style; null when ICU cannot give one. Called with lock held.
  UDateFormat* DateStyle(EDateStyle style) const {
    static constexpr UDateFormatStyle kStyles[] = {UDAT_SHORT, UDAT_LONG, UDAT_MEDIUM};
    DateFormatPtr& slot = dateStyles[style];
    if (!slot) slot = OpenStyleFormat(UDAT_NONE, kStyles[style], locale.c_str());
    return slot.get();
  }

  UDateFormat* TimeStyle(ETimeStyle style) const {
    static constexpr UDateFormatStyle kStyles[] = {UDAT_SHORT, UDAT_LONG, UDAT_MEDIUM};
    DateFormatPtr& slot = timeStyles[style];
    if (!slot) {
      slot = OpenStyleFormat(kStyles[style], UDAT_NONE, locale.c_str());
      if (slot) {
        std::u16string pattern = WithoutZone(PatternOf(slot.get()));
        udat_applyPattern(slot.get(), false, pattern.data(), int32_t(pattern.size()));
      }
    }
    return slot.get();
  }
};

VIntlMgr::VIntlMgr(std::unique_ptr<Impl> impl) : fImpl(std::move(impl)) {}

VIntlMgr::~VIntlMgr() = default;

// Every task makes a manager of the process's locale, and every process's language context clones
// one: reading a locale's settings from ICU costs more than the task's own work often does, so the
// settings of the last locale read are kept and copied.
VIntlMgr* VIntlMgr::Create(const VString& localeID) {
  static std::mutex sLock;
  static Impl* sLast = nullptr;  // kept until the process ends
  std::string locale = CanonicalLocale(localeID);
  {
    std::lock_guard hold(sLock);
    if (sLast && sLast->locale == locale) return new VIntlMgr(std::make_unique<Impl>(*sLast));
  }
  auto impl = std::make_unique<Impl>(std::move(locale));
  auto kept = std::make_unique<Impl>(*impl);
  std::lock_guard hold(sLock);
  delete sLast;
  sLast = kept.release();
  return new VIntlMgr(std::move(impl));
}

VIntlMgr* VIntlMgr::Clone() const { return new VIntlMgr(std::make_unique<Impl>(*fImpl)); }

VString VIntlMgr::GetProcessLocaleID() {
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return VString(value);
  }
  return VString("C");
}

// ---------------------------------------------------------------------------------------------
// The task's manager, held (retained) by the task's keyed data and released when the task goes.

namespace {

VTaskDataKey TaskKey() {
  static const VTaskDataKey key =
      VTask::CreateDataKey([](void* manager) { static_cast<VIntlMgr*>(manager)->Release(); });
  return key;
}

}  // namespace

VIntlMgr* VIntlMgr::GetCurrent() {
  VTask* task = VTask::GetCurrent();
  if (auto* manager = static_cast<VIntlMgr*>(task->GetData(TaskKey()))) return manager;
  VIntlMgr* manager = Create(GetProcessLocaleID());  // the task's reference
  task->SetData(TaskKey(), manager);
  return manager;
}

void VIntlMgr::SetCurrent(VIntlMgr* manager) {
  VTask* task = VTask::GetCurrent();
  if (manager) manager->Retain();
  auto* previous = static_cast<VIntlMgr*>(task->GetData(TaskKey()));
  task->SetData(TaskKey(), manager);
  if (previous) previous->Release();
}

// ---------------------------------------------------------------------------------------------
// Settings

const VString& VIntlMgr::GetLocaleID() const { return fImpl->localeID; }
DateOrder VIntlMgr::GetDateOrder() const { return fImpl->dateOrder; }
const VString& VIntlMgr::GetDateSeparator() const { return fImpl->dateSeparator; }
const VString& VIntlMgr::GetTimeSeparator() const { return fImpl->timeSeparator; }
const VString& VIntlMgr::GetDecimalSeparator() const { return fImpl->decimalSeparator; }
const VString& VIntlMgr::GetThousandsSeparator() const { return fImpl->thousandsSeparator; }

bool VIntlMgr::GetRegionalSetting(sLONG selector, VString& out) const {
  out.Clear();
  auto datePattern = [this](EDateStyle style) {
    std::lock_guard<std::mutex> guard(fImpl->lock);
    UDateFormat* format = fImpl->DateStyle(style);
    return format ? VString(PatternOf(format)) : VString();
  };
  auto timePattern = [this](ETimeStyle style) {
    std::lock_guard<std::mutex> guard(fImpl->lock);
    UDateFormat* format = fImpl->TimeStyle(style);
    return format ? VString(PatternOf(format)) : VString();
  };
  auto amPm = [this](int32_t index) {
    std::lock_guard<std::mutex> guard(fImpl->lock);
    UDateFormat* format = fImpl->DateStyle(eDS_Short);
    if (!format) return VString();
    return VString(ReadICUText([format, index](UChar* buffer, int32_t capacity, UErrorCode* status) {
      return udat_getSymbols(format, UDAT_AM_PMS, index, buffer, capacity, status);
    }));
  };
  switch (selector) {
    case 0: {
      UErrorCode status = U_ZERO_ERROR;
      UNumberFormat* currency = unum_open(UNUM_CURRENCY, nullptr, 0, fImpl->locale.c_str(), nullptr, &status);
      if (U_SUCCESS(status)) {
        out = VString(ReadICUText([currency](UChar* buffer, int32_t capacity, UErrorCode* st) {
          return unum_getSymbol(currency, UNUM_CURRENCY_SYMBOL, buffer, capacity, st);
        }));
      }
      unum_close(currency);
      return true;
    }
    case 1: out = fImpl->dateSeparator; return true;
    case 2: out = fImpl->decimalSeparator; return true;
    case 3: out = datePattern(eDS_Long); return true;
    case 4: out = datePattern(eDS_Abbreviated); return true;
    case 5: out = datePattern(eDS_Short); return true;
    case 6: out = fImpl->thousandsSeparator; return true;
    case 7: out = amPm(0); return true;
    case 8: out = amPm(1); return true;
    case 13: out = fImpl->timeSeparator; return true;
    case 14: out = timePattern(eTS_Short); return true;
    case 18: out = timePattern(eTS_Abbreviated); return true;
    case 19: out = timePattern(eTS_Long); return true;
    default: return false;
  }
}

bool VIntlMgr::IsDigit(char32_t c) { return u_isdigit(UChar32(c)) != 0; }

bool VIntlMgr::IsLetter(char32_t c) { return u_isalpha(UChar32(c)) != 0; }

sLONG VIntlMgr::CharDigitValue(char32_t c) { return u_charDigitValue(UChar32(c)); }

// ---------------------------------------------------------------------------------------------
// Formatting

void VIntlMgr::FormatDate(sLONG year, sLONG month, sLONG day, EDateStyle style, VString& out) const {
  out.Clear();
  if (style < eDS_Short || style > eDS_Abbreviated) return;
  std::lock_guard<std::mutex> guard(fImpl->lock);
  if (UDateFormat* format = fImpl->DateStyle(style))
    out = VString(FormatInstant(format, InstantOf(year, month, day, 0, 0, 0)));
}

void VIntlMgr::FormatTime(sLONG hour, sLONG minute, sLONG second, ETimeStyle style, VString& out) const {
  out.Clear();
  if (style < eTS_Short || style > eTS_Abbreviated) return;
  std::lock_guard<std::mutex> guard(fImpl->lock);
  if (UDateFormat* format = fImpl->TimeStyle(style))
    out = VString(FormatInstant(format, InstantOf(1970, 1, 1, hour, minute, second)));
}

void VIntlMgr::FormatWithPattern(sLONG year, sLONG month, sLONG day, sLONG hour, sLONG minute, sLONG second,
                                 const VString& pattern, const VString& monthName, VString& out) const {
  out.Clear();
  DateFormatPtr format = OpenPatternFormat(pattern.View(), fImpl->locale.c_str());
  if (!format) return;
  UDate instant = InstantOf(year, month, day, hour, minute, second);
  if (!monthName.IsEmpty()) {
    // The name goes to the month the fields really designate once carried over.
    sLONG8 shownYear;
    sLONG shownMonth, shownDay;
    VTime::DateFromDays(VTime::DaysFromDate(year, month, day), shownYear, shownMonth, shownDay);
    std::u16string name(monthName.View());  // ICU wants a writable buffer
    for (UDateFormatSymbolType kind :
         {UDAT_MONTHS, UDAT_SHORT_MONTHS, UDAT_STANDALONE_MONTHS, UDAT_STANDALONE_SHORT_MONTHS}) {
      UErrorCode status = U_ZERO_ERROR;
      udat_setSymbols(format.get(), kind, shownMonth - 1, name.data(), int32_t(name.size()), &status);
    }
  }
  out = VString(FormatInstant(format.get(), instant));
}

void VIntlMgr::GetMonthName(sLONG month, bool abbreviated, VString& out) const {
  out.Clear();
  if (month < 1 || month > 12) return;
  std::lock_guard<std::mutex> guard(fImpl->lock);
  UDateFormat* format = fImpl->DateStyle(eDS_Long);
  if (!format) return;
  out = VString(ReadICUText([format, month, abbreviated](UChar* buffer, int32_t capacity, UErrorCode* status) {
    return udat_getSymbols(format, abbreviated ? UDAT_SHORT_MONTHS : UDAT_MONTHS, month - 1, buffer, capacity,
                           status);
  }));
}

}  // namespace kelp
