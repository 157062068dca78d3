// Questions about formulas (single token lines): the balance check with its messages, the
// simple-expression test of the debugger, tokens back to text, and small structural queries. None of
// them trusts the line: every reader walks it through the token readers, which end a damaged line.
#pragma once

#include <cstdint>

namespace kelp {
class VString;
}
struct calcrec;
struct champoper;
class VQ7Database;
class VStrataTableProxy;

// Checks the balance of "(" ")", "{" "}" and "[[" "]]" and the tokens a formula may hold. True when
// the formula passes; otherwise false and message holds the text of the first cause found (string
// group 872): unreadable characters (8), an assignment when noAssignment is set (9), a control-flow
// keyword (10), parentheses (3 too many closings, 4 too many openings), braces (1, 2), character
// indexes (5, 6), a comment (7). A closing met before its opening counts as too many closings
// whatever follows. A null formula passes.
bool wCheckCalc(calcrec** tokens, bool noAssignment, kelp::VString& message);

// Whether the debugger may evaluate the formula by itself: it holds only operators, constants, fields,
// brackets, variables, parameters, comments, pointers, character indexes, named constants and calls
// of the commands that change nothing. False for a null formula.
bool wIsCalcSimpleExpression(calcrec** tokens);

// The text of the formula for table (null: fields name their table) with tables and fields by their
// virtual names when virtualStructure is set; the empty text for a null formula. Answers 0.
int32_t wDetokenize(VStrataTableProxy* table, calcrec** tokens, kelp::VString& text, bool virtualStructure);

// The kind of the only token of text tokenized without a table, 8 when text makes no token line or
// more than one token. For a process (9) or interprocess (35) variable, name (when given) receives its
// UTF-8 name as a length-prefixed string of at most capacity bytes in all, cut at a whole character.
uint8_t GetSingleTokenType(VQ7Database* database, const kelp::VString& text, unsigned char* name, int32_t capacity);

// Reads the subscripts at position (a byte position in the line, advanced over what is read): nothing
// (the end), "{index}" or "{index}{column}". An index is a numeric constant (truncated) or, when
// variable (a token of kind 9, 26 or 35) is given, that same variable, which gives -2 (its current
// element); a column is a numeric constant. True when the subscripts read so and the end follows;
// otherwise false with both indexes -1.
bool GetArrayIndicesFromCalc(calcrec** tokens, int32_t& position, int32_t* first, int32_t* second,
                             const champoper* variable);

// Whether the formula holds an assignment.
bool IsAssignmentFormula(calcrec** tokens);
// Whether the formula calls command number command. noCommand (when given) says whether it calls no
// command at all before the answer was found.
bool wFindCommandInCalc(calcrec** tokens, int16_t command, bool* noCommand);

// Whether a constant token holds a number (real, longint, 64-bit integer); value receives it.
bool GetNumericConstant(const champoper& token, double& value);
// Whether two variable tokens name the same variable: the same kind and the same name.
bool SameVariableToken(const champoper& a, const champoper& b);
