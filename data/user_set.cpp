// VNamedSet and VUserSet: a named set's records (an engine set of its table), its stamp, its lock,
// its operations with selections and with other sets.
#include "data/user_set.h"

#include <utility>

#include "language/runtime/base_context.h"
#include "data/named_sets.h"
#include "data/remote_set_requests.h"
#include "language/runtime/table_context.h"
#include "engine/strata_selection.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

using kelp::StLocker;
using kelp::VCriticalSection;
using kelp::VE_INVALID_PARAMETER;
using kelp::VE_OK;
using kelp::VError;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// What CopyToNamedSet answers when the local copy of the set could not be made, that is, when
// Clone gave null.
constexpr int16_t kNoMemory = -108;
// What a boolean operation answers for a missing other set.
constexpr VError kNoOtherSet = kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);

// Asks the table proxy of table for a new engine set. The caller owns the result, which may be
// null; every caller checks for that.
CStrataSet* NewStrataSetOfTable(int16_t table) { return VStrataTableProxy::CreateSet(GetCritHandle(table)); }

// The table context of the set's table in base (made when missing), or null.
VDBTableContext* TableContextOf(VDBBaseContext* base, int16_t table) {
  return base ? base->GetTableContext(table, true) : nullptr;
}

}  // namespace

// One counter shared by every named set. Each construction advances it once, so each set starts
// with its own high 16 bits of stamp.
std::atomic<uint32_t> VNamedSet::sSequence{0};

// Adopts adoptedSet without retaining it. fetch_add returns the old value, so the first set built
// gets (0+1)<<16 = 65536 and the second 131072, each with its low 16 bits at zero.
VNamedSet::VNamedSet(int16_t table, const VString& name, CStrataSet* adoptedSet, int32_t recordID, int32_t position)
    : fTableNumber(table),
      fName(name),
      fSet(adoptedSet),
      fRememberedRecordID(recordID),
      fRememberedPosition(position),
      fStamp((sSequence.fetch_add(1, std::memory_order_relaxed) + 1) << 16) {}

// Drops the one reference the set adopted or retained.
VNamedSet::~VNamedSet() {
  if (fSet) fSet->Release();
}

// A fresh empty set with -1 as remembered record and position, meaning none. Null when the engine
// cannot make a set for the table.
VNamedSet* VNamedSet::Create(int16_t table, const VString& name) {
  CStrataSet* set = NewStrataSetOfTable(table);
  return set ? new VNamedSet(table, name, set, -1, -1) : nullptr;
}

// Retains set, so the caller keeps its own reference. A null set gives a null named set.
VNamedSet* VNamedSet::Create(int16_t table, const VString& name, CStrataSet* set, int32_t recordID, int32_t position) {
  if (!set) return nullptr;
  set->Retain();
  return new VNamedSet(table, name, set, recordID, position);
}

// The given stamp replaces the one from the sequence, though the constructor has still advanced
// the sequence.
VNamedSet* VNamedSet::Create(int16_t table, const VString& name, CStrataSet* set, int32_t recordID, int32_t position,
                             uint32_t stamp) {
  VNamedSet* result = Create(table, name, set, recordID, position);
  if (result) result->fStamp.store(stamp, std::memory_order_relaxed);
  return result;
}

// Copies the engine set under this set's lock and keeps the table and remembered record and
// position under the new name. Null when there is no set or the clone fails.
VNamedSet* VNamedSet::Clone(const VString& name) const {
  StLocker<VCriticalSection> lock(fLock.get());
  if (!fSet) return nullptr;
  CStrataSet* copy = fSet->Clone(nullptr);
  return copy ? new VNamedSet(fTableNumber, name, copy, GetRememberedRecordID(), GetRememberedPosition()) : nullptr;
}

// Until this runs, fLock is null and every method hands null to StLocker. A second call keeps the
// first lock.
void VNamedSet::MakeThreadSafe() {
  if (!fLock) fLock = std::make_unique<VCriticalSection>();
}

CStrataSet* VNamedSet::NewEmptyStrataSet() const { return NewStrataSetOfTable(fTableNumber); }

// ------------------------------------------------------------------------------------------------
// Records

int32_t VNamedSet::Count() const {
  StLocker<VCriticalSection> lock(fLock.get());
  return fSet ? int32_t(fSet->CountMarkedRecords()) : 0;
}

bool VNamedSet::IsSelected(int32_t recordID) const {
  StLocker<VCriticalSection> lock(fLock.get());
  // Negative ids answer false without asking the engine set.
  return fSet && recordID >= 0 && fSet->IsOn(recordID);
}

