// The method commands that read and write code as text, set the lock waiting mode and tell the
// path of the running code.
#include "commands/methods/method_commands.h"
#include "commands/methods/syntax_commands.h"

#include <memory>
#include <vector>

#include "commands/methods/method_attributes.h"
#include "commands/methods/method_code.h"
#include "commands/methods/method_command_support.h"
#include "commands/methods/method_listing.h"
#include "commands/methods/method_lookup.h"
#include "core/text/datum.h"
#include "design/explorer/comments.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtime.h"
#include "structure/form_list.h"
#include "structure/method_list.h"
#include "structure/pseudo_resources.h"
#include "structure/strata_table_proxy.h"
#include "structure/user_lock.h"
#include "core/value/champvar.h"
#include "design/explorer/explorer_updates.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/syntax/definition/command_table.h"
#include "structure/q7_database.h"

using kelp::VRefPtr;
using kelp::VString;

// ------------------------------------------------------------------------------------------------
// What the commands share

bool WithHost(runtimeq7Link* link) { return link->fParameterCount >= 1 && IsStarParam(link, link->fParameterCount); }

// Checks the count first, so a number past the last given parameter is false without asking
// IsParamPassed: with 3 parameters, n = 4 stops at the first test. A parameter given as `*` is
// also false, which lets the optional parameters before the host operator read as absent.
bool IsValueParam(runtimeq7Link* link, int32_t n) {
  return n <= link->fParameterCount && IsParamPassed(link, n) && !IsStarParam(link, n);
}

// Any kind of parameter 1 other than an alpha kind selects the array form, so every command that
// calls this treats a non-text first parameter as an array of paths.
bool IsArrayForm(runtimeq7Link* link) { return !IsAlphaKind(GetParamKind(link, 1)); }

// Refuses a null database silently and raises nothing, since GetDatabase already had its chance.
// For a database that is both, only the component error is raised, because that test comes first.
bool PassesWritingChecks(runtimeq7Link* link, VQ7Database* database) {
  if (!database) return false;
  if (database->IsComponent()) {
    ThrowErrorQ7(link->fBlock, kErrorDatabaseIsComponent);
    return false;
  }
  if (database->IsCompiled()) {
    ThrowErrorQ7(link->fBlock, kErrorDatabaseCompiled);
    return false;
  }
  return true;
}

// Returns what ReportDataSourceError returns, so a false result means the error for the text array
// has already been raised.
bool ReadArrayText(runtimeq7Link* link, VDataSource_array_link& array, int32_t i, VString& out) {
  return ReportDataSourceError(link->fBlock, array.GetString(i, out), kCV_TextArray, false, 0);
}

VArrayPathSink::VArrayPathSink(runtimeq7Link* link, int32_t n)
    : fLink(link), fArray(std::make_unique<VDataSource_array_link>(link, n)) {
  // Resizing to zero elements of text kind empties the array before any Append; when this fails
  // the error is already reported and fReady stays false, so GetCount, Append and the destructor
  // all do nothing.
  fReady = fArray->ResizeForKindAndReport(0, kCV_Text, 0, true);
}

VArrayPathSink::~VArrayPathSink() {
  // The appended items only reach parameter n through this Flush, so the sink must be destroyed
  // before the command returns for the listing to be seen; nothing is flushed when the array was
  // never emptied.
  if (fReady) ReportDataSourceError(fLink->fBlock, fArray->Flush(), kCV_TextArray, false, 0);
}

// Gives 0 when not ready, so a listing sees an empty sink rather than a stale array.
int32_t VArrayPathSink::GetCount() { return fReady ? fArray->GetCount() : 0; }

bool VArrayPathSink::Append(const VString& item) {
  // The short-circuit keeps AddString from running on an array that could not be emptied.
  return fReady && ReportDataSourceError(fLink->fBlock, fArray->AddString(item), kCV_TextArray, false, 0);
}

// Holds the collator's prepared pattern; it exists only when a collator was current and the
// pattern was not empty.
struct VNameFilter::Prepared {
  Prepared(const kelp::VCollator& collator, const VString& pattern) : fPattern(collator, pattern, false) {}
  kelp::VCollator::LikePattern fPattern;
};

VNameFilter::VNameFilter(const VString& pattern) : fPattern(pattern) {
  if (kelp::VCollator* collator = kelp::VCollator::GetCurrent(); collator && !pattern.IsEmpty())
    fPrepared = std::make_unique<Prepared>(*collator, pattern);
}

// Defined here, where Prepared is a complete type, since the unique_ptr's deleter needs that
// type's full definition.
VNameFilter::~VNameFilter() = default;

bool VNameFilter::Matches(const VString& name) const {
  // An empty pattern keeps every name, even when no collator is current.
  if (fPattern.IsEmpty()) return true;
  if (fPrepared) return fPrepared->fPattern.Matches(name);
  // Reached only when the pattern is not empty but no collator was current at construction; "abc"
  // then matches "ABC" but not "abcd".
  return name.EqualTo(fPattern, kelp::CompareOptions::Insensitive);
}

// ------------------------------------------------------------------------------------------------
// Code

