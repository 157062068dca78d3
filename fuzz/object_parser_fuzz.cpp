// Random token vectors through the object-notation parser, read as a method and as a line: every
// kind of token, operators of every code, and structures left open. A tree that is accepted must be
// consistent: every child knows its parent and its index. The tokens are then written as a method's
// lines and prepared as for compilation: every method tree the rewrite accepts holds no member access,
// subscript, member call or use block any more, its lines hold no object notation, and, unless a use
// block put two statements on one line, they parse again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/object_parser.h"
#include "language/syntax/tokens/object_transform.h"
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

// True when the tree still holds a node of object notation. (A use line read alone, which has no
// block, stays as it is.)
bool HoldsObjectNotation(const VQ7ParseTreeNode* node) {
  const uint8_t kind = node->GetKind();
  if (kind == kToken_Member || kind == kToken_LeftSubscript || kind == 45) return true;
  if (kind == kToken_Use && node->GetChildCount() > 1) return true;
  for (const VQ7ParseTreeNode* child : node->GetChildren()) {
    if (HoldsObjectNotation(child)) return true;
  }
  return false;
}

// The tokens as the lines of a method (cut at each end token); tokens no line can hold are left out.
VQ7Tokens* MethodOf(const std::vector<champoper>& tokens) {
  VQ7Tokens* method = VQ7Tokens::Create();
  if (!method) return nullptr;
  VQ7FormulaBuilder builder;
  for (const champoper& token : tokens) {
    if (token.kind == kToken_End) {
      method->AddLine(builder.Create());
      builder.Clear();
    } else {
      builder.Put(token);
    }
  }
  method->AddLine(builder.Create());
  return method;
}

// Rewrites and emits the tree of the parser's last parse; checks what the rewrite promises.
void RewriteAndCheck(VQ7Parser& parser, VQ7ParseTreeNode* root, int32_t lines, bool asMethod) {
  VQ7ObjectSyntaxToCommandsTransform transform(&parser);
  if (!transform(&root)) return;
  if (!root) std::abort();
  Check(root, 0);
  if (HoldsObjectNotation(root)) std::abort();
  VQ7Tokens* rewritten = parser.CreateTokens(root, lines);
  if (!rewritten) return;
  bool sharedLine = false;
  for (int32_t i = 1; i <= rewritten->GetCount(); ++i) {
    for (VQ7TokenIterator it(rewritten->GetLine(i)); it.IsValid(); ++it) {
      switch (it->kind) {
        case kToken_Member:
        case kToken_LeftSubscript:
        case kToken_RightSubscript:
          std::abort();
        case kToken_Use:
        case kToken_EndUse:
          // A line read alone may be a use line or an end-use line: they stay as they are.
          if (asMethod) std::abort();
          break;
        case kToken_ErrorChars:
          sharedLine = true;
          break;
        default:
          break;
      }
    }
  }
  if (asMethod) {
    VQ7Parser again(nullptr, false);
    VQ7ParseTreeNode* reparsed = again.Parse(rewritten);
    // Calls nest deeper than the chains of members they replace: a long chain may fill the stack.
    if (!sharedLine && !reparsed && again.GetLastResult() != 2) std::abort();
    if (reparsed) {
      Check(reparsed, 0);
      if (HoldsObjectNotation(reparsed)) std::abort();
    }
  }
  rewritten->Release();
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
  // The same tokens as a method's lines, prepared as for compilation, and the first line alone.
  if (VQ7Tokens* method = MethodOf(tokens)) {
    VQ7Parser parser(nullptr, false);
    if (VQ7ParseTreeNode* root = parser.Parse(method)) RewriteAndCheck(parser, root, method->GetCount(), true);
    if (method->GetCount() > 0) {
      calcrec** first = method->GetLine(1);
      calcrec** copy = nullptr;
      if (first) {
        VQ7FormulaBuilder builder;
        builder.PutFormula(first);
        copy = builder.Create();
      }
      if (VQ7ParseTreeNode* root = parser.Parse(copy)) RewriteAndCheck(parser, root, 1, false);
    }
    method->Release();
  }
  return 0;
}
