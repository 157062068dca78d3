// A parse tree back into tokens, token lines and compiled form: the emitter of VQ7Parser, the cut into
// lines, and the preprocessing of a method before compilation.
#include <algorithm>
#include <cstring>
#include <string>

#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/object_parser.h"
#include "language/syntax/tokens/object_transform.h"
#include "language/syntax/tokens/preparation_errors.h"
#include "platform/basalt/vinline_string.h"

namespace {

// Turns a parse tree back into a flat token list and then into token lines. VTreeEmitter walks the
// tree depth first, writing each node's token plus the keywords, parentheses, separators and end
// tokens its kind implies; a node flagged as a statement end gets one more end token after its
// body. CreateTokens emits into the parser's scratch vector, then feeds a formula builder, closing
// a line at each end token and writing sequence tokens as empty error-character tokens.
// CreatePreprocessedMethodTokens chains Parse, the object-syntax rewrite and CreateTokens, and
// reports the line reached to the errors object when a step fails.
constexpr int32_t kMaxTextBytes = 255;

// Matches bytes of the form 10xxxxxx; UnicodeText moves a cut back past them so characters stay
// whole.
bool IsUTF8Continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Writes the tokens of a tree into a token list, one node kind at a time.
class VTreeEmitter {
 public:
  // tokens and count belong to the caller: writing starts at slot count, and count ends one past
  // the last token written.
  VTreeEmitter(std::vector<champoper>& tokens, int32_t& count, bool headerOnly)
      : fTokens(tokens), fCount(count), fHeaderOnly(headerOnly) {}

  void Node(const VQ7ParseTreeNode* node);

 private:
  // The next slot of the list, zeroed. (Tokens are built in place: the emitter recurses as deep as
  // the tree, so its frames hold no token.)
  champoper& Next() {
    // A negative start count is treated as 0.
    if (fCount < 0) fCount = 0;
    // The vector grows one slot at a time once writing passes its end; slots already there beyond
    // count are overwritten when reached.
    if (size_t(fCount) >= fTokens.size()) fTokens.resize(size_t(fCount) + 1);
    champoper& slot = fTokens[size_t(fCount++)];
    std::memset(&slot, 0, sizeof slot);
    return slot;
  }
  void Token(const champoper& token) { Next() = token; }
  // A token the emitter makes: every byte but the kind is zero.
  void Kind(uint8_t kind) { Next().kind = kind; }
  // A missing child (index out of range) emits nothing, so optional parts need no check by the
  // callers.
  void Child(const VQ7ParseTreeNode* node, int32_t index) {
    if (const VQ7ParseTreeNode* child = node->GetChild(index)) Node(child);
  }
  // "(" child ")"
  void Parenthesised(const VQ7ParseTreeNode* node, int32_t index) {
    Kind(kToken_OpenParen);
    Child(node, index);
    Kind(kToken_CloseParen);
  }
  void UnicodeText(const champoper& token);
  void Body(const VQ7ParseTreeNode* node);

