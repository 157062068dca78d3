// Project method calls from expressions: the arguments evaluated into a handle of parameter cells,
// the method run in the context of its database, its $0 the result.
#include <cstring>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/calls.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/prepared_method.h"
#include "language/runtime/expression_evaluator.h"
#include "language/runtime/fast_lines.h"
#include "language/runtime/interpreter_errors.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vtask.h"
#include "structure/method_list.h"

namespace {

// The parameter handle: first sized for 21 cells, grown by 20.
constexpr int32_t kFirstMethodCells = 21;
constexpr int32_t kMethodCellsGrowth = 20;
constexpr int64_t kFirstCellsSize = int64_t(kFirstMethodCells) * int64_t(sizeof(ChampVar));

// Parameter handles of the first size that calls of this thread gave back, for the next calls: a
// call per iteration would otherwise allocate and free 5,460 bytes and a master pointer each time.
// A call takes a handle for itself alone, so the processes sharing the thread as fibers never share
// one. The handles kept hold no values (their cells were disposed of when given back).
class SpareParameterCells {
 public:
  ~SpareParameterCells() {
    for (char** cells : fHandles) effhandle(cells);
  }
  char** Take() {
    if (fHandles.empty()) return nouvhandle(kFirstCellsSize);
    char** cells = fHandles.back();
    fHandles.pop_back();
    return cells;
  }
  // Disposes of cells 0..count and keeps the handle, or frees it when it grew (the caller knows: it
  // asked for more room; asking the handle its size costs a look-up per call) or enough are kept.
  void GiveBack(char** cells, int32_t count, bool grown) {
    if (grown || fHandles.size() >= kMaxKept) {
      effcv_array(&cells, &count);
      return;
    }
    for (int32_t i = 0; i <= count; ++i) effcv(*ParameterCell(cells, i));
    fHandles.push_back(cells);
  }

 private:
  static constexpr size_t kMaxKept = 8;
  std::vector<char**> fHandles;
};
thread_local SpareParameterCells tSpareCells;

// The method token names for database, retained (null when none). A token in a line of the running
// method is a call site: the method found there is kept with the method's shared lines, and found
// again only when the method list changes. The list is the only writer of its stored form and raises
// its change stamp at every change of its records (a reload from its container included), so its
// address (kept alive by the site) and that stamp say all there is to say about what a name finds.
VMethodInfo_resource* RetainCallee(VQ7Database* database, const champoper* token, calculLink* link) {
  const cctLink* frame = link->fFrame;
  const VPreparedMethod* prepared = frame ? frame->fPrepared : nullptr;
  const VMethodList_resource* list = database->GetMethodList();
  int32_t line = 0, position = -1;
  if (prepared && list && frame->fCurrentLine > 0 && link->fLine == frame->GetLine(frame->fCurrentLine)) {
    position = link->PositionOf(token);
    if (position >= 0) line = frame->fCurrentLine;
  }
  // The stamp before the lookup: a change after it shows at the next call.
  const uint64_t listStamp = position >= 0 ? list->GetChangeStamp() : 0;
  if (position >= 0)
    if (VMethodInfo_resource* kept = prepared->RetainCallee(line, position, list, listStamp)) return kept;
  VMethodInfo_resource* method = database->RetainRunnableMethodInfo(GetTokenName(token));
  if (method && position >= 0 && method->GetList() == list)
    prepared->KeepCallee(line, position, method, list, listStamp);
  return method;
}

// The fast form of the arguments of the call whose method token is token, when the link reads a line
// of the running method (its frame in *frame); else null. With it, in *callee, the method the call
// site keeps for database's method list as it is now (else null), borrowed: the site keeps it as long
// as the running method's lines, which its frame holds until the call returns.
const VFastLine* FastArguments(const champoper* token, calculLink* link, cctLink** frame,
                               VMethodInfo_resource** callee) {
  *callee = nullptr;
  cctLink* running = link->fFrame;
  if (!running || !running->fPrepared || !VFastLine::IsEnabled() || running->fCurrentLine <= 0 ||
      link->fLine != running->GetLine(running->fCurrentLine))
    return nullptr;
  const int32_t position = link->PositionOf(token);
  if (position < 0) return nullptr;
  *frame = running;
  VDBLanguageContext* context = link->GetContext();
  VQ7Database* database = context && context->GetRoot() ? context->GetRoot()->GetDatabase() : nullptr;
  const VMethodList_resource* list = database ? database->GetMethodList() : nullptr;
  const uint64_t listStamp = list ? list->GetChangeStamp() : 0;
  return running->fPrepared->LookUpCallSite(running->fCurrentLine, position, link->fLine, list, listStamp, callee);
}

}  // namespace

