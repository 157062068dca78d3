// The alternate-open step of the open of a structure: the dialog's answer acted on.
#include <cstdio>

#include "app/shell/application.h"
#include "app/shell/first_process.h"
#include "app/shell/open_dialogs.h"
#include "app/shell/startup_parameters.h"
#include "core/text/localization_manager.h"
#include "platform/basalt/vfile.h"
#include "process/q7_event.h"
#include "structure/headless_dialogs.h"

using kelp::VString;

bool RunAlternateOpen(VDatabaseStartupParameters* parameters) {
  // When a structure is being created the dialog is not shown, and the open does not go on.
  if (parameters->GetCreateStructureFile()) return false;
  VQ7AltOpenDialog dialog(parameters->GetStructureFile());
  AltOpenDialogResult result;
  dialog.RunModal(result);
  VQ7Application* application = VQ7Application::sSingleton;
  switch (result.fAction) {
    case kAltOpen_Continue:
      return true;
    case kAltOpen_SelectOther:
    case kAltOpen_CreateNew:
      // Choosing another data file, or a new one, without a file stops the open. Otherwise the
      // create flag is set only for kAltOpen_CreateNew.
      if (!result.fResultFile) return false;
      parameters->SetDataFile(result.fResultFile);
      parameters->SetCreateDataFile(result.fAction == kAltOpen_CreateNew);
      return true;
    case kAltOpen_Quit:
      // The quit message appears only when the application exists, is not already quitting, and
      // the dialog has not told the user already.
      if (application && !application->IsQuitting() && !result.fTold)
        attention(gs(VString("AltKeyPressed_NowQuitting"), "The application will now quit."));
      if (application) application->QuitAsynchronously(nullptr);
      return false;
    case kAltOpen_Restore:
      // The restore is posted as a command, and this open stops.
      PostQ7Command(-1, kelp::MakeOsType("rsbk"), 1, 0);
      return false;
    case kAltOpen_MaintenanceCentre:
      // Maintenance restarts with the same parameters, now asking for the tools.
      parameters->SetOpenTools(true);
      if (application) application->RestartAsynchronously(nullptr, parameters);
      return false;
    default:
      return false;
  }
}

