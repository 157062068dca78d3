// The star parameter and the text services of the calling process.
#include "commands/text/text_command_support.h"

#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vintl_mgr.h"

namespace text_commands {

namespace {
constexpr uint8_t kStarOperatorCode = 3;  // the code of `*` in an operator reference
}  // namespace

bool IsStar(const runtimeq7Link* link, int32_t n) {
  if (!IsParamPassed(link, n) || link->fParameters[n - 1] == 0) return false;
  const auto* block = reinterpret_cast<const champoper_runtime*>(link->fParameters[n - 1]);
  return block->refmark == 1 && block->kind == kRef_Operator &&
         RefGet<uint8_t>(*block, kRefOff_Operator) == kStarOperatorCode;
}

VDBLanguageContext* Context(const runtimeq7Link* link) {
  return link && link->fBlock ? link->fBlock->GetLanguageContext() : nullptr;
}

kelp::VCollator* Collator(const runtimeq7Link* link) {
  VDBLanguageContext* context = Context(link);
  kelp::VCollator* collator = context ? context->GetCollator() : nullptr;
  return collator ? collator : kelp::VCollator::GetCurrent();
}

kelp::VIntlMgr* IntlMgr(const runtimeq7Link* link) {
  VDBLanguageContext* context = Context(link);
  kelp::VIntlMgr* intl = context ? context->GetIntlMgr() : nullptr;
  return intl ? intl : kelp::VIntlMgr::GetCurrent();
}

}  // namespace text_commands
