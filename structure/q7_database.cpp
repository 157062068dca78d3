// VQ7Database: the database object's members, names, files, lists, flags, plug-ins, signal mail and
// database method list; and the application's script-digit settings.
#include "structure/q7_database.h"
#include "structure/current_user_kind.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/os/vresource_chain.h"
#include "structure/parameter_record.h"
#include "structure/resource_byte_swap.h"
#include "structure/style_sheets.h"
#include "structure/tips_manager.h"
#include "core/text/file_kinds.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "structure/enum_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/method_list.h"
#include "structure/pseudo_res_strata.h"
#include "structure/strata_bag_keys.h"
#include "structure/strata_table_proxy.h"
#include "structure/security_manager.h"
#include "structure/structure.h"
#include "structure/user_lock.h"
#include "structure/form_list.h"
#include "structure/strata_table_proxy.h"
#include "structure/server_message_box_observer.h"

namespace {

// The process-wide application database. The destructor clears it only while it still points at
// the database being destroyed.
std::atomic<VQ7Database*> sApplicationDatabase{nullptr};
// The kind that GetQ7CurrentUserKind reports when no source function is set.
std::atomic<EQ7UserKind> sCurrentUserKind{EQ7UserKind::kPlainUser};
// When set, this function's answer replaces the stored kind.
std::atomic<Q7CurrentUserKindSource> sCurrentUserKindSource{nullptr};

constexpr uint32_t kDatabaseMethodsResType = 0x44425052;  // 'DBPR'
// Database method numbers run from 1 to this count.
constexpr int32_t kDatabaseMethodCount = 16;

// 'DBPR' is an array of 32-bit identifiers: each one swaps on its own.
bool SwapDatabaseMethodList(bool, uint32_t, int32_t size, void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  // Only whole entries are swapped: for a size of 10, bytes 0 to 3 and 4 to 7 are reversed and
  // bytes 8 and 9 are left.
  for (int32_t at = 0; at + 4 <= size; at += 4) {
    std::swap(bytes[at], bytes[at + 3]);
    std::swap(bytes[at + 1], bytes[at + 2]);
  }
  return true;
}

// The boolean setting name of the settings' "database/misc" element; no value when absent.
std::optional<bool> GetMiscSetting(const kelp::VValueBag* settings, const char* name) {
  if (!settings) return std::nullopt;
  const kelp::VValueBag* database = settings->GetUniqueElement(kelp::VString("database"));
  const kelp::VValueBag* misc = database ? database->GetUniqueElement(kelp::VString("misc")) : nullptr;
  bool value = false;
  if (misc && misc->GetBool(kelp::VString(name), value)) return value;
  return std::nullopt;
}

}  // namespace

// Accepts the 4-byte tag in either byte order; data shorter than 4 bytes is rejected.
bool IsPackedFormData(const void* data, size_t size) {
  return size >= 4 && (std::memcmp(data, "FORM", 4) == 0 || std::memcmp(data, "MROF", 4) == 0);
}

// Maps the four named reasons to the engine's codes and passes any other value through unchanged.
int32_t GetStrataFlushReason(int32_t reason) {
  switch (reason) {
    case kFlushReason_All: return 206;
    case kFlushReason_Idle: return 201;
    case kFlushReason_Request: return 203;
    case kFlushReason_Quit: return 205;
    default: return reason;
  }
}

// The structure is built first, with a back pointer to this database. Only a remote database gets
// a message box observer.
VQ7Database::VQ7Database(bool remote)
    : fStructure(kelp::VRefPtr<VQ7Structure>::Adopt(new VQ7Structure(this))),
      fRemote(remote) {
  if (remote) fMessageBoxObserver = std::make_unique<VServerMessageBoxObserver>();
  fUserLockManager = kelp::VRefPtr<VQ7UserLockManager>::Adopt(VQ7UserLockManager::Create(this));
  // A function-local static, so the swappers are registered once per process, by the first
  // database built; the language makes that first initialization thread-safe.
  static const bool sSwapperRegistered = [] {
    RegisterResourceSwapper(kDatabaseMethodsResType, &SwapDatabaseMethodList);
    // Style sheets of the older layout, under both of their design-resource types.
    for (uint32_t type : {kOldStyleSheetsResType, kelp::MakeOsType("Styl")})
      RegisterResourceSwapper(type, [](bool toHost, uint32_t, int32_t size, void* data) {
        return SwapStyleSheets(toHost, size, data);
      });
    return true;
  }();
  (void)sSwapperRegistered;
  fEnumManager = std::make_unique<VEnumManager>();
  fResourceManager = std::make_unique<CPseudoResManager>();
  // The in-memory container gives the manager a current file from the start. The destructor closes
  // it along with every other created container.
  auto* memory = new VMemoryResContainer(fResourceManager.get());
  fResourceManager->AddResFile(memory);
  // Until a structure gives its own, the project methods are kept with the in-memory resources.
  fMethods = kelp::VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::CreateProjectMethodList(this, memory, 0));
  // A fresh random UUID, kept as a string, is the id that GetDatabaseFromID matches.
  kelp::VUUID id;
  id.Regenerate();
  id.GetString(fID);
  fStorage = kelp::VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  auto locker = kelp::VRefPtr<kelp::VStorageLocker>::Adopt(new kelp::VStorageLocker());
  fStorage->SetStorageLocker(locker.Get());
}

