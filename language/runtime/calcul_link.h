// calculLink: the working record of one token line being executed: a statement line of a method, a
// control line's condition, a formula or a command's argument. Execute runs it as a statement
// (assignments, calls, object paths) or, given a result cell, evaluates it as one expression
// (calcul_subexpress). Also the interpreter's error raising on a line (syntax) and adjustetype.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vobject.h"

class calcblock;
class VDBLanguageContext;
class VStrataTableProxy;
struct cctLink;
struct saisierec;

class calculLink : public kelp::VObject {
 public:
  // A link over line in frame (fields from the frame) or on a block alone (fields from the block).
  calculLink(cctLink* frame, calcrec** line);
  calculLink(calcblock* block, calcrec** line);

  // Runs the line: a statement without result, an expression into result. Answers the pending error;
  // with an error already pending nothing runs and result becomes undefined.
  int16_t Execute(ChampVar* result);
  // Assigns value (taken) to the target a statement line starts with (a variable, its element or
  // $n, before ":="), as the statement itself assigns the value of its expression. For a line whose
  // value was computed apart (the fast form of a line holding calls, fast_lines.h).
  void AssignStatementTarget(ChampVar& value);

  // The context that runs the line (the frame's, else the block's) and the pending error (the host
  // context's language error).
  VDBLanguageContext* GetContext() const;
  int16_t GetError() const { return fHostError ? *fHostError : FindError(); }

  // Reads the token at the read position and advances; a control token (kinds 14 to 21, 29 to 32) is
  // skipped so that a control line's condition reads as if the keyword were absent. peekchamp reads
  // without advancing. Both set the error position after the token read.
  const champoper* nextchamp();
  const champoper* peekchamp();

  // Where token starts in the line, or -1 for a token that is not in the line (the end token).
  int32_t PositionOf(const champoper* token) const {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(token);
    const uint8_t* bytes = fLine ? GetTokenBytes(fLine) : nullptr;
    return bytes && at >= bytes && at < bytes + fLineLength ? int32_t(at - bytes) : -1;
  }

  // The value of a constant token.
  void GetConstanteValue(const champoper* token, ChampVar* result);

  int16_t fReadPosition = 0;         // next token
  uint8_t fEndedByComma = 0;         // the last expression ended at a separator (6)
  uint8_t fEndedByParenthesis = 0;   // the last expression ended at a closing parenthesis (5)
  int16_t fErrorPosition = 0;        // just after the token last read
  const champoper* fToken = nullptr; // the current token: in the line or the buffer
  VStrataTableProxy* fDefaultTable = nullptr;
  calcrec** fLine = nullptr;
  int32_t fLineLength = 0;           // the line's token bytes, taken once: a line never changes while it runs
  int16_t fRootTableNumber = 0;
  uint32_t fFormEvent = 0;
  saisierec* fInputRecord = nullptr;
  int16_t fParameterCount = 0;
  char** fParameterCells = nullptr;  // cell 0 $0, cells 1..n $1..$n
  calcblock* fBlock = nullptr;
  uint8_t fTargetMode = 0;           // set before evaluating an object-path head; taken by the evaluator
  uint8_t fStoppedAtMember = 0;      // target mode stopped before a member (41) or subscript (43)
  uint8_t fStoppedAtAssignment = 0;  // target mode stopped at an assignment (7)
  const champoper* fStopToken = nullptr;
  cctLink* fFrame = nullptr;         // null when the link is built from a block

 private:
  // The host context that holds the pending error, found on the first GetError: the error is read
  // around every token, and a line runs in one process.
  mutable const int16_t* fHostError = nullptr;
  int16_t FindError() const;

  // Statement execution (no result cell).
  void ExecuteStatement();
};

// Raises syntax error code on the line of link (its default table) and lets the context take it
// from the error stack; answers the pending error. A null link does nothing and answers 0.
int16_t syntax(int16_t code, calculLink* link);
// The same for a block (its current formula); a null block does nothing.
int16_t syntax(int16_t code, calcblock* block);

// Stores source into target keeping the target's kind: the same kind moves the source in (the
// target's payload freed); another kind converts (error 54 when it cannot). source is left
// undefined. Answers success.
bool adjustetype(ChampVar* source, ChampVar* target, calculLink* link);

// The value cell n of a handle of parameter cells.
inline ChampVar* ParameterCell(char** cells, int32_t n) { return reinterpret_cast<ChampVar*>(*cells) + n; }
