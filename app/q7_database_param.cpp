// The parameters record of the application's databases: its check, restoration, reload, write and
// edit.
#include "app/parameter_record.h"

#include "app/q7_database_application.h"

#include "core/text/legacy_handles.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/user_lock.h"
#include "structure/headless_dialogs.h"

namespace pr = parameter_record;

namespace {

// The bytes of (type, id) in container; empty when it has none.
std::vector<uint8_t> ReadResource(CPseudoResContainer* container, int32_t id) {
  int16_t error = 0;
  // A null container or a missing resource gives an empty vector, which pr::IsValid then treats
  // like any other record.
  char** handle = container ? container->GetRes(pr::kType, id, &error) : nullptr;
  if (!handle) return {};
  return std::vector<uint8_t>(*handle, *handle + gethsize(handle));
}

bool StoreResource(CPseudoResContainer* container, int32_t id, const std::vector<uint8_t>& bytes) {
  // Success means AddResData returned 0.
  return container->AddResData(bytes.data(), int32_t(bytes.size()), pr::kType, id, nullptr, nullptr, true) == 0;
}

}  // namespace

bool InitParameterRecord(VQ7Database* database) {
  // The container is the one that holds the current record, which may be null. The empty record
  // that results then goes through the previous-version path in CheckParameterRecord.
  CPseudoResContainer* container = database->GetResourceManager()->FindID(pr::kType, pr::kCurrentID);
  std::vector<uint8_t> record = ReadResource(container, pr::kCurrentID);
  if (!CheckParameterRecord(database, record)) return false;
  database->SetParameterRecord(std::move(record));
  return true;
}

void ReloadParameterRecord(VQ7Database* database) {
  CPseudoResContainer* container = database->GetResourceManager()->GetDBResFile();
  // Only a writable database with its own resource file reloads. The reloaded record replaces the
  // one in memory even when the check refused it.
  if (!database->IsWritable() || !container) return;
  std::vector<uint8_t> record = ReadResource(container, pr::kCurrentID);
  CheckParameterRecord(database, record);
  database->SetParameterRecord(std::move(record));
}

bool CheckParameterRecord(VQ7Database* database, std::vector<uint8_t>& record) {
  // A valid record is returned untouched, with no search for the previous version.
  if (pr::IsValid(record)) return true;
  CPseudoResManager* resources = database->GetResourceManager();
  CPseudoResContainer* container = resources->FindID(pr::kType, pr::kCurrentID);
  // When no container holds the current record, the database's own resource file is searched for
  // the previous one.
  if (!container) container = resources->GetDBResFile();
  if (!container || !container->FindID(pr::kType, pr::kPreviousID)) {
    attention(kelp::VString("PRQ7 resource damaged and no previous version available!"));
    return false;
  }
  std::vector<uint8_t> previous = ReadResource(container, pr::kPreviousID);
  if (!pr::IsValid(previous)) {
    attention(kelp::VString("Both PRQ7 resource and its previous version are damaged!"));
    return false;
  }
  // Taking the previous version replaces the stored record: no without a user.
  kelp::VString yes("Yes"), no("No");
  // Without a display, the answer is No, so nothing is replaced. On Yes, the previous version
  // becomes the record and is stored as the current one.
  if (!DoConfirm(kelp::VString("PRQ7 resource damaged!\nDo you want to use its previous version?"), &yes, &no,
                 EHeadlessAnswer::kNo))
    return false;
  record = previous;
  return StoreResource(container, pr::kCurrentID, record);
}

bool WriteParameterRecord(VQ7Database* database) {
  const std::vector<uint8_t>& record = database->GetParameterRecord();
  if (!pr::IsValid(record)) {
    attention(kelp::VString("PRQ7 resource has been damaged in memory! Please quit as soon as possible."));
    return false;
  }
  CPseudoResContainer* container = database->GetResourceManager()->GetDBResFile();
  if (!container) return false;
  // The previous slot is written first with the same bytes. After a successful write both
  // resources hold this version, and a later damaged current record can be restored from it.
  return StoreResource(container, pr::kPreviousID, record) && StoreResource(container, pr::kCurrentID, record);
}

VQ7UserLock* BeginEditParameterRecord(VQ7Database* database, uint32_t flags, std::vector<uint8_t>** out,
                                      VQ7UserLock* lock) {
  // Only with the lock acquired is the record reloaded from disk. out stays null without the lock
  // or when the record is empty, so callers test it before editing.
  VQ7UserLock* acquired = database->GetUserLockManager()->AcquireDatabaseSettings(flags, nullptr, lock);
  if (acquired) ReloadParameterRecord(database);
  std::vector<uint8_t>& record = database->GetParameterRecordForEdit();
  if (out) *out = acquired && !record.empty() ? &record : nullptr;
  return acquired;
}

void EndEditParameterRecord(VQ7Database* database, VQ7UserLock*& lock, bool write) {
  // The version may have changed under the edit.
  database->SetParameterRecord(std::move(database->GetParameterRecordForEdit()));
  if (write) WriteParameterRecord(database);
  if (lock) lock->Release();
  lock = nullptr;
}

VQ7UserLock* VQ7Database_application::BeginEditParam(uint32_t options) {
  return BeginEditParameterRecord(this, options, nullptr, nullptr);
}

void VQ7Database_application::EndEditParam(VQ7UserLock*& lock, bool write) {
  // Without a lock, nothing is moved back or written.
  if (lock) EndEditParameterRecord(this, lock, write);
}

StParamEdit::StParamEdit(VQ7Database* database, uint32_t flags, VQ7UserLock* lock) : fDatabase(database) {
  // A null database leaves both the lock and the record unset.
  if (fDatabase) fLock = BeginEditParameterRecord(fDatabase, flags, &fRecord, lock);
}

// Leaving scope writes the record unless Flush was called before.
StParamEdit::~StParamEdit() { Flush(true); }

bool WriteObjectTokenizationLevel(VQ7Database* database, int32_t level) {
  // The record is written when edit goes out of scope. The early false returns also write,
  // unchanged, the record just reloaded.
  StParamEdit edit(database, 1);
  std::vector<uint8_t>* record = edit.GetRecord();
  // The level needs four bytes at kVersionOffset. A shorter record refuses without changing
  // anything.
  if (!record || record->size() < pr::kVersionOffset + 4) return false;
  pr::Set32(*record, pr::kVersionOffset, level);
  return true;
}

void StParamEdit::Flush(bool write) {
  if (fLock) EndEditParameterRecord(fDatabase, fLock, write);
  // After a flush the lock is null, so a second Flush, or the destructor's, does nothing.
  fRecord = nullptr;
}