// Searches only the application database and its direct components; an empty id, or no application
// database, gives null.
VQ7Database* VQ7Database::GetDatabaseFromID(const kelp::VString& id) {
  VQ7Database* application = GetApplicationDatabase();
  if (!application || id.GetLength() == 0) return nullptr;
  if (application->GetID() == id) return application;
  for (int32_t i = 1; i <= application->CountComponents(); ++i) {
    VQ7Database* component = application->GetNthComponent(i);
    if (component && component->GetID() == id) return component;
  }
  return nullptr;
}

kelp::VResourceChain* VQ7Database::GetResourceChain() const {
  // call_once builds the chain on the first call, even from a const method and from several
  // threads at once; the destructor releases it.
  std::call_once(fOwnChainOnce, [this] { fOwnChain = new kelp::VResourceChain(); });
  return fOwnChain;
}

void VQ7Database::SetStyleSheetManager(std::unique_ptr<VStyleSheetManager> manager) {
  fStyleSheetManager = std::move(manager);
}

VTipsManager_resource* VQ7Database::GetTipsManager_resource() const {
  // Null when there is no tips manager or when it is of another kind.
  return dynamic_cast<VTipsManager_resource*>(fTipsManager.get());
}

void VQ7Database::SetTipsManager(std::unique_ptr<VTipsManager> manager) { fTipsManager = std::move(manager); }

VQ7Database::~VQ7Database() {
  // The chain is built only on demand, so it may not exist.
  if (fOwnChain) fOwnChain->Release();
  // What processes left in the storage may refer to itself.
  if (fStorage) fStorage->ClearAll();
  fProjectFormList.reset();
  // BaseClosed must run before the last reference to the security manager goes.
  CloseSecurityManager();
  fSecurityManager = nullptr;
  fStorage = nullptr;
  fMethods = nullptr;
  // Components go last loaded first.
  while (!fComponents.empty()) fComponents.pop_back();
  fSettings = nullptr;
  fUserPreferences = nullptr;
  fPlugins = nullptr;
  fPluginsReference = nullptr;
  fLanguageRootReference = nullptr;
  fLanguageRoot = nullptr;
  {
    // The signal map is only ever touched under fDatabaseLock.
    std::lock_guard lock(fDatabaseLock);
    fSignalMail.clear();
  }
  VQ7Database* self = this;
  // Clears the global, and the application structure, only if the global still points at this
  // database.
  if (sApplicationDatabase.compare_exchange_strong(self, nullptr)) SetApplicationStructure(nullptr);
  // Closes every container created with this database's manager, in the chain or not, the
  // in-memory one included.
  for (CPseudoResContainer* container : fResourceManager->GetCreatedFiles()) container->Close(true);
}

// The reference is kept only alongside a non-null root.
void VQ7Database::SetLanguageRoot(VDBLanguageRoot* root, kelp::IRefCountable* reference) {
  fLanguageRoot = root;
  fLanguageRootReference.Set(root ? reference : nullptr);
}

// ------------------------------------------------------------------------------------------------
// Hosting and flags

bool VQ7Database::IsHostDatabaseRemote() const {
  // GetHostDatabase is not const. The host is the application database when this one is a
  // component, and this database otherwise.
  const VQ7Database* host = const_cast<VQ7Database*>(this)->GetHostDatabase();
  return host ? host->IsRemote() : false;
}

bool VQ7Database::WithJSONDate() const {
  // False without settings or without a tokenization level from the parameter record.
  if (!fSettings || !fTokenizationLevel) return false;
  return GetMiscSetting(fSettings.Get(), "allow_json_dates").value_or(false);
}

bool VQ7Database::WithUnicodeLanguageAtNextRelaunch() const {
  // True when the setting is absent.
  return GetMiscSetting(fSettings.Get(), "unicode_mode").value_or(true);
}

// Reads the host application's settings when there is one, and this database's own otherwise; the
// default is true.
bool VQ7Database::AreMultiLevelTransactionsAllowed() {
  VQ7Database* application = GetHostApplicationDatabase();
  const VQ7Database* from = application ? application : this;
  return GetMiscSetting(from->fSettings.Get(), "allow_nested_transactions").value_or(true);
}

// Tries the strata base's collation locale, then its structure base's, then the current manager;
// the current one is retained here so the caller releases whatever it gets.
kelp::VIntlMgr* VQ7Database::RetainIntlManager() const {
  auto fromBase = [](CStrataBase* base) -> kelp::VIntlMgr* {
    if (!base) return nullptr;
    StrataIntlSettings settings = base->GetIntlMgr();
    // An empty locale gives null, so the next source is tried.
    return settings.fCollationLocale.IsEmpty() ? nullptr : kelp::VIntlMgr::Create(settings.fCollationLocale);
  };
  CStrataBase* base = GetStrataBase();
  if (kelp::VIntlMgr* manager = fromBase(base)) return manager;
  if (base) {
    // The structure base is released when this scope ends, whichever branch returns.
    auto structure = kelp::VRefPtr<CStrataBase>::Adopt(base->RetainStructureBase("_OpenStrata_locally"));
    if (kelp::VIntlMgr* manager = fromBase(structure.Get())) return manager;
  }
  kelp::VIntlMgr* current = kelp::VIntlMgr::GetCurrent();
  if (current) current->Retain();
  return current;
}