int32_t VNamedSet::Next(int32_t recordID) const {
  StLocker<VCriticalSection> lock(fLock.get());
  // A negative start is searched from 0. Without an engine set the answer is -1.
  return fSet ? int32_t(fSet->FindNextMarked(recordID < 0 ? 0 : recordID)) : -1;
}

void VNamedSet::Set(int32_t recordID) {
  StLocker<VCriticalSection> lock(fLock.get());
  if (fSet) fSet->SetOrClear(recordID, true);
  Touch();
}

void VNamedSet::Unset(int32_t recordID) {
  StLocker<VCriticalSection> lock(fLock.get());
  // Clearing a record the set cannot hold is no change, and no error either.
  if (fSet && recordID >= 0 && recordID < fSet->GetMaxRecords()) fSet->SetOrClear(recordID, false);
  Touch();
}

void VNamedSet::UnsetAll() {
  StLocker<VCriticalSection> lock(fLock.get());
  // Clears every bit but keeps the same engine set object.
  if (fSet) fSet->ClearOrSetAll(false);
  Touch();
}

void VNamedSet::DeAllocate() {
  StLocker<VCriticalSection> lock(fLock.get());
  // Swaps in a new empty engine set when one can be made. Otherwise it clears the old set in
  // place, so the set ends empty either way.
  if (CStrataSet* fresh = NewEmptyStrataSet()) {
    if (fSet) fSet->Release();
    fSet = fresh;
  } else if (fSet) {
    fSet->ClearOrSetAll(false);
  }
  Touch();
}

CStrataSet* VNamedSet::ForgetStrataSet() {
  StLocker<VCriticalSection> lock(fLock.get());
  // Hands the current engine set to the caller, who then owns it, and keeps a fresh empty one.
  // When no fresh set can be made it answers null and leaves the set untouched.
  CStrataSet* fresh = NewEmptyStrataSet();
  if (!fresh) return nullptr;
  Touch();
  return std::exchange(fSet, fresh);
}

CStrataSet* VNamedSet::CloneStrataSet(VError* outErr) const {
  StLocker<VCriticalSection> lock(fLock.get());
  // The caller owns the clone. With no engine set the answer is null, with VE_INVALID_PARAMETER.
  if (!fSet) {
    if (outErr) *outErr = VE_INVALID_PARAMETER;
    return nullptr;
  }
  return fSet->Clone(outErr);
}

// ------------------------------------------------------------------------------------------------
// Selections

// The remembered position is only a hint: the record there is checked, and the remembered record
// is searched for when it moved. A set whose remembered record left it points at its first record.
CStrataSelection* VNamedSet::CreateSelection(CStrataBaseContext* context, int32_t* outPosition) const {
  StLocker<VCriticalSection> lock(fLock.get());
  VError err = VE_OK;
  CStrataSelection* selection = fSet ? fSet->ConvertToSelection(&err, context) : nullptr;
  if (!outPosition) return selection;
  *outPosition = -1;
  int32_t recordID = GetRememberedRecordID();
  int32_t position = GetRememberedPosition();
  if (!selection || recordID == -1) return selection;
  // The remembered position is checked first at entry position+1. For remembered position 4 and
  // record 17, entry 5 holding 17 keeps 4.
  if (position != -1 && selection->GetSelectedRecordID(kelp::sLONG8(position) + 1, context) == recordID) {
    *outPosition = position;
    return selection;
  }
  // When the record has moved, its position is searched. If it is gone, the answer is 0 for a
  // non-empty selection and -1 for an empty one.
  kelp::sLONG8 found = selection->GetRecordPos(recordID, context);
  if (found != -1)
    *outPosition = int32_t(found);
  else
    *outPosition = selection->IsEmpty() ? -1 : 0;
  return selection;
}

// Rebuilds the set from the table context's current selection, or makes it empty when there is
// none. If generating the set fails, the old set stays.
void VNamedSet::SetAllFromCurrentSelection(VDBBaseContext* base) {
  StLocker<VCriticalSection> lock(fLock.get());
  VDBTableContext* table = TableContextOf(base, fTableNumber);
  CStrataSelection* selection = table ? table->GetStrataSelection() : nullptr;
  VError err = VE_OK;
  CStrataSet* made = selection ? selection->GenerateSet(&err) : NewEmptyStrataSet();
  if (made && err == VE_OK) {
    if (fSet) fSet->Release();
    fSet = made;
  } else if (made) {
    made->Release();
  }
  Touch();
}

