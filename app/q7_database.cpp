// VQ7Database: the settings the tokenizer reads, and the application's script-digit settings.
#include "app/q7_database.h"

#include <atomic>
#include <cstring>

#include "core/text/legacy_handles.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "plugins/plugin_host.h"
#include "structure/method_list.h"
#include "structure/pseudo_res_strata.h"
#include "structure/security_manager.h"
#include "structure/structure.h"

namespace {

// The application database is process-wide, and atomic so that any thread can read it. The
// destructor clears it only when it still points at that database.
std::atomic<VQ7Database*> sApplicationDatabase{nullptr};
std::atomic<EQ7UserKind> sCurrentUserKind{EQ7UserKind::kPlainUser};

}  // namespace

// The structure gets a back pointer to this database. The resource manager starts with an
// in-memory container at the bottom of its chain. The ID is the string of a newly generated UUID.
// The storage object is given a storage locker, and the constructor's own reference to the locker
// ends on return.
VQ7Database::VQ7Database()
    : fStructure(kelp::VRefPtr<VQ7Structure>::Adopt(new VQ7Structure(this))),
      fMethods(kelp::VRefPtr<VMethodList_resource>::Adopt(new VMethodList_resource())) {
  fResourceManager = std::make_unique<CPseudoResManager>();
  fResourceManager->AddResFile(new VMemoryResContainer(fResourceManager.get()));
  kelp::VUUID id;
  id.Regenerate();
  id.GetString(fID);
  fStorage = kelp::VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  auto locker = kelp::VRefPtr<kelp::VStorageLocker>::Adopt(new kelp::VStorageLocker());
  fStorage->SetStorageLocker(locker.Get());
}

// An empty id or no application database gives null. Only the application database and its direct
// components, in positions 1 to CountComponents, are searched.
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

// The storage is emptied first, because values that processes left there may refer back to this
// database.
VQ7Database::~VQ7Database() {
  // What processes left in the storage may refer to itself.
  if (fStorage) fStorage->ClearAll();
  CloseSecurityManager();
  fSecurityManager = nullptr;
  VQ7Database* self = this;
  // compare_exchange clears the application database, and removes the application structure, only
  // when this database is the registered one. A database registered by someone else is left in
  // place.
  if (sApplicationDatabase.compare_exchange_strong(self, nullptr)) SetApplicationStructure(nullptr);
  // Every container the manager created is closed at the very end, after the security data has
  // been saved through BaseClosed.
  for (CPseudoResContainer* container : fResourceManager->GetCreatedFiles()) container->Close(true);
}

CPseudoResStrata* VQ7Database::OpenResources(CStrataBase* base, bool readOnly) {
  CPseudoResStrata* container = fResourceManager->OpenStrata(nullptr, base, readOnly);
  if (container) fResourceManager->SetDBResFalse(container);
  return container;
}

// The manager is made once. It runs BaseOpened and then UpdateVersion, and later calls return the
// same manager.
VSecurityManager* VQ7Database::OpenSecurityManager() {
  if (!fSecurityManager) {
    fSecurityManager = kelp::VRefPtr<VSecurityManager>::Adopt(new VSecurityManager(this));
    fSecurityManager->BaseOpened();
    fSecurityManager->UpdateVersion();
  }
  return fSecurityManager.Get();
}

// The manager is kept; its reference is released only in the destructor.
void VQ7Database::CloseSecurityManager() {
  if (fSecurityManager) fSecurityManager->BaseClosed();
}

