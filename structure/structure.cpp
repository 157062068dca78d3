// VQ7Structure: the table proxies of a database, their synchronisation with the engine, and the
// lookups in the application's structure.
#include "structure/structure.h"

#include <algorithm>
#include <mutex>

#include "engine/strata_base.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vmessage.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/form_list.h"
#include "structure/method_list.h"
#include "structure/parameter_record.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/security_current.h"
#include "structure/security_token.h"
#include "structure/strata_bag_keys.h"
#include "structure/user_lock.h"
#include "structure/virtual_structure.h"

using kelp::sLONG;
using kelp::sWORD;
using kelp::StLocker;
using kelp::VCriticalSection;
using kelp::VRefPtr;
using kelp::VString;

namespace {

std::mutex sApplicationMutex;

constexpr uint32_t kParamEditForWriting = 2;  // the lock options of an edit that writes the record
constexpr size_t kDefaultOwnerInEntry = 12;    // the default owner of a table's records, in its entry
kelp::VRefPtr<VQ7Structure> sApplicationStructure;

// Releases, on the task that runs it, the engine objects a re-synchronisation replaced. A message
// that never runs (its task ended) releases them when it goes.
class VReleaseListMessage : public kelp::VMessage {
 public:
  explicit VReleaseListMessage(std::vector<kelp::IRefCountable*>&& list) : fList(std::move(list)) {}

 protected:
  ~VReleaseListMessage() override { ReleaseAll(); }
  void DoExecute() override { ReleaseAll(); }

 private:
  void ReleaseAll() {
    for (kelp::IRefCountable* object : fList) object->Release();
    fList.clear();
  }
  std::vector<kelp::IRefCountable*> fList;
};

void ReleaseOnMainTask(std::vector<kelp::IRefCountable*>&& list) {
  if (list.empty()) return;
  auto message = VRefPtr<VReleaseListMessage>::Adopt(new VReleaseListMessage(std::move(list)));
  kelp::VTask* main = kelp::VTask::GetMain();
  if (!main || !message->PostTo(main)) message->Execute();
}

}  // namespace

namespace {

// Whether database keeps the program's per-table data (a parameters record and form lists): the
// databases opened from a structure by the program do; bare test structures do not.
bool KeepsFormLists(VQ7Database* database) {
  return database && database->GetProjectFormList() && !database->GetParameterRecord().empty();
}

// The entry of a table new to the program in the parameters record (grown as needed, with the
// creator's default owner) and its table form list (the stored one of its entry, else a new one), for
// a database that keeps form lists. tables: the proxies, table n at n - 1.
void _AddTable(VQ7Database* database, const std::vector<VStrataTableProxy*>& tables, VStrataTableProxy* proxy) {
  namespace pr = parameter_record;
  const sWORD number = proxy ? proxy->GetTableNumber() : 0;
  if (number < 1 || !KeepsFormLists(database)) return;
  VFormList* list = nullptr;
  if (database->IsRemote()) {
    const std::vector<uint8_t>& record = database->GetParameterRecord();
    int32_t id = number <= pr::GetEntryCount(record) ? pr::Get32(record, pr::EntryField(number, pr::kFormListInEntry)) : 0;
    if (id) list = VFormList::LoadTableFormList(database, proxy, id);
  } else if (VQ7UserLock* edit = database->BeginEditParam(kParamEditForWriting)) {
    std::vector<uint8_t>& record = database->GetParameterRecordForEdit();
    bool changed = false;
    const sWORD slots = sWORD(tables.size());
    if (pr::GetEntryCount(record) < slots && pr::GrowToEntries(record, slots)) {
      // The new table's records belong to its creator's default owner (1 without a logged-in process).
      int32_t owner = 1;
      if (auto token = VRefPtr<VSecurityToken>::Adopt(RetainCurrentSecurityToken())) owner = token->GetDefaultOwner();
      pr::Set32(record, pr::EntryField(number, kDefaultOwnerInEntry), owner);
      changed = true;
    }
    if (number <= pr::GetEntryCount(record)) {
      const size_t field = pr::EntryField(number, pr::kFormListInEntry);
      if (int32_t id = pr::Get32(record, field)) {
        list = VFormList::LoadTableFormList(database, proxy, id);
      } else if ((list = VFormList::CreateNewTableFormList(database, proxy))) {
        pr::Set32(record, field, list->GetResourceID());
        changed = true;
      }
    }
    database->SetParameterRecord(record);
    database->EndEditParam(edit, changed);
  }
  // A proxy whose form list could not be had is kept all the same: its table and records stay
  // reachable, only its forms are missing.
  if (list) proxy->SetFormList(list);
}

// What a database that keeps form lists gives up of a table gone from the engine: its trigger, its
// stored form list (its forms join the project form list) and its REST settings.
void _RemoveTable(VQ7Database* database, VStrataTableProxy* proxy) {
  namespace pr = parameter_record;
  const sWORD number = sWORD(proxy->GetTableNumber());
  if (KeepsFormLists(database) && !database->IsRemote()) {
    if (VQ7UserLock* edit = database->BeginEditParam(kParamEditForWriting)) {
      database->DeleteTrigger(proxy, edit, nullptr);
      // Its forms become project forms; the table's own list is then stored no more.
      if (VFormList* forms = proxy->GetFormList()) database->GetProjectFormList()->CombineWithAndDetach(forms);
      std::vector<uint8_t>& record = database->GetParameterRecordForEdit();
      bool changed = false;
      if (number >= 1 && number <= pr::GetEntryCount(record)) {
        const size_t field = pr::EntryField(number, pr::kFormListInEntry);
        if (int32_t id = pr::Get32(record, field)) {
          database->GetResourceManager()->RemoveResource(kFormListResType, id);
          pr::Set32(record, field, 0);
          changed = true;
        }
      }
      database->SetParameterRecord(record);
      database->GetMethodList()->ClearRESTForTable(number);
      database->EndEditParam(edit, changed);
    }
  }
}

}  // namespace

