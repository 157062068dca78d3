// The translation of the language's search and sort descriptions into the engine's objects: query
// lines and query formulas become engine queries, query settings become query options, sort lines
// become sorting criteria. What the engine cannot take as a criterion becomes a language expression
// that it evaluates record by record. Also the small conversions the engine table context uses around
// queries: relation auto-load states and the progress object of a long engine operation.
//
// Every engine object answered carries one reference for the caller. A conversion that cannot be
// done answers null (or false) after releasing whatever it built; nothing here raises a language
// error.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "engine/strata_types.h"

class CStrataField;
class CStrataQuery;
class CStrataQueryOptions;
class CStrataSelection;
class CStrataSortingCriteria;
class CStrataTable;
class VDBLanguageContext;
class VQueryLines;
class VQuerySettings;
class VSortLines;
class VStrataTableProxy;
struct calcrec;
namespace kelp {
class VProgressIndicator;
}

// The automatic state of a relation direction for a process (the table context's ELinkAutoLoadState).
using ELinkAutoLoadState = int32_t;

// ------------------------------------------------------------------------------------------------
// Queries

// The engine query for the lines on table, or for the formula the lines hold (with no parameters).
// No line gives an empty query (every record). Null when a line cannot be converted: an unknown
// comparison or line operator code, a line without table, a builder call the engine refuses. A line
// on a field that is no engine field is passed over together with its line operator; a line operator
// is placed only after a criterion.
CStrataQuery* ConvertQueryLinesToStrataQuery(VDBLanguageContext* context, const VQueryLines& lines,
                                             CStrataTable* table);

// The engine query for a boolean formula (owned by the caller) on table. parameters is the handle of
// the formula's parameter cells (cell n is $n, cells 0 to count), or null without parameters. Null
// when the formula cannot be converted (unbalanced parentheses, a segment of one token, no data
// context for a per-record segment, an engine refusal).
CStrataQuery* ConvertFormulaToStrataQuery(VDBLanguageContext* context, calcrec** formula, int32_t count,
                                          ChampVar** parameters, CStrataTable* table);

// Adds the tokens of formula from start (included) to end (excluded), byte positions after the
// header, to query: segments joined at the top level by "&", "|" and "^|" each go in parentheses,
// and a last segment wrapped whole in parentheses is unwrapped one level. False on failure.
bool ParseQueryFormula(CStrataQuery* query, VDBLanguageContext* context, calcrec** formula, int32_t count,
                       ChampVar** parameters, int16_t start, int16_t end, CStrataTable* table);

// Adds one segment (a range without top-level conjunction) to query as one criterion: a field
// compared with a constant, a variable, a parameter, a value computed at once from record-independent
// tokens or another field (a join), else a per-record language expression. False on failure.
bool AddQueryFormula(CStrataQuery* query, VDBLanguageContext* context, calcrec** formula, int32_t count,
                     ChampVar** parameters, int16_t start, int16_t end, CStrataTable* table);

// When the token at position (before end) is a field token, its engine field (a new reference, in
// outField), position moved past it and true; a field token without table number names table. Else
// false, a null field and position unchanged.
bool _RetainFieldFromFormula(calcrec** formula, int16_t& position, int16_t end, CStrataTable* table,
                             CStrataField** outField);

// True when one of the parameters 1 to count is a pointer to a variable (a new pointer, or a legacy
// pointer record of a variable): such a formula can only run in the calling process.
bool ParametersContainsVariablePointer(int32_t count, ChampVar** parameters);

// ------------------------------------------------------------------------------------------------
// Query options

// The options of one query execution on table as the settings say; currentSelection (may be null) is
// the filter of the modes that search within the selection. Null when the engine gives no options.
CStrataQueryOptions* ConvertQuerySettingsToQueryOptions(const VQuerySettings& settings, CStrataTable* table,
                                                        CStrataSelection* currentSelection, bool readOnly);
// The options of a plain query whose result becomes the current selection with its first record.
CStrataQueryOptions* CreateStandardQueryOptions(CStrataTable* table, bool readOnly);

// ------------------------------------------------------------------------------------------------
// Sorts

// The sorting criteria of the lines for the table of proxy: field lines of that table as field keys,
// formula lines and fields of other tables as per-record expressions. outPlain (may be null) tells
// whether the engine's plain sort may run: false when the last formula line holds a compiled formula;
// true without proxy or engine table (the answer is then null). Null when a line cannot be converted.
CStrataSortingCriteria* ConvertSortLinesToStrataSortingCriteria(const VSortLines& lines, VStrataTableProxy* proxy,
                                                                bool* outPlain = nullptr);

// ------------------------------------------------------------------------------------------------
// Small conversions

// Record IDs of the engine are record numbers: the low 32 bits.
inline int32_t sLONG8TosLONG(int64_t value) { return static_cast<int32_t>(static_cast<uint64_t>(value)); }

// The language and the engine number the three auto-load states in opposite order: s becomes 4 - s.
// Out of range, the language-to-engine direction answers "as the structure says" (3) and the other
// direction 1.
EStrataRelationAutoLoad ConvertAutoLoadState(ELinkAutoLoadState state);
ELinkAutoLoadState ConvertAutoLoadState(EStrataRelationAutoLoad state);

// The progress object handed to a long engine operation of an action (7 search, 8 search by formula,
// 12 sort...): silent, and stopped by Stop. shown says whether a window would show it. The caller
// releases it.
kelp::VProgressIndicator* CreateProgressIndicator(int16_t action, bool shown);
