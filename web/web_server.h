// VWebServer: the program's one web server object. It hands the settings to the open database's HTTP
// server project, installs the program's request handlers, checks the listening address and ports
// (ports below 1024 through the privileged port provider), starts and stops listening, answers the
// server information, and makes the Diffie-Hellman parameters file forward-secret TLS needs.
// WebServerInfos and the free functions below are what the rest of the program asks of it.
#pragma once

#include <atomic>
#include <string>

#include "platform/basalt/types.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"

namespace kelp {
class VJSONObject;
class VJSONArray;
class VPreferences;
}  // namespace kelp
class CHTTPServerComponent;
class IHTTPServerProject;
class VWebSettings;
class VQ7UserLock;

// ('HTTP', 1022): the listening address or a port cannot be used.
inline constexpr kelp::uLONG kWebServerBadAddressOrPort = 1022;

// What the web server needs of the open database; the application database installs it when it
// opens (VWebServer::SetDatabase) and removes it when it closes.
class IWebServerDatabase {
 public:
  // The database's HTTP server project (null when it has none).
  virtual IHTTPServerProject* GetHTTPServerProject() const = 0;
  // The preferences the web settings are read from (null when none).
  virtual kelp::VPreferences* GetWebPreferences() const = 0;
  virtual kelp::VString GetDatabaseName() const = 0;
  // The structure file's full path, empty when the database has none.
  virtual kelp::VString GetStructureFilePath() const = 0;
  // The folder of the structure file, ending with "/"; empty when there is none.
  virtual kelp::VString GetDatabaseFolder() const = 0;
  virtual bool IsRemote() const = 0;
  virtual bool IsUnicodeMode() const = 0;
  // Compiled code with per-method thread-safety marks; the program runs interpreted, so none yet.
  virtual bool HasCompiledLanguageRoot() const { return false; }
  // The standard confirmation: true when the person accepts. A headless run shows nothing and
  // answers false.
  virtual bool Confirm(const kelp::VString& text) = 0;

 protected:
  ~IWebServerDatabase() = default;
};

class VWebServer : public kelp::VObject {
 public:
  static VWebServer* sInstance;
  // The web server object (made on first use), kept until the program ends.
  static VWebServer& Get();

  VWebServer();
  ~VWebServer() override;

  // The database the web server serves; null when it closes (the server is stopped first).
  void SetDatabase(IWebServerDatabase* database);
  IWebServerDatabase* GetDatabase() const { return fDatabase.load(); }

  VWebSettings& GetSettings() const;
  // The 'HTTP' component taken by Init (null before, or when the program has none).
  CHTTPServerComponent* GetComponent() const { return fComponent; }

  // When a database opens: takes the 'HTTP' component, initialises the settings and follows the
  // project's did-start and did-stop signals.
  void Init();
  void DeInit();
  // Starts the server (automatic: asked by the database opening); true when it runs.
  bool Start(bool automatic);
  // Stops it; with deinit, DeInit follows.
  void Stop(bool deinit);
  bool IsRunning();
  bool WasStartedAutomatically() const { return fStartedAutomatically; }
  bool CanUsePreemptiveQ7Processes(IWebServerDatabase* database) const;
  // Closes the engine's REST sessions (there are none until REST is served).
  void ForceExpireAllRESTSessions();

  // The server information object (a new reference); options may ask for "cacheInfo".
  kelp::VJSONObject* RetainWebServerInfo(const kelp::VJSONObject* options);
  // With TLS on: makes "dhparams.pem" in the certificates folder in the background when "cert.pem"
  // and "key.pem" are there and it is missing or fails the check. Answers whether a task started.
  bool CreateDHparamsIfNecessary();
  // The body of that task, run directly: writes path with parameters of bits bits, generator 2,
  // and installs them as the TLS servers' default. True when the file was written.
  static bool CreateDHparamsFile(const kelp::VString& path, int bits);
  // True when path holds Diffie-Hellman parameters that pass the check.
  static bool CheckDHparamsFile(const kelp::VString& path);

  // Why the last Start failed (empty after a success): the notification text without the path.
  const std::string& GetLastFailureReason() const { return fLastFailure; }

  // For tests: true when a connection to address and port succeeds (127.0.0.1 for an empty or any
  // address); port -1 answers false.
  static bool _IsPortAlreadyInUse(const kelp::VString& address, kelp::sLONG port, bool secure);
  // Makes the web folder when missing and puts the localized default index page into a folder it
  // made; a folder that existed is left as it is. existedBefore: whether it existed before the
  // project started listening (the project makes missing folders itself).
  void _CheckWebFolder(const kelp::VString& path, const kelp::VString& indexPage, bool existedBefore);
  // The full path a web folder setting names: POSIX paths as they are, relative ones under the
  // database folder. Empty when it cannot be resolved.
  kelp::VString ResolveWebFolder(const kelp::VString& path) const;

 private:
  kelp::VJSONArray* _CreateIPAddressToListenJSONArray();
  bool _Fail(IHTTPServerProject* project, const std::string& reason);
  void _ConnectSignals(IHTTPServerProject* project);
  void _DisconnectSignals();

  kelp::VCriticalSection fLock;
  std::atomic<IWebServerDatabase*> fDatabase{nullptr};
  CHTTPServerComponent* fComponent = nullptr;  // retained
  std::atomic<bool> fRunning{false};
  std::atomic<bool> fStartedAutomatically{false};
  IHTTPServerProject* fSignalledProject = nullptr;  // the project whose signals are connected
  std::string fLastFailure;
};

// What the rest of the program asks of the running server. Without an open database or its project
// the answers are false, 0, or a cleared time.
class WebServerInfos {
 public:
  static bool IsWebServerRunning();
  static kelp::sLONG GetHitsCount();
  static void GetStartingTime(kelp::VTime& out);
  // Milliseconds since the start (0 when not running).
  static kelp::sLONG8 GetDurationSinceStart();
  static kelp::uLONG GetSecondsSinceStart();
  static kelp::sLONG GetCachedElementsCount();
  static kelp::sLONG GetCachePercentUsed();
};

// The number of web processes at work or waiting in the pool, and the highest number ever counted.
void WatchCountWebTasks(kelp::sLONG* current, kelp::sLONG* peak);
// Opens the local web server in the browser (the headless program has none: nothing happens). The
// address it would open is answered.
kelp::VString DoTestWebServer();
// The next "/"-separated token of path after position (the index of the "/" that ended the previous
// token, -1 before the first call).
kelp::VString URL_GetNextToken(const kelp::VString& path, kelp::sLONG& position);
// "Server: Q7/x.y.z", without "Server: " when noPrefix.
void MakeServerString(kelp::VString& out, bool noPrefix);

bool StartWebServer(bool automatic);
void StopWebServer(bool deinit);
// When a database opens: initialises the web server, loads the ports, the address and every web
// setting, gives the HTTP component the server signature once, and loads the virtual host settings.
void InitLateWebSettings(VQ7UserLock* lock);
void LoadVirtualHostSettings(kelp::VPreferences* preferences, VQ7UserLock* lock);
void LoadWebServicesSettings(kelp::VPreferences* preferences);
