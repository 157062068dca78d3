// The base context: one table context per table, the fall-backs to the inert context, the contexts'
// lifecycle, and the base answers of the engine operations.
#include "data/base_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "structure/strata_table_proxy.h"
#include "structure/structure_test_support.h"

using kelp::VRefPtr;

namespace {

// A table context that records what its base context asks of it.
class LoggingContext : public VDBTableContext {
 public:
  // Keeps its own copy of the base pointer for GetBaseContext and writes to the log shared with
  // the base. servesSubtables decides whether CreateSubTableContext hands back a context or null.
  LoggingContext(VDBBaseContext* base, VStrataTableProxy* table, std::string* log, bool servesSubtables)
      : VDBTableContext(base, table), fBase(base), fLog(log), fServesSubtables(servesSubtables) {}

  VDBBaseContext* GetBaseContext() const override { return fBase; }
  // Logs "sub <field>;" on every call, including when it returns null. A context it makes is built
  // with servesSubtables false, so it never makes one of its own.
  VDBTableContext* CreateSubTableContext(VStrataTableProxy* subtable, int16_t field) override {
    *fLog += "sub " + std::to_string(field) + ";";
    return fServesSubtables ? new LoggingContext(fBase, subtable, fLog, false) : nullptr;
  }
  void PopAllRecords() override { *fLog += "pop;"; }
  // Logs before calling the base version, so the entry appears even though the base class drops
  // this context during that call.
  void ReleaseDependencies() override {
    *fLog += "release;";
    VDBTableContext::ReleaseDependencies();
  }

 private:
  VDBBaseContext* fBase;
  std::string* fLog;
  bool fServesSubtables;
};

// A base context that serves the tables named in fServed with logging contexts.
class ServingBase : public VDBBaseContext {
 public:
  // log outlives the context: its table contexts write to it while the base class releases them.
  ServingBase(VQ7Database* database, std::string& log) : VDBBaseContext(database), fLog(log) {}
  // Logs "create <number>;" for every table it is asked for, before deciding. It serves a table
  // only when the table's UTF-8 name equals fServed exactly; any other table gets null, which the
  // base turns into the inert context.
  VDBTableContext* DoCreateTableContext(VStrataTableProxy* table) override {
    fLog += "create " + std::to_string(table->GetTableNumber()) + ";";
    kelp::VString name;
    table->GetName(name);
    if (name.ToUTF8() != fServed) return nullptr;
    return new LoggingContext(this, table, &fLog, fServesSubtables);
  }

  // Set by each test after construction and before the first GetTableContext call, because a
  // context is made only once per table.
  std::string fServed;
  bool fServesSubtables = false;
  // A reference to the fixture's string, so tests can read and clear it through the base.
  std::string& fLog;
};

class BaseContextTest : public ::testing::Test {
 protected:
  // Stops the test early when the test database could not be built, before any table lookup.
  void SetUp() override { ASSERT_TRUE(fDb.IsReady()); }
  // Field 2 of T is "Sub", so this is T's subtable T_Sub.
  VStrataTableProxy* Subtable() { return fDb.Table("T")->GetSubTable(2); }

