// The message window commands: show a message, clear the window, move its cursor, show the current
// record. They draw in the top window of their process; a process shows no window without a
// display, so they read their parameters (a wrong kind raises its error) and draw nothing.
#include "commands/environment/environment_commands.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/vstring.h"

void do_message(runtimeq7Link* link) {
  kelp::VString text;
  GetStringParam(link, 1, text);
}

void do_eraswind(runtimeq7Link*) {}

void do_gotoxy(runtimeq7Link* link) {
  GetRealParam(link, 1);
  GetRealParam(link, 2);
}

void do_DisplayRecord(runtimeq7Link* link) {
  int16_t table = 0;
  ParseFirstTableParam(link, &table, false);
}