// ------------------------------------------------------------------------------------------------
// Names and files

void VQ7Database::GetName(kelp::VString& outName, bool withoutExtension) const {
  // An empty name is reported as "unknown".
  outName = fName.IsEmpty() ? kelp::VString("unknown") : fName;
  if (withoutExtension) _RemoveStructureExtension(outName);
}

// Strips the first of the two extensions that matches. The name must be longer than ".ext", so
// "Base.ext" becomes "Base" while ".ext" alone is kept.
void VQ7Database::_RemoveStructureExtension(kelp::VString& name) {
  if (name.IsEmpty()) return;
  for (std::u16string_view extension : {kQ7StructureFileExtension, kQ7CompiledStructureFileExtension}) {
    kelp::VString suffix(".");
    suffix.AppendString(kelp::VString(extension));
    if (name.GetLength() > suffix.GetLength() && name.EndsWith(suffix)) {
      name.Truncate(name.GetLength() - suffix.GetLength());
      return;
    }
  }
}

void VQ7Database::SetStructureFilePath(const kelp::VFilePath& path) {
  fStructureFilePath = path;
  // An empty path also drops the file object.
  fStructureFile = path.IsEmpty() ? nullptr : kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
}

void VQ7Database::SetDataFilePath(const kelp::VFilePath& path) {
  fDataFilePath = path;
  fDataFile = path.IsEmpty() ? nullptr : kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
}

void VQ7Database::GetStructureFileName(kelp::VString& outName) const {
  outName.Clear();
  if (kelp::VFile* file = GetStructureFile()) file->GetName(outName);
}

void VQ7Database::GetDataFileName(kelp::VString& outName, bool withoutExtension) const {
  outName.Clear();
  kelp::VFile* file = GetDataFile();
  if (!file) return;
  // The second argument asks for the extension, hence the negated flag.
  file->GetPath().GetFileName(outName, !withoutExtension);
}

// Looks for a "Resources" folder beside the structure file. The result is null without a structure
// file or when that path cannot be built; otherwise the caller owns the new folder.
kelp::VFolder* VQ7Database::RetainResourcesFolder() const {
  kelp::VFile* file = GetStructureFile();
  if (!file) return nullptr;
  kelp::VFilePath resources = file->GetPath();
  if (!resources.ToParent() || !resources.ToSubFolder(kelp::VString("Resources"))) return nullptr;
  return new kelp::VFolder(resources);
}

// ------------------------------------------------------------------------------------------------
// Forms and triggers

int16_t VQ7Database::LoadFormForRuntime(VStrataTableProxy*, int32_t formID, int32_t userFormID,
                                        VFormObjectList** out) {
  constexpr int16_t kNoForm = -5;
  constexpr uint32_t kFormResType = 0x464F5137;  // 'FOQ7'
  // The output is cleared before any early return.
  if (out) *out = nullptr;
  if (formID == 0) return kNoForm;
  // Looks in the database resource file, and falls back to the current file. A user form is read
  // under the user form id, from the container's alternate file.
  CPseudoResContainer* container = fResourceManager->GetDBResFile();
  if (!container) container = fResourceManager->GetCurFile();
  if (container && userFormID != 0) container = container->GetAlternateFile();
  if (!container) return kNoForm;
  kelp::VBlobWithPtr data;
  if (container->GetResBlob(kFormResType, userFormID != 0 ? userFormID : formID, false, data, nullptr) != 0)
    return kNoForm;
  // Rejects a blob whose tag is not a form tag in either byte order.
  if (!IsPackedFormData(data.GetDataPtr(), data.GetSize())) return kNoForm;
  // A form is found; its objects are built once the form loader exists.
  return kNoForm;
}

VQ7UserLock* VQ7Database::BeginEditParam(uint32_t options) {
  // The lock returned here must be handed to EndEditParam.
  return GetUserLockManager()->AcquireDatabaseSettings(options, nullptr, nullptr);
}

void VQ7Database::EndEditParam(VQ7UserLock*& lock, bool) {
  // Releases the lock and nulls the caller's pointer, so a second call does nothing.
  if (lock) lock->Release();
  lock = nullptr;
}

int32_t VQ7Database::GetTriggerMethodID(VStrataTableProxy* table) const {
  namespace pr = parameter_record;
  // Subtables (tables with a parent) and table numbers outside the record's entries give 0.
  if (!table || table->GetParent()) return 0;
  int32_t number = table->GetTableNumber();
  if (number <= 0 || number > pr::GetEntryCount(fParameterRecord)) return 0;
  return pr::Get32(fParameterRecord, pr::EntryField(int16_t(number), pr::kTriggerInEntry));
}

void VQ7Database::SetParameterRecord(std::vector<uint8_t> record) {
  fParameterRecord = std::move(record);
  // Bytes 4 to 7 are read in host order as the tokenization level. A record shorter than 8 bytes
  // clears the level, which turns WithJSONDate and WithDotSyntax off.
  if (fParameterRecord.size() >= 8) {
    int32_t version = 0;
    std::memcpy(&version, fParameterRecord.data() + 4, 4);
    fTokenizationLevel = version;
  } else {
    fTokenizationLevel.reset();
  }
}

