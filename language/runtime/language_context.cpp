// VDBLanguageContext: the choice of jump table, command dispatch and the error check after a command.
#include "language/runtime/language_context.h"

#include "platform/basalt/vregex_matcher.h"

#include <atomic>
#include <cstdint>

#include "core/value/champvar.h"
#include "core/value/pointer_services.h"
#include "language/runtime/base_context.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/current_process.h"
#include "language/runtime/error_dialog.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/interpreter_errors.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/definition/legacy_language.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "structure/strata_table_proxy.h"

namespace {

// The task data key of the task's language context (not owned).
kelp::VTaskDataKey ContextKey() {
  // The key is created once, on the first call, because a function-local static is initialised
  // only once; every task then uses the same key to find its context slot.
  static const kelp::VTaskDataKey key = kelp::VTask::CreateDataKey();
  return key;
}

// The task data key of the kind word; the word itself is stored in the pointer.
kelp::VTaskDataKey TaskKindKey() {
  // A key separate from the context key, so the kind word and the context pointer occupy different
  // slots of the same task.
  static const kelp::VTaskDataKey key = kelp::VTask::CreateDataKey();
  return key;
}

}  // namespace

// The kind is stored as an integer cast to a pointer, so nothing is allocated and nothing needs
// freeing; kind 3 is stored as pointer value 3.
void SetCurrentTaskKind(kelp::sLONG kind) {
  kelp::VTask::GetCurrent()->SetData(TaskKindKey(), reinterpret_cast<void*>(intptr_t(kind)));
}

kelp::sLONG GetCurrentTaskKind() {
  // Reverses the cast in SetCurrentTaskKind; since the value started as an sLONG, narrowing back
  // from intptr_t returns it unchanged.
  return kelp::sLONG(reinterpret_cast<intptr_t>(kelp::VTask::GetCurrent()->GetData(TaskKindKey())));
}

VDBLanguageContext::VDBLanguageContext(const VLegacyLanguage* language) {
  // A null language falls back to the shared legacy instance, so every context gets a jump table.
  if (!language) language = &VLegacyLanguage::sInstance;
  kelp::VTask* task = kelp::VTask::GetCurrent();
  // The main task always gets the cooperative table, even when its kind word says preemptive.
  fPreemptive = GetCurrentTaskKind() == kQ7TaskKindPreemptive && !task->IsMain();
  // GetJumpTable also writes the table's length into fCommandCount; ExecuteCommand relies on that
  // length to bound command numbers.
  fCommandTable = language->GetJumpTable(fPreemptive, fCommandCount);
}

VDBLanguageContext::VDBLanguageContext(VDBLanguageRoot* root, VDBBaseContext* baseContext,
                                       VDBLanguageContext* parent, const VLegacyLanguage* language)
    : VDBLanguageContext(language) {
  fRoot = root;
  fBaseContext = baseContext;
  // The base context is retained here and released in the destructor; the parent is stored without
  // being retained.
  if (fBaseContext) fBaseContext->Retain();
  fParent = parent;
  // Assertions and the context number are taken only when a root is given, and registration ties
  // this context to that root until the destructor.
  if (fRoot) {
    fRoot->Retain();
    fAssertions = fRoot->GetDefaultAssertions();
    // The JSON dates setting of the database (mode 2) joins here with the database's preferences.
    fContextNumber = fRoot->RegisterLanguageContext(this);
  }
}

