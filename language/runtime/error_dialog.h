// DisplayErrorDialog: the one place where the errors waiting on the task's error stack are reported
// to a person. The dialog itself comes with the user interface; until then the report is an entry in
// the standard error stream and the process aborts its method, as it would when the user chose to
// abort, so that no error goes unnoticed.
#pragma once

class VDBLanguageContext;

// Reports the errors of the calling task (context: the language context of the running method, or
// null when none runs) and flushes them. True when the task has no error (nothing is done); false
// otherwise, whatever was reported. Nothing is reported, and nothing aborted, for a language process
// whose task is dying or that has an error disabler alive.
bool DisplayErrorDialog(VDBLanguageContext* context);
