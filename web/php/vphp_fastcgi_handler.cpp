// The interpreter handler: settings with their forced values, the start of the interpreter with its
// first clean probe, the relaunch rule and the stop.
#include "web/php/vphp_fastcgi_handler.h"

#include <time.h>

#include <algorithm>
#include <string>

#include "language/runtime/database_language.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/quor/venvironment_variables.h"
#include "structure/database_settings.h"
#include "structure/q7_database.h"
#include "web/php/vcall_script_php.h"
#include "web/php/vfastcgi.h"
#include "web/php/vfastcgi_launcher.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

constexpr const char* kSettingsPath = "php";
constexpr int kProbePauseMs = 250;

void SleepMs(int ms) {
  timespec pause{ms / 1000, long(ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

const kelp::VValueBag* PHPSettings(VQ7Database* database) {
  return database ? SettingsElement(database->GetSettings(), kSettingsPath) : nullptr;
}

const char* KeyOf(int32_t number) {
  switch (number) {
    case kPHPSetting_OutsideInterpreter: return "external_interpreter";
    case kPHPSetting_Address: return "ip_address";
    case kPHPSetting_Port: return "port_number";
    case kPHPSetting_Children: return "children_count";
    case kPHPSetting_MaxRequests: return "max_requests";
    case kPHPSetting_DynamicInterpreter: return "dynamic_interpreter";
    default: return nullptr;
  }
}

int32_t DefaultOf(int32_t number) {
  switch (number) {
    case kPHPSetting_Port: return kPHPDefaultPort;
    case kPHPSetting_Children: return kPHPDefaultChildren;
    case kPHPSetting_MaxRequests: return kPHPDefaultMaxRequests;
    default: return 0;
  }
}

// The overrides of the interpreter's ini settings that a method set for the calling process: the
// value of "_Q7_PHP_FORCE_INI_VALUES", one setting per CR-separated piece, empty pieces dropped.
std::vector<VString> IniOverrides(VDBLanguageContext* context) {
  std::vector<VString> overrides;
  kelp::VEnvironmentVariables* environment = context ? context->GetEnvironmentVariables() : nullptr;
  VString value;
  if (!environment || !environment->Get(VString("_Q7_PHP_FORCE_INI_VALUES"), value)) return overrides;
  std::string text = value.ToUTF8();
  size_t from = 0;
  while (from <= text.size()) {
    size_t end = text.find('\r', from);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(from, end - from);
    size_t first = piece.find_first_not_of(" \t\n");
    size_t last = piece.find_last_not_of(" \t\n");
    if (first != std::string::npos) overrides.emplace_back(piece.substr(first, last - first + 1));
    from = end + 1;
  }
  return overrides;
}

}  // namespace

VPHPFastCGIHandler& VPHPFastCGIHandler::Get() {
  // Never destroyed: contexts of processes still ending may reach it at exit; the application quits
  // it (QuitQ7HandledFastCGI) before it ends.
  static VPHPFastCGIHandler* sHandler = new VPHPFastCGIHandler();
  return *sHandler;
}

VPHPFastCGIHandler::~VPHPFastCGIHandler() { Quit(); }

// ---------------------------------------------------------------------------------------------
// Settings

bool VPHPFastCGIHandler::GetSettingString(int32_t number, VQ7Database* database, VString& outText) {
  std::lock_guard lock(fMutex);
  outText = VString();
  if (number != kPHPSetting_Address) return false;
  if (!fForcedAddress.IsEmpty()) {
    outText = fForcedAddress;
    return true;
  }
  const kelp::VValueBag* settings = PHPSettings(database);
  if (!database) return false;
  if (!settings || !settings->GetString(VString(KeyOf(number)), outText)) outText = VString(kPHPDefaultAddress);
  return true;
}

int32_t VPHPFastCGIHandler::GetSettingLong(int32_t number, VQ7Database* database) {
  std::lock_guard lock(fMutex);
  switch (number) {
    case kPHPSetting_Port: if (fForcedPort != 0) return fForcedPort; break;
    case kPHPSetting_Children: if (fForcedChildren >= 1) return fForcedChildren; break;
    case kPHPSetting_MaxRequests: if (fForcedMaxRequests >= 1) return fForcedMaxRequests; break;
    case kPHPSetting_OutsideInterpreter: if (fForcedOutside >= 0) return fForcedOutside; break;
    case kPHPSetting_DynamicInterpreter: if (fForcedDynamic >= 0) return fForcedDynamic; break;
    default: return 0;
  }
  if (!database) return 0;
  const kelp::VValueBag* settings = PHPSettings(database);
  if (number == kPHPSetting_OutsideInterpreter || number == kPHPSetting_DynamicInterpreter) {
    bool flag = false;
    if (settings) settings->GetBool(VString(KeyOf(number)), flag);
    return flag ? 1 : 0;
  }
  kelp::sLONG value = DefaultOf(number);
  if (settings) settings->GetLong(VString(KeyOf(number)), value);
  return value;
}

bool VPHPFastCGIHandler::GetSettingBool(int32_t number, VQ7Database* database) {
  return GetSettingLong(number, database) != 0;
}

void VPHPFastCGIHandler::SetForcedSetting(int32_t number, int32_t value) {
  std::lock_guard lock(fMutex);
  switch (number) {
    case kPHPSetting_OutsideInterpreter: fForcedOutside = value < 0 ? -1 : (value != 0 ? 1 : 0); break;
    case kPHPSetting_DynamicInterpreter: fForcedDynamic = value < 0 ? -1 : (value != 0 ? 1 : 0); break;
    case kPHPSetting_Port: fForcedPort = std::clamp(value, 0, 65535); break;
    case kPHPSetting_Children: fForcedChildren = std::max(value, 0); break;
    case kPHPSetting_MaxRequests: fForcedMaxRequests = std::max(value, 0); break;
    default: break;
  }
}

void VPHPFastCGIHandler::SetForcedSetting(int32_t number, const VString& text) {
  std::lock_guard lock(fMutex);
  if (number == kPHPSetting_Address) fForcedAddress = text;
}

void VPHPFastCGIHandler::ResetForcedSettings() {
  std::lock_guard lock(fMutex);
  fForcedOutside = -1;
  fForcedPort = 0;
  fForcedChildren = 0;
  fForcedMaxRequests = 0;
  fForcedDynamic = -1;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

bool VPHPFastCGIHandler::Start(VQ7Database* database, VDBLanguageContext* context) {
  std::lock_guard lock(fMutex);
  auto running = fLaunchers.find(fPort);
  if (running != fLaunchers.end()) {
    if (running->second->IsRunning()) return true;
    // It died (killed, crashed) or never came up: the interpreter is started again, with a new
    // secret, from the executable there is now.
    VString systemPath, posixPath;
    VCallScriptPHP::GetDefaultExecutablePath(systemPath, posixPath);
    if (!database || posixPath.IsEmpty()) return false;
    running->second->SetExecutablePath(kelp::VFilePath(posixPath));
    return _StartLauncher(running->second, fChildren, fMaxRequests, database);
  }
  if (!database) return false;

  GetSettingString(kPHPSetting_Address, database, fAddress);
  int32_t port = GetSettingLong(kPHPSetting_Port, database);
  if (port <= 0 || port > 65535) port = kPHPDefaultPort;
  fChildren = std::clamp(GetSettingLong(kPHPSetting_Children, database), 1, 100);
  fMaxRequests = std::clamp(GetSettingLong(kPHPSetting_MaxRequests, database), 100, 2000);

  VString systemPath, posixPath;
  VCallScriptPHP::GetDefaultExecutablePath(systemPath, posixPath);
  fExecutablePath = systemPath;
  fPort = kelp::uWORD(port);
  fIniOverrides = IniOverrides(context ? context : GetProcessLanguageContext(database));

  VFastCGILauncher* launcher = _CreateLauncher(posixPath, fAddress, fPort, database);
  if (!launcher) return false;
  if (!_CreateFastCGI(launcher->GetAddress(), fPort)) return false;
  return _StartLauncher(launcher, fChildren, fMaxRequests, database);
}

VFastCGILauncher* VPHPFastCGIHandler::_CreateLauncher(const VString& executable, const VString& address,
                                                     kelp::uWORD port, VQ7Database* database) {
  if (executable.IsEmpty() || address.IsEmpty() || port == 0) return nullptr;
  auto found = fLaunchers.find(port);
  if (found != fLaunchers.end()) return found->second;
  // The interpreter this program starts serves a socket in the program's private runtime folder,
  // whatever address the settings give: no other user or host reaches it (the address is what an
  // outside interpreter is reached at).
  VString socket;
  if (!VFastCGILauncher::MakePrivateSocketPath(port, socket)) return nullptr;
  auto* launcher = new VFastCGILauncher(database);
  launcher->SetExecutablePath(kelp::VFilePath(executable));
  launcher->SetAddress(socket);
  launcher->SetPort(port);
  fLaunchers[port] = launcher;
  return launcher;
}

VFastCGI* VPHPFastCGIHandler::_CreateFastCGI(const VString& address, kelp::uWORD port) {
  if (!fClients.empty()) return fClients.begin()->second;
  if (address.IsEmpty() || port == 0) return nullptr;
  auto* client = new VFastCGI();
  client->SetServerAddress(address);
  client->SetServerPort(port);
  client->SetConnexionTimeOut(kPHPClientTimeOut);
  client->SetSendRequestTimeOut(kPHPClientTimeOut);
  fClients[port] = client;
  return client;
}

void VPHPFastCGIHandler::_LookUpIniFile(VQ7Database* database) {
  if (!fIniFilePath.IsEmpty()) return;
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainPHPiniFolder(database, false));
  if (!folder) return;
  kelp::VFilePath path = folder->GetPath();
  if (path.ToSubFile(VString("php.ini")) && VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path))->Exists())
    fIniFilePath = path.GetPath();
}

