// VResMessageArray: the resource-change notifications of one process.
#include "structure/res_messages.h"

void VResMessageArray::AddMessage(ResMessageFunction function, uint32_t a, int32_t b, int16_t c) {
  if (function) fMessages.push_back({function, a, b, c});
}

void VResMessageArray::CheckMessages() {
  std::vector<Message> messages;
  messages.swap(fMessages);
  for (const Message& message : messages) message.function(message.a, message.b, message.c);
}

void DeinitResMessages(VResMessageArray** list, int32_t number) {
  (void)number;  // a list holds the notifications of its own process only
  if (!list) return;
  delete *list;
  *list = nullptr;
}
