/*
 * Holds one function pointer per hook, each null until its setter installs it. Each call forwards
 * to the installed function; with none installed it does nothing or answers null or 0, except
 * alerts, which are printed to the standard error stream. The form readers also answer null for a
 * null form, and the SQL error taker answers 0 for a null context.
 */
#include "language/runtime/subsystem_hooks.h"

#include <cstdio>

#include "platform/basalt/vstring.h"

namespace {

void (*sCancelPrintJob)() = nullptr;
void (*sShowAlert)(const kelp::VString& text) = nullptr;
VFormContextReaders sFormReaders{nullptr, nullptr};
int64_t (*sTakeSQLSessionError)(VDBLanguageContext* context) = nullptr;

}  // namespace

void CancelProcessPrintJob() {
  if (sCancelPrintJob) sCancelPrintJob();
}

void SetPrintJobCanceller(void (*cancel)()) { sCancelPrintJob = cancel; }

void ShowLanguageAlert(const kelp::VString& text) {
  if (sShowAlert) {
    sShowAlert(text);
    return;
  }
  // The fallback prints the text as UTF-8 after a fixed tag, one line per alert.
  std::fprintf(stderr, "Q7: %s\n", text.ToUTF8().c_str());
}

void SetLanguageAlertDisplayer(void (*show)(const kelp::VString& text)) { sShowAlert = show; }

VStrataTableProxy* GetFormContextTable(const VFormContext* form) {
  return form && sFormReaders.table ? sFormReaders.table(form) : nullptr;
}

VDBLanguageContext* GetFormContextLanguageContext(const VFormContext* form) {
  return form && sFormReaders.languageContext ? sFormReaders.languageContext(form) : nullptr;
}

void SetFormContextReaders(const VFormContextReaders& readers) { sFormReaders = readers; }

int64_t TakeLocalSQLSessionError(VDBLanguageContext* context) {
  return context && sTakeSQLSessionError ? sTakeSQLSessionError(context) : 0;
}

void SetLocalSQLSessionErrorTaker(int64_t (*take)(VDBLanguageContext* context)) { sTakeSQLSessionError = take; }