namespace {

calcblock* Block(runtimeq7Link* link) { return link->fBlock; }

VRefPtr<VCodeDescriptor> Resolve(runtimeq7Link* link, const VMethodPath& path, VCodeDescriptorSearchContext& context) {
  // Adopt takes over the reference RetainCodeDescriptor hands back, so no extra retain is made; a
  // null result means the path did not resolve.
  return VRefPtr<VCodeDescriptor>::Adopt(RetainCodeDescriptor(link, path, context, nullptr));
}

bool ReadText(runtimeq7Link* link, VDataSource_array_link& array, int32_t i, VString& out) {
  return ReadArrayText(link, array, i, out);
}

// One element of the array form of 1194 once resolved.
struct CodeElement {
  // The 1-based position of the path in parameter 1, kept so the code is later read from the same
  // element of parameter 2.
  int32_t index;
  VMethodPath path;
  VRefPtr<VCodeDescriptor> descriptor;
};

void SetCodeArrays(runtimeq7Link* link, VQ7Database* database) {
  VDataSource_array_link paths(link, 1);
  VDataSource_array_link codes(link, 2);
  // Both arrays must hold strings, and one of them failing stops the command before any path is
  // read.
  if (!paths.CompatibleKindAndReport(kCV_String) || !codes.CompatibleKindAndReport(kCV_String)) return;
  const int32_t count = paths.GetCount();
  // Paths and codes pair up element by element, so a count mismatch raises syntax error 74 and
  // writes nothing.
  if (count != codes.GetCount()) {
    zsyntax(74, link);
    return;
  }
  VCodeDescriptorSearchContext context(database, VMethodPath::kAllKinds, true, false);
  VMethodResourcesUserLock locks(database, GetUserLockOptions(link));
  // 1. Every path resolved, the locks of lists and of new code taken.
  std::vector<CodeElement> elements;
  std::vector<VCodeDescriptor*> existing;
  // Phase 1 only resolves and locks; any failure here returns before a single code is written.
  for (int32_t i = 1; i <= count; ++i) {
    VString pathText;
    // A path that cannot be read aborts the whole command, while an unreadable code text in phase
    // 3 only skips that element.
    if (!ReadText(link, paths, i, pathText)) return;
    VMethodPath path(pathText);
    VRefPtr<VCodeDescriptor> descriptor = Resolve(link, path, context);
    // A path that does not resolve is left out of elements, so its code is never written and the
    // other paths go on.
    if (!descriptor) continue;
    // A method number of 0 marks code that does not exist yet; it needs the resources to create a
    // method instead of a lock on existing code.
    const bool exists = GetMethodNumber(descriptor.Get()) != 0;
    // A project method path needs the project method list lock first; then new code also needs its
    // creation resources, while existing code waits for the single lock of phase 2.
    const bool held = (path.GetKind() != VMethodPath::kProjectMethod || locks.AcquireProjectMethodList()) &&
                      (exists || AcquireRequiredResourcesToCreateMethod(path, descriptor.Get(), locks));
    if (!held) {
      ThrowErrorQ7WithPath(Block(link), kErrorMethodListLocked, pathText);
      return;
    }
    // Existing code is gathered so that one AcquireMultipleMethods call locks it all at once
    // rather than element by element.
    if (exists) existing.push_back(descriptor.Get());
    elements.push_back({i, path, descriptor});
  }
  // 2. One lock over all the existing code.
  if (!existing.empty() && !locks.AcquireMultipleMethods(existing)) {
    // The error names the first element's path, whichever element's lock was actually refused;
    // elements cannot be empty here since every entry of existing also went into elements.
    VString pathText;
    elements.front().path.GetPath(pathText);
    ThrowErrorQ7WithPath(Block(link), kErrorMethodListLocked, pathText);
    return;
  }
  // 3.
  bool written = false;
  for (CodeElement& element : elements) {
    VString code;
    // An unreadable code text skips just that element; the error is already reported by ReadText.
    if (!ReadText(link, codes, element.index, code)) continue;
    // SetCode returns 0 on success; written records whether at least one element succeeded.
    written |= SetCode(link, element.path, element.descriptor.Get(), code, context, locks) == 0;
  }
  if (!written) return;
  // Method number 0 refreshes the list as a whole, since several methods may have changed; the
  // compiled code is invalidated once for the batch.
  UpdateProcInList(0, false, false, true);
  database->InvalidateCompiledCode();
}

}  // namespace

void do_MethodGetCode(runtimeq7Link* link) {
  // With no database and no compiled refusal, the scalar form still gets an empty text in
  // parameter 2 below.
  VQ7Database* database = GetDatabase(link, WithHost(link));
  const bool arrayForm = IsArrayForm(link);
  if (database && database->IsCompiled()) {
    ThrowErrorQ7(Block(link), kErrorDatabaseCompiled);
    // Only the scalar form clears its output; the array form leaves parameter 2 as it was.
    if (!arrayForm) SetStringParam(link, 2, VString());
    return;
  }
  // Options default to 0 when parameter 3 is absent or is the trailing `*`: for `(path; code; *)`
  // the count is 3 but parameter 3 is the operator, so options stay 0.
  const int32_t options = IsValueParam(link, 3) ? GetLongParam(link, 3) : 0;
  VCodeDescriptorSearchContext context(database, VMethodPath::kAllKinds, true, true);
  if (!arrayForm) {
    VString pathText, code;
    GetStringParam(link, 1, pathText);
    // An unresolved path leaves code empty, and the empty text is still written to parameter 2.
    if (VRefPtr<VCodeDescriptor> descriptor = Resolve(link, VMethodPath(pathText), context))
      GetCode(link, pathText, descriptor.Get(), options, code);
    SetStringParam(link, 2, code);
    return;
  }
  VDataSource_array_link paths(link, 1);
  VDataSource_array_link codes(link, 2);
  if (!paths.CompatibleKindAndReport(kCV_String)) return;
  const int32_t count = paths.GetCount();
  // The output array is sized to the number of paths before the loop, so element i always lines up
  // with path i.
  if (!codes.ResizeForKindAndReport(count, kCV_Text, 0, true)) return;
  for (int32_t i = 1; i <= count; ++i) {
    VString pathText, code;
    // Stopping on a bad path still reaches the Flush below, so the codes read so far are written
    // back.
    if (!ReadText(link, paths, i, pathText)) break;
    if (VRefPtr<VCodeDescriptor> descriptor = Resolve(link, VMethodPath(pathText), context))
      if (GetCode(link, pathText, descriptor.Get(), options, code) != 0) code.Clear();
    // When GetCode fails, the code was cleared just above, so the element receives an empty text
    // rather than partial code.
    if (!ReportDataSourceError(Block(link), codes.SetString(i, code), kCV_TextArray, false, 0)) break;
  }
  ReportDataSourceError(Block(link), codes.Flush(), kCV_TextArray, false, 0);
}

