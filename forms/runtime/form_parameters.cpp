// The form parameters read through the language's parameter readers; the forms themselves come from
// the database's form lists or the JSON form loader, the objects from the running form.
#include "forms/runtime/form_parameters.h"

#include "forms/document/json_form_loader.h"
#include "forms/runtime/form_context.h"
#include "forms/runtime/form_objects.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/database_language.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "structure/current_form.h"
#include "structure/form_list.h"
#include "structure/q7_database.h"
#include "structure/structure.h"
#include "structure/strata_table_proxy.h"

int32_t ParseFormParam(runtimeq7Link* link, int32_t n, bool tableMandatory, bool readExtraName, VCurrentForm& form,
                       bool formMandatory) {
  int16_t tableNumber = 0;
  int32_t p = ParseTableParam(link, n, &tableNumber, tableMandatory);
  // The form is emptied before anything else, so every early return below leaves it undefined.
  form.SetCritRoot(nullptr);
  form.UseFormByResourceID(0, kelp::VString());
  if (tableNumber < 1 && tableMandatory) return p;
  VStrataTableProxy* table = tableNumber > 0 ? GetCritHandle(tableNumber) : nullptr;

  VQ7Database* database = form.GetDatabase();
  // The database comes from the form when it already has one, else from the table's database, else
  // from the link.
  if (!database) database = table ? GetTableDatabase(table) : link->GetDatabase();

  // A JSON object parameter: since CreateFormInfo answers null for every object, this branch ends
  // in syntax error 81 and still consumes the parameter.
  if (GetParamKind(link, p) == kCV_Object) {
    kelp::VJSONObject* object = RetainJSONObjectParam(link, p, true);
    VFormInfo* info = object ? VJSONFormLoader::CreateFormInfo(database, table, nullptr, object) : nullptr;
    if (object) object->Release();
    if (info) {
      form.SetCritRoot(table);
      form.UseForm(info);
      info->Release();
    } else {
      zsyntax(81, link);
    }
    return p + 1;
  }

  kelp::VString name;
  int32_t next = p;
  // A mandatory name always consumes parameter p; an optional one only when it is present.
  if (formMandatory) {
    GetStringParam(link, p, name);
    next = p + 1;
  } else if (GetStringOptParam(link, p, name)) {
    next = p + 1;
  }

  int32_t formID = 0;
  VStrataTableProxy* formTable = table;
  if (database && !name.IsEmpty()) {
    formID = database->GetFormIDFromName(table, name);
    // A name alone may be a project form when the default table has no form of that name.
    if (formID == 0 && !tableMandatory && table && p == 1) {
      formID = database->GetFormIDFromName(nullptr, name);
      if (formID != 0) formTable = nullptr;
    }
  }

  if (formID != 0) {
    kelp::VString extra;
    // The extra name is read only after a form was found, so a missing form never consumes it.
    if (readExtraName && GetStringOptParam(link, next, extra)) ++next;
    form.SetCritRoot(formTable);
    form.UseFormByResourceID(formID, extra);
    VFormInfo* info = database->RetainFormInfo(formTable, formID);
    // A form the user may not use is refused with the alert and emptied, yet next still moves past
    // its name.
    if (info && !info->IsAllowed(nullptr)) {
      sorryform();
      form.SetCritRoot(nullptr);
      form.UseFormByResourceID(0, kelp::VString());
    }
    if (info) info->Release();
  } else {
    // A name that no stored form has falls back to the JSON form loader, which answers null,
    // leaving only the syntax check below.
    VFormInfo* info = name.IsEmpty() ? nullptr : VJSONFormLoader::CreateFormInfo(database, table, nullptr, name);
    if (info) {
      form.SetCritRoot(table);
      form.UseForm(info);
      info->Release();
    }
    if (!form.IsDefined() && formMandatory) zsyntax(81, link);
  }
  return next;
}

int32_t ParseFirstFormParam(runtimeq7Link* link, bool tableMandatory, bool readExtraName, VCurrentForm& form,
                            bool formMandatory) {
  return ParseFormParam(link, 1, tableMandatory, readExtraName, form, formMandatory);
}

VFormObjectRef* ParseFirstFormObjectRefParam(runtimeq7Link* link, int32_t* next) {
  if (!IsParamPassed(link, 1)) return nullptr;
  // With "*" the pattern is parameter 2 and the following one is 3; otherwise parameter 1 is a
  // variable or field reference and next is 2.
  if (IsStarParam(link, 1)) {
    kelp::VString name;
    GetStringParam(link, 2, name);
    if (next) *next = 3;
    return new VFormObjectRef(name);
  }
  if (next) *next = 2;
  return new VFormObjectRef(ReferenceParam(link, 1), kelp::VString(), GetLinkContext(link));
}

VFormObjectRef* RetainFindFirstFormObjectRef(runtimeq7Link* link, VFormObject*& object, int32_t* consumed) {
  object = nullptr;
  champoper_runtime* operand = nullptr;
  kelp::VString name;
  GetActionTarget(link, consumed, &operand, name);
  VFormContext* formContext = link->fBlock ? link->fBlock->GetExecutingFormContext() : nullptr;
  // Without a running form no designation is made at all, so the caller gets null and no reference
  // to release.
  if (!formContext) return nullptr;
  auto* ref = new VFormObjectRef(operand, name, GetLinkContext(link));
  // The first matching object wins; with no objects in the walk yet, object stays null.
  for (VFormObjectIterator objects(formContext); objects.Current(); ++objects) {
    if (objects.Current()->MatchForReference(*ref)) {
      object = objects.Current();
      break;
    }
  }
  return ref;
}

VFormObject* FindFirstFormObject(runtimeq7Link* link, int32_t* consumed) {
  VFormObject* object = nullptr;
  // Only the designation is released; the object answered is borrowed and was never retained here.
  if (VFormObjectRef* ref = RetainFindFirstFormObjectRef(link, object, consumed)) ref->Release();
  return object;
}
