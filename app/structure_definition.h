// New structures made from an XML structure definition: the definition read into a "base" bag, the
// structure file created with its tables, relations and indexes, its default design resources and,
// when given, design resources imported from an exported folder.
#pragma once

#include "structure/structure_xml.h"

class CPseudoResContainer;
struct StrataIntlSettings;
namespace kelp {
class VFile;
class VValueBag;
}  // namespace kelp


// The definition file read as a "base" bag (a new reference), or null for no file, a missing file
// or one that does not parse (the alert "XmlStruct_FailedToParseDefinition" names the file and
// why; the error is also left on the error stack).
kelp::VValueBag* CreateBagFromFromXMLDefinitionFile(kelp::VFile* definitionFile);

// The string comparison a "base" definition asks for (null: a new structure's default): the dialect
// of its "collation_locale" and the options of its two collation flags.
StrataIntlSettings IntlSettingsOfDefinition(const kelp::VValueBag* definition);

// Creates structureFile (never over an existing file) from definitionFile (may be null: an empty
// structure) with its default design resources, then imports importFile when given: a "Q7Settings"
// file, or the catalogue "AllResources.xml" of exported design resources. The base is writable when
// writable. True when the structure was made as asked; false when the engine is missing, the file
// could not be made, the definition could not be read or applied, or the import failed. A structure
// made before a failure stays where it is: the caller removes it.
bool CreateDatabaseStructureFromDefinition(kelp::VFile* structureFile, kelp::VFile* definitionFile,
                                           kelp::VFile* importFile, bool writable);
