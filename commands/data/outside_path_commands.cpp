// The outside path commands over the field values of the current record of a table context.
#include "commands/data/outside_path_commands.h"

#include <sys/stat.h>

#include <cstdint>

#include "engine/strata_outside.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/db_record.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "language/runtime/table_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_outside.h"
#include "platform/basalt/vvalue_single.h"

using kelp::VError;
using kelp::VString;

namespace {

// The message of the file errors these commands raise (group 91).
constexpr int32_t kMessage = 104;
constexpr int16_t kBadName = -37;
constexpr int16_t kFileNotFound = -43;

// The value of field parameter 1 that the engine record of the current record holds, with its
// record; null when the table has no context, no record loaded, no engine record or no value. The
// value is prepared to answer about its outside file when its field can have one.
struct FieldValue {
  VDBRecord* record = nullptr;
  int16_t field = 0;
  kelp::VValueSingle* value = nullptr;
  bool canBeOutside = false;
};

bool GetFieldValue(runtimeq7Link* link, FieldValue& out) {
  VStrataTableProxy* table = nullptr;
  if (!GetFieldParam(link, 1, &table, &out.field, true) || !table) return false;
  VDBTableContext* context = link->GetTableContext(table);
  VDBRecord* record = context ? context->GetCurrentRecord() : nullptr;
  if (!record || !record->GetStrataRecord()) return false;
  const kelp::VValueSingle* value = nullptr;
  bool owned = false;
  if (record->GetFieldVValue(out.field, false, &value, &owned) != kDS_OK || !value) return false;
  if (owned) {
    // A copy would take the path and the content in vain: the record's own value is the one saved.
    delete value;
    return false;
  }
  out.record = record;
  out.value = const_cast<kelp::VValueSingle*>(value);
  out.canBeOutside = PrepareOutsideValue(record->GetStrataRecord(), out.field);
  return true;
}

// A text is relative when it names a file from the external data folder by "..".
bool IsRelativeText(const VString& text) { return text.GetLength() >= 3 && text.BeginsWith(VString("..")); }

// A relative text must name a file, not a folder: its last segment is no "", "." or "..".
bool NamesFolder(const VString& text) {
  kelp::VIndex slash = text.FindLast(VString("/"));
  VString last = slash < 0 ? text : text.SubString(slash + 1, text.GetLength() - slash - 1);
  return last.IsEmpty() || last == VString(".") || last == VString("..");
}

}  // namespace

void do_GetOutsidePath(runtimeq7Link* link) {
  FieldValue field;
  VString result;
  if (GetFieldValue(link, field)) {
    VString path;
    kelp::GetOutsidePath(*field.value, path);
    kelp::VFilePath posix(path);
    result = posix.IsValid() ? posix.GetPath() : path;
  }
  returnString(link, result);
}

void do_SetOutsidePath(runtimeq7Link* link) {
  int32_t mode = 0;
  bool isMode = GetLongOptParam(link, 2, &mode);
  if (isMode && uint32_t(mode) > 1) {
    zsyntax(48, link);
    return;
  }
  VString text;
  if (!isMode) GetStringParam(link, 2, text);
  FieldValue field;
  if (!GetFieldValue(link, field)) return;
  if (isMode) {
    // "" keeps the value in the data file, "*" lets the engine choose its file at the next save.
    kelp::StErrorContextInstaller quiet(false);
    kelp::SetOutsidePath(*field.value, mode == 0 ? VString() : VString("*"), false);
    field.record->SetFieldModified(field.field);
    return;
  }
  VString newPath;
  bool relative = IsRelativeText(text);
  if (!text.IsEmpty()) {
    kelp::VFilePath path;
    bool isFile = relative ? !NamesFolder(text) : path.FromFullPath(text) && path.IsFile();
    struct stat info;
    std::string physical = relative ? std::string() : path.GetPath().ToUTF8();
    if (isFile && !relative && ::stat(physical.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) isFile = false;
    if (!isFile) {
      procerr5(link->fBlock, kMessage, kBadName, text);
      return;
    }
    if (!relative && ::stat(physical.c_str(), &info) != 0) {
      procerr5(link->fBlock, kMessage, kFileNotFound, text);
      return;
    }
    newPath = relative ? text : path.GetPath();
  }
  VError error = kelp::VE_OK;
  {
    kelp::StErrorContextInstaller quiet(false);
    if (!text.IsEmpty() && !field.canBeOutside) {
      // Only text, BLOB and picture values can be kept outside.
      error = kelp::VE_INVALID_PARAMETER;
    } else {
      error = kelp::SetOutsidePath(*field.value, newPath, false);
      if (error == kelp::VE_OK) {
        error = kelp::ReloadFromOutsidePath(*field.value);
        // A relative file that does not exist yet is made when the record is saved.
        if (relative && error == kelp::VE_FILE_NOT_FOUND) error = kelp::VE_OK;
      }
    }
  }
  if (error != kelp::VE_OK) {
    ThrowFileErrorQ7IfNecessary(link->fBlock, kMessage, error, text);
    return;
  }
  field.record->SetFieldModified(field.field);
}

void do_ReloadFromOutsidePath(runtimeq7Link* link) {
  FieldValue field;
  if (!GetFieldValue(link, field)) return;
  VError error = kelp::VE_OK;
  VString path;
  {
    kelp::StErrorContextInstaller quiet(false);
    kelp::GetOutsidePath(*field.value, path);
    error = kelp::ReloadFromOutsidePath(*field.value);
  }
  if (error != kelp::VE_OK) {
    ThrowFileErrorQ7IfNecessary(link->fBlock, kMessage, error, path);
    return;
  }
  field.record->SetFieldModified(field.field);
}
