// Resource-change notifications. VResListenerArray is the one list of listeners (a type, a procedure
// and the process that registered it); a change is queued in the VResMessageArray of each listening
// process, which runs its messages, in order, when it next checks them.
//
// Processes are a layer above this folder: the process layer installs the few calls the listeners
// need (VResProcessLink). Until it does, every caller counts as the main process (0) and the
// messages of process 0 wait in a queue kept here.
#pragma once

#include <cstdint>
#include <vector>

// proc(type, id, change kind).
using ResMessageFunction = void (*)(uint32_t, int32_t, int16_t);

class VResMessageArray {
 public:
  void AddMessage(ResMessageFunction function, uint32_t a, int32_t b, int16_t c);
  bool IsEmpty() const { return fMessages.empty(); }
  // Takes the first message off the queue and runs it, until the queue is empty (messages added
  // meanwhile run too).
  void CheckMessages();

 private:
  struct Message {
    ResMessageFunction function;
    uint32_t a;
    int32_t b;
    int16_t c;
  };
  std::vector<Message> fMessages;
};

// What the listeners need of the process layer.
struct VResProcessLink {
  // The number of the calling process (0 the main process, -1 a thread that is no process).
  int32_t (*currentProcess)();
  // Queues the message in process number; false when that process no longer exists.
  bool (*post)(int32_t number, ResMessageFunction proc, uint32_t type, int32_t id, int16_t kind);
  // Runs the calling process's messages (nothing when the caller is no language process).
  void (*runCurrent)();
};
// Installs the link (copied); null goes back to the main-process queue.
void SetResProcessLink(const VResProcessLink* link);
// The calling process's number as the link answers it (0 without link).
int32_t processid();

class VResListenerArray {
 public:
  // Registers proc for type for process task; an entry with the same type and procedure only takes
  // the new process number.
  static void AddListener(uint32_t type, ResMessageFunction proc, int32_t task);
  // Removes the first entry of that type and procedure.
  static void DelListener(uint32_t type, ResMessageFunction proc);
  // Removes every listener of process task.
  static void DelTaskListeners(int32_t task);
  // Queues the change in the process of every listener of type; a process that has ended is skipped.
  static void Notify(uint32_t type, int32_t id, int16_t kind);
  // Runs the calling process's messages.
  static void RunCurrentMessages();
  static int32_t CountListeners();
};

// Deletes the queue of process number, clears the pointer and removes every listener of that
// process.
void DeinitResMessages(VResMessageArray** list, int32_t number);
