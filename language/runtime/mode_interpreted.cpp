// The interpreted-mode root and context: construction of the pair over the inner interpreted objects
// and the forwarding of the operations the inner objects do.
#include "language/runtime/mode_interpreted.h"

#include "core/value/champvar.h"
#include "language/runtime/interpreted_context.h"

// ------------------------------------------------------------------------------------------------
// Root

VDBLanguageRoot_modeinterp* VDBLanguageRoot_modeinterp::Create(VQ7Database* database, VDBLanguageRoot* parent,
                                                               bool unicode) {
  // The inner root is made first; when that fails nothing else is allocated and the caller gets
  // null, so a mode root never comes out of Create without an inner root.
  VDBLanguageRoot_interpreted* inner = VDBLanguageRoot_interpreted::Create(database, parent, unicode);
  if (!inner) return nullptr;
  // The mode root takes over the single reference inner came with, and its destructor is where
  // that reference is dropped.
  return new VDBLanguageRoot_modeinterp(inner);
}

// Database, parent and the Unicode flag are read back from the inner root, so both roots report
// the same values whatever Create was given.
VDBLanguageRoot_modeinterp::VDBLanguageRoot_modeinterp(VDBLanguageRoot_interpreted* inner)
    : VDBLanguageRoot(inner->GetDatabase(), inner->GetParent(), inner->WithUnicodeLanguage()),
      fInterpretedRoot(inner) {
  fInterpretedRoot->SetOwner(this);
  _CreateSemaphoreList();
}

// The release has no null check: Create only builds a mode root around a non-null inner root.
VDBLanguageRoot_modeinterp::~VDBLanguageRoot_modeinterp() { fInterpretedRoot->Release(); }

// No copy is kept in the mode root, so a value set here is exactly what GetEpsilon later reads
// back from the inner root.
void VDBLanguageRoot_modeinterp::SetEpsilon(double epsilon) { fInterpretedRoot->SetEpsilon(epsilon); }

double VDBLanguageRoot_modeinterp::GetEpsilon() const { return fInterpretedRoot->GetEpsilon(); }

VDBLanguageContext* VDBLanguageRoot_modeinterp::DoCreateContext(VDBBaseContext* baseContext,
                                                                VDBLanguageContext* parent) {
  // The context's constructor already asks the inner root for the inner context, so by the time
  // new returns, GetContext_interpreted is either set or null.
  auto* context = new VDBLanguageContext_modeinterp(this, baseContext, parent);
  // A mode context without its inner context could run nothing: it is not handed out.
  if (!context->GetContext_interpreted()) {
    // The half-made context goes through Release like any other; with its inner pointer null, its
    // destructor has nothing further to release.
    context->Release();
    return nullptr;
  }
  return context;
}

// ------------------------------------------------------------------------------------------------
// Context

VDBLanguageContext_modeinterp::VDBLanguageContext_modeinterp(VDBLanguageRoot_modeinterp* root,
                                                             VDBBaseContext* baseContext, VDBLanguageContext* parent)
    : VDBLanguageContext(root, baseContext, parent), fModeRoot(root), fInterpretedContext(nullptr) {
  // Friendship gives direct access to the root's inner root; it is still checked for null, which
  // leaves the inner context null when there is no inner root.
  VDBLanguageRoot* inner = fModeRoot->fInterpretedRoot;
  if (!inner) return;
  // The same base context and parent are passed on, so the inner context belongs to the same
  // process and has the same parent as this one.
  VDBLanguageContext* made = inner->DoCreateContext(baseContext, parent);
  if (!made) return;
  // Only the interpreted view of what the inner root made is kept; a result without that view is
  // released at once, so its reference does not leak.
  fInterpretedContext = made->GetContext_interpreted();
  if (!fInterpretedContext) {
    made->Release();
    return;
  }
  // The owner link is set only once the inner context is known to be kept.
  fInterpretedContext->SetOwner(this);
}

