/*
 * Tests the cell conversion routines on small ChampVar cells built by the fixture helpers. The
 * areas covered are scalar readers with their rounding, wrap-around and loss reporting; dates read
 * as day numbers; length-limited byte strings; copies that keep the target's kind; targets built
 * to a requested kind; data-source assignment; and round trips to and from platform values. Each
 * case builds a cell, converts it, and checks both the result and the returned flag or error code.
 * Cells are released with effcv at the end, and the time zone is restored after the local-date
 * case.
 */
#include "core/value/conversions.h"

#include <gtest/gtest.h>

#include "testing/support/core/value/cell_test_fixture.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/text/legacy_handles.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject_value.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"

using kelp::VString;

namespace {

class Conversions : public CellTest {
 protected:

  // Writes the double at the payload offset through CVSet; Longint and Long8 below do the same at
  // their integer widths.
  static ChampVar Real(double d) {
    ChampVar cv = Of(kCV_Real);
    CVSet<double>(cv, kCVOff_Payload, d);
    return cv;
  }
  static ChampVar Longint(int32_t v) {
    ChampVar cv = Of(kCV_Longint);
    CVSet<int32_t>(cv, kCVOff_Payload, v);
    return cv;
  }
  static ChampVar Long8(int64_t v) {
    ChampVar cv = Of(kCV_Long8);
    CVSet<int64_t>(cv, kCVOff_Payload, v);
    return cv;
  }
  // A Boolean keeps its value in the first payload byte rather than at kCVOff_Payload through
  // CVSet.
  static ChampVar Boolean(bool b) {
    ChampVar cv = Of(kCV_Boolean);
    cv.payload[0] = b;
    return cv;
  }
  // The kind is whatever VStringToCV picks for a VString made from the UTF-8 text.
  static ChampVar Unicode(const char* utf8) {
    ChampVar cv;
    VStringToCV(VString(utf8), cv);
    return cv;
  }
  // Reads any text-bearing cell back through CVToString, so contents can be compared whatever the
  // cell's text kind.
  static VString StringOf(const ChampVar& cv) {
    VString s;
    CVToString(cv, s);
    return s;
  }

};

}  // namespace

TEST_F(Conversions, ScalarReadersRoundAndReportLoss) {
  // Each row gives the source cell, the expected output, whether CVToLong accepts the cell and
  // whether it reports loss.
  struct Case {
    ChampVar cell;
    int32_t value;
    bool accepted, lossy;
  } cases[] = {
      {Real(2.5), 2, true, false},          {Real(3.5), 4, true, false},
      {Real(-2.5), -2, true, false},        {Real(1e10), INT32_MIN, true, true},
      {Real(NAN), INT32_MIN, true, true},   {Long8(4294967296LL), 0, true, true},
      {Long8(-5), -5, true, false},         {Boolean(true), 0, false, false},
      {Text("12"), 0, false, false},
  };
  // Ties round to even: 2.5 gives 2, 3.5 gives 4 and −2.5 gives −2. 1e10 and NaN are accepted but
  // flagged lossy with INT32_MIN. An 8-byte 2^32 keeps only its low 32 bits, 0. Refused kinds
  // overwrite the 99 with 0.
  for (auto& c : cases) {
    int32_t out = 99;
    bool lossy = false;
    // The third argument false refuses Booleans; the kind is streamed so a failing row can be
    // identified.
    EXPECT_EQ(CVToLong(c.cell, &out, false, &lossy), c.accepted) << int(c.cell.kind);
    EXPECT_EQ(out, c.value) << int(c.cell.kind);
    EXPECT_EQ(lossy, c.lossy) << int(c.cell.kind);
    effcv(c.cell);
  }
  int32_t out;
  // With the third argument true, a Boolean is accepted and reads as 1.
  EXPECT_TRUE(CVToLong(Boolean(true), &out, true));
  EXPECT_EQ(out, 1);
  // cv2long answers the value directly and keeps the low 32 bits: 0x100000005 gives 5.
  EXPECT_EQ(cv2long(Long8(0x100000005LL)), 5);

  bool b = true;
  // With the flag set, numbers are accepted: 2^32 reads true even though its low 32 bits are 0,
  // and 0.4 reads false.
  EXPECT_TRUE(CVToBool(Long8(4294967296LL), &b, true));
  EXPECT_TRUE(b);
  EXPECT_TRUE(CVToBool(Real(0.4), &b, true));
  EXPECT_FALSE(b);
  EXPECT_TRUE(CVToBool(Boolean(true), &b, false));
  EXPECT_TRUE(b);
  // Without the flag only Boolean cells are accepted, and a refusal writes false.
  EXPECT_FALSE(CVToBool(Longint(1), &b, false));
  EXPECT_FALSE(b);

  ChampVar time = Of(kCV_Time);
  int16_t w = 7;
  // A Time cell is refused as a word even with the flag set, and the 7 is overwritten with 0.
  EXPECT_FALSE(CVToWord(time, &w, true));
  EXPECT_EQ(w, 0);
  // A Real beyond 16 bits wraps instead of saturating: 70000 − 65536 = 4464.
  EXPECT_TRUE(CVToWord(Real(70000.0), &w, false));
  EXPECT_EQ(w, int16_t(70000));
  int64_t q;
  EXPECT_FALSE(CVToLong8(time, &q, true));
  // CVToLong8 truncates toward zero (−7.9 gives −7), unlike CVToLong's round-half-even.
  EXPECT_TRUE(CVToLong8(Real(-7.9), &q, false));
  EXPECT_EQ(q, -7);
}

