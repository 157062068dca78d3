// VNamedSelection and VNamedSelectionList: an engine selection kept under a name, and the lists of
// them by name. Each object serialises its own methods with its own lock.
#include "data/named_selection.h"

#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "engine/strata_context.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

using kelp::StLocker;
using kelp::VCriticalSection;
using kelp::VError;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// A null base gives a null engine context, which most callers pass straight to the engine;
// StartCachingRemoteRecords instead returns null on it.
CStrataBaseContext* EngineContextOf(VDBBaseContext* base) { return base ? base->GetStrataBaseContext() : nullptr; }

}  // namespace

// ------------------------------------------------------------------------------------------------
// VNamedSelection

std::atomic<uint32_t> VNamedSelection::sSequence{0};

// The stamp starts at the next sequence number shifted left 16 bits: the first object built gets 1
// << 16 = 65536, the second 131072, so each object's stamp starts in its own band and the low 16
// bits take the increments made by ForgetStrataSelection. Relaxed ordering suffices because only
// the distinct value from fetch_add matters. The selection must be non-null, which Create checks.
VNamedSelection::VNamedSelection(int16_t table, const VString& name, CStrataSelection* selection, int32_t position,
                                 bool cut)
    : fTable(GetCritHandle(table)),
      fTableNumber(table),
      fName(name),
      fSelection(selection),
      fRememberedPosition(position),
      fStamp((sSequence.fetch_add(1, std::memory_order_relaxed) + 1) << 16),
      fCut(cut) {
  // The object takes its own reference to the selection, paired with the Release in the
  // destructor; the caller's reference is untouched.
  fSelection->Retain();
}

// This releases whatever fSelection holds at destruction, which after ForgetStrataSelection is the
// empty replacement, not the selection handed out.
VNamedSelection::~VNamedSelection() { fSelection->Release(); }

VRefPtr<VNamedSelection> VNamedSelection::Create(int16_t table, const VString& name, CStrataSelection* selection,
                                                 int32_t position, bool cut) {
  // A null selection yields null instead of constructing, since the constructor retains it
  // unchecked.
  if (!selection) return nullptr;
  return VRefPtr<VNamedSelection>::Adopt(new VNamedSelection(table, name, selection, position, cut));
}

// Same as the other Create, but the given stamp replaces the sequence-based one; the sequence
// still advances, and a null selection still yields null.
VRefPtr<VNamedSelection> VNamedSelection::Create(int16_t table, const VString& name, CStrataSelection* selection,
                                                 int32_t position, bool cut, uint32_t stamp) {
  VRefPtr<VNamedSelection> made = Create(table, name, selection, position, cut);
  if (made) made->fStamp = stamp;
  return made;
}

int32_t VNamedSelection::GetRememberedPosition() const {
  StLocker<VCriticalSection> lock(fLock);
  return fRememberedPosition;
}

uint32_t VNamedSelection::GetStamp() const {
  StLocker<VCriticalSection> lock(fLock);
  return fStamp;
}

bool VNamedSelection::IsCut() const {
  StLocker<VCriticalSection> lock(fLock);
  return fCut;
}

int32_t VNamedSelection::Count() const {
  StLocker<VCriticalSection> lock(fLock);
  return static_cast<int32_t>(fSelection->CountRecordsInSelection(nullptr));
}

// The index is zero-based while the engine's positions start at 1: with 3 records, index 2 asks
// for position 3 and index 3 returns -1. A negative index or a null base also returns -1.
int32_t VNamedSelection::GetRecordNumber(int32_t index, VDBBaseContext* base) const {
  StLocker<VCriticalSection> lock(fLock);
  if (index < 0 || !base) return -1;
  CStrataBaseContext* engine = base->GetStrataBaseContext();
  if (index >= fSelection->CountRecordsInSelection(engine)) return -1;
  return RecordIDToRecordNumber(fSelection->GetSelectedRecordID(kelp::sLONG8(index) + 1, engine));
}

// Hands the caller the held selection together with the reference this object held, and puts a new
// empty selection of the table in its place, raising the stamp. If the table or the new selection
// cannot be had, it returns null and the object is unchanged.
CStrataSelection* VNamedSelection::ForgetStrataSelection() {
  StLocker<VCriticalSection> lock(fLock);
  // Adopt takes the reference RetainStrataTable returns, so the table is released when this scope
  // ends.
  auto table = VRefPtr<CStrataTable>::Adopt(fTable ? fTable->RetainStrataTable() : nullptr);
  if (!table) return nullptr;
  CStrataSelection* empty = table->NewSelection(kStrataSelection_Bits);
  if (!empty) return nullptr;
  CStrataSelection* handed = fSelection;
  fSelection = empty;
  ++fStamp;
  return handed;
}

// Runs under the lock so ForgetStrataSelection cannot swap fSelection during the clone; the same
// holds for every method below that reaches fSelection.
CStrataSelection* VNamedSelection::CloneStrataSelection(VError* outErr) const {
  StLocker<VCriticalSection> lock(fLock);
  return fSelection->Clone(outErr);
}

CStrataSet* VNamedSelection::ConvertToSet(VError* outErr) const {
  StLocker<VCriticalSection> lock(fLock);
  return fSelection->GenerateSet(outErr);
}

