// VDBLanguageContext: the per-process half of the language runtime. For now the part that runs a
// command by number: the jump table chosen when the context is made, the dispatcher and the
// language error state the dispatcher leaves; the variable-name services that values carrying
// pointers to variables travel through; the routing of variables by scope to the mode context; the
// current execution block, the per-line work, the abort state and the error method that the
// interpreter's line loop relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "language/runtime/runtime_link.h"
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

class VLegacyLanguage;
struct champvar_template;
using ChampVar = champvar_template;
class calcblock;
class VCodeDescriptor;
class VDBBaseContext;
class VDBLanguageRoot;
class VDBLanguageContext_interpreted;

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
  // The host context: process-wide language state (the language error, the abort state, the current
  // block) lives there. The outermost parent; the context itself when it has none.
  VDBLanguageContext* GetParentOwner();
  // The interpreted context of this context, or null.
  virtual VDBLanguageContext_interpreted* GetContext_interpreted() { return nullptr; }
  // Binds the context to the calling task as its process's language context (calcblock::GetCurrent,
  // the stack alert). Unbind with null.
  static void SetCurrent(VDBLanguageContext* context);
  // The calling task's language context, or null.
  static VDBLanguageContext* GetCurrent();

  // ----- Variables by scope (0 local, 1 process, 2 interprocess). stamp names the stack frame of a
  // local (0 the innermost).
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
  // The same through the context that owns the variable (this one so far).
  bool GetVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp, ChampVar* cell, bool* typeFrozen) {
    return GetContextVariable(scope, name, stamp, cell, typeFrozen);
  }
  int32_t SetVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp, const ChampVar* value,
                      uint32_t options) {
    return SetContextVariable(scope, name, stamp, value, options);
  }
  int32_t ReplaceVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp, const ChampVar* value) {
    return ReplaceContextVariable(scope, name, stamp, value);
  }
  // The options of value-to-JSON conversions of the context's database (0: the defaults).
  int32_t GetJSONConversion() const { return 0; }

  // ----- Execution
  // Runs the method the descriptor names with the block; answers the language error it leaves.
  // The base context runs nothing and answers 0.
  virtual int16_t DoExecute(calcblock& block, VCodeDescriptor* descriptor);
  // Makes block the host context's current block; answers the previous one.
  calcblock* SwapCalcBlock(calcblock* block);
  calcblock* GetCalcBlock() { return GetParentOwner()->fCurrentBlock; }
  // The work of the context between two lines of code: a process asked to end starts aborting, and
  // a cooperative process gives its turn to the others.
  void CheckTaskThingsToDo();
  // The abort state of the process (on the host context).
  bool IsAborting() { return GetParentOwner()->fAborting; }
  virtual void AbortContext();
  virtual void CancelAbortContext();

  // ----- The error-handling method of the process (on the host context): its name, and whether it
  // may be called now (a name is set and it is not already running).
  void SetOnErrorMethod(const kelp::VString& name);
  void GetOnErrorMethod(kelp::VString& name) { name = GetParentOwner()->fErrorMethod; }
  bool IsOnErrorCallbackEnabled();
  void SetOnErrorCallbackRunning(bool running) { GetParentOwner()->fErrorMethodRunning = running; }

  // Runs the command of the block's command number: entry n - 1 of the context's jump table, or
  // syntax error 33 when n is below 1 or beyond the table. Answers the language error that the
  // errors left by the command stand for (CheckErrorStack), 0 when there were none.
  int16_t ExecuteCommand(runtimeq7Link* link);

  // Turns the errors left on the calling task's error stack into the context's language error: they
  // are copied into the last error context, the task's current error context is flushed, and the
  // language error becomes their number. Answers that number, 0 when the stack held no error.
  int16_t CheckErrorStack();

  // Copies the task's current errors into the last error context and answers their language error
  // number (GetErrorQ7FromErrorContext); with no error, clears the last error context and answers 0.
  int16_t CopyTaskErrorContext();

  // The process's language error: 0 none, -1000 abort.
  void SetError(int16_t error) { fLanguageError = error; }
  int16_t GetError() const { return fLanguageError; }

  // The copy of the errors taken by the last check that found some, or null.
  const kelp::VErrorContext* GetLastErrorContext() const { return fLastErrorContext.get(); }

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
  VDBLanguageRoot* fRoot = nullptr;               // retained; null for a context made without one
  VDBBaseContext* fBaseContext = nullptr;         // borrowed
  VDBLanguageContext* fParent = nullptr;          // borrowed; outlives this context
  calcblock* fCurrentBlock = nullptr;             // host context: the block of the running call
  kelp::VString fErrorMethod;                     // host context: the error-handling method's name
  bool fErrorMethodRunning = false;               // host context: the error method is running
  bool fAborting = false;                         // host context: the process is aborting
  const Q7CommandRoutine* fCommandTable = nullptr;  // the language's normal or preemptive table; not owned
  size_t fCommandCount = 0;                        // entries of fCommandTable
  std::unique_ptr<kelp::VErrorContext> fLastErrorContext;  // errors of the last check that found some
  int16_t fLanguageError = 0;                      // 0 none, -1000 abort
  bool fPreemptive = false;                        // made on a preemptive process's own thread
};
