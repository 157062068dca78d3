// Decorated table and field names.
#include "structure/decorated_names.h"

#include "platform/basalt/vstring.h"
#include "structure/strata_table_proxy.h"
#include "structure/virtual_structure.h"

namespace {

// Picks the virtual-structure name or the engine's name for the table.
void GetTableName(const VStrataTableProxy* table, kelp::VString& out, bool virtualNames) {
  if (virtualNames) {
    GetVirtualTableName(table, out, true);
  } else {
    VStrataTableProxy::GetName(table, out);
  }
}

void GetFieldName(const VStrataTableProxy* table, kelp::sWORD field, kelp::VString& out, bool virtualNames) {
  if (virtualNames) {
    GetVirtualFieldName(table, field, out, true);
  } else {
    VStrataTableProxy::GetFieldName(table, field, out);
  }
}

}  // namespace

void GetDecoratedTableName(const VStrataTableProxy* table, kelp::VString& out, bool virtualNames) {
  if (virtualNames) {
    GetVirtualDecoratedTableName(table, out, true);
    return;
  }
  // For a subtable, the parent's name goes in the brackets and the parent's field holding the
  // subtable follows. A subtable in field "Lines" of "Invoice" gives "[Invoice]Lines".
  const VStrataTableProxy* parent = table ? table->GetParent() : nullptr;
  kelp::VString name;
  GetTableName(parent ? parent : table, name, false);
  out = kelp::VString("[") + name + kelp::VString("]");
  if (parent) {
    GetFieldName(parent, parent->FindSubTable(table), name, false);
    out.AppendString(name);
  }
}

void GetDecoratedFieldName(const VStrataTableProxy* table, kelp::sWORD field, kelp::VString& out, bool virtualNames) {
  GetDecoratedTableName(table, out, virtualNames);
  // Field 0 names the table alone.
  if (field == 0) return;
  // The apostrophe appears only for a subtable, as in "[Invoice]Lines'Price".
  if (table && table->GetParent()) out.AppendUniChar(u'\'');
  kelp::VString name;
  GetFieldName(table, field, name, virtualNames);
  out.AppendString(name);
}

bool GetFieldPathName(const VStrataTableProxy* table, kelp::sWORD field, const int16_t* path, int32_t count,
                      kelp::VString& out, bool virtualNames) {
  if (!table || !table->IsFieldValid(field) || count < 0) return false;
  kelp::VString text, name;
  GetFieldName(table, field, name, virtualNames);
  text.AppendString(name);
  for (int32_t i = 0; i < count; ++i) {
    // Each path entry is a field number inside the subtable held by the field reached before it.
    table = table->GetSubTable(field);
    field = path[i];
    // The text is built apart from out, so a failure here leaves out unchanged.
    if (!table || !table->IsFieldValid(field)) return false;
    text.AppendUniChar(u'\'');
    GetFieldName(table, field, name, virtualNames);
    text.AppendString(name);
  }
  // The result is appended to out, keeping whatever out already held.
  out.AppendString(text);
  return true;
}
