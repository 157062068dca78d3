// Operand access: variables and their elements, characters of texts and bytes of BLOBs, method
// parameters, pointers and members as the evaluator and the statement executor read and write them;
// the parsing of reference operands (getvar, getfieldvar); a variable's written form made a pointer
// (stringtoptr); the reference of a field of a subtable (GetCyFromField); field operands, read and
// written in the current record of the process's table context.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/prepared_method.h"
#include "language/runtime/variables.h"
#include "platform/basalt/vstring.h"

class calcblock;
class calculLink;
class VDBLanguageContext;
class VDBTableContext;
class VQ7Pointer;
class VQ7Variable;
class VQ7Variables;
class VStrataTableProxy;
struct cctLink;
struct subexpressLink;
struct champoper;

// Reads variable (index -1: the whole variable, else that element) of frame stamp into the
// evaluator's operand cell as an independent value. A whole array gives its selected element number
// as a real; an element that is a row of a two-dimensional array takes a second index in braces.
// position, when not -1, is where the variable's token starts in the link's line, so that a local
// of the running method is read through its slot (FindFrameVariable).
void subvar1(subexpressLink* sub, const vardef& variable, uint32_t stamp, int32_t position = -1);
// Element index (and index2 of a row, -1 none) of an array cell, or byte index of a BLOB, into result
// (undefined on entry). Out of range raises 53.
void gettabvar(const ChampVar* array, ChampVar* result, calculLink* link, int32_t index, int32_t index2);
// Writes value into element index (index2) of an array, or byte index of a BLOB. 53 out of range, 54
// a value of a kind the element refuses.
void settabvar(ChampVar* array, ChampVar* value, calculLink* link, int32_t index, int32_t index2);
// Sets character index (from 1) of a text cell to the first character of value; 8 when the cell is
// not text, 53 out of range, 7 when value is not text.
void SetIndexedChar(ChampVar* cell, int32_t index, const ChampVar* value, calculLink* link);
// When the next token is openingKind (24 braces, 33 character brackets), consumes it and evaluates
// the index up to its closing token: 7 when it is not a number, 53 for -1. False and index -1 when
// there is no such token.
bool ParseArrayIndex(uint8_t openingKind, int32_t* index, calculLink* link);
// Evaluates the next expression of link (up to its terminator, which is consumed) as an index: a
// real, longint or 64-bit integer gives n; any other value raises notNumeric. False after an error.
bool EvaluateNumericIndex(calculLink* link, int16_t notNumeric, int32_t& n);
// The suffixes the evaluator applies after an operand: -> of a pointer; a character index or a BLOB
// byte index; members and subscripts (raising -10716 until the object notation runs here).
void subpointeur(subexpressLink* sub);
void subleftstring(subexpressLink* sub);
void subMember(subexpressLink* sub);

// ----- Reference operands
// Parses a variable reference at the link's read position: a variable token with up to two element
// indexes in braces, or a parameter (whose value counts only as a pointer); then follows every "->"
// of a pointer: a variable pointer replaces the reference (indexes it lacks may follow in braces), a
// field pointer ends the walk with a field reference (kind 3) in token and an empty name, a null
// pointer ends it. variable and stamp (the stack frame) receive the reference. Answers whether a
// variable reference was parsed; false without consuming anything for other tokens.
bool getvar(vardef* variable, champoper* token, uint32_t* stamp, calculLink* link);
// The variable a reference (variable and its stamp, as getvar gives them) designates, found in the
// table the general lookup (VDBLanguageContext::GetVariable) reaches by the exact bytes of its name:
// no text is made of the name. Null where that does not apply (a compiled reference, another
// process's variable, a name the hash does not hold); the general lookup by name then decides.
// table receives the variable's table (null with a null answer).
VQ7Variable* FindVariableExact(VDBLanguageContext* context, const vardef& variable, uint32_t stamp,
                               VQ7Variables** table);
// FindVariableExact for the variable whose token starts at position of the link's line: a variable
// named in a line of the method the link's frame runs is found through the frame's slot for the
// token (VPreparedMethod::SlotAt), and the slot keeps what the first lookup found (a local only in
// the frame's own table) while no variable is removed from that table. Anything else is
// FindVariableExact.
VQ7Variable* FindFrameVariable(calculLink* link, int32_t position, const vardef& variable, uint32_t stamp,
                               VQ7Variables** table);
// The same for the variable token at position of line (from 1) of the method frame runs, read by the
// frame's own line loop (a counted loop's counter in its head line, at its end line).
VQ7Variable* FindSlotVariable(cctLink* frame, int32_t line, int32_t position, const vardef& variable,
                              VQ7Variables** table);
