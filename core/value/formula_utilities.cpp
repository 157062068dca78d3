// Formula utilities: tokenizing through the installed parser.
#include "core/value/formula_utilities.h"

#include <atomic>

namespace {

// Starts null, so wTokenize answers null until a parser installs itself; being atomic, it can be
// installed and read from different threads.
std::atomic<FormulaTokenizerProc> gTokenizer{nullptr};

}  // namespace

calcrec** wTokenize(VStrataTableProxy* table, const kelp::VString& text, VQ7Database* database,
                    bool webMethodsOnly, bool virtualStructure) {
  // The acquire load pairs with the release half of the exchange.
  FormulaTokenizerProc tokenizer = gTokenizer.load(std::memory_order_acquire);
  if (!tokenizer) return nullptr;
  return tokenizer(table, text, database, webMethodsOnly, virtualStructure);
}

FormulaTokenizerProc SetFormulaTokenizer(FormulaTokenizerProc tokenizer) {
  return gTokenizer.exchange(tokenizer, std::memory_order_acq_rel);
}
