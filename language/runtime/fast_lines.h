// VFastLine: a line of a method prepared once for the unboxed evaluator, kept with the method's
// prepared form (VPreparedMethod::GetFastLine).
//
// The lines it takes are the common arithmetic ones: a statement "target := expression" whose target
// is a local variable, an element of a local array ($a{expression}) or a parameter ($n), and the
// condition of a control line. An expression is made of local variables, elements of local arrays,
// parameters, numeric constants, parentheses, unary minus and the operators + - * / \ % and the
// comparisons, read strictly left to right as the general evaluator reads them. It is kept as a small
// postfix program: variables by their slot in the frame, constants already decoded.
//
// A statement's expression may also call project methods (not with array elements in the line, nor
// in a condition): the call runs as the general way runs it (CallProjectMethod, its arguments through
// the call site's fast form), and a result that is a number or boolean goes on unboxed. A call's side
// effects forbid running the line again, so before the first call every operand and the target must
// be of the kinds the fast form takes, else the line runs the general way; after a call, a result or
// an operation the unboxed evaluator does not take is combined by the general operators (do_oper,
// as the general evaluator combines), an error stops the line where the general way stops it, and a
// value the fast assignment does not take goes to the target through the general assignment.
//
// At run time every operand must be a real, longint, 64-bit integer or boolean and every operation
// one the unboxed operators take (do_oper_unboxed); an assignment must be one whose result does not
// depend on anything but the kinds (an existing variable of a number or boolean kind, a numeric
// array's element in range, a parameter without a payload). Anything else (an undefined variable, an
// index out of range, a text, an error the line would raise) makes the run answer false with nothing
// changed, and the caller runs the line the general way, which gives the same result or raises the
// error as before. Reading operands changes nothing, so a line begun fast and given up is simply
// evaluated again.
#pragma once

#include <cstdint>
#include <vector>

#include "core/value/champvar.h"
#include "language/runtime/operators.h"
#include "language/syntax/tokens/token_line.h"

struct cctLink;
class VPreparedMethod;
class VQ7Variable;

// What the lines of one turn of a loop share. Nothing a line without calls does pushes or pops a
// frame, makes or removes a variable, or changes the tolerance of real comparisons, so what the turn's
// first lines found serves its other lines: a variable named in several of them is found once. Start
// it again at each turn: what runs between turns may change any of it.
struct VFastTurn {
  static constexpr int32_t kVariables = 32;
  static constexpr uint8_t kNotShared = 0xFF;
  int8_t innermost = -1;   // whether the frame's locals are the innermost (-1 not asked yet)
  bool hasEpsilon = false;
  double epsilon = 0;
  uint32_t found = 0;      // bit n: variables[n] holds the variable of turn number n
  VQ7Variable* variables[kVariables];
  void Start() {
    innermost = -1;
    hasEpsilon = false;
    found = 0;
  }
};

class VFastLine {
 public:
  // The fast form of line: a statement (condition false) or the condition of a control line; null
  // when the line has a form the fast evaluator does not take.
  // slots, when given, finds the frame slot of each variable token of line number lineNumber.
  static VFastLine* Prepare(calcrec** line, bool condition, const VPreparedMethod* slots = nullptr,
                            int32_t lineNumber = 0);

  // The fast form of the arguments of the project method call whose method token starts at position
  // of line: its arguments from the first, up to the first one the fast evaluator does not take (the
  // rest are read the general way); null when the call has no parentheses or its first argument is
  // not for the fast way.
  static VFastLine* PrepareArguments(calcrec** line, int32_t position, const VPreparedMethod* slots,
                                     int32_t lineNumber);
  // Evaluates the arguments into parameter cells 1, 2... of cells (empty cells as the call builds
  // them, room for every prepared argument), in order, until one must be read the general way.
  // Answers how many were evaluated, with *next the read position of the line after them: past the
  // closing parenthesis when every argument was, else where the first argument left starts.
  int32_t RunArguments(cctLink& frame, char** cells, int32_t* next) const;
  // Whether RunArguments answering this many evaluated the whole argument list.
  bool AllArguments(int32_t evaluated) const {
    return fAllArguments && evaluated == int32_t(fArguments.size());
  }
  // The most arguments a call's fast form takes.
  static constexpr int32_t kMaxArguments = 16;

  // Runs the statement of line number lineNumber of frame (the line this was prepared from): true
  // when done; false with nothing changed when the line must run the general way.
  bool RunStatement(cctLink& frame, int32_t lineNumber) const;
  // Evaluates the condition: true with *isTrue when it gives a boolean; false when the line must be
  // evaluated the general way.
  bool EvaluateCondition(cctLink& frame, int32_t lineNumber, bool* isTrue) const;

