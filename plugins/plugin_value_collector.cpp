// The plug-in value collectors, before plug-ins take values.
#include "plugins/plugin_value_collector.h"

PluginCV_GarbageCollector* PluginCV_GarbageCollector::GetGarbageCollector(uint8_t which) {
  (void)which;
  return nullptr;
}

void PluginCV_GarbageCollector::Purge(bool force) { (void)force; }
