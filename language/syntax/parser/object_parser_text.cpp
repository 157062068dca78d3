// VQ7Parser::Parse for text and VQ7Parser::ToString: the tokenizer and the tokens-to-text converter live
// here, above the token lines, so the text forms of the object-notation parser are built with them.
#include "language/syntax/parser/parser.h"
#include "language/syntax/parser/tokens_to_text.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/object_parser.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/token_strings.h"
#include "platform/basalt/vstring.h"

VQ7ParseTreeNode* VQ7Parser::Parse(const kelp::VString& text) {
  fConfig = std::make_unique<VQ7ParserConfig>(fDatabase);
  std::vector<champoper> tokens;
  {
    // Object notation is forced on whatever the database says.
    CParser tokenizer(false, fDatabase, false, nullptr, 1);
    tokenizer.Parse(nullptr, text, 0, nullptr);
    calcrec** line = tokenizer.GetBuilder().Create();
    if (line) {
      for (VQ7TokenIterator it(line); it.IsValid(); ++it) tokens.push_back(*it);
      DisposeFormula(line);
    }
  }
  fConfig->SetInput(tokens);
  return Run(Q7ObjectStartLine());
}

void VQ7Parser::ToString(const VQ7ParseTreeNode* node, kelp::VString& text, int32_t mode) {
  text.Clear();
  VQ7Tokens* tokens = CreateTokens(node, mode);
  if (!tokens) return;
  for (int32_t i = 1; i <= tokens->GetCount(); ++i) {
    for (VQ7TokenIterator it(tokens->GetLine(i)); it.IsValid(); ++it) {
      if (it->kind == kToken_Member) {
        kelp::VString name;
        TokenStringToVString(reinterpret_cast<const unsigned char*>(&*it) + kTokenOff_Name, name);
        text.AppendString(name);
      } else {
        uint32_t options = 0;
        CTokens2Text::ChampOperToString(nullptr, *it, text, options, nullptr);
      }
    }
    if (mode > 1) text.AppendUniChar(u'\n');
  }
  tokens->Release();
}
