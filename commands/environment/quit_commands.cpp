// The quit command.
#include <atomic>

#include "commands/environment/environment_commands.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "platform/quor/vprocess_launcher.h"

namespace {

// The first parameter's value that restarts on the same database; any other value, or none, quits.
constexpr int32_t kRestartWithSameDatabase = -3;

// Atomic so the handler can be installed and read from different threads without a data race.
std::atomic<IQ7QuitCommandHandler*> sHandler{nullptr};

}  // namespace

void SetQuitCommandHandler(IQ7QuitCommandHandler* handler) { sHandler.store(handler); }

IQ7QuitCommandHandler* GetQuitCommandHandler() { return sHandler.load(); }

// This default deletes the launcher without using it and only quits.
void IQ7QuitCommandHandler::RestartWithUpdater(kelp::VProcessLauncher* launcher) {
  delete launcher;
  QuitAsynchronously();
}

void do_quitq7(runtimeq7Link* link) {
  IQ7QuitCommandHandler* handler = sHandler.load();
  // Without a handler, or while a quit is already under way, the command does nothing, not even
  // abort the method.
  if (!handler || handler->IsQuitting()) return;
  int32_t how = 0;
  if (GetLongOptParam(link, 1, &how) && how == kRestartWithSameDatabase) {
    handler->RestartWithSameDatabase();
  } else {
    handler->QuitAsynchronously();
  }
  // The running method is aborted once the quit or restart has been asked for.
  if (VDBLanguageContext* context = GetLinkContext(link)) context->Abort(true);
}
