// VDBRecord: the current record of a table context, read and written field by field as language
// value cells, platform values, strings, characters or bytes at an index and BLOB sizes and bytes.
// Every field operation answers an EDataSourceError:
//   0; -1 the field number is not valid (0, negative, beyond the table's field count, or deleted);
//   -2 kind mismatch; -3 a BLOB could not be resized or filled; -4 the engine gave no value, or a BLOB
//   byte could not be read or written; -5 no value passed; -6 the record cannot be written (the null
//   record); -7 index out of range.
// The wrapper keeps the fields modified during the current data-entry cycle and a was-new flag that
// survives saving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

#include "core/value/champvar.h"
#include "language/runtime/data_source.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VString;
class VValueSingle;
}  // namespace kelp

class CStrataRecord;
class VDBTableContext;

class VDBRecord : public kelp::VObject, public kelp::IRefCountable {
 public:
  // A record of context (borrowed: the record never outlives its table context's use of it).
  explicit VDBRecord(VDBTableContext* context) : fTableContext(context) {}

  VDBTableContext* GetTableContext() const { return fTableContext; }

  // A new reference on a copy of the record (null when none can be made).
  virtual VDBRecord* Clone() = 0;
  // The record number; -1 when the record has none.
  virtual int32_t GetRecordNumber() = 0;

  // Modification flags: the engine's, and the fields of the current data-entry cycle.
  virtual bool IsFieldModified(int16_t field) = 0;
  // Adds a valid field to the cycle and marks it changed in the engine.
  virtual void SetFieldModified(int16_t field) = 0;
  virtual bool IsAnyFieldModified() = 0;
  virtual bool IsFieldModifiedInCycle(int16_t field) = 0;
  virtual void SetFieldModifiedInCycle(int16_t field, bool on) = 0;
  virtual void ClearAllFieldsModifiedInCycle() = 0;

  virtual bool IsNewRecord() = 0;
  // Made as a new record, still after it was saved, until cleared.
  virtual bool IsOrWasNewRecord() = 0;
  virtual void ClearIsOrWasNewRecord() = 0;
  virtual void SetIsOrWasNewRecord() = 0;

  // The field holds null or the empty value of a number, date, duration, text or BLOB kind.
  virtual bool IsValueMissingForMandatoryField(int16_t field) = 0;
  virtual uint32_t GetFieldModificationStamp(int16_t field) = 0;
  virtual void TouchField(int16_t field);

  // Reads into a cell that holds no value (undefined on failure); oldValue reads the value as loaded
  // or last saved.
  virtual EDataSourceError GetFieldValue(int16_t field, bool oldValue, ChampVar* out) = 0;
  // Writes a cell, converted to the field's kind and length when its kind differs. Options: 2, the
  // cell is handed over (its payload is disposed whatever the answer); the conversion flags of
  // copycv_adjustetype_uninitialized.
  virtual EDataSourceError SetFieldValue(int16_t field, const ChampVar& value, uint32_t options) = 0;
  // The field's value: the record's own (outOwned false, borrowed) or a new one for the caller.
  virtual EDataSourceError GetFieldVValue(int16_t field, bool oldValue, const kelp::VValueSingle** out,
                                          bool* outOwned) = 0;
  // Writes a platform value; with option 2 the value is handed over (deleted here).
  virtual EDataSourceError SetFieldVValue(int16_t field, const kelp::VValueSingle* value, uint32_t options) = 0;
  virtual EDataSourceError GetFieldString(int16_t field, bool oldValue, kelp::VString& out);
  virtual EDataSourceError SetFieldString(int16_t field, const kelp::VString& text);
  // Character (text fields) or byte (BLOB fields, as a longint 0..255) at index, counted from 1. With
  // unicode, characters are UTF-16 units; without, bytes of the text in the application's script.
  virtual EDataSourceError GetFieldIndexedValue(int16_t field, int32_t index, ChampVar* out, bool unicode) = 0;
  virtual EDataSourceError SetFieldIndexedValue(int16_t field, int32_t index, const ChampVar& value,
                                                bool unicode) = 0;
  virtual EDataSourceError GetFieldStringLength(int16_t field, int32_t* out, bool unicode) = 0;
  virtual EDataSourceError GetFieldBlobSize(int16_t field, size_t* out) = 0;
  // Resizes a BLOB field; with fill, bytes added at the end take fillByte.
  virtual EDataSourceError SetFieldBlobSize(int16_t field, size_t size, bool fill, char fillByte) = 0;
  virtual EDataSourceError SetFieldBlobData(int16_t field, const void* data, size_t length) = 0;

  // Gives a new record its number now; false for a record that is not new, or when the engine refuses.
  virtual bool ReserveRecordNumber() = 0;
  // Sets every field of the record to null and adds each to the cycle.
  virtual void NullifyAllFields() = 0;
  // The engine record (borrowed); null for the null record.
  virtual CStrataRecord* GetStrataRecord() = 0;

 protected:
  ~VDBRecord() override = default;
  // Whether field is a field number of the table context's table with an engine field.
  bool IsValidField(int16_t field) const;

 private:
  VDBTableContext* fTableContext;  // borrowed
};

// A record backed by an engine record.
class VDBRecord_strata : public VDBRecord {
 public:
  // Keeps one reference of record.
  VDBRecord_strata(VDBTableContext* context, CStrataRecord* record);