// ------------------------------------------------------------------------------------------------
// Flushing

void VQ7Database::FlushData(bool wait, bool emptyCache, int32_t reason) {
  // Does nothing without an open strata base.
  if (!GetStrataBase()) return;
  // The engine keeps one cache for every base it has open.
  auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (manager) manager->FlushCache(wait, emptyCache, GetStrataFlushReason(reason));
}

void VQ7Database::FlushStructure(bool wait) {
  CStrataBase* base = GetStrataBase();
  if (!base) return;
  auto structure = kelp::VRefPtr<CStrataBase>::Adopt(base->RetainStructureBase("FlushStructure"));
  auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  // Flushes only when the structure base can be retained, and never empties the cache.
  if (structure && manager) manager->FlushCache(wait, false, GetStrataFlushReason(kFlushReason_All));
}

// ------------------------------------------------------------------------------------------------
// Settings

bool VQ7Database::_Init_Settings() {
  // True only when this call created the bag; an existing bag is kept and the result is false.
  if (fSettings) return false;
  fSettings = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  return true;
}

bool VQ7Database::_Init_UserPrefs() {
  if (fUserPreferences) return false;
  fUserPreferences = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  return true;
}

// ------------------------------------------------------------------------------------------------
// Signal mail

void VQ7Database::CreateSignalMail(const kelp::VString& name) {
  std::lock_guard lock(fDatabaseLock);
  auto& signal = fSignalMail[name];
  // Repeated calls with the same name keep the existing signal.
  if (!signal) signal = std::make_unique<SignalMail>(2);
}

VQ7Database::SignalMail* VQ7Database::GetSignalMail(const kelp::VString& name) const {
  std::lock_guard lock(fDatabaseLock);
  auto found = fSignalMail.find(name);
  // The lock is released before the caller uses the pointer, which stays valid while its entry
  // stays in the map.
  return found == fSignalMail.end() ? nullptr : found->second.get();
}

void VQ7Database::PostSignalMail(kelp::VValueBag* bag) {
  if (!bag) return;
  kelp::VString kind;
  // The bag's "kind" string picks the signal; a kind with no signal drops the message.
  bag->GetString(kelp::VString("kind"), kind);
  SignalMail* signal = GetSignalMail(kind);
  if (!signal) return;
  // Keeps the bag alive while the signal runs.
  kelp::VRefPtr<kelp::VValueBag> held(bag);
  signal->Trigger(this, bag);
}

CPseudoResStrata* VQ7Database::OpenResources(CStrataBase* base, bool readOnly) {
  CPseudoResStrata* container = fResourceManager->OpenStrata(nullptr, base, readOnly);
  // The opened container becomes the database resource file that the lookups in this file try
  // first.
  if (container) fResourceManager->SetDBResFalse(container);
  return container;
}

VSecurityManager* VQ7Database::OpenSecurityManager() {
  // Created once, on first call; BaseOpened runs before UpdateVersion.
  if (!fSecurityManager) {
    fSecurityManager = kelp::VRefPtr<VSecurityManager>::Adopt(new VSecurityManager(this));
    fSecurityManager->BaseOpened();
    fSecurityManager->UpdateVersion();
  }
  return fSecurityManager.Get();
}

void VQ7Database::CloseSecurityManager() {
  // BaseClosed runs at most once per manager: the flag is set whenever a manager exists, so later
  // calls skip it.
  if (fSecurityManager && !fSecurityClosed) fSecurityManager->BaseClosed();
  fSecurityClosed = fSecurityManager != nullptr;
}

void VQ7Database::SetApplicationDatabase(VQ7Database* database) {
  // The pointer is stored before the application structure is updated from it.
  sApplicationDatabase.store(database);
  SetApplicationStructure(database ? database->GetStructure() : nullptr);
}

VQ7Database* VQ7Database::GetApplicationDatabase() { return sApplicationDatabase.load(); }

VQ7Structure* VQ7Database::GetStructure() const { return fStructure.Get(); }

bool VQ7Database::OpenStructure(CStrataBase* base) { return fStructure->OpenStrataStructure(base); }

CStrataBase* VQ7Database::GetStrataBase() const { return fStructure->GetStrataBase(); }

VStrataTableProxy* VQ7Database::GetCritHandle(int16_t table) const { return fStructure->GetCritHandle(table); }

int16_t VQ7Database::GetLastTableNo() const { return fStructure->GetLastTableNo(); }

int16_t VQ7Database::GetNextTableNo(int16_t table) const { return fStructure->GetNextTableNo(table); }

int VQ7Database::SynchronizeFromStrataStructure(bool force) { return fStructure->SynchronizeFromStrataStructure(force); }

kelp::VError VQ7Database::InvalidateCompiledCode() { return fStructure->InvalidateCompiledCode(); }

