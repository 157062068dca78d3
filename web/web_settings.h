// VWebSettings: every setting of the web server, with its default, the bounds its setter applies and
// the marks of settings a command set explicitly; loaded from the database's preferences under the
// stand-alone or the remote-client key family. VWebLogBackupSettings: when the access log is rotated.
// One lock guards the settings (taken after the preferences' lock when loading); the rotation object
// has its own.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vsignal.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VPreferences;
class VValueBag;
}  // namespace kelp
class CPseudoResContainer;
class IHTTPServerProject;

// ('WEBS', 1): a web folder that is, or holds, the folder of the structure, the data file or the
// certificates: serving it would hand out the database and its keys.
constexpr kelp::VError VE_WEB_FOLDER_NOT_ALLOWED = kelp::MakeVError(kelp::MakeOsType("WEBS"), 1);

// Authentication of web requests: none, Basic, Digest.
enum EWebAuthentificationMethod : kelp::sLONG { eWebAuthNone = 0, eWebAuthBasic = 1, eWebAuthDigest = 2 };

// The access log's format: 0 none, 1 to 4 the four formats (".CLF", ".DLF", ".ELF", ".WLF").
using EHTTPServerLogFormat = kelp::sLONG;
// One field of an extended log line, 0 to 26 (see VWebSettings::GetLogTokenName).
using EHTTPServerLogToken = kelp::sLONG;
using VectorOfLogToken = std::vector<EHTTPServerLogToken>;
inline constexpr kelp::sLONG kLOG_TOKEN_COUNT = 27;

// The preference keys' families and the defaults of the virtual host.
namespace SettingsWeb {
namespace Hosts {
inline constexpr char kDEFAULT_HOST_NAME[] = "Default";
inline constexpr char kDEFAULT_HOST_ROOT[] = "WebFolder";
inline constexpr char kDEFAULT_HOST_PAGE[] = "index.html";
}  // namespace Hosts
// "<vendor prefix>/web/standalone_server"
kelp::VString GetFamilyPath();
}  // namespace SettingsWeb
namespace SettingsWebOnRemote {
// "<vendor prefix>/web/remote"
kelp::VString GetFamilyPath();
}  // namespace SettingsWebOnRemote

// Preference keys are paths of elements in the preferences' bag, ending with an attribute:
// "<family>/configuration" + "port_number" is element <vendor prefix>, then "web", then
// "standalone_server", then "configuration", attribute "port_number".
namespace WebPreferences {
// The bag at the path (null when missing; made when create).
kelp::VValueBag* GetGroup(kelp::VPreferences* preferences, const kelp::VString& path, bool create);
}  // namespace WebPreferences

// When the access log is rotated: mode 0 never, 1 by size, 2 hourly, 3 daily, 4 weekly, 5 monthly.
class VWebLogBackupSettings : public kelp::VObject {
 public:
  kelp::sLONG GetBackupMode() const;
  kelp::sLONG GetLogMaxSize() const;
  kelp::sLONG GetFrequency() const;
  kelp::sLONG GetStartingTime() const;
  // Day (weekly: 0 Sunday to 6 Saturday; monthly: day of the month) to hour.
  const std::map<kelp::sLONG, kelp::sLONG>& GetDaysHoursMap() const;

  void SetBackupMode(kelp::sLONG mode);
  void SetLogMaxSize(kelp::sLONG size);
  void SetFrequency(kelp::sLONG frequency);
  void SetStartingTime(kelp::sLONG time);
  void SetDaysHoursMap(const std::map<kelp::sLONG, kelp::sLONG>& map);

  // Reads the "/log/backup" group of the family (remote when remote is true).
  void Load(kelp::VPreferences* preferences, bool remote);
  // Writes the group into the stand-alone family (or the remote one when standalone is false).
  void Save(kelp::VPreferences* preferences, bool standalone, bool write);
  // Reads an older rotation document (XML preferences); nothing for a missing or empty buffer.
  void LoadFromXMLPrefs(const char* buffer, kelp::sLONG length);

  // The text form of a mode 2 to 5 ("frequency;start" or "frequency;day;hour;..."); empty otherwise.
  kelp::VString GetModeText() const;

