// Menus, menu bars and the menu list of a database, in memory; the default menu bar.
#include "app/shell/database_menus.h"

#include <atomic>
#include <string>

#include "app/shell/application_database.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// Starts at 1. fetch_add hands each construction a distinct number, even across threads: the first
// menu is "menu:1", the next "menu:2". Numbers are never reused, even after a menu is destroyed.
std::atomic<int64_t> sNextMenuNumber{1};

}  // namespace

VTreeMenu::VTreeMenu(const VString& title) : fTitle(title) {
  fReference = VString("menu:" + std::to_string(sNextMenuNumber.fetch_add(1)));
}

// The constructor is private, so this is the only way to make a menu. The raw pointer carries one
// reference, which AddDefaultMenuBar takes with Adopt.
VTreeMenu* VTreeMenu::NewTreeMenu(const VString& title) { return new VTreeMenu(title); }

VTreeMenuItem* VTreeMenu::AddMenuItem(const VString& title, int32_t position) {
  VTreeMenuItem item;
  item.title = title;
  // With 3 items, position 2 gives index 1, before the second item. Positions 4, 5, 0 or -1 give
  // index 3, which appends. The inserted item is moved by later insertions, so the pointer lasts
  // only until the next change.
  size_t at = position <= 0 || size_t(position) > fItems.size() ? fItems.size() : size_t(position - 1);
  return &*fItems.insert(fItems.begin() + std::ptrdiff_t(at), item);
}

const VTreeMenuItem* VTreeMenu::GetItem(int32_t position) const {
  // Positions are 1-based: 1 is fItems[0].
  if (position < 1 || size_t(position) > fItems.size()) return nullptr;
  return &fItems[size_t(position - 1)];
}

// Ignores its argument, leaves the list as it is and answers true.
bool VMenuList::LoadMenus(bool) { return true; }

VTreeMenu* VMenuList::GetMenuBar(int32_t n) const {
  if (n < 1 || size_t(n) > fMenuBars.size()) return nullptr;
  return fMenuBars[size_t(n - 1)].Get();
}

VString VMenuList::GetTreeMenuRefFromQ7ID(int32_t n) const {
  VTreeMenu* bar = GetMenuBar(n);
  // An empty string when there is no such bar.
  return bar ? bar->GetReference() : VString();
}

void VMenuList::AddMenuBar(VTreeMenu* bar, int32_t position) {
  if (!bar) return;
  // Uses the same position rule as AddMenuItem: n+1, 0 or less all append.
  size_t at = position <= 0 || size_t(position) > fMenuBars.size() ? fMenuBars.size() : size_t(position - 1);
  fMenuBars.insert(fMenuBars.begin() + std::ptrdiff_t(at), VRefPtr<VTreeMenu>(bar));
}

void VMenuList::AddMenu(VTreeMenu* menu) {
  // Duplicates are not checked. If two menus share a distant ID, GetMenuByDistantID finds the one
  // added first.
  if (menu) fMenus.emplace_back(menu);
}

VTreeMenu* VMenuList::GetMenuByDistantID(int32_t id) const {
  // A linear search that returns the first match.
  for (const auto& menu : fMenus)
    if (menu->GetMenuDistantID() == id) return menu.Get();
  return nullptr;
}

void VMenuList::Clear() {
  fMenuBars.clear();
  fMenus.clear();
}

// ------------------------------------------------------------------------------------------------
// The default menu bar

namespace {

struct DefaultItem {
  const char* title;
  // A null action marks a separator. Such entries use "(-" as their title.
  const char* action;  // null: a separator
  const char* key;     // null: none
};

struct DefaultMenu {
  const char* title;
  int32_t distantID;
  std::vector<DefaultItem> items;
};

// Each menu's distant ID is also stored in the bar's opener item, which is how the bar finds its
// menus through GetMenuByDistantID.
const DefaultMenu kDefaultMenus[] = {
    {":xliff:CommonMenuFile", 32001, {{":xliff:CommonMenuItemQuit", "quit", "Q"}}},
    {":xliff:CommonMenuEdit",
     32002,
     {{":xliff:CommonMenuItemUndo", "undo", "Z"},
      {"(-", nullptr, nullptr},
      {":xliff:CommonMenuItemCut", "cut", "X"},
      {":xliff:CommonMenuItemCopy", "copy", "C"},
      {":xliff:CommonMenuItemPaste", "paste", "V"},
      {":xliff:CommonMenuItemClear", "clear", nullptr},
      {":xliff:CommonMenuItemSelectAll", "selectAll", "A"},
      {"(-", nullptr, nullptr},
      {":xliff:CommonMenuItemShowClipboard", "showClipboard", nullptr}}},
    {":xliff:CommonMenuMode", 32003, {{":xliff:CommonMenuItemDesign", "design", nullptr}}},
};

}  // namespace

void AddDefaultMenuBar(VMenuList* list, const VString& name) {
  if (!list) return;
  // The bar has an empty title and takes menu-bar id 1 and resource id 1.
  auto bar = VRefPtr<VTreeMenu>::Adopt(VTreeMenu::NewTreeMenu(VString()));
  bar->SetQ7ID(1);
  bar->SetResourceID(1);
  bar->SetName(name);
  for (const DefaultMenu& defaults : kDefaultMenus) {
    auto menu = VRefPtr<VTreeMenu>::Adopt(VTreeMenu::NewTreeMenu(VString(defaults.title)));
    menu->SetMenuDistantID(defaults.distantID);
    menu->SetMenuDistantName(VString(defaults.title));
    for (const DefaultItem& entry : defaults.items) {
      // Position 0 appends, so the items keep the table's order.
      VTreeMenuItem* item = menu->AddMenuItem(VString(entry.title), 0);
      // Separators keep the defaults: not checkable, enabled, style -1.
      if (!entry.action) {
        item->separator = true;
        continue;
      }
      item->checkable = true;
      item->checked = false;
      item->enabled = true;
      item->standardAction = VString(entry.action);
      if (entry.key) item->key = VString(entry.key);
      // The show-clipboard item keeps its default style.
      if (std::string(entry.action) != "showClipboard") item->style = 0;
    }
    // opener is used before any further insertion into bar, so the pointer is still valid.
    VTreeMenuItem* opener = bar->AddMenuItem(VString(defaults.title), 0);
    opener->distantMenuID = defaults.distantID;
    list->AddMenu(menu.Get());
  }
  // Count+1 appends. Each call adds another bar and its three menus again, repeating the same
  // distant IDs.
  list->AddMenuBar(bar.Get(), list->GetMenuBarCount() + 1);
}

// Reads the global application database and answers false without a database, a list or a bar. A
// bar's reference is always "menu:" plus a number, so once bar 1 exists the answer is true.
bool okgoodbar() {
  VQ7Database_application_impl* database = gDatabase_application;
  VMenuList* list = database ? database->GetMenuList() : nullptr;
  if (!list || list->GetMenuBarCount() < 1) return false;
  return !list->GetTreeMenuRefFromQ7ID(1).IsEmpty();
}
