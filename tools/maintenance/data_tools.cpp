// The common run of the data maintenance tools, the engine's feedback and the verification.
#include "tools/maintenance/data_tools.h"

#include <cstdio>
#include <map>
#include <utility>

#include "core/text/file_kinds.h"
#include "core/text/localization_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/runtime/parameter_list.h"
#include "platform/basalt/vfile_stream.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"
#include "platform/marlo/vsax_writer.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "structure/q7_database.h"
#include "structure/q7_folders.h"
#include "tools/maintenance/design_resource_check.h"

using namespace kelp;

namespace {

// Every tool string, including attribute names and element names, is made through this UTF-8
// conversion.
VString Text(const char* utf8) { return VString(utf8); }
// Goes through std::to_string, so the decimal form carries a sign when negative; for example -5
// gives "-5".
VString Number(sLONG8 value) { return VString(std::string_view(std::to_string(value))); }

// The last percentage told by any tool of the process, kept from run to run so that the same value
// is never told twice in a row.
std::atomic<int32_t> sLastPercentage{-1};

// The built-in English texts of the tools' numbered strings; the application's localization comes
// first.
const std::map<std::pair<int32_t, int32_t>, const char*>& DefaultStrings() {
  // The map is built once, on the first call, and is shared afterwards. It is keyed by (group,
  // index). DataToolsString consults it only when the application's localization has no text for
  // the pair.
  static const std::map<std::pair<int32_t, int32_t>, const char*> strings = {
      {{1012, 69}, "Compacted"},
      {{1012, 70}, "Repaired"},
      {{8000, 6}, "Compacting the data"},
      {{8000, 9}, "Repairing the data"},
      {{8009, 1}, "Further errors not listed in this step"},
      {{8009, 2}, "Checking the records"},
      {{8009, 3}, "Checking the indexes"},
      {{8009, 4}, "Moving the original file into the archive folder"},
      {{8009, 5}, "Moving the compacted file into place"},
      {{8009, 6}, "Moving the original index file into the archive folder"},
      {{8009, 7}, "Moving the compacted index file into place"},
      {{8009, 8}, "Checking the structure file"},
      {{8009, 9}, "Checking the data file"},
      {{8009, 10}, "Opening the structure"},
      {{8009, 11}, "Moving the journal into the archive folder"},
      {{8009, 12}, "Opening the files"},
      {{8009, 13}, "Further warnings not listed in this step"},
      {{8011, 12}, "The structure could not be opened for its check."},
      {{8011, 13}, "Damaged records were found in the table \"{Name}\"."},
      {{8011, 14}, "The records of the table \"{Name}\" could not be checked (error {Name2})."},
      {{8011, 19}, "The check of the table \"{Name}\" was stopped."},
  };
  return strings;
}

// The "{Key}" placeholders of text filled from bag. A placeholder that would carry a stored value
// stays as it is: logs never hold field values.
VString FormatWithBag(const VString& text, const VValueBag& bag) {
  // Scans the UTF-8 form and copies it piece by piece into out. For example, "table \"{Name}\""
  // with Name set to Orders becomes table "Orders". Substituted values go into out and are never
  // scanned again, so braces inside a value stay as they are.
  std::string in = text.ToUTF8(), out;
  size_t i = 0;
  while (i < in.size()) {
    size_t open = in.find('{', i);
    size_t close = open == std::string::npos ? std::string::npos : in.find('}', open);
    // No '{' is left, or a '{' has no closing '}'. The rest is copied verbatim, so an unclosed
    // "{Name" stays literal text.
    if (close == std::string::npos) {
      out += in.substr(i);
      break;
    }
    // The text before the brace is copied. The key is what lies between the braces, with nothing
    // trimmed.
    out += in.substr(i, open - i);
    std::string key = in.substr(open + 1, close - open - 1);
    VString value;
    // A key is filled only when it is non-empty, does not contain "Value" and is present in the
    // bag. Otherwise the whole "{...}" is copied back unchanged, for example "{}" or
    // "{FieldValue}".
    if (key.find("Value") == std::string::npos && !key.empty() && bag.GetString(VString(key), value))
      out += value.ToUTF8();
    else
      out += in.substr(open, close - open + 1);
    // Scanning resumes just after the closing brace.
    i = close + 1;
  }
  return VString(out);
}

// printf-style formatting into a std::string, done in two passes. The first vsnprintf only
// measures the length, on a copy, because it consumes its va_list and the second pass needs the
// original.
std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative answer (a formatting failure) or an empty result both give an empty string.
  if (size <= 0) return std::string();
  // One extra byte holds vsnprintf's terminating NUL. The resize then drops that byte again.
  std::string out(size_t(size) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(size_t(size));
  return out;
}

// The structure file's name without extension.
VString BaseName(const VFilePath& path) {
  VString name;
  path.GetFileName(name, false);
  return name;
}

}  // namespace

// Numbered tool string. The application's localization is tried first, then the built-in English
// table. When neither knows the pair, the answer is text as left by the failed lookup.
VString DataToolsString(int32_t group, int32_t index) {
  VString text;
  if (LocalizeQ7String(sLONG(group), sLONG(index), text)) return text;
  auto found = DefaultStrings().find({group, index});
  return found == DefaultStrings().end() ? text : Text(found->second);
}

// Ignores its context and always answers false.
bool FromSecureCenter(VFormContext*) { return false; }

// Same fallback order as DataToolsString, but looked up by a string key, with the caller's default
// as the last resort.
VString DataToolsKeyString(const char* key, const char* defaultText) {
  VString text;
  if (LocalizeQ7String(key, text)) return text;
  return Text(defaultText);
}

// ================================================================================================
// GenericDataTools

