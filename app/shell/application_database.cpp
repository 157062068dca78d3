// VQ7Database_application_impl: the application database's members, name, accessors and teardown.
#include "app/shell/application_database.h"
#include "tools/maintenance/compact_tools.h"
#include "components/http/http_server_component.h"

#include <atomic>

#include "app/shell/database_menus.h"
#include "app/shell/database_services.h"
#include "app/shell/startup_parameters.h"
#include "core/text/localization_manager.h"
#include "data/trigger_manager.h"
#include "design/compiler/compiler_error_list.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "language/runtime/parameter_list.h"
#include "language/syntax/editor/break_manager.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/os/vresource_chain.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/pseudo_resources.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"
#include "structure/user_lock.h"
#include "language/runtime/database_language.h"
#include "web/proc_info_manager.h"

// Set elsewhere; the destructor resets it only when it still points at the database being
// destroyed, so closing another database leaves it alone.
VQ7Database_application_impl* gDatabase_application = nullptr;

namespace {

// A single function pointer whose loads and stores are atomic; null means no one is told of
// teardown steps.
std::atomic<ApplicationDatabaseTeardownListener> sTeardownListener{nullptr};

// Calls the listener, when one is set, with the name of the step just finished; each name passed
// in this file is a string literal.
void TellTeardownStep(const char* step) {
  if (ApplicationDatabaseTeardownListener listener = sTeardownListener.load()) listener(step);
}

// Passed as the flush reason both by the destructor and by FlushStructure.
constexpr kelp::sLONG kFlushAll = 206;

}  // namespace

// Passing null stops later notifications; a new listener replaces the previous one.
void SetApplicationDatabaseTeardownListener(ApplicationDatabaseTeardownListener listener) {
  sTeardownListener.store(listener);
}

// A remote database takes the server's name. A local one takes its package folder's name without
// the package extension, so a folder named Sales plus "." plus that extension gives Sales;
// otherwise it takes the structure file's name. Without an existing structure file the name stays
// empty.
VQ7Database_application_impl::VQ7Database_application_impl(VDatabaseStartupParameters* parameters,
                                                           bool structureConverted, bool remote)
    : VQ7Database_application(remote), fParameters(parameters), fStructureConverted(structureConverted) {
  if (remote) {
    if (parameters) parameters->GetServerName(fDatabaseName);
  } else if (kelp::VFile* structure = parameters ? parameters->GetStructureFile() : nullptr; structure && structure->Exists()) {
    kelp::VFilePath folder = structure->GetPath();
    folder.ToParent();
    kelp::VString folderName;
    folder.GetName(folderName);
    kelp::VString ending(".");
    ending.AppendString(kelp::VString(kPackageExtension));
    // The strict length check keeps a folder named only "." plus the extension from becoming an
    // empty name.
    if (folderName.GetLength() > ending.GetLength() && folderName.EndsWith(ending)) {
      fDatabaseName = folderName;
      fDatabaseName.Truncate(folderName.GetLength() - ending.GetLength());
    } else {
      structure->GetName(fDatabaseName);
    }
  }
  SetName(fDatabaseName);
  // Each instance gets a fresh client identifier.
  fClientUUID.Regenerate();
}

VQ7Database_application_impl::~VQ7Database_application_impl() {
  // Retained first so the base stays alive until step 12 hands it to CloseAndRelease.
  kelp::VRefPtr<CStrataBase> base(GetStrataBase());
  fOpeningBase = nullptr;
  // Cleared only when it points at this database's own parameter record.
  if (hparam == &GetParameterRecord()) hparam = nullptr;
  auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (gDatabase_application == this) {
    // What the maintenance tools remember of their last runs belongs to the database closing.
    VerifyDataTools::ResetLastOperationInfos();
    CompactDataTools::ResetLastOperationInfos();
    gDatabase_application = nullptr;
  }
  // Method changes no longer reach the published prototypes of a database that is closing.
  Soap_DeInitProcInfoManager(this);
  // Its breakpoints (saved in its resources) and its compiler's errors go with it.
  ABreakManager::ForgetDatabase(this);
  ForgetDatabaseCompiler(this);

  // 1. The settings layers, the menus and the plug-in list.
  fUserDataFileSettings = nullptr;
  fUserSettings = nullptr;
  fStructureSettings = nullptr;
  fMenuList.reset();
  TellTeardownStep("settings");
  // 2. The components.
  while (CountComponents() > 0) RemoveLastComponent();
  TellTeardownStep("components");
  // 3. The table proxies and subtable proxies.
  GetStructure()->CloseStrataStructure();
  TellTeardownStep("table proxies");
  // 5. The language root.
  SetLanguageRoot(nullptr);
  TellTeardownStep("language root");
  // 6. The engine's trigger callback, before the base can close (the structure no longer answers it).
  UninstallTriggerManager(base.Get());
  TellTeardownStep("trigger manager");
  // 7. The engine's background tasks.
  if (manager) manager->StopBackgroundTasks(0);
  TellTeardownStep("background tasks");
  // 8. The parameters record.
  SetParameterRecord({});
  // 9. The users and groups are saved while their design resources are open; a local database then
  // closes its design resources before its engine base.
  CloseSecurityManager();
  // Fetched once: a local database closes these before the engine base (step 9), a remote one
  // after it (step 13).
  CPseudoResContainer* resources = GetResourceManager()->GetDBResFile();
  if (!IsRemote() && resources) {
    resources->Close(true);
    TellTeardownStep("design resources");
  }
  // 10. The start-up parameters.
  fParameters = nullptr;
  // 11. The engine's cache.
  if (manager) manager->FlushCache(true, false, kFlushAll);
  TellTeardownStep("flush");
  // 12. The engine base, without waiting.
  if (base) {
    // Forget passes this reference to CloseAndRelease, so the smart pointer does not release the
    // base a second time.
    base.Forget()->CloseAndRelease(false);
    TellTeardownStep("engine base");
  }
  // 13. A remote database closes its design resources after the engine base.
  if (IsRemote() && resources) {
    resources->Close(true);
    TellTeardownStep("design resources");
  }
  // 15, 16. The files, the named references.
  SetStructureFilePath(kelp::VFilePath());
  SetDataFilePath(kelp::VFilePath());
  {
    // Taken because SetNamedReference and GetNamedReference lock the same mutex.
    std::lock_guard lock(fLock);
    fNamedReferences.clear();
  }
  TellTeardownStep("named references");
  // 17. The database object's own members go with it.
}

