// The application's commands: the command table, the command map of the application object and its
// shortcuts (the shortcuts file read, written and applied), the key-entry dialog without a window, and
// the system opener of the URLs that menu items open.
#include "app/shell/application_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <utility>

#include "app/bag_xml_files.h"
#include "app/shell/application.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxml_bag.h"
#include "platform/quor/vprocess_launcher.h"
#include "platform/vistra/vmenu.h"
#include "structure/q7_folders.h"

using kelp::KeyModifiers;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// Packs four characters into one code with the first character in the highest byte, so "CUT " ends
// in the space byte. The uint8_t casts keep characters above 0x7F from sign-extending into the
// higher bytes.
constexpr uint32_t MakeCode(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 | uint32_t(uint8_t(text[2])) << 8 |
         uint32_t(uint8_t(text[3]));
}

// The four modifier bits that a shortcut file entry can switch on, one for each of its command,
// shift, alt and control flags.
constexpr KeyModifiers kShortcutBits =
    kelp::kModifierCommand | kelp::kModifierShift | kelp::kModifierOption | kelp::kModifierControl;

// Built on first use and empty until SetScriptedShortcutDialog stores a callable; DialModKeys
// refuses every request while it stays empty.
ScriptedShortcutDialog& ScriptedDialog() {
  static ScriptedShortcutDialog dialog;
  return dialog;
}

// Built on first use and empty until SetSystemURLOpener stores a callable; while empty,
// OpenURLWithSystemOpener launches a program it finds itself.
SystemURLOpener& Opener() {
  static SystemURLOpener opener;
  return opener;
}

// True only for a text of exactly one character in a–z; uppercase letters, digits and longer key
// names such as "F5" give false.
bool IsLowerAsciiLetter(const VString& text) {
  return text.GetLength() == 1 && text[0] >= u'a' && text[0] <= u'z';
}

// The first character of text in the legacy script (0 when none or not representable).
uint8_t LegacyByteOf(const VString& text) {
  // Only the first character is converted, so a longer text still yields one byte; a failed
  // conversion gives 0, the same as an empty text.
  if (text.IsEmpty()) return 0;
  std::string bytes;
  if (!text.SubString(0, 1).ToBytes(bytes, kelp::CharSet::MacRoman) || bytes.empty()) return 0;
  return uint8_t(bytes[0]);
}

// Byte 0 stands for "no key" and maps to an empty text rather than a NUL character, mirroring
// LegacyByteOf.
VString TextOfLegacyByte(uint8_t byte) {
  if (byte == 0) return VString();
  char c = char(byte);
  VString text;
  text.FromBytes(&c, 1, kelp::CharSet::MacRoman);
  return text;
}

