// The journal of a data file: every operation on the data, numbered, appended before it is
// acknowledged; CStrataJournalParser reads a journal file one operation at a time as
// CStrataJournalData.
//
// The operations on the records of tables defined with "prevent_journaling" are not journaled.
//
// Operation numbers are continuous over the life of a data file: the data file keeps the number of
// the last operation it holds (written with the records at each flush), a journal starts at the
// next one, and a journal that follows a backup starts where the previous journal ended. A journal
// is bound to its data file by the data link, a UUID kept in both (CStrataBase::GetJournalDataLink).
//
// File format, version 1 (all integers little-endian):
//
//   header, 64 bytes:
//     0   8  magic "Q7JOURNL"
//     8   4  format version (1)
//    12   4  header size (64)
//    16  16  data link (UUID bytes)
//    32   8  first operation number of the file
//    40   8  creation time, Unix milliseconds
//    48  12  zero
//    60   4  CRC-32 of bytes 0..59
//
//   then one frame per operation, in commit order:
//     0   4  payload length n (1 .. kStrataJournalMaxPayload)
//     4   4  CRC-32 of the payload
//     8   n  payload:
//              8  operation number (the previous frame's plus one; the first: the header's)
//              1  action type (EStrataJournalAction)
//              8  time stamp, Unix milliseconds
//              1  items present: 1 table, 2 record number, 4 extra data, 8 counters, 16 field values
//             16  table UUID                                   (item 1)
//              8  record number, which is also the key         (item 2)
//              8  numeric information A: the process's task number
//              4  numeric information B: the size of the record image in bytes
//              4+ extra data: a count, then per entry a name and a text, each a 4-byte length and
//                 UTF-8 bytes ("user_name", "task_name")         (item 4)
//             16  the table's counters after the operation: next record number, next sequence
//                 value                                          (item 8)
//              4+ field values, the record's after-image: a count, then per field its UUID (16),
//                 its type (4), 1 byte of storage flags (1 stored as a UUID, 2 never null) and its
//                 cell as the data file stores it: 1 byte of storage class (0 null, 1 integer,
//                 2 real, 3 text, 4 bytes), then 8 bytes (integer, real) or a 4-byte length and the
//                 bytes (text as UTF-8, bytes)                   (item 16)
//
// A frame is written whole with its neighbours of the same commit, then synced, before the commit
// is acknowledged. The end of a file after a crash may hold an incomplete last frame, which was
// never acknowledged: readers stop before it, and a journal taken up again for writing is cut there.
// Any other damage (a bad header, a frame whose CRC fails with more frames after it, numbers out of
// sequence) refuses the whole file with VE_DB_FILE_DAMAGED.
//
// A transaction's operations are written together at its commit, between an operation of kind 4
// and one of kind 5; a replay skips what lies between a start (4 or 30) and a roll back (6).
#pragma once

#include <memory>
#include <vector>

#include "engine/strata_types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

// The action types of journal operations.
enum EStrataJournalAction : kelp::sLONG {
  kStrataJournal_CreateRecord = 1,
  kStrataJournal_ModifyRecord = 2,
  kStrataJournal_DeleteRecord = 3,
  kStrataJournal_StartTransaction = 4,
  kStrataJournal_Commit = 5,
  kStrataJournal_RollBack = 6,
  kStrataJournal_OpenData = 7,
  kStrataJournal_CloseData = 8,
  kStrataJournal_StartUnit = 30,
  kStrataJournal_EndUnit = 31,
};

// The largest payload of one operation (a record image of SQLite's largest length and its frame).
constexpr kelp::sLONG8 kStrataJournalMaxPayload = (1ll << 31) - 1;

// One operation of a journal. The getters of optional items answer whether the operation has it.
class CStrataJournalData : public kelp::IRefCountable {
 public:
  virtual kelp::sLONG8 GetOperationNumber() const = 0;
  virtual kelp::sLONG GetActionType() const = 0;
  // Unix milliseconds.
  virtual kelp::sLONG8 GetTimeStamp() const = 0;
  virtual bool GetTableID(kelp::VUUID& outTable) const = 0;
  virtual bool GetRecordNumber(kelp::sLONG8& outRecord) const = 0;
  // The process's task number.
  virtual bool GetNumericInfoA(kelp::sLONG8& outValue) const = 0;
  // The size of the record image in bytes.
  virtual bool GetNumericInfoB(kelp::sLONG& outValue) const = 0;
  // The user and task names ("user_name", "task_name") as a bag (borrowed), or null.
  virtual const kelp::VValueBag* GetExtraData() const = 0;
  // The key of the operation's record: its number.
  virtual bool GetKeyAsInt64(kelp::sLONG8& outKey) const = 0;
  // Keys of several values (primary keys) are not written by this engine: 0, and null.
  virtual kelp::sLONG CountKeyValues() const = 0;
  virtual kelp::VValueSingle* GetNthKeyValue(kelp::sLONG n) const = 0;
  // The record's after-image, one value per field in the table's field order at the time of the
  // operation (null values included); false when the operation has none.
  virtual bool GetFieldValues(std::vector<std::unique_ptr<kelp::VValueSingle>>& outValues) const = 0;
  // The UUIDs of the fields of GetFieldValues, in the same order.
  virtual void GetFieldIDs(std::vector<kelp::VUUID>& outFields) const = 0;

 protected:
  ~CStrataJournalData() override = default;
};

// Reads a journal file (CStrataManager::NewJournalParser). Operations are counted from 1 in the
// file's order (RetainNthOperation(1) is the first, whatever its operation number).
class CStrataJournalParser : public kelp::IRefCountable {
 public:
  // Opens and checks the whole file; outCount receives its number of operations. Errors:
  // kelp::VE_FILE_NOT_FOUND, VE_DB_FILE_DAMAGED ("path"). progress is accepted.
  virtual kelp::VError Open(const kelp::VFile* journal, kelp::sLONG8& outCount,
                            kelp::VProgressIndicator* progress = nullptr, kelp::sLONG unused = 0) = 0;
  // Whether the journal belongs to the data whose link this is.
  virtual bool IsValidForData(const kelp::VUUID& dataLink) const = 0;
  // Operation n of the file (from 1; a new reference in outData). kelp::VE_INVALID_PARAMETER out of
  // range, VE_DB_FILE_DAMAGED when the file changed under the parser.
  virtual kelp::VError RetainNthOperation(kelp::sLONG8 n, CStrataJournalData** outData) = 0;
  // The operation numbers of the file: its first (the header's) and its last (first - 1 when it
  // holds none).
  virtual kelp::sLONG8 GetFirstOperationNumber() const = 0;
  virtual kelp::sLONG8 GetLastOperationNumber() const = 0;
  // Ends the parsing.
  virtual void CloseJournal() = 0;
  // After a replay up to operation number to (a roll back of the data): cuts the journal after that
  // operation, so that it ends where the data does, then ends the parsing. to 0 only ends it.
  virtual kelp::VError Close(kelp::sLONG8 to) = 0;

 protected:
  ~CStrataJournalParser() override = default;
};
