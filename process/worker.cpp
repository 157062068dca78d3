// Workers and worker messages: the queue, the run of a message in the worker's process, and the
// bookkeeping of the process that runs the worker.
#include "process/worker.h"

#include <cstring>

#include "app/q7_database.h"
#include "core/text/legacy_handles.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "platform/basalt/vtask.h"
#include "process/q7_task.h"
#include "structure/method_list.h"

// ---------------------------------------------------------------------------------------------
// Messages

VQ7WorkerMessage* VQ7WorkerMessage::CreateProjectMethodMessage(const VMethodInfo_resource* method, int32_t count,
                                                               const ChampVar* cells, bool trace) {
  auto* message = new VQ7WorkerMessage();
  message->fMethod = const_cast<VMethodInfo_resource*>(method);
  if (message->fMethod) message->fMethod->Retain();
  message->fTrace = trace;
  if (count < 0) count = 0;
  message->fCells = nouvhandle(int64_t(count + 1) * int64_t(sizeof(ChampVar)));
  if (!message->fCells) return message;  // out of memory: a call without arguments
  message->fCount = count;
  auto* own = reinterpret_cast<ChampVar*>(*message->fCells);
  for (int32_t i = 0; i <= count; ++i) {
    BuildEmptyCV(kCV_Undefined, 0, own[i]);
    if (i > 0 && cells && !copycv_clone(cells[i], own[i], 0)) effcv(own[i]);
    own[i].refmark = 0;  // a value of its own, whatever the given cell was
  }
  return message;
}

VQ7WorkerMessage::~VQ7WorkerMessage() {
  if (fCells) effcv_array(&fCells, &fCount);
  if (fMethod) fMethod->Release();
}

const ChampVar& VQ7WorkerMessage::GetCell(int32_t i) const { return reinterpret_cast<ChampVar*>(*fCells)[i]; }

int16_t VQ7WorkerMessage::_Execute(VDBLanguageContext* ctx, VFormContext* formContext) {
  if (!ctx) return 0;
  // Starting under the debugger (fTrace) joins here with the debugger's trace.
  ctx->ExecuteProjectMethod(fMethod, fCells ? fCount : 0, fCells, nullptr, formContext, 0, 0);
  int16_t error = ctx->CheckErrorStack(false);
  if (error != 0 && ctx->IsOnErrorCallbackEnabled() && !ctx->IsAborting()) {
    VDBLanguageRoot* root = ctx->GetRoot();
    if (VQ7Database* database = root ? root->GetDatabase() : nullptr) database->ExecuteOnErrorCallback(ctx, error);
    return 0;
  }
  return error;
}

// ---------------------------------------------------------------------------------------------
// Workers

VQ7Worker::VQ7Worker(const kelp::VString& name, VMethodInfo_resource* method, bool persistent,
                     VQ7ServerUser* serverUser)
    : fName(name), fPersistent(persistent), fLaunching(!persistent) {
  if (method) fStartupParameters = new VTaskStartupParameters_q7method(method, serverUser);
}

VQ7Worker::VQ7Worker(VQ7TaskConcrete* process)
    : fName(process->GetTask()->GetName()), fPersistent(false), fVolatile(true), fRunningTask(process),
      fLaunching(false) {}

bool VQ7Worker::CanRecycle() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return !fRunningTask && !fLaunching && (fVolatile || fMessages.empty());
}

VQ7Worker::~VQ7Worker() {
  PurgeMessages();
  if (fStartupParameters) fStartupParameters->Release();
}

void VQ7Worker::PostMessage(VQ7WorkerMessage* message) {
  if (!message) return;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  message->Retain();
  fMessages.push_back(message);
  // A process waiting for events or messages wakes at once.
  if (fRunningTask) {
    kelp::TaskUserState state = fRunningTask->GetTask()->GetUserState();
    if (state == 3 || state == 4) fRunningTask->GetTask()->SetMessageQueueEvent();
  }
}

VQ7WorkerMessage* VQ7Worker::PopMessage() {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  if (fMessages.empty()) return nullptr;
  VQ7WorkerMessage* message = fMessages.front();
  fMessages.pop_front();
  return message;
}

bool VQ7Worker::HasPendingMessage() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return !fMessages.empty();
}

void VQ7Worker::PurgeMessages() {
  std::deque<VQ7WorkerMessage*> messages;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    messages.swap(fMessages);
  }
  for (VQ7WorkerMessage* message : messages) message->Release();
}

int16_t VQ7Worker::Run(VQ7TaskConcrete* process) {
  SetRunningTask(process);
  VDBLanguageContext* ctx = process->GetLanguageContext();
  int16_t result = 0;
  // A private or volatile worker's process runs one message: its start message.
  if (VQ7WorkerMessage* message = PopMessage()) {
    result = message->_Execute(ctx, nullptr);
    message->Release();
  }
  if (ctx) ctx->Reset();
  SetRunningTask(nullptr);
  return result;
}

void VQ7Worker::SetRunningTask(VQ7TaskConcrete* process) {
  bool purge = false;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    fRunningTask = process;
    if (process) fLaunching = false;
    purge = !process && fPurgeOnEnd;
  }
  if (purge) PurgeMessages();
}

VQ7TaskConcrete* VQ7Worker::GetRunningTask() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return fRunningTask;
}

void VQ7Worker::StopPersistentWorkerTask() {
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    if (fPersistent && fRunningTask) {
      fStopRequested = true;
      fPurgeOnEnd = true;
      return;
    }
  }
  PurgeMessages();
}

void VQ7Worker::TaskWillDie(VQ7Task* process, bool* forget) {
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    if (process == fRunningTask) {
      fRunningTask = nullptr;
      fLaunching = false;
      fStopRequested = false;
    }
  }
  if (forget) *forget = !fPersistent;
}
