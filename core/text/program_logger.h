// CLogger: the program's process-wide logger object, made once by the application's start
// (InitLogger) and closed when the program quits (DeinitLogger); a restart of the application with
// another database keeps it. It carries no log of its own yet: the program's messages go to the
// toolbox logger's outputs (the system log) and to standard error.
#pragma once

class CLogger {
 public:
  CLogger() = default;
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;
};

// The logger while the program runs; null before InitLogger and after DeinitLogger.
extern CLogger* gLogger;
// Makes the logger when there is none and answers it; both arguments are accepted and not used.
CLogger* InitLogger(unsigned char* unused1, unsigned char* unused2);
// Closes the logger (nothing when there is none).
void DeinitLogger();