GenericDataTools::GenericDataTools(VFile* structureFile, VFile* dataFile, VQ7Database* database) {
  // Explicit files win. They are kept as given with the database as passed, possibly null, and
  // fOnCurrentDatabase stays false, so the log is placed beside the structure file.
  if (structureFile || dataFile) {
    fStructureFile = VRefPtr<VFile>(structureFile);
    fDataFile = VRefPtr<VFile>(dataFile);
    fDatabase = database;
    return;
  }
  // With no files given, the tool works on the given database or else on the application's. With
  // neither, every member stays empty and GetLogPath later answers VE_INVALID_PARAMETER.
  fDatabase = database ? database : VQ7Database::GetApplicationDatabase();
  if (!fDatabase) return;
  fOnCurrentDatabase = true;
  // A remote database leaves both files null. Its log is then placed through the database, and a
  // raw open relies on the database's engine base.
  if (!fDatabase->IsRemote()) {
    fStructureFile = VRefPtr<VFile>(fDatabase->GetStructureFile());
    fDataFile = VRefPtr<VFile>(fDatabase->GetDataFile());
  }
}

// The log is closed first, so its stop_timer reflects the run. Only then are the engine bases let
// go: the raw base by Release, the opened base by CloseAndRelease.
GenericDataTools::~GenericDataTools() {
  CloseLog();
  if (fRawBase) fRawBase->Release();
  if (fOpenedBase) fOpenedBase->CloseAndRelease(true);
}

// The code is stored before the flag is raised.
void GenericDataTools::Abort(int32_t code) {
  fAbortCode.store(code);
  fAborted.store(true);
}

// Computes only the path of the next log file; the retained file object is released on return.
// With logging off, the path is empty and the answer is VE_OK.
VError GenericDataTools::GetLogPath(VString& outPath) const {
  outPath.Clear();
  if (!fWriteLog) return VE_OK;
  EQ7LogKind kind = EQ7LogKind(GetLogKind());
  VRefPtr<VFile> file;
  if (fOnCurrentDatabase && fDatabase)
    file = VRefPtr<VFile>::Adopt(RetainNextQ7LogFileForWrite(kind, fDatabase, fTimeStampLogName));
  else if (fStructureFile)
    file = VRefPtr<VFile>::Adopt(RetainNextQ7LogFileForWrite(kind, fStructureFile.Get(), fTimeStampLogName));
  else
    return VE_INVALID_PARAMETER;
  // The log location could not be produced, for example a missing logs folder.
  if (!file) return VE_FOLDER_NOT_FOUND;
  outPath = file->GetPath().GetPath();
  return VE_OK;
}

// Creates the XML log and writes its header. The stream and writer become members only after both
// were made, so any earlier failure leaves the tool without a log.
VError GenericDataTools::OpenLog() {
  VString path;
  if (VError error = GetLogPath(path)) return error;
  // The path is turned back into a fresh file object because GetLogPath keeps no file.
  auto file = VRefPtr<VFile>::Adopt(new VFile(VFilePath(path)));
  // A log of the same name is replaced: it is the previous run's.
  if (file->Exists())
    if (VError error = file->Delete()) return error;
  if (VError error = file->Create()) return error;
  auto stream = std::make_unique<VFileStream>(file.Get());
  if (VError error = stream->OpenWriting()) return error;
  std::unique_ptr<VSaxWriter> writer(VSaxWriter::CreateSaxWriterFromStream(stream.get()));
  if (!writer) return VE_MEMORY_FULL;
  fLogStream = std::move(stream);
  fLogWriter = std::move(writer);
  // The header's name and structure come from the structure file when there is one, otherwise from
  // the database. Data stays empty without a data file.
  VString structurePath, structureName, dataPath, os;
  if (fStructureFile) {
    structurePath = fStructureFile->GetPath().GetPath();
    structureName = BaseName(fStructureFile->GetPath());
  } else if (fDatabase) {
    structurePath = fDatabase->GetStructureFilePath().GetPath();
    structureName = BaseName(fDatabase->GetStructureFilePath());
  }
  if (fDataFile) dataPath = fDataFile->GetPath().GetPath();
  VSystem::GetOSVersionString(os);
  fLogWriter->WriteDeclaration();
  // The root element is "verifylog" for every job, and the operation attribute tells the jobs
  // apart. CloseLog and EndLogIndentation count this root as depth 1.
  fLogWriter->StartElement(Text("verifylog"));
  fLogWriter->AddAttribute(Text("operation"), Text(GetJobName()));
  fLogWriter->AddAttribute(Text("name"), structureName);
  fLogWriter->AddAttribute(Text("structure"), structurePath);
  fLogWriter->AddAttribute(Text("data"), dataPath);
  fLogWriter->AddAttribute(Text("os"), os);
  fLogWriter->AddLineBreak();
  VString time;
  fStartTime.GetXMLString(time);
  fLogWriter->StartElement(Text("start_timer"));
  fLogWriter->AddAttribute(Text("time"), time);
  fLogWriter->EndElement();
  fLogWriter->AddLineBreak();
  // The header is flushed at once, so a log read during the run is already well-formed up to here.
  // A flush error is the answer of OpenLog.
  return fLogWriter->Flush();
}

// Finishes the log with a stop_timer element and ends the document. Without a writer, a stream
// that might be left is just dropped.
void GenericDataTools::CloseLog() {
  if (!fLogWriter) {
    fLogStream.reset();
    return;
  }
  // Steps a stop left open are closed first: the log stays well-formed.
  while (fLogWriter->GetDepth() > 1) EndLogIndentation();
  VString time;
  VTime::Now().GetXMLString(time);
  // success is "false" once the feedback has seen any error: an engine error, or any error item
  // written through BeginErrorLogItem.
  bool errors = fFeedback && fFeedback->GetErrorSeen();
  fLogWriter->StartElement(Text("stop_timer"));
  fLogWriter->AddAttribute(Text("time"), time);
  fLogWriter->AddAttribute(Text("success"), Text(errors ? "false" : "true"));
  fLogWriter->AddAttribute(Text("user_canceled"), Text(IsAborted() ? "true" : "false"));
  fLogWriter->EndElement();
  fLogWriter->AddLineBreak();
  fLogWriter->EndDocument();
  fLogWriter->AddLineBreak();
  fLogWriter->Flush();
  // The writer is flushed and destroyed before its stream is closed, because the writer writes
  // into that stream.
  fLogWriter.reset();
  fLogStream->CloseWriting(true);
  fLogStream.reset();
}