void VQ7Database::SetLastOpeningMode(int32_t mode) {
  CStrataBase* base = GetStrataBase();
  auto structure = kelp::VRefPtr<CStrataBase>::Adopt(base ? base->RetainStructureBase("SetLastOpeningMode") : nullptr);
  if (!structure) return;
  auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(structure->RetainDataExtraProperties(nullptr));
  // Nothing is written when the stored mode already matches.
  if (bag && StrataBagKeys::last_opening_mode.Get(bag.Get()) == mode) return;
  // Changes a clone (or a new bag when there is none) and then sets the clone back, so the
  // retained original bag is never altered.
  auto copy = kelp::VRefPtr<kelp::VValueBag>::Adopt(bag ? bag->Clone() : new kelp::VValueBag());
  StrataBagKeys::last_opening_mode.Set(copy.Get(), mode);
  structure->SetDataExtraProperties(copy.Get());
}

VVirtualStructure* VQ7Database::GetVirtualStructure(bool forLanguage) const {
  return fStructure->GetVirtualStructure(forLanguage);
}

VStrataTableProxy* GetCritHandle(VQ7Database* database, int16_t table) {
  return database ? database->GetCritHandle(table) : nullptr;
}

int16_t GetLastTableNo(VQ7Database* database) { return database ? database->GetLastTableNo() : 0; }

int16_t GetNextTableNo(VQ7Database* database, int16_t after) { return database ? database->GetNextTableNo(after) : 0; }

void VQ7Database::SetMethodList(VMethodList_resource* list) {
  // A null list is ignored and the current one kept.
  if (list) fMethods.Set(list);
}

VMethodList_resource* VQ7Database::GetMethodList() const { return fMethods.Get(); }

bool VQ7Database::IsObjectVisible(uint32_t, int32_t, int32_t group, VSecurityToken* token) const {
  // Visibility depends only on the group and the token; the type and both ids are not used.
  return ok2pass(group, token);
}

VMethodInfo_resource* VQ7Database::RetainRunnableMethodInfo(const kelp::VString& name) const {
  // This database's own methods come first, then methods exported by its components.
  if (VMethodInfo_resource* method = RetainMethodInfo(name)) return method;
  return RetainComponentExportedMethodInfo(name);
}

VMethodInfo_resource* VQ7Database::RetainExportedMethodInfo(const kelp::VString& name) const {
  VMethodInfo_resource* method = RetainMethodInfo(name);
  // A method counts as exported only when it is shared; one that is not shared is released so the
  // reference count stays balanced.
  if (method && method->IsShared()) return method;
  if (method) method->Release();
  return nullptr;
}

VMethodInfo_resource* VQ7Database::RetainComponentExportedMethodInfo(const kelp::VString& name) const {
  // Components are searched in load order, and the first match wins.
  for (const auto& component : fComponents)
    if (VMethodInfo_resource* method = component->RetainExportedMethodInfo(name)) return method;
  return nullptr;
}

bool VQ7Database::HasAtLeastOneRunnableMethod() const {
  return (fMethods && fMethods->GetCount() > 0) || HasAtLeastOneExportedComponentMethod();
}

bool VQ7Database::HasAtLeastOneExportedMethod() const { return fMethods && fMethods->HasAtLeastOneExportedMethod(); }

bool VQ7Database::HasAtLeastOneExportedComponentMethod() const {
  for (const auto& component : fComponents)
    if (component->HasAtLeastOneExportedMethod()) return true;
  return false;
}

bool VQ7Database::GetMethodNameFromId(int32_t id, kelp::VString& name) const {
  if (fMethods) return fMethods->GetMethodName(id, name);
  name.Clear();
  return false;
}

VMethodInfo_resource* VQ7Database::RetainMethodInfo(int32_t id) const {
  return fMethods ? fMethods->RetainMethodInfo(id) : nullptr;
}

int32_t VQ7Database::GetMethodIDFromName(const kelp::VString& name) const {
  VMethodInfo_resource* method = RetainMethodInfo(name);
  // -1 when no method has the name; the temporary reference is released before returning.
  if (!method) return -1;
  int32_t id = method->GetID();
  method->Release();
  return id;
}

VMethodInfo_resource* VQ7Database::RetainMethodInfo(const kelp::VString& name) const {
  return fMethods ? fMethods->RetainMethodInfo(name) : nullptr;
}

void VQ7Database::SetDatabaseMethodID(int16_t number, int32_t id) {
  if (number < 1 || number > kDatabaseMethodCount) return;
  // The list grows with zeros up to the number: setting number 5 on an empty list gives five
  // entries, the first four 0.
  if (fDatabaseMethodIDs.size() < size_t(number)) fDatabaseMethodIDs.resize(size_t(number), 0);
  fDatabaseMethodIDs[size_t(number - 1)] = id;
}

int32_t VQ7Database::GetDatabaseMethodID(int16_t number) const {
  // 0 for a number out of range or not yet set.
  if (number < 1 || number > kDatabaseMethodCount || size_t(number) > fDatabaseMethodIDs.size()) return 0;
  return fDatabaseMethodIDs[size_t(number - 1)];
}

int16_t VQ7Database::GetDatabaseMethodIndex(int32_t id) const {
  // Returns the 1-based position of the first entry holding the id, or 0.
  for (size_t i = 0; i < fDatabaseMethodIDs.size(); ++i)
    if (fDatabaseMethodIDs[i] == id) return int16_t(i + 1);
  return 0;
}

