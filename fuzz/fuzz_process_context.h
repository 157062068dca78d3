// A process of the fuzz database for the fuzz targets that run language code: the database of
// MakeFuzzDatabase made the application database, its interpreted-mode root, and a process context
// current for the calling task.
#pragma once

#include "fuzz/fuzz_language.h"
#include "language/runtime/language_context.h"
#include "language/runtime/mode_interpreted.h"
#include "platform/basalt/vintl_mgr.h"

// The process context (it and its database live as long as the fuzzer); firstTable as for
// MakeFuzzDatabase.
inline VDBLanguageContext* MakeFuzzProcessContext(VStrataTableProxy** firstTable) {
  VQ7Database* database = MakeFuzzDatabase(true, firstTable);
  VQ7Database::SetApplicationDatabase(database);
  VDBLanguageRoot* root = VDBLanguageRoot_modeinterp::Create(database, nullptr, true);
  VDBLanguageContext* context = root->CreateContext(nullptr, nullptr, kelp::VIntlMgr::GetCurrent());
  VDBLanguageContext::SetCurrent(context);
  return context;
}
