#include "language/syntax/tokens/formula_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/value/formula_utilities.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/token_strings.h"
#include "platform/os/handles.h"
#include "structure/strata_table_proxy.h"
#include "testing/support/structure/structure_test_support.h"

namespace {

// What the tokenizer of these tests was asked, and whether it should fail.
struct TokenizerCall {
  std::string text;
  VStrataTableProxy* table;
  VQ7Database* database;
  bool webOnly;
  bool virtualStructure;
};
std::vector<TokenizerCall> gCalls;
bool gFailNext = false;

// Makes a formula of one comment holding the text, so that tests can tell formulas apart.
calcrec** TestTokenize(VStrataTableProxy* table, const kelp::VString& text, VQ7Database* database, bool webOnly,
                       bool virtualStructure) {
  gCalls.push_back({text.ToUTF8(), table, database, webOnly, virtualStructure});
  if (gFailNext) {
    gFailNext = false;
    return nullptr;
  }
  VQ7FormulaBuilder builder;
  builder.PutComment(text);
  return builder.Create();
}

std::string TextOf(calcrec** formula) {
  if (!formula) return "(null)";
  VQ7TokenIterator it(formula);
  kelp::VString text;
  TokenStringToVString(it->payload + 2, text);
  return text.ToUTF8();
}

VQ7Database* const kDatabase = reinterpret_cast<VQ7Database*>(0x1000);

class FormulaCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    gFailNext = false;
    fPrevious = SetFormulaTokenizer(TestTokenize);
    fHandlesBefore = os::LiveHandleCount();
  }
  void TearDown() override {
    SetFormulaTokenizer(fPrevious);
    // Every formula a cache made is gone with the cache.
    EXPECT_EQ(fHandlesBefore, os::LiveHandleCount());
  }

  calcrec** Get(VQ7FormulaCache& cache, const char* text, VStrataTableProxy* table = nullptr, bool webOnly = false) {
    return cache.GetFormula(table, kelp::VString(text), webOnly);
  }

  FormulaTokenizerProc fPrevious = nullptr;
  int64_t fHandlesBefore = 0;
};

}  // namespace

TEST_F(FormulaCacheTest, LeastRecentlyUsedFormulaLeaves) {
  VQ7FormulaCache cache(kDatabase, 2, false);
  calcrec** a = Get(cache, "A");
  calcrec** b = Get(cache, "B");
  EXPECT_EQ(a, Get(cache, "A"));
  calcrec** c = Get(cache, "C");
  EXPECT_EQ(3u, gCalls.size());
  EXPECT_EQ(2, cache.GetCount());

  // A and C are held; B left and comes back tokenized anew, pushing A out.
  EXPECT_EQ(a, Get(cache, "A"));
  EXPECT_EQ(c, Get(cache, "C"));
  EXPECT_EQ(3u, gCalls.size());
  calcrec** b2 = Get(cache, "B");
  EXPECT_EQ(4u, gCalls.size());
  EXPECT_NE(nullptr, b2);
  EXPECT_EQ(c, Get(cache, "C"));
  EXPECT_EQ(4u, gCalls.size());
  Get(cache, "A");
  EXPECT_EQ(5u, gCalls.size());

  // Formulas that left the cache stay valid while it lives.
  EXPECT_EQ("A", TextOf(a));
  EXPECT_EQ("B", TextOf(b));
}

TEST_F(FormulaCacheTest, TablesAndTheWebMarkMakeEntriesOfTheirOwn) {
  structure_test::TestDatabase db({{"Invoices", {{"Number", kStrataField_Long}}}, {"Lines", {{"Qty", kStrataField_Word}}}},
                                  false);
  ASSERT_TRUE(db.IsReady());
  VStrataTableProxy* invoices = db.Table("Invoices");
  VStrataTableProxy* lines = db.Table("Lines");
  VQ7FormulaCache cache(kDatabase, 10, true);
  calcrec** plain = Get(cache, "x");
  calcrec** forInvoices = Get(cache, "x", invoices);
  calcrec** forLines = Get(cache, "x", lines);
  calcrec** web = Get(cache, "x", nullptr, true);
  calcrec** webForInvoices = Get(cache, "x", invoices, true);
  // A text that itself ends the way a key of the web or of a table does is still another entry.
  calcrec** lookalike = Get(cache, "x\r*");
  calcrec** tableLookalike = Get(cache, "x\rInvoices");
  std::vector<calcrec**> all = {plain, forInvoices, forLines, web, webForInvoices, lookalike, tableLookalike};
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_NE(nullptr, all[i]);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(all[i], all[j]) << i << " " << j;
  }
  ASSERT_EQ(all.size(), gCalls.size());

  // The tokenizer is told the table, the database, the web restriction and the structure's names.
  EXPECT_EQ(nullptr, gCalls[0].table);
  EXPECT_EQ(invoices, gCalls[1].table);
  EXPECT_EQ(lines, gCalls[2].table);
  EXPECT_FALSE(gCalls[0].webOnly);
  EXPECT_TRUE(gCalls[3].webOnly);
  EXPECT_TRUE(gCalls[4].webOnly);
  EXPECT_FALSE(gCalls[5].webOnly);
  for (const TokenizerCall& call : gCalls) {
    EXPECT_EQ(kDatabase, call.database);
    EXPECT_TRUE(call.virtualStructure);
  }

  // Each is found again under its own key.
  EXPECT_EQ(web, Get(cache, "x", nullptr, true));
  EXPECT_EQ(forLines, Get(cache, "x", lines));
  EXPECT_EQ(plain, Get(cache, "x"));
  EXPECT_EQ(all.size(), gCalls.size());
}

TEST_F(FormulaCacheTest, TokenizingFailureChangesNothing) {
  VQ7FormulaCache cache(kDatabase, 2, false);
  Get(cache, "A");
  calcrec** b = Get(cache, "B");
  gFailNext = true;
  EXPECT_EQ(nullptr, Get(cache, "bad"));
  EXPECT_EQ(2, cache.GetCount());
  // A is still the least recently used: it leaves first.
  Get(cache, "C");
  size_t calls = gCalls.size();
  EXPECT_EQ(b, Get(cache, "B"));
  EXPECT_EQ(calls, gCalls.size());
  Get(cache, "A");
  EXPECT_EQ(calls + 1, gCalls.size());
}

TEST_F(FormulaCacheTest, CapacityZeroAnswersNothingAndResizingEmpties) {
  VQ7FormulaCache off(kDatabase, 0, false);
  EXPECT_EQ(nullptr, Get(off, "A"));
  EXPECT_TRUE(gCalls.empty());

  VQ7FormulaCache cache(kDatabase, 3, false);
  calcrec** a = Get(cache, "A");
  Get(cache, "B");
  cache.Resize(3);
  EXPECT_EQ(2, cache.GetCount());
  EXPECT_EQ(a, Get(cache, "A"));
  cache.Resize(5);
  EXPECT_EQ(5, cache.GetCapacity());
  EXPECT_EQ(0, cache.GetCount());
  calcrec** again = Get(cache, "A");
  EXPECT_NE(a, again);
  EXPECT_EQ("A", TextOf(a));
  cache.Resize(0);
  EXPECT_EQ(nullptr, Get(cache, "A"));
}

TEST_F(FormulaCacheTest, WithoutATokenizerNothingIsCached) {
  SetFormulaTokenizer(nullptr);
  VQ7FormulaCache cache(kDatabase, 2, false);
  EXPECT_EQ(nullptr, Get(cache, "A"));
  EXPECT_EQ(0, cache.GetCount());
}
