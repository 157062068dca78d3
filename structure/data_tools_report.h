// IDataToolsReport: what the checks of the structure's parts (users and groups, resources, the
// opening of a database for the maintenance tools) report into: the running maintenance tool
// (GenericDataTools, tools/maintenance/), which writes it into its log.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

class IDataToolsReport {
 public:
  virtual ~IDataToolsReport() = default;
  // Whether the tool needs a writable structure.
  virtual bool OpenStructReadWrite() const = 0;
  // Adds an error or a warning with the localized message (group, index) and two texts to its report.
  virtual void ReportError(int16_t group, int16_t index, const kelp::VString& text1, const kelp::VString& text2) = 0;
  virtual void ReportWarning(int16_t group, int16_t index, const kelp::VString& text1,
                             const kelp::VString& text2) = 0;
};
