// Menus, menu bars, toolbox commands and menu tags as data: what a menu bar holds (titles, items with
// command identifiers, shortcuts, enabled and checked states, tagged items, submenus), loaded from a
// value bag and read by the program and its tests. Nothing here draws; a display layer shows these
// models when one exists.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/vistra/vevent.h"

namespace kelp {

class VMenu;

// One item of a menu. Item identifiers are unique in the program (never 0).
class VMenuItem {
 public:
  VMenuItem();
  sLONG GetItemID() const { return fItemID; }
  const VString& GetCommandID() const { return fCommandID; }
  void SetCommandID(const VString& id) { fCommandID = id; }
  const VString& GetTitle() const { return fTitle; }
  void SetTitle(const VString& title) { fTitle = title; }
  const VString& GetShortcut() const { return fShortcut; }
  KeyModifiers GetModifiers() const { return fModifiers; }
  void SetShortcut(const VString& key, KeyModifiers modifiers) {
    fShortcut = key;
    fModifiers = modifiers;
  }
  bool IsEnabled() const { return fEnabled; }
  void SetEnabled(bool enabled) { fEnabled = enabled; }
  bool IsChecked() const { return fChecked; }
  void SetChecked(bool checked) { fChecked = checked; }
  bool IsSeparator() const { return fSeparator; }
  void SetSeparator(bool separator) { fSeparator = separator; }
  // The menu tag that must be set for the item to show (empty: always shown).
  const VString& GetTag() const { return fTag; }
  void SetTag(const VString& tag) { fTag = tag; }
  // Whether the item shows: untagged, or its tag is set in the menu manager (as of the last Rebuild).
  bool IsShown() const { return fShown; }
  VMenu* GetSubMenu() const { return fSubMenu.get(); }
  void SetSubMenu(std::shared_ptr<VMenu> menu) { fSubMenu = std::move(menu); }
  // The 32-bit value the item carries for whoever reads the choice (a command number, a field's
  // table and number); none until set.
  bool HasValue() const { return fHasValue; }
  sLONG GetValue() const { return fValue; }
  void SetValue(sLONG value) {
    fValue = value;
    fHasValue = true;
  }

 private:
  friend class VMenu;
  sLONG fItemID;
  VString fCommandID;
  VString fTitle;
  VString fShortcut;
  KeyModifiers fModifiers = 0;
  bool fEnabled = true;
  bool fChecked = false;
  bool fSeparator = false;
  bool fShown = true;
  bool fHasValue = false;
  sLONG fValue = 0;
  VString fTag;
  std::shared_ptr<VMenu> fSubMenu;
};

// A menu: a title, the command identifier that names it, a visible flag and its items in order.
class VMenu {
 public:
  VMenu() = default;
  virtual ~VMenu() = default;
  const VString& GetTitle() const { return fTitle; }
  void SetTitle(const VString& title) { fTitle = title; }
  const VString& GetCommandID() const { return fCommandID; }
  void SetCommandID(const VString& id) { fCommandID = id; }
  bool IsVisible() const { return fVisible; }
  void SetVisible(bool visible) { fVisible = visible; }

  // Appends an item; the new item, valid until the menu changes.
  VMenuItem* AppendItem(const VMenuItem& item);
  // Inserts an item at 0-based index (clamped to the end); the new item, valid until the menu changes.
  VMenuItem* InsertItem(sLONG index, const VMenuItem& item);
  // The 0-based index of the first item of this menu (not of its submenus) with that command
  // identifier; -1 when none.
  sLONG GetItemIndexByCommandID(const VString& id) const;
  sLONG CountItems() const { return sLONG(fItems.size()); }
  // The item at 0-based index; null outside.
  VMenuItem* GetItem(sLONG index);
  // The first item with that command identifier in this menu or its submenus, depth first; null when none.
  VMenuItem* GetItemByCommandID(const VString& id);
  // The item with that identifier in this menu or its submenus; null when none.
  VMenuItem* GetItemByItemID(sLONG itemID);
  // The submenu opened by the item with that command identifier (or the menu itself when it has that
  // identifier); null when none.
  VMenu* GetMenuByCommandID(const VString& id);
  // Removes the first item of this menu (not of its submenus) with that command identifier; whether one was.
  bool DeleteItemByCommandID(const VString& id);
  void DeleteAllItems() { fItems.clear(); }
  // Recomputes which tagged items show from the menu manager's tags, here and in the submenus.
  void Rebuild();
  // Asks the menu to bring its shown form up to date: headless, a count tests read.
  void Update(sLONG) { ++fUpdateCount; }
  sLONG GetUpdateCount() const { return fUpdateCount; }

 private:
  sLONG fUpdateCount = 0;
  VString fTitle;
  VString fCommandID;
  bool fVisible = true;
  std::vector<VMenuItem> fItems;
};

// The menu bar: a menu whose items open the menus. Reference counted.
class VMenuBar : public VMenu, public VObject, public IRefCountable {
 public:
  VMenuBar() = default;
  // Loads the bar from bag: each child element "item" of the bag is a menu (attributes "id", "title"),
  // whose "item" children are its items (attributes "id", "title", "key", "modifiers" as a number,
  // "separator", "enabled", "checked", "tag"), any of them opening a submenu through children of its
  // own. Titles go through localize (a reference such as ":xliff:Key" becomes its text). Replaces what
  // the bar held; false when bag is empty.
  bool LoadFromBag(const VValueBag& bag, const std::function<VString(const VString&)>& localize);
  // The command identifier of the item with that identifier; false when none (or the item has none).
  bool GetCommandIDFromMenuItemId(sLONG itemID, bool recursive, VString& outID);
  VMenuItem* GetMenuItemByCommandID(const VString& id) { return GetItemByCommandID(id); }

  // The menu bar of the calling program (set by the menu bar controller that shows it), retained; null when none.
  static VMenuBar* RetainCurrentMenuBar();
  static void SetCurrentMenuBar(VMenuBar* bar);

 protected:
  ~VMenuBar() override = default;
};

// The menu tags that decide which tagged items menus show (program-wide, main thread).
class VMenuManager {
 public:
  static void AddTag(const VString& tag);
  static void RemoveTag(const VString& tag);
  static bool HasTag(const VString& tag);
  static void ClearTags();
};

// A toolbox command (its identifier, such as "CMD_MENU_SELECT") and the context it is triggered with.
class VCommand {
 public:
  explicit VCommand(const VString& id) : fID(id) {}
  const VString& GetID() const { return fID; }

 private:
  VString fID;
};

class VCommandContext {
 public:
  VCommandContext() = default;
  // The optional bag ("__command_ID__", "__help_menu__"); retained.
  void SetBag(VValueBag* bag);
  VValueBag* GetBag() const { return fBag.Get(); }
  void SetValue(sLONG value) {
    fValue = value;
    fHasValue = true;
  }
  bool HasValue() const { return fHasValue; }
  sLONG GetValue() const { return fValue; }

 private:
  VRefPtr<VValueBag> fBag;
  sLONG fValue = 0;
  bool fHasValue = false;
};

// Legacy (classic) virtual key codes of the named keys and back; 0xFF / 0 when the key has none.
class VEventMgr {
 public:
  static uLONG KeyCodeToMacKeyCode(KeyCode code);
  static KeyCode MacKeyCodeToKeyCode(uLONG macKeyCode);
};

}  // namespace kelp
