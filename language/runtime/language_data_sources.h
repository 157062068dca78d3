// The data sources over what the language holds: a variable (or one of its elements) of a context
// and a parameter $n of a block; and the array and BLOB views of a command parameter, which report
// their failures on the command's block. The field sources live with the data access layer
// (data/field_data_source.h).
#pragma once

#include <cstdint>

#include "language/runtime/base_context.h"
#include "language/runtime/field_data_source.h"
#include "language/runtime/data_source.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/vstring.h"

class calcblock;
class VDBLanguageContext;
class VDBTableContext;
class VQ7Pointer;
struct champoper_runtime;
struct vardef;
struct runtimeq7Link;

// A language variable of one process (a process, interprocess or local variable), one element of an
// array variable, or its current element. The name is resolved through the language context at every
// access, so the source follows the variable when it is re-created or changes kind.
class VDataSource_variable : public VDataSource {
 public:
  // A copy of the definition, normalized by the context (which gives the frame).
  VDataSource_variable(VDBLanguageContext* context, const vardef& definition, uint32_t options);
  // The whole variable of a length-prefixed name, of a C string (cut to 255 bytes) or of a string
  // (in token form, cut to 255 bytes at a character boundary); normalized.
  VDataSource_variable(VDBLanguageContext* context, uint8_t scope, const unsigned char* name, uint32_t options);
  VDataSource_variable(VDBLanguageContext* context, uint8_t scope, const char* name, uint32_t options);
  VDataSource_variable(VDBLanguageContext* context, uint8_t scope, const kelp::VString& name, uint32_t options);
  // One element (-2: the array's current element, followed as it moves) and column; normalized.
  VDataSource_variable(VDBLanguageContext* context, uint8_t scope, const unsigned char* name, int32_t element,
                       int32_t column, uint32_t options);
  // The variable a run-time operand (kinds 9 and 42) names, with its frame; not normalized.
  VDataSource_variable(VDBLanguageContext* context, const champoper_runtime& reference, uint32_t options);
  // The variable or element a pointer designates; a null pointer or one that designates no variable
  // binds to an empty process variable name (no value).
  VDataSource_variable(VDBLanguageContext* context, const VQ7Pointer* pointer, uint32_t options);

  VDataSource* Clone() const override;
  EDataSourceError GetValue(ChampVar* cell) override;
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override;
  bool IsDimmed() override;
  void SetDimmed(bool dimmed) override;
  uint8_t GetValueKind(int16_t* declaredLength = nullptr) override;
  bool CanChangeKind() override;
  VQ7Pointer* RetainSourcePointer() override;
  VDBLanguageContext* GetLanguageContext() override { return fContext; }
  // The variable's modification stamp (an element shares its array's); 0 without a variable.
  uint32_t GetStamp() override;
  void TouchStamp() override;
  calcrec** CreateFormula() override;
  // Follows a call to frame stackFrameID: its context, and for a local its frame.
  void Recompute(uint32_t stackFrameID) override;

  void GetVarDef(vardef& out) const;
  uint32_t GetFrame() const { return fFrame; }
  bool IsCurrentElement() const { return fCurrentElement; }

 protected:
  VDataSource_variable(const VDataSource_variable& other);
  ~VDataSource_variable() override;

 private:
  // Normalizes the name through the context, which gives the frame.
  void Normalize();
  bool IsElementMode() const { return fCurrentElement || fDefinition.index != -1; }
  kelp::VString Name() const;
  // The variable's value (borrowed); false with kind 5 when there is none.
  bool ReadVariable(ChampVar& cell, bool* kindFixed = nullptr);
  // The element read or written in element mode, for the array held in cell.
  int32_t ElementIndex(const ChampVar& array) const;

  VDBLanguageContext* fContext;  // not retained
  vardef fDefinition;            // the name in token form; index -1 the whole variable
  uint32_t fFrame = 0;           // the frame (or owning context) the name was normalized to; 0 current
  bool fCurrentElement = false;  // reads and writes follow the array's current element
  bool fFromOperand = false;     // made from a run-time operand or a pointer
  ChampVar* fCache = nullptr;    // a built element value, kept valid until the next read
};