// Tries three fixed paths in this order and returns the first one the process may execute; an
// empty result means none was found.
std::string FindSystemOpener() {
  for (const char* path : {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open", "/bin/xdg-open"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The command table

const std::vector<AppCommandTableEntry>& GetAppCommandTable() {
  // Built once on first call and returned by reference for the life of the program. Every code is
  // made of printable characters, so no entry has code 0, which the lookups below use to mean "not
  // found". "Open" and "OpenDatabase" share one code; _InitCommands inserts them in table order,
  // so the later identifier replaces the earlier one in the command map.
  static const std::vector<AppCommandTableEntry> table = {
    {"Open", MakeCode("OPEN")},
    {"CloseDatabase", MakeCode("CLOZ")},
    {"CloseEditor", MakeCode("CLOS")},
    {"CloseAllEditor", MakeCode("cALL")},
    {"SaveEditor", MakeCode("SAVE")},
    {"SaveAllEditor", MakeCode("sALL")},
    {"Revert", MakeCode("REVT")},
    {"FlushDataBuffers", MakeCode("FLSH")},
    {"BackupData", MakeCode("bckp")},
    {"RestoreBackup", MakeCode("rsbk")},
    {"PageSetup", MakeCode("PGST")},
    {"Print", MakeCode("PRNT")},
    {"Quit", MakeCode("QUIT")},
    {"NewDatabase", MakeCode("NWDB")},
    {"NewDatabaseFromStructureDefinition", MakeCode("NDXD")},
    {"NewDataFile", MakeCode("NwDf")},
    {"NewObjectLibrary", MakeCode("CROL")},
    {"NewTable", MakeCode("NWTA")},
    {"NewForm", MakeCode("NWFM")},
    {"NewMethod", MakeCode("NWMT")},
    {"OpenDatabase", MakeCode("OPEN")},
    {"OpenRemoteDatabase", MakeCode("OPNR")},
    {"OpenDataFile", MakeCode("OpDF")},
    {"OpenObjectLibrary", MakeCode("OPOL")},
    {"OpenForm", MakeCode("OPFM")},
    {"OpenMethod", MakeCode("OPMT")},
    {"ClearOpenRecent", MakeCode("ClRt")},
    {"OpenRecent", MakeCode("OpRt")},
    {"ImportFromFile", MakeCode("ImDA")},
    {"ImportFromODBC", MakeCode("ImOD")},
    {"ExportToFile", MakeCode("ExDA")},
    {"ExportToODBC", MakeCode("ExOD")},
    {"ExportStructureToXML", MakeCode("EXDX")},
    {"ExportStructureToHTML", MakeCode("EXDH")},
    {"ExportPseudoRes", MakeCode("EXPR")},
    {"Undo", MakeCode("UNDO")},
    {"Redo", MakeCode("REDO")},
    {"Cut", MakeCode("CUT ")},
    {"Copy", MakeCode("COPY")},
    {"Paste", MakeCode("PAST")},
    {"Clear", MakeCode("CLER")},
    {"SelectAll", MakeCode("SLAL")},
    {"Duplicate", MakeCode("DUPL")},
    {"FindGlobal", MakeCode("GBSR")},
    {"FindUnusedGlobal", MakeCode("SUGO")},
    {"FindUnusedLocal", MakeCode("SULV")},
    {"ShowClipboard", MakeCode("CLIP")},
    {"Preferences", MakeCode("PREF")},
    {"Find", MakeCode("mFND")},
    {"FindNext", MakeCode("mFNT")},
    {"FindPrevious", MakeCode("mFPR")},
    {"FindSame", MakeCode("mFSN")},
    {"FindSamePrevious", MakeCode("mFSP")},
    {"FindBookmarkAll", MakeCode("mBAL")},
    {"Replace", MakeCode("mREP")},
    {"ReplaceNext", MakeCode("mRNX")},
    {"ReplacePrevious", MakeCode("mRPR")},
    {"ReplaceAll", MakeCode("mRAL")},
    {"TestApplication", MakeCode("TSAP")},
    {"ExecuteMethod", MakeCode("EXEM")},
    {"RuntimeExplorer", MakeCode("REXP")},
    {"StartStopWebServer", MakeCode("WEBS")},
    {"TestWebServer", MakeCode("WEBT")},
    {"StartStopSQLServer", MakeCode("SQLS")},
    {"StartInterpreted", MakeCode("RSIN")},
    {"StartCompiled", MakeCode("RSCP")},
    {"StructWindow", MakeCode("STRC")},
    {"OpenStandardObjectLib", MakeCode("OPsO")},
    {"SoapWizard", MakeCode("SPWZ")},
    {"CompilationWindow", MakeCode("CPWD")},
    {"StartCompilation", MakeCode("StCp")},
    {"BuildApp", MakeCode("BDAP")},
    {"Settings", MakeCode("DBST")},
    {"ExplorerHome", MakeCode("EXPH")},
    {"ExplorerTables", MakeCode("EXPT")},
    {"ExplorerForms", MakeCode("EXPF")},
    {"ExplorerMethods", MakeCode("EXPM")},
    {"ExplorerCommands", MakeCode("EXPC")},
    {"ExplorerConstants", MakeCode("EXPO")},
    {"ExplorerComponents", MakeCode("EXPP")},
    {"ExplorerTrash", MakeCode("EXPA")},
    {"StartExplorer", MakeCode("EXPL")},
    {"ToolboxUsers", MakeCode("TXUS")},
    {"ToolboxUserGroup", MakeCode("TXUG")},
    {"ToolboxMenus", MakeCode("TXME")},
    {"ToolboxPictLib", MakeCode("TXPL")},
    {"ToolboxHelpMessage", MakeCode("TXHM")},
    {"ToolboxLists", MakeCode("TXLI")},
    {"ToolboxStylesheets", MakeCode("TXSH")},
    {"ToolboxFilters", MakeCode("TXFI")},
    {"ToolboxResources", MakeCode("TXRE")},
    {"StartToolBox", MakeCode("TXST")},
    {"CurrentTable", MakeCode("CuTb")},
    {"TableList", MakeCode("STCH")},
    {"NewRecord_InList", MakeCode("NREC")},
    {"NewRecord_InPage", MakeCode("NRIP")},
    {"ModifyRecord_InPage", MakeCode("RCMR")},
    {"DeleteSelection", MakeCode("DRiS")},
    {"ShowAll", MakeCode("SALL")},
    {"ShowSubset", MakeCode("SUBT")},
    {"OrderBy", MakeCode("ORDR")},
    {"ApplyFormula", MakeCode("AFOR")},
    {"Query", MakeCode("QURY")},
    {"QueryByExample", MakeCode("QYBE")},
    {"QueryAndModify", MakeCode("QYMD")},
    {"EntryOrder", MakeCode("foEO")},
    {"PropertyList", MakeCode("foPL")},
    {"FormMethod", MakeCode("foFM")},
    {"ViewList", MakeCode("foVL")},
    {"FormScaling", MakeCode("foFS")},
    {"RulerDefinition", MakeCode("foRD")},
    {"TurnGridOn", MakeCode("foMG")},
    {"AddPage", MakeCode("foAP")},
    {"InsertPage", MakeCode("foIP")},
    {"DeletePage", MakeCode("foDP")},
    {"DisplayInheritedForm", MakeCode("fDIF")},
    {"DisplayMasterPage", MakeCode("fDP0")},
    {"DisplayPaper", MakeCode("fDPa")},
    {"DisplayRulers", MakeCode("fDRu")},
    {"DisplayMarkers", MakeCode("fDMa")},
    {"DisplayMarkerLabels", MakeCode("fDML")},
    {"DisplayLimits", MakeCode("fDLi")},
    {"AlignLeft", MakeCode("oAlL")},
    {"AlignRight", MakeCode("oAlR")},
    {"AlignTop", MakeCode("oAlT")},
    {"AlignBottom", MakeCode("oAlB")},
    {"CenterHorizontally", MakeCode("oCeH")},
    {"CenterVertically", MakeCode("oCeV")},
    {"DistributeVertically", MakeCode("oDiH")},
    {"DistributeHorizontally", MakeCode("oDiV")},
    {"Alignment", MakeCode("oAli")},
    {"MoveToFront", MakeCode("oMvF")},
    {"MoveToBack", MakeCode("oMvB")},
    {"UpOneLevel", MakeCode("oUOL")},
    {"DownOneLevel", MakeCode("oDOL")},
    {"Group", MakeCode("oGrp")},
    {"UnGroup", MakeCode("oUng")},
    {"Connect", MakeCode("oCon")},
    {"Disconnect", MakeCode("oDis")},
    {"DuplicateOnMatrix", MakeCode("oDMx")},
    {"DuplicateMany", MakeCode("oDMy")},
    {"IncrementVarName", MakeCode("oIVN")},
    {"ShowFormat", MakeCode("oSFt")},
    {"ShowResource", MakeCode("oSRs")},
    {"ShowName", MakeCode("oSNm")},
    {"ObjectMethod", MakeCode("oMet")},
    {"ClearObjectMethod", MakeCode("oClM")},
    {"ClearTemplates", MakeCode("oClT")},
    {"MethodGotoDefinition", MakeCode("mGTD")},
    {"MethodSearchReferences", MakeCode("mSRF")},
    {"MethodSearchCallers", MakeCode("mSCA")},
    {"MethodGotoLine", MakeCode("mGLD")},
    {"MethodComment", MakeCode("mCMT")},
    {"MethodSwap", MakeCode("mSWP")},
    {"MethodSelectBlock", MakeCode("mSEB")},
    {"MethodStartOfBlock", MakeCode("mSOB")},
    {"MethodEndOfBlock", MakeCode("mEOB")},
    {"MethodMoveUp", MakeCode("mLUP")},
    {"MethodMoveDown", MakeCode("mLDO")},
    {"MethodNextError", MakeCode("mNXT")},
    {"MethodPreviousError", MakeCode("mPRV")},
    {"MethodViewLists", MakeCode("mVLS")},
    {"MethodViewLineNumbers", MakeCode("mVLN")},
    {"MethodViewWhiteSpaces", MakeCode("mVIN")},
    {"MethodViewBiggerFont", MakeCode("mBFN")},
    {"MethodViewSmallerFont", MakeCode("mSFN")},
    {"MethodSaveAsTemplate", MakeCode("mSAT")},
    {"MethodImportMethod", MakeCode("mIMP")},
    {"MethodExportMethod", MakeCode("mEXP")},
    {"MethodProperties", MakeCode("mPRP")},
    {"MethodBookmarksToggle", MakeCode("mBMT")},
    {"MethodBookmarksRemoveAll", MakeCode("mBRA")},
    {"MethodBookmarksGotoNext", MakeCode("mNBM")},
    {"MethodBookmarksGotoPrevious", MakeCode("mPBM")},
    {"MethodCaseUpperCase", MakeCode("mUPC")},
    {"MethodCaseLowerCase", MakeCode("mLWC")},
    {"MethodCasecamelCase", MakeCode("mcMC")},
    {"MethodCaseCamelCase", MakeCode("mCMC")},
    {"MethodFoldSelection", MakeCode("mFLD")},
    {"MethodUnfoldSelection", MakeCode("mUFL")},
    {"MethodFoldAll", MakeCode("mFAL")},
    {"MethodUnfoldAll", MakeCode("mUFA")},
    {"MethodFoldCurrentLevel", MakeCode("mFCL")},
    {"MethodUnfoldCurrentLevel", MakeCode("mUFC")},
    {"QuickReport", MakeCode("RPRT")},
    {"Labels", MakeCode("LBLS")},
    {"Charts", MakeCode("CHRT")},
    {"MinimizeWindow", MakeCode("WMIN")},
    {"MinimizeAllWindow", MakeCode("WMIA")},
    {"BringAllToFront", MakeCode("WBAF")},
    {"ArrangeInFront", MakeCode("WAIF")},
    {"ToggleTabBar", MakeCode("ToTa")},
    {"NextTab", MakeCode("NeTa")},
    {"PreviousTab", MakeCode("PrTa")},
    {"MergeAllWindows", MakeCode("MeTa")},
    {"SecurityCenter", MakeCode("DATT")},
    {"OnlineHelp", MakeCode("ODOC")},
    {"WelcomeWizard", MakeCode("WELC")},
    {"About", MakeCode("fDAb")},
    {"OpenMonitor", MakeCode("OpMo")},
    {"RegisterCurrentDatabaseAsService", MakeCode("SReg")},
    {"UnregisterCurrentDatabase", MakeCode("SUnr")},
    {"UnregisterAllServerServices", MakeCode("SUna")},
  };
  return table;
}

// Reverses MakeCode byte by byte, highest byte first, so CommandCodeText(MakeCode("NwDf")) gives
// back "NwDf". The result always has four characters, even when a byte is 0.
std::string CommandCodeText(uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The shortcuts file

bool ParseShortcutsDocument(std::string_view bytes, const VString& documentName,
                            std::vector<ShortcutFileEntry>& outEntries) {
  // The output is cleared first, so a false return leaves it empty rather than holding entries
  // from an earlier call.
  outEntries.clear();
  kelp::StErrorContextInstaller quiet(false);
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  // Only a failure to load the XML under the "shortcut_list" root counts as an error.
  if (kelp::LoadBagFromXML(bytes, documentName, VString("shortcut_list"), *bag) != kelp::VE_OK) return false;
  const kelp::VBagArray* shortcuts = bag->GetElements(VString("shortcut"));
  // A well-formed document with no shortcut elements is a success with no entries.
  if (!shortcuts) return true;
  // Each element becomes one entry in document order. Duplicates are kept here; when they are
  // applied, the later entry for a name overwrites the earlier one.
  for (const auto& element : *shortcuts) {
    ShortcutFileEntry entry;
    element->GetString(VString("name"), entry.name);
    element->GetString(VString("letter"), entry.letter);
    element->GetBool(VString("shift"), entry.shift);
    element->GetBool(VString("alt"), entry.alt);
    element->GetBool(VString("control"), entry.control);
    element->GetBool(VString("command"), entry.command);
    outEntries.push_back(entry);
  }
  return true;
}

namespace {

// Returns a new bag with no owner; each caller wraps it with Adopt so the reference is released.
// Each entry becomes one "shortcut" element.
kelp::VValueBag* NewShortcutsBag(const std::vector<ShortcutFileEntry>& entries) {
  auto* bag = new kelp::VValueBag();
  for (const ShortcutFileEntry& entry : entries) {
    auto element = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    element->SetAttribute(VString("name"), entry.name);
    element->SetAttribute(VString("letter"), entry.letter);
    // Only flags that are set are written, so a false flag leaves no attribute in the file.
    if (entry.shift) element->SetAttribute(VString("shift"), true);
    if (entry.alt) element->SetAttribute(VString("alt"), true);
    if (entry.control) element->SetAttribute(VString("control"), true);
    if (entry.command) element->SetAttribute(VString("command"), true);
    bag->AddElement(VString("shortcut"), element.Get());
  }
  return bag;
}

}  // namespace

// Serializes the entries the same way WriteShortcutsFile does, but returns the XML text instead of
// writing a file.
std::string ShortcutsDocument(const std::vector<ShortcutFileEntry>& entries) {
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(NewShortcutsBag(entries));
  return kelp::WriteBagToXML(*bag, VString("shortcut_list"));
}

// Returns false when the file is absent, cannot be read or does not parse, and the output is
// always cleared first. Callers therefore cannot tell from the result alone whether a file exists.
bool ReadShortcutsFile(const kelp::VFilePath& path, std::vector<ShortcutFileEntry>& outEntries) {
  outEntries.clear();
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
  if (!file->Exists()) return false;
  std::string content;
  kelp::StErrorContextInstaller quiet(false);
  if (file->GetContent(content) != kelp::VE_OK) return false;
  return ParseShortcutsDocument(content, path.GetPath(), outEntries);
}

// The bag is built before the existing file is checked, and a missing file goes straight to the
// save.
bool WriteShortcutsFile(const kelp::VFilePath& path, const std::vector<ShortcutFileEntry>& entries) {
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(NewShortcutsBag(entries));
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
  std::vector<ShortcutFileEntry> existing;
  // A file that exists but fails to read or parse is moved aside, replacing any earlier ".damaged"
  // copy. If the rename fails, an error naming the path is raised, false is returned, and nothing
  // is written.
  if (file->Exists() && !ReadShortcutsFile(path, existing)) {
    // A file the user may still want back is never overwritten unread.
    std::string aside = path.GetPath().ToUTF8() + ".damaged";
    std::remove(aside.c_str());
    if (std::rename(path.GetPath().ToUTF8().c_str(), aside.c_str()) != 0) {
      kelp::StThrowError error(kelp::VE_FILE_CANNOT_RENAME);
      error.SetParameter(VString("path"), path.GetPath());
      return false;
    }
  }
  // Writes the bag under the "shortcut_list" root into the file at path, either new or replacing a
  // file that read correctly.
  return SaveBagToXSLTransformedFile(bag.Get(), VString("shortcut_list"), VString(), nullptr, file.Get());
}

// ---------------------------------------------------------------------------------------------
// The key-entry dialog

void SetScriptedShortcutDialog(ScriptedShortcutDialog dialog) { ScriptedDialog() = std::move(dialog); }

// Returns false without touching *key when key is null, when no scripted dialog is set, or when
// the dialog declines. Only a true return writes the answer back.
bool DialModKeys(GetModKeyStruct* key, DialModKeysOption option) {
  if (!key) return false;
  VString text = key->text;
  uint32_t keyCode = key->keyCode;
  // In legacy mode the input comes from legacyKey rather than from text and keyCode: byte 0 holds
  // the character and byte 1 the Mac key code.
  if (option == kDialModKeysLegacy) {
    text = TextOfLegacyByte(key->legacyKey[0]);
    keyCode = kelp::VEventMgr::MacKeyCodeToKeyCode(key->legacyKey[1]);
  }
  // No window can hold "GetKeys" without a display: only a scripted person answers, and the keys
  // typed meanwhile reach nothing else, since no other window takes keys headless.
  if (!ScriptedDialog()) return false;
  // The delegate starts from the current key so the scripted dialog sees, and may keep, the
  // existing shortcut.
  VShortcutEditorDelegate delegate(option, text, keyCode, key->modifiers);
  if (!ScriptedDialog()(delegate)) return false;
  key->text = delegate.GetText();
  key->keyCode = delegate.GetKeyCode();
  key->modifiers = delegate.GetModifiers();
  // The answer is converted back into the legacy bytes. A key code that has no Mac key code maps
  // to 0xFF, which is stored as 0.
  if (option == kDialModKeysLegacy) {
    key->legacyKey[0] = LegacyByteOf(key->text);
    uint32_t legacy = kelp::VEventMgr::KeyCodeToMacKeyCode(key->keyCode);
    key->legacyKey[1] = uint8_t(legacy == 0xFF ? 0 : legacy);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// URLs

void SetSystemURLOpener(SystemURLOpener opener) { Opener() = std::move(opener); }

// Reports only whether an opener callable is installed, not whether a system program exists.
bool HasSystemURLOpener() { return bool(Opener()); }

bool OpenURLWithSystemOpener(const VString& url) {
  std::string text = url.ToUTF8();
  std::string lower;
  for (char c : text.substr(0, text.find(':'))) lower.push_back(char(std::tolower(uint8_t(c))));
  bool allowed = text.find(':') != std::string::npos && (lower == "http" || lower == "https" || lower == "file");
  // A control character could be taken by the opener for something else than part of the URL.
  for (char c : text) allowed = allowed && uint8_t(c) >= 0x20 && c != 0x7F;
  if (!allowed) {
    std::fprintf(stderr, "Q7: only http, https and file addresses are opened (refused: %s)\n", text.c_str());
    return false;
  }
  // An installed opener takes the UTF-8 text and its result is returned as is; the program search
  // below runs only when none is installed.
  if (Opener()) return Opener()(text);
  std::string program = FindSystemOpener();
  if (program.empty()) {
    std::fprintf(stderr, "Q7: no program opens addresses on this system (xdg-open is missing): %s\n", text.c_str());
    return false;
  }
  // The URL goes to the program as a single argument and no shell is involved. A true return only
  // means the process started.
  kelp::VProcessLauncher launcher;
  launcher.SetPath(VString(program.c_str()));
  launcher.AddArgument(url);
  if (launcher.Start()) return true;
  std::fprintf(stderr, "Q7: the address could not be opened: %s\n", text.c_str());
  return false;
}

// ---------------------------------------------------------------------------------------------
// The command map of the application object

void VQ7Application::_InitCommands() {
  // Clearing first makes a repeated call rebuild the map from the table rather than add to it.
  // Every command starts with no shortcut.
  fCommands.clear();
  for (const AppCommandTableEntry& entry : GetAppCommandTable())
    _CreateCommand(entry.code, VString(entry.identifier), VString(), kelp::kKEY_MODIFIERS_NONE);
}

// Stores or replaces the command under its code, so a code that appears twice keeps the last
// identifier given.
void VQ7Application::_CreateCommand(uint32_t code, const VString& id, const VString& shortcut,
                                    KeyModifiers modifiers) {
  VAppCommand command;
  command.fCommandID = id;
  // With an empty shortcut the modifiers argument is ignored and the command keeps the VAppCommand
  // defaults.
  if (!shortcut.IsEmpty()) {
    // A lowercase letter is stored in uppercase with the given modifiers. Any other shortcut is
    // stored as given with Shift added: "s" becomes "S" with the modifiers unchanged, while "S"
    // stays "S" and gains Shift.
    if (IsLowerAsciiLetter(shortcut)) {
      command.fShortcut = shortcut.ToUpperCase();
    } else {
      command.fShortcut = shortcut;
      modifiers |= kelp::kModifierShift;
    }
    command.fModifiers = modifiers;
  }
  fCommands[code] = command;
}

// Returns 0 when no identifier matches under either comparison.
uint32_t VQ7Application::_FindCommandByCommandID(const VString& id) const {
  // Two identifiers differ only by case ("MethodCasecamelCase", "MethodCaseCamelCase"): the exact
  // one wins, or a shortcut named for one would land on the other; a file written with other
  // letter case still finds its command.
  for (const auto& [code, command] : fCommands) {
    // The map is scanned once per comparison, so an exact match anywhere in the map wins over a
    // case-insensitive match with a lower code.
    if (command.fCommandID.EqualTo(id, kelp::CompareOptions::Strict)) return code;
  }
  for (const auto& [code, command] : fCommands) {
    if (command.fCommandID.EqualTo(id, kelp::CompareOptions::Diacritical)) return code;
  }
  return 0;
}

// Returns the lowest code whose command has this menu item ID, or 0 when none does.
uint32_t VQ7Application::_FindCommandByMenu(int32_t menuItemID) const {
  for (const auto& [code, command] : fCommands) {
    if (command.fMenuItemID == menuItemID) return code;
  }
  return 0;
}

void VQ7Application::_GetShortCutToDisplayInMenu(const VString& letter, VString& out) {
  // A single lowercase letter is shown in uppercase; anything else, including an empty text, is
  // shown unchanged.
  out = IsLowerAsciiLetter(letter) ? letter.ToUpperCase() : letter;
}

// An identifier with no command is ignored silently. An empty letter clears the shortcut, which is
// how ReloadShortcuts resets every command.
void VQ7Application::_SetShortcut(const VString& id, const VString& letter, KeyModifiers modifiers) {
  uint32_t code = _FindCommandByCommandID(id);
  auto found = fCommands.find(code);
  // The code == 0 test alone rejects an unknown identifier, since the table holds no code 0.
  if (code == 0 || found == fCommands.end()) return;
  VString display;
  _GetShortCutToDisplayInMenu(letter, display);
  found->second.fShortcut = display;
  found->second.fModifiers = modifiers;
  // The menu item is looked up by the identifier passed in, which can differ in case from the
  // stored one when only the case-insensitive match found the command.
  if (kelp::VMenuBar* bar = DoGetMenuBar()) {
    if (kelp::VMenuItem* item = bar->GetMenuItemByCommandID(id)) item->SetShortcut(display, modifiers);
  }
}

// Returns a new file reference, or null when the folder or sub-path cannot be obtained; the caller
// owns the reference and adopts it. The user file's name comes from GetShortcutsFileName, while
// the bundled file is always "Shortcuts.xml".
kelp::VFile* VQ7Application::RetainShortcutsFile(bool user) {
  int32_t kind = user ? kQ7Folder_UserPreferences : kQ7Folder_ApplicationResources;
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kind, false, nullptr));
  if (!folder) return nullptr;
  kelp::VFilePath path = folder->GetPath();
  if (!path.ToSubFile(user ? GetShortcutsFileName() : VString("Shortcuts.xml"))) return nullptr;
  return new kelp::VFile(path);
}

void VQ7Application::_InitShortCuts() {
  std::vector<ShortcutFileEntry> entries;
  // The user's file alone counts when it exists, even damaged: the default file is then not read.
  bool read = false;
  // The user file is tried first. The loop stops at the first file that exists, whether or not it
  // reads correctly.
  for (bool user : {true, false}) {
    auto file = VRefPtr<kelp::VFile>::Adopt(RetainShortcutsFile(user));
    if (!file || !file->Exists()) continue;
    read = ReadShortcutsFile(file->GetPath(), entries);
    break;
  }
  // With no file, or with a file that fails to read, no shortcut is changed.
  if (!read) return;
  for (const ShortcutFileEntry& entry : entries) {
    VString letter = entry.letter;
    // Key names longer than one character are wrapped in brackets, so "F5" is stored as "[F5]";
    // GetShortcutsForEditor strips the brackets again.
    if (letter.GetLength() >= 2) letter = VString("[") + letter + VString("]");
    if (letter.IsEmpty()) continue;
    KeyModifiers modifiers = kelp::kKEY_MODIFIERS_NONE & ~kShortcutBits;
    // A single-character shortcut always gets Command even when the file leaves the flag off, so
    // "s" with shift true becomes Command+Shift and is shown as "S". Longer key names get Command
    // only from the flag.
    if (entry.command || letter.GetLength() == 1) modifiers |= kelp::kModifierCommand;
    if (entry.shift) modifiers |= kelp::kModifierShift;
    if (entry.alt) modifiers |= kelp::kModifierOption;
    if (entry.control) modifiers |= kelp::kModifierControl;
    _SetShortcut(entry.name, letter, modifiers);
  }
}

void VQ7Application::ReloadShortcuts() {
  // The loop walks a copy of the map, so _SetShortcut can rewrite the live entries while the loop
  // runs.
  for (const auto& [code, command] : std::map<uint32_t, VAppCommand>(fCommands)) {
    (void)code;
    // Clears every shortcut before the files are read again. Without this step, a shortcut removed
    // from the file would survive the reload.
    _SetShortcut(command.fCommandID, VString(), kelp::kKEY_MODIFIERS_NONE);
  }
  // Shortcuts are re-read from the user file, or from the bundled file when no user file exists.
  _InitShortCuts();
}

// The returned pointer refers into the map and stays valid only until that entry is replaced or
// the map is cleared, for example by _InitCommands.
const VAppCommand* VQ7Application::GetAppCommand(uint32_t code) const {
  auto found = fCommands.find(code);
  return found == fCommands.end() ? nullptr : &found->second;
}

// ----- The shortcut editor's answers: the shortcuts as the user's file will hold them, one changed,
// and the file saved and applied.

std::vector<ShortcutFileEntry> VQ7Application::GetShortcutsForEditor() const {
  std::vector<ShortcutFileEntry> entries;
  // Entries come out in ascending code order, and only commands that have a shortcut are included.
  for (const auto& [code, command] : fCommands) {
    (void)code;
    if (command.fShortcut.IsEmpty()) continue;
    ShortcutFileEntry entry;
    entry.name = command.fCommandID;
    entry.letter = command.fShortcut;
    // Undoes the bracket wrapping from _InitShortCuts: "[F5]" has length 4 and SubString(1, 2)
    // gives "F5". A lone "[" or "]" is kept as it is.
    if (entry.letter.GetLength() >= 3 && entry.letter[0] == u'[' && entry.letter[entry.letter.GetLength() - 1] == u']')
      entry.letter = entry.letter.SubString(1, entry.letter.GetLength() - 2);
    // The Command flag is written out exactly as stored, even though a single-letter entry would
    // receive Command again when it is read back.
    entry.command = (command.fModifiers & kelp::kModifierCommand) != 0;
    entry.shift = (command.fModifiers & kelp::kModifierShift) != 0;
    entry.alt = (command.fModifiers & kelp::kModifierOption) != 0;
    entry.control = (command.fModifiers & kelp::kModifierControl) != 0;
    entries.push_back(entry);
  }
  return entries;
}

bool VQ7Application::SaveShortcutsFromEditor(const std::vector<ShortcutFileEntry>& entries) {
  // Every name is checked before anything is written, so one unknown name leaves the file and the
  // current shortcuts untouched.
  for (const ShortcutFileEntry& entry : entries) {
    if (_FindCommandByCommandID(entry.name) == 0) {
      std::fprintf(stderr, "Q7: the shortcut names no command: %s\n", entry.name.ToUTF8().c_str());
      return false;
    }
  }
  // The preferences folder is retained with true before the file path is built, and a null folder
  // or file stops the save.
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_UserPreferences, true, nullptr));
  auto file = VRefPtr<kelp::VFile>::Adopt(RetainShortcutsFile(true));
  if (!folder || !file || !WriteShortcutsFile(file->GetPath(), entries)) return false;
  // After a successful write, every shortcut is cleared and then re-read from the file just
  // written.
  ReloadShortcuts();
  return true;
}
