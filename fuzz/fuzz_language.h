// The program's language for the fuzz targets of the tokenizer and the parser: the application's
// strings come from the resources folder named by Q7_RESOURCES, and the shared language definition
// is loaded from it in English mode.
#pragma once

#include <cstdlib>
#include <string>

#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "core/text/localization_test_host.h"
#include "language/syntax/definition/legacy_language.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vtask.h"

// Installs the host and loads VLegacyLanguage::sInstance; false when the resources are missing.
inline bool LoadLanguageForFuzzing() {
  static FixedLocalizationHost sHost;
  kelp::VTask::GetCurrent();
  const char* resources = std::getenv("Q7_RESOURCES");
  if (!resources) return false;
  auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(
      new kelp::VFolder(kelp::VFilePath(kelp::VString(std::string(resources) + "/"))));
  sHost.fManager = kelp::VRefPtr<VQ7LocalizationManager>::Adopt(
      VQ7LocalizationManager::Create(nullptr, kelp::DC_ENGLISH_US, folder.Get()));
  SetQ7LocalizationHost(&sHost);
  return sHost.fManager && VLegacyLanguage::sInstance.Init(sHost.fManager.Get(), true);
}
