// VQ7Database::ExecuteOnErrorCallback: the call of a process's error-handling method. It lives with
// the interpreter because it runs a method; the database object only names it.
#include "app/q7_database.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/variables.h"
#include "structure/method_list.h"

namespace {

void SetLongVariable(VDBLanguageContext* context, const char* name, int32_t value) {
  ChampVar cell;
  BuildEmptyCV(kCV_Longint, 0, cell);
  CVSet<int32_t>(cell, kCVOff_Payload, value);
  context->SetVariable(1, kelp::VString(name), 0, &cell, kSetValueTouchAlways);
}

void SetTextVariable(VDBLanguageContext* context, const char* name, const kelp::VString& value) {
  ChampVar cell;
  VStringToCV(value, cell);
  if (context->SetVariable(1, kelp::VString(name), 0, &cell, kSetValueTouchAlways | kSetValueTakePayload) != 0)
    effcv(cell);
}

}  // namespace

void VQ7Database::ExecuteOnErrorCallback(VDBLanguageContext* context, int16_t error) {
  if (!context || !context->IsOnErrorCallbackEnabled()) return;
  kelp::VString name;
  context->GetOnErrorCallback(name);
  kelp::VRefPtr<VMethodInfo_resource> method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(RetainRunnableMethodInfo(name));
  if (!method) return;

  // The method must not call itself for an error of its own: it is disabled while it runs.
  context->SetExecutingOnErrorCallback(true);
  context->SetOnErrorCallbackEnabled(false);
  SetLongVariable(context, "Error", error);
  // Where the error happened: the innermost method, its line and the formula being run.
  if (VDBLanguageContext_interpreted* interpreted = context->GetContext_interpreted()) {
    kelp::VString method, formula;
    int32_t line = 0;
    interpreted->GetCurrentMethodName(method, false, &line);
    interpreted->GetCurrentFormula(formula);
    SetLongVariable(context, "Error line", line);
    SetTextVariable(context, "Error method", method);
    SetTextVariable(context, "Error formula", formula);
  }

  calcblock block(context, nullptr, 0, nullptr);
  auto descriptor = kelp::VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(this, method->GetID(), name));
  context->DoExecute(block, descriptor.Get());
  context->SetOnErrorCallbackEnabled(true);
  context->SetExecutingOnErrorCallback(false);
}
