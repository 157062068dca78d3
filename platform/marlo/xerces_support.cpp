// Starting Xerces-C once per process.
#include "platform/marlo/xerces_support.h"

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

#include <mutex>
#include <string>
#include <type_traits>

namespace kelp::marlo {

// Lets View and the strings of this file treat XMLCh pointers as char16_t pointers with no
// conversion.
static_assert(std::is_same_v<XMLCh, char16_t>, "Xerces-C must be built with char16_t strings");

namespace {
std::once_flag sStartOnce;
bool sStarted = false;
std::u16string sStartFailure;  // written once, under sStartOnce
}  // namespace

bool EnsureXercesStarted(std::u16string_view* outReason) {
  // The lambda catches everything, so call_once counts it as done even on failure: the start is
  // never retried, and every later call reports the same reason.
  std::call_once(sStartOnce, [] {
    try {
      xercesc::XMLPlatformUtils::Initialize();
      sStarted = true;
    } catch (const xercesc::XMLException& e) {
      sStartFailure = View(e.getMessage());
    } catch (...) {
      sStartFailure = u"the XML parser could not start";
    }
  });
  // The reason is only written on failure; on success *outReason is left as it was.
  if (!sStarted && outReason) *outReason = sStartFailure;
  return sStarted;
}

}  // namespace kelp::marlo
