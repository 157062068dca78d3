// The application as tests and fuzz targets show it to the localization code: one localization
// manager that the caller sets (or none), US English, and no interprocess variable with a value.
#pragma once

#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"

class FixedLocalizationHost : public IQ7LocalizationHost {
 public:
  // The application's strings become those of the folder (the program's own resources, or a fixture).
  void UseFolder(const kelp::VFilePath& path) {
    auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(path));
    fManager = kelp::VRefPtr<VQ7LocalizationManager>::Adopt(
        VQ7LocalizationManager::Create(nullptr, kelp::DC_ENGLISH_US, folder.Get()));
  }

  VQ7LocalizationManager* RetainApplicationLocalizationManager() override {
    if (fManager) fManager->Retain();
    return fManager.Get();
  }
  kelp::DialectCode GetApplicationDefaultDialect() override { return kelp::DC_ENGLISH_US; }
  kelp::sLONG GetInterprocessVariableLong(VDBLanguageContext*, const kelp::VString&) override { return 0; }

  kelp::VRefPtr<VQ7LocalizationManager> fManager;
};
