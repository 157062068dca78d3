// The design-side services the open sequence of the application database builds, as far as their
// subsystems exist: the request logger (records nothing: no client/server layer yet), the file logger
// (one line per event in the "Logs" folder beside the structure), and the explorer, picture, tips and
// filter managers (empty; the style sheets are the database's own, structure/style_sheets.h). IDataToolsReport (structure/data_tools_report.h) is what a
// maintenance tool that opens the database gives the sequence.
#pragma once

#include <cstdint>
#include <string>

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"
#include "structure/data_tools_report.h"

// One service of the database, known by its kind's name.
class VDatabaseService {
 public:
  explicit VDatabaseService(const char* kind) : fKind(kind) {}
  virtual ~VDatabaseService() = default;
  const char* GetKind() const { return fKind; }

 private:
  const char* fKind;
};

// The file logger: appends "<UTC time> <event>" lines to "<name>.log" in its folder. A line that cannot
// be written is dropped (logging never stops the database).
class VDatabaseFileLogger {
 public:
  VDatabaseFileLogger(const kelp::VFilePath& folder, const kelp::VString& name);
  void Log(const kelp::VString& event);
  const kelp::VFilePath& GetFilePath() const { return fFile; }

 private:
  kelp::VFilePath fFile;
};

