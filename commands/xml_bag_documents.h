// Value bags read from XML texts, with the document types of the program's DTD folder.
#pragma once

namespace kelp {
class VString;
class VValueBag;
}  // namespace kelp

// The text xml read as a bag whose document element must be rootName (a new reference), or null
// when it does not parse or names another root; the parser's error stays on the error stack. System
// identifiers that begin with kDefinitionDTDPrefix are read from the DTD folder; any other external
// entity or DTD refuses the text. options are the reader's options of the caller (this reader has
// none to set). With showErrors the errors on the stack are shown at once.
kelp::VValueBag* CreateBagFromXML(const kelp::VString& xml, const kelp::VString& rootName, unsigned options,
                                  bool showErrors);
