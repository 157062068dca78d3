// Data sources made from formulas: a formula is reduced to the most direct source it names (a field,
// a variable, a parameter of a frame, an element, a member, what a pointer designates), and to a
// computed expression otherwise. Formulas are also evaluated here with their errors kept silent, and
// the variable definition of an operand reference is read here.
#pragma once

#include <cstdint>

#include "data/data_source.h"
#include "platform/basalt/vstring.h"

class VDBLanguageContext;
class VFormContext;
class VQ7FormulaBuilder;
struct calcrec;
struct champoper;
struct cctLink;
struct champoper_runtime;
struct vardef;

// The result of a formula. The formula is evaluated (errors silenced) on the first read, and again
// only at TouchStamp and Recompute; the result is kept and lent to readers, and the evaluation counter
// is the stamp. Read-only: writes answer -6.
class VDataSource_expression : public VDataSource {
 public:
  // Keeps its own copy of formula. errorAsText: a failed evaluation gives the error's text as value.
  // The options are those given and those of the JSON setting of the context's parent (or its own).
  VDataSource_expression(VDBLanguageContext* context, VFormContext* formContext, calcrec** formula,
                         bool errorAsText, uint32_t options);
  VDataSource* Clone() const override;
  // The result, evaluated first when never evaluated; always 0.
  EDataSourceError GetValue(ChampVar* cell) override;
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override;
  bool CanChangeValue() override { return false; }
  VDBLanguageContext* GetLanguageContext() override { return fContext; }
  uint32_t GetStamp() override { return fStamp; }
  // Evaluates again.
  void TouchStamp() override { Execute(); }
  calcrec** CreateFormula() override;
  // In-frame: the frame becomes stackFrameID; in every case the formula is evaluated again.
  void Recompute(uint32_t stackFrameID) override;

  // From now on the formula runs in stack frame stackFrameID (0: the current block of the context's
  // parent owner), its locals and parameters visible.
  void SetEvaluateInStackFrame(uint32_t stackFrameID);
  // The language error of the last evaluation (0 none); text, when given, receives its description
  // (string 852,2 followed by the number) or is cleared.
  int16_t GetLastExecutionError(kelp::VString* text = nullptr) const;
  int16_t GetLastError() const { return fLastError; }
  // The formula's first token; true when it is the only one.
  bool GetExpressionAsSingleToken(champoper& token) const;

 protected:
  ~VDataSource_expression() override;

 private:
  void Execute();

  VDBLanguageContext* fContext;  // not retained
  VFormContext* fFormContext;    // not retained; may be null
  calcrec** fFormula;            // owned copy; may be null
  bool fErrorAsText;
  bool fInFrame = false;
  uint32_t fStackFrameID = 0;
  ChampVar fResult;              // owned; kind 5 until evaluated
  bool fEvaluated = false;
  int16_t fLastError = 0;
  uint32_t fStamp = 0;           // evaluations so far
};

// The text of a failed evaluation: localized string 852,2 followed by the error number.
void GetExpressionErrorText(int16_t error, kelp::VString& text);

// One element of the array (or, in object-subscript mode, one property of the object or one item of
// the collection) that another source holds. The index is a constant, the array's current element
// (-2), or the value of an index source read at each access. Every access reads the container from its
// source; a write into an array hands a changed copy back to it.
class VDataSource_element : public VDataSource_through {
 public:
  // Each takes its own reference of array and index (both may be null: no value then).
  static VDataSource_element* CreateWithIndex(VDataSource* array, int32_t index, bool objectMode, uint32_t options);
  static VDataSource_element* CreateWithSpecialIndex(VDataSource* array, int32_t special, uint32_t options);
  static VDataSource_element* CreateWithIndexSource(VDataSource* array, VDataSource* index, bool objectMode,
                                                    uint32_t options);
  VDataSource* Clone() const override;
  EDataSourceError GetValue(ChampVar* cell) override;
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override;
  VDataSource* RetainParentSource() override;
  int32_t GetIndex() const { return fIndex; }
  VDataSource* GetIndexSource() const { return fIndexSource; }
  bool IsObjectMode() const { return fObjectMode; }

 protected:
  VDataSource_element(VDataSource* array, int32_t index, VDataSource* indexSource, bool objectMode, uint32_t options);
  ~VDataSource_element() override;

 private:
  // The element number (arrays, collections) or property name (objects) designated in container.
  EDataSourceError ResolveIndex(const ChampVar& container, int32_t& number, kelp::VString& name);

