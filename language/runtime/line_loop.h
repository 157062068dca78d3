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

// Where cct_interpreted_from takes up a line: from its start; after the checks made before each line
// (the task's things to do, the edit request cleared); or after the line ran the way the loop runs it,
// its own checks made, the frame's current line the next one (an error it left is taken as the loop
// takes it).
enum class LineResume : uint8_t { kStart, kChecked, kRan };

// Carries on the method of frame, its error as it stands, from line: what a faster runner of the
// same lines hands over when it meets a line it does not take. Answers as cct_interpreted.
int16_t cct_interpreted_from(cctLink& frame, int32_t line, LineResume resume);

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
