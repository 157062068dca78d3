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
struct cctLink;
struct champoper_runtime;
struct vardef;

// The value of a formula, evaluated at every read with errors silenced (StLanguageContextErrorDisabler).
// A read that raises answers -1, or with error-text-as-value the error's text as a text value. Writes
// answer -6.
class VDataSource_expression : public VDataSource {
 public:
  // Keeps its own copy of tokens (a source without tokens has no value).
  VDataSource_expression(VDBLanguageContext* context, VFormContext* formContext, calcrec** tokens,
                         bool errorTextAsValue, int32_t options);
  EDataSourceError GetValue(ChampVar& out) override;
  EDataSourceError SetValue(ChampVar& value) override;
  // From now on the formula runs in the interpreted stack frame numbered stackFrame (0 the innermost
  // at the time of each read); a frame no longer on the stack gives no value.
  void SetEvaluateInStackFrame(uint32_t stackFrame);
  // The language error of the last read (0 none).
  int16_t GetLastError() const { return fLastError; }

 protected:
  ~VDataSource_expression() override;

 private:
  VDBLanguageContext* fContext;  // borrowed
  VFormContext* fFormContext;    // borrowed; may be null
  calcrec** fTokens;             // owned copy; may be null
  bool fErrorTextAsValue;
  bool fInFrame = false;
  uint32_t fStackFrame = 0;
  int16_t fLastError = 0;
};

// One element of the array (or, in object-subscript mode, one property of the object or one item of
// the collection) that another source holds. The index is a constant, the array's current element
// (-2), or the value of an index source read at each access. Every access reads the container from its
// source; a write stores the changed container back.
class VDataSource_element : public VDataSource_through {
 public:
  // Each takes its own reference of array and index (both may be null: no value then).
  static VDataSource_element* CreateWithIndex(VDataSource* array, int32_t index, bool objectMode, int32_t options);
  static VDataSource_element* CreateWithSpecialIndex(VDataSource* array, int32_t special, int32_t options);
  static VDataSource_element* CreateWithIndexSource(VDataSource* array, VDataSource* index, bool objectMode,
                                                    int32_t options);
  EDataSourceError GetValue(ChampVar& out) override;
  EDataSourceError SetValue(ChampVar& value) override;
  int32_t GetIndex() const { return fIndex; }
  VDataSource* GetIndexSource() const { return fIndexSource; }
  bool IsObjectMode() const { return fObjectMode; }

 protected:
  VDataSource_element(VDataSource* array, int32_t index, VDataSource* indexSource, bool objectMode, int32_t options);
  ~VDataSource_element() override;

 private:
  // The element number (arrays, collections) or property name (objects) designated in container.
  EDataSourceError ResolveIndex(const ChampVar& container, int32_t& number, kelp::VString& name);

  int32_t fIndex;             // a constant element, -2 the current element, or unused with fIndexSource
  VDataSource* fIndexSource;  // one reference; may be null
  bool fObjectMode;           // kind 43 subscripts: objects by name, collections by number from 0
};

// What the pointer another source holds designates, resolved at every access (CreateDataSourceFromPointer).
class VDataSource_pointer : public VDataSource_through {
 public:
  // Takes its own reference of source.
  VDataSource_pointer(VDBLanguageContext* context, VDataSource* source, int32_t options);
  EDataSourceError GetValue(ChampVar& out) override;
  EDataSourceError SetValue(ChampVar& value) override;

 private:
  // The source of the pointed value, or null (code says why).
  VDataSource* Resolve(EDataSourceError& code);
  VDBLanguageContext* fContext;  // borrowed
};

// A member of the object another source holds. Writes change the object in place (objects are shared
// by reference); a source that holds no object has no member.
class VDataSource_ds : public VDataSource_through {
 public:
  // Takes its own reference of source.
  VDataSource_ds(VDataSource* source, const kelp::VString& member, int32_t options);
  EDataSourceError GetValue(ChampVar& out) override;
  EDataSourceError SetValue(ChampVar& value) override;
  const kelp::VString& GetMember() const { return fMember; }

 private:
  kelp::VString fMember;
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
