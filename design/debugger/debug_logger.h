// VDebugLogger: the debug log of method and command calls, held by the host language root while the
// log runs, and VDebugLoggerInfo, a saved state of the log that a process puts aside and restores
// around work that must not be logged as its own. The log itself comes with the debugger.
#pragma once

#include "platform/basalt/vobject.h"

class VQ7TaskConcrete;

class VDebugLogger : public kelp::IRefCountable {
 public:
  VDebugLogger();

  // Records of a process start and end in the log; nothing while no log runs (none runs yet).
  static void GlobalLogTaskDidStart(VQ7TaskConcrete* process);
  static void GlobalLogTaskWillDie(VQ7TaskConcrete* process);

 protected:
  ~VDebugLogger() override;
};

class VDebugLoggerInfo : public kelp::IRefCountable {
 public:
  VDebugLoggerInfo();

 protected:
  ~VDebugLoggerInfo() override;
};
