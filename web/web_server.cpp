// The web server object: start (settings to the project, handlers, address and port checks, low ports,
// listening), stop, the server information, the Diffie-Hellman parameters task, and the glue the rest
// of the program calls.
#include "web/web_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "components/http/http_server_component.h"
#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vlanguage_codes.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/marlo/vpreferences.h"
#include "platform/nuvo/vssl_framework.h"
#include "platform/os/privileged_ports.h"
#include "platform/quor/vcomponent_manager.h"
#include "structure/q7_database.h"
#include "web/authentication_manager.h"
#include "web/soap_request_handler.h"
#include "web/url_handler.h"
#include "web/web_messages.h"
#include "process/q7_task.h"
#include "process/task_queries.h"
#include "structure/product_version.h"
#include "web/web_services.h"
#include "web/web_settings.h"

using kelp::sLONG;
using kelp::sLONG8;
using kelp::uLONG;
using kelp::VString;

// Set the first time Get runs. CurrentProject reads it, so the WebServerInfos functions answer
// empty values until the server object exists.
VWebServer* VWebServer::sInstance = nullptr;

namespace {

namespace fs = std::filesystem;

constexpr char kAnyIPv4[] = "0.0.0.0";
constexpr int kDHparamsBits = 2048;

bool IsAnyAddress(const std::string& address) {
  return address.empty() || address == kAnyIPv4 || address == "::" || address == "*";
}

// True when address is the address of one of the host's interfaces.
bool IsLocalInterface(const std::string& address) {
  // The match is made on text, so the address must be written the way inet_ntop writes it, for
  // example "::1" rather than "0:0:0:0:0:0:0:1". When getifaddrs fails, the answer is false.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
    else if (entry->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text, sizeof(text));
    else
      continue;
    found = address == text;
  }
  freeifaddrs(list);
  return found;
}

// Every address of the host's interfaces, IPv4 first.
std::vector<std::string> GetHostIPs() { return kelp::VSystem::GetHostIPAddresses(true); }

// A TCP connection to address:port within timeoutMs; true when it was accepted.
bool CanConnect(const std::string& address, int port, int timeoutMs) {
  // AI_NUMERICHOST and AI_NUMERICSERV rule out any name lookup. Only the first result getaddrinfo
  // gives is tried.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
  bool connected = false;
  // The socket is non-blocking, so connect returns EINPROGRESS and the wait is bounded by poll's
  // timeout rather than by the system's connect timeout.
  int descriptor = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor >= 0) {
    int result = connect(descriptor, found->ai_addr, found->ai_addrlen);
    if (result == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd wait{descriptor, POLLOUT, 0};
      // A result of 1 only means the socket became writable; SO_ERROR tells whether the connection
      // was accepted or refused. A timeout (0) or a poll failure leaves connected false.
      if (poll(&wait, 1, timeoutMs) == 1) {
        int error = 0;
        socklen_t size = sizeof(error);
        connected = getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
      }
    }
    close(descriptor);
  }
  freeaddrinfo(found);
  return connected;
}

// An empty path stays empty so callers can still test for emptiness; "a" becomes "a/", and "a/" is
// unchanged.
std::string WithSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// True when inner is folder or lies inside it, compared by whole components of the real paths.
bool IsInside(const std::string& folder, const std::string& inner) {
  // Paths that do not exist yet are resolved as far as they do exist. The trailing slashes added
  // below make the prefix test work by whole components: "/w/" is not a prefix of "/web/x/", so
  // "/w" does not contain "/web/x".
  std::error_code error;
  fs::path a = fs::weakly_canonical(folder, error), b = fs::weakly_canonical(inner, error);
  std::string left = WithSlash(a.string()), right = WithSlash(b.string());
  // An empty folder is never taken to contain anything.
  return !left.empty() && right.compare(0, left.size(), left) == 0;
}

// The version word's three digits ("%X.%X.%X").
VString VersionText() {
  // Prints bits 8–15, then 4–7, then 0–3 in hex. For example, a version word of 0x1A3 gives
  // "1.A.3".
  char text[32];
  uLONG version = Q7_PROGRAM_VERSION_WORD;
  std::snprintf(text, sizeof(text), "%X.%X.%X", unsigned((version >> 8) & 0xFF), unsigned((version >> 4) & 0xF),
                unsigned(version & 0xF));
  return VString(text);
}

// The component class is registered once per program, even when several threads call this at the
// same time. Each call answers a new reference that the caller must release: Init keeps it in
// fComponent, and the info functions adopt it.
CHTTPServerComponent* RetainHTTPComponent() {
  static std::once_flag registered;
  std::call_once(registered, [] { CHTTPServerComponent::RegisterComponent(); });
  return dynamic_cast<CHTTPServerComponent*>(kelp::VComponentManager::RetainComponent(kCOMPONENT_HTTP));
}

// The parameters of one Diffie-Hellman task, kept in the task's data.
struct DHparamsCreation_TaskParameters {
  VString path;
  int bits = kDHparamsBits;
};

// One key serves the whole program. Its destructor deletes the parameters when the task's data is
// dropped, so the task body never frees them itself.
kelp::VTaskDataKey DHTaskKey() {
  static kelp::VTaskDataKey key =
      kelp::VTask::CreateDataKey([](void* data) { delete static_cast<DHparamsCreation_TaskParameters*>(data); });
  return key;
}

