// calcblock: construction of the execution block of a call.
#include "language/runtime/calcblock.h"

#include "language/runtime/current_process.h"
#include "language/runtime/language_context.h"

// Stores only the four arguments; every public field keeps its in-class default until the
// interpreter sets it.
calcblock::calcblock(VDBLanguageContext* context, VFormContext* formContext, int32_t parameterCount,
                     char** parameterCells)
    : fParameterCount(parameterCount),
      fParameterCells(parameterCells),
      fLanguageContext(context),
      fExecutingFormContext(formContext) {}

// Reaches the block through the calling process's current language context; null when there is
// none.
calcblock* calcblock::GetCurrent() {
  VDBLanguageContext* context = VDBLanguageContext::GetCurrent();
  return context ? context->GetCalcBlock() : nullptr;
}

// Prefers the language context's data context when both exist; otherwise falls back to the current
// process's.
VDBBaseContext* calcblock::GetBaseContext() const {
  if (fLanguageContext && fLanguageContext->GetBaseContext()) return fLanguageContext->GetBaseContext();
  return GetCurrentProcessBaseContext();
}
