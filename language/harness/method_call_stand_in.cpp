// What the harness stands in for until the calls from expressions run project methods here: a call
// evaluates its arguments and runs the method in a new block of the same context, its $0 becoming
// the result. The harness's error method calls Harness_record_error, which records the error.
#include <cstring>
#include <vector>

#include "app/q7_database.h"
#include "core/text/legacy_handles.h"
#include "language/harness/language_harness.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/calls.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/expression_evaluator.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/syntax/tokens/token_line.h"
#include "structure/method_list.h"

// Runs only when the next token is an opening parenthesis, which it then consumes; otherwise it
// answers no arguments and leaves the token unread. Each argument is evaluated by
// calcul_subexpress into a fresh undefined value. The caller takes the values over: it releases
// them with effcv or copies them bytewise into a cell array that is released in their place.
std::vector<ChampVar> ReadCallArguments(calculLink* link) {
  std::vector<ChampVar> values;
  if (link->peekchamp()->kind != kToken_OpenParen) return values;
  link->nextchamp();
  // The loop goes on while the argument ended at a comma and no error is set; an argument that
  // raised an error is still pushed, and the loop stops after it.
  do {
    ChampVar value;
    BuildEmptyCV(kCV_Undefined, 0, value);
    calcul_subexpress(&value, link, false, nullptr);
    values.push_back(value);
  } while (link->fEndedByComma && link->GetError() == 0);
  return values;
}

// Without a runnable method of that name, nothing runs, error stays 0, and the result is the
// undefined $0.
int16_t CallProjectMethod(const kelp::VString& name, ChampVar* result, calculLink* link) {
  std::vector<ChampVar> arguments = ReadCallArguments(link);
  VDBLanguageContext* context = link->GetContext();
  if (name.ToUTF8() == "Harness_record_error") {
    for (ChampVar& value : arguments) effcv(value);
    if (VLanguageHarness* harness = VLanguageHarness::GetCurrent()) harness->RecordError();
    return 0;
  }
  VQ7Database* database = context->GetRoot()->GetDatabase();
  auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(database->RetainRunnableMethodInfo(name));
  // Cell 0 is $0 and cells 1 to n hold the arguments; for two arguments the handle holds 3 *
  // sizeof(ChampVar) bytes.
  char** cells = nouvhandle(int64_t(arguments.size() + 1) * int64_t(sizeof(ChampVar)));
  ChampVar* cell = reinterpret_cast<ChampVar*>(*cells);
  BuildEmptyCV(kCV_Undefined, 0, cell[0]);
  // The bytewise copy moves each argument into its cell, and the vector's copies are never
  // released, so the cells own the values.
  for (size_t i = 0; i < arguments.size(); ++i) std::memcpy(&cell[i + 1], &arguments[i], sizeof(ChampVar));
  int16_t error = 0;
  if (method) {
    calcblock block(context, nullptr, int32_t(arguments.size()), cells);
    auto descriptor = kelp::VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(database, method->GetID(), name));
    error = context->DoExecute(block, descriptor.Get());
  }
  // A handle's block can move, so the cell pointer is read from the handle again once the method
  // has run.
  cell = reinterpret_cast<ChampVar*>(*cells);
  std::memcpy(result, &cell[0], sizeof(ChampVar));
  // Once result holds $0 bytewise, cell 0 is emptied so that releasing the array does not free
  // what result now owns.
  BuildEmptyCV(kCV_Undefined, 0, cell[0]);
  int32_t count = int32_t(arguments.size());
  effcv_array(&cells, &count);
  return error;
}
