// The query commands of the language: records of a table selected by criteria given as arguments
// (continued over several calls with "*"), by a formula, by an example form, by the values of an
// array, by a query text, by an attribute path of an object field, and the lookup of one value in an
// index. They gather the criteria in the table context's query lines, set the process's query mode
// for the time of the command and let the table context run the query where the query settings
// send its result.
#pragma once

#include <cstdint>
#include <vector>

#include "core/value/champvar.h"

namespace kelp {
class VString;
}
struct calcrec;
struct runtimeq7Link;

// 277 (all records) and 341 (within the selection): optional table, optional conjunction, field,
// comparison, value, optional "*". Without "*" the lines gathered so far run; with no line at all
// the query editor is asked for one. OK 1 when the query ran.
void do_Query(runtimeq7Link* link);
// 48 and 207: optional table, optional formula (the query editor when none); the formula's variables
// and parameters are read once, at the call.
void do_QueryByFormula(runtimeq7Link* link);
// 292: optional table, optional "*": criteria from the table's input form filled as an example.
void do_QueryByExample(runtimeq7Link* link);
// 644 and 1050: field, array: the records whose field holds one of the array's values.
void do_QueryWithArray(runtimeq7Link* link);
// 1102: optional table, query text in the engine's query syntax.
void do_QueryWithString(runtimeq7Link* link);
// 1331 and 1424: optional table, optional conjunction, object field, attribute path, comparison,
// value, optional "*".
void do_QueryByAttribute(runtimeq7Link* link);
// 806: table, text variable: the formula editor over the variable's formula for the table; when the
// person validates, the variable receives the edited formula. OK is the editor's answer.
void do_EditFormula(runtimeq7Link* link);
// 653: indexed field, variable: the number of a record whose field holds the variable's value (-1
// none); an alphanumeric value is written back as the record stores it.
void do_FindKey(runtimeq7Link* link);

// The conjunction at argument n (an operator "&", "|" or "#") as a line operator in *code (1 and, 2
// or, 3 except; 1 when the argument is no operator); answers the argument after it.
int32_t ParseLogicalOperator(runtimeq7Link* link, int32_t n, uint8_t* code);
// The comparison at argument n, an operator or a text, as a comparison code in *code (an operator or
// text that compares nothing the query knows means equal); answers n + 1.
int32_t ParseComparisonOperator(runtimeq7Link* link, int32_t n, uint8_t* code);
// The comparison codes of an operator token and of a comparison text.
uint8_t ComparisonOfOperator(uint8_t operatorCode);
uint8_t ComparisonOfText(const kelp::VString& text);

// Converts a query value into a new value of a field's language kind in target (which holds no value
// on entry): a text is read with the process's number, date, boolean and time readers for fields of
// those kinds and kept as text for pictures and BLOBs; a null value stays null; any other value goes
// through the ordinary converting copy. Answers whether target holds a value (kind other than 5).
bool copycv_adjustetype_forquery(const ChampVar& source, ChampVar& target, uint8_t kind, int16_t declaredLength);

// The elements of an attribute path: "[]" becomes an element of its own ("a[].b" gives a, [] and b)
// and empty elements are dropped.
std::vector<kelp::VString> SplitAttributePath(const kelp::VString& path);

// Copies of the values of the variables and parameters a formula reads, so that a formula run away
// from its call (by the engine, record by record) sees them as they were at the call.
//
// The cells of parameters 1 to count in a new handle (cell 0 the result, empty): the values of the
// variables that arguments first to first + count - 1 designate. A variable that cannot be read is
// reported (kind 12) and answers false with no handle.
bool GetVariablesValues(runtimeq7Link* link, int32_t first, int32_t count, ChampVar*** outCells);
// A copy of formula in *outFormula where every variable and method parameter token has become a
// method parameter token $1, $2... (one number per variable), and in *outCells the handle of their
// values as they are now (none, count 0, when the formula reads none). A variable that cannot be
// read is reported and answers false with nothing made.
bool ExtractVariablesFromLockedFormula(runtimeq7Link* link, calcrec** formula, ChampVar*** outCells,
                                       int32_t* outCount, calcrec*** outFormula);
// Frees the value of each cell 0 to count and the handle.
void DisposeParameterCells(ChampVar** cells, int32_t count);
