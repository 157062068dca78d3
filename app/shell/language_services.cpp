// The command families' registrations, the errors of the jump-table fillers and the language's
// services of the subsystems above it.
#include "app/shell/language_services.h"

#include "app/parameter_record.h"
#include "app/shell/application_database.h"
#include "app/shell/database_menus.h"
#include "app/shell/login.h"
#include "app/shell/process_services.h"
#include "commands/backup/backup_commands.h"
#include "commands/blob/blob_commands.h"
#include "commands/data/data_commands_registration.h"
#include "commands/communication/communication_commands.h"
#include "commands/environment/environment_commands.h"
#include "commands/file_manager.h"
#include "commands/json/json_commands.h"
#include "commands/language/language_commands.h"
#include "commands/methods/method_commands.h"
#include "commands/methods/syntax_commands.h"
#include "commands/ldap_client.h"
#include "commands/serial_port.h"
#include "commands/structure/structure_commands.h"
#include "commands/text/text_commands.h"
#include "commands/users/user_commands.h"
#include "commands/xml/xml_dom_commands.h"
#include "commands/xml_manager.h"
#include "commands/xml_settings.h"
#include "components/sqls/sql_server.h"
#include "components/zip/zip_component.h"
#include "data/editor_dialog.h"
#include "data/named_lists.h"
#include "data/user_set.h"
#include "design/debugger/debug_logger.h"
#include "forms/hlist/tree_commands.h"
#include "forms/runtime/form_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/service_slots.h"
#include "language/runtime/subsystem_hooks.h"
#include "language/syntax/definition/legacy_language.h"
#include "media/graph_settings.h"
#include "media/print_manager.h"
#include "process/process_commands.h"
#include "process/q7_scheduler.h"
#include "process/semaphore_list.h"
#include "sql/sql_login_commands.h"
#include "sql/sql_sessions.h"
#include "tools/quick_report/qr_controller_factory.h"
#include "ui/file_dialogs.h"
#include "structure/field_lists.h"
#include "structure/headless_dialogs.h"
#include "server/activity_snapshot.h"
#include "ui/menu_stack.h"
#include "ui/user_notifications.h"
#include "ui/window_stack.h"
#include "web/http_client_commands.h"
#include "web/php/vcall_script_php.h"
#include "web/soap_commands.h"
#include "web/web_process_objects.h"
#include "web/web_answer_commands.h"
#include "web/web_request_commands.h"
#include "web/sql_sync.h"
#include "web/web_server_commands.h"
#include "web/web_session_commands.h"

