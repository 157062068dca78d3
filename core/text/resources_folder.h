// Where the program's run-time resources (command prototypes, localized strings, script conversion
// files, ...) and the files added beside an installed program are found on disk.
#pragma once

#include "platform/basalt/vfile_path.h"

// The resources folder as a folder path. The environment variable Q7_RESOURCES wins when it is set
// and not empty (a relative value is taken from the current folder); otherwise the first folder
// named "resources" found beside the executable or in a folder above it. Returns an empty path when
// neither gives one. Nothing is cached: tests and tools may change Q7_RESOURCES between calls.
kelp::VFilePath GetResourcesFolder();

// The extensions folder of an installed program: the folder "Q7 Extensions" in the folder that holds
// the executable's folder. Returns an empty path when the executable cannot be located; the folder
// itself need not exist.
kelp::VFilePath GetExtensionsFolder();

// The file name as the program looks a data file up: in the resources folder first, then in the
// extensions folder. Returns an empty path when neither holds a file of that name.
kelp::VFilePath FindResourceFile(const kelp::VString& name);
