// The structure description commands: tables and fields by number or pointer, their kinds and
// attributes, the relation that starts from a field, table properties, the default table and the
// data file's state.
#include <cstdint>

#include "structure/q7_database.h"
#include "commands/structure/structure_commands.h"
#include "core/text/mac_text.h"
#include "core/value/champvar.h"
#include "structure/enum_manager.h"
#include "engine/strata_structure.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/vstring.h"
#include "structure/field_attributes.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

using kelp::sWORD;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// Parameter n as a 16-bit number; outside 16 bits, error 53 and false.
bool ReadShort(runtimeq7Link* link, int32_t n, int32_t* out) {
  // GetLongParam yields 32 bits and these are the bounds of sWORD. For example, 40000 raises error
  // 53 here instead of wrapping to -25536 when a caller casts it.
  int32_t value = GetLongParam(link, n);
  if (value < -32768 || value > 32767) {
    zsyntax(53, link);
    return false;
  }
  *out = value;
  return true;
}

// The table of a number: from 1 to the highest number, with a table; null otherwise.
VStrataTableProxy* TableOfNumber(int32_t number) {
  // The check against GetLastTableNo comes before the sWORD cast, so a number such as 65537 is
  // refused rather than wrapping to table 1.
  if (number < 1 || number > GetLastTableNo()) return nullptr;
  return GetCritHandle(sWORD(number));
}

// Parameter n as a table number that names a table; error 53 and null otherwise.
VStrataTableProxy* ReadExistingTable(runtimeq7Link* link, int32_t n) {
  int32_t number = 0;
  if (!ReadShort(link, n, &number)) return nullptr;
  // ReadShort has already raised error 53 for a number beyond 16 bits. This line raises it for an
  // in-range number that has no table.
  VStrataTableProxy* table = TableOfNumber(number);
  if (!table) zsyntax(53, link);
  return table;
}

// The table and field that the pointer of parameter n designates; false (null, 0) when it holds none
// or does not resolve.
bool ResolvePointerParam(runtimeq7Link* link, int32_t n, VStrataTableProxy** table, sWORD* field) {
  *table = nullptr;
  *field = 0;
  VRefPtr<VQ7Pointer> pointer;
  GetPointerParam(link, n, pointer);
  // Both outputs are reset on failure because ResolveFieldPointer may have written a field even
  // though the table came back null.
  if (!pointer || !pointer->ResolveFieldPointer(table, field) || !*table) {
    *table = nullptr;
    *field = 0;
    return false;
  }
  return true;
}

// When parameter first is a number, it and the count - 1 parameters after it must fit in 16 bits:
// otherwise error 53 and false, so that the command writes nothing.
bool NumbersFit(runtimeq7Link* link, int32_t first, int32_t count) {
  // Pointer parameters are left to the caller. For numbers, the first one that does not fit ends
  // the check, and ReadShort has already raised the error.
  if (!IsNumericalKind(GetParamKind(link, first))) return true;
  int32_t value = 0;
  for (int32_t n = first; n < first + count; ++n)
    if (!ReadShort(link, n, &value)) return false;
  return true;
}

bool IsPointerKind(uint8_t kind) { return kind == kCV_Pointer || kind == kCV_LegacyPointer; }

// The top table of a table or subtable (null for null).
VStrataTableProxy* TopTable(const VStrataTableProxy* table) {
  // GetMasterTable yields a table number, and GetCritHandle turns that number back into a proxy.
  return table ? GetCritHandle(GetMasterTable(table)) : nullptr;
}

bool IsValidField(const VStrataTableProxy* table, sWORD field) { return table && table->IsFieldValid(field); }

void ReturnFieldName(runtimeq7Link* link, const VStrataTableProxy* table, sWORD field) {
  VString name;
  VStrataTableProxy::GetFieldName(table, field, name);
  returnString(link, name);
}

