// The application's command dispatcher: each program command that reaches the application object is
// carried out, forwarded to the process that owns its work, or declined. What would show a window
// (settings, preferences, the About box, the monitor, help pages) is not available without a display:
// the command says so on standard error and in its answer.
#include <cstdio>
#include <string>

#include "app/shell/favorites_manager.h"
#include "app/shell/application.h"
#include "platform/vistra/vscrap.h"
#include "app/shell/application_database.h"
#include "app/shell/headless_environment.h"
#include "app/shell/monitor_local_delegate.h"
#include "app/shell/quitting.h"
#include "app/shell/startup_choice.h"
#include "app/structure_export.h"
#include "components/sqls/sql_server.h"
#include "core/text/localization_manager.h"
#include "design/debugger/runtime_explorer.h"
#include "platform/basalt/vfile.h"
#include "process/controller_task.h"
#include "process/q7_event.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "ui/window_parameters.h"
#include "web/web_server.h"

using kelp::MakeOsType;
using kelp::OsType;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The Design environment's commands: forwarded to its process, declined without one.
constexpr OsType kDesignCommands[] = {
    MakeOsType("BDAP"), MakeOsType("CLEX"), MakeOsType("CPWD"), MakeOsType("CROL"), MakeOsType("ChkS"),
    MakeOsType("GBSR"), MakeOsType("NWFM"), MakeOsType("NWMT"), MakeOsType("NWTA"), MakeOsType("OPFM"),
    MakeOsType("OPMT"), MakeOsType("OPOL"), MakeOsType("OPsO"), MakeOsType("SPWZ"), MakeOsType("STRC"),
    MakeOsType("SUGO"), MakeOsType("SULV"), MakeOsType("StCp"), MakeOsType("TOOL"), MakeOsType("TXFI"),
    MakeOsType("TXHM"), MakeOsType("TXLI"), MakeOsType("TXME"), MakeOsType("TXPL"), MakeOsType("TXRE"),
    MakeOsType("TXSH"), MakeOsType("TXST"), MakeOsType("TXUG"), MakeOsType("TXUS"), MakeOsType("EXPA"),
    MakeOsType("EXPC"), MakeOsType("EXPF"), MakeOsType("EXPH"), MakeOsType("EXPL"), MakeOsType("EXPM"),
    MakeOsType("EXPO"), MakeOsType("EXPP"), MakeOsType("EXPT")};

// The Application environment's commands: carried out by process 1.
constexpr OsType kApplicationCommands[] = {
    MakeOsType("AFOR"), MakeOsType("CHRT"), MakeOsType("CuTb"), MakeOsType("DRiS"), MakeOsType("EXEM"),
    MakeOsType("ExDA"), MakeOsType("ExOD"), MakeOsType("ImDA"), MakeOsType("ImOD"), MakeOsType("LBLS"),
    MakeOsType("NREC"), MakeOsType("NRIP"), MakeOsType("ORDR"), MakeOsType("OpTl"), MakeOsType("QURY"),
    MakeOsType("QYBE"), MakeOsType("QYBF"), MakeOsType("QYMD"), MakeOsType("RCMR"), MakeOsType("RPRT"),
    MakeOsType("SALL"), MakeOsType("STCH"), MakeOsType("SUBT"), MakeOsType("bckp"), MakeOsType("fDEv"),
    MakeOsType("fDML"), MakeOsType("fDMM"), MakeOsType("iFRM"), MakeOsType("oFRM"), MakeOsType("rlbk"),
    MakeOsType("rsbk")};

// A linear search over a fixed array; the array size is deduced from the argument.
template <size_t N>
bool IsOneOf(OsType code, const OsType (&codes)[N]) {
  for (OsType each : codes)
    if (each == code) return true;
  return false;
}

// Gives 0 when the caller is not running in a Q7 process.
int32_t CurrentProcessNumber() {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  return process ? process->GetNumber() : 0;
}

// Posts the command so that it runs later in the target process, and reports it as handled. A
// failed post is not detected here.
bool Forward(int32_t process, VQ7Command* command) {
  PostQ7Command(process, command);
  return true;
}

}  // namespace

