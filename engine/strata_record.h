// CStrataRecord, CStrataAutoSequence and the trigger callback: a record of a table as a process
// reads, changes, saves and deletes it.
//
// Record numbers. A record's ID is its number in the table (the data table's rowid): the engine
// gives numbers from 0 up, in the order records are first saved (or reserved with
// ReserveRecordNumber), and never gives a number again once its record is deleted. A new record
// answers kStrataRecord_New until it has its number.
//
// Values. Each field's value is a kelp::VValueSingle owned by the record, of the field type's value
// kind (GetStrataFieldStorage): the program reads it, or writes into it and then calls TouchField.
// A null value is one whose IsNull is true; a field defined "never_null" stores null as the empty
// value of its kind, and one defined "not_null" refuses a save while it is null. New records get
// their sequence number in every "autosequence" field and a new UUID in every "autogenerate" UUID
// field. Subtable fields have no value here.
//
// Saving and the cache. Save puts the record in the engine's cache, where every context reads it at
// once; the cache reaches the data file in one SQLite transaction when it grows beyond the flush
// threshold, on CStrataManager::FlushCache and when the data closes. A record that cannot be saved
// (read-only, a refused trigger, a value the field cannot hold, a duplicate in a unique field, a
// missing "not_null" value, a failed flush) is left as it was, with the error on the task's stack.
//
// Locks. A record loaded with write access is held by its base context until the record object is
// released (or detached); another context that loads it for writing meanwhile gets it read-only, at
// once. Saving a new record makes its context hold it.
#pragma once

#include <string_view>

#include "engine/strata_types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VBlob;
class VDuration;
class VPicture;
class VTime;
class VValueSingle;
}  // namespace kelp

// Record IDs that are not record numbers.
constexpr kelp::sLONG8 kStrataRecord_None = -1;  // no record
constexpr kelp::sLONG8 kStrataRecord_New = -3;   // a new record that has no number yet

// Lock modes of CStrataTable::LoadRecord.
constexpr kelp::sLONG kStrataLoad_ReadOnly = 0;
constexpr kelp::sLONG kStrataLoad_Write = 1;
constexpr kelp::sLONG kStrataLoad_WriteForLockedSet = 3;  // as kStrataLoad_Write for one record

// Trigger kinds (StrataTriggerManager).
enum EStrataTriggerKind : kelp::sLONG {
  kStrataTrigger_SaveNew = 1,
  kStrataTrigger_SaveExisting = 2,
  kStrataTrigger_Delete = 3,
};

class CStrataRecord : public kelp::IRefCountable {
 public:
  // --- state
  // The record number, or kStrataRecord_New.
  virtual kelp::sLONG8 GetID() const = 0;
  virtual kelp::sWORD GetTableNumber() const = 0;
  // The record's table (a new reference).
  virtual CStrataTable* RetainTable() const = 0;
  // True until the record's first successful save.
  virtual bool IsNew() const = 0;
  // True when a field was changed since the record was loaded or last saved, and for a new record.
  virtual bool IsModified() const = 0;
  // Loaded without write access, held by another context when it was loaded, or of a closed
  // context or a base that cannot be written.
  virtual bool IsReadOnly() const = 0;
  virtual bool IsFieldModified(kelp::sLONG field) const = 0;
  // Rises with every change of the field (TouchField and the Set functions); 0 for a field never
  // changed in this record object.
  virtual kelp::uLONG GetFieldModificationStamp(kelp::sLONG field) const = 0;
  // Marks a field changed through its value object.
  virtual void TouchField(kelp::sLONG field) = 0;
  // The table's sequence number given to this record when it was made new; 0 for a loaded record.
  virtual kelp::sLONG8 GetSequenceNumber() const = 0;
  // An identity of the record to compare two sub-records with: its number.
  virtual kelp::sLONG8 GetSubRecordID() const = 0;

