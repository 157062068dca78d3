// Values written as text in XML attributes: numbers in the lexical forms of XML Schema.
#pragma once

#include "platform/basalt/vstring.h"

namespace kelp {

class VValueSingle;

// The value of an attribute text, white space around it ignored: an integer ("12", "-7", "+3") is a
// VLong, or a VLong8 beyond 32 bits; a decimal or double ("3.5", ".5", "1e-3", "INF", "-INF", "NaN")
// or an integer beyond 64 bits is a VReal. Any other text (empty, a word, a number followed by
// something) gives null. The caller owns the value.
VValueSingle* ParseXMLValue(const VString& text);

}  // namespace kelp