// A remote database answers with the name it stored; a local one with the inherited answer.
void VQ7Database_application_impl::GetStructureFileName(kelp::VString& outName) const {
  if (IsRemote())
    outName = fStructureFileName;
  else
    VQ7Database::GetStructureFileName(outName);
}

// Remote example: "Sales.Q7D" with withoutExtension gives "Sales"; ".Q7D" alone stays unchanged
// because the name must be longer than the ending.
void VQ7Database_application_impl::GetDataFileName(kelp::VString& outName, bool withoutExtension) const {
  if (!IsRemote()) return VQ7Database::GetDataFileName(outName, withoutExtension);
  outName = fDataFileName;
  kelp::VString ending(".");
  ending.AppendString(kelp::VString(u"Q7D"));
  if (withoutExtension && outName.GetLength() > ending.GetLength() && outName.EndsWith(ending))
    outName.Truncate(outName.GetLength() - ending.GetLength());
}

// The stored database name, with _RemoveStructureExtension applied when asked.
void VQ7Database_application_impl::GetName(kelp::VString& outName, bool withoutExtension) const {
  outName = fDatabaseName;
  if (withoutExtension) _RemoveStructureExtension(outName);
}

// Visibility goes by the token's membership of the object's group.
bool VQ7Database_application_impl::IsObjectVisible(uint32_t type, int32_t id, int32_t group,
                                                   VSecurityToken* token) const {
  return VQ7Database::IsObjectVisible(type, id, group, token);
}

// Free access: no security manager, every process works as the Designer, who passes every group.
bool VQ7Database_application_impl::IsObjectViewable(uint32_t, int32_t, int32_t, VSecurityToken*) const {
  return GetSecurityManager() == nullptr;
}
bool VQ7Database_application_impl::IsObjectEditable(uint32_t, int32_t, int32_t, VSecurityToken*) const {
  return GetSecurityManager() == nullptr;
}
bool VQ7Database_application_impl::IsObjectDeletable(uint32_t, int32_t, int32_t, VSecurityToken*) const {
  return GetSecurityManager() == nullptr;
}

void VQ7Database_application_impl::FlushData(bool wait, bool emptyCache, int32_t reason) {
  // A remote database flushes nothing here.
  if (!IsRemote()) VQ7Database::FlushData(wait, emptyCache, reason);
}

// Runs only when the host-event switch is on and a context is given. Components are numbered from
// 1, and each gets its own two-cell parameter list holding the event in cell 1; the count is
// reread on every pass.
void VQ7Database_application_impl::ExecuteComponentsOnHostDatabaseEvent(VDBLanguageContext* context, int32_t event) {
  if (!fExecuteHostDatabaseEvent || !context) return;
  for (int32_t i = 1; i <= CountComponents(); ++i) {
    VLanguageParameterList cells(2, kCV_Undefined);
    cells.SetLong(1, event);
    if (VQ7Database* component = GetNthComponent(i)) ExecuteDatabaseMethod(component, context, 15, 1, cells.GetCells());
  }
}

void VQ7Database_application_impl::FlushStructure(bool wait) {
  // Flushes the whole engine cache for every base the manager holds, without emptying it.
  auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (manager) manager->FlushCache(wait, false, kFlushAll);
}

