// The syntax commands: the token kinds of a text or of a stored method, the object-notation parse
// and rewrite of a text or of a method, and the parse of every method of a database (project
// methods, database methods, form and form object methods, triggers; then its components), whose
// failures are written to log files in the database's "Logs" folder. They raise no language errors
// of their own: failures show as false results and as the logs.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

struct runtimeq7Link;
class VDataSource;
class VFormList;
class VQ7Database;

// Parses method id (named name in the log) with the object-notation parser: each line alone, then
// the whole method. The log grows by name + " is void!\n" for a method without tokens (which counts
// as parsed), by name + "_" + line (from 1) + "\n" for each line that does not parse alone, and by
// name + "\n" when the whole method does not. True when nothing failed.
bool parseQ7Method(int32_t methodId, const kelp::VString& name, VQ7Database* database, kelp::VString& log);
// The form methods and form object methods of the forms of list that are not excluded, logged under
// the form's decorated name (object methods: that name, ".Page", the page and the object's name run
// together, all after prefix + "_" when prefix is not empty). True when nothing failed.
bool parseFormList(VQ7Database* database, const VFormList* list, kelp::VString& log, const kelp::VString& prefix);
// Every visible project method, the database methods, the project forms, the table forms and the
// triggers (named table + "_trigger"); when anything failed, the log is written to
// "do_SyntaxParseAll.log". True when everything parsed.
bool parseAll(VQ7Database* database);
// parseAll on each component of database, then on the components of each, depth first.
void extendedParseSubLevel(VQ7Database* database);

// Writes text (UTF-8) as the whole content of the file named name in the database's "Logs" folder,
// made when missing. Path separators and control characters of name become "_", so that a method
// name never leads the file out of the folder. False when it cannot be written.
bool WriteSyntaxLog(VQ7Database* database, const kelp::VString& name, const kelp::VString& text);

// What _Q7_FORCE_DISABLE_TOKENS writes: the object-tokenization level (22 off, 23 on) into the
// parameters record of a database, under the database-settings lock. Installed by the application,
// which edits that record; without one the command changes nothing.
using TokenizationLevelWriter = bool (*)(VQ7Database* database, int32_t level);
void SetTokenizationLevelWriter(TokenizationLevelWriter writer);

void do_GetMethodTokens(runtimeq7Link* link);        // 1460 (private)
void do_TokeniseLine(runtimeq7Link* link);           // 1467 (private)
// Turns object notation off for the host database (not for a remote one): its methods are read
// without it from now on, unless its settings say otherwise.
void do_DisableTokens(runtimeq7Link* link);          // 1483 (private)
// The data source (one reference, the caller's; null when none) of the expression text of parameter
// 1 of the command's call, evaluated in its language context at the process's current method frame
// (so that its local variables are reached).
VDataSource* CreateDataSourceFromParam(runtimeq7Link* link);
// Expression texts as data sources: sets the value of parameter 2 into what the text designates,
// gets its value, gets its modification stamp. A text that designates nothing writable or readable
// raises the data source's language error.
void do_DataSourceSetValue(runtimeq7Link* link);     // 1484 (private)
void do_DataSourceGetValue(runtimeq7Link* link);     // 1485 (private)
void do_DataSourceGetStamp(runtimeq7Link* link);     // 1487 (private)
void do_ParseString(runtimeq7Link* link);            // 1490 (private)
void do_TransformString(runtimeq7Link* link);        // 1492 (private)
void do_SyntaxParseAll(runtimeq7Link* link);         // 1493 (private)
void do_SyntaxParseMethod(runtimeq7Link* link);      // 1494 (private)
void do_SyntaxTransformMethod(runtimeq7Link* link);  // 1499 (private)
void do_SyntaxExtendedParse(runtimeq7Link* link);    // 1532 (private)

// Registers the routines above in the language's command table.
void RegisterSyntaxCommands();
