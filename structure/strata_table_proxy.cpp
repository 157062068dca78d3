// VStrataTableProxy: the program's handle on one table.
#include "structure/strata_table_proxy.h"

VStrataTableProxy::VStrataTableProxy(kelp::sWORD tableNumber, const kelp::VString& name)
    : fTableNumber(tableNumber), fName(name) {}

kelp::sWORD VStrataTableProxy::AddField(const kelp::VString& name, uint8_t kind, kelp::sLONG length,
                                        VStrataTableProxy* subtable) {
  Field field;
  field.fName = name;
  field.fKind = kind;
  field.fLength = length;
  field.fSubTable.Set(subtable);
  fFields.push_back(field);
  return kelp::sWORD(fFields.size());
}

const VStrataTableProxy::Field* VStrataTableProxy::GetField(kelp::sWORD field) const {
  if (field < 1 || size_t(field) > fFields.size()) return nullptr;
  return &fFields[size_t(field - 1)];
}

bool VStrataTableProxy::FieldExists(kelp::sWORD field) const {
  const Field* f = GetField(field);
  return f && f->fExists;
}

void VStrataTableProxy::SetFieldDeleted(kelp::sWORD field, bool deleted) {
  if (GetField(field)) fFields[size_t(field - 1)].fExists = !deleted;
}

void VStrataTableProxy::SetFieldVirtualName(kelp::sWORD field, const kelp::VString& name) {
  if (GetField(field)) fFields[size_t(field - 1)].fVirtualName = name;
}

void VStrataTableProxy::SetFieldVisible(kelp::sWORD field, bool visible) {
  if (GetField(field)) fFields[size_t(field - 1)].fVisible = visible;
}

bool VStrataTableProxy::IsFieldVisible(kelp::sWORD field) const {
  const Field* f = GetField(field);
  return f && f->fVisible;
}

void VStrataTableProxy::GetFieldName(kelp::sWORD field, kelp::VString& outName) const {
  const Field* f = GetField(field);
  outName = f ? f->fName : kelp::VString();
}

void VStrataTableProxy::GetVirtualFieldName(kelp::sWORD field, kelp::VString& outName) const {
  const Field* f = GetField(field);
  outName = !f ? kelp::VString() : f->fVirtualName.IsEmpty() ? f->fName : f->fVirtualName;
}

VStrataTableProxy* VStrataTableProxy::GetSubTable(kelp::sWORD field) const {
  const Field* f = GetField(field);
  return f && f->fKind == kFieldKindSubTable ? f->fSubTable.Get() : nullptr;
}

bool VStrataTableProxy::IsFieldSubTable(const VStrataTableProxy* table, kelp::sWORD field) {
  return table && table->GetSubTable(field) != nullptr;
}

uint8_t VStrataTableProxy::GetFieldKind(const VStrataTableProxy* table, kelp::sWORD field, kelp::sLONG& outLength,
                                        bool) {
  const Field* f = table ? table->GetField(field) : nullptr;
  if (!f) {
    outLength = 0;
    return 5;
  }
  outLength = f->fLength;
  return f->fKind;
}

VStrataTableProxy* GetCritHandle(const VStrataTableProxy* table, kelp::sWORD field) {
  return table ? table->GetSubTable(field) : nullptr;
}

kelp::sWORD GetTableNo(const VStrataTableProxy* table) { return table ? table->GetTableNumber() : 0; }
