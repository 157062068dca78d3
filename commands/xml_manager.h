// VXMLMgr: the XML trees and parsers of the processes that share it. The XML commands fill it in.
#pragma once

#include "platform/basalt/vobject.h"

class VXMLMgr : public kelp::IRefCountable {
 public:
  VXMLMgr();

 protected:
  ~VXMLMgr() override;
};
