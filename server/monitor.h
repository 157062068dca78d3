// VQ7Monitor: the activity monitor of the server. It does not exist yet: its idle step does nothing.
#pragma once

class VQ7Monitor {
 public:
  // The monitor's work between events, called by the timer process.
  static void Idle();
};
