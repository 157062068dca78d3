// VQ7Database::ExecuteOnErrorCallback: the call of a process's error-handling method. It lives with
// the interpreter because it runs a method; the database object only names it.
#include "app/q7_database.h"
#include "core/value/champvar.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/language_context.h"
#include "language/runtime/variables.h"
#include "structure/method_list.h"

void VQ7Database::ExecuteOnErrorCallback(VDBLanguageContext* context, int16_t error) {
  if (!context || !context->IsOnErrorCallbackEnabled()) return;
  kelp::VString name;
  context->GetOnErrorMethod(name);
  kelp::VRefPtr<VMethodInfo_resource> method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(RetainRunnableMethodInfo(name));
  if (!method) return;

  // The method must not call itself for an error of its own: it is disabled while it runs.
  context->SetOnErrorCallbackRunning(true);
  ChampVar number;
  BuildEmptyCV(kCV_Longint, 0, number);
  CVSet<int32_t>(number, kCVOff_Payload, error);
  context->SetVariable(1, kelp::VString("Error"), 0, &number, kSetValueTouchAlways);

  calcblock block(context, nullptr, 0, nullptr);
  auto descriptor = kelp::VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(this, method->GetID(), name));
  context->DoExecute(block, descriptor.Get());
  context->SetOnErrorCallbackRunning(false);
}