CStrataSet* VNamedSelection::GenerateSetFromRecordID(VDBBaseContext* base, int32_t first, int32_t last,
                                                     VError* outErr) {
  StLocker<VCriticalSection> lock(fLock);
  return fSelection->GenerateSetFromRange(first, last, EngineContextOf(base), outErr);
}

void VNamedSelection::FillArray(VDBBaseContext* base, std::vector<kelp::sLONG>& outArray, int32_t max) {
  StLocker<VCriticalSection> lock(fLock);
  fSelection->FillArray(EngineContextOf(base), outArray, max);
}

CStrataRemoteRecordCache* VNamedSelection::StartCachingRemoteRecords(VDBBaseContext* base, int32_t first,
                                                                     int32_t last,
                                                                     CStrataFieldCacheCollection* fields,
                                                                     const std::vector<kelp::uBYTE>& states) {
  StLocker<VCriticalSection> lock(fLock);
  CStrataBaseContext* engine = EngineContextOf(base);
  if (!engine) return nullptr;
  return engine->StartCachingRemoteRecords(fSelection, first, last, fields, states);
}

VError VNamedSelection::ExecuteFormula(VDBBaseContext* base, CStrataColumnFormula* formula,
                                       kelp::VProgressIndicator* progress, CStrataRecord* current) {
  StLocker<VCriticalSection> lock(fLock);
  // A null formula is refused before the engine is called.
  if (!formula) return kelp::VE_INVALID_PARAMETER;
  return formula->Execute(fSelection, EngineContextOf(base), progress, current);
}

VError VNamedSelection::ToServer(kelp::VStream& stream, VDBBaseContext* base) const {
  StLocker<VCriticalSection> lock(fLock);
  return fSelection->ToServer(stream, EngineContextOf(base));
}

// ------------------------------------------------------------------------------------------------
// VNamedSelectionList

bool VNamedSelectionList::NameLess::operator()(const VString& a, const VString& b) const {
  // Names equal under this insensitive comparison are one key, so lookups, stores and deletes all
  // match regardless of case.
  return a.CompareTo(b, kelp::CompareOptions::Insensitive) < 0;
}

VNamedSelectionList::VNamedSelectionList() = default;
VNamedSelectionList::~VNamedSelectionList() = default;

VRefPtr<VNamedSelection> VNamedSelectionList::GetNamedSelection(const VString& name) const {
  StLocker<VCriticalSection> lock(fLock);
  auto found = fSelections.find(name);
  return found == fSelections.end() ? nullptr : found->second;
}

// Storing the very object already held under that name changes nothing, not even the stamp; a
// different object of an equal name replaces it and the stamp rises.
void VNamedSelectionList::SetNamedSelection(const VRefPtr<VNamedSelection>& selection) {
  if (!selection) return;
  // The old object is released after the lock is let go: its destructor releases an engine
  // selection and need not run under the list's lock.
  VRefPtr<VNamedSelection> old;
  {
    StLocker<VCriticalSection> lock(fLock);
    auto found = fSelections.find(selection->GetName());
    if (found == fSelections.end()) {
      fSelections.emplace(selection->GetName(), selection);
      ++fStamp;
    } else if (found->second != selection) {
      // The key is always the stored object's own name, which may differ from the old one in case.
      old = std::move(found->second);
      fSelections.erase(found);
      fSelections.emplace(selection->GetName(), selection);
      ++fStamp;
    }
  }
}

// old is declared before the locker, so it is destroyed after the lock is let go, releasing the
// removed object outside the lock as SetNamedSelection does. The flag is ignored, and the stamp
// rises only when something was removed.
bool VNamedSelectionList::DeleteNamedSelection(const VString& name, bool /*flag*/) {
  VRefPtr<VNamedSelection> old;
  StLocker<VCriticalSection> lock(fLock);
  auto found = fSelections.find(name);
  if (found == fSelections.end()) return false;
  old = std::move(found->second);
  fSelections.erase(found);
  ++fStamp;
  return true;
}

// Removes only when the stored object is this very one; another object stored under an equal name
// is left in place and false is returned.
bool VNamedSelectionList::DeleteNamedSelection(const VRefPtr<VNamedSelection>& selection) {
  if (!selection) return false;
  VRefPtr<VNamedSelection> old;
  StLocker<VCriticalSection> lock(fLock);
  auto found = fSelections.find(selection->GetName());
  if (found == fSelections.end() || found->second != selection) return false;
  old = std::move(found->second);
  fSelections.erase(found);
  ++fStamp;
  return true;
}

// Appends without first clearing names, in the list's insensitive name order.
void VNamedSelectionList::GetNames(std::vector<VString>& names) const {
  StLocker<VCriticalSection> lock(fLock);
  for (const auto& [name, selection] : fSelections) names.push_back(name);
}

uint32_t VNamedSelectionList::GetStamp() const {
  StLocker<VCriticalSection> lock(fLock);
  return fStamp;
}

// The count is narrowed to int32_t.
int32_t VNamedSelectionList::GetCount() const {
  StLocker<VCriticalSection> lock(fLock);
  return static_cast<int32_t>(fSelections.size());
}