// A task that is already dying skips the long generation. The answer is 0 whether the creation
// succeeded or not.
sLONG DHparamsFileCreation_Task(kelp::VTask* task) {
  auto* parameters = static_cast<DHparamsCreation_TaskParameters*>(task->GetData(DHTaskKey()));
  if (parameters && !task->IsDying()) VWebServer::CreateDHparamsFile(parameters->path, parameters->bits);
  return 0;
}

// Set once the signature has been given to the component, so InitLateWebSettings sets it only on
// its first call that obtains the component.
bool sWebServerSignatureDefined = false;
// The highest web process count WatchCountWebTasks has seen. It only ever grows.
std::atomic<sLONG> sWebRunningTasksPeak{0};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// VWebServer

VWebServer& VWebServer::Get() {
  // The function-local static is initialized once, in a thread-safe way, and sInstance is set in
  // the same step. The object is never deleted.
  static VWebServer* server = [] {
    auto* made = new VWebServer();
    sInstance = made;
    return made;
  }();
  return *server;
}

VWebServer::VWebServer() = default;

// The signals are disconnected first, so no DidStart or DidStop lambda can reach this object once
// its destruction has begun.
VWebServer::~VWebServer() {
  _DisconnectSignals();
  if (fComponent) fComponent->Release();
}

// Clearing the database while one is set stops the server with deinit and ends the sessions.
// Replacing one database with another does neither of these.
void VWebServer::SetDatabase(IWebServerDatabase* database) {
  if (!database && GetDatabase()) {
    Stop(true);
    // The database closes: its web sessions and pooled processes end.
    VQ7WebSessionManager::Get()->DeInit();
  }
  fDatabase.store(database);
}

VWebSettings& VWebServer::GetSettings() const { return VWebSettings::Get(); }

void VWebServer::Init() {
  // May be called again: the previous component reference is released before a new one is taken.
  if (fComponent) fComponent->Release();
  fComponent = RetainHTTPComponent();
  GetSettings().Init();
  IWebServerDatabase* database = GetDatabase();
  if (IHTTPServerProject* project = database ? database->GetHTTPServerProject() : nullptr) _ConnectSignals(project);
}

void VWebServer::DeInit() { _DisconnectSignals(); }

void VWebServer::_ConnectSignals(IHTTPServerProject* project) {
  // Disconnecting first leaves at most one pair of connections, and they belong to the latest
  // project.
  _DisconnectSignals();
  fSignalledProject = project;
  // The flag is atomic: the signals may come from the server's own threads.
  project->GetSignal_DidStart().Connect(this, [this](IHTTPServerProject*) { fRunning.store(true); });
  project->GetSignal_DidStop().Connect(this, [this](IHTTPServerProject*) { fRunning.store(false); });
}

void VWebServer::_DisconnectSignals() {
  if (!fSignalledProject) return;
  fSignalledProject->GetSignal_DidStart().Disconnect(this);
  fSignalledProject->GetSignal_DidStop().Disconnect(this);
  fSignalledProject = nullptr;
}

bool VWebServer::CanUsePreemptiveQ7Processes(IWebServerDatabase* database) const {
  // Preemptive processes need a local database in Unicode mode with compiled code. In every other
  // case the answer is false, and Start then turns the setting off.
  if (!database || database->IsRemote() || !database->IsUnicodeMode()) return false;
  // Without compiled code there are no thread-safety marks to rely on.
  return database->HasCompiledLanguageRoot();
}

void VWebServer::ForceExpireAllRESTSessions() {
  // The engine keeps no REST sessions until REST requests are served.
}

bool VWebServer::_IsPortAlreadyInUse(const VString& address, sLONG port, bool /*secure*/) {
  // A port of -1 means no port, so it is never in use. Otherwise the probe waits at most 100 ms,
  // and an accepted connection means another listener already holds the port.
  if (port == -1) return false;
  std::string host = address.ToUTF8();
  if (IsAnyAddress(host)) host = "127.0.0.1";
  // A TLS port answers a plain connection too: whether it is taken does not depend on the handshake.
  return CanConnect(host, int(port), 100);
}

