// The toolbar and the menu bar's visibility, as the timer process refreshes them. There is no toolbar
// and the menu bar is always visible: checking and refreshing do nothing.
#pragma once

class VQ7Toolbar {
 public:
  // The program's toolbar (never null).
  static VQ7Toolbar* Get();
  void CheckToolBar();
  void RefreshUserToolbarWindow();
  void ResizeMDIForToolbar();
};

class VTreeMenuManager {
 public:
  static bool IsMenuBarVisible();
};