void do_MethodSetCode(runtimeq7Link* link) {
  VQ7Database* database = GetDatabase(link, WithHost(link));
  // The writing checks run before the form is chosen, so both forms refuse components and compiled
  // databases alike.
  if (!PassesWritingChecks(link, database)) return;
  if (IsArrayForm(link)) {
    SetCodeArrays(link, database);
    return;
  }
  VString pathText, code;
  GetStringParam(link, 1, pathText);
  GetStringParam(link, 2, code);
  VMethodPath path(pathText);
  VCodeDescriptorSearchContext context(database, VMethodPath::kAllKinds, true, false);
  VRefPtr<VCodeDescriptor> descriptor = Resolve(link, path, context);
  // An unresolved path returns without writing; any error comes from the resolution itself.
  if (!descriptor) return;
  VMethodResourcesUserLock locks(database, GetUserLockOptions(link));
  // 1. and 2.
  if (path.GetKind() == VMethodPath::kProjectMethod && !locks.AcquireProjectMethodList()) {
    // Steps 1 and 2 for one path: the project method list lock, then either the method's own lock
    // (existing code) or the creation resources (new code).
    ThrowErrorQ7WithPath(Block(link), kErrorMethodListLocked, pathText);
    return;
  }
  // A non-zero method number means the code exists, so only that method's lock is needed.
  if (GetMethodNumber(descriptor.Get()) != 0) {
    if (!locks.AcquireMethod(descriptor.Get())) {
      ThrowErrorQ7WithPath(Block(link), kErrorMethodLocked, pathText);
      return;
    }
  } else if (!AcquireRequiredResourcesToCreateMethod(path, descriptor.Get(), locks)) {
    ThrowErrorQ7WithPath(Block(link), kErrorMethodListLocked, pathText);
    return;
  }
  // 3.
  if (SetCode(link, path, descriptor.Get(), code, context, locks) != 0) return;
  // Runs only after SetCode returned 0, refreshing this one method's entry and dropping the
  // compiled code.
  UpdateProcInList(GetMethodNumber(descriptor.Get()), false, false, true);
  database->InvalidateCompiledCode();
}

void do_MethodSetAccessMode(runtimeq7Link* link) {
  const int32_t mode = GetLongParam(link, 1);
  VDBLanguageContext* context = GetLinkContext(link);
  // Only modes 0, 1 and 2 are stored; any other value, or a missing language context, is ignored
  // without an error.
  if (context && mode >= 0 && mode <= 2) context->SetMethodAccessMode(mode);
}

void do_CurrentMethodPath(runtimeq7Link* link) {
  VString text;
  VDBLanguageContext* context = GetLinkContext(link);
  auto descriptor =
      VRefPtr<VCodeDescriptor>::Adopt(context ? context->RetainCurrentCodeDescriptor(nullptr) : nullptr);
  VMethodPath path;
  // Returns an empty text when there is no context, no running code descriptor, or the descriptor
  // yields no path.
  if (descriptor && descriptor->GetMethodPath(path)) path.GetPath(text);
  returnString(link, text);
}

// ------------------------------------------------------------------------------------------------
// Paths

namespace {

// The table of parameter n in the host application database; syntax error 5 for a component without
// the host selected, a missing or trashed table.
VStrataTableProxy* ReadHostTable(runtimeq7Link* link, int32_t n) {
  // Stays 0 when GetTableParam fails, and the lookup below is then skipped.
  int16_t number = 0;
  VQ7Database* database = GetDatabase(link, WithHost(link));
  VStrataTableProxy* table = nullptr;
  // Looked up in the host application, so a component database leaves table null and ends in
  // syntax error 5 like a missing table.
  if (GetTableParam(link, n, &number, false) && database && !database->IsComponent())
    if (VQ7Database* host = GetHostApplication(database)) table = GetCritHandle(host, number);
  // A trashed table is refused the same way as one that does not exist.
  if (!table || table->IsTrashed()) {
    zsyntax(5, link);
    return nullptr;
  }
  return table;
}

// Empty when parameter n is absent or is the trailing `*`, so callers test for an empty text
// rather than for presence.
VString OptionalText(runtimeq7Link* link, int32_t n) {
  VString text;
  if (IsValueParam(link, n)) GetStringParam(link, n, text);
  return text;
}

}  // namespace