bool VWebServer::Start(bool automatic) {
  // 1.
  if (fRunning.load()) return true;
  // 2. Waits for a Stop or another Start in progress rather than answering a stale "not running".
  kelp::StLocker locker(fLock);
  if (fRunning.load()) return true;
  // Cleared so that fLastFailure only ever describes the latest attempt.
  fLastFailure.clear();
  // 3.
  fStartedAutomatically.store(automatic);
  if (!fComponent) fComponent = RetainHTTPComponent();
  // Without the HTTP component, Start answers the running flag and reports no failure.
  if (!fComponent) return fRunning.load();
  // 4.
  IWebServerDatabase* database = GetDatabase();
  // TLS may still be switched off below if the certificates lie inside the web folder.
  bool tls = SecurityStub::GetSecurityForWebServerState();
  VString databaseName = database ? database->GetDatabaseName() : VString();
  // 5.
  VWebSettings& settings = GetSettings();
  // The settings are reloaded on every start, so the project always gets the current preferences.
  if (database && database->GetWebPreferences()) settings.LoadFromPreferences(database->GetWebPreferences());
  if (settings.GetUsePreemptiveQ7Processes() && !CanUsePreemptiveQ7Processes(database))
    settings.SetUsePreemptiveQ7Processes(false);
  // 6.
  IHTTPServerProject* project = database ? database->GetHTTPServerProject() : nullptr;
  // With no project, Start answers false without a notification, unlike the failures that go
  // through _Fail.
  if (!project) return false;
  // 7.
  project->Reset();
  project->ResetSettings(true);
  // A certificates folder inside the web folder would serve the private key: TLS stays off.
  VString certificates = settings.GetSSLCertificatesFolderPath();
  VString webFolder = settings.GetWebFolderPath();
  std::string tlsRefusal;
  // For example, with the web folder "/db/WebFolder", certificates in "/db/WebFolder/certs" turn
  // TLS off, while "/db/WebFolderCerts" does not, because IsInside compares whole components.
  if (tls && !webFolder.IsEmpty() && IsInside(webFolder.ToUTF8(), certificates.ToUTF8())) {
    tlsRefusal = "the certificates folder \"" + certificates.ToUTF8() + "\" lies inside the web folder";
    tls = false;
  }
  // A valid existing dhparams.pem is loaded at once. Otherwise generation runs in a background
  // task, and Start does not wait for it to finish.
  if (tls) CreateDHparamsIfNecessary();
  // The project is added to the component here. Every failure after this point goes through _Fail,
  // which removes it again.
  fComponent->AddHTTPServerProject(project);
  // 8.
  IHTTPServerProjectSettings* target = project->GetSettings();
  VString address = settings.GetListeningIPAddress();
  sLONG port = settings.GetListeningPortNumber(false);
  sLONG securePort = settings.GetHTTPSPortNumber();
  target->SetListeningAddress(address);
  target->SetListeningPort(port);
  target->SetAllowSSL(tls);
  target->SetListeningSSLPort(securePort);
  target->SetSSLCertificatesFolderPath(certificates);
  target->SetDefaultCharSet(settings.GetDefaultCharSet());
  target->SetAcceptKeepAliveConnections(settings.GetUseKeepAlive());
  target->SetKeepAliveTimeOut(settings.GetKeepAliveTimeout());
  target->SetKeepAliveMaxRequests(settings.GetKeepAliveMaxRequest());
  target->SetAllowCompression(settings.GetHTTPCompressionLevel() != 0);
  target->SetCompressionLevel(settings.GetHTTPCompressionLevel());
  target->SetCompressionMinThreshold(settings.GetHTTPCompressionMinThreshold());
  target->SetCompressionMaxThreshold(settings.GetHTTPCompressionMaxThreshold());
  // The unsigned setting is clamped to INT64_MAX so the signed cast cannot turn a huge value
  // negative.
  target->SetMaxIncomingDataSize(sLONG8(std::min<kelp::uLONG8>(settings.GetMaxIncomingDataSize(), INT64_MAX)));
  target->SetWebFolderPath(webFolder);
  target->SetIndexPageName(settings.GetIndexPageName());
  target->SetSessionCookieName(settings.GetSessionCookieName());
  target->SetEnableTRACE(settings.GetEnableTRACE());
  // 9.
  if (IHTTPCacheManager* cache = fComponent->GetCacheManager()) {
    cache->SetEnableCache(settings.GetEnableCache());
    // A negative size becomes 0 before it is converted to the unsigned size type.
    cache->SetCacheMaxSize(kelp::VSize(std::max<sLONG8>(settings.GetCacheMaxSize(), 0)));
    cache->SetCachedObjectMaxSize(kelp::VSize(std::max<sLONG8>(settings.GetCachedObjectMaxSize(), 0)));
  }
  // 10.
  target->SetLogFolderPath(settings.GetLogFolderPath());
  target->SetLogFileName(settings.GetLogFileName());
  target->SetLogFormat(settings.GetLogFormat());
  target->SetLogTokens(settings.GetLogTokens());
  VWebLogBackupSettings& backup = settings.GetLogBackupSettings();
  target->SetLogBackupMode(backup.GetBackupMode());
  // The project receives the backup size setting divided by 1024; for example, 10485760 becomes
  // 10240.
  target->SetLogBackupMaxSize(backup.GetLogMaxSize() / 1024);
  target->SetLogBackupFrequency(backup.GetFrequency());
  target->SetLogBackupStartingTime(backup.GetStartingTime());
  target->SetLogBackupDaysHoursMap(backup.GetDaysHoursMap());
  // The realm sent in challenges is the database name, which is empty when there is no database.
  target->SetAuthenticationRealm(databaseName);
  // Any method other than Basic or Digest means no authentication.
  target->SetAuthenticationMethod(settings.GetAuthentificationMethod() == eWebAuthBasic    ? AUTH_BASIC
                                  : settings.GetAuthentificationMethod() == eWebAuthDigest ? AUTH_DIGEST
                                                                                           : AUTH_NONE);
  target->SetDebugLogOptions(sLONG(settings.GetDebugLogOptions()));
  target->SetLogMaxNumberToKeep(settings.GetLogMaxNumberToKeep());
  // 11. The URL handler first, so it sees a request before the others, then the SOAP handler.
  auto urlHandler = kelp::VRefPtr<IHTTPRequestHandler>::Adopt(new VQ7URLHTTPRequestHandler());
  project->AddRequestHandler(urlHandler.Get());
  auto soapHandler = kelp::VRefPtr<IHTTPRequestHandler>::Adopt(new VSOAPRequestHandler());
  project->AddRequestHandler(soapHandler.Get());
  // The manager receives a null security manager when no application database is open.
  auto authentication = kelp::VRefPtr<IAuthenticationManager>::Adopt(
      new VQ7AuthenticationManager(VQ7Database::GetApplicationDatabase() ? VQ7Database::GetApplicationDatabase()->GetSecurityManager() : nullptr));
  project->SetAuthenticationManager(authentication.Get());
  auto errorHandler = kelp::VRefPtr<IErrorProcessingHandler>::Adopt(new VQ7ErrorProcessingHandler());
  project->SetErrorProcessingHandler(errorHandler.Get());
  // 12. Sockets handed over by the service manager are used as they are, and their ports are not
  // probed (the probe would reach them).
  std::string addressText = address.ToUTF8();
  // TakeActivatedSocket answers a descriptor (0 or above) for a socket that the service manager
  // already opened on this address and port, and a negative value otherwise. The HTTPS socket is
  // asked for only when TLS is on.
  int httpDescriptor = kelp::PrivilegedPortProvider::TakeActivatedSocket(addressText, int(port));
  int httpsDescriptor = tls ? kelp::PrivilegedPortProvider::TakeActivatedSocket(addressText, int(securePort)) : -1;
  std::string failure;
  // The address is checked first. A port found in use then replaces this failure text, so only the
  // last reason found is reported.
  if (!IsAnyAddress(addressText) && !IsLocalInterface(addressText))
    failure = "the listening address " + addressText + " is not an address of this host";
  if (httpDescriptor < 0 && _IsPortAlreadyInUse(address, port, false))
    failure = "port " + std::to_string(port) + " is already in use";
  else if (tls && httpsDescriptor < 0 && _IsPortAlreadyInUse(address, securePort, true))
    failure = "port " + std::to_string(securePort) + " is already in use";
  // A port below 1024 needs a privilege unless its socket was handed over. A port of 0 or below
  // never counts.
  bool lowPort = (httpDescriptor < 0 && port > 0 && port < 1024) ||
                 (tls && httpsDescriptor < 0 && securePort > 0 && securePort < 1024);
  if (failure.empty() && lowPort) {
    // The HTTP port is checked first: when both 80 and 443 are low, the message names 80.
    int asked = (port > 0 && port < 1024 && httpDescriptor < 0) ? int(port) : int(securePort);
    int32_t version = 0;
    // When the provider is present with a version above 5, low ports go ahead with no question
    // asked. Otherwise the start fails with the grant message.
    bool installed = kelp::PrivilegedPortProvider::GetVersion(version) && version > 5;
    if (!installed) {
      // There is nothing to install: the person is told which right to grant. A manual start asks
      // first; a refusal (and any automatic start) ends the start.
      VString question = gs(VString("Message_HelperToolInstall"), "The web server needs the right to open port [#port].");
      VString portText(std::to_string(asked));
      std::string text = question.ToUTF8();
      // Replaces the first "[#port]" (7 characters) with the port number, for example "… open port
      // 80.".
      if (size_t at = text.find("[#port]"); at != std::string::npos) text.replace(at, 7, portText.ToUTF8());
      std::string grant = kelp::PrivilegedPortProvider::GetGrantMessage(asked);
      if (!automatic && database) database->Confirm(VString(text + "\n" + grant));
      // The notification is installed for both manual and automatic starts.
      InstallNotification(VString(grant), false);
      failure = grant;
    }
  }
  // Handed-over descriptors are closed here because the project never received them.
  if (!failure.empty()) {
    if (httpDescriptor >= 0) close(httpDescriptor);
    if (httpsDescriptor >= 0) close(httpsDescriptor);
    return _Fail(project, failure);
  }
  // Handed-over sockets reach the project only after every check has passed.
  if (httpDescriptor >= 0) project->SetHTTPSocketDescriptor(httpDescriptor);
  if (httpsDescriptor >= 0) project->SetHTTPSSocketDescriptor(httpsDescriptor);
  // 13. The web folder and its default index page are made before the server listens: a socket
  // handed over by the service manager brings its first request the moment it is served.
  bool folderExisted = !webFolder.IsEmpty() && fs::is_directory(webFolder.ToUTF8());
  _CheckWebFolder(webFolder, settings.GetIndexPageName(), folderExisted);
  std::string message;
  kelp::VError error;
  {
    // Errors raised while listening are kept out of the current error context; the reason comes
    // back in message instead.
    kelp::StErrorContextInstaller silent(false);
    error = project->StartListening(&message);
  }
  // A generic reason is used when StartListening gives no message.
  if (error != 0) return _Fail(project, message.empty() ? std::string("the server could not listen") : message);
  // TLS refusals are logged only after listening succeeded; in that case the server serves plain
  // HTTP.
  if (!tlsRefusal.empty()) std::fprintf(stderr, "Q7: web server: TLS is off: %s\n", tlsRefusal.c_str());
  if (tls && !project->GetTLSFailureReason().empty())
    std::fprintf(stderr, "Q7: web server: TLS is off: %s\n", project->GetTLSFailureReason().c_str());
  // 14.
  fRunning.store(project->IsListening());
  return fRunning.load();
}

