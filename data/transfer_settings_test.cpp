// The gathered pairs of the array and selection transfers: which arrays a field accepts, what a
// refused or mismatched pair leaves, and the release of the gathered sources.
#include "data/transfer_settings.h"

#include <gtest/gtest.h>

#include "core/value/array_elements.h"
#include "data/base_context.h"
#include "data/value_proxies.h"
#include "platform/basalt/verror.h"
#include "structure/structure_test_support.h"

using kelp::VRefPtr;

namespace {

// A value source over an array of the test.
struct ArrayCell {
  // Because cell is declared before source, it is built first as an empty undefined value, and
  // only then is source pointed at it; the body then turns cell into an array of size elements and
  // expects NewArray to return 0.
  ArrayCell(uint8_t kind, int32_t size) : source(&cell, kDSOption_Convert, false) {
    EXPECT_EQ(NewArray(cell, kind, 0, size), 0);
  }
  // The body frees the array held by cell; the members themselves are destroyed after it.
  ~ArrayCell() { effcv(cell); }
  ChampVar cell = [] {
    ChampVar empty;
    BuildEmptyCV(kCV_Undefined, 0, empty);
    return empty;
  }();
  VDataSource_value source;
};

class TransferSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fDb.IsReady()); }
  // The table T has five fields, numbered 1 to 5 in the order listed (Long, Text, Blob, Real,
  // Picture); the cases below address them by these numbers.
  structure_test::TestDatabase fDb{{{"T",
                                     {{"Long", kStrataField_Long},
                                      {"Text", kStrataField_Text},
                                      {"Blob", kStrataField_Blob},
                                      {"Real", kStrataField_Real},
                                      {"Picture", kStrataField_Picture}}}}};
};

TEST_F(TransferSettingsTest, WhichArraysAFieldAccepts) {
  VStrataTableProxy* table = fDb.Table("T");
  ArrayCell longs(kCV_LongintArray, 2), texts(kCV_UnicodeArray, 2), pictures(kCV_PictureArray, 2),
      reals(kCV_RealArray, 2);
  // For each case, error is what Add must return: 0 means accepted and adds exactly one entry,
  // while any other value leaves the settings empty.
  struct Case {
    const char* what;
    VDataSource* source;
    int16_t field;
    int16_t error;
  } cases[] = {
      {"no array", nullptr, 1, 52},
      {"longint field, longint array", &longs.source, 1, 0},
      {"longint field, text array", &texts.source, 1, 73},
      {"real field, text array", &texts.source, 4, 73},
      {"text field, longint array", &longs.source, 2, 52},
      {"text field, text array", &texts.source, 2, 0},
      {"BLOB field, picture array", &pictures.source, 3, 0},
      {"BLOB field, real array", &reals.source, 3, 52},
      {"picture field, picture array", &pictures.source, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VArrayToSelectionSettings settings;
    EXPECT_EQ(settings.Add(c.source, table, c.field), c.error);
    EXPECT_EQ(settings.GetEntries().size(), c.error == 0 ? 1u : 0u);
  }
  // The selection-to-array direction refuses only a missing source at Add time; whether the array
  // type fits the field is checked when the transfer is performed.
  VSelectionToArraySettings selection;
  EXPECT_EQ(selection.Add(nullptr, table, 1), 52);
  EXPECT_EQ(selection.Add(&texts.source, table, 1), 0);  // checked when performed
  EXPECT_EQ(selection.Add(&longs.source, table, 0), 0);  // the record numbers
  EXPECT_EQ(selection.GetEntries().size(), 2u);
}

TEST_F(TransferSettingsTest, GatheredSourcesAreHeldUntilCleared) {
  VStrataTableProxy* table = fDb.Table("T");
  ArrayCell longs(kCV_LongintArray, 3);
  {
    VArrayToSelectionSettings settings;
    // The cell itself holds one reference to source, and each of the three Adds takes one more, so
    // the count is 1 + 3 = 4; Clear brings it back to 1.
    for (int n = 0; n < 3; ++n) ASSERT_EQ(settings.Add(&longs.source, table, 1), 0);
    EXPECT_EQ(longs.source.GetRefCount(), 4);
    settings.Clear();
    EXPECT_EQ(longs.source.GetRefCount(), 1);
    EXPECT_TRUE(settings.GetEntries().empty());
    // The settings stay usable after Clear; this last entry is released by the destructor at the
    // end of the scope.
    ASSERT_EQ(settings.Add(&longs.source, table, 1), 0);
  }
  EXPECT_EQ(longs.source.GetRefCount(), 1);  // the destructor clears too
}

TEST_F(TransferSettingsTest, ArraysOfDifferentSizesWriteNothing) {
  VStrataTableProxy* table = fDb.Table("T");
  ArrayCell three(kCV_LongintArray, 3), four(kCV_LongintArray, 4);
  VArrayToSelectionSettings settings;
  EXPECT_FALSE(settings.Perform(nullptr, true, false));  // nothing gathered
  // Each array is accepted on its own: three elements for the Long field and four for the Real
  // field. The size mismatch is only detected by Perform.
  ASSERT_EQ(settings.Add(&three.source, table, 1), 0);
  ASSERT_EQ(settings.Add(&four.source, table, 4), 0);
  // The error context is cleared so that GetLast returns the error posted by this Perform.
  kelp::GetCurrentErrorContext().Clear();
  EXPECT_FALSE(settings.Perform(nullptr, true, false));
  kelp::VErrorBase* error = kelp::GetCurrentErrorContext().GetLast();
  ASSERT_TRUE(error);
  EXPECT_EQ(int16_t(error->GetNumber()), 74);
  kelp::GetCurrentErrorContext().Clear();
  EXPECT_EQ(GetArraySize(three.cell), 3);
  EXPECT_EQ(GetArraySize(four.cell), 4);
  EXPECT_EQ(settings.GetEntries().size(), 2u);  // clearing is the command's
}

// The base context's Reinit empties both gathered lists, drops their references to the source, and
// resets the query settings to their defaults.
TEST_F(TransferSettingsTest, TheProcessKeepsThemUntilReinit) {
  ArrayCell longs(kCV_LongintArray, 3);
  // Adopt takes over the reference the new object starts with, so base holds the only one.
  auto base = VRefPtr<VDBBaseContext>::Adopt(new VDBBaseContext(fDb.Database()));
  ASSERT_EQ(base->GetArrayToSelectionSettings().Add(&longs.source, fDb.Table("T"), 1), 0);
  ASSERT_EQ(base->GetSelectionToArraySettings().Add(&longs.source, fDb.Table("T"), 0), 0);
  base->GetQuerySettings().SetContainerSet(kelp::VString("Found"));
  base->GetQuerySettings().SetLimit(5);
  base->Reinit();
  EXPECT_TRUE(base->GetArrayToSelectionSettings().GetEntries().empty());
  EXPECT_TRUE(base->GetSelectionToArraySettings().GetEntries().empty());
  EXPECT_EQ(longs.source.GetRefCount(), 1);
  EXPECT_EQ(base->GetQuerySettings().GetDestination(), kQueryDest_CurrentSelection);
  EXPECT_EQ(base->GetQuerySettings().GetLimit(), 0);
  // Called explicitly before base goes out of scope.
  base->ReleaseDependencies();
}

}  // namespace
