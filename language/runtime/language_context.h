// VDBLanguageContext: the per-process half of the language runtime. For now the part that runs a
// command by number: the jump table chosen when the context is made, the dispatcher and the
// language error state the dispatcher leaves; the variable-name services that values carrying
// pointers to variables travel through; the routing of variables by scope to the mode context; the
// current execution block, the per-line work, the abort state and the error method that the
// interpreter's line loop relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "language/runtime/runtime_link.h"
#include "language/runtime/service_slots.h"
#include "platform/basalt/types.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

// The kind word of a task, set by the code that starts the task: a preemptive process runs on a
// thread of its own; every other task (the main task, cooperative processes, helper threads) is
// cooperative.
enum : kelp::sLONG {
  kQ7TaskKindCooperative = 0,
  kQ7TaskKindPreemptive = 1,
};
void SetCurrentTaskKind(kelp::sLONG kind);
// The calling task's kind; cooperative until set.
kelp::sLONG GetCurrentTaskKind();

namespace kelp {
class VCollator;
class VIntlMgr;
class VRegexMatcher;
class VTask;
}  // namespace kelp
class VLegacyLanguage;
class VQ7Database;
class VQ7Pointer;
struct calcrec;
struct pointeurrec;
struct champvar_template;
using ChampVar = champvar_template;
class calcblock;
class VCodeDescriptor;
class VDBBaseContext;
class VDBLanguageRoot;
class VFormContext;
class VMethodInfo_resource;
class VStrataTableProxy;
class VDBLanguageContext_interpreted;
class VDebugLoggerInfo;
class VFormObject;
class VNamedSelectionList;
class VNamedSetList;
class VLanguageProcess;
class VTreeCommands;
// Held by the per-process services (language_context_services.cpp).
namespace kelp {
class VEnvironmentVariables;
class VHTTPClient;
class VTime;
class VUUID;
}  // namespace kelp
class CStrataBase;
class CStrataBaseContext;
class ILDAPClient;
class IHTTPResponse;
class VAuthInfos;
class VBeginEndSQLSession;
class VCallScriptPHP;
class VGraphSVG_q7tags;
class VLanguageContextServices;
class VMenuStack;
class VODBC_SQL_BindingsForExecute;
class VQ7FileManager;
class VQ7UserLock;
class VQRControllerFactory;
class VSerialPort;
class VSOAPClient;
class VSOAPContext;
class VWindowStack;
class VXMLMgr;
class VXMLSettings;

class VDBLanguageContext : public kelp::VObject, public kelp::IRefCountable {
 public:
  // A context of the calling task. It is preemptive when the task is a preemptive process that is not
  // the main task, and then calls commands through the language's preemptive jump table; otherwise
  // through the normal one. language is the program's definition (VLegacyLanguage::sInstance) unless
  // a test gives another; it must be loaded and outlive the context.
  explicit VDBLanguageContext(const VLegacyLanguage* language = nullptr);
  // A context of root (retained) for the calling task, with its base context (may be null) and its
  // parent (the context it was made for; null for the host context of a process).
  VDBLanguageContext(VDBLanguageRoot* root, VDBBaseContext* baseContext, VDBLanguageContext* parent,
                     const VLegacyLanguage* language = nullptr);

  // ----- Structure of contexts
  virtual VDBLanguageRoot* GetRoot() const { return fRoot; }
  VDBBaseContext* GetBaseContext() const { return fBaseContext; }
  VDBLanguageContext* GetParent() const { return fParent; }
  // The mode context that wraps this inner context; null on a mode context.
  VDBLanguageContext* GetOwner() const { return fOwner; }
  void SetOwner(VDBLanguageContext* owner) { fOwner = owner; }
  // The host context: process-wide language state (the language error, the abort state, the current
  // block, the international settings, the component contexts) lives there. The owner (or the
  // context itself), then its parent (or itself), then its owner (or itself).
  VDBLanguageContext* GetParentOwner() {
    VDBLanguageContext* context = fOwner ? fOwner : this;
    if (context->fParent) context = context->fParent;
    return context->fOwner ? context->fOwner : context;
  }
  // The number the root registered the context under; 0 for a context made without a root.
  uint32_t GetContextNumber() const { return fContextNumber; }
  // The interpreted context of this context, or null.
  virtual VDBLanguageContext_interpreted* GetContext_interpreted() { return nullptr; }
  virtual VDBLanguageContext* GetContext_compiled() { return nullptr; }
  // Binds the context to the calling task as its process's language context (calcblock::GetCurrent,
  // the stack alert). Unbind with null.
  static void SetCurrent(VDBLanguageContext* context);
  // The calling task's language context, or null.
  static VDBLanguageContext* GetCurrent();
  // Whether the root's database runs compiled code (never so far).
  bool IsCompiled() const { return false; }
  virtual bool LinkComponents(VQ7Database*, const std::vector<VDBLanguageContext*>&) { return true; }