void VQ7Database::SetApplicationDatabase(VQ7Database* database) {
  sApplicationDatabase.store(database);
  // A null database clears both the application database and the application structure.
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

VVirtualStructure* VQ7Database::GetVirtualStructure(bool forLanguage) const {
  return fStructure->GetVirtualStructure(forLanguage);
}

// These free functions give null or 0 for a null database instead of calling through it.
VStrataTableProxy* GetCritHandle(VQ7Database* database, int16_t table) {
  return database ? database->GetCritHandle(table) : nullptr;
}

int16_t GetLastTableNo(VQ7Database* database) { return database ? database->GetLastTableNo() : 0; }

int16_t GetNextTableNo(VQ7Database* database, int16_t after) { return database ? database->GetNextTableNo(after) : 0; }

void VQ7Database::SetMethodList(VMethodList_resource* list) {
  // A null list is ignored, which keeps the method list never null.
  if (list) fMethods.Set(list);
}

VMethodList_resource* VQ7Database::GetMethodList() const { return fMethods.Get(); }

// The database's own methods win whether or not they are shared. A component's method that is
// found but not shared is released, and the search goes on with the next component.
VMethodInfo_resource* VQ7Database::RetainRunnableMethodInfo(const kelp::VString& name) const {
  if (VMethodInfo_resource* method = fMethods->RetainMethodByName(name)) return method;
  for (const auto& component : fComponents) {
    VMethodInfo_resource* method = component->GetMethodList()->RetainMethodByName(name);
    if (method && method->IsShared()) return method;
    if (method) method->Release();
  }
  return nullptr;
}

int32_t VQ7Database::GetMethodIDFromName(const kelp::VString& name) const {
  VMethodInfo_resource* method = fMethods->RetainMethodByName(name);
  if (!method) return -1;
  int32_t id = method->GetID();
  method->Release();
  return id;
}

VMethodInfo_resource* VQ7Database::RetainMethodInfo(const kelp::VString& name) const {
  return fMethods->RetainMethodByName(name);
}

// Numbers outside 1 to 16 are ignored on set and read as 0. Slot 0 of the 17-entry array stays
// unused.
void VQ7Database::SetDatabaseMethodID(int16_t number, int32_t id) {
  if (number >= 1 && number <= 16) fDatabaseMethodIDs[number] = id;
}

int32_t VQ7Database::GetDatabaseMethodID(int16_t number) const {
  return number >= 1 && number <= 16 ? fDatabaseMethodIDs[number] : 0;
}

// Each token line is copied into a new handle of its exact size. On the first allocation failure,
// every handle in outLines is freed and outLines is cleared, so the caller should pass it empty.
bool VQ7Database::LoadMethodTokenLines(int32_t methodNumber, std::vector<char**>& outLines,
                                       bool& outByteOrderError) const {
  outByteOrderError = false;
  VMethodInfo_resource* method = fMethods->RetainMethodByID(methodNumber);
  if (!method) return false;
  bool loaded = true;
  for (const std::vector<uint8_t>& bytes : method->GetTokenLines()) {
    char** line = nouvhandle(int64_t(bytes.size()), 0);
    if (!line) {
      loaded = false;
      break;
    }
    if (!bytes.empty()) std::memcpy(*line, bytes.data(), bytes.size());
    outLines.push_back(line);
  }
  method->Release();
  if (!loaded) {
    for (char** line : outLines) effhandle(line);
    outLines.clear();
  }
  return loaded;
}

// Null and the database itself are ignored. Duplicates are not checked, so adding a component
// twice lists it twice.
void VQ7Database::AddComponent(VQ7Database* component) {
  if (component && component != this) fComponents.emplace_back(component);
}

// The application database itself is never a component of itself, and without an application
// database nothing is a component.
bool VQ7Database::IsComponent() const {
  VQ7Database* application = GetApplicationDatabase();
  if (!application || application == this) return false;
  for (int32_t i = 1; i <= application->CountComponents(); ++i)
    if (application->GetNthComponent(i) == this) return true;
  return false;
}

VQ7Database* VQ7Database::GetHostDatabase() { return IsComponent() ? GetApplicationDatabase() : this; }

VQ7Database* VQ7Database::GetNthComponent(int32_t i) const {
  return i >= 1 && size_t(i) <= fComponents.size() ? fComponents[size_t(i - 1)].Get() : nullptr;
}

void VQ7Database::SetPluginList(VQ7PluginList* list) { fPlugins.Set(list); }

// Without its own list, the database answers with the application's plug-in list.
VQ7PluginList* VQ7Database::GetPluginList() const { return fPlugins ? fPlugins.Get() : GetApplicationPluginList(); }

int32_t VQ7Database::CountPlugins() const { return GetPluginList()->CountPlugins(); }

VQ7Plugin* VQ7Database::GetNthPlugin(int32_t n) const { return GetPluginList()->GetNthPlugin(n); }

void SetQ7CurrentUserKind(EQ7UserKind kind) { sCurrentUserKind.store(kind); }
EQ7UserKind GetQ7CurrentUserKind() { return sCurrentUserKind.load(); }

// The settings are retained. An open security manager is updated from them at once.
void VQ7Database::SetSettings(kelp::VValueBag* settings) {
  fSettings.Set(settings);
  // "design_acces" and "default_user" follow the settings.
  if (fSecurityManager) fSecurityManager->UpdateFromSettings(settings);
}

// With level 23 and no "accept_dot_syntax" setting this gives true, and with level 22 false. A
// stored setting wins over the level either way.
bool VQ7Database::WithDotSyntax() const {
  if (!fSettings || !fTokenizationLevel) return false;
  if (const kelp::VValueBag* database = fSettings->GetUniqueElement(kelp::VString("database")))
    if (const kelp::VValueBag* misc = database->GetUniqueElement(kelp::VString("misc"))) {
      bool accept = false;
      if (misc->GetBool(kelp::VString("accept_dot_syntax"), accept)) return accept;
    }
  return *fTokenizationLevel > 22;
}

namespace {

// Written at start-up, read by every process afterwards.
std::atomic<int16_t> sScriptZero{u'0'};
std::atomic<int16_t> sScriptNext{0};

}  // namespace

// The two values are loaded separately with relaxed order. A read that races a set may see one new
// value and one old value.
void GetScriptAppsParameters(int16_t& zero, int16_t& next) {
  zero = sScriptZero.load(std::memory_order_relaxed);
  next = sScriptNext.load(std::memory_order_relaxed);
}

// Stores both values without ordering between them; start-up sets them before processes read them.
void SetScriptAppsParameters(int16_t zero, int16_t next) {
  sScriptZero.store(zero, std::memory_order_relaxed);
  sScriptNext.store(next, std::memory_order_relaxed);
}

