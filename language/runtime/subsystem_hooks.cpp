#include "language/runtime/subsystem_hooks.h"

#include <cstdio>

#include "platform/basalt/vstring.h"

namespace {

void (*sCancelPrintJob)() = nullptr;
void (*sShowAlert)(const kelp::VString& text) = nullptr;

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
  std::fprintf(stderr, "Q7: %s\n", text.ToUTF8().c_str());
}

void SetLanguageAlertDisplayer(void (*show)(const kelp::VString& text)) { sShowAlert = show; }