  // ----- International settings of the process (host context; retained)
  void SetIntlMgr(kelp::VIntlMgr* intlMgr);
  kelp::VIntlMgr* GetIntlMgr() { return GetParentOwner()->fIntlMgr; }
  void SetCollator(kelp::VCollator* collator);
  kelp::VCollator* GetCollator() { return GetParentOwner()->fCollator; }

  // ----- Switches
  // Assertions: on the owner when there is one, else on this context.
  void SetAssertEnabled(bool enabled) { (fOwner ? fOwner : this)->fAssertions = enabled; }
  bool IsAssertEnabled() const { return (fOwner ? fOwner : this)->fAssertions; }
  // The mode of value-to-JSON conversions (kJSONConversion...): 1 at creation, on the owner when there
  // is one. Database parameters 85 and 97 set it.
  int32_t GetJSONConversion() const { return int32_t((fOwner ? fOwner : this)->fJSONConversion); }
  void SetJSONConversion(uint32_t mode) { (fOwner ? fOwner : this)->fJSONConversion = mode > 2 ? 2 : mode; }
  // The process's own SQL case sensitivity (database parameter 52): -1 follows the SQL server's, else
  // 0 or 1; on the owner when there is one.
  int32_t GetSQLCaseSensitivity() const { return (fOwner ? fOwner : this)->fSQLCaseSensitivity; }
  void SetSQLCaseSensitivity(int32_t sensitive) { (fOwner ? fOwner : this)->fSQLCaseSensitivity = sensitive; }
  // The regular expression the matching command compiled last, kept so that matching the same
  // pattern again does not compile it again (host context). Borrowed; null until the first match.
  kelp::VRegexMatcher* GetRegexMatcher() { return GetParentOwner()->fRegexMatcher; }
  // Keeps matcher (retained) in place of the one kept before.
  void SetRegexMatcher(kelp::VRegexMatcher* matcher);
  // Whether unloading the current form runs its unload event (host context).
  bool GetUnloadCycle() { return GetParentOwner()->fUnloadCycle; }
  void SetUnloadCycle(bool run) { GetParentOwner()->fUnloadCycle = run; }
  // How the method commands wait for a design object another process holds (owner context): 0 they
  // try once, 1 they wait until it is free, 2 they show the lock alert. 0 when a process starts.
  int32_t GetMethodAccessMode() { return GetParentOwner()->fMethodAccessMode; }
  void SetMethodAccessMode(int32_t mode) { GetParentOwner()->fMethodAccessMode = mode; }
  // The character sets of the communication channel's send and receive commands.
  uint32_t GetOutputCharSet() const { return fOutputCharSet; }
  uint32_t GetInputCharSet() const { return fInputCharSet; }
  void SetOutputCharSet(uint32_t set) { fOutputCharSet = set; }
  void SetInputCharSet(uint32_t set) { fInputCharSet = set; }

  // ----- System variables
  // Makes the process variables OK (0), Document (""), FldDelimit (9), RecDelimit (13) and Error (0),
  // each with its kind frozen. Called once by the root's CreateContext.
  void InitSystemVariables();
  void SetOKVariable(bool ok);
  // OK read as a longint: true when above 0.
  bool GetOKVariable();
  void SetDocumentVariable(const kelp::VString& path);
  // The low 8 bits of FldDelimit (9 when it cannot be read) and RecDelimit (13).
  void GetImportDelimiters(uint16_t* field, uint16_t* record);