int16_t CallProjectMethod(const champoper* token, ChampVar* result, calculLink* link) {
  BuildEmptyCV(kCV_Undefined, 0, *result);
  int32_t capacity = kFirstMethodCells;
  char** cells = tSpareCells.Take();
  if (!cells) return syntax(kErrQ7BadToken, link);
  // $0 is the call's own value: no reference mark (a reused handle holds whatever its cells held).
  ChampVar* resultCell = ParameterCell(cells, 0);
  BuildEmptyCV(kCV_Undefined, 0, *resultCell);
  resultCell->refmark = 0;
  int32_t count = 0;
  VMethodInfo_resource* keptCallee = nullptr;  // borrowed from the call site
  bool calleeHolds = false;
  // A call site with fast arguments has its parentheses: reading the next token to see them costs
  // as much as a small callee's line.
  cctLink* frame = nullptr;
  const VFastLine* fast = FastArguments(token, link, &frame, &keptCallee);
  if (fast || link->peekchamp()->kind == kToken_OpenParen) {
    // Arguments the fast evaluator takes go straight into their cells; the rest the general way.
    bool more = true;
    if (fast) {
      int32_t next = 0;
      count = fast->RunArguments(*frame, cells, &next);
      link->fReadPosition = int16_t(next);
      link->fErrorPosition = int16_t(next);
      if (fast->AllArguments(count)) {
        // Nothing but unboxed arguments ran since the call site was looked up: its method holds.
        calleeHolds = keptCallee != nullptr;
        more = false;
        link->fEndedByComma = 0;
        link->fEndedByParenthesis = 1;
      }
    } else {
      link->nextchamp();
    }
    while (more) {
      if (count + 1 >= capacity) {
        capacity += kMethodCellsGrowth;
        if (sethsize(cells, int64_t(capacity) * int64_t(sizeof(ChampVar))) != 0) {
          procerr7(link->fBlock, 110, -108);
          break;
        }
      }
      ChampVar* cell = ParameterCell(cells, count + 1);
      BuildEmptyCV(kCV_Undefined, 0, *cell);
      ++count;
      calcul_subexpress(cell, link, false, nullptr);
      if (link->GetError() != 0) break;
      if (cell->kind == kCV_Null) {
        syntax(kErrQ7NullToParameter, link);
        break;
      }
      cell->refmark = 0;
      more = link->fEndedByComma && link->GetError() == 0;
    }
  }
  int16_t error = link->GetError();
  VDBLanguageContext* context = link->GetContext();
  if (error == 0 && context) {
    VQ7Database* database = context->GetRoot() ? context->GetRoot()->GetDatabase() : nullptr;
    kelp::VRefPtr<VMethodInfo_resource> found;
    VMethodInfo_resource* method = calleeHolds ? keptCallee : nullptr;
    if (!method && database) {
      found = kelp::VRefPtr<VMethodInfo_resource>::Adopt(RetainCallee(database, token, link));
      method = found.Get();
    }
    calcblock* block = link->fBlock;
    VFormContext* form = block ? block->GetExecutingFormContext() : nullptr;
    VStrataTableProxy* table = block ? block->fDefaultTable : link->fDefaultTable;
    int16_t root = block ? block->fRootTableNumber : link->fRootTableNumber;
    uint32_t event = block ? block->fFormEvent : link->fFormEvent;
    VDBLanguageContext* owner = context->GetOwner() ? context->GetOwner() : context;
    error = owner->ExecuteProjectMethod(method, count, cells, table, form, root, int32_t(event));
    if (!kelp::GetCurrentErrorContext().IsEmpty()) error = owner->CheckErrorStack();
  }
  ChampVar* cell0 = ParameterCell(cells, 0);
  std::memcpy(result, cell0, sizeof(ChampVar));
  result->refmark = 0;
  BuildEmptyCV(kCV_Undefined, 0, *cell0);
  tSpareCells.GiveBack(cells, count, capacity != kFirstMethodCells);
  return error;
}