// Removes the project from the component, records the reason in fLastFailure, and shows a
// notification naming the structure file (or the database name when the path is empty). It then
// throws kWebServerBadAddressOrPort and answers false.
bool VWebServer::_Fail(IHTTPServerProject* project, const std::string& reason) {
  // 15.
  if (fComponent) fComponent->RemoveHTTPServerProject(project);
  fLastFailure = reason;
  VString text;
  GetApplicationResourceString(90, 67, text, "The web server could not be started.");
  IWebServerDatabase* database = GetDatabase();
  VString where = database ? database->GetStructureFilePath() : VString();
  if (where.IsEmpty() && database) where = database->GetDatabaseName();
  text.AppendString(VString("\n(") + where + VString(")"));
  InstallNotification(text, true);
  // The same error code is thrown for every failure reason, so the specific reason is available
  // only through fLastFailure.
  kelp::_ThrowError(kelp::MakeVError(kCOMPONENT_HTTP, kWebServerBadAddressOrPort));
  fRunning.store(false);
  return false;
}

void VWebServer::Stop(bool deinit) {
  // 1.
  ForceExpireAllRESTSessions();
  // 2.
  IWebServerDatabase* database = GetDatabase();
  IHTTPServerProject* project = database ? database->GetHTTPServerProject() : nullptr;
  if (fComponent && project && project->IsListening()) {
    kelp::StLocker locker(fLock);
    project->StopListening();
    fComponent->RemoveHTTPServerProject(project);
    fRunning.store(false);
  }
  // 3.
  if (deinit) DeInit();
}

