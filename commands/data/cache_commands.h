// The engine cache and diagnostic commands: flushing and sizing the cache, the cache priorities
// (weights) of a table's records, BLOBs and indexes, the description of query execution with the
// last query's plan and path, and the engine's reports as objects (cache, measures, record locks,
// engine objects). Every one of them may run in a preemptive process.
#pragma once

struct runtimeq7Link;

// 297: [size or `*`]: flushes the cache; `*` or a size other than 0 empties it too.
void do_flushbuff(runtimeq7Link* link);
// 1399: size; [flush threshold]: the engine keeps the size within 4 MiB and the machine's memory;
// the threshold is the size / 10 unless given. 1432: the cache size.
void do_SetCacheSize(runtimeq7Link* link);
void do_GetCacheSize(runtimeq7Link* link);
// 1400, 1425, 1401: [table or field]; weight (always parameter 2): -1 gives the engine 0, any other
// weight + 1500. 1429, 1431, 1430: the adjustment unchanged. 1426, 1428, 1427: the engine's weight.
void do_SetTableCacheWeight(runtimeq7Link* link);
void do_SetBlobsCacheWeight(runtimeq7Link* link);
void do_SetIndexCacheWeight(runtimeq7Link* link);
void do_AdjusteTableCacheWeight(runtimeq7Link* link);
void do_AdjusteBlobsCacheWeight(runtimeq7Link* link);
void do_AdjusteIndexCacheWeight(runtimeq7Link* link);
void do_GetTableCacheWeight(runtimeq7Link* link);
void do_GetBlobsCacheWeight(runtimeq7Link* link);
void do_GetIndexCacheWeight(runtimeq7Link* link);
// 1402: [options]: the engine's cache report, for the host database's base unless the options ask
// for every database ("dbFilter" "all" without a "dumpMem" object).
void do_CacheInfo(runtimeq7Link* link);
// 1044: on; 1045, 1046: format: the last query's path and plan (SQLite's plan) of the process.
void do_DescribreQueryExecution(runtimeq7Link* link);
void do_GetLastQueryPath(runtimeq7Link* link);
void do_GetLastQueryPlan(runtimeq7Link* link);
// 1314: [options]: the engine's measures of the process's database.
void do_GetMeasures(runtimeq7Link* link);
// 1315: table: {"__$SELECTION": true, "__$TABLE": n}, which stands for the current selection of
// table n where the engine calls a method for a value.
void do_RestReturnSelection(runtimeq7Link* link);
// 1316: table: the record locks of the table (who holds which record), or a null object.
void do_GetLocks(runtimeq7Link* link);
// 933, 1398, 1436: the engine's test hooks and its count of live objects.
void do_TestStrata(runtimeq7Link* link);
void do_TestCache(runtimeq7Link* link);
void do_ObjectTrackerInfo(runtimeq7Link* link);
