// VDebugLogger: the debug log of method and command calls, held by the host language root while the
// log runs, and VDebugLoggerInfo, a saved state of the log that a process puts aside and restores
// around work that must not be logged as its own. The log itself comes with the debugger.
#pragma once

#include "platform/basalt/vobject.h"

class VDebugLogger : public kelp::IRefCountable {
 public:
  VDebugLogger();

 protected:
  ~VDebugLogger() override;
};

class VDebugLoggerInfo : public kelp::IRefCountable {
 public:
  VDebugLoggerInfo();

 protected:
  ~VDebugLoggerInfo() override;
};
