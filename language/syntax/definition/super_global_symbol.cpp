// The prefix of interprocess variable names and the conversions of names written with the lozenge.
#include "language/syntax/definition/super_global_symbol.h"

#include <algorithm>
#include <cstring>

#include "core/text/mac_text.h"
#include "platform/basalt/vstring.h"

namespace {

constexpr char16_t kLozenge = u'\u25CA';
constexpr uint8_t kLozengeByte = 0xD7;  // the lozenge in the application's Roman script

// A function-local static; it stays empty until InitSuperGlobalSymbol runs.
kelp::VString& Symbol() {
  static kelp::VString symbol;
  return symbol;
}
// The prefix as it was given: a length byte and the bytes.
unsigned char* SymbolBytes() {
  // 256 bytes hold the largest Pascal-style string: one length byte and up to 255 bytes.
  static unsigned char bytes[256];
  return bytes;
}

}  // namespace

void InitSuperGlobalSymbol(const unsigned char* symbol) {
  // Copies the length byte and symbol[0] bytes after it, so symbol must hold at least that many.
  std::memcpy(SymbolBytes(), symbol, size_t(symbol[0]) + 1);
  MacStringToVString(reinterpret_cast<const char*>(symbol + 1), symbol[0], Symbol());
}

const kelp::VString& GetSuperGlobalSymbol() { return Symbol(); }

void InsertSuperGlobalSymbol(kelp::VString& name) { name.Insert(Symbol(), 0); }

bool IsSuperGlobal(const kelp::VString& name) {
  const kelp::VString& symbol = Symbol();
  // Any other length, including the empty prefix before start-up, makes every name
  // non-interprocess.
  if (symbol.GetLength() < 1 || symbol.GetLength() > 2) return false;
  return name.GetLength() > symbol.GetLength() && name.BeginsWith(symbol);
}

void ReformatSuperGlobal(kelp::VString& name) {
  if (name.GetLength() > 1 && name[0] == kLozenge) {
    name.Remove(0, 1);
    InsertSuperGlobalSymbol(name);
  }
}

void ReformatSuperGlobal(uint8_t* name) {
  // An empty name or a lone lozenge byte is left as it is.
  if (name[0] <= 1 || name[1] != kLozengeByte) return;
  const unsigned char* symbol = SymbolBytes();
  // The rest is saved first because a prefix longer than one byte would overwrite it in place.
  uint8_t rest[255];
  const int restLength = name[0] - 1;
  std::memcpy(rest, name + 2, size_t(restLength));
  const int symbolLength = std::min<int>(symbol[0], 255);
  // Example: length 255 with prefix "<>": rest 254, kept 253, so the last byte is dropped and the
  // length stays 255.
  const int kept = std::min(restLength, 255 - symbolLength);
  std::memcpy(name + 1, symbol + 1, size_t(symbolLength));
  std::memcpy(name + 1 + symbolLength, rest, size_t(kept));
  name[0] = uint8_t(symbolLength + kept);
}

bool RemoveLozengeFromVariableName(kelp::VString& name) {
  if (name.GetLength() >= 2 && name[0] == kLozenge) {
    name.Remove(0, 1);
    return true;
  }
  // This checks for the literal "<>", not the current prefix.
  if (name.GetLength() >= 3 && name[0] == u'<' && name[1] == u'>') {
    name.Remove(0, 2);
    return true;
  }
  return false;
}
