// VDBBaseContext: nothing to reset until tables and records are reached through it.
#include "data/base_context.h"

VDBBaseContext::VDBBaseContext() = default;
VDBBaseContext::~VDBBaseContext() = default;
void VDBBaseContext::Reinit() {}
void VDBBaseContext::PopAllRecords() {}
