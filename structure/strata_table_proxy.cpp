// VStrataTableProxy: the program's handle on one engine table, and the free functions that number
// and find tables and fields.
#include "structure/strata_table_proxy.h"

#include <algorithm>

#include "engine/strata_base.h"
#include "engine/strata_index.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "structure/form_list.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/field_attributes.h"
#include "structure/strata_bag_keys.h"
#include "structure/structure.h"

using kelp::sLONG;
using kelp::sWORD;
using kelp::StLocker;
using kelp::VCriticalSection;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;
using ReleaseList = std::vector<kelp::IRefCountable*>;

namespace {

// The lock of proxies outside any database.
VCriticalSection& LooseLock() {
  // A function-local static is built once, on first use, even when several threads call at the
  // same time, so all proxies without a structure share this one lock.
  static VCriticalSection lock;
  return lock;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Engine field kinds

bool FieldHasIndex(const CStrataField* field) {
  // RetainIndex hands back a retained index or null; Adopt takes that reference, so it is released
  // on return. A null field yields no index and false.
  auto index = VRefPtr<CStrataIndex>::Adopt(field ? field->RetainIndex(false, nullptr, true, false) : nullptr);
  return index && index->IsUsable();
}

// Maps an engine field type to the program's field kind. valueKind asks for the kind of the value
// instead of the storage: Float then answers the same kind as Real, and Picture, String and Text
// switch to other kinds. outAlphaLength is zeroed first and set only for alpha with a length.
uint8_t GetFieldKind(const CStrataField* field, sWORD* outAlphaLength, bool valueKind) {
  if (outAlphaLength) *outAlphaLength = 0;
  if (!field) return kFieldKindUndefined;
  switch (field->GetType()) {
    case kStrataField_Boolean: return 6;
    case kStrataField_Byte:
    case kStrataField_Long:
    // Byte, Long and SubTableKey all answer the same kind.
    case kStrataField_SubTableKey: return 9;
    case kStrataField_Word: return 8;
    case kStrataField_Long8: return 25;
    case kStrataField_Real: return 1;
    case kStrataField_Float: return valueKind ? 1 : 35;
    case kStrataField_Time: return 4;
    case kStrataField_Duration: return 11;
    case kStrataField_Picture: return valueKind ? 10 : 3;
    case kStrataField_SubTable: return kFieldKindSubTable;
    case kStrataField_Blob: return 30;
    case kStrataField_Object: return 38;
    case kStrataField_String:
    case kStrataField_Text: {
      if (valueKind) return 33;
      // A UUID-subkind string is alpha without a length, so outAlphaLength stays 0.
      if (field->GetType() == kStrataField_String && field->GetTextSubKind() == kStrataTextSubKind_UUID)
        return kFieldKindAlpha;
      sLONG length = field->GetAlphaLength();
      // Length 80 answers alpha and writes 80 to outAlphaLength; length 0 or 300 falls through to
      // the text kind.
      if (length >= 1 && length <= 255) {
        if (outAlphaLength) *outAlphaLength = sWORD(length);
        return kFieldKindAlpha;
      }
      return kFieldKindText;
    }
    default: return kFieldKindUndefined;
  }
}

// ------------------------------------------------------------------------------------------------
// Construction

VStrataTableProxy::VStrataTableProxy(VQ7Structure* structure, CStrataTable* table) : fStructure(structure) {
  // The proxy keeps its own reference to the table, released in the destructor or by
  // SynchronizeDeletedStrataTable.
  table->Retain();
  fTable.store(table);
  // Field numbers are sWORD, so a count above 32767 is capped there and a negative count becomes
  // 0.
  sLONG count = std::clamp<sLONG>(table->CountFields(), 0, 32767);
  fTableNumber = table->GetID();
  fStamp.store(table->GetStamp());
  // The flags are read from fTable, so the table must be stored before this call.
  _RefreshTableExtraProperties();
  GrowEntries(sWORD(count));
  for (sWORD n = 1; n <= count; ++n) {
    critere* entry = Entry(n);
    // RetainNthField gives a retained field or null for a missing number. The entry keeps that
    // reference until the destructor or ClearEntry.
    CStrataField* field = table->RetainNthField(n);
    entry->fField.store(field);
    entry->fKind.store(::GetFieldKind(field, nullptr, false));
    // A missing field leaves stamp 0, which SynchronizeFromStrataTable reads as an empty slot.
    entry->fStamp.store(field ? field->GetStamp() : 0);
  }
}

// Builds a subtable proxy: a view of source's table under parent. It shares the structure and
// source's form list, which it does not delete, and copies source's entries.
VStrataTableProxy::VStrataTableProxy(VStrataTableProxy* parent, VStrataTableProxy* source)
    : fStructure(parent->fStructure), fFormList(source->fFormList), fParent(parent) {
  source->Retain();
  // This reference to the source is released in the destructor. The source's own fLinked is set to
  // this proxy by _CreateSubTableProxy.
  fLinked.store(source);
  // The reference RetainStrataTable returns is kept by fTable with no further retain.
  if (CStrataTable* table = source->RetainStrataTable()) fTable.store(table);
  sWORD count = source->CountFields();
  GrowEntries(count);
  for (sWORD n = 1; n <= count; ++n) {
    critere* from = source->Entry(n);
    critere* to = Entry(n);
    CStrataField* field = from->fField.load();
    // Each proxy releases its own fields on destruction, so the copy takes its own reference.
    if (field) field->Retain();
    to->fField.store(field);
    to->fKind.store(from->fKind.load());
    to->fStamp.store(from->fStamp.load());
  }
}

VStrataTableProxy::~VStrataTableProxy() {
  // A subtable proxy shares its source's form list; a table's own is deleted with it.
  if (!fParent) delete fFormList;
  // exchange empties fTable before the release, so the proxy no longer holds the pointer it gives
  // up.
  if (CStrataTable* table = fTable.exchange(nullptr)) table->Release();
  for (int b = 0; b < kBlockCount; ++b) {
    critere* block = fBlocks[b].load();
    if (!block) continue;
    for (int i = 0; i < kBlockSize; ++i) {
      // Subtable proxies stored in entries are owned by this proxy and released with their block.
      if (VStrataTableProxy* sub = block[i].fSubTable.load()) sub->Release();
      if (CStrataField* field = block[i].fField.load()) field->Release();
    }
    // Blocks come from new[] in GrowEntries.
    delete[] block;
  }
  // Proxies set aside by DetachSubTable stay alive until here, so pointers to them held elsewhere
  // stay valid while this proxy lives.
  for (VStrataTableProxy* sub : fDetached) sub->Release();
  // Only a subtable proxy holds a reference through fLinked. A table proxy's fLinked points to its
  // subtable proxy without one.
  if (VStrataTableProxy* source = fParent ? fLinked.load() : nullptr) {
    VStrataTableProxy* self = this;
    // The source's link is cleared only if it still points here, so a link to another proxy is
    // left alone.
    source->fLinked.compare_exchange_strong(self, nullptr);
    source->Release();
  }
}

// The structure's lock guards all proxies of that structure; proxies without a structure share
// LooseLock.
VCriticalSection& VStrataTableProxy::Lock() const {
  return fStructure ? fStructure->GetStructureLock() : LooseLock();
}

// Appends count empty entries after the current ones. A count of zero or less returns true and
// does nothing; a total above 32767 returns false and changes nothing. fillLast fills the last new
// entry before fEntryCount is raised. With current 3 and count 2, entries 4 and 5 are added and
// fillLast gets entry 5.
bool VStrataTableProxy::GrowEntries(sWORD count, const std::function<void(critere&)>& fillLast) {
  sWORD current = CountFields();
  if (count <= 0) return true;
  if (int(current) + count > 32767) return false;
  for (int n = current + 1; n <= current + count; ++n) {
    std::atomic<critere*>& slot = fBlocks[(n - 1) / kBlockSize];
    // Blocks already present are kept. Only missing ones are allocated, and their pointers are
    // stored with release ordering.
    if (!slot.load(std::memory_order_relaxed)) slot.store(new critere[kBlockSize], std::memory_order_release);
  }
  const int last = current + count;
  if (fillLast) fillLast(fBlocks[(last - 1) / kBlockSize].load(std::memory_order_relaxed)[(last - 1) % kBlockSize]);
  // The count is published last, with release ordering, so a reader that loads it with acquire
  // also sees every block and the filled entry.
  fEntryCount.store(sWORD(last), std::memory_order_release);
  return true;
}

// ------------------------------------------------------------------------------------------------
// Reading

CStrataTable* VStrataTableProxy::RetainStrataTable() const {
  // Holding the lock keeps SynchronizeDeletedStrataTable from releasing the table between the load
  // and Retain.
  StLocker<VCriticalSection> lock(Lock());
  CStrataTable* table = fTable.load();
  if (table) table->Retain();
  return table;
}

// Takes no lock. The acquire load pairs with the release stores in _RefreshOneField, and a null
// entry answers null.
CStrataField* VStrataTableProxy::RetainStrataField(sWORD n) const {
  critere* entry = Entry(n);
  CStrataField* field = entry ? entry->fField.load(std::memory_order_acquire) : nullptr;
  if (field) field->Retain();
  return field;
}

void VStrataTableProxy::GetValidFields(std::vector<sWORD>& out) const {
  out.clear();
  StLocker<VCriticalSection> lock(Lock());
  // Only numbers whose entries hold a field are listed. n > 0 ends the loop if n wraps past 32767.
  for (sWORD n = 1, count = CountFields(); n > 0 && n <= count; ++n)
    if (Entry(n)->fField.load()) out.push_back(n);
}

// The type check runs before the lock; a subtable field whose proxy is not built yet answers null.
VStrataTableProxy* VStrataTableProxy::GetSubTable(sWORD n) const {
  if (!IsFieldSubTable(this, n)) return nullptr;
  StLocker<VCriticalSection> lock(Lock());
  critere* entry = Entry(n);
  VStrataTableProxy* sub = entry ? entry->fSubTable.load() : nullptr;
  // A subtable proxy holds no subtable proxies of its own: a subtable inside it is its source's.
  VStrataTableProxy* source = fParent ? fLinked.load() : nullptr;
  // The source is a table proxy with no parent, so this fallback goes only one level deep.
  if (!sub && source) sub = source->GetSubTable(n);
  return sub;
}

// Matches by pointer and answers the first field number holding sub, or 0.
sWORD VStrataTableProxy::FindSubTable(const VStrataTableProxy* sub) const {
  StLocker<VCriticalSection> lock(Lock());
  for (sWORD n = 1, count = CountFields(); n > 0 && n <= count; ++n)
    if (Entry(n)->fSubTable.load() == sub) return n;
  return 0;
}

bool VStrataTableProxy::MatchUUID(const kelp::VUUID& id) const {
  StLocker<VCriticalSection> lock(Lock());
  CStrataTable* table = fTable.load();
  return table && table->GetUUID() == id;
}

void VStrataTableProxy::GetFieldsStamps(std::vector<sLONG>& out) const {
  out.clear();
  StLocker<VCriticalSection> lock(Lock());
  // Gives one stamp per entry in number order, 0 for an empty slot, so out[i] belongs to field i +
  // 1.
  for (sWORD n = 1, count = CountFields(); n > 0 && n <= count; ++n) out.push_back(Entry(n)->fStamp.load());
}

// ------------------------------------------------------------------------------------------------
// Synchronisation

void VStrataTableProxy::_RefreshTableExtraProperties() {
  // A subtable proxy keeps no trigger or visibility flags of its own.
  if (fParent) return;
  CStrataTable* table = fTable.load();
  if (!table) return;
  // When the table has no extra properties, each key answers its default; for example, the table
  // reads as visible and not trashed.
  auto bag = VRefPtr<VValueBag>::Adopt(table->RetainExtraProperties());
  fTriggerLoad = StrataBagKeys::trigger_load.Get(bag.Get());
  fTriggerDelete = StrataBagKeys::trigger_delete.Get(bag.Get());
  fTriggerUpdate = StrataBagKeys::trigger_update.Get(bag.Get());
  fTriggerInsert = StrataBagKeys::trigger_insert.Get(bag.Get());
  fVisible.store(StrataBagKeys::visible.Get(bag.Get()));
  fTrashed.store(StrataBagKeys::trashed.Get(bag.Get()));
}

void VStrataTableProxy::SynchronizeFromStrataTable(bool force, bool* outChanged, int* ioChangeCount,
                                                   ReleaseList* releaseList) {
  StLocker<VCriticalSection> lock(Lock());
  if (outChanged) *outChanged = false;
  CStrataTable* table = fTable.load();
  if (!table) return;
  sLONG stamp = table->GetStamp();
  // An unchanged table stamp skips the pass unless force is set.
  bool changed = stamp != fStamp.load();
  if (!changed && !force) return;
  _RefreshTableExtraProperties();
  std::vector<sLONG> stamps;
  table->GetFieldsStamps(stamps);
  // The walk covers the larger of the engine's field count and the proxy's entry count, so slots
  // the engine no longer has are visited too. With 3 engine fields and 5 entries, i runs 1 to 5
  // and entries 4 and 5 get s = 0.
  sLONG n = std::max<sLONG>(sLONG(stamps.size()), CountFields());
  for (sLONG i = 1; i <= n && i <= 32767; ++i) {
    // s = 0 means the engine has no field at number i.
    sLONG s = size_t(i) <= stamps.size() ? stamps[size_t(i - 1)] : 0;
    critere* entry = Entry(sWORD(i));
    CStrataField* old = entry ? entry->fField.load() : nullptr;
    sLONG oldStamp = entry ? entry->fStamp.load() : 0;
    auto fresh = VRefPtr<CStrataField>::Adopt(table->RetainNthField(i));
    if (old) {
      kelp::VUUID oldID = old->GetUUID();
      if (s != 0 && fresh) {
        if (fresh->GetUUID() == oldID) {
          // The field is the same one, so it is refreshed only if its stamp moved or force is set;
          // _RefreshOneField counts the change only when the kind changed.
          if (s != oldStamp || force) _RefreshOneField(fresh.Get(), ioChangeCount, releaseList);
        } else {
          // Another field now holds this number. The old one is dropped, the new one entered, and
          // one change is counted whatever the kinds.
          _Signaled_DelField(oldID, releaseList);
          _RefreshOneField(fresh.Get(), nullptr, releaseList);
          if (ioChangeCount) ++*ioChangeCount;
        }
      } else {
        // The engine no longer has a field at i, so the entry is cleared and counted as a change.
        _Signaled_DelField(oldID, releaseList);
        if (ioChangeCount) ++*ioChangeCount;
      }
    } else if (s != 0 && fresh) {
      // A field filling an empty slot is not counted as a change.
      _RefreshOneField(fresh.Get(), nullptr, releaseList);
    }
  }
  // The stamp is recorded only after every entry mirrors the table, so the next call compares
  // against the current state.
  fStamp.store(stamp);
  // outChanged reports only a table stamp change, and stays false when the pass ran because of
  // force alone.
  if (outChanged) *outChanged = changed;
}

// Places the engine field at its own number and then forwards it to the linked subtable proxy. A
// number above the count grows the entries first. Replaced fields go to releaseList, so
// releaseList must not be null when a field is replaced.
void VStrataTableProxy::_RefreshOneField(CStrataField* field, int* ioChangeCount, ReleaseList* releaseList) {
  sWORD n = field->GetNumber();
  if (n > CountFields()) {
    // Filled before it is counted: a reader never meets a counted field without its engine field.
    const bool grown = GrowEntries(sWORD(n - CountFields()), [&](critere& entry) {
      field->Retain();
      entry.fKind.store(::GetFieldKind(field, nullptr, false));
      entry.fStamp.store(field->GetStamp());
      entry.fField.store(field, std::memory_order_release);
    });
    // When growing would pass 32767, the field is skipped and not forwarded.
    if (!grown) return;
  } else if (n > 0) {
    critere* entry = Entry(n);
    uint8_t oldKind = entry->fKind.load();
    uint8_t kind = ::GetFieldKind(field, nullptr, false);
    entry->fKind.store(kind);
    entry->fStamp.store(field->GetStamp());
    CStrataField* old = entry->fField.load();
    if (old != field) {
      field->Retain();
      entry->fField.store(field, std::memory_order_release);
      if (old) releaseList->push_back(old);
    }
    // A field that is no longer a subtable loses its subtable proxy.
    if (kind != kFieldKindSubTable && entry->fSubTable.load()) DetachSubTable(*entry, releaseList);
    if (ioChangeCount && kind != oldKind) ++*ioChangeCount;
  }
  VStrataTableProxy* linked = fLinked.load();
  // Only a table proxy forwards, because the subtable proxy's fLinked points back to its source
  // and forwarding from it would loop.
  if (linked && !fParent) linked->_RefreshOneField(field, ioChangeCount, releaseList);
}

// The subtable proxy must accept the disconnect, which it does only if this proxy is its parent.
// On refusal, the entry keeps it and false is returned. A detached proxy is listed once in
// fDetached and released in the destructor.
bool VStrataTableProxy::DetachSubTable(critere& entry, ReleaseList* releaseList) {
  VStrataTableProxy* sub = entry.fSubTable.load();
  if (!sub) return true;
  if (!sub->_DisconnectFromConvertedSubTable(this, releaseList)) return false;
  if (std::find(fDetached.begin(), fDetached.end(), sub) == fDetached.end()) fDetached.push_back(sub);
  entry.fSubTable.store(nullptr);
  return true;
}

void VStrataTableProxy::ClearEntry(critere& entry, ReleaseList* releaseList) {
  // The entry stays allocated and the count is unchanged, so the numbers of the other fields do
  // not shift.
  if (CStrataField* field = entry.fField.exchange(nullptr)) releaseList->push_back(field);
  entry.fKind.store(kFieldKindUndefined);
  entry.fStamp.store(0);
}

// Clears only the first entry whose field has fieldID. If its subtable proxy refuses to detach,
// the entry is kept.
void VStrataTableProxy::_Signaled_DelField(const kelp::VUUID& fieldID, ReleaseList* releaseList) {
  for (sWORD n = 1, count = CountFields(); n > 0 && n <= count; ++n) {
    critere* entry = Entry(n);
    CStrataField* field = entry->fField.load();
    if (!field || field->GetUUID() != fieldID) continue;
    if (!DetachSubTable(*entry, releaseList)) return;
    ClearEntry(*entry, releaseList);
    return;
  }
}

bool VStrataTableProxy::SynchronizeDeletedStrataTable(const kelp::VUUID& id, ReleaseList* releaseList) {
  StLocker<VCriticalSection> lock(Lock());
  CStrataTable* table = fTable.load();
  // Answers false when this proxy is not for table id. Entries whose subtable proxy refuses to
  // detach keep their field.
  if (!table || table->GetUUID() != id) return false;
  for (sWORD n = 1, count = CountFields(); n > 0 && n <= count; ++n) {
    critere* entry = Entry(n);
    if (!entry->fField.load() || !DetachSubTable(*entry, releaseList)) continue;
    ClearEntry(*entry, releaseList);
  }
  fVisible.store(false);
  fTrashed.store(true);
  // fTable is emptied under the lock before the release, so RetainStrataTable cannot hand out the
  // released table.
  fTable.store(nullptr);
  table->Release();
  return true;
}

bool VStrataTableProxy::_DisconnectFromConvertedSubTable(VStrataTableProxy* parent, ReleaseList* releaseList) {
  // Only the proxy's own parent may disconnect it. The proxy then ends like a deleted table:
  // entries cleared, hidden, trashed, and no table.
  if (fParent != parent) return false;
  VStrataTableProxy* source = fLinked.load();
  // A source without a parent is the table proxy whose fLinked was set by _CreateSubTableProxy.
  if (source && !source->fParent) {
    VStrataTableProxy* self = this;
    source->fLinked.compare_exchange_strong(self, nullptr);
  }
  CStrataTable* table = fTable.load();
  if (!table) return true;
  for (sWORD n = 1, count = CountFields(); n > 0 && n <= count; ++n) ClearEntry(*Entry(n), releaseList);
  fVisible.store(false);
  fTrashed.store(true);
  fTable.store(nullptr);
  table->Release();
  return true;
}

// Creates a proxy for each subtable field from the table that owns the relation's source field. It
// returns false at the first entry that already has a proxy or lacks a field, relation or source
// proxy; proxies built before that entry remain.
bool VStrataTableProxy::BuildSubTableProxies(VQ7Structure* structure) {
  for (sWORD n = 1, count = CountFields(); n > 0 && n <= count; ++n) {
    critere* entry = Entry(n);
    if (entry->fKind.load() != kFieldKindSubTable) continue;
    CStrataField* field = entry->fField.load();
    if (entry->fSubTable.load() || !field) return false;
    auto relation = VRefPtr<CStrataRelation>::Adopt(field->RetainSubTable());
    if (!relation) return false;
    sWORD number = 0;
    if (auto source = VRefPtr<CStrataField>::Adopt(relation->RetainSource()))
      if (CStrataTable* owner = source->GetOwner()) number = owner->GetID();
    VStrataTableProxy* sourceProxy = structure && number != 0 ? structure->GetCritHandle(number) : nullptr;
    if (!sourceProxy) return false;
    VStrataTableProxy* sub = sourceProxy->_CreateSubTableProxy(this);
    entry->fSubTable.store(sub);
    if (!sub) return false;
  }
  return true;
}

VStrataTableProxy* VStrataTableProxy::_CreateSubTableProxy(VStrataTableProxy* parent) {
  // A table proxy gets at most one subtable proxy, and a subtable proxy can never act as a source.
  if (fParent || fLinked.load()) return nullptr;
  auto* sub = new VStrataTableProxy(parent, this);
  // No retain is taken here: the subtable proxy holds the reference to this proxy, and its
  // destructor clears this link.
  fLinked.store(sub);
  return sub;
}

// Edits a clone of the table's extra properties, so the engine's bag is never changed in place.
// fTrashed is cached only when the engine accepts the new bag. false, the key's default, removes
// the attribute.
bool VStrataTableProxy::SetTrashedFlag(bool trashed, CStrataBaseContext* context) {
  auto table = VRefPtr<CStrataTable>::Adopt(RetainStrataTable());
  if (!table) return false;
  auto current = VRefPtr<VValueBag>::Adopt(table->RetainExtraProperties(context));
  // A table without extra properties starts from an empty bag.
  auto bag = VRefPtr<VValueBag>::Adopt(current ? current->Clone() : new VValueBag);
  StrataBagKeys::trashed.Set(bag.Get(), trashed);
  if (table->SetExtraProperties(bag.Get(), context) != kelp::VE_OK) return false;
  fTrashed.store(trashed);
  return true;
}

// ------------------------------------------------------------------------------------------------
// Static queries

void VStrataTableProxy::GetName(const VStrataTableProxy* p, VString& name) {
  // The name is cleared first, so a null proxy or a missing table answers an empty name.
  name.Clear();
  if (!p) return;
  if (auto table = VRefPtr<CStrataTable>::Adopt(p->RetainStrataTable())) table->GetName(name);
}

void VStrataTableProxy::GetFieldName(const VStrataTableProxy* p, sWORD n, VString& name) {
  name.Clear();
  if (!p) return;
  if (auto field = VRefPtr<CStrataField>::Adopt(p->RetainStrataField(n))) field->GetName(name);
}

// Answers the cached kind, except when a value kind is asked or the kind is alpha. Those are
// recomputed from the engine field, since the cache holds no alpha length or value kind. An empty
// slot answers undefined.
uint8_t VStrataTableProxy::GetFieldKind(const VStrataTableProxy* p, sWORD n, sWORD* outAlphaLength, bool valueKind) {
  if (outAlphaLength) *outAlphaLength = 0;
  critere* entry = p ? p->Entry(n) : nullptr;
  if (!entry) return kFieldKindUndefined;
  auto field = VRefPtr<CStrataField>::Adopt(p->RetainStrataField(n));
  if (!field) return kFieldKindUndefined;
  uint8_t kind = entry->fKind.load(std::memory_order_acquire);
  if (valueKind || kind == kFieldKindAlpha) return ::GetFieldKind(field.Get(), outAlphaLength, valueKind);
  return kind;
}

bool VStrataTableProxy::IsFieldSubTable(const VStrataTableProxy* p, sWORD n) {
  auto field = VRefPtr<CStrataField>::Adopt(p ? p->RetainStrataField(n) : nullptr);
  return field && field->GetType() == kStrataField_SubTable;
}

namespace {

// Shared shape of the field tests: a null proxy or an empty slot answers false, and the field's
// reference is released on return.
template <class Ask>
bool AskField(const VStrataTableProxy* p, sWORD n, Ask ask) {
  auto field = VRefPtr<CStrataField>::Adopt(p ? p->RetainStrataField(n) : nullptr);
  return field && ask(*field);
}

}  // namespace

bool VStrataTableProxy::IsFieldUnique(const VStrataTableProxy* p, sWORD n) {
  return AskField(p, n, [](const CStrataField& f) { return f.IsUnique(); });
}

bool VStrataTableProxy::IsFieldIndexable(const VStrataTableProxy* p, sWORD n) {
  return AskField(p, n, [](const CStrataField& f) { return f.IsIndexable(); });
}

bool VStrataTableProxy::IsFieldIndexedOrPending(const VStrataTableProxy* p, sWORD n) {
  // Takes the engine's indexed flag alone, so a field whose index is not usable yet also answers
  // true.
  return AskField(p, n, [](const CStrataField& f) { return f.IsIndexed(); });
}

bool VStrataTableProxy::IsFieldIndexed(const VStrataTableProxy* p, sWORD n) {
  // Also requires a usable index, so a pending index answers false.
  return AskField(p, n, [](const CStrataField& f) { return f.IsIndexed() && FieldHasIndex(&f); });
}

VRefPtr<VValueBag> VStrataTableProxy::GetFieldExtraProperties(const VStrataTableProxy* p, sWORD n) {
  auto field = VRefPtr<CStrataField>::Adopt(p ? p->RetainStrataField(n) : nullptr);
  // An empty VRefPtr stands for no field.
  if (!field) return {};
  return VRefPtr<VValueBag>::Adopt(field->RetainExtraProperties());
}

CStrataSet* VStrataTableProxy::CreateSet(const VStrataTableProxy* p) {
  auto table = VRefPtr<CStrataTable>::Adopt(p ? p->RetainStrataTable() : nullptr);
  // Answers null when the proxy or its table is missing.
  return table ? table->NewSet() : nullptr;
}

bool VStrataTableProxy::IsExposedWithREST(const VStrataTableProxy* p) {
  auto table = VRefPtr<CStrataTable>::Adopt(p ? p->RetainStrataTable() : nullptr);
  return table && !table->IsHiddenInRest();
}

// ------------------------------------------------------------------------------------------------
// Free functions

VStrataTableProxy* GetCritHandle(const VStrataTableProxy* table, sWORD fieldNo) {
  // fieldNo 0 means the table itself. Otherwise the answer is that field's subtable proxy, or null
  // when the field is not a subtable.
  if (table && fieldNo != 0) return table->GetSubTable(fieldNo);
  return const_cast<VStrataTableProxy*>(table);
}

VStrataTableProxy* GetMasterCritHandle(const VStrataTableProxy* table, sWORD* outField) {
  VStrataTableProxy* parent = table ? table->GetParent() : nullptr;
  // outField receives the parent's field that holds this proxy, or 0 for a table proxy.
  if (outField) *outField = parent ? parent->FindSubTable(table) : 0;
  return parent;
}

// Walks up to the root, so a subtable answers its root table's number.
sWORD GetMasterTable(const VStrataTableProxy* table) {
  if (!table) return 0;
  while (table->GetParent()) table = table->GetParent();
  return table->GetTableNumber();
}

VStrataTableProxy* wFindRootTable(const VStrataTableProxy* table) {
  // Answers null whenever there is no application structure, even for a valid table.
  if (!table || !GetApplicationStructure()) return nullptr;
  while (table->GetParent()) table = table->GetParent();
  return const_cast<VStrataTableProxy*>(table);
}

sWORD GetTableNo(const VStrataTableProxy* table) { return table ? table->GetTableNumber() : 0; }

VQ7Database* GetTableDatabase(const VStrataTableProxy* table) {
  if (!table) return nullptr;
  // The database comes from the application structure; the table is only checked for null.
  kelp::VRefPtr<VQ7Structure> structure = GetApplicationStructure();
  return structure ? structure->GetDatabase() : nullptr;
}

// A visible, untrashed table passes. With requireVisibleField, it also needs at least one visible
// field, so a table without fields fails.
bool IsTableVisibleToUser(const VStrataTableProxy* table, bool requireVisibleField) {
  if (!table || !table->IsVisible() || table->IsTrashed()) return false;
  if (!requireVisibleField) return true;
  for (VFieldIterator it(table); it.GetFieldNo() != 0; ++it)
    if (IsFieldVisible(table, it.GetFieldNo())) return true;
  return false;
}

// Answers the first visible field in number order, or 0 when there is none.
sWORD GetFirstVisibleFieldNo(const VStrataTableProxy* table) {
  for (VFieldIterator it(table); it.GetFieldNo() != 0; ++it)
    if (IsFieldVisible(table, it.GetFieldNo())) return it.GetFieldNo();
  return 0;
}

// Answers false for any table number.
bool IsTableLeaveTagOnDelete(sWORD) { return false; }

// With a current collator, names are compared by its Like rules; otherwise by case-insensitive
// equality.
bool EqualNames_Like(const VString& a, const VString& b) {
  if (kelp::VCollator* collator = kelp::VCollator::GetCurrent()) return collator->EqualString_Like(a, b, false);
  return a.EqualTo(b, kelp::CompareOptions::Insensitive);
}

// The Like pattern is built once, so Matches can test many names without rebuilding it.
VNamePattern::VNamePattern(const VString& name) : fName(name) {
  if (kelp::VCollator* collator = kelp::VCollator::GetCurrent())
    fLike = std::make_unique<kelp::VCollator::LikePattern>(*collator, name, false);
}

VNamePattern::~VNamePattern() = default;

bool VNamePattern::Matches(const VString& a) const {
  return fLike ? fLike->Matches(a) : a.EqualTo(fName, kelp::CompareOptions::Insensitive);
}

// Searches from the last field to the first, so when several names match, the highest number wins:
// if fields 2 and 5 match, the answer is 5.
sWORD FindFieldNoByName(const VStrataTableProxy* table, const VString& name) {
  if (!table) return 0;
  VString fieldName;
  const VNamePattern pattern(name);
  for (sWORD n = table->CountFields(); n >= 1; --n) {
    VStrataTableProxy::GetFieldName(table, n, fieldName);
    if (pattern.Matches(fieldName)) return n;
  }
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Iterators

VTableIterator::VTableIterator(const VQ7Structure* structure)
    : fStructure(structure ? VRefPtr<VQ7Structure>(const_cast<VQ7Structure*>(structure)) : GetApplicationStructure()) {
  // Starts at the first table number after 0; 0 marks the end.
  fCurrent = GetNextTableNo(fStructure.Get(), 0);
}

VTableIterator& VTableIterator::operator++() {
  // Once at the end, the iterator stays at 0.
  if (fCurrent != 0) fCurrent = GetNextTableNo(fStructure.Get(), fCurrent);
  return *this;
}

VStrataTableProxy* VTableIterator::GetTable() const {
  return fStructure && fCurrent != 0 ? fStructure->GetCritHandle(fCurrent) : nullptr;
}

VFieldIterator::VFieldIterator(const VStrataTableProxy* table) {
  // The field numbers are copied under the lock once; fields added later are not seen by this
  // iterator.
  if (table) table->GetValidFields(fFields);
  fCurrent = fFields.empty() ? 0 : fFields[0];
}

VFieldIterator& VFieldIterator::operator++() {
  // fCursor stops at the size of the list, so advancing past the end keeps answering 0.
  if (fCursor < fFields.size()) ++fCursor;
  fCurrent = fCursor < fFields.size() ? fFields[fCursor] : 0;
  return *this;
}
