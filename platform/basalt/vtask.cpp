// Tasks of the current thread: identity, keyed data and the error stack.
#include "platform/basalt/vtask.h"

#include <atomic>

#include "platform/basalt/verror.h"

namespace kelp {

namespace {
std::atomic<VTaskID> sNextTaskID{1};
std::atomic<VTaskDataKey> sNextDataKey{0};
thread_local std::unique_ptr<VTask> tThreadTask;
}  // namespace

VTask::VTask(VTaskID id) : fID(id) { fErrorContexts.push_back(std::make_unique<VErrorContext>()); }

VTask::~VTask() = default;

VTask* VTask::GetCurrent() {
  if (!tThreadTask) tThreadTask.reset(new VTask(sNextTaskID.fetch_add(1)));
  return tThreadTask.get();
}

void VTask::Yield() {}

VTaskDataKey VTask::CreateDataKey() { return sNextDataKey.fetch_add(1); }

void* VTask::GetData(VTaskDataKey key) const {
  return (key >= 0 && size_t(key) < fData.size()) ? fData[size_t(key)] : nullptr;
}

void VTask::SetData(VTaskDataKey key, void* data) {
  if (key < 0) return;
  if (size_t(key) >= fData.size()) fData.resize(size_t(key) + 1, nullptr);
  fData[size_t(key)] = data;
}

VErrorContext& VTask::GetErrorContext() { return *fErrorContexts.back(); }

size_t VTask::PushErrorContext() {
  fErrorContexts.push_back(std::make_unique<VErrorContext>());
  return fErrorContexts.size() - 1;
}

void VTask::PopErrorContext(size_t depth, bool keepErrors) {
  // The base context (depth 0) is never popped; contexts above depth are folded in with it.
  if (depth == 0 || depth >= fErrorContexts.size()) return;
  while (fErrorContexts.size() > depth) {
    std::unique_ptr<VErrorContext> top = std::move(fErrorContexts.back());
    fErrorContexts.pop_back();
    if (keepErrors) fErrorContexts.back()->Append(*top);
  }
}

}  // namespace kelp