  // A loop that runs lines of a body turn after turn at one depth may ask once whether the stack has
  // room for them (true: far above the guard the lines check), then run them without that check.
  static bool StackHasRoomForBody();
  // RunStatement and EvaluateCondition for a line without calls, once StackHasRoomForBody answered
  // true at the depth of the loop that runs them. turn, when given, is shared by the lines of one
  // turn, with ids the turn numbers of this line's variables (ShareVariables).
  bool RunBodyStatement(cctLink& frame, int32_t lineNumber, VFastTurn* turn = nullptr,
                        const uint8_t* ids = nullptr) const;
  bool EvaluateBodyCondition(cctLink& frame, int32_t lineNumber, bool* isTrue, VFastTurn* turn = nullptr,
                             const uint8_t* ids = nullptr) const;
  // The turn numbers of the variables of lines run in one turn: ids[k] for lines[k], one per variable
  // of the line, the same number for the same variable (its scope and the bytes of its name) in every
  // line; kNotShared past VFastTurn::kVariables.
  static void ShareVariables(const std::vector<const VFastLine*>& lines, std::vector<std::vector<uint8_t>>& ids);

  // Whether the interpreter runs lines fast (true unless turned off: tests compare both ways).
  static void SetEnabled(bool enabled);
  static bool IsEnabled();
  // How many statements and conditions ran fast on this thread.
  static uint64_t CountOnThisThread();
  // Whether the statement calls methods (a counted loop's block leaves such a line to the line loop,
  // which takes an error raised in it on its own line).
  bool HasCalls() const { return fHasCalls; }

  // One step of the postfix program.
  struct Step {
    // kOperationConstant, kOperationLocal: a constant or a local pushed and at once combined as the
    // right operand of an operation; kLocalOperationConstant: a local pushed, then combined with a
    // constant as the right operand (lines without calls only).
    enum Code : uint8_t {
      kConstant, kLocal, kElement, kParameter, kNegate, kOperation, kCall, kOperationConstant, kOperationLocal,
      kLocalOperationConstant
    };
    Code code = kConstant;
    uint8_t oper = 0;      // kOperation: the operator; kOperation with negate: the right operand first negated
    uint8_t negate = 0;
    int32_t position = 0;  // kLocal, kElement: where the variable's token starts in the line
    // kCall: where the method's token starts, with variable the read position after it
    int32_t variable = 0;  // kLocal, kElement: index in fVariables; kParameter: n
    int32_t slot = -1;     // kLocal, kElement: the frame slot of the variable's token, -1 none
    uint8_t constantKind = kCV_Undefined;
    union {
      double real;
      int32_t longint;
      int64_t long8;
    };
    Step() : long8(0) {}
  };

 private:
  enum TargetKind : uint8_t { kNoTarget, kLocalTarget, kElementTarget, kParameterTarget };
  VFastLine() = default;
  bool Run(cctLink& frame, int32_t lineNumber, VFastTurn* turn = nullptr, const uint8_t* ids = nullptr) const;
  bool RunWithCalls(cctLink& frame, int32_t lineNumber) const;
  // Whether the target takes value without the general assignment; if so, assigns it.
  bool AssignUnboxed(cctLink& frame, VUnboxed value) const;
  // The same for a local target already found (null: none).
  bool AssignUnboxed(cctLink& frame, VUnboxed value, VQ7Variable* local) const;
  // Whether the target is of a kind the fast assignment takes (before a call).
  bool TargetIsFast(cctLink& frame) const;
  friend class VFastLineBuilder;

  std::vector<Step> fValue;      // the expression
  std::vector<Step> fIndex;      // kElementTarget: the element's index
  std::vector<vardef> fVariables;
  TargetKind fTarget = kNoTarget;
  int32_t fTargetPosition = 0;   // kLocalTarget, kElementTarget: the target's token
  int32_t fTargetVariable = 0;   // kLocalTarget, kElementTarget: index in fVariables; kParameterTarget: n
  int32_t fTargetSlot = -1;      // kLocalTarget, kElementTarget: the frame slot of the target's token
  // A call's arguments: the programs of the first ones, where each starts in the line (one more
  // when the list goes on the general way), and the position after the closing parenthesis.
  std::vector<std::vector<Step>> fArguments;
  std::vector<int32_t> fArgumentStarts;
  bool fAllArguments = false;
  bool fHasCalls = false;
  // "$a{$j}:=$a{$j} op operand": the element written is the one read (index and array read once).
  bool fElementUpdate = false;
  int32_t fAfterCall = 0;
};
