// The XLIFF 1.2 reader: the groups and translation units of a localization file, as the localization
// managers need them.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VFile;

// Errors of the XML layer (component 'kelp'). The numbers never change.
constexpr VError VE_XML_PARSING_FAILED = MakeVError(kCOMPONENT_KELP, 700);  // not well-formed XML
constexpr VError VE_XLIFF_NOT_XLIFF = MakeVError(kCOMPONENT_KELP, 701);     // well formed, not XLIFF

// The attributes of an element that belong to another namespace than XLIFF's (the extensions of a
// resource kind, such as "j6:value"), by qualified name as the file writes it, in document order.
using VXLIFFExtraAttributes = std::vector<std::pair<VString, VString>>;

// The value of the extra attribute of that qualified name, or null when the element has none.
const VString* FindXLIFFExtraAttribute(const VXLIFFExtraAttributes& attributes, std::string_view qualifiedName);

// One translation unit.
struct VXLIFFUnit {
  VString fID;       // its "id" attribute
  VString fResName;  // its "resname" attribute: a key, or an index inside a resource group
  VString fText;     // the target when its file has a target-language and the unit a target, else the source
  sLONG fGroup = -1;  // index of the innermost enclosing group in VXLIFFDocument::fGroups; -1 for none
  bool fHasTarget = false;  // the unit has a target element
  VString fTarget;          // the text of its target; empty without one
  VXLIFFExtraAttributes fExtraAttributes;
};

// One <group> element.
struct VXLIFFGroup {
  VString fID;        // its "id" attribute
  VString fResType;   // its "restype" attribute ("x-STR#" for numbered strings)
  VString fResName;   // its "resname" attribute: the name of a named group
  sLONG fParent = -1;  // index of the enclosing group in VXLIFFDocument::fGroups; -1 at the top
  bool fInResourceGroup = false;  // this group or an ancestor has a resource type (IsResourceType)
  VXLIFFExtraAttributes fExtraAttributes;
};

// A resource group with the units directly inside it, in document order.
struct VXLIFFResourceGroup {
  VXLIFFGroup fGroup;
  std::vector<VXLIFFUnit> fUnits;
};

// Whether a group's restype names a kind of resource rather than a named group of strings: it starts
// with "x-" and ends with "#" ("x-STR#", "x-Q7K#").
bool IsResourceType(const VString& type);

// What a file holds, in document order. Groups come in the order of their start tags, so a group's
// parent always comes before it; units in the order of their start tags. Units and groups of every
// <file> element of the document are gathered together.
struct VXLIFFDocument {
  std::vector<VXLIFFGroup> fGroups;
  std::vector<VXLIFFUnit> fUnits;

  // True when the group or one of its ancestors has a resource type (IsResourceType), as the
  // reader records in fInResourceGroup: a lookup in constant time, however deep the groups nest.
  // Units inside such groups are resources of that kind, never keyed strings.
  bool IsInResourceGroup(sLONG group) const;
};

// Reads XLIFF text from memory. The document is parsed without validation; no DTD and no external
// entity is ever loaded (an external entity reads as empty), entity expansion is limited and elements
// nested more than 256 levels deep refuse the file, so a hostile file costs neither secrets, memory
// nor time. Elements and attributes are matched by local name
// in the XLIFF 1.2 namespace or in no namespace; other elements are skipped with everything inside.
// The text of a source or target is all the character data inside it, inline elements included.
//
// On failure (VE_XML_PARSING_FAILED with "path", "line", "column" and "reason" parameters, or
// VE_XLIFF_NOT_XLIFF when the root is not <xliff>) an error is pushed and outDocument is empty.
// documentName names the input in those errors.
VError ReadXLIFF(std::string_view bytes, const VString& documentName, VXLIFFDocument& outDocument);

// Reads an XLIFF file; a file that cannot be read fails with the file error, pushed as VFile does.
VError ReadXLIFFFile(const VFile& file, VXLIFFDocument& outDocument);

}  // namespace kelp
