// The application's answers on the current user (from the login tokens of the processes and the
// application database's security manager), the callbacks it serves to outside components, and the
// standard actions it handles itself.
#include <cstdio>

#include "app/shell/application.h"
#include "app/shell/application_database.h"
#include "app/shell/headless_environment.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"
#include "process/controller_task.h"
#include "process/q7_event_direct.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/task_queries.h"
#include "structure/q7_folders.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "ui/window_manager.h"

using kelp::VRefPtr;
using kelp::VString;

bool gCanGoUserMode = false;

bool okstruct() {
  VQ7Application* application = VQ7Application::sSingleton;
  return application && application->IsDesignModeAllowed(0);
}

bool okselecticon(VWindowRecord* window) {
  if (enback) return false;
  if (!window) return GetFrontProcessQ7(false) == theprocessid;
  return window == GetFrontDocumentQ7Window() && IsMenuHandler(window);
}

bool OKUserMode() {
  VQ7Application* application = VQ7Application::sSingleton;
  return application && application->IsUserModeAllowed(0);
}

namespace {

constexpr kelp::VError kNoSuchFolder = kelp::MakeVError(kelp::kCOMPONENT_KELP, 650);

// The user the calling code acts for: the calling process's login token. Without one: outFree when
// no rights are protected (no database open, no security manager, free access: every login would be
// the Designer's); otherwise, for code outside the language processes (the main loop's), the first
// process's token. A language process that has not logged in stays nobody rather than borrowing the
// first process's rights.
VRefPtr<VSecurityToken> CurrentUserToken(bool& outFree) {
  outFree = false;
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  if (process) {
    if (auto token = VRefPtr<VSecurityToken>::Adopt(process->GetLoginToken())) return token;
  }
  VQ7Database_application_impl* database = gDatabase_application;
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  if (!database || !security || security->IsFreeAccess()) {
    outFree = true;
    return nullptr;
  }
  if (process) return nullptr;
  auto first = VRefPtr<VQ7Task>::Adopt(GetQ7Task(1));
  return first ? VRefPtr<VSecurityToken>::Adopt(first->GetLoginToken()) : nullptr;
}

constexpr int32_t kDesignerID = 1;

kelp::VError FolderPath(KindQ7Folder kind, kelp::VFilePath& path) {
  VQ7Database* database = gDatabase_application;
  if (!database) return kNoSuchFolder;
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kind, false, database));
  if (!folder || folder->GetPath().IsEmpty()) return kNoSuchFolder;
  path = folder->GetPath();
  return kelp::VE_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The current user

int32_t VQ7Application::GetCurrentUserID() {
  bool free = false;
  VRefPtr<VSecurityToken> token = CurrentUserToken(free);
  if (token) return token->GetUserID();
  return free ? kDesignerID : 0;
}

void VQ7Application::GetCurrentUserName(VString& name) {
  name.Clear();
  VQ7Database_application_impl* database = gDatabase_application;
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  int32_t id = GetCurrentUserID();
  if (security && id != 0) security->GetUserNameByID(id, name);
}

int32_t VQ7Application::GetCurrentUserDefaultOwner() {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  auto token = VRefPtr<VSecurityToken>::Adopt(process ? process->GetLoginToken() : nullptr);
  return token ? token->GetDefaultOwner() : 0;
}

bool VQ7Application::IsCurrentUserDesigner() {
  bool free = false;
  VRefPtr<VSecurityToken> token = CurrentUserToken(free);
  return token ? token->IsDesigner() : free;
}

bool VQ7Application::IsCurrentUserAdmin() {
  bool free = false;
  VRefPtr<VSecurityToken> token = CurrentUserToken(free);
  return token ? token->IsAdmin() : free;
}

bool VQ7Application::IsCurrentUserInGroup(int32_t group, VSecurityToken* token) {
  if (group == VSecurityManager::EVERYONE) return true;
  if (token) return token->IsInGroup(group);
  bool free = false;
  VRefPtr<VSecurityToken> current = CurrentUserToken(free);
  return current ? current->IsInGroup(group) : free;
}

// ---------------------------------------------------------------------------------------------
// Callbacks of outside components

void VQ7Application::SignalCriticalNetworkError(kelp::VError error) {
  VQ7ControllerTask::DeliverCriticalNetworkError(gDatabase_application, error);
}

kelp::VError VQ7Application::GetDBResourcePath(kelp::VFilePath& path) {
  return FolderPath(kQ7Folder_DatabaseResources, path);
}

kelp::VError VQ7Application::GetDatabasePath(kelp::VFilePath& path) {
  return FolderPath(kQ7Folder_DatabaseFolder, path);
}

// ---------------------------------------------------------------------------------------------
// Standard actions

bool VQ7Application::IAH_InvokeAction(const VString& name) {
  if (name == VString("msc")) {
    VQ7Database_application_impl* database = gDatabase_application;
    if (database && database->IsRemote()) return true;
    if (IsCurrentUserAdmin()) {
      MSC_Verify::Show(0, nullptr);
      fLastCommandAnswer = VString("The maintenance and security center is not available without a display");
    }
    return true;
  }
  if (name == VString("userMode") || name == VString("design")) {
    if (gCanGoUserMode) quitglobal = 1;
    return true;
  }
  if (name == VString("databaseSettings")) {
    if (gDatabase_application) _AnswerNotAvailable("The database settings");
    return true;
  }
  return VQ7CoreApplication::IAH_InvokeAction(name);
}

void VQ7Application::IAH_GetActionsStatus(std::map<VString, bool>& states) {
  for (const char* name : {"msc", "design", "userMode", "databaseSettings"}) states.erase(VString(name));
  VQ7CoreApplication::IAH_GetActionsStatus(states);
}
