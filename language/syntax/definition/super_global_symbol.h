// The prefix that marks interprocess variable names ("<>" in "<>count"), and the conversions of names
// written with the older marker, the lozenge "◊".
#pragma once

#include <cstdint>

namespace kelp {
class VString;
}

// Sets the prefix from a length-prefixed byte string of the application's script. Called once at
// start-up, by the language definition, before any process reads it.
void InitSuperGlobalSymbol(const unsigned char* symbol);
// The prefix; empty until set.
const kelp::VString& GetSuperGlobalSymbol();

// Puts the prefix in front of name.
void InsertSuperGlobalSymbol(kelp::VString& name);
// True when name is longer than the prefix and starts with it. Only prefixes of one or two characters
// are recognised.
bool IsSuperGlobal(const kelp::VString& name);
// A name of more than one character that starts with the lozenge gets the prefix in its place.
void ReformatSuperGlobal(kelp::VString& name);
// The same on a length-prefixed byte string of the application's script (the lozenge is the byte
// 0xD7): the lozenge is replaced by the prefix's bytes, the whole cut to 255 bytes.
void ReformatSuperGlobal(uint8_t* name);
// Removes a leading lozenge from a name of at least 2 characters, else a leading "<>" from a name of
// at least 3; answers whether something was removed.
bool RemoveLozengeFromVariableName(kelp::VString& name);
