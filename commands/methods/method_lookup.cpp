// Resolving method paths into code descriptors, and the design-object locks of the method commands.
#include "commands/methods/method_lookup.h"

#include <algorithm>

#include "forms/document/layout_document.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "structure/form_list.h"
#include "structure/method_list.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "structure/user_lock.h"

using kelp::VString;

namespace {

// Names of tables and objects: case and accents do not count.
bool SameName(const VString& a, const VString& b) { return a.EqualTo(b, kelp::CompareOptions::Insensitive); }

// Explanation key handed to the user lock manager by both AcquireMethod and
// AcquireMultipleMethods.
constexpr const char* kMethodLockExplanation = "LOCKED_CS_ExplainCantEdit";

// Raises the not-found error of path for the calling code; the error raised.
int16_t RaiseNotFound(runtimeq7Link* link, const VMethodPath& path) {
  // The path text comes from GetPath. Without a link, a null block is passed. The code is returned
  // so that callers can store it in their `raised` and skip a second raise.
  VString text;
  path.GetPath(text);
  ThrowErrorQ7WithPath(link ? link->fBlock : nullptr, kErrorMethodPathNotFound, text);
  return kErrorMethodPathNotFound;
}

// The error out-parameter is optional, and a null pointer is simply skipped.
void SetError(int16_t* error, int16_t value) {
  if (error) *error = value;
}

// Nulls the pointer after releasing, so a field passed twice is released only once.
void ReleaseLock(VQ7UserLock*& lock) {
  if (lock) lock->Release();
  lock = nullptr;
}

// Releases every held lock in the map, then empties the map so the destructor leaves no stale
// entries.
void ReleaseLocks(std::map<int32_t, VQ7UserLock*>& locks) {
  for (auto& [number, lock] : locks) ReleaseLock(lock);
  locks.clear();
}

}  // namespace

// The host database replaces the calling one only when host is asked for and the calling database
// is a component. A non-component database answers itself even with host set.
VQ7Database* GetDatabase(runtimeq7Link* link, bool host) {
  if (!link) return nullptr;
  VQ7Database* database = link->GetDatabase();
  if (host && database && database->IsComponent()) return link->GetHostDatabase();
  return database;
}

// Prefers the host application database and falls back to GetHostDatabase when there is none.
VQ7Database* GetHostApplication(VQ7Database* database) {
  if (!database) return nullptr;
  VQ7Database* host = database->GetHostApplicationDatabase();
  return host ? host : database->GetHostDatabase();
}

VStrataTableProxy* FindTable(VQ7Database* database, const VString& name) {
  if (!database) return nullptr;
  const int16_t last = GetLastTableNo(database);
  for (int16_t number = 1; number > 0 && number <= last; ++number) {
    VStrataTableProxy* table = GetCritHandle(database, number);
    if (!table) continue;
    VString tableName;
    table->GetName(tableName);
    // Only the first table with a matching name decides. If tables 2 (trashed) and 5 are both
    // named "Customers", the answer is null and table 5 is never reached.
    if (SameName(tableName, name)) return table->IsTrashed() ? nullptr : table;
  }
  return nullptr;
}

LayoutObject* FindLayoutObject(VLayoutDocument* document, const VString& name) {
  if (!document) return nullptr;
  const int32_t last = document->GetPageCount();
  // Scans pages 0 through GetPageCount inclusive. The first object of the name in that order wins.
  for (int32_t page = 0; page <= last; ++page) {
    for (LayoutObjectIterator it(document->GetFirstOfPage(page), false, true, true); it.Current(); ++it) {
      VString objectName;
      it.Current()->GetName(objectName);
      if (SameName(objectName, name)) return it.Current();
    }
  }
  return nullptr;
}

// ------------------------------------------------------------------------------------------------
// Search contexts

VCodeDescriptorSearchContext::VCodeDescriptorSearchContext(VQ7Database* database, int32_t kinds, bool objectMethods,
                                                           bool existingOnly)
    : fDatabase(database), fKinds(kinds), fObjectMethods(objectMethods), fExistingOnly(existingOnly) {}

