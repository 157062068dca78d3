// The method commands never work on a path text directly: they resolve it (a VMethodPath) into a
// retained code descriptor naming the stored code, and before they change anything they take the
// design-object locks that protect that code and the lists holding it against every other user of
// the structure. One search context steers the lookups of a command call; one lock object holds
// every lock the call takes and gives them all back when it ends.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "language/runtime/method_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

struct runtimeq7Link;
class LayoutObject;
class VCodeDescriptor;
class VFormInfo;
class VFormList;
class VLayoutDocument;
class VQ7Database;
class VQ7UserLock;
class VStrataTableProxy;

// The language error of a path that designates no code.
constexpr int16_t kErrorMethodPathNotFound = -9768;

// The database of the calling code; with host, a component's host database (a trailing `*`).
VQ7Database* GetDatabase(runtimeq7Link* link, bool host);
// The database whose database methods, triggers and table forms code of database reaches: its host
// application database (null without database).
VQ7Database* GetHostApplication(VQ7Database* database);
// The first table, in table-number order, of that name; null when none, and when that first one is in
// the trash.
VStrataTableProxy* FindTable(VQ7Database* database, const kelp::VString& name);
// The first object of that name, page by page; null when none.
LayoutObject* FindLayoutObject(VLayoutDocument* document, const kelp::VString& name);

// What one command call may resolve, and the form documents it read.
class VCodeDescriptorSearchContext : public kelp::VObject {
 public:
  explicit VCodeDescriptorSearchContext(VQ7Database* database, int32_t kinds = VMethodPath::kAllKinds,
                                        bool objectMethods = true, bool existingOnly = true);
  // Copies the settings and the documents (each retained again).
  VCodeDescriptorSearchContext(const VCodeDescriptorSearchContext& other);
  VCodeDescriptorSearchContext& operator=(const VCodeDescriptorSearchContext&) = delete;
  ~VCodeDescriptorSearchContext() override;

  VQ7Database* GetDatabase() const { return fDatabase; }
  // A set of VMethodPath kinds (bits).
  int32_t GetKinds() const { return fKinds; }
  void SetKinds(int32_t kinds) { fKinds = kinds; }
  bool AcceptsKind(int32_t kind) const { return (fKinds & kind) != 0; }
  bool GetObjectMethods() const { return fObjectMethods; }
  void SetObjectMethods(bool accept) { fObjectMethods = accept; }
  // When false, code that does not exist yet resolves too (method number 0), so that it can be made.
  bool GetExistingOnly() const { return fExistingOnly; }
  void SetExistingOnly(bool existingOnly) { fExistingOnly = existingOnly; }

  // The document of the form (borrowed from the context), read once per call; null when it cannot be
  // read (a failed read is not remembered).
  VLayoutDocument* GetLayoutDocument(const VFormInfo* form);

 private:
  VQ7Database* fDatabase;  // not owned
  int32_t fKinds;
  bool fObjectMethods;
  bool fExistingOnly;
  std::map<int32_t, VLayoutDocument*> fDocuments;  // by form number; one reference each
};

// The filter of the listing commands: kinds, and the code changed after a stamp.
class VMethodPathSearchContext : public kelp::VObject {
 public:
  explicit VMethodPathSearchContext(VQ7Database* database, int32_t kinds = VMethodPath::kAllKinds)
      : fDatabase(database), fKinds(kinds) {}

  VQ7Database* GetDatabase() const { return fDatabase; }
  int32_t GetKinds() const { return fKinds; }
  // Keeps the stamp; for a database and a stamp above 0, the numbers of the method code changed
  // after it, ascending, and the filter on; otherwise the filter off.
  void SetStampFilter(int32_t stamp);
  bool IsStampFilterOn() const { return fStampFilterOn; }
  int32_t GetStamp() const { return fStamp; }
  const std::vector<int32_t>& GetChangedNumbers() const { return fChangedNumbers; }
  // With the filter on, whether the code of that number changed after the stamp; true otherwise.
  bool PassesStampFilter(int32_t number) const;

