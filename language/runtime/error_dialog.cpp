// The report of errors to a person: the error log, the error dialog's delegate and the answer
// applied to the process; without a display the dialog is a text on the standard error stream.
#include "language/runtime/error_dialog.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "language/runtime/calcblock.h"
#include "language/runtime/current_process.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/runtime/value_proxies.h"
#include "language/runtime/variables.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vtask.h"
#include "platform/marlo/vinfo_plist_tools.h"
#include "structure/q7_folders.h"

using kelp::VJSONObject;
using kelp::VJSONValue;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// ------------------------------------------------------------------------------------------------
// Texts as data

void AppendEscaped(char32_t c, std::string& out) {
  static const char digits[] = "0123456789ABCDEF";
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  out += "\\x";
  if (c > 0xFF) {
    out += digits[(c >> 12) & 15];
    out += digits[(c >> 8) & 15];
  }
  out += digits[(c >> 4) & 15];
  out += digits[c & 15];
}

bool IsControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// ------------------------------------------------------------------------------------------------
// The log

std::mutex sLogMutex;           // guards everything below
bool sLogResolved = false;      // the path has been looked for (first report of the run)
std::string sLogPath;           // empty: no log for the run
int64_t sLogLimit = 10 << 20;   // bytes a log file may reach before it is set aside

std::string ResolveLogPath() {
  auto bundle = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_InfoPlistFolder, false, nullptr));
  if (!bundle) return {};
  std::filesystem::path folder(bundle->GetPath().GetPath().ToUTF8());
  VString name;
  if (!kelp::VInfoPlistTools::GetKeyValueAsString(kelp::VFilePath(VString((folder / "Contents/Info.plist").string())),
                                                  VString("ErrorLogFileName"), name) ||
      name.IsEmpty()) {
    return {};
  }
  std::filesystem::path file(name.ToUTF8());
  // A relative name is relative to the folder that holds the application folder.
  std::filesystem::path application = folder.lexically_normal();
  if (application.filename().empty()) application = application.parent_path();
  if (file.is_relative()) file = application.parent_path() / file;
  // The folder must exist: the real path of the folder, with the file's name.
  char resolved[PATH_MAX];
  if (!realpath(file.parent_path().c_str(), resolved)) return {};
  std::string path = std::string(resolved) + "/" + file.filename().string();
  if (path.size() > 1024 || file.filename().empty()) return {};
  return path;
}

std::string LocalDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[128];
  if (std::strftime(text, sizeof text, "%A, %B %d, %Y %I:%M:%S %p", &local) == 0) return {};
  return text;
}

// Appends entry to the log, setting the file aside first when it grew past the limit. A file that
// cannot be opened is told once and the log is dropped for the run.
void AppendToLog(const std::string& entry) {
  std::lock_guard<std::mutex> guard(sLogMutex);
  if (!sLogResolved) {
    sLogPath = ResolveLogPath();
    sLogResolved = true;
  }
  if (sLogPath.empty()) return;
  std::error_code error;
  const auto size = std::filesystem::file_size(sLogPath, error);
  if (!error && int64_t(size) + int64_t(entry.size()) > sLogLimit) {
    std::filesystem::rename(sLogPath, sLogPath + ".1", error);
  }
  std::ofstream out(sLogPath, std::ios::binary | std::ios::app);
  if (!out) {
    std::fprintf(stderr, "Q7 can't open error log file at %s\n", sLogPath.c_str());
    sLogPath.clear();
    return;
  }
  out << entry;
}

// ------------------------------------------------------------------------------------------------
// The dialog

std::mutex sIgnoredMutex;
std::set<std::string>& IgnoredIdentifiers() {
  static std::set<std::string> ignored;  // only grows during the run
  return ignored;
}

std::mutex sRunnerMutex;
ErrorDialogRunner& InstalledRunner() {
  static ErrorDialogRunner runner;
  return runner;
}

std::atomic<WebErrorAnswerer> sWebAnswerer{nullptr};
std::atomic<ErrorDialogGate> sGate{nullptr};