bool VPHPFastCGIHandler::_StartLauncher(VFastCGILauncher* launcher, int32_t children, int32_t maxRequests,
                                        VQ7Database* database) {
  if (!launcher) return false;
  std::map<VString, VString> environment{
      {VString("PHP_FCGI_CHILDREN"), VString(std::to_string(children))},
      {VString("PHP_FCGI_MAX_REQUESTS"), VString(std::to_string(maxRequests))},
  };
  _LookUpIniFile(database);
  std::vector<VString> arguments;
  if (!fIniFilePath.IsEmpty()) {
    arguments.emplace_back("-c");
    arguments.push_back(fIniFilePath);
  }
  for (const VString& setting : fIniOverrides) {
    arguments.emplace_back("-d");
    arguments.push_back(setting);
  }
  // The helper refuses requests without the secret, so it runs before every script whatever the
  // php.ini or the overrides say: given last, this setting wins.
  // Without the helper nothing would check the secret: no interpreter is started then.
  VString helper;
  VCallScriptPHP::GetDefaultMainScriptPosixPath(helper, false);
  if (helper.IsEmpty()) return false;
  arguments.emplace_back("-d");
  arguments.emplace_back("auto_prepend_file=\"" + helper.ToUTF8() + "\"");
  // The socket path stands for "address:port" (see _CreateLauncher).
  arguments.emplace_back("-b");
  arguments.push_back(launcher->GetAddress());
  fLastArguments = arguments;
  if (!launcher->Start(&environment, &arguments)) return false;

  auto found = fClients.find(launcher->GetPort());
  if (found == fClients.end()) return false;
  VFastCGI* client = found->second;
  client->CloseConnexion();
  client->SetSecret(launcher->GetSecret());
  bool answered = false;
  {
    kelp::StErrorContextInstaller silent(false);
    kelp::sLONG8 first = kelp::VSystem::GetCurrentTime();
    for (;;) {
      answered = VCallScriptPHP::SendDummyRequest(client);
      if (answered || kelp::VSystem::GetCurrentTime() - first >= kPHPStartProbeMs) break;
      SleepMs(kProbePauseMs);
    }
  }
  // The probe's connection would keep one of the interpreter's children waiting for this client's
  // next request: the PHP contexts send through their own clients.
  client->CloseConnexion();
  if (answered) {
    fRequestCount = 1;
    fRelaunchThreshold = kelp::sLONG8(maxRequests) + 1;
  }
  // Also without a clean probe: the runs that follow report what goes wrong.
  return true;
}