// Both contexts end up holding one reference to each cached document, because the destructor
// releases one per entry.
VCodeDescriptorSearchContext::VCodeDescriptorSearchContext(const VCodeDescriptorSearchContext& other)
    : kelp::VObject(other),
      fDatabase(other.fDatabase),
      fKinds(other.fKinds),
      fObjectMethods(other.fObjectMethods),
      fExistingOnly(other.fExistingOnly),
      fDocuments(other.fDocuments) {
  for (auto& [number, document] : fDocuments) document->Retain();
}

// Releases the single reference the map holds for each document read during the call.
VCodeDescriptorSearchContext::~VCodeDescriptorSearchContext() {
  for (auto& [number, document] : fDocuments) document->Release();
}

// Caches documents by form number, so every object lookup in one call reuses a single read. A
// failed read releases the new document and stores nothing, so the next call for that form tries
// again.
VLayoutDocument* VCodeDescriptorSearchContext::GetLayoutDocument(const VFormInfo* form) {
  if (!form) return nullptr;
  auto found = fDocuments.find(form->GetID());
  if (found != fDocuments.end()) return found->second;
  auto* document = new VLayoutDocument(form->GetTable(), form->GetID(), 0, form->GetDatabase());
  if (!document->ReadLayout(0)) {
    document->Release();
    return nullptr;
  }
  // The reference from `new` is the one the map keeps, and the destructor releases it.
  fDocuments.emplace(form->GetID(), document);
  return document;
}

// Clears the previous filter first, so a repeated call never mixes two lists. A stamp of 0 or
// less, or a missing database, leaves the filter off with only the stamp kept. The listing tests
// rely on this: Since(0) and Since(-5) both list everything.
void VMethodPathSearchContext::SetStampFilter(int32_t stamp) {
  fStamp = stamp;
  fStampFilterOn = false;
  fChangedNumbers.clear();
  if (!fDatabase || stamp <= 0) return;
  CPseudoResManager* manager = fDatabase->GetResourceManager();
  CPseudoResContainer* container = manager->GetDBResFile();
  if (!container) container = manager->GetCurFile();
  // The cast is fine because stamp is above 0 here. When neither resource file exists, the list
  // stays empty while the filter is still turned on, so no number passes.
  if (container) container->GetResIDListGreaterStamp(kMethodTokensListResType, uint32_t(stamp), fChangedNumbers);
  // The numbers are sorted for the binary search in PassesStampFilter.
  std::sort(fChangedNumbers.begin(), fChangedNumbers.end());
  fStampFilterOn = true;
}

bool VMethodPathSearchContext::PassesStampFilter(int32_t number) const {
  return !fStampFilterOn || std::binary_search(fChangedNumbers.begin(), fChangedNumbers.end(), number);
}

// ------------------------------------------------------------------------------------------------
// Resolution

namespace {

// Reads the form's document through the context cache and finds the named object. A missing object
// raises not-found, and so does an object with method number 0 when only existing code is
// accepted.
VCodeDescriptor* ObjectStep(runtimeq7Link* link, const VMethodPath& path, const VFormInfo* form,
                            VCodeDescriptorSearchContext& context, int16_t& raised) {
  VLayoutDocument* document = context.GetLayoutDocument(form);
  LayoutObject* object = document ? FindLayoutObject(document, path.GetObjectName()) : nullptr;
  if (!object || (object->GetNumProc() == 0 && context.GetExistingOnly())) {
    raised = RaiseNotFound(link, path);
    return nullptr;
  }
  VString formName, objectName;
  form->GetName(formName);
  object->GetName(objectName);
  // With existingOnly false, the object's method number may be 0, which a later creation step can
  // fill.
  return new VFormObjectMethodDesc(form->GetDatabase(), form->GetTable(), form->GetID(), object->GetNumProc(),
                                   formName, objectName, VString());
}

// Only project-form paths with a name, or table-form method paths, are searched. A form that is
// not visible resolves to nothing. An object-method path is refused when the context excludes
// object methods. A form method number of 0 is accepted only when existingOnly is false.
VCodeDescriptor* FormStep(runtimeq7Link* link, const VMethodPath& path, VFormList* list,
                          VCodeDescriptorSearchContext& context, int16_t& raised) {
  VCodeDescriptor* descriptor = nullptr;
  const bool formPath =
      (path.GetKind() == VMethodPath::kProjectForm && !path.GetName().IsEmpty()) || path.IsTableFormMethod();
  if (list && formPath) {
    if (VFormInfo* form = list->RetainFormInfo(path.GetName())) {
      if (form->IsVisible()) {
        if (path.IsFormObjectMethod()) {
          if (context.GetObjectMethods()) descriptor = ObjectStep(link, path, form, context, raised);
        } else if (form->GetMethodID() != 0 || !context.GetExistingOnly()) {
          VString formName;
          form->GetName(formName);
          descriptor = new VFormMethodDesc(form->GetDatabase(), form->GetTable(), form->GetMethodID(), form->GetID(),
                                           formName);
        }
      }
      // Balances RetainFormInfo on every branch, including when no descriptor was made.
      form->Release();
    }
  }
  // The `raised` check keeps a not-found already raised by ObjectStep from being raised twice.
  if (!descriptor && raised == 0) raised = RaiseNotFound(link, path);
  return descriptor;
}

}  // namespace

