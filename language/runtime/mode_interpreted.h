// The interpreted-mode pair: VDBLanguageRoot_modeinterp, the language root a database whose code runs
// interpreted keeps, and VDBLanguageContext_modeinterp, the context each of its processes keeps. They
// own the database-wide and process-wide state of roots and contexts; the language work itself is
// done by the inner interpreted root and context, to which every operation on variables, execution,
// the debugger's queries and abort is forwarded.
#pragma once

#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"

class VDBLanguageContext_interpreted;
class VDBLanguageRoot_interpreted;

class VDBLanguageRoot_modeinterp : public VDBLanguageRoot {
 public:
  // A new mode root (one reference) over a new interpreted root of database (parent: the host
  // database's root for a component); unicode says whether the language runs in Unicode. Null when
  // the inner root cannot be made: the database then has no language runtime.
  static VDBLanguageRoot_modeinterp* Create(VQ7Database* database, VDBLanguageRoot* parent, bool unicode = true);

  VDBLanguageRoot_interpreted* GetRoot_interpreted() override { return fInterpretedRoot; }
  // The tolerance of real comparisons is the inner root's, so that every context reads one value.
  void SetEpsilon(double epsilon) override;
  double GetEpsilon() const override;

 protected:
  // Takes over the reference of inner, whose owner becomes this root; makes the database's semaphore
  // list (the inner root has none).
  explicit VDBLanguageRoot_modeinterp(VDBLanguageRoot_interpreted* inner);
  ~VDBLanguageRoot_modeinterp() override;
  // A new mode context with its inner context; null when no inner context can be made.
  VDBLanguageContext* DoCreateContext(VDBBaseContext* baseContext, VDBLanguageContext* parent) override;

 private:
  friend class VDBLanguageContext_modeinterp;
  VDBLanguageRoot_interpreted* fInterpretedRoot;  // owned (one reference); its owner is this root
};

class VDBLanguageContext_modeinterp : public VDBLanguageContext {
 public:
  // Registers with root (base construction), then asks the inner root for the inner context, whose
  // owner becomes this context. The inner context stays null when it cannot be made.
  VDBLanguageContext_modeinterp(VDBLanguageRoot_modeinterp* root, VDBBaseContext* baseContext,
                                VDBLanguageContext* parent);

  VDBLanguageContext_interpreted* GetContext_interpreted() override { return fInterpretedContext; }

  // ----- Forwarded to the inner context (with no inner context: what the base context answers).
  bool GetContextVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp, ChampVar* cell,
                          bool* typeFrozen) override;
  int32_t SetContextVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp, const ChampVar* value,
                             uint32_t options) override;
  int32_t ReplaceContextVariable(uint8_t scope, const kelp::VString& name, uint32_t stamp,
                                 const ChampVar* value) override;
  ChampVar* GetContextVariableValue(uint8_t scope, const kelp::VString& name, uint32_t stamp) override;
  uint32_t GetContextVariableStamp(uint8_t scope, const kelp::VString& name, uint32_t stamp) override;
  bool GetContextVariableDimmed(uint8_t scope, const kelp::VString& name, uint32_t stamp, bool* dimmed) override;
  int32_t SetContextVariableDimmed(uint8_t scope, const kelp::VString& name, uint32_t stamp, bool dimmed) override;
  int32_t FreezeVariableDataType(uint8_t scope, const kelp::VString& name) override;
  int32_t DefineVariable(uint8_t scope, const kelp::VString& name, uint8_t kind, int16_t declaredLength) override;
  void CopyVariableValue(uint8_t scope, const kelp::VString& name, int32_t index, int32_t index2,
                         ChampVar& out) override;
  VQ7Pointer* CreateVariablePointer(uint8_t scope, const kelp::VString& name, int32_t index, int32_t index2) override;
  // A legacy record of a table or field (first byte 0) answers false at once; any other is forwarded.
  bool ResolveVariablePointer(const pointeurrec& record, uint8_t& scope, unsigned char* name, int32_t nameSize,
                              int32_t& index) override;
  bool CanTrace() const override;
  bool CanEdit() const override;
  void HideDebugWindow() override;
  void HideDebugWindowIfIdle() override;
  bool GetCurrentMethodName(kelp::VString& name, bool decorated, int32_t* line) override;
  bool GetCurrentMethodID(int32_t& id) override;
  VCodeDescriptor* RetainCurrentCodeDescriptor(int32_t* line) override;
  bool GetCurrentFormula(kelp::VString& text) override;
  void AbortContext() override;
  void CancelAbortContext() override;
  int16_t DoExecute(calcblock& block, VCodeDescriptor* descriptor) override;
  int16_t DoExecuteFormulaInContext(calcblock& block, calcrec** formula, ChampVar* result) override;

 protected:
  ~VDBLanguageContext_modeinterp() override;

 private:
  VDBLanguageRoot_modeinterp* fModeRoot;              // borrowed: the root that made the context
  VDBLanguageContext_interpreted* fInterpretedContext;  // owned (one reference), or null
};