VQ7Structure::VQ7Structure(VQ7Database* database)
    : fDatabase(database), fDisplay(new VVirtualStructure), fLanguage(new VVirtualStructure) {}

VQ7Structure::~VQ7Structure() {
  for (VStrataTableProxy* proxy : fTables)
    if (proxy) proxy->Release();
  for (VStrataTableProxy* proxy : fRemoved) proxy->Release();
  delete fDisplay;
  delete fLanguage;
}

void VQ7Structure::CloseStrataStructure() {
  std::vector<VStrataTableProxy*> tables, removed;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    tables.swap(fTables);
    removed.swap(fRemoved);
  }
  for (VStrataTableProxy* proxy : tables)
    if (proxy) proxy->Release();
  for (VStrataTableProxy* proxy : removed) proxy->Release();
  fBase = nullptr;
}

VVirtualStructure* VQ7Structure::GetVirtualStructure(bool forLanguage) const {
  return forLanguage ? fLanguage : fDisplay;
}

void VQ7Structure::InstallProxy(CStrataTable* table) {
  sWORD number = table->GetID();
  if (number < 1) return;
  if (fTables.size() < size_t(number)) fTables.resize(size_t(number), nullptr);
  auto* proxy = new VStrataTableProxy(this, table);
  if (VStrataTableProxy* old = fTables[size_t(number - 1)]) fRemoved.push_back(old);
  fTables[size_t(number - 1)] = proxy;
}

bool VQ7Structure::OpenStrataStructure(CStrataBase* base) {
  StLocker<VCriticalSection> lock(fLock);
  if (!base || fBase) return false;
  fBase.Set(base);
  sLONG count = base->CountTables();
  fTables.assign(size_t(std::clamp<sLONG>(count, 0, 32767)), nullptr);
  for (sLONG n = 1; n <= sLONG(fTables.size()); ++n)
    if (auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(n))) InstallProxy(table.Get());
  for (VStrataTableProxy* proxy : fTables)
    if (proxy) proxy->BuildSubTableProxies(this);
  return true;
}

sWORD VQ7Structure::GetLastTableNo() const {
  StLocker<VCriticalSection> lock(fLock);
  return sWORD(fTables.size());
}

sWORD VQ7Structure::GetNextTableNo(sWORD table) const {
  StLocker<VCriticalSection> lock(fLock);
  for (size_t n = size_t(std::max<sWORD>(table, 0)) + 1; n <= fTables.size(); ++n)
    if (fTables[n - 1]) return sWORD(n);
  return 0;
}

VStrataTableProxy* VQ7Structure::GetCritHandle(sWORD table) const {
  StLocker<VCriticalSection> lock(fLock);
  return table >= 1 && size_t(table) <= fTables.size() ? fTables[size_t(table - 1)] : nullptr;
}

