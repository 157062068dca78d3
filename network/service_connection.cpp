// The service connection, network log and network fatal error dialog, before the client exists.
#include "network/service_connection.h"

#include <cstdio>

#include "platform/basalt/vstring.h"
#include "platform/basalt/vsync_event.h"

// Starts false; nothing here sets it.
bool gUseLegacyNetworkComponent = false;

// The database is ignored and no handler is made, so every caller gets null.
VQ7ServiceConnectionHandler* VQ7ServiceConnectionHandler::Create(VQ7Database* database) {
  (void)database;
  return nullptr;
}

void LogNetMessage(const kelp::VString& text, int32_t level) {
  (void)text;
  (void)level;
}

void VNetworkFatalErrorDialogDelegate::CreateAndShow(kelp::VError error, kelp::VSyncEvent* closed,
                                                     kelp::IRefCountable** outDialog) {
  // Prints the whole 64-bit code, with the component signature in the upper 32 bits.
  std::fprintf(stderr, "Q7: the connection to the server was lost (error %llu).\n",
               static_cast<unsigned long long>(error));
  // Both out-parameters may be null. No dialog exists, and closed is signalled before returning,
  // so any waiter resumes at once.
  if (outDialog) *outDialog = nullptr;
  if (closed) closed->Signal();
}