bool VWebServer::IsRunning() {
  // Asks the project directly, under the lock, instead of reading fRunning.
  IWebServerDatabase* database = GetDatabase();
  IHTTPServerProject* project = database ? database->GetHTTPServerProject() : nullptr;
  if (!project) return false;
  kelp::StLocker locker(fLock);
  return project->IsListening();
}

// With the database folder "/db": "./Web" gives "/db/Web/", "Web" gives "/db/Web/", and "/srv/www"
// gives "/srv/www/". A relative path with no database folder gives an empty result, and so does an
// empty path.
VString VWebServer::ResolveWebFolder(const VString& path) const {
  std::string text = path.ToUTF8();
  if (text.empty()) return VString();
  bool relative;
  if (text.rfind("./", 0) == 0) {
    text.erase(0, 2);
    relative = true;
  } else if (text[0] == '.') {
    relative = true;
  } else {
    relative = text[0] != '/';
  }
  if (!relative) return VString(WithSlash(text));
  IWebServerDatabase* database = GetDatabase();
  std::string base = database ? database->GetDatabaseFolder().ToUTF8() : std::string();
  if (base.empty()) return VString();
  return VString(WithSlash(WithSlash(base) + text));
}

// Creates a missing web folder. Only when this call made the folder, and the index page is
// missing, does it copy a localized default index page into it. Nothing is copied when no
// localization manager or page is found.
void VWebServer::_CheckWebFolder(const VString& path, const VString& indexPage, bool existedBefore) {
  if (path.IsEmpty() || indexPage.IsEmpty()) return;
  VString resolved = ResolveWebFolder(path);
  if (resolved.IsEmpty()) return;
  std::string folder = resolved.ToUTF8();
  std::error_code error;
  // existedBefore was taken before any creation, and the folder must still be a directory now for
  // it to count as old.
  bool existed = existedBefore && fs::is_directory(folder, error);
  if (!fs::is_directory(folder, error)) fs::create_directories(folder, error);
  if (existed || !fs::is_directory(folder, error)) return;
  fs::path index = fs::path(folder) / indexPage.ToUTF8();
  if (fs::exists(index, error)) return;
  // The default page in the language of the application's localization, when it has one.
  IQ7LocalizationHost* host = GetQ7LocalizationHost();
  auto manager = kelp::VRefPtr<VQ7LocalizationManager>::Adopt(host ? host->RetainApplicationLocalizationManager() : nullptr);
  if (!manager) return;
  VString code;
  // "en" is used when the dialect has no language code.
  if (!kelp::GetRFC3066BisLanguageCodeWithDialectCode(manager->GetDialect(), code, u'-')) code = VString("en");
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(
      manager->RetainLocalizationFile(VString("WebFolderDefaultIndex") + code + VString(".html")));
  if (!file) {
    // A dialect with a region falls back on its language's page.
    std::string language = code.ToUTF8().substr(0, code.ToUTF8().find('-'));
    file = kelp::VRefPtr<kelp::VFile>::Adopt(
        manager->RetainLocalizationFile(VString("WebFolderDefaultIndex") + VString(language) + VString(".html")));
  }
  if (!file) return;
  // skip_existing keeps a page written in the meantime from being overwritten. Copy errors are
  // ignored.
  fs::copy_file(file->GetPath().GetPath().ToUTF8(), index, fs::copy_options::skip_existing, error);
}

// ---------------------------------------------------------------------------------------------------
// Server information and TLS parameters

kelp::VJSONArray* VWebServer::_CreateIPAddressToListenJSONArray() {
  // The caller owns the array; RetainWebServerInfo adopts it. An any-address setting lists every
  // host IP, IPv4 first; otherwise the list holds the single configured address.
  auto* array = new kelp::VJSONArray();
  std::string address = GetSettings().GetListeningIPAddress().ToUTF8();
  if (IsAnyAddress(address)) {
    for (const std::string& ip : GetHostIPs()) array->Push(kelp::VJSONValue(VString(ip)));
  } else {
    array->Push(kelp::VJSONValue(VString(address)));
  }
  return array;
}