// The same for a slot already found (VPreparedMethod::SlotAt; -1 for a token without one).
VQ7Variable* FindVariableInSlot(cctLink* frame, int32_t slot, const vardef& variable, VQ7Variables** table);
// Whether the frame's own locals are what a local's name reaches (the frame is the innermost of its
// stack).
bool FrameLocalsInnermost(const cctLink& frame);
// The variable slot of frame keeps for a variable of scope, when it may be served with no look-up:
// the slot is in range and of that scope, something is kept in it, the table it was found in has lost
// no variable since, and for a local the frame's locals are the innermost. innermost caches that last
// answer (-1 not asked yet, then 0 or 1), so that a caller may keep it over a line that pushes and
// pops no frame. Null when FindVariableInSlot must decide. Inline: the loops ask it per operand.
[[gnu::always_inline]] inline VQ7Variable* KeptSlotVariable(const cctLink& frame, int32_t slot, uint8_t scope, int8_t& innermost) {
  if (slot < 0 || slot >= frame.fSlotCount || !frame.fSlots || !frame.fPrepared || scope > 2 ||
      frame.fPrepared->SlotScope(slot) != scope)
    return nullptr;
  VQ7Variable* kept = frame.fSlots[slot];
  const VQ7Variables* holder = frame.fSlotTables[scope];
  if (!kept || !holder || holder->GetRemovalCount() != frame.fSlotRemovals[scope]) return nullptr;
  if (scope == 0) {
    if (innermost < 0) innermost = FrameLocalsInnermost(frame) ? 1 : 0;
    if (innermost == 0) return nullptr;
  }
  return kept;
}
// Parses any reference operand; token's kind says what it is: 3 a field (number, table, subtable
// path; fieldIndex an element index in braces, -1 none), 9 a variable (variable and stamp), 22 not a
// reference. Calls, parenthesised expressions and plug-in commands count through the pointer they
// answer and a following "->". An unexpected token raises 48.
void getfieldvar(champoper* token, vardef* variable, uint32_t* stamp, int32_t* fieldIndex, calculLink* link);

// ----- Field operands
// The field operands of one run of a per-record formula (a query's or a sort's), resolved once: while
// a run is installed on the thread, the table context and field of a field token of a table (no
// subtable path) are looked up at their first use per base context, then kept. A run sees the
// structure as it was at its first record, as the engine's query around it does. Clear it before a
// base context its answers point into can go.
class FieldOperandRun {
 public:
  void Clear() { fCount = 0; }

 private:
  friend VDBTableContext* GetFieldOperandContext(calculLink* link, const champoper& token, int16_t* field);
  struct Entry {
    const void* base;
    VStrataTableProxy* defaultTable;  // for table number 0 only
    int16_t table;
    int16_t token;
    int16_t field;
    VDBTableContext* context;
  };
  static constexpr int kEntries = 8;
  Entry fEntries[kEntries] = {};
  int fCount = 0;
};
// Installs run on this thread for its own lifetime; the run installed before comes back after.
class StFieldOperandRun {
 public:
  explicit StFieldOperandRun(FieldOperandRun* run);
  ~StFieldOperandRun();
  StFieldOperandRun(const StFieldOperandRun&) = delete;
  StFieldOperandRun& operator=(const StFieldOperandRun&) = delete;

 private:
  FieldOperandRun* fPrevious;
};
// The table context of the process for the table of a field token (kind 3; table 0 is the calling
// block's default table) and, in field, the field it names; null when the token names no field of a
// table, or no base context runs.
VDBTableContext* GetFieldOperandContext(calculLink* link, const champoper& token, int16_t* field);
// The field a token designates in the current record, into out (undefined on entry); a field of no
// table, or of no current record, reads as the empty value of the field's kind.
void ReadFieldOperand(calculLink* link, const champoper& token, ChampVar* out);
// Writes value (its payload taken, whatever the result) into the field a token designates in the
// current record, converted to the field's kind, or, for charIndex >= 1, into that character of a
// text field; a value of a kind the field cannot take raises the kind error of the field's kind, no
// record loaded raises 45 (read only), a character out of range 53. False after an error.
bool WriteFieldOperand(calculLink* link, const champoper& token, int32_t charIndex, ChampVar& value);
// Makes token the field token (kind 3) a field pointer designates: its table, field and path.
void FieldTokenOfPointer(const VQ7Pointer* pointer, champoper* token);

// ----- Conversions
// A new variable pointer from its written form: "$name" local, "<>name" (or the lozenge) interprocess,
// "name" process, "{n}" an element. 77 (no pointer) when a brace is not closed or the name has more
// than 255 bytes; 0 otherwise, with a null result for an empty name.
int16_t stringtoptr(VDBLanguageContext* context, const kelp::VString& text, VQ7Pointer** result);
// The field reference (kind 3) of field of table: a field of a table keeps its table number and an
// empty path; a field of a subtable gets the table holding it (the structure's tables tried in
// order), that table's subtable field as its field number and, as its path, each deeper subtable
// field and finally field.
void GetCyFromField(VStrataTableProxy* table, int16_t field, champoper_runtime* out);
// The reverse: the table and field a field reference (kind 3) designates. Table number 0 is
// defaultTable; any other must name a table of the application database; each step of the subtable
// path must be a subtable field of the table reached so far. False, with no table, otherwise.
bool GetFieldFromCy(VStrataTableProxy* defaultTable, const champoper_runtime& reference, VStrataTableProxy** table,
                    int16_t* field);
// Whether target is reached from table through its subtable fields; the path steps are appended to
// out's path (out's field number is set when table is a table, not a subtable).
bool xtrycy(VStrataTableProxy* table, champoper_runtime* out, VStrataTableProxy* target);

// The variable token kinds and their scopes: 26 local (0), 9 process (1), 35 interprocess (2).
bool IsVariableToken(uint8_t kind);
uint8_t ScopeOfVariableToken(uint8_t kind);
// Fills a variable definition from the name of a variable token (indexes -1).
void VarDefFromToken(const champoper* token, vardef& variable);
// The name of a name field of a token (a variable, method, plug-in command or member token), UTF-8.
kelp::VString GetTokenName(const champoper* token);
// The name of a variable definition, and a name into one (UTF-8, cut to 255 bytes).
kelp::VString GetVarDefName(const vardef& variable);
void SetVarDefName(vardef& variable, const kelp::VString& name);
// Whether the language of the link's context runs in Unicode.
bool IsUnicodeLanguage(calculLink* link);
