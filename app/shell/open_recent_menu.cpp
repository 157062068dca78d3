// The open-recent menu: the "OpenRecent" submenu rebuilt from the favourites manager's lists, and the
// database of a chosen entry opened in a new pass or shown in the file manager.
#include <string>
#include <vector>

#include "app/shell/application.h"
#include "app/shell/favorites_manager.h"
#include "app/shell/headless_environment.h"
#include "app/shell/startup_choice.h"
#include "core/text/localization_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vurl.h"
#include "platform/vistra/vmenu.h"
#include "structure/headless_dialogs.h"

using kelp::VFilePath;
using kelp::VMenu;
using kelp::VMenuItem;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The update deletes numbered entries 0 to 14 of each list; an id numbered higher would stay in
// the menu.
constexpr int kMenuEntries = 15;  // the favourites manager's maximum count

// For example, Numbered("RecentLocalDB", 3) gives "RecentLocalDB3", the command id of the fourth
// local entry.
VString Numbered(const char* prefix, int n) {
  VString id(prefix);
  id.AppendUTF8(std::to_string(n));
  return id;
}

// Inserts the entries of one list after index at (or its disabled placeholder); the index of the last
// item inserted.
kelp::sLONG InsertEntries(VMenu& menu, kelp::sLONG at, const std::vector<VString>& names, const char* prefix,
                          const char* emptyKey) {
  // An empty list gets one disabled item whose id is the bare prefix. Its title is the localized
  // emptyKey, or the key itself when there is no translation.
  if (names.empty()) {
    VMenuItem item;
    item.SetCommandID(VString(prefix));
    VString title;
    if (!LocalizeQ7String(emptyKey, title) || title.IsEmpty()) title = VString(emptyKey);
    item.SetTitle(title);
    item.SetEnabled(false);
    menu.InsertItem(at + 1, item);
    return at + 1;
  }
  // Entries go at at+1, at+2 and so on, with ids prefix0, prefix1 and so on. The returned index is
  // the last entry's, so a following list continues after it.
  for (size_t k = 0; k < names.size(); ++k) {
    VMenuItem item;
    item.SetCommandID(Numbered(prefix, int(k)));
    item.SetTitle(names[k]);  // taken literally: the menus give no meaning to any character of a title
    menu.InsertItem(++at, item);
  }
  return at;
}

// Shows the localized not-found message, or the built-in text, with {basePath} replaced by the
// structure's path.
void TellDatabaseNotFound(const kelp::VFile& structure) {
  VString text;
  if (!LocalizeQ7String("Database not found at path...", text) || text.IsEmpty())
    text = VString("The database was not found at {basePath}.");
  FormatLocalizedParameter(text, "basePath", structure.GetPath().GetPath());
  attention(text);
}

}  // namespace

// Opens the folder holding path through the system opener: the parent of a file, or the path
// itself otherwise. It returns false when the parent cannot be taken, or, after printing the path
// to stderr, when there is neither a system opener nor an X or Wayland display.
bool RevealInFinder(const VFilePath& path) {
  VFilePath folder = path;
  if (path.IsFile() && !folder.ToParent()) return false;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!HasSystemURLOpener() && !(display && *display) && !(wayland && *wayland)) {
    std::fprintf(stderr, "Q7: showing a file in the file manager is not available without a display: %s\n",
                 path.GetPath().ToUTF8().c_str());
    return false;
  }
  return OpenURLWithSystemOpener(kelp::VURL::MakeFileURL(folder));
}

// One index runs over both lists: local entries first, then remote ones, each numbered from 1 in
// the favourites manager. With 3 local entries, number 4 gives remote entry 2. path is cleared
// first, so a false result leaves it empty.
bool GetPathFromOpenRecentMenuWithIndex(int32_t number, VFilePath& path) {
  VQ7Application* application = VQ7Application::sSingleton;
  VQ7FavoritesManager* favorites = application ? application->GetFavoritesManager() : nullptr;
  path = VFilePath();
  if (!favorites || number < 0) return false;
  int64_t local = int64_t(favorites->CountFavorites(true));
  if (number < local) return favorites->GetFavoritePath(true, number + 1, path);
  return favorites->GetFavoritePath(false, number - local + 1, path);
}

