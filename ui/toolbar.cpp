// The toolbar, before it exists.
#include "ui/toolbar.h"

// A function-local static is made on the first call, so Get never answers null.
VQ7Toolbar* VQ7Toolbar::Get() {
  static VQ7Toolbar sToolbar;
  return &sToolbar;
}

void VQ7Toolbar::CheckToolBar() {}
void VQ7Toolbar::RefreshUserToolbarWindow() {}
void VQ7Toolbar::ResizeMDIForToolbar() {}

// Always true: nothing here can hide the menu bar.
bool VTreeMenuManager::IsMenuBarVisible() { return true; }
