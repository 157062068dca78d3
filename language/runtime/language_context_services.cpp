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
#include <memory>

#include "structure/q7_database.h"
#include "components/sqls/sql_server.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/runtime/service_slots.h"
#include "language/syntax/tokens/formula_cache.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/nuvo/vhttp_client.h"
#include "platform/quor/venvironment_variables.h"
#include "structure/user_lock.h"
#include "language/runtime/database_language.h"

using kelp::VRefPtr;
using K = EServiceKind;

// What one context holds for the services. Each field is used on the context the placement rules
// name (see above); on the others it stays empty. The objects of the subsystems above the language
// are held by kind (service_slots.h); the others are unique_ptr when owned, VRefPtr when counted.
class VLanguageContextServices {
 public:
  ~VLanguageContextServices() {
    // The form context goes first: it may still use what the process holds.
    currentForm.Reset();
    fileManager.Reset();
    xmlManager.Reset();
  }

  // ----- host context
  VServiceSlot fileManager{K::kFileManager};  // preemptive processes only
  VServiceSlot xmlManager{K::kXMLManager};    // preemptive processes only
  VServiceSlot xmlSettings{K::kXMLSettings};
  VServiceSlot windowStack{K::kWindowStack};
  VServiceSlot menuStack{K::kMenuStack};
  VServiceSlot currentForm{K::kCurrentForm};
  VRefPtr<VQ7UserLock> usersAndGroupsLock;
  VServiceSlot sqlSession{K::kBeginEndSQLSession};
  VServiceSlot queryBySQLSession{K::kBeginEndSQLSession};
  VServiceSlot odbcBindings{K::kODBCBindings};
  VServiceSlot ldapClient{K::kLDAPClient};
  VServiceSlot php{K::kCallScriptPHP};
  VServiceSlot soapClient{K::kSOAPClient};
  VServiceSlot soapContext{K::kSOAPContext};
  VServiceSlot httpResponse{K::kHTTPResponse};
  VServiceSlot serialPort{K::kSerialPort};
  int32_t channelDocument = 0;  // the document the communication commands use; 0 none
  int32_t channelTimeout = 0;   // ticks the channel may wait; 0 no limit
  kelp::VString webSessionID;
  kelp::VTime webSessionExpires;
  std::unique_ptr<kelp::VEnvironmentVariables> environment;
  VServiceSlot reportControllers{K::kReportControllers};
  std::unique_ptr<VQ7FormulaCache> formulaCache;
  // ----- outermost context
  int16_t defaultTable = 0;
  // ----- owner chain
  VServiceSlot graphSettings{K::kGraphSettings};
  // ----- the context itself
  VRefPtr<CStrataBase> sqlBase;
  VRefPtr<CStrataBaseContext> sqlBaseContext;
  std::unique_ptr<kelp::VHTTPClient> httpClient;
  VServiceSlot authentication{K::kAuthInfos};
  VServiceSlot proxyAuthentication{K::kAuthInfos};
};

VLanguageContextServices* VDBLanguageContext::NewServices() { return new VLanguageContextServices(); }

void VDBLanguageContext::ServicesDeleter::operator()(VLanguageContextServices* services) const { delete services; }

