// VGraphSVG_q7tags: the settings the graph commands keep between calls in a process (one per mode
// context: the language context hands out its owner's). The graph commands fill them in.
#pragma once

#include "platform/basalt/vobject.h"

class VGraphSVG_q7tags : public kelp::IRefCountable {
 public:
  VGraphSVG_q7tags() = default;

 protected:
  ~VGraphSVG_q7tags() override = default;
};
