// The prefix of interprocess variable names.
#include "language/runtime/super_global_symbol.h"

#include "core/text/mac_text.h"
#include "platform/basalt/vstring.h"

namespace {
// A function-local static, so the string exists on first use whatever the order in which files are
// initialised.
kelp::VString& Symbol() {
  static kelp::VString symbol;
  return symbol;
}
}  // namespace

// Byte 0 holds the length and the characters start at byte 1.
void InitSuperGlobalSymbol(const unsigned char* symbol) {
  MacStringToVString(reinterpret_cast<const char*>(symbol + 1), symbol[0], Symbol());
}

const kelp::VString& GetSuperGlobalSymbol() { return Symbol(); }
