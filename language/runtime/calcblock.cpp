// calcblock: construction of the execution block of a call.
#include "language/runtime/calcblock.h"

#include "language/runtime/language_context.h"
#include "process/q7_task.h"

calcblock::calcblock(VDBLanguageContext* context, VFormContext* formContext, int32_t parameterCount,
                     char** parameterCells)
    : fParameterCount(parameterCount),
      fParameterCells(parameterCells),
      fLanguageContext(context),
      fExecutingFormContext(formContext) {}

calcblock* calcblock::GetCurrent() {
  VDBLanguageContext* context = VDBLanguageContext::GetCurrent();
  return context ? context->GetCalcBlock() : nullptr;
}

VDBBaseContext* calcblock::GetBaseContext() const {
  if (fLanguageContext && fLanguageContext->GetBaseContext()) return fLanguageContext->GetBaseContext();
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  return process ? process->GetBaseContext() : nullptr;
}
