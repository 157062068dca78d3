// Deleting project methods, and the method resources that go with a method or a form method.
#include "structure/design_deletion.h"

#include <atomic>

#include "structure/method_list.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/user_lock.h"

namespace {

constexpr uint32_t kMethodCodeType = 0x43435137;     // 'CCQ7'
constexpr uint32_t kMethodCommentType = 0x43434845;  // 'CCHE'
constexpr int16_t kResourceNotFound = -5;

// Held as an atomic so the report can be installed on one thread and read on another without a
// lock; null means nothing is reported.
std::atomic<FormDeletionReport> sFormDeletionReport{nullptr};

CPseudoResContainer* StructureContainer(const VQ7Database* database) {
  CPseudoResManager* manager = database->GetResourceManager();
  CPseudoResContainer* container = manager->GetDBResFile();
  // The database's own resource file when there is one, otherwise the manager's current file.
  return container ? container : manager->GetCurFile();
}

}  // namespace

void SetFormDeletionReport(FormDeletionReport report) { sFormDeletionReport.store(report); }
FormDeletionReport GetFormDeletionReport() { return sFormDeletionReport.load(); }

bool _DeleteCCQ7(VQ7Database* database, int32_t id) {
  // Id 0 names no method, so there is nothing to remove and the call counts as success.
  if (id == 0) return true;
  CPseudoResContainer* container = database ? StructureContainer(database) : nullptr;
  if (!container) return false;
  const int16_t code = container->RemoveResource(kMethodCodeType, id);
  container->RemoveResource(kMethodCommentType, id);
  // Only the code removal decides the answer. The comment removal's result is not looked at, and a
  // code that was already absent (kResourceNotFound) counts as removed.
  return code == 0 || code == kResourceNotFound;
}

bool DeleteProjectMethod(VQ7Database* database, int32_t id) {
  VMethodList_resource* list = database ? database->GetMethodList() : nullptr;
  if (!list) return false;
  // Adopt takes over the reference that RetainMethodInfo hands back, so it is released when info
  // leaves scope. The method's name goes into the lock request.
  kelp::VRefPtr<VMethodInfo_resource> info = kelp::VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(id));
  if (!info) return false;
  kelp::VString name;
  info->GetName(name);
  // All three locks are asked for in one request. A refusal gives a null lock, and the method is
  // then left as it was.
  VQ7UserLock* lock = database->GetUserLockManager()->AcquireMultipleObjects(
      "LOCKED_CS_Method", "LOCKED_CS_ExplainRetryLater", &name, 1, nullptr,
      {{VQ7UserLock::kMethod, id}, {VQ7UserLock::kMethodComment, id}, {VQ7UserLock::kMethodList, 0}});
  if (!lock) return false;
  bool deleted = false;
  // Resources are touched only after the list has given the method up. If the list refuses,
  // deleted stays false and nothing is flushed.
  if (list->Remove(id, lock)) {
    deleted = _DeleteCCQ7(database, id);
    // The explorer's groups hold no method while the explorer does not exist: nothing to take out.
    database->FlushStructure(true);
    database->InvalidateCompiledCode();
  }
  // Reached on both paths, after the flush and the code invalidation.
  lock->Release();
  return deleted;
}