// The name of choice list id of the application database; empty when it has none of that id.
void GetChoiceListName(int32_t id, VString& name) {
  // The name is cleared first, so a missing database or an unknown id leaves it empty rather than
  // holding the caller's old text.
  name.Clear();
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  if (database) database->GetEnumManager()->FindByID(id, name);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Tables and fields by number or pointer

void do_countfiles(runtimeq7Link* link) { returnLong(link, GetLastTableNo()); }

void do_file(runtimeq7Link* link) {
  const int32_t command = link->fCommandNumber;
  VStrataTableProxy* table = nullptr;
  int32_t number = 0;
  // In the number form, an unknown number stops with error 53 before anything is returned. Command
  // 252 answers at once with the table's pointer.
  if (IsNumericalKind(GetParamKind(link, 1))) {
    table = ReadExistingTable(link, 1);
    if (!table) return;
    number = GetTableNo(table);
    if (command == 252) {
      returnTablePointer(link, table);
      return;
    }
  } else {
    VStrataTableProxy* pointed = nullptr;
    sWORD field = 0;
    if (!ResolvePointerParam(link, 1, &pointed, &field)) {
      zsyntax(17, link);
      return;
    }
    // In the pointer form, a subtable is replaced by its top table, and command 252 answers that
    // top table's number.
    table = TopTable(pointed);
    number = GetMasterTable(pointed);
    if (command == 252) {
      returnLong(link, number);
      return;
    }
  }
  // Commands 255 and 256 share the rest, and any number other than 255 falls through to the name.
  // A null top table answers 0 fields.
  if (command == 255) {
    returnLong(link, table ? table->CountFields() : 0);
  } else {
    VString name;
    VStrataTableProxy::GetName(table, name);
    returnString(link, name);
  }
}

void do_field(runtimeq7Link* link) {
  const bool wantsPointer = link->fCommandNumber == 253;
  // A pointer that resolves to nothing answers an empty text for both 253 and 257, and raises no
  // error.
  if (!IsNumericalKind(GetParamKind(link, 1))) {
    VStrataTableProxy* table = nullptr;
    sWORD field = 0;
    if (!ResolvePointerParam(link, 1, &table, &field)) {
      returnString(link, VString());
      return;
    }
    if (!wantsPointer) {
      ReturnFieldName(link, table, field);
      return;
    }
    // For command 253 the field number is read from the reference token that GetCyFromField fills,
    // at offset kRefOff_FieldNumber.
    champoper_runtime token{};
    GetCyFromField(table, field, &token);
    returnLong(link, RefGet<int16_t>(token, kRefOff_FieldNumber));
    return;
  }

  VStrataTableProxy* table = ReadExistingTable(link, 1);
  if (!table) return;
  int32_t field = 0;
  if (!ReadShort(link, 2, &field)) return;
  // The bound is CountFields, so in a table of five fields the numbers 0 and 6 raise error 53 and
  // 5 passes.
  if (field < 1 || field > table->CountFields()) {
    zsyntax(53, link);
    return;
  }
  // A deleted field within the table's numbers is accepted: it answers an empty name.
  VStrataTableProxy* target = table;
  int32_t targetField = field;
  // With a third parameter the answer moves into the subtable. The second field must be a subtable
  // field and the subfield must be valid in it, otherwise error 53 is raised and nothing is
  // returned.
  if (IsParamPassed(link, 3)) {
    int32_t subfield = 0;
    if (!ReadShort(link, 3, &subfield)) return;
    VStrataTableProxy* subtable =
        VStrataTableProxy::IsFieldSubTable(table, sWORD(field)) ? table->GetSubTable(sWORD(field)) : nullptr;
    if (!subtable || !subtable->IsFieldValid(sWORD(subfield))) {
      zsyntax(53, link);
      return;
    }
    target = subtable;
    targetField = subfield;
  }
  if (wantsPointer) {
    returnFieldPointer(link, target, int16_t(targetField));
  } else {
    ReturnFieldName(link, target, sWORD(targetField));
  }
}

// ------------------------------------------------------------------------------------------------
// Field attributes, entry attributes and relations

void do_fieldattribute(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  sWORD field = 0;
  int32_t out = 0;
  // The pointer form takes its outputs from parameter 2 and the number form from parameter 3,
  // because table and field use up two parameters.
  if (IsPointerKind(GetParamKind(link, 1))) {
    // A field of a subtable is not described here: it answers as an undefined field.
    if (ResolvePointerParam(link, 1, &table, &field) && table->GetParent()) {
      table = nullptr;
      field = 0;
    }
    out = 2;
  } else {
    int32_t tableNumber = 0, fieldNumber = 0;
    // Unlike do_field, a 16-bit number that names no table raises nothing. TableOfNumber yields
    // null, and every output gets the values of an invalid field.
    if (!ReadShort(link, 1, &tableNumber) || !ReadShort(link, 2, &fieldNumber)) return;
    table = TableOfNumber(tableNumber);
    field = sWORD(fieldNumber);
    out = 3;
  }
  const bool valid = IsValidField(table, field);
  sWORD alphaLength = 0;
  // An invalid field is queried with a null table, and its alpha length is forced to 0 whatever
  // GetFieldKind left there.
  const uint8_t kind = VStrataTableProxy::GetFieldKind(valid ? table : nullptr, field, &alphaLength, false);
  if (!valid) alphaLength = 0;
  const bool indexed = valid && VStrataTableProxy::IsFieldIndexedOrPending(table, field);
  const bool unique = valid && VStrataTableProxy::IsFieldUnique(table, field);
  // An invalid field answers true for invisible, while indexed and unique answer false.
  const bool invisible = !valid || !IsFieldVisible(table, field);

  // Outputs are filled in order and stop at the first one that is not passed or cannot be written,
  // so the later ones are left untouched.
  if (!IsParamPassed(link, out) || !SetLongParam(link, out, kind)) return;
  if (!IsParamPassed(link, out + 1) || !SetLongParam(link, out + 1, alphaLength)) return;
  if (!IsParamPassed(link, out + 2) || !SetBoolParam(link, out + 2, indexed)) return;
  if (!IsParamPassed(link, out + 3) || !SetBoolParam(link, out + 3, unique)) return;
  if (IsParamPassed(link, out + 4)) SetBoolParam(link, out + 4, invisible);
}

void do_getfieldentryattr(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  // The table and field numbers are both checked before parsing, so a number beyond 16 bits writes
  // no output.
  if (!NumbersFit(link, 1, 2)) return;
  // The returned position is where the loop starts writing, with the outputs at first to first +
  // 3.
  const int32_t first = ParseFieldByRefParam(link, 1, &table, &field);
  const bool valid = IsValidField(table, field);
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t n = first + k;
    if (!IsParamPassed(link, n)) return;
    bool written = false;
    switch (k) {
      case 0: {
        VString name;
        kelp::sLONG id = -1;
        // Only a valid enumerated field gets a choice list name; otherwise the empty name is
        // written. Either one is converted to a Pascal string bounded by the 256-byte buffer.
        if (valid && IsFieldEnumerated(table, field, &id)) GetChoiceListName(id, name);
        unsigned char bytes[256];
        VStringToMacPString(name, bytes, sizeof bytes);
        written = SetMacPStringParam(link, n, bytes);
        break;
      }
      case 1: written = SetBoolParam(link, n, valid && IsFieldMandatory(table, field)); break;
      // Display only is reported as the field not being enterable, and case 3 likewise inverts
      // modifiable.
      case 2: written = SetBoolParam(link, n, valid && !IsFieldEnterable(table, field)); break;
      default: written = SetBoolParam(link, n, valid && !IsFieldModifiable(table, field)); break;
    }
    if (!written) return;
  }
}