TEST_F(Conversions, DatesReadAsDayNumbers) {
  ChampVar date = Of(kCV_Date);
  // datum fields run day, month, year; 2 January 1904 reads as 1, so day 0 is 1 January 1904.
  CVSet<datum>(date, kCVOff_Payload, datum{2, 1, 1904});
  double days = -1;
  EXPECT_TRUE(CVToReal(date, &days, false));
  EXPECT_EQ(days, 1.0);
}

TEST_F(Conversions, ByteStringsCutAtTheCapacity) {
  ChampVar text = Text(std::string(300, 'x'));
  unsigned char out[256];
  // 300 bytes exceed the 255 a length-prefixed string can hold, so the conversion is refused
  // unless cutting is allowed; when allowed, the length byte is 255.
  EXPECT_FALSE(CVToMacPString(text, out, 256, false));
  EXPECT_TRUE(CVToMacPString(text, out, 256, true));
  EXPECT_EQ(out[0], 255);

  // café is five UTF-8 bytes but four characters; the Pascal string and the text handle each hold
  // four bytes.
  ChampVar u = Unicode("caf\xC3\xA9");
  EXPECT_TRUE(CVToMacPString(u, out, 256, false));
  EXPECT_EQ(out[0], 4);
  char** h = nullptr;
  EXPECT_TRUE(CVToMacTextHandle(u, &h));
  EXPECT_EQ(gethsize(h), 4);
  effhandle(h);
  // A non-text cell is refused and the handle pointer is reset to null.
  EXPECT_FALSE(CVToMacTextHandle(Longint(1), &h));
  EXPECT_EQ(h, nullptr);

  // A string of declared length receives at most that many bytes.
  ChampVar fixed;
  BuildEmptyCV(kCV_FixedString, 3, fixed);
  // The literal is split so that the hex escape stops at 06 instead of swallowing the hex digits
  // abcdef; the first byte is the length, 6.
  unsigned char pstring[] = "\x06" "abcdef";
  transhandle(pstring, fixed);
  EXPECT_EQ(StringOf(fixed), VString("abc"));
  ChampVar fromPString = Of(kCV_Undefined);
  // An Undefined target becomes a Text cell holding all six bytes.
  transhandle(pstring, fromPString);
  EXPECT_EQ(fromPString.kind, kCV_Text);
  EXPECT_EQ(StringOf(fromPString), VString("abcdef"));
  for (ChampVar* c : {&text, &u, &fromPString}) effcv(*c);
}