  VDBRecord* Clone() override;
  int32_t GetRecordNumber() override;
  bool IsFieldModified(int16_t field) override;
  void SetFieldModified(int16_t field) override;
  bool IsAnyFieldModified() override;
  bool IsFieldModifiedInCycle(int16_t field) override;
  void SetFieldModifiedInCycle(int16_t field, bool on) override;
  void ClearAllFieldsModifiedInCycle() override;
  bool IsNewRecord() override;
  bool IsOrWasNewRecord() override { return fWasNew; }
  void ClearIsOrWasNewRecord() override { fWasNew = false; }
  void SetIsOrWasNewRecord() override { fWasNew = true; }
  bool IsValueMissingForMandatoryField(int16_t field) override;
  uint32_t GetFieldModificationStamp(int16_t field) override;
  void TouchField(int16_t field) override;
  EDataSourceError GetFieldValue(int16_t field, bool oldValue, ChampVar* out) override;
  EDataSourceError SetFieldValue(int16_t field, const ChampVar& value, uint32_t options) override;
  EDataSourceError GetFieldVValue(int16_t field, bool oldValue, const kelp::VValueSingle** out,
                                  bool* outOwned) override;
  EDataSourceError SetFieldVValue(int16_t field, const kelp::VValueSingle* value, uint32_t options) override;
  EDataSourceError GetFieldString(int16_t field, bool oldValue, kelp::VString& out) override;
  EDataSourceError SetFieldString(int16_t field, const kelp::VString& text) override;
  EDataSourceError GetFieldIndexedValue(int16_t field, int32_t index, ChampVar* out, bool unicode) override;
  EDataSourceError SetFieldIndexedValue(int16_t field, int32_t index, const ChampVar& value, bool unicode) override;
  EDataSourceError GetFieldStringLength(int16_t field, int32_t* out, bool unicode) override;
  EDataSourceError GetFieldBlobSize(int16_t field, size_t* out) override;
  EDataSourceError SetFieldBlobSize(int16_t field, size_t size, bool fill, char fillByte) override;
  EDataSourceError SetFieldBlobData(int16_t field, const void* data, size_t length) override;
  bool ReserveRecordNumber() override;
  void NullifyAllFields() override;
  CStrataRecord* GetStrataRecord() override { return fRecord; }

  // For a table context that alone holds this wrapper and is changing its record: takes the
  // engine record out (the caller's reference), then wraps the next one as a new wrapper would.
  CStrataRecord* TakeRecord();
  void Rewrap(CStrataRecord* record);

 protected:
  ~VDBRecord_strata() override;

 private:
  // The engine's own value of a valid field: 0, -1 (field not valid) or -4 (no value).
  EDataSourceError FetchValue(int16_t field, bool oldValue, kelp::VValueSingle** out);
  // Adds the field to the cycle and marks it changed in the engine.
  void Mark(int16_t field);
  // Writes cell into value, converting it to the field's kind and length first when the kinds differ.
  EDataSourceError WriteConverted(int16_t field, const ChampVar& cell, kelp::VValueSingle& value, uint32_t options);

  CStrataRecord* fRecord;  // one reference
  bool fWasNew;
  std::set<int16_t> fModifiedInCycle;
};

// The record of a table context that has none loaded: every field reads as the empty value of its
// kind; whole values and strings written are ignored, characters and BLOBs refused with -6.
class VDBRecord_null : public VDBRecord {
 public:
  using VDBRecord::VDBRecord;

  // The table context's default null record (retained).
  VDBRecord* Clone() override;
  int32_t GetRecordNumber() override { return -1; }
  bool IsFieldModified(int16_t) override { return false; }
  void SetFieldModified(int16_t) override {}
  bool IsAnyFieldModified() override { return false; }
  bool IsFieldModifiedInCycle(int16_t) override { return false; }
  void SetFieldModifiedInCycle(int16_t, bool) override {}
  void ClearAllFieldsModifiedInCycle() override {}
  bool IsNewRecord() override { return false; }
  bool IsOrWasNewRecord() override { return false; }
  void ClearIsOrWasNewRecord() override {}
  void SetIsOrWasNewRecord() override {}
  bool IsValueMissingForMandatoryField(int16_t) override { return false; }
  uint32_t GetFieldModificationStamp(int16_t) override { return 0; }
  // An integer field reads as a longint, an alpha field as Unicode text.
  EDataSourceError GetFieldValue(int16_t field, bool oldValue, ChampVar* out) override;
  EDataSourceError SetFieldValue(int16_t field, const ChampVar& value, uint32_t options) override;
  EDataSourceError GetFieldVValue(int16_t field, bool oldValue, const kelp::VValueSingle** out,
                                  bool* outOwned) override;
  EDataSourceError SetFieldVValue(int16_t field, const kelp::VValueSingle* value, uint32_t options) override;
  EDataSourceError GetFieldIndexedValue(int16_t field, int32_t index, ChampVar* out, bool unicode) override;
  EDataSourceError SetFieldIndexedValue(int16_t, int32_t, const ChampVar&, bool) override { return kDS_NotAssignable; }
  EDataSourceError GetFieldStringLength(int16_t field, int32_t* out, bool unicode) override;
  EDataSourceError GetFieldBlobSize(int16_t field, size_t* out) override;
  EDataSourceError SetFieldBlobSize(int16_t, size_t, bool, char) override { return kDS_NotAssignable; }
  EDataSourceError SetFieldBlobData(int16_t, const void*, size_t) override { return kDS_NotAssignable; }
  bool ReserveRecordNumber() override { return false; }
  void NullifyAllFields() override {}
  CStrataRecord* GetStrataRecord() override { return nullptr; }

 protected:
  ~VDBRecord_null() override = default;

 private:
  // The field's kind in the language (0 for an invalid field, with false).
  bool FieldKind(int16_t field, uint8_t* kind, int16_t* length) const;
};

// Record IDs of the engine are record numbers: the low 32 bits, and back by sign extension.
inline int32_t RecordIDToRecordNumber(int64_t id) { return static_cast<int32_t>(static_cast<uint64_t>(id)); }
inline int64_t RecordNumberToRecordID(int32_t number) { return number; }
