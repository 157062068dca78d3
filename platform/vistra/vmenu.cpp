// Menus, menu bars, menu tags, toolbox commands and the legacy key codes of the named keys.
#include "platform/vistra/vmenu.h"

#include <atomic>

namespace kelp {

namespace {

// Item identifiers come from this counter, one per constructed VMenuItem. It starts at 1, so no
// item gets 0, and being atomic it gives distinct numbers to items built on different threads.
// Copies of an item keep the identifier of the original.
std::atomic<sLONG> sNextItemID{1};
// The tag set is built on the first call of any tag function, so it exists before any menu reads
// it.
std::set<VString>& Tags() {
  static std::set<VString> tags;
  return tags;
}
VMenuBar* sCurrentMenuBar = nullptr;  // retained

// Clears out first, so a missing attribute yields an empty string rather than the text read for
// the previous attribute, since LoadMenu and LoadItems reuse one string for several attributes.
bool Attribute(const VValueBag& bag, const char* name, VString& out) {
  out.Clear();
  return bag.GetString(VString(name), out);
}

// Declared ahead because LoadItems and LoadMenu call each other: an item with "item" children
// becomes a submenu loaded from that same element.
void LoadItems(VMenu& menu, const VValueBag& bag, const std::function<VString(const VString&)>& localize);

// The menu's command identifier and title come from the element's own "id" and "title"; without
// localize the title is kept as written.
std::shared_ptr<VMenu> LoadMenu(const VValueBag& bag, const std::function<VString(const VString&)>& localize) {
  auto menu = std::make_shared<VMenu>();
  VString text;
  Attribute(bag, "id", text);
  menu->SetCommandID(text);
  Attribute(bag, "title", text);
  menu->SetTitle(localize ? localize(text) : text);
  LoadItems(*menu, bag, localize);
  return menu;
}

void LoadItems(VMenu& menu, const VValueBag& bag, const std::function<VString(const VString&)>& localize) {
  const VBagArray* items = bag.GetElements(VString("item"));
  if (!items) return;
  for (const auto& child : *items) {
    VMenuItem item;
    VString text;
    Attribute(*child, "id", text);
    item.SetCommandID(text);
    Attribute(*child, "title", text);
    item.SetTitle(localize ? localize(text) : text);
    VString key;
    Attribute(*child, "key", key);
    // Starts at 0, so an item without "modifiers" gets a shortcut with no modifier keys.
    sLONG modifiers = 0;
    child->GetLong(VString("modifiers"), modifiers);
    item.SetShortcut(key, KeyModifiers(modifiers));
    bool flag = false;
    // Each flag is set only when its attribute is present, so a missing one leaves the item's
    // default: enabled, unchecked, not a separator.
    if (child->GetBool(VString("separator"), flag)) item.SetSeparator(flag);
    flag = true;
    if (child->GetBool(VString("enabled"), flag)) item.SetEnabled(flag);
    flag = false;
    if (child->GetBool(VString("checked"), flag)) item.SetChecked(flag);
    Attribute(*child, "tag", text);
    item.SetTag(text);
    // The submenu takes its identifier and title from this same element, so for the item
    // "OpenRecent", GetMenuByCommandID("OpenRecent") finds the submenu.
    if (child->GetElementsCount(VString("item")) > 0) item.SetSubMenu(LoadMenu(*child, localize));
    // The menu stores a copy, which carries this local item's identifier with it.
    menu.AppendItem(item);
  }
}

}  // namespace

VMenuItem::VMenuItem() : fItemID(sNextItemID.fetch_add(1)) {}

VMenuItem* VMenu::AppendItem(const VMenuItem& item) {
  fItems.push_back(item);
  VMenuItem& added = fItems.back();
  // The shown state is decided once here; a tag added or removed later takes effect only after
  // Rebuild.
  added.fShown = added.fTag.IsEmpty() || VMenuManager::HasTag(added.fTag);
  return &added;
}

VMenuItem* VMenu::InsertItem(sLONG index, const VMenuItem& item) {
  // Out-of-range indexes append: with 3 items, an index of 5 or -1 becomes 3.
  if (index < 0 || index > CountItems()) index = CountItems();
  auto added = fItems.insert(fItems.begin() + index, item);
  added->fShown = added->fTag.IsEmpty() || VMenuManager::HasTag(added->fTag);
  return &*added;
}

// Unlike GetItemByCommandID, this search does not refuse an empty id: it matches the first item
// with no command identifier.
sLONG VMenu::GetItemIndexByCommandID(const VString& id) const {
  for (size_t i = 0; i < fItems.size(); ++i) {
    if (fItems[i].fCommandID == id) return sLONG(i);
  }
  return -1;
}

VMenuItem* VMenu::GetItem(sLONG index) {
  if (index < 0 || index >= CountItems()) return nullptr;
  return &fItems[size_t(index)];
}

// An empty id finds nothing, so items without identifiers, such as separators, are never returned.
// Each item is tested before its submenu, and a submenu is searched completely before the next
// item.
VMenuItem* VMenu::GetItemByCommandID(const VString& id) {
  if (id.IsEmpty()) return nullptr;
  for (VMenuItem& item : fItems) {
    if (item.fCommandID == id) return &item;
    if (item.fSubMenu) {
      if (VMenuItem* found = item.fSubMenu->GetItemByCommandID(id)) return found;
    }
  }
  return nullptr;
}

VMenuItem* VMenu::GetItemByItemID(sLONG itemID) {
  for (VMenuItem& item : fItems) {
    if (item.fItemID == itemID) return &item;
    if (item.fSubMenu) {
      if (VMenuItem* found = item.fSubMenu->GetItemByItemID(itemID)) return found;
    }
  }
  return nullptr;
}

VMenu* VMenu::GetMenuByCommandID(const VString& id) {
  if (id.IsEmpty()) return nullptr;
  // The menu itself is checked before its items' submenus; the items are not matched, only the
  // menus they open.
  if (fCommandID == id) return this;
  for (VMenuItem& item : fItems) {
    if (!item.fSubMenu) continue;
    if (VMenu* found = item.fSubMenu->GetMenuByCommandID(id)) return found;
  }
  return nullptr;
}

// Only this menu's own items are searched; pointers to later items shift with the erase.
bool VMenu::DeleteItemByCommandID(const VString& id) {
  for (auto it = fItems.begin(); it != fItems.end(); ++it) {
    if (it->fCommandID == id) {
      fItems.erase(it);
      return true;
    }
  }
  return false;
}

// Needed after the menu manager's tags change, since AppendItem and InsertItem compute the shown
// state only when the item is added.
void VMenu::Rebuild() {
  for (VMenuItem& item : fItems) {
    item.fShown = item.fTag.IsEmpty() || VMenuManager::HasTag(item.fTag);
    if (item.fSubMenu) item.fSubMenu->Rebuild();
  }
}

bool VMenuBar::LoadFromBag(const VValueBag& bag, const std::function<VString(const VString&)>& localize) {
  // Cleared first, so a bag without menus leaves the bar empty as well as returning false.
  DeleteAllItems();
  const VBagArray* menus = bag.GetElements(VString("item"));
  if (!menus || menus->empty()) return false;
  for (const auto& child : *menus) {
    VMenuItem opener;
    std::shared_ptr<VMenu> menu = LoadMenu(*child, localize);
    // Each top-level menu hangs from an opener item that repeats its identifier and its already
    // localized title; the bar's own items are these openers.
    opener.SetCommandID(menu->GetCommandID());
    opener.SetTitle(menu->GetTitle());
    opener.SetSubMenu(menu);
    AppendItem(opener);
  }
  return true;
}

bool VMenuBar::GetCommandIDFromMenuItemId(sLONG itemID, bool recursive, VString& outID) {
  outID.Clear();
  VMenuItem* item = nullptr;
  // The recursive search covers every submenu; otherwise only the bar's opener items are compared,
  // so an item inside a menu is not found.
  if (recursive) {
    item = GetItemByItemID(itemID);
  } else {
    for (sLONG i = 0; i < CountItems() && !item; ++i) {
      if (GetItem(i)->GetItemID() == itemID) item = GetItem(i);
    }
  }
  // An item found without a command identifier, such as a separator, counts as none.
  if (!item || item->GetCommandID().IsEmpty()) return false;
  outID = item->GetCommandID();
  return true;
}

// The caller gets its own reference and must release it.
VMenuBar* VMenuBar::RetainCurrentMenuBar() {
  if (sCurrentMenuBar) sCurrentMenuBar->Retain();
  return sCurrentMenuBar;
}

void VMenuBar::SetCurrentMenuBar(VMenuBar* bar) {
  // Retaining before releasing keeps a bar alive when it is set again as the current one.
  if (bar) bar->Retain();
  if (sCurrentMenuBar) sCurrentMenuBar->Release();
  sCurrentMenuBar = bar;
}

void VMenuManager::AddTag(const VString& tag) { Tags().insert(tag); }
void VMenuManager::RemoveTag(const VString& tag) { Tags().erase(tag); }
bool VMenuManager::HasTag(const VString& tag) { return Tags().count(tag) != 0; }
void VMenuManager::ClearTags() { Tags().clear(); }

void VCommandContext::SetBag(VValueBag* bag) { fBag = VRefPtr<VValueBag>(bag); }

namespace {

// The named keys and their classic virtual key codes.
constexpr struct {
  KeyCode code;
  uLONG mac;
} kNamedKeys[] = {{kKeyBackspace, 0x33}, {kKeyTab, 0x30},      {kKeyReturn, 0x24},     {kKeyEscape, 0x35},
                  {kKeyPageUp, 0x74},    {kKeyPageDown, 0x79}, {kKeyEnd, 0x77},        {kKeyHome, 0x73},
                  {kKeyLeftArrow, 0x7B}, {kKeyUpArrow, 0x7E},  {kKeyRightArrow, 0x7C}, {kKeyDownArrow, 0x7D},
                  {kKeyEnter, 0x4C},     {kKeyDelete, 0x75},   {kKeyHelp, 0x72}};
constexpr uLONG kFunctionKeys[] = {0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65, 0x6D, 0x67, 0x6F};

}  // namespace

// Named keys are looked up first. F1 to F12 are taken by their distance from kKeyF1, which assumes
// those codes are consecutive: kKeyF1 + 4 is index 4, giving 0x60.
uLONG VEventMgr::KeyCodeToMacKeyCode(KeyCode code) {
  for (const auto& named : kNamedKeys)
    if (named.code == code) return named.mac;
  if (code >= kKeyF1 && code <= kKeyF12) return kFunctionKeys[code - kKeyF1];
  // Any other key has no legacy code.
  return 0xFF;
}

// The reverse search: a function-key code returns kKeyF1 plus its index, and 0 is returned when
// neither table holds the code.
KeyCode VEventMgr::MacKeyCodeToKeyCode(uLONG macKeyCode) {
  for (const auto& named : kNamedKeys)
    if (named.mac == macKeyCode) return named.code;
  for (uLONG i = 0; i < sizeof kFunctionKeys / sizeof kFunctionKeys[0]; ++i)
    if (kFunctionKeys[i] == macKeyCode) return kKeyF1 + i;
  return 0;
}

}  // namespace kelp
