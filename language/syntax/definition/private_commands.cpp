// The private commands and the collection member functions, declared while the language definition
// is built.
//
// To bind a routine once it is built: declare it in a header of its subsystem, list it in the
// registration function of its family (Q7_ROUTINE, or Q7_COLLECTION_ROUTINE for a member function),
// and turn its entry from the _NOT_BUILT form into Q7_PRIVATE or Q7_MEMBER. An entry is never given a
// routine that does not do its work.
#include "language/syntax/definition/private_commands.h"

#include <unordered_map>

#include "language/syntax/definition/legacy_language.h"

namespace {

// This short alias lets the flag column of the table read as P or 0. P marks a command allowed in
// a preemptive process, as 1460 (_Q7_GET_METHOD_TOKENS) is.
constexpr uint32_t P = kCommandFlagPreemptive;

// Number, routine, P when the command may run in a preemptive process, and the prototype exactly as
// declared (trailing spaces included).
const VPrivateCommandDeclaration kPrivateCommands[] = {
    Q7_PRIVATE(1119, do_GetMemoryLeaks, 0, "S <== _Q7_Get memory leaks : 1 : X | (v' ; *')"),
    Q7_PRIVATE(1120, do_SetMemoryLeaks, 0, "_Q7_CHECK MEMORY LEAKS : 1 : B; *'"),
    Q7_PRIVATE_NOT_BUILT(1338, cmd_menu_Dump, 0, "o <== _Q7_Dump menu bar : 0"),
    Q7_PRIVATE_NOT_BUILT(1339, cmd_checkproplist, 0, "S <== _Q7_Check PropertyList : 0 : L | o"),
    Q7_PRIVATE_NOT_BUILT(1349, do_PDFTOPNG, 0, "_Q7_PDFTOPNG : 0 : y ; V"),
    Q7_PRIVATE_NOT_BUILT(1351, do_WriteDebugOptions, 0, "_Q7_WRITE DEBUG : 74 : L"),
    Q7_PRIVATE_NOT_BUILT(1357, do_ListboxDumpColumnDisplay, 0, "o <==_Q7_Dump LBColumn Display : 0 : ( * ; a ) | Y"),
    Q7_PRIVATE_NOT_BUILT(1359, do_FocusApplication, 0, "_Q7_Focus_app : 0"),
    Q7_PRIVATE(1360, do_WaitForExternalProcess, 0, "L <== _Q7_WAIT FOR EXTERNAL PROCESS : 59 : L ; L'"),
    Q7_PRIVATE_NOT_BUILT(1361, do_CreateTableForm, 0, "_Q7 CREATE TABLE FORM : 61 : f ; v ; L ; a ; a"),
    Q7_PRIVATE_NOT_BUILT(1364, do_OverwriteAutomaticFormCreation, 0, "_Q7_SET TABLE FORM CREATION PREF: 0 : L"),
    Q7_PRIVATE(1366, do_CallFocus, 0, "B <== _Q7 Call focus : 5 : a"),
    Q7_PRIVATE_NOT_BUILT(1367, kelp_printing_init, 0, "_Q7_INIT_PRINTING: 27 "),
    Q7_PRIVATE_NOT_BUILT(1368, kelp_printing_deinit, 0, "_Q7_DEINIT_PRINTING: 27 "),
    Q7_PRIVATE_NOT_BUILT(1369, kelp_printing_printerlist, 0, "_Q7_PRINTERS LIST : 27 : V ; V' ; V'"),
    Q7_PRIVATE_NOT_BUILT(1370, kelp_printing_paperlist, 0, "_Q7_PAPER LIST : 27 : a ; V ; V ; V"),
    Q7_PRIVATE_NOT_BUILT(1371, kelp_printing_printoptionsvalues, 0, "_Q7_PRINT OPTIONS VALUES: 27 : L ; V ; V' ; V'"),
    Q7_PRIVATE_NOT_BUILT(1372, kelp_printing_getcurrentprinter, 0, "S <== _Q7_Get current printer : 27"),
    Q7_PRIVATE_NOT_BUILT(1373, kelp_printing_setcurrentprinter, 0, "_Q7_SET CURRENT PRINTER : 27 : a"),
    Q7_PRIVATE_NOT_BUILT(1374, kelp_printing_setprintoption, 0, "_Q7_SET PRINT OPTION : 27 : L | a ; L | a ; L' | a'"),
    Q7_PRIVATE_NOT_BUILT(1375, kelp_printing_getprintoption, 0, "_Q7_GET PRINT OPTION : 27 : L | a ; y ; y'"),
    Q7_PRIVATE_NOT_BUILT(1376, kelp_printing_printsettings, 0, "_Q7_PRINT SETTINGS : 27 : X | L"),
    Q7_PRIVATE_NOT_BUILT(1377, kelp_printing_ispostscriptprinter, 0, "B <== _Q7_Is Postscript Printer : 27"),
    Q7_PRIVATE_NOT_BUILT(1378, kelp_printing_getprintablearea, 0, "_Q7_GET PRINTABLE AREA : 27 : V ; V'"),
    Q7_PRIVATE_NOT_BUILT(1379, kelp_testprintform, 0, "_Q7_TEST PRINT FORM : 27 : a ; B ; B"),
    Q7_PRIVATE_NOT_BUILT(1380, do_WriteGetPagesMetrics, 0, "o <== _Q7 WRITE Get pages metrics: 74 : o ; L'"),
    Q7_PRIVATE(1381, do_GetUserUILanguages, 0, "_Q7 GET USER UI LANGUAGES: 0 : V"),
    Q7_PRIVATE_NOT_BUILT(1382, kelp_printing_printpreview, 0, "_Q7_SET PRINT PREVIEW : 27 : B"),
    Q7_PRIVATE_NOT_BUILT(1383, kelp_printing_isprintingpreview, 0, "B <== _Q7_Is in print preview : 27"),
    Q7_PRIVATE_NOT_BUILT(1384, kelp_testprint, 0, "_Q7_TEST PRINT: 27 : L ; B ; B ; B"),
    Q7_PRIVATE_NOT_BUILT(1388, do_XPSCompare, 0, "o <== _Q7 XPS COMPARE: 0 : a ; a ; L'"),
    Q7_PRIVATE_NOT_BUILT(1393, do_WriteWindowToPageCoords, 0,
                         "_Q7 WRITE WINDOW TO PAGE COORDS: 74 : ( * ; a ) | y ; V ; V ; V ; L'"),
    Q7_PRIVATE(1394, do_IsFontDirectWrite, 0, "B <== _Q7 IS FONT DIRECTWRITE: 0 : a"),
    Q7_PRIVATE(1396, do_GetWebProcessesList, 0, "WEB GET PROCESSES LIST: 50 : V ; V ; V"),
    Q7_PRIVATE(1398, do_TestCache, 0, "L <== Test Cache: 1 : L"),
    Q7_PRIVATE(1403, do_GetConnectionInfos, 0, "o <== _Q7 Get Connection Infos: 50"),
    Q7_PRIVATE(1404, do_Compile, 0, "B <== _Q7 Compile : 1 : a' ; o ; v'"),
    Q7_PRIVATE_NOT_BUILT(1405, do_PSCompare, 0, "B <== _Q7 PS COMPARE: 0 : a ; a"),
    Q7_PRIVATE_NOT_BUILT(1420, do_WriteComparePagesMetrics, 0, "B <== _Q7 WRITE Compare page metrics : 74 : o ; o"),
    Q7_PRIVATE(1421, do_SetExternalSettings, 0, "_Q7 Set External Settings : 1 : B'"),
    Q7_PRIVATE(1423, do_KELPTrace, 0, "_Q7 KELP_TRACE : 0 : a ; a"),
    Q7_PRIVATE_NOT_BUILT(1435, do_UseVirtualPrinter, 0, "B <==_Q7 USE VIRTUAL PRINTER : 0 : B'"),
    Q7_PRIVATE(1436, do_ObjectTrackerInfo, 0, "o <== Strata Objects : 0"),
    Q7_PRIVATE(1460, do_GetMethodTokens, P, "a <== _Q7_GET_METHOD_TOKENS : 0 : a"),
    Q7_PRIVATE(1467, do_TokeniseLine, P, "a <== _Q7_TOKENIZE : 0 : a; B"),
    Q7_PRIVATE_NOT_BUILT(1481, do_GetVMenuBarCount, 0, "L <== _Q7 Count VMenuBar : 67 "),
    Q7_PRIVATE(1483, do_DisableTokens, P, "_Q7_FORCE_DISABLE_TOKENS : 0"),
    Q7_PRIVATE(1484, do_DataSourceSetValue, 0, "_Q7 SET DATASOURCE VALUE : 0 : a ; E"),
    Q7_PRIVATE(1485, do_DataSourceGetValue, 0, "E <== _Q7 Get datasource value : 0 : a"),
    Q7_PRIVATE_NOT_BUILT(1486, cmd_menu_Get_DynamicPopupMenu_ForUnitTest, 0,
                         "o <== _Q7 Generate JSON Menu  : 0 : a ; a"),
    Q7_PRIVATE(1487, do_DataSourceGetStamp, 0, "L <== _Q7 Get datasource stamp : 0 : a"),
    Q7_PRIVATE(1490, do_ParseString, P, "B <== _Q7_SYNTAX_PARSE_STRING : 0 : a"),
    Q7_PRIVATE(1492, do_TransformString, P, "a <== _Q7_SYNTAX_PREPROCESS_STRING : 0 : a"),
    Q7_PRIVATE(1493, do_SyntaxParseAll, P, "B <== _Q7_SYNTAX_PARSE_ALL : 0"),
    Q7_PRIVATE(1494, do_SyntaxParseMethod, P, "B <== _Q7_SYNTAX_PARSE_METHOD : 0 : a"),
    Q7_PRIVATE(1496, do_ObGet, P, "E <== _Q7_OB_GET : 0 : o | j; a | L"),
    Q7_PRIVATE(1497, do_ObSet, P, "_Q7_OB_SET : 0 : o | j; a | L; E"),
    Q7_PRIVATE(1498, do_ObCall, P, "E <== _Q7_OB_CALL : 0 : o | j; a; { E }"),
    Q7_PRIVATE(1499, do_SyntaxTransformMethod, P, "B <== _Q7_SYNTAX_PREPROCESS_METHOD : 0 : a"),
    Q7_PRIVATE(1500, do_ObCallNoReturn, P, "_Q7_OB_CALL_NO_RETURN : 0 : o | j; a; { E }"),
    Q7_PRIVATE_NOT_BUILT(1505, do_EnableSDI, 0, "L <== _Q7 ENABLE SDI : 0 : L"),
    Q7_PRIVATE_NOT_BUILT(1521, do_GetErrorState, 0, "L <== _Q7 TB Get error state: 1 : ( * ; a ) | Y"),
    Q7_PRIVATE(1522, do_ExportExplorerGroups, 0, "o <== _Q7 Export explorer groups : 1"),
    Q7_PRIVATE(1523, do_ImportExplorerGroups, 0, "_Q7 IMPORT EXPLORER GROUPS : 1 : o"),
    Q7_PRIVATE(1524, do_WithFeature, 0, "B <== _Q7 With feature : 1 : a | L"),
    Q7_PRIVATE(1529, do_Use, P, "o <== _Q7_USE : 0 : o | j"),
    Q7_PRIVATE(1530, do_EndUse, P, "_Q7_END_USE : 0 : o"),
    Q7_PRIVATE(1532, do_SyntaxExtendedParse, P, "B <== _Q7_SYNTAX_EXTENDED_PARSE : 0"),
    Q7_PRIVATE(1535, do_GetDBStructSettingsAsXML, 0, "S <== _Q7 Get Database Settings as XML: 1"),
    Q7_PRIVATE(1555, do_GenerateDHparams, 0, "B <== _Q7 GENERATE DHPARAMS : 0 : Y ; L' ; L'"),
    Q7_PRIVATE(1556, do_VerifyDHparams, 0, "B <== _Q7 VERIFY DHPARAMS : 0 : Y"),
    Q7_PRIVATE_NOT_BUILT(1557, do_GetFormObjectDescription, 0, "o <== _Q7 OBJECT Get description : 0 : a"),
    Q7_PRIVATE(1564, do_GetSharedID, P, "L <== Get Shared ID : 0 : o | j"),
};

// Name, routine and prototype, in the order of registration. "unshift" and "pushFront" share one
// routine, as do "shift" and "popFront".
const VMemberFunctionDeclaration kMemberFunctions[] = {
    Q7_MEMBER("push", do_pushInArray, "j <== push : 1 : E ; { E }"),
    Q7_MEMBER("unshift", do_pushFrontInArray, "j <== unshift : 1 : E ; { E }"),
    Q7_MEMBER("pushFront", do_pushFrontInArray, "j <== pushFront : 1 : E ; { E }"),
    Q7_MEMBER("pop", do_popArray, "E <== pop : 1"),
    Q7_MEMBER("shift", do_popFrontArray, "E <== shift : 1"),
    Q7_MEMBER("popFront", do_popFrontArray, "E <== popFront : 1"),
    Q7_MEMBER("join", do_joinArray, "S <== join : 1 : a ; L'"),
    Q7_MEMBER("map", do_mapArray, "j <== map : 1 : { E }"),
    Q7_MEMBER("extract", do_extractArray, "j <== extract : 1 : E ; { E }"),
    Q7_MEMBER("query", do_queryArray, "j <== query : 1 : a ; { E }"),
    Q7_MEMBER("indices", do_IndicesArray, "j <== indices : 1 : a ; { E }"),
    Q7_MEMBER("insert", do_insertArray, "j <== insert : 1 : L ; E"),
    Q7_MEMBER("remove", do_removeArray, "j <== remove : 1 : L ; L'"),
    Q7_MEMBER("combine", do_concatArray, "j <== combine : 1 : j ; L'"),
    Q7_MEMBER("concat", do_concatAlaJSArray, "j <== concat : 1 : E ; { E }"),
    Q7_MEMBER("reverse", do_reverseArray, "j <== reverse : 1"),
    Q7_MEMBER("orderBy", do_SortCollection, "j <== orderBy : 1 :  L' | a' | j' "),
    Q7_MEMBER("orderByMethod", do_SortCollectionWithFunction, "j <== orderByMethod : 1 :  { E }"),
    Q7_MEMBER("clear", do_ClearCollection, "j <== clear : 1"),
    Q7_MEMBER("sort", do_SortCollectionInPlace, "j <== sort : 1 : { E }"),
    Q7_MEMBER("filter", do_FilterCollection, "j <== filter : 1 : a ; { E }"),
    Q7_MEMBER("some", do_AnyInCollection, "B <== some : 1 : ( L ; a ) | a ; { E }"),
    Q7_MEMBER("every", do_EveryInCollection, "B <== every : 1 : ( L ; a ) | a ; { E }"),
    Q7_MEMBER("findIndex", do_FindIndexInCollection, "L <== findIndex : 1 : ( L ; a ) | a ; { E }"),
    Q7_MEMBER("find", do_FindInCollection, "E <== find : 1 : ( L ; a ) | a ; { E }"),
    Q7_MEMBER("reduce", do_ReduceInCollection, "E <== reduce : 1 : a ; L' ; { E }"),
    Q7_MEMBER("lastIndexOf", do_LastIndexOfCollection, "L <== lastIndexOf : 1 : E ; L'"),
    Q7_MEMBER("indexOf", do_IndexOfCollection, "L <== indexOf : 1 : E ; L'"),
    Q7_MEMBER("slice", do_SliceCollection, "j <== slice : 1 : L ; L'"),
    Q7_MEMBER("equal", do_EqualCollection, "B <== equal : 1 : j ; L'"),
    Q7_MEMBER("distinct", do_DistinctCollection, "j <== distinct : 1 : a' ; L'"),
    Q7_MEMBER("countValues", do_CountValuesCollection, "j <== countValues : 1 : E ; a'"),
    Q7_MEMBER("sum", do_SumCollection, "j <== sum : 1 : a'"),
    Q7_MEMBER("average", do_AverageCollection, "j <== average : 1 : a'"),
    Q7_MEMBER("count", do_CountCollection, "j <== count : 1 : a'"),
    Q7_MEMBER("min", do_MinCollection, "j <== min : 1 : a'"),
    Q7_MEMBER("max", do_MaxCollection, "j <== max : 1 : a'"),
    Q7_MEMBER("copy", do_CopyCollection, "j <== copy : 1 : L'"),
    Q7_MEMBER("resize", do_InitCollection, "j <== resize : 1 : L ; E'"),
    Q7_MEMBER("fill", do_FillCollection, "j <== fill : 1 : E ; L' ; L'"),
    Q7_MEMBER("setProperty", do_SetPropertyCollection, "j <== setProperty : 1 : a ; E ; { E }"),
};

// The registered collection routines by name.
std::unordered_map<std::string_view, Q7CollectionRoutine>& RegisteredCollectionRoutines() {
  // A function-local static is built on its first call, so registration works whenever it happens
  // and does not depend on the order in which namespace-scope statics of other files are built.
  // The keys are string_views into the registered names, so those names must stay alive as long as
  // the map.
  static std::unordered_map<std::string_view, Q7CollectionRoutine> routines;
  return routines;
}

}  // namespace

