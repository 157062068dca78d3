// The window layer's answers to the processes (IQ7ProcessWindows of process/process_windows.h): the
// window manager, the window records, the drawing contexts and the user notifications.
#pragma once

// Makes these the answers the processes get (SetQ7ProcessWindows). The program installs them at
// start-up (InstallProcessServices), as the test harness does; calling it again changes nothing.
void InstallProcessWindows();
