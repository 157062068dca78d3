// Fuzzes the loader of method token streams on random bytes: a stream is either refused whole or every
// line it gives reads back token by token to its exact end; an accepted method packs again to a
// stream that loads to the same lines, and its swapped form converts back to the unswapped one. The
// byte swap walks the raw bytes too, in both directions, and the lines are turned back into text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/binary/byte_swap.h"
#include "core/binary/method_stream_swap.h"
#include "fuzz/fuzz_language.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vstring.h"

namespace {

std::vector<uint8_t> Area(calcrec** line) {
  return std::vector<uint8_t>(GetTokenBytes(line), GetTokenBytes(line) + GetTokenLineLength(line));
}

void CheckLines(const VQ7Tokens& tokens) {
  for (int32_t i = 1; i <= tokens.GetCount(); ++i)
    if (!ReadsToItsEnd(tokens.GetLine(i))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadLanguageForFuzzing();
  InitTokens();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  std::vector<uint8_t> raw(data, data + size);
  SwapProcQ7(true, int32_t(raw.size()), raw.data());
  raw.assign(data, data + size);
  SwapProcQ7(false, int32_t(raw.size()), raw.data());

  int16_t error = 0;
  VQ7Tokens* tokens = VQ7Tokens::CreateTokens(data, int32_t(size), error);
  if (!tokens) {
    if (error != 0 && error != -1 && error != -108) std::abort();
    return 0;
  }
  CheckLines(*tokens);

  kelp::VMemoryBuffer packed;
  if (tokens->Pack(packed, true, false)) {
    int16_t again = 0;
    VQ7Tokens* reloaded = VQ7Tokens::CreateTokens(packed.GetDataPtr(), int32_t(packed.GetDataSize()), again);
    if (!reloaded || reloaded->GetCount() != tokens->GetCount()) std::abort();
    for (int32_t i = 1; i <= tokens->GetCount(); ++i)
      if (Area(reloaded->GetLine(i)) != Area(tokens->GetLine(i))) std::abort();
    reloaded->Release();

    kelp::VMemoryBuffer swapped;
    if (tokens->Pack(swapped, true, true)) {
      errSwap = 0;
      SwapProcQ7(true, int32_t(swapped.GetDataSize()), swapped.GetDataPtr());
      if (errSwap || swapped.GetDataSize() != packed.GetDataSize() ||
          std::memcmp(swapped.GetDataPtr(), packed.GetDataPtr(), packed.GetDataSize()) != 0)
        std::abort();
    }
  }
  kelp::VMemoryBuffer script;
  tokens->Pack(script, false, false);

  kelp::VString text;
  VQ7Tokens::tabcalchandleToText(tokens->GetLines(), tokens->GetCount(), nullptr, tokens->GetVersion(), text);
  tokens->Release();
  return 0;
}
