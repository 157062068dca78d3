// The application menu bar as data: loaded from the "MainMenuBar" resource of the application's
// resources, bound to the commands, kept in step with their states, tags and titles, the database's own
// menu bar shown in its place, and menu choices and application shortcuts turned into posted commands.
#include <cstdio>
#include <string>

#include "app/shell/favorites_manager.h"
#include "app/shell/application.h"
#include "app/shell/application_database.h"
#include "app/shell/database_menus.h"
#include "app/shell/startup_choice.h"
#include "core/text/localization_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxml_bag.h"
#include "process/q7_event.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/task_queries.h"
#include "structure/q7_folders.h"

using kelp::MakeOsType;
using kelp::VMenuBar;
using kelp::VMenuItem;
using kelp::VMenuManager;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The application's keyed strings; a text that is no reference stays as it is.
VString LocalizeApplicationTitle(const VString& text) {
  // Only text that begins with the custom localization prefix is looked up; the answer is then
  // whatever LocalizeQ7String put into localized, since its result is not checked.
  const VString prefix(XLIFF_CUSTOM_LOCALIZATION_STRING_PREFIX);
  if (!text.BeginsWith(prefix)) return text;
  // The key is what follows the prefix: prefix + "Title" gives the key "Title".
  VString key = text.SubString(prefix.GetLength(), text.GetLength() - prefix.GetLength());
  VString localized;
  LocalizeQ7String(key, localized);
  return localized;
}

// The decimal number that follows prefix in id, when id begins with it; false otherwise.
bool NumberAfterPrefix(const VString& id, const char* prefix, int32_t& outNumber) {
  VString start(prefix);
  // An id that is only the prefix carries no number and is refused, so "Macro" fails while
  // "Macro12" gives 12.
  if (!id.BeginsWith(start) || id.GetLength() == start.GetLength()) return false;
  VString digits = id.SubString(start.GetLength(), id.GetLength() - start.GetLength());
  int64_t number = 0;
  for (kelp::VIndex i = 0; i < digits.GetLength(); ++i) {
    // Any character that is not a decimal digit refuses the whole id, so "Macro1a" fails. The
    // bound is checked before each multiply: the largest value it lets through becomes 134217727 *
    // 10 + 9 = 1342177279, which still fits in int32_t. Longer numbers are refused.
    if (digits[i] < u'0' || digits[i] > u'9' || number > 0x7FFFFFF) return false;
    number = number * 10 + (digits[i] - u'0');
  }
  outNumber = int32_t(number);
  return true;
}

// Writes only through a pointer that was given, so callers may pass null for outputs they do not
// want.
void Set(int32_t* out, int32_t value) {
  if (out) *out = value;
}

}  // namespace