VString StringProperty(const VJSONObject* object, const char* name) {
  VString text;
  object->GetProperty(VString(name)).GetString(text);
  return text;
}

bool BoolProperty(const VJSONObject* object, const char* name) { return object->GetProperty(VString(name)).IsTrue(); }

// The report on the standard error stream: the error, its action, the method with its line and the
// line's text.
void WriteReportToStandardError(const VJSONObject* description) {
  std::string text;
  VString message = StringProperty(description, "errMess");
  VString action = StringProperty(description, "actionMess");
  VString location = StringProperty(description, "location");
  if (!message.IsEmpty()) text += "error: " + EscapeForLog(message) + "\n";
  if (!action.IsEmpty()) text += "action: " + EscapeForLog(action) + "\n";
  if (!location.IsEmpty()) {
    text += "location: " + EscapeForLog(location) + ", line " +
            std::to_string(int32_t(description->GetProperty(VString("locationLine")).GetNumber()));
    VString formula = StringProperty(description, "formula");
    if (!formula.IsEmpty()) text += ": " + EscapeForLog(formula);
    text += "\n";
  }
  std::fprintf(stderr, "Q7: %s", text.empty() ? "error\n" : text.c_str());
}

// The dialog without a display: the report on the standard error stream, answered abort.
void RunOnStandardError(VErrorDialogDelegate& delegate) {
  delegate.DoDialogWillShow();
  WriteReportToStandardError(delegate.GetDescription());
  delegate.DoUserAction(VString("bAbort"), false);
}

// The report's entry of the error log.
std::string LogEntry(const VJSONObject* description, const kelp::VErrorContext& errors) {
  std::string entry = "date: " + LocalDate() + "\n";
  VString message = StringProperty(description, "errMess");
  VString action = StringProperty(description, "actionMess");
  VString location = StringProperty(description, "location");
  if (!message.IsEmpty()) entry += "error: " + EscapeForLog(message) + "\n";
  if (!action.IsEmpty()) entry += "action: " + EscapeForLog(action) + "\n";
  if (!location.IsEmpty()) {
    entry += "location: " + EscapeForLog(location) + ", line " +
             std::to_string(int32_t(description->GetProperty(VString("locationLine")).GetNumber())) + "\n";
  }
  // Every error of the report, oldest first, as DumpToString gives it.
  for (const auto& error : errors.GetErrors()) entry += "  " + DumpToString(*error).ToUTF8() + "\n";
  entry += "\n";
  return entry;
}

// What the web client is told of an error: that the server failed, and when. The method, its line,
// the formula and the errors stay on the server (the error log); a client is never shown the code.
std::string WebErrorXML() {
  char stamp[64];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // The stamp holds digits, '-', ':', 'T' and 'Z' only: nothing to escape.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<error><description>[" + std::string(stamp) +
         "] The server could not answer the request.</description></error>\n";
}

