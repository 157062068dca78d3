// VQ7Structure: the tables of a database in memory and the lookups in the application's structure.
#include "structure/structure.h"

#include <mutex>

namespace {

std::mutex sApplicationMutex;
kelp::VRefPtr<VQ7Structure> sApplicationStructure;

bool SameName(const kelp::VString& a, const kelp::VString& b) {
  return a.EqualTo(b, kelp::CompareOptions::Diacritical);
}

kelp::sWORD FindField(const VStrataTableProxy* table, const kelp::VString& name, bool virtualNames) {
  if (!table || name.IsEmpty()) return 0;
  kelp::VString fieldName;
  for (kelp::sWORD field = 1; field <= table->GetFieldCount(); ++field) {
    if (!table->FieldExists(field)) continue;
    if (virtualNames) {
      table->GetVirtualFieldName(field, fieldName);
    } else {
      table->GetFieldName(field, fieldName);
    }
    if (SameName(fieldName, name)) return field;
  }
  return 0;
}

}  // namespace

VQ7Structure::VQ7Structure() = default;
VQ7Structure::~VQ7Structure() = default;

VStrataTableProxy* VQ7Structure::AddTable(const kelp::VString& name) {
  auto table = kelp::VRefPtr<VStrataTableProxy>::Adopt(new VStrataTableProxy(kelp::sWORD(fTables.size() + 1), name));
  fTables.push_back(table);
  return table.Get();
}

VStrataTableProxy* VQ7Structure::GetTable(kelp::sWORD table) const {
  if (table < 1 || size_t(table) > fTables.size()) return nullptr;
  VStrataTableProxy* proxy = fTables[size_t(table - 1)].Get();
  return proxy && !proxy->IsTrashed() ? proxy : nullptr;
}

kelp::sWORD VQ7Structure::FindTableByName(const kelp::VString& name, bool virtualNames) const {
  if (name.IsEmpty()) return 0;
  kelp::VString tableName;
  for (const auto& table : fTables) {
    if (!table || table->IsTrashed()) continue;
    if (virtualNames) {
      table->GetVirtualTableName(tableName);
    } else {
      table->GetName(tableName);
    }
    if (SameName(tableName, name)) return table->GetTableNumber();
  }
  return 0;
}

void SetApplicationStructure(VQ7Structure* structure) {
  std::lock_guard<std::mutex> lock(sApplicationMutex);
  sApplicationStructure.Set(structure);
}

kelp::VRefPtr<VQ7Structure> GetApplicationStructure() {
  std::lock_guard<std::mutex> lock(sApplicationMutex);
  return sApplicationStructure;
}

VStrataTableProxy* GetCritHandle(kelp::sWORD table) {
  kelp::VRefPtr<VQ7Structure> structure = GetApplicationStructure();
  return structure ? structure->GetTable(table) : nullptr;
}

kelp::sWORD FindTableNoByName(const kelp::VString& name) {
  kelp::VRefPtr<VQ7Structure> structure = GetApplicationStructure();
  return structure ? structure->FindTableByName(name, false) : 0;
}

kelp::sWORD FindTableNoByVirtualName(const kelp::VString& name, bool) {
  kelp::VRefPtr<VQ7Structure> structure = GetApplicationStructure();
  return structure ? structure->FindTableByName(name, true) : 0;
}

kelp::sWORD FindFieldNoByName(const VStrataTableProxy* table, const kelp::VString& name) {
  return FindField(table, name, false);
}

kelp::sWORD FindFieldNoByVirtualName(const VStrataTableProxy* table, const kelp::VString& name, bool) {
  return FindField(table, name, true);
}

kelp::sWORD GetLastTableNo() {
  kelp::VRefPtr<VQ7Structure> structure = GetApplicationStructure();
  return structure ? structure->GetLastTableNo() : 0;
}

kelp::sWORD GetNextTableNo(const VQ7Structure* structure, kelp::sWORD table) {
  if (!structure) return 0;
  for (kelp::sWORD next = kelp::sWORD(table < 0 ? 1 : table + 1); next <= structure->GetLastTableNo(); ++next)
    if (structure->GetTable(next)) return next;
  return 0;
}
