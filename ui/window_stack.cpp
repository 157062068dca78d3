// The windows of a process, top first.
#include "ui/window_stack.h"

#include <algorithm>

#include "ui/window_record.h"

VWindowStack::~VWindowStack() {
  for (VWindowRecord* window : fWindows) window->Release();
}

void VWindowStack::Push(VWindowRecord* window) {
  if (!window) return;
  // Retain comes before Remove: for a window already in the stack, Remove releases the stack's old
  // reference, and this new one keeps the window alive while it moves to the top.
  window->Retain();
  Remove(window);
  fWindows.insert(fWindows.begin(), window);
}

void VWindowStack::Remove(VWindowRecord* window) {
  auto it = std::find(fWindows.begin(), fWindows.end(), window);
  if (it == fWindows.end()) return;
  fWindows.erase(it);
  window->Release();
}
