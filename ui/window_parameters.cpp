// Window parameters and the clipboard entry points.
#include "ui/window_parameters.h"

#include "structure/q7_database.h"
#include "design/debugger/runtime_explorer.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vprocess.h"
#include "platform/vistra/vscrap.h"
#include "plugins/plugin_areas.h"
#include "process/q7_event.h"
#include "process/q7_event_hooks.h"
#include "process/q7_task.h"
#include "ui/window_manager.h"
#include "ui/window_record.h"
#include "ui/window_stack.h"

namespace {

// The window a form's input record is shown in; null without a record or a form runtime.
VWindowRecord* WindowOfInputRecord(saisierec* record) {
  IQ7FormRuntime* runtime = GetQ7FormRuntime();
  // Null when either the record or the form runtime is missing; the runtime maps input records to
  // their windows.
  return record && runtime ? runtime->GetWindow(record) : nullptr;
}

}  // namespace

int32_t WindowToLanguageWindowID(const VWindowRecord* window) { return GetQ7WindowID(window); }

VWindowRecord* LanguageWindowIDToWindow(int32_t id) { return FindQ7WindowByID(id); }

VWindowRecord* GetFrontMostQ7Window(runtimeq7Link* link) {
  // Without a link or a current block there is no process to ask.
  if (!link || !link->fBlock) return nullptr;
  if (link->IsHostDialQ7()) return WindowOfInputRecord(link->fBlock->GetZ());
  VDBLanguageContext* context = link->fBlock->GetLanguageContext();
  VWindowStack* stack = context ? context->GetWindowStack() : nullptr;
  return stack ? stack->GetTopWindow() : nullptr;
}

void GetWindowParam(runtimeq7Link* link, int32_t n, VWindowRecord*& out, int32_t* number) {
  // Cleared first so that every path leaves out set.
  out = nullptr;
  int32_t read = 0;
  if (GetLongOptParam(link, n, &read)) {
    out = LanguageWindowIDToWindow(read);
    if (!out)
      if (VQ7PluginWindowArea* area = findextwindarea(read)) out = area->GetWindow();
  } else {
    // The trace window is closed only when the parameter is absent.
    closetrace();
    out = GetFrontMostQ7Window(link);
  }
  if (number) *number = read;
}

VWindowRecord* GetParentWindowForSheetWindow(VDBLanguageContext* context) {
  if (!context) return nullptr;
  // The block is the parent owner's current calc block; without one the answer is null before any
  // window is looked at.
  calcblock* block = context->GetParentOwner()->GetCalcBlock();
  if (!block) return nullptr;
  VWindowRecord* window = WindowOfInputRecord(block->GetZ());
  // A window above the document level, such as a palette, is not a parent.
  return window && GetWindowLevel(window) == kQ7DocumentWindowLevel ? window : nullptr;
}

VWindowRecord* GetParentWindowForSystemDialog(VDBLanguageContext* context) {
  return GetParentWindowForSheetWindow(context);
}

void openscrap() { PostQ7Command(-1, kelp::MakeOsType("CLIP"), 0, 0); }

void ShowClipboardDialog() {
  if (kelp::VProcess* process = kelp::VProcess::Get())
    process->GetLogger()->Log(kelp::kMessageInfo, kelp::VString("The clipboard window cannot be shown without a display."));
}

kelp::VScrap* GetScrap() {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  // The running process is asked for its drag context; with no current task or no drag the public
  // scrap is answered.
  if (VDragContext* drag = process ? process->GetDragContext() : nullptr) return drag->GetScrap();
  return kelp::VScrap::GetPublicScrap();
}
