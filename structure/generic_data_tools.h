// GenericDataTools: the maintenance tool that opens a database (verify, compact, repair), as the checks
// of the structure's parts report to it.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

class GenericDataTools {
 public:
  virtual ~GenericDataTools() = default;
  // Whether the tool needs a writable structure.
  virtual bool OpenStructReadWrite() const = 0;
  // Adds an error or a warning with the localized message (group, index) and two texts to its report.
  virtual void ReportError(int16_t group, int16_t index, const kelp::VString& text1, const kelp::VString& text2) = 0;
  virtual void ReportWarning(int16_t group, int16_t index, const kelp::VString& text1,
                             const kelp::VString& text2) = 0;
};