// Clears the task's current-context slot first, so GetCurrent on this task cannot return the
// object being destroyed. The root is unregistered while still retained and is released last,
// after every other member that was retained here. Components are released in reverse order of
// their addition.
VDBLanguageContext::~VDBLanguageContext() {
  if (GetCurrent() == this) SetCurrent(nullptr);
  if (fRoot) fRoot->UnregisterLanguageContext(this);
  // A host context holds itself in its component vector, so it is empty here.
  for (auto it = fComponents.rbegin(); it != fComponents.rend(); ++it) (*it)->Release();
  if (fBaseContext) fBaseContext->Release();
  fNamedSets.Reset();
  fNamedSelections.Reset();
  for (auto& entry : fSelfStack) {
    if (entry.first) entry.first->Release();
  }
  for (VDebugLoggerInfo* state : fDebugLoggerStates) GetServiceKind(EServiceKind::kDebugLoggerInfo).release(state);
  if (fIntlMgr) fIntlMgr->Release();
  if (fCollator) fCollator->Release();
  if (fRegexMatcher) fRegexMatcher->Release();
  if (fRoot) fRoot->Release();
}

void VDBLanguageContext::SetRegexMatcher(kelp::VRegexMatcher* matcher) {
  // The matcher is stored on the owning host, so every context sharing that host sees the same
  // one.
  VDBLanguageContext* host = GetParentOwner();
  // The new matcher is retained before the old one is released, so passing the matcher already
  // held does not drop its count to zero midway.
  if (matcher) matcher->Retain();
  if (host->fRegexMatcher) host->fRegexMatcher->Release();
  host->fRegexMatcher = matcher;
}

void VDBLanguageContext::SetCurrent(VDBLanguageContext* context) {
  // The slot holds a borrowed pointer; the destructor clears it when it still points at the dying
  // context.
  kelp::VTask::GetCurrent()->SetData(ContextKey(), context);
}

VDBLanguageContext* VDBLanguageContext::GetCurrent() {
  return static_cast<VDBLanguageContext*>(kelp::VTask::GetCurrent()->GetData(ContextKey()));
}

bool VDBLanguageContext::GetContextVariable(uint8_t, const kelp::VString&, uint32_t, ChampVar* cell,
                                            bool* typeFrozen) {
  // The base context holds no variables: the cell is filled as undefined, the type is reported
  // frozen, and false means not found. Unlike typeFrozen, cell may be null.
  if (cell) BuildEmptyCV(kCV_Undefined, 0, *cell);
  if (typeFrozen) *typeFrozen = true;
  return false;
}

int32_t VDBLanguageContext::SetContextVariable(uint8_t, const kelp::VString&, uint32_t, const ChampVar*, uint32_t) {
  // -1 is the failure result these base setters use when there is no variable to change.
  return -1;
}

int32_t VDBLanguageContext::ReplaceContextVariable(uint8_t, const kelp::VString&, uint32_t, const ChampVar*) {
  return -1;
}

ChampVar* VDBLanguageContext::GetContextVariableValue(uint8_t, const kelp::VString&, uint32_t) { return nullptr; }
uint32_t VDBLanguageContext::GetContextVariableStamp(uint8_t, const kelp::VString&, uint32_t) { return 0; }

bool VDBLanguageContext::GetContextVariableDimmed(uint8_t, const kelp::VString&, uint32_t, bool* dimmed) {
  *dimmed = false;
  return false;
}

int32_t VDBLanguageContext::SetContextVariableDimmed(uint8_t, const kelp::VString&, uint32_t, bool) { return -1; }

int32_t VDBLanguageContext::FreezeVariableDataType(uint8_t, const kelp::VString&) { return -1; }

// The base context runs no code and reports 0.
int16_t VDBLanguageContext::DoExecute(calcblock&, VCodeDescriptor*) { return 0; }

int16_t VDBLanguageContext::DoExecuteFormulaInContext(calcblock&, calcrec**, ChampVar*) { return 0; }

int32_t VDBLanguageContext::DefineVariable(uint8_t, const kelp::VString&, uint8_t, int16_t) { return -1; }

VQ7Pointer* VDBLanguageContext::CreateVariablePointer(uint8_t, const kelp::VString&, int32_t, int32_t) {
  return nullptr;
}

bool VDBLanguageContext::ResolveVariablePointer(const pointeurrec&, uint8_t&, unsigned char*, int32_t, int32_t&) {
  return false;
}

