// VCodeDescriptor: validation, comparison, labels, titles, method paths and the stream form.
#include "language/runtime/code_descriptor.h"

#include <mutex>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/localization_manager.h"
#include "platform/basalt/vstream.h"
#include "structure/decorated_names.h"
#include "structure/method_list.h"
#include "structure/strata_table_proxy.h"

using kelp::VE_OK;
using kelp::VE_STREAM_BAD_DATA;
using kelp::VE_UNIMPLEMENTED;

namespace {

constexpr int16_t kMaxTablePath = 5;  // parent tables of a subtable in a table reference

// Localized strings of the editor titles (group 36) and of the labels (group 852).
kelp::VString Localized(kelp::sLONG group, kelp::sLONG index, const char* fallback) {
  kelp::VString text;
  GetApplicationResourceString(group, index, text, fallback);
  return text;
}

// The names of the database methods, loaded once per process from the group "DatabaseMethodNames".
const std::vector<kelp::VString>& DatabaseMethodNames() {
  static std::vector<kelp::VString> names;
  static std::once_flag once;
  std::call_once(once, [] { GetApplicationOrderedStringsOfGroup(kelp::VString("DatabaseMethodNames"), names); });
  return names;
}

bool SameName(const kelp::VString& a, const kelp::VString& b) {
  return a.EqualTo(b, kelp::CompareOptions::Insensitive);
}

kelp::VString TableName(const VStrataTableProxy* table, bool decorated) {
  kelp::VString name;
  if (!table) return name;
  if (decorated) {
    GetDecoratedTableName(table, name);
  } else {
    VStrataTableProxy::GetName(table, name);
  }
  return name;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The base

bool VCodeDescriptor::IsEqual(VCodeDescriptor* other) {
  if (!other) return false;
  Validate();
  other->Validate();
  return fCodeType == other->fCodeType && fCodeID == other->fCodeID && fDatabase == other->fDatabase;
}

bool VCodeDescriptor::GetMethodPath(VMethodPath& path) const {
  path.Clear();
  return false;
}

kelp::VError VCodeDescriptor::WriteToStream(kelp::VStream* stream) const {
  stream->PutLong(fCodeID);
  stream->PutWord(fCodeType);
  return stream->PutString(fDatabase ? fDatabase->GetID() : kelp::VString());
}

// Reads into locals first, so a failed read or a type mismatch leaves the descriptor's ID and
// database unchanged. The param argument is not used here.
kelp::VError VCodeDescriptor::ReadFromStream(kelp::VStream* stream, int32_t) {
  int32_t codeID = 0;
  int16_t codeType = 0;
  kelp::VString databaseID;
  stream->GetLong(codeID);
  stream->GetWord(codeType);
  kelp::VError error = stream->GetString(databaseID);
  if (error != VE_OK) return error;
  // The type inside the fields must be the class's own: a descriptor never changes class.
  if (codeType != fCodeType) return VE_STREAM_BAD_DATA;
  fCodeID = codeID;
  fDatabase = VQ7Database::GetDatabaseFromID(databaseID);
  return VE_OK;
}

// Reads back what WriteTableReference writes: a table number and, if it is non-zero, a field word,
// a parent count and that many parent words. The field and parent words are only consumed to move
// the stream forward. The table stays null for number 0, for a negative number or when there is no
// database. Example: the words 3, 0, 0 resolve table 3 through GetCritHandle.
kelp::VError VCodeDescriptor::ReadTableReference(kelp::VStream* stream, VStrataTableProxy*& table) const {
  table = nullptr;
  int16_t number = 0;
  kelp::VError error = stream->GetWord(number);
  if (error != VE_OK || number == 0) return error;
  int16_t field = 0;
  int16_t count = 0;
  stream->GetWord(field);
  error = stream->GetWord(count);
  if (error != VE_OK) return error;
  // This check keeps GetWords inside the fixed parents buffer. For example, a count of 6, or of
  // -1, answers VE_UNIMPLEMENTED before anything is read into it.
  if (count < 0 || count > kMaxTablePath) return VE_UNIMPLEMENTED;
  int16_t parents[kMaxTablePath];
  if (count > 0) error = stream->GetWords(parents, count);
  if (error != VE_OK) return error;
  if (fDatabase && number > 0) table = fDatabase->GetCritHandle(number);
  return VE_OK;
}

// A null table is written as a single 0 word. Any other table is written as three words: its
// number, a zero field and a zero parent count.
kelp::VError VCodeDescriptor::WriteTableReference(kelp::VStream* stream, const VStrataTableProxy* table) {
  int16_t number = table ? table->GetTableNumber() : 0;
  kelp::VError error = stream->PutWord(number);
  if (number == 0) return error;
  stream->PutWord(0);  // the field: none
  return stream->PutWord(0);  // no parent tables
}

// Factory keyed by the code type; any type not listed, including the tag processor's, answers
// null.
VCodeDescriptor* VCodeDescriptor::NewCodeDesc(int16_t type) {
  switch (type) {
    case kCodeTypeProjectMethod: return new VProjectMethodDesc();
    case kCodeTypeFormObjectMethod: return new VFormObjectMethodDesc();
    case kCodeTypeFormMethod: return new VFormMethodDesc();
    case kCodeTypeDatabaseMethod: return new VDatabaseMethodDesc();
    case kCodeTypeTrigger: return new VTriggerMethodDesc();
    default: return nullptr;
  }
}

// The leading type word lets ReadCodeDescFromStream pick the class before that class reads its own
// fields.
kelp::VError VCodeDescriptor::WriteCodeDescToStream(kelp::VStream* stream, const VCodeDescriptor* descriptor) {
  kelp::VError error = stream->PutWord(descriptor->GetCodeType());
  if (error != VE_OK) return error;
  return descriptor->WriteToStream(stream);
}

// Builds the descriptor that matches the type word and lets it read itself. If that read fails,
// the new descriptor is released and out stays null. An unknown type answers VE_OK with out null,
// so callers must check out as well as the error.
kelp::VError VCodeDescriptor::ReadCodeDescFromStream(kelp::VStream* stream, int32_t param, VCodeDescriptor*& out) {
  out = nullptr;
  int16_t type = 0;
  kelp::VError error = stream->GetWord(type);
  if (error != VE_OK) return error;
  VCodeDescriptor* descriptor = NewCodeDesc(type);
  if (!descriptor) return error;
  error = descriptor->ReadFromStream(stream, param);
  if (error != VE_OK) {
    descriptor->Release();
    return error;
  }
  out = descriptor;
  return VE_OK;
}

// ------------------------------------------------------------------------------------------------
// Project methods

VMethodInfo_resource* VProjectMethodDesc::RetainMethodInfo() const {
  // The method list's info for this code ID comes back retained, so the caller must Release it.
  // Without a database the answer is null.
  VQ7Database* database = GetDatabase();
  return database ? database->GetMethodList()->RetainMethodInfo(GetCodeID()) : nullptr;
}

// Validates lazily by caching the method name the first time the lookup succeeds. While the method
// list has no info for the ID, fValidated stays false and each later call tries again.
bool VProjectMethodDesc::Validate() {
  if (!fValidated && GetDatabase()) {
    if (VMethodInfo_resource* info = RetainMethodInfo()) {
      info->GetName(fName);
      info->Release();
      fValidated = true;
    }
  }
  return fValidated;
}

// Clearing the name and the flag makes the next Validate fetch the name for the new database and
// method ID.
void VProjectMethodDesc::Reuse(VQ7Database* database, int32_t methodID) {
  SetDatabase(database);
  SetCodeID(methodID);
  fName.Clear();
  fValidated = false;
}

// When validation fails, name keeps whatever the caller passed in.
void VProjectMethodDesc::GetMethodName(kelp::VString& name) {
  if (Validate()) name = fName;
}

// Uses the cached name when there is one. Otherwise it looks the name up without caching it, since
// this method is const. The label is empty when the method is unknown.
void VProjectMethodDesc::GetLabelString(kelp::VString& label, bool) const {
  if (!fName.IsEmpty()) {
    label = fName;
    return;
  }
  label.Clear();
  if (VMethodInfo_resource* info = RetainMethodInfo()) {
    info->GetName(label);
    info->Release();
  }
}

// Case-insensitive prefix test on the label. For example, "compiler_Init" matches, while a
// 7-character name fails the length check before SubString runs.
bool VProjectMethodDesc::IsCompilerMethod() const {
  kelp::VString label;
  GetLabelString(label, true);
  return label.GetLength() >= 9 &&
         label.SubString(0, 9).EqualTo(kelp::VString("Compiler_"), kelp::CompareOptions::Insensitive);
}

// With a non-zero code ID the name always comes from the method list, and an unknown ID leaves the
// title empty. With ID 0 the cached name is used instead. An empty name also gives an empty title.
void VProjectMethodDesc::GetEditorWindowTitle(kelp::VString& title) const {
  title.Clear();
  kelp::VString name = fName;
  if (GetCodeID() != 0) {
    VMethodInfo_resource* info = RetainMethodInfo();
    if (!info) return;
    info->GetName(name);
    info->Release();
  }
  if (name.IsEmpty()) return;
  title = Localized(36, 5, "Method: ");
  title.AppendString(name);
}

// Drops the cached name so the descriptor revalidates against the ID and database just read.
kelp::VError VProjectMethodDesc::ReadFromStream(kelp::VStream* stream, int32_t param) {
  fValidated = false;
  fName.Clear();
  return VCodeDescriptor::ReadFromStream(stream, param);
}

// Only a validated descriptor has a path; otherwise it answers false with an empty path.
bool VProjectMethodDesc::GetMethodPath(VMethodPath& path) const {
  path.Clear();
  if (!fValidated) return false;
  path.InitFromProjectMethod(fName);
  return true;
}

// The const_cast lets Validate fill the cached names on both sides. Two descriptors that both
// resolve match when their names are equal ignoring case, whatever their IDs.
bool VProjectMethodDesc::DoMatch(const VCodeDescriptor* other) const {
  auto* project = dynamic_cast<const VProjectMethodDesc*>(other);
  if (!project) return false;
  auto* self = const_cast<VProjectMethodDesc*>(this);
  auto* that = const_cast<VProjectMethodDesc*>(project);
  return self->Validate() && that->Validate() && SameName(fName, project->fName);
}

// ------------------------------------------------------------------------------------------------
// Form methods

void VFormMethodDesc::GetLabelString(kelp::VString& label, bool) const { label = fFormName; }

// After the base fields come the table reference and then the 32-bit form ID, the order
// ReadFromStream expects.
kelp::VError VFormMethodDesc::WriteToStream(kelp::VStream* stream) const {
  VCodeDescriptor::WriteToStream(stream);
  WriteTableReference(stream, fTable);
  return stream->PutLong(fFormID);
}

// Each step runs only if the one before succeeded, so the answer is the first error met.
kelp::VError VFormMethodDesc::ReadFromStream(kelp::VStream* stream, int32_t param) {
  fValidated = false;
  fFormName.Clear();
  kelp::VError error = VCodeDescriptor::ReadFromStream(stream, param);
  if (error == VE_OK) error = ReadTableReference(stream, fTable);
  if (error == VE_OK) error = stream->GetLong(fFormID);
  return error;
}

// The form info comes back retained for the table and form ID pair; without a database the answer
// is null.
VFormInfo* VFormMethodDesc::aRetainFormInfo() const {
  return GetDatabase() ? GetDatabase()->RetainFormInfo(fTable, fFormID) : nullptr;
}

// A null table means a project form. Otherwise the path carries the table's plain, undecorated
// name.
bool VFormMethodDesc::GetMethodPath(VMethodPath& path) const {
  path.Clear();
  if (!fValidated) return false;
  if (fTable) {
    path.InitFromTableFormMethod(TableName(fTable, false), fFormName);
  } else {
    path.InitFromProjectFormMethod(fFormName);
  }
  return true;
}

// Both sides must already be validated, and they match on the same table pointer and a form name
// equal ignoring case.
bool VFormMethodDesc::DoMatch(const VCodeDescriptor* other) const {
  auto* form = dynamic_cast<const VFormMethodDesc*>(other);
  return form && fValidated && form->fValidated && fTable == form->fTable && SameName(fFormName, form->fFormName);
}

// ------------------------------------------------------------------------------------------------
// Form object methods

void VFormObjectMethodDesc::_GetLabelString(kelp::VString& label, bool useVariableName, bool decorated) const {
  // Builds "form.object", or "form.variable" when useVariableName is set, and stays empty without
  // a database. Only a decorated label for a database other than the application's gets the
  // database name in parentheses. Example: "Input.Button1 (Tools)".
  label.Clear();
  VQ7Database* database = GetDatabase();
  if (!database) return;
  label = fFormName;
  label.AppendUniChar(u'.');
  label.AppendString(useVariableName ? fVariableName : fObjectName);
  VQ7Database* host = VQ7Database::GetApplicationDatabase();
  if (decorated && host && database != host) {
    label.AppendString(kelp::VString(" ("));
    label.AppendString(database->GetName());
    label.AppendUniChar(u')');
  }
}

void VFormObjectMethodDesc::GetEditorWindowTitle(kelp::VString& title) const {
  kelp::VString label;
  GetLabelString(label, true);
  title = Localized(36, 9, "Object Method: ");
  title.AppendString(label);
}

// Same layout as a form method, followed by the object name string.
kelp::VError VFormObjectMethodDesc::WriteToStream(kelp::VStream* stream) const {
  VCodeDescriptor::WriteToStream(stream);
  WriteTableReference(stream, fTable);
  stream->PutLong(fFormID);
  return stream->PutString(fObjectName);
}

kelp::VError VFormObjectMethodDesc::ReadFromStream(kelp::VStream* stream, int32_t param) {
  fValidated = false;
  fFormName.Clear();
  kelp::VError error = VCodeDescriptor::ReadFromStream(stream, param);
  if (error == VE_OK) error = ReadTableReference(stream, fTable);
  if (error == VE_OK) error = stream->GetLong(fFormID);
  if (error == VE_OK) error = stream->GetString(fObjectName);
  return error;
}

VFormInfo* VFormObjectMethodDesc::aRetainFormInfo() const {
  return GetDatabase() ? GetDatabase()->RetainFormInfo(fTable, fFormID) : nullptr;
}

// Same choice as the form method path, with the object name added.
bool VFormObjectMethodDesc::GetMethodPath(VMethodPath& path) const {
  path.Clear();
  if (!fValidated) return false;
  if (fTable) {
    path.InitFromTableFormObjectMethod(TableName(fTable, false), fFormName, fObjectName);
  } else {
    path.InitFromProjectFormObjectMethod(fFormName, fObjectName);
  }
  return true;
}

// Compares the table pointer, the form name and the object name, both names ignoring case; the
// variable name and the form ID are not compared.
bool VFormObjectMethodDesc::DoMatch(const VCodeDescriptor* other) const {
  auto* object = dynamic_cast<const VFormObjectMethodDesc*>(other);
  return object && fTable == object->fTable && SameName(fFormName, object->fFormName) &&
         SameName(fObjectName, object->fObjectName);
}

// ------------------------------------------------------------------------------------------------
// Database methods

VDatabaseMethodDesc::VDatabaseMethodDesc(VQ7Database* database, int16_t number)
    : VCodeDescriptor(kCodeTypeDatabaseMethod, number, database), fNumber(number) {}

// The number is 1-based into the loaded names, so fNumber 2 takes names[1]. An out-of-range number
// falls back to the path name only when label was empty on entry.
void VDatabaseMethodDesc::GetLabelString(kelp::VString& label, bool) const {
  const std::vector<kelp::VString>& names = DatabaseMethodNames();
  if (fNumber >= 1 && size_t(fNumber) <= names.size()) {
    label = names[size_t(fNumber) - 1];
  } else if (label.IsEmpty()) {
    VMethodPath::GetDatabaseMethodPathName(fNumber, label);
  }
}

// The number goes after the base fields, the order ReadFromStream reads them back in.
kelp::VError VDatabaseMethodDesc::WriteToStream(kelp::VStream* stream) const {
  VCodeDescriptor::WriteToStream(stream);
  return stream->PutWord(fNumber);
}

kelp::VError VDatabaseMethodDesc::ReadFromStream(kelp::VStream* stream, int32_t param) {
  kelp::VError error = VCodeDescriptor::ReadFromStream(stream, param);
  if (error == VE_OK) error = stream->GetWord(fNumber);
  return error;
}

// Answers false when no path name is known for the number.
bool VDatabaseMethodDesc::GetMethodPath(VMethodPath& path) const {
  path.Clear();
  kelp::VString name;
  if (!VMethodPath::GetDatabaseMethodPathName(fNumber, name)) return false;
  path.InitFromDatabaseMethod(name);
  return true;
}

// Only the number is compared, so the same database method matches across databases.
bool VDatabaseMethodDesc::DoMatch(const VCodeDescriptor* other) const {
  auto* method = dynamic_cast<const VDatabaseMethodDesc*>(other);
  return method && method->fNumber == fNumber;
}

// ------------------------------------------------------------------------------------------------
// Triggers and the tag processor

void VTriggerMethodDesc::GetLabelString(kelp::VString& label, bool decorated) const {
  // The decorated flag is passed on to the table name; with a null table the label is just the
  // prefix.
  label = Localized(852, 52, "Trigger of ");
  label.AppendString(TableName(fTable, decorated));
}

void VTriggerMethodDesc::GetEditorWindowTitle(kelp::VString& title) const {
  title = Localized(36, 2, "Trigger of Table: ");
  title.AppendString(TableName(fTable, false));
}

kelp::VError VTriggerMethodDesc::WriteToStream(kelp::VStream* stream) const {
  VCodeDescriptor::WriteToStream(stream);
  return WriteTableReference(stream, fTable);
}

kelp::VError VTriggerMethodDesc::ReadFromStream(kelp::VStream* stream, int32_t param) {
  kelp::VError error = VCodeDescriptor::ReadFromStream(stream, param);
  if (error == VE_OK) error = ReadTableReference(stream, fTable);
  return error;
}

// A trigger needs a table to form a path.
bool VTriggerMethodDesc::GetMethodPath(VMethodPath& path) const {
  path.Clear();
  if (!fTable) return false;
  path.InitFromTriggerMethod(TableName(fTable, false));
  return true;
}

// Matches on the table pointer alone.
bool VTriggerMethodDesc::DoMatch(const VCodeDescriptor* other) const {
  auto* trigger = dynamic_cast<const VTriggerMethodDesc*>(other);
  return trigger && trigger->fTable == fTable;
}

// The label is fixed and does not depend on the database or the code ID.
void VTagParserDesc::GetLabelString(kelp::VString& label, bool) const { label = Localized(852, 50, "Tag processor"); }
