// The JSON commands (values to JSON text and back, pointer resolution, schema validation) and the
// object and shared-object commands (objects and collections made, read and written by name and by
// path, copied, shared, and moved to and from arrays).
#pragma once

struct runtimeq7Link;

// --- JSON text, pointers and schemas (json_commands.cpp)
void do_JSONStringify(runtimeq7Link* link);        // 1217
void do_JSONParse(runtimeq7Link* link);            // 1218
void do_JSONParseArray(runtimeq7Link* link);       // 1219
void do_JSONStringifyArray(runtimeq7Link* link);   // 1228
void do_JSONValidate(runtimeq7Link* link);         // 1456
void do_JSONResolvePointers(runtimeq7Link* link);  // 1478

// --- objects and collections (object_commands.cpp)
void do_JSONSet(runtimeq7Link* link);                // 1220
void do_JSONGet(runtimeq7Link* link);                // 1224
void do_JSONCopy(runtimeq7Link* link);               // 1225
void do_JSONRemove(runtimeq7Link* link);             // 1226
void do_JSONSetArray(runtimeq7Link* link);           // 1227
void do_JSONGetArray(runtimeq7Link* link);           // 1229
void do_JSONGetType(runtimeq7Link* link);            // 1230
void do_JSONIsDefined(runtimeq7Link* link);          // 1231
void do_JSONGetPropertyNames(runtimeq7Link* link);   // 1232
void do_JSONSetNull(runtimeq7Link* link);            // 1233
void do_JSONIsEmpty(runtimeq7Link* link);            // 1297
void do_JSONPathSet(runtimeq7Link* link);            // 1446
void do_JSONPathGet(runtimeq7Link* link);            // 1447
void do_JSONPathGetType(runtimeq7Link* link);        // 1458
void do_JSONPathIsDefined(runtimeq7Link* link);      // 1459
void do_OBNew(runtimeq7Link* link);                  // 1471
void do_NewJSONArray(runtimeq7Link* link);           // 1472
void do_GetStorage(runtimeq7Link* link);             // 1525
void do_NewSharedObject(runtimeq7Link* link);        // 1526
void do_NewSharedCollection(runtimeq7Link* link);    // 1527
void do_CollectionToArray(runtimeq7Link* link);      // 1562
void do_ArrayToCollection(runtimeq7Link* link);      // 1563
void do_GetSharedID(runtimeq7Link* link);            // 1564 (private)

// Registers the routines of this family in the language's command table; the program and the test
// harness call it once at start-up, before the language definition is built.
void RegisterJSONCommands();
