// The web services' method prototypes, before they exist.
#include "web/proc_info_manager.h"

void VProcInfoManager::AnalyzeOneMethodById(int32_t id, bool force) {
  (void)id;
  (void)force;
}
