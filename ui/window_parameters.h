// Windows and the clipboard as the language names them: window reference numbers, the process's
// front-most window, the parent windows of sheets and system dialogs, and the clipboard entry points
// of the menus and the clipboard commands. The null window is a null pointer; windows are borrowed
// from the window manager or the process's window stack.
#pragma once

#include <cstdint>

#include "language/runtime/runtime_link.h"

namespace kelp {
class VScrap;
}
class VDBLanguageContext;
class VWindowRecord;

// The reference number of a window (0 for the null window) and the window of a number (null when none).
int32_t WindowToLanguageWindowID(const VWindowRecord* window);
VWindowRecord* LanguageWindowIDToWindow(int32_t id);
// The front-most window of the block's process: in the internal-dialog database, the window of the
// block's input record; otherwise the top of the process's window stack. Null when there is none.
VWindowRecord* GetFrontMostQ7Window(runtimeq7Link* link);
// The window of the optional longint parameter n: the window of that reference number, else the
// window of the process's plug-in area of that reference, else null. Without the parameter, the trace
// window is closed and the process's front-most window is taken. *number (when asked) receives the
// number read, 0 when none.
void GetWindowParam(runtimeq7Link* link, int32_t n, VWindowRecord*& out, int32_t* number);
// The window a sheet of the context's process attaches to: the window of the input record of its
// host context's current block when that window is a document window; else null.
VWindowRecord* GetParentWindowForSheetWindow(VDBLanguageContext* context);
VWindowRecord* GetParentWindowForSystemDialog(VDBLanguageContext* context);

// Posts the clipboard command ('CLIP', parameter 0) to the process of the target window.
void openscrap();
// Shows the clipboard window. Without a display there is no internal-dialog database to show it
// from: the request is logged and nothing else happens.
void ShowClipboardDialog();
// The pasteboard of the running process's drag while one is in progress, else the public one.
kelp::VScrap* GetScrap();
