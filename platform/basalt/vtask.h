// VTask: the identity and per-task state of a thread of execution (later also of a fiber).
#pragma once

#include <memory>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VErrorContext;

using VTaskID = sLONG;
using VTaskDataKey = sLONG;

// Every thread that calls into the platform layer has a current task, created on first use. The
// first task created is the main task, with ID 1. A task keeps its error stack and keyed data.
class VTask {
 public:
  VTask(const VTask&) = delete;
  VTask& operator=(const VTask&) = delete;
  ~VTask();

  // The task of the calling thread; never null.
  static VTask* GetCurrent();
  static VTaskID GetCurrentID() { return GetCurrent()->GetID(); }
  // Gives other tasks a chance to run. Cooperative scheduling is not installed yet, so this returns
  // at once; callers in long loops should still call it.
  static void Yield();

  VTaskID GetID() const { return fID; }
  bool IsMain() const { return fID == kMainTaskID; }
  const VString& GetName() const { return fName; }
  void SetName(const VString& name) { fName = name; }

  // Keyed per-task data. Keys come from CreateDataKey and are valid in every task; a key that was
  // never set reads as null. The task does not own what the pointers designate.
  static VTaskDataKey CreateDataKey();
  void* GetData(VTaskDataKey key) const;
  void SetData(VTaskDataKey key, void* data);

  // The error stack: a stack of contexts, the last one current. Never empty.
  VErrorContext& GetErrorContext();
  size_t PushErrorContext();  // returns the depth of the new context
  void PopErrorContext(size_t depth, bool keepErrors);

 private:
  static constexpr VTaskID kMainTaskID = 1;
  explicit VTask(VTaskID id);

  VTaskID fID;
  VString fName;
  std::vector<void*> fData;
  std::vector<std::unique_ptr<VErrorContext>> fErrorContexts;
};

}  // namespace kelp