// Applies the choice of the dialog to the process.
void ApplyAnswer(VDBLanguageContext* context, ErrorActionCode code) {
  switch (code) {
    case kErrorAction_Continue:
      return;
    case kErrorAction_Edit:
      if (context && context->GetCalcBlock()) {
        context->GetCalcBlock()->fEditRequest = 1;
        return;
      }
      break;
    case kErrorAction_Trace:
    case kErrorAction_Debug:
      // Neither the debugger window nor a system debugger exists here: the method is aborted.
      std::fprintf(stderr, "Q7: %s is not available without the debugger window\n",
                   code == kErrorAction_Trace ? "tracing" : "debugging");
      break;
    default:
      break;
  }
  if (context) context->Abort(false);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Texts

std::string EscapeForLog(const VString& text) {
  std::string out;
  std::u16string_view units = text.View();
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (IsControl(c)) {
      AppendEscaped(c, out);
      continue;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

VString GetErrorString(const kelp::VErrorBase& error) { return VString(std::to_string(int32_t(error.GetNumber()))); }

VString GetLocation(const kelp::VErrorBase& error) { return error.GetParameter(VString("location")); }

VString GetTaskName(const kelp::VErrorBase& error) { return error.GetParameter(VString("task_name")); }

VString DumpToString(const kelp::VErrorBase& error) {
  const kelp::OsType component = error.GetComponent();
  std::string text = "component '";
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = char((component >> shift) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  text += "', error " + GetErrorString(error).ToUTF8();
  VString description, action;
  error.GetErrorDescription(description);
  error.GetActionDescription(action);
  if (!description.IsEmpty()) text += ": " + EscapeForLog(description);
  if (!action.IsEmpty()) text += "; action: " + EscapeForLog(action);
  for (const auto& [name, value] : error.GetParameters()) {
    if (name.ToUTF8() == kelp::kErrorActionDescriptionKey) continue;
    text += "; " + EscapeForLog(name) + ": " + EscapeForLog(value);
  }
  VString out;
  out.FromUTF8(text);
  return out;
}

// ------------------------------------------------------------------------------------------------
// The log's settings

std::string GetErrorLogPath() {
  std::lock_guard<std::mutex> guard(sLogMutex);
  if (!sLogResolved) {
    sLogPath = ResolveLogPath();
    sLogResolved = true;
  }
  return sLogPath;
}

void SetErrorLogPathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> guard(sLogMutex);
  sLogPath = path;
  sLogResolved = true;
}

void SetErrorLogSizeLimit(int64_t bytes) {
  std::lock_guard<std::mutex> guard(sLogMutex);
  sLogLimit = bytes;
}

// ------------------------------------------------------------------------------------------------
// The delegate

ErrorDialogRunner SetErrorDialogRunner(ErrorDialogRunner runner) {
  std::lock_guard<std::mutex> guard(sRunnerMutex);
  return std::exchange(InstalledRunner(), std::move(runner));
}

void SetWebErrorAnswerer(WebErrorAnswerer answerer) { sWebAnswerer.store(answerer); }

void SetErrorDialogGate(ErrorDialogGate gate) { sGate.store(gate); }

VErrorDialogDelegate::VErrorDialogDelegate(VJSONObject* description, const kelp::VErrorContext& errors)
    : fDescription(description), fErrors(errors) {
  // The errors are those of the calling task's stack: it is the task the arrays name.
  kelp::VTask* task = kelp::VTask::GetCurrent();
  fTaskID = task->GetID();
  fTaskName = task->GetName();
  if (RunsLanguageProcess()) fProcessNumber = GetCurrentLanguageProcess()->GetProcessNumber();
}

bool VErrorDialogDelegate::FillErrorArrays(VDBLanguageContext* dialogContext) const {
  if (!dialogContext) return false;
  const bool unicode = dialogContext->GetRoot() && dialogContext->GetRoot()->WithUnicodeLanguage();
  const uint8_t textKind = unicode ? kCV_UnicodeArray : kCV_TextArray;
  const uint8_t stringKind = unicode ? kCV_UnicodeArray : kCV_StringArray;
  struct Column {
    const char* name;
    uint8_t kind;
    int16_t declaredLength;
    std::function<VString(const kelp::VErrorBase&)> text;  // for text and string arrays
    std::function<int32_t(const kelp::VErrorBase&)> number;  // for longint arrays
  };
  auto componentText = [](const kelp::VErrorBase& error) {
    const kelp::OsType component = error.GetComponent();
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) text += char((component >> shift) & 0xFF);
    VString out;
    out.FromUTF8(text);
    return out;
  };
  auto nativeCode = [](const kelp::VErrorBase& error) -> int32_t {
    switch (error.GetComponent()) {
      case kelp::MakeOsType("POSX"): case kelp::MakeOsType("MACH"): case kelp::MakeOsType("CARB"):
      case kelp::MakeOsType("COCO"):
        return int32_t(error.GetNumber());
      default:
        return 0;
    }
  };
  auto description = [](const kelp::VErrorBase& error) {
    VString text;
    error.GetErrorDescription(text);
    return text;
  };
  auto action = [](const kelp::VErrorBase& error) {
    VString text;
    error.GetActionDescription(text);
    return text;
  };
  const VString reportingTask = fTaskName;
  const int32_t taskID = int32_t(fTaskID), processNumber = fProcessNumber;
  const Column columns[] = {
      {"Error_errorComponent", stringKind, 4, componentText, nullptr},
      {"Error_errorCode", kCV_LongintArray, 0, nullptr, [](const kelp::VErrorBase& e) { return int32_t(e.GetNumber()); }},
      {"Error_errorNativeCode", kCV_LongintArray, 0, nullptr, nativeCode},
      {"Error_errorString", textKind, 0, [](const kelp::VErrorBase& e) { return GetErrorString(e); }, nullptr},
      {"Error_errorDescription", textKind, 0, description, nullptr},
      {"Error_actionDescription", textKind, 0, action, nullptr},
      {"Error_location", textKind, 0, [](const kelp::VErrorBase& e) { return GetLocation(e); }, nullptr},
      {"Error_taskName", textKind, 0,
       [&](const kelp::VErrorBase& e) {
         VString name = GetTaskName(e);
         return name.IsEmpty() ? reportingTask : name;
       },
       nullptr},
      {"Error_taskID", kCV_LongintArray, 0, nullptr, [&](const kelp::VErrorBase&) { return taskID; }},
      {"Error_procID", kCV_LongintArray, 0, nullptr, [&](const kelp::VErrorBase&) { return processNumber; }},
      {"Error_dump", textKind, 0, [](const kelp::VErrorBase& e) { return DumpToString(e); }, nullptr},
  };
  for (const Column& column : columns) {
    VDataSource_array array(column.kind, column.declaredLength);
    for (const auto& error : fErrors.GetErrors()) {
      EDataSourceError added = column.text ? array.AddString(column.text(*error)) : array.AddLong(column.number(*error));
      if (added != kDS_OK) return false;
    }
    ChampVar cell;
    if (array.ForgetOwnedValue(&cell) != kDS_OK) return false;
    if (dialogContext->SetVariable(1, VString(column.name), 0, &cell, kSetValueTakePayload) != 0) {
      effcv(cell);
      return false;
    }
  }
  return true;
}

VErrorDialogDelegate::~VErrorDialogDelegate() = default;

ErrorActionCode VErrorDialogDelegate::Show(VDBLanguageContext* context, VJSONObject* description,
                                           const kelp::VErrorContext& errors) {
  (void)context;
  const std::string identifier = StringProperty(description, "errorIdentifier").ToUTF8();
  {
    std::lock_guard<std::mutex> guard(sIgnoredMutex);
    if (IgnoredIdentifiers().count(identifier) != 0) return kErrorAction_Continue;
  }
  // Without a display nothing is drawn, so a preemptive process need not hand the dialog to the
  // first process: it runs where the error happened.
  VErrorDialogDelegate delegate(description, errors);
  return delegate._RunDialog(true);
}

ErrorActionCode VErrorDialogDelegate::_RunDialog(bool modal) {
  (void)modal;
  ErrorDialogRunner runner;
  {
    std::lock_guard<std::mutex> guard(sRunnerMutex);
    runner = InstalledRunner();
  }
  if (runner) runner(*this);
  else RunOnStandardError(*this);
  if (!fClosed) DoDialogClosed();
  return fActionCode;
}

void VErrorDialogDelegate::DoDialogWillShow() {
  fCanTrace = BoolProperty(fDescription.Get(), "canTrace");
  fCanEdit = BoolProperty(fDescription.Get(), "canEdit");
  fCanAbort = BoolProperty(fDescription.Get(), "canAbort");
}

void VErrorDialogDelegate::DoUserAction(const VString& action, bool optionKeyDown) {
  if (fClosed) return;
  const std::string name = action.ToUTF8();
  ErrorActionCode code = kErrorAction_None;
  if (name == "bTrace") code = kErrorAction_Trace;
  else if (name == "bAbort") code = kErrorAction_Abort;
  else if (name == "bContinue") code = kErrorAction_Continue;
  else if (name == "bEdit") code = kErrorAction_Edit;
  else if (name == "bDebug") code = kErrorAction_Debug;
  else return;
  fActionCode = code;
  if (code == kErrorAction_Continue && optionKeyDown) {
    std::lock_guard<std::mutex> guard(sIgnoredMutex);
    IgnoredIdentifiers().insert(StringProperty(fDescription.Get(), "errorIdentifier").ToUTF8());
  }
  DoDialogClosed();
}

void VErrorDialogDelegate::DoDialogClosed() { fClosed = true; }

// ------------------------------------------------------------------------------------------------
// The report

bool DisplayErrorDialog(VDBLanguageContext* context) {
  kelp::VErrorContext& current = kelp::GetCurrentErrorContext();
  if (current.IsEmpty()) return true;
  // The timer process may hold the dialogs back (a fatal network error is being shown).
  if (ErrorDialogGate gate = sGate.load()) {
    bool abort = false;
    if (!gate(true, &abort)) {
      if (abort && context) context->Abort(true);
      current.Clear();
      return false;
    }
  }
  // The copy keeps the errors reported; the task's stack is flushed whatever happens next.
  kelp::VErrorContext errors = current;
  current.Clear();
  if (RunsLanguageProcess()) {
    if (kelp::VTask::GetCurrent()->IsDying() || GetCurrentProcessErrorDisablerDepth() != 0) return false;
  }
  const kelp::VErrorBase* newest = errors.GetLast();

  // The formula: the failing line an error of a formula carries, else the line running.
  VString formula;
  int32_t start = -1, end = -1;
  if (auto* withFormula = dynamic_cast<const VErrorQ7_formula*>(newest)) {
    formula = withFormula->GetFormula();
    start = withFormula->GetStart();
    end = withFormula->GetEnd();
  } else if (context && context->GetCalcBlock()) {
    context->GetCurrentFormula(formula);
  }
  VString method;
  int32_t line = 0;
  if (context) context->GetCurrentMethodName(method, true, &line);
  VString message = newest->GetReport();
  VString action;
  newest->GetActionDescription(action);

  auto description = VRefPtr<VJSONObject>::Adopt(new VJSONObject());
  auto set = [&](const char* name, VJSONValue value) { description->SetProperty(VString(name), value); };
  set("errMess", VJSONValue(message));
  set("actionMess", VJSONValue(action));
  set("location", VJSONValue(method));
  set("locationLine", VJSONValue(double(line)));
  set("errorIdentifier", VJSONValue(method + VString(";") + VString(std::to_string(line)) + VString(";") + message));
  if (!formula.IsEmpty()) {
    set("formula", VJSONValue(formula));
    set("formulaError_begin", VJSONValue(double(start)));
    set("formulaError_end", VJSONValue(double(end)));
  }
  set("canTrace", VJSONValue(context != nullptr && context->CanTrace()));
  set("canEdit", VJSONValue(context != nullptr && context->CanEdit()));
  set("canAbort", VJSONValue(context != nullptr));

  // The log first, so that what is shown is kept even when the process goes no further.
  AppendToLog(LogEntry(description.Get(), errors));

  // A web process answers its client, which is told only that the request failed; the report goes
  // where the headless dialog puts it.
  if (WebErrorAnswerer answerer = sWebAnswerer.load(); answerer && context && answerer(context, WebErrorXML())) {
    WriteReportToStandardError(description.Get());
    kelp::GetCurrentErrorContext().Clear();
    context->Abort(false);
    return false;
  }

  ErrorActionCode code = VErrorDialogDelegate::Show(context, description.Get(), errors);
  // Without a context no method runs: nothing to trace, edit or abort.
  if (context) ApplyAnswer(context, code);
  kelp::GetCurrentErrorContext().Clear();
  return false;
}
