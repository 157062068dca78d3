// Journal time stamps and the journal file dialogs.
#include "tools/backup/journal_dialogs.h"

#include <deque>
#include <mutex>
#include <utility>

#include "core/text/file_kinds.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vtime.h"
#include "structure/q7_database.h"
#include "ui/file_dialogs.h"

using namespace kelp;

namespace {

// The toolkit's options of the journal dialogs.
constexpr uint32_t kJournalDialogOptions = 0x410002;

// One mutex guards all three scripted queues, so a test thread that scripts answers never
// interleaves with a dialog run that takes them.
std::mutex sScriptLock;
// Button names queued by ScriptNextAction; Choose takes them from the front, and one run may use
// several of them.
std::deque<VString> sScriptedActions;
// The scripted answers of the integration and restore dialogs: validated, choice.
std::deque<std::pair<bool, int>> sIntegrateAnswers;
std::deque<std::pair<bool, int>> sRestoreAnswers;

// The next scripted answer of queue; none: not validated.
bool TakeScriptedAnswer(std::deque<std::pair<bool, int>>& queue, int* choice) {
  std::lock_guard<std::mutex> lock(sScriptLock);
  // An empty queue means nobody answered: the dialog counts as cancelled and *choice keeps its
  // incoming value.
  if (queue.empty()) return false;
  auto [validated, answer] = queue.front();
  queue.pop_front();
  // A cancelled answer leaves *choice untouched, so the caller's proposed value survives; for
  // example, the scripted answer (false, 2) returns false without writing 2.
  if (validated && choice) *choice = answer;
  return validated;
}

VString JournalExtension() { return VString(std::u16string(kQ7JournalFileExtension)); }

// Both journal file dialogs filter on the single journal file kind.
VFileDialogFilter JournalFilter() {
  VFileDialogFilter filter;
  filter.AddFileKind(VString(std::u16string(kQ7JournalFileKind)));
  return filter;
}

}  // namespace

VString ComputeTimeStamp(const VTime& time) {
  sLONG year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  // The fields come from local time, so the stamp follows the machine's time zone.
  time.GetLocalTime(year, month, day, hour, minute, second, millisecond);
  char text[64];
  // The leading space and trailing dot let the stamp sit between a name and its extension; month 3
  // and day 7 become "-03-07", while the year is not padded.
  std::snprintf(text, sizeof text, " %d-%02d-%02d %02dh%02dm%02d.", int(year), int(month), int(day), int(hour),
                int(minute), int(second));
  return VString(text);
}

VString ComputeTimeStamp() { return ComputeTimeStamp(VTime::Now()); }

bool AskUserForOldJournalPath(VFilePath& outPath) {
  VGetFileDialog dialog;
  dialog.SetFilter(JournalFilter());
  dialog.SetOptions(kJournalDialogOptions);
  // False when the dialog is cancelled; callers should then not rely on outPath.
  return dialog.RunAndGetFilePath(outPath);
}

bool AskUserForNewJournalPath(const VString& defaultName, VFilePath& outPath, const VQ7Database* database) {
  VPutFileDialog dialog;
  dialog.SetFilter(JournalFilter());
  dialog.SetOptions(kJournalDialogOptions);
  VString proposed = defaultName;
  // An explicit defaultName wins; the data file's name is used only when defaultName is empty and
  // a database is given.
  if (proposed.IsEmpty() && database) {
    database->GetDataFileName(proposed, true);
    // If the database yields no name, the proposal stays empty rather than becoming a bare dot and
    // extension.
    if (!proposed.IsEmpty()) proposed += VString(".") + JournalExtension();
  }
  dialog.SetDefaultName(proposed);
  if (!dialog.RunAndGetFilePath(outPath)) return false;
  // The extension is set after the choice, so a name typed without it still ends with the journal
  // extension.
  outPath.SetExtension(JournalExtension());
  return true;
}

VJournalOpenCreateDelegate::VJournalOpenCreateDelegate(const VFile* file) {
  // With no file, fDefaultName stays empty, and Create proposes no name, since DoUserAction passes
  // no database.
  if (!file) return;
  VString name;
  file->GetPath().GetFileName(name, false);
  fDefaultName = name + VString(".") + JournalExtension();
}

