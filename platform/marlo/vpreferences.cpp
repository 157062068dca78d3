// Preferences held in memory.
#include "platform/marlo/vpreferences.h"

#include "platform/basalt/vvalue_bag.h"

namespace kelp {

VPreferences::VPreferences() : fBag(VRefPtr<VValueBag>::Adopt(new VValueBag())) {}

VPreferences::~VPreferences() = default;

VPreferences* VPreferences::Create() { return new VPreferences(); }

VPreferences* VPreferences::CreateOver(VValueBag* bag) {
  auto* preferences = new VPreferences();
  if (bag) preferences->fBag = VRefPtr<VValueBag>(bag);
  return preferences;
}

bool VPreferences::Flush(bool force) {
  (void)force;  // nothing is pending without a file
  ++fFlushes;
  return true;
}

}  // namespace kelp
