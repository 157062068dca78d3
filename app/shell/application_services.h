// The services the application prepares at start and ends at quit, as far as they exist headless.
// Each is a record of its state with Init and DeInit (the start and quit steps call them in order):
// the SSL library, the network layer and its settings, the proxy and TCP session managers, the
// authorization helper, the web server's defaults, the document-area menus, and the core
// application's toolbox services (spell checker, shell services, pictures, interface looks, panels).
#pragma once

#include <cstdint>

#include "platform/basalt/types.h"

// A service that keeps whether it was initialised and tells the start-up step listener.
class VQ7ServiceRecord {
 public:
  explicit constexpr VQ7ServiceRecord(const char* name) : fName(name) {}
  bool Init();
  void DeInit();
  bool IsInitialized() const { return fInitialized; }
  const char* GetName() const { return fName; }

 private:
  const char* fName;
  bool fInitialized = false;
};

namespace SecurityStub {
// The SSL library of the program (linked in; nothing to load); true when usable.
bool InitSecurityLibrary();
void CloseSecurityLibrary();
}  // namespace SecurityStub

// Selects the program's own network layer.
void initcommcode();
// The network time-out in seconds and the server port the network layer uses.
void NC_SetTimeOut(int32_t seconds);
int32_t NC_GetTimeOut();
void SetServerPortNumber(int32_t port);
int32_t GetServerPortNumber();
// The settings defaults the network steps read: the connection time-out in minutes and the
// publication port.
inline constexpr int32_t kDefaultConnectionsTimeoutMinutes = 20;
inline constexpr int32_t kDefaultPublicationPort = 19813;

// Raises the soft and hard limits of open files toward limit; a limit is never lowered. Answers the
// soft limit in force afterwards.
uint64_t RaiseOpenFilesLimit(uint64_t limit);

namespace AuthorizationHelpers {
void Init();
void DeInit();
}  // namespace AuthorizationHelpers

namespace kelp {
class VProxyManager {
 public:
  static void Init();
  static void DeInit();
};
class VTCPSessionManager {
 public:
  static VTCPSessionManager* Get();
  void Stop();
};
}  // namespace kelp


// The document areas' context menu and action controller.
struct VFormObjectWrite_ContextMenu {
  static void Init();
  static void DeInit();
  static bool IsInitialized();
};
struct VFormObjectWriteActionController {
  static void Init();
  static void DeInit();
  static bool IsInitialized();
};

// The core application's toolbox services, in the order the start prepares them.
enum class EQ7ToolboxService { kPictures, kXMLParser, kShellServices, kSpellChecker, kInterfaceLooks,
                               kTextAreaMenu, kPanels, kCount };
VQ7ServiceRecord& GetToolboxService(EQ7ToolboxService service);

// The process activity that keeps the system from napping the application: none on this system.
void* CreateNSActivityDisablingAppNap();
void NSReleaseActivity(void* activity);
