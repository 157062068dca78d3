// Where the program's run-time resources (command prototypes, localized strings, script conversion
// files, ...) are found on disk.
#pragma once

#include "platform/basalt/vfile_path.h"

// The resources folder as a folder path. The environment variable Q7_RESOURCES wins when it is set
// and not empty (a relative value is taken from the current folder); otherwise the first folder
// named "resources" found beside the executable or in a folder above it. Returns an empty path when
// neither gives one. Nothing is cached: tests and tools may change Q7_RESOURCES between calls.
kelp::VFilePath GetResourcesFolder();