  std::string fLog;
  // T has a Word field and a subtable field leading to T_Sub. T_Sub has a key field back to its
  // master and a Long field. U has only a Word field, so it is the table ServingBase does not
  // serve when fServed is "T".
  structure_test::TestDatabase fDb{{{"T", {{"Word", kStrataField_Word}, {"Sub", kStrataField_SubTable, 0, "T_Sub"}}},
                                    {"T_Sub", {{"Master", kStrataField_SubTableKey}, {"Qty", kStrataField_Long}}},
                                    {"U", {{"Word", kStrataField_Word}}}}};
};

// A lookup without the create flag makes nothing and calls nothing, so the log stays empty. The
// first lookup with the flag calls DoCreateTableContext once. Every later lookup, by pointer or by
// table number, answers that same context. A null table and the unknown number 999 answer null.
TEST_F(BaseContextTest, OneContextPerTableMadeOnFirstRequest) {
  auto base = VRefPtr<ServingBase>::Adopt(new ServingBase(fDb.Database(), fLog));
  base->fServed = "T";
  VStrataTableProxy* table = fDb.Table("T");
  EXPECT_EQ(base->GetTableContext(table, false), nullptr);
  EXPECT_EQ(base->fLog, "");
  VDBTableContext* context = base->GetTableContext(table, true);
  ASSERT_TRUE(context);
  EXPECT_EQ(base->GetTableContext(table, true), context);
  EXPECT_EQ(base->GetTableContext(table, false), context);
  EXPECT_EQ(base->GetTableContext(table->GetTableNumber(), false), context);
  // Exactly one "create" entry after four lookups shows the context is cached after its first
  // creation.
  EXPECT_EQ(base->fLog, "create " + std::to_string(table->GetTableNumber()) + ";");
  EXPECT_EQ(context->GetBaseContext(), base.Get());
  EXPECT_EQ(base->GetTableContext(nullptr, true), nullptr);
  EXPECT_EQ(base->GetTableContext(int16_t(999), true), nullptr);

  // A table the implementation cannot serve gets the inert context, once.
  VDBTableContext* inert = base->GetTableContext(fDb.Table("U"), true);
  // U's name does not match, so DoCreateTableContext returned null and the base substituted a
  // VDBTableContext_void that still points back to this base.
  ASSERT_TRUE(inert);
  EXPECT_NE(dynamic_cast<VDBTableContext_void*>(inert), nullptr);
  EXPECT_EQ(inert->GetBaseContext(), base.Get());
  EXPECT_EQ(base->GetTableContext(fDb.Table("U"), true), inert);

  // The retained form gives the caller a reference of its own.
  VDBTableContext* retained = base->RetainTableContext(table);
  // Release answering 1 shows the base keeps its own reference after the caller drops the extra
  // one.
  EXPECT_EQ(retained, context);
  EXPECT_EQ(retained->Release(), 1);
  EXPECT_EQ(base->RetainTableContext(nullptr), nullptr);
}

// Asking for a subtable first gets the master T's context (logged "create") and then asks it for
// field 2 (logged "sub 2"). When the master's context answers null, or the master is itself inert
// and is never asked, the subtable gets an inert context marked as a subtable.
TEST_F(BaseContextTest, ASubtableAsksItsMasterTablesContext) {
  struct Case {
    std::string served;
    bool servesSubtables;
    std::string log;  // what the base context asked, %n standing for T's number
    bool inert;
  };
  const std::string t = std::to_string(fDb.Table("T")->GetTableNumber());
  const std::vector<Case> cases = {
      {"T", true, "create " + t + ";sub 2;", false},   // the master's context makes it
      {"T", false, "create " + t + ";sub 2;", true},   // the master's context makes none
      {"", false, "create " + t + ";", true},          // the master itself is inert
  };
  // Each case uses a fresh base and a cleared log, so one case's cached contexts cannot leak into
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    fLog.clear();
    auto base = VRefPtr<ServingBase>::Adopt(new ServingBase(fDb.Database(), fLog));
    base->fServed = c.served;
    base->fServesSubtables = c.servesSubtables;
    VDBTableContext* context = base->GetTableContext(Subtable(), true);
    ASSERT_TRUE(context);
    EXPECT_EQ(base->fLog, c.log);
    EXPECT_EQ(dynamic_cast<VDBTableContext_void*>(context) != nullptr, c.inert);
    if (c.inert) {
      EXPECT_TRUE(context->IsSubTable());
    }
    // Both the subtable's context and the master's context are cached by the first request.
    EXPECT_EQ(base->GetTableContext(Subtable(), false), context);
    EXPECT_NE(base->GetTableContext(fDb.Table("T"), false), nullptr);
  }
}

// PopAllRecords and ReleaseDependencies reach every context; only T's exists here, so each logs
// once. Reinit clears both forced-link flags but keeps the contexts. After ReleaseDependencies the
// base holds no reference, so the Retain taken at 145 keeps the context alive until the Release
// that answers 0.
TEST_F(BaseContextTest, ContextsAreReinitialisedPoppedAndReleased) {
  auto base = VRefPtr<ServingBase>::Adopt(new ServingBase(fDb.Database(), fLog));
  base->fServed = "T";
  VDBTableContext* context = base->GetTableContext(fDb.Table("T"), true);
  // Cleared after creation so the log shows only what PopAllRecords triggers.
  base->fLog.clear();
  base->PopAllRecords();
  EXPECT_EQ(base->fLog, "pop;");

  base->SetForcedLinksAuto(true, true);
  base->Reinit();
  EXPECT_FALSE(base->GetForcedLinksAutoManyToOne());
  EXPECT_FALSE(base->GetForcedLinksAutoOneToMany());
  EXPECT_EQ(base->GetTableContext(fDb.Table("T"), false), context);

  context->Retain();
  base->fLog.clear();
  base->ReleaseDependencies();
  EXPECT_EQ(base->fLog, "release;");
  EXPECT_EQ(base->GetTableContext(fDb.Table("T"), false), nullptr);
  EXPECT_EQ(context->Release(), 0);
}

// A plain VDBBaseContext answers false or 0 to every transaction call and has no strata base
// context. T gets an inert context from it.
TEST_F(BaseContextTest, TheBaseClassHasNoTransaction) {
  auto base = VRefPtr<VDBBaseContext>::Adopt(new VDBBaseContext(fDb.Database()));
  EXPECT_FALSE(base->StartTransaction());
  EXPECT_EQ(base->GetTransactionLevel(), 0);
  EXPECT_FALSE(base->InTransaction());
  EXPECT_FALSE(base->CurrentTransActive());
  EXPECT_FALSE(base->CommitTransaction());
  EXPECT_FALSE(base->RollBackTransaction());
  EXPECT_EQ(base->GetStrataBaseContext(), nullptr);
  EXPECT_NE(dynamic_cast<VDBTableContext_void*>(base->GetTableContext(fDb.Table("T"), true)), nullptr);
}

}  // namespace
