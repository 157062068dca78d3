// Data sources made from formulas: a formula is reduced to the most direct source it names (a field,
// a variable, a parameter of a frame, an element, a member, what a pointer designates), and to a
// computed expression otherwise. Formulas are also evaluated here with their errors kept silent, and
// the variable definition of an operand reference is read here.
#pragma once

#include <cstdint>

#include "language/runtime/data_source.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VStorageLocker;
}  // namespace kelp
class VDBLanguageContext;
class VQ7Pointer;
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

// One element of the value that a parent source holds: an element of an array, an item of a collection,
// a property of an object (by name or by position), a byte of a BLOB; or the current element number of
// an array, or its current element. The parent is read at every access, so the source follows its
// current value. Elements are read and written in the parent's own storage: an array element, a BLOB
// byte, an item or a property changes in place and the parent's stamp moves.
class VDataSource_element : public VDataSource {
 public:
  enum EIndexingMode : int32_t {
    kIndex = 0,                   // the fixed index, or the index source's value
    kCurrentElementNumber = -1,   // the array's current element number, as a longint
    kCurrentElement = -2,         // the element at the array's current element number
  };

  // Each takes its own reference of parent and index source (both may be null: no value then).
  // collection: an item of a collection or an object in object notation, rather than an array element
  // or a BLOB byte.
  static VDataSource_element* CreateWithIndex(VDataSource* parent, int32_t index, bool collection, uint32_t options);
  // mode -1 or -2.
  static VDataSource_element* CreateWithSpecialIndex(VDataSource* parent, EIndexingMode mode, uint32_t options);
  // The index is the index source's number, read at every access; for an object, its text when it
  // holds no number (a property name).
  static VDataSource_element* CreateWithIndexSource(VDataSource* parent, VDataSource* indexSource, bool collection,
                                                    uint32_t options);

  // Same parent and index source (retained), mode, index and flag; empty cache.
  VDataSource* Clone() const override;
  EDataSourceError GetValue(ChampVar* cell) override;
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override;
  VDBLanguageContext* GetLanguageContext() override;
  // A collection item's own stamp (0 out of range); the parent's otherwise.
  uint32_t GetStamp() override;
  void TouchStamp() override;
  calcrec** CreateFormula() override;
  void Recompute(uint32_t stackFrameID) override;
  VDataSource* RetainParentSource() override;

  // The index in mode 0 (the index source's number, 0 when it has none), and whether name was set
  // instead: the index source holds a text and no number (a property name, for object parents).
  bool GetIndex(int32_t& index, kelp::VString& name);
  EIndexingMode GetIndexingMode() const { return fMode; }
  int32_t GetFixedIndex() const { return fIndex; }
  VDataSource* GetIndexSource() const { return fIndexSource; }
  bool IsCollectionItem() const { return fCollection; }

 protected:
  VDataSource_element(VDataSource* parent, EIndexingMode mode, int32_t index, VDataSource* indexSource,
                      bool collection, uint32_t options);
  ~VDataSource_element() override;

 private:
  // The element number in parent (modes 0 and -2).
  int32_t EffectiveIndex(const ChampVar& parent, bool* byName, kelp::VString* name);
  // The writes into a collection's item and an object's property.
  EDataSourceError WriteItem(const ChampVar& parent, const ChampVar& value, uint32_t flags);
  EDataSourceError WriteProperty(const ChampVar& parent, const ChampVar& value);

  VDataSource* fParent;       // one reference; may be null
  EIndexingMode fMode;
  int32_t fIndex;             // mode 0 without index source
  VDataSource* fIndexSource;  // one reference; may be null
  bool fCollection;
  ChampVar fCache;            // a value built for a reader (converted item or property, legacy pointer)
};

// What the pointer that a parent source holds designates. The target source is made on first need
// (CreateDataSourceFromPointer in the parent's language context) and kept until Recompute: a pointer
// that changes afterwards is followed only after a Recompute. An empty pointer, or a parent holding
// none, gives a null source (reads -1, writes -6).
class VDataSource_pointer : public VDataSource {
 public:
  // Takes its own reference of parent.
  VDataSource_pointer(VDataSource* parent, uint32_t options);
  VDataSource* Clone() const override;
  EDataSourceError GetValue(ChampVar* cell) override;
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override;
  // The parent's pointer itself, retained; null when it holds none.
  VQ7Pointer* RetainSourcePointer() override;
  VDBLanguageContext* GetLanguageContext() override;
  uint32_t GetStamp() override;
  void TouchStamp() override;
  calcrec** CreateFormula() override;
  // Rebinds the parent; the target is made again at next use.
  void Recompute(uint32_t stackFrameID) override;

 protected:
  ~VDataSource_pointer() override;

 private:
  VDataSource& Target();

  VDataSource* fParent;                 // one reference; may be null
  kelp::VRefPtr<VDataSource> fTarget;   // made on first need
};

// A named property of the object that a parent source holds (changed in place: objects are shared by
// reference), and the pseudo-properties "length" and "__LockerID" of a collection. A parent that holds
// a null object gets a new object at the first write. Every access runs in an error context of its
// own: what the object layer raises does not reach the caller's.
class VDataSource_ds : public VDataSource {
 public:
  // Takes its own reference of parent.
  VDataSource_ds(VDataSource* parent, const kelp::VString& name, uint32_t options);
  VDataSource* Clone() const override;
  EDataSourceError GetValue(ChampVar* cell) override;
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override;
  bool CanChangeKind() override { return true; }
  VQ7Pointer* RetainSourcePointer() override;
  VDBLanguageContext* GetLanguageContext() override;
  // The object's stamp of the property; 0 when the parent holds no object.
  uint32_t GetStamp() override;
  void TouchStamp() override;
  calcrec** CreateFormula() override;
  void Recompute(uint32_t stackFrameID) override;
  VDataSource* RetainParentSource() override;
  const kelp::VString& GetMember() const { return fName; }

 protected:
  ~VDataSource_ds() override;

 private:
  VDataSource* fParent;  // one reference; may be null
  kelp::VString fName;
  ChampVar fCache;       // the converted property
};

// The identifier that "__LockerID" gives for a shared collection or object: 0 when it is not shared or
// nobody holds it; else the low 32 bits of the holder's 64-bit identifier, negated when bits 32 to 47
// of it are set.
int32_t GetLockerIDForLanguage(kelp::VStorageLocker* locker);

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
