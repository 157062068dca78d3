// The project methods of a database.
#include "structure/method_list.h"

#include <algorithm>
#include <cstring>

#include "app/q7_database.h"
#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "structure/pseudo_resources.h"

namespace {

constexpr int16_t kListMarker = -1;
constexpr size_t kNameSize = 32;

// Offsets in a record.
enum : size_t {
  kAtID = 32,
  kAtOwner = 36,
  kAtAccess = 40,
  kAtInvisible = 44,
  kAtPublishedSoap = 45,
  kAtPublishedWsdl = 46,
  kAtPublishedWeb = 47,
  kAtTrashed = 48,
  kAtPreemptive = 49,
  kAtShared = 50,
  kAtPublishedSql = 51,
  kAtExecutedOnServer = 52,
};

template <class T>
T ReadAt(const uint8_t* bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes + at, sizeof(T));
  return value;
}

template <class T>
void WriteAt(uint8_t* bytes, size_t at, T value) {
  std::memcpy(bytes + at, &value, sizeof(T));
}

}  // namespace

VMethodInfo_resource::VMethodInfo_resource(kelp::sLONG id, const kelp::VString& name) : fID(id), fName(name) {}

VMethodList_resource::VMethodList_resource() = default;
VMethodList_resource::~VMethodList_resource() = default;

void VMethodList_resource::Add(VMethodInfo_resource* method) {
  if (method) fMethods.emplace_back(method);
}

VMethodInfo_resource* VMethodList_resource::GetNth(kelp::sLONG i) const {
  return i >= 0 && size_t(i) < fMethods.size() ? fMethods[size_t(i)].Get() : nullptr;
}

VMethodInfo_resource* VMethodList_resource::RetainMethodByName(const kelp::VString& name) const {
  kelp::VString methodName;
  for (const auto& method : fMethods) {
    method->GetName(methodName);
    if (methodName.EqualTo(name, kelp::CompareOptions::Diacritical)) {
      method->Retain();
      return method.Get();
    }
  }
  return nullptr;
}

VMethodInfo_resource* VMethodList_resource::RetainMethodByID(kelp::sLONG id) const {
  for (const auto& method : fMethods)
    if (method->GetID() == id) {
      method->Retain();
      return method.Get();
    }
  return nullptr;
}

bool VMethodList_resource::HasAtLeastOneExportedMethod() const {
  for (const auto& method : fMethods)
    if (method->IsShared() && !method->IsTrashed()) return true;
  return false;
}

char** VMethodList_resource::CreateNewMethodListResourceHandle() {
  char** handle = nouvhandle(int64_t(kHeaderSize + kRecordSize), 0);
  if (!handle) return nullptr;
  std::memset(*handle, 0, kHeaderSize + kRecordSize);
  WriteAt<int16_t>(reinterpret_cast<uint8_t*>(*handle), 0, kListMarker);
  return handle;
}

VMethodList_resource* VMethodList_resource::CreateFromResourceData(const void* data, size_t size) {
  auto list = kelp::VRefPtr<VMethodList_resource>::Adopt(new VMethodList_resource());
  if (size == 0) return list.Forget();
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size < kHeaderSize || ReadAt<int16_t>(bytes, 0) != kListMarker) return nullptr;
  int32_t count = ReadAt<int32_t>(bytes, 4);
  if (count < 0 || (size - kHeaderSize) / kRecordSize < size_t(count)) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* record = bytes + kHeaderSize + size_t(i) * kRecordSize;
    kelp::VString name;
    MacStringToVString(reinterpret_cast<const char*>(record + 1), std::min<int64_t>(record[0], kNameSize - 1), name);
    auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(new VMethodInfo_resource(ReadAt<int32_t>(record, kAtID), name));
    method->SetInvisible(record[kAtInvisible] != 0);
    method->SetPublishedWeb(record[kAtPublishedWeb]);
    method->SetTrashed(record[kAtTrashed] != 0);
    method->SetExecutionMode(record[kAtPreemptive]);
    method->SetShared(record[kAtShared] != 0);
    method->SetPublishedSQL(record[kAtPublishedSql] != 0);
    method->SetExecutedOnServer(record[kAtExecutedOnServer] != 0);
    list->Add(method.Get());
  }
  return list.Forget();
}

VMethodList_resource* VMethodList_resource::LoadProjectMethodList(VQ7Database* database, int32_t id) {
  CPseudoResManager* manager = database ? database->GetResourceManager() : nullptr;
  if (!manager) return nullptr;
  int16_t error = 0;
  char** handle = manager->GetRes(kResType, id, &error);
  if (!handle) return nullptr;
  // The handle stays its container's.
  return CreateFromResourceData(*handle, size_t(gethsize(handle)));
}

void VMethodList_resource::GetResourceData(std::vector<uint8_t>& out) const {
  out.assign(kHeaderSize + kRecordSize * std::max<size_t>(fMethods.size(), 1), 0);
  WriteAt<int16_t>(out.data(), 0, kListMarker);
  WriteAt<int32_t>(out.data(), 4, int32_t(fMethods.size()));
  for (size_t i = 0; i < fMethods.size(); ++i) {
    const VMethodInfo_resource* method = fMethods[i].Get();
    uint8_t* record = out.data() + kHeaderSize + i * kRecordSize;
    kelp::VString name;
    method->GetName(name);
    unsigned char pascal[kNameSize] = {};
    VStringToMacPString(name, pascal, kelp::sLONG(kNameSize));
    std::memcpy(record, pascal, kNameSize);
    WriteAt<int32_t>(record, kAtID, method->GetID());
    record[kAtInvisible] = method->IsVisible(false) ? 0 : 1;
    record[kAtPublishedWeb] = method->GetPublishedWeb();
    record[kAtTrashed] = method->IsTrashed() ? 1 : 0;
    record[kAtPreemptive] = method->GetExecutionMode();
    record[kAtShared] = method->IsShared() ? 1 : 0;
    record[kAtPublishedSql] = method->IsPublishedSQL() ? 1 : 0;
    record[kAtExecutedOnServer] = method->IsExecutedOnServer() ? 1 : 0;
  }
}

VMethodListIterator::VMethodListIterator(const VMethodList_resource* list) : fList(list) {}

VMethodInfo_resource* VMethodListIterator::Next() {
  fCurrent = nullptr;
  if (fList && fIndex < fList->GetCount()) fCurrent.Set(fList->GetNth(fIndex++));
  return fCurrent.Get();
}
