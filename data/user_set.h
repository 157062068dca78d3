// Named sets of records and the user set: the records of one table that the user highlighted in a
// list. A table context owns its table's user set; it belongs to no set list.
//
// So far a named set carries what identifies it (its table, its name, the record that was current
// when it was made and a modification stamp); its records and operations come with the set commands.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VNamedSet : public kelp::VObject, public kelp::IRefCountable {
 public:
  // An empty set of table named name, with no remembered record. Each set gets a stamp of its own:
  // the next value of a counter shared by every set, in the upper 16 bits.
  VNamedSet(int16_t table, const kelp::VString& name);

  int16_t GetTableNumber() const { return fTableNumber; }
  const kelp::VString& GetName() const { return fName; }
  // The record that was current when the set was made, and its position in its selection; -1: none.
  int32_t GetRememberedRecordID() const { return fRememberedRecordID; }
  int32_t GetRememberedPosition() const { return fRememberedPosition; }
  // Grows by 1 at each change of the set's content.
  uint32_t GetStamp() const { return fStamp; }
  // The user set's scroll hint: whether a list shows its highlighted records when it synchronises.
  uint8_t GetUserSetFlag() const { return fUserSetFlag; }
  void SetUserSetFlag(uint8_t flag) { fUserSetFlag = flag; }

 protected:
  ~VNamedSet() override;

 private:
  static std::atomic<uint32_t> sSequence;

  int16_t fTableNumber;
  kelp::VString fName;
  int32_t fRememberedRecordID = -1;
  int32_t fRememberedPosition = -1;
  uint32_t fStamp;
  uint8_t fUserSetFlag = 0;
};

class VUserSet : public VNamedSet {
 public:
  // "UserSet": the name of every user set and of its copy in the process's set list.
  static const kelp::VString Name;

  // A new empty user set of table (one reference), its scroll hint set.
  static VUserSet* Create(int16_t table);

 protected:
  ~VUserSet() override;

 private:
  explicit VUserSet(int16_t table);
};