// Writes the text to standard error with a "Q7: " prefix and keeps it as the last command answer.
// The caller's boolean is returned unchanged, so a command can decline or accept while still
// explaining why.
bool VQ7Application::_AnswerNotAvailable(const char* what, bool answer) {
  std::string text = std::string(what) + " is not available without a display";
  std::fprintf(stderr, "Q7: %s\n", text.c_str());
  fLastCommandAnswer = VString(text.c_str());
  return answer;
}

// A null command is declined. The set of running codes is shared state across nested calls. A code
// stays in the set only while its dispatch is on the stack, and QUIT is never blocked by it. The
// answer is cleared before dispatching, so it only ever describes the current command.
bool VQ7Application::ProcessQ7Command(VQ7Command* command) {
  if (!command) return false;
  uint32_t code = command->GetCode();
  // A command posted again while the first one still runs (a nested event loop of its own, such as
  // a dialog's) would start the same work twice: the second is taken and does nothing.
  if (fRunningCommands.count(code) && code != MakeOsType("QUIT")) {
    fLastCommandAnswer = VString((CommandCodeText(code) + " is already running").c_str());
    return true;
  }
  fRunningCommands.insert(code);
  fLastCommandAnswer.Clear();
  bool answer = _DispatchQ7Command(command);
  fRunningCommands.erase(code);
  return answer;
}

