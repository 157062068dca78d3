// What the language asks of the subsystems above it besides the objects it holds for its processes
// (service_slots.h): cancelling the calling process's print job, alerting the person, and reading a
// form being run. Installed
// at start-up by the program (app/shell) and by the language test harness.
#pragma once

#include <cstdint>

namespace kelp {
class VString;
}
class VDBLanguageContext;
class VFormContext;
class VStrataTableProxy;

// Cancels the calling process's print job, if any (media). Nothing until installed.
void CancelProcessPrintJob();
void SetPrintJobCanceller(void (*cancel)());

// Shows text to the person in an alert (ui). Until installed the text goes to the standard error
// stream.
void ShowLanguageAlert(const kelp::VString& text);
void SetLanguageAlertDisplayer(void (*show)(const kelp::VString& text));

// What the language reads of a form being run (forms): its table (null for a project form) and the
// language context it runs in. Until installed, and for a null form, neither.
struct VFormContextReaders {
  VStrataTableProxy* (*table)(const VFormContext* form);
  VDBLanguageContext* (*languageContext)(const VFormContext* form);
};
VStrataTableProxy* GetFormContextTable(const VFormContext* form);
VDBLanguageContext* GetFormContextLanguageContext(const VFormContext* form);
// Installs the readers (copied).
void SetFormContextReaders(const VFormContextReaders& readers);

// Takes the pending error of the embedded SQL session of context's process when that session works on
// the local database (sql): the error is then cleared. 0 when none, for a null context, or until
// installed.
int64_t TakeLocalSQLSessionError(VDBLanguageContext* context);
void SetLocalSQLSessionErrorTaker(int64_t (*take)(VDBLanguageContext* context));
