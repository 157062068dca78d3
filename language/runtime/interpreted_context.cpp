// The interpreted root and context: variables by scope, the call stack, DoExecute and the formula
// entries, the debugger's queries and the cell free list.
#include "language/runtime/interpreted_context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "structure/q7_database.h"
#include "language/runtime/astack.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/fast_lines.h"
#include "language/runtime/line_loop.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/prepared_method.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/variables.h"
#include "language/syntax/parser/tokens_to_text.h"
#include "language/syntax/tokens/method_tokens.h"
#include "platform/basalt/vtask.h"
#include "language/runtime/database_language.h"

namespace {

// What the database's method loader answers when no code is stored under the identifier.
constexpr int16_t kMissingTokens = -5;

}  // namespace

// ------------------------------------------------------------------------------------------------
// Root

VDBLanguageRoot_interpreted* VDBLanguageRoot_interpreted::Create(VQ7Database* database, VDBLanguageRoot* parent,
                                                                 bool unicode) {
  return new VDBLanguageRoot_interpreted(database, parent, unicode);
}

VDBLanguageRoot_interpreted::VDBLanguageRoot_interpreted(VQ7Database* database, VDBLanguageRoot* parent, bool unicode)
    : VDBLanguageRoot(database, parent, unicode), fVariables(new VQ7Variables(unicode)) {}

VDBLanguageRoot_interpreted::~VDBLanguageRoot_interpreted() { fVariables->Release(); }

VDBLanguageContext* VDBLanguageRoot_interpreted::DoCreateContext(VDBBaseContext* baseContext,
                                                                 VDBLanguageContext* parent) {
  return new VDBLanguageContext_interpreted(this, baseContext, parent);
}

// ------------------------------------------------------------------------------------------------
// Context

VDBLanguageContext_interpreted::VDBLanguageContext_interpreted(VDBLanguageRoot_interpreted* root,
                                                               VDBBaseContext* baseContext, VDBLanguageContext* parent)
    : VDBLanguageContext(root, baseContext, parent),
      fInterpretedRoot(root),
      fProcessVariables(new VQ7Variables(root->WithUnicodeLanguage())),
      fStack(nullptr) {
  // A component's context shares the call stack of the context it was made for, so that the stack
  // lists every method the process runs.
  VDBLanguageContext_interpreted* shared = parent ? parent->GetContext_interpreted() : nullptr;
  if (shared) {
    fStack = shared->fStack;
    fStack->Retain();
  } else {
    fStack = new AStack();
  }
}

VDBLanguageContext_interpreted::~VDBLanguageContext_interpreted() {
  ForgetTokenMemos();
  for (ChampVar* cell : fFreeCells) std::free(cell);
  for (VQ7Variables* locals : fSpareLocals) locals->Release();
  fProcessVariables->Release();
  fStack->Release();
}

VQ7Variables* VDBLanguageContext_interpreted::GetVariables(uint8_t scope, uint32_t stamp) const {
  switch (scope) {
    case 0:
      return fStack->GetLocals(stamp);
    case 1:
      return fProcessVariables;
    case 2:
      return IsPreemptive() ? nullptr : fInterpretedRoot->GetVariables();
    default:
      return nullptr;
  }
}

bool VDBLanguageContext_interpreted::GetContextVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp,
                                                        ChampVar* cell, bool* typeFrozen) {
  VQ7Variables* table = GetVariables(scope, stamp);
  if (!table) return VDBLanguageContext::GetContextVariable(scope, name, stamp, cell, typeFrozen);
  return table->GetValue(GetCollator(), name, cell, typeFrozen, nullptr, nullptr);
}

int32_t VDBLanguageContext_interpreted::SetContextVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp,
                                                           const ChampVar* value, uint32_t options) {
  VQ7Variables* table = GetVariables(scope, stamp);
  if (!table) return -1;
  return table->SetValue(GetCollator(), name, value, options, nullptr, nullptr);
}

int32_t VDBLanguageContext_interpreted::ReplaceContextVariable(uint8_t scope, const kelp::VString& name,
                                                               uint32_t stamp, const ChampVar* value) {
  VQ7Variables* table = GetVariables(scope, stamp);
  if (!table) return -1;
  if (!value) return table->SetValue(GetCollator(), name, nullptr, kSetValueTouchAlways, nullptr, nullptr);
  return table->ReplaceValue(GetCollator(), name, value, nullptr, nullptr);
}