// Builds a new bar from the database's menu list; the caller gets a retained bar, as
// ShowDatabaseMenuBar adopts it. Null when there is no database, no menu list or no bar under that
// number.
VMenuBar* RetainMenuBarOfDatabase(VQ7Database_application_impl* database, int32_t number) {
  VMenuList* list = database ? database->GetMenuList() : nullptr;
  VTreeMenu* tree = list ? list->GetMenuBar(number) : nullptr;
  if (!tree) return nullptr;
  VQ7LocalizationManager* localization = database->GetLocalizationManager();
  // The localization manager is tried first. Only when it leaves the text unchanged is the
  // application's keyed string tried.
  auto localize = [localization](const VString& text) {
    VString out = text;
    if (localization) localization->LocalizeString(text, nullptr, nullptr, out);
    if (out == text) out = LocalizeApplicationTitle(text);
    return out;
  };
  auto* bar = new VMenuBar();
  // Tree items are counted from 1. Each item of the bar opens the menu named by its distantMenuID.
  // When that menu is not found, it still gives a titled menu with no items.
  for (int32_t i = 1; i <= tree->CountItems(); ++i) {
    const VTreeMenuItem* opener = tree->GetItem(i);
    VTreeMenu* source = list->GetMenuByDistantID(opener->distantMenuID);
    auto menu = std::make_shared<kelp::VMenu>();
    menu->SetTitle(localize(opener->title));
    for (int32_t j = 1; source && j <= source->CountItems(); ++j) {
      const VTreeMenuItem* entry = source->GetItem(j);
      VMenuItem item;
      // A title of "(-" also marks a separator; separators carry no title.
      item.SetSeparator(entry->separator || entry->title == VString("(-"));
      item.SetTitle(item.IsSeparator() ? VString() : localize(entry->title));
      item.SetCommandID(entry->standardAction);
      // The command modifier is set only when there is a key, so an item without a key gets no
      // modifier.
      item.SetShortcut(entry->key, entry->key.IsEmpty() ? 0 : kelp::kModifierCommand);
      item.SetEnabled(entry->enabled);
      item.SetChecked(entry->checked);
      menu->AppendItem(item);
    }
    // Each menu enters the bar as an item with the same title that holds it as its submenu.
    VMenuItem title;
    title.SetTitle(menu->GetTitle());
    title.SetSubMenu(menu);
    bar->AppendItem(title);
  }
  return bar;
}

// Three exclusive states, chosen in order: the data file's own user settings, then user settings
// kept in the same file, then none. A null database always ends in "NoUserSettings".
void ResetMenuBarTags(VQ7Database_application_impl* database) {
  if (database && database->HasUserDataFileSettings()) {
    VMenuManager::AddTag(VString("UserSettings"));
    VMenuManager::RemoveTag(VString("NoUserSettings"));
    VMenuManager::RemoveTag(VString("SameUserSettingsFile"));
  } else if (database && database->HasUserSettings()) {
    VMenuManager::AddTag(VString("UserSettings"));
    VMenuManager::RemoveTag(VString("NoUserSettings"));
    VMenuManager::AddTag(VString("SameUserSettingsFile"));
  } else {
    VMenuManager::RemoveTag(VString("UserSettings"));
    VMenuManager::AddTag(VString("NoUserSettings"));
    VMenuManager::RemoveTag(VString("SameUserSettingsFile"));
  }
}

// ---------------------------------------------------------------------------------------------
// Loading and showing

void VQ7Application::_InitMenuBar() {
  // A fresh empty bar replaces any earlier one before loading, so a failed load never leaves the
  // previous bar in place.
  fMenuBar = VRefPtr<VMenuBar>::Adopt(new VMenuBar());
  VString name;
  _DoGetMenuBarResourceName(name);
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_ApplicationResources, false, nullptr));
  kelp::VFilePath path = folder ? folder->GetPath() : kelp::VFilePath();
  std::string content;
  bool loaded = false;
  // The resource is the named ".xml" file in the application resources folder. The quiet context
  // keeps read errors from being reported while it is loaded.
  if (folder && path.ToSubFile(name + VString(".xml"))) {
    kelp::StErrorContextInstaller quiet(false);
    auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
    auto bag = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    // Loaded only when all four steps succeed in turn: the file exists, it is read, its XML parses
    // as "menu_bar", and the bar accepts the bag.
    loaded = file->Exists() && file->GetContent(content) == kelp::VE_OK &&
             kelp::LoadBagFromXML(content, path.GetPath(), VString("menu_bar"), *bag) == kelp::VE_OK &&
             fMenuBar->LoadFromBag(*bag, &LocalizeApplicationTitle);
  }
  // Without its resource the bar stays empty: the commands then have no menu item.
  if (!loaded) std::fprintf(stderr, "Q7: the application menu bar \"%s\" could not be read\n", name.ToUTF8().c_str());
  // The item is removed before commands are connected, so no command is bound to it.
  if (!ExportPseudoRessourcesEnabled()) {
    if (kelp::VMenu* exportMenu = fMenuBar->GetMenuByCommandID(VString("Export")))
      exportMenu->DeleteItemByCommandID(VString("ExportPseudoRes"));
  }
  _ConnectCommandsToMenuBar();
}