  std::vector<champoper>& fTokens;
  int32_t& fCount;
  const bool fHeaderOnly;
};

void VTreeEmitter::Node(const VQ7ParseTreeNode* node) {
  if (!node) return;
  Body(node);
  if (node->IsStatementEnd()) Kind(kToken_End);
}

void VTreeEmitter::Body(const VQ7ParseTreeNode* node) {
  const int32_t children = node->GetChildCount();
  const uint8_t kind = node->GetKind();
  // Statements and structural nodes are laid out in this switch; any other kind breaks out to the
  // generic operator layout below.
  switch (kind) {
    case kToken_Command:
    case kToken_ProjectMethod:
    case kToken_PluginCommand:
      Token(node->GetToken());
      // The argument list gets parentheses only when it has at least one argument, so a call
      // without arguments emits no empty pair.
      if (children == 1 && node->GetChild(0)->GetChildCount() > 0) Parenthesised(node, 0);
      return;
    case kToken_Constant:
      // Unicode constants are rewritten as UTF-8 text constants split into pieces of at most 255
      // bytes.
      if (node->GetToken().payload[0] == kTokenConst_Unicode) {
        UnicodeText(node->GetToken());
      } else {
        Token(node->GetToken());
      }
      return;
    case kToken_OpenParen:
      Parenthesised(node, 0);
      return;
    case kToken_End:
      return;
    case kToken_While:
      Kind(kToken_While);
      Parenthesised(node, 0);
      Kind(kToken_End);
      // With headerOnly the body and the end-while line are left out, leaving the single header
      // line.
      if (!fHeaderOnly) {
        Child(node, 1);
        Kind(kToken_EndWhile);
        Kind(kToken_End);
      }
      return;
    case kToken_If:
      Kind(kToken_If);
      Parenthesised(node, 0);
      Kind(kToken_End);
      // An if without a body child stops after its header line, with no end-if line.
      if (children < 2) return;
      Child(node, 1);
      if (children >= 3) {
        Kind(kToken_Else);
        Kind(kToken_End);
        Child(node, 2);
      }
      Kind(kToken_EndIf);
      Kind(kToken_End);
      return;
    case kToken_CaseOf:
      Kind(kToken_CaseOf);
      if (children == 0) {
        Kind(kToken_End);
        return;
      }
      // When child 0 is a list, no end token follows the case-of keyword here: the list's nodes
      // come first and child 1 follows; otherwise the keyword line is closed and child 0 follows
      // it.
      if (node->GetChild(0)->GetKind() == kNode_List) {
        Child(node, 0);
        Child(node, 1);
        if (children >= 3) {
          Kind(kToken_Else);
          Kind(kToken_End);
          Child(node, 2);
        }
      } else {
        Kind(kToken_End);
        Child(node, 0);
        if (children >= 2) {
          Kind(kToken_Else);
          Kind(kToken_End);
          Child(node, 1);
        }
      }
      Kind(kToken_EndCase);
      Kind(kToken_End);
      return;
    case kToken_CaseColon:
      Kind(kToken_CaseColon);
      Parenthesised(node, 0);
      Kind(kToken_End);
      Child(node, 1);
      return;
    case kToken_Comment:
    case kToken_SQLCode:
      Token(node->GetToken());
      return;
    case kToken_For:
      Kind(kToken_For);
      Kind(kToken_OpenParen);
      Child(node, 0);
      Kind(kToken_Separator);
      Child(node, 1);
      // The child count tells which parts exist: in full mode the last child is the body, so 4
      // children emit the end value and 5 also the step; in header-only mode no body child is
      // counted, so 3 children emit the end value and 4 also the step.
      if (children >= 4 || (children == 3 && fHeaderOnly)) {
        Kind(kToken_Separator);
        Child(node, 2);
      }
      if (children >= 5 || (children == 4 && fHeaderOnly)) {
        Kind(kToken_Separator);
        Child(node, 3);
      }
      Kind(kToken_CloseParen);
      Kind(kToken_End);
      if (!fHeaderOnly) {
        // The body is the last child whatever the count.
        Child(node, children - 1);
        Kind(kToken_EndFor);
        Kind(kToken_End);
      }
      return;
    case kToken_Repeat:
      Kind(kToken_Repeat);
      Kind(kToken_End);
      // A repeat without children gives only its keyword line; with one child the body follows
      // with no until line.
      if (children == 0) return;
      Child(node, 0);
      if (children >= 2) {
        Kind(kToken_Until);
        Parenthesised(node, 1);
        Kind(kToken_End);
      }
      return;
    case kToken_Until:
      Kind(kToken_Until);
      Parenthesised(node, 0);
      Kind(kToken_End);
      return;
    case kToken_BeginSQL:
      Kind(kToken_BeginSQL);
      Kind(kToken_End);
      if (fHeaderOnly) return;
      // Each SQL line gets an end token of its own, after any end its statement-end flag adds.
      if (const VQ7ParseTreeNode* lines = node->GetChild(0)) {
        for (const VQ7ParseTreeNode* item : lines->GetChildren()) {
          Node(item);
          Kind(kToken_End);
        }
      }
      Kind(kToken_EndSQL);
      Kind(kToken_End);
      return;
    case kNode_List:
      for (const VQ7ParseTreeNode* child : node->GetChildren()) Node(child);
      return;
    case kNode_Arguments:
      for (int32_t i = 0; i < children; ++i) {
        if (i > 0) Kind(kToken_Separator);
        Child(node, i);
      }
      return;
    case kToken_Member:
      // A zero first payload byte marks the member-access node the rules make (empty name); any
      // other member token is written as read.
      if (node->GetToken().payload[0] == 0) {
        // Member access: the object, then the member token.
        Child(node, 0);
        Child(node, 1);
      } else {
        Token(node->GetToken());
      }
      return;
    case kToken_EndWhile:
    case kToken_Else:
    case kToken_EndIf:
    case kToken_EndCase:
    case kToken_EndFor:
    case kToken_EndUse:
      Token(node->GetToken());
      return;
    case kNode_Call:
      Child(node, 0);
      Parenthesised(node, 1);
      return;
    case kNode_Sequence:
      for (int32_t i = 0; i < children; ++i) {
        Child(node, i);
        // Statements are kept apart by kind-48 tokens and the last one is closed by an end token,
        // so 3 children emit c0, 48, c1, 48, c2, end.
        Kind(i + 1 < children ? uint8_t(kNode_Sequence) : uint8_t(kToken_End));
      }
      return;
    case kToken_Use:
      Kind(kToken_Use);
      Parenthesised(node, 0);
      Kind(kToken_End);
      // A use line read alone has no block: its header line only.
      if (!fHeaderOnly && children >= 2) {
        Child(node, 1);
        Kind(kToken_EndUse);
        Kind(kToken_End);
      }
      return;
    default:
      break;
  }
  // Generic layout: more than two children emits nothing; two are written infix (left, token,
  // right); zero or one are written prefix (token, then the child if any).
  if (children > 2) return;
  if (children == 2) {
    Child(node, 0);
    Token(node->GetToken());
    Child(node, 1);
  } else {
    Token(node->GetToken());
    Child(node, 0);
  }
  // Bracket, string-subscript and subscript openers get their closing token after the content.
  switch (kind) {
    case kToken_LeftBracket: Kind(kToken_RightBracket); break;
    case kToken_LeftString: Kind(kToken_RightString); break;
    case kToken_LeftSubscript: Kind(kToken_RightSubscript); break;
    default: break;
  }
}

// A text held as an inline string: its UTF-8 form in texts of at most 255 bytes, cut between
// characters and joined by operator 0, as token lines hold a long text.
void VTreeEmitter::UnicodeText(const champoper& token) {
  const std::string utf8 = kelp::VInlineString::ToString(token.payload + 2).ToUTF8();
  size_t position = 0;
  // A do-while, so an empty text still emits one text constant of length 0.
  do {
    // For a 300-byte text whose byte 255 continues a character starting at byte 254, the first
    // piece shrinks to 254 bytes and the second holds the remaining 46.
    size_t length = std::min(utf8.size() - position, size_t(kMaxTextBytes));
    if (position + length < utf8.size()) {
      while (length > 0 && IsUTF8Continuation(uint8_t(utf8[position + length]))) --length;
      // When no character boundary lies in the 255 bytes, the full 255 are taken anyway.
      if (length == 0) length = std::min(utf8.size() - position, size_t(kMaxTextBytes));
    }
    // Pieces after the first are joined by an operation token whose payload is all zero, that is
    // operator 0.
    if (position > 0) Kind(kToken_Operation);  // operator 0
    champoper& text = Next();
    text.kind = kToken_Constant;
    text.flag = token.flag;
    text.payload[0] = kTokenConst_Text;
    // Byte 2 holds the piece length, at most 255 so it fits a byte; the text bytes start at byte
    // 3.
    text.payload[2] = uint8_t(length);
    std::memcpy(text.payload + 3, utf8.data() + position, length);
    position += length;
  } while (position < utf8.size());
}

}  // namespace

