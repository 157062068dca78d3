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
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"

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
    auto file = [&](const char* name) {
      return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(fFolder + "/" + name))));
    };
    VError error = VE_OK;
    fBase = VRefPtr<CStrataBase>::Adopt(fManager->CreateBase(file("fuzz.q7b").Get(), 2, nullptr, &error));
    auto table = VRefPtr<VValueBag>::Adopt(new VValueBag);
    table->SetAttribute("name", "Items");
    for (const auto& [name, type] : fields) {
      auto field = VRefPtr<VValueBag>::Adopt(new VValueBag);
      field->SetAttribute("name", name);
      field->SetAttribute("type", type);
      table->AddElement("field", field.Get());
    }
    auto structure = VRefPtr<VValueBag>::Adopt(new VValueBag);
    structure->AddElement("table", table.Get());
    if (!fBase || fBase->CreateElements(*structure) != VE_OK ||
        !fBase->CreateData(file("fuzz.q7d").Get(), 2, nullptr, 0, &error))
      std::abort();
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
