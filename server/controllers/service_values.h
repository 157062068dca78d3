// The values of the services this program runs: the database it serves (types 40 to 54), its SQL
// server (55 to 63), its web server (64 to 80) and whether it serves SOAP requests (81).
//
// The SQL and web server values follow their server's start and stop: the signals only mark the
// change (they may come on any thread); the monitor task applies it at its next refresh round, where
// the running flag, the reading intervals and one more read of every value of the class follow.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/basalt/vduration.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "server/controllers/value_controller.h"

class IHTTPServerProject;

enum EServiceValueType : int32_t {
  eVVC_DBStructure = 40,
  eVVC_DBData = 41,
  eVVC_DBLog = 42,
  eVVC_DBStartingDate = 43,
  eVVC_DBUptime = 44,
  eVVC_DBIP = 45,
  eVVC_DBPort = 46,
  eVVC_DBSSLEnabled = 47,
  eVVC_DBState = 48,
  eVVC_DBPublishState = 49,
  eVVC_DBVersion = 52,
  eVVC_DBCompiled = 53,
  eVVC_DBCacheMemory = 54,
  eVVC_SQLState = 55,
  eVVC_SQLStartingDate = 56,
  eVVC_SQLUptime = 57,
  eVVC_SQLConnectCount = 58,
  eVVC_SQLUnused = 59,
  eVVC_SQLLaunchAtStart = 60,
  eVVC_SQLIP = 61,
  eVVC_SQLPort = 62,
  eVVC_SQLSSLEnabled = 63,
  eVVC_HTTPState = 64,
  eVVC_HTTPStartingDate = 65,
  eVVC_HTTPUptime = 66,
  eVVC_HTTPUnused = 67,
  eVVC_HTTPHits = 69,
  eVVC_WebServiceHits = 70,
  eVVC_HTTPProcesses = 71,
  eVVC_HTTPCacheMemory = 72,
  eVVC_HTTPLogFile = 73,
  eVVC_HTTPLogFormat = 74,
  eVVC_HTTPNextLogBackup = 75,
  eVVC_HTTPLaunchAtStart = 76,
  eVVC_HTTPIP = 77,
  eVVC_HTTPPort = 78,
  eVVC_HTTPSSLEnabled = 79,
  eVVC_HTTPSPort = 80,
};

// The program's version text: the version word in eight upper-case hexadecimal digits, " build ",
// the build number and " (64-bit)".
kelp::VString MakeMonitorVersionText(uint32_t versionWord, int64_t build);
// What the program says of itself and of the client/server service it runs (installed by the
// application; without it, version 0, build 0, no server).
struct VQ7MonitorServiceFacts {
  uint32_t fVersionWord = 0;
  int64_t fBuild = 0;
  // The client/server service: none runs in this program yet, so its port is 0, it is not
  // encrypted and it publishes nothing.
  bool fRunsServer = false;
  int32_t fServerPort = 0;
  bool fServerEncrypted = false;
  bool fServerPublished = false;
};
void SetQ7MonitorServiceFacts(const VQ7MonitorServiceFacts& facts);

class VValueController_DatabaseInfoProxy : public VStreamedValueController {
 public:
  explicit VValueController_DatabaseInfoProxy(int32_t type);
  VValueController_DatabaseInfoProxy(const kelp::VString& name, int32_t type);

  int32_t GetControllerType() const override { return fType; }
  int32_t GetValueType() const override;
  void GetFormattedString(kelp::VString& out) const override;
  int32_t GetLong() const override;
  void GetTime(kelp::VTime& out) const override;
  void GetRealList(std::vector<double>& out) const override;
  double GetHistoryMinimumLimit() const override { return 0.0; }
  double GetHistoryMaximumLimit() const override { return fType == eVVC_DBCacheMemory ? fCacheSize : -1.0; }
  void GetHistoryUnity(kelp::VString& out) const override;
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

 protected:
  bool _UpdateValue(uint32_t now) override;

 private:
  void _Init();
  int32_t fType;
  kelp::VString fStructureName{"-"};
  kelp::VString fDataName{"-"};
  kelp::VString fJournalName{"-"};
  kelp::VTime fStartingTime;
  kelp::VDuration fUptime;
  std::vector<kelp::VString> fAddresses;
  int32_t fPort = 0;
  bool fEncrypted = false;
  bool fState = false;
  bool fPublished = true;
  kelp::VString fVersion;
  double fCacheUsed = 0.0;
  double fCacheSize = 0.0;
  bool fCompiled = false;
};

