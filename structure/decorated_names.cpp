// Decorated table and field names.
#include "structure/decorated_names.h"

#include "platform/basalt/vstring.h"
#include "structure/strata_table_proxy.h"

namespace {

void AppendFieldName(const VStrataTableProxy* table, kelp::sWORD field, kelp::VString& out, bool virtualNames) {
  kelp::VString name;
  if (virtualNames) table->GetVirtualFieldName(field, name);
  else table->GetFieldName(field, name);
  out.AppendString(name);
}

}  // namespace

void GetDecoratedTableName(const VStrataTableProxy* table, kelp::VString& out, bool virtualNames) {
  out = kelp::VString("[");
  if (table) {
    kelp::VString name;
    if (virtualNames) table->GetVirtualTableName(name);
    else table->GetName(name);
    out.AppendString(name);
  }
  out.AppendUniChar(u']');
}

void GetDecoratedFieldName(const VStrataTableProxy* table, kelp::sWORD field, kelp::VString& out, bool virtualNames) {
  GetDecoratedTableName(table, out, virtualNames);
  if (table && table->FieldExists(field)) AppendFieldName(table, field, out, virtualNames);
}

void GetVirtualDecoratedTableName(const VStrataTableProxy* table, kelp::VString& out) {
  GetDecoratedTableName(table, out, true);
}

void GetVirtualDecoratedFieldName(const VStrataTableProxy* table, kelp::sWORD field, kelp::VString& out) {
  GetDecoratedFieldName(table, field, out, true);
}

bool GetFieldPathName(const VStrataTableProxy* table, kelp::sWORD field, const int16_t* path, int32_t count,
                      kelp::VString& out, bool virtualNames) {
  if (!table || !table->FieldExists(field) || count < 0) return false;
  kelp::VString text;
  AppendFieldName(table, field, text, virtualNames);
  for (int32_t i = 0; i < count; ++i) {
    table = table->GetSubTable(field);
    field = path[i];
    if (!table || !table->FieldExists(field)) return false;
    text.AppendUniChar(u'\'');
    AppendFieldName(table, field, text, virtualNames);
  }
  out.AppendString(text);
  return true;
}