void do_ObjectGetPath(runtimeq7Link* link) {
  const int32_t kind = GetLongParam(link, 1);
  VMethodPath path;
  // The names of kinds 8 and 16 follow a table.
  const bool withTable = kind == VMethodPath::kTrigger || kind == VMethodPath::kTableForm;
  // For triggers and table forms parameter 2 holds the table, so it is not read as a name here.
  VString name = withTable ? VString() : OptionalText(link, 2);
  switch (kind) {
    case VMethodPath::kProjectMethod: path.InitFromProjectMethod(name); break;
    case VMethodPath::kDatabaseMethod: {
      int32_t number = 0;
      // A database method name must map to a known index; otherwise syntax error 21 and an empty
      // text are returned.
      if (!VMethodPath::GetDatabaseMethodIndexFromPathName(name, number)) {
        zsyntax(21, link);
        returnString(link, VString());
        return;
      }
      path.InitFromDatabaseMethod(name);
      break;
    }
    case VMethodPath::kProjectForm: {
      // An empty or absent parameter 3 gives the form's own method path, any other text the path
      // of that object's method.
      const VString object = OptionalText(link, 3);
      if (object.IsEmpty()) path.InitFromProjectFormMethod(name);
      else path.InitFromProjectFormObjectMethod(name, object);
      break;
    }
    case VMethodPath::kTrigger:
    case VMethodPath::kTableForm: {
      // A bad, trashed or component-only table has already raised syntax error 5, so only the
      // empty result is set here.
      VStrataTableProxy* table = ReadHostTable(link, 2);
      if (!table) {
        returnString(link, VString());
        return;
      }
      VString tableName;
      table->GetName(tableName);
      // Form and object are read for both kinds, but a trigger path uses only the table name.
      const VString form = OptionalText(link, 3);
      const VString object = OptionalText(link, 4);
      if (kind == VMethodPath::kTrigger) path.InitFromTriggerMethod(tableName);
      else if (object.IsEmpty()) path.InitFromTableFormMethod(tableName, form);
      else path.InitFromTableFormObjectMethod(tableName, form, object);
      break;
    }
    default:
      // Any kind number outside the five handled kinds raises the bad-kind error and returns an
      // empty text.
      ThrowErrorQ7(Block(link), kErrorBadPathKind);
      returnString(link, VString());
      return;
  }
  VString text;
  path.GetPath(text);
  returnString(link, text);
}

void do_ObjectResolvePath(runtimeq7Link* link) {
  VString text;
  GetStringParam(link, 1, text);
  VMethodPath path(text);
  const int32_t kind = path.GetKind();
  VString name = path.GetName();
  VString object = path.GetObjectName();
  VStrataTableProxy* table = nullptr;
  bool complete = false;
  // Decides whether the parsed path carries every name its kind needs; an unknown kind stays
  // incomplete.
  switch (kind) {
    case VMethodPath::kProjectMethod:
    case VMethodPath::kDatabaseMethod:
    // These three kinds need only their own name.
    case VMethodPath::kProjectForm: complete = !name.IsEmpty(); break;
    // A trigger is named by its table alone.
    case VMethodPath::kTrigger: complete = !path.GetTableName().IsEmpty(); break;
    // A table form needs both the table and the form name.
    case VMethodPath::kTableForm: complete = !path.GetTableName().IsEmpty() && !name.IsEmpty(); break;
    default: break;
  }
  // An incomplete path raises the error, yet all four output parameters are still set below from
  // what was parsed.
  if (!complete) {
    ThrowErrorQ7WithPath(Block(link), kErrorMethodPathNotFound, text);
  } else if (kind == VMethodPath::kTrigger || kind == VMethodPath::kTableForm) {
    VQ7Database* database = GetDatabase(link, WithHost(link));
    // Without a database or in a component the table cannot be read, so name and object are
    // cleared rather than returned.
    if (!database || database->IsComponent()) {
      name.Clear();
      object.Clear();
    } else if (!(table = FindTable(GetHostApplication(database), path.GetTableName()))) {
      zsyntax(36, link);
    }
  }
  SetLongParam(link, 2, kind);
  // Parameter 3 always receives a pointer built from table, which is null for non-table kinds and
  // failed lookups.
  auto pointer = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateTablePointer(table));
  SetPointerParam(link, 3, pointer.Get());
  SetStringParam(link, 4, name);
  SetStringParam(link, 5, object);
}

// ------------------------------------------------------------------------------------------------
// Attributes

namespace {

// The keys of the boolean attributes by number (1 to 8; 6 has none).
const char* AttributeKey(int32_t number) {
  // Maps an attribute number to the key it has in the attribute objects that GetAttributes fills
  // and SetAttributeChanges reads.
  switch (number) {
    case 1: return "invisible";
    case 2: return "publishedWeb";
    case 3: return "publishedSoap";
    case 4: return "publishedWsdl";
    case 5: return "shared";
    case 7: return "publishedSql";
    case 8: return "executedOnServer";
    default: return nullptr;
  }
}

// Accepted only by the single-attribute setter, where its value must be text and moves the method
// to that folder instead of setting a key.
constexpr int32_t kFolderAttribute = 1024;

}  // namespace

void do_MethodGetAttribute(runtimeq7Link* link) {
  VString pathText;
  GetStringParam(link, 1, pathText);
  const int32_t number = GetLongParam(link, 2);
  const char* key = AttributeKey(number);
  // Numbers without a key (6, 1024 or anything past 8) raise the bad-attribute error and return
  // false.
  if (!key) {
    ThrowErrorQ7WithPath(Block(link), kErrorBadAttribute, pathText);
    returnBool(link, false);
    return;
  }
  VCodeDescriptorSearchContext context(GetDatabase(link, WithHost(link)), VMethodPath::kProjectMethod, true, true);
  auto object = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject);
  // Raises -9770 itself for a method without method information.
  GetAttributes(link, pathText, context, object.Get(), false, false);
  // Returns the boolean stored under the attribute's key in the object GetAttributes just filled.
  returnBool(link, object->GetProperty(VString(key)).GetBool());
}

