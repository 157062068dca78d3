// The method commands that read and write code as text, set the lock waiting mode and tell the
// path of the running code.
#include "commands/methods/method_commands.h"

#include <vector>

#include "commands/methods/method_code.h"
#include "commands/methods/method_lookup.h"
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

namespace {

calcblock* Block(runtimeq7Link* link) { return link->fBlock; }

// Whether the last parameter given is the `*` operator (the host database).
bool WithHost(runtimeq7Link* link) {
  return link->fParameterCount >= 1 && IsStarParam(link, link->fParameterCount);
}

// Whether parameter n is passed and is not the trailing `*`.
bool IsValueParam(runtimeq7Link* link, int32_t n) {
  return n <= link->fParameterCount && IsParamPassed(link, n) && !IsStarParam(link, n);
}

// The array form: the first parameter is an array of paths, not a text.
bool IsArrayForm(runtimeq7Link* link) { return !IsAlphaKind(GetParamKind(link, 1)); }

VRefPtr<VCodeDescriptor> Resolve(runtimeq7Link* link, const VMethodPath& path, VCodeDescriptorSearchContext& context) {
  return VRefPtr<VCodeDescriptor>::Adopt(RetainCodeDescriptor(link, path, context, nullptr));
}

// The common checks of the writing commands: a component, then a compiled database, are refused.
bool PassesWritingChecks(runtimeq7Link* link, VQ7Database* database) {
  if (!database) return false;
  if (database->IsComponent()) {
    ThrowErrorQ7(Block(link), kErrorDatabaseIsComponent);
    return false;
  }
  if (database->IsCompiled()) {
    ThrowErrorQ7(Block(link), kErrorDatabaseCompiled);
    return false;
  }
  return true;
}

// The path and the code of element i of the arrays; false after reporting what could not be read.
bool ReadText(runtimeq7Link* link, VDataSource_array_link& array, int32_t i, VString& out) {
  return ReportDataSourceError(Block(link), array.GetString(i, out), kCV_TextArray, false, 0);
}

// One element of the array form of 1194 once resolved.
struct CodeElement {
  int32_t index;
  VMethodPath path;
  VRefPtr<VCodeDescriptor> descriptor;
};

void SetCodeArrays(runtimeq7Link* link, VQ7Database* database) {
  VDataSource_array_link paths(link, 1);
  VDataSource_array_link codes(link, 2);
  if (!paths.CompatibleKindAndReport(kCV_String) || !codes.CompatibleKindAndReport(kCV_String)) return;
  const int32_t count = paths.GetCount();
  if (count != codes.GetCount()) {
    zsyntax(74, link);
    return;
  }
  VCodeDescriptorSearchContext context(database, VMethodPath::kAllKinds, true, false);
  VMethodResourcesUserLock locks(database, GetUserLockOptions(link));
  // 1. Every path resolved, the locks of lists and of new code taken.
  std::vector<CodeElement> elements;
  std::vector<VCodeDescriptor*> existing;
  for (int32_t i = 1; i <= count; ++i) {
    VString pathText;
    if (!ReadText(link, paths, i, pathText)) return;
    VMethodPath path(pathText);
    VRefPtr<VCodeDescriptor> descriptor = Resolve(link, path, context);
    if (!descriptor) continue;
    const bool exists = GetMethodNumber(descriptor.Get()) != 0;
    const bool held = (path.GetKind() != VMethodPath::kProjectMethod || locks.AcquireProjectMethodList()) &&
                      (exists || AcquireRequiredResourcesToCreateMethod(path, descriptor.Get(), locks));
    if (!held) {
      ThrowErrorQ7WithPath(Block(link), kErrorMethodListLocked, pathText);
      return;
    }
    if (exists) existing.push_back(descriptor.Get());
    elements.push_back({i, path, descriptor});
  }
  // 2. One lock over all the existing code.
  if (!existing.empty() && !locks.AcquireMultipleMethods(existing)) {
    VString pathText;
    elements.front().path.GetPath(pathText);
    ThrowErrorQ7WithPath(Block(link), kErrorMethodListLocked, pathText);
    return;
  }
  // 3.
  bool written = false;
  for (CodeElement& element : elements) {
    VString code;
    if (!ReadText(link, codes, element.index, code)) continue;
    written |= SetCode(link, element.path, element.descriptor.Get(), code, context, locks) == 0;
  }
  if (!written) return;
  UpdateProcInList(0, false, false, true);
  database->InvalidateCompiledCode();
}

}  // namespace

