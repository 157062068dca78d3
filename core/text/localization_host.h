// What the localization managers ask of the application and of the interpreter, which install an
// implementation when they start. Until one is installed the answers are those of a program without
// an application object: no application manager, no default dialect, interprocess variables read 0.
#pragma once

#include "platform/basalt/types.h"
#include "platform/basalt/vlanguage_codes.h"

namespace kelp {
class VString;
}
class VDBLanguageContext;
class VQ7LocalizationManager;

class IQ7LocalizationHost {
 public:
  // The application's own localization manager with a reference for the caller, or null while there
  // is none. The entry points (gs, LocalizeQ7String) look up through it.
  virtual VQ7LocalizationManager* RetainApplicationLocalizationManager() = 0;

  // The dialect the application runs in, which a database falls back on when the user's languages
  // have no localization folder in it; DC_NONE when there is none yet.
  virtual kelp::DialectCode GetApplicationDefaultDialect() = 0;

  // The value of the interprocess variable name (given without its mark) read as a 32-bit integer in
  // the language context; 0 when the variable does not exist or has no numeric value.
  virtual kelp::sLONG GetInterprocessVariableLong(VDBLanguageContext* context, const kelp::VString& name) = 0;

 protected:
  ~IQ7LocalizationHost() = default;
};

// Installs the host (null removes it). The host must stay alive until it is removed; install it at
// start-up, before other tasks look strings up.
void SetQ7LocalizationHost(IQ7LocalizationHost* host);
IQ7LocalizationHost* GetQ7LocalizationHost();
