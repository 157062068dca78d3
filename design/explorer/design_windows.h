// The structure services of the design windows: saving and closing the design windows of a process,
// finding a form or method editor, the default input and output forms of a table, the deletion of a
// table's trigger, and three answers about the open database (the design process, compiled mode,
// the compiler). The program runs without a display: no design window, dialog or editor is ever
// open, so the window operations find nothing and close nothing; the form, trigger and mode
// operations work on the database as they would with windows.
#pragma once

#include <cstdint>

class VFormEditorDialogDelegate;
class VObjectMethodEditorDelegate;
class VQ7Database;
class VQ7UserLock;
class VStrataTableProxy;

// What these services read of the application object, which installs it at start-up.
struct DesignWindowsHost {
  // The application runs its user mode and is not quitting (inusermode, neither quit nor peutquit).
  bool (*isInUserModeAndNotQuitting)() = nullptr;
  // The design process exists.
  bool (*hasDesignProcess)() = nullptr;
  // The structure opening mode of the application's start-up parameters (0: the database's last).
  int32_t (*getStartupStructureOpeningMode)() = nullptr;
};
// Installs host (copied); an empty host answers false and 0.
void SetDesignWindowsHost(const DesignWindowsHost& host);

// Every table of the application database gets its default forms (desalter), then every design
// window of the calling process that has a dialog is told to save.
void saveallwind();
// Called when the application quits: nothing to keep.
void keepallwind();
// Tells every design window of the calling process that has a dialog to close, then closes the form
// editors and the explorer.
void closeallwind();
// The form editor of that form of db, the method editor of that method of db; null when none is open.
VFormEditorDialogDelegate* FindFormEditorByID(VQ7Database* db, int formID);
VObjectMethodEditorDelegate* FindMethodEditorByID(VQ7Database* db, int methodID);
// The title of the method's editor window follows its method; the editor is closed.
void UpdateMethodWindowTitle(VQ7Database* db, int methodID);
void CloseMethodEditor(VQ7Database* db, int methodID);

// The default forms of table (null: the project's forms). For a table with fields, a missing
// default output form becomes the first visible form of the tallest detail area (above 0), a
// missing default input form the first visible form of the shortest (below 16000); when one was
// missing both are stored as the list's defaults (0 where no form fits). The calling process then
// uses them as its current forms of the table; in user mode the first process is told ('rFRM').
void desalter(VStrataTableProxy* table);
// Removes the trigger of table (its editor closed first), tells the server when the database is
// its client, and flushes the engine. Whether the database removed it.
bool DeleteTrigger(VStrataTableProxy* table, VQ7UserLock* lock);
// Whether the design process exists; the argument is not used.
bool structure(bool unused);
// Whether db opens in compiled mode: its type 1 (compiled code only) always; type 2 (source and
// compiled code) when the start-up mode says compiled (2), or says nothing (0) and db was last
// opened compiled; never without a structure container or for another type.
bool ShouldOpenDatabaseInCompiledMode(VQ7Database* db);
// Whether an application database is open.
bool IsCompilerAllowed();