void VQ7Application::_ConnectCommandsToMenuBar() {
  // Every command's fMenuItemID is recomputed, and 0 means it has no item. A found item's shortcut
  // is overwritten with the command's own shortcut and modifiers.
  for (auto& [code, command] : fCommands) {
    (void)code;
    VMenuItem* item = fMenuBar ? fMenuBar->GetMenuItemByCommandID(command.fCommandID) : nullptr;
    command.fMenuItemID = item ? item->GetItemID() : 0;
    if (item) item->SetShortcut(command.fShortcut, command.fModifiers);
  }
}

void VQ7Application::SetStandardMenuBar(int32_t kind) {
  // When the menu bar has no model, the shown bar is left as it is, but visibility is still set on
  // fMenuBar. Kind 2 shows the Form and Object menus, kind 3 the Method menu, and any other kind,
  // such as the 0 of InstallDefaultMenuBar, hides all three.
  if (!IsMenuBarWithoutModel()) {
    fShownMenuBar = fMenuBar;
    VMenuBar::SetCurrentMenuBar(fMenuBar.Get());
  }
  if (!fMenuBar) return;
  for (const char* id : {"MenuForm", "MenuObject", "MenuMethod"}) {
    bool visible = std::string(id) == "MenuMethod" ? kind == 3 : kind == 2;
    if (kelp::VMenu* menu = fMenuBar->GetMenuByCommandID(VString(id))) menu->SetVisible(visible);
  }
}

void VQ7Application::InstallDefaultMenuBar() {
  SetStandardMenuBar(0);
  // The help menu: the help menu manager's own (the online help and the About box), kept apart
  // from the bar by the controller.
  fHelpMenu.reset();
  if (fMenuBar) {
    if (kelp::VMenu* help = fMenuBar->GetMenuByCommandID(VString("MenuHelp")))
      fHelpMenu = std::make_shared<kelp::VMenu>(*help);
  }
  DoUpdateOpenRecentMenu();
}

// This is the bar being shown, which may be a database's bar rather than fMenuBar. The ByID
// setters act on it, while the command setters act on fMenuBar.
VMenuBar* VQ7Application::DoGetMenuBar() { return fShownMenuBar.Get(); }

void VQ7Application::DoUpdateMenuBar() {
  if (VMenuBar* bar = DoGetMenuBar()) bar->Update(0);
}

// The shown bar keeps its own reference to the adopted bar. When the database has no such bar,
// nothing changes and false is returned.
bool VQ7Application::ShowDatabaseMenuBar(int32_t number) {
  auto bar = VRefPtr<VMenuBar>::Adopt(RetainMenuBarOfDatabase(gDatabase_application, number));
  if (!bar) return false;
  fShownMenuBar = bar;
  VMenuBar::SetCurrentMenuBar(bar.Get());
  return true;
}

// Tags are reset even without a bar. After the Settings submenu is rebuilt, commands are
// reconnected so their item IDs and shortcuts refer to the rebuilt items.
void VQ7Application::ResetMenuBar() {
  ResetMenuBarTags(gDatabase_application);
  if (!fMenuBar) return;
  VMenuItem* settings = fMenuBar->GetMenuItemByCommandID(VString("Settings"));
  if (settings && settings->GetSubMenu()) {
    settings->GetSubMenu()->Rebuild();
    _ConnectCommandsToMenuBar();
  }
}

// ---------------------------------------------------------------------------------------------
// States by command and by item

void VQ7Application::SetMenuCommandChecked(uint32_t code, bool checked, bool& changed) {
  // An unknown code or a missing bar does nothing. changed is only ever set to true, so the caller
  // must start it at false.
  auto found = fCommands.find(code);
  if (found == fCommands.end() || !fMenuBar) return;
  if (VMenuItem* item = fMenuBar->GetMenuItemByCommandID(found->second.fCommandID)) item->SetChecked(checked);
  found->second.fChecked = checked ? 1 : 0;
  changed = true;
}