namespace {

// Replaces a counted object by another (retained), or by none.
template <class T>
void Replace(VRefPtr<T>& slot, T* object) {
  slot = VRefPtr<T>(object);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Documents and XML

VQ7FileManager* VDBLanguageContext::GetQ7FileManager() {
  if (!fPreemptive) return fRoot ? fRoot->GetParentOwner()->GetQ7FileManager() : nullptr;
  return static_cast<VQ7FileManager*>(GetParentOwner()->fServices->fileManager.GetOrMake());
}

VXMLMgr* VDBLanguageContext::GetXMLManager() {
  if (!fPreemptive) return fRoot ? fRoot->GetParentOwner()->GetXMLManager() : nullptr;
  return static_cast<VXMLMgr*>(GetParentOwner()->fServices->xmlManager.GetOrMake());
}

VXMLSettings* VDBLanguageContext::GetXMLSettings() {
  return static_cast<VXMLSettings*>(GetParentOwner()->fServices->xmlSettings.GetOrMake());
}

VQ7FileManager* VDBLanguageContext::GetChannelFileManager() {
  auto* manager = static_cast<VQ7FileManager*>(GetParentOwner()->fServices->fileManager.Get());
  if (!manager && fRoot) manager = fRoot->GetParentOwner()->GetQ7FileManager();
  return manager;
}

void VDBLanguageContext::SetChannelDocument(int32_t document) { GetParentOwner()->fServices->channelDocument = document; }

int32_t VDBLanguageContext::GetChannelDocument() { return GetParentOwner()->fServices->channelDocument; }

void VDBLanguageContext::SetSerialPort(VSerialPort* port) { GetParentOwner()->fServices->serialPort.Set(port); }

VSerialPort* VDBLanguageContext::GetSerialPort() {
  return static_cast<VSerialPort*>(GetParentOwner()->fServices->serialPort.Get());
}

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
  return static_cast<VWindowStack*>(GetParentOwner()->fServices->windowStack.GetOrMake());
}

void VDBLanguageContext::SetWindowStack(VWindowStack* stack) { GetParentOwner()->fServices->windowStack.Set(stack); }

VMenuStack* VDBLanguageContext::GetMenuStack() {
  return static_cast<VMenuStack*>(GetParentOwner()->fServices->menuStack.GetOrMake());
}

VDBLanguageContext* VDBLanguageContext::GetLanguageContextForForm(VQ7Database* database) {
  VDBLanguageContext* context = GetLanguageContextForDatabase(database);
  if (!context && database) context = GetProcessLanguageContext(database);
  return context;
}

void VDBLanguageContext::SetCurrentForm(VFormContext* form) {
  VDBLanguageContext* host = GetParentOwner();
  UnloadCurrentForm();
  host->fServices->currentForm.Set(form);
}

void VDBLanguageContext::UnloadCurrentForm() {
  VDBLanguageContext* host = GetParentOwner();
  VServiceSlot& slot = host->fServices->currentForm;
  void* form = slot.Get();
  if (!form) return;
  const VServiceKind& how = GetServiceKind(slot.GetKind());
  if (how.close) how.close(form, host->GetUnloadCycle());
  // Taken out before it is released, so that nothing the release runs finds it current.
  slot.Take();
  host->SetUnloadCycle(true);
  how.release(form);
}

VFormContext* VDBLanguageContext::GetCurrentForm() {
  return static_cast<VFormContext*>(GetParentOwner()->fServices->currentForm.Get());
}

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
  return static_cast<VBeginEndSQLSession*>(GetParentOwner()->fServices->sqlSession.Retain());
}

void VDBLanguageContext::SetBeginEndSQLSession(VBeginEndSQLSession* session) {
  GetParentOwner()->fServices->sqlSession.Set(session);
}

VBeginEndSQLSession* VDBLanguageContext::RetainQueryBySQLSession() {
  return static_cast<VBeginEndSQLSession*>(GetParentOwner()->fServices->queryBySQLSession.Retain());
}

void VDBLanguageContext::SetQueryBySQLSession(VBeginEndSQLSession* session) {
  GetParentOwner()->fServices->queryBySQLSession.Set(session);
}

VODBC_SQL_BindingsForExecute* VDBLanguageContext::GetODBCBindings() {
  return static_cast<VODBC_SQL_BindingsForExecute*>(GetParentOwner()->fServices->odbcBindings.Get());
}

void VDBLanguageContext::SetODBCBindings(VODBC_SQL_BindingsForExecute* bindings) {
  GetParentOwner()->fServices->odbcBindings.Set(bindings);
}

