// The method commands: method paths built and split, code, attributes, comments and change dates
// read and written, the way the process waits for design locks (1191), the path of the running code
// (1201) and the explorer folders; the listings are method_listing.h's. Bound in the
// command table (RegisterMethodCommands); each reads its parameters through the command parameter
// API. A trailing `*` works on the host database when called from a component.
#pragma once

#include "language/runtime/runtime_link.h"

// The language errors of the method commands' common checks and locks.
constexpr int16_t kErrorDatabaseCompiled = -9762;
constexpr int16_t kErrorDatabaseIsComponent = -9763;
constexpr int16_t kErrorMethodLocked = -9766;
constexpr int16_t kErrorMethodListLocked = -9767;
constexpr int16_t kErrorCommentLocked = -9764;
constexpr int16_t kErrorCommentsLocked = -9765;
constexpr int16_t kErrorBadAttribute = -9769;
constexpr int16_t kErrorNoComment = -9772;
constexpr int16_t kErrorNoMethodEditor = -9801;

// Get method code (1190): path or text array of paths; text variable or text array; [options];
// [*]. A compiled database raises -9762 and gives the empty text. In the array form an element whose
// path resolves to nothing, or whose code cannot be rendered, stays empty and the others are read.
void do_MethodGetCode(runtimeq7Link* link);
// Set method code (1194): path or text array of paths; text or text array; [*]. Refused for a
// component (-9763) and a compiled database (-9762). The locks come first: the project method list
// for a project method (-9767), the method's own for existing code (-9766; one lock over all of
// them in the array form, -9767), what making the code needs for new code (-9767); then each text
// is stored. Arrays of different sizes raise syntax error 74 and change nothing.
void do_MethodSetCode(runtimeq7Link* link);
// Set method access mode (1191): 0 fail at once, 1 wait, 2 the lock alert; other values are ignored.
void do_MethodSetAccessMode(runtimeq7Link* link);
// Running method path (1201): the path of the code the process runs; empty when it has none.
void do_CurrentMethodPath(runtimeq7Link* link);

// Build method path (1164): kind; the names by kind (1 method, 2 database-method path name, 4 form
// [; object], 8 [table] [; *], 16 [table]; form [; object] [; *]). Kinds outside these raise -9761;
// an unknown database-method name syntax error 21; a component without `*` or a missing table 5.
void do_ObjectGetPath(runtimeq7Link* link);
// Split method path (1165): path; kind; table pointer; name; object name; [*]. A path that is not
// whole raises -9768 (kind 0); the table of a trigger or table form is looked up in the host
// application database (syntax error 36 when missing; nothing from a component without `*`).
void do_ObjectResolvePath(runtimeq7Link* link);
// Get method attribute (1169): path; number (1 invisible, 2 web, 3 SOAP, 4 WSDL, 5 shared, 7 SQL,
// 8 on server; others -9769); [*]. -9770 without method information.
void do_MethodGetAttribute(runtimeq7Link* link);
// Set method attribute (1192): path; number; value {; number; value}; [*]; 1024 with a text moves
// the method to that explorer folder. Pairs are applied in their order.
void do_MethodSetAttribute(runtimeq7Link* link);
// Get method attributes (1334) and Set method attributes (1335): the attributes as objects, a path
// or a text array of paths with an object or an object array.
void do_MethodGetAttributes(runtimeq7Link* link);
void do_MethodSetAttributes(runtimeq7Link* link);
// Get method change date (1170): path or paths; date; time of day; [*]. The last change of the
// stored code, in local time.
void do_MethodGetModificationDate(runtimeq7Link* link);
// Get method comments (1189) and Set method comments (1193): comments as span text; the comment of a
// form or object path is the form's, of a trigger the table's. Writing locks each comment (-9764,
// -9765 in the array form, where nothing is written unless every comment is locked).
void do_MethodGetComments(runtimeq7Link* link);
void do_MethodSetComments(runtimeq7Link* link);
// Open method in editor (1213): there is no method editor: -9801 always, after -9768 for a path
// that designates nothing.
void do_MethodOpenPath(runtimeq7Link* link);
// The private commands of the explorer folders of the host database (1522, 1523).
void do_ExportExplorerGroups(runtimeq7Link* link);
void do_ImportExplorerGroups(runtimeq7Link* link);

// Binds the routines above in the language's command table.
void RegisterMethodCommands();
