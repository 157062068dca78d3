// The program's event loop as the scheduler needs it. With no display there are no system events: a
// pull sleeps on the main thread's wake-up descriptor of the task layer (an eventfd written whenever a
// task of the main thread is woken), so the main fiber sleeps while no process is ready, and another
// thread ends the sleep with NSWakeUpEventLoop, which posts an empty event.
#pragma once

// Binds the event loop to the calling thread (the main one): its tasks' wake-ups end a pull.
void InitQ7EventLoop();
// Waits up to seconds for one system event, dispatches it and answers whether one came (the empty
// event of NSWakeUpEventLoop counts). A wake-up of a task of the main thread also ends the wait.
bool ReceiveNextNSEvent(double seconds);
// Posts an empty system event so that a waiting pull returns; any thread may call it.
void NSWakeUpEventLoop();
// Sleeps the main thread until a wake-up of one of its tasks or an event, at most ms milliseconds;
// then clears the wake-ups that came.
void WaitForQ7EventLoopWakeUp(int ms);
// Whether the caller runs on the main thread: the main task or one of its cooperative fibers.
bool Q7OnMainThread();
