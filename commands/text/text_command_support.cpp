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

kelp::VCollator* Collator(const runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  kelp::VCollator* collator = context ? context->GetCollator() : nullptr;
  return collator ? collator : kelp::VCollator::GetCurrent();
}

kelp::VIntlMgr* IntlMgr(const runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  kelp::VIntlMgr* intl = context ? context->GetIntlMgr() : nullptr;
  return intl ? intl : kelp::VIntlMgr::GetCurrent();
}

}  // namespace text_commands