// This is called once per family with its table of Q7_COLLECTION_ROUTINE entries. It has to run
// before DeclareCoreRuntimeArrayMemberFunctions, which looks each routine up once and skips any
// name not found.
void RegisterCollectionRoutines(std::span<const VCollectionRoutineEntry> routines) {
  // operator[] inserts a new name or overwrites an existing one, so when two families register the
  // same name the later call wins. An empty span registers nothing. The key is the stringized
  // identifier, e.g. "do_popArray" for &do_popArray.
  for (const VCollectionRoutineEntry& entry : routines) RegisteredCollectionRoutines()[entry.name] = entry.routine;
}

Q7CollectionRoutine FindCollectionRoutine(std::string_view name) {
  // Both calls reach the same static map, so comparing with its end() is valid. An unknown name,
  // or a lookup before any family has registered, gives null.
  auto found = RegisteredCollectionRoutines().find(name);
  return found != RegisteredCollectionRoutines().end() ? found->second : nullptr;
}

void DeclareCoreRuntimePrivateCommands(VLegacyLanguage* language) {
  // Entries are declared in table order, numbers 1119 to 1564. Nothing here checks that a number
  // is unique.
  for (const VPrivateCommandDeclaration& command : kPrivateCommands) {
    // A Q7_PRIVATE_NOT_BUILT entry such as 1338 gets a null routine without any lookup. A built
    // entry gets whatever FindCommandRoutine answers for its stringized name, e.g.
    // "do_GetMemoryLeaks" for 1119. The command is declared in either case, even when the lookup
    // answers null.
    Q7CommandRoutine routine = command.built ? FindCommandRoutine(command.routineName) : nullptr;
    // The number, e.g. 1498 for _Q7_OB_CALL, is passed unchanged. The C string prototype becomes a
    // VString, and flags carry only P or 0 from the table.
    language->DeclarePrivateCommand(command.number, kelp::VString(command.prototype), routine, command.flags);
  }
}

