// VDBLanguageContext's per-process services: the objects the commands keep for the life of a process
// (managers, window and menu stacks, the current form, SQL, HTTP, web, SOAP, LDAP and PHP state, the
// report controllers, the formula cache, the graph settings), where each lives and when it is made.
//
// Placement. Most services live on the host context (GetParentOwner), whatever context they are asked
// of, so that a component's commands share the process's state. The default table lives on the
// outermost context of its database (the mode context, or the context itself); the graph settings
// follow the owner chain; the current SQL base, its engine context, the HTTP client and its
// authentication records are the asking context's own. The managers of cooperative processes are the
// host root's, shared by every cooperative process of the database family.
#include <atomic>
#include <memory>

#include "structure/q7_database.h"
#include "commands/file_manager.h"
#include "commands/ldap_client.h"
#include "commands/serial_port.h"
#include "commands/xml_manager.h"
#include "commands/xml_settings.h"
#include "components/sqls/sql_server.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "forms/document/current_form.h"
#include "forms/hlist/tree_commands.h"
#include "forms/runtime/form_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/syntax/tokens/formula_cache.h"
#include "media/graph_settings.h"
#include "media/print_manager.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/nuvo/vhttp_client.h"
#include "platform/quor/venvironment_variables.h"
#include "sql/sql_sessions.h"
#include "structure/user_lock.h"
#include "tools/quick_report/qr_controller_factory.h"
#include "ui/menu_stack.h"
#include "ui/window_stack.h"
#include "web/web_process_objects.h"
#include "language/runtime/database_language.h"

using kelp::VRefPtr;

// What one context holds for the services. Each field is used on the context the placement rules
// name (see above); on the others it stays empty. Owned objects are unique_ptr, counted ones VRefPtr.
class VLanguageContextServices {
 public:
  ~VLanguageContextServices() {
    // The form context goes first: it may still use what the process holds.
    currentForm.reset();
    if (VQ7FileManager* manager = fileManager.exchange(nullptr)) manager->Release();
    if (VXMLMgr* manager = xmlManager.exchange(nullptr)) manager->Release();
  }

  // ----- host context
  std::atomic<VQ7FileManager*> fileManager{nullptr};  // preemptive processes only; owned
  std::atomic<VXMLMgr*> xmlManager{nullptr};          // preemptive processes only; owned
  VRefPtr<VXMLSettings> xmlSettings;
  VRefPtr<VWindowStack> windowStack;
  std::unique_ptr<VMenuStack> menuStack;
  std::unique_ptr<VFormContext> currentForm;
  VRefPtr<VQ7UserLock> usersAndGroupsLock;
  VRefPtr<VBeginEndSQLSession> sqlSession;
  VRefPtr<VBeginEndSQLSession> queryBySQLSession;
  std::unique_ptr<VODBC_SQL_BindingsForExecute> odbcBindings;
  VRefPtr<ILDAPClient> ldapClient;
  VRefPtr<VCallScriptPHP> php;
  VRefPtr<VSOAPClient> soapClient;
  VRefPtr<VSOAPContext> soapContext;
  VRefPtr<IHTTPResponse> httpResponse;
  VRefPtr<VSerialPort> serialPort;
  int32_t channelDocument = 0;  // the document the communication commands use; 0 none
  int32_t channelTimeout = 0;   // ticks the channel may wait; 0 no limit
  kelp::VString webSessionID;
  kelp::VTime webSessionExpires;
  std::unique_ptr<kelp::VEnvironmentVariables> environment;
  VRefPtr<VQRControllerFactory> reportControllers;
  std::unique_ptr<VQ7FormulaCache> formulaCache;
  // ----- outermost context
  int16_t defaultTable = 0;
  // ----- owner chain
  VRefPtr<VGraphSVG_q7tags> graphSettings;
  // ----- the context itself
  VRefPtr<CStrataBase> sqlBase;
  VRefPtr<CStrataBaseContext> sqlBaseContext;
  std::unique_ptr<kelp::VHTTPClient> httpClient;
  std::unique_ptr<VAuthInfos> authentication;
  std::unique_ptr<VAuthInfos> proxyAuthentication;
};