TEST_F(Conversions, AdjustingCopiesKeepTheTargetKind) {
  ChampVar digits = Text("12");
  ChampVar target = Longint(5);
  EXPECT_FALSE(copycv_adjustetype(digits, target, true, true));  // text does not become a number
  EXPECT_EQ(CVGet<int32_t>(target, kCVOff_Payload), 5);

  // An Undefined source resets a scalar target to 0 while keeping its kind, but an array target
  // refuses it.
  ChampVar undefined = Of(kCV_Undefined);
  EXPECT_TRUE(copycv_adjustetype(undefined, target, false, false));
  EXPECT_EQ(target.kind, kCV_Longint);
  EXPECT_EQ(CVGet<int32_t>(target, kCVOff_Payload), 0);

  ChampVar reals;
  NewArray(reals, kCV_RealArray, 0, 1);
  EXPECT_FALSE(copycv_adjustetype(undefined, reals, false, false));
  effcv(reals);

  ChampVar any;
  // An AnyNumber target takes the numeric kind of the source.
  any.kind = kCV_AnyNumber;
  EXPECT_TRUE(copycv_adjustetype(Real(1.5), any, false, false));
  EXPECT_EQ(any.kind, kCV_Real);

  struct Case {
    ChampVar source;
    uint8_t targetKind;
    bool booleans, ok;
    double expected;
  } numbers[] = {
      {Real(2.5), kCV_Integer, false, true, 2},  {Longint(70000), kCV_Integer, false, true, 4464},
      {Real(-1.9), kCV_Long8, false, true, -1},  {Boolean(true), kCV_Real, false, false, 0},
      {Boolean(true), kCV_Real, true, true, 1},  {Long8(1LL << 53), kCV_Real, false, true, 9007199254740992.0},
      {Real(0.6), kCV_Boolean, true, true, 1},   {Real(0.6), kCV_Boolean, false, false, 0},
  };
  // 2.5 rounds to 2 in a 16-bit Integer, 70000 wraps to 4464, and −1.9 truncates to −1 in a Long8.
  // 2^53 is exact as a double. Booleans convert either way only when the booleans argument is
  // true, with 0.6 reading as 1.
  for (auto& c : numbers) {
    ChampVar t = Of(c.targetKind);
    EXPECT_EQ(copycv_adjustetype(c.source, t, c.booleans, false), c.ok) << int(c.targetKind);
    if (!c.ok) continue;
    double got = 0;
    // Reads the payload back at the width of the target's kind.
    if (t.kind == kCV_Boolean) got = t.payload[0];
    else if (t.kind == kCV_Integer) got = CVGet<int16_t>(t, kCVOff_Payload);
    else if (t.kind == kCV_Long8) got = double(CVGet<int64_t>(t, kCVOff_Payload));
    else got = CVGet<double>(t, kCVOff_Payload);
    EXPECT_EQ(got, c.expected) << int(c.targetKind);
  }

  // Alphanumeric kinds convert into each other.
  ChampVar text = Text("old"), accented = Unicode("\xC3\xA9t\xC3\xA9");
  // Unicode into Text and back keeps the UTF-8 bytes of été unchanged.
  EXPECT_TRUE(copycv_adjustetype(accented, text, false, false));
  EXPECT_EQ(StringOf(text), VString("\xC3\xA9t\xC3\xA9"));
  ChampVar u = Unicode("x");
  EXPECT_TRUE(copycv_adjustetype(text, u, false, false));
  EXPECT_EQ(StringOf(u), VString("\xC3\xA9t\xC3\xA9"));
  ChampVar shortString = Of(kCV_String);
  ChampVar longText = Text(std::string(300, 'y'));
  // The call fails, yet the String target is still written with the first 255 bytes.
  EXPECT_FALSE(copycv_adjustetype(longText, shortString, false, false));
  EXPECT_EQ(shortString.payload[0], 255);  // the cut text stays
  for (ChampVar* c : {&digits, &text, &u, &longText, &accented}) effcv(*c);
}

TEST_F(Conversions, BuildingATargetOfARequestedKind) {
  ChampVar iso = Unicode("2020-01-05T23:30:00Z");
  ChampVar date;
  // With the UTC flag, the date is taken as written: 5 January 2020.
  ASSERT_TRUE(copycv_adjustetype_uninitialized(iso, date, kCV_Date, 0, kCVAdjust_TextToUTCDate));
  datum d = CVGet<datum>(date, kCVOff_Payload);
  EXPECT_EQ(d.year, 2020);
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 5);

  // TZ is saved, set to JST-9 (UTC+9) and restored afterwards; tzset makes each change take
  // effect.
  const char* oldTZ = std::getenv("TZ");
  std::string saved = oldTZ ? oldTZ : "";
  setenv("TZ", "JST-9", 1);
  tzset();
  ASSERT_TRUE(copycv_adjustetype_uninitialized(iso, date, kCV_Date, 0, kCVAdjust_TextToLocalDate));
  // 23:30 UTC plus nine hours is 08:30 on the 6th.
  EXPECT_EQ(CVGet<datum>(date, kCVOff_Payload).day, 6);
  if (oldTZ) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  ChampVar none;
  // Without a text-to-date flag, the conversion fails and the target stays Undefined.
  EXPECT_FALSE(copycv_adjustetype_uninitialized(iso, none, kCV_Date, 0, 0));
  EXPECT_EQ(none.kind, kCV_Undefined);

  ChampVar undefined = Of(kCV_Undefined), built;
  // An Undefined source can still build an empty fixed string of length 10, but not a Real array.
  EXPECT_TRUE(copycv_adjustetype_uninitialized(undefined, built, kCV_FixedString, 10, 0));
  EXPECT_EQ(built.kind, kCV_FixedString);
  EXPECT_FALSE(copycv_adjustetype_uninitialized(undefined, built, kCV_RealArray, 0, 0));

  ChampVar fixed, letters = Unicode("abcdefgh");
  // The declared length 5 cuts eight letters to abcde.
  ASSERT_TRUE(copycv_adjustetype_uninitialized(letters, fixed, kCV_FixedString, 5, 0));
  EXPECT_EQ(StringOf(fixed), VString("abcde"));

  // Text arrays convert element by element into another text kind.
  ChampVar texts;
  NewArray(texts, kCV_TextArray, 0, 2);
  SetStringInArray(texts, 1, "one");
  SetStringInArray(texts, 2, "two");
  ChampVar unicodes;
  ASSERT_TRUE(copycv_adjustetype_uninitialized(texts, unicodes, kCV_UnicodeArray, 0, 0));
  VString second;
  // GetStringFromArray answers 0 on success; the element keeps its text across the change of array
  // kind.
  EXPECT_EQ(GetStringFromArray(unicodes, 2, second), 0);
  EXPECT_EQ(second, VString("two"));
  for (ChampVar* c : {&iso, &texts, &unicodes, &letters}) effcv(*c);
}

