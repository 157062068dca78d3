// Fuzzes the readers of dates, times, booleans and durations: any text parses without fault, a
// date read from groups of digits is the null date or has positive day and month, a valid date shown in full reads back
// as itself, every format number formats what was read, and the clock's and the duration's text
// forms read back what they write.
//
// The first byte chooses the date order (its low bits), the century settings, and whether the rest
// is UTF-8 or raw UTF-16 code units (lone surrogates included).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/text/dates.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vtime.h"

using namespace kelp;

namespace {

VIntlMgr* ManagerFor(uint8_t selector) {
  // One locale per date order that the locale data offers.
  static VIntlMgr* const kManagers[] = {VIntlMgr::Create("en_US"), VIntlMgr::Create("en_GB"),
                                        VIntlMgr::Create("ja_JP"), VIntlMgr::Create("de_DE")};
  return kManagers[selector % 4];
}

void FormatEveryWay(const datum& date, int32_t seconds) {
  VString out;
  for (int32_t format = -1; format <= 116; ++format) {
    if (format == 17) format = 99;
    FormatQ7Date(date, seconds, format, out);
    FormatVDuration(VDuration(int64_t(seconds) * 1000), format, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Paris", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t selector = data[0];
  ++data;
  --size;

  VIntlMgr::SetCurrent(ManagerFor(selector));
  if (selector & 0x40)
    SetDefaultCentury(int32_t(selector & 0x3F) - 8, selector >> 4);
  else
    ResetCenturySettings();

  VString text;
  if (selector & 0x80) {
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * 2);
    text = VString(std::u16string_view(units));
  } else {
    text = VString(std::string_view(reinterpret_cast<const char*>(data), size));
  }

  datum isoDate{};
  int32_t isoSeconds = 0;
  bool iso = EvalTimeDateT(text, &isoDate, &isoSeconds);
  if (iso && isoSeconds < 0) std::abort();

  datum date{9, 9, 9};
  EvalDate(text, &date);
  bool isNull = date.day == 0 && date.month == 0 && date.year == 0;
  // The fixed ISO form is taken as it stands; the groups of digits never give a day or month of 0.
  if (iso ? !egald(date, isoDate) : !isNull && (date.day <= 0 || date.month <= 0 || date.year < 0)) std::abort();
  if (!isNull && datevalide(&date) && date.year >= 100) {
    VString shown;
    FormatQ7Date(date, 0, 7, shown);
    datum back{};
    EvalDate(shown, &back);
    if (!egald(back, date)) std::abort();
  }

  int32_t seconds = -1;
  bool timeOK = EvalTime(text, &seconds);
  if (timeOK && seconds < 0) std::abort();
  FormatEveryWay(date, seconds);

  EvalBool(text);

  VTime time;
  if (time.FromXMLString(text) || time.FromRfc822String(text)) {
    VString written;
    time.GetXMLString(written, XML_TIME_WITH_MILLISECONDS);
    VTime back;
    if (!back.FromXMLString(written) || back != time) std::abort();
    FormatVTime(time, selector % 20, written, (selector & 1) != 0);
  }

  VDuration duration;
  if (duration.FromXMLString(text)) {
    VString written;
    duration.GetXMLString(written);
    VDuration back;
    if (!back.FromXMLString(written) || back != duration) std::abort();
  }

  // The byte-string entry points: the first 255 bytes as a length-prefixed string.
  unsigned char pascal[256];
  pascal[0] = uint8_t(size > 255 ? 255 : size);
  std::memcpy(pascal + 1, data, pascal[0]);
  evaldate(pascal, &date);
  evaltime(pascal, &seconds);
  uint8_t flag;
  evalbool(pascal, &flag);
  if (flag > 1) std::abort();
  unsigned char out[256];
  mystrdate(&date, out, selector);
  strtime(seconds, out, selector);
  if (out[0] > 80) std::abort();
  return 0;
}