  // --- values
  // The record's own value of a field (borrowed, valid while the record lives), or null for a
  // number that is no field with a value. With oldValue, the value as loaded or last saved (a null
  // value for a new record); writing into that one changes nothing.
  virtual kelp::VValueSingle* GetFieldValue(kelp::sLONG field, bool oldValue = false, kelp::sLONG unused1 = 0,
                                            kelp::sLONG unused2 = 0) = 0;
  // A field's content as the record holds it, for a reader that converts it itself without the
  // value object GetFieldValue would make: numbers (fInt for the integer kinds, a boolean and a
  // time's milliseconds since 1970; fReal for a real), text as UTF-8 (valid while the record is
  // unchanged). A null field has fNull, fInt 0, fReal 0 and no text. False (out unspecified) for a
  // field whose value object exists already (read or set), a kind or a stored form not listed here,
  // and a number that is no field: the reader then takes GetFieldValue.
  struct StoredField {
    kelp::ValueKind fKind = kelp::VK_EMPTY;
    bool fNull = false;
    kelp::sLONG8 fInt = 0;
    double fReal = 0;
    std::string_view fUTF8;
  };
  virtual bool ReadStored(kelp::sLONG field, StoredField& out) const {
    (void)field;
    (void)out;
    return false;
  }
  // Typed reads: the value converted (0, false, empty for null); VE_DB_NO_SUCH_FIELD in outErr (and
  // on the stack) for a number that is no field.
  virtual kelp::sLONG GetLong(kelp::sLONG field, kelp::VError* outErr = nullptr) = 0;
  virtual bool GetBoolean(kelp::sLONG field, kelp::VError* outErr = nullptr) = 0;
  virtual void GetString(kelp::sLONG field, kelp::VString& outText, kelp::VError* outErr = nullptr) = 0;
  virtual void GetTime(kelp::sLONG field, kelp::VTime& outTime, kelp::VError* outErr = nullptr) = 0;
  // Copies a BLOB field into outBlob (made null when the field is null); VE_DB_BAD_VALUE for a
  // field that holds no BLOB. True when copied.
  virtual bool GetBlob(kelp::sLONG field, kelp::VBlob& outBlob, kelp::VError* outErr = nullptr, bool unused = false) = 0;
  // Typed writes, converted as kelp::VValue::FromValue converts (numbers between each other, text
  // from anything); VE_DB_BAD_VALUE (the field unchanged) when the field's kind cannot take the
  // value, VE_DB_NO_SUCH_FIELD for a number that is no field. The field is marked changed.
  virtual kelp::VError SetLong(kelp::sLONG field, kelp::sLONG value, kelp::VError* outErr = nullptr) = 0;
  virtual kelp::VError SetLong8(kelp::sLONG field, kelp::sLONG8 value, kelp::VError* outErr = nullptr) = 0;
  virtual kelp::VError SetReal(kelp::sLONG field, kelp::Real value, kelp::VError* outErr = nullptr) = 0;
  virtual kelp::VError SetBoolean(kelp::sLONG field, bool value, kelp::VError* outErr = nullptr) = 0;
  virtual kelp::VError SetString(kelp::sLONG field, const kelp::VString& value, kelp::VError* outErr = nullptr) = 0;
  virtual kelp::VError SetTime(kelp::sLONG field, const kelp::VTime& value, kelp::VError* outErr = nullptr) = 0;
  virtual kelp::VError SetDuration(kelp::sLONG field, const kelp::VDuration& value,
                                   kelp::VError* outErr = nullptr) = 0;
  virtual kelp::VError SetBlob(kelp::sLONG field, const void* data, kelp::VSize size,
                               kelp::VError* outErr = nullptr) = 0;
  virtual kelp::VError SetPicture(kelp::sLONG field, const kelp::VPicture& value, kelp::VError* outErr = nullptr) = 0;
  // Makes the field's value null (a subtable field, which has no value here, is passed over).
  virtual kelp::VError SetFieldToNull(kelp::sLONG field, kelp::VError* outErr = nullptr) = 0;
  // The same for a field object of this record's table (VE_DB_NO_SUCH_FIELD for another's).
  virtual kelp::VError SetFieldToNullByField(const CStrataField* field) = 0;

  // --- life
  // Saves the record (see the top of this file); true when saved. Saving a record that is neither
  // new nor modified writes nothing and answers true.
  virtual bool Save() = 0;
  // Deletes the record's row (trigger kStrataTrigger_Delete first); VE_DB_RECORD_DELETED for a
  // record that was never saved.
  virtual kelp::VError Delete() = 0;
  // An independent copy (a new reference): same number, values and state; a writable copy is held
  // by the same context.
  virtual CStrataRecord* Clone() const = 0;
  // The record stack of the language: PushCopy gives a copy to keep aside (as Clone does); the
  // record that is current when the copy comes back calls RestoreFromPushed (copy) first, which hands
  // the copy the number and saved state the record got meanwhile when both are the same record (the
  // copy of a new record that was saved since is no longer new); EndPush ends the copy's time on the
  // stack.
  virtual CStrataRecord* PushCopy() = 0;
  virtual void RestoreFromPushed(CStrataRecord* copy) = 0;
  virtual void EndPush() = 0;
  // forgetRow true makes the record a new record again, with its values, a new sequence number and
  // no number (its lock given up), so that the next save adds another record; false changes nothing.
  virtual void Detach(bool forgetRow) = 0;
  // Gives a new record its number now (its context then holds it); VE_OK when it has one already,
  // VE_INVALID_PARAMETER for a record that is not new.
  virtual kelp::VError ReserveRecordNumber() = 0;
  // The record's stream form for a peer on the same data (read back by
  // CStrataBase::BuildRecordFromServer): it names the record by its number, and the reader loads
  // it read-only as saved. A new record that has no number yet answers VE_DB_RECORD_OUT_OF_RANGE.
  virtual kelp::VError ToServer(kelp::VStream& stream, CStrataBaseContext* ctx = nullptr) const = 0;

 protected:
  ~CStrataRecord() override = default;
};

// The sequence of a table: the numbers that new records take for their "autosequence" fields.
class CStrataAutoSequence : public kelp::IRefCountable {
 public:
  // The number the next new record will take; 0 (with an error) while the data is not open.
  virtual kelp::sLONG8 GetCurrentValue() const = 0;
  // Sets the number the next new record will take.
  virtual kelp::VError SetCurrentValue(kelp::sLONG8 next) = 0;

 protected:
  ~CStrataAutoSequence() override = default;
};

// The program's table triggers (CStrataBase::SetTriggerManager). Not reference counted: the base
// keeps the pointer until it is replaced, and the program deletes the manager when it takes it back.
// The engine calls from the thread that saves or deletes, holding none of its locks.
class StrataTriggerManager {
 public:
  virtual ~StrataTriggerManager() = default;
  // Runs the trigger of the record's table for the kind; VE_OK accepts, anything else refuses the
  // save or the deletion (the engine then adds VE_DB_TRIGGER_REFUSED).
  virtual kelp::VError CallTrigger(kelp::sLONG kind, CStrataRecord* record, CStrataBaseContext* ctx) = 0;
  // True when the table has a trigger for the kind; only then is CallTrigger called.
  virtual bool IsTriggerExisting(kelp::sLONG kind, kelp::sWORD tableNumber) = 0;
};