TEST_F(Conversions, DataSourceAssignment) {
  ChampVar target = Text("keep");
  ChampVar number = Longint(3);
  // Without permission to change kind, a Longint into a Text target is refused and the text is
  // kept; with permission, the target becomes a Longint.
  EXPECT_EQ(DataSourceSetValue(target, number, false, 0), kCVErr_KindRefused);
  EXPECT_EQ(StringOf(target), VString("keep"));
  EXPECT_EQ(DataSourceSetValue(target, number, true, 0), 0);
  EXPECT_EQ(target.kind, kCV_Longint);

  ChampVar real = Real(7.6);
  // kCVAdjust_Convert converts the Real to the Longint target, rounding 7.6 to 8.
  EXPECT_EQ(DataSourceSetValue(target, real, false, kCVAdjust_Convert), 0);
  EXPECT_EQ(CVGet<int32_t>(target, kCVOff_Payload), 8);

  // Moving hands the storage over; the source is treated as empty afterwards.
  ChampVar text = Text("moved");
  ChampVar into = Text("replaced");
  EXPECT_EQ(DataSourceSetValue(into, text, false, kCVAdjust_Move), 0);
  EXPECT_EQ(StringOf(into), VString("moved"));
  // A move that could not take the storage releases the source.
  ChampVar leftover = Text("released");
  ChampVar longTarget = Longint(0);
  // The move is refused for the kind, with the same error code as a plain refusal.
  EXPECT_EQ(DataSourceSetValue(longTarget, leftover, false, kCVAdjust_Move), kCVErr_KindRefused);
  // Only into is released: text and leftover gave up their storage in the moves.
  effcv(into);
}