// Parameter n of an execution block ($0 the result). A parameter whose cell is marked declared keeps
// its kind on write.
class VDataSource_parameter : public VDataSource {
 public:
  VDataSource_parameter(calcblock* block, int32_t number, uint32_t options)
      : VDataSource(options), fBlock(block), fNumber(number) {}
  VDataSource* Clone() const override { return new VDataSource_parameter(fBlock, fNumber, fOptions); }
  EDataSourceError GetValue(ChampVar* cell) override;
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override;
  bool CanChangeKind() override;
  VDBLanguageContext* GetLanguageContext() override;
  calcrec** CreateFormula() override;
  // Declares the parameter's kind: its value converted (or an empty value when it does not
  // convert), marked declared. -5 for array kinds, -1 without the parameter.
  EDataSourceError Redefine(uint8_t kind, int16_t declaredLength);

 private:
  ChampVar* Cell() const;
  calcblock* fBlock;  // not retained
  int32_t fNumber;
};

// Parameter n of the method running in stack frame stackFrameID of a process.
class VDataSource_contextParameter : public VDataSource {
 public:
  VDataSource_contextParameter(VDBLanguageContext* context, uint32_t stackFrameID, int32_t number, uint32_t options)
      : VDataSource(options), fContext(context), fStackFrameID(stackFrameID), fNumber(number) {}
  VDataSource* Clone() const override {
    return new VDataSource_contextParameter(fContext, fStackFrameID, fNumber, fOptions);
  }
  EDataSourceError GetValue(ChampVar* cell) override;
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override;
  bool CanChangeKind() override;
  VDBLanguageContext* GetLanguageContext() override { return fContext; }
  calcrec** CreateFormula() override;
  void Recompute(uint32_t stackFrameID) override { fStackFrameID = stackFrameID; }

 private:
  ChampVar* Cell() const;
  VDBLanguageContext* fContext;  // not retained
  uint32_t fStackFrameID;
  int32_t fNumber;
};

// The array of parameter n of a command (a variable, a parameter $n, or a cell marked writable).
class VDataSource_array_link : public VDataSource_array {
 public:
  VDataSource_array_link(runtimeq7Link* link, int32_t n);
  // ResizeArrayForKindAndReport on the link's block.
  bool ResizeForKindAndReport(int32_t size, uint8_t kind, int16_t declaredLength, bool emptyFirst);
  // Whether the array can hold kind; otherwise syntax error 73 (real, integer, longint), 72 (pointers)
  // or 52 on the link's block, and false.
  bool CompatibleKindAndReport(uint8_t kind);

 private:
  runtimeq7Link* fLink;  // borrowed: lives as long as the call
};

// The BLOB of parameter n of a command (CreateDataSource(link, n, readOnlyAllowed)), worked on in
// place. A parameter that is no place to write into answers as a read-only source.
class VDataSource_blob_link : public VDataSource_blob {
 public:
  VDataSource_blob_link(runtimeq7Link* link, int32_t n, bool readOnlyAllowed);
  // A copy of the BLOB's handle, the caller's own (null for an empty BLOB); a failure is reported for
  // kind 30 and gives null.
  char** GetBlobAndReport();
  // SetBlob of the handle, which is taken over; a failure reported for kind 30.
  bool SetBlobAndReport(char** handle, bool flag);
  // Whether the value is a BLOB; otherwise, with clearWhenWrong, the value is cleared (an empty BLOB)
  // and the clear's result reported, else the kind error reported; kind 30 in both cases.
  bool IsValidAndReport(bool clearWhenWrong);

 private:
  runtimeq7Link* fLink;  // borrowed
};

// Parameter cell n of a block's parameter handle (null when the block has no such parameter).
ChampVar* GetBlockParameterCell(calcblock* block, int32_t number);

// The source of what pointer designates, in context: a variable source for a variable pointer, a
// field source on the pointed table's context for a field pointer; null when it cannot be resolved.
// Made with the context's JSON options and conversion; retained.
VDataSource* CreateDataSourceFromPointer(VDBLanguageContext* context, VQ7Pointer* pointer);
