// Field and relation attributes, comments and names over the engine's extra-properties bags.
#include "structure/field_attributes.h"

#include <cstdio>
#include <vector>

#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/strata_bag_keys.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

using kelp::sLONG;
using kelp::sWORD;
using kelp::VError;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

// Every attribute query reads through this bag, whose pointer may be null. The tests show that a
// null proxy or an invalid field then answers each key's default.
VRefPtr<VValueBag> FieldBag(const VStrataTableProxy* table, sWORD field) {
  return VStrataTableProxy::GetFieldExtraProperties(table, field);
}

// The character data of the first element named name whose "format" is format (any element when
// format is null).
const VValueBag* FindElement(const VValueBag* bag, const VString& name, const char* format) {
  if (!bag) return nullptr;
  const kelp::VBagArray* elements = bag->GetElements(name);
  if (!elements) return nullptr;
  for (const auto& element : *elements) {
    // With no format given, the first element of that name wins, whatever its attributes.
    if (!format) return element.Get();
    VString value;
    // Elements without a format attribute are skipped. The match uses plain VString equality, with
    // no case option.
    if (element->GetString(StrataBagKeys::format.GetName(), value) && value == VString(format)) return element.Get();
  }
  return nullptr;
}

bool GetCharacterData(const VValueBag* element, VString& out) {
  out.Clear();
  // Character data that is present but empty counts as none, so callers get false and a cleared
  // string.
  return element && element->GetString(kCharacterDataKey.GetName(), out) && !out.IsEmpty();
}

bool GetComment(const VValueBag* bag, VString& comment) {
  // Only the "rtf" comment is read here; the "text" form has its own getters below.
  return GetCharacterData(FindElement(bag, StrataBagKeys::comment.GetName(), "rtf"), comment);
}

// Sets the character data of the "comment" element of that format, adding the element when there
// is none.
void PutComment(VValueBag& bag, const char* format, const VString& text) {
  const VString& name = StrataBagKeys::comment.GetName();
  // The existing elements are searched first, so writing the same format again replaces its text
  // instead of adding a second element. Setting a comment twice therefore still leaves one "rtf"
  // and one "text" element.
  if (const kelp::VBagArray* elements = bag.GetElements(name)) {
    for (const auto& element : *elements) {
      VString value;
      if (element->GetString(StrataBagKeys::format.GetName(), value) && value == VString(format)) {
        // Returns at once, so only the first element with a matching format is updated.
        element->SetAttribute(kCharacterDataKey.GetName(), text);
        return;
      }
    }
  }
  // No element of that format exists yet, so a new one holding both the format and the text is
  // appended.
  auto element = VRefPtr<VValueBag>::Adopt(new VValueBag);
  element->SetAttribute(StrataBagKeys::format.GetName(), format);
  element->SetAttribute(kCharacterDataKey.GetName(), text);
  bag.AddElement(name, element.Get());
}

// A copy of bag (a new empty bag for null) holding both comments.
VRefPtr<VValueBag> WithComments(const VValueBag* bag, const VString& rtf, const VString& text) {
  // Working on a clone leaves the engine's bag untouched until SetExtraProperties accepts the
  // whole copy. A refused write therefore keeps the earlier comment whole, and the field's or
  // table's other properties travel with the new comments.
  auto copy = VRefPtr<VValueBag>::Adopt(bag ? bag->Clone() : new VValueBag);
  PutComment(*copy, "rtf", rtf);
  PutComment(*copy, "text", text);
  return copy;
}

