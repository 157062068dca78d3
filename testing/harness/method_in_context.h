// For the tests of shared objects between processes: runs a project method in a given language
// context, as the harness runs methods in its own context.
#pragma once

#include <cstdint>

#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/language_context.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"
#include "testing/harness/language_harness.h"

// Runs method name in context, without error method: an error ends the run and is answered; -1 when
// the method is not found.
inline int16_t RunIn(VLanguageHarness& harness, VDBLanguageContext* context, const char* name) {
  VQ7Database* database = harness.GetDatabase();
  kelp::VString methodName(name);
  auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(database->RetainRunnableMethodInfo(methodName));
  if (!method) return -1;
  VDBLanguageContext::SetCurrent(context);
  context->SetError(0);
  int32_t count = 0;
  char** cells = nouvhandle(int64_t(sizeof(ChampVar)));
  BuildEmptyCV(kCV_Undefined, 0, *reinterpret_cast<ChampVar*>(*cells));
  int16_t error;
  {
    calcblock block(context, nullptr, count, cells);
    auto descriptor =
        kelp::VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(database, method->GetID(), methodName));
    error = context->DoExecute(block, descriptor.Get());
  }
  effcv_array(&cells, &count);
  return error;
}