int32_t VDBLanguageContext_interpreted::DefineVariable(uint8_t scope, const kelp::VString& name, uint8_t kind,
                                                       int16_t declaredLength) {
  VQ7Variables* table = GetVariables(scope, 0);
  return table ? table->DefineVariable(GetCollator(), name, kind, declaredLength) : -1;
}

int32_t VDBLanguageContext_interpreted::FreezeVariableDataType(uint8_t scope, const kelp::VString& name) {
  VQ7Variables* table = GetVariables(scope, 0);
  ChampVar* cell = table ? table->GetVariableAttributedValue(GetCollator(), name) : nullptr;
  if (!cell) return -1;
  return table->DefineVariable(GetCollator(), name, cell->kind, 0);
}

ChampVar* VDBLanguageContext_interpreted::GetContextVariableValue(uint8_t scope, const kelp::VString& name,
                                                                  uint32_t stamp) {
  VQ7Variables* table = GetVariables(scope, stamp);
  return table ? table->GetVariableAttributedValue(GetCollator(), name) : nullptr;
}

uint32_t VDBLanguageContext_interpreted::GetContextVariableStamp(uint8_t scope, const kelp::VString& name,
                                                                uint32_t stamp) {
  VQ7Variables* table = GetVariables(scope, stamp);
  ChampVar shared;
  uint32_t modified = 0;
  if (!table || !table->GetValue(GetCollator(), name, &shared, nullptr, nullptr, &modified)) return 0;
  return modified;
}

bool VDBLanguageContext_interpreted::GetContextVariableDimmed(uint8_t scope, const kelp::VString& name, uint32_t stamp,
                                                              bool* dimmed) {
  VQ7Variables* table = GetVariables(scope, stamp);
  *dimmed = false;
  return table && table->GetValue(GetCollator(), name, nullptr, nullptr, dimmed, nullptr);
}

int32_t VDBLanguageContext_interpreted::SetContextVariableDimmed(uint8_t scope, const kelp::VString& name,
                                                                uint32_t stamp, bool dimmed) {
  VQ7Variables* table = GetVariables(scope, stamp);
  return table ? table->SetValue(GetCollator(), name, nullptr, 0, &dimmed, nullptr) : -1;
}

void VDBLanguageContext_interpreted::CopyVariableValue(uint8_t scope, const kelp::VString& name, int32_t index,
                                                       int32_t index2, ChampVar& out) {
  ChampVar shared;
  BuildEmptyCV(kCV_Undefined, 0, out);
  if (!GetContextVariable(scope, name, 0, &shared, nullptr)) return;
  if (index < 0 || !IsArrayKind(shared.kind)) {
    copycv(shared, out);
    return;
  }
  // An element, read without a line to raise errors on (a copy for a pointer's value).
  gettabvar(&shared, &out, nullptr, index, index2);
}

uint32_t VDBLanguageContext_interpreted::GetCurrentStackStamp() const { return fStack->GetCurrentStackFrameID(); }

void VDBLanguageContext_interpreted::AbortContext() { VDBLanguageContext::AbortContext(); }

// ------------------------------------------------------------------------------------------------
// Pointers

VQ7Pointer* VDBLanguageContext_interpreted::CreateVariablePointer(uint8_t scope, const kelp::VString& name,
                                                                  int32_t index, int32_t index2) {
  if (name.IsEmpty()) return nullptr;
  // A local belongs to the frame it was taken in; other variables are found in every frame.
  int32_t frame = scope == 0 ? int32_t(GetCurrentStackStamp()) : 0;
  return VQ7Pointer::CreateVariablePointer(scope, name, index, index2, frame);
}

bool VDBLanguageContext_interpreted::ResolveVariablePointer(const pointeurrec& record, uint8_t& scope,
                                                            unsigned char* name, int32_t nameSize, int32_t& index) {
  if (record.kind == 0 || nameSize < 1) return false;
  scope = record.scope;
  index = record.index;
  int32_t length = std::min<int32_t>(record.name[0], 31);
  if (length > nameSize - 1) length = nameSize - 1;
  name[0] = uint8_t(length);
  std::memcpy(name + 1, record.name + 1, size_t(length));
  return true;
}