void VPHPFastCGIHandler::Quit() {
  std::lock_guard lock(fMutex);
  _Quit();
}

void VPHPFastCGIHandler::_Quit() {
  // An interpreter ended on purpose reports its end (a signal): that is no failure of the caller.
  kelp::StErrorContextInstaller quiet(false);
  for (auto& [port, client] : fClients) {
    client->CloseConnexion();
    client->Release();
  }
  fClients.clear();
  for (auto& [port, launcher] : fLaunchers) {
    launcher->Stop();
    delete launcher;
  }
  fLaunchers.clear();
  fPort = 0;
  fIniFilePath = VString();
  fIniOverrides.clear();
}

// ---------------------------------------------------------------------------------------------
// Requests

void VPHPFastCGIHandler::HandleRelaunch(VFastCGI* client) {
  std::lock_guard lock(fMutex);
  ++fRequestCount;
  if (fRequestCount != fRelaunchThreshold || !client) return;
  // Children that reached their maximum end on their own; the probes take the requests that would
  // meet a child on its way out. Bounded: a client that reconnects by itself might never see a
  // failure while the interpreter answers.
  const int32_t bound = std::max(fChildren, 1) + 1;
  fLastDrainProbes = 0;
  {
    kelp::StErrorContextInstaller silent(false);
    while (fLastDrainProbes < bound) {
      ++fLastDrainProbes;
      if (!VCallScriptPHP::SendDummyRequest(client)) break;
      ++fRequestCount;
    }
  }
  ++fRequestCount;
  fRelaunchThreshold += kelp::sLONG8(fMaxRequests) + 1;
}

