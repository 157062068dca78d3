// Field pop-up menus over the structure and its display virtual structure.
#include "structure/field_menus.h"

#include <mutex>
#include <utility>

#include "platform/vistra/vmenu.h"
#include "structure/decorated_names.h"
#include "structure/field_attributes.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"
#include "structure/virtual_structure.h"

using kelp::sWORD;
using kelp::VMenu;
using kelp::VMenuItem;
using kelp::VString;

namespace {

// Language field kinds the menus treat apart.
constexpr uint8_t kKindPicture = 3;
// Subtable, BLOB and object kinds are never listed in a field menu; the picture kind is listed
// only when pictures are allowed.
constexpr uint8_t kKindSubTable = 7;
constexpr uint8_t kKindBlob = 30;
constexpr uint8_t kKindObject = 38;

// The mutex is a function-local static, so it exists before its first use whatever the order of
// static initialisation.
std::mutex& HooksMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by HooksMutex: it is read only through CurrentHooks and replaced only by
// SetFieldMenuHooks.
VFieldMenuHooks& Hooks() {
  static VFieldMenuHooks hooks;
  return hooks;
}

// Answers a copy taken under the lock, so the hooks then run without the lock held, and a hook
// that calls SetFieldMenuHooks cannot deadlock.
VFieldMenuHooks CurrentHooks() {
  std::lock_guard<std::mutex> lock(HooksMutex());
  return Hooks();
}

// False when no hook is installed.
bool IsStructureProcess(const VFieldMenuHooks& hooks) { return hooks.isStructureProcess && hooks.isStructureProcess(); }

const VMenuItem* Show(const VFieldMenuHooks& hooks, const VMenu& menu, const char* name,
                      const kelp::VMouseEvent* event) {
  // Without the hook nothing is shown and nothing is chosen, so the callers answer as if the user
  // had chosen nothing.
  if (!hooks.showContextualMenu) return nullptr;
  return hooks.showContextualMenu(menu, VString(name), event);
}

// Null outside virtual mode, which makes the iterators walk the engine's order and names; a null
// database falls back to the application database.
VVirtualStructure* DisplayStructure(VQ7Database* database, bool virtualMode) {
  if (!virtualMode) return nullptr;
  if (!database) database = VQ7Database::GetApplicationDatabase();
  return database ? database->GetVirtualStructure(false) : nullptr;
}

// Whether the current process may see one field of table at least (pictures only when allowed).
bool HasVisibleField(const VStrataTableProxy* table, bool structureProcess, bool allowPictures) {
  // The iterator gets a null structure, so visibility is asked of the engine fields whatever the
  // display structure reorders or renames.
  for (VVirtualFieldIterator it(table, nullptr); it.GetFieldNo() != 0; ++it) {
    if (!allowPictures && VStrataTableProxy::GetFieldKind(table, it.GetFieldNo(), nullptr, false) == kKindPicture)
      continue;
    // The structure process sees every field, hidden ones included.
    if (structureProcess || IsFieldVisible(table, it.GetFieldNo())) return true;
  }
  return false;
}

std::shared_ptr<VMenu> FieldsMenu(VQ7Database* database, VStrataTableProxy* table, bool virtualMode,
                                  bool allowPictures, const VString& commandID, bool structureProcess) {
  // Null rather than an empty menu when nothing could be seen, so callers can leave the table out;
  // a table of BLOB and object fields only passes this test and gives an empty menu.
  if (!table || !HasVisibleField(table, structureProcess, allowPictures)) return nullptr;
  auto menu = std::make_shared<VMenu>();
  const sWORD tableNumber = GetTableNo(table);
  for (VVirtualFieldIterator it(table, DisplayStructure(database, virtualMode)); it.GetFieldNo() != 0; ++it) {
    const sWORD field = it.GetFieldNo();
    // Hidden fields are dropped in virtual mode even for the structure process.
    if (virtualMode && !IsFieldVisible(table, field)) continue;
    const uint8_t kind = VStrataTableProxy::GetFieldKind(table, field, nullptr, false);
    if (kind == kKindSubTable || kind == kKindBlob || kind == kKindObject) continue;
    if (kind == kKindPicture && !allowPictures) continue;
    VMenuItem item;
    VString name;
    it.GetFieldName(name);
    item.SetTitle(name);
    item.SetCommandID(commandID);
    // The value packs the real numbers: field 3 of table 12 gives 12 × 65536 + 3 = 786435,
    // whatever name or place the virtual structure gives the field.
    item.SetValue(FieldMenuValue(tableNumber, field));
    menu->AppendItem(item);
  }
  return menu;
}

}  // namespace