// The list is walked in order, so functions reach RegisterArrayMemberFunction in the order they
// are listed, from "push" to "setProperty".
void DeclareCoreRuntimeArrayMemberFunctions(VLegacyLanguage* language) {
  for (const VMemberFunctionDeclaration& function : kMemberFunctions) {
    // Every entry here is made with Q7_MEMBER, so built is true for all of them and the lookup
    // decides. Names match because both macros stringize the identifier: "unshift" and "pushFront"
    // both look up "do_pushFrontInArray", so one registration of that routine serves both names.
    Q7CollectionRoutine routine = function.built ? FindCollectionRoutine(function.routineName) : nullptr;
    // Unlike a private command, a function with no routine is dropped entirely. If no family
    // registered "do_mapArray", no "map" member function is registered at all.
    if (!routine) continue;
    // The prototype text goes unchanged, e.g. "j <== slice : 1 : L ; L'", where the quote after
    // the second L makes that parameter optional for the prototype compilers.
    language->RegisterArrayMemberFunction(routine, kelp::VString(function.name), kelp::VString(function.prototype));
  }
}

// The static array converts to a span over all its entries in declaration order, and that span
// stays valid for the life of the program. The span is not filtered, so entries with no routine
// appear here too.
std::span<const VPrivateCommandDeclaration> GetCoreRuntimePrivateCommands() { return kPrivateCommands; }

// Unlike DeclareCoreRuntimeArrayMemberFunctions, this span includes every listed function whether
// or not its routine was registered, so it can list functions that were never registered.
std::span<const VMemberFunctionDeclaration> GetCoreRuntimeArrayMemberFunctions() { return kMemberFunctions; }