VLanguageContextServices* VDBLanguageContext::NewServices() { return new VLanguageContextServices(); }

void VDBLanguageContext::ServicesDeleter::operator()(VLanguageContextServices* services) const { delete services; }

namespace {

// Installs a new object in slot unless another thread did first; answers the installed one.
template <class T>
T* InstallOnce(std::atomic<T*>& slot) {
  T* current = slot.load(std::memory_order_acquire);
  if (current) return current;
  T* made = new T();
  if (slot.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made;
  made->Release();
  return current;
}

// Replaces a counted object by another (retained), or by none.
template <class T>
void Replace(VRefPtr<T>& slot, T* object) {
  slot = VRefPtr<T>(object);
}

// A new reference to what the slot holds, or null.
template <class T>
T* RetainOf(const VRefPtr<T>& slot) {
  if (slot) slot->Retain();
  return slot.Get();
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Documents and XML

VQ7FileManager* VDBLanguageContext::GetQ7FileManager() {
  if (!fPreemptive) return fRoot ? fRoot->GetParentOwner()->GetQ7FileManager() : nullptr;
  return InstallOnce(GetParentOwner()->fServices->fileManager);
}

VXMLMgr* VDBLanguageContext::GetXMLManager() {
  if (!fPreemptive) return fRoot ? fRoot->GetParentOwner()->GetXMLManager() : nullptr;
  return InstallOnce(GetParentOwner()->fServices->xmlManager);
}

VXMLSettings* VDBLanguageContext::GetXMLSettings() {
  VLanguageContextServices& host = *GetParentOwner()->fServices;
  if (!host.xmlSettings) host.xmlSettings = VRefPtr<VXMLSettings>::Adopt(new VXMLSettings());
  return host.xmlSettings.Get();
}

void VDBLanguageContext::CloseOpenedFile() {
  VLanguageContextServices& host = *GetParentOwner()->fServices;
  if (host.channelDocument == 0) return;
  VQ7FileManager* manager = host.fileManager.load(std::memory_order_acquire);
  if (!manager && fRoot) manager = fRoot->GetParentOwner()->GetQ7FileManager();
  if (manager) manager->RemoveFileByID(host.channelDocument);
  host.channelDocument = 0;
}

void VDBLanguageContext::SetChannelDocument(int32_t document) { GetParentOwner()->fServices->channelDocument = document; }

int32_t VDBLanguageContext::GetChannelDocument() { return GetParentOwner()->fServices->channelDocument; }

void VDBLanguageContext::SetSerialPort(VSerialPort* port) { Replace(GetParentOwner()->fServices->serialPort, port); }

VSerialPort* VDBLanguageContext::GetSerialPort() { return GetParentOwner()->fServices->serialPort.Get(); }

void VDBLanguageContext::SetChannelTimeout(int32_t ticks) {
  GetParentOwner()->fServices->channelTimeout = ticks < 0 ? 0 : ticks;
}

int32_t VDBLanguageContext::GetChannelTimeout() { return GetParentOwner()->fServices->channelTimeout; }

kelp::VEnvironmentVariables* VDBLanguageContext::GetEnvironmentVariables() {
  VLanguageContextServices& host = *GetParentOwner()->fServices;
  if (!host.environment) host.environment = std::make_unique<kelp::VEnvironmentVariables>();
  return host.environment.get();
}

// ------------------------------------------------------------------------------------------------
// Windows, menus and forms

VWindowStack* VDBLanguageContext::GetWindowStack() {
  VLanguageContextServices& host = *GetParentOwner()->fServices;
  if (!host.windowStack) host.windowStack = VRefPtr<VWindowStack>::Adopt(new VWindowStack());
  return host.windowStack.Get();
}

void VDBLanguageContext::SetWindowStack(VWindowStack* stack) { Replace(GetParentOwner()->fServices->windowStack, stack); }

VMenuStack* VDBLanguageContext::GetMenuStack() {
  VLanguageContextServices& host = *GetParentOwner()->fServices;
  if (!host.menuStack) host.menuStack = std::make_unique<VMenuStack>();
  return host.menuStack.get();
}

intptr_t VDBLanguageContext::GetLastSelectedMenu(bool* out) {
  VMenuStack* stack = GetParentOwner()->fServices->menuStack.get();
  return stack ? stack->GetTop(out) : 0;
}

void VDBLanguageContext::LoadCurrentForm(const VCurrentForm& form, bool runLoadEvent) {
  UnloadCurrentForm();
  if (!form.IsDefined()) return;
  VQ7Database* database = form.GetDatabase();
  VDBLanguageContext* context = GetLanguageContextForDatabase(database);
  if (!context && database) context = GetProcessLanguageContext(database);
  bool printing = VQ7PrintManager_KELP::Get().IsPrinting();
  std::unique_ptr<VFormContext> formContext;
  if (printing) {
    formContext = std::make_unique<VPrintingFormContext>(database, context, form.GetTable(), false);
  } else {
    formContext = std::make_unique<VFormContext>(database, context, form.GetTable(), false);
  }
  formContext->SetCurrentFormFlag(true);
  if (!formContext->LoadForm(form, true, true, false)) return;

  VDBLanguageContext* host = GetParentOwner();
  VFormContext* loaded = formContext.get();
  host->fServices->currentForm = std::move(formContext);
  host->SetUnloadCycle(runLoadEvent);
  // The print page and its printable area come with printing; the form starts at the page's origin.
  if (loaded->IsPrinting()) static_cast<VPrintingFormContext*>(loaded)->SetOffsets(0, 0);
  loaded->FormLoaded();
  if (loaded->IsPrinting()) loaded->InitPlugins(2);
  if (runLoadEvent) loaded->ExecuteCycle(1);
}

void VDBLanguageContext::UnloadCurrentForm() {
  VDBLanguageContext* host = GetParentOwner();
  VFormContext* form = host->fServices->currentForm.get();
  if (!form) return;
  if (host->GetUnloadCycle()) form->ExecuteCycle(24);
  if (form->IsPrinting()) form->DeInitPlugins(2);
  // Cleared before it is deleted, so that nothing the deletion runs finds it current.
  std::unique_ptr<VFormContext> unloaded = std::move(host->fServices->currentForm);
  host->SetUnloadCycle(true);
  unloaded.reset();
}

VFormContext* VDBLanguageContext::GetCurrentForm() { return GetParentOwner()->fServices->currentForm.get(); }

// ------------------------------------------------------------------------------------------------
// Tables, lists, users

int16_t VDBLanguageContext::GetDefaultTable() { return (fOwner ? fOwner : this)->fServices->defaultTable; }

void VDBLanguageContext::SetDefaultTable(int16_t table) { (fOwner ? fOwner : this)->fServices->defaultTable = table; }

VTreeCommands* VDBLanguageContext::GetTreeCommands() { return fRoot ? fRoot->GetTreeCommands() : nullptr; }

VQ7UserLock* VDBLanguageContext::GetUsersAndGroupsLock() {
  return GetParentOwner()->fServices->usersAndGroupsLock.Get();
}

void VDBLanguageContext::SetUsersAndGroupsLock(VQ7UserLock* lock) {
  Replace(GetParentOwner()->fServices->usersAndGroupsLock, lock);
}

// ------------------------------------------------------------------------------------------------
// SQL

void VDBLanguageContext::SetCurrentSQLBase(CStrataBase* base) {
  VRefPtr<CStrataBase> previous = std::move(fServices->sqlBase);
  fServices->sqlBase = VRefPtr<CStrataBase>(base);
  if (previous && previous.Get() != base) {
    if (CSQLServer* server = GetSQLServerComponent()) server->ReleaseCurrentBase(previous.Get());
  }
}

CStrataBase* VDBLanguageContext::GetCurrentSQLBase() { return fServices->sqlBase.Get(); }

void VDBLanguageContext::SetCurrentSQLBaseContext(CStrataBaseContext* context) { Replace(fServices->sqlBaseContext, context); }

CStrataBaseContext* VDBLanguageContext::GetCurrentSQLBaseContext() { return fServices->sqlBaseContext.Get(); }

VBeginEndSQLSession* VDBLanguageContext::RetainBeginEndSQLSession() {
  return RetainOf(GetParentOwner()->fServices->sqlSession);
}

void VDBLanguageContext::SetBeginEndSQLSession(VBeginEndSQLSession* session) {
  Replace(GetParentOwner()->fServices->sqlSession, session);
}

VBeginEndSQLSession* VDBLanguageContext::RetainQueryBySQLSession() {
  return RetainOf(GetParentOwner()->fServices->queryBySQLSession);
}

void VDBLanguageContext::SetQueryBySQLSession(VBeginEndSQLSession* session) {
  Replace(GetParentOwner()->fServices->queryBySQLSession, session);
}

VODBC_SQL_BindingsForExecute* VDBLanguageContext::GetODBCBindings() {
  return GetParentOwner()->fServices->odbcBindings.get();
}

void VDBLanguageContext::SetODBCBindings(VODBC_SQL_BindingsForExecute* bindings) {
  std::unique_ptr<VODBC_SQL_BindingsForExecute>& slot = GetParentOwner()->fServices->odbcBindings;
  if (slot.get() != bindings) slot.reset(bindings);
}

// ------------------------------------------------------------------------------------------------
// Web, HTTP, SOAP, LDAP and PHP

kelp::VHTTPClient* VDBLanguageContext::GetHTTPClient() { return fServices->httpClient.get(); }

void VDBLanguageContext::SetHTTPClient(kelp::VHTTPClient* client) {
  if (fServices->httpClient.get() != client) fServices->httpClient.reset(client);
}

VAuthInfos* VDBLanguageContext::GetAuthenticationInfos() {
  if (!fServices->authentication) fServices->authentication = std::make_unique<VAuthInfos>();
  return fServices->authentication.get();
}

VAuthInfos* VDBLanguageContext::GetProxyAuthenticationInfos() {
  if (!fServices->proxyAuthentication) fServices->proxyAuthentication = std::make_unique<VAuthInfos>();
  return fServices->proxyAuthentication.get();
}

bool VDBLanguageContext::GetWebSessionID(kelp::VString& id) {
  id = GetParentOwner()->fServices->webSessionID;
  return !id.IsEmpty();
}

void VDBLanguageContext::SetWebSessionID(const kelp::VString& id) { GetParentOwner()->fServices->webSessionID = id; }

void VDBLanguageContext::SetWebSessionID(const kelp::VUUID& id) {
  kelp::VString text;
  if (!id.IsNull()) id.GetString(text);
  SetWebSessionID(text);
}

void VDBLanguageContext::GetWebSessionExpires(kelp::VTime& expires) {
  expires = GetParentOwner()->fServices->webSessionExpires;
}

void VDBLanguageContext::SetWebSessionExpires(const kelp::VTime& expires) {
  GetParentOwner()->fServices->webSessionExpires = expires;
}

IHTTPResponse* VDBLanguageContext::RetainHTTPResponse() { return RetainOf(GetParentOwner()->fServices->httpResponse); }

void VDBLanguageContext::SetHTTPResponse(IHTTPResponse* response) {
  Replace(GetParentOwner()->fServices->httpResponse, response);
}

VSOAPClient* VDBLanguageContext::RetainSOAPClient() { return RetainOf(GetParentOwner()->fServices->soapClient); }

void VDBLanguageContext::SetSOAPClient(VSOAPClient* client) { Replace(GetParentOwner()->fServices->soapClient, client); }

VSOAPContext* VDBLanguageContext::RetainSOAPContext() { return RetainOf(GetParentOwner()->fServices->soapContext); }

void VDBLanguageContext::SetSOAPContext(VSOAPContext* context) {
  Replace(GetParentOwner()->fServices->soapContext, context);
}

ILDAPClient* VDBLanguageContext::RetainLDAPClient() { return RetainOf(GetParentOwner()->fServices->ldapClient); }

void VDBLanguageContext::SetLDAPClient(ILDAPClient* client) { Replace(GetParentOwner()->fServices->ldapClient, client); }

VCallScriptPHP* VDBLanguageContext::GetCallScriptPHP() { return GetParentOwner()->fServices->php.Get(); }

void VDBLanguageContext::SetCallScriptPHP(VCallScriptPHP* caller) { Replace(GetParentOwner()->fServices->php, caller); }

// ------------------------------------------------------------------------------------------------
// Reports, formulas and graphs

VQRControllerFactory* VDBLanguageContext::GetQRControllerFactory() {
  VLanguageContextServices& host = *GetParentOwner()->fServices;
  if (!host.reportControllers) host.reportControllers = VRefPtr<VQRControllerFactory>::Adopt(new VQRControllerFactory());
  return host.reportControllers.Get();
}

void VDBLanguageContext::SetQRControllerFactory(VQRControllerFactory* factory) {
  Replace(GetParentOwner()->fServices->reportControllers, factory);
}

calcrec** VDBLanguageContext::GetCachedFormula(VStrataTableProxy* table, const kelp::VString& text, bool webOnly) {
  int32_t size = fRoot ? fRoot->GetParentOwner()->GetFormulaCacheSize() : 0;
  std::unique_ptr<VQ7FormulaCache>& cache = GetParentOwner()->fServices->formulaCache;
  if (cache) {
    if (size <= 0) {
      cache.reset();
      return nullptr;
    }
    cache->Resize(size);
  } else {
    if (size <= 0) return nullptr;
    cache = std::make_unique<VQ7FormulaCache>(fRoot->GetDatabase(), size, false);
  }
  // The web restriction goes with the request: a web caller must never get a formula tokenized
  // without it, which could call methods not published for the web.
  return cache->GetFormula(table, text, webOnly);
}

VGraphSVG_q7tags* VDBLanguageContext::GetGraphSettings() {
  if (fOwner) return fOwner->GetGraphSettings();
  if (!fServices->graphSettings) fServices->graphSettings = VRefPtr<VGraphSVG_q7tags>::Adopt(new VGraphSVG_q7tags());
  return fServices->graphSettings.Get();
}

// ------------------------------------------------------------------------------------------------
// Reinitialisation: what a fresh request must not inherit goes; the managers, the serial port and
// channel, the query-by-SQL session, the LDAP login, the formula cache, the report controllers and
// the web session stay.

void VDBLanguageContext::ReinitServices() {
  VLanguageContextServices& s = *fServices;
  s.graphSettings = nullptr;
  s.windowStack = nullptr;
  s.xmlSettings = nullptr;
  s.environment.reset();
  s.sqlSession = nullptr;
  s.odbcBindings.reset();
  SetCurrentSQLBase(nullptr);
  s.sqlBaseContext = nullptr;
  if (s.currentForm) UnloadCurrentForm();
  s.httpClient.reset();
  s.authentication.reset();
  s.proxyAuthentication.reset();
  s.php = nullptr;
  s.usersAndGroupsLock = nullptr;
  s.soapClient = nullptr;
  s.soapContext = nullptr;
  s.httpResponse = nullptr;
}
