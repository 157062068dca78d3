// The structure definition as an XML document: the document type that names the program's "base.dtd",
// the index references added to its fields, the fixed order of its elements and the text written.
#pragma once

namespace kelp {
class VString;
class VValueBag;
}  // namespace kelp
class CStrataBase;

// The prefix of the system identifiers that definition documents may name; what follows it is read
// from the DTD folder of the program. Any other external entity or DTD refuses the document.
inline constexpr char kDefinitionDTDPrefix[] = "http://www.q7.example/dtd/2007/";
// The system identifier of a structure definition's document type.
inline constexpr char kStructureDTDURL[] = "http://www.q7.example/dtd/2007/base.dtd";

// Appends to each field element of definition (a "base" bag of base) one "index_ref" element (its
// only attribute the index's "uuid") per index of base that covers the field, in the order the
// engine lists the indexes and, within an index, its fields. Fields are matched by their "uuid"; the
// first field element seen for a UUID gets the references. Nothing when the indexes cannot be read.
void AddIndexesReferencesToFieldsInBag(CStrataBase* base, kelp::VValueBag* definition);

// Puts the elements of a "base" definition in the engine's fixed order (the ordering table of the
// structure's bag keys).
void SortStructureDefinition(kelp::VValueBag& definition);

// The XML declaration "<?xml version="1.0" encoding="UTF-8"?>", a line feed when lineFeed, the
// document type line of rootName with dtdURL (none when dtdURL is empty), then styleSheetLine when
// not empty (written as given), then bag as the element rootName (indented when indent).
kelp::VString BagToXMLDocument(const kelp::VValueBag& bag, const kelp::VString& rootName, const kelp::VString& dtdURL,
                               bool lineFeed, bool indent, const kelp::VString& styleSheetLine);