void SetFieldMenuHooks(VFieldMenuHooks hooks) {
  std::lock_guard<std::mutex> lock(HooksMutex());
  // Moved in under the lock; an empty member makes the matching helper fall back to its default.
  Hooks() = std::move(hooks);
}

std::shared_ptr<VMenu> CreateFieldsMenu(VQ7Database* database, VStrataTableProxy* table, bool virtualMode,
                                        bool allowPictures, const VString& commandID) {
  return FieldsMenu(database, table, virtualMode, allowPictures, commandID, IsStructureProcess(CurrentHooks()));
}

void getpopupmenuall(VQ7Database* database, bool virtualMode, bool allowPictures, const kelp::VMouseEvent* event,
                     void*, int16_t* outTable, int16_t* outField, VString& outName) {
  const VFieldMenuHooks hooks = CurrentHooks();
  // Runs before the structure-process check and the table walk; a null database passes the
  // application database.
  if (hooks.reloadParameters) hooks.reloadParameters(database ? database : VQ7Database::GetApplicationDatabase());
  const bool structureProcess = IsStructureProcess(hooks);
  const VString commandID("field");
  std::shared_ptr<VMenu> top;
  for (VVirtualTableIterator it(DisplayStructure(database, virtualMode)); it.GetTable(); ++it) {
    VStrataTableProxy* table = it.GetTable();
    // Tables the virtual structure hides are skipped even outside virtual mode, unless the
    // structure process asks.
    if (!structureProcess && !IsVirtualTableVisible(table, false)) continue;
    std::shared_ptr<VMenu> fields = FieldsMenu(database, table, virtualMode, allowPictures, commandID, structureProcess);
    // A table with no visible field gives null and is left out; an empty menu still gets its table
    // item.
    if (!fields) continue;
    // Made lazily, so when no table has fields nothing is shown and the answers are zeros.
    if (!top) top = std::make_shared<VMenu>();
    VMenuItem item;
    VString name;
    it.GetTableName(name);
    item.SetTitle(name);
    item.SetSubMenu(std::move(fields));
    top->AppendItem(item);
  }
  int16_t table = 0, field = 0;
  if (top) {
    top->SetCommandID(commandID);
    if (const VMenuItem* chosen = Show(hooks, *top, "tables", event); chosen && chosen->HasValue()) {
      // Decodes the packed value: 786435 / 65536 = 12 and 786435 % 65536 = 3.
      const int32_t value = chosen->GetValue();
      table = int16_t(value / 65536);
      field = int16_t(value % 65536);
    }
  }
  // Only a chosen field (number above zero) of a table that still resolves gives a name; every
  // other case resets table and field to zero and leaves the name empty.
  VStrataTableProxy* proxy = field > 0 ? (database ? GetCritHandle(database, table) : GetCritHandle(table)) : nullptr;
  outName.Clear();
  if (proxy) {
    if (virtualMode)
      GetVirtualDecoratedFieldName(proxy, field, outName, false);
    else
      GetDecoratedFieldName(proxy, field, outName);
  } else {
    table = field = 0;
  }
  // Either out pointer may be null.
  if (outTable) *outTable = table;
  if (outField) *outField = field;
}

void getpopupmenufile(VQ7Database* database, int16_t tableNumber, bool virtualMode, bool allowPictures,
                      const kelp::VMouseEvent* event, void*, int16_t* outField, VString& outName) {
  // Cleared first, so every early return answers field 0.
  if (outField) *outField = 0;
  VStrataTableProxy* table = database ? GetCritHandle(database, tableNumber) : GetCritHandle(tableNumber);
  // No such table: returns before the name is touched.
  if (!table) return;
  const VFieldMenuHooks hooks = CurrentHooks();
  std::shared_ptr<VMenu> menu =
      FieldsMenu(database, table, virtualMode, allowPictures, VString("field"), IsStructureProcess(hooks));
  // A table without a visible field shows nothing and leaves the name as it was.
  if (!menu) return;
  const VMenuItem* chosen = Show(hooks, *menu, "fields", event);
  if (!chosen || !chosen->HasValue()) {
    outName.Clear();
    return;
  }
  // Only the low 16 bits, the field number, are kept; the table is already known.
  const int16_t field = int16_t(chosen->GetValue() & 0xFFFF);
  if (outField) *outField = field;
  if (virtualMode)
    GetVirtualFieldName(table, field, outName, false);
  else
    VStrataTableProxy::GetFieldName(table, field, outName);
}
