// Random token vectors through the object-notation parser, read as a method and as a line: every
// kind of token, operators of every code, and structures left open. A tree that is accepted must be
// consistent: every child knows its parent and its index.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "language/syntax/tokens/object_parser.h"
#include "language/syntax/tokens/token_line.h"

namespace {

champoper TokenFrom(uint8_t kindByte, uint8_t extra) {
  champoper t;
  std::memset(&t, 0, sizeof t);
  t.kind = uint8_t(kindByte % 53);
  switch (t.kind) {
    case kToken_Operation:
      t.payload[0] = uint8_t(extra % 27);
      break;
    case kToken_ProcessVariable:
    case kToken_ProjectMethod:
    case kToken_LocalVariable:
    case kToken_InterprocessVariable:
    case kToken_NamedConstant:
    case kToken_PluginCommand:
    case kToken_Member:
      t.payload[0] = 1;
      t.payload[1] = uint8_t('a' + extra % 26);
      break;
    case kToken_Constant:
      t.payload[0] = kTokenConst_Real;
      TokenSet<double>(t, kTokenOff_ConstValue, double(extra));
      break;
    default:
      break;
  }
  return t;
}

void Check(const VQ7ParseTreeNode* node, int depth) {
  if (depth > 100000) std::abort();
  for (int32_t i = 0; i < node->GetChildCount(); ++i) {
    const VQ7ParseTreeNode* child = node->GetChild(i);
    if (!child || child->getParent() != node || child->getIndex() != i) std::abort();
    Check(child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<champoper> tokens;
  for (size_t i = 1; i + 1 < size && tokens.size() < 4096; i += 2) tokens.push_back(TokenFrom(data[i], data[i + 1]));
  for (int asMethod = 0; asMethod < 2; ++asMethod) {
    VQ7ParserConfig config(nullptr);
    config.tokens = tokens;
    champoper end;
    std::memset(&end, 0, sizeof end);
    end.kind = kToken_End;
    config.tokens.push_back(end);
    end.kind = kToken_LastConst;
    config.tokens.push_back(end);
    config.pending.push_back(asMethod ? Q7ObjectStartMethod() : Q7ObjectStartLine());
    int answer = yyparse(&config);
    if (answer < 0 || answer > 2) std::abort();
    if (answer == 0) {
      if (!config.root) std::abort();
      Check(config.root, 0);
    }
  }
  return 0;
}