bool VQ7Database::_Init_DatabaseMethods() {
  CPseudoResContainer* container = fResourceManager->GetDBResFile();
  if (!container) container = fResourceManager->GetCurFile();
  kelp::VBlobWithPtr data;
  bool needsSwap = false;
  // Reads the resource from the database resource file, or from the current file when there is
  // none.
  int16_t error = container ? container->GetResBlob(kDatabaseMethodsResType, 0, false, data, &needsSwap)
                            : kResErrNotFound;
  // A missing resource is not an error: the database simply has no database methods.
  if (error == kResErrNotFound) {
    fDatabaseMethodIDs.clear();
    return true;
  }
  if (error != 0) return false;
  // Whole entries only: bytes past the last one are not an identifier, and say the list is damaged.
  if (data.GetSize() % 4 != 0)
    std::fprintf(stderr, "Q7: the list of database methods is damaged (%lld bytes, not whole entries): the methods "
                         "past its last whole entry do not run\n", static_cast<long long>(data.GetSize()));
  // Drops the trailing bytes: 18 bytes keep 16, which is four ids.
  std::vector<uint8_t> bytes(data.GetDataPtr(), data.GetDataPtr() + (data.GetSize() / 4) * 4);
  // Swaps only when the container reports that the stored byte order differs from the host's; a
  // failed swap fails the whole load.
  if (needsSwap && !bytes.empty() && !container->_SwapResource(true, kDatabaseMethodsResType, int32_t(bytes.size()), bytes.data()))
    return false;
  std::vector<int32_t> ids(bytes.size() / 4);
  // The swapped bytes are now host-order int32 values.
  if (!ids.empty()) std::memcpy(ids.data(), bytes.data(), bytes.size());
  fDatabaseMethodIDs = std::move(ids);
  return true;
}

// ------------------------------------------------------------------------------------------------
// Project method patches

namespace {

// Rebuilding a missing structure from its data file is not available yet: the call fails plainly.
void do_RebuildMissingStructure(runtimeq7Link*) { kelp::_ThrowError(kelp::VE_UNIMPLEMENTED); }

// True when the strata base's extra properties carry the structure_opener flag.
bool IsStructureFileOpener(const VQ7Database* database) {
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  if (!base) return false;
  auto properties = kelp::VRefPtr<kelp::VValueBag>::Adopt(base->RetainExtraProperties());
  return properties && StrataBagKeys::structure_opener.Get(properties.Get());
}

}  // namespace

bool VQ7Database::_Init_RegisterProjectMethodPatches() {
  VQ7Database* host = GetHostDatabase();
  // The patch is registered when this database, or a distinct host database, opened the structure
  // file; the result is true either way.
  if (IsStructureFileOpener(this) || (host && host != this && IsStructureFileOpener(host)))
    RegisterProjectMethodPatch(kelp::VString("$GENERATE STRUCTURE FROM DATA"), &do_RebuildMissingStructure);
  return true;
}

void VQ7Database::RegisterProjectMethodPatch(const kelp::VString& name, ProjectMethodPatch handler) {
  std::lock_guard lock(fDatabaseLock);
  // A null handler removes the name's patch; any other handler replaces it.
  if (handler)
    fPatches[name] = handler;
  else
    fPatches.erase(name);
}

ProjectMethodPatch VQ7Database::GetProjectMethodPatch(const kelp::VString& name) const {
  std::lock_guard lock(fDatabaseLock);
  auto found = fPatches.find(name);
  return found == fPatches.end() ? nullptr : found->second;
}

namespace {
// A process-wide hook; without it LoadTokens loads nothing.
std::atomic<VQ7Database::MethodTokensLoader> sMethodTokensLoader{nullptr};
}  // namespace

void VQ7Database::SetMethodTokensLoader(MethodTokensLoader loader) { sMethodTokensLoader.store(loader); }

VQ7Tokens* VQ7Database::LoadTokens(int32_t id, int16_t* error) const {
  if (MethodTokensLoader loader = sMethodTokensLoader.load()) return loader(this, id, error);
  // With no loader set, id 0 reports no error and any other id reports -5; the result is null in
  // both cases.
  if (error) *error = id == 0 ? 0 : -5;
  return nullptr;
}

bool VQ7Database::FindMethodTokens(int32_t id) const {
  CPseudoResContainer* container = fResourceManager->GetDBResFile();
  if (!container) container = fResourceManager->GetCurFile();
  // Looks in the database resource file first, then in the current file.
  return container && container->FindID(kMethodTokensListResType, id);
}

void VQ7Database::AddComponent(VQ7Database* component) {
  // Null and the database itself are ignored.
  if (component && component != this) fComponents.emplace_back(component);
}

bool VQ7Database::IsComponent() const {
  VQ7Database* application = GetApplicationDatabase();
  // A database is a component only when the application database lists it among its components.
  if (!application || application == this) return false;
  for (int32_t i = 1; i <= application->CountComponents(); ++i)
    if (application->GetNthComponent(i) == this) return true;
  return false;
}

VQ7Database* VQ7Database::GetHostDatabase() { return IsComponent() ? GetApplicationDatabase() : this; }