bool VPHPFastCGIHandler::PrepareClient(VFastCGI* client) {
  std::lock_guard lock(fMutex);
  auto found = fLaunchers.find(fPort);
  if (!client || found == fLaunchers.end()) return false;
  VFastCGILauncher* launcher = found->second;
  if (!(client->GetServerAddress() == launcher->GetAddress()) || !(client->GetSecret() == launcher->GetSecret())) {
    client->CloseConnexion();
    client->SetServerAddress(launcher->GetAddress());
    client->SetServerPort(launcher->GetPort());
    client->SetSecret(launcher->GetSecret());
  }
  return true;
}

VFastCGI* VPHPFastCGIHandler::RetainLowestPortClient() {
  std::lock_guard lock(fMutex);
  if (fClients.empty()) return nullptr;
  VFastCGI* client = fClients.begin()->second;
  client->Retain();
  return client;
}

// ---------------------------------------------------------------------------------------------
// What it holds

kelp::uWORD VPHPFastCGIHandler::GetPort() {
  std::lock_guard lock(fMutex);
  return fPort;
}

int32_t VPHPFastCGIHandler::GetChildren() {
  std::lock_guard lock(fMutex);
  return fChildren;
}

int32_t VPHPFastCGIHandler::GetMaxRequests() {
  std::lock_guard lock(fMutex);
  return fMaxRequests;
}

kelp::sLONG8 VPHPFastCGIHandler::GetRequestCount() {
  std::lock_guard lock(fMutex);
  return fRequestCount;
}

kelp::sLONG8 VPHPFastCGIHandler::GetRelaunchThreshold() {
  std::lock_guard lock(fMutex);
  return fRelaunchThreshold;
}

int VPHPFastCGIHandler::GetInterpreterPid() {
  std::lock_guard lock(fMutex);
  auto found = fLaunchers.find(fPort);
  return found == fLaunchers.end() || !found->second->IsRunning() ? 0 : found->second->GetPid();
}

std::vector<VString> VPHPFastCGIHandler::GetLastArguments() {
  std::lock_guard lock(fMutex);
  return fLastArguments;
}

VString VPHPFastCGIHandler::GetInterpreterAddress() {
  std::lock_guard lock(fMutex);
  auto found = fLaunchers.find(fPort);
  return found == fLaunchers.end() ? VString() : found->second->GetAddress();
}

int32_t VPHPFastCGIHandler::GetLastDrainProbes() {
  std::lock_guard lock(fMutex);
  return fLastDrainProbes;
}
