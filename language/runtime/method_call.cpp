// Project method calls from expressions: the arguments evaluated into a handle of parameter cells,
// the method run in the context of its database, its $0 the result.
#include <cstring>

#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/calls.h"
#include "language/runtime/expression_evaluator.h"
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

}  // namespace

int16_t CallProjectMethod(const kelp::VString& name, ChampVar* result, calculLink* link) {
  BuildEmptyCV(kCV_Undefined, 0, *result);
  int32_t capacity = kFirstMethodCells;
  char** cells = nouvhandle(int64_t(capacity) * int64_t(sizeof(ChampVar)));
  if (!cells) return syntax(kErrQ7BadToken, link);
  BuildEmptyCV(kCV_Undefined, 0, *ParameterCell(cells, 0));
  int32_t count = 0;
  if (link->peekchamp()->kind == kToken_OpenParen) {
    link->nextchamp();
    do {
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
    } while (link->fEndedByComma && link->GetError() == 0);
  }
  int16_t error = link->GetError();
  VDBLanguageContext* context = link->GetContext();
  if (error == 0 && context) {
    VQ7Database* database = context->GetRoot() ? context->GetRoot()->GetDatabase() : nullptr;
    auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(database ? database->RetainRunnableMethodInfo(name) : nullptr);
    calcblock* block = link->fBlock;
    VFormContext* form = block ? block->GetExecutingFormContext() : nullptr;
    VStrataTableProxy* table = block ? block->fDefaultTable : link->fDefaultTable;
    int16_t root = block ? block->fRootTableNumber : link->fRootTableNumber;
    uint32_t event = block ? block->fFormEvent : link->fFormEvent;
    VDBLanguageContext* owner = context->GetOwner() ? context->GetOwner() : context;
    error = owner->ExecuteProjectMethod(method.Get(), count, cells, table, form, root, int32_t(event));
    if (!kelp::GetCurrentErrorContext().IsEmpty()) error = owner->CheckErrorStack();
  }
  ChampVar* cell0 = ParameterCell(cells, 0);
  std::memcpy(result, cell0, sizeof(ChampVar));
  result->refmark = 0;
  BuildEmptyCV(kCV_Undefined, 0, *cell0);
  effcv_array(&cells, &count);
  return error;
}