// Runs a tool from start to end. The steps are the context, the progress session, the log, the
// feedback, the opening of the files, DoJob, the done callback and the cleanup. The context is
// retained only for the run and released before the log closes.
VError GenericDataTools::Start(VDBLanguageContext* context) {
  // 1-2. The context, the indicator's session.
  fLanguageContext = context;
  if (fLanguageContext) fLanguageContext->Retain();
  fStartTime = VTime::Now();
  if (fProgressIndicator) {
    // The session has 100 steps, matching the percentages told by Progress. Jobs other than verify
    // and compact get the ".Starting..." text.
    VString title = GetLogKind() == kQ7LogKind_Verify    ? DataToolsKeyString("TOOLS_StartVerifying", "Verifying...")
                    : GetLogKind() == kQ7LogKind_Compact ? DataToolsKeyString("TOOLS_StartCompacting", "Compacting...")
                                                         : Text(".Starting...");
    fProgressIndicator->BeginSession(100, title, true);
  }
  VError result = VE_OK;
  // 3. The log.
  if (fWriteLog && !fLogWriter) result = OpenLog();
  // A log that failed to open is dropped entirely. result keeps the error, so no file is opened
  // and DoJob is not run.
  if (result != VE_OK) {
    fLogWriter.reset();
    fLogStream.reset();
  }
  // 4. The feedback.
  fFeedback = std::make_unique<VDataToolsIntfFeedback>(this);
  // 5-6. The files, then the job.
  if (result == VE_OK) {
    // The manager is adopted: the retained reference is released when this block ends.
    VRefPtr<CStrataManager> manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    VError error = VE_OK;
    // Raw (maintenance) open. On the current database, the base it already has is reopened.
    // Otherwise the manager opens the structure, with the data file unless the run checks the
    // structure only. The extra properties are read only when the open succeeded.
    if (fOpenRawBase) {
      BeginLogIndentation(DataToolsString(8009, 12));
      if (fOnCurrentDatabase && fDatabase && fDatabase->GetStrataBase()) {
        CStrataBase* base = fDatabase->GetStrataBase();
        fRawBase = base->OpenBaseForMaintenance(fFeedback.get(), &error);
        if (error == VE_OK)
          fDataExtraProperties = VRefPtr<VValueBag>::Adopt(base->RetainDataExtraProperties(&fDataExtraPropertiesError));
      } else if (fStructureFile) {
        fRawBase = manager->OpenBaseForMaintenance(fStructureFile.Get(), fStructureOnly ? nullptr : fDataFile.Get(),
                                                   fFeedback.get(), &error, 3);
        if (error == VE_OK && fDataFile && !fStructureOnly)
          fDataExtraProperties = VRefPtr<VValueBag>::Adopt(
              manager->RetainDataFileExtraProperties(fDataFile.Get(), nullptr, nullptr, &fDataExtraPropertiesError));
      } else {
        error = VE_FILE_NOT_FOUND;
      }
      // A failed open is logged as an internal error. When error is VE_OK but no base came back,
      // the failure is logged too, and result stays VE_OK while DoJob is skipped.
      if (error != VE_OK || !fRawBase)
        NotifyInternalError("OpenRawDataBase failed with error code %d", int(NumberOfError(error)));
      EndLogIndentation();
    } else if (fOnCurrentDatabase && fDatabase && fDatabase->GetStrataBase()) {
      fDataExtraProperties = VRefPtr<VValueBag>::Adopt(
          fDatabase->GetStrataBase()->RetainDataExtraProperties(&fDataExtraPropertiesError));
    } else if (fStructureFile) {
      fOpenedBase = manager->OpenBase(fStructureFile.Get(), 2, &error, false);
      if (fOpenedBase && fDataFile && !fOpenedBase->OpenData(fDataFile.Get(), 18, 0, &error, false))
        NotifyInternalError("OpenData failed with error code %d", int(NumberOfError(error)));
      else if (fOpenedBase)
        fDataExtraProperties =
            VRefPtr<VValueBag>::Adopt(fOpenedBase->RetainDataExtraProperties(&fDataExtraPropertiesError));
    }
    result = error;
    // DoJob runs only on a clean open, and for a raw run only when the raw base exists.
    if (error == VE_OK && (fRawBase || !fOpenRawBase)) result = DoJob();
  }
  // 7. The end.
  CallCallbackMethod(4, fStepCode, Text("Done."), 0, 0);
  if (fProgressIndicator) fProgressIndicator->EndSession();
  // 8. The context.
  if (fLanguageContext) fLanguageContext->Release();
  fLanguageContext = nullptr;
  // 10-11. The log, the error stack.
  CloseLog();
  // The error stack is cleared, so the run's errors are carried only by the returned result and by
  // fResult.
  GetCurrentErrorContext().Clear();
  fResult = result;
  return result;
}

// ----- The log's items

void GenericDataTools::StartItem(const char* element) {
  // Indents by fLogDepth tabs and opens the element. Callers add attributes and close the tag, and
  // they must have checked that a writer exists.
  fLogWriter->AddTabs(fLogDepth);
  fLogWriter->StartElement(Text(element));
}