VDBLanguageContext_modeinterp::~VDBLanguageContext_modeinterp() {
  // The pointer is null when construction could not make or keep an inner context; otherwise this
  // drops the reference taken in the constructor.
  if (fInterpretedContext) fInterpretedContext->Release();
}

bool VDBLanguageContext_modeinterp::GetContextVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp,
                                                       ChampVar* cell, bool* typeFrozen) {
  // Every forwarder below has this shape: without an inner context the base class's implementation
  // answers, otherwise the inner context's does, with the arguments passed unchanged.
  if (!fInterpretedContext) return VDBLanguageContext::GetContextVariable(scope, name, stamp, cell, typeFrozen);
  return fInterpretedContext->GetContextVariable(scope, name, stamp, cell, typeFrozen);
}

int32_t VDBLanguageContext_modeinterp::SetContextVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp,
                                                          const ChampVar* value, uint32_t options) {
  if (!fInterpretedContext) return VDBLanguageContext::SetContextVariable(scope, name, stamp, value, options);
  return fInterpretedContext->SetContextVariable(scope, name, stamp, value, options);
}

int32_t VDBLanguageContext_modeinterp::ReplaceContextVariable(uint8_t scope, const kelp::VString& name,
                                                              uint32_t stamp, const ChampVar* value) {
  if (!fInterpretedContext) return VDBLanguageContext::ReplaceContextVariable(scope, name, stamp, value);
  return fInterpretedContext->ReplaceContextVariable(scope, name, stamp, value);
}

ChampVar* VDBLanguageContext_modeinterp::GetContextVariableValue(uint8_t scope, const kelp::VString& name,
                                                                 uint32_t stamp) {
  if (!fInterpretedContext) return VDBLanguageContext::GetContextVariableValue(scope, name, stamp);
  return fInterpretedContext->GetContextVariableValue(scope, name, stamp);
}

uint32_t VDBLanguageContext_modeinterp::GetContextVariableStamp(uint8_t scope, const kelp::VString& name,
                                                               uint32_t stamp) {
  if (!fInterpretedContext) return VDBLanguageContext::GetContextVariableStamp(scope, name, stamp);
  return fInterpretedContext->GetContextVariableStamp(scope, name, stamp);
}

bool VDBLanguageContext_modeinterp::GetContextVariableDimmed(uint8_t scope, const kelp::VString& name, uint32_t stamp,
                                                             bool* dimmed) {
  if (!fInterpretedContext) return VDBLanguageContext::GetContextVariableDimmed(scope, name, stamp, dimmed);
  return fInterpretedContext->GetContextVariableDimmed(scope, name, stamp, dimmed);
}

int32_t VDBLanguageContext_modeinterp::SetContextVariableDimmed(uint8_t scope, const kelp::VString& name,
                                                               uint32_t stamp, bool dimmed) {
  if (!fInterpretedContext) return VDBLanguageContext::SetContextVariableDimmed(scope, name, stamp, dimmed);
  return fInterpretedContext->SetContextVariableDimmed(scope, name, stamp, dimmed);
}

int32_t VDBLanguageContext_modeinterp::FreezeVariableDataType(uint8_t scope, const kelp::VString& name) {
  if (!fInterpretedContext) return VDBLanguageContext::FreezeVariableDataType(scope, name);
  return fInterpretedContext->FreezeVariableDataType(scope, name);
}

int32_t VDBLanguageContext_modeinterp::DefineVariable(uint8_t scope, const kelp::VString& name, uint8_t kind,
                                                      int16_t declaredLength) {
  if (!fInterpretedContext) return VDBLanguageContext::DefineVariable(scope, name, kind, declaredLength);
  return fInterpretedContext->DefineVariable(scope, name, kind, declaredLength);
}

void VDBLanguageContext_modeinterp::CopyVariableValue(uint8_t scope, const kelp::VString& name, int32_t index,
                                                      int32_t index2, ChampVar& out) {
  // Returning a void call is valid C++; it ends the method so the forward below is skipped.
  if (!fInterpretedContext) return VDBLanguageContext::CopyVariableValue(scope, name, index, index2, out);
  fInterpretedContext->CopyVariableValue(scope, name, index, index2, out);
}

