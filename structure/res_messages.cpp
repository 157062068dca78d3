// Resource-change notifications: the listener list, the message queues, and the link to processes.
#include "structure/res_messages.h"

#include <mutex>

namespace {

// One registration: a type and a procedure identify it, and the task is the process its messages
// are posted to.
struct Listener {
  uint32_t type;
  ResMessageFunction proc;
  int32_t task;
};

// The listener list is walked by whichever thread writes a resource while other processes register
// and end: one mutex guards it. Messages are posted after the walk, outside the lock, so that a
// procedure may register listeners.
std::mutex sListenersMutex;
std::vector<Listener> sListeners;

std::mutex sLinkMutex;
// The installed process-layer callbacks, guarded by sLinkMutex; sHasLink is true only when all
// three functions were given.
VResProcessLink sLink{};
bool sHasLink = false;

// The queue of the main process while no process layer is installed.
std::mutex sMainQueueMutex;
VResMessageArray sMainQueue;

// The link is copied under the lock so that its callbacks run without holding sLinkMutex.
bool CopyLink(VResProcessLink& out) {
  std::lock_guard lock(sLinkMutex);
  if (!sHasLink) return false;
  out = sLink;
  return true;
}

}  // namespace

void VResMessageArray::AddMessage(ResMessageFunction function, uint32_t a, int32_t b, int16_t c) {
  if (function) fMessages.push_back({function, a, b, c});
}

// Each message is removed before its function runs, so messages added meanwhile to this array are
// run by the same loop, in order of arrival.
void VResMessageArray::CheckMessages() {
  while (!fMessages.empty()) {
    Message message = fMessages.front();
    fMessages.erase(fMessages.begin());
    message.function(message.a, message.b, message.c);
  }
}

void SetResProcessLink(const VResProcessLink* link) {
  std::lock_guard lock(sLinkMutex);
  // A link missing any of its three functions counts as no link at all and clears the stored one.
  sHasLink = link && link->currentProcess && link->post && link->runCurrent;
  sLink = sHasLink ? *link : VResProcessLink{};
}

int32_t processid() {
  VResProcessLink link;
  // Without a link there is no process layer, and 0 is returned.
  return CopyLink(link) ? link.currentProcess() : 0;
}

void VResListenerArray::AddListener(uint32_t type, ResMessageFunction proc, int32_t task) {
  if (!proc) return;
  std::lock_guard lock(sListenersMutex);
  // Registering the same type and procedure again only moves it to the new task, so a pair is
  // never listed twice.
  for (Listener& listener : sListeners) {
    if (listener.type == type && listener.proc == proc) {
      listener.task = task;
      return;
    }
  }
  sListeners.push_back({type, proc, task});
}

void VResListenerArray::DelListener(uint32_t type, ResMessageFunction proc) {
  std::lock_guard lock(sListenersMutex);
  for (auto it = sListeners.begin(); it != sListeners.end(); ++it) {
    if (it->type == type && it->proc == proc) {
      sListeners.erase(it);
      return;
    }
  }
}

void VResListenerArray::DelTaskListeners(int32_t task) {
  std::lock_guard lock(sListenersMutex);
  // Every listener of that task is removed, whatever its type.
  std::erase_if(sListeners, [task](const Listener& listener) { return listener.task == task; });
}

void VResListenerArray::Notify(uint32_t type, int32_t id, int16_t kind) {
  std::vector<Listener> concerned;
  {
    std::lock_guard lock(sListenersMutex);
    for (const Listener& listener : sListeners)
      if (listener.type == type) concerned.push_back(listener);
  }
  if (concerned.empty()) return;
  VResProcessLink link;
  bool linked = CopyLink(link);
  for (const Listener& listener : concerned) {
    if (linked) {
      link.post(listener.task, listener.proc, type, id, kind);
    } else if (listener.task == 0) {
      std::lock_guard lock(sMainQueueMutex);
      sMainQueue.AddMessage(listener.proc, type, id, kind);
    }
  }
}

void VResListenerArray::RunCurrentMessages() {
  VResProcessLink link;
  if (CopyLink(link)) {
    link.runCurrent();
    return;
  }
  VResMessageArray waiting;
  {
    std::lock_guard lock(sMainQueueMutex);
    // The queue is swapped out under the lock and run outside it; messages posted while it runs
    // wait in the fresh queue for the next call.
    std::swap(waiting, sMainQueue);
  }
  waiting.CheckMessages();
}

int32_t VResListenerArray::CountListeners() {
  std::lock_guard lock(sListenersMutex);
  return int32_t(sListeners.size());
}

// The message array is deleted and the caller's pointer nulled before the task's listeners are
// dropped; a null list only drops the listeners.
void DeinitResMessages(VResMessageArray** list, int32_t number) {
  if (list) {
    delete *list;
    *list = nullptr;
  }
  VResListenerArray::DelTaskListeners(number);
}