void VQ7Database::OpenFormLists(int32_t& projectID, std::vector<int32_t>& tableIDs) {
  // Id 0 creates a new list and any other id loads one. The id is then updated to the list's
  // resource id, or to 0 when no list came back.
  auto openList = [this](VStrataTableProxy* table, int32_t& id) -> VFormList* {
    VFormList* list = id != 0 ? VFormList::LoadTableFormList(this, table, id)
                              : VFormList::CreateNewTableFormList(this, table);
    id = list ? list->GetResourceID() : 0;
    return list;
  };
  fProjectFormList.reset(openList(nullptr, projectID));
  // One slot per table number up to the last one, indexed by number - 1.
  tableIDs.resize(size_t(std::max<int16_t>(GetLastTableNo(), 0)), 0);
  for (int16_t n = GetNextTableNo(0); n != 0; n = GetNextTableNo(n)) {
    VStrataTableProxy* table = GetCritHandle(n);
    // A table that already has a list is left alone.
    if (!table || table->GetFormList()) continue;
    table->SetFormList(openList(table, tableIDs[size_t(n - 1)]));
  }
}

VFormList* VQ7Database::GetTableFormList(VStrataTableProxy* table) const {
  while (table && table->GetParent()) table = table->GetParent();
  return table ? table->GetFormList() : nullptr;
}

VFormInfo* VQ7Database::DoRetainFormInfoByID(int32_t formID) const {
  if (fProjectFormList)
    if (VFormInfo* info = fProjectFormList->RetainFormInfo(formID)) return info;
  // Then the tables in number order (a subtable's forms are in its table's list).
  for (int16_t n = GetNextTableNo(0); n != 0; n = GetNextTableNo(n)) {
    VFormList* list = GetTableFormList(GetCritHandle(n));
    if (VFormInfo* info = list ? list->RetainFormInfo(formID) : nullptr) return info;
  }
  return nullptr;
}

bool VQ7Database::SetFormsTable(const std::vector<int32_t>& tables, const std::vector<int32_t>& forms,
                                int32_t target) {
  auto listOf = [this](int32_t table) {
    // A table number outside 1 to INT16_MAX, or one without a proxy, means the project list.
    VStrataTableProxy* proxy = table >= 1 && table <= INT16_MAX ? GetCritHandle(int16_t(table)) : nullptr;
    return proxy ? GetTableFormList(proxy) : GetProjectFormList();
  };
  // 1, 2. The target list and every distinct source list, locked together.
  VFormList* targetList = listOf(target);
  // Fails without a target list or when the two vectors differ in length.
  if (!targetList || tables.size() != forms.size()) return false;
  std::vector<VFormList*> lists{targetList};
  std::vector<VQ7UserLockObject> objects{{VQ7UserLock::kFormList, targetList->GetResourceID()}};
  for (int32_t table : tables) {
    VFormList* list = listOf(table);
    // Each list is locked once, however many forms come from it.
    if (!list || std::find(lists.begin(), lists.end(), list) != lists.end()) continue;
    lists.push_back(list);
    objects.emplace_back(VQ7UserLock::kFormList, list->GetResourceID());
  }
  // All the lists are locked in one call, waiting if another user holds them.
  auto lock = kelp::VRefPtr<VQ7UserLock>::Adopt(GetUserLockManager()->AcquireMultipleObjects(
      "LOCKED_CS_FormList", "LOCKED_CS_ExplainRetryLater", nullptr, kUserLockWait, nullptr, objects));
  if (!lock) return false;
  // 3. The form goes into the target list before it leaves its own: a form that one of the two
  // lists refuses stays where it was, never in neither.
  std::vector<kelp::VString> conflicts;
  bool moved = false;
  for (size_t i = 0; i < tables.size(); ++i) {
    VFormList* source = listOf(tables[i]);
    if (!source || source == targetList) continue;
    auto info = kelp::VRefPtr<VFormInfo>::Adopt(source->RetainFormInfo(forms[i]));
    if (!info) continue;
    const rform record = info->GetRecord();
    kelp::VString name;
    info->GetName(name);
    // A name clash leaves the form where it is and is reported below.
    if (targetList->GetFormIDFromName(name) != 0) {
      conflicts.push_back(name);
      continue;
    }
    // A form already in the target is skipped.
    if (targetList->GetFormIndexFromID(forms[i]) != -1) continue;
    targetList->AddFormWithLegacyInfo(forms[i], record, lock.Get());
    // The add failed, so the form is not removed from its source.
    if (targetList->GetFormIndexFromID(forms[i]) == -1) continue;
    source->Remove(forms[i], lock.Get());
    // If the removal did not take, the form is taken back out of the target so it is not in both
    // lists.
    if (source->GetFormIndexFromID(forms[i]) == -1)
      moved = true;
    else
      targetList->Remove(forms[i], lock.Get());
  }
  // 4.
  lock = nullptr;
  // 5. No group manager follows forms here, and no client tells a server (none is reached).
  // 6. The forms left in place, named.
  if (!conflicts.empty()) {
    kelp::VString text;
    // A built-in text is used when the localized string cannot be read.
    if (!gs(text, 682, 20)) text = kelp::VString("A form of the same name is already there:");
    for (size_t i = 0; i < conflicts.size(); ++i) text.AppendUTF8(i == 0 ? " " : ", ").AppendString(conflicts[i]);
    std::fprintf(stderr, "%s\n", text.ToUTF8().c_str());
  }
  // True if at least one form moved.
  return moved;
}

