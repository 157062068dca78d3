/*
 * Tests the entry-attribute record: newsatt makes a 68-byte record of defaults or a copy of
 * another, delchecksatt frees a record whose checked options all hold their defaults and keeps it
 * otherwise, and delsatt frees a kept record. Copies duplicate the record's list pointers, and
 * frees release them, through the callbacks given to SetEntryListHandlers. The fixture's callbacks
 * make and delete VTree objects, whose live set lets each test count lists and lets TearDown catch
 * a leak.
 */
#include "forms/document/entry_attributes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "core/text/legacy_handles.h"

// The tests' own list objects: a value and a count of the live ones.
class VTree {
 public:
  // Each instance registers itself here and leaves on destruction, so sLive's size counts the
  // lists alive.
  explicit VTree(int value) : fValue(value) { sLive.insert(this); }
  ~VTree() { sLive.erase(this); }
  int fValue;
  static std::set<VTree*> sLive;
};
std::set<VTree*> VTree::sLive;

namespace {

class EntryAttributes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every list a record copies or frees goes through these callbacks, so each one shows up in
    // sLive.
    SetEntryListHandlers([](const VTree* source) { return new VTree(source->fValue); },
                         [](VTree* list) { delete list; });
  }
  void TearDown() override {
    // Resetting the handlers keeps them from outliving the fixture; the empty check fails any test
    // that left a list undeleted.
    SetEntryListHandlers(nullptr, nullptr);
    EXPECT_TRUE(VTree::sLive.empty());
  }
};

TEST_F(EntryAttributes, ANewRecordHoldsTheDefaultsAndIsFreedByTheCheck) {
  saisieatt** record = newsatt();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(gethsize(record), 68);
  const unsigned char expected[68] = {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 5, 0, 0, 0, 0, 0, 0, 0,
                                      0,    0,    0, 0, 5,    0,    0, 0, 0, 0, 0,    0,    0, 0, 0, 0, 1, 0};
  unsigned char saveMode[4];
  int32_t one = 1;
  // Built with memcpy so that the expected int32 1 follows host byte order.
  std::memcpy(saveMode, &one, 4);
  EXPECT_EQ(std::memcmp(*record, expected, 38), 0);
  EXPECT_EQ(std::memcmp(*record + 38, saveMode, 4), 0);
  for (int i = 42; i < 68; ++i) EXPECT_EQ((*record)[i], 0) << i;
  // With nothing changed the check frees the record and nulls the handle.
  delchecksatt(&record);
  EXPECT_EQ(record, nullptr);
}

TEST_F(EntryAttributes, TheCheckKeepsARecordWithAnyOptionSet) {
  borne real{kBorneReal, 0, {}};
  borne date{kBorneDate, 0, {}};
  const std::function<void(saisieatt**)> changes[] = {
      [](saisieatt** r) { SattSet<uint8_t>(r, kSattEnterable, 0); },
      [](saisieatt** r) { SattSet<uint8_t>(r, kSattHasChoice, 1); },
      [](saisieatt** r) { SattSet<int16_t>(r, kSattChoiceNumber, 3); },
      [](saisieatt** r) { SattSet<int16_t>(r, kSattRequiredNumber, 0); },
      [](saisieatt** r) { SattSet<int16_t>(r, kSattExcludedNumber, 7); },
      [](saisieatt** r) { SattSet<uint8_t>(r, kSattOption271, 1); },
      [](saisieatt** r) { SattSet<uint8_t>(r, kSattVerticalScroll, 1); },
      [](saisieatt** r) { SattSet<uint8_t>(r, kSattHorizontalScroll, 2); },
      [&](saisieatt** r) { SattSet<borne>(r, kSattMaximum, real); },
      [&](saisieatt** r) { SattSet<borne>(r, kSattMinimum, date); },
  };
  // A fresh record per change leaves exactly one option off its default when the check runs.
  for (size_t i = 0; i < std::size(changes); ++i) {
    saisieatt** record = newsatt();
    changes[i](record);
    delchecksatt(&record);
    // Non-null means the check kept the record; the streamed index names any change it missed.
    ASSERT_NE(record, nullptr) << i;
    delsatt(&record);
    EXPECT_EQ(record, nullptr);
  }
  // Byte 3 is not among the options the check looks at.
  saisieatt** record = newsatt();
  SattSet<uint8_t>(record, kSattOption272, 1);
  delchecksatt(&record);
  EXPECT_EQ(record, nullptr);
  delsatt(&record);  // a null handle does nothing
}

TEST_F(EntryAttributes, CopiesOwnTheirListsAndKeepMinAboveMaxAsStored) {
  saisieatt** source = newsatt();
  SattSet<uint8_t>(source, kSattHasChoice, 1);
  SattSet<int16_t>(source, kSattChoiceNumber, 4);
  SattSet<VTree*>(source, kSattChoiceList, new VTree(4));
  SattSet<VTree*>(source, kSattExcludedList, new VTree(9));
  borne minimum{kBorneReal, 0, {}}, maximum{kBorneReal, 0, {}};
  // Minimum 10 above maximum 2 is an inconsistent range; the 44-byte comparison below shows the
  // copy stores it unchanged.
  double low = 10, high = 2;
  std::memcpy(minimum.value, &low, 8);
  std::memcpy(maximum.value, &high, 8);
  SattSet<borne>(source, kSattMinimum, minimum);
  SattSet<borne>(source, kSattMaximum, maximum);

  saisieatt** copy = newsatt(source);
  ASSERT_NE(copy, nullptr);
  VTree* own = SattGet<VTree*>(copy, kSattChoiceList);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, SattGet<VTree*>(source, kSattChoiceList));
  EXPECT_EQ(own->fValue, 4);
  EXPECT_EQ(SattGet<VTree*>(copy, kSattRequiredList), nullptr);
  EXPECT_EQ(SattGet<VTree*>(copy, kSattExcludedList)->fValue, 9);
  EXPECT_EQ(std::memcmp(*copy, *source, 44), 0);
  // The source's two lists plus the copy's two; the unset required list stays null in the copy.
  EXPECT_EQ(VTree::sLive.size(), 4u);

  delsatt(&source);
  EXPECT_EQ(VTree::sLive.size(), 2u);
  EXPECT_EQ(own->fValue, 4);  // the copy's list outlives the source
  EXPECT_EQ(newsatt(nullptr), nullptr);
  delsatt(&copy);
}

TEST_F(EntryAttributes, ACopyWhoseListCannotBeCopiedIsNotMade) {
  saisieatt** source = newsatt();
  SattSet<VTree*>(source, kSattChoiceList, new VTree(1));
  SattSet<VTree*>(source, kSattRequiredList, new VTree(2));
  // Set after the source exists, so only copying is affected: the list of value 2 copies to null,
  // which must fail the whole copy.
  SetEntryListHandlers([](const VTree* list) { return list->fValue == 2 ? nullptr : new VTree(list->fValue); },
                       [](VTree* list) { delete list; });
  EXPECT_EQ(newsatt(source), nullptr);
  EXPECT_EQ(VTree::sLive.size(), 2u);  // the copy's first list was released again
  delsatt(&source);
}

}  // namespace
