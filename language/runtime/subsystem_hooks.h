// What the language asks of the subsystems above it besides the objects it holds for its processes
// (service_slots.h): cancelling the calling process's print job, and alerting the person. Installed
// at start-up by the program (app/shell) and by the language test harness.
#pragma once

namespace kelp {
class VString;
}

// Cancels the calling process's print job, if any (media). Nothing until installed.
void CancelProcessPrintJob();
void SetPrintJobCanceller(void (*cancel)());

// Shows text to the person in an alert (ui). Until installed the text goes to the standard error
// stream.
void ShowLanguageAlert(const kelp::VString& text);
void SetLanguageAlertDisplayer(void (*show)(const kelp::VString& text));