 private:
  VQ7Database* fDatabase;  // not owned
  int32_t fKinds;
  bool fStampFilterOn = false;
  int32_t fStamp = 0;
  std::vector<int32_t> fChangedNumbers;
};

// The retained descriptor of the code the path designates, or null with language error -9768 (the
// path as its "path") raised once, by the step that found nothing. error (may be null) receives the
// error raised, or 0.
VCodeDescriptor* RetainCodeDescriptor(runtimeq7Link* link, const VMethodPath& path,
                                      VCodeDescriptorSearchContext& context, int16_t* error);
// The form step: the form of the path in list, then its method or its object's.
VCodeDescriptor* RetainFormCodeDescriptor(runtimeq7Link* link, const VMethodPath& path, VFormList* list,
                                          VCodeDescriptorSearchContext& context, int16_t* error);
// The object step: the object of the path in the form's document.
VCodeDescriptor* RetainFormObjectCodeDescriptor(runtimeq7Link* link, const VMethodPath& path, const VFormInfo* form,
                                                VCodeDescriptorSearchContext& context, int16_t* error);

// The lock options of the calling process (kUserLockWait, kUserLockAlert of structure/user_lock.h)
// from its method access mode: 0 one attempt, 1 wait, 2 the alert.
uint32_t GetUserLockOptions(runtimeq7Link* link);

// Every design-object lock one writing command call takes, held until the call ends. Each Acquire…
// answers true when the lock is held afterwards (at once when already held) and raises nothing.
class VMethodResourcesUserLock : public kelp::VObject {
 public:
  VMethodResourcesUserLock(VQ7Database* database, uint32_t options) : fDatabase(database), fOptions(options) {}
  VMethodResourcesUserLock(const VMethodResourcesUserLock&) = delete;
  VMethodResourcesUserLock& operator=(const VMethodResourcesUserLock&) = delete;
  // Ends the parameters edit first (writing the parameters back), then gives back every other lock in
  // the reverse order of their taking kinds.
  ~VMethodResourcesUserLock() override;

  bool AcquireProjectMethodList();
  bool AcquireDatabaseParam();
  bool AcquireDatabaseMethodList();
  bool AcquireFormList(const VFormList* list);
  bool AcquireForm(const VFormInfo* form);
  // False at once for a descriptor without a method number.
  bool AcquireMethod(VCodeDescriptor* descriptor);
  // One lock over the methods of the descriptors that have a number; false when it is held already or
  // no descriptor has a number.
  bool AcquireMultipleMethods(const std::vector<VCodeDescriptor*>& descriptors);
  bool AcquireGroupManager();

  VQ7Database* GetDatabase() const { return fDatabase; }
  uint32_t GetOptions() const { return fOptions; }
  // The locks held (borrowed; null when not held), for the edits that reuse them.
  VQ7UserLock* GetProjectMethodListLock() const { return fProjectMethodList; }
  VQ7UserLock* GetDatabaseParamLock() const { return fDatabaseParam; }
  VQ7UserLock* GetDatabaseMethodListLock() const { return fDatabaseMethodList; }
  VQ7UserLock* GetGroupManagerLock() const { return fGroupManager; }

 private:
  VQ7Database* fDatabase;  // not owned
  uint32_t fOptions;
  // One reference each.
  VQ7UserLock* fProjectMethodList = nullptr;
  VQ7UserLock* fDatabaseParam = nullptr;
  VQ7UserLock* fDatabaseMethodList = nullptr;
  std::map<int32_t, VQ7UserLock*> fFormLists;
  std::map<int32_t, VQ7UserLock*> fForms;
  std::map<int32_t, VQ7UserLock*> fMethods;
  VQ7UserLock* fMultipleMethods = nullptr;
  VQ7UserLock* fGroupManager = nullptr;
};

// Takes the locks that making the code of the path needs; false without a descriptor, for a kind
// that cannot be made, or when a lock is refused.
bool AcquireRequiredResourcesToCreateMethod(const VMethodPath& path, VCodeDescriptor* descriptor,
                                            VMethodResourcesUserLock& locks);
