// The collection member functions that call a project method per element, hand a query to the
// engine, compute statistics (collection_callbacks.cpp), order values (collection_order.cpp) and
// reshape or read a collection directly (collection_direct.cpp).
// Each takes the collection and the call's parameter block; see the member table in
// language/syntax/definition/private_commands.cpp for their prototypes.
#pragma once

struct runtimeq7Link;
namespace kelp {
class VJSONArray;
}

// --- per-element project methods, queries and statistics (collection_callbacks.cpp)
void do_mapArray(kelp::VJSONArray* array, runtimeq7Link* link);
void do_queryArray(kelp::VJSONArray* array, runtimeq7Link* link);
void do_IndicesArray(kelp::VJSONArray* array, runtimeq7Link* link);
void do_FilterCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_AnyInCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_EveryInCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_FindIndexInCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_FindInCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_ReduceInCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_CountValuesCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_SumCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_AverageCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_CountCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_MinCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_MaxCollection(kelp::VJSONArray* array, runtimeq7Link* link);

// --- ordering (collection_order.cpp)
void do_SortCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_SortCollectionWithFunction(kelp::VJSONArray* array, runtimeq7Link* link);
void do_SortCollectionInPlace(kelp::VJSONArray* array, runtimeq7Link* link);
void do_DistinctCollection(kelp::VJSONArray* array, runtimeq7Link* link);

// --- reshaping and reading directly (collection_direct.cpp)
void do_pushInArray(kelp::VJSONArray* array, runtimeq7Link* link);
void do_pushFrontInArray(kelp::VJSONArray* array, runtimeq7Link* link);
void do_popArray(kelp::VJSONArray* array, runtimeq7Link* link);
void do_popFrontArray(kelp::VJSONArray* array, runtimeq7Link* link);
void do_insertArray(kelp::VJSONArray* array, runtimeq7Link* link);
void do_removeArray(kelp::VJSONArray* array, runtimeq7Link* link);
void do_ClearCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_InitCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_FillCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_concatArray(kelp::VJSONArray* array, runtimeq7Link* link);
void do_concatAlaJSArray(kelp::VJSONArray* array, runtimeq7Link* link);
void do_reverseArray(kelp::VJSONArray* array, runtimeq7Link* link);
void do_SliceCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_CopyCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_joinArray(kelp::VJSONArray* array, runtimeq7Link* link);
void do_IndexOfCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_LastIndexOfCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_EqualCollection(kelp::VJSONArray* array, runtimeq7Link* link);
void do_extractArray(kelp::VJSONArray* array, runtimeq7Link* link);
void do_SetPropertyCollection(kelp::VJSONArray* array, runtimeq7Link* link);
