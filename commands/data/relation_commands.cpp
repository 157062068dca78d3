// The relation commands: the related one records of the current record (loaded, chosen through a
// choice field, saved, found or created) and its related many selections.
#include "commands/data/relation_commands.h"

#include <memory>

#include "language/runtime/field_data_source.h"
#include "language/runtime/table_context.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/strata_table_proxy.h"

namespace {

constexpr int16_t kErrTableOrFieldExpected = 5;
constexpr int16_t kErrNoRelation = 16;
constexpr int16_t kErrChoiceFieldKind = 26;
constexpr int16_t kErrChoiceFieldTable = 36;

// Field kinds that cannot show a record in a list to choose from: pictures and subtables.
constexpr uint8_t kFieldKindPicture = 3;
constexpr uint8_t kValueKindPicture = 10;

// The options of the source that reads the field's value for 65: convert into the field's kind.
constexpr uint32_t kValueSourceOptions = kDSOption_Convert;

// The process's context of the table of parameter 1 as a field or a table, and the field (0 for a
// table), else of the default table when no parameter is written; null when there is none. Read
// without report: the caller raises 5.
VDBTableContext* FieldOrDefaultTableContext(runtimeq7Link* link, int16_t* field) {
  *field = 0;
  if (link->fParameterCount >= 1) {
    VStrataTableProxy* table = nullptr;
    if (!GetFieldOrTableParam(link, 1, &table, field, false) || !table) return nullptr;
    return link->GetTableContext(table);
  }
  VDBLanguageContext* context = GetLinkContext(link);
  int16_t number = context ? context->GetDefaultTable() : 0;
  return number > 0 ? link->GetTableContext(number) : nullptr;
}

// The process's context of the table of the field that parameter 1 must be (error 2 otherwise), and
// the field; null when there is none.
VDBTableContext* FieldContextParam(runtimeq7Link* link, int16_t* field) {
  VStrataTableProxy* table = nullptr;
  if (!GetFieldParam(link, 1, &table, field, true)) return nullptr;
  return link->GetTableContext(table);
}

// The context of the table that field's relation leads to; error 16 when it starts none.
VDBTableContext* RelatedContextOrReport(runtimeq7Link* link, VDBTableContext* context, int16_t field,
                                        int16_t* destinationField) {
  VDBTableContext* related = context->GetLinkDestination(field, destinationField);
  if (!related) zsyntax(kErrNoRelation, link);
  return related;
}

void Fail(runtimeq7Link* link, int16_t error) {
  zsyntax(error, link);
  SetOKVariable(link, false);
}

}  // namespace

void do_charge(runtimeq7Link* link) {
  int16_t field = 0;
  VDBTableContext* context = FieldOrDefaultTableContext(link, &field);
  if (!context) return Fail(link, kErrTableOrFieldExpected);
  VStrataTableProxy* choiceTable = nullptr;
  int16_t choiceField = 0;
  if (link->fParameterCount >= 2) GetFieldParam(link, 2, &choiceTable, &choiceField, false);
  const bool engineFlag = link->fCommandNumber == 44;

  if (field < 1) {
    context->ActivateAutomaticLinks(true, false, true);
    SetOKVariable(link, true);
    return;
  }
  int16_t destinationField = 0;
  VDBTableContext* related = context->GetLinkDestination(field, &destinationField);
  if (!related) return Fail(link, kErrNoRelation);
  if (choiceField == 0) {
    context->ActivateManyToOneLink(field, engineFlag);
    SetOKVariable(link, true);
    return;
  }
  uint8_t kind = VStrataTableProxy::GetFieldKind(choiceTable, choiceField, nullptr, false);
  if (kind == kFieldKindPicture || kind == kValueKindPicture || kind == kFieldKindSubTable)
    return Fail(link, kErrChoiceFieldKind);
  if (choiceTable != related->GetTable()) return Fail(link, kErrChoiceFieldTable);

  VFormContext* form = link->fBlock ? link->fBlock->GetExecutingFormContext() : nullptr;
  bool chosen = context->ChooseManyToOneRecord(false, field, engineFlag, choiceField, false, form);
  // Nothing chosen: no related record rather than the one that was there before the choice.
  if (!chosen) related->UnloadCurrentRecord(false);
  SetOKVariable(link, chosen);
}

void do_stock(runtimeq7Link* link) {
  int16_t field = 0;
  VDBTableContext* context = FieldContextParam(link, &field);
  if (!context) return;
  int16_t destinationField = 0;
  if (VDBTableContext* related = RelatedContextOrReport(link, context, field, &destinationField))
    related->SaveCurrentRecord(1);
}

bool FindOrCreateRelatedOneRecord(VDBTableContext* context, int16_t field) {
  int16_t destinationField = 0;
  VDBTableContext* related = context ? context->GetLinkDestination(field, &destinationField) : nullptr;
  if (!related) return false;
  auto source = kelp::VRefPtr<VDataSource_field>::Adopt(new VDataSource_field(context, field, kValueSourceOptions));
  const kelp::VValueSingle* value = nullptr;
  bool owned = false;
  if (source->GetVValueVolatile(&value, &owned) != kDS_OK) value = nullptr;
  // A value the source made for this call is this call's to delete.
  std::unique_ptr<const kelp::VValueSingle> made(owned ? value : nullptr);
  if (!value) return true;

  int32_t recordNumber = -1;
  related->QuerySingle(destinationField, *value, false, nullptr, &recordNumber);
  if (recordNumber != -1) {
    if (related->GotoRecord(recordNumber, 0)) related->OneRecordSelect();
    return true;
  }
  if (!related->CreateRecord(0)) return true;
  // The new record is the related one only when it holds the value that relates it.
  auto target =
      kelp::VRefPtr<VDataSource_field>::Adopt(new VDataSource_field(related, destinationField, kValueSourceOptions));
  target->SetVValue(value, 0);
  related->SaveCurrentRecord(1);
  return true;
}

void do_cresur(runtimeq7Link* link) {
  int16_t field = 0;
  VDBTableContext* context = FieldContextParam(link, &field);
  if (!context) return;
  if (!FindOrCreateRelatedOneRecord(context, field)) zsyntax(kErrNoRelation, link);
}

void do_retour(runtimeq7Link* link) {
  int16_t field = 0;
  VDBTableContext* context = FieldOrDefaultTableContext(link, &field);
  if (!context) {
    zsyntax(kErrTableOrFieldExpected, link);
    return;
  }
  if (field > 0)
    context->ActivateOneToManyLinks(field, false);
  else
    context->ActivateOneToManyLinks();
}

void do_retour_old(runtimeq7Link* link) {
  int16_t field = 0;
  if (VDBTableContext* context = FieldContextParam(link, &field)) context->ActivateOneToManyLinks(field, true);
}