kelp::VJSONObject* VWebServer::RetainWebServerInfo(const kelp::VJSONObject* options) {
  using kelp::VJSONValue;
  // Built under fLock so the report does not interleave with Start or Stop. The caller owns the
  // object that is answered.
  kelp::StLocker locker(fLock);
  VWebSettings& settings = GetSettings();
  auto* info = new kelp::VJSONObject();
  bool running = WebServerInfos::IsWebServerRunning();
  info->SetProperty(VString("started"), VJSONValue(running));
  info->SetProperty(VString("uptime"), VJSONValue(kelp::Real(WebServerInfos::GetSecondsSinceStart())));
  // While running, this reports the mode of the actual start; while stopped, it reports whether
  // the settings would start the server automatically.
  bool automatic = running ? fStartedAutomatically.load() : settings.GetIsServerAutostart();
  info->SetProperty(VString("startMode"), VJSONValue(VString(automatic ? "automatic" : "manual")));
  info->SetProperty(VString("httpRequestCount"), VJSONValue(kelp::Real(WebServerInfos::GetHitsCount())));
  info->SetProperty(VString("SOAPServerStarted"), VJSONValue(running && GetAllowSoapServer()));
  // Cache statistics are included only when the options set "cacheInfo" to true. A parse failure
  // just drops them, and the error context is cleared so no error reaches the caller.
  if (options && options->GetProperty(VString("cacheInfo")).IsTrue() && fComponent) {
    VJSONValue cache;
    if (kelp::VJSONImporter::ParseString(fComponent->GetCacheManager()->GetStatisticsJSON(), cache) == kelp::VE_OK &&
        !cache.IsUndefined())
      info->SetProperty(VString("cache"), cache);
    kelp::GetCurrentErrorContext().Clear();
  }
  bool tls = SecurityStub::GetSecurityForWebServerState();
  auto security = kelp::VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  security->SetProperty(VString("TLSEnabled"), VJSONValue(tls));
  security->SetProperty(VString("openSSLVersion"), VJSONValue(VString(kelp::SslFramework::GetSSLVersion())));
  std::string ciphers = kelp::SslFramework::GetDefaultCipherList();
  security->SetProperty(VString("cipherSuite"), VJSONValue(VString(ciphers)));
  static const char* const kVersions[] = {"unknown", "1.0", "1.1", "1.2", "1.3"};
  int minimum = kelp::SslFramework::GetMinTLSVersion();
  // The values 1 to 4 map to "1.0" through "1.3"; any other value reads "unknown".
  security->SetProperty(VString("minTLSVersion"), VJSONValue(VString(kVersions[(minimum >= 1 && minimum <= 4) ? minimum : 0])));
  std::string folder = WithSlash(settings.GetSSLCertificatesFolderPath().ToUTF8());
  std::error_code error;
  // Perfect forward secrecy is reported only when all of these hold: TLS is on, cert.pem and
  // key.pem are in the certificates folder, dhparams.pem passes the check, and the cipher suite
  // supports it.
  bool pfs = tls && !folder.empty() && fs::exists(folder + "cert.pem", error) && fs::exists(folder + "key.pem", error) &&
             CheckDHparamsFile(VString(folder + "dhparams.pem")) && kelp::SslFramework::DoesCipherSuiteSupportPFS(ciphers);
  security->SetProperty(VString("perfectForwardSecrecy"), VJSONValue(pfs));
  info->SetProperty(VString("security"), VJSONValue(security.Get()));
  auto values = kelp::VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  values->SetProperty(VString("webCharacterSet"),
                      VJSONValue(kelp::VTextConverters::GetNameFromCharSet(settings.GetDefaultCharSet())));
  values->SetProperty(VString("webHTTPCompressionLevel"), VJSONValue(kelp::Real(settings.GetHTTPCompressionLevel())));
  values->SetProperty(VString("webHTTPCompressionThreshold"),
                      VJSONValue(kelp::Real(settings.GetHTTPCompressionMinThreshold())));
  values->SetProperty(VString("webHTTPSPortID"), VJSONValue(kelp::Real(settings.GetHTTPSPortNumber())));
  values->SetProperty(VString("webInactiveProcessTimeout"), VJSONValue(kelp::Real(settings.GetWebProcessTimeout())));
  values->SetProperty(VString("webInactiveSessionTimeout"), VJSONValue(kelp::Real(settings.GetSessionTimeout())));
  auto addresses = kelp::VRefPtr<kelp::VJSONArray>::Adopt(_CreateIPAddressToListenJSONArray());
  values->SetProperty(VString("webIPAddressToListen"), VJSONValue(addresses.Get()));
  values->SetProperty(VString("webMaxConcurrentProcesses"), VJSONValue(kelp::Real(settings.GetMaxWebProcessesCount())));
  values->SetProperty(VString("webPortID"), VJSONValue(kelp::Real(settings.GetListeningPortNumber(false))));
  info->SetProperty(VString("options"), VJSONValue(values.Get()));
  return info;
}

bool VWebServer::CheckDHparamsFile(const VString& path) {
  std::ifstream in(path.ToUTF8(), std::ios::binary);
  // Answers false when the file cannot be opened; otherwise it answers the SSL framework's check
  // of the file's whole contents.
  if (!in) return false;
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return kelp::SslFramework::CheckDHparams(pem);
}

