// The application's common strings added to a database's localization manager.
#include "structure/database_localization.h"

#include <vector>

#include "core/text/localization_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "structure/q7_folders.h"

using kelp::DialectCode;
using kelp::VFolder;
using kelp::VRefPtr;
using kelp::VString;

namespace {

constexpr DialectCode kEnglishUnitedStates = DialectCode(1033);

// The file "Common" + code + ".xlf" of folder, when it exists.
VRefPtr<kelp::VFile> CommonFile(const VFolder& folder, const VString& code) {
  kelp::VFilePath path = folder.GetPath();
  // An empty code gives no file, as does a failure to form the child path. Code "fr" names
  // "Commonfr.xlf" inside folder.
  if (code.IsEmpty() || !path.ToSubFile(VString("Common") + code + VString(".xlf"))) return {};
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
  return file->Exists() ? file : VRefPtr<kelp::VFile>();
}

}  // namespace

void _LoadCommonLocalizationFile(const VQ7Database* database, VQ7LocalizationManager* manager, DialectCode dialect) {
  if (!manager) return;
  kelp::StErrorContextInstaller quiet(false);
  // 1.
  auto resources = VRefPtr<VFolder>::Adopt(RetainQ7Folder(kQ7Folder_SharedResources, false, database));
  // Without the shared resources folder there is nothing to load from.
  if (!resources || !resources->Exists()) return;
  // 2.
  DialectCode chosen = kelp::DC_NONE;
  std::vector<VRefPtr<VFolder>> folders;
  // chosen becomes the asked dialect only when the lookup succeeds; empty folders still count as a
  // miss below.
  if (kelp::GetLocalizationFoldersWithDialect(*resources, dialect, folders)) chosen = dialect;
  // 3. The language of the database's own resources.
  if (chosen == kelp::DC_NONE || folders.empty()) {
    folders.clear();
    // Reset first, so a failed detection cannot leave a stale dialect behind.
    chosen = kelp::DC_NONE;
    auto own = VRefPtr<VFolder>::Adopt(RetainQ7Folder(kQ7Folder_Pictures, false, database));
    if (own && own->Exists() && VQ7LocalizationManager::DetectDatabaseLanguage(own.Get(), DialectCode(-2), &chosen) &&
        chosen != kelp::DC_NONE)
      kelp::GetLocalizationFoldersWithDialect(*resources, chosen, folders);
  }
  // 4.
  if (chosen == kelp::DC_NONE || folders.empty()) {
    folders.clear();
    // 1033 is the last fallback. If it has no folders either, folders stays empty and the loop
    // adds nothing.
    chosen = kEnglishUnitedStates;
    kelp::GetLocalizationFoldersWithDialect(*resources, chosen, folders);
  }
  // 5.
  VString iso, tag;
  kelp::GetISO6391LanguageCode(chosen, iso);
  kelp::GetRFC3066BisLanguageCodeWithDialectCode(chosen, tag, u'-');
  // Each folder adds at most one file. The ISO-coded one ("Commonfr.xlf") wins, and the
  // region-tagged one ("Commonfr-CA.xlf") is tried only when it is missing.
  for (const VRefPtr<VFolder>& folder : folders) {
    VRefPtr<kelp::VFile> file = CommonFile(*folder, iso);
    if (!file) file = CommonFile(*folder, tag);
    if (file) manager->LoadFile(file.Get(), true);
  }
}