namespace {

// The named sets of one process need no lock; those every process shares do.
template <bool kShared>
VServiceKind NamedSetListKind() {
  // Starts from the counted kind for VNamedSetList and replaces only its maker, so the two
  // instantiations installed below differ only in the flag passed to the constructor.
  VServiceKind how = CountedServiceKind<VNamedSetList, false>();
  // kShared is a compile-time constant of the template, so the maker needs no capture.
  how.make = []() -> void* { return new VNamedSetList(kShared); };
  return how;
}

// Binds the routines of each command family in turn, then gives the legacy language the two error
// hooks it calls for a command that is unknown or not preemptive-safe.
void RegisterCommandFamilies() {
  RegisterBackupCommands();
  RegisterBlobCommands();
  RegisterDataCommands();
  RegisterEnvironmentCommands();
  RegisterCommunicationCommands();
  RegisterJSONCommands();
  RegisterLanguageCommands();
  RegisterMethodCommands();
  RegisterStructureCommands();
  RegisterTextCommands();
  RegisterUserCommands();
  RegisterXMLCommands();
  RegisterXMLDOMCommands();
  RegisterProcessCommands();
  RegisterSQLCommands();
  RegisterWebRequestCommands();
  RegisterWebAnswerCommands();
  RegisterWebSessionCommands();
  RegisterWebServerCommands();
  RegisterServerCommands();
  RegisterWebServiceCommands();
  RegisterHTTPClientCommands();
  RegisterPHPCommands();
  VLegacyLanguage::CommandErrors errors;
  // Each hook receives the link of the failing call and raises its error through zsyntax with that
  // link.
  errors.unknownCommand = [](runtimeq7Link* link) { zsyntax(kErrorQ7UnknownCommand, link); };
  errors.notPreemptiveSafe = [](runtimeq7Link* link) { zsyntax(kErrorQ7NotPreemptiveSafe, link); };
  VLegacyLanguage::SetCommandErrors(errors);
}

// Each InstallServiceKind call binds one EServiceKind slot to how its objects are made, kept and
// released. The named-set slots kNamedSetList and kInterprocessNamedSetList use one type and
// differ only in the flag that NamedSetListKind passes to the constructor.
void InstallSubsystemServices() {
  using K = EServiceKind;
  InstallServiceKind(K::kFileManager, CountedServiceKind<VQ7FileManager, true>());
  InstallServiceKind(K::kXMLManager, CountedServiceKind<VXMLMgr, true>());
  InstallServiceKind(K::kXMLSettings, CountedServiceKind<VXMLSettings, true>());
  InstallServiceKind(K::kSerialPort, CountedServiceKind<VSerialPort, false>());
  InstallServiceKind(K::kLDAPClient, CountedServiceKind<ILDAPClient, false>());
  InstallServiceKind(K::kWindowStack, CountedServiceKind<VWindowStack, true>());
  InstallServiceKind(K::kMenuStack, OwnedServiceKind<VMenuStack, true>());
  InstallCurrentFormServiceKind();
  InstallFormContextReaders();
  InstallServiceKind(K::kTreeCommands, CountedServiceKind<VTreeCommands, true>());
  InstallServiceKind(K::kBeginEndSQLSession, CountedServiceKind<VBeginEndSQLSession, false>());
  InstallServiceKind(K::kODBCBindings, OwnedServiceKind<VODBC_SQL_BindingsForExecute, false>());
  InstallServiceKind(K::kHTTPResponse, CountedServiceKind<IHTTPResponse, false>());
  InstallServiceKind(K::kSOAPClient, CountedServiceKind<VSOAPClient, false>());
  InstallServiceKind(K::kSOAPContext, CountedServiceKind<VSOAPContext, false>());
  InstallServiceKind(K::kCallScriptPHP, CountedServiceKind<VCallScriptPHP, false>());
  InstallServiceKind(K::kAuthInfos, OwnedServiceKind<VAuthInfos, true>());
  InstallServiceKind(K::kReportControllers, CountedServiceKind<VQRControllerFactory, true>());
  InstallServiceKind(K::kGraphSettings, CountedServiceKind<VGraphSVG_q7tags, true>());
  InstallServiceKind(K::kNamedSetList, NamedSetListKind<false>());
  InstallServiceKind(K::kInterprocessNamedSetList, NamedSetListKind<true>());
  InstallServiceKind(K::kNamedSelectionList, CountedServiceKind<VNamedSelectionList, true>());
  InstallServiceKind(K::kSemaphoreList, CountedServiceKind<VQ7SemaphoreList, true>());
  InstallServiceKind(K::kDebugLogger, CountedServiceKind<VDebugLogger, false>());
  InstallServiceKind(K::kDebugLoggerInfo, CountedServiceKind<VDebugLoggerInfo, false>());
  // The compression component is built in: the gzip forms of the BLOB commands are always there.
  SetZipComponent(GetBuiltInZipComponent());
  // The SQL server component runs on the engine, in the program: it is always there.
  static VSQLServer sSQLServer;
  // The function-local static is built on the first call only and lives until the program exits,
  // so the pointer handed over stays valid, and a second call hands over the same server.
  SetSQLServerComponent(&sSQLServer);
  InstallSQLSyncActions();
  SetTokenizationLevelWriter(&WriteObjectTokenizationLevel);
  InstallUserSetMaker();
  // The escape flag becomes 1 when cancelled and 0 otherwise.
  SetEscapeFlagWriter([](bool cancelled) { escape = cancelled ? 1 : 0; });
  // The design tools' menu bar pop-ups read the application database's menu list.
  SetMenuBarReader([](std::vector<VMenuBarInfo>& bars) {
    // When there is no application database, or it is not of the application class, the cast
    // yields null and the reader answers false without touching bars.
    auto* database = dynamic_cast<VQ7Database_application_impl*>(VQ7Database::GetApplicationDatabase());
    VMenuList* list = database ? database->GetMenuList() : nullptr;
    if (!list) return false;
    // Menu bars are numbered from 1 to the count inclusive. Each is appended, so entries already
    // in bars stay: with a count of 2, bars 1 and 2 are added after them.
    for (int32_t n = 1; n <= list->GetMenuBarCount(); ++n) {
      const VTreeMenu* bar = list->GetMenuBar(n);
      // The four fields go in the order of VMenuBarInfo's members: resource ID, name, Q7 ID,
      // distant name.
      bars.push_back({bar->GetResourceID(), bar->GetName(), bar->GetQ7ID(), bar->GetMenuDistantName()});
    }
    return true;
  });
  InstallPathDialogs();
  InstallUserNotifications();
  SetPrintJobCanceller([] { VQ7PrintManager_KELP::Get().CancelPrinting(); });
  // "Change current user" without parameters shows the login dialog of the application database.
  SetChangeUserDialog([](VQ7Database* database) -> int16_t {
    // A database of any other class gets kLoginNobody without a dialog. Otherwise takepass runs
    // with noDefaultUser true and no start-up parameters, so the settings' default user is never
    // proposed.
    auto* application = dynamic_cast<VQ7Database_application_impl*>(database);
    return application ? takepass(application, true, nullptr) : kLoginNobody;
  });
  // The cast selects, among any overloads of attention, the one that takes a const VString&.
  SetLanguageAlertDisplayer(static_cast<void (*)(const kelp::VString&)>(&attention));
  // What an embedded SQL block left failed on the local database, for the method executor.
  SetLocalSQLSessionErrorTaker([](VDBLanguageContext* context) -> int64_t {
    // Adopt takes over the retained reference, so the session is released when the lambda returns.
    auto session = kelp::VRefPtr<VBeginEndSQLSession>::Adopt(context->RetainBeginEndSQLSession());
    // Without a session, or when a pass-through DNS is set (not the local database), there is
    // nothing to report and 0 is returned.
    if (!session || !session->GetPassThroughDNS().IsEmpty()) return 0;
    const int64_t error = session->GetLastError();
    // The error is cleared once read, so one failure is reported once: a last error of 1234 is
    // returned, and the next call returns 0.
    session->SetLastError(0);
    return error;
  });
}

}  // namespace

// Commands are registered first, then the subsystems' service slots, and the process services
// last.
void InstallLanguageServices() {
  RegisterCommandFamilies();
  InstallSubsystemServices();
  InstallProcessServices();
}
