// VComponentBridgeStrata: the engine's application and graphics interfaces, made by the application
// and given to the engine manager. Without an open database it answers no base.
#pragma once

#include "engine/strata_callbacks.h"

class VComponentBridgeStrata : public IStrata_ApplicationIntf, public IStrata_GraphicsIntf {
 public:
  VComponentBridgeStrata() = default;
  ~VComponentBridgeStrata() override = default;

  kelp::VProgressIndicator* CreateProgressIndicator() override { return nullptr; }
  CStrataBase* GetMainBase() override;
  bool WithObjectSyntax() override;
  // Without picture codecs the picture keeps its format.
  kelp::VError ConvertImageToPreferredFormat(kelp::VValueSingle& picture,
                                             const std::vector<kelp::VString>& formats) override;
};
