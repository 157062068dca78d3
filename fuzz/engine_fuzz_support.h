// What the engine's fuzz targets share: one base for the whole run, in a fresh folder removed at
// exit, with a table "Items" of the fields asked and a context.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_structure.h"
#include "testing/support/engine/strata_test_support.h"

namespace engine_fuzz {

struct Base {
  std::string fFolder;
  kelp::VRefPtr<CStrataManager> fManager;
  kelp::VRefPtr<CStrataBase> fBase;
  kelp::VRefPtr<CStrataTable> fTable;
  kelp::VRefPtr<CStrataBaseContext> fContext;

  // Aborts when the base cannot be made: the target would test nothing.
  Base(const char* prefix, std::initializer_list<std::pair<const char*, kelp::sLONG>> fields) {
    using namespace kelp;
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) std::abort();
    fFolder = pattern;
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    fBase = strata_test::CreateBase(*fManager, fFolder, "fuzz", fields);
    if (!fBase) std::abort();
    fTable = VRefPtr<CStrataTable>::Adopt(fBase->RetainNthTable(1));
    fContext = VRefPtr<CStrataBaseContext>::Adopt(fBase->NewContext());
  }
  ~Base() {
    fContext = nullptr;
    fTable = nullptr;
    if (fBase) fBase.Forget()->CloseAndRelease(true);
    std::error_code ignored;
    std::filesystem::remove_all(fFolder, ignored);
  }
};

}  // namespace engine_fuzz