  // ----- Variables by scope (0 local, 1 process, 2 interprocess), in the context that owns them.
  // stamp names the stack frame of a local (0 the innermost).
  // Copies the variable's value (shallow: storage shared with the variable) into cell. Not found: kind
  // 5, typeFrozen (when given) true, false. The base context owns no variables.
  virtual bool GetContextVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp, ChampVar* cell,
                                  bool* typeFrozen);
  // Stores value with the set options of the variable table; -1 when no table holds that scope.
  virtual int32_t SetContextVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp, const ChampVar* value,
                                     uint32_t options);
  // Stores value as the variable's cell without freeing the old payload (a null value only marks the
  // variable changed); -1 when no table holds that scope.
  virtual int32_t ReplaceContextVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp,
                                         const ChampVar* value);
  // The address of the variable's value cell, or null (the base context keeps none).
  virtual ChampVar* GetContextVariableValue(uint8_t scope, const kelp::VString& name, uint32_t stamp);
  // The variable's modification stamp (raised whenever its value changes); 0 when there is no such
  // variable (the base context keeps none).
  virtual uint32_t GetContextVariableStamp(uint8_t scope, const kelp::VString& name, uint32_t stamp);
  // The variable's dimmed flag: false when the context holds no such variable (the base holds none).
  virtual bool GetContextVariableDimmed(uint8_t scope, const kelp::VString& name, uint32_t stamp, bool* dimmed);
  // Sets it without changing the value; -1 when the context holds no such variable.
  virtual int32_t SetContextVariableDimmed(uint8_t scope, const kelp::VString& name, uint32_t stamp, bool dimmed);
  // Freezes the kind of an existing variable; -1 when the context holds no such variable.
  virtual int32_t FreezeVariableDataType(uint8_t scope, const kelp::VString& name);

  // Declares a variable with a frozen kind; -1 when no table holds that scope (none in the base).
  virtual int32_t DefineVariable(uint8_t scope, const kelp::VString& name, uint8_t kind, int16_t declaredLength);
  // A new pointer to a variable (one reference); null in the base.
  virtual VQ7Pointer* CreateVariablePointer(uint8_t scope, const kelp::VString& name, int32_t index, int32_t index2);
  // The scope, name and element index of a legacy pointer record to a variable; false in the base.
  virtual bool ResolveVariablePointer(const pointeurrec& record, uint8_t& scope, unsigned char* name,
                                      int32_t nameSize, int32_t& index);

  // The context that owns a variable, or null. For a local (scope 0) the owner's interpreted context
  // (or this one), number being the frame's stamp. For a process or interprocess variable, number
  // names a context: this context's number this context, 0 the owner (or this context), any other
  // the registered context of that number (scope 1) or a context of the root that made it (scope 2),
  // as the root's lookup allows. A name made by compiled code (5 bytes or more, first byte 0 to 7)
  // follows the compiled rules.
  VDBLanguageContext* GetVariableContext(uint8_t scope, const kelp::VString& name, uint32_t number);
  // The same operations through the owning context. With no owning context: GetVariable answers
  // undefined, typeFrozen true and false; SetVariable and ReplaceVariable -1; GetVariableValue null.
  bool GetVariable(uint8_t scope, const kelp::VString& name, uint32_t number, ChampVar* cell, bool* typeFrozen);
  int32_t SetVariable(uint8_t scope, const kelp::VString& name, uint32_t number, const ChampVar* value,
                      uint32_t options);
  int32_t ReplaceVariable(uint8_t scope, const kelp::VString& name, uint32_t number, const ChampVar* value);
  ChampVar* GetVariableValue(uint8_t scope, const kelp::VString& name, uint32_t number);
  uint32_t GetVariableStamp(uint8_t scope, const kelp::VString& name, uint32_t number);
  bool IsVariableDimmed(uint8_t scope, const kelp::VString& name, uint32_t number);
  int32_t SetVariableDimmed(uint8_t scope, const kelp::VString& name, uint32_t number, bool dimmed);

  // ----- Names (length-prefixed byte strings: a length byte, then up to 255 bytes)
  // Copies name into out (capacity bytes, length byte included), cut to fit; true.
  virtual bool ResolveVariableName(const unsigned char* name, uint8_t scope, uint32_t number, unsigned char* out,
                                   int32_t capacity);
  // The base context changes nothing: false.
  virtual bool NormalizeVariableName(uint8_t scope, unsigned char* name, uint32_t* number);
  // "$form_", the stamp in hexadecimal and "_": the prefix of the temporary variables of stamp.
  static void GetTemporaryVariableNamePrefix(uint32_t stamp, kelp::VString& out);
  // A new temporary variable name of stamp: the prefix, then the host context's next count in
  // hexadecimal.
  void GetTemporaryVariableName(uint32_t stamp, kelp::VString& out);

  // ----- Contexts of the component databases, on the host context: index 0 the host context itself,
  // index i the context of component database i.
  // Makes them (the database's components, each with this context as parent) and links them; false
  // as soon as a component makes no context or a link fails (the contexts made stay until released).
  bool CreateComponentsLanguageContexts();
  // Empties the vector, from the last context to the first.
  void ReleaseComponentContexts();
  // Entry index of the vector; the caller keeps index within it.
  VDBLanguageContext* GetComponentContext(size_t index) { return GetParentOwner()->fComponents[index]; }
  size_t CountComponentContexts() { return GetParentOwner()->fComponents.size(); }
  // This context when database is its root's, else the first component context of database; null
  // when none.
  VDBLanguageContext* GetLanguageContextForDatabase(VQ7Database* database);

  // ----- Reinitialisation
  // Brings the process back to a fresh state for another request: cancels printing, then _Reinit on
  // this context and on every component context (the host included).
  void Reinitialize();
  // Resets what a request leaves behind: the data context, the named sets and selections, the last
  // error context, the language error. The system variables, the international settings and the
  // context's number stay.
  void _Reinit();
  // Ends one top-level execution: cancels printing, pops the data context's records and cancels the
  // abort.
  void Reset();
  virtual void HideDebugWindow() {}
  virtual void HideDebugWindowIfIdle() {}

  // ----- What the debugger asks of the running code; the base context runs none.
  virtual bool CanTrace() const { return false; }
  virtual bool CanEdit() const { return false; }
  // The innermost method's name (and line); cleared and false in the base.
  virtual bool GetCurrentMethodName(kelp::VString& name, bool decorated, int32_t* line);
  virtual bool GetCurrentMethodID(int32_t& id);
  // The innermost code's descriptor (one reference), or null.
  virtual VCodeDescriptor* RetainCurrentCodeDescriptor(int32_t* line);
  virtual bool GetCurrentFormula(kelp::VString& text);

  // The process's named sets and selections (host context), made on first request with create.
  VNamedSetList* GetNamedSetList(bool create);
  VNamedSelectionList* GetNamedSelectionList(bool create);

  // ----- Per-process services (language_context_services.cpp). What a process keeps for its
  // commands lives on the host context unless said otherwise; answers are borrowed unless the name
  // says Retain (one reference for the caller). Everything is made on first use or set by the command
  // that opens it, and released with the context.
  // Documents and XML. A cooperative context shares the host root's managers; a preemptive one has
  // its own on its host context, installed atomically on first use.
  VQ7FileManager* GetQ7FileManager();
  VXMLMgr* GetXMLManager();
  VXMLSettings* GetXMLSettings();
  // The file manager that holds the channel document: the host context's own when it has one, else
  // the host root's (commands: CloseOpenedFile).
  VQ7FileManager* GetChannelFileManager();
  void SetChannelDocument(int32_t document);
  int32_t GetChannelDocument();
  void SetSerialPort(VSerialPort* port);
  VSerialPort* GetSerialPort();
  // How long the channel's reads and writes may wait, in ticks; 0 waits as long as it takes.
  void SetChannelTimeout(int32_t ticks);
  int32_t GetChannelTimeout();
  kelp::VEnvironmentVariables* GetEnvironmentVariables();
  // Windows, menus, forms.
  VWindowStack* GetWindowStack();
  void SetWindowStack(VWindowStack* stack);
  VMenuStack* GetMenuStack();
  // The context a form of database runs its code in, in this process: the context of that database
  // here, else the database's context of the process.
  VDBLanguageContext* GetLanguageContextForForm(VQ7Database* database);
  // Unloads the current form, then makes form (owned) the host context's current form. The forms
  // load it (forms/runtime: LoadCurrentForm).
  void SetCurrentForm(VFormContext* form);
  // Unloads the current form (its unload event when it was loaded with runLoadEvent); the unload
  // flag goes back to true.
  void UnloadCurrentForm();
  VFormContext* GetCurrentForm();
  // The default table number: on the outermost context (the owner, or the context itself).
  int16_t GetDefaultTable();
  void SetDefaultTable(int16_t table);
  // The root's shared tree commands.
  VTreeCommands* GetTreeCommands();
  VQ7UserLock* GetUsersAndGroupsLock();
  void SetUsersAndGroupsLock(VQ7UserLock* lock);
  // SQL. The current base and its engine context are this context's own.
  void SetCurrentSQLBase(CStrataBase* base);
  CStrataBase* GetCurrentSQLBase();
  void SetCurrentSQLBaseContext(CStrataBaseContext* context);
  CStrataBaseContext* GetCurrentSQLBaseContext();
  VBeginEndSQLSession* RetainBeginEndSQLSession();
  void SetBeginEndSQLSession(VBeginEndSQLSession* session);
  VBeginEndSQLSession* RetainQueryBySQLSession();
  void SetQueryBySQLSession(VBeginEndSQLSession* session);
  // The ODBC commands' bindings (owned: setting deletes the previous ones).
  VODBC_SQL_BindingsForExecute* GetODBCBindings();
  void SetODBCBindings(VODBC_SQL_BindingsForExecute* bindings);
  // Web, HTTP, SOAP, LDAP, PHP. The HTTP client and the authentication records are this context's
  // own (owned: setting the client deletes the previous one unless it is the same).
  kelp::VHTTPClient* GetHTTPClient();
  void SetHTTPClient(kelp::VHTTPClient* client);
  VAuthInfos* GetAuthenticationInfos();
  VAuthInfos* GetProxyAuthenticationInfos();
  // Copies the web session ID; true when it is not empty.
  bool GetWebSessionID(kelp::VString& id);
  void SetWebSessionID(const kelp::VString& id);
  // The null UUID clears the ID; any other is stored in its text form.
  void SetWebSessionID(const kelp::VUUID& id);
  void GetWebSessionExpires(kelp::VTime& expires);
  void SetWebSessionExpires(const kelp::VTime& expires);
  IHTTPResponse* RetainHTTPResponse();
  void SetHTTPResponse(IHTTPResponse* response);
  VSOAPClient* RetainSOAPClient();
  void SetSOAPClient(VSOAPClient* client);
  VSOAPContext* RetainSOAPContext();
  void SetSOAPContext(VSOAPContext* context);
  ILDAPClient* RetainLDAPClient();
  void SetLDAPClient(ILDAPClient* client);
  VCallScriptPHP* GetCallScriptPHP();
  void SetCallScriptPHP(VCallScriptPHP* caller);
  // Reports, formulas, graphs.
  VQRControllerFactory* GetQRControllerFactory();
  void SetQRControllerFactory(VQRControllerFactory* factory);
  // The formula of text for table from the host context's formula cache, sized by the host root's
  // formula cache size (0: no cache, and null answered). webOnly: only project methods published for
  // the web may be called, and such formulas are cached apart.
  calcrec** GetCachedFormula(VStrataTableProxy* table, const kelp::VString& text, bool webOnly);
  // The owner's graph settings, or this context's own when it has no owner.
  VGraphSVG_q7tags* GetGraphSettings();


  // ----- Execution
  // Runs the method the descriptor names with the block; answers the language error it leaves.
  // The base context runs nothing and answers 0.
  virtual int16_t DoExecute(calcblock& block, VCodeDescriptor* descriptor);
  // Evaluates formula (result null for a statement) on block; the base context runs nothing: 0.
  virtual int16_t DoExecuteFormulaInContext(calcblock& block, calcrec** formula, ChampVar* result);
  // Evaluates formula (result null for a statement) in a new block of the table (its number as the
  // root table, 0 without one), the form context, the form event and the parameters, made the host
  // context's current block while it runs. Pending errors stay pending.
  int16_t ExecuteFormula(calcrec** formula, VStrataTableProxy* table, VFormContext* formContext, int32_t formEvent,
                         ChampVar* result, int32_t parameterCount, char** parameterCells);
  // Runs the code the descriptor names in a new block (the table, the form context, the absolute
  // value of rootTable, the form event and the parameters), then throws the pending errors. -9996
  // (with the stack alert) when the thread has 40,959 bytes of stack or less.
  int16_t Execute(VStrataTableProxy* table, VFormContext* formContext, int16_t rootTable, int32_t formEvent,
                  int32_t parameterCount, char** parameterCells, VCodeDescriptor* descriptor);
  // Runs a project method in the context of its database in this process: -10508 (raised) for no
  // method or a removed one, -9991 (raised) for a method the user may not run, -1 (nothing raised)
  // when its database has no context here; else the answer of Execute.
  int16_t ExecuteProjectMethod(VMethodInfo_resource* method, int32_t parameterCount, char** parameterCells,
                               VStrataTableProxy* table, VFormContext* formContext, int16_t rootTable,
                               int32_t formEvent);
  // Runs project method methodNumber of this context's database on the server (request 66): the
  // database's identifier, the method number and the parameters go out, the result and the values of
  // parameters passed by pointer come back. Answers the request's language error (nothing raised).
  int16_t ExecuteProjectMethodOnServer(int32_t methodNumber, int32_t parameterCount, char** parameterCells);
  // ExecuteProjectMethod of the method the root's database runs by that name (its own, or a
  // component's shared one).
  int16_t ExecuteRunnableProjectMethod(const kelp::VString& name, int32_t parameterCount, char** parameterCells,
                                       VStrataTableProxy* table, VFormContext* formContext, int16_t rootTable,
                                       int32_t formEvent);
  // Makes block the host context's current block; answers the previous one.
  calcblock* SwapCalcBlock(calcblock* block);
  calcblock* GetCalcBlock() { return GetParentOwner()->fCurrentBlock; }
  // The work of the context between two lines of code: the process's pending requests (abort, sleep,
  // freeze) are served; a context that does not know its process yet takes the host context's, and
  // serves them from the next line on. Whatever the process, a dying task aborts its method.
  // Then a cooperative process gives its turn to the others.
  void CheckTaskThingsToDo();
  // The same for a caller that serves many lines on one stack and holds the calling task
  // (kelp::VTask::GetCurrent(), which cannot change under a running method).
  void CheckTaskThingsToDo(kelp::VTask* current);
  // The process of the host context (borrowed: the process owns its contexts).
  void SetQ7Task(VLanguageProcess* process) { GetParentOwner()->fProcess = process; }
  // The process this context knows: its own, once taken from the host context.
  VLanguageProcess* GetQ7Task() const { return fProcess; }
  // The abort state of the process (on the host context).
  bool IsAborting() { return GetParentOwner()->IsHostAborting(); }
  // The abort state read on this context itself: IsAborting for a caller that holds the host context.
  bool IsHostAborting() const { return fAborting; }
  virtual void AbortContext();
  virtual void CancelAbortContext();
  // Starts aborting the process (definitive: for good, until the process ends): the language error
  // becomes -1000 when none is set, and every context of the host context's component vector aborts.
  void Abort(bool definitive);
  // Ends an abort that is not definitive (the contexts of the component vector stop aborting); the
  // language error -1000 becomes 0 either way.
  void CancelAbort();
  bool IsDefinitiveAbort() { return GetParentOwner()->fDefinitiveAbort; }
  // Formulas applied over records refuse modal dialogs while the depth is positive (host context).
  void IncrementDialogRefusalDepth() { ++GetParentOwner()->fDialogRefusalDepth; }
  void DecrementDialogRefusalDepth() { --GetParentOwner()->fDialogRefusalDepth; }
  int32_t GetDialogRefusalDepth() { return GetParentOwner()->fDialogRefusalDepth; }

  // The database method that is running (host context): 0 when none.
  void SetCurrentlyExecutingDatabaseMethodIndex(int16_t index) { GetParentOwner()->fDatabaseMethodIndex = index; }
  int16_t GetCurrentlyExecutingDatabaseMethodIndex() { return GetParentOwner()->fDatabaseMethodIndex; }

  // Deferred errors (host context): kept, in order, until the next execution ends.
  void AddPendingError(kelp::VErrorBase* error);
  // When errors are pending and the error method is not running: pushes them, in order, on the
  // task's error stack inside a fresh error context whose errors are kept, empties the list and
  // answers true. Otherwise false, nothing changed.
  bool ThrowPendingErrorsIfNecessary();
  size_t CountPendingErrors() { return GetParentOwner()->fPendingErrors.size(); }
  // Switches the check of pending errors after each call of compiled code on (or off) in the
  // compiled context of every context of the component vector; switching off leaves the checks on
  // while errors are pending.
  void SetCheckPendingErrorsInAllContexts(bool on);
  // The compiled context's switch of that check; the contexts without compiled code have none.
  virtual void SetCheckPendingErrors(bool) {}

  // ----- The Self of object methods (host context): a stack of pairs of a pointer (retained, or
  // null) and the form object (borrowed, or null). Every push is paired with one pop. The push of a
  // form object's Self comes with the form objects.
  // Pushes a pointer to the table (null table: a null pointer) and no object.
  void PushSelfPointer(VStrataTableProxy* table);
  // Pushes no pointer and no object.
  void PushSelfPointer();
  // Releases the top pointer and removes the pair; nothing on an empty stack.
  void PopSelfPointer();
  // The top pair's pointer and object; null on an empty stack.
  VQ7Pointer* GetSelfPointer();
  VFormObject* GetSelfObject();

  // ----- Saved states of the debug log (host context), last in, first out.
  // Keeps state (a reference added).
  void PushDebugLoggerState(VDebugLoggerInfo* state);
  // The last state kept, with its reference handed to the caller; null when none is kept.
  VDebugLoggerInfo* PopDebugLoggerState();

  // ----- The error-handling method of the process (on the host context): its name, whether it is
  // enabled, and the depth of its running calls (on the owner, or the context itself).
  void SetOnErrorCallback(const kelp::VString& name) { GetParentOwner()->fErrorMethod = name; }
  void GetOnErrorCallback(kelp::VString& name) { name = GetParentOwner()->fErrorMethod; }
  void SetOnErrorCallbackEnabled(bool enabled) { GetParentOwner()->fErrorMethodEnabled = enabled; }
  bool IsOnErrorCallbackEnabled() { return GetParentOwner()->fErrorMethodEnabled; }
  // Adds 1 (true) or -1 (false) to the depth.
  void SetExecutingOnErrorCallback(bool executing) {
    (fOwner ? fOwner : this)->fErrorMethodDepth += executing ? 1 : -1;
  }
  bool IsExecutingOnErrorCallback() const { return (fOwner ? fOwner : this)->fErrorMethodDepth > 0; }

  // ----- A full stack (-9996) reaches the error method once, where it happened; going on from there
  // would run into the full stack again, as deep, in every caller. So every running call then returns
  // with the error, without calling the error method again, until the outermost execution of the
  // process ends (host context). Begin/EndExecution bracket every execution; the outermost end stops
  // the unwinding.
  bool IsUnwindingFullStack() { return GetParentOwner()->fUnwindingFullStack; }
  void StartUnwindingFullStack() { GetParentOwner()->fUnwindingFullStack = true; }
  void BeginExecution() { ++GetParentOwner()->fExecutionDepth; }
  void EndExecution() {
    VDBLanguageContext* host = GetParentOwner();
    if (--host->fExecutionDepth <= 0) {
      host->fExecutionDepth = 0;
      host->fUnwindingFullStack = false;
    }
  }

  // Runs the command of the block's command number: entry n - 1 of the context's jump table, or
  // syntax error 33 when n is below 1 or beyond the table. Answers CheckErrorStack(false).
  int16_t ExecuteCommand(runtimeq7Link* link);

  // Turns the errors left on the calling task's error stack into the language error (host context).
  // They are shown (DisplayErrorDialog) when no error method is enabled, the task is not dying and
  // the calling task is a language process with no error disabler alive: the answer is then -1000
  // when the process aborts after the dialog, else 0. Otherwise they are copied into the last error
  // context and the answer is their number. The task's errors are flushed either way. The language
  // error becomes the answer when it is not 0 or when errors would have been shown (so that a clean
  // command clears it); otherwise it stays as it was. With handle and a non-zero answer: the error
  // method runs (answer 0) when it is enabled and the process is not aborting; otherwise the process
  // aborts (answer -1000).
  int16_t CheckErrorStack(bool handle = false);
  // Runs the error method for error code (the database's ExecuteOnErrorCallback) in the context that
  // runs code: the base context hands it to its interpreted context, when it has another one.
  virtual void RunOnErrorCallback(int16_t code);

  // Copies the task's current errors into the last error context and answers their language error
  // number (GetErrorQ7FromErrorContext); with no error, clears the last error context and answers 0.
  int16_t CopyTaskErrorContext();

  // The process's language error (host context): 0 none, -1000 abort. SetError answers the host
  // context.
  VDBLanguageContext* SetError(int16_t error);
  int16_t GetError() { return GetParentOwner()->fLanguageError; }
  // Where the host context keeps the language error, for readers that check it around every token.
  const int16_t* GetErrorWord() { return &GetParentOwner()->fLanguageError; }

  // The copy of the errors taken by the last check that found some, or null.
  const kelp::VErrorContext* GetLastErrorContext() { return GetParentOwner()->fLastErrorContext.get(); }

  bool IsPreemptive() const { return fPreemptive; }
  // The jump table the context calls commands through, and its number of entries.
  const Q7CommandRoutine* GetCommandTable() const { return fCommandTable; }
  size_t GetCommandCount() const { return fCommandCount; }

  // Variable names in the form values carry them between processes: the scope byte, then the name as
  // a length byte and its bytes (name: length-prefixed, legacy byte encoding). Answers 0 (length 0)
  // when capacity is below the name's length + 2, else 257 for a name of 254 bytes or more, else 1.
  // swap tells the byte order of the destination; the interpreter's form does not depend on it.
  virtual int32_t FlattenVariableName(uint8_t scope, const unsigned char* name, bool swap, unsigned char* out,
                                      int32_t capacity, int32_t& length);
  // Reads that form back from in (length bytes available): the scope, the name (cut to capacity - 1
  // bytes) and the bytes used. False, with scope 1, an empty name and used 0, for anything else.
  virtual bool UnflattenVariableName(const unsigned char* in, int32_t length, int32_t& used, uint8_t& scope,
                                     unsigned char* name, int32_t capacity, bool swap);
  // Copies the current value of a variable (index -1: the whole variable; else that element, and
  // index2 the element of a row) into out, which holds no value. Kind 5 when the context holds no
  // such variable; this context keeps none until the interpreter stores variables.
  virtual void CopyVariableValue(uint8_t scope, const kelp::VString& name, int32_t index, int32_t index2,
                                 ChampVar& out);

 protected:
  ~VDBLanguageContext() override;

 private:
  uint32_t fContextNumber = 0;                    // given by the root at registration
  VDBLanguageRoot* fRoot = nullptr;               // retained; null for a context made without one
  VDBBaseContext* fBaseContext = nullptr;         // retained
  VDBLanguageContext* fOwner = nullptr;           // borrowed; the mode context that wraps this one
  VDBLanguageContext* fParent = nullptr;          // borrowed; outlives this context
  std::vector<VDBLanguageContext*> fComponents;   // host context: retained; 0 the host itself
  kelp::VIntlMgr* fIntlMgr = nullptr;             // host context: retained
  kelp::VCollator* fCollator = nullptr;           // host context: retained
  kelp::VRegexMatcher* fRegexMatcher = nullptr;   // host context: retained; the last pattern matched
  VServiceSlot fNamedSets{EServiceKind::kNamedSetList};               // host context
  VServiceSlot fNamedSelections{EServiceKind::kNamedSelectionList};  // host context
  uint32_t fTemporaryNameCount = 0;               // host context
  uint32_t fJSONConversion = 1;                   // on the owner, or the context itself
  int32_t fSQLCaseSensitivity = -1;               // on the owner, or the context itself
  uint32_t fOutputCharSet = 7;
  uint32_t fInputCharSet = 7;
  bool fAssertions = true;                        // on the owner, or the context itself
  bool fUnloadCycle = true;                       // host context
  int32_t fMethodAccessMode = 0;                  // owner context
  calcblock* fCurrentBlock = nullptr;             // host context: the block of the running call
  kelp::VString fErrorMethod;                     // host context: the error-handling method's name
  bool fErrorMethodEnabled = false;               // host context: the error method may be called
  int32_t fErrorMethodDepth = 0;                  // owner or itself: running calls of the error method
  bool fUnwindingFullStack = false;               // host context: returning from a full stack
  int32_t fExecutionDepth = 0;                    // host context: executions running
  bool fAborting = false;                         // host context: the process is aborting
  bool fDefinitiveAbort = false;                  // host context: the abort lasts until the process ends
  int32_t fDialogRefusalDepth = 0;                // host context: modal dialogs refused while positive
  int16_t fDatabaseMethodIndex = 0;               // host context: the running database method
  std::vector<kelp::VRefPtr<kelp::VErrorBase>> fPendingErrors;  // host context: deferred errors
  std::deque<std::pair<VQ7Pointer*, VFormObject*>> fSelfStack;  // host context: pointers retained, objects borrowed
  std::vector<VDebugLoggerInfo*> fDebugLoggerStates;  // host context: retained
  VLanguageProcess* fProcess = nullptr;             // borrowed; on the host context from SetQ7Task, copied on use
  const Q7CommandRoutine* fCommandTable = nullptr;  // the language's normal or preemptive table; not owned
  size_t fCommandCount = 0;                        // entries of fCommandTable
  std::unique_ptr<kelp::VErrorContext> fLastErrorContext;  // host context: errors of the last check that found some
  int16_t fLanguageError = 0;                      // 0 none, -1000 abort
  bool fPreemptive = false;                        // made on a preemptive process's own thread
  // What the per-process services hold (language_context_services.cpp); made with the context.
  struct ServicesDeleter {
    void operator()(VLanguageContextServices* services) const;
  };
  static VLanguageContextServices* NewServices();
  // The services' share of _Reinit.
  void ReinitServices();
  std::unique_ptr<VLanguageContextServices, ServicesDeleter> fServices{NewServices()};
};

