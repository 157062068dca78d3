// The timer process's services as installed by the program.
#include "process/controller_services.h"

namespace {
IQ7ControllerServices* sServices = nullptr;
}  // namespace

IQ7ControllerServices* GetQ7ControllerServices() { return sServices; }

void SetQ7ControllerServices(IQ7ControllerServices* services) { sServices = services; }
