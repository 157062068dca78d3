// The settings, special files, actions and features commands: the database-parameter pair, the
// settings dialog and the switch that allows user settings, the structure settings as XML, the paths
// of the program's special files, the resource-folder refresh, the system information selectors, the
// euro converter, a trace line into the process logger, standard actions invoked and queried, and the
// test for optional features. Bound in the command table.
#pragma once

#include <cstdint>

#include "language/runtime/runtime_link.h"

namespace kelp {
class VString;
}
class VQ7Database;

// Set database parameter (642): [table;] selector; value (a text for 36, 55, 64, 80 and 666).
// Get database parameter (643): [table;] selector; [text variable] -> real. A selector or value the
// switch refuses raises syntax error 48.
void do_DBParam(runtimeq7Link* link);
// Open settings dialog (903): settings path; [boolean; [kind: 0 structure, 1 user, 2 user of the
// data file]]. Administrators only (others get an alert and OK 0); kinds 1 and 2 need user settings
// allowed (-10531).
void do_DatabasePreferences(runtimeq7Link* link);
// Allow user settings (private): boolean, stored in the structure settings under their lock.
void do_SetExternalSettings(runtimeq7Link* link);
// The structure settings of the application database as XML text (private); empty without one.
void do_GetDBStructSettingsAsXML(runtimeq7Link* link);
// Special file path (1418): kind; [*]. -9851 for an unknown kind; empty in a component.
void do_GetQ7File(runtimeq7Link* link);
// Refresh resource folder (1052): [boolean]. A local database has no server to tell.
void do_SyncResourceFolder(runtimeq7Link* link);
// System information (488): selector; var longint -> error code (-1 for a selector shorter than 4).
void do_Gestalt(runtimeq7Link* link);
// Convert euro currency (676): value; from; to -> real.
void do_EuroConverter(runtimeq7Link* link);
// Trace line (private): two texts into the process logger at its debug level.
void do_KELPTrace(runtimeq7Link* link);
// Invoke standard action (1439) and its state as an object (1442): action; [target, 1 the current
// form]. -9851 for an empty action.
void do_InvokeAction(runtimeq7Link* link);
void do_getActionInfo(runtimeq7Link* link);
// With feature (private): number or name -> whether this build has it.
void do_WithFeature(runtimeq7Link* link);

// The euro rates and the conversion itself: 0 for a code not in the table.
double ConvertEuroCurrency(double value, const kelp::VString& from, const kelp::VString& to);

// What these commands ask of the application: whether the user is an administrator, the settings
// dialog and the standard actions. The program installs one while it runs; without one the user is
// an administrator, the dialog is cancelled and no action is known.
class IQ7SettingsCommandHandler {
 public:
  virtual ~IQ7SettingsCommandHandler() = default;
  virtual bool IsCurrentUserAdmin() = 0;
  // Opens the settings dialog (kind 2 structure, 3 user, 4 user of the data file) at path and runs
  // it to its end: true when settings were changed.
  virtual bool OpenSettingsDialog(const kelp::VString& path, VQ7Database* database, int32_t kind, bool lockOthers) = 0;
  // Runs the named action (for the current form when forForm); false when no action of that name can
  // run.
  virtual bool InvokeAction(const kelp::VString& action, bool forForm) = 0;
  // The state of the named action: false when the action or its state is unknown.
  virtual bool GetActionState(const kelp::VString& action, bool forForm, bool& outEnabled, bool& outVisible,
                              bool& outChecked, bool& outMixed, kelp::VString& outTitle) = 0;
  // The localized name of an action (the name itself when it has none).
  virtual kelp::VString GetLocalizedActionName(const kelp::VString& action) = 0;
};
// Installs handler (borrowed; null: none).
void SetSettingsCommandHandler(IQ7SettingsCommandHandler* handler);
IQ7SettingsCommandHandler* GetSettingsCommandHandler();
