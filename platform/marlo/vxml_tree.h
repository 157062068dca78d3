// A whole XML document in memory as a tree of elements: for the callers that walk a small document
// freely (preference files, the smart constants) rather than in one pass.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

// One element: its name and attributes as the document writes them (qualified names, in document
// order), its character data (all of it, in order, child elements left out) and its child elements.
struct VXMLElement {
  VString fName;
  std::vector<std::pair<VString, VString>> fAttributes;
  VString fText;
  std::vector<VXMLElement> fChildren;

  bool HasAttributes() const { return !fAttributes.empty(); }
  // The value of the attribute of that name, or null.
  const VString* GetAttribute(std::string_view name) const;
};

// Reads XML text from memory into outRoot (the document element), locked down like every reader of
// this layer: no validation, no DTD and no external entity ever loaded (an external entity reads as
// empty), entity expansion limited, elements nested more than 256 levels deep refuse the document.
// Namespaces are not processed: names stay as written.
//
// On failure VE_XML_PARSING_FAILED (with "path", "line", "column" and "reason") is pushed and
// returned, and outRoot is empty. documentName names the input in that error.
VError ReadXMLTree(std::string_view bytes, const VString& documentName, VXMLElement& outRoot);

// Where a document that names external entities may have them read from. Only system identifiers
// that begin with fPrefix are read, from the file at the rest of the identifier below fFolder (a
// rest that climbs out of the folder, or a file that is not there, reads as empty); every other
// external entity, and an external DTD whose identifier does not begin with fPrefix, refuses the
// document with its identifier as the reason. An external DTD under the prefix is accepted and not
// read (the documents read so need none of its declarations). Nothing is ever fetched.
struct VXMLLocalEntities {
  VString fPrefix;
  VString fFolder;  // a native folder path; empty: nothing is read, prefixed identifiers read as empty
};

// ReadXMLTree with external entities and the DTD read as entities says.
VError ReadXMLTree(std::string_view bytes, const VString& documentName, VXMLElement& outRoot,
                   const VXMLLocalEntities& entities);

}  // namespace kelp
