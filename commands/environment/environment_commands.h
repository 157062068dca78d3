// The environment, document, method and communication commands built so far: writing a whole
// document as text (1237), and quitting or restarting the application (291). Bound in the command
// table; each reads its parameters through the command parameter API.
#pragma once

#include "language/runtime/runtime_link.h"

// Write text to document (1237): path; text; [character set; [line-ending mode]]. The text becomes
// the whole content of the document, created or replaced in one step (a failure leaves the old
// content), in the character set (default UTF-8) with the line ends of the mode (default the
// system's). A relative language path is taken in the database folder.
void do_TextToDocument(runtimeq7Link* link);

// Quit application (291): [longint]. Nothing while the application is already quitting. -3 restarts
// with the same database; any other value, or none, quits. The calling method then stops.
void do_quitq7(runtimeq7Link* link);

// What the quit command asks of the application object, which installs it while it runs.
class IQ7QuitCommandHandler {
 public:
  virtual ~IQ7QuitCommandHandler() = default;
  // Whether a quit is already under way.
  virtual bool IsQuitting() = 0;
  virtual void QuitAsynchronously() = 0;
  // Restarts with a restart copy of the application database's start-up parameters (a plain quit
  // without an application database).
  virtual void RestartWithSameDatabase() = 0;
};
// Installs handler (borrowed; null: none, and the quit command does nothing).
void SetQuitCommandHandler(IQ7QuitCommandHandler* handler);
IQ7QuitCommandHandler* GetQuitCommandHandler();

// Registers the routines of this family in the language's command table; the program and the test
// harness call it once at start-up, before the language definition is built.
void RegisterEnvironmentCommands();
