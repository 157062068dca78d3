/*
 * Checks the legacy conversions with tables that pair inputs with expected results, each table run
 * through its function in a loop. The rectangle, colour, justification, modifier and key-message
 * cases are pure computations. Among the font cases, numbers 0 and 1 are expected to give a
 * non-empty name from the system's fonts. The resource-fork test writes real files into a
 * temporary folder named by process id and opens them through the host resource service. It closes
 * every reference number it receives before removing the folder. Output parameters are pre-filled
 * with values the code must overwrite, so a missed write shows.
 */
#include "core/value/legacy_geometry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <memory>
#include <string>

#include "platform/basalt/vblob.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/os/resource_files.h"
#include "testing/support/platform/os/resource_file_test_support.h"
#include "platform/pigmo/vpicture.h"

using kelp::VString;

namespace {

// Compares through QDEqualRect, so all four fields are checked by the code under test.
bool Same(const Rect& a, const Rect& b) { return QDEqualRect(&a, &b); }

TEST(LegacyGeometry, RectangleArithmetic) {
  struct Inset {
    Rect r;
    int16_t dh, dv;
    Rect expected;
  } insets[] = {
      {{0, 0, 10, 10}, 6, 6, {0, 0, 0, 0}},      // turned inside out: zeroed
      {{0, 0, 10, 10}, 5, 5, {5, 5, 5, 5}},      // empty but kept
      {{0, 0, 10, 10}, -2, 1, {1, -2, 9, 12}},   // grows
      {{0, 0, -4, 10}, 0, 0, {0, 0, 0, 0}},      // a negative size is inside out already
  };
  for (auto& c : insets) {
    QDInsetRect(&c.r, c.dh, c.dv);
    EXPECT_TRUE(Same(c.r, c.expected)) << c.r.top << "," << c.r.left << "," << c.r.bottom << "," << c.r.right;
  }

  struct Sect {
    Rect a, b;
    bool overlap;
    Rect expected;
  } sects[] = {
      {{0, 0, 10, 10}, {10, 0, 20, 10}, false, {0, 0, 0, 0}},  // touching edges
      {{0, 0, 10, 10}, {5, 5, 20, 20}, true, {5, 5, 10, 10}},
      {{0, 0, 10, 10}, {2, 2, 2, 8}, false, {0, 0, 0, 0}},      // an empty one
      {{-5, -5, 5, 5}, {-10, 0, 0, 10}, true, {-5, 0, 0, 5}},
  };
  for (const auto& c : sects) {
    // Filling out with 9s shows that non-overlapping cases write zeros rather than leaving out
    // untouched.
    Rect out{9, 9, 9, 9};
    EXPECT_EQ(QDSectRect(&c.a, &c.b, &out), c.overlap);
    EXPECT_TRUE(Same(out, c.expected));
    // With a null out the overlap answer must stay the same.
    EXPECT_EQ(QDSectRect(&c.a, &c.b, nullptr), c.overlap);
  }

  Rect a{0, 0, 10, 10}, empty{20, 20, 20, 20}, u;
  QDUnionRect(&a, &empty, &u);
  // The empty rectangle still extends the union to 20.
  EXPECT_TRUE(Same(u, Rect{0, 0, 20, 20}));
  EXPECT_TRUE(QDEmptyRect(&empty));
  EXPECT_TRUE(QDPtInRect(Point{0, 0}, &a));
  // Point is {v, h}, so {10, 5} lies on the excluded bottom edge.
  EXPECT_FALSE(QDPtInRect(Point{10, 5}, &a));
  QDPt2Rect(Point{8, 2}, Point{1, 9}, &u);
  EXPECT_TRUE(Same(u, Rect{1, 2, 8, 9}));
  QDSetRect(&u, 1, 2, 3, 4);
  QDOffsetRect(&u, 10, -2);
  // The set gives top 2, left 1, bottom 4, right 3, and the offset of 10 across and -2 down gives
  // {0,11,2,13}.
  EXPECT_TRUE(Same(u, Rect{0, 11, 2, 13}));
}

TEST(LegacyGeometry, ColourNumbers) {
  const LegacyPalette& palette = GetGlobalPalette();
  EXPECT_EQ(palette.count, 256);
  // Entry 2 is {0xFFFF, 0x6666, 0x0000}, whose high bytes give 0xFF6600.
  EXPECT_EQ(RGB2Long(palette.entries[2]), 0xFF6600);
  struct Case {
    int16_t fore, back;
    int32_t foreLong, backLong;
  } cases[] = {
      {0, 0, 0x000000, 0xFFFFFF},       // the background exchanges 0 and 1
      {1, 1, 0xFFFFFF, 0x000000},
      {2, 7, 0xDD0806, 0xFCF305},
      {1000, 1001, -1, -2},
      {1001, 1000, RGB2Long(palette.entries[255]), RGB2Long(palette.entries[255])},
      {256, 257, 0xFFFFFF, 0xFFFF00},
      {260, 259, 0xFF0099, 0xEE0000},
      {600, -3, RGB2Long(palette.entries[255]), RGB2Long(palette.entries[255])},  // outside: the last entry
      {8, 255, RGB2Long(palette.entries[255]), RGB2Long(palette.entries[255])},
  };
  for (const Case& c : cases) {
    // The outputs start at 7, so an unwritten side would fail.
    int32_t fore = 7, back = 7;
    OldCol2New(c.fore, c.back, &fore, &back);
    EXPECT_EQ(fore, c.foreLong) << c.fore;
    EXPECT_EQ(back, c.backLong) << c.back;
  }
}

TEST(LegacyGeometry, StylesAndJustifications) {
  // This is a round trip over every 7-bit style value in both directions.
  for (int x = 0; x < 128; ++x) {
    EXPECT_EQ(StyleToFontFace(VFontFaceToStyle(uint8_t(x))), x);
    EXPECT_EQ(VFontFaceToStyle(StyleToFontFace(uint8_t(x))), x);
  }
  EXPECT_EQ(StyleToFontFace(0x01), 0x02);  // bold
  EXPECT_EQ(StyleToFontFace(0x04), 0x04);  // underline
  EXPECT_EQ(StyleToFontFace(0x08), 0x40);  // outline
  EXPECT_EQ(StyleToFontFace(0x10), 0x20);  // shadow
  const int16_t objects[][2] = {{8, 0}, {9, 2}, {10, 0}, {11, 1}, {7, 7}, {12, 7}};
  for (const auto& c : objects) EXPECT_EQ(ObjTextJustToKELPJustification(c[0], false), c[1]) << c[0];
  EXPECT_EQ(ObjTextJustToKELPJustification(3, true, false), 0);
  // Direction matters only with useDefault set and the value out of range, as case 9 on the next
  // line shows.
  EXPECT_EQ(ObjTextJustToKELPJustification(3, true, true), 2);
  EXPECT_EQ(ObjTextJustToKELPJustification(9, true, true), 2);
  const int16_t aligns[][2] = {{1, 0}, {2, 2}, {3, 1}, {4, 7}, {5, 3}, {0, 7}, {6, 7}};
  for (const auto& c : aligns) EXPECT_EQ(JustificationToAlign(c[0]), c[1]) << c[0];
}

TEST(LegacyGeometry, ModifiersBothWays) {
  // Tries all 32 combinations of the five flags.
  for (kelp::KeyModifiers flags = 0; flags < 32; ++flags) {
    uint16_t word = KeyModifiersToMacModifiers(flags);
    EXPECT_EQ(word & 0x00FF, 0);
    EXPECT_EQ(MacModifiersToKeyModifiers(word), flags);
    EXPECT_EQ(GetNonToggleKeyModifiers(flags), flags & ~kelp::kModifierCapsLock);
  }
  EXPECT_EQ(KeyModifiersToMacModifiers(kelp::kModifierShift | kelp::kModifierOption), kMacShift | kMacOption);
  EXPECT_EQ(MacModifiersToKeyModifiers(0x00FF), 0u);

  auto mouse = [](kelp::KeyModifiers flags, bool contextual) {
    auto event = kelp::VRefPtr<kelp::VMouseEvent>::Adopt(
        new kelp::VMouseEvent(kelp::kEventKindMouseDown, {}, flags, 1, contextual));
    return GetMouseEventMacModifiers(*event);
  };
  EXPECT_EQ(mouse(kelp::kModifierCommand | kelp::kModifierCapsLock, false), kMacCommand | kMacCapsLock);
  EXPECT_EQ(mouse(kelp::kModifierControl, false), kMacControl);
  // A contextual click alone must produce control.
  EXPECT_EQ(mouse(0, true), kMacControl);

  auto key = [](kelp::KeyModifiers flags) {
    auto event = kelp::VRefPtr<kelp::VKeyEvent>::Adopt(new kelp::VKeyEvent(kelp::kEventKindKeyDown, 0, "a", flags));
    return GetKeyEventMacModifiers(*event);
  };
  EXPECT_EQ(key(0x1F), 0x1F00);
  // Text input keeps only shift, caps lock and option.
  EXPECT_EQ(key(0x1F | kelp::kModifierTextInput), 0x0E00);
}

TEST(LegacyGeometry, KeyMessages) {
  struct Case {
    kelp::KeyCode code;
    const char* text;
    uint16_t message;
  } cases[] = {
      {0, "a", 0x0061},  {0, "S", 0x0153},  {0, "!", 0x0021},   {0, "0", 0x1D30}, {0, " ", 0x3120},
      {0, "*", 0x432A},  {0, "{", 0x007B},  {0, "", 0},         {8, "", 0x3308},  {13, "", 0x240D},
      {46, "", 0x757F},  {112, "", 0x7A10}, {123, "", 0x6F10},  {0, "é", 0x008E},
  };
  for (const Case& c : cases) {
    auto event = kelp::VRefPtr<kelp::VKeyEvent>::Adopt(new kelp::VKeyEvent(kelp::kEventKindKeyDown, c.code, c.text, 0));
    EXPECT_EQ(GetKeyEventMacMessage(*event), c.message) << c.code << " " << c.text;
  }
  EXPECT_EQ(menuHeight(), 22);
  EXPECT_EQ(windowheight(), 0);
}

TEST(LegacyGeometry, FontsPicturesAndResourceForks) {
  // The name starts non-empty, so the 31000 case proves the call clears it.
  VString name("left over");
  VOldFontUtils::GetQuickDrawFontName(0, 12, 0, name);
  EXPECT_FALSE(name.IsEmpty());
  VOldFontUtils::GetQuickDrawFontName(31000, 12, 0, name);
  EXPECT_TRUE(name.IsEmpty());
  EXPECT_EQ(VOldFontUtils::GetQuickDrawFontNum("Times"), 0);
  EXPECT_EQ(VOldFontUtils::AdjustTextFont(21), 21);

  kelp::VBlobWithPtr empty, png, text;
  EXPECT_EQ(CreateVPictureFromVBlob(nullptr), nullptr);
  EXPECT_EQ(CreateVPictureFromVBlob(&empty), nullptr);
  // The explicit length of 16 keeps the embedded NULs.
  std::string pngBytes("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  png.PutData(pngBytes.data(), pngBytes.size());
  text.PutData("hello", 5);
  std::unique_ptr<kelp::VPicture> picture(CreateVPictureFromVBlob(&png));
  ASSERT_NE(picture, nullptr);
  EXPECT_FALSE(picture->IsEmpty());
  // "hello" matches no picture signature.
  EXPECT_EQ(CreateVPictureFromVBlob(&text), nullptr);
}

TEST(LegacyResourceFork, TheDataForkIsReadAsAResourceFile) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("q7_resfork_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream((folder / name).string(), std::ios::binary) << bytes;
    return kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(kelp::VString((folder / name).string()))));
  };
  // The test support lays out a resource file holding one kTEXT resource, number 128, with
  // "hello".
  auto resources = write("res.rsrc", os::test::Layout({{os::test::kTEXT, 128, "", "hello"}}));
  auto plain = write("plain.txt", "not a resource file");
  auto missing = kelp::VRefPtr<kelp::VFile>::Adopt(
      new kelp::VFile(kelp::VFilePath(kelp::VString((folder / "missing").string()))));

  int16_t ref = 5;
  bool open = true;
  const kelp::VFile* refused[] = {nullptr, plain.Get(), missing.Get()};
  for (const kelp::VFile* file : refused) {
    // Permission 1 makes the reuse path impossible, so each refusal comes from the open itself.
    EXPECT_EQ(OpenVFileResourceFork(file, 1, &ref, &open), kResFileNotFound);
    EXPECT_EQ(ref, -1);
    EXPECT_FALSE(open);
  }

  ASSERT_EQ(OpenVFileResourceFork(resources.Get(), 1, &ref, &open), 0);
  EXPECT_GT(ref, 0);
  EXPECT_FALSE(open);
  // The resource written by Layout must be readable after the open.
  os::Handle text = os::Get1Resource(os::test::kTEXT, 128);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(*text, size_t(os::GetHandleSize(text))), "hello");
  // Open already: the current permission answers the same file; another opens it again.
  int16_t again = 0;
  // With permission 0 the file that is already open is answered under its existing reference
  // number.
  EXPECT_EQ(OpenVFileResourceFork(resources.Get(), 0, &again, &open), 0);
  EXPECT_EQ(again, ref);
  EXPECT_TRUE(open);
  // Permission 1 opens the file a second time and gets a new reference number.
  EXPECT_EQ(OpenVFileResourceFork(resources.Get(), 1, &again, &open), 0);
  EXPECT_NE(again, ref);
  EXPECT_TRUE(open);
  os::CloseResFile(again);
  os::CloseResFile(ref);
  // Once both references are closed, the file is no longer open and alreadyOpen turns false.
  EXPECT_EQ(OpenVFileResourceFork(resources.Get(), 0, &again, &open), 0);
  EXPECT_FALSE(open);
  os::CloseResFile(again);
  std::filesystem::remove_all(folder);
}

}  // namespace
