// The database's extra properties: the type a structure's bag gives and the code stamps.
#include <gtest/gtest.h>

#include "platform/basalt/vvalue_bag.h"
#include "structure/q7_database.h"
#include "structure/strata_bag_keys.h"
#include "testing/support/structure/structure_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VValueBag;

// Each case fills a fresh bag, then checks both the returned type and the mode written through the
// pointer.
TEST(DatabaseExtraProperties, TypeFromBag) {
  struct Case {
    bool hasBag;
    bool source;
    // Every field is set on the bag even when hasBag is false; in that case the bag is not passed
    // and the defaults are read instead.
    kelp::sLONG sourceStamp, stamp32, stamp64, lastMode;
    int32_t type, mode;
  };
  const Case cases[] = {
      {false, true, 0, 0, 0, 0, 0, 0},  // no bag: every default
      {true, true, 0, 0, 0, 1, 0, 0},   // no key: source only
      {true, true, 7, 0, 7, 1, 2, 1},   // valid 64-bit code: the stored mode
      {true, true, 7, 7, 0, 1, 0, 0},   // only the 64-bit code counts
      {true, true, 7, 0, 6, 1, 0, 0},   // stale code
      {true, false, 7, 0, 6, 0, 1, 1},  // no source: compiled only, valid or not
  };
  for (const Case& c : cases) {
    auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
    StrataBagKeys::source_code_available.Set(bag.Get(), c.source);
    StrataBagKeys::source_code_stamp.Set(bag.Get(), c.sourceStamp);
    StrataBagKeys::intel_code_stamp.Set(bag.Get(), c.stamp32);
    StrataBagKeys::intel64_code_stamp.Set(bag.Get(), c.stamp64);
    StrataBagKeys::last_opening_mode.Set(bag.Get(), c.lastMode);
    // Starting at -1 shows that the call really wrote the mode, since no case expects -1.
    int32_t mode = -1;
    // The source stamp only tags failure messages.
    EXPECT_EQ(VQ7Database::GetDatabaseTypeFromBag(c.hasBag ? bag.Get() : nullptr, &mode), c.type) << c.sourceStamp;
    EXPECT_EQ(mode, c.mode) << c.sourceStamp;
  }
  // A null mode pointer is accepted and only the type is returned.
  EXPECT_EQ(VQ7Database::GetDatabaseTypeFromBag(nullptr, nullptr), 0);
}

TEST(DatabaseExtraProperties, CodeStampsOfAStructure) {
  // One table with one long field is enough for the database to have a base, so the bag is read
  // and written.
  structure_test::TestDatabase db({{"T", {{"A", kStrataField_Long}}}});
  VQ7Database* database = db.Database();
  auto copy = VRefPtr<VValueBag>::Adopt(database->CopyExtraProperties());
  ASSERT_TRUE(copy);
  StrataBagKeys::source_code_stamp.Set(copy.Get(), 7);
  database->SetExtraProperties(copy.Get());
  // Only the 64-bit stamp is set, so the 32-bit stamp stays unset and cannot match 7.
  database->SetCompiledCodeStamps(7, false, true);
  EXPECT_TRUE(database->ContainsValidCompiledCode(VQ7Database::kCompiledCode64));
  EXPECT_FALSE(database->ContainsValidCompiledCode(VQ7Database::kCompiledCode32));
  // 2 is neither arch constant, so it is rejected.
  EXPECT_FALSE(database->ContainsValidCompiledCode(2));
  int32_t mode = -1;
  // Source is available by default and the 64-bit code matches, which gives type 2.
  EXPECT_EQ(database->GetType(&mode), 2);
  // Invalidating the source makes the code stale; past the largest stamp it goes round to 1.
  EXPECT_EQ(database->InvalidateCompiledCode(), kelp::VE_OK);
  // The source stamp moved from 7 to 8, and the 64-bit stamp stays at 7.
  EXPECT_EQ(database->GetSourceCodeStamp(), 8u);
  EXPECT_FALSE(database->ContainsValidCompiledCode(VQ7Database::kCompiledCode64));
  copy = VRefPtr<VValueBag>::Adopt(database->CopyExtraProperties());
  // Stored as -1, the stamp reads back as the largest uint32_t.
  StrataBagKeys::source_code_stamp.Set(copy.Get(), kelp::sLONG(-1));
  database->SetExtraProperties(copy.Get());
  EXPECT_EQ(database->InvalidateCompiledCode(), kelp::VE_OK);
  // Landing on 1 rather than 0 keeps the stamp nonzero, which a compiled-code match needs.
  EXPECT_EQ(database->GetSourceCodeStamp(), 1u);
}

// Toggling the flag must leave the element's other attributes, the rest of the bag and the single
// journal element in place.
TEST(DatabaseExtraProperties, JournalFlagKeepsTheRestOfItsElementAndBag) {
  structure_test::TestDatabase db({{"T", {{"A", kStrataField_Long}}}});
  VQ7Database* database = db.Database();
  EXPECT_FALSE(database->GetStructJournalFlagEnabled());  // no element yet
  auto copy = VRefPtr<VValueBag>::Adopt(database->CopyExtraProperties());
  StrataBagKeys::source_code_stamp.Set(copy.Get(), 12);
  auto journal = VRefPtr<VValueBag>::Adopt(copy->RetainUniqueElement(StrataBagKeys::journal_file.GetName(), true));
  // An unrelated attribute whose survival is checked after every toggle.
  journal->SetAttribute(kelp::VString("filepath"), kelp::VString("/tmp/x.journal"));
  database->SetExtraProperties(copy.Get());
  EXPECT_FALSE(database->GetStructJournalFlagEnabled());  // an element without the attribute
  // True, false, true covers both directions and setting a value again after it has changed.
  for (bool enabled : {true, false, true}) {
    database->SetStructJournalFlagEnabled(enabled);
    EXPECT_EQ(database->GetStructJournalFlagEnabled(), enabled);
    auto bag = VRefPtr<VValueBag>::Adopt(database->RetainExtraProperties());
    ASSERT_TRUE(bag);
    EXPECT_EQ(database->GetSourceCodeStamp(), 12u);
    const VValueBag* element = bag->GetUniqueElement(StrataBagKeys::journal_file.GetName());
    ASSERT_TRUE(element);
    kelp::VString path;
    EXPECT_TRUE(element->GetString(kelp::VString("filepath"), path));
    EXPECT_EQ(path.ToUTF8(), "/tmp/x.journal");
    const kelp::VBagArray* elements = bag->GetElements(StrataBagKeys::journal_file.GetName());
    // Exactly one journal element: setting the flag reuses the existing element instead of adding
    // another.
    EXPECT_EQ(elements ? elements->size() : 0u, 1u);
  }
  // Without a base nothing is read or written.
  VRefPtr<VQ7Database> closed = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  // A default-constructed database has no base, so this set returns early and the read below finds
  // no bag.
  closed->SetStructJournalFlagEnabled(true);
  EXPECT_FALSE(closed->GetStructJournalFlagEnabled());
}

}  // namespace
