// The first process of a pass. It takes or builds the start-up parameters and opens the database;
// until databases open, it has nothing to open and asks the application to quit.
#pragma once

namespace kelp {
class IRefCountable;
}
class VQ7TaskConcrete;

void premieretache(VQ7TaskConcrete* process, kelp::IRefCountable* argument);
