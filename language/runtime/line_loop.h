// cct_interpreted: the line loop of one interpreted method inside its frame. Control lines (the
// heads and ends of conditionals, loops, multi-way branches, SQL and lock blocks) are handled here,
// matched at run time by forward scans over the first tokens of the following lines; every other
// line is a statement for calculLink::Execute.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"

struct calcrec;
struct cctLink;

// Runs the method of frame; answers the language error left at the end (0 when it ends normally).
int16_t cct_interpreted(cctLink& frame);

// Evaluates the next argument of the frame's current line from its read position, up to a separator
// or closing parenthesis at depth 0 or the end of the line, into result. The read position and
// current token are left on the stopping token.
void getprochaineval(ChampVar* result, cctLink* frame);

// Raises syntax error code for line (no token position) on the frame's block; the context takes it
// from the error stack.
void l_syntax(int16_t code, int32_t line, cctLink* frame);

// After a line or condition: an aborting context gets language error -1000; an edit request from the
// error dialog is cleared and gives 2001.
void testeditproc(cctLink* frame);

// Runs, as a statement in the frame, a call of command 948 (begin) or 949 (end) of the SQL block.
void LaunchBeginOrEndSQL(bool begin, cctLink* frame);

// Command numbers of embedded SQL.
enum : int16_t {
  kCommandBeginEndSQL = 947,
  kCommandBeginSQL = 948,
  kCommandEndSQL = 949,
};