 private:
  mutable kelp::VCriticalSection fLock;
  kelp::sLONG fMode = 0;
  kelp::sLONG fLogMaxSize = 1048576;
  kelp::sLONG fFrequency = 0;
  kelp::sLONG fStartingTime = 0;
  std::map<kelp::sLONG, kelp::sLONG> fDaysHours;
};

// Where the settings find what lies outside them: the running mode, the database's folders and
// preferences, and the HTTP server project the pushes reach. The program installs it when a
// database opens; tests fill it themselves.
struct VWebSettingsEnvironment {
  bool remoteClient = false;
  kelp::VString databaseFolder;  // the folder of the structure file, "/" at the end
  kelp::VString dataFolder;      // the folder of the data file, "/" at the end (may be empty)
  kelp::VString logFolder;       // the database's log folder
  IHTTPServerProject* project = nullptr;
  // The legacy preference 'rmax' (maximum incoming data size); -1 when missing.
  kelp::sLONG8 legacyMaxIncomingDataSize = -1;
};

class VWebSettings : public kelp::VObject {
 public:
  VWebSettings();
  ~VWebSettings() override;

  // The settings of the program's web server.
  static VWebSettings& Get();

  // Clears the explicit-set marks and resolves the certificates folder again.
  void Init();
  void SetEnvironment(const VWebSettingsEnvironment& environment);
  VWebSettingsEnvironment GetEnvironment() const;

  // ---- loading
  void LoadFromPreferences(kelp::VPreferences* preferences);
  void LoadListeningPortsSettings(kelp::VPreferences* preferences);
  void LoadListeningAddressSetting(kelp::VPreferences* preferences);
  void LoadVirtualHostSettings(kelp::VPreferences* preferences);

  // ---- conversion of the settings of older databases
  static void ConvertMiscSettings(CPseudoResContainer* container, kelp::sLONG version1, kelp::sLONG version2,
                                  kelp::VPreferences* preferences);
  static void ConvertLogSettings(CPseudoResContainer* container, kelp::sLONG version1, kelp::sLONG version2,
                                 kelp::VPreferences* preferences);

  // ---- compression
  kelp::sLONG GetHTTPCompressionLevel() const;
  void SetHTTPCompressionLevel(kelp::sLONG level);
  kelp::sLONG GetHTTPCompressionMinThreshold() const;
  void SetHTTPCompressionMinThreshold(kelp::sLONG threshold);
  kelp::sLONG GetHTTPCompressionMaxThreshold() const;

  // ---- connection
  kelp::sLONG GetDefaultCharSet() const;
  void SetDefaultCharSet(kelp::sLONG charSet);
  kelp::sLONG GetKeepAliveMaxRequest() const;
  const kelp::VString& GetListeningIPAddress() const;
  void SetListeningIPAddress(const kelp::VString& address);
  void SetListeningIPAddress(kelp::uBYTE a, kelp::uBYTE b, kelp::uBYTE c, kelp::uBYTE d);
  kelp::sLONG GetListeningPortNumber(bool client = false) const;
  void SetListeningPortNumber(kelp::sLONG port, bool client = false);
  bool GetIsServerAutostart() const;
  void SetIsServerAutostart(bool autostart);
  kelp::sLONG GetHTTPSPortNumber() const;
  void SetHTTPSPortNumber(kelp::sLONG port);
  bool GetAllowQ7SyncURLs() const;
  bool GetAllowSSL() const;
  bool GetUseKeepAlive() const;
  kelp::sLONG GetKeepAliveTimeout() const;
  bool GetRemoveSlash() const;

  // ---- identity
  // The user web requests run as without other login; 0 (the default) is none: requests run with no
  // user's rights. A stored 0 is ignored.
  kelp::sLONG GetGenericUser() const;
  void SetGenericUser(kelp::sLONG user);
  EWebAuthentificationMethod GetAuthentificationMethod() const;
  void SetAuthentificationMethod(EWebAuthentificationMethod method);
  bool GetUseQ7Passwords() const;
  void SetUseQ7Passwords(bool use);
  // Whether Basic credentials are taken over plain HTTP (off: only over TLS, where the password is
  // not sent in the clear); "allow_basic_without_tls" of the web passwords.
  bool GetAllowBasicWithoutTLS() const;
  void SetAllowBasicWithoutTLS(bool allow);

