// VDebugLogger: the debug log of method and command calls, held by the host language root while the
// log runs. The log itself comes with the debugger.
#pragma once

#include "platform/basalt/vobject.h"

class VDebugLogger : public kelp::IRefCountable {
 public:
  VDebugLogger();

 protected:
  ~VDebugLogger() override;
};