// ------------------------------------------------------------------------------------------------
// Execution

namespace {

// One execution of the process, for the unwinding from a full stack.
class StExecution {
 public:
  explicit StExecution(VDBLanguageContext* context) : fContext(context) { fContext->BeginExecution(); }
  ~StExecution() { fContext->EndExecution(); }
  StExecution(const StExecution&) = delete;
  StExecution& operator=(const StExecution&) = delete;

 private:
  VDBLanguageContext* fContext;
};

// Whether a line starting with a token of kind may have a fast statement form (its target).
inline bool MayBeFastStatement(uint8_t kind) { return kind == kToken_LocalVariable || kind == kToken_Parameter; }

// The method of frame, as cct_interpreted runs it, when it starts with a line that may be a fast
// statement: its lines are run here, one after the other, while each is a statement that runs fast,
// with the checks the line loop makes around every line; the first line that is not (a control line,
// a comment, a line the fast form gives up, an error to take) is handed over to the line loop, which
// carries on from there. A small callee made of fast statements then runs without the loop's set-up
// and dispatch. Out of line: DoExecute stays as small as it was for the methods that do not start so.
__attribute__((noinline)) int16_t RunFastStatements(cctLink& frame) {
  const VPreparedMethod* prepared = frame.fPrepared;
  VDBLanguageContext* context = frame.fContext;
  VDBLanguageContext* owner = context->GetParentOwner();
  owner->SetError(0);
  kelp::VTask* task = kelp::VTask::GetCurrent();
  for (int32_t line = 1; line <= frame.fLineCount; ++line) {
    if (!MayBeFastStatement(prepared->FirstKind(line))) return cct_interpreted_from(frame, line, LineResume::kStart);
    // What the loop does before every line.
    context->CheckTaskThingsToDo(task);
    if (frame.fBlock) frame.fBlock->fEditRequest = 0;
    frame.fCurrentLine = line;
    frame.fLine = frame.GetLine(line);
    frame.fReadPosition = 0;
    const VFastLine* fast = owner->GetError() == 0 ? prepared->GetFastLine(line, frame.fLine, false) : nullptr;
    // Given up with nothing changed: the loop runs the line the general way.
    if (!fast || !fast->RunStatement(frame, line)) return cct_interpreted_from(frame, line, LineResume::kChecked);
    // What the loop does after a statement run fast; an error left (by a call, or an abort) is the
    // loop's to take, the error method's call included.
    testeditproc(&frame);
    frame.fCurrentLine = line + 1;
    if (owner->GetError() != 0) return cct_interpreted_from(frame, line, LineResume::kRan);
  }
  return owner->GetError();
}

// The method of frame, as cct_interpreted runs it.
inline int16_t RunMethodLines(cctLink& frame) {
  const VPreparedMethod* prepared = frame.fPrepared;
  // A method that does not start with such a statement goes to the loop at once.
  if (!prepared || frame.fLineCount <= 0 || !MayBeFastStatement(prepared->FirstKind(1)) || !VFastLine::IsEnabled())
    return cct_interpreted(frame);
  return RunFastStatements(frame);
}

}  // namespace