// While it lives, the errors of the calling process are recorded, never shown: a fresh error context
// is installed on the task, the process's error-disabler depth is one higher and its trace window
// stays open before plug-in calls, and the context's language error is 0 with an error method enabled
// under an empty name. The end clears the context's error and puts the method's name, its switch and
// the trace byte back. Guards are made and ended on one process, strictly nested.
class StLanguageContextErrorDisabler {
 public:
  explicit StLanguageContextErrorDisabler(VDBLanguageContext* context);
  StLanguageContextErrorDisabler(const StLanguageContextErrorDisabler&) = delete;
  StLanguageContextErrorDisabler& operator=(const StLanguageContextErrorDisabler&) = delete;
  ~StLanguageContextErrorDisabler();

 private:
  VDBLanguageContext* fContext;                       // borrowed; may be null
  VLanguageProcess* fProcess;                          // retained; the calling process, or null
  std::unique_ptr<kelp::StErrorContextInstaller> fErrors;
  kelp::VString fMethodName;                          // the context's error method before
  bool fMethodEnabled = false;
  uint8_t fCloseTrace = 1;
};

// Runs the command of a parameter block that its caller filled, as the interpreter does: through
// ExecuteCommand of the language context of the block's calcblock. Answers that call's language
// error; without a calcblock or a context, raises syntax error 33 and answers 33.
int16_t runtimeq7(runtimeq7Link* link);
