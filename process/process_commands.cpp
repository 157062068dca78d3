// The language commands of processes: the commands on named semaphores.
#include "process/process_commands.h"

#include <algorithm>
#include <cstdint>

#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "platform/basalt/vstring.h"
#include "process/q7_task.h"
#include "process/semaphore_list.h"

namespace {

// The owner of the semaphores the caller sets: its process number (0 for a task that is no
// language process).
int32_t CallerProcessNumber() {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  return process ? process->GetNumber() : 0;
}

// Ticks (sixtieths of a second) in milliseconds, computed on 64 bits. The longest wait a time-out
// can ask for (about 24 days) stands for anything longer, rather than wrapping to a short or
// negative time.
int32_t TicksToMilliseconds(int32_t ticks) {
  int64_t ms = int64_t(ticks) * 1000 / 60;
  return int32_t(std::min<int64_t>(ms, INT32_MAX));
}

}  // namespace

void do_semaphore(runtimeq7Link* link) {
  SyncThingsToForget(link);
  kelp::VString name;
  if (!GetStringParam(link, 1, name)) return;
  int32_t ticks = 0;
  GetLongOptParam(link, 2, &ticks);
  VDBLanguageContext* ctx = GetLinkContext(link);
  int32_t owner = CallerProcessNumber();
  bool acquired = ticks > 0 ? sema_SetSemaphoreWithTimeout(ctx, name, owner, TicksToMilliseconds(ticks))
                            : sema_SetSemaphore(ctx, name, owner);
  returnBool(link, !acquired);
}

void do_clearsem(runtimeq7Link* link) {
  kelp::VString name;
  if (!GetStringParam(link, 1, name)) return;
  VDBLanguageContext* ctx = GetLinkContext(link);
  kelp::VString stored;
  VDBLanguageRoot* root = ctx ? ctx->GetRoot() : nullptr;
  // The server must see what this client's engine still holds before it releases the semaphore.
  if (sema_GetRangeFromDecoratedName(name, stored) == eNamedSemaphoreGlobal && root && root->IsHostDatabaseRemote())
    SyncThingsToForget(link);
  sema_ClearSemaphore(ctx, name, CallerProcessNumber());
}

void do_CheckSema(runtimeq7Link* link) {
  SyncThingsToForget(link);
  kelp::VString name;
  if (!GetStringParam(link, 1, name)) return;
  int32_t owner = 0;
  bool exists = sema_GetSemaphoreOwner(GetLinkContext(link), name, &owner);
  returnBool(link, exists && owner != 0);
}
