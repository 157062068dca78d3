// The menu bars and menus of a database as the open sequence and the first process see them: menus
// made of items (title, standard action, key, flags), menu bars whose items point to menus by their
// distant identifier, and the list of one database. The list lives in memory: it has no stored form
// yet, so loading finds no menu bar and the open sequence makes the default one at every open.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VQ7Database;
class VQ7Database_application_impl;
namespace kelp {
class VMenuBar;
}

// One item of a menu or of a menu bar.
struct VTreeMenuItem {
  kelp::VString title;           // an XLIFF reference (":xliff:...") or the text itself; "(-" for a separator
  kelp::VString standardAction;  // empty: none
  kelp::VString key;             // empty: no shortcut
  bool checkable = false;
  bool checked = false;
  bool enabled = true;
  bool separator = false;
  int16_t style = -1;            // -1: the default style
  int32_t distantMenuID = 0;     // a menu bar's item: the menu it opens (0: none)
};

// A menu, or a menu bar (a menu whose items open menus). Each has a reference text, unique in the
// program, by which menu bars and processes name it.
class VTreeMenu : public kelp::IRefCountable {
 public:
  // A new empty menu (one reference for the caller).
  static VTreeMenu* NewTreeMenu(const kelp::VString& title);

  const kelp::VString& GetTitle() const { return fTitle; }
  const kelp::VString& GetReference() const { return fReference; }
  void SetQ7ID(int32_t id) { fQ7ID = id; }
  int32_t GetQ7ID() const { return fQ7ID; }
  void SetResourceID(int32_t id) { fResourceID = id; }
  int32_t GetResourceID() const { return fResourceID; }
  void SetMenuDistantID(int32_t id) { fDistantID = id; }
  int32_t GetMenuDistantID() const { return fDistantID; }
  void SetMenuDistantName(const kelp::VString& name) { fDistantName = name; }
  const kelp::VString& GetMenuDistantName() const { return fDistantName; }
  // The name of a menu bar's resource.
  void SetName(const kelp::VString& name) { fName = name; }
  const kelp::VString& GetName() const { return fName; }
  // Inserts an item titled title at 1-based position (beyond the end, or 0 or less: appended); the
  // new item, valid until the menu changes.
  VTreeMenuItem* AddMenuItem(const kelp::VString& title, int32_t position);
  int32_t CountItems() const { return int32_t(fItems.size()); }
  // The item at 1-based position; null outside.
  const VTreeMenuItem* GetItem(int32_t position) const;

 protected:
  ~VTreeMenu() override = default;

 private:
  explicit VTreeMenu(const kelp::VString& title);
  kelp::VString fTitle;
  kelp::VString fReference;  // "menu:" and a program-wide number
  kelp::VString fDistantName;
  kelp::VString fName;
  int32_t fQ7ID = 0;
  int32_t fResourceID = 0;
  int32_t fDistantID = 0;
  std::vector<VTreeMenuItem> fItems;
};

// The menu bars (numbered from 1) and the menus of one database.
class VMenuList {
 public:
  explicit VMenuList(VQ7Database* database) : fDatabase(database) {}
  // Loads the stored menus (read-only or for writing): there is no stored form yet, so nothing is
  // found and the list keeps what it holds. True.
  bool LoadMenus(bool readOnly);
  int32_t GetMenuBarCount() const { return int32_t(fMenuBars.size()); }
  // The menu bar number n (from 1); null outside.
  VTreeMenu* GetMenuBar(int32_t n) const;
  // The reference text of menu bar number n; empty when there is none.
  kelp::VString GetTreeMenuRefFromQ7ID(int32_t n) const;
  // Adds a menu bar (retained) at 1-based position (beyond the end: appended) and a menu (retained).
  void AddMenuBar(VTreeMenu* bar, int32_t position);
  void AddMenu(VTreeMenu* menu);
  int32_t CountMenus() const { return int32_t(fMenus.size()); }
  // The menu of that distant identifier; null when none.
  VTreeMenu* GetMenuByDistantID(int32_t id) const;
  // Forgets every menu bar and menu.
  void Clear();

 private:
  VQ7Database* fDatabase;  // borrowed: the database owns the list
  std::vector<kelp::VRefPtr<VTreeMenu>> fMenuBars;
  std::vector<kelp::VRefPtr<VTreeMenu>> fMenus;
};

// The default menu bar (menu-bar id 1, resource id 1) with its three menus File, Edit and Mode; the
// bar is added to list with the menus, under name.
void AddDefaultMenuBar(VMenuList* list, const kelp::VString& name);

// True when the application database has at least one menu bar and the current process's menu bar
// (number 1: processes do not choose another yet) has a menu reference.
bool okgoodbar();

// The database's menu bar number (from 1) as the menu data a process shows: one menu per title, its
// items with their standard actions as command identifiers, keys (with the command modifier), states
// and titles localized by the database (else by the application). One reference for the caller; null
// without a database or such a bar.
kelp::VMenuBar* RetainMenuBarOfDatabase(VQ7Database_application_impl* database, int32_t number);
// The menu tags of the settings items from the database (null: none open): "UserSettings" with
// "SameUserSettingsFile" when only user settings exist, "UserSettings" alone with user settings of the
// data file, else "NoUserSettings".
void ResetMenuBarTags(VQ7Database_application_impl* database);