  // ---- processes and sessions
  kelp::sLONG GetMaxWebProcessesCount() const;
  void SetMaxWebProcessesCount(kelp::sLONG count);
  bool GetSendExtendedCharacters() const;
  void SetSendExtendedCharacters(bool send);
  bool GetSOAPClientUseKeepAlive() const;
  void SetSOAPClientUseKeepAlive(bool use);
  kelp::uLONG8 GetMaxIncomingDataSize() const;
  void SetMaxIncomingDataSize(kelp::uLONG8 size, bool lock);
  bool GetReuseProcessesInRemote() const;
  bool GetUseAutomaticSessions() const;
  void SetUseAutomaticSessions(bool use);
  kelp::sLONG GetMaxSessions() const;
  void SetMaxSessions(kelp::sLONG count);
  kelp::sLONG GetWebProcessTimeout() const;
  void SetWebProcessTimeout(kelp::sLONG seconds, bool lock);
  kelp::sLONG GetSessionTimeout() const;
  void SetSessionTimeout(kelp::sLONG seconds, bool lock);
  const kelp::VString& GetSessionCookieName() const;
  void SetSessionCookieName(const kelp::VString& name);
  const kelp::VString& GetSessionCookieDomainName() const;
  void SetSessionCookieDomainName(const kelp::VString& name);
  const kelp::VString& GetSessionCookiePath() const;
  void SetSessionCookiePath(const kelp::VString& path);
  bool GetUsePreemptiveQ7Processes() const;
  void SetUsePreemptiveQ7Processes(bool use);
  bool GetAutomaticallyFillVariables() const;
  void SetAutomaticallyFillVariables(bool fill);
  bool GetEnableIPAddressValidation() const;
  void SetEnableIPAddressValidation(bool enable);

  // ---- page cache
  bool GetEnableCache() const;
  kelp::sLONG8 GetCacheMaxSize() const;
  kelp::sLONG8 GetCachedObjectMaxSize() const;

  // ---- REST
  bool GetRESTLaunchOnStartup() const;
  const kelp::VString& GetRESTPrefix() const;
  void SetRESTPrefix(const kelp::VString& prefix);
  kelp::sLONG GetRESTAccessGroup() const;
  void SetRESTAccessGroup(kelp::sLONG group);

  // ---- files
  const kelp::VString& GetLogFolderPath();
  const kelp::VString& GetLogFileName();
  const kelp::VString& GetIndexPageName() const;
  void SetIndexPageName(const kelp::VString& name, bool lock);
  const kelp::VString& GetWebFolderPath() const;
  // Refuses (VE_WEB_FOLDER_NOT_ALLOWED, pushed on the error stack, nothing changed) a folder that is
  // or holds the database's folder, the data file's folder or the certificates folder.
  kelp::VError SetWebFolderPath(const kelp::VString& path, bool lock);
  // VE_WEB_FOLDER_NOT_ALLOWED when path is, or holds, a folder the web may not see; 0 otherwise.
  kelp::VError CheckWebFolderPath(const kelp::VString& path) const;
  const kelp::VString& GetSSLCertificatesFolderPath();
  // The folder of the key and certificates the program's outgoing TLS connections present; by
  // default "ClientCertificatesFolder" in the database folder (empty without a database).
  kelp::VString RetainCertificatesFolder();
  void SetCertificatesFolder(const kelp::VString& folder);
  // The client chain's files ("key.pem", "cert.pem") read from the certificates folder; empty when
  // none is held or they could not be read.
  std::string GetClientKeyPEM() const;
  std::string GetClientCertificatePEM() const;

  // ---- debug and log
  kelp::uLONG GetDebugLogOptions() const;
  void SetDebugLogOptions(kelp::uLONG options);
  kelp::sLONG GetLogMaxNumberToKeep() const;
  void SetLogMaxNumberToKeep(kelp::sLONG count);
  bool GetEnableTRACE() const;
  void SetEnableTRACE(bool enable);

  EHTTPServerLogFormat GetLogFormat() const;
  void SetLogFormat(EHTTPServerLogFormat format);
  const VectorOfLogToken& GetLogTokens() const;
  void SetLogTokens(const kelp::VString& text);
  VWebLogBackupSettings& GetLogBackupSettings() { return fLogBackup; }

