// VDebugLogger and VDebugLoggerInfo: construction and release.
#include "design/debugger/debug_logger.h"

VDebugLogger::VDebugLogger() = default;
VDebugLogger::~VDebugLogger() = default;

VDebugLoggerInfo::VDebugLoggerInfo() = default;
VDebugLoggerInfo::~VDebugLoggerInfo() = default;
