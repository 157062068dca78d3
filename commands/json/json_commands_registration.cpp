// Registers the routines of the object, collection, JSON and shared storage commands in the language's command
// table, and the collection member functions built here.
#include "commands/json/json_commands.h"

#include "commands/json/collection_members.h"
#include "commands/json/object_notation_commands.h"
#include "language/syntax/definition/command_table.h"
#include "language/syntax/definition/private_commands.h"

// Fills two tables in turn, first the command routines and then the collection member functions,
// each handed over in a single call.
void RegisterJSONCommands() {
  // The table is static constexpr, so it is built at compile time and its entries remain valid
  // after this function returns. Every routine declared in json_commands.h appears here, in
  // ascending order of the numbers noted there (1217 to 1564). Six more follow that have no number
  // there, from do_ObGet to do_EndUse; the tests use Use and End use as a pair around shared
  // collections.
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_JSONStringify),
      Q7_ROUTINE(do_JSONParse),
      Q7_ROUTINE(do_JSONParseArray),
      Q7_ROUTINE(do_JSONSet),
      Q7_ROUTINE(do_JSONGet),
      Q7_ROUTINE(do_JSONCopy),
      Q7_ROUTINE(do_JSONRemove),
      Q7_ROUTINE(do_JSONSetArray),
      Q7_ROUTINE(do_JSONStringifyArray),
      Q7_ROUTINE(do_JSONGetArray),
      Q7_ROUTINE(do_JSONGetType),
      Q7_ROUTINE(do_JSONIsDefined),
      Q7_ROUTINE(do_JSONGetPropertyNames),
      Q7_ROUTINE(do_JSONSetNull),
      Q7_ROUTINE(do_JSONIsEmpty),
      Q7_ROUTINE(do_JSONPathSet),
      Q7_ROUTINE(do_JSONPathGet),
      Q7_ROUTINE(do_JSONValidate),
      Q7_ROUTINE(do_JSONPathGetType),
      Q7_ROUTINE(do_JSONPathIsDefined),
      Q7_ROUTINE(do_OBNew),
      Q7_ROUTINE(do_NewJSONArray),
      Q7_ROUTINE(do_JSONResolvePointers),
      Q7_ROUTINE(do_GetStorage),
      Q7_ROUTINE(do_NewSharedObject),
      Q7_ROUTINE(do_NewSharedCollection),
      Q7_ROUTINE(do_CollectionToArray),
      Q7_ROUTINE(do_ArrayToCollection),
      Q7_ROUTINE(do_GetSharedID),
      Q7_ROUTINE(do_ObGet),
      Q7_ROUTINE(do_ObSet),
      Q7_ROUTINE(do_ObCall),
      Q7_ROUTINE(do_ObCallNoReturn),
      Q7_ROUTINE(do_Use),
      Q7_ROUTINE(do_EndUse),
  };
  // The whole array is passed as it is, with no separate count given. Entries added above
  // therefore need no other change in this function.
  RegisterCommandRoutines(kRoutines);

  // A second static table, kept apart from the command routines, lists the routines run as member
  // functions of collections. These cover mapping, sorting, searching, aggregating, and changing
  // elements in place such as push, pop, insert and remove.
  static constexpr VCollectionRoutineEntry kMembers[] = {
      Q7_COLLECTION_ROUTINE(do_mapArray),
      Q7_COLLECTION_ROUTINE(do_queryArray),
      Q7_COLLECTION_ROUTINE(do_IndicesArray),
      Q7_COLLECTION_ROUTINE(do_SortCollection),
      Q7_COLLECTION_ROUTINE(do_SortCollectionWithFunction),
      Q7_COLLECTION_ROUTINE(do_SortCollectionInPlace),
      Q7_COLLECTION_ROUTINE(do_FilterCollection),
      Q7_COLLECTION_ROUTINE(do_AnyInCollection),
      Q7_COLLECTION_ROUTINE(do_EveryInCollection),
      Q7_COLLECTION_ROUTINE(do_FindIndexInCollection),
      Q7_COLLECTION_ROUTINE(do_FindInCollection),
      Q7_COLLECTION_ROUTINE(do_ReduceInCollection),
      Q7_COLLECTION_ROUTINE(do_DistinctCollection),
      Q7_COLLECTION_ROUTINE(do_CountValuesCollection),
      Q7_COLLECTION_ROUTINE(do_SumCollection),
      Q7_COLLECTION_ROUTINE(do_AverageCollection),
      Q7_COLLECTION_ROUTINE(do_CountCollection),
      Q7_COLLECTION_ROUTINE(do_MinCollection),
      Q7_COLLECTION_ROUTINE(do_MaxCollection),
      Q7_COLLECTION_ROUTINE(do_pushInArray),
      Q7_COLLECTION_ROUTINE(do_pushFrontInArray),
      Q7_COLLECTION_ROUTINE(do_popArray),
      Q7_COLLECTION_ROUTINE(do_popFrontArray),
      Q7_COLLECTION_ROUTINE(do_insertArray),
      Q7_COLLECTION_ROUTINE(do_removeArray),
      Q7_COLLECTION_ROUTINE(do_ClearCollection),
      Q7_COLLECTION_ROUTINE(do_InitCollection),
      Q7_COLLECTION_ROUTINE(do_FillCollection),
      Q7_COLLECTION_ROUTINE(do_concatArray),
      Q7_COLLECTION_ROUTINE(do_concatAlaJSArray),
      Q7_COLLECTION_ROUTINE(do_reverseArray),
      Q7_COLLECTION_ROUTINE(do_SliceCollection),
      Q7_COLLECTION_ROUTINE(do_CopyCollection),
      Q7_COLLECTION_ROUTINE(do_joinArray),
      Q7_COLLECTION_ROUTINE(do_IndexOfCollection),
      Q7_COLLECTION_ROUTINE(do_LastIndexOfCollection),
      Q7_COLLECTION_ROUTINE(do_EqualCollection),
      Q7_COLLECTION_ROUTINE(do_extractArray),
      Q7_COLLECTION_ROUTINE(do_SetPropertyCollection),
  };
  // The member functions are registered only after the command routines, in the same single-call
  // way as above.
  RegisterCollectionRoutines(kMembers);
}
