/*
 * Tests the preference functions against a resource manager made of one in-memory container, which
 * each test installs as the global g_resManager. SetUp saves the previous manager, and TearDown
 * closes the container, restores that manager and clears the application database, so no test
 * leaves state behind for the next. Put stores raw bytes directly, which lets a test build short
 * or mislabelled resources that a normal write would never produce. The cases cover round trips
 * and replacement, missing and too-short data, length-prefixed text at its 255-byte limit, a
 * missing manager, and a remote database whose connection breaks.
 */
#include "structure/preference_resources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/text/legacy_handles.h"
#include "platform/basalt/vstring.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"

namespace {

constexpr uint32_t kPref = 0x70726566;  // 'pref'

// The application's resource manager for the test: a chain of one memory container.
class PreferenceResources : public ::testing::Test {
 protected:
  void SetUp() override {
    fSaved = g_resManager;
    g_resManager = &fManager;
    fContainer = new VMemoryResContainer(&fManager);
    // The container joins the manager's chain, so the overloads without a container reach it
    // through the manager.
    fManager.AddResFile(fContainer);
  }
  void TearDown() override {
    fContainer->Close(true);
    g_resManager = fSaved;
    VQ7Database::SetApplicationDatabase(nullptr);
  }
  void Put(int32_t number, const std::string& bytes) {
    // If this assertion fails, only this helper returns; the calling test goes on.
    ASSERT_EQ(fContainer->AddResData(bytes.data(), int32_t(bytes.size()), kPref, number, nullptr, nullptr, true), 0);
  }

  CPseudoResManager fManager;
  CPseudoResContainer* fContainer = nullptr;
  CPseudoResManager* fSaved = nullptr;
};

TEST_F(PreferenceResources, LongsRoundTripAndShortOrMissingOnesGiveTheDefault) {
  EXPECT_EQ(SetPrefLong(kPref, 1, -123456), 0);
  EXPECT_EQ(GetPrefLong(kPref, 1, 7), -123456);
  EXPECT_EQ(SetPrefLong(kPref, 1, 42), 0);  // replaces
  EXPECT_EQ(GetPrefLong(kPref, 1, 7), 42);
  EXPECT_EQ(GetPrefLong(kPref, 2, 7), 7);  // missing
  Put(3, "ab");
  EXPECT_EQ(GetPrefLong(kPref, 3, 7), 7);  // 2 bytes
  int32_t untouched = 99;
  // A too-short read must leave the destination as it was, and the sentinel 99 checks that.
  EXPECT_EQ(GetPrefData(kPref, 3, &untouched, 4), kPrefTooShort);
  EXPECT_EQ(untouched, 99);
  EXPECT_EQ(GetPrefData(kPref, 2, &untouched, 4), kPrefNotFound);
  EXPECT_EQ(GetPrefData(nullptr, kPref, 1, &untouched, 4), kPrefNoContainer);
}

TEST_F(PreferenceResources, PStringsReadTheirLengthThenTheBytes) {
  unsigned char buffer[256];
  Put(1, std::string("\x05hello", 6));
  EXPECT_EQ(GetPrefPString(kPref, 1, buffer), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), buffer[0]), "hello");
  // A length byte of 10 against 5 stored bytes makes the second read too short.
  Put(2, std::string("\x0Ahello", 6));  // says 10, holds 5
  EXPECT_EQ(GetPrefPString(kPref, 2, buffer), kPrefTooShort);
  EXPECT_EQ(buffer[0], 0);
  // 255 is the largest length byte, so the second read fills all 256 bytes of buffer.
  Put(3, std::string("\xFF") + std::string(255, 'x'));
  EXPECT_EQ(GetPrefPString(kPref, 3, buffer), 0);
  EXPECT_EQ(buffer[0], 255);
  EXPECT_EQ(GetPrefPString(kPref, 4, buffer), kPrefNotFound);
  EXPECT_EQ(buffer[0], 0);
}

TEST_F(PreferenceResources, WithoutAContainerNothingIsReadOrWritten) {
  g_resManager = nullptr;
  EXPECT_EQ(SetPrefLong(kPref, 1, 5), kPrefNoContainer);
  EXPECT_EQ(GetPrefLong(kPref, 1, 7), 7);
  g_resManager = &fManager;
  // With the manager back in place, the read shows that the refused write stored nothing.
  EXPECT_EQ(GetPrefLong(kPref, 1, 7), 7);
}

TEST_F(PreferenceResources, AClientThatLostItsServerStoresNothing) {
  // This database counts as remote, so marking its connection broken is enough to make writes
  // fail, while the 5 stored earlier stays readable.
  auto database = kelp::VRefPtr<VQ7Database>::Adopt(new VQ7Database(true));
  VQ7Database::SetApplicationDatabase(database.Get());
  EXPECT_EQ(SetPrefLong(kPref, 1, 5), 0);
  database->SetConnectionBroken(true);
  EXPECT_EQ(SetPrefLong(kPref, 1, 6), kPrefNoContainer);
  EXPECT_EQ(GetPrefLong(kPref, 1, 7), 5);
}

}  // namespace