VCodeDescriptor* RetainFormObjectCodeDescriptor(runtimeq7Link* link, const VMethodPath& path, const VFormInfo* form,
                                                VCodeDescriptorSearchContext& context, int16_t* error) {
  int16_t raised = 0;
  // A null form goes straight to the not-found raise below.
  VCodeDescriptor* descriptor = form ? ObjectStep(link, path, form, context, raised) : nullptr;
  if (!descriptor && raised == 0) raised = RaiseNotFound(link, path);
  SetError(error, raised);
  return descriptor;
}

VCodeDescriptor* RetainFormCodeDescriptor(runtimeq7Link* link, const VMethodPath& path, VFormList* list,
                                          VCodeDescriptorSearchContext& context, int16_t* error) {
  int16_t raised = 0;
  VCodeDescriptor* descriptor = FormStep(link, path, list, context, raised);
  SetError(error, raised);
  return descriptor;
}

// Each branch needs both the context to accept the kind and the path to be of that kind. Any
// mismatch, or an empty name, falls through to the single not-found raise at the end. In a
// component, database methods, triggers and table forms never resolve.
VCodeDescriptor* RetainCodeDescriptor(runtimeq7Link* link, const VMethodPath& path,
                                      VCodeDescriptorSearchContext& context, int16_t* error) {
  VQ7Database* database = context.GetDatabase();
  VCodeDescriptor* descriptor = nullptr;
  int16_t raised = 0;
  const int32_t kind = path.GetKind();
  if (!database) {
    // nothing to search
  } else if (context.AcceptsKind(VMethodPath::kProjectMethod) && kind == VMethodPath::kProjectMethod &&
             !path.GetName().IsEmpty()) {
    // A trashed method resolves to nothing. A missing one yields a descriptor with number 0 and
    // the path's name, but only when existingOnly is false.
    if (VMethodInfo_resource* info = database->RetainMethodInfo(path.GetName())) {
      if (!info->IsTrashed()) {
        VString name;
        info->GetName(name);
        descriptor = new VProjectMethodDesc(database, info->GetID(), name);
      }
      info->Release();
    } else if (!context.GetExistingOnly()) {
      descriptor = new VProjectMethodDesc(database, 0, path.GetName());
    }
  } else if (context.AcceptsKind(VMethodPath::kProjectForm) && kind == VMethodPath::kProjectForm &&
             !path.GetName().IsEmpty()) {
    if (VFormList* list = database->GetProjectFormList()) descriptor = FormStep(link, path, list, context, raised);
  } else if (!database->IsComponent()) {
    // The database methods, triggers and table forms are the host application database's.
    VQ7Database* host = GetHostApplication(database);
    if (context.AcceptsKind(VMethodPath::kDatabaseMethod) && kind == VMethodPath::kDatabaseMethod &&
        !path.GetName().IsEmpty()) {
      int32_t number = 0;
      // A name that does not map to a database method index fails here. The "defined" check is
      // skipped when code may be created.
      if (VMethodPath::GetDatabaseMethodIndexFromPathName(path.GetName(), number) &&
          (host->IsDatabaseMethodDefined(int16_t(number)) || !context.GetExistingOnly()))
        descriptor = new VDatabaseMethodDesc(host, int16_t(number));
    } else if (context.AcceptsKind(VMethodPath::kTrigger) && kind == VMethodPath::kTrigger &&
               !path.GetTableName().IsEmpty()) {
      if (VStrataTableProxy* table = FindTable(host, path.GetTableName())) {
        // A trigger method number of 0 means the table has no trigger yet. It is accepted only for
        // creation, as with Invoices in the listing test.
        int32_t id = host->GetTriggerMethodID(table);
        if (id != 0 || !context.GetExistingOnly()) descriptor = new VTriggerMethodDesc(host, table, id);
      }
    } else if (context.AcceptsKind(VMethodPath::kTableForm) && path.IsTableFormMethod()) {
      // A trashed table makes FindTable answer null, so its forms are unreachable.
      if (VStrataTableProxy* table = FindTable(host, path.GetTableName()))
        if (VFormList* list = host->GetTableFormList(table)) descriptor = FormStep(link, path, list, context, raised);
    }
  }
  if (!descriptor && raised == 0) raised = RaiseNotFound(link, path);
  SetError(error, raised);
  return descriptor;
}

