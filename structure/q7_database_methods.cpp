// VQ7Database: making, removing and repairing the code of the methods the program calls by position,
// the sixteen database methods (list 'DBPR' 0) and one trigger per table (the parameters record's
// table entries). The code itself is a 'CCQ7' resource that the tokens floor's maker writes.
#include <atomic>
#include <cstring>

#include "structure/design_deletion.h"
#include "structure/form_list.h"
#include "structure/parameter_record.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "structure/user_lock.h"

using kelp::VString;
namespace pr = parameter_record;

namespace {

constexpr uint32_t kDatabaseMethodListType = 0x44425052;  // 'DBPR'
constexpr uint32_t kMethodCodeType = 0x43435137;          // 'CCQ7'
constexpr uint32_t kMethodCommentType = 0x43434845;       // 'CCHE'
constexpr uint32_t kFormResourceType = 0x464F5137;        // 'FOQ7'
constexpr uint32_t kFormLayoutType = 0x4C415963;          // 'LAYc'
constexpr uint32_t kFormCommentType = 0x464F4845;         // 'FOHE'
constexpr uint32_t kFormPrintType = 0x50535137;           // 'PSQ7'
constexpr int16_t kResourceNotFound = -5;
constexpr int16_t kLastDatabaseMethod = 16;

std::atomic<VQ7Database::MethodCodeCreator> sMethodCodeCreator{nullptr};

// The container the structure's own resources are written to.
CPseudoResContainer* StructureContainer(const VQ7Database* database) {
  CPseudoResManager* manager = database->GetResourceManager();
  CPseudoResContainer* container = manager->GetDBResFile();
  return container ? container : manager->GetCurFile();
}

// The identifiers of the list, entry n - 1 for database method n.
std::vector<int32_t> DatabaseMethodIDs(const VQ7Database* database) {
  std::vector<int32_t> ids;
  for (int16_t n = 1; n <= kLastDatabaseMethod; ++n) ids.push_back(database->GetDatabaseMethodID(n));
  while (!ids.empty() && ids.back() == 0) ids.pop_back();
  return ids;
}

// Writes the list as 'DBPR' 0, as long as its last entry in use, or as long as it already was.
bool WriteDatabaseMethodList(VQ7Database* database, size_t atLeast) {
  CPseudoResContainer* container = StructureContainer(database);
  if (!container) return false;
  std::vector<int32_t> ids = DatabaseMethodIDs(database);
  if (ids.size() < atLeast) ids.resize(atLeast, 0);
  return container->AddResData(ids.data(), int32_t(ids.size() * sizeof(int32_t)), kDatabaseMethodListType, 0, nullptr,
                               nullptr, true) == 0;
}

// The number of entries the stored list holds now (0 when it has none).
size_t StoredListLength(const VQ7Database* database) {
  size_t length = 0;
  for (int16_t n = 1; n <= kLastDatabaseMethod; ++n)
    if (database->GetDatabaseMethodID(n) != 0) length = size_t(n);
  return length;
}

// Removes the code of method id; true when it is gone.
bool DeleteMethodCode(VQ7Database* database, int32_t id) {
  CPseudoResContainer* container = StructureContainer(database);
  return container && container->RemoveResource(kMethodCodeType, id) == 0;
}

// The code and comment of method id locked together; null when refused.
VQ7UserLock* LockMethodAndComment(VQ7Database* database, int32_t id) {
  return database->GetUserLockManager()->AcquireMultipleObjects(
      "LOCKED_CS_Method", "LOCKED_CS_ExplainRetryLater", nullptr, 0, nullptr,
      {{VQ7UserLock::kMethod, id}, {VQ7UserLock::kMethodComment, id}});
}

// Table number of a trigger's table; 0 for none, a subtable, or a number the record has no entry for.
int16_t TriggerEntry(const VQ7Database* database, VStrataTableProxy* table) {
  if (!table || table->GetParent()) return 0;
  const int32_t number = table->GetTableNumber();
  if (number < 1 || number > pr::GetEntryCount(database->GetParameterRecord())) return 0;
  return int16_t(number);
}

// An edit of the parameters record: under the caller's lock when it holds the database settings
// (the caller writes the record when it lets its lock go), else under a lock of its own, written
// when the edit ends only when something changed.
class StParameterEdit {
 public:
  StParameterEdit(VQ7Database* database, VQ7UserLock* callerLock) : fDatabase(database) {
    if (callerLock && callerLock->IsAcquired(VQ7UserLock::kDatabaseSettings, 0)) {
      fOpen = true;
    } else {
      fOwnLock = database->BeginEditParam(0);
      fOpen = fOwnLock != nullptr;
    }
  }
  ~StParameterEdit() {
    if (fOwnLock) fDatabase->EndEditParam(fOwnLock, fChanged);
  }
  bool IsOpen() const { return fOpen; }
  std::vector<uint8_t>& Record() { return fDatabase->GetParameterRecordForEdit(); }
  void SetChanged() { fChanged = true; }