void VQ7Application::SetQ7CommandEnable(uint32_t code, bool enabled, bool& changed) {
  auto found = fCommands.find(code);
  if (found == fCommands.end() || !fMenuBar) return;
  if (VMenuItem* item = fMenuBar->GetMenuItemByCommandID(found->second.fCommandID)) item->SetEnabled(enabled);
  found->second.fEnabled = enabled ? 1 : 0;
  changed = true;
}

void VQ7Application::SetMenuCommandTitle(uint32_t code, const VString& title, bool& changed) {
  auto found = fCommands.find(code);
  if (found == fCommands.end() || !fMenuBar) return;
  // A title that differs only in letter case counts as unchanged and is not applied.
  if (title.EqualTo(found->second.fTitle, kelp::CompareOptions::Insensitive)) return;
  if (VMenuItem* item = fMenuBar->GetMenuItemByCommandID(found->second.fCommandID)) item->SetTitle(title);
  found->second.fTitle = title;
  changed = true;
}

// changed is set even when no item has that id.
void VQ7Application::SetMenuItemCheckedByID(const VString& id, bool checked, bool& changed) {
  if (VMenuBar* bar = DoGetMenuBar()) {
    if (VMenuItem* item = bar->GetMenuItemByCommandID(id)) item->SetChecked(checked);
  }
  changed = true;
}

void VQ7Application::SetMenuItemTitleByID(const VString& id, const VString& title, bool& changed) {
  if (VMenuBar* bar = DoGetMenuBar()) {
    if (VMenuItem* item = bar->GetMenuItemByCommandID(id)) item->SetTitle(title);
  }
  changed = true;
}

// ---------------------------------------------------------------------------------------------
// Menu choices

uint32_t VQ7Application::GetQ7CommandFromMenuCommand(int32_t menuItemID, kelp::VCommandContext* context,
                                                     int32_t* param, int32_t* extra) {
  // Outputs start at 0, so every path that returns 0 leaves them cleared.
  Set(param, 0);
  Set(extra, 0);
  kelp::VValueBag* bag = context ? context->GetBag() : nullptr;
  VString id;
  // Lookup order: the context's "__command_ID__", then the menu item ID. Only when there is no bag
  // is the id taken from the current bar's item.
  if (bag) bag->GetString(VString("__command_ID__"), id);
  if (bag && !id.IsEmpty()) {
    if (uint32_t code = _FindCommandByCommandID(id)) return code;
  }
  if (menuItemID != 0) {
    if (uint32_t code = _FindCommandByMenu(menuItemID)) return code;
  }
  if (!bag) {
    auto bar = VRefPtr<VMenuBar>::Adopt(VMenuBar::RetainCurrentMenuBar());
    if (bar) bar->GetCommandIDFromMenuItemId(menuItemID, true, id);
  }
  if (id.IsEmpty()) return 0;
  int32_t n = 0;
  bool open = gDatabase_application != nullptr;
  // Each prefixed id turns its number into param. For example, with CountFavorites(true) answering
  // 3, "RecentRemoteDB2" gives "OpRt" with param 5.
  if (NumberAfterPrefix(id, "RecentLocalDB", n)) {
    Set(param, n);
    return MakeOsType("OpRt");
  }
  if (NumberAfterPrefix(id, "RecentRemoteDB", n)) {
    // The remote entries count after the local ones.
    Set(param, n + int32_t(fFavoritesManager->CountFavorites(true)));
    return MakeOsType("OpRt");
  }
  if (NumberAfterPrefix(id, "Settings", n)) {
    Set(param, n);
    return MakeOsType("DBST");
  }
  if (NumberAfterPrefix(id, "GotoPage", n)) {
    Set(param, n);
    return MakeOsType("foGP");
  }
  if (NumberAfterPrefix(id, "SelectRecentTable", n)) {
    Set(param, n);
    Set(extra, open ? 1 : 0);
    // Without an open database, param is still set, but 0 is returned and extra is 0.
    return open ? MakeOsType("oFRM") : 0;
  }
  if (NumberAfterPrefix(id, "SelectWindow", n)) {
    Set(param, n);
    return MakeOsType("WSEL");
  }
  if (NumberAfterPrefix(id, "Macro", n)) {
    Set(param, n);
    return MakeOsType("mEXM");
  }
  if (NumberAfterPrefix(id, "ExtraHelpFiles", n)) {
    Set(param, n);
    return MakeOsType("HELP");
  }
  // "ExtraTools_" names a plug-in command; the application's plug-in list holds none yet.
  return 0;
}

