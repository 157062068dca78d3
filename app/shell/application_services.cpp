// The headless records of the application's services.
#include "app/shell/application_services.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include "app/shell/core_application.h"
#include "web/web_services.h"

namespace {

// Each record is named by its step. Init reports the name, and DeInit reports the name followed by
// ".end".
VQ7ServiceRecord sSSL("ssl");
VQ7ServiceRecord sNetwork("network");
VQ7ServiceRecord sAuthorization("authorization");
VQ7ServiceRecord sProxy("proxy");
VQ7ServiceRecord sTCPSessions("tcp-sessions");
VQ7ServiceRecord sContextMenu("document-area-menu");
VQ7ServiceRecord sActionController("document-area-actions");
// The array is indexed by EQ7ToolboxService, so its order must follow the enum. The static_assert
// checks only the count.
VQ7ServiceRecord sToolbox[] = {VQ7ServiceRecord("pictures"),        VQ7ServiceRecord("xml-parser"),
                               VQ7ServiceRecord("shell-services"),  VQ7ServiceRecord("spell-checker"),
                               VQ7ServiceRecord("interface-looks"), VQ7ServiceRecord("text-area-menu"),
                               VQ7ServiceRecord("panels")};
static_assert(std::size(sToolbox) == size_t(EQ7ToolboxService::kCount));

// Atomics let the network settings be set and read from any thread without a data race.
std::atomic<int32_t> sTimeOut{0};
std::atomic<int32_t> sServerPort{0};

}  // namespace

// Init always succeeds and reports its step on every call. DeInit reports only after an Init, so a
// second DeInit says nothing.
bool VQ7ServiceRecord::Init() {
  fInitialized = true;
  NotifyQ7StartupStep(fName);
  return true;
}

void VQ7ServiceRecord::DeInit() {
  if (!fInitialized) return;
  fInitialized = false;
  std::string step = std::string(fName) + ".end";
  NotifyQ7StartupStep(step.c_str());
}

bool SecurityStub::InitSecurityLibrary() {
  bool usable = sSSL.Init();
  // Availability follows the record's Init, which always answers true.
  SetSecurityLibraryAvailable(usable);
  return usable;
}
void SecurityStub::CloseSecurityLibrary() {
  sSSL.DeInit();
  SetSecurityLibraryAvailable(false);
}

void initcommcode() { sNetwork.Init(); }
void NC_SetTimeOut(int32_t seconds) { sTimeOut.store(seconds); }
int32_t NC_GetTimeOut() { return sTimeOut.load(); }
void SetServerPortNumber(int32_t port) { sServerPort.store(port); }
int32_t GetServerPortNumber() { return sServerPort.load(); }

// For example, with soft 1024, hard 4096 and a limit of 8192, both limits are asked for 8192. If
// the system refuses, the hard limit stays 4096 and the soft one becomes 4096. Infinite limits are
// left alone. The answer is 0 only when the first getrlimit fails.
uint64_t RaiseOpenFilesLimit(uint64_t limit) {
  rlimit current{};
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) return 0;
  rlimit wanted = current;
  // The hard limit goes up only as far as the process may raise it; neither limit comes down.
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < limit) wanted.rlim_max = limit;
  if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur < limit) wanted.rlim_cur = limit;
  if (wanted.rlim_max != current.rlim_max || wanted.rlim_cur != current.rlim_cur) {
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
      // Not allowed to raise the hard limit: the soft one goes as far as the hard one allows.
      wanted.rlim_max = current.rlim_max;
      if (wanted.rlim_max != RLIM_INFINITY) wanted.rlim_cur = std::min<rlim_t>(wanted.rlim_cur, wanted.rlim_max);
      setrlimit(RLIMIT_NOFILE, &wanted);
    }
  }
  // The limits are read again, so the answer is the soft limit actually in force, whichever
  // request succeeded.
  getrlimit(RLIMIT_NOFILE, &current);
  return current.rlim_cur;
}

void AuthorizationHelpers::Init() { sAuthorization.Init(); }
void AuthorizationHelpers::DeInit() { sAuthorization.DeInit(); }

void kelp::VProxyManager::Init() { sProxy.Init(); }
void kelp::VProxyManager::DeInit() { sProxy.DeInit(); }

// The manager is built once, but each call runs Init again, and so reports its step again.
kelp::VTCPSessionManager* kelp::VTCPSessionManager::Get() {
  static VTCPSessionManager manager;
  sTCPSessions.Init();
  return &manager;
}
void kelp::VTCPSessionManager::Stop() { sTCPSessions.DeInit(); }

void VFormObjectWrite_ContextMenu::Init() { sContextMenu.Init(); }
void VFormObjectWrite_ContextMenu::DeInit() { sContextMenu.DeInit(); }
bool VFormObjectWrite_ContextMenu::IsInitialized() { return sContextMenu.IsInitialized(); }
void VFormObjectWriteActionController::Init() { sActionController.Init(); }
void VFormObjectWriteActionController::DeInit() { sActionController.DeInit(); }
bool VFormObjectWriteActionController::IsInitialized() { return sActionController.IsInitialized(); }

// service must be one of the seven named values; kCount is the array's size, not an index.
VQ7ServiceRecord& GetToolboxService(EQ7ToolboxService service) { return sToolbox[size_t(service)]; }

// No activity exists here, so the release receives null and does nothing.
void* CreateNSActivityDisablingAppNap() { return nullptr; }
void NSReleaseActivity(void*) {}