int16_t VDBLanguageContext_interpreted::DoExecute(calcblock& block, VCodeDescriptor* descriptor) {
  StExecution execution(this);
  int32_t methodNumber = descriptor ? descriptor->GetCodeID() : 0;
  VQ7Database* database = descriptor ? descriptor->GetDatabase() : nullptr;
  // A database method is named by its number; its code is stored under its design-object ID.
  if (database && descriptor->GetCodeType() == kCodeTypeDatabaseMethod)
    methodNumber = database->GetDatabaseMethodID(int16_t(methodNumber));
  int16_t loadError = 0;
  // The lines are shared with every other call of the method, in this process and others. Borrowed
  // from the memo when it holds them (a reference taken and dropped per call costs two locked
  // operations): the memo stays pinned, so it keeps them, until this call gives them back.
  VSharedTokensMemo& memo = fTokenMemos[uint32_t(methodNumber) % kTokenMemos];
  bool pinned = false;
  VQ7Tokens* tokens = (database && methodNumber != 0)
                          ? BorrowSharedMethodTokens(database, methodNumber, &loadError, memo, &pinned)
                          : nullptr;
  if (!tokens) {
    GetParentOwner()->SetError(0);
    // A method whose code is stored but cannot be read (or a database method listed without its code)
    // is skipped, never silently.
    bool databaseMethod = descriptor && descriptor->GetCodeType() == kCodeTypeDatabaseMethod;
    if (database && methodNumber != 0 && (loadError != kMissingTokens || databaseMethod)) {
      kelp::VString name;
      descriptor->GetLabelString(name, false);
      std::fprintf(stderr, "Q7: the method %s cannot be run: its code is %s (error %d); it is skipped\n",
                   name.ToUTF8().c_str(), loadError == kMissingTokens ? "missing" : "damaged", int(loadError));
    }
    return methodNumber == 0 ? 0 : loadError;
  }

  cctLink frame;
  frame.fContext = this;
  frame.fCode = tokens->GetLines();
  frame.fLineCount = tokens->GetCount();
  frame.fFormatVersion = tokens->GetVersion();
  frame.fRootTableNumber = block.fRootTableNumber;
  frame.fDefaultTable = block.fDefaultTable;
  frame.fFormEvent = block.fFormEvent;
  frame.fParameterCells = block.fParameterCells;
  frame.fParameterCount = block.fParameterCount;
  frame.fBlock = &block;
  frame.fMethodNumber = methodNumber;
  frame.fPrepared = VPreparedMethod::Get(tokens);
  BuildEmptyCV(kCV_Undefined, 0, frame.fWork);

  // Fresh locals for every call, recursive ones included.
  VQ7Variables* locals = TakeLocals();
  constexpr int32_t kInlineSlots = 16;
  // Only the slots the method has are read: zeroing all of them costs more than a small method's line.
  VQ7Variable* inlineSlots[kInlineSlots];
  std::unique_ptr<VQ7Variable*[]> slots;
  frame.fLocals = locals;
  frame.fSlotTables[0] = locals;
  frame.fSlotRemovals[0] = locals->GetRemovalCount();
  frame.fStack = fStack;
  frame.fSlotCount = frame.fPrepared ? frame.fPrepared->GetSlotCount() : 0;
  if (frame.fSlotCount > kInlineSlots) slots.reset(new VQ7Variable*[size_t(frame.fSlotCount)]());
  if (frame.fSlotCount <= kInlineSlots) std::fill_n(inlineSlots, frame.fSlotCount, nullptr);
  frame.fSlots = frame.fSlotCount > kInlineSlots ? slots.get() : inlineSlots;
  fStack->PushCctLink(&frame, locals, descriptor);
  calcblock* previous = SwapCalcBlock(&block);
  ++fRunningCalls;
  int16_t result = RunMethodLines(frame);
  SwapCalcBlock(previous);
  fStack->PopCctLink(&frame);
  GiveBackLocals(locals);
  if (pinned) {
    memo.Unpin();
  } else {
    tokens->Release();
  }
  if (--fRunningCalls == 0) ForgetTokenMemos();
  return result;
}

void VDBLanguageContext_interpreted::ForgetTokenMemos() {
  for (VSharedTokensMemo& memo : fTokenMemos) memo.Forget();
}

VQ7Variables* VDBLanguageContext_interpreted::TakeLocals() {
  const bool unicode = fInterpretedRoot->WithUnicodeLanguage();
  while (!fSpareLocals.empty()) {
    VQ7Variables* locals = fSpareLocals.back();
    fSpareLocals.pop_back();
    if (locals->GetUnicodePolicy() == unicode) return locals;
    locals->Release();  // kept under the other policy
  }
  return new VQ7Variables(unicode);
}

void VDBLanguageContext_interpreted::GiveBackLocals(VQ7Variables* locals) {
  // A table someone still holds (a pointer's frame, a debugger) goes with its last reference.
  if (locals->GetRefCount() != 1 || fSpareLocals.size() >= kMaxSpareLocals) {
    locals->Release();
    return;
  }
  locals->Clear();
  fSpareLocals.push_back(locals);
}