bool VDBLanguageContext::GetCurrentMethodName(kelp::VString& name, bool, int32_t*) {
  name.Clear();
  return false;
}

bool VDBLanguageContext::GetCurrentMethodID(int32_t& id) {
  id = 0;
  return false;
}

VCodeDescriptor* VDBLanguageContext::RetainCurrentCodeDescriptor(int32_t*) { return nullptr; }

bool VDBLanguageContext::GetCurrentFormula(kelp::VString& text) {
  text.Clear();
  return false;
}

calcblock* VDBLanguageContext::SwapCalcBlock(calcblock* block) {
  // The previous block is returned so the caller can restore it once done, which lets nested swaps
  // unwind: swapping in B over A returns A, and swapping A back returns B.
  VDBLanguageContext* owner = GetParentOwner();
  calcblock* previous = owner->fCurrentBlock;
  owner->fCurrentBlock = block;
  return previous;
}

void VDBLanguageContext::CheckTaskThingsToDo() { CheckTaskThingsToDo(kelp::VTask::GetCurrent()); }

void VDBLanguageContext::CheckTaskThingsToDo(kelp::VTask* task) {
  // On the first call with no process yet, the host's process is copied and CheckThingsToDo is
  // skipped for that call; later calls go through the process.
  if (fProcess) {
    fProcess->CheckThingsToDo();
  } else {
    fProcess = GetParentOwner()->fProcess;
  }
  // A task killed without the process's abort request (or of no process) still ends its method.
  if (task->IsDying() && !IsAborting()) AbortContext();
  // A cooperative process shares its thread with the others: it gives its turn at every line.
  if (!fPreemptive && task->IsFiber()) kelp::VTaskMgr::Yield();
}

// Only the host's flag changes, so every context sharing that host sees the abort.
void VDBLanguageContext::AbortContext() { GetParentOwner()->fAborting = true; }

void VDBLanguageContext::CancelAbortContext() { GetParentOwner()->fAborting = false; }

void VDBLanguageContext::Abort(bool definitive) {
  VDBLanguageContext* host = GetParentOwner();
  host->fAborting = true;
  // The OR makes a definitive abort sticky: a later non-definitive Abort cannot unset it.
  host->fDefinitiveAbort = host->fDefinitiveAbort || definitive;
  // An error already recorded is kept; the aborted code is written only when none is set.
  if (host->fLanguageError == 0) host->fLanguageError = kErrQ7Aborted;
  for (VDBLanguageContext* context : host->fComponents) {
    if (context) context->AbortContext();
  }
}

void VDBLanguageContext::CancelAbort() {
  VDBLanguageContext* host = GetParentOwner();
  // The aborted code is cleared even when the abort is definitive, but fAborting stays true, so a
  // definitive abort cannot be cancelled.
  if (host->fLanguageError == kErrQ7Aborted) host->fLanguageError = 0;
  if (host->fDefinitiveAbort) return;
  host->fAborting = false;
  for (VDBLanguageContext* context : host->fComponents) {
    if (context) context->CancelAbortContext();
  }
}

VDBLanguageContext* VDBLanguageContext::SetError(int16_t error) {
  VDBLanguageContext* host = GetParentOwner();
  // Returning the host lets a caller go on working on the context that actually holds the error.
  host->fLanguageError = error;
  return host;
}

void VDBLanguageContext::SetCheckPendingErrorsInAllContexts(bool on) {
  VDBLanguageContext* host = GetParentOwner();
  // Switching the check off is refused while errors are pending, so they are still thrown later;
  // switching it on always reaches the compiled context of each component.
  if (!on && !host->fPendingErrors.empty()) return;
  for (VDBLanguageContext* context : host->fComponents) {
    VDBLanguageContext* compiled = context ? context->GetContext_compiled() : nullptr;
    if (compiled) compiled->SetCheckPendingErrors(on);
  }
}

