// DisplayErrorDialog: the one place where the errors waiting on the task's error stack are reported
// to a person. The report is appended to the error log when one is configured, then shown by the
// error dialog's delegate (VErrorDialogDelegate), whose answer (trace, abort, continue, edit, debug)
// is applied to the process. A process answering a web request answers the web client instead.
//
// Without a display the dialog is a text on the standard error stream whose answer is "abort"; the
// user interface replaces that runner with the dialog form (SetErrorDialogRunner).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtask.h"

class VDBLanguageContext;

// The choice made in the error dialog; 0 when none was made (which aborts, as 2 does).
enum ErrorActionCode : int32_t {
  kErrorAction_None = 0,
  kErrorAction_Trace = 1,
  kErrorAction_Abort = 2,
  kErrorAction_Continue = 3,
  kErrorAction_Edit = 4,
  kErrorAction_Debug = 5,
};

// Reports the errors of the calling task (context: the language context of the running method, or
// null when none runs) and flushes them. True when the task has no error (nothing is done); false
// otherwise, whatever was reported. Nothing is reported, and nothing aborted, for a language process
// whose task is dying or that has an error disabler alive.
bool DisplayErrorDialog(VDBLanguageContext* context);

// One report shown to a person: the description (a JSON object with "errMess", "actionMess",
// "location", "locationLine", "errorIdentifier", "formula" with "formulaError_begin" and
// "formulaError_end" when there is one, "canTrace", "canEdit", "canAbort") and the errors reported,
// oldest first. Lives for one report.
class VErrorDialogDelegate : public kelp::VObject {
 public:
  VErrorDialogDelegate(kelp::VJSONObject* description, const kelp::VErrorContext& errors);
  ~VErrorDialogDelegate() override;
  VErrorDialogDelegate(const VErrorDialogDelegate&) = delete;
  VErrorDialogDelegate& operator=(const VErrorDialogDelegate&) = delete;

  // Shows the report and answers the choice; an error identifier the user chose to ignore for the
  // run answers continue at once, without showing anything.
  static ErrorActionCode Show(VDBLanguageContext* context, kelp::VJSONObject* description,
                              const kelp::VErrorContext& errors);

  // Builds and shows the dialog through the installed runner (modal: until it closes) and answers
  // the action code.
  ErrorActionCode _RunDialog(bool modal);
  // What the dialog shows before it appears: which buttons are enabled (trace, edit and abort as the
  // description allows; continue always; debug never).
  void DoDialogWillShow();
  // A button of the dialog: "bTrace", "bAbort", "bContinue", "bEdit" or "bDebug" gives its action
  // code and closes the dialog; "bContinue" with the option key held down also ignores the error
  // identifier for the rest of the run. Other names do nothing.
  void DoUserAction(const kelp::VString& action, bool optionKeyDown);
  // The dialog closed: the closed signal is given to a caller waiting for it.
  void DoDialogClosed();
  // Makes the process arrays the dialog form shows in its language context dialogContext, one
  // element per error, oldest first: "Error_errorComponent" (four characters), "Error_errorCode",
  // "Error_errorNativeCode" (the code for system components, else 0), "Error_errorString",
  // "Error_errorDescription", "Error_actionDescription", "Error_location", "Error_taskName",
  // "Error_taskID", "Error_procID" (the reporting language process, else 0) and "Error_dump". False
  // when an array cannot be made.
  bool FillErrorArrays(VDBLanguageContext* dialogContext) const;

  const kelp::VJSONObject* GetDescription() const { return fDescription.Get(); }
  const kelp::VErrorContext& GetErrors() const { return fErrors; }
  ErrorActionCode GetActionCode() const { return fActionCode; }
  bool IsClosed() const { return fClosed; }
  // The buttons DoDialogWillShow enabled.
  bool CanTrace() const { return fCanTrace; }
  bool CanEdit() const { return fCanEdit; }
  bool CanAbort() const { return fCanAbort; }

 private:
  kelp::VRefPtr<kelp::VJSONObject> fDescription;
  kelp::VErrorContext fErrors;
  ErrorActionCode fActionCode = kErrorAction_None;
  bool fClosed = false;
  bool fCanTrace = false, fCanEdit = false, fCanAbort = false;
  // The task that reported the errors, and its language process number (0: none).
  kelp::VTaskID fTaskID = 0;
  kelp::VString fTaskName;
  int32_t fProcessNumber = 0;
};

// What shows the dialog of a delegate: it calls DoDialogWillShow, then DoUserAction as the person
// chooses. The default runner writes the report to the standard error stream and chooses abort.
using ErrorDialogRunner = std::function<void(VErrorDialogDelegate& delegate)>;
// Installs runner (empty: the default one) and answers the one it replaces.
ErrorDialogRunner SetErrorDialogRunner(ErrorDialogRunner runner);

// Whether an error dialog may be shown now: the timer process refuses while the fatal network error
// dialog is up (wait: until it closed) or once the network broke and the application quits, and sets
// abort when the caller's method must stop. Installed by the timer process; none: always allowed.
using ErrorDialogGate = bool (*)(bool wait, bool* abort);
void SetErrorDialogGate(ErrorDialogGate gate);

// What a web process's error is answered with: the runner is given the context and the error
// description as XML text and answers true when it answered the client (the context holds an HTTP
// response and no SOAP request). Installed by the web server; none by default.
using WebErrorAnswerer = bool (*)(VDBLanguageContext* context, const std::string& xml);
void SetWebErrorAnswerer(WebErrorAnswerer answerer);

// ----- The texts of one error

// The error's number, signed, as decimal text.
kelp::VString GetErrorString(const kelp::VErrorBase& error);
// Where the error was raised, when its raiser said ("location" parameter); else empty.
kelp::VString GetLocation(const kelp::VErrorBase& error);
// The name of the task that raised it, when its raiser said ("task_name" parameter); else empty.
kelp::VString GetTaskName(const kelp::VErrorBase& error);
// Everything known of the error on one line: component, number, description, action and the other
// parameters, every control character written as an escape.
kelp::VString DumpToString(const kelp::VErrorBase& error);

// ----- The error log

// The file the reports are appended to: the key "ErrorLogFileName" of the application's information
// file ("Contents/Info.plist" of the application folder); a relative name is taken relative to the
// folder that holds the application folder. Resolved at the first report of the run; an empty path
// when no log is kept. When the file grows past the size limit, it is renamed with ".1" added (the
// previous such file is replaced) and a new one begun.
std::string GetErrorLogPath();
// For the tests: the path to use from now on (empty: none), in place of the resolved one, and the
// size limit (default 10 MiB).
void SetErrorLogPathForTesting(const std::string& path);
void SetErrorLogSizeLimit(int64_t bytes);
// Text written to the log or the standard error stream as data: control characters (C0, DEL, C1)
// become escapes ("\n", "\t", "\x1B"...), so that nothing in a method's text reaches a terminal as a
// command.
std::string EscapeForLog(const kelp::VString& text);
