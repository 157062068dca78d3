// Style sheets: the default set of a database without one, changes saved and read back by a new
// manager, the name order and lookups, settings of the special fonts, the older fixed layout read
// (renumbering, names cut at a zero byte) and its byte swap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "platform/pigmo/vfont.h"
#include "platform/pigmo/vgraphic_context.h"
#include "platform/vistra/vfont_mgr.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/style_sheets.h"
#include "testing/support/structure/structure_test_support.h"

namespace {

using kelp::VString;
using P = VStyleSheet::StyleSheetPlatform;

std::vector<std::string> Names(const VStyleSheetManager& manager) {
  std::vector<kelp::VRefPtr<VStyleSheet>> sheets;
  manager.GetOrderedStyleSheets(sheets);
  std::vector<std::string> names;
  for (const auto& sheet : sheets) names.push_back(sheet->GetName().ToUTF8() + "#" + std::to_string(sheet->GetID()));
  return names;
}

VStyleSheet_mutable* Settings(const char* name, const char* font, int size, int face = 0) {
  auto* settings = new VStyleSheet_mutable();
  settings->SetName(VString(name));
  for (P p = VStyleSheet::kWin2000; p <= VStyleSheet::kWinVista; ++p)
    settings->SetPlatformInfo(p, VString(font), size, face, false);
  return settings;
}

TEST(StyleSheets, ADatabaseWithoutSheetsGetsTheDefaultAndChangesAreReadBack) {
  structure_test::TestDatabase db({{"People", {{"Name", kStrataField_String}}}});
  ASSERT_TRUE(db.IsReady());
  ASSERT_TRUE(db.Resources());
  {
    VStyleSheetManager_resource manager(db.Database());
    ASSERT_TRUE(manager.InitFromPseudoResource());
    EXPECT_EQ(Names(manager), std::vector<std::string>{"default#0"});
    EXPECT_GT(db.Resources()->GetResSize(kStyleSheetsResType, kStyleSheetsResID), 0);
    VString font;
    short size = 0, face = -1;
    EXPECT_TRUE(manager.GetStyleInfo(0, font, &size, &face));
    EXPECT_FALSE(font.IsEmpty());
    EXPECT_GT(size, 0);
    EXPECT_EQ(face, 0);

    std::unique_ptr<VStyleSheet_mutable> title(Settings("Title", "Serif Font", 18, 1));
    int id = -1;
    ASSERT_TRUE(manager.AddStyleSheet(*title, &id));
    EXPECT_EQ(id, 1);
    std::unique_ptr<VStyleSheet_mutable> body(Settings("body", "Sans Font", 300));  // size kept modulo 256
    ASSERT_TRUE(manager.AddStyleSheet(*body, &id));
    EXPECT_EQ(id, 2);
    EXPECT_EQ(Names(manager), (std::vector<std::string>{"body#2", "default#0", "Title#1"}));
    EXPECT_TRUE(manager.RenameStyleSheet(1, VString("Aside")));
    manager.RepairMissingStyleSheet(12);
  }
  // A new manager reads what the first one saved.
  VStyleSheetManager_resource again(db.Database());
  ASSERT_TRUE(again.InitFromPseudoResource());
  EXPECT_EQ(Names(again), (std::vector<std::string>{"Aside#1", "body#2", "default#0", "Missing_12#12"}));
  VString font;
  short size = 0, face = 0;
  EXPECT_TRUE(again.GetStyleInfo(1, font, &size, &face));
  EXPECT_EQ(font, VString("Serif Font"));
  EXPECT_EQ(size, 18);
  EXPECT_EQ(face, 1);
  again.GetStyleInfo(2, font, &size, &face);
  EXPECT_EQ(size, 300 % 256);
  EXPECT_EQ(again.GetStyleSheetByName(VString("ASIDE"))->GetID(), 1);
  EXPECT_EQ(again.GetStyleSheetByName(VString("Title")), nullptr);
  for (int missing : {-1, 7}) {
    EXPECT_FALSE(again.GetStyleInfo(missing, font, &size, &face));
    EXPECT_TRUE(font.IsEmpty());
    EXPECT_EQ(size, 12);
    EXPECT_EQ(face, 0);
  }
  // Deleting the highest id gives it out again.
  again.DeleteOneStyleSheet(12);
  EXPECT_EQ(again._FetchNewID(), 3);
  EXPECT_EQ(again.GetStyleSheetById(12), nullptr);
}

TEST(StyleSheets, ChangesReplaceSheetsAndHoldersKeepWhatTheySaw) {
  VStyleSheetManager_resource manager(nullptr);
  manager.CreateDefaultStyleSheet();
  std::unique_ptr<VStyleSheet_mutable> a(Settings("Same", "A", 10));
  std::unique_ptr<VStyleSheet_mutable> b(Settings("same", "B", 11));
  int first = 0, second = 0;
  manager.AddStyleSheet(*a, &first);
  manager.AddStyleSheet(*b, &second);
  // Two sheets named alike: both listed, the lookup answers the one that sorts first.
  EXPECT_EQ(Names(manager), (std::vector<std::string>{"default#0", "same#2", "Same#1"}));
  EXPECT_EQ(manager.GetStyleSheetByName(VString("SAME"))->GetID(), 2);

  kelp::VRefPtr<VStyleSheet> held(manager.GetStyleSheetById(first));
  std::unique_ptr<VStyleSheet_mutable> renamed(Settings("Zed", "C", 12));
  manager.UpdateStyleSheet(first, *renamed);
  EXPECT_EQ(Names(manager), (std::vector<std::string>{"default#0", "same#2", "Zed#1"}));
  EXPECT_EQ(held->GetName(), VString("Same"));
  EXPECT_EQ(held->GetSizeForThisPlatform(), 10);
  EXPECT_EQ(manager.GetStyleSheetById(first)->GetSizeForThisPlatform(), 12);
}

TEST(StyleSheets, SpecialFontsAndPlatforms) {
  VStyleSheet_mutable settings;
  settings.SetPlatformInfo(VStyleSheet::kMacOSX, VStyleSheet::GetApplicationFontStr(), 9, 0, false);
  settings.SetPlatformInfo(VStyleSheet::kWinXP, VStyleSheet::GetSystemFontStr(), 9, 0, false);
  settings.SetPlatformInfo(VStyleSheet::kWin2000, VStyleSheet::GetSystemFontStr(), 9, 0, true);
  settings.SetPlatformInfo(P(7), VString("nowhere"), 9, 0, false);  // names no platform: nothing
  auto sheet = kelp::VRefPtr<VStyleSheet>::Adopt(VStyleSheet::Create(4, settings));
  EXPECT_EQ(sheet->GetSpecialFontIdForPlatform(VStyleSheet::kMacOSX), -3);
  EXPECT_EQ(sheet->GetSpecialFontIdForPlatform(VStyleSheet::kWinXP), -2);
  EXPECT_EQ(sheet->GetSpecialFontIdForPlatform(VStyleSheet::kWin2000), 0);
  VString name;
  sheet->GetFontNameForPlatform(VStyleSheet::kMacOSX, &name);
  EXPECT_EQ(name, VStyleSheet::GetApplicationFontStr());
  sheet->GetFontNameForPlatform(VStyleSheet::kWinXP, &name);
  EXPECT_EQ(name, VStyleSheet::GetSystemFontStr());
  sheet->GetFontNameForPlatform(VStyleSheet::kWin2000, &name);
  EXPECT_EQ(name, VStyleSheet::GetSystemFontStr());  // kept as a name
  // The bag form keeps all four platforms.
  auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  sheet->SaveToBag(*bag);
  auto back = kelp::VRefPtr<VStyleSheet>::Adopt(VStyleSheet::CreateFromBag_v11(*bag));
  EXPECT_EQ(back->GetID(), 4);
  EXPECT_EQ(back->GetSpecialFontIdForPlatform(VStyleSheet::kWinXP), -2);
  EXPECT_EQ(back->GetSizeForPlatform(VStyleSheet::kWinVista), 0);
}

// Fonts of sheets on the installed DejaVu family: the sheet's family, size and face, a family the
// machine lacks given fontconfig's nearest font, the special fonts, and heights measured in whole pixels.
TEST(StyleSheets, SheetsGiveTheirFontsAndHeights) {
  VStyleSheetManager_resource manager(nullptr);
  manager.CreateDefaultStyleSheet();
  std::unique_ptr<VStyleSheet_mutable> serif(Settings("Title", "DejaVu Serif", 18, 0x01 | 0x04));  // bold, underline
  std::unique_ptr<VStyleSheet_mutable> missing(Settings("Missing", "No Such Family Q7", 24));
  std::unique_ptr<VStyleSheet_mutable> empty(Settings("Empty", "DejaVu Sans", 0));
  VStyleSheet_mutable special;
  special.SetName(VString("Special"));
  special.SetPlatformInfoSpecialFont(VStyleSheet::kMacOSX, -2, 10, 0);
  VStyleSheet_mutable application;
  application.SetName(VString("Application"));
  application.SetPlatformInfoSpecialFont(VStyleSheet::kMacOSX, -3, 10, 0x02);  // italic
  int title = 0, absent = 0, zero = 0, system = 0, app = 0;
  manager.AddStyleSheet(*serif, &title);
  manager.AddStyleSheet(*missing, &absent);
  manager.AddStyleSheet(*empty, &zero);
  manager.AddStyleSheet(special, &system);
  manager.AddStyleSheet(application, &app);
  const VString sans = kelp::VFontMgr::GetSystemFontFamily();

  const struct {
    int id;
    unsigned face;
    double scale;
    const char* family;  // null: the system's sans-serif family
    double size;
    kelp::VFontFace fontFace;
    bool substitute;
  } cases[] = {
      {title, 0, 0, "DejaVu Serif", 18, kelp::KFS_BOLD | kelp::KFS_UNDERLINE, false},
      {title, kelp::KFS_ITALIC, 2, "DejaVu Serif", 36, kelp::KFS_BOLD | kelp::KFS_UNDERLINE | kelp::KFS_ITALIC, false},
      {absent, 0, 0, nullptr, 24, 0, true},
      {system, 0, 0, nullptr, 10, 0, true},  // "System Font" is no family: the system's own
      {app, 0, 0, "DejaVu Sans", 10, kelp::KFS_ITALIC, false},
      {0, 0, 0.5, "DejaVu Sans", 6, 0, false},
      {-1, 0, 0, nullptr, 12, 0, false},  // no sheet: the default font at 12 points
      {99, kelp::KFS_BOLD, 0, nullptr, 12, kelp::KFS_BOLD, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto font = kelp::VRefPtr<kelp::VFont>::Adopt(manager.RetainVFont(c.id, c.face, c.scale));
    ASSERT_TRUE(font);
    EXPECT_EQ(font->GetName(), c.family ? VString(c.family) : sans);
    EXPECT_TRUE(kelp::VFontMgr::FamilyExists(font->GetName()));
    EXPECT_EQ(font->GetSize(), c.size);
    EXPECT_EQ(font->GetFace(), c.fontFace);
    EXPECT_EQ(font->IsSubstitute(), c.substitute);
    EXPECT_EQ(font->GetDpi(), 72);
  }
  // A size 0 sheet has no font, and the height of a line is then 12.
  EXPECT_FALSE(manager.RetainVFont(zero, 0, 0));
  EXPECT_EQ(manager.GetStyleSheetHeight(zero, nullptr), 12);

  // Heights in whole pixels (DejaVu Sans: ascent 1901 and descent 483 per 2048 units), also in a
  // drawing context, whose mode is given back.
  EXPECT_EQ(manager.GetStyleSheetHeight(0, nullptr), 15);
  auto gc = kelp::VRefPtr<kelp::VGraphicContext>::Adopt(kelp::VGraphicContext::CreateForComputingMetrics());
  gc->SetTextRenderingMode(kelp::kTextRenderingMode_Grayscale);
  EXPECT_EQ(manager.GetStyleSheetHeight(0, gc.Get()), 15);
  EXPECT_EQ(gc->GetTextRenderingMode(), kelp::kTextRenderingMode_Grayscale);
  EXPECT_EQ(manager.GetStyleSheetHeight(-1, gc.Get()), 15);

  // The context's own font scale applies; the face given is added to the sheet's.
  gc->SetFontScale(1.5);
  manager.SetupStyle(*gc, title, kelp::KFS_ITALIC);
  auto set = kelp::VRefPtr<kelp::VFont>::Adopt(gc->RetainFont());
  ASSERT_TRUE(set);
  EXPECT_EQ(set->GetName(), VString("DejaVu Serif"));
  EXPECT_EQ(set->GetSize(), 27);
  EXPECT_EQ(set->GetFace(), kelp::KFS_BOLD | kelp::KFS_UNDERLINE | kelp::KFS_ITALIC);
}

// An older 'Stlx' resource in host order: entries of 376 bytes.
std::string OldEntry(int16_t id, const std::string& name, const std::string& macFont, uint8_t size) {
  std::string entry(376, '\0');
  entry[0] = char(name.size());
  std::memcpy(&entry[1], name.data(), name.size());
  std::memcpy(&entry[32], &id, 2);
  const int16_t records = 5;
  std::memcpy(&entry[34], &records, 2);
  char* mac = &entry[36 + 3 * 68];
  mac[0] = char(macFont.size());
  std::memcpy(mac + 1, macFont.data(), macFont.size());
  mac[66] = char(size);
  char* xp = &entry[36 + 4 * 68];
  xp[0] = char(0xFD);  // the application font
  xp[66] = 10;
  return entry;
}

std::string OldResource(const std::vector<std::string>& entries) {
  std::string bytes(4, '\0');
  const int16_t count = int16_t(entries.size()), width = 376;
  std::memcpy(&bytes[0], &count, 2);
  std::memcpy(&bytes[2], &width, 2);
  for (const auto& entry : entries) bytes += entry;
  return bytes;
}

TEST(StyleSheets, TheOlderLayoutIsReadAndRenumbered) {
  std::string old = OldResource({OldEntry(3, "First", std::string("Geneva\0xyz", 10), 9), OldEntry(3, "Second", "Times", 14)});
  char** handle = nouvhandle(int64_t(old.size()));
  std::memcpy(*handle, old.data(), old.size());
  VStyleSheetManager_resource manager(nullptr);
  ASSERT_TRUE(manager.InitFromOldHandle(handle));
  // The later entry keeps 3; the earlier becomes the highest id plus one, in the handle too.
  EXPECT_EQ(Names(manager), (std::vector<std::string>{"First#4", "Second#3"}));
  int16_t id = 0;
  std::memcpy(&id, *handle + 4 + 32, 2);
  EXPECT_EQ(id, 4);
  VString font;
  short size = 0;
  manager.GetStyleInfo(4, font, &size, nullptr);
  EXPECT_EQ(font, VString("Geneva"));  // cut at the zero byte
  EXPECT_EQ(uint8_t((*handle)[4 + 36 + 3 * 68]), 6);  // the length rewritten
  EXPECT_EQ(size, 9);
  EXPECT_EQ(manager.GetStyleSheetById(3)->GetSpecialFontIdForPlatform(VStyleSheet::kWinVista), -3);
  effhandle(handle);

  // A count beyond the data reads only the whole entries there are.
  std::string cut = OldResource({OldEntry(1, "Only", "Times", 12)});
  const int16_t lying = 40;
  std::memcpy(&cut[0], &lying, 2);
  char** short_handle = nouvhandle(int64_t(cut.size()));
  std::memcpy(*short_handle, cut.data(), cut.size());
  VStyleSheetManager_resource other(nullptr);
  other.InitFromOldHandle(short_handle);
  EXPECT_EQ(Names(other), std::vector<std::string>{"Only#1"});
  effhandle(short_handle);
}

// An older resource as a big-endian machine stored it (test_data/old_style_sheets_be.xxd, made with
// xxd): swapped to this machine's order, then read.
TEST(StyleSheets, AnOlderResourceOfABigEndianMachineIsConverted) {
  const char* root = std::getenv("Q7_SOURCE_DIR");
  std::ifstream in(std::string(root && *root ? root : "..") + "/structure/test_data/old_style_sheets_be.bin", std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(stored.size(), 4u + 2 * 376);
  char** handle = nouvhandle(int64_t(stored.size()));
  std::memcpy(*handle, stored.data(), stored.size());
  VStyleSheetManager_resource::SwapStyleSheets(true, int(stored.size()), *handle);
  VStyleSheetManager_resource manager(nullptr);
  ASSERT_TRUE(manager.InitFromOldHandle(handle));
  effhandle(handle);
  EXPECT_EQ(Names(manager), (std::vector<std::string>{"R\xC3\xA9sum\xC3\xA9#2", "Titre#1"}));  // from the Mac script

  const struct {
    int id;
    P platform;
    const char* font;  // null: the application font
    int size, face;
  } settings[] = {
      {1, VStyleSheet::kMacOSX, "Helvetica", 14, 0x01},   {1, VStyleSheet::kWin2000, "Arial", 12, 0},
      {1, VStyleSheet::kWinXP, nullptr, 10, 0x02},        {1, VStyleSheet::kWinVista, nullptr, 10, 0x02},
      {2, VStyleSheet::kMacOSX, "Times", 24, 0x21},       {2, VStyleSheet::kWin2000, "Times New Roman", 11, 0x04},
      {2, VStyleSheet::kWinXP, "Tahoma", 8, 0},           {2, VStyleSheet::kWinVista, "Tahoma", 8, 0},
  };
  for (const auto& c : settings) {
    SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(int(c.platform)));
    VStyleSheet* sheet = manager.GetStyleSheetById(c.id);
    ASSERT_TRUE(sheet);
    VString font;
    sheet->GetFontNameForPlatform(c.platform, &font);
    EXPECT_EQ(font, c.font ? VString(c.font) : VStyleSheet::GetApplicationFontStr());
    EXPECT_EQ(sheet->GetSpecialFontIdForPlatform(c.platform), c.font ? 0 : -3);
    EXPECT_EQ(sheet->GetSizeForPlatform(c.platform), c.size);
    EXPECT_EQ(sheet->GetFaceForPlatform(c.platform), c.face);
  }
}

TEST(StyleSheets, TheOlderLayoutSwapsBothWays) {
  const std::string native = OldResource({OldEntry(0x0102, "A", "Times", 12), OldEntry(0x0304, "B", "Times", 12)});
  std::string bytes = native;
  VStyleSheetManager_resource::SwapStyleSheets(false, int(bytes.size()), bytes.data());
  EXPECT_EQ(uint8_t(bytes[4 + 32]), 0x01);  // big end first
  EXPECT_EQ(uint8_t(bytes[4 + 376 + 32]), 0x03);
  EXPECT_EQ(uint8_t(bytes[4 + 35]), 5);
  EXPECT_EQ(bytes.substr(4, 32), native.substr(4, 32));  // names untouched
  VStyleSheetManager_resource::SwapStyleSheets(true, int(bytes.size()), bytes.data());
  EXPECT_EQ(bytes, native);
  // The design resources hand both of their style-sheet types to the same swap.
  auto database = kelp::VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  std::string foreign = native;
  VStyleSheetManager_resource::SwapStyleSheets(false, int(foreign.size()), foreign.data());
  for (uint32_t type : {kOldStyleSheetsResType, kelp::MakeOsType("Styl")}) {
    std::string swapped = native;
    EXPECT_TRUE(SwapResource(false, type, int32_t(swapped.size()), swapped.data()));
    EXPECT_EQ(swapped, foreign);
  }
  // Short or shapeless data: only what is there is touched.
  std::string tiny = "ab";
  VStyleSheetManager_resource::SwapStyleSheets(true, 2, tiny.data());
  EXPECT_EQ(tiny, "ab");
}

}  // namespace
