// Value bags read from XML texts.
#include "commands/xml_bag_documents.h"

#include "language/runtime/error_dialog.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxml_bag.h"
#include "platform/marlo/vxml_tree.h"
#include "structure/q7_folders.h"
#include "structure/structure_xml.h"

using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

// The options argument is never read, and when showErrors is set the error dialog opens after
// every load, before the result is checked.
VValueBag* CreateBagFromXML(const VString& xml, const VString& rootName, unsigned /*options*/, bool showErrors) {
  kelp::VXMLLocalEntities entities{VString(kDefinitionDTDPrefix), VString()};
  // Adopt takes over the reference that RetainQ7Folder returns; the DTD folder's path goes into
  // the entities only when that folder exists.
  auto dtds = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_DTDs, false, nullptr));
  if (dtds && dtds->Exists()) entities.fFolder = dtds->GetPath().GetPath();
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
  kelp::VError error = kelp::LoadBagFromXML(xml.ToUTF8(), VString(), rootName, *bag, entities);
  if (showErrors) DisplayErrorDialog(nullptr);
  // On success Forget hands the caller the bag's only reference; on failure the VRefPtr drops it,
  // so the new bag is freed.
  return error == kelp::VE_OK ? bag.Forget() : nullptr;
}