// ------------------------------------------------------------------------------------------------
// Locks

uint32_t GetUserLockOptions(runtimeq7Link* link) {
  // Without a link, block or language context, the mode counts as 0. Any unknown mode also gives
  // 0.
  VDBLanguageContext* context = link && link->fBlock ? link->fBlock->GetLanguageContext() : nullptr;
  switch (context ? context->GetMethodAccessMode() : 0) {
    case 1: return kUserLockWait;
    case 2: return kUserLockAlert;
    default: return 0;
  }
}

// fDatabaseParam is ended through EndEditParam rather than ReleaseLock.
VMethodResourcesUserLock::~VMethodResourcesUserLock() {
  // The parameters are written back before their lock goes.
  if (fDatabaseParam) fDatabase->EndEditParam(fDatabaseParam, true);
  ReleaseLock(fGroupManager);
  ReleaseLock(fMultipleMethods);
  ReleaseLocks(fMethods);
  ReleaseLocks(fForms);
  ReleaseLocks(fFormLists);
  ReleaseLock(fDatabaseMethodList);
  ReleaseLock(fProjectMethodList);
}

// Idempotent: a held lock is reused. A refused attempt leaves the field null, so a later call asks
// again.
bool VMethodResourcesUserLock::AcquireProjectMethodList() {
  if (!fProjectMethodList && fDatabase)
    fProjectMethodList = fDatabase->GetUserLockManager()->AcquireProjectMethodList(0, fOptions, nullptr, nullptr);
  return fProjectMethodList != nullptr;
}

// Triggers are stored through the database parameters, so this edit serves as their lock.
bool VMethodResourcesUserLock::AcquireDatabaseParam() {
  if (!fDatabaseParam && fDatabase) fDatabaseParam = fDatabase->BeginEditParam(fOptions);
  return fDatabaseParam != nullptr;
}

bool VMethodResourcesUserLock::AcquireDatabaseMethodList() {
  if (!fDatabaseMethodList && fDatabase)
    fDatabaseMethodList = fDatabase->GetUserLockManager()->AcquireDatabaseMethodList(fOptions, nullptr, nullptr);
  return fDatabaseMethodList != nullptr;
}

// Keyed by the list's resource number, so a second request for the same list reuses the lock. A
// refused lock is not recorded.
bool VMethodResourcesUserLock::AcquireFormList(const VFormList* list) {
  if (!list || !fDatabase) return false;
  const int32_t number = list->GetResourceID();
  if (fFormLists.count(number)) return true;
  VQ7UserLock* lock = fDatabase->GetUserLockManager()->AcquireFormList(number, fOptions, nullptr, nullptr);
  if (lock) fFormLists.emplace(number, lock);
  return lock != nullptr;
}

