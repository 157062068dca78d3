/*
 * Checks the swap rules on byte patterns: each case converts data in place and compares them with
 * a copy in which the units the rule should convert are reversed. Documentation records and form
 * pages are built big-endian with PutBig16 and PutBig32. They are converted toward native and
 * back, which must restore them, and are cut at every length, where each cut must return -1 with
 * errSwap set. The last test runs every type over many lengths and fills.
 */
#include "structure/legacy_record_swap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/binary/byte_swap.h"
#include "platform/basalt/types.h"
#include "structure/pseudo_resources.h"
#include "structure/resource_byte_swap.h"
#include "testing/support/core/binary/swap_tables.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packs four characters big-endian, first character in the top byte, so a test names a type by its
// code.
uint32_t Type(const char* code) {
  return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
         uint32_t(uint8_t(code[3]));
}

// Bytes 1, 2, 3 and so on (wrapping after 255): every byte differs, so any reversed unit shows in
// a comparison.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i + 1);
  return bytes;
}

// The pattern with the units [offset, offset + width) reversed, count times.
Bytes Swapped(Bytes bytes, size_t offset, size_t count, size_t width) {
  // Reversing each unit's bytes is what a swap of that width does: count 2, width 4 at offset 0
  // turns 1 2 3 4 5 6 7 8 into 4 3 2 1 8 7 6 5.
  for (size_t i = 0; i < count; ++i) std::reverse(bytes.begin() + long(offset + i * width), bytes.begin() + long(offset + (i + 1) * width));
  return bytes;
}

// Writes big-endian, the stored order the walkers convert from when toNative is true.
void PutBig16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void PutBig32(Bytes& b, size_t at, uint32_t v) {
  PutBig16(b, at, uint16_t(v >> 16));
  PutBig16(b, at + 2, uint16_t(v));
}

class LegacyRecordSwap : public swap_test::SwapTablesTest {};

TEST_F(LegacyRecordSwap, RulesByType) {
  struct Case {
    const char* what;
    bool current;  // SwapResourceByType, else SwapResource_60
    const char* type;
    size_t length;
    bool answer;
    Bytes expected;
  };
  const Bytes p8 = Pattern(8), p24 = Pattern(24), p38 = Pattern(38), p12 = Pattern(12), p16 = Pattern(16);
  // The QT layout is four 32-bit units, one at 16, a 16-bit unit at 20 and four 32-bit units from
  // 22: 38 bytes in all.
  Bytes qt = Swapped(Swapped(Swapped(Swapped(p38, 0, 4, 4), 16, 1, 4), 20, 1, 2), 22, 4, 4);
  Bytes piwz = Swapped(Swapped(p16, 0, 2, 4), 8, 4, 2);
  const Case cases[] = {
      {"nothing to convert", false, "sqac", 8, true, p8},
      {"first 32-bit unit", false, "AUre", 8, true, Swapped(p8, 0, 1, 4)},
      {"every 16-bit unit", false, "KEYS", 8, true, Swapped(p8, 0, 4, 2)},
      {"every 32-bit unit", false, "tim!", 8, true, Swapped(p8, 0, 2, 4)},
      {"unknown type", false, "zzzz", 8, false, p8},
      {"x with 8 bytes", false, "xabc", 8, true, Swapped(p8, 0, 4, 2)},
      {"x with 9 bytes", false, "xabc", 9, false, Pattern(9)},
      {"F then i", false, "Fi12", 8, true, p8},
      {"QT layout", false, "QTzz", 38, true, qt},
      {"PIWZ", false, "PIWZ", 16, true, piwz},
      {"current: one 32-bit unit", true, "SEFL", 8, true, Swapped(p8, 0, 1, 4)},
      {"current: form editor preference", true, "fabc", 24, true, Swapped(p24, 0, 4, 2)},
      {"current: l with 8 bytes", true, "labc", 8, true, Swapped(p8, 0, 4, 2)},
      {"current: m with 8 bytes stays", true, "mabc", 8, true, p8},
      {"current: help header", true, "BAHE", 12, true, Swapped(p12, 0, 3, 4)},
      {"current: group list", true, "#GRP", 12, true, Swapped(Swapped(p12, 0, 2, 2), 4, 2, 4)},
      {"current: group list refused", true, "#GRP", 10, false, Pattern(10)},
      {"current: group list too short", true, "#GRP", 4, false, Pattern(4)},
      {"current: falls to the older rules", true, "AUre", 8, true, Swapped(p8, 0, 1, 4)},
  };
  // Every case converts toward native; data the rule must refuse or leave stay equal to the plain
  // pattern.
  for (const Case& c : cases) {
    Bytes data = Pattern(c.length);
    bool answer = c.current ? SwapResourceByType(true, Type(c.type), int32_t(data.size()), data.data())
                            : SwapResource_60(true, Type(c.type), int32_t(data.size()), data.data());
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_EQ(data, c.expected) << c.what;
  }
  EXPECT_TRUE(IsV11FormEditorPrefResource(Type("fxyz"), 24));
  EXPECT_FALSE(IsV11FormEditorPrefResource(Type("fxyz"), 25));
  EXPECT_FALSE(IsV11FormEditorPrefResource(Type("gxyz"), 24));
  // The containers' dispatcher falls back on the rules of a type without a swapper of its own.
  Bytes data = Pattern(8);
  EXPECT_TRUE(SwapResource(true, Type("AUre"), 8, data.data()));
  EXPECT_EQ(data, Swapped(p8, 0, 1, 4));
}

