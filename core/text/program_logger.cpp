// The program's process-wide logger object.
#include "core/text/program_logger.h"

CLogger* gLogger = nullptr;

// Later calls answer the same object until DeinitLogger nulls the pointer; after that, a new one
// is made.
CLogger* InitLogger(unsigned char*, unsigned char*) {
  if (!gLogger) gLogger = new CLogger();
  return gLogger;
}

void DeinitLogger() {
  delete gLogger;
  gLogger = nullptr;
}