// Opens a "step" element whose titled children are indented one level deeper. Each step is flushed
// at once, so a run that dies mid-way leaves a readable log up to that point.
void GenericDataTools::BeginLogIndentation(const VString& title) {
  if (!fLogWriter) return;
  StartItem("step");
  fLogWriter->AddAttribute(Text("title"), AbbreviateControlCharacters(title));
  fLogWriter->EndStartTag();
  fLogWriter->AddLineBreak();
  ++fLogDepth;
  fLogWriter->Flush();
}

void GenericDataTools::EndLogIndentation() {
  // Depth 1 means only the root "verifylog" is open; it is never closed here. fLogDepth is not
  // taken below zero.
  if (!fLogWriter || fLogWriter->GetDepth() <= 1) return;
  if (fLogDepth > 0) --fLogDepth;
  fLogWriter->AddTabs(fLogDepth);
  fLogWriter->EndElement();
  fLogWriter->AddLineBreak();
  fLogWriter->Flush();
}

void GenericDataTools::BeginErrorLogItem(int32_t type, int32_t number) {
  // Any error the log holds makes the run's "success" false, not only the engine's problems: a
  // compaction whose copy failed is no success.
  if (fFeedback) fFeedback->SetErrorSeen();
  // Warnings never set the error flag, so a run with warnings only still ends with success="true".
  if (!fLogWriter) return;
  StartItem("error");
  fLogWriter->AddAttribute(Text("error_type"), Number(type));
  fLogWriter->AddAttribute(Text("error_num"), Number(number));
}

void GenericDataTools::BeginWarningLogItem(int32_t type, int32_t number) {
  if (!fLogWriter) return;
  StartItem("warning");
  fLogWriter->AddAttribute(Text("warning_type"), Number(type));
  fLogWriter->AddAttribute(Text("warning_num"), Number(number));
}

void GenericDataTools::BeginInfoLogItem() {
  if (fLogWriter) StartItem("info");
}

void GenericDataTools::AddLogItem(const VString& text) {
  if (fLogWriter) fLogWriter->AddText(AbbreviateControlCharacters(text));
}

// The text is formatted by VFormat and then logged like AddLogItem, with control characters
// abbreviated.
void GenericDataTools::AddLogItemFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  AddLogItem(VString(text));
}

void GenericDataTools::EndLogItem() {
  if (!fLogWriter) return;
  fLogWriter->EndElement();
  fLogWriter->AddLineBreak();
  fLogWriter->Flush();
}

// When type and number are both zero, name is the message itself. Otherwise the numbered string is
// filled from Name to Name4; for example, (8011, 13, "Orders") gives: Damaged records were found
// in the table "Orders". The item itself is logged with type and number 0.
void GenericDataTools::ReportProblem(bool error, int32_t type, int32_t number, const VString& name,
                                     const VString& name2, const VString& name3, const VString& name4) {
  VString message = name;
  if (type != 0 || number != 0) {
    auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
    bag->SetAttribute(Text("Name"), name);
    bag->SetAttribute(Text("Name2"), name2);
    bag->SetAttribute(Text("Name3"), name3);
    bag->SetAttribute(Text("Name4"), name4);
    message = FormatWithBag(DataToolsString(type, number), *bag);
  }
  message = SpaceControlCharacters(message);
  if (error)
    BeginErrorLogItem(0, 0);
  else
    BeginWarningLogItem(0, 0);
  AddLogItem(message);
  EndLogItem();
  // The callback gets kind 3 for an error or 5 for a warning, and code 32 in place of the current
  // step code.
  CallCallbackMethod(error ? 3 : 5, 32, message, 0, 0);
}

void GenericDataTools::ReportError(int32_t type, int32_t number, const VString& name, const VString& name2,
                                   const VString& name3, const VString& name4) {
  ReportProblem(true, type, number, name, name2, name3, name4);
}

void GenericDataTools::ReportWarning(int32_t type, int32_t number, const VString& name, const VString& name2,
                                     const VString& name3, const VString& name4) {
  ReportProblem(false, type, number, name, name2, name3, name4);
}

void GenericDataTools::ReportInfo(const VString& text) {
  BeginInfoLogItem();
  AddLogItem(text);
  EndLogItem();
}

// Always an error item, so it also sets the feedback's error flag. The callback gets the message
// with the current step code.
void GenericDataTools::NotifyInternalError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VString message(VFormat(format, args));
  va_end(args);
  BeginErrorLogItem(0, 0);
  AddLogItem(message);
  EndLogItem();
  CallCallbackMethod(3, fStepCode, message, 0, 0);
}

// The VError's component and number become the item's attributes. The text is looked up by key,
// with defaultText as the fallback.
void GenericDataTools::LogError(VError error, const char* key, const char* defaultText) {
  BeginErrorLogItem(int32_t(ComponentOfError(error)), int32_t(NumberOfError(error)));
  AddLogItem(DataToolsKeyString(key, defaultText));
  EndLogItem();
}

// ----- Progress, stop and the callback

void GenericDataTools::Progress(sLONG8 current, sLONG8 maximum) {
  // Truncated percentage: 37 of 200 gives 18. A maximum of zero or less gives 0.
  int32_t percentage = maximum > 0 ? int32_t(double(current) / double(maximum) * 100.0) : 0;
  // sLastPercentage is shared by every tool of the process. The same percentage told twice in a
  // row, even by two different tools, reaches neither the callback nor the indicator.
  if (sLastPercentage.exchange(percentage) == percentage) return;
  CallCallbackMethod(1, fStepCode, fProgressMessage, percentage, 0);
  if (fProgressIndicator) fProgressIndicator->Progress(percentage);
}

