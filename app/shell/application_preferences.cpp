// The application's preferences files: the user's preferences, shortcuts and window bounds of this
// generation in the user preferences folder, taken over from an older generation at the first start,
// and the tabbing preference applied to new editor windows.
#include <string>

#include "app/shell/application.h"
#include "app/shell/window_tabbing.h"
#include "tools/backup/backup_settings.h"
#include "core/text/file_kinds.h"
#include "core/text/vendor_domain.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vpreferences.h"
#include "structure/q7_folders.h"

using kelp::VFile;
using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The current generation's file. The older names are listed newest first, and TakeOverOlderFile
// copies the first one it finds, so with v13 and v15 both present the new file gets v15's content.
constexpr const char* kPreferencesFileName = "Q7 Preferences v16.Q7Preferences";
constexpr const char* kOlderPreferencesFileNames[] = {"Q7 Preferences v15.Q7Preferences",
                                                      "Q7 Preferences v14.Q7Preferences",
                                                      "Q7 Preferences v13.Q7Preferences"};
// The older shortcuts names are also newest first. The oldest name has no spaces, and it is
// matched exactly as it is written here.
constexpr const char* kOlderShortcutsFileNames[] = {"Q7 Shortcuts v15.xml", "Q7 Shortcuts v14.xml",
                                                    "Q7Shortcutsv13.xml"};

// Copies the first existing file of olderNames in the user preferences folder to file, which is
// missing; a copy that fails leaves the program on its defaults.
template <size_t N>
void TakeOverOlderFile(const VFile& file, const char* const (&olderNames)[N]) {
  // The folder is adopted so that its reference is released on every return. Without the folder,
  // nothing is copied and the program starts on its defaults.
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_UserPreferences, false, nullptr));
  if (!folder) return;
  for (const char* name : olderNames) {
    VFilePath path = folder->GetPath();
    // A name that cannot become a sub-file path is skipped, and the next older generation is
    // tried.
    if (!path.ToSubFile(VString(name))) continue;
    auto older = VRefPtr<VFile>::Adopt(new VFile(path));
    if (!older->Exists()) continue;
    kelp::StErrorContextInstaller quiet(false);
    if (older->CopyTo(file.GetPath()) != kelp::VE_OK)
      std::fprintf(stderr, "Q7: the preferences file \"%s\" could not be taken over\n", path.GetPath().ToUTF8().c_str());
    // The loop ends after the first older file that exists, whether or not its copy succeeded. A
    // failed copy never falls back to an even older generation.
    return;
  }
}

}  // namespace

// Answers a new VFile that the caller adopts. The file need not exist. The answer is null only
// when the folder or the sub-file path cannot be made.
VFile* VQ7Application::RetainPreferencesFile() {
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_UserPreferences, true, nullptr));
  if (!folder) return nullptr;
  VFilePath path = folder->GetPath();
  if (!path.ToSubFile(VString(kPreferencesFileName))) return nullptr;
  return new VFile(path);
}

// The folder object is made for the path under parent without looking at the disk. A null parent
// or a failed path answers null.
kelp::VFolder* VQ7Application::RetainWindowBoundsFolder(kelp::VFolder* parent) {
  if (!parent) return nullptr;
  VFilePath path = parent->GetPath();
  if (!path.ToSubFolder(VString("Q7 Window Bounds v16"))) return nullptr;
  return new kelp::VFolder(path);
}

bool VQ7Application::DoInitPreferences() {
  // 1.
  auto preferencesFile = VRefPtr<VFile>::Adopt(RetainPreferencesFile());
  // The takeover runs only while the current file is missing. An existing v16 file is never
  // written over, so the older generation is copied at most once.
  if (preferencesFile && !preferencesFile->Exists()) TakeOverOlderFile(*preferencesFile, kOlderPreferencesFileNames);
  // 2.
  auto shortcutsFile = VRefPtr<VFile>::Adopt(RetainShortcutsFile(true));
  if (shortcutsFile && !shortcutsFile->Exists()) TakeOverOlderFile(*shortcutsFile, kOlderShortcutsFileNames);
  // 3, 4.
  auto defaults = VRefPtr<VFile>::Adopt(
      kelp::VPreferences::RetainDefaultPreferencesFile(VString(std::u16string_view(kQ7PreferencesExtension))));
  fOwnPreferences = VRefPtr<kelp::VPreferences>::Adopt(kelp::VPreferences::Create(preferencesFile.Get(), defaults.Get()));
  // The same path is printed twice: once as the unreadable file and once as the stem of the
  // ".damaged" name it is kept under.
  if (fOwnPreferences->WasDamaged())
    std::fprintf(stderr, "Q7: the preferences file \"%s\" cannot be read: the default preferences are used, and it is "
                 "kept as \"%s.damaged\" when the preferences are next written\n",
                 fOwnPreferences->GetFilePath().GetPath().ToUTF8().c_str(),
                 fOwnPreferences->GetFilePath().GetPath().ToUTF8().c_str());
  // fOwnPreferences holds the reference. The same object is then installed as the application's
  // preferences and handed to the backup settings.
  SetPreferences(fOwnPreferences.Get());
  // The backup history and the default backup policy live in the application's preferences.
  xBackupSetApplicationPreferences(fOwnPreferences.Get());
  // 5.
  return GetPreferences() != nullptr;
}

// The answer is kQ7TabbingMode_NoAutomaticTabs when preferences is null or neither bag holds the
// group. The bags are read defaults first, then the user's, so a mode in the user's bag replaces
// the defaults' mode.
int32_t GetTabbingModePreference(const kelp::VPreferences* preferences) {
  kelp::sLONG mode = kQ7TabbingMode_NoAutomaticTabs;
  if (!preferences) return mode;
  // The group "<vendor domain>/general/tabbing": the defaults', then the user's over them.
  for (const kelp::VValueBag* bag : {preferences->GetDefaultBag(), static_cast<const kelp::VValueBag*>(preferences->GetBag())}) {
    // The empty step stands for the vendor domain prefix element. A missing element leaves bag
    // null, and the walk stops.
    for (const char* step : {"", "general", "tabbing"}) {
      if (!bag) break;
      bag = bag->GetUniqueElement(*step ? VString(step) : VString(std::u16string_view(kQ7VendorDomainPrefix)));
    }
    if (bag) bag->GetLong(VString("mode"), mode);
  }
  return mode;
}

void VQ7Application::SetWindowTabbingModeAccordingToPreferences(uint8_t editorKind, int32_t editorID,
                                                                 VQ7WindowTabbing& window, const VString& tabID) {
  (void)editorKind;
  (void)editorID;
  // 1, 2.
  kelp::VPreferences* preferences = GetPreferences();
  if (!preferences) return;
  int32_t mode = GetTabbingModePreference(preferences);
  // Only these two modes touch the window. A mode of 1 or 7 returns here, and the window keeps its
  // own settings.
  if (mode != kQ7TabbingMode_NoAutomaticTabs && mode != kQ7TabbingMode_PreferTabs) return;
  // 3, 4.
  window.SetTabIdentifier(tabID);
  // Mode 2 gives a tab identifier with tabbing preferred. Mode 0 gives the identifier with tabbing
  // not preferred.
  window.SetTabbingMode(mode == kQ7TabbingMode_PreferTabs);
}
