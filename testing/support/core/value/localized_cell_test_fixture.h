// The fixture of the value-model tests that show values as text: the cell fixture, run in en_US with
// the program's own localized strings.
#pragma once

#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "core/text/resources_folder.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vintl_mgr.h"
#include "testing/support/core/value/cell_test_fixture.h"

class LocalizedCellTest : public CellTest {
 protected:
  void SetUp() override {
    CellTest::SetUp();
    kelp::VRefPtr<kelp::VIntlMgr> intl = kelp::VRefPtr<kelp::VIntlMgr>::Adopt(kelp::VIntlMgr::Create("en_US"));
    kelp::VIntlMgr::SetCurrent(intl.Get());
    SetQ7LocalizationHost(&fHost);
  }
  void TearDown() override {
    SetQ7LocalizationHost(nullptr);
    kelp::VIntlMgr::SetCurrent(nullptr);
    CellTest::TearDown();
  }

 private:
  // The application's strings: those of the resources folder, in English.
  class Host : public IQ7LocalizationHost {
   public:
    VQ7LocalizationManager* RetainApplicationLocalizationManager() override {
      if (!fManager) {
        auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(GetResourcesFolder()));
        fManager = kelp::VRefPtr<VQ7LocalizationManager>::Adopt(
            VQ7LocalizationManager::Create(nullptr, kelp::DC_ENGLISH_US, folder.Get()));
      }
      if (fManager) fManager->Retain();
      return fManager.Get();
    }
    kelp::DialectCode GetApplicationDefaultDialect() override { return kelp::DC_ENGLISH_US; }
    kelp::sLONG GetInterprocessVariableLong(VDBLanguageContext*, const kelp::VString&) override { return 0; }

   private:
    kelp::VRefPtr<VQ7LocalizationManager> fManager;
  };
  Host fHost;
};
