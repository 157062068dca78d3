// Fuzzes method text into token lines and back: random text (UTF-8, split into physical lines at
// carriage returns, with continued lines and SQL blocks) becomes a method; every line must read back
// to its exact end, and the canonical text of a line, once parsed, must print to a text that parses
// to the same tokens and prints to itself (lines holding unreadable characters keep their raw text
// and are not compared, nor are comments and SQL lines; reals compare by their 13-digit text). The
// first byte chooses object notation and the current table.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "fuzz/fuzz_language.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/parser/tokens_to_text.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"

namespace {

VQ7Database* gPlain = nullptr;
VQ7Database* gDot = nullptr;
VStrataTableProxy* gTable = nullptr;

// The tokens of a line without their flag bytes (line-break marks and statement marks are about the
// source's layout, not its meaning); false when the line holds tokens that are not compared.
bool Comparable(calcrec** line, std::vector<uint8_t>& out) {
  for (VQ7TokenIterator it(line); it.IsValid(); ++it) {
    uint8_t kind = it->kind;
    if (kind == kToken_ErrorChars || kind == kToken_SQLCode || kind == kToken_BeginSQL || kind == kToken_EndSQL ||
        kind == kToken_Comment)
      return false;
    const uint8_t* token = GetTokenBytes(line) + it.GetPosition();
    out.push_back(kind);
    if (kind == kToken_Constant && token[2] == kTokenConst_Real) {
      // Reals are written with 13 significant digits: they compare by their text.
      kelp::VString text;
      FormatConstantData(*it, text);
      std::string digits = text.ToUTF8();
      out.insert(out.end(), digits.begin(), digits.end());
      continue;
    }
    out.insert(out.end(), token + 2, token + (it.GetNextPosition() - it.GetPosition()));
  }
  return true;
}

kelp::VString Print(calcrec** line, VStrataTableProxy* table) {
  CTokens2Text printer(line, table, false, false, false);
  kelp::VString text;
  printer.GetText(text);
  return text;
}

calcrec** Reparse(VQ7Database* database, VStrataTableProxy* table, const kelp::VString& text) {
  CParser parser(true, database, false, nullptr, 0);
  parser.Parse(table, text, 0, nullptr);
  return parser.GetBuilder().Create();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadLanguageForFuzzing();
  gPlain = MakeFuzzDatabase(false, &gTable);
  gDot = MakeFuzzDatabase(true, &gTable);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t mode = data[0];
  VQ7Database* database = (mode & 1) ? gDot : gPlain;
  VStrataTableProxy* table = (mode & 2) ? gTable : nullptr;
  VQ7Database::SetApplicationDatabase(database);
  kelp::VString text;
  text.FromUTF8(std::string(reinterpret_cast<const char*>(data + 1), size - 1));

  VQ7Tokens* tokens = VQ7Tokens::CreateTokens(database, nullptr, false, table, text);
  if (!tokens) return 0;
  for (int32_t i = 1; i <= tokens->GetCount(); ++i) {
    calcrec** line = tokens->GetLine(i);
    if (!ReadsToItsEnd(line)) std::abort();
    // The canonical text of the line, once parsed, prints to a text that reads back to the same
    // tokens and prints to itself. (The line itself may hold names the lexer accepts but that run into the
    // next token once printed, such as a variable "b:" before "=": those read back as the printed
    // text says.)
    kelp::VString printed = Print(line, table);
    calcrec** once = Reparse(database, table, printed);
    if (!once) continue;
    kelp::VString reprinted = Print(once, table);
    calcrec** twice = Reparse(database, table, reprinted);
    std::vector<uint8_t> first, second;
    if (twice && Comparable(once, first) && Comparable(twice, second) && (second != first || !(Print(twice, table) == reprinted))) {
      std::fprintf(stderr, "printed line %d does not read back: %s / %s\n", int(i), printed.ToUTF8().c_str(),
                   reprinted.ToUTF8().c_str());
      std::abort();
    }
    DisposeFormula(once);
    DisposeFormula(twice);
  }
  kelp::VString back;
  VQ7Tokens::tabcalchandleToText(tokens->GetLines(), tokens->GetCount(), table, tokens->GetVersion(), back);
  tokens->Release();
  VQ7Database::SetApplicationDatabase(nullptr);
  return 0;
}
