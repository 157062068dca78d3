// Menus as data: a menu bar loaded from a bag (short or partial resources included), items found by
// command identifier and by item identifier, tagged items, and the legacy key codes of named keys.
#include "platform/vistra/vmenu.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

// Builds an element with the given "id" and "title"; a null leaves that attribute out, giving an
// item with no identifier or an empty menu.
VRefPtr<VValueBag> Item(const char* id, const char* title) {
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
  if (id) bag->SetAttribute(VString("id"), VString(id));
  if (title) bag->SetAttribute(VString("title"), VString(title));
  return bag;
}

TEST(VMenuBar, LoadsMenusItemsAndSubmenusFromABag) {
  auto root = VRefPtr<VValueBag>::Adopt(new VValueBag());
  auto file = Item("MenuFile", ":x:File");
  auto quit = Item("Quit", ":x:Quit");
  quit->SetAttribute(VString("key"), VString("Q"));
  quit->SetAttribute(VString("modifiers"), sLONG(kModifierCommand));
  // With no id or title, this item is only a separator.
  auto separator = Item(nullptr, nullptr);
  separator->SetAttribute(VString("separator"), true);
  auto recent = Item("OpenRecent", "Recent");
  recent->AddElement(VString("item"), Item("ClearOpenRecent", "Clear").Get());
  auto tagged = Item("Settings1", "User");
  tagged->SetAttribute(VString("tag"), VString("UserSettings"));
  tagged->SetAttribute(VString("enabled"), false);
  // This order fixes the indexes checked below: the separator is item 1 of the File menu.
  for (auto* child : {recent.Get(), separator.Get(), quit.Get(), tagged.Get()}) file->AddElement(VString("item"), child);
  root->AddElement(VString("item"), file.Get());
  root->AddElement(VString("item"), Item(nullptr, nullptr).Get());  // a menu without anything

  auto bar = VRefPtr<VMenuBar>::Adopt(new VMenuBar());
  // A bag without "item" children loads nothing and returns false.
  EXPECT_FALSE(bar->LoadFromBag(*Item(nullptr, nullptr), nullptr));
  // Tags are program-wide, so they are cleared first, making the tagged item start hidden.
  VMenuManager::ClearTags();
  ASSERT_TRUE(bar->LoadFromBag(*root, [](const VString& text) {
    // Strips the ":x:" prefix: ":x:File" has 7 characters, so SubString(3, 4) gives "File";
    // "Recent" passes unchanged.
    return text.BeginsWith(VString(":x:")) ? text.SubString(3, text.GetLength() - 3) : text;
  }));
  // The empty second menu still counts as an opener of the bar.
  ASSERT_EQ(bar->CountItems(), 2);
  EXPECT_EQ(bar->GetItem(0)->GetTitle().ToUTF8(), "File");
  VMenu* menu = bar->GetItem(0)->GetSubMenu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->CountItems(), 4);
  EXPECT_TRUE(menu->GetItem(1)->IsSeparator());
  VMenuItem* item = bar->GetMenuItemByCommandID(VString("Quit"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetTitle().ToUTF8(), "Quit");
  EXPECT_EQ(item->GetShortcut().ToUTF8(), "Q");
  EXPECT_EQ(item->GetModifiers(), kModifierCommand);
  VMenuItem* clear = bar->GetMenuItemByCommandID(VString("ClearOpenRecent"));
  ASSERT_NE(clear, nullptr);
  VString id;
  EXPECT_TRUE(bar->GetCommandIDFromMenuItemId(clear->GetItemID(), true, id));
  EXPECT_EQ(id.ToUTF8(), "ClearOpenRecent");
  // ClearOpenRecent sits two levels below the bar, so the non-recursive search misses it.
  EXPECT_FALSE(bar->GetCommandIDFromMenuItemId(clear->GetItemID(), false, id));
  EXPECT_FALSE(bar->GetCommandIDFromMenuItemId(menu->GetItem(1)->GetItemID(), true, id));  // no identifier
  // The OpenRecent item opens a submenu named by the same identifier, holding its one Clear item.
  EXPECT_EQ(bar->GetMenuByCommandID(VString("OpenRecent"))->CountItems(), 1);
  EXPECT_EQ(bar->GetMenuItemByCommandID(VString("Missing")), nullptr);

  VMenuItem* user = bar->GetMenuItemByCommandID(VString("Settings1"));
  EXPECT_FALSE(user->IsEnabled());
  // Hidden because its tag is not set; it stays hidden until Rebuild runs after the tag is added.
  EXPECT_FALSE(user->IsShown());
  VMenuManager::AddTag(VString("UserSettings"));
  bar->Rebuild();
  EXPECT_TRUE(user->IsShown());
  // Cleared again so later tests do not see this tag.
  VMenuManager::ClearTags();
  EXPECT_TRUE(menu->DeleteItemByCommandID(VString("Quit")));
  // Once deleted from the File menu, the item is no longer found from the bar.
  EXPECT_EQ(bar->GetMenuItemByCommandID(VString("Quit")), nullptr);
}

TEST(VEventMgr, NamedKeysHaveTheirLegacyCodesBothWays) {
  // Each key must have a legacy code and map back to itself.
  for (KeyCode code : {KeyCode(kKeyBackspace), KeyCode(kKeyReturn), KeyCode(kKeyHelp), KeyCode(kKeyF1), KeyCode(kKeyF12)}) {
    uLONG legacy = VEventMgr::KeyCodeToMacKeyCode(code);
    EXPECT_NE(legacy, 0xFFu) << code;
    EXPECT_EQ(VEventMgr::MacKeyCodeToKeyCode(legacy), code) << code;
  }
  EXPECT_EQ(VEventMgr::KeyCodeToMacKeyCode(0), 0xFFu);
  EXPECT_EQ(VEventMgr::MacKeyCodeToKeyCode(0x00), 0u);
  // The fifth function key takes the fifth entry of the function-key table.
  EXPECT_EQ(VEventMgr::KeyCodeToMacKeyCode(kKeyF1 + 4), 0x60u);
}

}  // namespace
}  // namespace kelp
