// The small pieces around journal files that several tools share: the time stamp of safety copies,
// the dialogs that choose an existing journal or the path of a new one, and the journal-not-found
// dialog of the start-up.
//
// Without a display the file dialogs are the stand-ins of ui/file_dialogs.h (cancelled unless a test
// scripts them), and the journal-not-found dialog is a stand-in too: it is closed without a button
// unless a test scripts the button pressed (ScriptNextAction).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"

class VQ7Database;
namespace kelp {
class VFile;
class VTime;
}  // namespace kelp

// " YYYY-MM-DD HHhMMmSS." of the local time: what safety copies put between a name and its extension.
kelp::VString ComputeTimeStamp();
kelp::VString ComputeTimeStamp(const kelp::VTime& time);

// Chooses an existing journal file; true when one was chosen.
bool AskUserForOldJournalPath(kelp::VFilePath& outPath);
// Chooses the path of a new journal; the proposed name is defaultName, else the data file's name of
// database with the journal extension. The chosen path always gets the journal extension.
bool AskUserForNewJournalPath(const kelp::VString& defaultName, kelp::VFilePath& outPath, const VQ7Database* database);

// What the user chose in the journal-not-found dialog.
enum eJournalPathUserAnswer : int32_t {
  kJournalAnswer_None = 0,
  kJournalAnswer_Open = 1,
  kJournalAnswer_Create = 2,
  kJournalAnswer_StopJournaling = 3,
};

// The delegate of the journal-not-found dialog ("LogFileNotFound").
class VJournalOpenCreateDelegate {
 public:
  explicit VJournalOpenCreateDelegate(const kelp::VFile* file);

  // What a button does to the dialog.
  enum class eDialogEffect { kStaysOpen, kValidated, kCancelled };
  eDialogEffect DoUserAction(const kelp::VString& actionName);

  const kelp::VString& GetDefaultName() const { return fDefaultName; }
  const kelp::VFilePath& GetChosenPath() const { return fChosenPath; }
  eJournalPathUserAnswer GetAnswer() const { return fAnswer; }

  // Runs the dialog for the journal expected at file; true when it was validated.
  static bool Choose(const kelp::VFile* file, kelp::VFilePath* outPath, eJournalPathUserAnswer* outAnswer);
  // The stand-in dialog's buttons (tests): the names of the actions of the next runs, in order, each
  // run taking actions until one closes the dialog; a run without a scripted action closes the dialog
  // without a button.
  static void ScriptNextAction(const kelp::VString& actionName);
  static void ClearScriptedActions();

 private:
  kelp::VString fDefaultName;
  kelp::VFilePath fChosenPath;
  eJournalPathUserAnswer fAnswer = kJournalAnswer_None;
};

// The journal-integration dialog of the start-up: the data file lacks operations its journal holds.
// Without a display nobody answers it: it is cancelled (nothing is integrated and no file changes)
// unless a test scripts the answer.
class VBackupIntegrateDelegate {
 public:
  // False when cancelled; otherwise choice is 1 to integrate the journal, another value to set it
  // aside and start a new one. choice comes in as the proposed answer.
  static bool Show(int* choice);
  // The answer of the next run (tests): shown false cancels; one answer per run, then cancelled again.
  static void ScriptNextAnswer(bool validated, int choice);
  static void ClearScriptedAnswers();
};

// The dialog "BackupRestoreManual": a damaged data file may be replaced by the last backup (choice 1
// keeps the damaged file aside, 2 deletes it). Without a display it is not validated, so nothing is
// restored and no file changes, unless a test scripts the answer.
class VBackupRestoreManualDelegate {
 public:
  VBackupRestoreManualDelegate() = default;
  // The name shown: what the damaged data file is set aside as.
  void SetFileName(const kelp::VString& name) { fFileName = name; }
  const kelp::VString& GetFileName() const { return fFileName; }
  int GetChoice() const { return fChoice; }
  // Runs the dialog: true when validated (restore).
  bool Run();
  static void ScriptNextAnswer(bool validated, int choice);
  static void ClearScriptedAnswers();

 private:
  kelp::VString fFileName;
  int fChoice = 1;
};
