// The scope that drops the errors of chosen codes.
#include "data/filtered_errors.h"

StFilteredErrors::~StFilteredErrors() {
  kelp::VErrorContext& context = fInstaller.GetContext();
  kelp::VErrorContext kept;
  for (const auto& error : context.GetErrors()) {
    bool filtered = false;
    for (kelp::VError code : fCodes) filtered = filtered || error->GetError() == code;
    if (!filtered) kept.Push(error.Get());
  }
  context.Clear();
  context.Append(kept);
}