TEST_F(LegacyRecordSwap, PictureListsConvertOnlyAtTheirExactLength) {
  // Two entries, so the exact length is 2 + 34 * 2 = 70; entry units sit at 2 and 36.
  Bytes list(2 + 34 * 2, 0);
  PutBig16(list, 0, 2);
  PutBig16(list, 2, 0x0102);
  PutBig16(list, 36, 0x0304);
  Bytes data = list;
  SwapPictList(true, int32_t(data.size()), data.data());
  // The first unit of each entry is reversed: 0x0102 now starts with 0x02.
  EXPECT_EQ(data[2], 0x02);
  EXPECT_EQ(data[36], 0x04);
  SwapPictList(false, int32_t(data.size()), data.data());
  EXPECT_EQ(data, list);
  Bytes longer = list;
  longer.push_back(0);
  // One byte too long: the count is still converted (00 02 becomes 02 00) but the entries keep
  // their order.
  SwapPictList(true, int32_t(longer.size()), longer.data());
  EXPECT_EQ(longer[0], 2);  // only the count
  EXPECT_EQ(longer[2], 0x01);
}

TEST_F(LegacyRecordSwap, DocumentationRecordsRoundTripAndRefuseEveryCut) {
  // Styled text: "abc" (padded), runs (r = 1, s = 1), one style entry.
  Bytes doc;
  auto add32 = [&](uint32_t v) { doc.resize(doc.size() + 4); PutBig32(doc, doc.size() - 4, v); };
  auto add16 = [&](uint16_t v) { doc.resize(doc.size() + 2); PutBig16(doc, doc.size() - 2, v); };
  add32(Type("TEXT"));
  // Text block of 3 bytes plus a pad byte, so the runs block's size starts at 12.
  add32(3);
  doc.insert(doc.end(), {'a', 'b', 'c', 0});
  // Runs block of 24 bytes: counts r and s, four 32-bit units and one run of two 16-bit units.
  add32(24);
  add16(1);
  add16(1);
  for (int i = 0; i < 4; ++i) add32(0x01020304);
  add16(0x0A0B);
  add16(0x0C0D);
  // Styles block of one 18-byte entry starting at 44: four units, two bytes that stay (at 52 and
  // 53), four units.
  add32(18);
  for (int i = 0; i < 4; ++i) add16(0x1122);
  doc.insert(doc.end(), {0x77, 0x88});
  for (int i = 0; i < 4; ++i) add16(0x3344);

  Bytes data = doc;
  EXPECT_EQ(SwapDoc(true, int32_t(data.size()), data.data()), int32_t(doc.size()));
  EXPECT_EQ(errSwap, 0);
  // The size 3, stored 00 00 00 03, now reads 03 first.
  EXPECT_EQ(data[4], 3);  // the text length, now little-endian
  EXPECT_EQ(data[data.size() - 10], 0x77);  // the two bytes that stay
  EXPECT_EQ(SwapDoc(false, int32_t(data.size()), data.data()), int32_t(doc.size()));
  EXPECT_EQ(data, doc);

  // Entries form ('xxxO'): one entry of eight words and a long.
  Bytes entries(18 + 20, 0);
  PutBig32(entries, 0, Type("abcO"));
  PutBig16(entries, 12, 1);
  Bytes swapped = entries;
  EXPECT_EQ(SwapDoc(true, int32_t(swapped.size()), swapped.data()), 38);
  // The count at 12 was converted from 00 01, so its first byte is now 1.
  EXPECT_EQ(swapped[12], 1);

  for (const Bytes* record : {&doc, &entries})
    for (size_t cut = 0; cut < record->size(); ++cut) {
      Bytes part(record->begin(), record->begin() + long(cut));  // exact size: a byte past it is caught
      EXPECT_EQ(SwapDoc(true, int32_t(part.size()), part.data()), -1) << cut;
      EXPECT_EQ(errSwap, 1) << cut;
    }
}

