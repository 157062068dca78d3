// Tests only: adding and changing project methods through a database's method list.
#pragma once

#include <cstring>

#include "structure/q7_database.h"
#include "structure/method_list.h"

namespace method_list_test {

// A record named name, every attribute 0.
inline procrec Record(const char* name) {
  procrec record;
  std::memset(&record, 0, sizeof record);
  SetProcrecName(record, kelp::VString(name));
  return record;
}

// Adds method (id, name) to the database's list, change(procrec&) editing the record first; the
// method's snapshot, or null when the list refused it.
template <class Change>
kelp::VRefPtr<VMethodInfo_resource> AddMethod(VQ7Database* database, int32_t id, const char* name, Change change) {
  procrec record = Record(name);
  change(record);
  VMethodList_resource* list = database ? database->GetMethodList() : nullptr;
  if (!list || !list->AddMethodWithLegacyInfo(id, record, nullptr)) return nullptr;
  return kelp::VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(id));
}

inline kelp::VRefPtr<VMethodInfo_resource> AddMethod(VQ7Database* database, int32_t id, const char* name) {
  return AddMethod(database, id, name, [](procrec&) {});
}

// Changes the attributes of method id through change(procrec&); false when the list refused.
template <class Change>
bool ChangeMethod(VQ7Database* database, int32_t id, Change change) {
  VMethodList_resource* list = database ? database->GetMethodList() : nullptr;
  auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(list ? list->RetainMethodInfo(id) : nullptr);
  if (!method) return false;
  procrec record = method->GetRecord();
  change(record);
  return list->SetMethodLegacyInfo(id, record, nullptr);
}

}  // namespace method_list_test