int16_t VDBLanguageContext_interpreted::DoExecuteFormulaInContext(calcblock& block, calcrec** formula,
                                                                 ChampVar* result) {
  StExecution execution(this);
  cctLink* innermost = fStack->GetCurrentLink();
  int16_t error;
  if (innermost && innermost->fBlock == &block) {
    calculLink link(innermost, formula);
    error = link.Execute(result);
  } else {
    calculLink link(&block, formula);
    error = link.Execute(result);
  }
  if (error != 0 && IsOnErrorCallbackEnabled() && !IsAborting() && !kelp::VTask::GetCurrent()->IsDying()) {
    VQ7Database* database = GetRoot() ? GetRoot()->GetDatabase() : nullptr;
    if (database) ExecuteOnErrorCallback(database, GetParentOwner(), error);
  }
  return error;
}

void VDBLanguageContext_interpreted::RunOnErrorCallback(int16_t code) {
  VQ7Database* database = GetRoot() ? GetRoot()->GetDatabase() : nullptr;
  if (database) ExecuteOnErrorCallback(database, GetParentOwner(), code);
}

int16_t VDBLanguageContext_interpreted::ExecuteFormulaInArbitraryStackFrame(cctLink* frame, calcrec** formula,
                                                                           ChampVar* result) {
  AStack* clone = fStack->Clone(frame);
  if (!clone) return 0;
  AStack* own = fStack;
  fStack = clone;
  calculLink link(frame->fBlock, formula);
  int16_t error = link.Execute(result);
  fStack = own;
  clone->Release();
  return error;
}

// ------------------------------------------------------------------------------------------------
// Debugger queries

bool VDBLanguageContext_interpreted::GetCurrentMethodName(kelp::VString& name, bool decorated, int32_t* line) {
  AStack::Entry entry;
  if (!fStack->GetStackDesc(fStack->GetCount() - 1, entry)) {
    name.Clear();
    if (line) *line = 0;
    return false;
  }
  if (entry.fDescriptor) {
    entry.fDescriptor->GetLabelString(name, decorated);
  } else {
    name.Clear();
  }
  if (line) *line = entry.fLink->fCurrentLine;
  return true;
}

bool VDBLanguageContext_interpreted::GetCurrentMethodID(int32_t& id) {
  cctLink* frame = fStack->GetCurrentLink();
  id = frame ? frame->fMethodNumber : 0;
  return frame != nullptr;
}

VCodeDescriptor* VDBLanguageContext_interpreted::RetainCurrentCodeDescriptor(int32_t* line) {
  AStack::Entry entry;
  if (!fStack->GetStackDesc(fStack->GetCount() - 1, entry)) return nullptr;
  if (line) *line = entry.fLink->fCurrentLine;
  if (entry.fDescriptor) entry.fDescriptor->Retain();
  return entry.fDescriptor;
}

bool VDBLanguageContext_interpreted::GetCurrentFormula(kelp::VString& text) {
  text.Clear();
  calcblock* block = GetCalcBlock();
  calcrec** line = nullptr;
  VStrataTableProxy* table = nullptr;
  if (block && block->fCurrentFormula) {
    line = block->fCurrentFormula;
    table = block->fDefaultTable;
  } else if (cctLink* frame = fStack->GetCurrentLink()) {
    line = frame->GetLine(frame->fCurrentLine);
    table = frame->fDefaultTable;
  }
  if (!line) return false;
  CTokens2Text converter(line, table, false, false, false);
  converter.GetText(text);
  return true;
}

bool VDBLanguageContext_interpreted::CanEdit() const {
  AStack::Entry entry;
  if (!fStack->GetStackDesc(fStack->GetCount() - 1, entry) || !entry.fDescriptor) return false;
  return entry.fDescriptor->IsEditionAllowed();
}

// ------------------------------------------------------------------------------------------------
// Cells

ChampVar* VDBLanguageContext_interpreted::AllocateChampvar() {
  if (fFreeCells.empty()) return static_cast<ChampVar*>(std::malloc(sizeof(ChampVar)));
  ChampVar* cell = fFreeCells.back();
  fFreeCells.pop_back();
  return cell;
}

void VDBLanguageContext_interpreted::FreeChampvar(ChampVar* cell) {
  if (!cell) return;
  if (fFreeCells.size() < kMaxFreeCells) {
    fFreeCells.push_back(cell);
  } else {
    std::free(cell);
  }
}