// Polls the stop sources in order and latches the first one found with Abort(kDataToolsUserAbort).
// After that, IsAborted answers directly without asking again.
bool GenericDataTools::IsAbort() {
  if (IsAborted()) return true;
  // A tool in a process of its own stops with that process's interrupt.
  bool stop = fOwnProcess && VTask::GetCurrent() && VTask::GetCurrent()->IsDying();
  if (!stop && fProgressIndicator) stop = fProgressIndicator->IsStopAsked();
  if (stop) Abort(kDataToolsUserAbort);
  return stop;
}

void GenericDataTools::CallCallbackMethod(int32_t kind, int32_t code, const VString& text, int32_t a, int32_t b) {
  // No method, no context, or a stop already asked for means no call. IsAbort here may itself
  // latch a stop found on the indicator.
  if (fCallbackMethod.IsEmpty() || !fLanguageContext || IsAbort()) return;
  GetCurrentErrorContext().Clear();
  // Cells 1 to 5 receive kind, code, text, a and b. Cell 0 holds the method's answer.
  VLanguageParameterList list(6, kCV_Longint);
  list.SetLong(1, kind);
  list.SetLong(2, code);
  list.SetText(3, text);
  list.SetLong(4, a);
  list.SetLong(5, b);
  fLanguageContext->ExecuteRunnableProjectMethod(fCallbackMethod, list.GetParameterCount(), list.GetCells(), nullptr,
                                                 nullptr, 0, 0);
  // Any non-zero answer stops the run with that code. For example, answering 7 makes the
  // feedback's next Progress return VError(7) to the engine; only kDataToolsUserAbort maps to
  // VE_USER_ABORT.
  if (int32_t answer = list.GetLong(0)) Abort(answer);
}

// Kind 2 marks the end of one checked object, with a and b identifying it, for example a table
// number and 0.
void GenericDataTools::NotifyEndOneCheck(int32_t a, int32_t b) { CallCallbackMethod(2, fStepCode, Text("Done."), a, b); }

// ----- The design resources

void GenericDataTools::VerifyDesignResources(bool repair, VFile* structureFile) {
  // The given structure file is used, or else the tool's own.
  VFile* file = structureFile ? structureFile : fStructureFile.Get();
  // Nothing of the tool's own may hold the structure open while a database is opened on it.
  if (fRawBase && !VQ7Database::GetApplicationDatabase()) {
    // The raw base is let go only when there is no application database, so that the structure
    // file is free for the database opened just below.
    fRawBase->Release();
    fRawBase = nullptr;
  }
  // A null answer means no database could be had for this structure. The check is then only noted
  // as an info item, and no error is logged.
  auto database = VRefPtr<VQ7Database>::Adopt(RetainDatabaseForStructureCheck(file, this));
  if (!database) {
    ReportInfo(Text("The design resources were not checked: no database is open on this structure."));
    return;
  }
  VPseudoResourceVerifyAndFixManager manager(database.Get(), this);
  // A compiled structure has no method code to check.
  manager.fCheckMethods = !file || file->MatchExtension(VString(std::u16string(kQ7StructureFileExtension)));
  if (repair)
    manager.Repair();
  else
    manager.Verify();
}

// ----- Logged moves

void GenericDataTools::BeginMoveItem(const VFilePath& from, const VFilePath& to) {
  // Opens a "move" element with from and to, and closes its start tag, so that EndMoveItem can
  // nest an error inside. Without a log, nothing is written.
  if (!fLogWriter) return;
  StartItem("move");
  fLogWriter->AddAttribute(Text("from"), from.GetPath());
  fLogWriter->AddAttribute(Text("to"), to.GetPath());
  fLogWriter->EndStartTag();
  fLogWriter->Flush();
}

void GenericDataTools::EndMoveItem(bool failed) {
  if (!fLogWriter) return;
  // A failed move gets an empty error item nested one level deeper. This also sets the run's error
  // flag. Without a log writer, EndMoveItem returns before this, and that flag is left as it was.
  if (failed) {
    fLogWriter->AddLineBreak();
    ++fLogDepth;
    BeginErrorLogItem(0, 0);
    EndLogItem();
    --fLogDepth;
    fLogWriter->AddTabs(fLogDepth);
  }
  fLogWriter->EndElement();
  fLogWriter->AddLineBreak();
  fLogWriter->Flush();
}

// A non-OK failure replaces the move itself: the file is not touched, and the move is logged as
// failed with that error.
VError GenericDataTools::MoveFile(const VFile* file, const VFilePath& path, VError failure) {
  BeginMoveItem(file->GetPath(), path);
  VError error = failure != VE_OK ? failure : file->MoveTo(path);
  EndMoveItem(error != VE_OK);
  return error;
}

// The destination is split into its parent folder and its last name. The folder is moved into the
// parent, then renamed when its own name differs; for example, Data moved to Archive/Extras lands
// as Archive/Data and is renamed Extras.
VError GenericDataTools::MoveFolder(const VFolder* folder, const VFilePath& destination, VError failure) {
  BeginMoveItem(folder->GetPath(), destination);
  VFilePath parent = destination;
  VString name;
  destination.GetName(name);
  VError error = failure;
  // A destination without a parent cannot be split, and fails with VE_INVALID_PARAMETER.
  if (error == VE_OK && !parent.ToParent()) error = VE_INVALID_PARAMETER;
  VRefPtr<VFolder> moved;
  if (error == VE_OK) error = folder->MoveTo(parent, &moved);
  if (error == VE_OK && moved) {
    VString movedName;
    moved->GetName(movedName);
    if (movedName != name) error = moved->Rename(name);
  }
  EndMoveItem(error != VE_OK);
  return error;
}

// ----- Its own process

VTaskParams_VerifyTask::VTaskParams_VerifyTask(GenericDataTools* tool, VDBLanguageContext* context)
    : fTool(tool), fContext(context) {
  // The context is retained for as long as the parameters live.
  if (fContext) fContext->Retain();
}