// Keyed by form number, with the same reuse and refusal rules as the form lists.
bool VMethodResourcesUserLock::AcquireForm(const VFormInfo* form) {
  if (!form || !fDatabase) return false;
  const int32_t number = form->GetID();
  if (fForms.count(number)) return true;
  VQ7UserLock* lock = fDatabase->GetUserLockManager()->AcquireForm(form, fOptions, nullptr, nullptr, nullptr);
  if (lock) fForms.emplace(number, lock);
  return lock != nullptr;
}

// Keyed by code number. The descriptor's editor window title is passed to the lock manager with
// the lock request.
bool VMethodResourcesUserLock::AcquireMethod(VCodeDescriptor* descriptor) {
  if (!descriptor || !fDatabase || descriptor->GetCodeID() == 0) return false;
  const int32_t number = descriptor->GetCodeID();
  if (fMethods.count(number)) return true;
  VString title;
  descriptor->GetEditorWindowTitle(title);
  VQ7UserLock* lock =
      fDatabase->GetUserLockManager()->AcquireMethod(number, title, fOptions, nullptr, nullptr, kMethodLockExplanation);
  if (lock) fMethods.emplace(number, lock);
  return lock != nullptr;
}

// Only one combined lock is allowed per lock object. Descriptors without a number are skipped:
// numbers 5, 0 and 9 lock 5 and 9, while all zeros answer false without asking the manager.
bool VMethodResourcesUserLock::AcquireMultipleMethods(const std::vector<VCodeDescriptor*>& descriptors) {
  if (fMultipleMethods || !fDatabase) return false;
  std::vector<VQ7UserLockObject> objects;
  for (VCodeDescriptor* descriptor : descriptors)
    if (descriptor && descriptor->GetCodeID() != 0) objects.emplace_back(VQ7UserLock::kMethod, descriptor->GetCodeID());
  if (objects.empty()) return false;
  fMultipleMethods = fDatabase->GetUserLockManager()->AcquireMultipleObjects(nullptr, kMethodLockExplanation, nullptr,
                                                                             fOptions, nullptr, objects);
  return fMultipleMethods != nullptr;
}

bool VMethodResourcesUserLock::AcquireGroupManager() {
  if (!fGroupManager && fDatabase)
    fGroupManager = fDatabase->GetUserLockManager()->AcquireGroupManager(fOptions, nullptr, nullptr);
  return fGroupManager != nullptr;
}

// Each kind takes its container lock. A project method takes the project method list, a database
// method the database method list, and a trigger the parameters edit. A form method needs only its
// form list, while an object method also needs the form itself. An empty name answers false before
// any lock is asked for.
bool AcquireRequiredResourcesToCreateMethod(const VMethodPath& path, VCodeDescriptor* descriptor,
                                            VMethodResourcesUserLock& locks) {
  if (!descriptor) return false;
  switch (path.GetKind()) {
    case VMethodPath::kProjectMethod:
      return !path.GetName().IsEmpty() && locks.AcquireProjectMethodList();
    case VMethodPath::kProjectForm:
    case VMethodPath::kTableForm: {
      VQ7Database* database = descriptor->GetDatabase();
      if (!database) return false;
      VStrataTableProxy* table = descriptor->GetAssociatedTable();
      // The descriptor's table picks the table form list; without a table, the project form list
      // is used.
      VFormList* list = table ? database->GetTableFormList(table) : database->GetProjectFormList();
      if (!locks.AcquireFormList(list)) return false;
      if (!path.IsFormObjectMethod()) return true;
      // The retained form info is released whether or not its lock was granted.
      VFormInfo* form = descriptor->aRetainFormInfo();
      bool held = locks.AcquireForm(form);
      if (form) form->Release();
      return held;
    }
    case VMethodPath::kTrigger:
      return !path.GetTableName().IsEmpty() && locks.AcquireDatabaseParam();
    case VMethodPath::kDatabaseMethod:
      return !path.GetName().IsEmpty() && locks.AcquireDatabaseMethodList();
    default:
      return false;
  }
}