class VValueController_SQLInfoProxy : public VStreamedValueController {
 public:
  explicit VValueController_SQLInfoProxy(int32_t type);
  VValueController_SQLInfoProxy(const kelp::VString& name, int32_t type);
  ~VValueController_SQLInfoProxy() override;

  int32_t GetControllerType() const override { return fType; }
  int32_t GetValueType() const override;
  void GetFormattedString(kelp::VString& out) const override;
  int32_t GetLong() const override;
  void GetTime(kelp::VTime& out) const override;
  bool UpdateIfNeeded(uint32_t now, int64_t version) override;
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

  void SQLServerDidStart_Message();
  void SQLServerDidStop_Message();

 protected:
  bool _UpdateValue(uint32_t now) override;

 private:
  void _Init();
  void _ResetUpdateIntervals();
  int32_t fType;
  bool fConnected = false;
  // -1: nothing pending, else the running flag the last signal gave. Shared with the signal's
  // delegate, which a trigger under way may still call after this controller is gone.
  std::shared_ptr<std::atomic<int>> fSignalled = std::make_shared<std::atomic<int>>(-1);
  bool fRunning = false;
  kelp::VTime fStartingTime;
  kelp::VDuration fUptime;
  bool fLaunchAtStart = false;
  std::vector<kelp::VString> fAddresses;
  int32_t fPort = 0;
  bool fEncrypted = false;
  int32_t fConnections = 0;
};

class VValueController_WebServerProxy : public VStreamedValueController {
 public:
  explicit VValueController_WebServerProxy(int32_t type);
  VValueController_WebServerProxy(const kelp::VString& name, int32_t type);
  ~VValueController_WebServerProxy() override;

  int32_t GetControllerType() const override { return fType; }
  int32_t GetValueType() const override;
  void GetFormattedString(kelp::VString& out) const override;
  int32_t GetLong() const override;
  void GetTime(kelp::VTime& out) const override;
  bool UpdateIfNeeded(uint32_t now, int64_t version) override;
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

  void HTTPServerDidStart_Message();
  void HTTPServerDidStop_Message();
  void WebLogParamsChanged_Message();

 protected:
  bool _UpdateValue(uint32_t now) override;

 private:
  void _Init();
  // Follows the start and stop of the open database's web server project, once there is one.
  void _ConnectToHTTPServer();
  void _Disconnect();
  void _ResetUpdateIntervals();
  int32_t fType;
  IHTTPServerProject* fProject = nullptr;  // retained while its signals are connected
  bool fLogListening = false;
  std::shared_ptr<std::atomic<int>> fSignalled = std::make_shared<std::atomic<int>>(-1);
  std::shared_ptr<std::atomic<int>> fLogChanged = std::make_shared<std::atomic<int>>(0);
  bool fRunning = false;
  kelp::VTime fStartingTime;
  kelp::VDuration fUptime;
  bool fLaunchAtStart = false;
  std::vector<kelp::VString> fAddresses;
  int32_t fHTTPPort = 0;
  int32_t fHTTPSPort = 0;
  bool fEncrypted = false;
  int32_t fHits = 0;
  int32_t fWebServiceHits = 0;
  int32_t fProcesses = 0;
  int32_t fHighestProcesses = 0;
  int32_t fCachedPages = 0;
  int32_t fCachePercent = 0;
  kelp::VString fLogFile;
  kelp::VString fLogFormat;
  bool fNextLogBackupKnown = false;
  kelp::VTime fNextLogBackup;
};

class VValueController_WebServicesServerProxy : public VStreamedValueController {
 public:
  explicit VValueController_WebServicesServerProxy(int32_t type);
  VValueController_WebServicesServerProxy(const kelp::VString& name, int32_t type);

  int32_t GetControllerType() const override { return fType; }
  int32_t GetValueType() const override { return fType == eVVC_WebServicesServer ? eVVT_Long : -1; }
  int32_t GetLong() const override { return fType == eVVC_WebServicesServer && fSoapAllowed ? 1 : 0; }
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

 protected:
  bool _UpdateValue(uint32_t now) override;

 private:
  int32_t fType;
  bool fWebServerRunning = false;
  bool fSoapAllowed = false;
};
