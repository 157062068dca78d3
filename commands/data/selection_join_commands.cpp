// The selection commands that go through relations, index order and JSON: each reads its arguments,
// makes the query settings or the JSON template the table context needs, and sets OK from its answer.
#include "commands/data/selection_join_commands.h"

#include "core/value/champvar.h"
#include "language/runtime/base_context.h"
#include "language/runtime/query_lines.h"
#include "language/runtime/table_context.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "language/runtime/operand_reference.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "structure/field_attributes.h"
#include "structure/strata_table_proxy.h"

using kelp::VRefPtr;

namespace {

// A field that starts no relation: 55585 as the 16-bit number the language keeps.
constexpr int16_t kErrNoRelation = int16_t(55585 - 65536);
// Its action text: string 83 of the command actions.
constexpr int32_t kActionGroupSelect = 83;

// The operator code of "<", which asks 350 for the descending order.
constexpr uint8_t kOperatorLess = 4;

// Field kinds that a JSON value holds: alpha, real, text, date, boolean, integer, longint, time,
// string, 64-bit integer, Unicode text, float and object. Pictures, BLOBs and subtables stay out of
// the default template.
bool IsJSONFieldKind(uint8_t kind) {
  switch (kind) {
    case 0: case 1: case 2: case 4: case 6: case 8: case 9: case 11: case 24: case 25: case 33: case 35: case 38:
      return true;
    default:
      return false;
  }
}

VDBBaseContext* BaseContextOf(runtimeq7Link* link) { return link->fBlock ? link->fBlock->GetBaseContext() : nullptr; }

// Query settings of their own for a search into the current selection that locks its records as
// the process's searches do.
void TakeProcessLock(runtimeq7Link* link, VQuerySettings& settings) {
  if (VDBBaseContext* base = BaseContextOf(link)) settings.SetLockFlag(base->GetQuerySettings().GetLockFlag());
}

// Whether parameter n is the operator token code.
bool IsOperatorParam(const runtimeq7Link* link, int32_t n, uint8_t code) {
  if (!IsParamPassed(link, n) || link->fParameters[n - 1] == 0) return false;
  const auto* reference = reinterpret_cast<const champoper_runtime*>(link->fParameters[n - 1]);
  return reference->refmark == kMarkReference && reference->kind == kRef_Operator &&
         RefGet<uint8_t>(*reference, kRefOff_Operator) == code;
}

// The process's context of the table at parameter n (syntax error 17 when it is no table).
VDBTableContext* TableContextParam(runtimeq7Link* link, int32_t n) {
  int16_t table = 0;
  if (!GetTableParam(link, n, &table, true)) return nullptr;
  return link->GetTableContext(table);
}

// Adds to object a property named by field that points to it.
bool AddFieldProperty(kelp::VJSONObject* object, VStrataTableProxy* table, int16_t field) {
  auto pointer = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFieldPointer(table, field));
  auto pointerObject = VRefPtr<kelp::VJSONObject>::Adopt(VQ7Pointer::CreateJSONObject(pointer.Get()));
  if (!pointer || !pointerObject) return false;
  kelp::VString name;
  VStrataTableProxy::GetFieldName(table, field, name);
  return object->SetProperty(name, kelp::VJSONValue(pointerObject.Get())) == kelp::VE_OK;
}

// The template of 1234 into out: the object given at parameter 2 (null when the object variable
// holds none), else a property per field given from parameter 2, else a property per field of the
// table whose kind JSON holds. False after a failure already reported.
bool MakeTemplate(runtimeq7Link* link, VStrataTableProxy* table, VRefPtr<kelp::VJSONObject>& out) {
  VStrataTableProxy* fieldTable = nullptr;
  int16_t field = 0;
  bool fieldsGiven = link->fParameterCount >= 2 && GetFieldParam(link, 2, &fieldTable, &field, false);
  if (link->fParameterCount >= 2 && !fieldsGiven) {
    out = VRefPtr<kelp::VJSONObject>::Adopt(RetainJSONObjectParam(link, 2, false));
    return out || GetParamKind(link, 2) == kCV_Object;
  }
  out = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  if (fieldsGiven) {
    for (int32_t n = 2; n <= link->fParameterCount; ++n) {
      if (!GetFieldParam(link, n, &fieldTable, &field, true)) return false;
      if (VStrataTableProxy::IsFieldSubTable(fieldTable, field)) continue;
      if (!AddFieldProperty(out.Get(), fieldTable, field)) return false;
    }
    return true;
  }
  for (int16_t n = 1; n <= table->CountFields(); ++n) {
    if (!table->IsFieldValid(n) || !IsJSONFieldKind(VStrataTableProxy::GetFieldKind(table, n, nullptr, false)))
      continue;
    if (!AddFieldProperty(out.Get(), table, n)) return false;
  }
  return true;
}

}  // namespace

void do_groupselect(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  if (!GetFieldParam(link, 1, &table, &field, true)) return SetOKVariable(link, false);
  VStrataTableProxy* related = nullptr;
  VDBTableContext* context = link->GetTableContext(table);
  if (!GetFieldLinkDestination(table, field, &related, nullptr) || !related || !context) {
    procerr7(link->fBlock, kActionGroupSelect, kErrNoRelation);
    return SetOKVariable(link, false);
  }
  VQuerySettings settings;
  TakeProcessLock(link, settings);
  SetOKVariable(link, context->RelateManySelection(GetLinkContext(link), field, related, settings));
}

void do_joinsel(runtimeq7Link* link) {
  int16_t source = 0;
  if (!GetTableParam(link, 1, &source, true)) return SetOKVariable(link, false);
  VDBTableContext* destination = TableContextParam(link, 2);
  if (!destination) return SetOKVariable(link, false);
  VQuerySettings settings;
  TakeProcessLock(link, settings);
  SetOKVariable(link, destination->RelateOneSelection(GetLinkContext(link), source, settings));
}

void do_scanindex(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  if (!GetFieldParam(link, 1, &table, &field, true)) return SetOKVariable(link, false);
  VDBTableContext* context = link->GetTableContext(table);
  if (!context) return SetOKVariable(link, false);
  VQuerySettings settings;
  settings.SetLimit(GetLongParam(link, 2));
  bool ascending = !IsOperatorParam(link, 3, kOperatorLess);
  SetOKVariable(link, context->ScanIndex(GetLinkContext(link), field, ascending, settings));
}

void do_checkindex(runtimeq7Link* /*link*/) {}

void do_SelectionToJSON(runtimeq7Link* link) {
  kelp::VString text;
  VDBTableContext* context = TableContextParam(link, 1);
  VRefPtr<kelp::VJSONObject> templateObject;
  // A null object given as template still goes to the table context, which reports it.
  bool ok = context && MakeTemplate(link, context->GetTable(), templateObject) &&
            context->SelectionToJSON(GetLinkContext(link), templateObject.Get(), text);
  if (!ok) text.Clear();
  SetOKVariable(link, ok);
  returnString(link, text);
}

void do_JSONToSelection(runtimeq7Link* link) {
  VDBTableContext* context = TableContextParam(link, 1);
  kelp::VString text;
  if (!context || !GetStringParam(link, 2, text)) return SetOKVariable(link, false);
  SetOKVariable(link, context->JSONToSelection(GetLinkContext(link), text));
}
