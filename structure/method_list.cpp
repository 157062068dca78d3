// The project methods of a database.
#include "structure/method_list.h"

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

VMethodListIterator::VMethodListIterator(const VMethodList_resource* list) : fList(list) {}

VMethodInfo_resource* VMethodListIterator::Next() {
  fCurrent = nullptr;
  if (fList && fIndex < fList->GetCount()) fCurrent.Set(fList->GetNth(fIndex++));
  return fCurrent.Get();
}
