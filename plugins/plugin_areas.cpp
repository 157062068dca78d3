// The plug-in window areas, before plug-ins load.
#include "plugins/plugin_areas.h"

VQ7PluginWindowArea* findextwindarea(int32_t reference) {
  (void)reference;
  return nullptr;
}
