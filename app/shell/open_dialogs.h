// The dialogs of the open of a structure that ask about its data file: the alternate-open dialog
// ("OpenWithAltKey": continue, choose or create another data file, restore, maintenance, or quit),
// the missing-data-file dialog ("MissingDataFile": open an existing data file, create one, or open
// without data), and the three file dialogs behind them (select a data file, which must belong to
// the structure; create a data file under a free default name; select a structure file).
//
// Without a display the two internal dialogs are stand-ins driven through their delegates' answer
// paths: each run takes the answers a test scripted (ScriptNextAnswer, ScriptNextAction) and is
// closed without a choice when none is scripted; the file dialogs are those of ui/file_dialogs.h,
// cancelled unless a test scripts them.
#pragma once

#include <cstdint>
#include <map>

#include "platform/basalt/vstring.h"

namespace kelp {
class VFile;
}
class VDatabaseStartupParameters;

// The objects of a stand-in internal dialog, by name: their values (radio buttons) and titles or
// strings (texts shown).
struct VQ7DialogView {
  std::map<kelp::VString, int32_t> fValues;
  std::map<kelp::VString, kelp::VString> fTitles;
};

// The action chosen in the alternate-open dialog.
enum EAltOpenAction : int32_t {
  kAltOpen_None = 0,
  kAltOpen_Quit = 1,
  kAltOpen_Continue = 2,
  kAltOpen_SelectOther = 3,
  kAltOpen_CreateNew = 4,
  kAltOpen_Restore = 5,
  kAltOpen_MaintenanceCentre = 6,
};

struct AltOpenDialogResult {
  int32_t fAction = kAltOpen_None;
  kelp::VFile* fResultFile = nullptr;  // borrowed from the dialog object, valid while it lives
  bool fTold = false;                  // the user was told that the application quits
};

class VQ7AltOpenDialog {
 public:
  explicit VQ7AltOpenDialog(kelp::VFile* structureFile);
  ~VQ7AltOpenDialog();
  VQ7AltOpenDialog(const VQ7AltOpenDialog&) = delete;
  VQ7AltOpenDialog& operator=(const VQ7AltOpenDialog&) = delete;

  // Runs the dialog once, then the file dialog its action asks for, and fills result.
  void RunModal(AltOpenDialogResult& result);

  // The delegate's operations.
  void DoDialogWillShow(VQ7DialogView& view);
  void DoDialogValidated(const VQ7DialogView& view);
  void DoDialogCanceled();

  // The stand-in's answer of the next run (tests): the radio button turned on ("rContinue",
  // "rSelectOther", "rCreateNew", "rRestore", "rMSC") and the dialog validated; an empty name cancels.
  static void ScriptNextAnswer(const kelp::VString& radioButton);
  static void ClearScriptedAnswers();
  // What the last run showed (tests).
  static VQ7DialogView GetLastView();

 private:
  void _DispatchAction();

  bool fRunning = false;
  kelp::VFile* fStructureFile = nullptr;  // retained
  int32_t fAction = kAltOpen_Continue;
  kelp::VFile* fResultFile = nullptr;     // retained, may be null
  bool fTold = false;
};

class VMissingDataFileDialog {
 public:
  // Runs the dialog on structureFile: the data file chosen or to be created (a new reference), or
  // null when the dialog was closed otherwise (also for "open without data"). outCreated receives
  // whether the file is to be created; outNoData (may be null) whether the user chose no data.
  static kelp::VFile* ShowAndRetainFile(kelp::VFile* structureFile, bool* outCreated, bool* outNoData = nullptr);
  // The question answered without a user: with neither a data file named in the parameters nor one
  // linked in the structure, the data file beside the structure (to be created when it does not
  // exist); a relative link that names no file below the application's folder, the file it names
  // below the structure's folder when it exists there; otherwise none, with the missing file's error
  // and path pushed, since a data file the user named or linked is never replaced by another one.
  // One reference for the caller, or null; *outCreate: the file is to be created.
  static kelp::VFile* ShowAndRetainFile(kelp::VFile* structure, VDatabaseStartupParameters* parameters,
                                        bool* outCreate);

  explicit VMissingDataFileDialog(kelp::VFile* structureFile);
  ~VMissingDataFileDialog();
  VMissingDataFileDialog(const VMissingDataFileDialog&) = delete;
  VMissingDataFileDialog& operator=(const VMissingDataFileDialog&) = delete;

  void DoDialogLoaded(VQ7DialogView& view);
  void DoDialogWillShow(VQ7DialogView& view);
  // A button: "bOpen", "bCreate", "bNoData". True when the dialog is to close (cancelled).
  bool DoUserAction(const kelp::VString& actionName);

  // The stand-in's buttons (tests): the actions of the next runs, in order, each run taking actions
  // until one closes the dialog; a run without a scripted action is closed without a choice.
  static void ScriptNextAction(const kelp::VString& actionName);
  static void ClearScriptedActions();
  static bool HasScriptedActions();
  static VQ7DialogView GetLastView();

 private:
  kelp::VFile* fStructureFile = nullptr;  // retained
  kelp::VFile* fResultFile = nullptr;     // retained, may be null
  bool fCreated = false;
  bool fNoData = false;
};

// The answers of the file dialogs.
enum : int32_t { kFileDialogCancelled = 1, kFileDialogChosen = 2 };

// A data file for structure: 2 with *outFile a new reference, or 1 (cancelled). With checkStructure,
// a data file of another structure is refused (alert 169, 1) and the dialog shown again. A structure
// that only opens other structures asks for a structure file instead.
int32_t SelectDataFile(kelp::VFile* structure, kelp::VFile** outFile, bool checkStructure);
// The path of a new data file for structure (not made): 2 with *outFile, or 1. The name proposed is
// the structure's with the data extension, followed by 1 to 99 when taken; a chosen name gets the
// data extension.
int32_t CreateDataFile(kelp::VFile* structure, kelp::VFile** outFile);
// A structure file (a new reference), or null.
kelp::VFile* SelectStructureFile();
// A data file, without a structure to check (a new reference), or null.
kelp::VFile* SelectDataFile();