void do_MethodSetAttribute(runtimeq7Link* link) {
  VString pathText;
  GetStringParam(link, 1, pathText);
  // Drops trailing absent and `*` parameters: `(path; 1; True; *)` has 4 parameters but last
  // becomes 3, so the pairs end at the value.
  int32_t last = link->fParameterCount;
  while (last >= 1 && !IsValueParam(link, last)) --last;
  std::vector<VRefPtr<kelp::VJSONObject>> changes;
  bool withFolder = false;
  VString folder;
  // At least one attribute number must follow the path.
  if (last < 2) {
    ThrowErrorQ7WithPath(Block(link), kErrorBadAttribute, pathText);
    return;
  }
  // Parameters come in (number, value) pairs from 2; with last = 4 in `(path; 1; True; 2)` the
  // second pair has no value, its kind is undefined and the check below fails.
  for (int32_t n = 2; n <= last; n += 2) {
    const int32_t number = GetLongParam(link, n);
    const char* key = AttributeKey(number);
    if (!key && number != kFolderAttribute) {
      ThrowErrorQ7WithPath(Block(link), kErrorBadAttribute, pathText);
      return;
    }
    // A missing value reads as undefined, which fails both the text and the boolean test.
    const uint8_t valueKind = n + 1 <= last ? GetParamKind(link, n + 1) : uint8_t(kCV_Undefined);
    if (number == kFolderAttribute ? !IsAlphaKind(valueKind) : valueKind != kCV_Boolean) {
      // A folder that is not text raises syntax error 8, a non-boolean value syntax error 55; the
      // bad-attribute error follows in both cases.
      zsyntax(number == kFolderAttribute ? 8 : 55, link);
      ThrowErrorQ7WithPath(Block(link), kErrorBadAttribute, pathText);
      return;
    }
    // A repeated folder attribute keeps only the last folder text.
    if (number == kFolderAttribute) {
      GetStringParam(link, n + 1, folder);
      withFolder = true;
      continue;
    }
    // Each change is its own object with one key, so the pairs are applied in the order given.
    auto change = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject);
    change->SetProperty(VString(key), kelp::VJSONValue(GetBoolParam(link, n + 1)));
    changes.push_back(change);
  }
  // Every pair is validated before the database is checked, so bad parameters are reported even
  // for a compiled database.
  VQ7Database* database = GetDatabase(link, WithHost(link));
  if (!PassesWritingChecks(link, database)) return;
  VCodeDescriptorSearchContext context(database, VMethodPath::kProjectMethod, true, true);
  VRefPtr<VCodeDescriptor> descriptor = Resolve(link, VMethodPath(pathText), context);
  // Only project methods take these attributes; any other resolved kind returns without an error.
  if (!descriptor || descriptor->GetCodeType() != kCodeTypeProjectMethod) return;
  VMethodResourcesUserLock locks(database, GetUserLockOptions(link));
  // The list lock is taken only when there are boolean changes, the group manager only when a
  // folder was given.
  if ((!changes.empty() && !locks.AcquireProjectMethodList()) || (withFolder && !locks.AcquireGroupManager())) {
    ThrowErrorQ7WithPath(Block(link), kErrorAttributesNotStored, pathText);
    return;
  }
  // The ID is read before the changes are applied so the folder move and the refresh use it.
  const int32_t id = descriptor->GetCodeID();
  if (!changes.empty()) {
    std::vector<const kelp::VJSONObject*> objects;
    for (const auto& change : changes) objects.push_back(change.Get());
    // A zero result from SetAttributeChanges ends the command before the folder move and the
    // refresh.
    if (SetAttributeChanges(link, pathText, context, locks, objects, false) == 0) return;
  }
  if (withFolder) MoveToFolder(database, id, folder, locks);
  UpdateProcInList(id, false, false, true);
}

void do_MethodGetAttributes(runtimeq7Link* link) {
  VCodeDescriptorSearchContext context(GetDatabase(link, WithHost(link)), VMethodPath::kProjectMethod, true, true);
  if (!IsArrayForm(link)) {
    VString pathText;
    GetStringParam(link, 1, pathText);
    // When parameter 2 holds no object, a new one is made and stored into it so the caller still
    // receives the attributes.
    auto object = VRefPtr<kelp::VJSONObject>::Adopt(RetainJSONObjectParam(link, 2, true));
    if (!object) {
      object = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject);
      ChampVar cell;
      BuildEmptyCV(kCV_Object, 0, cell);
      // The cell gets its own reference; the VRefPtr keeps the adopted one, so the object outlives
      // this block through parameter 2.
      object->Retain();
      CVSet<kelp::VJSONObject*>(cell, kCVOff_Payload, object.Get());
      SetParamCV(link, 2, cell);
      effcv(cell);
    }
    GetAttributes(link, pathText, context, object.Get(), false, false);
    return;
  }
  VDataSource_array_link paths(link, 1);
  VDataSource_array_link objects(link, 2);
  if (!paths.CompatibleKindAndReport(kCV_String)) return;
  const int32_t count = paths.GetCount();
  // One object per path, sized before the loop so indexes match.
  if (!objects.ResizeForKindAndReport(count, kCV_Object, 0, true)) return;
  for (int32_t i = 1; i <= count; ++i) {
    VString pathText;
    if (!ReadText(link, paths, i, pathText)) break;
    auto object = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject);
    VRefPtr<VCodeDescriptor> descriptor = Resolve(link, VMethodPath(pathText), context);
    // Only project method descriptors are asked for attributes; any other resolved path, and an
    // unresolved one, gets an empty object.
    if (auto* method = dynamic_cast<VProjectMethodDesc*>(descriptor.Get())) {
      // An element stays unset when its method has no method information.
      if (GetAttributes(method, object.Get(), false, false) != kelp::VE_OK) {
        ThrowErrorQ7WithPath(Block(link), kErrorNoMethodInformation, pathText);
        // Skipping SetObject leaves the element as the resize created it.
        continue;
      }
    }
    // A failed write stops the loop; the Flush below still writes back what was set.
    if (!ReportDataSourceError(Block(link), objects.SetObject(i, object.Get()), kCV_ObjectArray, false, 0)) break;
  }
  ReportDataSourceError(Block(link), objects.Flush(), kCV_ObjectArray, false, 0);
}

