// The interpreted language: VDBLanguageRoot_interpreted (one per database whose methods are
// interpreted), VDBLanguageContext_interpreted (one per process) and cctLink, the frame of one
// interpreted method execution. DoExecute turns a call into a frame with fresh locals on the
// process's call stack and runs the line loop (cct_interpreted) over the method's lines.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/value/champvar.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/syntax/tokens/method_tokens.h"

class AStack;
class VQ7Pointer;
class calcblock;
class VCodeDescriptor;
class VQ7Database;
class VQ7Variables;
class VStrataTableProxy;
struct calcrec;
struct champoper;

// The frame of one interpreted method execution: built in automatic storage by DoExecute, listed on
// the call stack while the call runs.
class AStack;
class VPreparedMethod;
class VQ7Variable;
class VQ7Variables;

struct cctLink {
  VDBLanguageContext* fContext = nullptr;  // the context that runs the method
  int32_t fCurrentLine = 0;                // from 1; the loop stops at 0 or past fLineCount
  int16_t fReadPosition = 0;               // next token of the current line (counted loop head)
  calcrec** fLine = nullptr;               // the current line
  ChampVar fWork;                          // value of the condition or expression of a control line
  const champoper* fToken = nullptr;       // token last read by the line loop
  char** fCode = nullptr;                  // the method's lines (slots of line handles), borrowed
  int32_t fLineCount = 0;
  int16_t fFormatVersion = 13;             // the tokens' format version
  int16_t fRootTableNumber = 0;            // from the block
  VStrataTableProxy* fDefaultTable = nullptr;  // from the block
  calcblock* fBlock = nullptr;             // the block of this call
  uint32_t fFormEvent = 0;                 // from the block
  uint8_t fStepOver = 0;                   // debugger step-over request
  int32_t fStepOut = 0;                    // debugger step-out marker
  char** fParameterCells = nullptr;        // from the block: cell 0 $0, cells 1..n $1..$n
  int32_t fParameterCount = 0;             // from the block
  int32_t fMethodNumber = 0;               // the descriptor's code ID
  const VPreparedMethod* fPrepared = nullptr;  // kept with the lines (borrowed); null: read the lines
  // The call's variables by slot (VPreparedMethod::SlotAt): each slot keeps the variable its name
  // found, resolved once per call, while no variable was removed from the table it was found in (the
  // table's count of removals is its stamp); a local's slot serves only while the frame is the
  // innermost of its stack. The tables: 0 the frame's own locals, 1 the process variables, 2 the
  // interprocess variables (null until a slot of that scope is kept).
  VQ7Variables* fLocals = nullptr;         // the frame's own locals (borrowed)
  AStack* fStack = nullptr;                // the stack the frame is pushed on (borrowed)
  VQ7Variable** fSlots = nullptr;          // fSlotCount entries, null until found
  int32_t fSlotCount = 0;
  VQ7Variables* fSlotTables[3] = {};       // the table of each scope's kept slots (borrowed)
  uint32_t fSlotRemovals[3] = {};          // each table's removal count when its slots were kept

  // Line n (from 1) of the method; null outside 1..fLineCount. Inline: read for every line run.
  calcrec** GetLine(int32_t n) const {
    if (!fCode || n < 1 || n > fLineCount) return nullptr;
    calcrec** line;
    std::memcpy(&line, *fCode + int64_t(n - 1) * int64_t(sizeof line), sizeof line);
    return line;
  }
};

class VDBLanguageRoot_interpreted : public VDBLanguageRoot {
 public:
  // A new root (one reference) for database (may be null in tests); unicode says whether its language
  // runs in Unicode (the database's WithUnicodeLanguage).
  static VDBLanguageRoot_interpreted* Create(VQ7Database* database, VDBLanguageRoot* parent, bool unicode);

  VDBLanguageRoot_interpreted* GetRoot_interpreted() override { return this; }
  // The interprocess variables.
  VQ7Variables* GetVariables() const { return fVariables; }
  // The tolerance of real comparisons.
  void SetEpsilon(double epsilon) override { fEpsilon = epsilon; }
  double GetEpsilon() const override { return fEpsilon; }

 protected:
  VDBLanguageRoot_interpreted(VQ7Database* database, VDBLanguageRoot* parent, bool unicode);
  ~VDBLanguageRoot_interpreted() override;
  VDBLanguageContext* DoCreateContext(VDBBaseContext* baseContext, VDBLanguageContext* parent) override;

 private:
  VQ7Variables* fVariables;  // owned (one reference)
  double fEpsilon = 0.000001;
};

class VDBLanguageContext_interpreted : public VDBLanguageContext {
 public:
  VDBLanguageContext_interpreted(VDBLanguageRoot_interpreted* root, VDBBaseContext* baseContext,
                                 VDBLanguageContext* parent);

  VDBLanguageRoot_interpreted* GetRoot_interpreted() const { return fInterpretedRoot; }
  VDBLanguageContext_interpreted* GetContext_interpreted() override { return this; }

