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
class VMemoryBuffer;
class VPicture;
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
  EDataSourceError SetLong8(int64_t value);
  EDataSourceError SetReal(double value);
  EDataSourceError SetBool(bool value);
  EDataSourceError SetDate(const datum& value);
  EDataSourceError SetTime(int32_t seconds);
  EDataSourceError SetString(const kelp::VString& value);

  // Texts in the application's script. A length-prefixed string of at most size bytes in all, cut at
  // a whole character; a new handle the caller owns; SetMacTextHandle takes the handle (also when it
  // fails).
  EDataSourceError GetMacPString(unsigned char* out, int32_t size);
  EDataSourceError SetMacPString(const unsigned char* pstring);
  EDataSourceError GetMacTextHandle(char*** out);
  EDataSourceError SetMacTextHandle(char** text);
  EDataSourceError SetMacString(const char* bytes, int64_t size);

  // BLOBs: the bytes into a buffer, or a new handle the caller owns (null for an empty BLOB). SetBlob
  // takes the handle (also when it fails); SetBlobData copies the bytes (-3 above 2^31 - 1 bytes or
  // when memory runs out).
  EDataSourceError GetBlob(kelp::VMemoryBuffer& out);
  EDataSourceError GetBlob(char*** out);
  EDataSourceError SetBlob(char** handle);
  EDataSourceError SetBlobData(const void* bytes, int64_t size);

  // Pictures: a copy of the picture (emptied when the value holds none).
  EDataSourceError GetVPicture(kelp::VPicture& out);
  EDataSourceError SetVPicture(const kelp::VPicture& picture);
  EDataSourceError SetEmptyVPicture();

  // Pointers (the value model's counted pointer objects): out receives one reference (null for a
  // nil pointer; the reference it held is dropped); SetPointer adds its own reference.
  EDataSourceError GetPointer(kelp::IRefCountable** out);
  EDataSourceError SetPointer(kelp::IRefCountable* pointer);

  // Replaces the value by an empty value of its kind and declared length.
  EDataSourceError Clear();

  int32_t GetOptions() const { return fOptions; }

 protected:
  // Reads the value converted into kind (out holds no value on entry).
  EDataSourceError GetAs(uint8_t kind, ChampVar& out);
  // Reads the value as text of an alphanumeric kind (others converted to Unicode text).
  EDataSourceError GetText(ChampVar& out);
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

// A source that reads and writes through another one; without it, reads and writes answer the codes
// it was made with.
class VDataSource_through : public VDataSource {
 public:
  // Takes over one reference of source (may be null); the options are the source's when it is given.
  VDataSource_through(VDataSource* source, int32_t options, EDataSourceError missingRead,
                      EDataSourceError missingWrite);
  EDataSourceError GetValue(ChampVar& out) override;
  EDataSourceError SetValue(ChampVar& value) override;
  uint32_t GetStamp() override { return fSource ? fSource->GetStamp() : 0; }

 protected:
  ~VDataSource_through() override;

  VDataSource* fSource;  // one reference, may be null
  EDataSourceError fMissingRead;
  EDataSourceError fMissingWrite;
};

// An array reached through another source (a variable, a parameter, a writable cell): each operation
// reads the array, changes it and stores it back through that source. Without a source, reads answer
// -4 and writes -6.
class VDataSource_array : public VDataSource_through {
 public:
  VDataSource_array(VDataSource* source, int32_t options)
      : VDataSource_through(source, options, kDS_NoValue, kDS_NotAssignable) {}

  // The number of elements; -1 when the value is not an array.
  int32_t GetCount();
  // Gives the array size elements able to hold values of kind (an undefined value becomes a new array
  // of the best kind; an array kind stands for its element kind); with emptyFirst every element is
  // deleted first. -2 when the array cannot hold that kind.
  EDataSourceError ResizeForKind(int32_t size, uint8_t kind, int16_t declaredLength, bool emptyFirst);
  // Whether the array (or, while there is none, a new one) can hold values of kind.
  bool CompatibleKind(uint8_t kind);
  // Writes count longints into elements first, first + 1, ...; with resize the array is first made of
  // exactly first + count - 1 elements (longint elements when it is not an array yet), otherwise an
  // element past the end answers -7.
  EDataSourceError SetLongs(const int32_t* values, int32_t count, int32_t first, bool resize);
};