VTaskParams_VerifyTask::~VTaskParams_VerifyTask() {
  // The tool is reset before the context is released.
  fTool.reset();
  if (fContext) fContext->Release();
}

// Body of the tool's own task. It gives the tool a context of its own, created from the caller's
// root with the owner's international manager when there is an owner. With no caller or no root,
// Start gets null, so the callback method never runs.
void GenericDataTools::VerifyTask(VQ7TaskConcrete*, IRefCountable* parameters) {
  auto* params = dynamic_cast<VTaskParams_VerifyTask*>(parameters);
  if (!params || !params->GetTool()) return;
  VDBLanguageContext* caller = params->GetContext();
  VDBLanguageContext* context = nullptr;
  if (caller && caller->GetRoot())
    context = caller->GetRoot()->CreateContext(nullptr, nullptr, caller->GetOwner() ? caller->GetOwner()->GetIntlMgr()
                                                                                    : caller->GetIntlMgr());
  params->GetTool()->Start(context);
  if (context) context->Release();
}

// Starts the task with a verify task kind for every job, named after the job. The answer is
// NewQ7Task's.
int32_t GenericDataTools::StartInOwnProcess(GenericDataTools* tool, VDBLanguageContext* context) {
  auto params = VRefPtr<VTaskParams_VerifyTask>::Adopt(new VTaskParams_VerifyTask(tool, context));
  return NewQ7Task(&GenericDataTools::VerifyTask, 0, Text(tool->GetJobName()), kTaskKindVerify, 0u, params.Get(),
                   nullptr);
}

// ================================================================================================
// VDataToolsIntfFeedback

VError VDataToolsIntfFeedback::AddProblem(const VValueBag& problem) {
  // Turns one engine problem into a log item and a callback. A missing level, type or number stays
  // 0.
  sLONG type = 0, number = 0, level = 0;
  problem.GetLong(Text(kStrataProblemType), type);
  problem.GetLong(Text(kStrataProblemError), number);
  problem.GetLong(Text(kStrataProblemLevel), level);
  VString text, typeText;
  problem.GetString(Text(kStrataProblemText), text);
  problem.GetString(Text(kStrataProblemTypeText), typeText);
  bool warning = false, error = false;
  if (level == kStrataProblemLevel_Warning) {
    warning = true;
    ++fWarningCount;
  } else if (level == kStrataProblemLevel_Error) {
    ++fErrorCount;
    fErrorSeen = true;
    if (fTool->TreatsErrorsAsWarnings()) {
      warning = true;
      ++fWarningCount;
    } else {
      error = true;
    }
  }
  VString message = FormatWithBag(typeText, problem) + Text(" : ") + FormatWithBag(text, problem);
  // Only the first kDataToolsProblemsPerStep warnings or errors of a step are written. The rest
  // are only counted and summed up by CloseProgression.
  if (warning && fWarningCount <= kDataToolsProblemsPerStep) {
    fTool->BeginWarningLogItem(type, number);
    fTool->AddLogItem(message);
    fTool->EndLogItem();
    fTool->CallCallbackMethod(5, fTool->GetStepCode(), message, fObjectA, fObjectB);
  } else if (error && fErrorCount <= kDataToolsProblemsPerStep) {
    fTool->BeginErrorLogItem(type, number);
    fTool->AddLogItem(message);
    fTool->EndLogItem();
    fTool->CallCallbackMethod(3, fTool->GetStepCode(), message, fObjectA, fObjectB);
  }
  // A non-OK answer asks the engine to stop. That happens for an error, and also for a problem of
  // no known level, unless the tool goes on past errors or the problem number is
  // kStrataProblem_Recoverable.
  if (fTool->StopsAtErrors() && number != kStrataProblem_Recoverable && !warning) return VError(-1);
  return VE_OK;
}

// Each step starts with zero counts, so the cap is per step. A nested step saves the current
// progress message to restore when it closes.
void VDataToolsIntfFeedback::OpenProgression(const VString& title, sLONG8) {
  fErrorCount = fWarningCount = 0;
  if (fDepth > 0) fTitles.push_back(fTool->GetProgressMessage());
  ++fDepth;
  fTool->BeginLogIndentation(title);
  fTool->SetProgressMessage(title);
}

void VDataToolsIntfFeedback::CloseProgression() {
  // Summary of what the cap held back: with 3 warnings past the cap, the text is the 8009/13
  // string, then " : 3".
  if (fWarningCount > kDataToolsProblemsPerStep) {
    VString message = DataToolsString(8009, 13) + Text(" : ") + Number(fWarningCount - kDataToolsProblemsPerStep);
    fTool->BeginWarningLogItem(0, 0);
    fTool->AddLogItem(message);
    fTool->EndLogItem();
    fTool->CallCallbackMethod(5, 0, message, fObjectA, fObjectB);
  }
  // Skipped when errors are treated as warnings, because those errors were already counted among
  // the warnings.
  if (fErrorCount > kDataToolsProblemsPerStep && !fTool->TreatsErrorsAsWarnings()) {
    VString message = DataToolsString(8009, 1) + Text(" : ") + Number(fErrorCount - kDataToolsProblemsPerStep);
    fTool->BeginErrorLogItem(0, 0);
    fTool->AddLogItem(message);
    fTool->EndLogItem();
    fTool->CallCallbackMethod(3, 0, message, fObjectA, fObjectB);
  }
  fTool->EndLogIndentation();
  // The counts are cleared at close too. An outer step's problems after a nested step therefore
  // count from zero again.
  fErrorCount = fWarningCount = 0;
  // A nested step restores the outer step's title. Closing the outermost step clears the message.
  if (fDepth >= 2 && !fTitles.empty()) {
    fTool->SetProgressMessage(fTitles.back());
    fTitles.pop_back();
  } else {
    fTool->SetProgressMessage(VString());
  }
  if (fDepth > 0) --fDepth;
}