void VQ7Parser::ToTokenList(const VQ7ParseTreeNode* node, std::vector<champoper>& tokens, int32_t& count,
                            bool headerOnly) {
  VTreeEmitter(tokens, count, headerOnly).Node(node);
}

VQ7Tokens* VQ7Parser::CreateTokens(const VQ7ParseTreeNode* node, int32_t lines, int32_t* failedLine) {
  int32_t count = 0;
  // Header-only emission is chosen exactly when one line is asked for.
  ToTokenList(node, fScratch, count, lines == 1);
  VQ7Tokens* result = VQ7Tokens::Create();
  // line is one more than the lines written, so on failure it names the line that could not be
  // closed.
  int32_t line = 1;
  bool written = true;
  if (result) {
    VQ7FormulaBuilder builder;
    bool open = false;
    // The builder is cleared even when building fails; a failed build or add makes the loop stop
    // at the next check.
    auto close = [&]() {
      calcrec** formula = builder.Create();
      builder.Clear();
      open = false;
      if (!formula || !result->AddLine(formula)) return false;
      ++line;
      return true;
    };
    for (int32_t i = 0; i < count && written; ++i) {
      const champoper& token = fScratch[size_t(i)];
      if (token.kind == kToken_End) {
        written = close();
      } else if (token.kind == kNode_Sequence) {
        // Statements sharing a line are kept apart by an error-character token with an empty text.
        champoper separator;
        std::memset(&separator, 0, sizeof separator);
        separator.kind = kToken_ErrorChars;
        written = builder.Put(separator);
        open = true;
      } else {
        written = builder.Put(token);
        open = true;
      }
    }
    // Tokens after the last end still form a final line; a list ending with an end leaves nothing
    // open and adds no empty line.
    if (written && open) written = close();
  }
  // On failure the partial token object is released; if Create itself failed, failedLine receives
  // 1.
  if (result && written) return result;
  if (result) result->Release();
  if (failedLine) *failedLine = line;
  return nullptr;
}

VQ7Tokens* VQ7Parser::CreatePreprocessedMethodTokens(int32_t methodId, const VQ7Tokens* tokens, int32_t lines,
                                                     IQ7PreparationErrors* errors) {
  int32_t errorLine = 0;
  if (VQ7ParseTreeNode* root = Parse(tokens)) {
    VQ7ObjectSyntaxToCommandsTransform transform(this);
    // The transform takes the root by address, so it may replace the root node.
    if (transform(&root)) {
      if (VQ7Tokens* result = CreateTokens(root, lines, &errorLine)) return result;
    } else {
      errorLine = transform.GetRefusedLine();
    }
  } else {
    // When parsing fails, the line is how far the parser's line counter went.
    errorLine = fConfig ? fConfig->lineCounter : 0;
  }
  // Every failure path gives the same unreadable-method report; only the line differs.
  if (errors) errors->AddUnreadableMethod(methodId, errorLine);
  return nullptr;
}
