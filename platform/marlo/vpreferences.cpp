// Preferences held in memory.
#include "platform/marlo/vpreferences.h"

#include "platform/basalt/vvalue_bag.h"

namespace kelp {

VPreferences::VPreferences() : fBag(VRefPtr<VValueBag>::Adopt(new VValueBag())) {}

VPreferences::~VPreferences() = default;

VPreferences* VPreferences::Create() { return new VPreferences(); }

bool VPreferences::Flush(bool force) {
  (void)force;  // nothing is pending without a file
  ++fFlushes;
  return true;
}

}  // namespace kelp
