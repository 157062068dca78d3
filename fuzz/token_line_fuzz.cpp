// Fuzzes the token-line readers on lines from stored methods, servers and old formulas: any bytes,
// header included, are walked by getchamp, get2champ and the iterator in step without reading past
// the handle; every token read packs again to its size; the 5.5 conversion and the conversions of
// names in both directions keep the line consistent. The first byte chooses the script.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/text/uni_to_mac_converter.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/token_strings.h"

namespace {

calcrec** LineOf(const uint8_t* data, size_t size) {
  char** h = nouvhandle(int64_t(size));
  if (h && size > 0) std::memcpy(*h, data, size);
  return reinterpret_cast<calcrec**>(h);
}

// Walks the line with both readers and the iterator, which must agree; answers the number of tokens.
int32_t Walk(calcrec** line) {
  int32_t length = GetTokenLineLength(line);
  int64_t handleSize = line ? gethsize(reinterpret_cast<char**>(line)) : 0;
  if (length < 0 || (length > 0 && length > handleSize - kCalcHeaderSize)) std::abort();
  VQ7TokenIterator it(line);
  int32_t position = 0;
  int32_t position2 = 0;
  int32_t count = 0;
  VQ7FormulaBuilder builder;
  for (;;) {
    int32_t start = position;
    champoper token;
    getchamp(line, token, position);
    const champoper* inPlace;
    get2champ(line, inPlace, position2);
    if (position != position2 || token.kind != inPlace->kind || token.kind != it->kind) std::abort();
    if (token.kind == kToken_End) break;
    if (position - start != GetTokenSize(token) || position > length) std::abort();
    if (it.GetPosition() != start || it.GetNextPosition() != position) std::abort();
    if (!builder.Put(token)) std::abort();
    ++it;
    ++count;
  }
  if (it.IsValid()) std::abort();
  calcrec** copy = builder.Create();
  if (!copy) std::abort();
  DisposeFormula(copy);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SetApplicationScript(data[0] & 1 ? kScriptJapanese : kScriptRoman);
  ++data;
  --size;

  calcrec** line = LineOf(data, size);
  Walk(line);

  calcrec** converted = ConvertFormulaFrom55(line);
  if (converted) {
    Walk(converted);
    DisposeFormula(converted);
  }

  for (TokenStringConverter converter : {MacPStringToUTF8, MacPStringFromUTF8}) {
    calcrec** copy = LineOf(data, size);
    ConvertTokenStrings(copy, converter);
    Walk(copy);
    DisposeFormula(copy);
  }
  DisposeFormula(line);
  return 0;
}
