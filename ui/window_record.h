// The windows of the headless program before the window layer exists: new windows (records of
// process/window_records.h, managed by the window manager) and the main screen and the visible
// toolbar, which new windows are placed against, as settings of the headless program.
#pragma once

#include <cstdint>

#include "process/window_records.h"

// A new window of the calling process (one reference), or null when none can be made. Made on the
// main thread (the main fiber or a cooperative process) it joins the window manager, owned by the
// running process, in front of the windows already open.
VWindowRecord* NewxWindow(const VWindowRect& frame, const kelp::VString& title, int16_t type, int32_t level,
                          VWindowRecord* parent, uint32_t options, int32_t options2);

// The main screen's frame (1920 × 1080 at the origin unless set) and the height of the visible
// toolbar (0: none is shown), which windows are placed against.
VWindowRect GetMainScreenFrame();
void SetMainScreenFrame(const VWindowRect& frame);
int32_t GetVisibleToolbarHeight();
void SetVisibleToolbarHeight(int32_t height);
