// Named sets of records and the user set: a named set is a set of records of one table (an engine
// set, a bitmap of record numbers) kept by name for one process, for every process of the database
// or, on a remote client, on the client itself; the user set holds the records the user highlighted
// in a list of one table. A table context owns its table's user set; it belongs to no set list.
//
// A set carries its table, its name, the record that was current when it was made (with its position
// in the selection it came from, a hint only) and a modification stamp. An interprocess set is shared
// by preemptive processes: MakeThreadSafe gives it a lock, which every method holds for its whole
// duration. A boolean operation between two sets takes both sets' locks in one global order (by
// address), so that two processes combining the same two sets in opposite roles cannot deadlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VStream;
}

class CStrataBaseContext;
class CStrataSelection;
class CStrataSet;
class VDBBaseContext;
class VDBLanguageContext;

class VNamedSet : public kelp::VObject, public kelp::IRefCountable {
 public:
  // A new empty set of table (one reference for the caller), no remembered record; null when the
  // table has no engine table to make a set of.
  static VNamedSet* Create(int16_t table, const kelp::VString& name);
  // Wraps set (a reference of its own is added); null for a null set.
  static VNamedSet* Create(int16_t table, const kelp::VString& name, CStrataSet* set, int32_t recordID,
                           int32_t position);
  // The same, then the stamp takes the value given (a copy received from a server keeps its stamp).
  static VNamedSet* Create(int16_t table, const kelp::VString& name, CStrataSet* set, int32_t recordID,
                           int32_t position, uint32_t stamp);
  // A new set under name with the same table and remembered record, a copy of the records, a new
  // stamp and no lock; null when the copy fails.
  VNamedSet* Clone(const kelp::VString& name) const;

  // Gives the set its lock (once); the interprocess list does it before it stores a set.
  void MakeThreadSafe();
  bool IsThreadSafe() const { return fLock != nullptr; }

  int16_t GetTableNumber() const { return fTableNumber; }
  const kelp::VString& GetName() const { return fName; }
  // The record that was current when the set was made, and its position in its selection; -1: none.
  // Read and written without the lock: a shared set's fields are atomic.
  int32_t GetRememberedRecordID() const { return fRememberedRecordID.load(std::memory_order_relaxed); }
  int32_t GetRememberedPosition() const { return fRememberedPosition.load(std::memory_order_relaxed); }
  void SetRememberedRecordID(int32_t recordID) { fRememberedRecordID.store(recordID, std::memory_order_relaxed); }
  void SetRememberedPosition(int32_t position) { fRememberedPosition.store(position, std::memory_order_relaxed); }
  // The stamp: a new set takes a value of its own (upper 16 bits), each change of content adds 1.
  uint32_t GetStamp() const { return fStamp.load(std::memory_order_relaxed); }
  // The user set's scroll hint: whether a list shows its highlighted records when it synchronises.
  uint8_t GetUserSetFlag() const { return fUserSetFlag; }
  void SetUserSetFlag(uint8_t flag) { fUserSetFlag = flag; }

  // --- records
  int32_t Count() const;
  bool IsSelected(int32_t recordID) const;
  // The first marked record at or after recordID, or -1.
  int32_t Next(int32_t recordID) const;
  void Set(int32_t recordID);
  void Unset(int32_t recordID);
  void UnsetAll();
  // Replaces the engine set by a new empty one (clears it when none can be made).
  void DeAllocate();
  // Hands the engine set over to the caller (its reference) and keeps a new empty one; null, with
  // nothing changed, when no new set can be made.
  CStrataSet* ForgetStrataSet();
  // An independent copy of the engine set (the caller's reference), or null with outErr.
  CStrataSet* CloneStrataSet(kelp::VError* outErr) const;

  // --- selections
  // The records as a new selection in record order (the caller's reference, null when none can be
  // made); outPosition gets where the remembered record now stands in it (see the source).
  CStrataSelection* CreateSelection(CStrataBaseContext* context, int32_t* outPosition) const;
  // The records of the current selection of the set's table in base.
  void SetAllFromCurrentSelection(VDBBaseContext* base);
  // Makes the records the current selection of the set's table in base, its record unloaded.
  void CopyToCurrentSelection(VDBBaseContext* base) const;
  // Adds the records between the 0-based positions first and last of the current selection of the
  // set's table, or of selection.
  void SetRange(VDBBaseContext* base, int32_t first, int32_t last);
  void SetRange(VDBBaseContext* base, CStrataSelection* selection, int32_t first, int32_t last);

  // --- boolean operations, in place; each holds both sets' locks. The toolbox error 3 for a null
  // other set (nothing changes), else the engine's first error.
  kelp::VError And(VNamedSet* other);
  kelp::VError Or(VNamedSet* other);
  kelp::VError Or(CStrataSet* other);
  kelp::VError Minus(VNamedSet* other);
  // This set becomes other minus this set.
  kelp::VError InvertedMinus(VNamedSet* other);

  // --- copies
  // The records of other (false, nothing changed, for a null other set).
  bool CopyFromNamedSet(VNamedSet* other);
  // A copy stored under the decorated name in the list of its range; a language error number.
  int16_t CopyToNamedSet(VDBLanguageContext* context, const kelp::VString& decoratedName) const;

  // --- stream and array forms
  kelp::VError ToServer(kelp::VStream& stream, VDBBaseContext* base, bool flag) const;
  kelp::VError WriteToStream(kelp::VStream& stream) const;
  void FillArrayOfLongs(std::vector<kelp::sLONG>& outArray, kelp::sLONG8 max) const;
  void FillArrayOfBits(std::vector<kelp::uBYTE>& outBits, kelp::sLONG8 bitCount) const;

 protected:
  // set: adopted (may be null for a user set made where the engine has no table).
  VNamedSet(int16_t table, const kelp::VString& name, CStrataSet* adoptedSet, int32_t recordID, int32_t position);
  ~VNamedSet() override;

 private:
  // A new empty engine set of the set's table (the caller's reference), or null.
  CStrataSet* NewEmptyStrataSet() const;
  // Adds 1 to the stamp.
  void Touch() { fStamp.fetch_add(1, std::memory_order_relaxed); }
  // The boolean operations' common frame: both locks in address order, then op on the two engine
  // sets, then compaction.
  template <class Op>
  kelp::VError Combine(VNamedSet* other, Op op);

  static std::atomic<uint32_t> sSequence;

  int16_t fTableNumber;
  kelp::VString fName;
  CStrataSet* fSet;  // one reference; null only for a user set without engine table
  std::atomic<int32_t> fRememberedRecordID;
  std::atomic<int32_t> fRememberedPosition;
  std::unique_ptr<kelp::VCriticalSection> fLock;  // only once thread-safe
  std::atomic<uint32_t> fStamp;
  uint8_t fUserSetFlag = 0;
};

// Makes the table contexts of the language floor give each table a user set of this kind: the program
// calls it at start-up with the language's services.
void InstallUserSetMaker();

class VUserSet : public VNamedSet {
 public:
  // "UserSet": the name of every user set and of its copy in the process's set list.
  static const kelp::VString Name;

  // A new empty user set of table (one reference), its scroll hint set.
  static VUserSet* Create(int16_t table);

 protected:
  ~VUserSet() override;

 private:
  VUserSet(int16_t table, CStrataSet* adoptedSet);
};
