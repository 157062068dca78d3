// The parameters record of the database: its layout, check, restoration, reload, write and edit.
#include <cstring>

#include "app/parameter_record.h"
#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "structure/pseudo_resources.h"
#include "structure/user_lock.h"
#include "ui/headless_dialogs.h"

namespace parameter_record {

namespace {

int16_t Get16(const std::vector<uint8_t>& record, size_t offset) {
  int16_t value = 0;
  if (record.size() >= offset + 2) std::memcpy(&value, record.data() + offset, 2);
  return value;
}

}  // namespace

bool IsValid(const std::vector<uint8_t>& record) {
  if (record.size() < kHeaderSize || Get16(record, 0) != kSignature) return false;
  int16_t count = GetEntryCount(record);
  return count >= 0 && record.size() >= kHeaderSize + kEntrySize * size_t(count);
}

int16_t GetEntryCount(const std::vector<uint8_t>& record) {
  return record.size() < kHeaderSize ? 0 : Get16(record, 2);
}

uint32_t GetVersion(const std::vector<uint8_t>& record) {
  return record.size() < kHeaderSize ? 0 : uint32_t(Get32(record, kVersionOffset));
}

int32_t Get32(const std::vector<uint8_t>& record, size_t offset) {
  int32_t value = 0;
  if (record.size() >= offset + 4) std::memcpy(&value, record.data() + offset, 4);
  return value;
}

void Set32(std::vector<uint8_t>& record, size_t offset, int32_t value) {
  if (record.size() >= offset + 4) std::memcpy(record.data() + offset, &value, 4);
}

size_t EntryField(int16_t table, size_t field) { return kHeaderSize + kEntrySize * size_t(table - 1) + field; }

bool GrowToEntries(std::vector<uint8_t>& record, int16_t count) {
  if (record.size() < kHeaderSize || count < 0) return false;
  if (GetEntryCount(record) >= count) return true;
  size_t size = kHeaderSize + kEntrySize * size_t(count);
  if (record.size() < size) record.resize(size, 0);
  std::memcpy(record.data() + 2, &count, 2);
  return true;
}

}  // namespace parameter_record

namespace pr = parameter_record;

namespace {

// The bytes of (type, id) in container; empty when it has none.
std::vector<uint8_t> ReadResource(CPseudoResContainer* container, int32_t id) {
  int16_t error = 0;
  char** handle = container ? container->GetRes(pr::kType, id, &error) : nullptr;
  if (!handle) return {};
  return std::vector<uint8_t>(*handle, *handle + gethsize(handle));
}

bool StoreResource(CPseudoResContainer* container, int32_t id, const std::vector<uint8_t>& bytes) {
  return container->AddResData(bytes.data(), int32_t(bytes.size()), pr::kType, id, nullptr, nullptr, true) == 0;
}

}  // namespace

bool VQ7Database::_Init_Param() {
  CPseudoResContainer* container = fResourceManager->FindID(pr::kType, pr::kCurrentID);
  std::vector<uint8_t> record = ReadResource(container, pr::kCurrentID);
  if (!_CheckPRQ7(record)) return false;
  SetParameterRecord(std::move(record));
  return true;
}

void VQ7Database::ReloadParam() {
  CPseudoResContainer* container = fResourceManager->GetDBResFile();
  if (!fWritable || !container) return;
  std::vector<uint8_t> record = ReadResource(container, pr::kCurrentID);
  _CheckPRQ7(record);
  SetParameterRecord(std::move(record));
}

bool VQ7Database::_CheckPRQ7(std::vector<uint8_t>& record) {
  if (pr::IsValid(record)) return true;
  CPseudoResContainer* container = fResourceManager->FindID(pr::kType, pr::kCurrentID);
  if (!container) container = fResourceManager->GetDBResFile();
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
  if (!DoConfirm(kelp::VString("PRQ7 resource damaged!\nDo you want to use its previous version?"), &yes, &no,
                 EHeadlessAnswer::kNo))
    return false;
  record = previous;
  return StoreResource(container, pr::kCurrentID, record);
}

bool VQ7Database::_WriteParam() {
  if (!pr::IsValid(fParameterRecord)) {
    attention(kelp::VString("PRQ7 resource has been damaged in memory! Please quit as soon as possible."));
    return false;
  }
  CPseudoResContainer* container = fResourceManager->GetDBResFile();
  if (!container) return false;
  return StoreResource(container, pr::kPreviousID, fParameterRecord) &&
         StoreResource(container, pr::kCurrentID, fParameterRecord);
}

VQ7UserLock* VQ7Database::BeginEditParam(uint32_t flags, std::vector<uint8_t>** out, VQ7UserLock* lock) {
  VQ7UserLock* acquired = fUserLockManager->AcquireDatabaseSettings(flags, nullptr, lock);
  if (acquired) ReloadParam();
  if (out) *out = acquired && !fParameterRecord.empty() ? &fParameterRecord : nullptr;
  return acquired;
}

void VQ7Database::EndEditParam(VQ7UserLock*& lock, bool write) {
  // The version may have changed under the edit.
  SetParameterRecord(std::move(fParameterRecord));
  if (write) _WriteParam();
  if (lock) lock->Release();
  lock = nullptr;
}

StParamEdit::StParamEdit(VQ7Database* database, uint32_t flags, VQ7UserLock* lock) : fDatabase(database) {
  if (fDatabase) fLock = fDatabase->BeginEditParam(flags, &fRecord, lock);
}

StParamEdit::~StParamEdit() { Flush(true); }

void StParamEdit::Flush(bool write) {
  if (fLock) fDatabase->EndEditParam(fLock, write);
  fRecord = nullptr;
}