void VDBLanguageContext::PushSelfPointer(VStrataTableProxy* table) {
  // The new pointer is owned by the stack entry and released when it is popped or when the context
  // is destroyed; the second element is always null when pushed here.
  VQ7Pointer* pointer = table ? VQ7Pointer::CreateFieldPointer(GetTableNo(table), 0) : nullptr;
  GetParentOwner()->fSelfStack.emplace_back(pointer, nullptr);
}

void VDBLanguageContext::PushSelfPointer() { GetParentOwner()->fSelfStack.emplace_back(nullptr, nullptr); }

void VDBLanguageContext::PopSelfPointer() {
  auto& stack = GetParentOwner()->fSelfStack;
  // Popping an empty stack does nothing, so pushes and pops need not balance exactly.
  if (stack.empty()) return;
  if (stack.back().first) stack.back().first->Release();
  stack.pop_back();
}

VQ7Pointer* VDBLanguageContext::GetSelfPointer() {
  auto& stack = GetParentOwner()->fSelfStack;
  return stack.empty() ? nullptr : stack.back().first;
}

VFormObject* VDBLanguageContext::GetSelfObject() {
  auto& stack = GetParentOwner()->fSelfStack;
  return stack.empty() ? nullptr : stack.back().second;
}

void VDBLanguageContext::PushDebugLoggerState(VDebugLoggerInfo* state) {
  // Each state pushed is retained here; any states still on the stack are released by the
  // destructor.
  if (!state) return;
  GetServiceKind(EServiceKind::kDebugLoggerInfo).retain(state);
  GetParentOwner()->fDebugLoggerStates.push_back(state);
}

VDebugLoggerInfo* VDBLanguageContext::PopDebugLoggerState() {
  auto& states = GetParentOwner()->fDebugLoggerStates;
  // Pop does not release the state, so the reference taken at push passes to the caller.
  if (states.empty()) return nullptr;
  VDebugLoggerInfo* state = states.back();
  states.pop_back();
  return state;
}

void VDBLanguageContext::AddPendingError(kelp::VErrorBase* error) {
  // Null errors are ignored; errors are kept on the host until ThrowPendingErrorsIfNecessary
  // pushes them to the task.
  if (error) GetParentOwner()->fPendingErrors.emplace_back(kelp::VRefPtr<kelp::VErrorBase>(error));
}

bool VDBLanguageContext::ThrowPendingErrorsIfNecessary() {
  VDBLanguageContext* host = GetParentOwner();
  // While an error callback is running, pending errors are held back and kept for a later call.
  if (host->fPendingErrors.empty() || IsExecutingOnErrorCallback()) return false;
  {
    // The installer's scope ends before the list is emptied, so all errors are pushed inside one
    // installed error context.
    kelp::StErrorContextInstaller installer(true);
    for (auto& error : host->fPendingErrors) kelp::VTask::GetCurrent()->PushError(error.Get());
  }
  while (!host->fPendingErrors.empty()) host->fPendingErrors.pop_back();
  // True only when errors were actually pushed to the task.
  return true;
}

int16_t VDBLanguageContext::ExecuteCommand(runtimeq7Link* link) {
  // The debug log's entry for the command joins here when the debugger's log exists.
  int32_t n = link ? link->fCommandNumber : 0;
  // Valid numbers run from 1 to fCommandCount and the table is zero-based: with 300 commands,
  // number 300 calls entry 299, while 0, a negative number or a null link reports an unknown
  // command.
  if (n < 1 || uint64_t(n) > fCommandCount) {
    zsyntax(kErrorQ7UnknownCommand, link);
  } else {
    fCommandTable[n - 1](link);
  }
  // The error stack is checked after every command, including an unknown one, so its error is
  // handled the same way.
  return CheckErrorStack();
}

int16_t runtimeq7(runtimeq7Link* link) {
  // Without a block or a language context, the error is reported and returned directly, skipping
  // CheckErrorStack.
  VDBLanguageContext* context = link && link->fBlock ? link->fBlock->GetLanguageContext() : nullptr;
  if (!context) {
    zsyntax(kErrorQ7UnknownCommand, link);
    return kErrorQ7UnknownCommand;
  }
  return context->ExecuteCommand(link);
}