TEST_F(Conversions, PlatformValuesBothWays) {
  struct Case {
    ChampVar cell;
    kelp::ValueKind kind;
  } cases[] = {
      {Real(1.25), kelp::VK_REAL},  {Longint(-9), kelp::VK_LONG},   {Long8(1LL << 40), kelp::VK_LONG8},
      {Boolean(true), kelp::VK_BOOLEAN}, {Unicode("u"), kelp::VK_STRING}, {Text("t"), kelp::VK_STRING},
  };
  // Each cell goes out to a platform value of the expected kind and comes back; the round trip is
  // checked only by whether both string forms are empty or both are not.
  for (auto& c : cases) {
    kelp::VValueSingle* raw = nullptr;
    ASSERT_EQ(CVToVValue(c.cell, &raw), 0) << int(c.cell.kind);
    // The new value handed back through raw is owned from here by the unique_ptr.
    std::unique_ptr<kelp::VValueSingle> value(raw);
    EXPECT_EQ(value->GetValueKind(), c.kind);
    ChampVar back;
    ASSERT_EQ(VValueToCV(value.get(), back), 0);
    EXPECT_EQ(StringOf(back).IsEmpty(), StringOf(c.cell).IsEmpty());
    effcv(back);
    effcv(c.cell);
  }

  kelp::VWord word(int16_t(-3));
  ChampVar fromWord;
  // A 16-bit VWord comes back widened to a Longint.
  VValueToCV(&word, fromWord);
  EXPECT_EQ(fromWord.kind, kCV_Longint);
  EXPECT_EQ(CVGet<int32_t>(fromWord, kCVOff_Payload), -3);

  kelp::VDuration huge;
  // A duration of 2^33 seconds does not fit a 32-bit Time payload; the cell receives 0.
  huge.FromNbSeconds(1LL << 33);
  ChampVar time;
  VValueToCV(&huge, time);
  EXPECT_EQ(time.kind, kCV_Time);
  EXPECT_EQ(CVGet<int32_t>(time, kCVOff_Payload), 0);

  ChampVar date = Of(kCV_Date);
  // The leap day 29 February 2024 survives the trip through the platform timestamp.
  CVSet<datum>(date, kCVOff_Payload, datum{29, 2, 2024});
  kelp::VValueSingle* raw = nullptr;
  ASSERT_EQ(CVToVValue(date, &raw), 0);
  std::unique_ptr<kelp::VValueSingle> stamp(raw);
  ChampVar dateBack;
  VValueToCV(stamp.get(), dateBack);
  datum d = CVGet<datum>(dateBack, kCVOff_Payload);
  EXPECT_EQ(d.day, 29);
  EXPECT_EQ(d.month, 2);
  EXPECT_EQ(d.year, 2024);

  ChampVar blob = Of(kCV_Blob);
  char** h = nouvhandle(3);
  std::memcpy(*h, "abc", 3);
  // A blob cell keeps its byte size and its handle at separate offsets.
  CVSet<int32_t>(blob, kCVOff_BlobSize, 3);
  CVSet<char**>(blob, kCVOff_BlobHandle, h);
  ASSERT_EQ(CVToVValue(blob, &raw), 0);
  std::unique_ptr<kelp::VValueSingle> blobValue(raw);
  EXPECT_EQ(static_cast<kelp::VBlob*>(blobValue.get())->GetSize(), 3u);
  ChampVar blobBack;
  ASSERT_EQ(VValueToCV(blobValue.get(), blobBack), 0);
  EXPECT_EQ(CVGet<int32_t>(blobBack, kCVOff_BlobSize), 3);
  effcv(blobBack);
  effcv(blob);

  // Into an existing value: the kinds must match.
  kelp::VStringValue s;
  // Into an existing value the kinds must fit: a Longint is refused by a string value and accepted
  // by a VLong8 as 12.
  EXPECT_EQ(CVToVValue(Longint(1), s), kCVErr_KindRefused);
  kelp::VLong8 l8;
  EXPECT_EQ(CVToVValue(Longint(12), l8), 0);
  EXPECT_EQ(l8.Get(), 12);
  ChampVar unmapped = Of(kCV_TimeArray);
  // An array kind has no platform value: it is refused and raw is set to null.
  EXPECT_EQ(CVToVValue(unmapped, &raw), kCVErr_KindRefused);
  EXPECT_EQ(raw, nullptr);
  effcv(unmapped);

  auto* object = new kelp::VJSONObject;
  ChampVar objectCell = Of(kCV_Object);
  CVSet<kelp::VJSONObject*>(objectCell, kCVOff_Payload, object);
  ASSERT_EQ(CVToVValue(objectCell, &raw), 0);
  std::unique_ptr<kelp::VValueSingle> objectValue(raw);
  // The cell and the new value each hold a reference to the same object, hence the count of 2;
  // converting back yields the same pointer.
  EXPECT_EQ(object->GetRefCount(), 2);
  ChampVar objectBack;
  VValueToCV(objectValue.get(), objectBack);
  EXPECT_EQ(CVObject(objectBack), object);
  effcv(objectBack);
  effcv(objectCell);
}

TEST_F(Conversions, PointersThroughTheLegacyRecord) {
  auto* pointer = VQ7Pointer::CreateVariablePointer(1, "myVar", 3, -1);
  ChampVar modern = Of(kCV_Pointer);
  CVSet<VQ7Pointer*>(modern, kCVOff_Payload, pointer);
  ChampVar legacy = Of(kCV_LegacyPointer);
  // Copying into a LegacyPointer target stores a handle record whose first byte is checked to be
  // 1.
  ASSERT_TRUE(copycv_adjustetype(modern, legacy, false, false));
  char** h = CVGet<char**>(legacy, kCVOff_Payload);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ((*h)[0], 1);

  kelp::IRefCountable* back = nullptr;
  // CVToPointer rebuilds a pointer object from the record; the test releases the reference it
  // receives.
  ASSERT_TRUE(CVToPointer(legacy, &back));
  ASSERT_NE(back, nullptr);
  uint8_t scope;
  VString name;
  int32_t index, index2, frame;
  ASSERT_TRUE(static_cast<VQ7Pointer*>(back)->ResolveVariablePointer(scope, name, index, index2, frame));
  EXPECT_EQ(name, VString("myVar"));
  EXPECT_EQ(index, 3);
  back->Release();
  effcv(legacy);
  effcv(modern);
}