void VQ7Application::DoUpdateOpenRecentMenu() {
  // 1.
  VMenu* menu = fMenuBar ? fMenuBar->GetMenuByCommandID(VString("OpenRecent")) : nullptr;
  // A lookup that yields the menu bar itself is not taken as the submenu.
  if (!menu || menu == fMenuBar.Get()) return;
  // 2.
  fFavoritesManager->ReloadFavorites();
  std::vector<VString> localNames, remoteNames;
  fFavoritesManager->GetFavoriteNames(true, localNames);
  fFavoritesManager->GetFavoriteNames(false, remoteNames);
  // 3.
  for (int i = 0; i < kMenuEntries; ++i) {
    menu->DeleteItemByCommandID(Numbered("RecentLocalDB", i));
    menu->DeleteItemByCommandID(Numbered("RecentRemoteDB", i));
  }
  menu->DeleteItemByCommandID(VString("RecentLocalDB"));
  menu->DeleteItemByCommandID(VString("RecentRemoteDB"));
  // 4, 5.
  kelp::sLONG at = 0;
  kelp::sLONG title = menu->GetItemIndexByCommandID(VString("RecentLocalTitle"));
  if (title >= 0) {
    menu->GetItem(title)->SetEnabled(false);
    at = title;
  }
  at = InsertEntries(*menu, at, localNames, "RecentLocalDB", "SMBnoRecentLocalDB");
  // 6, 7.
  title = menu->GetItemIndexByCommandID(VString("RecentRemoteTitle"));
  if (title >= 0) {
    menu->GetItem(title)->SetEnabled(false);
    at = title;
  }
  InsertEntries(*menu, at, remoteNames, "RecentRemoteDB", "SMBnoRecentRemoteDB");
  // 8.
  menu->Update(1);
}

void VQ7Application::OpenRecentDatabase(const VFilePath& path, bool reveal) {
  // 1.
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  {
    // Errors while reading the start-up parameters are kept silent; the menu reports only a
    // missing structure itself.
    kelp::StErrorContextInstaller silent(false);
    // When the path gives no start-up parameters, the stored shortcut is read only to tell the
    // user that its local structure file is gone. A remote, unreadable or still-present one
    // returns without a word.
    if (!GetStartupParametersForFilePath(path, parameters.Get())) {
      // The start-up choice refuses a shortcut whose structure file is gone; the menu tells it.
      auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
      auto stored = VRefPtr<VDatabaseStartupParameters>::Adopt(
          path.IsFile() ? VDatabaseStartupParameters::CreateFromFile(*file) : nullptr);
      kelp::VFile* structure = stored ? stored->GetStructureFile() : nullptr;
      if (structure && !stored->IsRemote() && !structure->Exists()) TellDatabaseNotFound(*structure);
      return;
    }
  }
  // 2.
  if (kelp::VFile* structure = parameters->GetStructureFile()) {
    VString stored, resolved, cleared;
    SDBType type = 0;
    uint64_t version = 0;
    {
      kelp::StErrorContextInstaller silent(false);
      if (GetDatabaseInfos(structure, stored, resolved, cleared, type, nullptr, &version) == kelp::VE_OK)
        parameters->SetStructureFormatVersion(version);
    }
    if (structure->Exists()) {
      if (reveal) {
        RevealInFinder(structure->GetPath());
      } else {
        RestartAsynchronously(nullptr, parameters.Get());
      }
    } else {
      TellDatabaseNotFound(*structure);
    }
    return;
  }
  // 3.
  if (!reveal) {
    RestartAsynchronously(nullptr, parameters.Get());
  } else {
    auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
    if (path.IsFile() && file->Exists()) RevealInFinder(path);
  }
}