void do_getfieldrelattr(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  if (!NumbersFit(link, 1, 2)) return;
  const int32_t first = ParseFieldByRefParam(link, 1, &table, &field);
  // A missing table or a field number below 1 writes no output at all, rather than the empty
  // values that the other commands answer.
  if (!table || field < 1) return;
  // The structure's own settings of the relation, not the process's current states.
  auto relation = VRefPtr<CStrataRelation>::Adopt(RetainManyToOneStrataRelation(table, field));
  int32_t destinationTable = 0, destinationField = 0;
  if (relation) {
    auto destination = VRefPtr<CStrataField>::Adopt(relation->RetainDestination());
    if (destination) {
      CStrataTable* owner = destination->GetOwner();
      // The destination table and field stay 0 when there is no relation, no destination or no
      // owner.
      destinationTable = owner ? owner->GetID() : 0;
      destinationField = destination->GetNumber();
    }
  }
  if (!IsParamPassed(link, first) || !SetLongParam(link, first, destinationTable)) return;
  if (!IsParamPassed(link, first + 1) || !SetLongParam(link, first + 1, destinationField)) return;
  // The choice field is looked up only when its output is passed. No relation, or a failed lookup,
  // writes 0.
  if (!IsParamPassed(link, first + 2)) return;
  VStrataTableProxy* choiceTable = nullptr;
  sWORD choiceField = 0;
  if (relation && !GetFieldLinkChoiceField(relation.Get(), &choiceTable, &choiceField)) choiceField = 0;
  if (!SetLongParam(link, first + 2, choiceField)) return;
  if (!IsParamPassed(link, first + 3) || !SetBoolParam(link, first + 3, relation && relation->IsAutoLoadNto1()))
    return;
  if (IsParamPassed(link, first + 4)) SetBoolParam(link, first + 4, relation && relation->IsAutoLoad1toN());
}