 private:
  VQ7Database* fDatabase;
  VQ7UserLock* fOwnLock = nullptr;
  bool fOpen = false;
  bool fChanged = false;
};

}  // namespace

void VQ7Database::SetMethodCodeCreator(MethodCodeCreator creator) { sMethodCodeCreator.store(creator); }

int32_t VQ7Database::CreateNewCalc(const VQ7Tokens* tokens) {
  MethodCodeCreator creator = sMethodCodeCreator.load();
  return creator && tokens ? creator(this, tokens) : 0;
}

bool VQ7Database::ReloadDatabaseMethodList() { return _Init_DatabaseMethods(); }

int32_t VQ7Database::CreateDatabaseMethod(int16_t number, const VQ7Tokens* tokens, VQ7UserLock* lock) {
  if (number < 1 || number > kLastDatabaseMethod) return 0;
  VQ7UserLock* listLock = GetUserLockManager()->AcquireDatabaseMethodList(0, nullptr, lock);
  if (!listLock) return 0;
  ReloadDatabaseMethodList();
  int32_t id = GetDatabaseMethodID(number);
  if (id == 0) {
    const size_t length = StoredListLength(this);
    id = CreateNewCalc(tokens);
    if (id != 0) {
      SetDatabaseMethodID(number, id);
      WriteDatabaseMethodList(this, std::max(length, size_t(number)));
      InvalidateCompiledCode();
    }
  }
  listLock->Release();
  return id;
}

bool VQ7Database::DeleteDatabaseMethod(int16_t number, int32_t* outID) {
  if (outID) *outID = 0;
  if (number < 1 || number > kLastDatabaseMethod) return false;
  VQ7UserLock* listLock = GetUserLockManager()->AcquireDatabaseMethodList(0, nullptr, nullptr);
  if (!listLock) return false;
  ReloadDatabaseMethodList();
  bool deleted = false;
  const int32_t id = GetDatabaseMethodID(number);
  if (id != 0) {
    const size_t length = StoredListLength(this);
    if (VQ7UserLock* codeLock = LockMethodAndComment(this, id)) {
      deleted = DeleteMethodCode(this, id);
      if (deleted) {
        SetDatabaseMethodID(number, 0);
        WriteDatabaseMethodList(this, length);
        InvalidateCompiledCode();
      }
      codeLock->Release();
    }
    if (outID) *outID = id;
  }
  listLock->Release();
  return deleted;
}

bool VQ7Database::RepairDatabaseMethodID(int16_t number, int32_t id) {
  if (number < 1 || number > kLastDatabaseMethod) return false;
  ReloadDatabaseMethodList();
  const size_t length = StoredListLength(this);
  SetDatabaseMethodID(number, id);
  WriteDatabaseMethodList(this, std::max(length, size_t(number)));
  InvalidateCompiledCode();
  return true;
}

int32_t VQ7Database::CreateTriggerMethod(VStrataTableProxy* table, const VQ7Tokens* tokens, VQ7UserLock* lock) {
  if (!table || table->GetParent()) return 0;
  if (int32_t existing = GetTriggerMethodID(table)) return existing;
  StParameterEdit edit(this, lock);
  if (!edit.IsOpen()) return 0;
  const int16_t entry = TriggerEntry(this, table);
  if (entry == 0) return 0;
  const size_t field = pr::EntryField(entry, pr::kTriggerInEntry);
  int32_t id = pr::Get32(edit.Record(), field);
  if (id == 0) {
    id = CreateNewCalc(tokens);
    if (id != 0) {
      pr::Set32(edit.Record(), field, id);
      edit.SetChanged();
    }
  }
  return id;
}

