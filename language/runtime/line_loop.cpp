// The line loop of interpreted methods: dispatch on the first token of each line, forward scans that
// match the ends of structures, the control stack of loops and lock blocks, and embedded SQL.
#include "language/runtime/line_loop.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <cstring>
#include <vector>

#include "structure/q7_database.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/fast_lines.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/interpreter_errors.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/operators.h"
#include "language/runtime/prepared_method.h"
#include "language/runtime/variables.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vtask.h"
#include "language/runtime/database_language.h"

namespace {

// The tolerance of the counted loop's end test.
constexpr double kForTolerance = 0.000001;

// One open loop or lock block.
struct ControlRecord {
  int32_t fReturnLine = 0;       // the line to continue at when the structure comes back
  kelp::VString fCounter;        // counted loop: the counter's name
  uint8_t fScope = 0;            // counted loop: the counter's scope
  vardef fCounterName{};         // counted loop: the counter's name as written, found by its bytes
  int32_t fCounterPosition = -1; // counted loop: where the counter's token starts in the head line
  bool fCountingStarted = false; // counted loop: the end line has been passed once
  double fStep = 1.0;
  double fEnd = 0.0;
  int8_t fFastBody = -1;         // loop: its body is all fast statements (1) or not (0); -1 unknown
  std::vector<const VFastLine*> fBody;  // loop with a fast body: its lines' fast forms
  // Loop with a fast body: the turn numbers of the variables of each line of fBody, then of the
  // condition's (VFastLine::ShareVariables).
  std::vector<std::vector<uint8_t>> fBodyIds;
  kelp::VJSONValue fLocked;              // lock block: the shared object or collection (retained)
  kelp::VStorageLocker* fLocker = nullptr;  // lock block: its lock, claimed once by this call
};

// An abort of owner's process, else an edit request of frame's block (taken once), becomes owner's
// error: what a line's or a loop turn's end checks.
inline void CheckEditRequestFor(cctLink& frame, VDBLanguageContext* owner) {
  if (owner->IsHostAborting()) {
    owner->SetError(kErrQ7Aborted);
  } else if (frame.fBlock && frame.fBlock->fEditRequest) {
    frame.fBlock->fEditRequest = 0;
    owner->SetError(kErrQ7EditRequested);
  }
}

// The state of one call of the loop.
class LineLoop {
 public:
  explicit LineLoop(cctLink& frame)
      : fFrame(frame),
        fContext(frame.fContext),
        fOwner(frame.fContext->GetParentOwner()),
        fTask(kelp::VTask::GetCurrent()) {}
  // A structure left early (an error handled by the error method, an abort, the end of the method
  // inside a lock block) must not keep a shared object locked: every lock still held is given back.
  ~LineLoop() {
    while (!fStack.empty()) Pop();
  }

  // Runs from line: from its start, after its task checks (kChecked) or after the line itself ran
  // (kRan: the current line is the next one, an error the line left is still pending).
  int16_t Run(int32_t line, LineResume resume);

 private:
  bool ErrorPending() const { return fOwner->GetError() != 0; }
  // testeditproc for this loop's frame, whose owner the loop keeps: a loop's turn checks it.
  void CheckEditRequest() { CheckEditRequestFor(fFrame, fOwner); }
  uint8_t FirstKind(int32_t line) const;
  // The scan of control line made by compute, kept with the shared lines once made: a structure's
  // ends are where they are for every call.
  template <class Compute>
  int32_t KeptScan(int32_t line, Compute compute) const;
  void Dispatch(uint8_t kind, int32_t line);
  // After line: an error it left goes to the error method, then an abort or edit request is taken.
  void EndLine(int32_t line) {
    if (ErrorPending()) TakeError(line);
    // Also after control lines that evaluate nothing: a loop of them must see an abort too.
    if (!ErrorPending()) testeditproc(&fFrame);
  }
  void TakeError(int32_t line);
  // Whether the method goes on at the current line.
  bool GoesOn() const {
    return fFrame.fCurrentLine != 0 && fFrame.fCurrentLine <= fFrame.fLineCount && !ErrorPending();
  }
  // Evaluates the condition of line into the frame's work cell; answers its kind (true: *isTrue).
  uint8_t Evaluate(int32_t line, bool* isTrue);
  void Pop();