void do_MethodSetAttributes(runtimeq7Link* link) {
  VQ7Database* database = GetDatabase(link, WithHost(link));
  if (!PassesWritingChecks(link, database)) return;
  // The locks are created before the form is chosen so both forms share them.
  VMethodResourcesUserLock locks(database, GetUserLockOptions(link));
  VCodeDescriptorSearchContext context(database, VMethodPath::kProjectMethod, true, true);
  if (!IsArrayForm(link)) {
    VString pathText;
    GetStringParam(link, 1, pathText);
    // The scalar form needs the project method list lock before the object is even read.
    if (!locks.AcquireProjectMethodList()) {
      ThrowErrorQ7WithPath(Block(link), kErrorMethodListLocked, pathText);
      return;
    }
    auto object = VRefPtr<kelp::VJSONObject>::Adopt(RetainJSONObjectParam(link, 2, false));
    // No object in parameter 2 means nothing is set and no error is raised here.
    if (object) SetAttributes(link, pathText, context, locks, object.Get(), true);
    return;
  }
  VDataSource_array_link paths(link, 1);
  VDataSource_array_link objects(link, 2);
  if (!paths.CompatibleKindAndReport(kCV_String) || !objects.CompatibleKindAndReport(kCV_Object)) return;
  const int32_t count = paths.GetCount();
  // Paths and objects pair by index, so a count mismatch raises syntax error 74 before any change.
  if (count != objects.GetCount()) {
    zsyntax(74, link);
    return;
  }
  // One list lock covers the whole batch; the error carries no path because it concerns them all.
  if (!locks.AcquireProjectMethodList()) {
    ThrowErrorQ7(Block(link), kErrorMethodListLocked);
    return;
  }
  int32_t updated = 0;
  for (int32_t i = 1; i <= count; ++i) {
    VString pathText;
    kelp::VJSONObject* object = nullptr;
    // A bad path or object stops the loop, but the elements before it have already been applied.
    if (!ReadText(link, paths, i, pathText) ||
        !ReportDataSourceError(Block(link), objects.GetObject(i, &object), kCV_ObjectArray, false, 0))
      break;
    if (SetAttributeChanges(link, pathText, context, locks, {object}, false) != 0) ++updated;
  }
  // The list is refreshed once, and only when at least one element returned a non-zero result.
  if (updated > 0) UpdateProcInList(0, false, false, true);
}

// ------------------------------------------------------------------------------------------------
// Modification dates

namespace {

// The local date and time of day of the last change of the code of descriptor; false when the
// resource manager has no time for it.
bool ModificationTime(VCodeDescriptor* descriptor, datum& date, int32_t& seconds) {
  VQ7Database* database = descriptor ? descriptor->GetDatabase() : nullptr;
  // A method number of 0 means no stored code, so there is no time to look up.
  const int32_t number = GetMethodNumber(descriptor);
  kelp::VTime time;
  if (!database || number == 0 ||
      !database->GetResourceManager()->GetResModificationTime(kMethodTokensListResType, number, time))
    return false;
  kelp::sLONG year, month, day, hour, minute, second, millisecond;
  time.GetLocalTime(year, month, day, hour, minute, second, millisecond);
  // The datum takes day, month, year in that order; each is narrowed to 16 bits.
  date = datum{int16_t(day), int16_t(month), int16_t(year)};
  // Seconds since midnight in local time: 14:05:09 gives 14 × 3600 + 5 × 60 + 9 = 50709.
  seconds = hour * 3600 + minute * 60 + second;
  return true;
}

}  // namespace

void do_MethodGetModificationDate(runtimeq7Link* link) {
  VCodeDescriptorSearchContext context(GetDatabase(link, WithHost(link)), VMethodPath::kAllKinds, true, true);
  if (!IsArrayForm(link)) {
    VString pathText;
    GetStringParam(link, 1, pathText);
    // A zero date and 0 seconds are returned when the path does not resolve or has no modification
    // time.
    datum date{0, 0, 0};
    int32_t seconds = 0;
    if (VRefPtr<VCodeDescriptor> descriptor = Resolve(link, VMethodPath(pathText), context))
      ModificationTime(descriptor.Get(), date, seconds);
    SetDateParam(link, 2, date);
    SetTimeParam(link, 3, seconds);
    return;
  }
  VDataSource_array_link paths(link, 1);
  VDataSource_array_link dates(link, 2);
  VDataSource_array_link times(link, 3);
  if (!paths.CompatibleKindAndReport(kCV_String)) return;
  const int32_t count = paths.GetCount();
  // Both output arrays are sized to the number of paths, and either failing stops the command
  // before the loop.
  if (!dates.ResizeForKindAndReport(count, kCV_Date, 0, true) ||
      !times.ResizeForKindAndReport(count, kCV_Time, 0, true))
    return;
  for (int32_t i = 1; i <= count; ++i) {
    VString pathText;
    if (!ReadText(link, paths, i, pathText)) break;
    datum date{0, 0, 0};
    int32_t seconds = 0;
    if (VRefPtr<VCodeDescriptor> descriptor = Resolve(link, VMethodPath(pathText), context))
      ModificationTime(descriptor.Get(), date, seconds);
    // A failure on either array stops the loop; both are still flushed below.
    if (!ReportDataSourceError(Block(link), dates.SetDate(i, date), kCV_DateArray, false, 0) ||
        !ReportDataSourceError(Block(link), times.SetTime(i, seconds), kCV_TimeArray, false, 0))
      break;
  }
  ReportDataSourceError(Block(link), dates.Flush(), kCV_DateArray, false, 0);
  ReportDataSourceError(Block(link), times.Flush(), kCV_TimeArray, false, 0);
}

