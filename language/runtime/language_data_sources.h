// The data sources over what the language holds: a variable (or one of its elements) of a context,
// a parameter $n of a block, and a field (no current record is reachable until the data access
// layer runs here, so a field source has no value); and the array and BLOB views of a command
// parameter, which report their failures on the command's block.
#pragma once

#include <cstdint>

#include "data/base_context.h"
#include "data/data_source.h"
#include "platform/basalt/vstring.h"

class calcblock;
class VDBLanguageContext;
class VDBTableContext;
class VQ7Pointer;
struct champoper_runtime;
struct runtimeq7Link;

class VDataSource_variable : public VDataSource {
 public:
  // The variable a reference block of kind 42 or 9 names, in context.
  VDataSource_variable(VDBLanguageContext* context, const champoper_runtime& reference, int32_t options);
  // The variable (or element) a variable pointer designates, in context; a pointer that designates
  // no variable gives a source without value.
  VDataSource_variable(VDBLanguageContext* context, const VQ7Pointer* pointer, int32_t options);
  EDataSourceError GetValue(ChampVar& out) override;
  EDataSourceError SetValue(ChampVar& value) override;
  // The variable's modification stamp (an element shares its array's).
  uint32_t GetStamp() override;

 private:
  VDBLanguageContext* fContext;  // borrowed
  uint8_t fScope;
  kelp::VString fName;
  int32_t fIndex;
  int32_t fIndex2;
  uint32_t fFrame;
};

class VDataSource_parameter : public VDataSource {
 public:
  VDataSource_parameter(calcblock* block, int32_t number, int32_t options)
      : VDataSource(options), fBlock(block), fNumber(number) {}
  EDataSourceError GetValue(ChampVar& out) override;
  EDataSourceError SetValue(ChampVar& value) override;

 private:
  ChampVar* Cell() const;
  calcblock* fBlock;  // borrowed
  int32_t fNumber;
};

class VDataSource_field : public VDataSource {
 public:
  VDataSource_field(VDBTableContext* table, int16_t field, int32_t options)
      : VDataSource(options), fTable(table), fField(field) {}
  EDataSourceError GetValue(ChampVar& out) override;
  EDataSourceError SetValue(ChampVar& value) override;
  VDBTableContext* GetTableContext() const { return fTable; }
  int16_t GetField() const { return fField; }

 private:
  VDBTableContext* fTable;  // borrowed from the process's data context
  int16_t fField;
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

// The BLOB of parameter n of a command, through CreateDataSource(link, n, readOnlyAllowed).
// Without a source, reads and writes answer the kind error.
class VDataSource_blob_link : public VDataSource_through {
 public:
  VDataSource_blob_link(runtimeq7Link* link, int32_t n, bool readOnlyAllowed);
  // A new handle with the BLOB's bytes (the caller owns it); -2 when there is no source or its value
  // is not a BLOB.
  EDataSourceError GetBlob(char*** out);
  // GetBlob, a failure reported for kind 30 (null then).
  char** GetBlobAndReport();
  // SetBlob (the handle is taken), a failure reported for kind 30.
  bool SetBlobAndReport(char** handle, bool flag);
  // Whether the value is a BLOB; otherwise, with clearWhenWrong, the value is cleared and the clear's
  // result reported, else the kind error reported; kind 30 in both cases.
  bool IsValidAndReport(bool clearWhenWrong);

 private:
  runtimeq7Link* fLink;  // borrowed
};

// The source of what pointer designates, in context: a variable source for a variable pointer, a
// field source on the pointed table's context for a field pointer; null when it cannot be resolved.
// Made with the context's JSON options and conversion; retained.
VDataSource* CreateDataSourceFromPointer(VDBLanguageContext* context, VQ7Pointer* pointer);
