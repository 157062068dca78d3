// VQ7Database_dialq7: the opening of the dialogs database and what it answers.
#include "app/q7_database_dialq7.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "app/dialogs_structure.h"
#include "app/q7_database_application.h"
#include "app/q7_database_component.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "core/text/mac_text.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "language/runtime/error_dialog.h"
#include "language/runtime/mode_interpreted.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/os/vresource_chain.h"
#include "structure/form_list.h"
#include "structure/method_list.h"
#include "structure/plugin_host.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_folders.h"
#include "structure/style_sheets.h"
#include "structure/tips_manager.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

constexpr size_t kParameterRecordSize = 94;
constexpr int16_t kParameterSignature = 4444;
constexpr size_t kEmptyFormTableSize = 12;
constexpr int16_t kNotFound = -5;
// The engine's open flags of the shipped structure (read-only, as a component's).
constexpr kelp::uLONG kReadOnlyOpenFlags = 98;

// The plug-ins' dialogs databases, each with the plug-in it serves (both retained).
std::mutex sPluginDatabasesLock;
// Each plug-in served maps to one dialogs database, and both are retained; every access goes
// through sPluginDatabasesLock.
std::vector<std::pair<VRefPtr<VQ7Plugin>, VRefPtr<VQ7Database_dialq7>>> sPluginDatabases;

// The tips of the shipped structure, then those of the legacy resource chain (whose entries join the
// index with their numbers in host order).
class VDialogsTipsManager : public VTipsManager_resource {
 public:
  explicit VDialogsTipsManager(VQ7Database* database) : VTipsManager_resource(database), fChainTips(database) {}

  // The shipped structure's tips are searched first; the legacy chain is asked only when they have
  // no tip of that number.
  bool DoGetOldTipText(int32_t number, VString& text) const override {
    return VTipsManager_resource::DoGetOldTipText(number, text) || fChainTips.DoGetOldTipText(number, text);
  }

 protected:
  std::vector<char> GetIndex() const override {
    std::vector<char> index = VTipsManager_resource::GetIndex();
    // Drops an incomplete trailing entry so the appended entries stay aligned: with entries of E
    // bytes, an index of 2E+3 bytes loses its last 3 bytes, while one of exactly 2E bytes loses
    // nothing.
    index.erase(index.end() - std::ptrdiff_t(index.size() % kHelpTipEntrySize), index.end());  // a partial tail
    std::vector<VString> names;
    std::vector<int32_t> numbers;
    fChainTips.DoGetOldTipsList(names, numbers);
    for (size_t i = 0; i < names.size(); ++i) {
      // Each appended entry starts zeroed, holds the name as a length-prefixed string from offset
      // 0, and the number as a 16-bit value at offset 16. The cast keeps only the low 16 bits of
      // the number.
      char entry[kHelpTipEntrySize] = {};
      unsigned char name[16];
      VStringToMacPString(names[i], name, sizeof name);
      std::memcpy(entry, name, size_t(name[0]) + 1);
      int16_t number = int16_t(numbers[i]);
      std::memcpy(entry + 16, &number, 2);
      index.insert(index.end(), entry, entry + kHelpTipEntrySize);
    }
    return index;
  }

 private:
  VLegacyTipsManager fChainTips;
};

}  // namespace

// The index picks a plug-in of the application database's list. An existing database for it is
// answered even when create is false; a failed open is not stored, so a later call tries again.
// The open runs while the lock is held.
VQ7Database* GetPluginDatabase(int32_t index, bool create) {
  VQ7PluginList* list = ::GetPluginList(VQ7Database::GetApplicationDatabase());
  VQ7Plugin* plugin = list ? list->GetNthPlugin(index) : nullptr;
  if (!plugin) return nullptr;
  std::lock_guard lock(sPluginDatabasesLock);
  for (const auto& [served, database] : sPluginDatabases)
    if (served.Get() == plugin) return database.Get();
  if (!create) return nullptr;
  auto chain = VRefPtr<kelp::VResourceChain>::Adopt(new kelp::VResourceChain());
  auto database = VRefPtr<VQ7Database_dialq7>::Adopt(
      VQ7Database_dialq7::OpenForPlugin(plugin, chain.Get(), nullptr, kelp::VFilePath(), true));
  if (!database) return nullptr;
  sPluginDatabases.emplace_back(VRefPtr<VQ7Plugin>(plugin), database);
  return database.Get();
}

// The list is swapped out under the lock, so the references are released when released goes out of
// scope, after the lock is freed.
void ReleasePluginDatabases() {
  std::vector<std::pair<VRefPtr<VQ7Plugin>, VRefPtr<VQ7Database_dialq7>>> released;
  {
    std::lock_guard lock(sPluginDatabasesLock);
    released.swap(sPluginDatabases);
  }
}

