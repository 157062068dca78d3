// The progress manager, before progress windows exist.
#include "ui/progress_manager.h"

// Each step is empty, so the timer process may call them in any order and any number of times.
void VQ7ProgressManager::Init() {}
void VQ7ProgressManager::Disable() {}
void VQ7ProgressManager::Idle() {}
void VQ7ProgressManager::Cleanup() {}
// The database is unused; the void casts silence the unused-parameter warning.
void VQ7ProgressManager::ConnectSignals(VQ7Database* database) { (void)database; }
void VQ7ProgressManager::DisconnectSignals(VQ7Database* database) { (void)database; }