VQ7Pointer* VDBLanguageContext_modeinterp::CreateVariablePointer(uint8_t scope, const kelp::VString& name,
                                                                 int32_t index, int32_t index2) {
  if (!fInterpretedContext) return VDBLanguageContext::CreateVariablePointer(scope, name, index, index2);
  return fInterpretedContext->CreateVariablePointer(scope, name, index, index2);
}

bool VDBLanguageContext_modeinterp::ResolveVariablePointer(const pointeurrec& record, uint8_t& scope,
                                                           unsigned char* name, int32_t nameSize, int32_t& index) {
  // Unlike the other variable operations, there is no base fallback here: a missing inner context
  // also answers false.
  if (record.kind == 0 || !fInterpretedContext) return false;
  return fInterpretedContext->ResolveVariablePointer(record, scope, name, nameSize, index);
}

// Without an inner context, tracing and editing are reported as unavailable rather than asked of
// the base class.
bool VDBLanguageContext_modeinterp::CanTrace() const { return fInterpretedContext && fInterpretedContext->CanTrace(); }

bool VDBLanguageContext_modeinterp::CanEdit() const { return fInterpretedContext && fInterpretedContext->CanEdit(); }

void VDBLanguageContext_modeinterp::HideDebugWindow() {
  // Both hide requests are silent no-ops when there is no inner context.
  if (fInterpretedContext) fInterpretedContext->HideDebugWindow();
}

void VDBLanguageContext_modeinterp::HideDebugWindowIfIdle() {
  if (fInterpretedContext) fInterpretedContext->HideDebugWindowIfIdle();
}

bool VDBLanguageContext_modeinterp::GetCurrentMethodName(kelp::VString& name, bool decorated, int32_t* line) {
  if (!fInterpretedContext) return VDBLanguageContext::GetCurrentMethodName(name, decorated, line);
  return fInterpretedContext->GetCurrentMethodName(name, decorated, line);
}

bool VDBLanguageContext_modeinterp::GetCurrentMethodID(int32_t& id) {
  if (!fInterpretedContext) return VDBLanguageContext::GetCurrentMethodID(id);
  return fInterpretedContext->GetCurrentMethodID(id);
}

VCodeDescriptor* VDBLanguageContext_modeinterp::RetainCurrentCodeDescriptor(int32_t* line) {
  if (!fInterpretedContext) return VDBLanguageContext::RetainCurrentCodeDescriptor(line);
  return fInterpretedContext->RetainCurrentCodeDescriptor(line);
}

bool VDBLanguageContext_modeinterp::GetCurrentFormula(kelp::VString& text) {
  if (!fInterpretedContext) return VDBLanguageContext::GetCurrentFormula(text);
  return fInterpretedContext->GetCurrentFormula(text);
}

void VDBLanguageContext_modeinterp::AbortContext() {
  // Abort and its cancellation still reach the base class when there is no inner context.
  if (!fInterpretedContext) return VDBLanguageContext::AbortContext();
  fInterpretedContext->AbortContext();
}

void VDBLanguageContext_modeinterp::CancelAbortContext() {
  if (!fInterpretedContext) return VDBLanguageContext::CancelAbortContext();
  fInterpretedContext->CancelAbortContext();
}

int16_t VDBLanguageContext_modeinterp::DoExecute(calcblock& block, VCodeDescriptor* descriptor) {
  // A context made through the mode root's DoCreateContext always has an inner context, so the
  // base execution path is reached only by a context built directly through the public
  // constructor.
  if (!fInterpretedContext) return VDBLanguageContext::DoExecute(block, descriptor);
  return fInterpretedContext->DoExecute(block, descriptor);
}

int16_t VDBLanguageContext_modeinterp::DoExecuteFormulaInContext(calcblock& block, calcrec** formula,
                                                                 ChampVar* result) {
  if (!fInterpretedContext) return VDBLanguageContext::DoExecuteFormulaInContext(block, formula, result);
  return fInterpretedContext->DoExecuteFormulaInContext(block, formula, result);
}