// ------------------------------------------------------------------------------------------------
// Comments

namespace {

// The comment of a resolved path: a form's for a form or object path, the table's for a trigger, the
// method's otherwise.
VComment* RetainComment(VQ7Database* database, const VMethodPath& path, VCodeDescriptor* descriptor, bool readOnly,
                        uint32_t options) {
  switch (path.GetKind()) {
    case VMethodPath::kProjectForm:
    case VMethodPath::kTableForm: {
      // The form info is retained only long enough to read its ID; without one the number is 0.
      VFormInfo* form = descriptor->aRetainFormInfo();
      const int32_t number = form ? form->GetID() : 0;
      if (form) form->Release();
      // Form and trigger comments use the descriptor's own database, method comments the database
      // passed in.
      return VCommentManager::LoadObjectComment(descriptor->GetDatabase(), kFormCommentResType, number, readOnly,
                                                nullptr, options);
    }
    case VMethodPath::kTrigger:
      return VCommentManager::LoadTableComment(descriptor->GetDatabase(), descriptor->GetAssociatedTable(), readOnly,
                                               nullptr, options);
    default:
      return VCommentManager::LoadObjectComment(database, kMethodCommentResType, GetMethodNumber(descriptor),
                                                readOnly, nullptr, options);
  }
}

// The comment of pathText as span text when it has any text (empty otherwise); false when the path
// does not resolve or has no comment (the error raised).
bool ReadComment(runtimeq7Link* link, VCodeDescriptorSearchContext& context, const VString& pathText, VString& out) {
  out.Clear();
  VMethodPath path(pathText);
  // Form object methods have no comment of their own, so the result is empty and true without
  // resolving the path.
  if (path.IsFormObjectMethod()) return true;
  VRefPtr<VCodeDescriptor> descriptor = Resolve(link, path, context);
  if (!descriptor) return false;
  // Read-only with no lock options, since nothing is written back.
  auto comment = VRefPtr<VComment>::Adopt(RetainComment(context.GetDatabase(), path, descriptor.Get(), true, 0));
  if (!comment) {
    ThrowErrorQ7WithPath(Block(link), kErrorNoComment, pathText);
    return false;
  }
  VString plain;
  // The plain text only tests whether there is any text; a comment holding nothing visible comes
  // back as an empty text rather than empty spans.
  comment->Export(plain, kCommentPlainText);
  if (!plain.IsEmpty()) comment->Export(out, kCommentSpanText);
  return true;
}

// The comment of pathText loaded with its lock for writing; null after raising lockError (or
// -9771 when there is no comment) and -9771.
VRefPtr<VComment> LockComment(runtimeq7Link* link, VCodeDescriptorSearchContext& context, const VMethodPath& path,
                              const VString& pathText, int16_t lockError) {
  VRefPtr<VCodeDescriptor> descriptor = Resolve(link, path, context);
  if (!descriptor) return nullptr;
  // Loaded for writing with the caller's lock options, which decide how the lock is waited for.
  auto comment = VRefPtr<VComment>::Adopt(
      RetainComment(context.GetDatabase(), path, descriptor.Get(), false, GetUserLockOptions(link)));
  if (!comment) {
    ThrowErrorQ7WithPath(Block(link), kErrorAttributesNotStored, pathText);
    return nullptr;
  }
  if (!comment->HoldsLock()) {
    ThrowErrorQ7WithPath(Block(link), lockError, pathText);
    // With kErrorCommentLocked the not-stored error is raised as well, so the caller sees both the
    // lock and the lost write.
    if (lockError == kErrorCommentLocked) ThrowErrorQ7WithPath(Block(link), kErrorAttributesNotStored, pathText);
    return nullptr;
  }
  return comment;
}

void WriteComment(runtimeq7Link* link, VComment* comment, const VString& text, const VString& pathText) {
  // Save runs only when Import succeeded; either failure raises the one not-stored error.
  if (comment->Import(text, kCommentSpanText) != kelp::VE_OK || comment->Save() != kelp::VE_OK)
    ThrowErrorQ7WithPath(Block(link), kErrorAttributesNotStored, pathText);
}

}  // namespace

void do_MethodGetComments(runtimeq7Link* link) {
  VCodeDescriptorSearchContext context(GetDatabase(link, WithHost(link)), VMethodPath::kAllKinds, false, true);
  if (!IsArrayForm(link)) {
    VString pathText, comment;
    GetStringParam(link, 1, pathText);
    // The result is ignored: on any failure the comment stays empty and is still written to
    // parameter 2.
    ReadComment(link, context, pathText, comment);
    SetStringParam(link, 2, comment);
    return;
  }
  VDataSource_array_link paths(link, 1);
  VDataSource_array_link comments(link, 2);
  if (!paths.CompatibleKindAndReport(kCV_String)) return;
  const int32_t count = paths.GetCount();
  if (!comments.ResizeForKindAndReport(count, kCV_Text, 0, true)) return;
  for (int32_t i = 1; i <= count; ++i) {
    VString pathText, comment;
    if (!ReadText(link, paths, i, pathText)) break;
    // A path without a comment gives an empty element and the loop goes on.
    ReadComment(link, context, pathText, comment);
    if (!ReportDataSourceError(Block(link), comments.SetString(i, comment), kCV_TextArray, false, 0)) break;
  }
  ReportDataSourceError(Block(link), comments.Flush(), kCV_TextArray, false, 0);
}