  void DoWhile(int32_t line);
  void DoEndWhile(int32_t line);
  void DoIf(int32_t line);
  void DoElse(int32_t line);
  void DoCaseOf(int32_t line);
  void DoCaseBranchEnd(int32_t line);
  void DoUntil(int32_t line);
  void DoFor(int32_t line);
  void DoEndFor(int32_t line);
  void DoSQLCode(int32_t line);
  void DoEndSQL();
  void DoUse(int32_t line);
  void DoEndUse();
  // The first line after line whose first token closes at depth 0 (a token of opens counts a
  // nested structure up, one of closes counts it down or, at depth 0, matches); 0 when none.
  int32_t ScanForEnd(int32_t line, std::initializer_list<uint8_t> opens, std::initializer_list<uint8_t> closes) const;
  // Continues after line matched by a scan; a scan that matched nothing (0) ends the method.
  void ContinueAfter(int32_t matched) { fFrame.fCurrentLine = matched == 0 ? 0 : matched + 1; }
  // The End for that matches the counted loop whose head is line; 0 when none.
  int32_t ForEnd(int32_t line) const {
    return KeptScan(line, [&] { return ScanForEnd(line, {kToken_For}, {kToken_EndFor}); });
  }
  // Skips the counted loop whose head is line: the loop runs no more.
  void LeaveFor(int32_t line);
  // Whether every line of the body of the loop of record, lines first to end - 1, is a statement
  // with a fast form that calls no method (found once per record, kept in record.fBody). condition:
  // the fast form of the condition run in the same turns (While, Repeat), null none; the same at every
  // call for one record.
  bool FastBody(ControlRecord& record, int32_t first, int32_t end, const VFastLine* condition = nullptr) {
    return record.fFastBody >= 0 ? record.fFastBody == 1 : FindFastBody(record, first, end, condition);
  }
  bool FindFastBody(ControlRecord& record, int32_t first, int32_t end, const VFastLine* condition);
  // The turn numbers of the condition's variables given to FastBody.
  static const uint8_t* ConditionIds(const ControlRecord& record) { return record.fBodyIds.back().data(); }
  // The loop's lines from first, fast (record.fBody), then the line loop's checks at the turn's end;
  // false when a line gave up (the current line is that line) or an error is pending. roomy: the
  // loop found the stack far enough from its guard (VFastLine::StackHasRoomForBody) for this call.
  // turn: what the lines of the turn share, started at the turn's start.
  bool RunFastBody(ControlRecord& record, int32_t first, bool roomy, VFastTurn* turn);

