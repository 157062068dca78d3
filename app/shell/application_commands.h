// The application's commands as data: the table of command identifiers and their four-character
// codes, one VAppCommand per code (identifier, menu item, title, shortcut, states), the shortcuts file
// ("shortcut_list") read and written, the key-entry dialog's delegate (VShortcutEditorDelegate), which
// answers without a window, and the system opener that menu items hand "http", "https" and "file"
// URLs to. The application object (application.h) keeps the command map and the menu bar.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/vistra/vevent.h"

// One application command (copied by value into the command map).
class VAppCommand : public kelp::VObject {
 public:
  int32_t fMenuItemID = 0;        // the menu item that shows the command; 0 when none
  kelp::VString fCommandID;       // the identifier of menu-bar resources and of the shortcuts file
  kelp::VString fTitle;           // the last title set by SetMenuCommandTitle; empty at creation
  kelp::VString fShortcut;        // the key as shown in the menu
  kelp::KeyModifiers fModifiers = kelp::kKEY_MODIFIERS_NONE;
  uint8_t fEnabled = 1;
  uint8_t fChecked = 0;
};

// One row of the command table.
struct AppCommandTableEntry {
  const char* identifier;
  uint32_t code;
};
// The command table in its order (203 rows; "Open" and "OpenDatabase" share 'OPEN').
const std::vector<AppCommandTableEntry>& GetAppCommandTable();

// The text of a four-character code ("QUIT").
std::string CommandCodeText(uint32_t code);

// ----- The shortcuts file.

// One "shortcut" element as stored: the key is written without brackets.
struct ShortcutFileEntry {
  kelp::VString name;
  kelp::VString letter;
  bool shift = false;
  bool alt = false;
  bool control = false;
  bool command = false;
};
// Reads a "shortcut_list" document (the layer's locked-down XML reader: no DTD or outside entity is
// ever loaded); false, with no entry, when it is not one.
bool ParseShortcutsDocument(std::string_view bytes, const kelp::VString& documentName,
                            std::vector<ShortcutFileEntry>& outEntries);
// The document of entries, as WriteShortcutsFile writes it.
std::string ShortcutsDocument(const std::vector<ShortcutFileEntry>& entries);
// Reads a shortcuts file; false when it is missing or not a "shortcut_list" document (nothing is
// changed on disk). Elements come in document order.
bool ReadShortcutsFile(const kelp::VFilePath& path, std::vector<ShortcutFileEntry>& outEntries);
// Writes the file whole (through a temporary file). A file already there that cannot be read is kept
// beside it as "<name>.damaged" first. False when it cannot be written (the error is pushed).
bool WriteShortcutsFile(const kelp::VFilePath& path, const std::vector<ShortcutFileEntry>& entries);

// ----- The key-entry dialog "GetKeys" and its delegate.

// The key the caller hands to DialModKeys: the legacy two bytes (character in the current script,
// legacy virtual key code), the key as text, the key code and the modifiers.
struct GetModKeyStruct {
  uint8_t legacyKey[2] = {0, 0};
  kelp::VString text;
  uint32_t keyCode = 0;
  uint32_t modifiers = 0;
};
// 2: the caller works with the legacy two-byte key.
using DialModKeysOption = int32_t;
inline constexpr DialModKeysOption kDialModKeysLegacy = 2;

// The delegate of "GetKeys": holds the option, the key text, the key code and the modifiers; the
// dialog (or, headless, whoever scripts it) changes them and validates or cancels.
class VShortcutEditorDelegate {
 public:
  VShortcutEditorDelegate(DialModKeysOption option, const kelp::VString& text, uint32_t keyCode, uint32_t modifiers)
      : fOption(option), fText(text), fKeyCode(keyCode), fModifiers(modifiers) {}
  DialModKeysOption GetOption() const { return fOption; }
  const kelp::VString& GetText() const { return fText; }
  uint32_t GetKeyCode() const { return fKeyCode; }
  uint32_t GetModifiers() const { return fModifiers; }
  // What the user typed: a one-character key or a named key (its key code), with its modifiers.
  void SetKey(const kelp::VString& text, uint32_t keyCode, uint32_t modifiers) {
    fText = text;
    fKeyCode = keyCode;
    fModifiers = modifiers;
  }

 private:
  DialModKeysOption fOption;
  kelp::VString fText;
  uint32_t fKeyCode;
  uint32_t fModifiers;
};

// The person at the "GetKeys" dialog. Headless no dialog exists: unscripted, DialModKeys answers
// false. A test installs a function that edits the delegate and answers whether it validated.
using ScriptedShortcutDialog = std::function<bool(VShortcutEditorDelegate& delegate)>;
void SetScriptedShortcutDialog(ScriptedShortcutDialog dialog);

// Runs the key-entry dialog for key; true when validated (key is then updated).
bool DialModKeys(GetModKeyStruct* key, DialModKeysOption option);

// ----- URLs opened from menu items.

// Hands url to the system opener ("xdg-open", run without a shell, the URL one argument). Only
// "http", "https" and "file" URLs are handed on; anything else is refused with the reason on
// standard error. False when refused or when the opener could not be started.
bool OpenURLWithSystemOpener(const kelp::VString& url);
// Replaces the opener (tests); null restores xdg-open. The function gets the URL and answers whether
// it started.
using SystemURLOpener = std::function<bool(const std::string& url)>;
void SetSystemURLOpener(SystemURLOpener opener);
// Whether a replacement opener is installed.
bool HasSystemURLOpener();