int16_t VDBLanguageContext::CheckErrorStack(bool handle) {
  VDBLanguageContext* host = GetParentOwner();
  kelp::VTask* task = kelp::VTask::GetCurrent();
  kelp::VErrorContext& errors = task->GetErrorContext();
  if (errors.IsEmpty()) {
    // The common case, after every command: nothing failed. The language error is still cleared
    // where errors would have been shown, as below.
    if (host->fLanguageError != 0 && !host->IsOnErrorCallbackEnabled() && !task->IsDying()) host->fLanguageError = 0;
    return 0;
  }
  // Errors are shown to the user unless an error method takes them or the task is ending.
  bool show = !host->IsOnErrorCallbackEnabled() && !task->IsDying();
  int16_t code = 0;
  if (show) {
    // Only a language process shows errors, and not while an error disabler of it lives.
    VLanguageProcess* process = GetCurrentLanguageProcess();
    show = process && process->GetErrorDisablerDepth() == 0;
  }
  // A shown error yields 0, or the aborted code if the host is aborting; otherwise the task's
  // errors are copied and their code derived.
  if (show) {
    DisplayErrorDialog(this);
    code = host->IsAborting() ? kErrQ7Aborted : 0;
  } else {
    code = CopyTaskErrorContext();
  }
  // The task's errors are cleared in both cases; CopyTaskErrorContext has already kept a copy on
  // the host.
  errors.Clear();
  // When nothing is shown and no code results, the earlier language error is left as it was.
  if (code != 0 || show) host->fLanguageError = code;
  // With handle false, a nonzero code is returned without running the callback or aborting.
  if (code == 0 || !handle) return code;
  // A nonzero code goes to the error callback when one is enabled and no abort is under way, and
  // the command counts as succeeded; otherwise the context aborts and returns the aborted code.
  if (host->IsOnErrorCallbackEnabled() && !host->IsAborting()) {
    RunOnErrorCallback(code);
    return 0;
  }
  Abort(false);
  return kErrQ7Aborted;
}

void VDBLanguageContext::RunOnErrorCallback(int16_t code) {
  VDBLanguageContext* interpreted = GetContext_interpreted();
  // The check against this stops the call from recursing into itself when this context is its own
  // interpreted context; with no other interpreted context, nothing runs.
  if (interpreted && interpreted != this) interpreted->RunOnErrorCallback(code);
}

int16_t VDBLanguageContext::CopyTaskErrorContext() {
  VDBLanguageContext* host = GetParentOwner();
  const kelp::VErrorContext& errors = kelp::GetCurrentErrorContext();
  if (errors.IsEmpty()) {
    host->fLastErrorContext.reset();
    return 0;
  }
  // The copy keeps the errors alive after the task's error context is cleared, and its code
  // becomes the command's result.
  host->fLastErrorContext = std::make_unique<kelp::VErrorContext>(errors);
  return GetErrorQ7FromErrorContext(host->fLastErrorContext.get());
}

int32_t VDBLanguageContext::FlattenVariableName(uint8_t scope, const unsigned char* name, bool, unsigned char* out,
                                                int32_t capacity, int32_t& length) {
  // The boolean flag is ignored; only the base encoding is used.
  return FlattenVariableNameBase(scope, name, out, capacity, length);
}

bool VDBLanguageContext::UnflattenVariableName(const unsigned char* in, int32_t length, int32_t& used,
                                               uint8_t& scope, unsigned char* name, int32_t capacity, bool) {
  return UnflattenVariableNameBase(in, length, used, scope, name, capacity);
}

void VDBLanguageContext::CopyVariableValue(uint8_t, const kelp::VString&, int32_t, int32_t, ChampVar& out) {
  BuildEmptyCV(kCV_Undefined, 0, out);
}