VError VDataToolsIntfFeedback::Progress(sLONG8 current, sLONG8 maximum) {
  // A stop is returned to the engine as an error so that it ends its work: VE_USER_ABORT for the
  // user's stop, or the callback's code as it is.
  if (fTool->IsAbort()) {
    int32_t code = fTool->GetAbortCode();
    return code == kDataToolsUserAbort ? VE_USER_ABORT : VError(code);
  }
  fTool->Progress(current, maximum);
  return VE_OK;
}

void VDataToolsIntfFeedback::SetProgressTitle(const VString& title) { fTool->SetProgressMessage(title); }

// Dots are accepted unless the database uses dot syntax. With no database, they are accepted.
bool VDataToolsIntfFeedback::AcceptDotsInTableAndFieldNames() {
  return !(fTool->GetDatabase() && fTool->GetDatabase()->WithDotSyntax());
}

// ================================================================================================
// The last operation

VError GetMaintenanceLastStatusAndDate(const VQ7Database* database, int32_t kind, VTime& outTime, int32_t& outStatus) {
  // The defaults answer "no log" with a null time. With no log file the answer is still VE_OK.
  outStatus = kQ7LastStatus_NoLog;
  outTime = VTime();
  if (!database) return VE_INVALID_PARAMETER;
  auto file = VRefPtr<VFile>::Adopt(RetainLatestReadableQ7LogFile(EQ7LogKind(kind), database));
  if (!file) return VE_OK;
  VTime modified;
  file->GetTimeAttributes(modified);
  std::string content;
  // A log that cannot be read gives kQ7LastStatus_Unreadable with the file's modification time.
  // The read error is cleared from the stack.
  if (file->GetContent(content) != VE_OK) {
    GetCurrentErrorContext().Clear();
    outStatus = kQ7LastStatus_Unreadable;
    outTime = modified;
    return VE_OK;
  }
  outStatus = StatusOfMaintenanceLog(content, &outTime);
  // A log that holds no time falls back to the file's modification time.
  if (outTime.IsNull()) outTime = modified;
  return VE_OK;
}

void VDataToolsLastOperation::Get(int32_t& outStatus, VTime& outTime, bool local) {
  bool justRead = false;
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  // The log is parsed again only when it was marked for parsing, no run is writing it, and there
  // is an application database. A successful read clears the mark.
  if (fNeedsLogParsing.load() && !fIsRunning.load() && database) {
    int32_t status = kQ7LastStatus_Unknown;
    VTime time;
    if (GetMaintenanceLastStatusAndDate(database, fKind, time, status) == VE_OK) {
      fStatus.store(status);
      fTime = time;
      fNeedsLogParsing.store(false);
      justRead = true;
    }
  }
  outStatus = fStatus.load();
  outTime = fTime;
  // Only a cached time is shifted by the GMT offset, given in seconds: an offset of 3600 subtracts
  // 3,600,000 ms. A time read in this call is handed out as read.
  if (!justRead && local && !outTime.IsNull()) outTime.AddMilliseconds(-sLONG8(VSystem::GetGMTOffset()) * 1000);
}

void VDataToolsLastOperation::Reset() {
  // The next Get parses the log again.
  fIsRunning.store(false);
  fStatus.store(kQ7LastStatus_Unknown);
  fTime = VTime();
  fNeedsLogParsing.store(true);
}

// ================================================================================================
// VerifyDataTools

VerifyDataTools::VerifyDataTools(VFile* structureFile, VFile* dataFile)
    : GenericDataTools(structureFile, dataFile, nullptr) {}

VDataToolsLastOperation& VerifyDataTools::LastOperation() {
  // One record shared by every verify tool, created on the first call.
  static VDataToolsLastOperation last(kQ7LogKind_Verify);
  return last;
}

void VerifyDataTools::GetCurrentDBLastOperationInfos(int32_t& outStatus, VTime& outTime, bool local) {
  LastOperation().Get(outStatus, outTime, local);
}

void VerifyDataTools::ResetLastOperationInfos() { LastOperation().Reset(); }

void VerifyDataTools::InitTablesAndFieldsFromArray(const std::vector<int32_t>* tables,
                                                   const std::vector<std::vector<int32_t>>* fields) {
  // A null tables pointer keeps the current list.
  if (tables) fTables = *tables;
  if (!fields) return;
  // Each row is a table number followed by field numbers. It is flattened into parallel lists: {3,
  // 1, 4} gives fFieldTables {3, 3} and fFields {1, 4}. A row with only a table adds nothing.
  for (const auto& row : *fields) {
    if (row.empty()) continue;
    for (size_t i = 1; i < row.size(); ++i) {
      fFieldTables.push_back(row[0]);
      fFields.push_back(row[i]);
    }
  }
}

