// VDebugLogger and VDebugLoggerInfo: construction and release.
#include "design/debugger/debug_logger.h"

VDebugLogger::VDebugLogger() = default;
VDebugLogger::~VDebugLogger() = default;
// Both process hooks ignore their argument and do nothing.
void VDebugLogger::GlobalLogTaskDidStart(VQ7TaskConcrete*) {}
void VDebugLogger::GlobalLogTaskWillDie(VQ7TaskConcrete*) {}

// VDebugLoggerInfo declares no data, and its defaulted constructor and destructor add nothing.
VDebugLoggerInfo::VDebugLoggerInfo() = default;
VDebugLoggerInfo::~VDebugLoggerInfo() = default;