StLanguageContextErrorDisabler::StLanguageContextErrorDisabler(VDBLanguageContext* context)
    : fContext(context),
      fProcess(GetCurrentLanguageProcess()),
      fErrors(std::make_unique<kelp::StErrorContextInstaller>(false)) {
  // While the guard lives, the raised disabler depth stops CheckErrorStack from showing dialogs,
  // and plug-in calls do not close the trace.
  if (fProcess) {
    fProcess->Retain();
    fCloseTrace = fProcess->GetCloseTraceBeforePluginCalls();
    fProcess->SetCloseTraceBeforePluginCalls(0);
    fProcess->RaiseErrorDisablerDepth();
  }
  if (!fContext) return;
  // The callback is enabled with an empty method name, so errors are recorded rather than shown;
  // the caller's name and flag are saved for the destructor.
  fMethodEnabled = fContext->IsOnErrorCallbackEnabled();
  fContext->SetOnErrorCallbackEnabled(true);
  fContext->GetOnErrorCallback(fMethodName);
  fContext->SetOnErrorCallback(kelp::VString());
  fContext->SetError(0);
}

StLanguageContextErrorDisabler::~StLanguageContextErrorDisabler() {
  // What was silenced stays silent: the caller has read the error before the guard ends.
  if (fContext) {
    // Restores what the constructor changed; the close-trace setting is normalised to 0 or 1. The
    // fErrors installer, as a member, is destroyed only after this body has run.
    fContext->SetError(0);
    fContext->SetOnErrorCallback(fMethodName);
    fContext->SetOnErrorCallbackEnabled(fMethodEnabled);
  }
  if (fProcess) {
    fProcess->SetCloseTraceBeforePluginCalls(fCloseTrace != 0 ? 1 : 0);
    fProcess->LowerErrorDisablerDepth();
    fProcess->Release();
  }
}

namespace {

// The task data key under which the calling task's process is found (borrowed).
kelp::VTaskDataKey CurrentProcessKey() {
  static const kelp::VTaskDataKey key = kelp::VTask::CreateDataKey();
  return key;
}

// Acquire and release ordering mean a finder stored on one thread is seen fully set up by a thread
// that loads it.
std::atomic<VLanguageProcess* (*)(int32_t)> sProcessFinder{nullptr};

}  // namespace

VLanguageProcess* RetainLanguageProcess(int32_t number) {
  VLanguageProcess* (*retain)(int32_t) = sProcessFinder.load(std::memory_order_acquire);
  // Returns null until SetLanguageProcessFinder has installed a finder.
  return retain ? retain(number) : nullptr;
}

void SetLanguageProcessFinder(VLanguageProcess* (*retain)(int32_t)) {
  sProcessFinder.store(retain, std::memory_order_release);
}

VLanguageProcess* GetCurrentLanguageProcess() {
  return static_cast<VLanguageProcess*>(kelp::VTask::GetCurrent()->GetData(CurrentProcessKey()));
}

void SetCurrentLanguageProcess(VLanguageProcess* process) {
  kelp::VTask::GetCurrent()->SetData(CurrentProcessKey(), process);
}

bool RunsLanguageProcess() { return GetCurrentLanguageProcess() != nullptr; }

VDBBaseContext* GetCurrentProcessBaseContext() {
  VLanguageProcess* process = GetCurrentLanguageProcess();
  return process ? process->GetProcessBaseContext() : nullptr;
}

VDBLanguageContext* GetCurrentProcessLanguageContext() {
  VLanguageProcess* process = GetCurrentLanguageProcess();
  return process ? process->GetProcessLanguageContext() : nullptr;
}

int32_t GetCurrentProcessErrorDisablerDepth() {
  VLanguageProcess* process = GetCurrentLanguageProcess();
  // -1 tells a task without a process apart from one whose depth is 0.
  return process ? process->GetErrorDisablerDepth() : -1;
}
