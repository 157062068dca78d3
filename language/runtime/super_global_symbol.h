// The prefix that marks interprocess variable names ("<>" in "<>count").
#pragma once

namespace kelp {
class VString;
}

// Sets the prefix from a length-prefixed byte string of the application's script. Called once at
// start-up, by the language definition, before any process reads it.
void InitSuperGlobalSymbol(const unsigned char* symbol);
// The prefix; empty until set.
const kelp::VString& GetSuperGlobalSymbol();
