// What the text commands share: the star parameter and the context's text services.
#pragma once

#include <cstdint>

struct runtimeq7Link;
class VDBLanguageContext;
namespace kelp {
class VCollator;
class VIntlMgr;
}  // namespace kelp

namespace text_commands {

// The collator and international settings of the call's process, or the task's when it has none.
kelp::VCollator* Collator(const runtimeq7Link* link);
kelp::VIntlMgr* IntlMgr(const runtimeq7Link* link);

}  // namespace text_commands