VJournalOpenCreateDelegate::eDialogEffect VJournalOpenCreateDelegate::DoUserAction(const VString& actionName) {
  // Button names are compared case-insensitively.
  if (actionName.EqualTo(VString("bCreate"), CompareOptions::Insensitive)) {
    // fAnswer is set before the file dialog runs, so a cancelled Create leaves the answer as
    // Create while the dialog stays open for another button.
    fAnswer = kJournalAnswer_Create;
    return AskUserForNewJournalPath(fDefaultName, fChosenPath, nullptr) ? eDialogEffect::kValidated
                                                                         : eDialogEffect::kStaysOpen;
  }
  if (actionName.EqualTo(VString("bOpen"), CompareOptions::Insensitive)) {
    fAnswer = kJournalAnswer_Open;
    return AskUserForOldJournalPath(fChosenPath) ? eDialogEffect::kValidated : eDialogEffect::kStaysOpen;
  }
  // Any other name cancels the dialog; only "bDebug" records StopJournaling, and every other name
  // records None.
  fAnswer = actionName.EqualTo(VString("bDebug"), CompareOptions::Insensitive) ? kJournalAnswer_StopJournaling : kJournalAnswer_None;
  return eDialogEffect::kCancelled;
}

bool VJournalOpenCreateDelegate::Choose(const VFile* file, VFilePath* outPath, eJournalPathUserAnswer* outAnswer) {
  VJournalOpenCreateDelegate delegate(file);
  bool validated = false;
  // The stand-in dialog: the scripted buttons, until one closes it; then it is closed.
  for (;;) {
    VString action;
    {
      std::lock_guard<std::mutex> lock(sScriptLock);
      // With no scripted action left, the dialog closes without a button: not validated, and the
      // answer is None unless an earlier action set it.
      if (sScriptedActions.empty()) break;
      action = sScriptedActions.front();
      sScriptedActions.pop_front();
    }
    eDialogEffect effect = delegate.DoUserAction(action);
    // kStaysOpen takes the next scripted action within the same run.
    if (effect == eDialogEffect::kStaysOpen) continue;
    validated = effect == eDialogEffect::kValidated;
    break;
  }
  // Outputs are written even when not validated, so a run closed by "bDebug" still reports
  // StopJournaling.
  if (outPath) *outPath = delegate.fChosenPath;
  if (outAnswer) *outAnswer = delegate.fAnswer;
  return validated;
}

void VJournalOpenCreateDelegate::ScriptNextAction(const VString& actionName) {
  std::lock_guard<std::mutex> lock(sScriptLock);
  sScriptedActions.push_back(actionName);
}

void VJournalOpenCreateDelegate::ClearScriptedActions() {
  std::lock_guard<std::mutex> lock(sScriptLock);
  sScriptedActions.clear();
}

bool VBackupIntegrateDelegate::Show(int* choice) { return TakeScriptedAnswer(sIntegrateAnswers, choice); }

void VBackupIntegrateDelegate::ScriptNextAnswer(bool validated, int choice) {
  std::lock_guard<std::mutex> lock(sScriptLock);
  sIntegrateAnswers.emplace_back(validated, choice);
}

void VBackupIntegrateDelegate::ClearScriptedAnswers() {
  std::lock_guard<std::mutex> lock(sScriptLock);
  sIntegrateAnswers.clear();
}

// fChoice keeps its default of 1 unless a validated answer is scripted.
bool VBackupRestoreManualDelegate::Run() { return TakeScriptedAnswer(sRestoreAnswers, &fChoice); }

void VBackupRestoreManualDelegate::ScriptNextAnswer(bool validated, int choice) {
  std::lock_guard<std::mutex> lock(sScriptLock);
  sRestoreAnswers.emplace_back(validated, choice);
}

void VBackupRestoreManualDelegate::ClearScriptedAnswers() {
  std::lock_guard<std::mutex> lock(sScriptLock);
  sRestoreAnswers.clear();
}