int VQ7Structure::SynchronizeFromStrataStructure(bool force) {
  int changes = 0;
  std::vector<kelp::IRefCountable*> releaseList;
  {
    StLocker<VCriticalSection> lock(fLock);
    if (!fBase) return 0;
    std::vector<sLONG> stamps;
    fBase->GetTableStamps(stamps);
    size_t last = std::min<size_t>(std::max(fTables.size(), stamps.size()), 32767);
    bool added = false;
    for (size_t n = 1; n <= last; ++n) {
      auto table = VRefPtr<CStrataTable>::Adopt(fBase->RetainNthTable(sLONG(n)));
      VStrataTableProxy* proxy = n <= fTables.size() ? fTables[n - 1] : nullptr;
      if (proxy && table && proxy->MatchUUID(table->GetUUID())) {
        sLONG stamp = n <= stamps.size() ? stamps[n - 1] : 0;
        if (force || stamp != proxy->GetStamp()) proxy->SynchronizeFromStrataTable(force, nullptr, &changes, &releaseList);
        continue;
      }
      // A table gone, or another table under the number (_RemoveTable): the code that named it is out
      // of date.
      if (proxy) {
        fTables[n - 1] = nullptr;
        _RemoveTable(fDatabase, proxy);
        auto old = VRefPtr<CStrataTable>::Adopt(proxy->RetainStrataTable());
        if (old) proxy->SynchronizeDeletedStrataTable(old->GetUUID(), &releaseList);
        fRemoved.push_back(proxy);
        ++changes;
      }
      // A new table (_AddTable): its proxy, then what the database keeps for it.
      if (table) {
        InstallProxy(table.Get());
        _AddTable(fDatabase, fTables, fTables[n - 1]);
        added = true;
      }
    }
    if (added)
      for (VStrataTableProxy* proxy : fTables)
        if (proxy) proxy->BuildSubTableProxies(this);
  }
  ReleaseOnMainTask(std::move(releaseList));
  if (changes > 0) InvalidateCompiledCode();
  return changes;
}

kelp::VError VQ7Structure::InvalidateCompiledCode() {
  if (!fBase) return kelp::VE_OK;
  kelp::VError error = kelp::VE_OK;
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(fBase->RetainExtraProperties(&error));
  if (error != kelp::VE_OK) return error;
  auto copy = VRefPtr<kelp::VValueBag>::Adopt(bag ? bag->Clone() : new kelp::VValueBag);
  sLONG stamp = StrataBagKeys::source_code_stamp.Get(copy.Get());
  // The stamp goes round past 4294967295 to 1, never to 0, which means "no code".
  uint32_t next = StrataBagKeys::source_code_stamp.Has(copy.Get()) ? uint32_t(stamp) + 1 : 1;
  StrataBagKeys::source_code_stamp.Set(copy.Get(), sLONG(next == 0 ? 1 : next));
  return fBase->SetExtraProperties(copy.Get());
}

// ------------------------------------------------------------------------------------------------
// The application's structure

void SetApplicationStructure(VQ7Structure* structure) {
  std::lock_guard<std::mutex> lock(sApplicationMutex);
  sApplicationStructure.Set(structure);
}

kelp::VRefPtr<VQ7Structure> GetApplicationStructure() {
  std::lock_guard<std::mutex> lock(sApplicationMutex);
  return sApplicationStructure;
}

VStrataTableProxy* GetCritHandle(sWORD table) {
  kelp::VRefPtr<VQ7Structure> structure = GetApplicationStructure();
  return structure ? structure->GetCritHandle(table) : nullptr;
}

sWORD FindTableNoByName(const VString& name) {
  kelp::VRefPtr<VQ7Structure> structure = GetApplicationStructure();
  if (!structure) return 0;
  VString tableName;
  const VNamePattern pattern(name);
  for (sWORD n = structure->GetNextTableNo(0); n != 0; n = structure->GetNextTableNo(n)) {
    VStrataTableProxy::GetName(structure->GetCritHandle(n), tableName);
    if (pattern.Matches(tableName)) return n;
  }
  return 0;
}

sWORD GetFirstTableNo() { return GetNextTableNo(0); }

sWORD GetLastTableNo() {
  kelp::VRefPtr<VQ7Structure> structure = GetApplicationStructure();
  return structure ? structure->GetLastTableNo() : 0;
}

sWORD GetNextTableNo(sWORD after) {
  kelp::VRefPtr<VQ7Structure> structure = GetApplicationStructure();
  return structure ? structure->GetNextTableNo(after) : 0;
}

sWORD GetNextTableNo(const VQ7Structure* structure, sWORD table) {
  return structure ? structure->GetNextTableNo(table) : 0;
}