void do_MethodGetCode(runtimeq7Link* link) {
  VQ7Database* database = GetDatabase(link, WithHost(link));
  const bool arrayForm = IsArrayForm(link);
  if (database && database->IsCompiled()) {
    ThrowErrorQ7(Block(link), kErrorDatabaseCompiled);
    if (!arrayForm) SetStringParam(link, 2, VString());
    return;
  }
  const int32_t options = IsValueParam(link, 3) ? GetLongParam(link, 3) : 0;
  VCodeDescriptorSearchContext context(database, VMethodPath::kAllKinds, true, true);
  if (!arrayForm) {
    VString pathText, code;
    GetStringParam(link, 1, pathText);
    if (VRefPtr<VCodeDescriptor> descriptor = Resolve(link, VMethodPath(pathText), context))
      GetCode(link, pathText, descriptor.Get(), options, code);
    SetStringParam(link, 2, code);
    return;
  }
  VDataSource_array_link paths(link, 1);
  VDataSource_array_link codes(link, 2);
  if (!paths.CompatibleKindAndReport(kCV_String)) return;
  const int32_t count = paths.GetCount();
  if (!codes.ResizeForKindAndReport(count, kCV_Text, 0, true)) return;
  for (int32_t i = 1; i <= count; ++i) {
    VString pathText, code;
    if (!ReadText(link, paths, i, pathText)) break;
    if (VRefPtr<VCodeDescriptor> descriptor = Resolve(link, VMethodPath(pathText), context))
      if (GetCode(link, pathText, descriptor.Get(), options, code) != 0) code.Clear();
    if (!ReportDataSourceError(Block(link), codes.SetString(i, code), kCV_TextArray, false, 0)) break;
  }
  ReportDataSourceError(Block(link), codes.Flush(), kCV_TextArray, false, 0);
}

void do_MethodSetCode(runtimeq7Link* link) {
  VQ7Database* database = GetDatabase(link, WithHost(link));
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
  if (!descriptor) return;
  VMethodResourcesUserLock locks(database, GetUserLockOptions(link));
  // 1. and 2.
  if (path.GetKind() == VMethodPath::kProjectMethod && !locks.AcquireProjectMethodList()) {
    ThrowErrorQ7WithPath(Block(link), kErrorMethodListLocked, pathText);
    return;
  }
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
  UpdateProcInList(GetMethodNumber(descriptor.Get()), false, false, true);
  database->InvalidateCompiledCode();
}

void do_MethodSetAccessMode(runtimeq7Link* link) {
  const int32_t mode = GetLongParam(link, 1);
  VDBLanguageContext* context = GetLinkContext(link);
  if (context && mode >= 0 && mode <= 2) context->SetMethodAccessMode(mode);
}

void do_CurrentMethodPath(runtimeq7Link* link) {
  VString text;
  VDBLanguageContext* context = GetLinkContext(link);
  auto descriptor =
      VRefPtr<VCodeDescriptor>::Adopt(context ? context->RetainCurrentCodeDescriptor(nullptr) : nullptr);
  VMethodPath path;
  if (descriptor && descriptor->GetMethodPath(path)) path.GetPath(text);
  returnString(link, text);
}

void RegisterMethodCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_MethodGetCode),
      Q7_ROUTINE(do_MethodSetCode),
      Q7_ROUTINE(do_MethodSetAccessMode),
      Q7_ROUTINE(do_CurrentMethodPath),
  };
  RegisterCommandRoutines(kRoutines);
}