bool VQ7Application::_DispatchQ7Command(VQ7Command* command) {
  const uint32_t code = command->GetCode();
  const int16_t param = command->GetParameter();
  const int32_t current = CurrentProcessNumber();
  VQ7Database_application_impl* database = gDatabase_application;

  // The design process itself declines these commands rather than posting them back to itself. Any
  // other process forwards them to the design process, and a structprocess of -1 means there is
  // none, so the command is declined.
  if (IsOneOf(code, kDesignCommands)) {
    if (current == structprocess) return false;
    if (structprocess != -1) return Forward(structprocess, command);
    return false;
  }
  if (IsOneOf(code, kApplicationCommands)) {
    // Nothing else can enter the Application environment, which process 1 hosts.
    if (current != 1 || inusermode) return false;
    // While process 1 is busy, the command is taken and silently dropped.
    if (database && database->IsProcessOneIsBusy()) return true;
    if (finuse) {
      // Back in process 1 for the Application environment's own handling: its record, list and
      // query windows cannot be shown, so the command ends here instead of going round again.
      finuse = 0;
      return _AnswerNotAvailable(("The command " + CommandCodeText(code)).c_str());
    }
    // finuse is set before forwarding so that the command's return trip into process 1 is
    // recognised by the branch above. That branch clears the flag, so the next command starts
    // again from the first pass.
    finuse = 1;
    return Forward(1, command);
  }

  switch (code) {
    case MakeOsType("oURL"):
      HandleOpenURL(command->GetText());
      return true;
    case MakeOsType("oDRP"): {
      kelp::VScrap scrap;
      std::string text = command->GetText().ToUTF8();
      // The text is a list of paths separated by newlines. Empty lines are skipped. For "a\n\nb"
      // the pieces are "a", "" and "b", so two files are added. After the last piece, start
      // becomes size + 1, which ends the loop.
      for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) scrap.AddFile(VString(text.substr(start, end - start)));
        start = end + 1;
      }
      AcceptDrop(&scrap);
      return true;
    }
    case MakeOsType("CDOC"):
      return _AnswerNotAvailable("The documentation of a command");
    case MakeOsType("CLIP"):
      // Only process 1 handles the clipboard. Any other process reposts a fresh CLIP to process 1,
      // with zero parameter and value, and reports it as handled.
      if (current == 1) {
        ShowClipboardDialog();
        return _AnswerNotAvailable("The clipboard window");
      }
      PostQ7Command(1, MakeOsType("CLIP"), 0, 0);
      return true;
    case MakeOsType("CLOZ"):
      // If a design process exists and the caller is not it, the close is carried out there.
      // Otherwise the database is closed here.
      if (structprocess != -1 && structprocess != current) return Forward(structprocess, command);
      CloseDatabase();
      return true;
    case MakeOsType("COMP"):
      return false;
    case MakeOsType("ClRt"):
      fFavoritesManager->DeleteLocalFavoriteFiles();
      fFavoritesManager->DeleteRemoteFavoriteFiles();
      DoUpdateOpenRecentMenu();
      return true;
    case MakeOsType("DATT"): {
      // The maintenance and security center runs only in process 1, so calls from elsewhere are
      // forwarded there first.
      int32_t target = 1;
      if (current != target) return Forward(target, command);
      MSC_Verify::Show(param, nullptr);
      fLastCommandAnswer = VString("The maintenance and security center is not available without a display");
      return true;
    }
    case MakeOsType("DBST"):
      // Only parameters 0 to 2 name a settings page. Other values are taken without any answer.
      if (param < 0 || param > 2) return true;
      return _AnswerNotAvailable("The settings dialog");
    case MakeOsType("EXDH"):
      ExportDBStructureToHTMLFile();
      return true;
    case MakeOsType("EXDX"):
      ExportDBStructureToXMLFile();
      return true;
    case MakeOsType("EXPR"):
      // When pseudo-resource export is disabled, the command is taken and nothing happens. With
      // the option key held down, a structure-opener database is created instead of exporting.
      if (!ExportPseudoRessourcesEnabled()) return true;
      if (optionenfoncee()) {
        CreateStructureOpenerDatabase(database);
      } else {
        ExportStructurePseudoResources();
      }
      return true;
    case MakeOsType("FLSH"):
      if (database) database->FlushData(true, false, 1);
      return true;
    case MakeOsType("HELP"):
      return _AnswerNotAvailable("Help");
    case MakeOsType("MENU"): {
      int32_t p = 0, e = 0;
      // The menu value is translated into a command, its parameter and an extra value. A value
      // with no translation is declined, and any other is posted anew with process -1.
      uint32_t translated = GetQ7CommandFromMenuCommand(command->GetValue(), nullptr, &p, &e);
      if (translated == 0) return false;
      PostQ7Command(-1, translated, int16_t(p), e);
      return true;
    }
    case MakeOsType("NDXD"):
      return true;
    case MakeOsType("NWDB"):
      SelectDatabaseAndDataFileAndRelaunch(1);
      return true;
    case MakeOsType("NwDf"):
    case MakeOsType("OpDF"):
      // Choosing or creating another data file needs the file dialogs; a remote database has none.
      if (!database || database->IsRemote()) return true;
      return _AnswerNotAvailable(code == MakeOsType("NwDf") ? "Creating a data file" : "Choosing a data file");
    case MakeOsType("ODOC"): {
      VString url;
      // No address is set when the localized string is missing, empty, or still carries the
      // custom-localization prefix.
      if (!LocalizeQ7String(VString("Menu_HelpOnlineURL"), url) || url.IsEmpty() ||
          url.BeginsWith(VString(XLIFF_CUSTOM_LOCALIZATION_STRING_PREFIX))) {
        std::fprintf(stderr, "Q7: no address of the online help is set\n");
        fLastCommandAnswer = VString("no address of the online help is set");
        return true;
      }
      if (!OpenURLWithSystemOpener(url)) fLastCommandAnswer = VString("the online help could not be opened");
      return true;
    }
    case MakeOsType("OPEN"):
      SelectDatabaseAndDataFileAndRelaunch(2);
      return true;
    case MakeOsType("OPNR"):
      SelectRemoteDatabaseAndRelaunch(false);
      return true;
    case MakeOsType("OpMo"):
      return _AnswerNotAvailable("The activity monitor");
    case MakeOsType("OpRt"): {
      kelp::VFilePath path;
      // The parameter is an index into the recent-databases menu. The option key state is passed
      // through to OpenRecentDatabase.
      if (GetPathFromOpenRecentMenuWithIndex(param, path)) {
        OpenRecentDatabase(path, optionenfoncee());
      } else {
        fLastCommandAnswer = VString("no recent database has that number");
      }
      return true;
    }
    case MakeOsType("PHLP"):
      return _AnswerNotAvailable("The help book");
    case MakeOsType("PREF"):
      return _AnswerNotAvailable("The preferences dialog");
    case MakeOsType("QUIT"):
      if (structprocess != -1 && structprocess != current) return Forward(structprocess, command);
      // Parameter -1 quits without asking, and -2 asks for confirmation first. Any other value is
      // passed as the timeout of an asynchronous restart.
      if (param == -1) {
        QuitAsynchronously(nullptr);
      } else if (param == -2) {
        ConfirmAndQuit();
      } else {
        // A quit that drops any start-up parameters waiting for a next pass.
        if (VDatabaseStartupParameters* waiting = ForgetNextStartupParameters()) waiting->Release();
        RestartAsynchronouslyWithTimeout(param, nullptr, nullptr);
      }
      return true;
    case MakeOsType("REXP"): {
      // The explorer belongs to the design process. Parameter 1, or having no design process,
      // sends it to the controller task instead and always starts on the first page.
      int32_t target = structprocess;
      bool firstPage = param == 1;
      if (param == 1 || target == -1) {
        target = VQ7ControllerTask::GetProcessID();
        firstPage = true;
      }
      if (current == target) {
        OpenStatWindow(firstPage);
        return _AnswerNotAvailable("The runtime explorer");
      }
      // Reached only when the current process is not the target. A target of -1 cannot receive a
      // post, so the command is declined.
      if (target == -1) return false;
      return Forward(target, command);
    }
    case MakeOsType("RSCP"):
    case MakeOsType("RSIN"): {
      if (!database) return true;
      if (database->IsRemote()) return _AnswerNotAvailable("Restarting the server");
      VDatabaseStartupParameters* parameters = database->GetStartupParameters();
      if (!parameters) return true;
      // Restarts from a clone of the current start-up parameters. RSIN uses structure opening mode
      // 1 and RSCP uses mode 2. The clone is adopted, so this scope releases its reference after
      // the restart is queued.
      auto clone = VRefPtr<VDatabaseStartupParameters>::Adopt(parameters->CloneForRestart());
      clone->SetStructureOpeningMode(code == MakeOsType("RSIN") ? 1 : 2);
      RestartAsynchronously(nullptr, clone.Get());
      return true;
    }
    case MakeOsType("SQLS"):
      if (!GetSQLServerComponent()) {
        std::fprintf(stderr, "Q7: SQL Server is not available.\n");
        fLastCommandAnswer = VString("SQL Server is not available.");
      } else {
        ToggleQ7SQLServer(database);
      }
      return true;
    case MakeOsType("TSAP"):
      // The Application environment cannot be entered from the Design environment's menus.
      return false;
    case MakeOsType("WEBS"):
      // Any parameter other than 1 toggles the server: stop it if it runs, otherwise start it
      // normally. Parameter 1 always calls StartWebServer with true, whether or not the server is
      // running.
      if (param != 1 && WebServerInfos::IsWebServerRunning()) {
        StopWebServer(false);
      } else if (!StartWebServer(param == 1)) {
        fLastCommandAnswer = VString("The web server could not be started");
      }
      return true;
    case MakeOsType("WEBT"):
      DoTestWebServer();
      return _AnswerNotAvailable("Testing the web server in a browser");
    case MakeOsType("WELC"):
    case MakeOsType("WSEL"):
      return true;
    case MakeOsType("cALL"):
      // Auto-closing is requested in the design process, if there is one, and always in process 1,
      // each through its own cALP command.
      if (structprocess != -1) PostQ7Command(structprocess, MakeOsType("cALP"), 0, 0);
      PostQ7Command(1, MakeOsType("cALP"), 0, 0);
      return true;
    case MakeOsType("cALP"):
      // The Design environment's windows would close here; it has none headless.
      CloseAutoCloseModelessDialogs(false);
      return true;
    case MakeOsType("fDAb"):
      return _AnswerNotAvailable("The About box");
    case MakeOsType("sALL"):
      return false;
    // Any code not handled above is passed to the core application's dispatcher.
    default:
      return VQ7CoreApplication::ProcessQ7Command(command);
  }
}