// Walks tables from GetNextTableNo(0) until it returns 0, skipping those without a proxy, and
// stops at the first valid field; tables with no fields, or only invalid ones, never count.
bool VQ7Database_application_impl::HasAtLeastOneValidTableWithOneField() const {
  for (int16_t n = GetNextTableNo(0); n != 0; n = GetNextTableNo(n)) {
    VStrataTableProxy* table = GetCritHandle(n);
    for (kelp::sWORD field = 1; table && field <= table->CountFields(); ++field)
      if (table->IsFieldValid(field)) return true;
  }
  return false;
}

// The elapsed time is now minus the opening time in milliseconds: opened at 1000 ms and asked at
// 4500 ms gives 3500 ms. An unset opening time gives a zero duration.
void VQ7Database_application_impl::GetOpeningTime(kelp::VTime& outTime, kelp::VDuration* outSinceOpening) const {
  outTime = fOpeningTime;
  if (!outSinceOpening) return;
  if (fOpeningTime.IsNull())
    *outSinceOpening = kelp::VDuration();
  else
    outSinceOpening->FromNbMilliseconds(kelp::VTime::Now().GetMilliseconds() - fOpeningTime.GetMilliseconds());
}

// Clamped to at least 60 seconds: 30 stores and returns 60, while 90 stays 90.
int32_t VQ7Database_application_impl::SetRegisterPolling(int32_t seconds) {
  fRegisterPolling = seconds < 60 ? 60 : seconds;
  return fRegisterPolling;
}

namespace {

// The three settings getters return null unless the caller's lock holds the database-settings
// lock.
bool HoldsSettings(VQ7UserLock* lock) { return lock && lock->IsAcquired(VQ7UserLock::kDatabaseSettings, 0); }

}  // namespace

kelp::VValueBag* VQ7Database_application_impl::GetStructureSettings(VQ7UserLock* lock) const {
  return HoldsSettings(lock) ? fStructureSettings.Get() : nullptr;
}

kelp::VValueBag* VQ7Database_application_impl::GetUserSettings(VQ7UserLock* lock) const {
  return HoldsSettings(lock) ? fUserSettings.Get() : nullptr;
}

kelp::VValueBag* VQ7Database_application_impl::GetUserDataFileSettings(VQ7UserLock* lock) const {
  return HoldsSettings(lock) ? fUserDataFileSettings.Get() : nullptr;
}

// Replaces the data-file layer; null clears it.
void VQ7Database_application_impl::SetUserDataFileSettings(kelp::VValueBag* settings) {
  fUserDataFileSettings = kelp::VRefPtr<kelp::VValueBag>(settings);
}

// Releases each non-null object once, then empties the list so a second run releases nothing.
void VMessageReleaseObjects::DoExecute() {
  for (kelp::IRefCountable* object : fObjects)
    if (object) object->Release();
  fObjects.clear();
}

// Returns true only when the settings' server element holds a non-empty publication name;
// otherwise outName falls back to the database name without extension and the result is false.
bool VQ7Database_application_impl::GetPublishingName(kelp::VString& outName) const {
  outName.Clear();
  if (kelp::VValueBag* settings = GetSettings())
    if (const kelp::VValueBag* server = settings->GetUniqueElement(kelp::VString("server")))
      server->GetString(kelp::VString("publication_name"), outName);
  if (!outName.IsEmpty()) return true;
  GetName(outName, true);
  return false;
}

// No restart is made: null options give error 3 and any others kNoServerError.
kelp::VError VQ7Database_application_impl::SendRestartServerRequest(kelp::VValueBag* options, bool) {
  if (!options) return kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);
  return kelp::MakeVError(kelp::kCOMPONENT_KELP, kNoServerError);
}

kelp::VError VQ7Database_application_impl::SendCancelShutdownServerRequest(bool) {
  return kelp::MakeVError(kelp::kCOMPONENT_KELP, kNoServerError);
}

// The replaced object moves into a holder declared before the lock, so it is destroyed after the
// lock is released. The map owns the new object; null only removes the name.
void VQ7Database_application_impl::SetNamedReference(const kelp::VString& name, kelp::VObject* object) {
  std::unique_ptr<kelp::VObject> replaced;
  std::lock_guard lock(fLock);
  auto found = fNamedReferences.find(name);
  if (found != fNamedReferences.end()) {
    replaced = std::move(found->second);
    fNamedReferences.erase(found);
  }
  if (object) fNamedReferences.emplace(name, object);
}

// The pointer stays owned by the map and is only good until its name is replaced or the references
// are cleared.
kelp::VObject* VQ7Database_application_impl::GetNamedReference(const kelp::VString& name) const {
  std::lock_guard lock(fLock);
  auto found = fNamedReferences.find(name);
  return found == fNamedReferences.end() ? nullptr : found->second.get();
}