VError VerifyDataTools::DoJob() {
  // While this is set, LastOperation's Get does not parse the log being written.
  LastOperation().fIsRunning.store(true);
  VError result = VE_OK;
  if (fCheckAll) {
    // One engine call checks everything, through the shared feedback.
    result = fRawBase->CheckAll(0, fFeedback.get());
  } else {
    BeginLogIndentation(DataToolsString(8009, 8));
    // Each structure check runs only when no stop was asked. result keeps the last check's answer.
    result = fRawBase->CheckStruct_DataSegs(fFeedback.get());
    if (result) NotifyInternalError("CheckStruct_DataSegs failed with error code %d", int(NumberOfError(result)));
    if (!IsAbort()) {
      result = fRawBase->CheckStruct_Elems(fFeedback.get());
      if (result) NotifyInternalError("CheckStruct_Elems failed with error code %d", int(NumberOfError(result)));
    }
    if (!IsAbort()) {
      result = fRawBase->CheckStruct_RecordsAndIndexes(fFeedback.get());
      if (result)
        NotifyInternalError("CheckStruct_RecordsAndIndexes failed with error code %d", int(NumberOfError(result)));
    }
    EndLogIndentation();
    if (!IsAbort()) {
      if (fStructureOnly) {
        VerifyDesignResources(false);
        NotifyEndOneCheck(0, 0);
      } else if (result != VE_DB_DATA_REFUSED) {
        BeginLogIndentation(DataToolsString(8009, 9));
        result = fRawBase->CheckData_DataSegs(fFeedback.get());
        EndLogIndentation();
        // Step codes 4 and 8 are what the callback receives during the record and index checks.
        fStepCode = 4;
        if (!IsAbort() && fCheckRecords) CheckTables();
        fStepCode = 8;
        if (!IsAbort() && fCheckIndexes) CheckIndexes();
      }
    }
  }
  // The log of a run on the current database is read again on the next Get.
  if (fOnCurrentDatabase) LastOperation().MarkForParsing();
  LastOperation().fIsRunning.store(false);
  // A stop wins over result. The user's stop is VE_USER_ABORT, and a callback's stop is its own
  // code.
  if (IsAbort()) return GetAbortCode() == kDataToolsUserAbort ? VE_USER_ABORT : VError(GetAbortCode());
  return result;
}

void VerifyDataTools::CheckTables() {
  BeginLogIndentation(DataToolsString(8009, 2));
  // Without chosen tables, every table the engine counts is checked. A failed count is logged, and
  // the step then closes empty.
  std::vector<sLONG> tables(fTables.begin(), fTables.end());
  if (tables.empty()) {
    bool ok = false;
    if (fRawBase->CountTables(tables, ok, fFeedback.get()) != VE_OK || !ok) {
      NotifyInternalError("CountTables failed");
      tables.clear();
    }
  }
  for (sLONG table : tables) {
    // Problems reported during this check carry the table number to the callback.
    fFeedback->SetObjectNumbers(table, 0);
    VString name;
    bool ok = false;
    fRawBase->GetTableName(table, name, ok, fFeedback.get());
    BeginLogIndentation(name);
    VError error = fRawBase->CheckData_OneTable(table, fFeedback.get());
    // A damaged table is a warning of its own. A stopped check or any other error is logged as an
    // error, the latter with its error number.
    if (error == VE_DB_TABLE_DAMAGED)
      ReportWarning(8011, 13, name);
    else if (error == VE_USER_ABORT)
      ReportError(8011, 19, name);
    else if (error != VE_OK)
      ReportError(8011, 14, name, Number(sLONG(NumberOfError(error))));
    EndLogIndentation();
    // On a stop, the end-of-check callback is not sent for the table that was being checked.
    if (IsAbort()) break;
    NotifyEndOneCheck(table, 0);
  }
  EndLogIndentation();
}

void VerifyDataTools::CheckIndexList(const std::vector<sLONG>& indexes) {
  for (sLONG index : indexes) {
    VString name;
    sLONG kind = 0;
    std::vector<sLONG> fields;
    bool ok = false;
    VError error = fRawBase->GetIndexInfo(index, name, kind, fields, ok, fFeedback.get());
    BeginLogIndentation(name);
    // An index whose information cannot be read is logged. Its step is closed and the next index
    // is tried.
    if (error != VE_OK || !ok) {
      NotifyInternalError("GetIndexInfo failed for index %d, error code is %d", int(index), int(NumberOfError(error)));
      EndLogIndentation();
      continue;
    }
    fFeedback->SetObjectNumbers(index, 0);
    error = fRawBase->CheckData_OneIndex(index, fFeedback.get());
    if (error != VE_OK)
      NotifyInternalError("CheckData_OneIndex failed for index %d, error code is %d", int(index),
                          int(NumberOfError(error)));
    if (!IsAbort()) NotifyEndOneCheck(index, 0);
    EndLogIndentation();
    // The index's step is closed before returning, so the log stays balanced.
    if (IsAbort()) return;
  }
}

void VerifyDataTools::CheckIndexes() {
  BeginLogIndentation(DataToolsString(8009, 3));
  // Without chosen fields, the indexes of every table are checked. Otherwise the indexes of each
  // chosen (table, field) pair are checked.
  if (fFieldTables.empty()) {
    std::vector<sLONG> tables;
    bool ok = false;
    if (fRawBase->CountTables(tables, ok, fFeedback.get()) != VE_OK || !ok) {
      NotifyInternalError("CountTables failed");
      tables.clear();
    }
    for (sLONG table : tables) {
      std::vector<sLONG> indexes;
      VError error = fRawBase->GetTableIndexes(table, indexes, ok, fFeedback.get());
      if (error != VE_OK || !ok)
        NotifyInternalError("GetTableIndexes failed for table %d, error code is %d", int(table),
                            int(NumberOfError(error)));
      else
        CheckIndexList(indexes);
      if (IsAbort()) break;
    }
  } else {
    // The pairs come from the two parallel lists. Only as many pairs as the shorter list are read.
    size_t count = std::min(fFieldTables.size(), fFields.size());
    for (size_t i = 0; i < count; ++i) {
      VString name;
      sLONG type = 0;
      std::vector<sLONG> indexes;
      bool ok = false;
      VError error = fRawBase->GetFieldInfo(fFieldTables[i], fFields[i], name, type, indexes, ok, fFeedback.get());
      if (error != VE_OK || !ok)
        NotifyInternalError("GetFieldInfo failed for table %d field %d, error code is %d", int(fFieldTables[i]),
                            int(fFields[i]), int(NumberOfError(error)));
      else
        CheckIndexList(indexes);
      if (IsAbort()) break;
    }
  }
  EndLogIndentation();
}
