// Field pop-up menus: the user picks one field, from a menu of all tables (each table item opens a
// submenu of its fields) or from the fields of one table. Each field item carries the menu's command
// identifier and, as its value, table number × 65536 + field number (the structure's real numbers,
// also through the virtual structure).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/basalt/vstring.h"

namespace kelp {
class VMenu;
class VMenuItem;
class VMouseEvent;
}  // namespace kelp
class VQ7Database;
class VStrataTableProxy;

// What the menus need of the floors above, installed at start-up.
struct VFieldMenuHooks {
  // Whether the current process is the structure process (every table and field is offered to it).
  std::function<bool()> isStructureProcess;
  // Reloads the database's parameters before the menu of all tables is built.
  std::function<void(VQ7Database* database)> reloadParameters;
  // Shows menu, registered as the contextual menu name, at event; answers the item chosen (borrowed
  // from menu or one of its submenus), null when the user chose nothing. Without a display nothing
  // can be shown and nothing is chosen.
  std::function<const kelp::VMenuItem*(const kelp::VMenu& menu, const kelp::VString& name,
                                       const kelp::VMouseEvent* event)>
      showContextualMenu;
};
// Replaces the hooks (an empty member: the default above).
void SetFieldMenuHooks(VFieldMenuHooks hooks);

// The value of a field item.
constexpr int32_t FieldMenuValue(int16_t table, int16_t field) { return int32_t(table) * 65536 + field; }

// A new menu (the caller's) of the fields of table: in virtual mode in the order and under the names
// of database's display virtual structure, visible fields only; otherwise every field in number
// order. Subtable, BLOB and object fields are never listed, pictures only with allowPictures. Null
// when the table has no field the current process may see (pictures count only when allowed); an
// empty menu when every field was left out.
std::shared_ptr<kelp::VMenu> CreateFieldsMenu(VQ7Database* database, VStrataTableProxy* table, bool virtualMode,
                                              bool allowPictures, const kelp::VString& commandID);

// Shows the menu of all tables ("tables") at event and answers the field chosen: its table and field
// numbers and its decorated name ("[Table]Field", the virtual names in virtual mode). Nothing chosen
// (or no table with fields): 0, 0 and an empty name. window is not used.
void getpopupmenuall(VQ7Database* database, bool virtualMode, bool allowPictures, const kelp::VMouseEvent* event,
                     void* window, int16_t* outTable, int16_t* outField, kelp::VString& outName);

// Shows the menu of the fields of table tableNumber ("fields") at event and answers the field chosen
// and its name (the virtual name in virtual mode). outField is 0 unless a field was chosen; nothing
// chosen clears the name; a number that names no table, or a table without fields, shows nothing and
// leaves the name as it was. window is not used.
void getpopupmenufile(VQ7Database* database, int16_t tableNumber, bool virtualMode, bool allowPictures,
                      const kelp::VMouseEvent* event, void* window, int16_t* outField, kelp::VString& outName);
