/*
 * Tests that each generated UUID is random version 4 and that 1000 of them are all distinct. The
 * tests also cover both text forms and what FromString refuses, null meaning all zero bytes,
 * byte-wise ordering and hashing, and the stream and value conversions. kSample has version 4 and
 * variant 10, and the text expected from it appears in several tests.
 */
#include "platform/basalt/vuuid.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

using namespace kelp;

namespace {

// The bytes are in the order GetString prints them.
const VUUID::Bytes kSample = {0x0F, 0x8F, 0xAD, 0x5B, 0xD9, 0xCB, 0x46, 0x9F,
                              0xA1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0E};

std::string Plain(const VUUID& id) {
  VString s;
  id.GetString(s);
  return s.ToUTF8();
}

std::string Dashed(const VUUID& id) {
  VString s;
  id.GetDashedString(s);
  return s.ToUTF8();
}

}  // namespace

TEST(UUIDGeneration, RandomVersion4AndUnique) {
  std::unordered_set<VUUID> seen;
  for (int i = 0; i < 1000; ++i) {
    VUUID id;
    ASSERT_EQ(id.Regenerate(), VE_OK);
    EXPECT_FALSE(id.IsNull());
    EXPECT_EQ(id.GetBytes()[6] >> 4, 4);       // version
    EXPECT_EQ(id.GetBytes()[8] & 0xC0, 0x80);  // variant
    // Insertion fails on a repeated id, so this checks uniqueness through std::hash<VUUID>.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(UUIDText, BothFormsRoundTrip) {
  VUUID id(kSample);
  EXPECT_EQ(Plain(id), "0F8FAD5BD9CB469FA16570867728950E");
  EXPECT_EQ(Dashed(id), "0f8fad5b-d9cb-469f-a165-70867728950e");

  // The plain and dashed forms, in both letter cases, must all parse to kSample.
  for (const char* text : {"0F8FAD5BD9CB469FA16570867728950E", "0f8fad5bd9cb469fa16570867728950e",
                           "0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E"}) {
    VUUID back;
    EXPECT_TRUE(back.FromString(VString(text))) << text;
    EXPECT_EQ(back, id) << text;
  }

  VUUID zero;
  // The zero text is accepted, but the result is the null UUID, whose text is empty.
  EXPECT_TRUE(zero.FromString(VString("00000000000000000000000000000000")));
  EXPECT_TRUE(zero.IsNull());
  EXPECT_EQ(Plain(zero), "");  // as every null value
}

TEST(UUIDText, RefusesAnythingElse) {
  // Each text here is refused. For example, the misplaced-dash text is 36 units long, so it is
  // read as dashed, and at unit 8 it finds 'd' where a dash must be. In the last entry the length
  // is right, but a '-' reaches HexValue.
  const char* bad[] = {
      "",
      "0F8FAD5BD9CB469FA16570867728950",    // 31 digits
      "0F8FAD5BD9CB469FA16570867728950E0",  // 33
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "0f8fad5bd-9cb-469f-a165-70867728950e",  // dash misplaced
      "0f8fad5b-d9cb-469f-a165-70867728950e ",
      "0f8fad5b_d9cb_469f_a165_70867728950e",
      "0G8FAD5BD9CB469FA16570867728950E",
      "0f8fad5b-d9cb-469f-a165-7086772895-e",
  };
  VUUID id(kSample);
  for (const char* text : bad) {
    EXPECT_FALSE(id.FromString(VString(text))) << text;
    // A refusal must leave the earlier value in place.
    EXPECT_EQ(id, VUUID(kSample)) << text;
  }
}

TEST(UUIDValue, NullIsAllZeroAndBytesRoundTrip) {
  VUUID id;
  EXPECT_TRUE(id.IsNull());
  id.FromBuffer(kSample.data());
  EXPECT_FALSE(id.IsNull());
  unsigned char out[16];
  id.ToBuffer(out);
  EXPECT_EQ(0, std::memcmp(out, kSample.data(), 16));
  id.SetNull(true);
  EXPECT_EQ(id.GetBytes(), VUUID::Bytes{});
  // Clearing the flag cannot turn the zero bytes into a non-null UUID.
  id.SetNull(false);  // zero bytes stay the null UUID
  EXPECT_TRUE(id.IsNull());

  VUUID a(kSample);
  VUUID::Bytes bigger = kSample;
  bigger[15]++;
  // Only the last byte differs, so the byte-wise order decides on it.
  EXPECT_LT(a, VUUID(bigger));
  // The null UUID is all zeros, so it sorts before any other.
  EXPECT_LT(VUUID(), a);
  EXPECT_EQ(std::hash<VUUID>()(a), std::hash<VUUID>()(VUUID(kSample)));
}

TEST(UUIDValue, StreamsAndConverts) {
  VUUID id(kSample);
  VMemoryStream stream;
  ASSERT_EQ(stream.OpenWriting(), VE_OK);
  EXPECT_EQ(id.WriteToStream(&stream), VE_OK);
  stream.CloseWriting();
  EXPECT_EQ(0, std::memcmp(stream.GetDataPtr(), kSample.data(), 16));  // bytes as they are
  VUUID back;
  ASSERT_EQ(stream.OpenReading(), VE_OK);
  EXPECT_EQ(back.ReadFromStream(&stream), VE_OK);
  EXPECT_EQ(back, id);

  VUUID v;
  EXPECT_EQ(v.FromValue(VStringValue(VString("0f8fad5b-d9cb-469f-a165-70867728950e"))), VE_OK);
  EXPECT_EQ(v, id);
  // The two conversions below are expected to fail and push errors.
  StErrorContextInstaller errors(false);
  EXPECT_EQ(v.FromValue(VStringValue(VString("not a uuid"))), VE_INVALID_PARAMETER);
  // A number has no UUID form, and the UUID keeps its earlier value.
  EXPECT_EQ(v.FromValue(VLong(5)), VE_INVALID_PARAMETER);
  EXPECT_EQ(v, id);
  // A short stream leaves the UUID as it was.
  VConstPtrStream shortStream(kSample.data(), 10);
  ASSERT_EQ(shortStream.OpenReading(), VE_OK);
  VUUID untouched;
  EXPECT_EQ(untouched.ReadFromStream(&shortStream), VE_STREAM_EOF);
  EXPECT_TRUE(untouched.IsNull());
}