void do_MethodSetComments(runtimeq7Link* link) {
  VQ7Database* database = GetDatabase(link, WithHost(link));
  if (!PassesWritingChecks(link, database)) return;
  VCodeDescriptorSearchContext context(database, VMethodPath::kAllKinds, false, true);
  if (!IsArrayForm(link)) {
    VString pathText, text;
    GetStringParam(link, 1, pathText);
    GetStringParam(link, 2, text);
    VMethodPath path(pathText);
    // Form object paths are skipped without an error since they carry no comment.
    if (path.IsFormObjectMethod()) return;
    if (VRefPtr<VComment> comment = LockComment(link, context, path, pathText, kErrorCommentLocked))
      WriteComment(link, comment.Get(), text, pathText);
    return;
  }
  VDataSource_array_link paths(link, 1);
  VDataSource_array_link texts(link, 2);
  if (!paths.CompatibleKindAndReport(kCV_String) || !texts.CompatibleKindAndReport(kCV_String)) return;
  const int32_t count = paths.GetCount();
  if (count != texts.GetCount()) {
    zsyntax(74, link);
    return;
  }
  // 1. Every comment locked, or none written.
  std::vector<std::pair<int32_t, VRefPtr<VComment>>> locked;
  // Phase 1 locks every comment before phase 2 writes any, so one locked comment leaves them all
  // unchanged.
  for (int32_t i = 1; i <= count; ++i) {
    VString pathText;
    // An unreadable path aborts before anything is written.
    if (!ReadText(link, paths, i, pathText)) return;
    VMethodPath path(pathText);
    // Form object paths, unresolved paths and paths without a comment are left out without an
    // error.
    if (path.IsFormObjectMethod()) continue;
    VRefPtr<VCodeDescriptor> descriptor = Resolve(link, path, context);
    if (!descriptor) continue;
    auto comment = VRefPtr<VComment>::Adopt(
        RetainComment(database, path, descriptor.Get(), false, GetUserLockOptions(link)));
    if (!comment) continue;
    if (!comment->HoldsLock()) {
      ThrowErrorQ7WithPath(Block(link), kErrorCommentsLocked, pathText);
      return;
    }
    // The index is kept so phase 2 reads the text from the same element.
    locked.emplace_back(i, comment);
  }
  // 2.
  for (auto& [i, comment] : locked) {
    VString pathText, text;
    // The path is read again only to name it in a possible error.
    paths.GetString(i, pathText);
    // An unreadable text skips that comment with the not-stored error; the others are still
    // written.
    if (!ReadText(link, texts, i, text)) {
      ThrowErrorQ7WithPath(Block(link), kErrorAttributesNotStored, pathText);
      continue;
    }
    WriteComment(link, comment.Get(), text, pathText);
  }
}

// ------------------------------------------------------------------------------------------------
// Opening, explorer folders

void do_MethodOpenPath(runtimeq7Link* link) {
  VQ7Database* database = GetDatabase(link, WithHost(link));
  if (!PassesWritingChecks(link, database)) return;
  VString pathText;
  GetStringParam(link, 1, pathText);
  VCodeDescriptorSearchContext context(database, VMethodPath::kAllKinds, true, true);
  // The descriptor is released at once; whatever the path, the editor error below is raised.
  Resolve(link, VMethodPath(pathText), context);
  // There is no method editor to open it in.
  ThrowErrorQ7WithPath(Block(link), kErrorNoMethodEditor, pathText);
}

void do_ExportExplorerGroups(runtimeq7Link* link) {
  // Always asks for the host database, unlike the commands that look for a trailing `*`.
  VQ7Database* database = GetDatabase(link, true);
  auto groups = VRefPtr<kelp::VJSONObject>::Adopt(database ? GroupMgr::Get(database)->ExportGroups() : nullptr);
  returnJSONObject(link, groups.Get());
}

void do_ImportExplorerGroups(runtimeq7Link* link) {
  VQ7Database* database = GetDatabase(link, true);
  if (!database) return;
  // Only a compiled database is refused here; the component check of PassesWritingChecks is not
  // made.
  if (database->IsCompiled()) {
    ThrowErrorQ7(Block(link), kErrorDatabaseCompiled);
    return;
  }
  auto object = VRefPtr<kelp::VJSONObject>::Adopt(RetainJSONObjectParam(link, 1, false));
  // No object in parameter 1 imports nothing and raises no error here.
  if (object) GroupMgr::Get(database)->ImportGroups(object.Get());
}

void RegisterMethodCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_MethodGetCode),
      Q7_ROUTINE(do_MethodSetCode),
      Q7_ROUTINE(do_MethodSetAccessMode),
      Q7_ROUTINE(do_CurrentMethodPath),
      Q7_ROUTINE(do_ObjectGetPath),
      Q7_ROUTINE(do_ObjectResolvePath),
      Q7_ROUTINE(do_MethodGetAttribute),
      Q7_ROUTINE(do_MethodSetAttribute),
      Q7_ROUTINE(do_MethodGetAttributes),
      Q7_ROUTINE(do_MethodSetAttributes),
      Q7_ROUTINE(do_MethodGetModificationDate),
      Q7_ROUTINE(do_MethodGetComments),
      Q7_ROUTINE(do_MethodSetComments),
      Q7_ROUTINE(do_MethodOpenPath),
      Q7_ROUTINE(do_MethodGetPaths),
      Q7_ROUTINE(do_MethodGetNames),
      Q7_ROUTINE(do_FormGetNames),
      Q7_ROUTINE(do_FormGetPaths),
      Q7_ROUTINE(do_MethodGetFolders),
      Q7_ROUTINE(do_ExportExplorerGroups),
      Q7_ROUTINE(do_ImportExplorerGroups),
  };
  // Registers every routine in the table, then the syntax commands.
  RegisterCommandRoutines(kRoutines);
  RegisterSyntaxCommands();
}