// The current record is unloaded before the selection is replaced. A set without an engine set
// hands a null selection to the table.
void VNamedSet::CopyToCurrentSelection(VDBBaseContext* base) const {
  StLocker<VCriticalSection> lock(fLock.get());
  VDBTableContext* table = TableContextOf(base, fTableNumber);
  if (!table) return;
  VError err = VE_OK;
  auto selection =
      VRefPtr<CStrataSelection>::Adopt(fSet ? fSet->ConvertToSelection(&err, base->GetStrataBaseContext()) : nullptr);
  table->UnloadCurrentRecord(false);
  table->SetStrataSelection(selection.Get());
}

// Uses the table's current selection; the overload below takes the lock.
void VNamedSet::SetRange(VDBBaseContext* base, int32_t first, int32_t last) {
  VDBTableContext* table = TableContextOf(base, fTableNumber);
  SetRange(base, table ? table->GetStrataSelection() : nullptr, first, last);
}

void VNamedSet::SetRange(VDBBaseContext* base, CStrataSelection* selection, int32_t first, int32_t last) {
  StLocker<VCriticalSection> lock(fLock.get());
  if (selection) {
    VError err = VE_OK;
    CStrataSet* range =
        selection->GenerateSetFromRange(first, last, base ? base->GetStrataBaseContext() : nullptr, &err);
    // Adds the records from first to last to the set rather than replacing it. With no engine set,
    // the range becomes the set. If generation fails, the set is unchanged.
    if (range && err == VE_OK) {
      if (fSet) {
        fSet->Or(*range);
        range->Release();
      } else {
        fSet = range;
      }
    } else if (range) {
      range->Release();
    }
  }
  Touch();
}

// ------------------------------------------------------------------------------------------------
// Boolean operations

// Two processes may combine the same two interprocess sets in opposite roles at once: taking the
// locks in the roles' order would let each hold one lock and wait for the other. Both are taken in
// one global order, by address, and released in reverse.
template <class Op>
VError VNamedSet::Combine(VNamedSet* other, Op op) {
  // A missing other set answers before any lock is taken.
  if (!other) return kNoOtherSet;
  VCriticalSection* locks[2] = {fLock.get(), other->fLock.get()};
  // Example: with locks at addresses 0x20 for this set and 0x10 for other, 0x10 is taken first
  // whichever set calls.
  if (std::less<VCriticalSection*>()(locks[1], locks[0])) std::swap(locks[0], locks[1]);
  StLocker<VCriticalSection> first(locks[0]);
  // When both sets share a lock, as a set combined with itself does, the lock is taken once. Two
  // null locks take nothing.
  StLocker<VCriticalSection> second(locks[1] != locks[0] ? locks[1] : nullptr);
  // With either engine set missing, nothing is changed and the answer is VE_INVALID_PARAMETER.
  VError err = (fSet && other->fSet) ? op(*fSet, *other->fSet) : VE_INVALID_PARAMETER;
  if (err == VE_OK) fSet->Compact();
  Touch();
  return err;
}

VError VNamedSet::And(VNamedSet* other) {
  // Leaves the remembered position as it was, unlike Or, Minus and InvertedMinus.
  return Combine(other, [](CStrataSet& mine, const CStrataSet& theirs) { return mine.And(theirs); });
}

VError VNamedSet::Or(VNamedSet* other) {
  return Combine(other, [this](CStrataSet& mine, const CStrataSet& theirs) {
    // Once set to -1, CreateSelection skips the position check and searches for the remembered
    // record.
    SetRememberedPosition(-1);
    return mine.Or(theirs);
  });
}

VError VNamedSet::Or(CStrataSet* other) {
  // Only reads other; the caller keeps its reference.
  if (!other) return kNoOtherSet;
  StLocker<VCriticalSection> lock(fLock.get());
  SetRememberedPosition(-1);
  VError err = fSet ? fSet->Or(*other) : VE_INVALID_PARAMETER;
  if (err == VE_OK) fSet->Compact();
  Touch();
  return err;
}

VError VNamedSet::Minus(VNamedSet* other) {
  return Combine(other, [this](CStrataSet& mine, const CStrataSet& theirs) {
    SetRememberedPosition(-1);
    return mine.Minus(theirs);
  });
}

VError VNamedSet::InvertedMinus(VNamedSet* other) {
  return Combine(other, [this](CStrataSet& mine, const CStrataSet& theirs) {
    SetRememberedPosition(-1);
    // Other minus this = other and not this: not this is taken over the other's whole range.
    mine.SetMaxRecords(theirs.GetMaxRecords());
    mine.Invert();
    return mine.And(theirs);
  });
}

