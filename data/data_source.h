// Data sources: one value that a command reads and writes with conversions, whatever holds it (a
// value cell, a variable, a method parameter, an array element, a field). Every read or write answers
// an EDataSourceError; the typed operations convert through the value model.
#pragma once

#include <cstdint>

#include "core/text/datum.h"
#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VString;
}

// The result of every read or write: 0 success, -1 general failure, -2 kinds that do not convert,
// -3 memory, -4 no value, -5 invalid for this source, -6 not assignable, -7 index out of range.
using EDataSourceError = int32_t;
enum : EDataSourceError {
  kDS_OK = 0,
  kDS_Failure = -1,
  kDS_KindMismatch = -2,
  kDS_Memory = -3,
  kDS_NoValue = -4,
  kDS_Invalid = -5,
  kDS_NotAssignable = -6,
  kDS_IndexOutOfRange = -7,
};

// Option bits of a source (those of the converting copies, conversions.h): 4 converts between kinds.
class VDataSource : public kelp::IRefCountable {
 public:
  explicit VDataSource(int32_t options) : fOptions(options) {}

  // A deep copy of the value into out (which holds no value on entry; undefined on failure).
  virtual EDataSourceError GetValue(ChampVar& out) = 0;
  // Stores value (taken over: left undefined whatever the result) by the assignment rule of sources.
  virtual EDataSourceError SetValue(ChampVar& value) = 0;
  // The kind of the value (5 when there is none).
  virtual uint8_t GetValueKind();
  // A number that changes whenever the value changes (0 when the source keeps none).
  virtual uint32_t GetStamp() { return 0; }

  // Typed access: the value converted from or to the kind.
  EDataSourceError GetLong(int32_t& out);
  EDataSourceError GetReal(double& out);
  EDataSourceError GetBool(bool& out);
  EDataSourceError GetDate(datum& out);
  EDataSourceError GetTime(int32_t& out);
  EDataSourceError GetString(kelp::VString& out);
  EDataSourceError SetLong(int32_t value);
  EDataSourceError SetReal(double value);
  EDataSourceError SetBool(bool value);
  EDataSourceError SetDate(const datum& value);
  EDataSourceError SetTime(int32_t seconds);
  EDataSourceError SetString(const kelp::VString& value);

  int32_t GetOptions() const { return fOptions; }

 protected:
  // Reads the value converted into kind (out holds no value on entry).
  EDataSourceError GetAs(uint8_t kind, ChampVar& out);
  // Stores a converted copy of value into target, which may change kind only when allowed.
  EDataSourceError StoreInto(ChampVar& target, ChampVar& value, bool mayChangeKind);

  int32_t fOptions;
};

// A read-only view of a value cell: reads convert, writes answer -6.
class VDataSource_const_value : public VDataSource {
 public:
  VDataSource_const_value(const ChampVar* cell, int32_t options) : VDataSource(options), fCell(cell) {}
  EDataSourceError GetValue(ChampVar& out) override;
  EDataSourceError SetValue(ChampVar& value) override;

 private:
  const ChampVar* fCell;  // borrowed
};

// A value cell written in place: it converts what is written into its kind, or takes the written
// kind when it may change kind (flag) or holds nothing yet (kind 5 or 12).
class VDataSource_value : public VDataSource {
 public:
  VDataSource_value(ChampVar* cell, int32_t options, bool mayChangeKind)
      : VDataSource(options), fCell(cell), fMayChangeKind(mayChangeKind) {}
  EDataSourceError GetValue(ChampVar& out) override;
  EDataSourceError SetValue(ChampVar& value) override;

 private:
  ChampVar* fCell;  // borrowed
  bool fMayChangeKind;
};