// ------------------------------------------------------------------------------------------------
// Web, HTTP, SOAP, LDAP and PHP

kelp::VHTTPClient* VDBLanguageContext::GetHTTPClient() { return fServices->httpClient.get(); }

void VDBLanguageContext::SetHTTPClient(kelp::VHTTPClient* client) {
  if (fServices->httpClient.get() != client) fServices->httpClient.reset(client);
}

VAuthInfos* VDBLanguageContext::GetAuthenticationInfos() {
  return static_cast<VAuthInfos*>(fServices->authentication.GetOrMake());
}

VAuthInfos* VDBLanguageContext::GetProxyAuthenticationInfos() {
  return static_cast<VAuthInfos*>(fServices->proxyAuthentication.GetOrMake());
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

IHTTPResponse* VDBLanguageContext::RetainHTTPResponse() {
  return static_cast<IHTTPResponse*>(GetParentOwner()->fServices->httpResponse.Retain());
}

void VDBLanguageContext::SetHTTPResponse(IHTTPResponse* response) {
  GetParentOwner()->fServices->httpResponse.Set(response);
}

VSOAPClient* VDBLanguageContext::RetainSOAPClient() {
  return static_cast<VSOAPClient*>(GetParentOwner()->fServices->soapClient.Retain());
}

void VDBLanguageContext::SetSOAPClient(VSOAPClient* client) { GetParentOwner()->fServices->soapClient.Set(client); }

VSOAPContext* VDBLanguageContext::RetainSOAPContext() {
  return static_cast<VSOAPContext*>(GetParentOwner()->fServices->soapContext.Retain());
}

void VDBLanguageContext::SetSOAPContext(VSOAPContext* context) {
  GetParentOwner()->fServices->soapContext.Set(context);
}

ILDAPClient* VDBLanguageContext::RetainLDAPClient() {
  return static_cast<ILDAPClient*>(GetParentOwner()->fServices->ldapClient.Retain());
}

void VDBLanguageContext::SetLDAPClient(ILDAPClient* client) { GetParentOwner()->fServices->ldapClient.Set(client); }

VCallScriptPHP* VDBLanguageContext::GetCallScriptPHP() {
  return static_cast<VCallScriptPHP*>(GetParentOwner()->fServices->php.Get());
}

void VDBLanguageContext::SetCallScriptPHP(VCallScriptPHP* caller) { GetParentOwner()->fServices->php.Set(caller); }

// ------------------------------------------------------------------------------------------------
// Reports, formulas and graphs

VQRControllerFactory* VDBLanguageContext::GetQRControllerFactory() {
  return static_cast<VQRControllerFactory*>(GetParentOwner()->fServices->reportControllers.GetOrMake());
}

void VDBLanguageContext::SetQRControllerFactory(VQRControllerFactory* factory) {
  GetParentOwner()->fServices->reportControllers.Set(factory);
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
  return static_cast<VGraphSVG_q7tags*>(fServices->graphSettings.GetOrMake());
}

// ------------------------------------------------------------------------------------------------
// Reinitialisation: what a fresh request must not inherit goes; the managers, the serial port and
// channel, the query-by-SQL session, the LDAP login, the formula cache, the report controllers and
// the web session stay.

void VDBLanguageContext::ReinitServices() {
  VLanguageContextServices& s = *fServices;
  s.graphSettings.Reset();
  s.windowStack.Reset();
  s.xmlSettings.Reset();
  s.environment.reset();
  s.sqlSession.Reset();
  s.odbcBindings.Reset();
  SetCurrentSQLBase(nullptr);
  s.sqlBaseContext = nullptr;
  if (s.currentForm.Get()) UnloadCurrentForm();
  s.httpClient.reset();
  s.authentication.Reset();
  s.proxyAuthentication.Reset();
  s.php.Reset();
  s.usersAndGroupsLock = nullptr;
  s.soapClient.Reset();
  s.soapContext.Reset();
  s.httpResponse.Reset();
}