// ------------------------------------------------------------------------------------------------
// Copies, streams and arrays

bool VNamedSet::CopyFromNamedSet(VNamedSet* other) {
  // Takes the locks in the same address order as Combine. Answers false when either engine set is
  // missing or the copy fails.
  if (!other) return false;
  VCriticalSection* locks[2] = {fLock.get(), other->fLock.get()};
  if (std::less<VCriticalSection*>()(locks[1], locks[0])) std::swap(locks[0], locks[1]);
  StLocker<VCriticalSection> first(locks[0]);
  StLocker<VCriticalSection> second(locks[1] != locks[0] ? locks[1] : nullptr);
  bool ok = fSet && other->fSet && fSet->CopyFrom(*other->fSet) == VE_OK;
  Touch();
  return ok;
}

int16_t VNamedSet::CopyToNamedSet(VDBLanguageContext* context, const VString& decoratedName) const {
  VString plain;
  // Splits the decorated name into its range and the plain name.
  ENamedSetRange range = ens_GetRangeFromDecoratedName(context, decoratedName, &plain);
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  // A process set of a remote host is stored through req_StoreSet under the decorated name. Any
  // other case makes a local clone under the plain name.
  if (range == eNamedSetRange_Process && root && root->IsHostDatabaseRemote()) {
    // The destination lives on the server: this set's content goes there.
    StLocker<VCriticalSection> lock(fLock.get());
    return req_StoreSet(context, decoratedName, fTableNumber, GetRememberedRecordID(), GetRememberedPosition(),
                        fSet);
  }
  // Clone takes this set's lock itself, so no lock is held here.
  auto copy = VRefPtr<VNamedSet>::Adopt(Clone(plain));
  if (!copy) return kNoMemory;
  ens_SetLocalNamedSet(context, range, copy.Get());
  return 0;
}

VError VNamedSet::ToServer(kelp::VStream& stream, VDBBaseContext* base, bool flag) const {
  StLocker<VCriticalSection> lock(fLock.get());
  if (!fSet) return VE_INVALID_PARAMETER;
  // Without a base, a null engine context is passed.
  return fSet->ToServer(stream, base ? base->GetStrataBaseContext() : nullptr, flag);
}

VError VNamedSet::WriteToStream(kelp::VStream& stream) const {
  StLocker<VCriticalSection> lock(fLock.get());
  if (!fSet) return VE_INVALID_PARAMETER;
  return fSet->WriteToStream(stream);
}

void VNamedSet::FillArrayOfLongs(std::vector<kelp::sLONG>& outArray, kelp::sLONG8 max) const {
  StLocker<VCriticalSection> lock(fLock.get());
  if (fSet)
    fSet->FillArrayOfLongs(outArray, max);
  else
    outArray.clear();
}

// Without an engine set the bits come back as zeroed bytes: 10 bits give (10+7)/8 = 2 bytes, and a
// count of zero or less gives none.
void VNamedSet::FillArrayOfBits(std::vector<kelp::uBYTE>& outBits, kelp::sLONG8 bitCount) const {
  StLocker<VCriticalSection> lock(fLock.get());
  if (fSet)
    fSet->FillArrayOfBits(outBits, bitCount);
  else
    outBits.assign(size_t(bitCount > 0 ? (bitCount + 7) / 8 : 0), 0);
}

// ------------------------------------------------------------------------------------------------
// The user set

const VString VUserSet::Name("UserSet");

// A table the engine cannot serve still has its user set: an empty one that stays empty.
VUserSet::VUserSet(int16_t table, CStrataSet* adoptedSet) : VNamedSet(table, Name, adoptedSet, -1, -1) {
  // Sets the user-set flag to 1.
  SetUserSetFlag(1);
}

VUserSet::~VUserSet() = default;

// Unlike VNamedSet::Create, this always builds an object, even when the engine gives no set. On
// such an object, Count answers 0, Next answers -1 and the operations answer VE_INVALID_PARAMETER.
VUserSet* VUserSet::Create(int16_t table) { return new VUserSet(table, NewStrataSetOfTable(table)); }

// Registers how user sets are made and let go. release calls Release, not delete, since named sets
// are reference counted.
void InstallUserSetMaker() {
  VUserSetMaker maker;
  maker.make = [](int16_t table) -> VNamedSet* { return VUserSet::Create(table); };
  maker.release = [](VNamedSet* set) { set->Release(); };
  SetUserSetMaker(maker);
}