  // The written name of a token ("DATE" ...), empty out of range; the value of a written or accepted
  // name (ASCII case ignored), -1 when unknown.
  static kelp::VString GetLogTokenName(EHTTPServerLogToken token);
  static EHTTPServerLogToken GetLogTokenFromName(const kelp::VString& name);
  // The names of the tokens joined by ";".
  static kelp::VString GetLogTokensText(const VectorOfLogToken& tokens);

  static kelp::VSignalT_0& GetSignal_LogSettingsChanged();

  // The process-wide pool bounds of the database parameters.
  static kelp::sLONG GetWebPoolMin();
  static kelp::sLONG GetWebPoolMax();
  static void SetWebPoolMin(kelp::sLONG value);
  static void SetWebPoolMax(kelp::sLONG value);

  // The maximum incoming data size used when no setting gives one (older preferences store -1).
  static constexpr kelp::uLONG8 kDefaultMaxIncomingDataSize = 8 * 1024 * 1024;

 private:
  void _PushToProject();  // under the lock
  kelp::VString _FamilyPath() const;

  mutable kelp::VCriticalSection fLock;
  VWebSettingsEnvironment fEnvironment;

  kelp::sLONG fCompressionLevel = 1;
  kelp::sLONG fCompressionMinThreshold = 1024;
  kelp::sLONG fCompressionMaxThreshold = 52428800;
  kelp::sLONG fDefaultCharSet = 7;
  kelp::sLONG fKeepAliveMaxRequests = 100;
  kelp::VString fListeningIPAddress;
  kelp::sLONG fPort = 80;
  bool fAutostart = false;
  kelp::sLONG fHTTPSPort = 443;
  bool fAllowQ7Sync = false;
  bool fAllowSSL = true;
  kelp::sLONG fGenericUser = 0;
  EWebAuthentificationMethod fAuthentication = eWebAuthDigest;
  bool fUseQ7Passwords = false;
  bool fAllowBasicWithoutTLS = false;
  kelp::sLONG fMaxWebProcesses = 100;
  bool fSendExtended = true;
  bool fUseKeepAlive = true;
  kelp::sLONG fKeepAliveTimeout = 15;
  bool fSOAPClientKeepAlive = false;
  bool fRemoveSlash = false;
  kelp::uLONG8 fMaxIncomingDataSize = kDefaultMaxIncomingDataSize;
  bool fEnableCache = true;
  kelp::sLONG8 fCacheMaxSize = 524288;
  kelp::sLONG8 fCachedObjectMaxSize = 512;
  kelp::VString fLogFolderPath;
  kelp::VString fLogFileName;
  EHTTPServerLogFormat fLogFormat = 0;
  VectorOfLogToken fLogTokens;
  VWebLogBackupSettings fLogBackup;
  kelp::VString fIndexPageName;
  kelp::VString fWebFolderPath;
  bool fReuseProcessesInRemote = false;
  bool fAutomaticSessions = true;
  kelp::sLONG fMaxSessions = 100;
  kelp::sLONG fWebProcessTimeout = 28800;
  kelp::sLONG fSessionTimeout = 28800;
  kelp::VString fSessionCookieName;
  kelp::VString fSessionCookieDomain;
  kelp::VString fSessionCookiePath;
  bool fRESTAtLaunch = false;
  kelp::VString fRESTPrefix{"rest"};
  kelp::sLONG fRESTAccessGroup = 0;
  bool fPreemptive = false;
  kelp::VString fCertificatesFolder;  // empty: none held
  std::string fClientKeyPEM, fClientCertificatePEM;
  kelp::VString fSSLCertificatesFolderPath;
  bool fFillVariables = false;
  bool fIPAddressValidation = true;
  kelp::uLONG fDebugLogOptions = 0;
  kelp::sLONG fLogMaxNumberToKeep = 0;

  // The explicit-set marks.
  bool fIndexPageLocked = false;
  bool fWebFolderLocked = false;
  bool fMaxIncomingLocked = false;
  bool fWebProcessTimeoutLocked = false;
  bool fSessionTimeoutLocked = false;
};
