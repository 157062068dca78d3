// Named selections: an ordered selection of records of one table kept under a name, with the position
// of the record that was current when it was made, so that a process can make it its current
// selection again; and the lists that keep them by name (one per process, one for all processes).
//
// Threads. Every named selection and every list has its own lock, held by each of its methods for
// the method's whole duration, so the interprocess list and the named selections stored in it can be
// used by preemptive processes at once. The engine selection a named selection holds is only reached
// through its methods.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VProgressIndicator;
class VStream;
}  // namespace kelp

class CStrataColumnFormula;
class CStrataFieldCacheCollection;
class CStrataRecord;
class CStrataRemoteRecordCache;
class CStrataSelection;
class CStrataSet;
class VDBBaseContext;
class VStrataTableProxy;

// Where a named selection lives; the same values as the ranges of named sets.
enum ENamedSelectionRange : int32_t {
  kNamedSelectionRange_Process = 1,       // the process's list (the server's, on a remote client)
  kNamedSelectionRange_Interprocess = 2,  // the language root's list, shared by every process
  kNamedSelectionRange_Client = 3,        // the process's list on a remote client, never sent
};

class VNamedSelection : public kelp::VObject, public kelp::IRefCountable {
 public:
  // A new named selection (one reference for the caller) of table (the application's table of that
  // number) holding its own reference to selection, which is shared, not copied; null for a null
  // selection. position: 0-based position of the record that was current, -1 none. cut: the named
  // selection took the selection over, so using it hands the selection over and removes it.
  static kelp::VRefPtr<VNamedSelection> Create(int16_t table, const kelp::VString& name, CStrataSelection* selection,
                                               int32_t position, bool cut);
  // The same with the given stamp in place of a new one (a copy of a named selection kept elsewhere).
  static kelp::VRefPtr<VNamedSelection> Create(int16_t table, const kelp::VString& name, CStrataSelection* selection,
                                               int32_t position, bool cut, uint32_t stamp);

  // The table's proxy (null when the number named no table at creation) and its number.
  VStrataTableProxy* GetTable() const { return fTable; }
  int16_t GetTableNumber() const { return fTableNumber; }
  const kelp::VString& GetName() const { return fName; }
  int32_t GetRememberedPosition() const;
  // A new named selection's stamp is a counter shared by all of them in its upper 16 bits; handing
  // the selection over adds 1.
  uint32_t GetStamp() const;
  bool IsCut() const;

  // The number of records (0 without a selection).
  int32_t Count() const;
  // The number of the record at 0-based index; -1 for a negative index, a null base context, no
  // selection, or an index not below the count.
  int32_t GetRecordNumber(int32_t index, VDBBaseContext* base) const;
  // Hands the selection and its reference to the caller and keeps a new empty selection of the table
  // (the stamp grows by 1); null, and nothing changed, when no empty selection can be made.
  CStrataSelection* ForgetStrataSelection();
  // An independent copy of the selection (a new reference), or null with the engine's error.
  CStrataSelection* CloneStrataSelection(kelp::VError* outErr) const;
  // A new set of the selection's records, or null with the engine's error.
  CStrataSet* ConvertToSet(kelp::VError* outErr) const;
  // A new set of the records between the 0-based positions first and last, or null with the error.
  CStrataSet* GenerateSetFromRecordID(VDBBaseContext* base, int32_t first, int32_t last, kelp::VError* outErr);
  // The record numbers in selection order, at most max of them (all when max < 0).
  void FillArray(VDBBaseContext* base, std::vector<kelp::sLONG>& outArray, int32_t max);
  // Asks the engine to bring the records of positions first..last (from 0) with the fields of
  // fields in the background; a local base has nothing to bring and answers null.
  CStrataRemoteRecordCache* StartCachingRemoteRecords(VDBBaseContext* base, int32_t first, int32_t last,
                                                      CStrataFieldCacheCollection* fields,
                                                      const std::vector<kelp::uBYTE>& states);
  // Computes the formula's actions over the selection (the statistics of a list's footers).
  kelp::VError ExecuteFormula(VDBBaseContext* base, CStrataColumnFormula* formula,
                              kelp::VProgressIndicator* progress, CStrataRecord* current);
  // Writes the selection for a server to read back.
  kelp::VError ToServer(kelp::VStream& stream, VDBBaseContext* base) const;

 protected:
  ~VNamedSelection() override;

 private:
  VNamedSelection(int16_t table, const kelp::VString& name, CStrataSelection* selection, int32_t position, bool cut);

  static std::atomic<uint32_t> sSequence;

  VStrataTableProxy* fTable;          // borrowed: a proxy lives as long as its structure
  int16_t fTableNumber;               // the number given at creation
  kelp::VString fName;                // the plain name, without range prefix
  CStrataSelection* fSelection;       // one reference; never null after construction
  int32_t fRememberedPosition;        // 0-based; -1 none
  uint32_t fStamp;                    // grows when the selection is handed over
  bool fCut;                          // made by cutting: used once
  mutable kelp::VCriticalSection fLock;
};

class VNamedSelectionList : public kelp::VObject, public kelp::IRefCountable {
 public:
  VNamedSelectionList();

  // The named selection of that name with a reference for the caller, or null.
  kelp::VRefPtr<VNamedSelection> GetNamedSelection(const kelp::VString& name) const;
  // Stores selection under its own name, replacing another object of that name (the stamp grows
  // when the list changes). A null selection does nothing.
  void SetNamedSelection(const kelp::VRefPtr<VNamedSelection>& selection);
  // Removes the entry of that name; true (and the stamp grows) when there was one. flag: unused.
  bool DeleteNamedSelection(const kelp::VString& name, bool flag = false);
  // Removes selection's entry only while it holds that very object; true (and the stamp grows) when
  // removed. Two processes using one cut interprocess selection at once: only one of them gets it.
  bool DeleteNamedSelection(const kelp::VRefPtr<VNamedSelection>& selection);
  // Appends the names in list order to names, without emptying it first.
  void GetNames(std::vector<kelp::VString>& names) const;
  uint32_t GetStamp() const;
  int32_t GetCount() const;

 protected:
  ~VNamedSelectionList() override;

 private:
  // Names match with case and accents ignored.
  struct NameLess {
    bool operator()(const kelp::VString& a, const kelp::VString& b) const;
  };

  std::map<kelp::VString, kelp::VRefPtr<VNamedSelection>, NameLess> fSelections;
  uint32_t fStamp = 0;
  mutable kelp::VCriticalSection fLock;
};
