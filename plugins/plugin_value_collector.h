// PluginCV_GarbageCollector: the values handed to plug-ins, collected when the plug-ins are done with
// them. Plug-ins take no values yet: there is no collector.
#pragma once

#include <cstdint>

class PluginCV_GarbageCollector {
 public:
  // The collector of that number, null when none (always, so far).
  static PluginCV_GarbageCollector* GetGarbageCollector(uint8_t which);
  // Frees the collected values (force: also those that may still be in use).
  void Purge(bool force);
};
