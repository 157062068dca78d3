// VPHPFastCGIHandler: the one interpreter side of PHP execution. It reads the interpreter settings
// (the database's, under forced values the database parameter command sets), starts the PHP
// interpreter through one launcher per port, keeps one FastCGI client per port for the PHP contexts,
// counts requests to recycle the interpreter's children, and stops everything on demand.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VDBLanguageContext;
class VFastCGI;
class VFastCGILauncher;
class VQ7Database;

// The interpreter settings by number.
enum : int32_t {
  kPHPSetting_OutsideInterpreter = -1000,  // the program starts no interpreter and only connects
  kPHPSetting_Address = -1002,
  kPHPSetting_Port = -1003,
  kPHPSetting_Children = -1004,
  kPHPSetting_MaxRequests = -1005,
  kPHPSetting_DynamicInterpreter = -1006,  // stop the interpreters when the last PHP context goes
};

// The settings' defaults (the database's "php" settings: ip_address, port_number, children_count,
// max_requests, dynamic_interpreter, external_interpreter).
inline constexpr const char* kPHPDefaultAddress = "localhost";
inline constexpr int32_t kPHPDefaultPort = 8002;
inline constexpr int32_t kPHPDefaultChildren = 5;
inline constexpr int32_t kPHPDefaultMaxRequests = 500;
// The time-out of the handler's own clients, and how long a start waits for the first clean probe.
inline constexpr kelp::sLONG kPHPClientTimeOut = 30000;
inline constexpr kelp::sLONG kPHPStartProbeMs = 10000;

class VPHPFastCGIHandler : public kelp::VObject {
 public:
  // The handler of the application, made on first use.
  static VPHPFastCGIHandler& Get();

  // True when an interpreter runs or was started now. An interpreter that died since it was started
  // (killed, crashed) is started again here. False without a database, without an interpreter
  // executable, an address or a port, or when the launch fails. The ini overrides are those of the
  // environment table of context (null: the calling process's context of database).
  bool Start(VQ7Database* database, VDBLanguageContext* context = nullptr);
  // Stops every interpreter and forgets every client: back to the stopped state.
  void Quit();
  // Before every request: counts it and, every maximum requests + 1 requests, drains the children
  // about to be recycled with a bounded number of probes (children + 1).
  void HandleRelaunch(VFastCGI* client);
  // Points a PHP context's own client at the interpreter of the handler's port and gives it the
  // secret of that interpreter's start (its kept connection is dropped when either changed). False
  // when no interpreter is started.
  bool PrepareClient(VFastCGI* client);
  // The client of the lowest port (retained), or null.
  VFastCGI* RetainLowestPortClient();

  // The settings: the forced value when one counts, else the database's setting, else the default.
  // Without a database the value is left cleared (empty, 0, false) unless forced.
  bool GetSettingString(int32_t number, VQ7Database* database, kelp::VString& outText);
  int32_t GetSettingLong(int32_t number, VQ7Database* database);
  bool GetSettingBool(int32_t number, VQ7Database* database);
  // Forced values: -1000 and -1006 as booleans (any value: 1 or 0; -1 unforces), -1003, -1004 and
  // -1005 as numbers (0 unforces), -1002 as text (empty unforces). Other numbers are ignored.
  void SetForcedSetting(int32_t number, int32_t value);
  void SetForcedSetting(int32_t number, const kelp::VString& text);
  // Every forced value back to not forced, except the address.
  void ResetForcedSettings();

  // What the handler holds (for the PHP contexts and the tests).
  kelp::uWORD GetPort();
  int32_t GetChildren();
  int32_t GetMaxRequests();
  kelp::sLONG8 GetRequestCount();
  kelp::sLONG8 GetRelaunchThreshold();
  // The process of the launcher of the handler's port (0: none), and the arguments of its last start.
  int GetInterpreterPid();
  std::vector<kelp::VString> GetLastArguments();
  // The socket the interpreter of the handler's port serves (empty when stopped).
  kelp::VString GetInterpreterAddress();
  // The number of probes the last drain sent.
  int32_t GetLastDrainProbes();

  ~VPHPFastCGIHandler() override;

 private:
  VPHPFastCGIHandler() = default;
  VFastCGILauncher* _CreateLauncher(const kelp::VString& executable, const kelp::VString& address, kelp::uWORD port,
                                    VQ7Database* database);
  VFastCGI* _CreateFastCGI(const kelp::VString& address, kelp::uWORD port);
  bool _StartLauncher(VFastCGILauncher* launcher, int32_t children, int32_t maxRequests, VQ7Database* database);
  void _Quit();
  // The ini file handed to the interpreter: the database's php.ini when it exists.
  void _LookUpIniFile(VQ7Database* database);

  std::recursive_mutex fMutex;
  std::map<kelp::uWORD, VFastCGILauncher*> fLaunchers;  // owned, by port
  std::map<kelp::uWORD, VFastCGI*> fClients;            // one reference each, by port
  kelp::uWORD fPort = 0;                                // 0 while stopped
  std::vector<kelp::VString> fIniOverrides;             // each one "-d" argument
  std::vector<kelp::VString> fLastArguments;
  kelp::VString fIniFilePath;                           // empty: not looked up yet
  kelp::VString fExecutablePath;
  kelp::VString fAddress;                               // as the settings gave it
  int32_t fChildren = 0;
  int32_t fMaxRequests = 0;
  kelp::sLONG8 fRequestCount = 0;
  kelp::sLONG8 fRelaunchThreshold = 0;
  int32_t fLastDrainProbes = 0;

  // Forced settings: -1 (booleans) or 0 / empty when not forced.
  int32_t fForcedOutside = -1;
  kelp::VString fForcedAddress;
  int32_t fForcedPort = 0;
  int32_t fForcedChildren = 0;
  int32_t fForcedMaxRequests = 0;
  int32_t fForcedDynamic = -1;
};