VQ7Database_dialq7::VQ7Database_dialq7(VQ7Plugin* plugin, kelp::VResourceChain* chain, VQ7LocalizationManager* localization,
                                       const kelp::VFilePath& pluginPath, bool unicode)
    : fPlugin(plugin), fPluginPath(pluginPath), fPluginUnicode(unicode), fChain(chain), fLocalization(localization) {
  // GetName reads fPlugin and fPluginPath, which the initializer list has already set, so the name
  // matches GetName from the start.
  VString name;
  GetName(name, false);
  SetName(name);
}

VQ7Database_dialq7::~VQ7Database_dialq7() {
  while (CountComponents() > 0) RemoveLastComponent();
  SetLanguageRoot(nullptr);
  fIntl = nullptr;
  SetParameterRecord({});
  if (fBase) {
    if (CPseudoResContainer* resources = GetResourceManager()->GetDBResFile()) resources->Close(true);
    fBase.Forget()->CloseAndRelease(true);
  }
}

VQ7Database_dialq7* VQ7Database_dialq7::OpenForQ7(kelp::VResourceChain* chain, VQ7LocalizationManager* application,
                                                  VQ7LocalizationManager* language) {
  (void)language;  // the language's constants are the program's language definition, shared already
  // The application's instance has no plug-in and an empty path, and runs in unicode mode.
  auto database = VRefPtr<VQ7Database_dialq7>::Adopt(new VQ7Database_dialq7(nullptr, chain, application, {}, true));
  bool opened = database->_Open();
  // DisplayErrorDialog runs after every attempt, whether or not the open succeeded; OpenForPlugin
  // calls nothing after _Open.
  DisplayErrorDialog(nullptr);
  return opened ? database.Forget() : nullptr;
}

VQ7Database_dialq7* VQ7Database_dialq7::OpenForPlugin(VQ7Plugin* plugin, kelp::VResourceChain* chain,
                                                      VQ7LocalizationManager* localization,
                                                      const kelp::VFilePath& pluginPath, bool unicode) {
  if (!plugin) return nullptr;
  auto database = VRefPtr<VQ7Database_dialq7>::Adopt(new VQ7Database_dialq7(plugin, chain, localization, pluginPath, unicode));
  return database->_Open() ? database.Forget() : nullptr;
}

bool VQ7Database_dialq7::_Open() {
  // 1.
  kelp::VIntlMgr* current = kelp::VIntlMgr::GetCurrent();
  if (!current) return false;
  // The database works on its own clone of the current international settings, not on the shared
  // object.
  fIntl = VRefPtr<kelp::VIntlMgr>::Adopt(current->Clone());
  if (!fIntl) return false;
  // 2. The project methods of the shipped structure for the application's instance, when it can be
  // had; otherwise the lists of the chain (empty ones when the chain holds none).
  VRefPtr<VMethodList_resource> methods;
  // Only the application's instance tries the shipped structure; if it cannot be prepared or has
  // no method list, the chain's lists are used instead.
  if (!fPlugin && _OpenDialogsStructure())
    methods = VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::LoadProjectMethodList(this, 0));
  if (!methods)
    methods = VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::LoadDialQ7ProjectMethodList(this, fChain.Get(), 0));
  if (!methods) return false;
  SetMethodList(methods.Get());
  // The form list is built from a fresh empty table of kEmptyFormTableSize bytes; without that
  // table the open fails.
  char** table = nouvhandle(int64_t(kEmptyFormTableSize), 0);
  VFormList* forms = table ? VFormList::LoadDialQ7ProjectFormList(this, table) : nullptr;
  if (!forms) return false;
  SetProjectFormList(forms);
  // 3. A record of its own: every byte 0 but the signature.
  std::vector<uint8_t> record(kParameterRecordSize, 0);
  std::memcpy(record.data(), &kParameterSignature, sizeof kParameterSignature);
  SetParameterRecord(std::move(record));
  // 4, 5.
  if (!_Init_Settings() || !_Init_UserPrefs()) return false;
  // Unlike a component's root, this root has no parent, and it takes its unicode mode from
  // _Init_Settings.
  VDBLanguageRoot* root = VDBLanguageRoot_modeinterp::Create(this, nullptr, GetUnicodeFlag());
  if (!root) return false;
  SetLanguageRoot(root, root);
  root->Release();
  // 6. The style sheets of the chain's legacy resources (none when it holds none). 7.
  auto styles = std::make_unique<VStyleSheetManager_resource>(this);
  styles->InitFromResource(0);
  SetStyleSheetManager(std::move(styles));
  // fBase is set only when the shipped structure opened together with its resources, so only then
  // are its tips combined with the chain's.
  if (fBase)
    SetTipsManager(std::make_unique<VDialogsTipsManager>(this));
  else
    SetTipsManager(std::make_unique<VLegacyTipsManager>(this));
  if (!_Init_Filters()) return false;
  // 8.
  if (!fPlugin) _Init_Constants(true);
  // 9.
  if (VQ7Database* application = VQ7Database::GetApplicationDatabase())
    if (VQ7PluginList* plugins = ::GetPluginList(application)) ::SetPluginList(this, plugins);
  // 10. The internal components, which may act on their host from commands, then their links.
  _LoadComponents(this, kQ7Folder_InternalComponents);
  if (!root->LinkComponents(this)) return false;
  for (int32_t i = 1; i <= CountComponents(); ++i) {
    VQ7Database* component = GetNthComponent(i);
    VDBLanguageRoot* componentRoot = component ? component->GetLanguageRoot() : nullptr;
    // A component without a language root is skipped; a link that fails for one fails the whole
    // open.
    if (componentRoot && !componentRoot->LinkComponents(component)) return false;
  }
  return true;
}

