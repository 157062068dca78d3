// What every DOM command does on failure and around Xerces-C: OK 0 and, for a command that returns a
// reference, the null reference; an exception from Xerces-C during a command ends it that way.
#pragma once

#include <vector>

#include "commands/xml/dom_references.h"
#include "language/runtime/command_parameters.h"

namespace dom_commands {

// The kinds of child nodes the child-node commands list and create.
enum : int32_t {
  kChildComment = 2,
  kChildInstruction = 3,
  kChildText = 6,
  kChildCDATA = 7,
  kChildDocType = 10,
  kChildElement = 11,
};

inline void Fail(runtimeq7Link* link, bool returnsReference) {
  SetOKVariable(link, false);
  if (returnsReference) returnString(link, NullNodeRef());
}

// Every Xerces-C exception during a command gives OK 0 (and the null reference), never a crash.
template <typename Body>
void Guarded(runtimeq7Link* link, bool returnsReference, Body body) {
  try {
    body();
  } catch (...) {
    Fail(link, returnsReference);
  }
}

}  // namespace dom_commands

class XMLQ7Doc;

namespace dom_commands {

// Sets on element the attribute pairs (name, value) of the parameters from n on, converted to XML
// text under the document's options. A name "path/attribute" whose path names an element below the
// current target moves the target there, for this pair and the later ones. Raises -9922 for a name
// without value, -9923 for an empty name or a value that cannot be read, -9918 for an invalid name;
// true when every pair was set. Xerces-C's exceptions pass through.
bool SetDOMAttributes(runtimeq7Link* link, XMLQ7Doc* document, xdom::DOMElement* element, int32_t n);

// Whether an array of that kind can give XML text: texts, numbers, booleans, dates, times, pictures,
// BLOBs.
bool IsConvertibleArrayKind(uint8_t kind);

// Fills the text array of parameter n with texts, resized to their count; -9917 when it cannot be.
bool FillTextArray(runtimeq7Link* link, int32_t n, const std::vector<kelp::VString>& texts);

}  // namespace dom_commands
