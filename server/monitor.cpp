// The activity monitor, before it exists.
#include "server/monitor.h"

void VQ7Monitor::Idle() {}
