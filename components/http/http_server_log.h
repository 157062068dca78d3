// VHTTPServerLog: the access log of a project. One line per answered request in one of four formats
// (1 common, 2 combined, 3 extended with its field tokens, 4 tab-separated with its tokens), rotated
// by size or by the clock. Credentials never reach it: there is no field for the Authorization
// header, and the session cookie's value is written redacted.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/basalt/types.h"

class IHTTPRequest;

// What one line tells of one exchange.
struct VHTTPLogRecord {
  const IHTTPRequest* request = nullptr;
  kelp::sLONG status = 0;
  kelp::sLONG8 bytesSent = 0;
  kelp::sLONG8 timeTakenMs = 0;
  kelp::sLONG8 unixSeconds = 0;  // when the request arrived
  kelp::uLONG8 connectionID = 0;
};

struct VHTTPLogSettings {
  std::string folder;    // the folder of the log file; no log without one
  std::string fileName;  // e.g. "logweb.txt"
  kelp::sLONG format = 0;
  std::vector<kelp::sLONG> tokens;  // for formats 3 and 4
  kelp::sLONG backupMode = 0;       // 0 never, 1 size, 2 hourly, 3 daily, 4 weekly, 5 monthly
  kelp::sLONG8 maxSizeBytes = 1024 * 1024;
  kelp::sLONG frequency = 1;
  kelp::sLONG startingTime = 0;
  std::map<kelp::sLONG, kelp::sLONG> daysHours;
  kelp::sLONG maxFilesToKeep = 0;  // rotated files kept, the newest; 0 keeps all
  std::string sessionCookieName = "Q7SID";
};

class VHTTPServerLog {
 public:
  VHTTPServerLog() = default;
  VHTTPServerLog(const VHTTPServerLog&) = delete;
  VHTTPServerLog& operator=(const VHTTPServerLog&) = delete;
  ~VHTTPServerLog();

  // Takes new settings; the file is opened (created with its folder) at the next line.
  void Configure(const VHTTPLogSettings& settings);
  void Close();
  // Writes the line of one exchange (nothing with format 0 or no folder). Any thread.
  void Write(const VHTTPLogRecord& record);

  // The line a record gives (without its end of line), and the header a new file starts with.
  static std::string FormatLine(const VHTTPLogSettings& settings, const VHTTPLogRecord& record);
  static std::string FormatHeader(const VHTTPLogSettings& settings, kelp::sLONG8 unixSeconds);
  // The next time (Unix seconds, after now) a clock rotation is due; 0 for modes 0 and 1.
  static kelp::sLONG8 NextRotationTime(const VHTTPLogSettings& settings, kelp::sLONG8 now);

 private:
  bool _Open(kelp::sLONG8 now);  // under fMutex
  void _Rotate(kelp::sLONG8 now);

  std::mutex fMutex;
  VHTTPLogSettings fSettings;
  FILE* fFile = nullptr;
  kelp::sLONG8 fSize = 0;
  kelp::sLONG8 fNextRotation = 0;
};