bool VQ7Database::DeleteTrigger(VStrataTableProxy* table, VQ7UserLock* lock, int32_t* outID) {
  if (outID) *outID = 0;
  const int16_t entry = TriggerEntry(this, table);
  if (entry == 0 || GetTriggerMethodID(table) == 0) return false;
  bool deleted = false;
  {
    StParameterEdit edit(this, lock);
    if (!edit.IsOpen()) return false;
    const size_t field = pr::EntryField(entry, pr::kTriggerInEntry);
    const int32_t id = pr::Get32(edit.Record(), field);
    if (id != 0) {
      if (VQ7UserLock* codeLock = LockMethodAndComment(this, id)) {
        deleted = DeleteMethodCode(this, id);
        if (deleted) {
          pr::Set32(edit.Record(), field, 0);
          edit.SetChanged();
          if (outID) *outID = id;
        }
        codeLock->Release();
      }
    }
  }
  InvalidateCompiledCode();
  return deleted;
}

bool VQ7Database::RepairTriggerMethodID(VStrataTableProxy* table, int32_t id) {
  const int16_t entry = TriggerEntry(this, table);
  if (entry == 0) return false;
  StParameterEdit edit(this, nullptr);
  if (!edit.IsOpen()) return false;
  pr::Set32(edit.Record(), pr::EntryField(entry, pr::kTriggerInEntry), id);
  edit.SetChanged();
  return true;
}

bool VQ7Database::DeleteForm(VStrataTableProxy* table, int32_t formID) {
  VFormList* list = table ? GetTableFormList(table) : GetProjectFormList();
  if (!list) return false;
  kelp::VRefPtr<VFormInfo> info = kelp::VRefPtr<VFormInfo>::Adopt(list->RetainFormInfo(formID));
  if (!info) return false;
  const int32_t methodID = info->GetMethodID();
  std::vector<VQ7UserLockObject> objects = {
      {VQ7UserLock::kForm, formID}, {VQ7UserLock::kFormComment, formID}, {VQ7UserLock::kFormList, list->GetResourceID()}};
  if (methodID != 0) {
    objects.emplace_back(VQ7UserLock::kMethod, methodID);
    objects.emplace_back(VQ7UserLock::kMethodComment, methodID);
  }
  // Forms have no layout documents here: no form object carries a method of its own to lock and
  // delete with them.
  kelp::VString name;
  info->GetName(name);
  if (table) {
    kelp::VString tableName;
    table->GetName(tableName);
    kelp::VString decorated("[");
    decorated.AppendString(tableName).AppendString(kelp::VString("]")).AppendString(name);
    name = decorated;
  }
  VQ7UserLock* lock = GetUserLockManager()->AcquireMultipleObjects("LOCKED_CS_Form", "LOCKED_CS_ExplainRetryLater",
                                                                   &name, 1, nullptr, objects);
  if (!lock) return true;  // refused: the form stays, the lock manager has told why
  if (list->Remove(formID, lock)) {
    // The explorer's groups hold no form while the explorer does not exist: nothing to take out.
    CPseudoResContainer* container = StructureContainer(this);
    int16_t failed = 0;
    const std::pair<uint32_t, int32_t> resources[] = {
        {kFormResourceType, formID}, {kFormLayoutType, formID}, {kMethodCodeType, methodID},
        {kFormCommentType, formID},  {kMethodCommentType, methodID}, {kFormPrintType, formID}};
    for (const auto& [type, id] : resources) {
      const int16_t code = container ? container->RemoveResource(type, id) : int16_t(-1);
      if (failed == 0 && code != 0 && code != kResourceNotFound) failed = code;
    }
    FlushStructure(true);
    InvalidateCompiledCode();
    if (FormDeletionReport report = GetFormDeletionReport())
      report(this, int16_t(table ? table->GetTableNumber() : 0), failed);
  }
  lock->Release();
  return true;
}
