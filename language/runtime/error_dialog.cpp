// The report of errors to a person, in its form without a user interface: a log entry and the abort.
#include "language/runtime/error_dialog.h"

#include <cstdio>

#include "language/runtime/current_process.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vtask.h"

bool DisplayErrorDialog(VDBLanguageContext* context) {
  kelp::VErrorContext& errors = kelp::GetCurrentErrorContext();
  if (errors.IsEmpty()) return true;
  kelp::VRefPtr<kelp::VErrorBase> newest(errors.GetLast());
  errors.Clear();
  if (RunsLanguageProcess()) {
    if (kelp::VTask::GetCurrent()->IsDying() || GetCurrentProcessErrorDisablerDepth() != 0) return false;
  }

  kelp::VString action, method;
  kelp::VString description = newest->GetReport();
  newest->GetActionDescription(action);
  int32_t line = 0;
  kelp::VString code;
  if (context) {
    context->GetCurrentMethodName(method, true, &line);
    context->GetCurrentFormula(code);
  }
  // The entry has the lines of the error log's entries.
  std::string entry;
  if (!description.IsEmpty()) entry += "error: " + description.ToUTF8() + "\n";
  if (!action.IsEmpty()) entry += "action: " + action.ToUTF8() + "\n";
  if (!method.IsEmpty()) {
    // The line's text, as the error dialog shows it beside the method and line number.
    entry += "location: " + method.ToUTF8() + ", line " + std::to_string(line);
    if (!code.IsEmpty()) entry += ": " + code.ToUTF8();
    entry += "\n";
  }
  std::fprintf(stderr, "Q7: %s", entry.empty() ? "error\n" : entry.c_str());

  // The dialog's abort: without a context there is no method to abort.
  if (context) context->Abort(false);
  return false;
}
