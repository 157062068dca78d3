// The data sources over what the language holds: a variable (or one of its elements) of a context,
// a parameter $n of a block, and a field (no current record is reachable until the data access
// layer runs here, so a field source has no value).
#pragma once

#include <cstdint>

#include "data/data_source.h"
#include "platform/basalt/vstring.h"

class calcblock;
class VDBLanguageContext;
class VQ7Pointer;
struct champoper_runtime;

class VDataSource_variable : public VDataSource {
 public:
  // The variable a reference block of kind 42 or 9 names, in context.
  VDataSource_variable(VDBLanguageContext* context, const champoper_runtime& reference, int32_t options);
  // The variable (or element) a variable pointer designates, in context; a pointer that designates
  // no variable gives a source without value.
  VDataSource_variable(VDBLanguageContext* context, const VQ7Pointer* pointer, int32_t options);
  EDataSourceError GetValue(ChampVar& out) override;
  EDataSourceError SetValue(ChampVar& value) override;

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
  VDataSource_field(int16_t table, int16_t field, int32_t options)
      : VDataSource(options), fTable(table), fField(field) {}
  EDataSourceError GetValue(ChampVar& out) override;
  EDataSourceError SetValue(ChampVar& value) override;

 private:
  int16_t fTable;
  int16_t fField;
};