bool VQ7Database_dialq7::_OpenDialogsStructure() {
  auto resources = VRefPtr<kelp::VFolder>::Adopt(RetainResourcesFolder());
  kelp::VFilePath sources = GetDialogsSourcesFolder(resources ? resources->GetPath() : kelp::VFilePath());
  kelp::VFilePath caches = GetQ7FolderPlace(kQ7Folder_ClientCaches);  // the program's caches folder
  // At most two tries: after a failed open the structure is reported, forgotten and prepared again
  // from its sources; an empty prepared path ends the attempts at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    kelp::VFilePath structure = PrepareDialogsStructure(sources, caches);
    if (structure.IsEmpty()) return false;
    if (_OpenStructureFile(structure)) return true;
    ReportDialogsStructureError(attempt == 0 ? "the structure cannot be opened: it is made again from its sources"
                                            : "the structure made again cannot be opened either",
                               structure);
    ForgetDialogsStructure(structure);
  }
  return false;
}

bool VQ7Database_dialq7::_OpenStructureFile(const kelp::VFilePath& structure) {
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!engine) return false;
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(structure));
  kelp::VError error = kelp::VE_OK;
  auto base = VRefPtr<CStrataBase>::Adopt(engine->OpenBase(file.Get(), kReadOnlyOpenFlags, &error, false));
  if (!base) {
    if (error != kelp::VE_OK) kelp::_ThrowError(error);
    return false;
  }
  SetWritable(false);
  // When the resources cannot be opened, the base is closed here and fBase stays null, so fBase is
  // set only when both steps succeed.
  if (!OpenResources(base.Get(), true)) {
    base.Forget()->CloseAndRelease(true);
    return false;
  }
  fBase = base;
  return true;
}

bool VQ7Database_dialq7::_Init_Settings() {
  // No settings are read from any file: an empty bag is used, and unicode mode comes from the
  // plug-in's flag, or is true for the application's instance.
  if (!GetSettings()) {
    auto bag = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    SetSettings(bag.Get());
  }
  SetUnicodeFlag(fPlugin ? fPluginUnicode : true);
  return GetSettings() != nullptr;
}

VQ7Database_application* VQ7Database_dialq7::GetHostDatabase_application() {
  // Null when the program's application database is not a VQ7Database_application.
  return dynamic_cast<VQ7Database_application*>(VQ7Database::GetApplicationDatabase());
}

int16_t VQ7Database_dialq7::LoadFormForRuntime(VStrataTableProxy*, int32_t, int32_t, VFormObjectList** out) {
  // No form is ever loaded for runtime here: out is set to null and kNotFound is answered.
  if (out) *out = nullptr;
  return kNotFound;
}

void VQ7Database_dialq7::GetName(VString& outName, bool) const {
  // For example, a plug-in whose path names "Grid" gives "dialq7_Grid", and the ID is then
  // "/dialq7_Grid". The application's instance, or a plug-in path with no name, gives plain
  // "dialq7". The flag is ignored.
  outName = VString("dialq7");
  if (!fPlugin) return;
  VString pluginName;
  fPluginPath.GetName(pluginName);
  if (pluginName.IsEmpty()) return;
  outName.AppendUTF8("_");
  outName.AppendString(pluginName);
}

void VQ7Database_dialq7::GetID(VString& outID) const {
  VString name;
  GetName(name, false);
  outID = VString("/");
  outID.AppendString(name);
}

kelp::VFolder* VQ7Database_dialq7::RetainResourcesFolder() const {
  // For a plug-in, the folder is Contents/Resources inside the plug-in's path; null when the path
  // is not a folder. The new folder is not checked for existence and is answered as a reference
  // the caller adopts.
  if (!fPlugin) return RetainQ7Folder(kQ7Folder_ApplicationResources, false, nullptr);
  if (!fPluginPath.IsFolder()) return nullptr;
  kelp::VFilePath resources = fPluginPath;
  resources.ToSubFolder(VString("Contents"));
  resources.ToSubFolder(VString("Resources"));
  return new kelp::VFolder(resources);
}