bool VWebServer::CreateDHparamsFile(const VString& path, int bits) {
  // Generates the parameters, checks them and installs them as the process default before writing
  // the file. Any failure is reported on stderr, answers false and leaves the old file in place.
  auto started = std::chrono::steady_clock::now();
  std::string pem;
  if (unsigned long error = kelp::SslFramework::GenerateDHparams(bits, 2, pem); error != 0) {
    std::fprintf(stderr, "*** Failed to create dhParams.pem - error=%lu\n", error);
    return false;
  }
  if (!kelp::SslFramework::CheckDHparams(pem)) {
    std::fprintf(stderr, "*** dhParams.pem is invalid !!!\n");
    return false;
  }
  if (unsigned long error = kelp::SslFramework::SetDefaultDHparams(pem); error != 0) {
    std::fprintf(stderr, "*** Failed to load dhParams - error=%lu\n", error);
    return false;
  }
  // Written beside the target and renamed over it: the old file stays whole until the new one is.
  std::string target = path.ToUTF8(), temporary = target + ".tmp";
  {
    // trunc replaces any .tmp file left over from an earlier failed run.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << pem;
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code error;
  // rename replaces the target in a single step, provided both files are on the same file system.
  fs::rename(temporary, target, error);
  if (error) {
    fs::remove(temporary, error);
    return false;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::fprintf(stderr, "*** dhParams.pem file creation successfully complete in %d milliseconds\n", int(elapsed.count()));
  return true;
}

bool VWebServer::CreateDHparamsIfNecessary() {
  // Answers true only when a background generation task was started. It answers false when TLS is
  // off, when cert.pem or key.pem is missing, or when an existing dhparams.pem passed the check
  // and was loaded.
  if (!SecurityStub::GetSecurityForWebServerState()) return false;
  std::string folder = WithSlash(GetSettings().GetSSLCertificatesFolderPath().ToUTF8());
  std::error_code error;
  if (folder.empty() || !fs::exists(folder + "cert.pem", error) || !fs::exists(folder + "key.pem", error)) return false;
  VString path(folder + "dhparams.pem");
  if (fs::exists(path.ToUTF8(), error)) {
    // A file that cannot be read gives empty text, which fails the check and leads to
    // regeneration.
    std::ifstream in(path.ToUTF8(), std::ios::binary);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that checks is kept and used; one that does not is made again in the background.
    if (kelp::SslFramework::CheckDHparams(pem)) {
      kelp::SslFramework::SetDefaultDHparams(pem);
      return false;
    }
  }
  // A preemptive task whose parameters are freed, together with the task data, by the key's
  // destructor.
  auto task = kelp::VRefPtr<kelp::VTask>::Adopt(new kelp::VTask(nullptr, 0, kelp::eTaskStylePreemptive, DHparamsFileCreation_Task));
  task->SetData(DHTaskKey(), new DHparamsCreation_TaskParameters{path, kDHparamsBits});
  task->SetName(VString("DHparam creation task"));
  return task->Run();
}

// ---------------------------------------------------------------------------------------------------
// WebServerInfos

namespace {
IHTTPServerProject* CurrentProject() {
  // Answers null before VWebServer::Get has run, and when there is no database or no project.
  IWebServerDatabase* database = VWebServer::sInstance ? VWebServer::sInstance->GetDatabase() : nullptr;
  return database ? database->GetHTTPServerProject() : nullptr;
}
}  // namespace

bool WebServerInfos::IsWebServerRunning() {
  IHTTPServerProject* project = CurrentProject();
  // Running means the project is processing, not merely configured. The counters below answer 0
  // otherwise.
  return project && project->IsProcessing();
}

sLONG WebServerInfos::GetHitsCount() {
  IHTTPServerProject* project = CurrentProject();
  return project && project->IsProcessing() ? sLONG(project->GetHitsCount()) : 0;
}

void WebServerInfos::GetStartingTime(kelp::VTime& out) {
  out = kelp::VTime();
  IHTTPServerProject* project = CurrentProject();
  if (project && project->IsProcessing()) out = project->GetStartingTime();
}

sLONG8 WebServerInfos::GetDurationSinceStart() {
  // Milliseconds since the start, clamped to 0 if the clock went back. It is 0 when the server is
  // not processing.
  kelp::VTime start;
  GetStartingTime(start);
  if (start.IsNull()) return 0;
  return std::max<sLONG8>(kelp::VTime::Now().GetUnixMilliseconds() - start.GetUnixMilliseconds(), 0);
}

// For example, 125999 ms gives 125 seconds.
uLONG WebServerInfos::GetSecondsSinceStart() { return uLONG(GetDurationSinceStart() / 1000); }

sLONG WebServerInfos::GetCachedElementsCount() {
  auto component = kelp::VRefPtr<CHTTPServerComponent>::Adopt(RetainHTTPComponent());
  if (!component) return 0;
  std::vector<VString> names;
  std::vector<sLONG> hits;
  sLONG usage = 0;
  // GetStatistics fills in one name per cached element, so the element count is the length of the
  // names list.
  component->GetCacheManager()->GetStatistics(names, hits, usage);
  return sLONG(names.size());
}

sLONG WebServerInfos::GetCachePercentUsed() {
  auto component = kelp::VRefPtr<CHTTPServerComponent>::Adopt(RetainHTTPComponent());
  if (!component) return 0;
  std::vector<VString> names;
  std::vector<sLONG> hits;
  sLONG usage = 0;
  component->GetCacheManager()->GetStatistics(names, hits, usage);
  return usage;
}

// ---------------------------------------------------------------------------------------------------
// The glue

void WatchCountWebTasks(sLONG* current, sLONG* peak) {
  // Counts the language processes of kinds -3 and -32 across every process. Both pointers must be
  // given, or nothing is written.
  if (!current || !peak) return;
  sLONG count = 0;
  VQ7TaskIterator iterator;
  for (; iterator.GetTask(); iterator._Next()) {
    taskusertype kind = iterator.GetTask()->GetKind();
    if (kind == -3 || kind == -32) ++count;
  }
  *current = count;
  sLONG seen = sWebRunningTasksPeak.load();
  // compare_exchange_weak reloads seen when it fails, so the loop ends once the peak is at least
  // count, even while other threads are raising it.
  while (seen < count && !sWebRunningTasksPeak.compare_exchange_weak(seen, count)) {
  }
  *peak = sWebRunningTasksPeak.load();
}

VString DoTestWebServer() {
  IHTTPServerProject* project = CurrentProject();
  if (!project) return VString();
  sLONG port = project->GetSettings()->GetListeningPort();
  std::string url = "http://127.0.0.1";
  if (port != 80) url += ":" + std::to_string(port);
  url += "/";
  // No browser is opened by the headless program.
  return VString(url);
}

VString URL_GetNextToken(const VString& path, sLONG& position) {
  // position is the index of the slash before the next token. On "/a/b", starting at -1, the calls
  // answer "a" (position 2), then "b" (position 4), then "". On "a/b", starting at -1, the first
  // call answers "a" with position 1.
  std::u16string text(path.View());
  sLONG length = sLONG(text.size());
  sLONG start = position + 1, end;
  size_t found = position + 1 <= length ? text.find(u'/', size_t(position + 1)) : std::u16string::npos;
  if (found == std::u16string::npos) {
    end = length;
    position = length;
  } else if (found == 0) {
    size_t next = text.find(u'/', 1);
    start = 1;
    end = next == std::u16string::npos ? length : sLONG(next);
    position = end;
  } else {
    end = sLONG(found);
    position = end;
  }
  // An empty token comes back for two adjacent slashes and past the end; position reaching the
  // length is what marks the end.
  if (start >= end) return VString();
  return VString(std::u16string_view(text).substr(size_t(start), size_t(end - start)));
}

void MakeServerString(VString& out, bool noPrefix) {
  // Built once, on the first call. With the version text "1.A.3" the result is "Server: Q7/1.A.3",
  // or "Q7/1.A.3" with noPrefix.
  static const VString sServerString = VString("Q7/") + VersionText();
  out.Clear();
  if (!noPrefix) out.AppendString(VString("Server: "));
  out.AppendString(sServerString);
}

bool StartWebServer(bool automatic) { return VWebServer::Get().Start(automatic); }

void StopWebServer(bool deinit) { VWebServer::Get().Stop(deinit); }

void LoadVirtualHostSettings(kelp::VPreferences* preferences, VQ7UserLock*) {
  // Reloads the virtual host settings and pushes only the web folder and index page to an existing
  // project. The other settings take effect at the next Start.
  VWebServer& server = VWebServer::Get();
  server.GetSettings().LoadVirtualHostSettings(preferences);
  IWebServerDatabase* database = server.GetDatabase();
  IHTTPServerProject* project = database ? database->GetHTTPServerProject() : nullptr;
  if (!project) return;
  project->GetSettings()->SetWebFolderPath(server.GetSettings().GetWebFolderPath());
  project->GetSettings()->SetIndexPageName(server.GetSettings().GetIndexPageName());
}

void LoadWebServicesSettings(kelp::VPreferences* preferences) {
  // The web settings read the web-service keys with the rest of their family.
  if (preferences && VWebServer::Get().GetDatabase()) VWebServer::Get().GetSettings().LoadFromPreferences(preferences);
}

void InitLateWebSettings(VQ7UserLock* lock) {
  VWebServer& server = VWebServer::Get();
  IWebServerDatabase* database = server.GetDatabase();
  kelp::VPreferences* preferences = database ? database->GetWebPreferences() : nullptr;
  // InstallWebProcessHost runs before the session manager's Init, so the host is already set when
  // Init runs. The ports and the address are loaded before the rest of the preferences.
  server.Init();
  InstallWebProcessHost();
  VQ7WebSessionManager::Get()->Init();
  VWebSettings& settings = server.GetSettings();
  if (preferences) {
    settings.LoadListeningPortsSettings(preferences);
    settings.LoadListeningAddressSetting(preferences);
    settings.LoadFromPreferences(preferences);
  }
  // The signature is set only once. If the component cannot be obtained, a later call tries again.
  if (!sWebServerSignatureDefined) {
    if (auto component = kelp::VRefPtr<CHTTPServerComponent>::Adopt(RetainHTTPComponent())) {
      // The name and version text here are the same ones MakeServerString joins for the Server
      // header.
      component->SetServerSignature(VString("Q7"), VersionText());
      sWebServerSignatureDefined = true;
    }
  }
  LoadVirtualHostSettings(preferences, lock);
}