namespace {

// The list a form of table (the project's when none) is looked up in.
VFormList* FormListFor(const VQ7Database* database, VStrataTableProxy* table) {
  return table ? database->GetTableFormList(table) : database->GetProjectFormList();
}

}  // namespace

VFormInfo* VQ7Database::RetainFormInfo(VStrataTableProxy* table, int32_t formID) const {
  VFormList* list = FormListFor(this, table);
  return list ? list->RetainFormInfo(formID) : nullptr;
}

VFormInfo* VQ7Database::RetainFormInfo(VStrataTableProxy* table, const kelp::VString& name) const {
  VFormList* list = FormListFor(this, table);
  return list ? list->RetainFormInfo(name) : nullptr;
}

int32_t VQ7Database::GetFormIDFromName(VStrataTableProxy* table, const kelp::VString& name) const {
  VFormList* list = FormListFor(this, table);
  return list ? list->GetFormIDFromName(name) : 0;
}

VFormInfo* VQ7Database::RetainProjectFormInfo(const kelp::VString& name) const {
  return fProjectFormList ? fProjectFormList->RetainFormInfo(name) : nullptr;
}

VFormInfo* VQ7Database::RetainExportedProjectFormInfo(const kelp::VString& name) const {
  VFormInfo* info = RetainProjectFormInfo(name);
  // A project form that is not exported is released and hidden.
  if (info && info->GetRecord().exported == 0) {
    info->Release();
    info = nullptr;
  }
  return info;
}

VFormInfo* VQ7Database::RetainComponentExportedProjectFormInfo(const kelp::VString& name) const {
  for (const auto& component : fComponents) {
    // Components are searched in load order, and the first exported form with the name wins.
    if (VFormInfo* info = component->RetainExportedProjectFormInfo(name)) return info;
  }
  return nullptr;
}

VFormInfo* VQ7Database::RetainRunnableProjectFormInfo(const kelp::VString& name) const {
  if (VFormInfo* info = RetainProjectFormInfo(name)) return info;
  return RetainComponentExportedProjectFormInfo(name);
}


VQ7Database* VQ7Database::GetNthComponent(int32_t i) const {
  // The index is 1-based; anything out of range gives null.
  return i >= 1 && size_t(i) <= fComponents.size() ? fComponents[size_t(i - 1)].Get() : nullptr;
}

void VQ7Database::SetOwnPluginList(VQ7PluginList* list, kelp::IRefCountable* reference) {
  // The reference is dropped whenever the list is null.
  fPluginsReference.Set(list ? reference : nullptr);
  fPlugins = list;
}

void VQ7Database::ReleasePlugins() {
  // Components are released last loaded first, then this database's own plug-ins.
  for (auto it = fComponents.rbegin(); it != fComponents.rend(); ++it) (*it)->ReleasePlugins();
  fPlugins = nullptr;
  fPluginsReference = nullptr;
  fPluginsReleased = true;
}

void SetQ7CurrentUserKind(EQ7UserKind kind) { sCurrentUserKind.store(kind); }
EQ7UserKind GetQ7CurrentUserKind() {
  Q7CurrentUserKindSource source = sCurrentUserKindSource.load();
  // A set source function overrides the stored kind.
  return source ? source() : sCurrentUserKind.load();
}
void SetQ7CurrentUserKindSource(Q7CurrentUserKindSource source) { sCurrentUserKindSource.store(source); }

void VQ7Database::SetSettings(kelp::VValueBag* settings) {
  fSettings.Set(settings);
  // "design_acces" and "default_user" follow the settings.
  if (fSecurityManager) fSecurityManager->UpdateFromSettings(settings);
}

kelp::VValueBag* VQ7Database::GetSettingsForWriting() {
  // The empty bag goes through SetSettings, so an open security manager sees it too.
  if (!fSettings) SetSettings(kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag()).Get());
  return fSettings.Get();
}

bool VQ7Database::WithDotSyntax() const {
  if (!fSettings || !fTokenizationLevel) return false;
  // Without the setting, dot syntax follows the tokenization level: level 23 or higher turns it
  // on.
  return GetMiscSetting(fSettings.Get(), "accept_dot_syntax").value_or(*fTokenizationLevel > 22);
}

namespace {

// Written at start-up, read by every process afterwards.
std::atomic<int16_t> sScriptZero{u'0'};
// 0 until SetScriptAppsParameters is called.
std::atomic<int16_t> sScriptNext{0};

}  // namespace

void GetScriptAppsParameters(int16_t& zero, int16_t& next) {
  // The two values are loaded one by one, not as a pair.
  zero = sScriptZero.load(std::memory_order_relaxed);
  next = sScriptNext.load(std::memory_order_relaxed);
}

void SetScriptAppsParameters(int16_t zero, int16_t next) {
  sScriptZero.store(zero, std::memory_order_relaxed);
  sScriptNext.store(next, std::memory_order_relaxed);
}

const kelp::VUUID& VQ7Database::GetClientUUID() const {
  // Always the same default UUID.
  static const kelp::VUUID none;
  return none;
}
