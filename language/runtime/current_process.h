// What the language reads of the process the calling task runs, outside the line loop: whether it
// runs a language process at all, and that process's data context, language context and live error
// disablers. One place answers them (language_context.cpp), with the requests the line loop serves.
#pragma once

#include <cstdint>

class VDBBaseContext;
class VDBLanguageContext;

// Whether the calling task runs a language process.
bool RunsLanguageProcess();
// The data context and the language context of the calling task's process; null without one.
VDBBaseContext* GetCurrentProcessBaseContext();
VDBLanguageContext* GetCurrentProcessLanguageContext();
// The live error disablers of the calling task's process (its errors are recorded, never shown,
// while above 0); -1 without a process.
int32_t GetCurrentProcessErrorDisablerDepth();
