// What the interpreter does for a database object: the runs of its methods (database methods,
// project methods by name, triggers and the process's error-handling method) and its language
// contexts. The database object (structure floor) holds the language root; these run on it.
#pragma once

#include <cstdint>

class VDBBaseContext;
class VDBLanguageContext;
class VFormContext;
class VQ7Database;
class VStrataTableProxy;
namespace kelp {
class VFile;
class VString;
}  // namespace kelp

// Hands language error `error` of context to the process's error-handling method when one is
// installed: the method runs by name with the process variables "Error", "Error line", "Error method"
// and "Error formula" set, and is disabled while it runs; a failing error method gives the error
// 'Q7RT' -10532.
void ExecuteOnErrorCallback(VQ7Database* database, VDBLanguageContext* context, int16_t error);

// Runs the runnable project method name of database (VQ7Database::RetainRunnableMethodInfo) in
// context; answers its result, or -10508 with the language error of message 63 when no runnable
// method has that name.
int16_t ExecuteRunnableProjectMethod(VQ7Database* database, VDBLanguageContext* context, const kelp::VString& name,
                                     int32_t parameterCount, char** parameterCells, VStrataTableProxy* table,
                                     VFormContext* formContext, int16_t rootTable, int32_t formEvent);

// Runs database method number of database in context with parameterCount parameters (the cells, $0
// first). Clears the context's language error; answers 0 without running anything for a number
// outside 1 to 16, a database method the database does not define, or a process without a context
// for this database; else the method's result.
int16_t ExecuteDatabaseMethod(VQ7Database* database, VDBLanguageContext* context, int16_t number,
                              int32_t parameterCount, char** parameterCells);

// Runs the trigger method of table for event in context, with table as the default table and the
// "self" table, argument as the block's event and resultCells (a handle of value cells, cell 0 the
// method's result) as its parameters. Clears the context's language error first; 0 without running
// anything when VQ7Database::IsTriggerDefined is false; else the execution's result.
int16_t ExecuteTrigger(VQ7Database* database, VDBLanguageContext* context, VStrataTableProxy* table, uint8_t event,
                       int32_t argument, char** resultCells);

// A new language context of database for the calling process (one reference), or null when the
// database has no root or the root makes none. A host context (no parent) takes the database's
// international settings (VQ7Database::RetainIntlManager); a component context (parent given) those
// of its host context.
VDBLanguageContext* CreateLanguageContext(VQ7Database* database, VDBBaseContext* baseContext,
                                          VDBLanguageContext* parent);

// The calling process's language context for database (borrowed), or null.
VDBLanguageContext* GetProcessLanguageContext(VQ7Database* database);

// Whether the language of database runs in Unicode: its root's flag, else the database's Unicode flag.
bool WithUnicodeLanguage(const VQ7Database* database);

// The file that keeps the user's window geometry of a form of database: "<name>.json" in
// "[tableForm]<table>" (a table form) or "[projectForm]" of the database's window-bounds folder (kind
// 48, created when missing), the names escaped for method paths; nothing is created or read. Null
// without that folder.
kelp::VFile* RetainUserGeometryFileForForm(const VQ7Database* database, VStrataTableProxy* table,
                                           const kelp::VString& formName);