  // ----- Variables by scope: 0 the locals of the stack frame numbered stamp (0 the innermost), 1
  // the process table, 2 the root's interprocess table (none in a preemptive context).
  VQ7Variables* GetVariables(uint8_t scope, uint32_t stamp) const;
  bool GetContextVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp, ChampVar* cell,
                          bool* typeFrozen) override;
  int32_t SetContextVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp, const ChampVar* value,
                             uint32_t options) override;
  int32_t ReplaceContextVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp,
                                 const ChampVar* value) override;
  // Declares a variable of the innermost frame (scope 0), the process or the interpreted root with a
  // frozen kind; -1 when no table holds that scope.
  int32_t DefineVariable(uint8_t scope, const kelp::VString& name, uint8_t kind, int16_t declaredLength) override;
  // The address of the variable's value cell, or null.
  ChampVar* GetContextVariableValue(uint8_t scope, const kelp::VString& name, uint32_t stamp) override;
  uint32_t GetContextVariableStamp(uint8_t scope, const kelp::VString& name, uint32_t stamp) override;
  bool GetContextVariableDimmed(uint8_t scope, const kelp::VString& name, uint32_t stamp, bool* dimmed) override;
  int32_t SetContextVariableDimmed(uint8_t scope, const kelp::VString& name, uint32_t stamp, bool dimmed) override;
  // Freezes the variable's kind as it stands; -1 when there is no such variable.
  int32_t FreezeVariableDataType(uint8_t scope, const kelp::VString& name) override;
  void CopyVariableValue(uint8_t scope, const kelp::VString& name, int32_t index, int32_t index2,
                         ChampVar& out) override;

  // ----- Pointers to variables
  // A new pointer (one reference) to variable name of scope, bound to the innermost frame for a local
  // (the context's frames are the only ones a local can be found in); null for an empty name.
  VQ7Pointer* CreateVariablePointer(uint8_t scope, const kelp::VString& name, int32_t index,
                                    int32_t index2) override;
  // The parts of a legacy pointer record to a variable: its scope, its name as a length-prefixed
  // string cut to fit nameSize bytes, and its element index. False for a record of a table or field.
  bool ResolveVariablePointer(const pointeurrec& record, uint8_t& scope, unsigned char* name, int32_t nameSize,
                              int32_t& index) override;

  // ----- Execution
  int16_t DoExecute(calcblock& block, VCodeDescriptor* descriptor) override;
  // Runs formula in the innermost frame when it belongs to block (so that it sees the frame's
  // parameters), else on the block alone; result null for a statement. Answers the error.
  int16_t DoExecuteFormulaInContext(calcblock& block, calcrec** formula, ChampVar* result) override;
  // The database's ExecuteOnErrorCallback with the host context.
  void RunOnErrorCallback(int16_t code) override;
  // Runs formula in frame link as if it were the innermost; 0 without running when link is not on
  // the stack.
  int16_t ExecuteFormulaInArbitraryStackFrame(cctLink* link, calcrec** formula, ChampVar* result);
  AStack* GetStack() const { return fStack; }
  // The innermost frame number; 0 when the stack is empty.
  uint32_t GetCurrentStackStamp() const;
  void AbortContext() override;

  // ----- Debugger queries on the innermost frame.
  bool GetCurrentMethodName(kelp::VString& name, bool decorated, int32_t* line) override;
  bool GetCurrentMethodID(int32_t& id) override;
  VCodeDescriptor* RetainCurrentCodeDescriptor(int32_t* line) override;
  bool GetCurrentFormula(kelp::VString& text) override;
  // There is no debugger yet: nothing can be traced. The innermost code may be edited when its
  // descriptor allows it; false with no method running.
  bool CanTrace() const override { return false; }
  bool CanEdit() const override;

  // ----- Value cells for command arguments, recycled (at most kMaxFreeCells kept). The content of a
  // cell given out is not initialised; the caller disposes of a cell's payload before freeing it.
  static constexpr size_t kMaxFreeCells = 20;
  ChampVar* AllocateChampvar();
  void FreeChampvar(ChampVar* cell);
  size_t GetFreeCellCount() const { return fFreeCells.size(); }

  // ----- Local variable tables, recycled: the table of a call that nothing else holds any more is
  // emptied and given to the next call (at most kMaxSpareLocals kept, enough for recursion).
  static constexpr size_t kMaxSpareLocals = 32;

 protected:
  ~VDBLanguageContext_interpreted() override;

 private:
  VDBLanguageRoot_interpreted* fInterpretedRoot;  // the root (the base retains it)
  std::vector<ChampVar*> fFreeCells;              // idle cells
  std::vector<VQ7Variables*> fSpareLocals;        // empty tables of this policy, one reference each
  VQ7Variables* TakeLocals();
  void GiveBackLocals(VQ7Variables* locals);
  void ForgetTokenMemos();
  VQ7Variables* fProcessVariables;                // owned (one reference)
  AStack* fStack;                                 // retained; shared with the parent context
  // The shared code of the methods the running execution called, by method number modulo the count:
  // a call per iteration would otherwise look in the database's shared cache (a lock and a search)
  // every time. Forgotten when the outermost call of this context ends, so nothing is kept between
  // executions (a database may close then).
  static constexpr int32_t kTokenMemos = 8;
  VSharedTokensMemo fTokenMemos[kTokenMemos];
  int32_t fRunningCalls = 0;                      // DoExecute calls of this context under way
};
