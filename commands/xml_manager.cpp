// VXMLMgr: construction and release.
#include "commands/xml_manager.h"

VXMLMgr::VXMLMgr() = default;
VXMLMgr::~VXMLMgr() = default;