TEST_F(LegacyRecordSwap, FormPagesWalkTheirObjectsAndRefuseEveryCut) {
  // A record of one page: a kind-2 object (36 bytes), a group (kind 18) holding a kind-19 object, the
  // group's end, the page's end.
  Bytes form(4, 0);
  // The first byte is copied to the second by SwapFormat; 7 makes that copy visible.
  form[0] = 7;
  PutBig16(form, 2, 1);
  Bytes page;
  Bytes object2(36, 0);
  object2[0] = 2;
  PutBig32(object2, 2, 0x01020304);
  page.insert(page.end(), object2.begin(), object2.end());
  Bytes group(10, 0);
  group[0] = 18;
  PutBig16(group, 2, 0x0506);
  page.insert(page.end(), group.begin(), group.end());
  Bytes object19(40, 0);
  object19[0] = 19;
  page.insert(page.end(), object19.begin(), object19.end());
  // Two end objects: the first closes the group, the second the page.
  page.insert(page.end(), {0xFF, 0, 0xFF, 0});
  form.insert(form.end(), page.begin(), page.end());

  Bytes data = page;
  EXPECT_EQ(SwapPage(true, int32_t(data.size()), data.data()), int32_t(page.size()));
  EXPECT_EQ(errSwap, 0);
  // The kind-2 body starts at 2, and its first 32-bit unit 01 02 03 04 now starts with 04.
  EXPECT_EQ(data[2], 0x04);   // description 32 converted the first long
  // The group's body starts at 36 + 2; its first unit 0x0506 is reversed.
  EXPECT_EQ(data[38], 0x06);  // the group's first word

  data = form;
  EXPECT_TRUE(SwapFormat(true, int32_t(data.size()), data.data()));
  EXPECT_EQ(data[1], 7);
  EXPECT_EQ(errSwap, 0);
  // Data beginning with "FORM" must come back unchanged.
  Bytes iff = {'F', 'O', 'R', 'M', 0, 0, 0, 4, 1, 2, 3, 4};
  data = iff;
  EXPECT_TRUE(SwapFormat(true, int32_t(data.size()), data.data()));
  EXPECT_EQ(data, iff);

  for (size_t cut = 0; cut < page.size(); ++cut) {
    Bytes part(page.begin(), page.begin() + long(cut));
    // SwapPage only sets errSwap, so it is cleared before each cut.
    errSwap = 0;
    EXPECT_EQ(SwapPage(true, int32_t(part.size()), part.data()), -1) << cut;
    EXPECT_EQ(errSwap, 1) << cut;
  }
}

// Every type the program registers, and the older ones, on every length of a few byte patterns: the
// sanitizer catches any byte read or written outside the data.
TEST_F(LegacyRecordSwap, EveryTypeStaysInsideTheData) {
  std::vector<uint32_t> types;
  for (const uint32_t* type = gl_AppResType; *type; ++type) types.push_back(*type);
  for (const char* code : {"PSQ7", "PRQ7", "PIC#", "FON#", "NAM#", "clut", "PICT", "plpr", "QTab", "f123", "Q7HE",
                           "WLQ7", "BAQ7", "TPQ7", "SYNT", "CUST", "FOQ7"})
    types.push_back(Type(code));
  // Guards against a list that stopped short at a zero early on.
  EXPECT_GT(types.size(), 200u);
  for (uint32_t type : types)
    for (uint8_t fill : {uint8_t(0x00), uint8_t(0x7F), uint8_t(0xFF)})
      for (size_t length = 0; length < 80; ++length)
        for (bool toNative : {true, false}) {
          // Each call gets fresh data of the exact length, so the three functions each start from
          // the same fill.
          Bytes data(length, fill);
          SwapResourceByType(toNative, type, int32_t(length), data.data());
          SwapResource_60(toNative, type, int32_t(length), data.data());
          myAppByteSwapByResType(toNative, type, 1, int32_t(length), data.data());
        }
}

}  // namespace