  int32_t fIndex;             // a constant element, -2 the current element, or unused with fIndexSource
  VDataSource* fIndexSource;  // one reference; may be null
  bool fObjectMode;           // kind 43 subscripts: objects by name, collections by number from 0
  ChampVar fCache;            // a built value (converted property or item, legacy pointer element)
};

// What the pointer another source holds designates, resolved at every access (CreateDataSourceFromPointer).
class VDataSource_pointer : public VDataSource_through {
 public:
  // Takes its own reference of source.
  VDataSource_pointer(VDBLanguageContext* context, VDataSource* source, uint32_t options);
  VDataSource* Clone() const override;
  EDataSourceError GetValue(ChampVar* cell) override;
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override;
  uint32_t GetStamp() override;

 private:
  // The source of the pointed value, or null (code says why).
  VDataSource* Resolve(EDataSourceError& code);
  VDBLanguageContext* fContext;     // not retained
  kelp::VRefPtr<VDataSource> fTarget;  // the last target read, kept while its value is lent
};

// A member of the object another source holds. Writes change the object in place (objects are shared
// by reference); a source that holds no object has no member.
class VDataSource_ds : public VDataSource_through {
 public:
  // Takes its own reference of source.
  VDataSource_ds(VDataSource* source, const kelp::VString& member, uint32_t options);
  VDataSource* Clone() const override;
  EDataSourceError GetValue(ChampVar* cell) override;
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override;
  VDataSource* RetainParentSource() override;
  const kelp::VString& GetMember() const { return fMember; }

 protected:
  ~VDataSource_ds() override;

 private:
  kelp::VString fMember;
  ChampVar fCache;  // the converted property
};

// ------------------------------------------------------------------------------------------------
// Reduction

// The most direct source of the formula (null for null tokens or no context), owned by the caller:
// in the form context's language context; in context; in context, evaluated in the interpreted stack
// frame stackFrame (locals and parameters of that frame).
VDataSource* CreateDataSourceFromCalc(VFormContext* formContext, calcrec** tokens, bool errorTextAsValue,
                                      int32_t options);
VDataSource* CreateDataSourceFromCalc(VDBLanguageContext* context, calcrec** tokens, bool errorTextAsValue,
                                      int32_t options);
VDataSource* CreateDataSourceFromCalcInContext(VDBLanguageContext* context, calcrec** tokens, bool errorTextAsValue,
                                               uint32_t stackFrame, int32_t options);
// The shared body of the three.
VDataSource* _CreateDataSourceFromCalc(VDBLanguageContext* context, VFormContext* formContext, calcrec** tokens,
                                       bool errorTextAsValue, bool inFrame, uint32_t stackFrame, int32_t options);

// An expression source for the builder's tokens (with the context's JSON options), evaluated in
// stackFrame when inFrame is set; null when no formula can be made.
VDataSource* CreateDataSourceExpression(VDBLanguageContext* context, VFormContext* formContext,
                                        const VQ7FormulaBuilder& builder, bool errorTextAsValue, bool inFrame,
                                        uint32_t stackFrame, int32_t options);

// ------------------------------------------------------------------------------------------------
// Evaluation with silenced errors

// Evaluates tokens into result (which holds no value on entry; undefined when nothing is evaluated):
// in frame link (the link's context, else the current process's), or in context for the form's table
// and form context (none when formContext is null). Answers the language error (0 success).
int16_t wEvalExpression(cctLink* link, calcrec** tokens, ChampVar* result);
int16_t wEvalExpression(VDBLanguageContext* context, VFormContext* formContext, calcrec** tokens, ChampVar* result);
// The shared body; errorText (when given) receives the description of the last error raised.
int16_t _EvalExpression(VDBLanguageContext* context, VFormContext* formContext, cctLink* link, calcrec** tokens,
                        ChampVar* result, kelp::VString* errorText = nullptr);

// ------------------------------------------------------------------------------------------------
// Variable definitions

// Fills definition from a reference of kind 9 (process variable as the parsers fill it: no second
// index) or 42 (a resolved variable) and gives its stack frame; false for a null reference or any
// other kind.
bool GetVarDef(const champoper_runtime* reference, vardef* definition, uint32_t* frame);
// Copies the name, both indexes, the scope and the flag.
void copy_vardef(const vardef& source, vardef& destination);