void VQ7Application::DoCommandTriggered(kelp::VCommand* command, kelp::VCommandContext* context) {
  if (!command) return;
  const VString& id = command->GetID();
  int32_t value = context && context->HasValue() ? context->GetValue() : 0;
  // The context value is narrowed to int16_t for the posted command.
  if (id == VString("CMD_HELP_PRODUCT")) {
    PostQ7Command(-1, MakeOsType("HELP"), int16_t(value), 0);
    return;
  }
  if (id != VString("CMD_MENU_SELECT")) {
    VQ7CoreApplication::DoCommandTriggered(command, context);
    return;
  }
  // A process shows a bar of its own when the controller does not show the application's.
  bool ownBar = fShownMenuBar && !IsMenuBarWithoutModel();
  bool helpItem = false;
  if (kelp::VValueBag* bag = context ? context->GetBag() : nullptr) bag->GetBool(VString("__help_menu__"), helpItem);
  // Choices from a process's own bar go out raw as "MENU" with the item value, while help-menu
  // items are always resolved through the command lookup.
  if (ownBar && !helpItem) {
    PostQ7Command(-1, MakeOsType("MENU"), 0, value);
    return;
  }
  int32_t param = 0, extra = 0;
  uint32_t code = GetQ7CommandFromMenuCommand(value, context, &param, &extra);
  if (code != 0) {
    // param is narrowed to int16_t. A choice that resolves to no command falls back to a raw
    // "MENU".
    PostQ7Command(-1, code, int16_t(param), extra);
  } else {
    PostQ7Command(-1, MakeOsType("MENU"), 0, value);
  }
}

bool VQ7Application::HandleApplicationShortcut(VQ7Event* event) {
  if (!event) return false;
  const EventQ7Record& record = event->GetRecord();
  uint16_t modifiers = record.modifiers;
  bool command = modifiers & kQ7MacCommandKey, shift = modifiers & kQ7MacShiftKey;
  bool alt = modifiers & kQ7MacOptionKey, control = modifiers & kQ7MacControlKey;
  if (event->GetKind() == kQ7EventKindKey && record.what == kQ7WhatKeyDown) {
    // The character is the low byte of the record's message.
    uint8_t character = uint8_t(record.message & 0xFF);
    // Control may be held or not. Holding option keeps this shortcut from firing.
    if ((character == 'x' || character == 'X') && command && shift && !alt) {
      PostQ7Command(-1, MakeOsType("REXP"), 1, 0);
      return true;
    }
    // The priority event's task is asked to abort. The key is consumed even when no task is found.
    if (character == 8 && command && shift && control) {
      // A language process cannot be killed safely in the middle of its work: it is asked to abort.
      if (auto process = VRefPtr<VQ7Task>::Adopt(GetQ7Task(getpriorityevent()))) process->Abort();
      return true;
    }
    // Any other key is left to normal handling.
    return false;
  }
  // Dragging a form's window by command-control-click needs windows under a mouse: none headless.
  return false;
}
