// The file dialogs (choosing a file to read, a file to write), as a stand-in: without a display there
// is no dialog to show, so each run answers "cancelled" unless a test has scripted what the user
// chooses. The dialogs keep what they were asked (filter, options, parent window) so that a display
// layer can show them later without changing their callers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VFile;
class VFolder;
}
class VWindowRecord;

// The kinds of files a dialog offers: each text given is one entry (a type identifier, an extension
// or a list the display layer will split).
class VFileDialogFilter {
 public:
  void AddFileKind(const kelp::VString& kind);
  bool HasFileKind(const kelp::VString& kind) const;
  // A kind that only this filter knows: its identifier, and the one extension (without its point)
  // that its files carry.
  void AddTransientFileKind(const kelp::VString& identifier, const kelp::VString& description,
                            const kelp::VString& extension);
  const std::vector<kelp::VString>& GetFileKinds() const { return fKinds; }
  // The extension of a transient kind (empty for another kind).
  kelp::VString GetTransientExtension(const kelp::VString& identifier) const;

 private:
  std::vector<kelp::VString> fKinds;  // in the order given, each once
  std::vector<std::pair<kelp::VString, kelp::VString>> fTransient;  // identifier, extension
};

// Adds to filter the kinds of a language type list: items split at ';'; "*", ".*" and "*.*" skipped;
// "TEXT" read as "txt"; an item of four characters tried as a four-character code first, then an item
// (without one leading '.') as an extension, then as a kind identifier; an item that matches nothing
// becomes a transient kind of that identifier whose extension is the item without its leading '.'.

class VFileDialog {
 public:
  // Option bits of the dialogs.
  static constexpr uint32_t kOption_AllowAnyFile = 0x01;       // any file may be chosen, whatever the filter
  static constexpr uint32_t kOption_AllowMissingFile = 0x40;   // the chosen path may name no file yet
  static constexpr uint32_t kOption_ShowInvisible = 0x08;      // invisible files are shown
  static constexpr uint32_t kOption_AllowMultiple = 0x10000;   // several files may be chosen
  static constexpr uint32_t kOption_Packages = 0x400000;       // packages are browsed as folders

  void SetFilter(const VFileDialogFilter& filter) { fFilter = filter; }
  const VFileDialogFilter& GetFilter() const { return fFilter; }
  void SetOptions(uint32_t options) { fOptions = options; }
  // The name proposed for a file to be written, and the prompt shown.
  void SetDefaultName(const kelp::VString& name) { fDefaultName = name; }
  const kelp::VString& GetDefaultName() const { return fDefaultName; }
  void SetMessage(const kelp::VString& message) { fMessage = message; }
  const kelp::VString& GetMessage() const { return fMessage; }
  uint32_t GetOptions() const { return fOptions; }
  // The window the dialog is attached to as a sheet (borrowed); null: a free dialog.
  void SetParentWindow(VWindowRecord* window) { fParent = window; }
  VWindowRecord* GetParentWindow() const { return fParent; }
  // The folder the dialog opens in; empty: where the display layer chooses.
  void SetDefaultFolder(const kelp::VFilePath& folder) { fDefaultFolder = folder; }
  const kelp::VFilePath& GetDefaultFolder() const { return fDefaultFolder; }

  // Scripting the stand-in (tests): the answers of the next runs, in order, of any file dialog of the
  // program; a null answer is a cancel. Without a scripted answer a run is cancelled.
  static void ScriptNextAnswer(const std::optional<kelp::VFilePath>& path);
  static void ClearScriptedAnswers();
  // How many dialogs ran so far (tests).
  static int32_t GetRunCount();
  // A copy of the settings of the last dialog run (tests).
  static VFileDialog GetLastRun();

 protected:
  // The stand-in's run: the next scripted answer, or none (cancelled).
  std::optional<kelp::VFilePath> Run() const;

 private:
  VFileDialogFilter fFilter;
  kelp::VString fDefaultName;
  kelp::VString fMessage;
  uint32_t fOptions = 0;
  VWindowRecord* fParent = nullptr;
  kelp::VFilePath fDefaultFolder;
};

// Choosing a file to read.
class VGetFileDialog : public VFileDialog {
 public:
  // Whether the user chose; outPath receives the chosen path (emptied on cancel).
  bool RunAndGetFilePath(kelp::VFilePath& outPath);
  // The chosen file (a new reference), or null when cancelled or when the path is no file path.
  kelp::VFile* RunAndRetainFile();
};

// Choosing a file to write.
class VPutFileDialog : public VFileDialog {
 public:
  // The name the dialog proposes for the new file.
  void SetDefaultName(const kelp::VString& name) { fDefaultName = name; }
  const kelp::VString& GetDefaultName() const { return fDefaultName; }
  // Whether the user confirmed a path; outPath receives it (emptied on cancel).
  bool RunAndGetFilePath(kelp::VFilePath& outPath);

 private:
  kelp::VString fDefaultName;
};

// Choosing a folder (an existing one, or a path for one to be made).
class VSelectFolderDialog : public VFileDialog {
 public:
  // The chosen folder (a new reference), or null when cancelled. A chosen file path is taken as the
  // folder of that name.
  kelp::VFolder* RetainFolder();
};

void SetFileDialogFilterFromQ7LanguageKind(VFileDialogFilter& filter, const kelp::VString& typeList);

// Runs a document dialog: option 32 a save dialog proposing defaultName, else an open dialog; the
// filter from typeList; option 16 attaches it as a sheet to parent when there is one; it opens in
// defaultFolder when that exists, else in the user's home folder; options 1, 8, 2 or 4, and 2 set the
// dialog options 0x1, 0x8, 0x400000 and 0x10000. outPaths receives the chosen paths (emptied first);
// answers whether the user confirmed.
bool SelectDocument(const kelp::VFolder* defaultFolder, const kelp::VString& defaultName, const kelp::VString& typeList,
                    const kelp::VString& prompt, int32_t options, std::vector<kelp::VFilePath>& outPaths,
                    VWindowRecord* parent);

// Makes these dialogs the ones the commands' path parameters open (SetPathDialogRunner): filtered
// by the file kinds asked for, attached as a sheet to the parent window of the asking process.
void InstallPathDialogs();
