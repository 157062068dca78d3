// The program's language for the fuzz targets of the tokenizer and the parser: the application's
// strings come from the resources folder named by Q7_RESOURCES, and the shared language definition
// is loaded from it in English mode.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "testing/support/core/text/localization_test_host.h"
#include "language/syntax/definition/legacy_language.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vtask.h"
#include "structure/q7_database.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/plugin_host.h"
#include "structure/method_list.h"
#include "testing/support/structure/method_list_test_support.h"
#include "structure/structure.h"
#include "testing/support/structure/structure_test_support.h"
#include "language/syntax/tokens/token_line.h"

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

// A database with a small structure (tables T and U, a subtable), a method m and a plug-in p; object
// notation on when dot. firstTable receives table T of the first database made.
inline VQ7Database* MakeFuzzDatabase(bool dot, VStrataTableProxy** firstTable) {
  auto* database = new VQ7Database();
  auto settings = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  database->SetSettings(settings.Get());
  database->SetParameterTokenizationLevel(dot ? 23 : 22);
  // The engine structures live as long as the fuzzer; their folders go when it exits (before the
  // engine's own statics do).
  static std::vector<structure_test::TestDatabase*> sEngines;
  bool first = sEngines.empty();
  sEngines.push_back(new structure_test::TestDatabase(
      std::vector<structure_test::TableDescription>{
          {"T", {{"f", kStrataField_String, 10}, {"s", kStrataField_SubTable, 0, "S"}}},
          {"U", {{"g", kStrataField_Real}}},
          {"S", {{"q", kStrataField_Word}, {"k", kStrataField_SubTableKey}}}},
      false));
  // Registered once the engine's statics exist, so that it runs before they go.
  if (first) std::atexit([] {
    for (structure_test::TestDatabase* engine : sEngines) delete engine;
  });
  database->OpenStructure(sEngines.back()->Base());
  VStrataTableProxy* table = database->GetCritHandle(1);
  method_list_test::AddMethod(database, 1, "m");
  auto plugins = kelp::VRefPtr<VQ7PluginList>::Adopt(new VQ7PluginList());
  plugins->AddPlugin(kelp::VRefPtr<VQ7Plugin>::Adopt(new VQ7Plugin(12000, {kelp::VString("p")})).Get());
  SetPluginList(database, plugins.Get());
  if (!*firstTable) *firstTable = table;
  return database;
}

// Whether a line reads token by token to exactly its length, each token as long as its kind says.
inline bool ReadsToItsEnd(calcrec** line) {
  int32_t position = 0;
  for (;;) {
    champoper token;
    int32_t before = position;
    getchamp(line, token, position);
    if (token.kind == kToken_End) return before == GetTokenLineLength(line);
    if (GetTokenSize(token) <= 0 || position - before != GetTokenSize(token)) return false;
  }
}
