// VQ7ProgressManager: the progress windows of the program, kept alive by the timer process. There are
// no progress windows yet: every step does nothing.
#pragma once

class VQ7Database;

class VQ7ProgressManager {
 public:
  static void Init();
  static void Disable();
  static void Idle();
  static void Cleanup();
  static void ConnectSignals(VQ7Database* database);
  static void DisconnectSignals(VQ7Database* database);
};