  cctLink& fFrame;
  VDBLanguageContext* fContext;
  VDBLanguageContext* fOwner;
  kelp::VTask* fTask;            // the calling task: the stack of a running method never changes task
  std::vector<ControlRecord> fStack;
  VQ7FormulaBuilder fSQL;        // the formula that passes the SQL text to command 947
  bool fSQLPending = false;      // fSQL holds a formula
  bool fFirstSQLLine = false;
};

bool IsNumericCounterKind(uint8_t kind) {
  return kind == kCV_Real || kind == kCV_Longint || kind == kCV_Time || kind == kCV_Long8;
}

// A numeric value of the kinds a counted loop takes, as a double; false for others.
bool CounterValue(const ChampVar& cell, double& value) {
  switch (cell.kind) {
    case kCV_Real:
      value = CVGet<double>(cell, kCVOff_Payload);
      return true;
    case kCV_Longint:
    case kCV_Time:
      value = CVGet<int32_t>(cell, kCVOff_Payload);
      return true;
    case kCV_Long8:
      value = double(CVGet<int64_t>(cell, kCVOff_Payload));
      return true;
    default:
      return false;
  }
}

// The counted loop's step added to its counter cell (real, longint, time or 64-bit integer): a real
// adds the step; a longint or time adds it rounded to the nearest integer, a 64-bit integer adds it
// truncated toward zero, and both wrap as the language's integer arithmetic does. Answers the value
// for the end test: the true sum, so that a counter stepping past the end of its kind's range ends
// the loop instead of starting again from the other end. *changed: whether the stored value changed.
double StepIntegerCounter(ChampVar& cell, double step, bool* changed);

inline double StepCounter(ChampVar& cell, double step, bool* changed) {
  // A counter of the loop's own making is a real: stepped inline, turn after turn.
  if (cell.kind == kCV_Real) {
    const double current = CVGet<double>(cell, kCVOff_Payload);
    const double next = current + step;
    CVSet<double>(cell, kCVOff_Payload, next);
    *changed = next != current;
    return next;
  }
  return StepIntegerCounter(cell, step, changed);
}

// StepCounter for a longint, time or 64-bit integer counter.
double StepIntegerCounter(ChampVar& cell, double step, bool* changed) {
  switch (cell.kind) {
    case kCV_Longint:
    case kCV_Time: {
      const int32_t current = CVGet<int32_t>(cell, kCVOff_Payload);
      const int64_t sum = int64_t(current) + int64_t(Num2Longint(&step));
      CVSet<int32_t>(cell, kCVOff_Payload, int32_t(uint32_t(uint64_t(sum))));
      *changed = sum != current;
      return double(sum);
    }
    default: {  // 64-bit integer
      const int64_t current = CVGet<int64_t>(cell, kCVOff_Payload);
      const double whole = std::trunc(step);
      // A step beyond 64 bits (or not a number) takes the counter out of range at once.
      const bool inRange = whole >= -9223372036854775808.0 && whole < 9223372036854775808.0;
      const int64_t increment = inRange ? int64_t(whole) : 0;
      int64_t next;
      const bool overflow = !inRange || __builtin_add_overflow(current, increment, &next);
      if (overflow) next = int64_t(uint64_t(current) + uint64_t(increment));
      CVSet<int64_t>(cell, kCVOff_Payload, next);
      *changed = next != current;
      if (overflow) return step > 0 ? HUGE_VAL : -HUGE_VAL;
      return double(next);
    }
  }
}

void LineLoop::TakeError(int32_t line) {
  if (!fContext->IsOnErrorCallbackEnabled() || fContext->IsAborting() || fOwner->IsUnwindingFullStack()) return;
  int16_t error = fOwner->GetError();
  int32_t next = fFrame.fCurrentLine;
  fFrame.fCurrentLine = line;
  VQ7Database* database = fContext->GetRoot() ? fContext->GetRoot()->GetDatabase() : nullptr;
  if (database) ExecuteOnErrorCallback(database, fOwner, error);
  if (error == kErrQ7StackFull) {
    fOwner->StartUnwindingFullStack();
    fOwner->SetError(kErrQ7StackFull);
  } else {
    fOwner->SetError(0);
  }
  fFrame.fCurrentLine = next;
}

int16_t LineLoop::Run(int32_t first, LineResume resume) {
  if (resume != LineResume::kStart) {
    // The rest of a line begun outside the loop, then the loop's turns from the line after it.
    if (resume == LineResume::kChecked) fFrame.fCurrentLine = first;
    fFrame.fLine = fFrame.GetLine(first);
    int32_t position = 0;
    get2champ(fFrame.fLine, fFrame.fToken, position);
    fFrame.fReadPosition = 0;
    if (resume == LineResume::kChecked && !ErrorPending()) Dispatch(fFrame.fToken->kind, first);
    EndLine(first);
    if (!GoesOn()) return fOwner->GetError();
  } else {
    fFrame.fCurrentLine = first;
  }
  do {
    fContext->CheckTaskThingsToDo(fTask);
    if (fFrame.fBlock) fFrame.fBlock->fEditRequest = 0;
    int32_t line = fFrame.fCurrentLine;
    fFrame.fLine = fFrame.GetLine(line);
    int32_t position = 0;
    get2champ(fFrame.fLine, fFrame.fToken, position);
    fFrame.fReadPosition = 0;
    if (!ErrorPending()) Dispatch(fFrame.fToken->kind, line);
    EndLine(line);
  } while (GoesOn());
  return fOwner->GetError();
}

int32_t LineLoop::ScanForEnd(int32_t line, std::initializer_list<uint8_t> opens,
                             std::initializer_list<uint8_t> closes) const {
  auto in = [](uint8_t kind, std::initializer_list<uint8_t> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  int32_t depth = 0;
  for (int32_t n = line + 1; n <= fFrame.fLineCount; ++n) {
    uint8_t kind = FirstKind(n);
    if (in(kind, opens)) {
      ++depth;
    } else if (in(kind, closes)) {
      if (depth == 0) return n;
      --depth;
    }
  }
  return 0;
}

template <class Compute>
int32_t LineLoop::KeptScan(int32_t line, Compute compute) const {
  const VPreparedMethod* prepared = fFrame.fPrepared;
  if (!prepared) return compute();
  int32_t kept = prepared->GetScan(line);
  if (kept != VPreparedMethod::kUnknown) return kept;
  kept = compute();
  prepared->SetScan(line, kept);
  return kept;
}

uint8_t LineLoop::FirstKind(int32_t line) const {
  if (fFrame.fPrepared) return fFrame.fPrepared->FirstKind(line);
  const champoper* token;
  int32_t position = 0;
  get2champ(fFrame.GetLine(line), token, position);
  return token->kind;
}

uint8_t LineLoop::Evaluate(int32_t line, bool* isTrue) {
  effcv(fFrame.fWork);
  // A condition on numbers the line's fast form takes gives its boolean without value cells.
  if (fFrame.fPrepared && VFastLine::IsEnabled()) {
    const VFastLine* fast = fFrame.fPrepared->GetFastLine(line, fFrame.GetLine(line), true);
    bool value = false;
    if (fast && fast->EvaluateCondition(fFrame, line, &value)) {
      BuildEmptyCV(kCV_Boolean, 0, fFrame.fWork);
      CVSet<uint8_t>(fFrame.fWork, kCVOff_Payload, value ? 1 : 0);
      testeditproc(&fFrame);
      if (isTrue) *isTrue = value;
      return kCV_Boolean;
    }
  }
  calculLink link(&fFrame, fFrame.GetLine(line));
  link.Execute(&fFrame.fWork);
  testeditproc(&fFrame);
  uint8_t kind = fFrame.fWork.kind;
  if (isTrue) *isTrue = kind == kCV_Boolean && CVGet<uint8_t>(fFrame.fWork, kCVOff_Payload) != 0;
  return kind;
}

void LineLoop::Pop() {
  if (fStack.empty()) return;
  ControlRecord& top = fStack.back();
  if (top.fLocker) {
    top.fLocker->EndUse();
    top.fLocker->Release();
    top.fLocker = nullptr;
  }
  fStack.pop_back();
}

void LineLoop::Dispatch(uint8_t kind, int32_t line) {
  switch (kind) {
    case kToken_End:
    case kToken_EndIf:
    case kToken_EndCase:
    case kToken_Comment:
      fFrame.fCurrentLine = line + 1;
      return;
    case kToken_While:
      DoWhile(line);
      return;
    case kToken_EndWhile:
      DoEndWhile(line);
      return;
    case kToken_If:
      DoIf(line);
      return;
    case kToken_Else:
      DoElse(line);
      return;
    case kToken_CaseOf:
      DoCaseOf(line);
      return;
    case kToken_CaseColon:
      DoCaseBranchEnd(line);
      return;
    case kToken_Repeat:
      fStack.push_back(ControlRecord{});
      fStack.back().fReturnLine = line;
      fFrame.fCurrentLine = line + 1;
      return;
    case kToken_Until:
      DoUntil(line);
      return;
    case kToken_For:
      DoFor(line);
      return;
    case kToken_EndFor:
      DoEndFor(line);
      return;
    case kToken_BeginSQL:
      LaunchBeginOrEndSQL(true, &fFrame);
      fSQL.Clear();
      fSQL.PutCommand(kCommandBeginEndSQL);
      fSQL.PutKeyword(kToken_OpenParen);
      fSQLPending = true;
      fFirstSQLLine = true;
      fFrame.fCurrentLine = line + 1;
      return;
    case kToken_SQLCode:
      DoSQLCode(line);
      return;
    case kToken_EndSQL:
      DoEndSQL();
      fFrame.fCurrentLine = line + 1;
      return;
    case kToken_Use:
      DoUse(line);
      fFrame.fCurrentLine = line + 1;
      return;
    case kToken_EndUse:
      DoEndUse();
      fFrame.fCurrentLine = line + 1;
      return;
    default: {
      if (fFrame.fPrepared && VFastLine::IsEnabled()) {
        const VFastLine* fast = fFrame.fPrepared->GetFastLine(line, fFrame.fLine, false);
        if (fast && fast->RunStatement(fFrame, line)) {
          testeditproc(&fFrame);
          fFrame.fCurrentLine = line + 1;
          return;
        }
      }
      calculLink link(&fFrame, fFrame.fLine);
      link.Execute(nullptr);
      testeditproc(&fFrame);
      fFrame.fCurrentLine = line + 1;
      return;
    }
  }
}

// ------------------------------------------------------------------------------------------------
// Conditionals and loops. A scan starts after the current line with the current line set to 0, so
// that an unmatched structure ends the method.

void LineLoop::DoWhile(int32_t line) {
  bool isTrue = false;
  uint8_t kind = Evaluate(line, &isTrue);
  effcv(fFrame.fWork);
  if (isTrue) {
    fStack.push_back(ControlRecord{});
    fStack.back().fReturnLine = line;
    fFrame.fCurrentLine = line + 1;
    return;
  }
  if (kind != kCV_Boolean) l_syntax(kErrQ7NotBoolean, line, &fFrame);
  ContinueAfter(KeptScan(line, [&] { return ScanForEnd(line, {kToken_While}, {kToken_EndWhile}); }));
}

void LineLoop::DoEndWhile(int32_t line) {
  if (fStack.empty()) {
    fFrame.fCurrentLine = 0;
    return;
  }
  ControlRecord& record = fStack.back();
  const int32_t head = record.fReturnLine;
  // A body of fast statements under a condition with a fast form runs here, turn after turn: the
  // condition at the head, the body, the line loop's checks at each turn's end. A condition the fast
  // form does not take goes back to the head the general way; a body line that gives up goes on the
  // general way from that line.
  const VFastLine* condition = fFrame.fPrepared && VFastLine::IsEnabled() && record.fFastBody != 0
                                   ? fFrame.fPrepared->GetFastLine(head, fFrame.GetLine(head), true)
                                   : nullptr;
  if (condition && FastBody(record, head + 1, line, condition)) {
    const bool roomy = VFastLine::StackHasRoomForBody();
    bool isTrue = false;
    // A turn's condition and lines share what they find.
    VFastTurn turn;
    while (roomy ? (turn.Start(), condition->EvaluateBodyCondition(fFrame, head, &isTrue, &turn, ConditionIds(record)))
                 : condition->EvaluateCondition(fFrame, head, &isTrue)) {
      CheckEditRequest();  // as the head's evaluation does
      if (!isTrue) {
        Pop();
        fFrame.fCurrentLine = line + 1;
        return;
      }
      fFrame.fCurrentLine = head + 1;
      if (ErrorPending() || !RunFastBody(record, head + 1, roomy, &turn)) return;
    }
  }
  // The head evaluates its condition again and pushes a new record.
  fFrame.fCurrentLine = head;
  Pop();
}

void LineLoop::DoIf(int32_t line) {
  bool isTrue = false;
  uint8_t kind = Evaluate(line, &isTrue);
  effcv(fFrame.fWork);
  if (isTrue) {
    fFrame.fCurrentLine = line + 1;
    return;
  }
  // An undefined condition is false without an error.
  if (kind != kCV_Undefined && kind != kCV_Boolean) l_syntax(kErrQ7NotBoolean, line, &fFrame);
  // The line after the matching Else or End if; 0 (the method ends) when none.
  fFrame.fCurrentLine = KeptScan(line, [&] {
    int32_t depth = 0;
    for (int32_t n = line + 1; n <= fFrame.fLineCount; ++n) {
      uint8_t k = FirstKind(n);
      if (k == kToken_If || k == kToken_CaseOf) {
        ++depth;
      } else if (k == kToken_EndIf) {
        if (depth == 0) return n + 1;
        --depth;
      } else if (k == kToken_EndCase) {
        if (depth > 0) --depth;
      } else if (k == kToken_Else && depth == 0) {
        return n + 1;
      }
    }
    return 0;
  });
}

void LineLoop::DoElse(int32_t line) {
  ContinueAfter(
      KeptScan(line, [&] { return ScanForEnd(line, {kToken_If, kToken_CaseOf}, {kToken_EndIf, kToken_EndCase}); }));
}

void LineLoop::DoCaseOf(int32_t line) {
  fFrame.fCurrentLine = 0;
  int32_t depth = 0;
  for (int32_t n = line + 1; n <= fFrame.fLineCount; ++n) {
    uint8_t k = FirstKind(n);
    if (k == kToken_If || k == kToken_CaseOf) {
      ++depth;
    } else if (k == kToken_EndIf) {
      if (depth > 0) --depth;
    } else if (k == kToken_Else) {
      if (depth == 0) {
        fFrame.fCurrentLine = n + 1;
        return;
      }
    } else if (k == kToken_EndCase) {
      if (depth == 0) {
        fFrame.fCurrentLine = n + 1;
        return;
      }
      --depth;
    } else if (k == kToken_CaseColon && depth == 0) {
      // Branch conditions are evaluated in order, only until the first true one.
      bool isTrue = false;
      uint8_t kind = Evaluate(n, &isTrue);
      effcv(fFrame.fWork);
      if (isTrue) {
        fFrame.fCurrentLine = n + 1;
        return;
      }
      if (kind != kCV_Undefined && kind != kCV_Boolean && !ErrorPending()) l_syntax(kErrQ7NotBoolean, n, &fFrame);
    }
  }
}

void LineLoop::DoCaseBranchEnd(int32_t line) {
  ContinueAfter(KeptScan(line, [&] { return ScanForEnd(line, {kToken_CaseOf}, {kToken_EndCase}); }));
}

void LineLoop::DoUntil(int32_t line) {
  if (fStack.empty()) {
    fFrame.fCurrentLine = 0;
    return;
  }
  ControlRecord& record = fStack.back();
  // A body of fast statements under a condition with a fast form runs here, turn after turn: the
  // condition, the body from the line after Repeat, the line loop's checks at each turn's end. A
  // condition the fast form does not take is evaluated the general way below; a body line that gives
  // up goes on the general way from that line.
  if (fFrame.fPrepared && VFastLine::IsEnabled()) {
    const VFastLine* condition = fFrame.fPrepared->GetFastLine(line, fFrame.GetLine(line), true);
    const bool roomy = VFastLine::StackHasRoomForBody();
    bool isTrue = false;
    VFastTurn turn;  // as a While turn shares it
    // The body's lines, known once the first turn's condition was fast (their turn numbers with it).
    bool known = false;
    while (condition && (roomy && known ? (turn.Start(), condition->EvaluateBodyCondition(fFrame, line, &isTrue, &turn,
                                                                                          ConditionIds(record)))
                                        : condition->EvaluateCondition(fFrame, line, &isTrue))) {
      CheckEditRequest();  // as the general evaluation does
      if (isTrue) {
        Pop();
        fFrame.fCurrentLine = line + 1;
        return;
      }
      fFrame.fCurrentLine = record.fReturnLine + 1;
      if (ErrorPending() || !FastBody(record, record.fReturnLine + 1, line, condition)) return;
      known = true;
      if (!RunFastBody(record, record.fReturnLine + 1, roomy, &turn)) return;
    }
  }
  bool isTrue = false;
  uint8_t kind = Evaluate(line, &isTrue);
  effcv(fFrame.fWork);
  if (isTrue) {
    Pop();
    fFrame.fCurrentLine = line + 1;
  } else if (kind == kCV_Boolean) {
    fFrame.fCurrentLine = fStack.back().fReturnLine + 1;
  } else {
    l_syntax(kErrQ7NotBoolean, line, &fFrame);
    Pop();
    fFrame.fCurrentLine = line + 1;
  }
}

void LineLoop::DoFor(int32_t line) {
  fStack.push_back(ControlRecord{});
  fStack.back().fReturnLine = line + 1;

  // The head: the keyword, "(", the counter, then the start, end and step values after commas.
  calcrec** head = fFrame.fLine;
  int32_t position = 0;
  const champoper* token;
  get2champ(head, token, position);  // the keyword
  get2champ(head, token, position);
  bool counterOK = false;
  if (token->kind == kToken_OpenParen) {
    const int32_t counterPosition = position;
    get2champ(head, token, position);
    if (IsVariableToken(token->kind)) {
      ControlRecord& record = fStack.back();
      record.fCounterPosition = counterPosition;
      record.fCounter = GetTokenName(token);
      record.fScope = ScopeOfVariableToken(token->kind);
      VarDefFromToken(token, record.fCounterName);
      counterOK = true;
    }
  }
  if (!counterOK) {
    l_syntax(kErrQ7BadCounter, line, &fFrame);
    LeaveFor(line);
    return;
  }
  get2champ(head, token, position);
  fFrame.fToken = token;
  fFrame.fReadPosition = int16_t(position);
  if (token->kind == kToken_LeftBracket || token->kind == kToken_Pointer || token->kind == kToken_LeftString) {
    // An element, a dereference or a character cannot be a counter.
    l_syntax(kErrQ7BadCounter, line, &fFrame);
    LeaveFor(line);
    return;
  }
  if (token->kind == kToken_Separator) {
    ChampVar value;
    BuildEmptyCV(kCV_Undefined, 0, value);
    getprochaineval(&value, &fFrame);
    ControlRecord& record = fStack.back();
    if (fContext->SetVariable(record.fScope, record.fCounter, 0, &value, kSetValueTakePayload | kSetValueConvert) != 0)
      effcv(value);
    for (double* slot : {&record.fEnd, &record.fStep}) {
      if (fFrame.fToken->kind != kToken_Separator) break;
      BuildEmptyCV(kCV_Undefined, 0, value);
      getprochaineval(&value, &fFrame);
      double number;
      if (CounterValue(value, number)) *slot = number;
      effcv(value);
    }
  }
  if (ErrorPending()) {
    LeaveFor(line);
    return;
  }
  // A counter that is not a number would never be incremented and the loop would never end.
  ChampVar counter;
  fContext->GetVariable(fStack.back().fScope, fStack.back().fCounter, 0, &counter, nullptr);
  if (!IsNumericCounterKind(counter.kind)) {
    l_syntax(kErrQ7BadCounter, line, &fFrame);
    LeaveFor(line);
    return;
  }

  // The matching end line performs the first test.
  int32_t end = ForEnd(line);
  if (end != 0) {
    fFrame.fCurrentLine = end;
    return;
  }
  l_syntax(kErrQ7NoEndFor, line, &fFrame);
  Pop();
  fFrame.fCurrentLine = 0;
}

bool LineLoop::FindFastBody(ControlRecord& record, int32_t first, int32_t end, const VFastLine* condition) {
  record.fFastBody = 0;
  if (!fFrame.fPrepared) return false;
  std::vector<const VFastLine*> body;
  for (int32_t n = first; n < end; ++n) {
    const uint8_t kind = fFrame.fPrepared->FirstKind(n);
    if (kind != kToken_LocalVariable && kind != kToken_Parameter) return false;
    const VFastLine* fast = fFrame.fPrepared->GetFastLine(n, fFrame.GetLine(n), false);
    if (!fast || fast->HasCalls()) return false;
    body.push_back(fast);
  }
  if (body.empty()) return false;
  std::vector<const VFastLine*> shared = body;
  if (condition) shared.push_back(condition);
  VFastLine::ShareVariables(shared, record.fBodyIds);
  record.fBody = std::move(body);
  record.fFastBody = 1;
  return true;
}

bool LineLoop::RunFastBody(ControlRecord& record, int32_t first, bool roomy, VFastTurn* turn) {
  fFrame.fCurrentLine = first;
  for (size_t n = 0; n < record.fBody.size(); ++n) {
    const VFastLine* fast = record.fBody[n];
    if (!(roomy ? fast->RunBodyStatement(fFrame, fFrame.fCurrentLine, turn, record.fBodyIds[n].data())
                : fast->RunStatement(fFrame, fFrame.fCurrentLine)))
      return false;
    ++fFrame.fCurrentLine;
  }
  // At the loop's end line, as if its line was next: an error goes to the line loop from there.
  fContext->CheckTaskThingsToDo(fTask);
  CheckEditRequest();
  return !ErrorPending();
}

void LineLoop::LeaveFor(int32_t line) {
  Pop();
  ContinueAfter(ForEnd(line));
}

void LineLoop::DoEndFor(int32_t line) {
  if (fStack.empty()) {
    fFrame.fCurrentLine = 0;
    return;
  }
  ControlRecord& record = fStack.back();
  // Whether the loop goes on with the counter at value.
  auto GoesOn = [&](double value) {
    return record.fStep >= 0 ? value <= record.fEnd + kForTolerance : value >= record.fEnd - kForTolerance;
  };
  // Back to the loop's first line while the counter is within its end, else past the loop.
  auto GoOnOrLeave = [&](double value) {
    if (GoesOn(value)) {
      fFrame.fCurrentLine = record.fReturnLine;
    } else {
      Pop();
      fFrame.fCurrentLine = line + 1;
    }
  };
  ChampVar& counter = fFrame.fWork;
  effcv(counter);
  // The counter through the frame's slot for its token in the head line (its return line is the
  // line after the head), as an operand is found; any other by name.
  VQ7Variables* table = nullptr;
  const int32_t counterSlot = fFrame.fSlots && fFrame.fPrepared
                                  ? fFrame.fPrepared->SlotAt(record.fReturnLine - 1, record.fCounterPosition)
                                  : -1;
  VQ7Variable* exact = FindVariableInSlot(&fFrame, counterSlot, record.fCounterName, &table);
  if (exact && record.fCountingStarted && VFastLine::IsEnabled() &&
      (exact->GetValue()->kind == kCV_Longint || exact->GetValue()->kind == kCV_Real)) {
    // A longint or real counter found by its slot steps in its own cell; its stamp rises as a stored
    // value's does, when the value changes. A body of fast statements runs here, turn after turn, with
    // the checks of the line loop (the scheduler's turn, an abort, an edit request) at each turn's
    // end; a line that gives up goes on the general way from that line.
    const bool roomy = VFastLine::StackHasRoomForBody();
    // A turn's lines share what they find; the counter too is found with their answer to whether
    // the frame's locals are the innermost.
    VFastTurn turn;
    for (;;) {
      bool changed;
      const double value = StepCounter(*exact->GetValue(), record.fStep, &changed);
      if (changed) exact->TouchStamp();
      if (!GoesOn(value)) {
        Pop();
        fFrame.fCurrentLine = line + 1;
        return;
      }
      fFrame.fCurrentLine = record.fReturnLine;
      turn.Start();
      if (!FastBody(record, record.fReturnLine, line) || !RunFastBody(record, record.fReturnLine, roomy, &turn))
        return;
      // The body may have made the counter another kind: the general way then.
      exact = KeptSlotVariable(fFrame, counterSlot, record.fCounterName.scope, turn.innermost);
      if (!exact) exact = FindVariableInSlot(&fFrame, counterSlot, record.fCounterName, &table);
      if (!exact || (exact->GetValue()->kind != kCV_Longint && exact->GetValue()->kind != kCV_Real)) return;
    }
  }
  if (exact) {
    copy2cv(*exact->GetValue(), counter);
    counter.refmark = 0;
  } else {
    fContext->GetVariable(record.fScope, record.fCounter, 0, &counter, nullptr);
  }
  double value = 0;
  if (!CounterValue(counter, value)) {
    // The body changed the counter into something that is not a number.
    BuildEmptyCV(kCV_Undefined, 0, counter);
    l_syntax(kErrQ7BadCounter, line, &fFrame);
    Pop();
    fFrame.fCurrentLine = line + 1;
    return;
  }
  if (record.fCountingStarted) {
    bool changed;
    value = StepCounter(counter, record.fStep, &changed);
    if (exact)
      table->SetExistingValue(exact, &counter, kSetValueTakePayload);
    else
      fContext->SetVariable(record.fScope, record.fCounter, 0, &counter, kSetValueTakePayload);
  } else {
    record.fCountingStarted = true;
  }
  BuildEmptyCV(kCV_Undefined, 0, counter);  // numbers have no payload to release
  GoOnOrLeave(value);
}

// ------------------------------------------------------------------------------------------------
// Embedded SQL: the lines between the block's ends are joined, with carriage returns, into the
// argument of command 947.

void LineLoop::DoSQLCode(int32_t line) {
  if (!fFirstSQLLine) {
    fSQL.PutConstant(kelp::VString("\r"));
    fSQL.PutOperation(kOperPlus);
  }
  int32_t position = 0;
  champoper token;
  for (getchamp(fFrame.fLine, token, position); token.kind == kToken_SQLCode; getchamp(fFrame.fLine, token, position)) {
    champoper text{};
    text.kind = kToken_Constant;
    text.payload[0] = kTokenConst_Text;
    const uint8_t* field = reinterpret_cast<const uint8_t*>(&token) + kTokenOff_Text;
    std::memcpy(reinterpret_cast<uint8_t*>(&text) + kTokenOff_ConstValue, field, size_t(field[0]) + 1);
    fSQL.Put(text);
    fSQL.PutOperation(kOperPlus);
  }
  fFirstSQLLine = false;
  fFrame.fCurrentLine = line + 1;
}

void LineLoop::DoEndSQL() {
  if (fSQLPending) {
    fSQL.PutConstant(kelp::VString(""));
    fSQL.PutKeyword(kToken_CloseParen);
    calcrec** formula = fSQL.Create();
    if (formula) {
      calculLink link(&fFrame, formula);
      link.Execute(nullptr);
      DisposeFormula(formula);
    }
    fSQL.Clear();
    fSQLPending = false;
  }
  LaunchBeginOrEndSQL(false, &fFrame);
}

// ------------------------------------------------------------------------------------------------
// Lock blocks

void LineLoop::DoUse(int32_t line) {
  Evaluate(line, nullptr);
  ChampVar& value = fFrame.fWork;
  kelp::VStorageLocker* locker = nullptr;
  kelp::VJSONValue locked;
  if (value.kind == kCV_Collection && CVCollection(value)) {
    locker = CVCollection(value)->GetStorageLocker();
    locked = kelp::VJSONValue(CVCollection(value));
  } else if (value.kind == kCV_Object && CVObject(value)) {
    locker = CVObject(value)->GetStorageLocker();
    locked = kelp::VJSONValue(CVObject(value));
  }
  effcv(value);
  if (ErrorPending()) return;
  if (!locker) {
    l_syntax(kErrQ7NotShared, line, &fFrame);
    return;
  }
  bool deadlock = false;
  if (!locker->Use(kelp::kWaitForever, &deadlock)) {  // else the process was killed while it waited
    if (deadlock) l_syntax(kErrQ7SharedDeadlock, line, &fFrame);
    return;
  }
  locker->Retain();
  fStack.push_back(ControlRecord{});
  fStack.back().fReturnLine = line + 1;
  fStack.back().fLocked = std::move(locked);
  fStack.back().fLocker = locker;
}

void LineLoop::DoEndUse() {
  if (fStack.empty() || !fStack.back().fLocker) {
    l_syntax(kErrQ7NoUseBlock, fFrame.fCurrentLine, &fFrame);
    return;
  }
  Pop();
}

}  // namespace

// ------------------------------------------------------------------------------------------------

int16_t cct_interpreted(cctLink& frame) {
  VDBLanguageContext* owner = frame.fContext->GetParentOwner();
  owner->SetError(0);
  if (frame.fLineCount > 0) return cct_interpreted_from(frame, 1, LineResume::kStart);
  return owner->GetError();
}

int16_t cct_interpreted_from(cctLink& frame, int32_t line, LineResume resume) {
  LineLoop loop(frame);  // the loop's only entry: its turn stays inline
  loop.Run(line, resume);
  return frame.fContext->GetParentOwner()->GetError();
}

void getprochaineval(ChampVar* result, cctLink* frame) {
  VQ7FormulaBuilder builder;
  int32_t position = frame->fReadPosition;
  int32_t depth = 0;
  champoper token;
  const champoper* stop;
  for (;;) {
    int32_t start = position;
    getchamp(frame->fLine, token, position);
    if (token.kind == kToken_End) {
      position = start;
      break;
    }
    if (depth == 0 && (token.kind == kToken_Separator || token.kind == kToken_CloseParen)) {
      position = start;
      break;
    }
    if (token.kind == kToken_OpenParen) ++depth;
    if (token.kind == kToken_CloseParen) --depth;
    builder.Put(token);
  }
  // Leave the frame on the stopping token, past it.
  get2champ(frame->fLine, stop, position);
  frame->fToken = stop;
  frame->fReadPosition = int16_t(position);

  BuildEmptyCV(kCV_Undefined, 0, *result);
  calcrec** formula = builder.Create();
  if (!formula) return;
  calculLink link(frame, formula);
  link.Execute(result);
  DisposeFormula(formula);
}

void l_syntax(int16_t code, int32_t, cctLink* frame) {
  if (!frame) return;
  SyntaxError(frame->fBlock, code, frame->fRootTableNumber);
  frame->fContext->GetParentOwner()->CheckErrorStack();
}

void testeditproc(cctLink* frame) { CheckEditRequestFor(*frame, frame->fContext->GetParentOwner()); }

void LaunchBeginOrEndSQL(bool begin, cctLink* frame) {
  VQ7FormulaBuilder builder;
  builder.PutCommand(begin ? kCommandBeginSQL : kCommandEndSQL);
  calcrec** formula = builder.Create();
  if (!formula) return;
  calculLink link(frame, formula);
  link.Execute(nullptr);
  DisposeFormula(formula);
}
