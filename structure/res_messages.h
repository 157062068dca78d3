// VResMessageArray: resource-change notifications waiting to be executed in one process, each a
// function and its three arguments, run in the order they were added.
#pragma once

#include <cstdint>
#include <vector>

using ResMessageFunction = void (*)(uint32_t, int32_t, int16_t);

class VResMessageArray {
 public:
  void AddMessage(ResMessageFunction function, uint32_t a, int32_t b, int16_t c);
  bool IsEmpty() const { return fMessages.empty(); }
  // Executes the notifications in order and empties the list.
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

// Removes the notifications of process number (all that *list holds: a list belongs to one process)
// and deletes the list; *list becomes null.
void DeinitResMessages(VResMessageArray** list, int32_t number);