// The destination field's table proxy in the application database and its number.
VStrataTableProxy* DestinationTable(CStrataRelation* relation) {
  // Adopt holds the retained destination field while its owner is read.
  auto destination = VRefPtr<CStrataField>::Adopt(relation->RetainDestination());
  CStrataTable* owner = destination ? destination->GetOwner() : nullptr;
  sWORD number = owner ? owner->GetID() : 0;
  // Table number 0 means no owner was found and gives null. Otherwise the proxy is looked up by
  // number through GetCritHandle.
  return number != 0 ? GetCritHandle(number) : nullptr;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Field attributes

bool IsFieldEnterable(const VStrataTableProxy* table, sWORD field) {
  return StrataBagKeys::enterable.Get(FieldBag(table, field).Get());
}

bool IsFieldModifiable(const VStrataTableProxy* table, sWORD field) {
  return StrataBagKeys::modifiable.Get(FieldBag(table, field).Get());
}

bool IsFieldMandatory(const VStrataTableProxy* table, sWORD field) {
  return StrataBagKeys::mandatory.Get(FieldBag(table, field).Get());
}

bool IsFieldVisible(const VStrataTableProxy* table, sWORD field) {
  return StrataBagKeys::visible.Get(FieldBag(table, field).Get());
}

bool IsFieldMultiLine(const VStrataTableProxy* table, sWORD field) {
  VString value = StrataBagKeys::multi_line.Get(FieldBag(table, field).Get());
  // Compared case-insensitively. "default" defers to the field kind, so a text field is multi-line
  // and an alpha field is not. Any other value is multi-line only when it reads "true": "TRUE"
  // gives true, "yes" gives false.
  if (value.EqualTo(VString("default"), kelp::CompareOptions::Insensitive))
    return VStrataTableProxy::GetFieldKind(table, field, nullptr, false) == kFieldKindText;
  return value.EqualTo(VString("true"), kelp::CompareOptions::Insensitive);
}

bool IsFieldEnumerated(const VStrataTableProxy* table, sWORD field, sLONG* outID) {
  sLONG id = StrataBagKeys::enumeration_id.Get(FieldBag(table, field).Get());
  if (outID) *outID = id;
  // Any id other than -1, zero included, counts as an attached list.
  return id != -1;
}

bool GetFieldTipText(const VStrataTableProxy* table, sWORD field, VString& tip) {
  VRefPtr<VValueBag> bag = FieldBag(table, field);
  // The tip is a single unique element, unlike comments, which are picked by format. An element
  // with no text answers false.
  const VValueBag* element = bag ? bag->GetUniqueElement(StrataBagKeys::tip.GetName()) : nullptr;
  return GetCharacterData(element, tip);
}

uint16_t GetFieldLegacyAttributes(const VStrataTableProxy* table, sWORD field) {
  VRefPtr<VValueBag> bag = FieldBag(table, field);
  // Built bit by bit from the bag, then from the engine's unique and index state. Visibility is
  // the one inverted bit: 0x0100 is set when the field is not visible. With all defaults the word
  // is 0x0400 | 0x0800 = 0x0C00; making the field invisible gives 0x0D00.
  uint16_t word = 0;
  if (StrataBagKeys::entry_autofill.Get(bag.Get())) word |= 0x0001;
  if (!StrataBagKeys::visible.Get(bag.Get())) word |= 0x0100;
  if (StrataBagKeys::enterable.Get(bag.Get())) word |= 0x0400;
  if (StrataBagKeys::modifiable.Get(bag.Get())) word |= 0x0800;
  if (StrataBagKeys::enumeration_id.Get(bag.Get()) != -1) word |= 0x1000;
  if (StrataBagKeys::mandatory.Get(bag.Get())) word |= 0x2000;
  if (VStrataTableProxy::IsFieldUnique(table, field)) word |= 0x4000;
  if (VStrataTableProxy::IsFieldIndexedOrPending(table, field)) word |= 0x8000;
  return word;
}

bool IsFieldStyledText(const VStrataTableProxy* table, sWORD field) {
  // Styled text comes from the engine field, not from the bag; a null proxy or an unknown field
  // gives false.
  auto engineField = VRefPtr<CStrataField>::Adopt(table ? table->RetainStrataField(field) : nullptr);
  return engineField && engineField->IsStyledText();
}

// ------------------------------------------------------------------------------------------------
// Relations

CStrataRelation* RetainManyToOneStrataRelation(const VStrataTableProxy* table, sWORD field) {
  auto engineField = VRefPtr<CStrataField>::Adopt(table ? table->RetainStrataField(field) : nullptr);
  // The relation's reference passes to the caller, who must release it; every caller in this file
  // does so through Adopt.
  return engineField ? engineField->RetainManyToOneRelation() : nullptr;
}

VRefPtr<VValueBag> GetFieldLinkExtraProperties(const VStrataTableProxy* table, sWORD field) {
  auto relation = VRefPtr<CStrataRelation>::Adopt(RetainManyToOneStrataRelation(table, field));
  // An empty reference when no relation starts from the field, so the entry_* keys below answer
  // their defaults.
  return relation ? VRefPtr<VValueBag>::Adopt(relation->RetainExtraProperties()) : VRefPtr<VValueBag>();
}

bool IsFieldLinkAutoWildChar(const VStrataTableProxy* table, sWORD field) {
  return StrataBagKeys::entry_wildchar.Get(GetFieldLinkExtraProperties(table, field).Get());
}

bool IsFieldLinkAutoCreate(const VStrataTableProxy* table, sWORD field) {
  return StrataBagKeys::entry_create.Get(GetFieldLinkExtraProperties(table, field).Get());
}

bool IsFieldLinkAutoFill(const VStrataTableProxy* table, sWORD field) {
  return StrataBagKeys::entry_autofill.Get(GetFieldLinkExtraProperties(table, field).Get());
}

bool GetFieldLinkDestination(const VStrataTableProxy* table, sWORD field, VStrataTableProxy** outTable,
                             sWORD* outField) {
  auto relation = VRefPtr<CStrataRelation>::Adopt(RetainManyToOneStrataRelation(table, field));
  VStrataTableProxy* proxy = nullptr;
  sWORD number = 0;
  if (relation) {
    auto destination = VRefPtr<CStrataField>::Adopt(relation->RetainDestination());
    // Field number 0 when the destination cannot be retained, which fails the check below.
    number = destination ? destination->GetNumber() : 0;
    proxy = DestinationTable(relation.Get());
  }
  // All three must hold: a positive number, a destination proxy, and a field that proxy still
  // counts as valid. Otherwise both outputs are cleared.
  bool valid = number > 0 && proxy && proxy->IsFieldValid(number);
  if (outTable) *outTable = valid ? proxy : nullptr;
  if (outField) *outField = valid ? number : 0;
  return valid;
}

bool GetFieldLinkChoiceField(CStrataRelation* relation, VStrataTableProxy** outTable, sWORD* outField) {
  VStrataTableProxy* proxy = nullptr;
  sLONG choice = 0;
  if (relation) {
    auto bag = VRefPtr<VValueBag>::Adopt(relation->RetainExtraProperties());
    choice = StrataBagKeys::choice_field.Get(bag.Get());
    // The destination table is looked up only when a choice field is set.
    if (choice != 0) proxy = DestinationTable(relation);
  }
  // choice is an sLONG. Bounding it to 1..32767 before the sWORD casts keeps the number intact. A
  // choice that names a deleted field number fails IsFieldValid and answers false, even though the
  // relation's destination still resolves.
  bool valid = choice > 0 && choice <= 32767 && proxy && proxy->IsFieldValid(sWORD(choice));
  if (outTable) *outTable = valid ? proxy : nullptr;
  if (outField) *outField = valid ? sWORD(choice) : 0;
  return valid;
}

bool GetFieldLinkChoiceField(const VStrataTableProxy* table, sWORD field, VStrataTableProxy** outTable,
                             sWORD* outField) {
  auto relation = VRefPtr<CStrataRelation>::Adopt(RetainManyToOneStrataRelation(table, field));
  // Resolves the relation from the field, then defers to the relation overload, which also accepts
  // null.
  return GetFieldLinkChoiceField(relation.Get(), outTable, outField);
}

// ------------------------------------------------------------------------------------------------
// Comments

bool GetTableComment(const VStrataTableProxy* table, VString& comment) {
  auto engineTable = VRefPtr<CStrataTable>::Adopt(table ? table->RetainStrataTable() : nullptr);
  auto bag = VRefPtr<VValueBag>::Adopt(engineTable ? engineTable->RetainExtraProperties() : nullptr);
  // A missing table or missing extra properties gives a null bag, and GetComment then answers
  // false with the comment cleared.
  return GetComment(bag.Get(), comment);
}

bool GetTableCommentText(const VStrataTableProxy* table, VString& comment) {
  auto engineTable = VRefPtr<CStrataTable>::Adopt(table ? table->RetainStrataTable() : nullptr);
  auto bag = VRefPtr<VValueBag>::Adopt(engineTable ? engineTable->RetainExtraProperties() : nullptr);
  // Same path as GetComment, but for the "text" format.
  return GetCharacterData(FindElement(bag.Get(), StrataBagKeys::comment.GetName(), "text"), comment);
}

bool GetFieldComment(const VStrataTableProxy* table, sWORD field, VString& comment) {
  return GetComment(FieldBag(table, field).Get(), comment);
}

bool GetFieldCommentText(const VStrataTableProxy* table, sWORD field, VString& comment) {
  return GetCharacterData(FindElement(FieldBag(table, field).Get(), StrataBagKeys::comment.GetName(), "text"), comment);
}

VError SetTableComment(const VStrataTableProxy* table, const VString& rtfComment, const VString& textComment,
                       CStrataBaseContext* context) {
  auto engineTable = VRefPtr<CStrataTable>::Adopt(table ? table->RetainStrataTable() : nullptr);
  // Nothing to write to, so no bag is built or written.
  if (!engineTable) return kelp::VE_INVALID_PARAMETER;
  auto bag = VRefPtr<VValueBag>::Adopt(engineTable->RetainExtraProperties());
  // A single write carries the old properties with both comments replaced; the engine's error is
  // returned unchanged.
  return engineTable->SetExtraProperties(WithComments(bag.Get(), rtfComment, textComment).Get(), context);
}

VError SetFieldComment(const VStrataTableProxy* table, sWORD field, const VString& rtfComment,
                       const VString& textComment, CStrataBaseContext* context) {
  auto engineField = VRefPtr<CStrataField>::Adopt(table ? table->RetainStrataField(field) : nullptr);
  if (!engineField) return kelp::VE_INVALID_PARAMETER;
  auto bag = VRefPtr<VValueBag>::Adopt(engineField->RetainExtraProperties());
  // As for tables, the field's other properties, such as mandatory, survive because they are in
  // the cloned bag.
  return engineField->SetExtraProperties(WithComments(bag.Get(), rtfComment, textComment).Get(), context);
}

// ------------------------------------------------------------------------------------------------
// Names

void ShowStructureAlert(sLONG group, sLONG index) {
  VString text;
  // When the numbered string cannot be read, the message falls back to "alert group/index", for
  // example "alert 550/4".
  if (!gs(text, group, index)) text = VString("alert ") + VString(std::to_string(group) + "/" + std::to_string(index));
  std::fprintf(stderr, "%s\n", text.ToUTF8().c_str());
}

bool IsGoodTableName(const VString& name, bool alert, const VStrataTableProxy* table) {
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  // Without an engine manager no check can be made, and every name is accepted.
  if (!manager) return true;
  kelp::VRefPtr<VQ7Structure> structure = GetApplicationStructure();
  auto engineTable = VRefPtr<CStrataTable>::Adopt(table ? table->RetainStrataTable() : nullptr);
  // Passing the table being renamed lets the engine accept that table's current name as its own.
  VError error = manager->IsValidName(name, kStrataName_Table, structure ? structure->GetStrataBase() : nullptr,
                                      engineTable.Get());
  // Only these two refusals are shown; any other error still answers false without a message.
  if (alert && error == VE_DB_INVALID_NAME) ShowStructureAlert(550, 3);
  if (alert && error == VE_DB_NAME_ALREADY_USED) ShowStructureAlert(550, 4);
  return error == kelp::VE_OK;
}

VError SetTableName(const VStrataTableProxy* table, const VString& name, VQ7Structure* structure,
                    CStrataBaseContext* context) {
  auto engineTable = VRefPtr<CStrataTable>::Adopt(table ? table->RetainStrataTable() : nullptr);
  if (!engineTable) return kelp::VE_UNIMPLEMENTED;
  VRefPtr<CStrataBaseContext> owned;
  // A context is made only when none was given and the structure has a base; owned keeps it alive
  // until SetName returns. With neither, SetName receives a null context.
  if (!context && structure && structure->GetStrataBase()) {
    owned = VRefPtr<CStrataBaseContext>::Adopt(structure->GetStrataBase()->NewContext());
    context = owned.Get();
  }
  return engineTable->SetName(name, context);
}

void GetFieldKindName(uint8_t kind, VString& name) {
  int index;
  // Several kinds share one name. Each kind maps to a position in the ordered "FieldType" string
  // group: 0 and 24 both give index 0, while 3 and 10 both give 8. An unknown kind returns before
  // any lookup and leaves name as it was.
  switch (kind) {
    case 0: case 24: index = 0; break;
    case 2: case 33: index = 1; break;
    case 1: index = 2; break;
    case 8: index = 3; break;
    case 9: index = 4; break;
    case 4: index = 5; break;
    case 11: index = 6; break;
    case 6: index = 7; break;
    case 3: case 10: index = 8; break;
    case 7: index = 9; break;
    case 30: index = 10; break;
    case 35: index = 11; break;
    case 25: index = 12; break;
    case 38: index = 13; break;
    default: return;
  }
  IQ7LocalizationHost* host = GetQ7LocalizationHost();
  auto manager = VRefPtr<VQ7LocalizationManager>::Adopt(host ? host->RetainApplicationLocalizationManager() : nullptr);
  std::vector<VString> strings;
  if (!manager || !manager->GetOrderedStringsOfGroup(VString("FieldType"), strings)) return;
  // An index past the end of the group also leaves name unchanged.
  if (size_t(index) < strings.size()) name = strings[size_t(index)];
}
