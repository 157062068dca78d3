// ExecuteOnErrorCallback and ExecuteRunnableProjectMethod: the call of a process's error-handling
// method and of a project method by name of a database.
#include "language/runtime/database_language.h"

#include <optional>

#include "structure/q7_database.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/error_dialog.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/interpreter_errors.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/stack_alert.h"
#include "language/runtime/variables.h"
#include "structure/method_list.h"

namespace {

constexpr int16_t kErrorErrorMethodFailed = -10532;
constexpr int16_t kErrorNoMethod = -10508;
constexpr int32_t kActionRunMethod = 63;  // action text of group 91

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

void ExecuteOnErrorCallback(VQ7Database* database, VDBLanguageContext* context, int16_t error) {
  if (!database || !context) return;
  kelp::VString name;
  context->GetOnErrorCallback(name);
  if (name.IsEmpty() || context->IsUnwindingFullStack()) return;
  std::optional<StStackReserve> reserve;
  if (error == kErrQ7StackFull) reserve.emplace();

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

  int16_t failure = ExecuteRunnableProjectMethod(database, context, name, -1, nullptr, nullptr, nullptr, 0, 0);
  // A method that fails on its own errors cannot handle them: they are reported to the user.
  if (failure != 0 && failure != kErrQ7Aborted)
    ThrowErrorAndReleaseNoDisplay(new VErrorQ7_generic(kErrorErrorMethodFailed, kelp::VString(), name));
  DisplayErrorDialog(context);
  context->SetOnErrorCallbackEnabled(true);
  context->SetExecutingOnErrorCallback(false);
}

int16_t ExecuteRunnableProjectMethod(VQ7Database* database, VDBLanguageContext* context, const kelp::VString& name,
                                     int32_t parameterCount, char** parameterCells, VStrataTableProxy* table,
                                     VFormContext* formContext, int16_t rootTable, int32_t formEvent) {
  if (!database || !context) return -1;
  auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(database->RetainRunnableMethodInfo(name));
  if (!method) {
    calcblock block(context, formContext, 0, nullptr);
    procerr10(&block, kActionRunMethod, kErrorNoMethod, name);
    return kErrorNoMethod;
  }
  return context->ExecuteProjectMethod(method.Get(), parameterCount, parameterCells, table, formContext, rootTable,
                                       formEvent);
}
