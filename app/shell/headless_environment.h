// Headless stand-ins of the environments the first process enters and of the services it calls that
// need a display, a keyboard or the older database formats. Each answers what a program without a
// display, a keyboard or legacy files can honestly answer; the real services replace them one by one.
#pragma once

#include <cstdint>

class VDatabaseStartupParameters;
namespace kelp {
class VFile;
}

// ----- Keyboard: no keyboard is attached, so the Option (Alt) and Shift keys are never down, but
// while a test holds the Option key (SetHeadlessOptionKeyDown).
bool optionenfoncee();
bool shiftenfoncee();
void SetHeadlessOptionKeyDown(bool down);

// ----- The Application environment (custom menus) of the first process. Headless there are no menus
// to choose from: it waits for the process's events and runs the commands posted to it, and returns
// when the application quits. splash: the splash window, which is never shown.
void usemenu(bool designMode, bool splash);
// Whether the first process is in that environment, taking the commands posted to it.
bool IsApplicationEnvironmentServing();

// ----- The user environment without a database: nothing can be shown, so it asks the application to
// quit at once.
void UserModeWithoutDatabase();

// ----- Closing of the modeless dialogs that close by themselves: headless there are none.
void CloseAutoCloseModelessDialogs(bool all);

// ----- The maintenance centre is not available: Show writes so on standard error and answers false.
class MSC_Verify {
 public:
  static bool Show(int32_t page, VDatabaseStartupParameters* parameters);
};

// ----- The missing-data-file question answered without a user: `VMissingDataFileDialog`
// (open_dialogs.h), whose headless answer is defined with this file.

// ----- Older database formats: legacy resource-file structures and legacy data files never open as
// such in this program, so there is nothing to convert.
bool ConvertDatabaseToFP(kelp::VFile* legacyStructure, VDatabaseStartupParameters* parameters);
bool AskConvertOnlyDataFileToFP(VDatabaseStartupParameters* parameters, kelp::VFile* structure, kelp::VFile* data);
class LegacyQ7Data {
 public:
  explicit LegacyQ7Data(kelp::VFile* file) : fFile(file) {}
  // 0 when the file opens as a legacy data file: never here (-1).
  int32_t OpenFirstStageLegacyDataFile() { return -1; }
  void CloseLegacyDataFile() {}

 private:
  [[maybe_unused]] kelp::VFile* fFile;  // borrowed
};

// ----- The display: the user-mode window, the splash and the font substitutes do nothing headless.
void BuildFontsSubstitutes(bool flag);
