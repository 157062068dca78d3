// VQ7Parser::Parse for text: the tokenizer lives here, above the token lines, so the text form of the
// object-notation parser is built with it.
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/object_parser.h"
#include "language/syntax/tokens/token_line.h"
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