// ------------------------------------------------------------------------------------------------
// Tables

void do_gettableproperties(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  if (!NumbersFit(link, 1, 1)) return;
  const int32_t first = ParseTableByRefParam(link, 1, &table);
  if (!table) return;
  // The switch keys on the absolute position, so only positions 2 to 6 are written and later
  // parameters are skipped. Positions outside the switch keep written true, so the loop stops only
  // on a failed write.
  for (int32_t n = first; n <= link->fParameterCount; ++n) {
    bool written = true;
    switch (n) {
      case 2: written = SetBoolParam(link, n, !table->IsVisible()); break;
      case 3: written = SetBoolParam(link, n, table->HasTriggerOnSavingNew()); break;
      case 4: written = SetBoolParam(link, n, table->HasTriggerOnSavingExisting()); break;
      case 5: written = SetBoolParam(link, n, table->HasTriggerOnDeleting()); break;
      case 6: written = SetBoolParam(link, n, table->HasTriggerOnLoading()); break;
      default: break;
    }
    if (!written) return;
  }
}

void do_IsTableNumberValid(runtimeq7Link* link) {
  const int32_t number = GetLongParam(link, 1);
  // A number above 32767 answers false without raising an error, unlike the commands that read
  // through ReadShort.
  VStrataTableProxy* table = number <= 32767 ? TableOfNumber(number) : nullptr;
  returnBool(link, table && !table->IsTrashed());
}

void do_IsFieldNumberValid(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  if (IsNumericalKind(GetParamKind(link, 1))) {
    const int32_t number = GetLongParam(link, 1);
    // A number outside 1 to 32767 leaves the table null, which makes the answer false.
    if (number >= 1 && number <= 32767) table = GetCritHandle(sWORD(number));
  } else {
    // The pointed field itself does not count: only its top table.
    VStrataTableProxy* pointed = nullptr;
    sWORD field = 0;
    if (ResolvePointerParam(link, 1, &pointed, &field)) table = TopTable(pointed);
  }
  const int32_t field = GetLongParam(link, 2);
  // The range checks run before the sWORD cast, so field 65537 answers false instead of being read
  // as field 1. CountFields bounds the number before IsFieldValid sees it.
  returnBool(link, table && !table->IsTrashed() && field >= 1 && field <= 32767 && field <= table->CountFields() &&
                       table->IsFieldValid(sWORD(field)));
}

// ------------------------------------------------------------------------------------------------
// The default table and the data file

void do_default(runtimeq7Link* link) {
  int16_t table = 0;
  // When the table reference cannot be read, the default table stays as it was.
  if (!GetTableParam(link, 1, &table, true)) return;
  // Without a language context the command does nothing.
  if (VDBLanguageContext* context = GetLinkContext(link)) context->SetDefaultTable(table);
}

void do_NoDefaultTable(runtimeq7Link* link) {
  // Table number 0 stands for no default table, and do_currentdeffile reads it back that way.
  if (VDBLanguageContext* context = GetLinkContext(link)) context->SetDefaultTable(0);
}

void do_currentdeffile(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  const int16_t number = context ? context->GetDefaultTable() : 0;
  // A default of 0, or a number with no table, comes out of TableOfNumber as null.
  returnTablePointer(link, TableOfNumber(number));
}

void do_IsDatabaseLocked(runtimeq7Link* link) {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  // The writability checked is that of the host application database reached from the application
  // database. If either one is missing, the answer is true.
  VQ7Database* application = database ? database->GetHostApplicationDatabase() : nullptr;
  returnBool(link, !application || !application->IsDataWritable());
}
